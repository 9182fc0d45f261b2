// Browser tests of the console's device views: the devices view with its information card, the
// shared device form, the three-step add-device wizard against a really listening device link, and
// the edit view. Chromium through playwright-core against the real orva-service with the bridge
// switched on (the stand-in cloud accepts the keys). Command line and exit codes: harness.mjs.
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { KEYS, freePort, waitFor } from './env.mjs';
import { Harness, check, equal } from './harness.mjs';

const H = new Harness(process.argv.slice(2));
const env = H.env;
const test = (name, fn) => H.test(name, fn);
const main = () => H.main();
const go = (fragment) => H.go(fragment);

// ---- The world: four devices (ids lab1 and lab3 taken, so a new device becomes lab2). ----
let chemPort = 0;
let closedPort = 0;
const config = () => ({
  enabled: true, ...KEYS,
  devices: [
    { id: 'chem1', name: 'เครื่องเคมี BS-240', enabled: true, protocol: 'hl7', mode: 'listen', port: chemPort, encoding: 'utf-8' },
    {
      id: 'cbc1', name: 'CBC Mindray', enabled: true, protocol: 'astm', mode: 'connect', host: '127.0.0.1', port: closedPort,
      encoding: 'tis-620', order_host: '127.0.0.1', order_port: closedPort,
    },
    { id: 'lab1', name: 'Urine strip', enabled: false, protocol: 'astm', mode: 'listen', port: 5301, encoding: 'ascii', send_orders: true },
    { id: 'lab3', name: 'ไฟล์ผล HbA1c', enabled: false, protocol: 'csv', mode: 'folder', folder: '/srv/results/hba1c', csv: { header: false, barcode: 1, code: 2, value: 3 } },
  ],
  code_map: { chem1: { GLU: 'GLU' }, lab1: { PRO: 'UPRO' } },
});

// Settings as the service stored them, and the devices as its API lists them.
const stored = () => JSON.parse(fs.readFileSync(path.join(env.dir, 'bridge.json'), 'utf8'));
const storedDevice = (id) => (stored().devices || []).find((d) => d.id === id);
const apiDevices = async () => (await fetch(H.base + '/bridge/api/devices')).json();
const stateOf = async (id) => (await apiDevices()).devices.find((d) => d.id === id)?.state;

// Bodies of the page's POSTs to one route, in order.
const posts = {};
function watchPosts(page) {
  page.on('request', (req) => {
    if (req.method() !== 'POST') return;
    const route = new URL(req.url()).pathname.replace('/bridge/api/', '');
    (posts[route] ||= []).push(JSON.parse(req.postData() || '{}'));
  });
}
const lastPost = (route) => (posts[route] || []).at(-1);

const MEMBERS = ['id', 'name', 'enabled', 'protocol', 'mode', 'host', 'port', 'encoding', 'order_host', 'order_port', 'send_orders', 'folder', 'csv'];
const pick = (d) => Object.fromEntries(MEMBERS.map((k) => [k, d[k]]));

const page = () => H.page;

// Moves between fragments of the devices view. The view's name stays "devices", so go() alone could
// return on the previous drawing: wait until the wanted device is the one shown.
async function showDevice(fragment, id) {
  await go(fragment);
  await page().waitForFunction((i) => document.querySelector('.dev-item[aria-current=true]')?.dataset.id === i
    && document.querySelector('#device-card h2')?.textContent === document.querySelector('.dev-item[aria-current=true] .dev-name span').textContent, id);
}
const mainText = () => main().textContent();
async function toastSays(text) { await H.toast(text); }
const checklist = () => page().locator('#checklist li').allTextContents();

