// Settings tab: hub name, retention, both PINs and the activity log.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { withHub, launchBrowser, openPage, waitLive, toastText } from './helpers.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

async function openSettings(hub, opts) {
  const page = await openPage(browser, hub.url + '/', opts);
  await waitLive(page);
  await page.click('.tab[data-tab=settings]');
  return page;
}

test('hub name and retention are saved; empty PIN fields leave the PINs alone; typing is never overwritten', () => withHub(async (hub) => {
  const page = await openSettings(hub);
  const st0 = await hub.state();
  assert.equal(await page.inputValue('#cfgHubName'), st0.hubName);
  assert.equal(await page.inputValue('#cfgRetention'), '0');
  assert.equal(await page.textContent('#cfgDataDir'), st0.dataDir);
  assert.equal(await page.textContent('#adminPinStateTag'), 'Не задан');
  assert.equal(await page.textContent('#accessPinStateTag'), 'Открыто');

  await page.fill('#cfgHubName', '  Офис на Ленина ');
  await page.selectOption('#cfgRetention', '168');
  await page.click('text=Сохранить настройки');
  await toastText(page, 'Настройки хаба сохранены');
  let st = await hub.state();
  assert.equal(st.hubName, 'Офис на Ленина');
  assert.equal(st.retentionHours, 168);
  assert.equal(st.pinEnabled, false);
  assert.equal(st.adminPinEnabled, false);
  await page.waitForFunction(() => document.getElementById('hubTitle').textContent === 'Офис на Ленина');
  await waitLive(page);

  // Another admin renames the hub while this one types.
  await page.fill('#cfgHubName', 'Черновик');
  const r = await hub.api('POST', '/api/settings', { hubName: 'Другое имя', retentionHours: -1 });
  assert.equal(r.status, 200);
  await page.waitForFunction(() => document.getElementById('hubTitle').textContent === 'Другое имя');
  assert.equal(await page.inputValue('#cfgHubName'), 'Черновик');
  assert.equal(await page.inputValue('#cfgRetention'), '168');
}));

test('a retention the form does not list is shown and kept on save', () => withHub(async (hub) => {
  await hub.api('POST', '/api/settings', { retentionHours: 48 });
  const page = await openSettings(hub);
  assert.equal(await page.inputValue('#cfgRetention'), '48');
  assert.equal(await page.textContent('#cfgRetention option:checked'), 'Через 48 ч');
  await page.click('text=Сохранить настройки');
  await toastText(page, 'Настройки хаба сохранены');
  assert.equal((await hub.state()).retentionHours, 48);
}));

test('access PIN set in the form keeps the page live; clearing it keeps the retention', () => withHub(async (hub) => {
  await hub.api('POST', '/api/settings', { retentionHours: 24 });
  const page = await openSettings(hub);
  const streams = [];
  page.on('request', (req) => { if (new URL(req.url()).pathname === '/api/events') streams.push(new URL(req.url()).searchParams.get('pin')); });
  await page.fill('#cfgPin', ' 8080 ');
  await page.click('text=Сохранить настройки');
  await toastText(page, 'Настройки хаба сохранены');
  assert.equal(await page.inputValue('#cfgPin'), '');
  assert.equal(await page.evaluate(() => localStorage.getItem('tolvane_pin')), '8080');
  let st = await hub.state({ 'X-Scan-Pin': '8080' });
  assert.equal(st.pinEnabled, true);
  assert.equal(st.retentionHours, 24);
  await page.waitForFunction(() => document.getElementById('accessPinStateTag').textContent === 'Задан');
  assert.equal(await page.$eval('#accessPinStateTag', (e) => getComputedStyle(e).color), 'rgb(34, 197, 94)');
  // The reopened stream carries the new PIN and keeps delivering snapshots.
  await waitLive(page);
  assert.equal(streams.at(-1), '8080');
  await hub.api('POST', '/api/settings', { hubName: 'С PIN', retentionHours: -1 }, { 'X-Scan-Pin': '8080' });
  await page.waitForFunction(() => document.getElementById('hubTitle').textContent === 'С PIN');

  await page.click('button[title="Убрать PIN входа"]');
  await toastText(page, 'Общий PIN входа сброшен');
  st = await hub.state();
  assert.equal(st.pinEnabled, false);
  assert.equal(st.retentionHours, 24);
  assert.equal(await page.evaluate(() => localStorage.getItem('tolvane_pin')), null);
  await page.waitForFunction(() => document.getElementById('accessPinStateTag').textContent === 'Открыто');
  await waitLive(page);
  assert.equal(streams.at(-1), null);
}));

test('admin PIN set in the form and cleared with its button', () => withHub(async (hub) => {
  await hub.api('POST', '/api/settings', { retentionHours: 720 });
  const page = await openSettings(hub);
  await page.fill('#cfgAdminPin', '1357');
  await page.click('text=Сохранить настройки');
  await toastText(page, 'Настройки хаба сохранены');
  assert.equal(await page.inputValue('#cfgAdminPin'), '');
  assert.equal(await page.evaluate(() => sessionStorage.getItem('tolvane_admin_pin')), '1357');
  assert.equal(await page.textContent('#btnRoleToggle'), 'Админ ✓');
  assert.equal((await hub.state()).adminPinEnabled, true);
  await page.waitForFunction(() => document.getElementById('adminPinStateTag').textContent === 'Задан');
  // Still admin: the settings tab stays open.
  assert.ok((await page.getAttribute('#tab-settings', 'class')).includes('active'));

  await page.click('button[title="Снять защиту админа"]');
  await toastText(page, 'PIN администратора сброшен');
  const st = await hub.state();
  assert.equal(st.adminPinEnabled, false);
  assert.equal(st.retentionHours, 720);
  assert.equal(await page.textContent('#btnRoleToggle'), 'Задать PIN');
  assert.equal(await page.evaluate(() => sessionStorage.getItem('tolvane_admin_pin')), null);
  await page.waitForFunction(() => document.getElementById('adminPinStateTag').textContent === 'Не задан');
}));

test('the log box follows the hub log; copy and clear', () => withHub(async (hub) => {
  const page = await openSettings(hub);
  const st = await hub.state();
  assert.ok(st.logs.length > 0, 'a fresh hub logs its start');
  assert.equal(await page.textContent('#logsPre'), st.logs.join('\n'));
  await page.click('#tab-settings .card-head >> text=Копировать');
  await toastText(page, 'Журнал скопирован');
  await page.click('#tab-settings .card-head >> text=Очистить');
  await page.waitForFunction(() => document.getElementById('logsPre').textContent === 'Журнал пуст');
  assert.deepEqual((await hub.state()).logs, []);
}));
