// Browser tests of the card reader for web pages: which sites may read the card, the console's
// consent card that allows and removes them, and the card events stream. Two small pages are served
// from other loopback ports, so Chromium treats them as two sites of their own calling the service
// on localhost: one trusted through reader_origins in config.json, one not. Real orva-service,
// private pcscd with the virtual card. Command line and exit codes: harness.mjs.
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { chromium } from 'playwright-core';
import { KEYS } from './env.mjs';
import { Harness, check, equal } from './harness.mjs';

const H = new Harness(process.argv.slice(2));
const env = H.env;
const test = (name, fn) => H.test(name, fn);
const main = () => H.main();

// Built into the program (ORVA_DEFAULT_READER_ORIGINS); shown, never removable.
const BUILT_IN = ['https://rudoclinic.cloud', 'https://app.rudoclinic.cloud'];

// A clinic web page on a loopback port of its own: one origin per server.
class Site {
  async start() {
    this.server = http.createServer((req, res) => {
      res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
      res.end('<!doctype html><html lang="en"><head><title>clinic page</title><link rel="icon" href="data:,"></head><body><p>clinic page</p></body></html>');
    });
    await new Promise((resolve) => this.server.listen(0, '127.0.0.1', resolve));
    this.origin = 'http://127.0.0.1:' + this.server.address().port;
    return this;
  }
  close() { return new Promise((resolve) => this.server.close(resolve)); }
}
const trusted = new Site();
const stranger = new Site();

const pages = {};  // origin → the Chromium page showing that site
const pageNotes = [];  // what Chromium said on the sites' consoles
async function sitePage(site) {
  if (pages[site.origin]) return pages[site.origin];
  const page = await H.context.newPage();
  page.setDefaultTimeout(10000);
  page.on('console', (m) => pageNotes.push(site.origin + ': ' + m.text()));
  await page.goto(site.origin + '/');
  pages[site.origin] = page;
  return page;
}

// The site's script reads the card the way a clinic page does; a fetch that the browser refuses
// (CORS) comes back as {ok: false}. json: a POST with a JSON body, which needs a preflight.
async function readFrom(site, { json = false, page = null } = {}) {
  page = page || await sitePage(site);
  return page.evaluate(async ({ url, json }) => {
    try {
      const init = json ? { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: '{}' } : {};
      const r = await fetch(url, init);
      return { ok: true, status: r.status, body: await r.json() };
    } catch (e) {
      return { ok: false, error: String(e) };
    }
  }, { url: `http://localhost:${env.port}/reader`, json });
}

async function originsAnswer() {
  return (await fetch(H.base + '/bridge/api/card/origins')).json();
}
function configPath() { return path.join(env.dir, 'ORVA', 'RUDORuduReader', 'config.json'); }

// The rows of one list of the consent card, as shown: [origin, the rest of the row's text].
async function rows(listId) {
  return main().locator('#' + listId + ' li').evaluateAll((lis) => lis.map((li) => [li.querySelector('strong').textContent, li.textContent]));
}

