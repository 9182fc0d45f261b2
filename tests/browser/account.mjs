// Browser tests of the account view (keys, enable switch, save with the login test), its signers
// card and the X-ray view: Chromium against the real orva-service, the stand-in cloud (which
// accepts exactly the keys of env.mjs) and DCMTK's findscu as the X-ray modality. Command line and
// exit codes: harness.mjs.
import { execFile } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { promisify } from 'node:util';
import { KEYS, freePort, waitFor } from './env.mjs';
import { Harness, check, equal } from './harness.mjs';

const H = new Harness(process.argv.slice(2));
const env = H.env;
const test = (name, fn) => H.test(name, fn);
const main = () => H.main();
const go = (fragment) => H.go(fragment);
const run = promisify(execFile);

const T = {
  stored: 'Private key บันทึกไว้แล้ว',
  keyOk: 'คีย์ใช้ได้',
  refused: 'บันทึกแล้ว แต่คีย์นี้เชื่อมต่อไม่ได้',
  saving: 'กำลังบันทึกและทดสอบคีย์…',
  duplicate: 'มีรหัสนี้อยู่แล้ว',
  bridgeOff: 'ต้องเปิดใช้งานที่หน้าบัญชีร้านก่อน',
};
// The hint the service gives for the stand-in's private key (21 characters).
const HINT = '21 ตัวอักษร ลงท้ายด้วย …0001';

const config = {
  enabled: false, public_key: '', private_key: '',
  devices: [
    { id: 'chem1', name: 'เครื่องเคมี BS-240', enabled: true, protocol: 'hl7', mode: 'listen', port: 0, encoding: 'utf-8' },
    { id: 'cbc1', name: '', enabled: true, protocol: 'astm', mode: 'connect', host: '127.0.0.1', port: 0, encoding: 'utf-8' },
  ],
  code_map: {},
};

const stored = () => JSON.parse(fs.readFileSync(path.join(env.dir, 'bridge.json'), 'utf8'));
const state = async () => (await fetch(H.base + '/bridge/api/state')).json();
const text = (sel) => main().locator(sel).textContent();
const values = (sel) => main().locator(sel + ' option').evaluateAll((os) => os.map((o) => o.value));
const labels = (sel) => main().locator(sel + ' option').allTextContents();
// The toast now shown says text, styled as an error or not.
const toastIs = (message, error) => H.page.waitForFunction(([m, e]) => {
  const t = document.querySelector('.toast:not([hidden])');
  return t && t.textContent === m && t.classList.contains('err') === e;
}, [message, error]);
// Clicks a save button and waits for that save's own answer before its toast: a toast left by an
// earlier save says the same words.
async function saveAndToast(button, route) {
  const answered = H.page.waitForResponse((r) => new URL(r.url()).pathname === '/bridge/api/' + route && r.request().method() === 'POST');
  await main().locator(button).click();
  await answered;
  await toastIs('บันทึกแล้ว', false);
}
// The kept answer's note as { colour, text }, or null when none is shown.
const keptNote = () => H.page.evaluate(() => {
  const el = document.querySelector('#acc-kept');
  return el && { colour: el.closest('.note').className, text: el.textContent };
});

// Saves the account form as it is and waits for the account view drawn again.
async function saveAccount() {
  const answered = H.page.waitForResponse((r) => r.url().endsWith('/bridge/api/account'));
  await main().locator('#acc-save').click();
  const answer = await (await answered).json();
  await H.page.waitForFunction(() => { const b = document.querySelector('#acc-save'); return b && !b.disabled; });
  return answer;
}

// Replaces the harness's "accept every dialog" for one step; answers with accept, records messages.
async function withDialogs(accept, fn) {
  const seen = [];
  H.page.removeAllListeners('dialog');
  H.page.on('dialog', (d) => { seen.push(d.message()); if (accept) d.accept(); else d.dismiss(); });
  try {
    await fn(seen);
  } finally {
    H.page.removeAllListeners('dialog');
    H.page.on('dialog', (d) => d.accept());
  }
  return seen;
}

