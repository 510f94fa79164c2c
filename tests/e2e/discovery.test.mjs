// Discovery, the profile dialog and local scanning end to end, against a
// hub with its real drivers and SANE's own test device. Discovery sends
// WS-Discovery multicast and, in deep mode, sweeps the /24 network, so the
// hub and the browser both run inside a network namespace made here: it has
// its own loopback and one veth link to a second namespace of this test,
// where nothing listens. Both are deleted at the end, also on failure.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { spawnHub, launchBrowser, openPage, waitLive, toastText } from './helpers.mjs';
import { NetNamespace, netnsUnavailable, saneConfigDir } from './netns.mjs';

const skipReason = netnsUnavailable();
const HUB_ADDR = '192.168.213.1';

let ns;
let peer;
let browser;
let tmp;
const hubs = [];

before(async () => {
  if (skipReason) return;
  tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'tolvane-e2e-ns-'));
  ns = NetNamespace.create(`tolvane-e2e-${process.pid}`);
  peer = NetNamespace.create(`tolvane-e2e-${process.pid}-p`);
  ns.veth(peer, { here: 'veth-hub', there: 'veth-peer', hereAddr: HUB_ADDR + '/24', thereAddr: '192.168.213.2/24' });
  browser = await launchBrowser({ executablePath: ns.chromiumWrapper(tmp) });
});

after(async () => {
  await browser?.close().catch(() => {});
  for (const h of hubs) await h.stop();
  ns?.delete();
  peer?.delete();
  if (tmp) fs.rmSync(tmp, { recursive: true, force: true });
});

// A hub with its real drivers inside the namespace; `backends` are the SANE
// backends it may load.
async function startHub(backends) {
  const dataDir = fs.mkdtempSync(path.join(tmp, 'data-'));
  const sane = saneConfigDir(backends);
  const { proc, url } = await spawnHub(0, dataDir, { wrap: ns.wrap, demo: false, env: { SANE_CONFIG_DIR: sane } });
  const hub = {
    url,
    proc,
    async stop() {
      if (proc.exitCode === null && proc.signalCode === null) {
        const exited = new Promise((r) => proc.once('exit', r));
        proc.kill('SIGTERM');
        const t = setTimeout(() => proc.kill('SIGKILL'), 5000);
        await exited;
        clearTimeout(t);
      }
      fs.rmSync(sane, { recursive: true, force: true });
    },
  };
  hubs.push(hub);
  return hub;
}

// The hub answers only inside the namespace, so the test reaches it through
// the page.
function api(page, method, p, body) {
  return page.evaluate(async ([m, u, b]) => {
    const init = { method: m, headers: {} };
    if (b !== undefined) { init.headers['Content-Type'] = 'application/json'; init.body = JSON.stringify(b); }
    const r = await fetch(u, init);
    const text = await r.text();
    let json = null;
    try { json = JSON.parse(text); } catch { json = null; }
    return { status: r.status, json, text };
  }, [method, p, body]);
}
const state = async (page) => (await api(page, 'GET', '/api/state')).json;

// Nothing may leave the namespace: the hub and the browser run in it, and
// it holds only its loopback and the link to the test's other namespace.
function assertConfined(hub) {
  assert.ok(ns.holds(hub.proc.pid), 'the hub runs outside the test namespace');
  assert.equal(path.basename(fs.readlinkSync(`/proc/${hub.proc.pid}/exe`)), 'tolvane-hub');
  assert.ok(ns.programs().includes('chromium'), 'the browser runs outside the test namespace: ' + ns.programs());
  assert.ok(!ns.holds(process.pid));
  assert.deepEqual(ns.links().sort(), ['lo', 'veth-hub']);
  assert.deepEqual(peer.links().sort(), ['lo', 'veth-peer']);
}

// Texts the discovery banner shows while it is visible, in order.
async function recordBanner(page) {
  await page.evaluate(() => {
    window.__banner = [];
    const text = document.getElementById('discBannerText');
    const banner = document.getElementById('discBanner');
    new MutationObserver(() => {
      const t = text.textContent;
      if (!banner.classList.contains('hidden') && window.__banner.at(-1) !== t) window.__banner.push(t);
    }).observe(text, { childList: true, characterData: true, subtree: true });
  });
}