async function tests() {
  const want = env.expectedCard();

  await test('a page of a trusted site reads the card with fetch, simple and preflighted', async () => {
    check(env.pcscEnv, env.pcscSkip || 'no pcscd');
    await H.insertCard();
    for (const json of [false, true]) {
      const a = await readFrom(trusted, { json });
      check(a.ok, 'the browser refused the answer (json ' + json + '): ' + a.error);
      equal(a.status, 200, 'status');
      equal(a.body.status, 'success', 'read status');
      equal(a.body.card_data.citizen_code, want.citizen_code, 'citizen number');
      equal([a.body.card_data.th_firstname, a.body.card_data.th_lastname], [want.th_firstname, want.th_lastname], 'Thai name');
    }
  });

  await test('a page of another site cannot read the card and shows up in the console as refused', async () => {
    check(env.pcscEnv, env.pcscSkip || 'no pcscd');
    const before = (env.service.out.match(/\[E11\]/g) || []).length;
    const a = await readFrom(stranger);
    equal(a.ok, false, 'the refused page got an answer it could read: ' + JSON.stringify(a.body));
    check(/Failed to fetch/.test(a.error), 'error: ' + a.error);
    equal((env.service.out.match(/\[E11\]/g) || []).length, before + 1, 'refusals on the service console');

    await H.go('card');
    await H.page.waitForSelector('#origins-refused li');
    const refused = await rows('origins-refused');
    equal(refused.map((r) => r[0]), [stranger.origin], 'refused list');
    check(refused[0][1].includes('· 1 ครั้ง'), 'count in the row: ' + refused[0][1]);
    const allowed = await rows('origins-allowed');
    equal(allowed.map((r) => r[0]), [...BUILT_IN, trusted.origin], 'allowed list');
    // Built-in sites are marked and offer no remove button; the clinic's own can be removed.
    for (const origin of BUILT_IN) {
      const row = main().locator('#origins-allowed li', { hasText: origin });
      equal(await row.locator('.pill').textContent(), 'เว็บไซต์ของระบบ', origin + ' mark');
      equal(await row.locator('button').count(), 0, origin + ' buttons');
    }
    equal(await main().getByRole('button', { name: 'นำออก ' + trusted.origin }).count(), 1, 'remove button of the trusted site');
    await H.shoot('card-origins');
    await H.axe('card origins');
  });

  await test('allowing the site in the console lets the same page read at once; removing takes it away', async () => {
    check(env.pcscEnv, env.pcscSkip || 'no pcscd');
    await H.go('card');
    const allow = main().getByRole('button', { name: 'อนุญาต ' + stranger.origin, exact: true });
    let asked = '';
    H.page.once('dialog', (d) => { asked = d.message(); });
    await allow.click();
    await H.toast('อนุญาตให้ ' + stranger.origin + ' อ่านบัตรประชาชนแล้ว');
    check(asked.includes(stranger.origin), 'confirmation before allowing: ' + asked);
    await H.page.waitForFunction((o) => [...document.querySelectorAll('#origins-allowed strong')].some((s) => s.textContent === o), stranger.origin);
    equal(await main().locator('#origins-refused').count(), 0, 'refused list after allowing');
    check(await main().locator('#card-origins').evaluate((el) => el === document.activeElement || el.contains(document.activeElement)),
      'focus stays on the card of sites');
    check(fs.readFileSync(configPath(), 'utf8').includes(stranger.origin), 'config.json holds the allowed site');

    const now = await readFrom(stranger);
    check(now.ok, 'the allowed page was still refused: ' + now.error);
    equal(now.body.card_data.citizen_code, want.citizen_code, 'citizen number after allowing');

    await main().getByRole('button', { name: 'นำออก ' + stranger.origin }).click();
    await H.toast('ยกเลิกการอนุญาต ' + stranger.origin + ' แล้ว');
    await H.page.waitForFunction((o) => ![...document.querySelectorAll('#origins-allowed strong')].some((s) => s.textContent === o), stranger.origin);
    check(!fs.readFileSync(configPath(), 'utf8').includes(stranger.origin), 'config.json still holds the removed site');
    const again = await readFrom(stranger);
    equal(again.ok, false, 'the removed site still reads the card');
    // The view's own refresh brings the new refusal in.
    await H.page.waitForFunction((o) => [...document.querySelectorAll('#origins-refused strong')].some((s) => s.textContent === o), stranger.origin);
    equal((await originsAnswer()).refused.map((r) => [r.origin, r.count]), [[stranger.origin, 1]], 'refusals since it was removed');
  });

  await test('a trusted page of a public site reads the card once the browser lets it reach this computer', async () => {
    check(env.pcscEnv, env.pcscSkip || 'no pcscd');
    // The clinic's real pages come from the Internet: Chromium asks the user before such a page may
    // call loopback. Here the trusted site counts as public and the permission is given.
    const browser = await chromium.launch({
      executablePath: H.args.chromium || '/usr/bin/chromium',
      args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking', '--no-first-run',
        '--ip-address-space-overrides=' + trusted.origin.replace('http://', '') + '=public'],
    });
    try {
      const context = await browser.newContext();
      await context.grantPermissions(['local-network-access'], { origin: trusted.origin });
      const page = await context.newPage();
      await page.goto(trusted.origin + '/');
      for (const json of [false, true]) {
        const a = await readFrom(trusted, { json, page });
        check(a.ok, 'the browser refused the answer (json ' + json + '): ' + a.error);
        equal(a.body.card_data.citizen_code, want.citizen_code, 'citizen number (json ' + json + ')');
      }
    } finally {
      await browser.close();
    }
  });

  await test('an allow the service refuses is toasted as an error and changes nothing', async () => {
    // A page whose Origin is "null" (a file opened from disk) is refused but cannot be allowed.
    const r = await fetch(`http://localhost:${env.port}/reader`, { headers: { Origin: 'null' } });
    equal(r.status, 403, 'status for Origin null');
    await H.go('card');
    await main().getByRole('button', { name: 'อนุญาต null', exact: true }).click();
    await H.page.waitForFunction(() => document.querySelector('.toast.err:not([hidden])')?.textContent.includes('ที่อยู่เว็บไซต์ไม่ถูกต้อง'));
    equal((await originsAnswer()).allowed.map((a) => a.origin), [...BUILT_IN, trusted.origin], 'allowed after the refused allow');
    check(await main().locator('#origins-refused strong', { hasText: 'null' }).count() === 1, 'null still listed as refused');
  });

  await test('an EventSource of the trusted page sees the card inserted and removed; the other page gets none', async () => {
    check(env.pcscEnv, env.pcscSkip || 'no pcscd');
    await H.removeCard();
    const url = `http://localhost:${env.port}/reader/events`;
    const listen = (page) => page.evaluate((u) => {
      window.events = [];
      window.source = new EventSource(u);
      for (const name of ['reader', 'card']) window.source.addEventListener(name, (e) => window.events.push([name, JSON.parse(e.data)]));
      window.source.onerror = () => { window.failed = window.source.readyState; };
    }, url);
    const page = await sitePage(trusted);
    await listen(page);
    const other = await sitePage(stranger);
    await listen(other);
    // The readers present come first.
    await page.waitForFunction(() => window.events.some(([n, d]) => n === 'reader' && d.state === 'attached'));
    await H.insertCard();
    await page.waitForFunction(() => window.events.some(([n, d]) => n === 'card' && d.state === 'inserted'));
    await H.removeCard();
    await page.waitForFunction(() => window.events.some(([n, d]) => n === 'card' && d.state === 'removed'));
    const seen = await page.evaluate(() => window.events);
    const cards = seen.filter(([n]) => n === 'card');
    equal(cards.map(([, d]) => d.state), ['inserted', 'removed'], 'card events');
    for (const [, d] of seen) equal(Object.keys(d).sort(), ['reader', 'state'], 'event data members');
    check(cards.every(([, d]) => d.reader === cards[0][1].reader && d.reader !== ''), 'one named reader: ' + JSON.stringify(cards));
    // The refused page's stream is closed by the browser: an error and no events.
    await other.waitForFunction(() => window.failed === EventSource.CLOSED);
    equal(await other.evaluate(() => window.events.length), 0, 'events seen by the refused page');
    await page.evaluate(() => window.source.close());
  });

  await test('Chromium raised no network-access warning and no script error', async () => {
    for (const t of pageNotes) console.log('note: ' + t);
    const blocked = pageNotes.filter((t) => /private network|local network|loopback|address space/i.test(t));
    equal(blocked, [], 'network-access messages');
    equal(H.pageErrors, [], 'script errors of the console');
  });

  for (const p of Object.values(pages)) await p.close();
  await trusted.close();
  await stranger.close();
}

await H.run(async () => {
  await trusted.start();
  await stranger.start();
  env.writeConfig({ enabled: false, ...KEYS });
  // The service's own settings, with the one site the clinic already trusts.
  fs.mkdirSync(path.dirname(configPath()), { recursive: true });
  fs.writeFileSync(configPath(), JSON.stringify({ port: 8008, reader_origins: [trusted.origin] }, null, 2) + '\n');
}, tests);
