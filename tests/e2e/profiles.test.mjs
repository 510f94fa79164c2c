// Scanners tab: saved profiles, the profile dialog, selection rules and the
// discovery views. Discovery itself is never started here (it would go out
// to the LAN); its results are shown by feeding the page a snapshot that
// carries them.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { withHub, launchBrowser, openPage, waitLive, toastText } from './helpers.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

async function openScanners(hub, opts) {
  const page = await openPage(browser, hub.url + '/', opts);
  await waitLive(page);
  await page.click('.tab[data-tab=scanners]');
  return page;
}

test('saved profiles list the demo scanners with their badges and actions', () => withHub(async (hub) => {
  const page = await openScanners(hub);
  const cards = page.locator('#scannersList .prof-card');
  assert.equal(await cards.count(), 2);
  const first = cards.nth(0);
  assert.match(await first.textContent(), /Brother Бухгалтерия/);
  assert.match(await first.textContent(), /192\.168\.1\.50 • Каб\. 204 • Готов \(Демо\)/);
  assert.deepEqual(await first.locator('.badge').allTextContents(), ['Онлайн', 'WSD', 'WSD', '54921']);
  assert.deepEqual(await cards.nth(1).locator('.badges .badge').allTextContents(), ['eSCL', 'WSD', 'eSCL']);
  assert.equal(await first.locator('a', { hasText: 'Веб' }).getAttribute('href'), 'http://192.168.1.50/');
  assert.deepEqual(await first.locator('.prof-btns > *').allTextContents(), ['Выбрать', 'Изм.', 'Проверить', 'Веб', 'Удалить']);
  assert.equal(await page.isDisabled('#btnDiscFast'), false);
  assert.equal(await page.isHidden('#discBanner'), true);
  assert.match(await page.textContent('#discoveredResultsBox'), /Нажмите кнопку поиска выше/);

  // "Выбрать" selects with defaults and goes to the queue.
  await cards.nth(1).locator('text=Выбрать').click();
  assert.ok((await page.getAttribute('#tab-queue', 'class')).includes('active'));
  assert.equal(await page.textContent('#activeScannerChip'), 'HP Потоковый АПД');
  assert.equal(await page.inputValue('#selDpi'), '200');
}));

test('profile dialog: new profile checks, custom URL kinds, edit and delete', () => withHub(async (hub) => {
  const page = await openScanners(hub);
  await page.click('#tab-scanners >> text=Добавить новый сканер');
  await page.locator('#profileModal').waitFor({ state: 'visible' });
  assert.equal(await page.textContent('#profModalTitle'), 'Добавить новый сканер');
  assert.equal(await page.isHidden('#btnDeleteProfile'), true);
  assert.equal(await page.isVisible('#profDiscoverQuickBox'), true);
  assert.equal(await page.inputValue('#profPort'), '54921');
  assert.equal(await page.isChecked('#profProbeNow'), true);
  assert.deepEqual([await page.inputValue('#profProto'), await page.inputValue('#profDefDpi'), await page.inputValue('#profDefPaper')], ['auto', '300', 'a4']);
  assert.equal(await page.getAttribute('#profIconPicker .icon-opt.active', 'data-icon'), 'mfp');
  assert.equal(await page.locator('#profIconPicker .icon-opt').count(), 6);

  // Neither address nor USB device: refused in the page, nothing sent.
  let posts = 0;
  page.on('request', (r) => { if (r.url().includes('/api/profiles') && r.method() !== 'GET') posts++; });
  await page.fill('#profName', 'Склад');
  await page.click('#btnSaveProfile');
  await toastText(page, 'Укажите IP-адрес сканера или выберите найденное USB-устройство');
  assert.equal(posts, 0);

  await page.fill('#profIp', ' 127.0.0.9 ');
  await page.fill('#profLocation', 'Склад №2');
  await page.selectOption('#profProto', 'escl');
  await page.fill('#profCustomUrl', 'http://127.0.0.9/ESCL');
  await page.click('#profIconPicker .icon-opt[data-icon=office]');
  await page.selectOption('#profDefDpi', '150');
  await page.uncheck('#profProbeNow');
  await page.click('#btnSaveProfile');
  await toastText(page, 'Профиль сохранён: Склад');
  assert.equal(await page.isHidden('#profileModal'), true);
  assert.equal(await page.textContent('#btnSaveProfile'), 'Сохранить профиль');
  let st = await hub.state();
  const made = st.scanners.find((p) => p.name === 'Склад');
  assert.ok(made, JSON.stringify(st.scanners.map((p) => p.name)));
  assert.deepEqual([made.ip, made.location, made.preferredProtocol, made.esclBaseUrl, made.wsdScanUrl || '', made.icon, made.defaultDpi],
    ['127.0.0.9', 'Склад №2', 'escl', 'http://127.0.0.9/ESCL', '', 'office', 150]);
  // The saved profile becomes the selected one, without touching the form.
  assert.equal(await page.evaluate(() => localStorage.getItem('tolvane_selected_profile')), made.id);
  await page.locator('#scannersList .prof-card', { hasText: 'Склад' }).waitFor();

  // Edit: fields come from the profile; a URL without /escl is a WSD URL.
  await page.locator('#scannersList .prof-card', { hasText: 'Склад' }).locator('text=Изм.').click();
  assert.equal(await page.textContent('#profModalTitle'), 'Редактировать профиль сканера');
  assert.equal(await page.isVisible('#btnDeleteProfile'), true);
  assert.equal(await page.isHidden('#profDiscoverQuickBox'), true);
  assert.equal(await page.isChecked('#profProbeNow'), false);
  assert.deepEqual([await page.inputValue('#profIp'), await page.inputValue('#profCustomUrl'), await page.inputValue('#profDefDpi')],
    ['127.0.0.9', 'http://127.0.0.9/ESCL', '150']);
  assert.equal(await page.getAttribute('#profIconPicker .icon-opt.active', 'data-icon'), 'office');
  await page.fill('#profCustomUrl', 'http://127.0.0.9:5357/wsd/scan');
  await page.fill('#profLocation', '');
  await page.click('#btnSaveProfile');
  await toastText(page, 'Профиль сохранён: Склад');
  st = await hub.state();
  const edited = st.scanners.find((p) => p.id === made.id);
  assert.deepEqual([edited.wsdScanUrl, edited.esclBaseUrl, edited.location], ['http://127.0.0.9:5357/wsd/scan', '', '']);

  // Delete from the dialog.
  await page.locator('#scannersList .prof-card', { hasText: 'Склад' }).locator('text=Изм.').click();
  await page.click('#btnDeleteProfile');
  await toastText(page, 'Профиль удалён');
  assert.equal(await page.isHidden('#profileModal'), true);
  assert.equal((await hub.state()).scanners.some((p) => p.id === made.id), false);
}));

