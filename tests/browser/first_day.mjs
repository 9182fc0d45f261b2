// The walk a clinic makes on its first day, in Chromium against the real orva-service, the stand-in
// cloud and orva-astm-sim as the analyser: no settings at all → the keys and the bridge switch on
// the account view → a new ASTM device that the analyser connects to, through the wizard → the
// analyser connects and sends a result whose code the clinic does not know → the results view
// shows it waiting for a mapping → the code is mapped in the device's mapping card → the value is
// in the cloud. Only clicks and typing move the page; the test reads the service and the stand-in
// just to check. The walk's clicks and time are printed as a measure; only the clicks are held to a
// limit.
//
// Command line and exit codes: harness.mjs, plus --astm-sim PATH (the orva-astm-sim program).
import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { KEYS, freePort, waitFor } from './env.mjs';
import { Harness, check, equal } from './harness.mjs';

const H = new Harness(process.argv.slice(2));
const env = H.env;
const main = () => H.main();
const page = () => H.page;
if (!H.args['astm-sim']) {
  console.error('--astm-sim is required');
  process.exit(2);
}

// ---- The world: the stand-in's fixture plus today's queue of the tube the analyser measures. ----
const QUEUE = 41;
const QUEUE_CODE = 'LAB2612150041';
const TUBE = QUEUE_CODE + '01';  // the queue code and the specimen code, as the tube's sticker has it
const CHOL_CHECK = 4101;
const queue = {
  id: QUEUE, que_code: QUEUE_CODE, status: 'pending', date: 'today',
  customer: {
    ctm_id: 'HN004101', ctm_prefix: 'นาง', ctm_fname: 'มาลี', ctm_lname: 'ศรีสุข', ctm_fname_en: 'Malee', ctm_lname_en: 'Srisuk',
    ctm_gender: 'หญิง', ctm_birthdate: '1975-03-02',
  },
  que_lab_analyst_id: 0, que_lab_inspector_id: 0, que_xray_analyst_id: 0, que_xray_inspector_id: 0,
  checks: [{
    id: CHOL_CHECK, chk_type_id: 2, chk_code: 'CHOL', chk_name: 'Cholesterol', chk_value: '', chk_unit: 'mg/dL',
    chk_method: 'Enzymatic', chk_flag: '', direction_id: 2, chk_direction_detail: '<200', specimen_code: '01',
    default_direction_detail: '<200 mg/dL', chk_upload: '', chk_xray_text_detail: '', chk_datetime: '', checking_modality: '',
  }],
};

// The analyser's code for cholesterol, which the clinic's items do not know, and its value.
const DEVICE_CODE = 'TCHO';
const VALUE = '212';
const records = [
  'H|\\^&|||SIM-ANALYSER^1.0^SN4711|||||||P|1|20261215140307',
  'P|1|HN004101|||SRISUK^MALEE||19750302|F',
  `O|1|${TUBE}||^^^${DEVICE_CODE}|R|20261215135501|||||N||||||||||||||F`,
  `R|1|^^^${DEVICE_CODE}^Total cholesterol|${VALUE}|mg/dL|<200|N||F||OPER1^VERIF1||20261215140301`,
  'L|1|N',
];

// ---- The person's hands: every click and Enter a person would make is counted. ----
let clicks = 0;
async function click(locator) {
  clicks += 1;
  await locator.click();
}
// Clicks into a field, clears what it holds and types text.
async function typeInto(locator, text) {
  await click(locator);
  await page().keyboard.press('ControlOrMeta+a');
  await page().keyboard.press('Delete');
  await page().keyboard.type(text);
}
// Screenshots are the test's own doing: their time is left out of the walk's.
let shooting = 0;
async function shoot(name) {
  const t = Date.now();
  await H.shoot(name);
  shooting += Date.now() - t;
}
const menu = (name) => page().locator(`nav.menu a[href="#${name}"]`);

// ---- What the test reads to check ----
const apiGet = async (route) => (await fetch(H.base + '/bridge/api/' + route)).json();
const stored = () => JSON.parse(fs.readFileSync(path.join(env.dir, 'bridge.json'), 'utf8'));
const checklist = () => main().locator('#checklist');
async function checklistHas(text) {
  await page().waitForFunction((t) => [...document.querySelectorAll('#checklist li')].some((li) => li.textContent.includes(t)), text,
    { timeout: 15000 });
}
// The stand-in's checks of a queue, read through its own routes with the clinic's keys.
async function cloudChecks(id) {
  const login = await (await fetch(env.apiURL + '/auth/oauth', {
    method: 'POST', headers: { Authorization: 'Bearer ' + KEYS.public_key, 'Content-Type': 'application/json' }, body: JSON.stringify(KEYS),
  })).json();
  check(login.status === true, 'stand-in login: ' + JSON.stringify(login));
  const answer = await (await fetch(env.apiURL + '/queue/check/' + id, { headers: { Authorization: 'Bearer ' + login.data.access_token } })).json();
  check(answer.status === true, 'stand-in checks: ' + JSON.stringify(answer));
  return answer.data;
}

