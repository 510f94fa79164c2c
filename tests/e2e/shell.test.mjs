// The page frame: start-up, live state, tabs, author name, network dialog,
// escaping of hub texts, the connection dot, and the look at small sizes.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { withHub, launchBrowser, openPage, waitLive, toastText, shot } from './helpers.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

test('the shell loads and renders the live snapshot', () => withHub(async (hub) => {
  const page = await openPage(browser, hub.url + '/');
  assert.equal(await page.title(), 'Tolvane Hub — Общая очередь сканирования');
  assert.equal(await page.getAttribute('html', 'lang'), 'ru');
  await waitLive(page);
  const dotColor = await page.$eval('#sseStatus', (e) => getComputedStyle(e).color);
  assert.equal(dotColor, 'rgb(34, 197, 94)');
  const st = await hub.state();
  assert.equal(await page.textContent('#hubTitle'), st.hubName || 'Tolvane Hub');
  const ver = await page.textContent('#hubVersion');
  assert.match(ver, /^v\d+\.\d+\.\d+/);
  assert.ok(ver.endsWith(' [ДЕМО]'), ver);
  // Two demo profiles: the first is selected and its defaults fill the form.
  assert.equal(await page.textContent('#badgeScanners'), '2');
  await page.locator('#profilesTileGrid .tile').nth(1).waitFor();
  assert.equal(await page.textContent('#activeScannerChip'), 'Brother Бухгалтерия');
  assert.equal(await page.inputValue('#selProto'), 'wsd');
  assert.equal(await page.inputValue('#selDpi'), '300');
  assert.match(await page.textContent('#selectedProfileSubtitle'), /^192\.168\.1\.50 • Каб\. 204 • /);
  assert.equal(await page.isHidden('#badgeActiveJobs'), true);
  assert.equal(await page.textContent('#queueSummaryText'), 'Выполняется: 0 • В очереди: 0 • Всего: 0');
  assert.match(await page.textContent('#queueList'), /Общая очередь пуста/);
  // No admin PIN on the hub: every page is admin.
  assert.equal(await page.textContent('#btnRoleToggle'), 'Задать PIN');
  assert.equal(await page.isVisible('[data-tab=settings]'), true);
  assert.equal(await page.isVisible('#btnPauseQueue'), true);
  assert.deepEqual(page.jsErrors, []);
}));

test('tabs show one panel at a time', () => withHub(async (hub) => {
  const page = await openPage(browser, hub.url + '/');
  await waitLive(page);
  for (const name of ['inbox', 'scanners', 'settings', 'queue']) {
    await page.click(`.tab[data-tab=${name}]`);
    const visible = await page.$$eval('.panel', (ps) => ps.filter((p) => getComputedStyle(p).display !== 'none').map((p) => p.id));
    assert.deepEqual(visible, ['tab-' + name]);
    assert.ok((await page.getAttribute(`.tab[data-tab=${name}]`, 'class')).split(' ').includes('active'));
  }
  await page.click('.tab[data-tab=inbox]');
  assert.match(await page.textContent('#docsGrid'), /Документов пока нет/);
  assert.equal(await page.textContent('#filterAuthor option'), 'Все авторы (0)');
}));

test('author name: random default kept on reload, user parameter, stored name wins, empty becomes "Пользователь"', () => withHub(async (hub) => {
  const page = await openPage(browser, hub.url + '/');
  const first = await page.inputValue('#authorInput');
  assert.match(first, /^ПК_[1-9]\d\d$/);
  await page.reload();
  assert.equal(await page.inputValue('#authorInput'), first);

  const p2 = await openPage(browser, hub.url + '/?user=%20Ирина%20');
  assert.equal(await p2.inputValue('#authorInput'), 'Ирина');
  await p2.goto(hub.url + '/?user=Другой');
  assert.equal(await p2.inputValue('#authorInput'), 'Ирина');

  await p2.fill('#authorInput', '  Пётр  ');
  assert.equal(await p2.evaluate(() => localStorage.getItem('tolvane_author')), 'Пётр');
  await p2.fill('#authorInput', '');
  assert.equal(await p2.evaluate(() => localStorage.getItem('tolvane_author')), 'Пользователь');
  await p2.locator('#authorInput').blur();
  assert.equal(await p2.inputValue('#authorInput'), 'Пользователь');
}));