test('selection falls back to the first profile; without profiles users and admins are told what to do', () => withHub(async (hub) => {
  const page = await openScanners(hub, { storage: { local: { tolvane_selected_profile: 'gone_profile' } } });
  assert.equal(await page.evaluate(() => localStorage.getItem('tolvane_selected_profile')), 'demo_brother_l2700dwr');
  // Deleting the selected profile moves the selection to the next one.
  await page.locator('#scannersList .prof-card').first().locator('text=Удалить').click();
  await toastText(page, 'Профиль удалён');
  await page.waitForFunction(() => document.getElementById('activeScannerChip').textContent === 'HP Потоковый АПД');
  await page.locator('#scannersList .prof-card').first().locator('text=Удалить').click();
  await page.locator('#scannersList .empty-box').waitFor();
  assert.equal(await page.textContent('#scannersList'), 'Сохранённых профилей нет. Нажмите «Добавить новый сканер».');

  await page.click('.tab[data-tab=queue]');
  assert.equal(await page.textContent('#activeScannerChip'), 'Не выбран');
  assert.equal(await page.textContent('#selectedProfileSubtitle'), 'Добавьте профиль ниже');
  assert.match(await page.textContent('#profilesTileGrid'), /Нет сохранённых профилей\. Нажмите «Добавить новый сканер» ниже\./);
  await page.click('text=Поставить в общую очередь');
  await toastText(page, 'Выберите профиль сканера наверху или добавьте новый');
  await page.locator('#profileModal').waitFor({ state: 'visible' });
  assert.equal(await page.textContent('#profModalTitle'), 'Добавить новый сканер');
  await page.click('#profileModal >> text=Отмена');

  // A plain user.
  await hub.api('POST', '/api/settings', { adminPin: '42', retentionHours: -1 });
  await page.waitForFunction(() => document.getElementById('btnRoleToggle').textContent === 'Админ');
  assert.equal(await page.textContent('#selectedProfileSubtitle'), 'Нет доступных сканеров (обратитесь к администратору)');
  assert.equal(await page.textContent('#profilesTileGrid'), 'Администратор ещё не добавил профили сканеров.');
  await page.click('text=Поставить в общую очередь');
  await toastText(page, 'Нет доступных профилей сканеров — обратитесь к администратору');
  assert.equal(await page.isHidden('#profileModal'), true);
  assert.equal((await hub.state()).queue.jobs.length, 0);
}));

