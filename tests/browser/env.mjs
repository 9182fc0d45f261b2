// The real parts the browser tests run against: the stand-in cloud, a private pcscd with the
// virtual Thai ID card, and orva-service in test mode on a data folder of its own with a seeded
// result spool. Every process is started here and ended here by its own pid.
import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';

export const KEYS = { public_key: 'demo-public-key-0001', private_key: 'demo-private-key-0001' };

export function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.once('error', reject);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

// Waits until cond() is truthy (it may be async), polling every 50 ms, at most ms.
export async function waitFor(what, cond, ms = 10000) {
  const end = Date.now() + ms;
  for (;;) {
    const v = await cond();
    if (v) return v;
    if (Date.now() > end) throw new Error('timed out waiting for ' + what);
    await new Promise((r) => setTimeout(r, 50));
  }
}

class Child {
  constructor(name, file, args, options) {
    this.name = name;
    this.out = '';
    this.err = '';
    this.proc = spawn(file, args, { stdio: ['ignore', 'pipe', 'pipe'], ...options });
    this.exited = false;
    this.exit = new Promise((resolve) => this.proc.on('exit', (code, sig) => { this.exited = true; resolve(code ?? sig); }));
    this.proc.stdout.on('data', (d) => { this.out += d; });
    this.proc.stderr.on('data', (d) => { this.err += d; });
  }
  async stop() {
    if (this.exited) return;
    this.proc.kill('SIGTERM');
    const t = setTimeout(() => { if (!this.exited) this.proc.kill('SIGKILL'); }, 5000);
    await this.exit;
    clearTimeout(t);
  }
}

// Local "YYYY-MM-DDTHH:MM:SS±HH:MM" of a Date.
function isoLocal(d) {
  const p = (n) => String(Math.abs(n)).padStart(2, '0');
  const off = -d.getTimezoneOffset();
  return d.getFullYear() + '-' + p(d.getMonth() + 1) + '-' + p(d.getDate()) + 'T' + p(d.getHours()) + ':' +
    p(d.getMinutes()) + ':' + p(d.getSeconds()) + (off >= 0 ? '+' : '-') + p(Math.trunc(off / 60)) + ':' + p(off % 60);
}

export class Env {
  constructor(opts) {
    this.opts = opts;  // service, standin, vcard, pcscdPrivate, fixture
    this.dir = fs.mkdtempSync(path.join(os.tmpdir(), 'orva-browser-'));
    this.children = [];
    this.seq = 0;
  }

  async startCloud() {
    this.cloud = this.track(new Child('cloud', this.opts.standin, ['--port', '0', '--fixture', this.opts.fixture]));
    this.apiURL = await waitFor('the stand-in cloud', () => (/^(http:\S+)/m.exec(this.cloud.out) || [])[1]);
  }

  // A private pcscd with two virtual readers; returns false (with the reason in this.pcscSkip)
  // when the machine does not allow one.
  async startPcsc() {
    const pdir = fs.mkdtempSync('/tmp/obp-');
    this.pcscDir = pdir;
    this.pcscd = this.track(new Child('pcscd', this.opts.pcscdPrivate, [pdir]));
    try {
      await waitFor('pcscd', () => fs.existsSync(path.join(pdir, 'run', 'pcscd.comm')) || this.pcscd.exited, 10000);
    } catch (e) { /* reported below */ }
    if (this.pcscd.exited || !fs.existsSync(path.join(pdir, 'env'))) {
      this.pcscSkip = 'a private pcscd could not start: ' + this.pcscd.err.trim();
      return false;
    }
    const env = Object.fromEntries(fs.readFileSync(path.join(pdir, 'env'), 'utf8').trim().split('\n').map((l) => l.split(/=(.*)/s).slice(0, 2)));
    this.pcscEnv = env;
    return true;
  }

  async insertCard(extra = []) {
    await this.removeCard();
    const e = this.pcscEnv;
    this.card = this.track(new Child('card', 'nsenter', ['--net=' + e.PCSCD_NETNS, this.opts.vcard, '--port', e.VCARD_PORT_0, '--wait', '5', ...extra]));
  }
  async removeCard() {
    if (this.card) await this.card.stop();
    this.card = null;
  }
  expectedCard() {
    return JSON.parse(execFileSync(this.opts.vcard, ['--dump'], { encoding: 'utf8' }));
  }

  writeConfig(cfg) {
    fs.writeFileSync(path.join(this.dir, 'bridge.json'), JSON.stringify(cfg, null, 1), { mode: 0o600 });
  }

  // One spool file: folder pending, done or failed; results with their states and details.
  writeBatch(folder, when, device, results, states, details, raw = '') {
    const ns = BigInt(when.getTime()) * 1000000n + BigInt(this.seq++);
    const name = ns + '-' + device + '.json';
    const item = {
      batch: { device_id: device, protocol: 'hl7', received_at: isoLocal(when), raw, results },
      states, details: details || states.map(() => ''), attempts: folder === 'pending' ? 0 : 1,
    };
    const dir = path.join(this.dir, 'bridge', folder);
    fs.mkdirSync(dir, { recursive: true });
    fs.writeFileSync(path.join(dir, name), JSON.stringify(item));
    return name;
  }

  async startService(port) {
    if (port) this.port = port;
    if (!this.port) this.port = await freePort();
    // The update manifest is looked for on a closed loopback port: nothing leaves the machine.
    if (!this.updateURL) this.updateURL = `http://127.0.0.1:${await freePort()}/latest.json`;
    const env = {
      ...process.env,
      RUDORUDU_DATA_DIR: this.dir, RUDORUDU_PORT: String(this.port), RUDORUDU_API_URL: this.apiURL || 'http://127.0.0.1:9',
      ProgramData: this.dir, RUDORUDU_UPDATE_URL: this.updateURL,
    };
    if (this.pcscEnv) env.PCSCLITE_CSOCK_NAME = this.pcscEnv.PCSCLITE_CSOCK_NAME;
    else env.PCSCLITE_CSOCK_NAME = path.join(this.dir, 'no-pcscd.comm');
    this.service = this.track(new Child('service', this.opts.service, [], { env }));
    await waitFor('orva-service to answer', async () => {
      if (this.service.exited) throw new Error('orva-service ended at start:\n' + this.service.err);
      try { return (await fetch(`http://127.0.0.1:${this.port}/version`)).ok; } catch (e) { return false; }
    });
  }
  async stopService() {
    if (this.service) await this.service.stop();
  }

  track(child) {
    this.children.push(child);
    return child;
  }
  async close() {
    for (const c of this.children.reverse()) await c.stop();
    fs.rmSync(this.dir, { recursive: true, force: true });
    if (this.pcscDir) fs.rmSync(this.pcscDir, { recursive: true, force: true });
  }
}
