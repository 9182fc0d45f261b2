// Browser tests of the console page, part 1 (shell, overview, results, orders, card reader and
// update): Debian's Chromium driven by playwright-core against the real orva-service in test mode,
// with the stand-in cloud, a seeded result spool and the virtual ID card. Command line and exit
// codes: harness.mjs. Prints the measured first paint of the overview and the page's size.
import { KEYS, freePort, waitFor } from './env.mjs';
import { Harness, check, equal } from './harness.mjs';

const H = new Harness(process.argv.slice(2));
const env = H.env;
const test = (name, fn) => H.test(name, fn);
const main = () => H.main();
const go = (fragment) => H.go(fragment);
const openPage = (fragment, viewport) => H.openPage(fragment, viewport);
const shoot = (name) => H.shoot(name);
const axe = (view) => H.axe(view);
const insertCard = (extra) => H.insertCard(extra);
const removeCard = () => H.removeCard();
const countOf = (part) => H.countOf(part);

// ---- The world: cloud, pcscd with the card, the service with a seeded spool. ----
const day = 24 * 3600 * 1000;
const now = new Date();
const todayAt = (h, m) => { const d = new Date(now); d.setHours(h, m, 0, 0); return d.getTime() > now.getTime() ? new Date(now.getTime() - 60000) : d; };
const yesterdayAt = (h, m) => { const d = new Date(now.getTime() - day); d.setHours(h, m, 0, 0); return d; };
const p2 = (n) => String(n).padStart(2, '0');
const hhmm = (d) => p2(d.getHours()) + ':' + p2(d.getMinutes());
const mmddhhmm = (d) => p2(d.getMonth() + 1) + '-' + p2(d.getDate()) + ' ' + hhmm(d);

const config = {
  enabled: false, ...KEYS,
  devices: [
    { id: 'chem1', name: 'เครื่องเคมี BS-240', enabled: true, protocol: 'hl7', mode: 'listen', port: 5100, encoding: 'utf-8' },
    { id: 'cbc1', name: 'CBC Mindray', enabled: true, protocol: 'astm', mode: 'connect', host: '192.168.1.20', port: 5001, encoding: 'utf-8' },
  ],
  code_map: { chem1: { GLU: 'GLU' } },
};
const t1 = todayAt(8, 5);
const t2 = todayAt(8, 40);
const t3 = todayAt(9, 15);
const y1 = yesterdayAt(16, 20);
const r = (barcode, code, value, unit, extra) => ({ barcode, test_code: code, value, unit, ...extra });
function seed() {
  env.writeBatch('done', t1, 'chem1', [r('LAB2612150007', 'GLU', '92', 'mg/dL', { test_name: 'Glucose' }), r('LAB2612150007', 'CHOL', '245', 'mg/dL', { flag: 'H' })],
    ['saved', 'conflict'], ['', 'ค่าเดิมในระบบ 230'], 'MSH|^~\\&|BS240|LAB\rPID|1||HN000701\rOBX|1|NM|GLU||92|mg/dL\r');
  env.writeBatch('failed', t2, 'chem1', [r('LAB2612150007', 'TG', '180', 'mg/dL')], ['unmatched'], ['คิว LAB2612150007 ไม่มีรายการตรวจรหัส TG']);
  env.writeBatch('failed', t3, 'cbc1', [r('9999000001', 'WBC', '7.2', '10^3/uL')], ['unmatched'], ['ไม่พบคิวของหลอด 9999000001']);
  env.writeBatch('pending', t3, 'cbc1', [r('LAB2612150008', 'HGB', '13.1', 'g/dL')], ['']);
  env.writeBatch('done', y1, 'chem1', [r('LAB2612140003', 'GLU', '101', 'mg/dL')], ['saved']);
}