test('probe of a saved profile from the quick actions', () => withHub(async (hub) => {
  // A WIA profile is answered without contacting any device.
  const r = await hub.api('POST', '/api/profiles', { name: 'Локальный', wiaDeviceId: 'wia-1', preferredProtocol: 'wia', icon: 'usb', probeNow: false });
  assert.equal(r.status, 201, r.text);
  const page = await openPage(browser, hub.url + '/', { storage: { local: { tolvane_selected_profile: r.json.id } } });
  await waitLive(page);
  assert.equal(await page.textContent('#activeScannerChip'), 'Локальный');
  assert.match(await page.textContent('#selectedProfileSubtitle'), /^USB WIA • /);
  assert.match(await page.textContent(`#profilesTileGrid .tile[data-profile-id="${r.json.id}"]`), /USB WIA • USB WIA/);
  await page.click('#selectedProfileQuickActions >> text=Проверить');
  await toastText(page, 'Онлайн: Локальный');
  await page.click('.tab[data-tab=scanners]');
  const card = page.locator(`#scannersList .prof-card[data-profile-id="${r.json.id}"]`);
  assert.equal(await card.locator('text=Веб').count(), 0);
}));

test('discovery views: running banner, found devices, fill from a found WIA device', () => withHub(async (hub) => {
  const base = await hub.state();
  const found = [
    { id: 'x1', ip: '192.168.1.77', name: 'MFC', model: 'Brother MFC-<b>9</b>', hasWsd: true, hasNative54921: true, discoverySource: 'WS-Discovery' },
    { id: 'x2', ip: '', name: 'Canon LiDE', model: '', hasWia: true, wiaDeviceId: '{6BDD1FC6}\\0001', discoverySource: 'Windows WIA (USB/Локальный)' },
  ];
  let snapshot = { ...base, discovering: true, discoveryStatus: 'Опрос 192.168.1.77...', discovered: [] };
  const context = await browser.newContext({ viewport: { width: 760, height: 540 } });
  await context.route('**/api/events*', (route) => route.fulfill({
    status: 200, headers: { 'Content-Type': 'text/event-stream' }, body: `event: state\ndata: ${JSON.stringify(snapshot)}\n\n`,
  }));
  const page = await context.newPage();
  await page.goto(hub.url + '/');
  await page.click('.tab[data-tab=scanners]');
  await page.waitForFunction(() => !document.getElementById('discBanner').classList.contains('hidden'));
  assert.equal(await page.textContent('#discBannerText'), 'Опрос 192.168.1.77...');
  assert.equal(await page.isDisabled('#btnDiscFast'), true);
  assert.equal(await page.isDisabled('#btnDiscDeep'), true);
  await page.click('#tab-scanners >> text=Добавить новый сканер');
  assert.equal(await page.textContent('#profDiscPills'), 'Идёт поиск устройств...');
  await page.click('#profileModal >> text=Закрыть');

  snapshot = { ...base, discovering: false, discoveryStatus: 'Найдено устройств: 2 (выберите нужное для сохранения в профиль)', discovered: found };
  await page.waitForFunction(() => document.getElementById('discBanner').classList.contains('hidden'), null, { timeout: 15000 });
  assert.equal(await page.isDisabled('#btnDiscFast'), false);
  const box = page.locator('#discoveredResultsBox');
  assert.match(await box.textContent(), /^Найденные устройства \(2\):/);
  assert.equal(await box.locator('.found-card').count(), 2);
  assert.match(await box.locator('.found-card').nth(0).textContent(), /Brother MFC-<b>9<\/b>192\.168\.1\.77 • WS-Discovery/);
  assert.deepEqual(await box.locator('.found-card').nth(0).locator('.badge').allTextContents(), ['WSD', 'Brother 54921']);
  assert.deepEqual(await box.locator('.found-card').nth(1).locator('.badge').allTextContents(), ['Windows USB WIA']);

  await box.locator('.found-card').nth(1).locator('text=Сохранить в профиль').click();
  await toastText(page, 'Поля заполнены из найденного устройства');
  assert.deepEqual([
    await page.inputValue('#profName'), await page.inputValue('#profIp'), await page.inputValue('#profProto'),
    await page.inputValue('#profWiaId'), await page.getAttribute('#profIconPicker .icon-opt.active', 'data-icon'),
  ], ['Canon LiDE', '', 'wia', '{6BDD1FC6}\\0001', 'usb']);
  assert.deepEqual(await page.locator('#profDiscPills .chip-btn').allTextContents(),
    ['Brother MFC-<b>9</b> (192.168.1.77)', 'Canon LiDE (USB)']);
  await page.click('#profDiscPills .chip-btn >> nth=0');
  assert.deepEqual([await page.inputValue('#profName'), await page.inputValue('#profIp'), await page.inputValue('#profProto'),
    await page.getAttribute('#profIconPicker .icon-opt.active', 'data-icon')], ['Brother MFC-<b>9</b>', '192.168.1.77', 'wsd', 'mfp']);
  await context.close();
}));