test('network dialog lists the hub addresses with copy buttons', () => withHub(async (hub) => {
  const page = await openPage(browser, hub.url + '/');
  await waitLive(page);
  const st = await hub.state();
  await page.click('text=Сеть');
  await page.locator('#shareModal').waitFor({ state: 'visible' });
  const urls = await page.$$eval('#shareUrlsList .url', (es) => es.map((e) => e.textContent));
  if (st.lanUrls.length) {
    assert.deepEqual(urls, st.lanUrls);
    await page.click('#shareUrlsList .url-row button');
    await toastText(page, 'Скопировано: ' + st.lanUrls[0]);
  } else {
    assert.match(await page.textContent('#shareUrlsList'), /Локальная сеть не обнаружена/);
  }
  assert.match(await page.textContent('#shareModal'), /tolvane-hub\.exe -remote http:\/\/IP:8787/);
  await page.click('#shareModal >> text=Закрыть');
  assert.equal(await page.isHidden('#shareModal'), true);
}));

test('address rows: one per LAN URL, copied as given, also in the settings tab', () => withHub(async (hub) => {
  // The test machine may have no LAN address; the page is fed a snapshot that has some.
  const urls = ['http://10.1.2.3:8787', 'http://10.9.9.9:8787/?a="\'</x>'];
  const snapshot = { ...(await hub.state()), lanUrls: urls };
  const context = await browser.newContext({ viewport: { width: 760, height: 540 } });
  await context.route('**/api/events*', (route) => route.fulfill({
    status: 200, headers: { 'Content-Type': 'text/event-stream' }, body: `event: state\ndata: ${JSON.stringify(snapshot)}\n\n`,
  }));
  const page = await context.newPage();
  await page.goto(hub.url + '/');
  await page.waitForFunction(() => document.querySelectorAll('#settingsLanUrls .url-row').length === 2);
  await page.evaluate(() => { window.__copied = []; navigator.clipboard.writeText = async (t) => { window.__copied.push(t); }; });
  await page.click('text=Сеть');
  assert.deepEqual(await page.$$eval('#shareUrlsList .url', (es) => es.map((e) => e.textContent)), urls);
  await page.click('#shareUrlsList .url-row:nth-child(2) button');
  await toastText(page, 'Скопировано: ' + urls[1]);
  await page.click('#shareModal >> text=Закрыть');
  await page.click('.tab[data-tab=settings]');
  assert.deepEqual(await page.$$eval('#settingsLanUrls .url', (es) => es.map((e) => e.textContent)), urls);
  await page.click('#settingsLanUrls .url-row:nth-child(1) button');
  await toastText(page, 'Скопировано: ' + urls[0]);
  assert.deepEqual(await page.evaluate(() => window.__copied), [urls[1], urls[0]]);
  await context.close();
}));

