// What every browser suite of the console shares: the command line, a small in-order test runner,
// one Chromium and one page at a time, navigation that waits for the named view, screenshots at
// both sizes, the accessibility check, the virtual card, and the run's end with its exit code.
//
//   node tests/browser/<suite>.mjs --service PATH --standin PATH --vcard PATH --pcscd-private PATH
//        --fixture tools/cloud/fixture.json --out DIR [--chromium /usr/bin/chromium] [--only REGEX]
//
// Exit 0 when every test passed, 1 when one failed, 77 when the program serves no console page.
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { Env, waitFor } from './env.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));

export function check(cond, message) { if (!cond) throw new Error(message); }
export function equal(actual, expected, what) {
  if (JSON.stringify(actual) !== JSON.stringify(expected)) {
    throw new Error(what + ': expected ' + JSON.stringify(expected) + ', got ' + JSON.stringify(actual));
  }
}

export class Harness {
  constructor(argv) {
    this.args = Object.fromEntries(argv.reduce((acc, a, i, all) => {
      if (a.startsWith('--')) acc.push([a.slice(2), all[i + 1]]);
      return acc;
    }, []));
    for (const need of ['service', 'standin', 'vcard', 'pcscd-private', 'fixture', 'out']) {
      if (!this.args[need]) { console.error('--' + need + ' is required'); process.exit(2); }
    }
    this.outDir = path.resolve(this.args.out);
    fs.mkdirSync(this.outDir, { recursive: true });
    this.only = this.args.only ? new RegExp(this.args.only) : null;
    this.env = new Env({
      service: this.args.service, standin: this.args.standin, vcard: this.args.vcard,
      pcscdPrivate: this.args['pcscd-private'], fixture: this.args.fixture,
    });
    this.results = [];
    this.requests = [];  // every URL any page of this run asked for
    this.pageErrors = [];
    this.browser = null;
    this.context = null;
    this.page = null;
    this.base = '';
    this.pageBytes = 0;
  }

  main() { return this.page.locator('main'); }

  // Runs fn as one named test; a failure is recorded with a screenshot and the run goes on.
  async test(name, fn) {
    if (this.only && !this.only.test(name)) return;
    const started = Date.now();
    try {
      await fn();
      this.results.push([name, 'ok']);
      console.log('ok    ' + name + ' (' + (Date.now() - started) + ' ms)');
    } catch (e) {
      this.results.push([name, 'FAIL', e]);
      console.log('FAIL  ' + name + '\n      ' + String(e.stack || e).split('\n').slice(0, 4).join('\n      '));
      if (this.page) {
        await this.page.screenshot({ path: path.join(this.outDir, 'fail-' + name.replace(/\W+/g, '_') + '.png') }).catch(() => {});
      }
    }
  }

  // Starts the service on the written config (setup() writes it and seeds the spool), then the
  // browser. Returns false when this program serves no console page.
  async start({ pcsc = true } = {}) {
    const env = this.env;
    await env.startCloud();
    if (pcsc) {
      const pcscOK = await env.startPcsc();
      if (!pcscOK) console.log('note: ' + env.pcscSkip + ' (the card-reader tests that need a reader fail)');
    }
    await env.startService();
    this.base = `http://localhost:${env.port}`;
    const probe = await fetch(this.base + '/bridge');
    if (probe.status === 404) return false;
    this.pageBytes = Buffer.byteLength(await probe.text());
    this.browser = await chromium.launch({
      executablePath: this.args.chromium || '/usr/bin/chromium',
      args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update',
        '--disable-sync', '--no-first-run', '--disable-quic'],
    });
    this.context = await this.browser.newContext({ viewport: { width: 1280, height: 800 }, locale: 'th-TH' });
    return true;
  }

  async openPage(fragment, viewport) {
    if (this.page) await this.page.close();
    const page = await this.context.newPage();
    this.page = page;
    if (viewport) await page.setViewportSize(viewport);
    page.on('request', (req) => this.requests.push(req.url()));
    page.on('dialog', (d) => d.accept());
    page.on('pageerror', (e) => { this.pageErrors.push(String(e)); });
    page.setDefaultTimeout(10000);
    await page.goto(this.base + '/bridge' + (fragment ? '#' + fragment : ''));
    await page.waitForSelector('main h1, main .card.error');
    return page;
  }

  // Moves to a view and waits until that view, for that argument (not the previous drawing), has
  // drawn without an error card.
  async go(fragment) {
    if (!this.page) await this.openPage(fragment);
    const page = this.page;
    await page.evaluate((f) => { location.hash = f; }, fragment);
    await page.waitForFunction((f) => location.hash === '#' + f && document.querySelector('main').dataset.view === decodeURIComponent(f)
      && document.querySelector('main h1, main .card.error') !== null, fragment);
    const failed = await page.locator('main .card.error').count();
    check(failed === 0, fragment + ': ' + (failed ? await page.locator('main .card.error').textContent() : ''));
  }

  // No serious or critical accessibility violation on the page as it is now.
  async axe(view) {
    await this.page.addScriptTag({ path: path.join(here, 'node_modules/axe-core/axe.min.js') });
    const res = await this.page.evaluate(() => window.axe.run(document, { resultTypes: ['violations'] }));
    const bad = res.violations.filter((v) => v.impact === 'serious' || v.impact === 'critical');
    check(bad.length === 0, view + ': accessibility violations: ' + bad.map((v) => v.impact + ' ' + v.id + ' (' + v.nodes.map((n) => n.target.join(' ')).slice(0, 3).join(', ') + ')').join('; '));
  }

  async shoot(name) {
    for (const [w, hgt] of [[1280, 800], [390, 844]]) {
      await this.page.setViewportSize({ width: w, height: hgt });
      await this.page.screenshot({ path: path.join(this.outDir, `${name}-${w}x${hgt}.png`), fullPage: true });
    }
    await this.page.setViewportSize({ width: 1280, height: 800 });
  }

  // The toast now shown says exactly text.
  async toast(text) {
    await this.page.waitForFunction((t) => document.querySelector('.toast:not([hidden])')?.textContent === t, text);
  }

  // Card in or out, as the service sees it.
  async cardPresent() {
    const a = await (await fetch(this.base + '/bridge/api/card')).json();
    return !!(a.card && a.card.card_present);
  }
  async insertCard(extra) {
    await this.env.insertCard(extra);
    await waitFor('the card to be seen', () => this.cardPresent());
  }
  async removeCard() {
    await this.env.removeCard();
    await waitFor('the card to be gone', async () => !(await this.cardPresent()));
  }
  countOf(pathname) { return this.requests.filter((u) => new URL(u).pathname === pathname).length; }

  // Runs setup (writes the config, seeds), starts everything, runs tests, stops everything and exits.
  async run(setup, tests) {
    let skip = false;
    try {
      await setup();
      if (!(await this.start())) {
        console.log('SKIP: this orva-service serves no console page at /bridge');
        skip = true;
      } else {
        await tests();
      }
    } catch (e) {
      this.results.push(['setup', 'FAIL', e]);
      console.log('FAIL  setup: ' + (e.stack || e));
      if (this.env.service) console.log('service log:\n' + this.env.service.err.slice(-3000));
    } finally {
      if (this.browser) await this.browser.close();
      await this.env.close();
    }
    const failed = this.results.filter((x) => x[1] !== 'ok');
    console.log(`${this.results.length - failed.length} passed, ${failed.length} failed; screenshots in ${this.outDir}`);
    process.exit(skip && this.results.length === 0 ? 77 : failed.length ? 1 : 0);
  }
}
