// Shared fixtures of the browser tests: a real demo hub on a free loopback
// port with its own temporary data folder, and Debian's chromium driven by
// playwright-core.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = path.dirname(fileURLToPath(import.meta.url));
export const screenshotDir = path.join(here, 'screenshots');

const hubBin = process.env.TOLVANE_HUB_BIN ||
  path.resolve(here, '../../build/release/src/app/tolvane-hub');
export const chromiumPath = process.env.TOLVANE_CHROMIUM || '/usr/bin/chromium';

export function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.unref();
    srv.on('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Starts `tolvane-hub -headless -demo` and resolves once it answers.
// The hub prints its local URL on standard output; that line gives the port
// actually bound (port 0 lets the hub choose). `wrap` is a command the hub
// is started through (its arguments first, the hub's after), `demo` false
// runs the real scanner drivers, `env` adds to the environment.
export function spawnHub(port, dataDir, { wrap = [], demo = true, env = {} } = {}) {
  return new Promise((resolve, reject) => {
    const [cmd, ...pre] = [...wrap, hubBin];
    const args = [...pre, '-headless', ...(demo ? ['-demo'] : []), '-listen', `127.0.0.1:${port}`, '-data', dataDir];
    const proc = spawn(cmd, args, {
      stdio: ['ignore', 'pipe', 'pipe'],
      env: { ...process.env, USERNAME: '', ...env },
    });
    let out = '';
    let err = '';
    let done = false;
    const timer = setTimeout(() => finish(new Error(`hub did not start in time\n${out}\n${err}`)), 15000);
    function finish(e, url) {
      if (done) return;
      done = true;
      clearTimeout(timer);
      if (e) { proc.kill('SIGKILL'); reject(e); } else resolve({ proc, url });
    }
    proc.stdout.on('data', (d) => {
      out += d;
      const m = /listening on (http:\/\/127\.0\.0\.1:\d+)/.exec(out);
      if (m) finish(null, m[1]);
    });
    proc.stderr.on('data', (d) => { err += d; });
    proc.on('error', (e) => finish(e));
    proc.on('exit', (code) => finish(new Error(`hub exited with ${code}\n${out}\n${err}`)));
  });
}

async function waitReady(url) {
  for (let i = 0; i < 100; i++) {
    try {
      const r = await fetch(url + '/api/auth/status');
      if (r.ok) return;
    } catch { /* not up yet */ }
    await sleep(50);
  }
  throw new Error('hub does not answer at ' + url);
}

export async function startHub() {
  const dataDir = fs.mkdtempSync(path.join(os.tmpdir(), 'tolvane-e2e-'));
  const port = await freePort();
  let { proc, url } = await spawnHub(port, dataDir);
  await waitReady(url);
  const hub = {
    url,
    dataDir,
    get proc() { return proc; },
    async stop() {
      if (proc.exitCode !== null || proc.signalCode !== null) return;
      const exited = new Promise((r) => proc.once('exit', r));
      proc.kill('SIGTERM');
      const t = setTimeout(() => proc.kill('SIGKILL'), 5000);
      await exited;
      clearTimeout(t);
    },
    // Starts the hub again on the same port and data folder.
    async restart() {
      await hub.stop();
      for (let i = 0; ; i++) {
        try {
          ({ proc, url } = await spawnHub(new URL(hub.url).port, dataDir));
          break;
        } catch (e) {
          if (i >= 20) throw e;
          await sleep(100);
        }
      }
      await waitReady(hub.url);
    },
    async close() {
      await hub.stop();
      fs.rmSync(dataDir, { recursive: true, force: true });
    },
    // Direct JSON call to the hub, outside the page.
    async api(method, p, body, headers = {}) {
      const init = { method, headers: { ...headers } };
      if (body !== undefined) {
        init.headers['Content-Type'] = 'application/json';
        init.body = JSON.stringify(body);
      }
      const r = await fetch(hub.url + p, init);
      const text = await r.text();
      let json = null;
      try { json = JSON.parse(text); } catch { json = null; }
      return { status: r.status, json, text };
    },
    async state(headers = {}) {
      const r = await hub.api('GET', '/api/state', undefined, headers);
      if (r.status !== 200) throw new Error('state: ' + r.status + ' ' + r.text);
      return r.json;
    },
  };
  return hub;
}

// `executablePath` replaces Debian's chromium, for example by a wrapper
// that starts it inside a network namespace.
export async function launchBrowser({ executablePath = chromiumPath } = {}) {
  const args = ['--disable-gpu', '--disable-dev-shm-usage', '--no-first-run'];
  if (typeof process.getuid === 'function' && process.getuid() === 0) args.push('--no-sandbox');
  return chromium.launch({ executablePath, headless: true, args });
}

// A fresh browser context (own storage) with one page.
export async function openPage(browser, url, { width = 760, height = 540, storage } = {}) {
  const context = await browser.newContext({ viewport: { width, height }, acceptDownloads: true, locale: 'ru-RU' });
  if (storage) {
    await context.addInitScript((s) => {
      if (sessionStorage.getItem('__e2e_seeded')) return;
      sessionStorage.setItem('__e2e_seeded', '1');
      for (const [k, v] of Object.entries(s.local || {})) localStorage.setItem(k, v);
      for (const [k, v] of Object.entries(s.session || {})) sessionStorage.setItem(k, v);
    }, storage);
  }
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e));
  page.jsErrors = errors;
  if (url) await page.goto(url);
  return page;
}

// Waits for the live stream's first snapshot to be rendered.
export async function waitLive(page) {
  await page.waitForFunction(() => document.getElementById('sseStatus').title === 'Онлайн (Live)');
}

// Waits for a toast holding the text, then takes it away so that a later
// check cannot be satisfied by this same toast.
export async function toastText(page, text) {
  await page.locator('#toast', { hasText: text }).waitFor({ state: 'visible' });
  await page.evaluate(() => { const t = document.getElementById('toast'); t.classList.add('hidden'); t.textContent = ''; });
}

export async function shot(page, name) {
  fs.mkdirSync(screenshotDir, { recursive: true });
  await page.screenshot({ path: path.join(screenshotDir, name + '.png') });
}

// Queues a demo job through the API and waits until it has finished.
export async function scanViaApi(hub, body, headers = {}) {
  const r = await hub.api('POST', '/api/queue/enqueue', {
    scannerId: 'demo_brother_l2700dwr', author: 'Тест', docTitle: '', appendDocId: '', priority: 0,
    settings: { protocol: 'auto', source: 'platen', colorMode: 'color', paperSize: 'a4', dpi: 150 }, ...body,
  }, headers);
  if (r.status !== 201) throw new Error('enqueue: ' + r.status + ' ' + r.text);
  const jobId = r.json.id;
  for (let i = 0; i < 300; i++) {
    const st = await hub.state(headers);
    const job = st.queue.jobs.find((j) => j.id === jobId);
    if (job && ['completed', 'failed', 'cancelled'].includes(job.status)) return job;
    await sleep(100);
  }
  throw new Error('job did not finish');
}

// Runs fn with a fresh hub and stops the hub afterwards, also on failure.
export async function withHub(fn) {
  const hub = await startHub();
  try { await fn(hub); } finally { await hub.close(); }
}