async function tests() {
  await test('page document is under 200 KB and carries the security policy', async () => {
    check(H.pageBytes < 200 * 1024, 'page is ' + H.pageBytes + ' bytes');
    const res = await fetch(H.base + '/bridge');
    equal(res.headers.get('content-security-policy'), "default-src 'self' 'unsafe-inline'; img-src 'self' data:", 'CSP');
    const html = await res.text();
    check(!/\son[a-z]+\s*=/i.test(html.replace(/<script>[\s\S]*<\/script>/, '')), 'an inline event-handler attribute in the markup');
    check(!/\beval\s*\(|new Function\s*\(/.test(html), 'eval in the page');
    check(/<html lang="th">/.test(html) && /<title>ORVA Plugin<\/title>/.test(html), 'lang and title');
  });

  await test('first paint of the overview (measured)', async () => {
    // Five loads in one browser: the first pays for starting a renderer and fetching the fonts.
    const paints = [];
    for (let i = 0; i < 5; i++) {
      const fresh = await H.context.newPage();
      await fresh.goto(H.base + '/bridge#overview');
      await fresh.waitForSelector('main .tiles');
      paints.push(await fresh.evaluate(() => Math.round(performance.getEntriesByType('paint').find((e) => e.name === 'first-contentful-paint')?.startTime ?? -1)));
      await fresh.close();
    }
    console.log('measure: overview first contentful paint ' + JSON.stringify(paints) + ' ms from navigation');
    check(paints.every((p) => p >= 0), 'a load without a first-contentful-paint entry');
  });

  await test('overview shows live numbers, devices, recent results with the time rule', async () => {
    await openPage('overview');
    await H.page.waitForSelector('main .tiles');
    const tiles = await main().locator('.tile .big').allTextContents();
    equal(tiles, ['5', '1', '2', '1', '0'], 'tiles (all, saved, unmatched, conflict, orders)');
    const times = await main().locator('table tbody tr td:first-child').allTextContents();
    check(times.includes(hhmm(t1)) && times.includes(hhmm(t3)), 'today\'s times as HH:MM: ' + times);
    check((await main().textContent()).includes('เครื่องเคมี BS-240'), 'device name');
    check((await main().locator('.device').count()) === 2, 'two device cards');
    check((await main().locator('.note.gray').count()) === 1, 'the "linking is off" note (bridge not enabled)');
    const attention = await main().locator('.note.amber').textContent();
    check(attention.includes('2 รายการรอจับคู่') && attention.includes('1 รายการรอส่ง') && attention.includes('1 รายการมีผลอยู่ในระบบแล้ว') && attention.includes('2 ชุด'), 'attention parts: ' + attention);
    await shoot('overview');
    await axe('overview');
  });

  await test('navigation: badge, status box, current link, credit line', async () => {
    await go('overview');
    const badge = H.page.locator('.menu .badge');
    equal(await badge.textContent(), '3', 'badge = unmatched + pending');
    equal((await H.page.locator('.status .state').textContent()).trim(), 'เชื่อมเครื่องตรวจ: ปิดอยู่', 'status line');
    check((await H.page.locator('.status').textContent()).includes('เวอร์ชัน '), 'version line');
    equal(await H.page.locator('.menu a[aria-current=page]').getAttribute('href'), '#overview', 'current link');
    check((await H.page.locator('.credit').textContent()).includes(String(new Date().getFullYear())), 'credit year');
    const order = await H.page.locator('.menu a span:not(.badge)').allTextContents();
    equal(order, ['ภาพรวม', 'ผลตรวจ', 'คำสั่งตรวจที่ส่ง', 'เครื่องตรวจ Lab', 'เครื่อง X-ray', 'บัญชีร้าน (คีย์)', 'เครื่องอ่านบัตร', 'อัปเดตโปรแกรม'], 'menu');
  });

  await test('both typefaces are really used, in Thai and in Latin text', async () => {
    await go('overview');
    await H.page.evaluate(() => document.fonts.ready);
    const loaded = await H.page.evaluate(() => [...document.fonts].filter((f) => f.status === 'loaded').map((f) => f.family.replace(/['"]/g, '') + ' ' + f.weight + ' ' + (f.unicodeRange.includes('E01') ? 'thai' : 'latin')));
    for (const want of ['Sarabun 400 thai', 'Sarabun 400 latin', 'Prompt 600 thai', 'Prompt 500 latin']) {
      check(loaded.includes(want), want + ' not loaded; loaded: ' + loaded.join(', '));
    }
    const families = await H.page.evaluate(() => [getComputedStyle(document.body).fontFamily, getComputedStyle(document.querySelector('main h1')).fontFamily]);
    check(families[0].startsWith('Sarabun') && families[1].startsWith('Prompt'), 'families: ' + families);
  });

  await test('the attention note opens the unmatched results', async () => {
    await main().locator('.note.amber button').click();
    await H.page.waitForFunction(() => location.hash === '#results' && document.querySelector('main .chip[aria-pressed=true]'));
    equal(await main().locator('.chip[aria-pressed=true]').getAttribute('data-state'), 'unmatched', 'selected chip');
    const pills = await main().locator('tbody .pill').allTextContents();
    equal(pills, ['รอจับคู่', 'รอจับคู่'], 'only unmatched rows');
  });

  await test('results: paging footer, 0 rows gives page 1 / 1 with both buttons disabled', async () => {
    await main().locator('.chip[data-state=all]').click();
    await H.page.waitForFunction(() => document.querySelector('#results-footer')?.textContent.startsWith('ทั้งหมด 5 '));
    equal(await main().locator('#results-footer').textContent(), 'ทั้งหมด 5 รายการ · หน้า 1 / 1', 'footer');
    await main().locator('#results-q').fill('no-such-tube-zz');
    await H.page.waitForFunction(() => document.querySelector('#results-footer')?.textContent.startsWith('ทั้งหมด 0 '));
    equal(await main().locator('#results-footer').textContent(), 'ทั้งหมด 0 รายการ · หน้า 1 / 1', 'footer with no rows');
    check(await main().locator('#results-prev').isDisabled() && await main().locator('#results-next').isDisabled(), 'both buttons disabled');
    check((await main().textContent()).includes('ไม่มีผลตรวจที่ตรงกับตัวกรองนี้'), 'the nothing-matches line');
  });

  await test('quick typing sends one search request, with the whole text, and keeps the caret', async () => {
    const field = main().locator('#results-q');
    await field.fill('');
    await H.page.waitForFunction(() => document.querySelector('#results-footer')?.textContent.startsWith('ทั้งหมด 5 '));
    await field.focus();
    const before = H.requests.length;
    const answered = H.page.waitForResponse((res) => res.url().includes('/bridge/api/results') && res.url().includes('q=LAB2612150007'));
    await H.page.keyboard.type('LAB2612150007', { delay: 30 });
    await answered;
    const sent = H.requests.slice(before).filter((u) => u.includes('/bridge/api/results'));
    equal(sent.length, 1, 'results requests while typing');
    await H.page.waitForFunction(() => document.activeElement?.id === 'results-q');
    equal(await H.page.evaluate(() => [document.activeElement.selectionStart, document.activeElement.value.length]), [13, 13], 'caret at the end');
  });

  await test('the conflict chip shows only while conflicts exist or it is selected', async () => {
    await main().locator('#results-q').fill('');
    await H.page.waitForFunction(() => document.querySelector('#results-footer')?.textContent.startsWith('ทั้งหมด 5 '));
    check(await main().locator('.chip[data-state=conflict]').count() === 1, 'conflict chip with a conflict today');
    check(await main().locator('.chip[data-state=discarded]').count() === 0, 'no discarded chip without discarded rows');
    await main().locator('#results-device').selectOption('cbc1');
    await H.page.waitForFunction(() => document.querySelector('#results-footer')?.textContent.startsWith('ทั้งหมด 2 '));
    check(await main().locator('.chip[data-state=conflict]').count() === 0, 'no conflict chip for a device without conflicts');
    await main().locator('#results-device').selectOption('');
    await H.page.waitForFunction(() => document.querySelector('#results-footer')?.textContent.startsWith('ทั้งหมด 5 '));
    await main().locator('.chip[data-state=conflict]').click();
    await H.page.waitForFunction(() => document.querySelector('#results-footer')?.textContent.startsWith('ทั้งหมด 1 '));
    await main().locator('#results-device').selectOption('cbc1');
    await H.page.waitForFunction(() => document.querySelector('#results-footer')?.textContent.startsWith('ทั้งหมด 0 '));
    equal(await main().locator('.chip[data-state=conflict]').getAttribute('aria-pressed'), 'true', 'selected conflict chip stays');
    await main().locator('#results-device').selectOption('');
    await main().locator('.chip[data-state=all]').click();
    await H.page.waitForFunction(() => document.querySelector('#results-footer')?.textContent.startsWith('ทั้งหมด 5 '));
  });

  await test('results of yesterday show MM-DD HH:MM', async () => {
    await main().locator('#results-range').selectOption('yesterday');
    await H.page.waitForFunction(() => document.querySelector('#results-footer')?.textContent.startsWith('ทั้งหมด 1 '));
    equal(await main().locator('tbody td:first-child').allTextContents(), [mmddhhmm(y1)], 'yesterday\'s time');
    await main().locator('#results-range').selectOption('today');
    await H.page.waitForFunction(() => document.querySelector('#results-footer')?.textContent.startsWith('ทั้งหมด 5 '));
  });

  await test('a row is chosen with Enter; the raw section is fetched once', async () => {
    const row = main().locator('tr.pick', { hasText: 'CHOL' }).first();
    await row.focus();
    await H.page.keyboard.press('Enter');
    await H.page.waitForSelector('#results-detail details');
    check((await main().locator('#results-detail').textContent()).includes('ค่าเดิมในระบบ 230'), 'conflict detail');
    check((await main().locator('#results-detail').textContent()).includes('245 mg/dL · H'), 'value, unit and flag');
    equal(await H.page.evaluate(() => document.activeElement?.dataset.key !== undefined), true, 'focus stays on the row');
    const before = countOf('/bridge/api/result/raw');
    const summary = main().locator('#results-detail summary');
    await summary.click();
    await H.page.waitForFunction(() => document.querySelector('pre.raw')?.textContent.includes('OBX'));
    await summary.click();
    await summary.click();
    check(await main().locator('#results-detail details').evaluate((d) => d.open), 'open again');
    equal(countOf('/bridge/api/result/raw') - before, 1, 'raw requests');
    const lines = await main().locator('pre.raw').textContent();
    check(lines.split('\n').length >= 3, 'carriage returns became line breaks');
    await shoot('results-detail');
    await axe('results with the detail panel');
  });

  await test('results actions: map list for an unknown code, retry and discard with the toast', async () => {
    await main().locator('tr.pick', { hasText: 'TG' }).first().click();
    await H.page.waitForSelector('#queue-items');
    check((await main().locator('#results-detail').textContent()).includes('ผูกรหัสและส่งผล'), 'map button');
    await H.page.waitForFunction(() => !document.querySelector('#queue-items').disabled || document.querySelector('#results-detail .muted:not(:empty)'));
    await main().locator('tr.pick', { hasText: 'WBC' }).first().click();
    await main().getByRole('button', { name: 'ลองส่งใหม่ตอนนี้' }).click();
    await H.page.waitForFunction(() => document.querySelector('.toast:not([hidden])')?.textContent === 'กำลังลองส่งใหม่');
    await main().getByRole('button', { name: 'ทิ้งผลนี้' }).click();
    await H.page.waitForFunction(() => document.querySelector('.toast:not([hidden])')?.textContent === 'ทิ้งผลนี้แล้ว');
    await H.page.waitForFunction(() => [...document.querySelectorAll('tr.pick')].some((tr) => tr.textContent.includes('WBC') && tr.textContent.includes('ทิ้งแล้ว')));
    check(await main().locator('.chip[data-state=discarded]').count() === 1, 'discarded chip appears');
  });

  await test('orders view draws the order log', async () => {
    await go('orders');
    await H.page.waitForSelector('#orders-range');
    check((await main().textContent()).includes('ยังไม่มีคำสั่งตรวจที่ส่งให้เครื่องในช่วงนี้') || await main().locator('tbody tr').count() > 0, 'table or empty line');
    equal(await H.page.locator('.menu a[aria-current=page]').getAttribute('href'), '#orders', 'current link');
    await shoot('orders');
    await axe('orders');
  });

  await test('the add view highlights the devices link', async () => {
    await go('add');
    equal(await H.page.locator('.menu a[aria-current=page]').getAttribute('href'), '#devices', 'current link');
  });

  await test('badge and status follow the real state within 5 s, also after a restart', async () => {
    await go('orders');
    // The navigation refreshes every 5 s: the discard shows there on the next refresh.
    await H.page.waitForFunction(() => document.querySelector('.menu .badge')?.textContent === '2', null, { timeout: 8000 });
    env.writeBatch('pending', new Date(Date.now() - 1000), 'chem1', [r('LAB2612150009', 'GLU', '88', 'mg/dL')], ['']);
    await H.page.waitForFunction(() => document.querySelector('.menu .badge').textContent === '3', null, { timeout: 8000 });
    await env.stopService();
    env.writeConfig({ ...config, public_key: '', private_key: '' });
    await env.startService();
    await H.page.waitForFunction(() => document.querySelector('.status .state').textContent === 'ยังไม่ได้ใส่คีย์ร้าน', null, { timeout: 8000 });
    env.writeConfig(config);
    await env.stopService();
    await env.startService();
    await H.page.waitForFunction(() => document.querySelector('.status .state').textContent === 'เชื่อมเครื่องตรวจ: ปิดอยู่', null, { timeout: 8000 });
  });

  await test('a missing logo leaves the title and subtitle', async () => {
    const real = await H.page.evaluate(() => document.querySelector('.brand img').naturalWidth);
    await H.page.route('**/bridge/logo.png', (route) => route.fulfill({ status: 404, body: '404 H.page not found' }));
    await H.page.reload();
    await H.page.waitForSelector('main h1');
    await H.page.waitForFunction(() => document.querySelector('.brand img').hidden);
    check(await H.page.locator('.brand-title').isVisible() && await H.page.locator('.brand-sub').isVisible(), 'title and subtitle');
    await H.page.unroute('**/bridge/logo.png');
    console.log('      (the program\'s own logo ' + (real > 0 ? 'loaded, ' + real + ' px wide' : 'was not served') + ')');
  });

  await test('keyboard: every menu link and control is reached with Tab, focus is visible', async () => {
    await openPage('results');
    await H.page.waitForSelector('#results-footer');
    const reached = new Set();
    const noOutline = [];
    for (let i = 0; i < 40; i++) {
      await H.page.keyboard.press('Tab');
      const info = await H.page.evaluate(() => {
        const a = document.activeElement;
        const s = getComputedStyle(a);
        return { id: a.id || a.getAttribute('href') || a.dataset.state || a.dataset.key || a.tagName + '.' + a.className, outline: s.outlineStyle !== 'none' && parseFloat(s.outlineWidth) >= 2 };
      });
      reached.add(info.id);
      // Past the last control the focus leaves the document for the browser's own UI.
      if (!info.outline && info.id !== 'BODY.') noOutline.push(info.id);
    }
    for (const want of ['#overview', '#results', '#orders', '#card', '#update', 'results-q', 'results-range', 'results-device', 'all', 'unmatched']) {
      check(reached.has(want), want + ' not reached by Tab; reached: ' + [...reached].join(' '));
    }
    equal(noOutline, [], 'focused elements without a 2-pixel outline');
  });

  await test('update view', async () => {
    await go('update');
    await H.page.waitForFunction(() => document.querySelector('main h1')?.textContent === 'อัปเดตโปรแกรม');
    const text = await main().textContent();
    check(text.includes('เวอร์ชัน '), 'version');
    if (await main().locator('#update-now').count()) {
      check(await main().locator('#update-now').isDisabled(), 'update button disabled in test mode');
      check(text.includes('โหมดทดสอบ'), 'test-mode hint');
      await main().locator('#update-check').click();
      await H.page.waitForFunction(() => document.querySelector('.toast:not([hidden])')?.textContent === 'ตรวจแล้ว');
    }
    await shoot('update');
    await axe('update');
  });

  await test('a newer version: announced 1.5 s after load, update view buttons and downloads', async () => {
    // The test answers the update route here: the service's own answer needs a signed manifest
    // from an update server, and the one it is given (a closed loopback port) gives the error state.
    const info = {
      version: '1.7.5', latest: '1.8.0', newer: true, download_url: 'http://localhost/w.exe',
      downloads: { windows: 'http://localhost/w.exe', darwin: 'http://localhost/m.pkg' }, checked_at: '', error: '',
      auto: true, supported: false, installing: false, last: '',
    };
    await H.context.route('**/bridge/api/update*', (route) => route.fulfill({ contentType: 'application/json', body: JSON.stringify({ available: true, info }) }));
    await openPage('orders');
    check(await H.page.locator('.status a.pill').isHidden(), 'no newer pill before the delayed check');
    await H.page.waitForSelector('.status a.pill:not([hidden])');
    equal(await H.page.locator('.status a.pill').textContent(), 'มีรุ่นใหม่ 1.8.0', 'newer pill');
    await go('update');
    check(await main().locator('#update-now').isDisabled(), 'update button disabled when not supported');
    equal(await main().locator('a.btn').allTextContents(), ['รุ่น 1.8.0 สำหรับ macOS', 'รุ่น 1.8.0 สำหรับ Windows (เครื่องนี้)'], 'downloads, sorted, this computer marked');
    info.supported = true;
    // The orders view answers late, so its first drawing ends after the update view is shown: its
    // refresh must not replace the update view's own.
    await H.context.route('**/bridge/api/orders*', async (route) => { await new Promise((ok) => setTimeout(ok, 1500)); await route.fallback(); });
    await H.page.evaluate(() => { location.hash = 'orders'; });
    await go('update');
    check(await main().locator('#update-now').isEnabled(), 'update button enabled when newer and supported');
    info.installing = true;
    await H.page.waitForFunction(() => document.querySelector('#update-now')?.disabled, null, { timeout: 8000 });
    equal(await main().locator('.card-head .pill').textContent(), 'กำลังติดตั้ง', 'installing pill');
    await H.context.unroute('**/bridge/api/update*');
    await H.context.unroute('**/bridge/api/orders*');
  });

  await test('card reader: tiles, read showing photo and names', async () => {
    check(env.pcscEnv, env.pcscSkip || 'no pcscd');
    await insertCard();
    await go('card');
    await H.page.waitForSelector('#card-read');
    await H.page.waitForFunction(() => document.querySelector('main').textContent.includes('เสียบอยู่'), null, { timeout: 10000 });
    const want = env.expectedCard();
    await main().locator('#card-read').click();
    await H.page.waitForSelector('#card-outcome img.photo', { timeout: 20000 });
    const text = await main().locator('#card-outcome').textContent();
    check(text.includes(want.citizen_code), 'citizen number');
    check(text.includes([want.th_prefix, want.th_firstname, want.th_lastname].join(' ')), 'Thai name');
    check(text.includes([want.en_prefix, want.en_firstname, want.en_lastname].join(' ')), 'English name');
    check(text.includes(want.address.replaceAll('#', ' ')), 'address with spaces');
    check(await main().locator('#card-outcome img.photo').evaluate((img) => img.complete && img.naturalWidth > 0 && img.src.startsWith('data:image/jpeg;base64,')), 'photo shown from a data URL');
    await shoot('card');
    await axe('card');
  });

  await test('card reader: each friendly message', async () => {
    check(env.pcscEnv, env.pcscSkip || 'no pcscd');
    const readAndExpect = async (message) => {
      await main().locator('#card-read').click();
      await H.page.waitForFunction((m) => document.querySelector('#card-outcome .note.red')?.textContent.includes(m), message, { timeout: 20000 });
    };
    await removeCard();
    await readAndExpect('ไม่พบบัตร — เสียบบัตรให้สุด หันชิปเข้าเครื่อง');
    await insertCard(['--not-thai']);
    await readAndExpect('บัตรนี้ไม่ใช่บัตรประชาชนไทยแบบมีชิป');
    await removeCard();
    // A private pcscd always has its two virtual readers; the answer of a machine without any
    // reader is the service's own text for that case.
    await H.page.route('**/reader', (route) => route.fulfill({ contentType: 'application/json', body: JSON.stringify({ status: 'error', message: 'Error card readers not found.', card_data: {} }) }));
    await readAndExpect('ไม่พบเครื่องอ่านบัตร — เสียบสาย USB ใหม่');
    await H.page.unroute('**/reader');
    await env.stopService();
    await readAndExpect('ติดต่อโปรแกรมไม่ได้');
    await env.startService();
  });

  await test('card reader: the same port only toasts; another port moves the browser there', async () => {
    await go('card');
    await H.page.waitForSelector('#card-port');
    await main().locator('#card-port').selectOption('custom');
    await main().locator('#card-port-custom').fill('12345');
    // While the field has the focus the view does not redraw: two navigation refreshes (5 s
    // apart) pass without a card request, and the typed value stays.
    const cards = countOf('/bridge/api/card');
    const navs = countOf('/bridge/api/overview');
    await waitFor('two navigation refreshes', () => countOf('/bridge/api/overview') >= navs + 2, 15000);
    equal(countOf('/bridge/api/card'), cards, 'card requests while the port field has the focus');
    equal(await main().locator('#card-port-custom').inputValue(), '12345', 'typed port');
    await main().locator('#card-port-custom').fill(String(env.port));
    await main().getByRole('button', { name: 'บันทึก' }).click();
    await H.page.waitForFunction(() => document.querySelector('.toast:not([hidden])')?.textContent === 'ใช้พอร์ตนี้อยู่แล้ว');
    const next = await freePort();
    await main().locator('#card-port-custom').fill(String(next));
    await main().getByRole('button', { name: 'บันทึก' }).click();
    await H.page.waitForURL(`http://localhost:${next}/bridge#card`, { timeout: 10000 });
    await H.page.waitForSelector('#card-read');
    env.port = next;
    H.base = `http://localhost:${next}`;
  });

  await test('no request left http://localhost:<port>/; no script error', async () => {
    const outside = H.requests.filter((u) => !/^http:\/\/localhost:\d+\//.test(u) && !u.startsWith('data:'));
    equal(outside, [], 'requests outside the program');
    const ports = new Set(H.requests.filter((u) => u.startsWith('http://localhost:')).map((u) => new URL(u).port));
    check(ports.size <= 2, 'only the service\'s ports: ' + [...ports]);
    equal(H.pageErrors, [], 'script errors');
  });
}

await H.run(async () => {
  env.writeConfig(config);
  seed();
}, tests);