const bannerShown = (page) => page.waitForFunction(() => !document.getElementById('discBanner').classList.contains('hidden'));
const bannerGone = (page) => page.waitForFunction(() => document.getElementById('discBanner').classList.contains('hidden'), null, { timeout: 25000 });

// Size of a stored page image as the browser decodes it.
const imageSize = (page, url) => page.evaluate(async (u) => {
  const bmp = await createImageBitmap(await (await fetch(u)).blob());
  return [bmp.width, bmp.height];
}, url);

test('quick discovery finds the SANE test device; a profile made from it probes, scans from the flatbed and the feeder, and is deleted', { skip: skipReason || false }, async () => {
  const hub = await startHub(['test']);
  const page = await openPage(browser, hub.url + '/?user=Оля');
  await waitLive(page);
  await page.click('.tab[data-tab=scanners]');
  assert.equal(await page.textContent('#scannersList'), 'Сохранённых профилей нет. Нажмите «Добавить новый сканер».');
  assert.match(await page.textContent('#discoveredResultsBox'), /^Нажмите кнопку поиска выше/);

  assertConfined(hub);
  await recordBanner(page);
  await page.click('#btnDiscFast');
  await toastText(page, 'Поиск сканеров запущен...');
  await bannerShown(page);
  assert.equal(await page.isDisabled('#btnDiscFast'), true);
  assert.equal(await page.isDisabled('#btnDiscDeep'), true);
  // One discovery at a time.
  assert.deepEqual((await api(page, 'POST', '/api/scanners/discover', { deep: false })).json,
    { started: false, message: 'Поиск уже выполняется' });
  await bannerGone(page);
  const shown = await page.evaluate(() => window.__banner);
  assert.ok(shown.includes('Поиск сканеров (WS-Discovery / WIA)...'), JSON.stringify(shown));
  assert.ok(!shown.some((t) => t.includes('подсети')), JSON.stringify(shown));
  assert.equal(await page.isDisabled('#btnDiscFast'), false);

  // The one SANE device, with the local texts of this system.
  const box = page.locator('#discoveredResultsBox');
  assert.match(await box.textContent(), /^Найденные устройства \(1\):/);
  const card = box.locator('.found-card');
  assert.equal(await card.count(), 1);
  assert.match(await card.textContent(), /Noname frontend-testerUSB \/ Локальный • SANE \(USB\/Локальный\)/);
  assert.deepEqual(await card.locator('.badge').allTextContents(), ['Windows USB WIA']);
  let st = await state(page);
  assert.equal(st.discoveryStatus, 'Найдено устройств: 1 (выберите нужное для сохранения в профиль)');
  const found = st.discovered[0];
  assert.deepEqual([found.wiaDeviceId, found.hasWia, found.online, found.statusText, found.preferredProtocol],
    ['test:0', true, true, 'Готов (SANE)', 'wia']);
  assert.ok(st.logs.some((l) => l.includes('[WIA] Обнаружен локальный SANE сканер: Noname frontend-tester (test:0)')), st.logs.join('\n'));
  assert.ok(st.logs.some((l) => l.includes('Поиск завершён, найдено устройств: 1')), st.logs.join('\n'));

  // Profile from the found device through the dialog.
  await card.locator('text=Сохранить в профиль').click();
  await toastText(page, 'Поля заполнены из найденного устройства');
  assert.equal(await page.textContent('#profModalTitle'), 'Добавить новый сканер');
  assert.deepEqual(await page.locator('#profDiscPills .chip-btn').allTextContents(), ['Noname frontend-tester (USB)']);
  assert.deepEqual([
    await page.inputValue('#profName'), await page.inputValue('#profIp'), await page.inputValue('#profProto'),
    await page.inputValue('#profWiaId'), await page.getAttribute('#profIconPicker .icon-opt.active', 'data-icon'),
  ], ['Noname frontend-tester', '', 'wia', 'test:0', 'usb']);
  await page.fill('#profLocation', 'Стойка 3');
  await page.selectOption('#profDefColor', 'grayscale');
  await page.selectOption('#profDefDpi', '100');
  await page.click('#btnSaveProfile');
  await toastText(page, 'Профиль сохранён: Noname frontend-tester');
  assert.equal(await page.isHidden('#profileModal'), true);
  st = await state(page);
  assert.equal(st.scanners.length, 1);
  const prof = st.scanners[0];
  assert.deepEqual([prof.wiaDeviceId, prof.hasWia, prof.ip, prof.online, prof.statusText, prof.preferredProtocol, prof.icon,
    prof.location, prof.defaultColorMode, prof.defaultDpi],
  ['test:0', true, 'USB / Локальный', true, 'Готов (SANE)', 'wia', 'usb', 'Стойка 3', 'grayscale', 100]);

  const saved = page.locator(`#scannersList .prof-card[data-profile-id="${prof.id}"]`);
  await saved.waitFor();
  assert.match(await saved.textContent(), /Noname frontend-testerUSB \/ Локальный • Стойка 3 • Готов \(SANE\)/);
  assert.deepEqual(await saved.locator('.badge').allTextContents(), ['Онлайн', 'USB WIA', 'WIA']);
  assert.deepEqual(await saved.locator('.prof-btns > *').allTextContents(), ['Выбрать', 'Изм.', 'Проверить', 'Удалить']);

  const [probe] = await Promise.all([
    page.waitForResponse((r) => r.url().endsWith(`/api/profiles/${prof.id}/probe`)),
    saved.locator('text=Проверить').click(),
  ]);
  assert.equal(probe.status(), 200);
  assert.deepEqual([(await probe.json()).online, (await probe.json()).statusText], [true, 'Готов (SANE)']);
  await toastText(page, 'Онлайн: Noname frontend-tester');

  // Flatbed: one page, A4 at 100 dpi, in a new document.
  await saved.locator('text=Выбрать').click();
  assert.ok((await page.getAttribute('#tab-queue', 'class')).includes('active'));
  assert.equal(await page.textContent('#activeScannerChip'), 'Noname frontend-tester');
  assert.deepEqual([await page.inputValue('#selProto'), await page.inputValue('#selDpi'),
    await page.getAttribute('#segSource button.active', 'data-val'), await page.getAttribute('#segColor button.active', 'data-val')],
  ['wia', '100', 'platen', 'grayscale']);
  await page.fill('#inpDocTitle', 'Планшет SANE');
  await page.click('text=Поставить в общую очередь');
  const job1 = page.locator('#queueList .job', { hasText: 'Noname frontend-tester' }).first();
  await job1.locator('.badge', { hasText: 'Готово (1 стр.)' }).waitFor({ timeout: 20000 });

  // Feeder: the test device's feeder holds ten sheets and a job without a
  // page limit takes them all.
  await page.click('#segSource button[data-val=adf]');
  await page.fill('#inpDocTitle', 'АПД SANE');
  await page.click('text=Поставить в общую очередь');
  await page.locator('#queueList .job .badge', { hasText: 'Готово (10 стр.)' }).waitFor({ timeout: 30000 });

  st = await state(page);
  const jobs = st.queue.jobs;
  assert.deepEqual(jobs.map((j) => [j.status, j.settings.source, j.settings.colorMode, j.settings.dpi]).sort(),
    [['completed', 'adf', 'grayscale', 100], ['completed', 'platen', 'grayscale', 100]]);
  const flatDoc = st.documents.find((d) => d.title === 'Планшет SANE');
  const adfDoc = st.documents.find((d) => d.title === 'АПД SANE');
  assert.equal(flatDoc?.pages.length, 1);
  assert.equal(adfDoc?.pages.length, 10);
  assert.deepEqual([...new Set([...flatDoc.pages, ...adfDoc.pages].map((p) => `${p.protocol} ${p.dpi}`))], ['wia 100']);

  await page.click('.tab[data-tab=inbox]');
  const flatCard = page.locator(`#docsGrid .doc-card[data-doc-id="${flatDoc.id}"]`);
  assert.equal(await flatCard.locator('.doc-pill').textContent(), '1 стр.');
  assert.match(await flatCard.textContent(), /Автор: Оля • Noname frontend-tester/);
  assert.equal(await page.locator(`#docsGrid .doc-card[data-doc-id="${adfDoc.id}"] .doc-pill`).textContent(), '10 стр.');
  await page.waitForFunction(() => [...document.querySelectorAll('#docsGrid img')].every((i) => i.complete && i.naturalWidth > 0));
  const [w, h] = await imageSize(page, `/api/docs/${flatDoc.id}/pages/${flatDoc.pages[0].id}/full`);
  assert.ok(Math.abs(w - 827) <= 2 && Math.abs(h - 1169) <= 2, `flatbed page ${w}×${h}`);

  // Deleting the profile leaves the documents.
  await page.click('.tab[data-tab=scanners]');
  await saved.locator('text=Удалить').click();
  await toastText(page, 'Профиль удалён');
  await page.locator('#scannersList .empty-box').waitFor();
  st = await state(page);
  assert.deepEqual([st.scanners.length, st.documents.length], [0, 2]);
  assert.deepEqual(page.jsErrors, []);
  await page.context().close();
});

