// Network namespaces of the browser tests' own, for runs that send
// discovery traffic (multicast probes, subnet sweeps): the hub and chromium
// run inside a namespace that has only its own loopback and, when asked, a
// veth link to a second namespace of the test. Nothing is ever attached to
// the machine's real interfaces.
import { execFileSync, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { chromiumPath } from './helpers.mjs';

// Why namespaces cannot be made here, or null when they can.
export function netnsUnavailable() {
  if (process.platform !== 'linux') return 'network namespaces exist only on Linux';
  if (typeof process.getuid !== 'function' || process.getuid() !== 0) return 'creating network namespaces needs root';
  const r = spawnSync('ip', ['netns', 'list'], { encoding: 'utf8' });
  if (r.error) return '`ip` is not available: ' + r.error.message;
  if (r.status !== 0) return '`ip netns` is not available: ' + (r.stderr || '').trim();
  return null;
}

const ip = (...args) => execFileSync('ip', args, { encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'] });

// Namespaces still to delete, also when the run ends abnormally (a signal
// ends the process through its exit handlers).
const live = new Set();
process.on('exit', () => {
  for (const name of live) new NetNamespace(name).delete();
});
for (const sig of ['SIGINT', 'SIGTERM', 'SIGHUP']) process.once(sig, () => process.exit(128 + os.constants.signals[sig]));

export class NetNamespace {
  // Adds the namespace and brings its loopback up.
  static create(name) {
    ip('netns', 'add', name);
    live.add(name);
    const ns = new NetNamespace(name);
    try {
      ns.ip('link', 'set', 'lo', 'up');
    } catch (e) {
      ns.delete();
      throw e;
    }
    return ns;
  }

  constructor(name) { this.name = name; }

  // `ip` run with this namespace as its network (ip -n <name> ...).
  ip(...args) { return ip('-n', this.name, ...args); }

  // Links a new veth pair between this namespace and `peer`, both ends made
  // inside the namespaces (never in the machine's own), addressed and up.
  veth(peer, { here, there, hereAddr, thereAddr }) {
    this.ip('link', 'add', here, 'type', 'veth', 'peer', 'name', there, 'netns', peer.name);
    this.ip('addr', 'add', hereAddr, 'dev', here);
    peer.ip('addr', 'add', thereAddr, 'dev', there);
    this.ip('link', 'set', here, 'up');
    peer.ip('link', 'set', there, 'up');
  }

  // Names of the namespace's interfaces.
  links() {
    return this.ip('-o', 'link', 'show').split('\n').filter(Boolean)
      .map((l) => /^\d+:\s*([^:@\s]+)/.exec(l)?.[1]).filter(Boolean);
  }

  // Whether the process with this id runs with this namespace as its network.
  holds(pid) {
    const mine = fs.statSync(path.join('/run/netns', this.name));
    const theirs = fs.statSync(`/proc/${pid}/ns/net`);
    return mine.dev === theirs.dev && mine.ino === theirs.ino;
  }

  // Program names (the executables' base names) of the processes inside.
  programs() {
    return this.pids().map((pid) => {
      try { return path.basename(fs.readlinkSync(`/proc/${pid}/exe`)); } catch { return ''; }
    }).filter(Boolean);
  }

  // Command prefix that starts a program inside the namespace.
  get wrap() { return ['ip', 'netns', 'exec', this.name]; }

  // A chromium executable for playwright that runs the browser inside the
  // namespace (playwright's pipe descriptors pass through `ip netns exec`).
  chromiumWrapper(dir) {
    const file = path.join(dir, 'chromium-in-' + this.name);
    const q = (s) => "'" + String(s).replaceAll("'", "'\\''") + "'";
    fs.writeFileSync(file, `#!/bin/sh\nexec ip netns exec ${q(this.name)} ${q(chromiumPath)} "$@"\n`, { mode: 0o755 });
    return file;
  }

  // Process ids inside the namespace.
  pids() {
    const r = spawnSync('ip', ['netns', 'pids', this.name], { encoding: 'utf8' });
    return (r.stdout || '').split(/\s+/).filter(Boolean).map(Number);
  }

  // Ends what still runs inside (only this test's programs can: the
  // namespace is its own) and removes the namespace.
  delete() {
    for (const pid of this.pids()) {
      try { process.kill(pid, 'SIGKILL'); } catch { /* already gone */ }
    }
    spawnSync('ip', ['netns', 'del', this.name]);
    live.delete(this.name);
  }
}

// A SANE configuration folder that enables only the backends named.
// `test` gives SANE's own test device (a flatbed and a ten-sheet feeder).
export function saneConfigDir(backends) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tolvane-e2e-sane-'));
  fs.writeFileSync(path.join(dir, 'dll.conf'), backends.map((b) => b + '\n').join(''));
  if (backends.includes('test')) {
    fs.writeFileSync(path.join(dir, 'test.conf'), 'number_of_devices 1\ngeometry_max 300\n');
  }
  return dir;
}
