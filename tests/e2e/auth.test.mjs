// Access PIN and admin PIN: dialogs, stored PINs, role button states,
// admin-only elements and rights changed by another client.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { withHub, launchBrowser, openPage, waitLive, toastText } from './helpers.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

const ADMIN_ONLY = ['.tab[data-tab=scanners]', '.tab[data-tab=settings]', '#btnPauseQueue', '#tab-queue .btn-dashed.admin-only'];
async function adminOnlyVisible(page) {
  const out = [];
  for (const sel of ADMIN_ONLY) out.push(await page.$eval(sel, (e) => getComputedStyle(e).display !== 'none'));
  return out;
}

test('with an access PIN the page asks for it; a wrong PIN stays, the right one loads state and the stream carries pin', () => withHub(async (hub) => {
  const r = await hub.api('POST', '/api/settings', { accessPin: ' 4711 ', retentionHours: -1 });
  assert.equal(r.status, 200, r.text);
  assert.equal(r.json.pinEnabled, true);

  const page = await openPage(browser);
  const streams = [];
  page.on('request', (req) => { if (new URL(req.url()).pathname === '/api/events') streams.push(req.url()); });
  await page.goto(hub.url + '/');
  await page.locator('#pinModal').waitFor({ state: 'visible' });
  assert.equal(await page.textContent('#pinModal h3'), 'Требуется PIN-код');
  assert.equal(await page.getAttribute('#pinModalInput', 'placeholder'), 'PIN-код');
  // Nothing of the hub is shown without the PIN.
  assert.equal(await page.textContent('#profilesTileGrid'), '');
  assert.deepEqual(streams, []);

  await page.fill('#pinModalInput', '1234');
  await page.press('#pinModalInput', 'Enter');
  await toastText(page, 'Неверный PIN-код');
  assert.equal(await page.isVisible('#pinModal'), true);

  await page.fill('#pinModalInput', ' 4711 ');
  await page.click('#pinModal >> text=Войти');
  await toastText(page, 'Доступ разрешён');
  assert.equal(await page.isHidden('#pinModal'), true);
  await waitLive(page);
  assert.equal(await page.evaluate(() => localStorage.getItem('tolvane_pin')), '4711');
  assert.ok(streams.length >= 1);
  assert.equal(new URL(streams.at(-1)).searchParams.get('pin'), '4711');
  assert.equal(await page.locator('#profilesTileGrid .tile').count(), 2);
  assert.equal(await page.textContent('#accessPinStateTag'), 'Задан');

  // The stored PIN is used on the next visit, no dialog.
  await page.reload();
  await waitLive(page);
  assert.equal(await page.isHidden('#pinModal'), true);

  // A stored PIN the hub no longer accepts leads straight to the dialog.
  const ch = await hub.api('POST', '/api/settings', { accessPin: '9999', retentionHours: -1 }, { 'X-Scan-Pin': '4711' });
  assert.equal(ch.status, 200, ch.text);
  await page.reload();
  await page.locator('#pinModal').waitFor({ state: 'visible' });
}));