// The analyser: orva-astm-sim connects at once and then reads its message from a named pipe, so
// the line stays open (as a switched-on analyser's does) until the test writes the message.
function startAnalyser(port) {
  const fifo = path.join(env.dir, 'analyser.fifo');
  execFileSync('mkfifo', [fifo]);
  const proc = spawn(H.args['astm-sim'], ['send', '--connect', '127.0.0.1:' + port, '--file', fifo], { stdio: ['ignore', 'pipe', 'pipe'] });
  const sim = { proc, err: '', exited: false };
  sim.exit = new Promise((resolve) => proc.on('exit', (code, sig) => { sim.exited = true; resolve(code ?? sig); }));
  proc.stderr.on('data', (d) => { sim.err += d; });
  proc.stdout.on('data', () => {});
  sim.stop = async () => { if (!sim.exited) { proc.kill('SIGTERM'); await sim.exit; } };
  // The message goes into the pipe only while the analyser holds it open for reading.
  sim.send = () => {
    const fd = fs.openSync(fifo, fs.constants.O_WRONLY | fs.constants.O_NONBLOCK);
    try { fs.writeSync(fd, records.join('\n') + '\n'); } finally { fs.closeSync(fd); }
  };
  env.track(sim);
  return sim;
}

async function tests() {
  await H.test('first-day walk: keys, a new ASTM device, its first result mapped and saved in the cloud', async () => {
    const port = await freePort();
    const started = Date.now();

    // A first start: no settings yet. The overview sends the clinic to the account view.
    await H.openPage('');
    await page().waitForSelector('main[data-view=overview] h1');
    check(!fs.existsSync(path.join(env.dir, 'bridge.json')) || !stored().public_key, 'no keys at the start');
    await shoot('first-day-overview');
    await click(main().locator('a.btn[href="#account"]'));
    await page().waitForSelector('main[data-view=account] #acc-public');

    // The keys, the switch, save: the service tests the keys against the stand-in.
    await typeInto(main().locator('#acc-public'), KEYS.public_key);
    await typeInto(main().locator('#acc-private'), KEYS.private_key);
    await click(main().locator('#acc-enabled'));
    await click(main().locator('#acc-save'));
    await H.toast('บันทึกแล้ว และเชื่อมต่อ Tavo API ได้');
    await page().waitForSelector('#acc-kept');
    equal([stored().public_key, stored().enabled], [KEYS.public_key, true], 'keys and switch stored');
    await page().waitForFunction(() => document.querySelector('.card-head .pill')?.textContent === 'เปิดใช้งานอยู่');
    await page().waitForFunction(() => document.querySelector('nav.menu + .status .state')?.textContent === 'เชื่อมเครื่องตรวจ: เปิดใช้งาน');
    await shoot('first-day-account');

    // The wizard: a name, ASTM (the default), the analyser connects in on a free port, results only.
    await click(menu('devices'));
    await page().waitForSelector('main[data-view=devices] .card h2');
    await click(main().locator('.card a.btn[href="#add"]'));
    await page().waitForSelector('main[data-view=add] #dev-name');
    await typeInto(main().locator('#dev-name'), 'เครื่องเคมี วันแรก');
    check(await main().locator('#dev-protocol-astm').isChecked(), 'ASTM is the default');
    await click(main().locator('#wizard-next'));
    await page().waitForSelector('#dev-port');
    check(await main().locator('#dev-mode-listen').isChecked(), 'the analyser connecting in is the default');
    await typeInto(main().locator('#dev-port'), String(port));
    await page().waitForFunction(() => document.querySelector('#port-check')?.textContent === 'พอร์ตนี้ว่าง ใช้ได้');
    await click(main().locator('label[for=dev-work-results]'));
    await shoot('first-day-wizard-step2');
    await click(main().locator('#wizard-save'));
    await H.toast('บันทึกเครื่องแล้ว');
    await page().waitForSelector('#checklist');
    equal(stored().devices.map((d) => [d.id, d.protocol, d.mode, d.port, d.send_orders]), [['lab1', 'astm', 'listen', port, false]], 'stored device');

    // Step 3: listening; connected once the analyser is on the line; then its first data.
    await checklistHas('โปรแกรมรอรับที่พอร์ต ' + port + ' แล้ว — รอให้เครื่องตรวจต่อเข้ามา');
    await shoot('first-day-wizard-listening');
    const sim = startAnalyser(port);
    await checklistHas('เชื่อมต่อกับเครื่องตรวจแล้ว จาก 127.0.0.1:');
    await shoot('first-day-wizard-connected');
    sim.send();
    let timer;
    const code = await Promise.race([sim.exit, new Promise((r) => { timer = setTimeout(() => r('still running after 15 s'), 15000); })]);
    clearTimeout(timer);
    equal(code, 0, 'orva-astm-sim ended (' + sim.err.trim() + ')');
    await checklistHas('ได้รับข้อมูลจากเครื่องแล้ว เมื่อ');
    equal(await checklist().locator('li[data-state=fail]').count(), 0, 'no failed line');

    // The results view: the result waits for its code to be mapped.
    await waitFor('the result to be unmatched', async () => (await apiGet('results?range=today&state=all')).rows?.[0]?.state === 'unmatched');
    await click(menu('results'));
    const row = main().locator('tr.pick', { hasText: DEVICE_CODE });
    await row.waitFor();
    equal(await row.locator('.pill').textContent(), 'รอจับคู่', 'the row\'s pill');
    const rows = (await apiGet('results?range=today&state=all')).rows;
    equal(rows.map((r) => [r.barcode, r.test_code, r.value, r.state]), [[TUBE, DEVICE_CODE, VALUE, 'unmatched']], 'the one result');
    equal(rows[0].detail, `คิว ${QUEUE_CODE} ไม่มีรายการตรวจรหัส ${DEVICE_CODE} (เครื่องส่ง ${DEVICE_CODE})`, 'its detail');
    await click(row);
    const detail = main().locator('#results-detail');
    await detail.locator('.note.orange').waitFor();
    check((await detail.locator('.note.orange').textContent()).startsWith('เครื่องส่งรหัสที่โปรแกรมยังไม่รู้จักสำหรับคิวของหลอดนี้'), 'the queue note');
    await page().waitForFunction(() => document.querySelector('#queue-items option[value=CHOL]') !== null);
    equal(await detail.locator('#queue-items option[value=CHOL]').textContent(), 'CHOL — Cholesterol', 'the queue\'s item offered');
    await shoot('first-day-results');

    // The device's mapping card: the clinic's item CHOL gets the analyser's code.
    await click(menu('devices'));
    await page().waitForSelector('#mapping-card [data-device="lab1"]');
    const card = main().locator('#mapping-card');
    check((await card.locator('.note.orange').textContent()).includes(DEVICE_CODE), 'the card names the unknown code');
    await typeInto(card.locator('input[data-item="CHOL"]'), DEVICE_CODE);
    equal(await card.locator('#map-edits').textContent(), 'ยังไม่บันทึก 1 รายการ', 'one edit');
    await shoot('first-day-mapping');
    await click(card.locator('#map-save'));
    await H.toast('บันทึกการผูกรหัส 1 รายการแล้ว');

    // The stand-in has the value in the queue's cholesterol check.
    await waitFor('the value in the stand-in cloud', async () => (await cloudChecks(QUEUE)).find((c) => c.id === CHOL_CHECK)?.chk_value === VALUE, 15000);
    const elapsed = (Date.now() - started - shooting) / 1000;
    check(/PUT \/queue\/checks\/41\b/.test(env.cloud.err), 'the stand-in logged the save');
    equal(stored().code_map, { lab1: { [DEVICE_CODE]: 'CHOL' } }, 'the code map');
    await waitFor('the result saved in the spool', async () => (await apiGet('results?range=today&state=all')).rows[0]?.state === 'saved');

    console.log(`measure: first-day walk ${clicks} clicks, ${elapsed.toFixed(1)} s`);
    check(clicks < 25, 'the walk takes ' + clicks + ' clicks, not under 25');

    // What the clinic sees afterwards (no longer counted): the result in the system.
    await menu('results').click();
    await page().waitForFunction(() => document.querySelector('main[data-view=results] tr.pick .pill')?.textContent === 'เข้าระบบแล้ว');
    await shoot('first-day-done');
    await H.axe('results after the walk');
  });

  await H.test('no script error during the walk', async () => {
    equal(H.pageErrors, [], 'script errors');
  });
}

await H.run(async () => {
  const fixture = JSON.parse(fs.readFileSync(H.args.fixture, 'utf8'));
  fixture.queues.push(queue);
  env.opts.fixture = path.join(env.dir, 'fixture-first-day.json');
  fs.writeFileSync(env.opts.fixture, JSON.stringify(fixture));
  // No bridge.json: the service starts as on a new install.
}, tests);
