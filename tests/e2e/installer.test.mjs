// The setup wizard's page against a real tolvane-installer on a loopback
// port, installing into a scratch root with the system tools replaced by
// recorders: the form, the progress log, the success banner with the
// addresses, "Запустить и закрыть", an error run and the uninstall mode.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { launchBrowser, openPage, shot } from './helpers.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const hubBin = process.env.TOLVANE_HUB_BIN || path.resolve(here, '../../build/release/src/app/tolvane-hub');
const installerBin = process.env.TOLVANE_INSTALLER_BIN ||
  path.resolve(path.dirname(hubBin), '../installer/tolvane-installer');

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// A scratch root with /etc/passwd and /etc/group, and a folder of
// recorders standing in for systemctl, ufw, useradd and the others.
function scratchRoot() {
  const base = fs.mkdtempSync(path.join(os.tmpdir(), 'tolvane-wizard-'));
  const root = path.join(base, 'root');
  const bin = path.join(base, 'bin');
  fs.mkdirSync(path.join(root, 'etc'), { recursive: true });
  fs.mkdirSync(bin);
  fs.writeFileSync(path.join(root, 'etc/passwd'), 'root:x:0:0:root:/root:/bin/bash\n');
  fs.writeFileSync(path.join(root, 'etc/group'), 'root:x:0:\nlp:x:7:\n');
  const log = path.join(base, 'calls.log');
  for (const t of ['systemctl', 'ufw', 'useradd', 'groupadd', 'usermod', 'chown']) {
    fs.writeFileSync(path.join(bin, t),
      `#!/bin/sh\necho "${t} $*" >> '${log}'\nexit 0\n`, { mode: 0o755 });
  }
  return {
    base, root, bin,
    calls: () => (fs.existsSync(log) ? fs.readFileSync(log, 'utf8').trim().split('\n') : []),
    remove: () => fs.rmSync(base, { recursive: true, force: true }),
  };
}

// Starts the wizard without a window; resolves with its URL.
function startWizard(scratch, args = []) {
  return new Promise((resolve, reject) => {
    const env = { ...process.env, PATH: scratch.bin, TOLVANE_INSTALL_ROOT: scratch.root, TOLVANE_WIZARD_NO_WINDOW: '1' };
    delete env.SUDO_USER;
    const proc = spawn(installerBin, args, { stdio: ['ignore', 'pipe', 'pipe'], env });
    let out = '';
    let err = '';
    const timer = setTimeout(() => { proc.kill('SIGKILL'); reject(new Error('wizard did not start\n' + out + err)); }, 15000);
    proc.stdout.on('data', (d) => {
      out += d;
      const m = /wizard on (http:\/\/127\.0\.0\.1:\d+\/)/.exec(out);
      if (m) { clearTimeout(timer); resolve({ proc, url: m[1], exited: new Promise((r) => proc.once('exit', (c) => r(c))) }); }
    });
    proc.stderr.on('data', (d) => { err += d; });
    proc.on('error', (e) => { clearTimeout(timer); reject(e); });
  });
}

async function withWizard(args, fn) {
  const scratch = scratchRoot();
  const wiz = await startWizard(scratch, args);
  try {
    await fn(wiz, scratch);
  } finally {
    if (wiz.proc.exitCode === null && wiz.proc.signalCode === null) wiz.proc.kill('SIGKILL');
    scratch.remove();
  }
}