test('admin PIN set-up, leaving admin mode, wrong and right login', () => withHub(async (hub) => {
  const page = await openPage(browser, hub.url + '/');
  await waitLive(page);
  assert.equal(await page.textContent('#btnRoleToggle'), 'Задать PIN');
  assert.equal(await page.getAttribute('#btnRoleToggle', 'title'),
    'Задать PIN администратора, чтобы обычные пользователи могли только выбирать сканеры');
  assert.equal(await page.$eval('#btnRoleToggle', (e) => getComputedStyle(e).color), 'rgb(245, 158, 11)');
  assert.deepEqual(await adminOnlyVisible(page), [true, true, true, true]);

  await page.click('#btnRoleToggle');
  await page.locator('#adminModal').waitFor({ state: 'visible' });
  assert.equal(await page.textContent('#adminModalTitle'), 'Задать PIN администратора');
  assert.equal(await page.textContent('#adminModalBtn'), 'Установить');
  await page.click('#adminModalBtn');
  await toastText(page, 'Введите PIN администратора');
  await page.fill('#adminModalInput', '  2468 ');
  await page.press('#adminModalInput', 'Enter');
  await toastText(page, 'PIN администратора установлен.');
  assert.equal(await page.isHidden('#adminModal'), true);
  assert.equal(await page.textContent('#btnRoleToggle'), 'Админ ✓');
  assert.equal(await page.$eval('#btnRoleToggle', (e) => getComputedStyle(e).color), 'rgb(34, 197, 94)');
  assert.equal(await page.evaluate(() => sessionStorage.getItem('tolvane_admin_pin')), '2468');
  const st = await hub.state();
  assert.equal(st.adminPinEnabled, true);
  assert.equal(st.retentionHours, 0);
  await page.waitForFunction(() => document.getElementById('adminPinStateTag').textContent === 'Задан');
  assert.deepEqual(await adminOnlyVisible(page), [true, true, true, true]);

  // Leave admin mode from the settings tab: back to the queue, admin parts hidden.
  await page.click('.tab[data-tab=settings]');
  await page.click('#btnRoleToggle');
  await toastText(page, 'Вы вышли в режим пользователя (только выбор пресетов)');
  assert.equal(await page.textContent('#btnRoleToggle'), 'Админ');
  assert.equal(await page.getAttribute('#btnRoleToggle', 'title'), 'Войти как администратор для добавления/настройки сканеров');
  assert.equal(await page.evaluate(() => sessionStorage.getItem('tolvane_admin_pin')), null);
  assert.deepEqual(await adminOnlyVisible(page), [false, false, false, false]);
  assert.ok((await page.getAttribute('#tab-queue', 'class')).includes('active'));
  assert.equal(await page.locator('#profilesTileGrid .tile-more').count(), 0);

  // Wrong PIN: stays a user.
  await page.click('#btnRoleToggle');
  assert.equal(await page.textContent('#adminModalTitle'), 'Вход администратора');
  assert.equal(await page.textContent('#adminModalBtn'), 'Войти');
  await page.waitForFunction(() => document.activeElement === document.getElementById('adminModalInput'));
  await page.fill('#adminModalInput', '1111');
  await page.click('#adminModalBtn');
  await toastText(page, 'Неверный PIN администратора');
  assert.equal(await page.textContent('#btnRoleToggle'), 'Админ');
  assert.deepEqual(await adminOnlyVisible(page), [false, false, false, false]);

  // Right PIN.
  await page.fill('#adminModalInput', '2468');
  await page.click('#adminModalBtn');
  await toastText(page, 'Режим администратора включён');
  assert.equal(await page.textContent('#btnRoleToggle'), 'Админ ✓');
  assert.deepEqual(await adminOnlyVisible(page), [true, true, true, true]);
  assert.equal(await page.locator('#profilesTileGrid .tile-more').count(), 2);
}));

test('a user page is refused an admin action and gets the admin login', () => withHub(async (hub) => {
  await hub.api('POST', '/api/settings', { adminPin: '2468', retentionHours: -1 });
  // A stale admin PIN in the session: the hub says not admin.
  const page = await openPage(browser, hub.url + '/', { storage: { session: { tolvane_admin_pin: '0000' } } });
  await waitLive(page);
  assert.equal(await page.textContent('#btnRoleToggle'), 'Админ');
  assert.deepEqual(await adminOnlyVisible(page), [false, false, false, false]);
  // Non-admins get no quick "Изм." and the user subtitle texts.
  assert.deepEqual(await page.$$eval('#selectedProfileQuickActions button', (bs) => bs.map((b) => b.textContent)), ['Проверить']);
  await page.evaluate(() => window.togglePauseQueue());
  await page.locator('#adminModal').waitFor({ state: 'visible' });
  assert.equal(await page.textContent('#adminModalTitle'), 'Вход администратора');
  await toastText(page, 'Требуются права администратора');
  assert.equal((await hub.state()).queue.paused, false);
}));

test('another client setting an admin PIN demotes this page with the next snapshot; clearing it promotes it', () => withHub(async (hub) => {
  const page = await openPage(browser, hub.url + '/');
  await waitLive(page);
  await page.click('.tab[data-tab=scanners]');
  assert.deepEqual(await adminOnlyVisible(page), [true, true, true, true]);

  const r = await hub.api('POST', '/api/settings', { adminPin: '777', retentionHours: -1 });
  assert.equal(r.status, 200, r.text);
  await page.waitForFunction(() => document.getElementById('btnRoleToggle').textContent === 'Админ');
  assert.deepEqual(await adminOnlyVisible(page), [false, false, false, false]);
  assert.ok((await page.getAttribute('#tab-queue', 'class')).includes('active'));
  assert.ok(!(await page.getAttribute('#tab-scanners', 'class')).includes('active'));
  await page.evaluate(() => window.openProfileModal());
  await page.evaluate(() => window.closeProfileModal());

  const c = await hub.api('POST', '/api/settings', { adminPin: '', retentionHours: -1 }, { 'X-Admin-Pin': '777' });
  assert.equal(c.status, 200, c.text);
  await page.waitForFunction(() => document.getElementById('btnRoleToggle').textContent === 'Задать PIN');
  assert.deepEqual(await adminOnlyVisible(page), [true, true, true, true]);
}));