async function tests() {
  await H.openPage('overview');
  watchPosts(page());
  await waitFor('chem1 to listen', async () => (await stateOf('chem1')) === 'listening');

  await test('devices view: list with pills and summaries, information card, facts and setup box', async () => {
    await go('devices');
    await page().waitForSelector('#device-card');
    const items = main().locator('.dev-item');
    equal(await items.count(), 4, 'device buttons');
    const first = await items.nth(0).textContent();
    check(first.includes('เครื่องเคมี BS-240') && first.includes('HL7 · พอร์ต ' + chemPort) && first.includes(' · ยังไม่ผูก 1 รหัส'), 'chem1 button: ' + first);
    equal(await main().locator('.dev-item[data-id=chem1] .pill').textContent(), 'รอเครื่องต่อเข้ามา', 'chem1 pill');
    check((await items.nth(1).textContent()).includes('ASTM · ต่อไปที่ 127.0.0.1:' + closedPort), 'connect summary');
    check((await items.nth(3).textContent()).includes('ตาราง CSV / TXT · โฟลเดอร์') && (await items.nth(3).textContent()).includes('ปิดอยู่'), 'folder summary, off pill');
    equal(await main().locator('.dev-item[aria-current=true]').getAttribute('data-id'), 'chem1', 'first device shown');
    const card = main().locator('#device-card');
    const facts = await card.locator('.facts td').allTextContents();
    equal(facts, ['HL7', 'เครื่องตรวจต่อเข้ามาที่พอร์ต ' + chemPort + ' ของคอมนี้', 'ไทย (UTF-8)', 'รับผลอย่างเดียว', 'ยังไม่เคย', 'chem1'], 'facts');
    const a = await apiDevices();
    const setup = await card.locator('.setup').textContent();
    check(setup.includes('พอร์ต ' + chemPort), 'setup port: ' + setup);
    check(setup.includes(a.local_ips.length ? 'IP ' + a.local_ips.join(' หรือ ') : '(ไม่พบ IP ของคอมนี้)'), 'setup IPs: ' + setup);
    check(await card.locator('#dev-enabled').isChecked(), 'enable switch on');
    equal(await card.locator('a.btn').getAttribute('href'), '#edit/chem1', 'edit link');
    check(await main().locator('#mapping-card').count() === 1, 'mapping card box');
    await shoot('devices');
    await H.axe('devices');
  });

  await test('choosing a device replaces the fragment without a history entry; facts per mode', async () => {
    // Nothing listens on cbc1's port: its link reports an error, which the card shows in red.
    await waitFor('cbc1 to fail', async () => (await stateOf('cbc1')) === 'error');
    const detail = (await apiDevices()).devices.find((d) => d.id === 'cbc1').detail;
    await showDevice('devices/lab1', 'lab1');
    await showDevice('devices', 'chem1');
    const before = await page().evaluate(() => history.length);
    await main().locator('.dev-item[data-id=cbc1]').click();
    await page().waitForFunction(() => document.querySelector('#device-title')?.textContent === 'CBC Mindray');
    equal(await page().evaluate(() => [location.hash, history.length]), ['#devices/cbc1', before], 'fragment and history');
    let facts = await main().locator('#device-card .facts td').allTextContents();
    equal(facts.slice(1, 4), ['โปรแกรมต่อไปหาเครื่องที่ 127.0.0.1:' + closedPort, 'ไทย (TIS-620)', 'ส่งคำสั่งตรวจไปที่ 127.0.0.1:' + closedPort + ' แล้วรับผลกลับ'], 'connect facts');
    check((await main().locator('#device-card .setup.gray').textContent()).includes('127.0.0.1:' + closedPort), 'connect line');
    check(detail !== '', 'the link gave a reason');
    equal(await main().locator('#device-card .note.red').textContent(), detail, 'error note');
    await showDevice('devices/lab1', 'lab1');
    facts = await main().locator('#device-card .facts td').allTextContents();
    equal(facts.slice(2, 4), ['อังกฤษเท่านั้น', 'ส่งคำสั่งตรวจให้เครื่อง แล้วรับผลกลับ'], 'ascii and send_orders facts');
    await showDevice('devices/lab3', 'lab3');
    facts = await main().locator('#device-card .facts td').allTextContents();
    equal(facts.slice(1, 4), ['อ่านไฟล์ผลจากโฟลเดอร์ /srv/results/hba1c', 'ไทย (UTF-8)', 'รับผลอย่างเดียว'], 'folder facts');
    check((await main().locator('#device-card .setup.green').textContent()).includes('/srv/results/hba1c'), 'folder setup box');
    check(!(await main().locator('#dev-enabled').isChecked()), 'disabled device');
  });

  await test('unticking the enable switch posts the device with only enabled changed', async () => {
    await showDevice('devices/chem1', 'chem1');
    const before = pick((await apiDevices()).devices.find((d) => d.id === 'chem1'));
    await main().locator('#dev-enabled').uncheck();
    await toastSays('บันทึกเครื่องแล้ว');
    const body = lastPost('device');
    equal(Object.keys(body), ['device'], 'no is_new');
    equal(body.device, { ...before, enabled: false }, 'posted device');
    equal(storedDevice('chem1'), { ...before, enabled: false }, 'stored device');
    await page().waitForFunction(() => document.querySelector('.dev-item[data-id=chem1] .pill')?.textContent === 'ปิดอยู่');
    check(!(await main().locator('#dev-enabled').isChecked()), 'switch drawn off');
    await main().locator('#dev-enabled').check();
    await waitFor('chem1 stored as it was', () => JSON.stringify(storedDevice('chem1')) === JSON.stringify(before));
    await waitFor('chem1 to listen again', async () => (await stateOf('chem1')) === 'listening');
  });

  await test('wizard: a name is required; CSV forces folder mode, auto shows the CSV box beside network modes', async () => {
    await go('add');
    equal(await main().locator('.stepper li').allTextContents(), ['1ชนิดเครื่อง', '2ต่อสาย', '3ทดสอบ'], 'stepper');
    check(await main().locator('#wizard-prev').isDisabled(), 'back disabled on step 1');
    await shoot('wizard-step1');
    await H.axe('wizard step 1');
    await main().locator('#wizard-next').click();
    await toastSays('ตั้งชื่อเครื่องก่อน');
    equal(await page().evaluate(() => location.hash), '#add', 'still on step 1');
    await main().locator('#dev-name').fill('   ');
    await main().locator('#wizard-next').click();
    await toastSays('ตั้งชื่อเครื่องก่อน');
    await main().locator('#dev-name').fill('  เครื่อง HbA1c ใหม่ ');
    await main().locator('label[for=dev-protocol-auto]').click();
    await main().locator('#wizard-next').click();
    await page().waitForSelector('#dev-mode-listen');
    equal(await main().locator('input[name=dev-mode]').evaluateAll((l) => l.map((i) => i.value)), ['listen', 'connect', 'folder'], 'auto: all modes');
    check(await main().locator('#csv-box').isVisible(), 'auto: CSV box');
    await main().locator('#wizard-prev').click();
    await main().locator('label[for=dev-protocol-csv]').click();
    await main().locator('#wizard-next').click();
    await page().waitForSelector('#dev-folder');
    equal(await main().locator('input[name=dev-mode]').evaluateAll((l) => l.map((i) => [i.value, i.checked])), [['folder', true]], 'csv: folder mode only');
    check(await main().locator('#csv-box').isVisible(), 'csv: CSV box');
    check(await main().locator('input[name=dev-work]').count() === 0, 'no work choice in folder mode');
    check((await mainText()).includes('การอ่านไฟล์จากโฟลเดอร์รับผลได้อย่างเดียว'), 'results-only line');
    equal(await main().locator('.flow').getAttribute('role'), 'img', 'diagram role');
    check((await main().locator('.flow').getAttribute('aria-label')).includes('ไฟล์ผลในโฟลเดอร์ ส่งผลตรวจไปที่ ORVA Plugin'), 'diagram description');
    await shoot('wizard-step2-csv');
    await H.axe('wizard step 2, csv');
  });

  await test('wizard: a new folder device gets lab2 and the default folder; saving again from step 3 updates it', async () => {
    const a = await apiDevices();
    const sep = process.platform === 'win32' ? '\\' : '/';
    equal(a.path_separator, sep, 'separator of this platform');
    const want = a.default_folder + sep + 'lab2';
    equal(await main().locator('#dev-folder').inputValue(), want, 'folder filled in');
    await main().locator('#dev-csv-header').uncheck();
    await main().locator('#dev-csv-barcode').fill('1');
    await main().locator('#dev-csv-code').fill('2');
    await main().locator('#dev-csv-value').fill('4');
    await main().locator('label[for=dev-encoding-tis-620]').click();
    await main().locator('#wizard-save').click();
    await toastSays('บันทึกเครื่องแล้ว');
    await page().waitForSelector('#checklist');
    equal(lastPost('device'), {
      device: {
        id: 'lab2', name: 'เครื่อง HbA1c ใหม่', enabled: true, protocol: 'csv', mode: 'folder', host: '', port: 0, encoding: 'tis-620',
        order_host: '', order_port: 0, send_orders: false, folder: want, csv: { header: false, barcode: 1, code: 2, value: 4, unit: 0, flag: 0 },
      },
      is_new: true,
    }, 'first save');
    await page().waitForFunction(() => document.querySelector('#checklist')?.textContent.includes('เฝ้าโฟลเดอร์'), null, { timeout: 8000 });
    check((await checklist())[0].includes('บันทึกเครื่องแล้ว — ตาราง CSV / TXT · โฟลเดอร์'), 'saved line');
    await main().locator('#wizard-prev').click();
    await page().waitForSelector('#dev-folder');
    equal(await main().locator('#dev-csv-value').inputValue(), '4', 'the form kept its values');
    await main().locator('#dev-csv-unit').fill('5');
    await main().locator('#wizard-save').click();
    await toastSays('บันทึกเครื่องแล้ว');
    await page().waitForSelector('#checklist');
    equal(lastPost('device').is_new, false, 'second save is not new');
    equal(stored().devices.filter((d) => d.id === 'lab2').length, 1, 'one lab2');
    equal(storedDevice('lab2').csv.unit, 5, 'updated');
    await main().locator('#wizard-finish').click();
    await page().waitForFunction(() => location.hash === '#devices/lab2' && document.querySelector('#device-title')?.textContent === 'เครื่อง HbA1c ใหม่');
  });

  await test('wizard: the live port check (taken by a device, by another program, free), one request after typing', async () => {
    await go('add');
    await main().locator('#dev-name').fill('Port check');
    await main().locator('#wizard-next').click();
    await page().waitForSelector('#dev-port');
    // Drawn with the default 5001, the check runs once at once.
    await page().waitForFunction(() => document.querySelector('#port-check')?.textContent !== '');
    const other = net.createServer();
    await new Promise((ok) => other.listen(0, '0.0.0.0', ok));
    // The page's timers now run on a clock the test holds still, so the 300 ms delay is checked
    // exactly, whatever the machine's speed.
    await page().clock.install();
    await page().clock.pauseAt(Date.now() + 1000);
    try {
      for (const [port, message, colour] of [
        [String(chemPort), 'เครื่อง chem1 ใช้พอร์ตนี้อยู่แล้ว', 'red-text'],
        [String(other.address().port), 'มีโปรแกรมอื่นใช้พอร์ตนี้อยู่', 'red-text'],
        ['80', 'พอร์ตต้องอยู่ระหว่าง 1024-65535', 'red-text'],
        [String(await freePort()), 'พอร์ตนี้ว่าง ใช้ได้', 'green-text'],
      ]) {
        const before = H.countOf('/bridge/api/port-free');
        await main().locator('#dev-port').fill('');
        await main().locator('#dev-port').pressSequentially(port);
        await page().clock.runFor(299);
        equal(H.countOf('/bridge/api/port-free') - before, 0, 'checks for ' + port + ' before 300 ms passed');
        await page().clock.runFor(1);
        await page().waitForFunction(([m, c]) => {
          const line = document.querySelector('#port-check');
          return line.textContent === m && line.classList.contains(c);
        }, [message, colour], { polling: 50 });
        equal(H.countOf('/bridge/api/port-free') - before, 1, 'checks for ' + port);
        check((await main().locator('.option-fields .setup').textContent()).includes('พอร์ต ' + port), 'setup box shows the typed port');
      }
    } finally {
      other.close();
      await page().clock.resume();
    }
    await shoot('wizard-step2-listen');
    await H.axe('wizard step 2, listen');
    // Saving on another device's port fails with the service's reason and stays on step 2.
    await main().locator('#dev-port').fill(String(chemPort));
    await main().locator('#wizard-save').click();
    await page().waitForFunction(() => document.querySelector('.toast.err:not([hidden])')?.textContent.includes('ใช้พอร์ตรับ'));
    check(await main().locator('#dev-port').isVisible() && !(await main().locator('#checklist').count()), 'still on step 2');
    check(!storedDevice('lab4'), 'nothing stored');
  });

  await test('wizard step 3 against a real link: listening, then connected when a client connects', async () => {
    await go('devices');
    await go('add');
    await main().locator('#dev-name').fill('Sysmex XN');
    await main().locator('#wizard-next').click();
    await page().waitForSelector('#dev-port');
    const port = await freePort();
    await main().locator('#dev-port').fill(String(port));
    check(await main().locator('#dev-work-orders').isChecked(), 'orders work by default');
    check((await main().locator('.flow').getAttribute('aria-label')).startsWith('ลำดับการทำงาน: ระบบ ORVA ส่งคำสั่งตรวจไปที่ ORVA Plugin'), 'orders diagram');
    await main().locator('#wizard-save').click();
    await page().waitForSelector('#checklist');
    equal(lastPost('device'), {
      device: {
        id: 'lab4', name: 'Sysmex XN', enabled: true, protocol: 'astm', mode: 'listen', host: '', port, encoding: 'utf-8',
        order_host: '', order_port: 0, send_orders: true, folder: '', csv: { header: true, barcode: 0, code: 0, value: 0, unit: 0, flag: 0 },
      },
      is_new: true,
    }, 'posted record');
    await page().waitForFunction((p) => document.querySelector('#checklist')?.textContent.includes('โปรแกรมรอรับที่พอร์ต ' + p + ' แล้ว'), port, { timeout: 8000 });
    equal(await page().locator('#checklist li').evaluateAll((l) => l.map((li) => li.dataset.state)), ['done', 'done', 'wait'], 'listening checklist');
    await shoot('wizard-step3');
    await H.axe('wizard step 3');
    const client = net.connect(port, '127.0.0.1');
    try {
      await new Promise((ok, fail) => { client.once('connect', ok); client.once('error', fail); });
      await page().waitForFunction(() => document.querySelector('#checklist')?.textContent.includes('เชื่อมต่อกับเครื่องตรวจแล้ว'), null, { timeout: 8000 });
    } finally {
      client.destroy();
    }
  });

  await test('edit view: the form starts from the device, saving posts it without is_new', async () => {
    await go('edit/cbc1');
    check((await main().locator('h1').textContent()) === 'แก้ไขการเชื่อมต่อ', 'title');
    check(await main().locator('#dev-mode-connect').isChecked() && await main().locator('#dev-encoding-tis-620').isChecked(), 'mode and encoding');
    equal(await main().locator('#dev-host').inputValue(), '127.0.0.1', 'host');
    check(await main().locator('details.order-address').evaluate((d) => d.open), 'order address section open');
    await shoot('edit');
    await H.axe('edit');
    const before = storedDevice('cbc1');
    await main().locator('#dev-name').fill('');
    await main().locator('#edit-save').click();
    await toastSays('ตั้งชื่อเครื่องก่อน');
    await main().locator('#dev-name').fill('CBC Mindray BC-30');
    await main().locator('label[for=dev-work-results]').click();
    await page().waitForFunction(() => !document.querySelector('details.order-address'));
    await main().locator('label[for=dev-mode-listen]').click();
    const port = await freePort();
    await main().locator('#dev-port').fill(String(port));
    await main().locator('#edit-save').click();
    await page().waitForFunction(() => location.hash === '#devices/cbc1' && document.querySelector('#device-title')?.textContent === 'CBC Mindray BC-30');
    const body = lastPost('device');
    equal(Object.keys(body), ['device'], 'no is_new');
    equal(storedDevice('cbc1'), {
      ...before, name: 'CBC Mindray BC-30', mode: 'listen', host: '', port, order_host: '', order_port: 0, send_orders: false,
    }, 'stored device');
    // An unknown id goes back to the devices view.
    await page().evaluate(() => { location.hash = 'edit/nope'; });
    await page().waitForFunction(() => location.hash === '#devices' && document.querySelector('main').dataset.view === 'devices');
  });

  await test('delete asks, names the device, removes it with its code table and shows the first device', async () => {
    await showDevice('devices/lab1', 'lab1');
    const asked = new Promise((ok) => page().once('dialog', (d) => ok(d.message())));
    await main().locator('#dev-delete').click();
    const message = await asked;
    check(message.includes('Urine strip') && message.includes('ตารางผูกรหัส'), 'confirmation: ' + message);
    await toastSays('ลบเครื่องแล้ว');
    await page().waitForFunction(() => !document.querySelector('.dev-item[data-id=lab1]'));
    equal(await main().locator('.dev-item[aria-current=true]').getAttribute('data-id'), 'chem1', 'first device shown');
    equal(lastPost('device/delete'), { id: 'lab1' }, 'posted id');
    check(!storedDevice('lab1') && !(stored().code_map || {}).lab1, 'device and code table gone');
  });

  await test('bridge off: no devices yet, and step 3 points to the account view', async () => {
    await env.stopService();
    env.writeConfig({ enabled: false, public_key: '', private_key: '', devices: [] });
    await env.startService();
    await H.openPage('overview');
    watchPosts(page());
    await go('devices');
    check((await mainText()).includes('ยังไม่มีเครื่องตรวจ'), 'no-device card');
    equal(await main().locator('a.btn[href="#add"]').count(), 2, 'two add buttons');
    await H.axe('devices without devices');
    await main().locator('.card a.btn[href="#add"]').click();
    await page().waitForSelector('#dev-name');
    await main().locator('#dev-name').fill('First');
    await main().locator('#wizard-next').click();
    await main().locator('label[for=dev-mode-connect]').click();
    await main().locator('#dev-host').fill(' 192.168.1.50 ');
    await main().locator('#dev-connect-port').fill('5002');
    await main().locator('label[for=dev-work-orders]').click();
    await main().locator('details.order-address summary').click();
    await main().locator('#dev-order-host').fill('192.168.1.51');
    await main().locator('#dev-order-port').fill('6000');
    await main().locator('#wizard-save').click();
    await page().waitForFunction(() => document.querySelector('#checklist li[data-state=fail]'));
    const d = lastPost('device').device;
    equal([d.id, d.mode, d.host, d.port, d.order_host, d.order_port, d.send_orders], ['lab1', 'connect', '192.168.1.50', 5002, '192.168.1.51', 6000, false], 'connect record');
    const fail = main().locator('#checklist li[data-state=fail]');
    check((await fail.textContent()).includes('การเชื่อมเครื่องตรวจยังปิดอยู่') && (await fail.textContent()).includes('ใส่คีย์ร้านก่อน'), 'bridge-off line: ' + await fail.textContent());
    equal(await fail.locator('a').getAttribute('href'), '#account', 'points to the account view');
    equal(await main().locator('#checklist li').count(), 2, 'no link lines while the bridge is off');
  });

  await test('no script error', async () => {
    equal(H.pageErrors, [], 'script errors');
  });
}

function shoot(name) { return H.shoot(name); }

await H.run(async () => {
  chemPort = await freePort();
  closedPort = await freePort();
  env.writeConfig(config());
  const recent = new Date(Date.now() - 60000);
  env.writeBatch('failed', recent, 'chem1', [{ barcode: 'LAB2612150007', test_code: 'TG', value: '180', unit: 'mg/dL' }],
    ['unmatched'], ['คิว LAB2612150007 ไม่มีรายการตรวจรหัส TG']);
}, tests);