test('install: form from the defaults, progress log, success banner with addresses, launch and close', () => withWizard([], async (wiz, scratch) => {
  const page = await openPage(browser, wiz.url, { width: 620, height: 530 });
  await page.locator('#installForm').waitFor({ state: 'visible' });
  assert.equal(await page.textContent('#wizTitle'), 'Установка Tolvane Hub v1.3.4');
  assert.equal(await page.inputValue('#inDir'), path.join(scratch.root, 'opt/tolvane-hub'));
  assert.equal(await page.inputValue('#dataDir'), path.join(scratch.root, 'var/lib/tolvane-hub'));
  assert.equal(await page.inputValue('#port'), '8787');
  for (const id of ['#chkSvc', '#chkFw', '#chkDesk', '#chkLaunch']) assert.equal(await page.isChecked(id), true);
  assert.equal(await page.isVisible('#upgradeBanner'), false);
  assert.equal(await page.isVisible('#btnDoneLaunch'), false);
  assert.equal(await page.isVisible('#btnUninstall'), false);
  await shot(page, 'installer-form');

  const customDir = path.join(scratch.root, 'srv/Tolvane Hub');
  await page.fill('#inDir', '  ' + customDir + '  ');
  await page.fill('#port', '9123');
  await page.fill('#adminPin', ' 2468 ');
  await page.click('#btnInstall');
  assert.equal(await page.isVisible('#installForm'), false);
  assert.equal(await page.isDisabled('#btnCancel'), true);
  await page.locator('#resultBanner.ok').waitFor({ timeout: 30000 });
  assert.equal(await page.textContent('#resultBanner'), 'Tolvane Hub успешно установлен для всех пользователей!');
  const log = await page.textContent('#logPre');
  assert.match(log, /^1\/7 Проверка и остановка предыдущей службы TolvaneHub\.\.\.\n/);
  assert.ok(log.includes('2/7 Распаковка файлов в ' + customDir + '...'), log);
  assert.ok(log.includes('5/7 Настройка Брандмауэра Windows (TCP 9123 + UDP 3702 WSD)...'), log);
  assert.ok(log.endsWith('Установка Tolvane Hub v1.3.4 успешно завершена!'), log);
  const urls = await page.textContent('#urlsBox');
  assert.ok(urls.startsWith('Адреса общей очереди для сети:\nhttp://127.0.0.1:9123'), urls);
  assert.equal(await page.textContent('#urlsBox b'), 'Адреса общей очереди для сети:');
  assert.equal(await page.isDisabled('#btnCancel'), false);
  assert.equal(await page.isVisible('#btnDoneLaunch'), true);
  await shot(page, 'installer-done');

  // What the install left: the program, the seeded config with a verifier,
  // the unit and the recorded service calls.
  const cfg = JSON.parse(fs.readFileSync(path.join(scratch.root, 'var/lib/tolvane-hub/config.json'), 'utf8'));
  assert.equal(cfg.listenAddr, '0.0.0.0:9123');
  assert.match(cfg.adminPin, /^\$argon2id\$/);
  assert.ok(fs.existsSync(path.join(customDir, 'tolvane-hub')));
  assert.ok(scratch.calls().includes('systemctl start tolvane-hub.service'));
  // The snapshot never carries the PIN.
  const st = await (await fetch(wiz.url + 'api/status')).text();
  assert.ok(!st.includes('2468'));

  // "Запустить и закрыть" starts the installed program and ends the wizard;
  // the program is swapped for a stand-in that leaves a mark.
  const mark = path.join(scratch.base, 'launched');
  fs.writeFileSync(path.join(customDir, 'tolvane-hub'), `#!/bin/sh\necho yes > '${mark}'\n`, { mode: 0o755 });
  await page.click('#btnDoneLaunch');
  assert.equal(await wiz.exited, 0);
  for (let i = 0; i < 100 && !fs.existsSync(mark); i++) await sleep(50);
  assert.equal(fs.readFileSync(mark, 'utf8'), 'yes\n');
  await page.context().close();
}));

test('install error: red banner with the error, log kept, close enabled and no launch button', () => withWizard([], async (wiz, scratch) => {
  const page = await openPage(browser, wiz.url, { width: 620, height: 530 });
  await page.locator('#installForm').waitFor({ state: 'visible' });
  fs.writeFileSync(path.join(scratch.base, 'file'), 'x');
  await page.fill('#inDir', path.join(scratch.base, 'file/sub'));
  await page.click('#btnInstall');
  await page.locator('#resultBanner.err').waitFor({ timeout: 30000 });
  const banner = await page.textContent('#resultBanner');
  assert.ok(banner.startsWith('Ошибка: не удалось создать ' + path.join(scratch.base, 'file/sub') +
    ' (запустите от имени Администратора): '), banner);
  const log = await page.textContent('#logPre');
  assert.ok(log.includes('\nОШИБКА: не удалось создать '), log);
  assert.ok(log.startsWith('1/7 '), log);
  assert.equal(await page.isDisabled('#btnCancel'), false);
  assert.equal(await page.isVisible('#btnDoneLaunch'), false);
  await shot(page, 'installer-error');
  await page.click('#btnCancel');
  assert.equal(await wiz.exited, 0);
  await page.context().close();
}));