async function tests() {
  await test('account without a stored key: masked text field, paste hint, counter, show/hide, no signers card', async () => {
    await go('account');
    const priv = main().locator('#acc-private');
    equal(await priv.getAttribute('type'), 'text', 'private field type');
    equal(await priv.evaluate((el) => getComputedStyle(el).getPropertyValue('-webkit-text-security')), 'disc', 'masked by the style sheet');
    for (const id of ['#acc-public', '#acc-private']) {
      const attrs = await main().locator(id).evaluate((el) => ['autocomplete', 'autocapitalize', 'autocorrect', 'spellcheck', 'data-lpignore', 'data-1p-ignore'].map((a) => el.getAttribute(a)));
      equal(attrs, ['off', 'off', 'off', 'false', 'true', 'true'], id + ' attributes');
    }
    check((await priv.getAttribute('placeholder')).includes('วาง'), 'placeholder asks to paste');
    check((await text('#acc-private-note')).includes('"="'), 'hint about the trailing "="');
    equal(await main().locator('#signers').count(), 0, 'no signers card without a private key');
    equal(await text('.card-head .pill'), 'ปิดอยู่', 'key card pill');
    check(!(await main().locator('#acc-more').evaluate((d) => d.open)) && !(await main().locator('#acc-bearer').isVisible()), 'bearer section collapsed');

    await priv.fill('  ab c\t= ');
    equal(await text('#acc-count'), 'วางแล้ว 4 ตัวอักษร (ไม่นับช่องว่าง)', 'counter without white space');
    await main().locator('#acc-reveal').click();
    equal([await priv.evaluate((el) => getComputedStyle(el).getPropertyValue('-webkit-text-security')), await text('#acc-reveal')], ['none', 'ซ่อน'], 'shown');
    await main().locator('#acc-reveal').click();
    equal([await priv.evaluate((el) => getComputedStyle(el).getPropertyValue('-webkit-text-security')), await text('#acc-reveal')], ['disc', 'แสดง'], 'hidden again');
    await priv.fill('');
    equal(await text('#acc-count'), '', 'no counter when empty');

    await H.shoot('account-no-key');
    await H.axe('account without a key');

    // Enabling needs both keys: the save is refused, the button comes back, the form keeps its values.
    await main().locator('#acc-public').fill(KEYS.public_key);
    await main().locator('#acc-enabled').check();
    const answer = await saveAccount();
    equal(answer.status, false, 'enabling without a private key');
    await H.page.waitForFunction(() => document.querySelector('.toast:not([hidden])')?.classList.contains('err'));
    equal([await main().locator('#acc-save').textContent(), await main().locator('#acc-test').isEnabled()], ['บันทึก', true], 'buttons back');
    equal([await main().locator('#acc-public').inputValue(), await main().locator('#acc-enabled').isChecked()], [KEYS.public_key, true], 'form kept');
    equal([stored().public_key, stored().enabled], ['', false], 'nothing stored');
    await main().locator('#acc-public').fill('');
    await main().locator('#acc-enabled').uncheck();
  });

  await test('saving new keys: the button waits, the field empties, the new hint shows', async () => {
    await go('account');
    let release;
    const gate = new Promise((ok) => { release = ok; });
    await H.page.route('**/bridge/api/account', async (route) => { await gate; await route.fallback(); });
    await main().locator('#acc-public').fill(KEYS.public_key);
    await main().locator('#acc-private').fill(KEYS.private_key);
    await main().locator('#acc-enabled').check();
    const answered = H.page.waitForResponse((r) => r.url().endsWith('/bridge/api/account'));
    await main().locator('#acc-save').click();
    await H.page.waitForFunction((t) => document.querySelector('#acc-save').disabled && document.querySelector('#acc-save').textContent === t, T.saving);
    check(await main().locator('#acc-test').isDisabled(), 'test button disabled while saving');
    release();
    const answer = await (await answered).json();
    await H.page.unroute('**/bridge/api/account');
    equal([answer.status, answer.tested, answer.key_ok], [true, true, true], 'answer');
    await toastIs('บันทึกแล้ว และเชื่อมต่อ Tavo API ได้', false);
    await H.page.waitForSelector('#acc-kept');
    equal(await main().locator('#acc-private').inputValue(), '', 'private field empty after saving');
    const note = await text('#acc-private-note');
    check(note.includes(T.stored) && note.includes(HINT), 'stored-key note with the new hint: ' + note);
    check((await main().locator('#acc-private').getAttribute('placeholder')).includes('บันทึกคีย์ไว้แล้ว'), 'placeholder says a key is stored');
    const kept = await keptNote();
    check(kept.colour.includes('green') && kept.text.startsWith(T.keyOk), 'green kept note: ' + JSON.stringify(kept));
    equal(await H.page.evaluate(() => document.activeElement?.id), 'acc-save', 'focus back on the save button');
    const cfg = stored();
    equal([cfg.enabled, cfg.public_key, cfg.private_key], [true, KEYS.public_key, KEYS.private_key], 'stored settings');
    await main().locator('#signers #sg-save').waitFor();
    // The pill follows the bridge's running state on the next drawing.
    await waitFor('the bridge running', async () => (await state()).status.running);
    await go('overview');
    await go('account');
    equal(await text('.card-head .pill'), 'เปิดใช้งานอยู่', 'pill when running');
    check((await keptNote()).text.startsWith(T.keyOk), 'kept note survives a redraw');
    await main().locator('#sg-save').waitFor();
    await H.shoot('account-stored-key');
    await H.axe('account with a stored key');
  });

  await test('saving with the private field empty keeps the stored key and tests it again', async () => {
    const sent = H.page.waitForRequest((r) => r.url().endsWith('/bridge/api/account'));
    const answer = await saveAccount();
    equal((await sent).postDataJSON().private_key, '', 'the private field is sent empty');
    equal([answer.tested, answer.key_ok], [true, true], 'tested again with the stored key');
    equal(stored().private_key, KEYS.private_key, 'stored private key');
    const s = await state();
    equal([s.config.has_private_key, s.config.private_key_hint, s.config.private_key], [true, HINT, ''], 'state');
  });

  await test('a refused key: the red note stays across redraws and tests until the next save', async () => {
    await main().locator('#acc-private').fill('demo-private-key-9999');
    const answer = await saveAccount();
    equal([answer.status, answer.tested, answer.key_ok], [true, true, false], 'answer');
    await toastIs('บันทึกแล้ว แต่ใช้คีย์นี้เชื่อมต่อไม่ได้', false);
    const red = async (what) => {
      const kept = await keptNote();
      check(kept && kept.colour.includes('red') && kept.text.startsWith(T.refused) && kept.text.includes('Tavo Key Invalid!') && kept.text.includes('"="'),
        what + ': ' + JSON.stringify(kept));
    };
    await red('after saving');
    equal(stored().private_key, 'demo-private-key-9999', 'the refused key is stored all the same');
    await go('xray');
    await go('account');
    await red('after leaving and coming back');
    await main().locator('#acc-test').click();
    await H.page.waitForFunction(() => document.querySelector('.toast:not([hidden])')?.classList.contains('err'));
    await red('after a failed test');
    // A test that succeeds does not clear the note either; the service's test would refuse these
    // keys, so the page is given a success here.
    await H.page.route('**/bridge/api/test', (route) => route.fulfill({ contentType: 'application/json', body: JSON.stringify({ status: true, message: 'เชื่อมต่อ Tavo API สำเร็จ' }) }));
    await main().locator('#acc-test').click();
    await toastIs('เชื่อมต่อ Tavo API สำเร็จ', false);
    await H.page.unroute('**/bridge/api/test');
    await red('after a successful test');
    await main().locator('#acc-private').fill(KEYS.private_key);
    await saveAccount();
    check((await keptNote()).text.startsWith(T.keyOk), 'the next save replaces the note');
  });

  await test('the kept note: cloud unreachable, repaired key, and no test at all', async () => {
    // The cloud goes away: the keys are stored, the test says it could not reach the cloud.
    await env.cloud.stop();
    const answer = await saveAccount();
    equal([answer.status, answer.unreachable], [true, true], 'answer with the cloud down');
    let kept = await keptNote();
    check(kept.colour.includes('red') && kept.text.includes('ทดสอบการเชื่อมต่อ') && kept.text.includes(answer.key_error), 'unreachable note: ' + JSON.stringify(kept));
    // Back to a cloud; the service is started again so that it uses the new one's address.
    await env.startCloud();
    await env.stopService();
    await env.startService();
    // A repaired key: the stand-in's keys have no "=" to restore, so this answer is the page's own.
    const repaired = { status: true, message: 'บันทึกแล้ว และเชื่อมต่อ Tavo API ได้', tested: true, key_ok: true, note: 'คีย์ที่วางมาขาดเครื่องหมาย = ตัวท้าย โปรแกรมเติมให้แล้ว' };
    await H.page.route('**/bridge/api/account', (route) => route.fulfill({ contentType: 'application/json', body: JSON.stringify(repaired) }));
    await saveAccount();
    await H.page.unroute('**/bridge/api/account');
    kept = await keptNote();
    check(kept.colour.includes('green') && kept.text.endsWith(' · ' + repaired.note), 'note after the green text: ' + JSON.stringify(kept));
    // Without a public key nothing is tested and the kept note goes.
    await main().locator('#acc-enabled').uncheck();
    await main().locator('#acc-public').fill('');
    equal((await saveAccount()).tested, false, 'not tested without a public key');
    equal(await keptNote(), null, 'kept note forgotten');
    await main().locator('#acc-public').fill(KEYS.public_key);
    await main().locator('#acc-enabled').check();
    equal((await saveAccount()).key_ok, true, 'keys accepted by the new cloud');
  });

  await test('signers card: the choices of each slot', async () => {
    await go('account');
    await main().locator('#sg-save').waitFor();
    const users = ['12', '13', '31', '32'];
    equal(await values('#sg-analyst'), ['0', '-1', ...users], 'lab analyst');
    const analystLabels = await labels('#sg-analyst');
    equal(analystLabels.slice(0, 3), ['ไม่ลงชื่อ', 'ตามชื่อที่เครื่องส่งมา (ผูกชื่อด้านล่าง)', 'ทนพ. วิชัย แล็บดี (นักเทคนิคการแพทย์)'], 'lab analyst labels');
    equal(analystLabels[4], 'นพ. ธนา รังสี', 'a user who is not a technologist');
    equal(await values('#sg-inspector'), ['0', '-1', ...users], 'lab inspector');
    check((await labels('#sg-inspector'))[0].includes('(แนะนำ)'), 'no signature recommended for the inspector');
    equal(await values('#sg-xray-analyst'), ['0', ...users], 'X-ray analyst');
    equal(await values('#sg-xray-inspector'), ['0', ...users], 'X-ray inspector');
    check((await labels('#sg-xray-inspector'))[0].includes('(แนะนำ)'), 'X-ray inspector recommendation');
    for (const sel of ['#sg-dev-a-0', '#sg-dev-i-1']) {
      equal(await values(sel), ['-2', '0', '-1', ...users], sel);
      equal((await labels(sel)).slice(0, 3), ['ตามค่ากลางของร้าน', 'ไม่ลงชื่อ', 'ตามชื่อที่เครื่องส่งมา'], sel + ' labels');
      equal(await main().locator(sel).inputValue(), '-2', sel + ' without an entry');
    }
    equal(await values('#sg-range'), ['', 'device', 'system'], 'range choices');
    check((await text('#signers')).includes('ตัวเลือกของ X-ray จะมีผลเมื่อเปิดการเชื่อมเครื่อง X-ray แล้ว'), 'X-ray hint while X-ray is off');
    const rows = await main().locator('#sg-operators tbody tr').evaluateAll((trs) => trs.map((tr) => [...tr.cells].slice(0, 2).map((td) => td.textContent)));
    equal(rows, [['ADMIN', 'chem1'], ['lab02', 'cbc1, chem1']], 'operators from the spool, by code, each with its devices');
    check(!(await text('#sg-operators')).includes('เพิ่มเอง'), 'seen codes show their time');
    await H.axe('signers');
  });

  await test('"ตามชื่อที่เครื่องส่งมา" without a mapped operator asks first; cancelling stops the save', async () => {
    const before = stored().result;
    for (const [sel, undo] of [['#sg-analyst', '0'], ['#sg-dev-i-0', '-2']]) {
      await main().locator(sel).selectOption('-1');
      const seen = await withDialogs(false, async (messages) => {
        await main().locator('#sg-save').click();
        await waitFor('the confirmation', () => messages.length === 1);
      });
      check(seen[0].includes('ตามชื่อที่เครื่องส่งมา'), sel + ': confirmation text: ' + seen[0]);
      equal([await main().locator('#sg-save').isEnabled(), await text('#sg-save')], [true, 'บันทึก'], sel + ': not saving');
      equal(H.countOf('/bridge/api/result-options/save'), 0, sel + ': nothing posted');
      equal(stored().result, before, sel + ': settings unchanged');
      await main().locator(sel).selectOption(undo);
    }
    await main().locator('#sg-analyst').selectOption('-1');
    await main().locator('#sg-range').selectOption('device');
    const seen = await withDialogs(true, async () => {
      await saveAndToast('#sg-save', 'result-options/save');
    });
    equal(seen.length, 1, 'asked once, then saved');
    const r = stored().result;
    equal([r.analyst_id, r.range, r.per_device], [-1, 'device', undefined], 'stored options');
    await main().locator('#sg-save:not([disabled])').waitFor();
    equal(await main().locator('#sg-analyst').inputValue(), '-1', 'redrawn with the stored choice');
  });

  await test('operator mapping: Enter adds a code, a code already listed (any case) is refused, the mapping is saved', async () => {
    const field = main().locator('#sg-new-code');
    equal(await field.getAttribute('maxlength'), '64', 'field limit');
    const rowCount = () => main().locator('#sg-operators tbody tr').count();
    await field.fill('admin');
    await field.press('Enter');
    await toastIs(T.duplicate, true);
    equal(await rowCount(), 2, 'admin not added beside ADMIN');
    await field.fill('   ');
    await main().locator('#sg-add').click();
    equal(await rowCount(), 2, 'an empty code adds nothing');
    await field.fill('Nurse7');
    await field.press('Enter');
    await H.page.waitForFunction(() => document.querySelectorAll('#sg-operators tbody tr').length === 3);
    const added = main().locator('#sg-operators tr[data-code="Nurse7"]');
    equal(await added.evaluate((tr) => [...tr.cells].slice(1, 3).map((td) => td.textContent)), ['—', 'เพิ่มเอง'], 'added row');
    equal(await H.page.evaluate(() => [document.activeElement?.id, document.activeElement?.value]), ['sg-new-code', ''], 'the field keeps the focus, empty');
    await field.fill('NURSE7');
    await main().locator('#sg-add').click();
    await toastIs(T.duplicate, true);
    equal(await rowCount(), 3, 'NURSE7 refused');
    // The choice made before adding a code stays.
    equal(await main().locator('#sg-analyst').inputValue(), '-1', 'form choices kept across the redraw');

    await added.locator('select').selectOption('13');
    await main().locator('#sg-operators tr[data-code="ADMIN"] select').selectOption('12');
    const seen = await withDialogs(true, async () => {
      await saveAndToast('#sg-save', 'result-options/save');
    });
    equal(seen, [], 'no confirmation once an operator is mapped');
    const ops = stored().result.operators;
    equal(Object.keys(ops).sort(), ['admin', 'nurse7'], 'stored operator keys');
    equal([ops.admin.user_id, ops.nurse7.user_id, ops.nurse7.user_name], [12, 13, 'ทนพญ. อรทัย ตรวจตรา'], 'stored users');
    await H.page.waitForFunction(() => document.querySelectorAll('#sg-operators tbody tr').length === 3 && !document.querySelector('#sg-save').disabled);
    // A mapped code no device sent is listed under its stored key.
    const rows = await main().locator('#sg-operators tbody tr').evaluateAll((trs) => trs.map((tr) => [tr.cells[0].textContent, tr.querySelector('select').value]));
    equal(rows, [['lab02', '0'], ['ADMIN', '12'], ['nurse7', '13']], 'unmapped first, then by code');
    await H.shoot('signers');
    await H.axe('signers after saving');
  });

  await test('X-ray status reads "ต้องเปิดใช้งานที่หน้าบัญชีร้านก่อน" whenever the bridge is disabled', async () => {
    await go('account');
    await main().locator('#acc-enabled').uncheck();
    await saveAccount();
    await go('xray');
    for (const on of [false, true, false]) {
      await main().locator('#xray-enabled').setChecked(on);
      await saveAndToast('#xray-save', 'xray/save');
      await H.page.waitForFunction((want) => document.querySelector('#xray-enabled')?.checked === want && !document.querySelector('#xray-save').disabled, on);
      equal(stored().xray.enabled, on, 'stored X-ray switch');
      equal(await text('#xray-pill'), T.bridgeOff, 'pill with X-ray ' + (on ? 'on' : 'off'));
      check((await text('#xray-empty')).includes('ต้องเปิด'), 'items box asks to enable first');
    }
    await H.axe('X-ray with the bridge off');
  });

  await test('X-ray: a port already taken shows the problem', async () => {
    await go('account');
    await main().locator('#acc-enabled').check();
    await saveAccount();
    const taken = net.createServer();
    await new Promise((ok) => taken.listen(0, ok));
    try {
      await go('xray');
      await main().locator('#xray-enabled').check();
      // A port below 1024 is refused; the form keeps what was typed.
      const before = stored().xray;
      await main().locator('#xray-port').fill('80');
      await main().locator('#xray-save').click();
      await H.page.waitForFunction(() => document.querySelector('.toast:not([hidden])')?.classList.contains('err'));
      await H.page.waitForFunction(() => !document.querySelector('#xray-save').disabled);
      equal([await main().locator('#xray-port').inputValue(), await main().locator('#xray-enabled').isChecked()], ['80', true], 'form kept');
      equal(stored().xray, before, 'nothing stored');
      await main().locator('#xray-port').fill(String(taken.address().port));
      await saveAndToast('#xray-save', 'xray/save');
      await H.page.waitForFunction(() => document.querySelector('#xray-pill')?.textContent === 'มีปัญหา', null, { timeout: 20000 });
      check((await main().locator('#xray-pill').getAttribute('class')).includes('red'), 'red pill');
      const detail = await main().locator('.note.red').first().textContent();
      check(detail.length > 0, 'the listener\'s detail in a red note');
    } finally {
      await new Promise((ok) => taken.close(ok));
    }
  });

  await test('X-ray: settings saved, today\'s X-ray item listed, a modality\'s query marks it picked', async () => {
    const port = await freePort();
    await go('xray');
    await main().locator('#xray-enabled').check();
    await main().locator('#xray-port').fill(String(port));
    await main().locator('#xray-ae').fill(' ORVA ');
    equal(await main().locator('#xray-ae').getAttribute('maxlength'), '16', 'AE title limit');
    equal(await values('#xray-encoding'), ['utf-8', 'tis-620', 'ascii'], 'encodings');
    equal(await labels('#xray-encoding'), ['ได้ (UTF-8)', 'ได้ (TIS-620)', 'ไม่ได้ — ส่งชื่ออังกฤษ / HN'], 'encoding labels');
    equal(await values('#xray-modality'), ['DX', 'CR', 'US', 'CT', 'MR', 'MG', 'XA', 'OT'], 'modalities');
    await main().locator('#xray-modality').selectOption('CR');
    await saveAndToast('#xray-save', 'xray/save');
    equal(stored().xray, { enabled: true, port, ae_title: 'ORVA', encoding: 'utf-8', modality: 'CR' }, 'stored X-ray settings');
    // The view refreshes every 8 s: the listener's state arrives on a refresh.
    await H.page.waitForFunction(() => document.querySelector('#xray-pill')?.textContent === 'พร้อมให้เครื่องมาถาม', null, { timeout: 20000 });
    const setOn = await text('#xray-set-on');
    check(setOn.includes('พอร์ต ' + port) && setOn.includes('AE Title ORVA') && /IP \S/.test(setOn), 'what to set on the modality: ' + setOn);
    const row = main().locator('#xray-items tbody tr', { hasText: 'XR2612150021' });
    await row.waitFor();
    const cells = await row.evaluate((tr) => [...tr.cells].map((td) => td.textContent));
    check(cells[1].includes('นางมาลี ศรีสุข') && cells[1].includes('HN HN002104 · คิว XR2612150021'), 'patient cell: ' + cells[1]);
    check(cells[2].includes('Chest X-ray PA') && /^\d\d:\d\d$/.test(cells[0]), 'item and time: ' + cells);
    equal(await row.locator('.pill').textContent(), 'รอถ่าย', 'waiting pill');
    equal(await main().locator('.tile .big').allTextContents(), ['1', '0', '0', '—'], 'tiles before any query');

    const found = await run('findscu', ['-W', '-aet', 'MODALITY1', '-aec', 'ORVA', '-k', 'PatientName', '-k', 'PatientID', '-k', 'AccessionNumber',
      '-k', 'ScheduledProcedureStepSequence[0].Modality', '127.0.0.1', String(port)], { timeout: 20000 });
    check(!/E: /.test(found.stderr), 'findscu: ' + found.stderr);
    await H.page.waitForFunction(() => document.querySelector('#xray-items tbody .pill')?.textContent === 'เครื่องดึงไปแล้ว', null, { timeout: 20000 });
    const asked = await main().locator('#xray-queries tbody tr').evaluateAll((trs) => trs.map((tr) => [...tr.cells].map((td) => td.textContent)));
    equal(asked.map((r) => [r[0], r[2], r[3]]), [['MODALITY1', '1', '1']], 'the modality that asked');
    const tiles = await main().locator('.tile .big').allTextContents();
    equal(tiles.slice(0, 3), ['1', '1', '0'], 'tiles after the query');
    check(/^\d\d:\d\d$/.test(tiles[3]), 'last query time: ' + tiles[3]);
    await H.shoot('xray');
    await H.axe('X-ray');
  });

  await test('X-ray: no refresh while a field has the focus; unsaved settings survive a refresh', async () => {
    const ae = main().locator('#xray-ae');
    await ae.fill('ORVA2');
    const xrays = H.countOf('/bridge/api/xray');
    const navs = H.countOf('/bridge/api/overview');
    // Three navigation refreshes, 5 s apart, span more than one 8 s period.
    await waitFor('three navigation refreshes', () => H.countOf('/bridge/api/overview') >= navs + 3, 20000);
    equal(H.countOf('/bridge/api/xray'), xrays, 'X-ray requests while the field has the focus');
    await main().locator('h1').click();  // the focus leaves the field
    await waitFor('the next refresh', () => H.countOf('/bridge/api/xray') > xrays, 12000);
    await H.page.waitForFunction(() => document.querySelector('#xray-save') !== null);
    equal(await main().locator('#xray-ae').inputValue(), 'ORVA2', 'typed AE title after the refresh');
    equal(stored().xray.ae_title, 'ORVA', 'nothing stored without saving');
  });

  await test('cards that cannot load say so under their title', async () => {
    await H.context.route('**/bridge/api/result-options', (route) => route.fulfill({ status: 500, body: '' }));
    await go('account');
    await H.page.waitForFunction(() => document.querySelector('#signers .note.red'));
    equal(await text('#signers .note.red'), 'โหลดไม่ได้: คำขอถูกปฏิเสธ (500)', 'signers card');
    await H.context.route('**/bridge/api/state', (route) => route.fulfill({ status: 500, body: '' }));
    await go('xray');
    await go('account');
    equal(await text('.card h2'), 'คีย์เชื่อมต่อ Tavo API', 'key card title');
    equal(await text('.card .note.red'), 'โหลดไม่ได้: คำขอถูกปฏิเสธ (500)', 'key card');
    await H.context.unroute('**/bridge/api/state');
    await H.context.unroute('**/bridge/api/result-options');
  });

  await test('no script error', async () => {
    equal(H.pageErrors, [], 'script errors');
  });
}

await H.run(async () => {
  const [p1, p2] = [await freePort(), await freePort()];
  config.devices[0].port = p1;
  config.devices[1].port = p2;
  env.writeConfig(config);
  // Results carrying the device's user codes, so that the operator mapping has rows.
  const at = new Date(Date.now() - 3600 * 1000);
  env.writeBatch('done', at, 'chem1', [{ barcode: 'LAB2612150007', test_code: 'GLU', value: '92', unit: 'mg/dL', operator: 'ADMIN', verifier: 'lab02' }], ['saved']);
  env.writeBatch('done', new Date(at.getTime() - 60000), 'cbc1', [{ barcode: 'LAB2612150008', test_code: 'HGB', value: '13', unit: 'g/dL', verifier: ' LAB02 ' }], ['saved']);
}, tests);