test('texts from the hub are shown as text, never as markup', () => withHub(async (hub) => {
  const evil = '<img src=x onerror="window.__pwned=1"><script>window.__pwned=2</script>&amp;"\'';
  const r = await hub.api('POST', '/api/settings', { hubName: 'Хаб ' + evil, retentionHours: -1 });
  assert.equal(r.status, 200, r.text);
  const enq = await hub.api('POST', '/api/queue/enqueue', {
    scannerId: 'demo_brother_l2700dwr', author: 'Автор ' + evil, docTitle: 'Док ' + evil, appendDocId: '', priority: 1,
    settings: { protocol: 'auto', source: 'platen', colorMode: 'color', paperSize: 'a4', dpi: 150 },
  });
  assert.equal(enq.status, 201, enq.text);
  const page = await openPage(browser, hub.url + '/');
  await waitLive(page);
  assert.equal(await page.textContent('#hubTitle'), 'Хаб ' + evil);
  await page.locator('#queueList .job').first().waitFor();
  const jobText = await page.textContent('#queueList .job');
  assert.ok(jobText.includes('Док ' + evil), jobText);
  assert.ok(jobText.includes('Автор ' + evil), jobText);
  assert.ok(jobText.includes('СРОЧНО'));
  // The document lands in the inbox with the same title and author.
  await page.click('.tab[data-tab=inbox]');
  await page.locator('#docsGrid .doc-card').first().waitFor();
  assert.equal(await page.textContent('#docsGrid .doc-title'), 'Док ' + evil);
  assert.ok((await page.textContent('#filterAuthor')).includes('Автор ' + evil));
  assert.equal(await page.$$eval('#docsGrid .doc-card img, #queueList img', (is) => is.filter((i) => !i.src.includes('/api/docs/')).length), 0);
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
  assert.equal(await page.evaluate(() => document.querySelectorAll('main script').length), 0);
  assert.deepEqual(page.jsErrors, []);
}));

test('the connection dot turns red when the hub stops and green when it returns', () => withHub(async (hub) => {
  const page = await openPage(browser, hub.url + '/');
  await waitLive(page);
  await hub.stop();
  await page.waitForFunction(() => document.getElementById('sseStatus').title === 'Переподключение...');
  assert.equal(await page.$eval('#sseStatus', (e) => getComputedStyle(e).color), 'rgb(239, 68, 68)');
  await hub.restart();
  await page.waitForFunction(() => document.getElementById('sseStatus').title === 'Онлайн (Live)', null, { timeout: 15000 });
  assert.equal(await page.$eval('#sseStatus', (e) => getComputedStyle(e).color), 'rgb(34, 197, 94)');
}));

test('layout fits a 760x540 window and a phone screen', () => withHub(async (hub) => {
  await hub.api('POST', '/api/queue/enqueue', {
    scannerId: 'demo_hp_escl', author: 'Анна', docTitle: 'Договор аренды', appendDocId: '', priority: 0,
    settings: { protocol: 'auto', source: 'platen', colorMode: 'color', paperSize: 'a4', dpi: 150 },
  });
  for (const [label, width, height] of [['760x540', 760, 540], ['phone', 390, 780], ['1280x800', 1280, 800]]) {
    const page = await openPage(browser, hub.url + '/', { width, height });
    await waitLive(page);
    // The page never scrolls sideways.
    for (const tab of ['queue', 'inbox', 'scanners', 'settings']) {
      await page.click(`.tab[data-tab=${tab}]`);
      if (tab === 'inbox') await page.locator('#docsGrid .doc-card').first().waitFor();
      const overflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
      assert.ok(overflow <= 0, `${label} ${tab}: ${overflow}px wider than the window`);
      await shot(page, `${label}-${tab}`);
    }
    if (width === 760) {
      // One 34-pixel top bar line.
      assert.equal(await page.$eval('.topbar', (e) => Math.round(e.getBoundingClientRect().height)), 34);
    }
    await page.click('.tab[data-tab=inbox]');
    await page.click('#docsGrid .doc-cover');
    await page.locator('#docModal .page-card').first().waitFor();
    await page.waitForFunction(() => [...document.querySelectorAll('#docModal img')].every((i) => i.complete && i.naturalWidth > 0));
    await shot(page, `${label}-doc-dialog`);
    const card = await page.$eval('#docModal .modal-card', (e) => e.getBoundingClientRect().toJSON());
    assert.ok(card.height <= height * 0.95 + 1 && card.width <= Math.min(710, width), JSON.stringify(card));
    await page.click('#docModal >> text=Закрыть');
    await page.click('.tab[data-tab=scanners]');
    await page.click('#tab-scanners >> text=Добавить новый сканер');
    await shot(page, `${label}-profile-dialog`);
    await page.click('#profileModal >> text=Отмена');
    await page.click('#btnRoleToggle');
    await page.locator('#adminModal').waitFor({ state: 'visible' });
    await shot(page, `${label}-admin-dialog`);
    await page.context().close();
  }
}));