test('uninstall mode: title, sentence, purge box, success banner; the data folder goes when asked', async () => {
  const scratch = scratchRoot();
  let wiz;
  try {
    const env = { ...process.env, PATH: scratch.bin, TOLVANE_INSTALL_ROOT: scratch.root };
    delete env.SUDO_USER;
    const inst = spawnSync(installerBin, ['--silent', '--no-launch'], { env, encoding: 'utf8' });
    assert.equal(inst.status, 0, inst.stdout + inst.stderr);
    const data = path.join(scratch.root, 'var/lib/tolvane-hub');
    assert.ok(fs.existsSync(path.join(data, 'config.json')));
    wiz = await startWizard(scratch, ['--uninstall']);
    const page = await openPage(browser, wiz.url, { width: 620, height: 530 });
    await page.locator('#uninstallForm').waitFor({ state: 'visible' });
    assert.equal(await page.textContent('#wizTitle'), 'Удаление Tolvane Hub v1.3.4');
    assert.equal(await page.textContent('#wizSub'), 'Полное удаление службы и программы из Windows');
    assert.equal(await page.textContent('#uninstallForm b'), 'TolvaneHub');
    assert.equal(await page.isChecked('#chkPurge'), false);
    assert.equal(await page.isVisible('#installForm'), false);
    assert.equal(await page.isVisible('#btnInstall'), false);
    await page.check('#chkPurge');
    await shot(page, 'installer-uninstall');
    await page.click('#btnUninstall');
    await page.locator('#resultBanner.ok').waitFor({ timeout: 30000 });
    assert.equal(await page.textContent('#resultBanner'), 'Tolvane Hub успешно удалён.');
    const log = await page.textContent('#logPre');
    assert.ok(log.includes('    Удаление общих сканов и настроек: ' + data), log);
    assert.ok(log.endsWith('Tolvane Hub успешно удалён из системы.'), log);
    assert.equal(await page.isVisible('#btnDoneLaunch'), false);
    assert.equal(fs.existsSync(data), false);
    assert.equal(fs.existsSync(path.join(scratch.root, 'opt/tolvane-hub')), false);
    await page.click('#btnCancel');
    assert.equal(await wiz.exited, 0);
    await page.context().close();
  } finally {
    if (wiz && wiz.proc.exitCode === null) wiz.proc.kill('SIGKILL');
    scratch.remove();
  }
});

test('install over an earlier installation: the banner names its version and folder, the form its folders', async () => {
  const scratch = scratchRoot();
  let wiz;
  try {
    const env = { ...process.env, PATH: scratch.bin, TOLVANE_INSTALL_ROOT: scratch.root };
    delete env.SUDO_USER;
    const dir = path.join(scratch.root, 'srv/hub');
    const data = path.join(scratch.root, 'srv/data');
    const inst = spawnSync(installerBin, ['--silent', '--install-dir', dir, '--data-dir', data], { env, encoding: 'utf8' });
    assert.equal(inst.status, 0, inst.stdout + inst.stderr);
    wiz = await startWizard(scratch, ['--port', '9400', '--admin-pin', '1111']);
    const page = await openPage(browser, wiz.url, { width: 620, height: 530 });
    await page.locator('#upgradeBanner').waitFor({ state: 'visible' });
    assert.equal(await page.textContent('#upgradeBanner'),
      'Обнаружена установленная версия 1.3.4 в ' + dir + '. Настройки и сканы будут сохранены при обновлении.');
    assert.equal(await page.inputValue('#inDir'), dir);
    assert.equal(await page.inputValue('#dataDir'), data);
    // Command-line choices change only the defaults; PINs never reach the page.
    assert.equal(await page.inputValue('#port'), '9400');
    assert.equal(await page.inputValue('#adminPin'), '');
    await shot(page, 'installer-upgrade');
    await page.context().close();
  } finally {
    if (wiz && wiz.proc.exitCode === null) wiz.proc.kill('SIGKILL');
    scratch.remove();
  }
});

test('the wizard answers only its own origin', () => withWizard([], async (wiz) => {
  const port = new URL(wiz.url).port;
  const ok = await fetch(wiz.url + 'api/status');
  assert.equal(ok.status, 200);
  const foreign = await fetch(wiz.url + 'api/install', {
    method: 'POST', body: '{}', headers: { Origin: 'http://example.com', 'Content-Type': 'text/plain' },
  });
  assert.equal(foreign.status, 403);
  const st = await (await fetch(`http://localhost:${port}/api/status`)).json();
  assert.equal(st.running, false);
  assert.deepEqual(st.logs, []);
  assert.equal(st.lanUrls, null);
}));