test('"Найти" in the dialog and "Скан сети /24" across the namespace link find nothing and say so', { skip: skipReason || false }, async () => {
  const hub = await startHub([]);
  const page = await openPage(browser, hub.url + '/');
  await waitLive(page);
  await page.click('.tab[data-tab=scanners]');
  assertConfined(hub);

  // Quick discovery from the new-profile dialog.
  await page.click('#tab-scanners >> text=Добавить новый сканер');
  await page.click('#profDiscoverQuickBox >> text=Найти');
  await toastText(page, 'Поиск сканеров запущен...');
  await page.locator('#profDiscPills', { hasText: 'Идёт поиск устройств...' }).waitFor();
  await page.locator('#profDiscPills', { hasText: 'Нажмите «Найти устройства» или введите IP вручную ниже.' }).waitFor({ timeout: 25000 });
  await page.click('#profileModal >> text=Закрыть');
  assert.equal(await page.textContent('#discoveredResultsBox'), 'Автопоиск не нашёл устройств — создайте профиль по IP вручную');

  // The sweep covers the namespace link's /24 (the peer refuses, the other
  // addresses have no one) without its own address.
  await recordBanner(page);
  await page.click('#btnDiscDeep');
  await toastText(page, 'Поиск сканеров запущен...');
  await bannerShown(page);
  assert.equal(await page.isDisabled('#btnDiscFast'), true);
  await page.waitForFunction(() => window.__banner.includes('Сканирование локальной подсети /24 (порт 54921 / WSD / eSCL)...'));
  await bannerGone(page);
  const shown = await page.evaluate(() => window.__banner);
  assert.ok(!shown.some((t) => t.startsWith('Проверка')), JSON.stringify(shown));
  assert.equal(await page.textContent('#discoveredResultsBox'), 'Автопоиск не нашёл устройств — создайте профиль по IP вручную');
  assert.equal(await page.isDisabled('#btnDiscDeep'), false);

  const st = await state(page);
  assert.deepEqual([st.discovering, st.discovered], [false, []]);
  const logs = st.logs.join('\n');
  assert.match(logs, /\[DISCOVERY\] Старт поиска сканеров \(WS-Discovery \+ WIA \+ deep=true\)\.\.\./);
  assert.match(logs, /\[DISCOVERY\] Быстрый скан 192\.168\.213\.1-254 \(порт 54921 и 80\/eSCL\)\.\.\./);
  assert.equal(st.logs.filter((l) => l.includes('Поиск завершён, найдено устройств: 0')).length, 2, logs);
  assert.deepEqual(page.jsErrors, []);
  await page.context().close();
});
