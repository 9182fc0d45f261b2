// Browser tests of the code-mapping card of a device: the clinic's items view (search, chips,
// paging, unsaved edits, auto-match, saving) and the device's codes view (per-row save, adding a
// code by hand), against the real orva-service, the stand-in cloud and a seeded result spool.
// Command line and exit codes: harness.mjs.
import fs from 'node:fs';
import path from 'node:path';
import { KEYS, freePort, waitFor } from './env.mjs';
import { Harness, check, equal } from './harness.mjs';

const H = new Harness(process.argv.slice(2));
const env = H.env;
const test = (name, fn) => H.test(name, fn);
const card = () => H.page.locator('#mapping-card');

// ---- The world ----
// The stand-in's catalogue plus 50 generated items, so the item view has two pages.
const extra = Array.from({ length: 50 }, (_, i) => {
  const n = String(i + 1).padStart(3, '0');
  return { checking_code: 'T' + n, checking_name: 'รายการทดสอบ ' + n, checking_unit: 'U', checking_type_id: 2, category_id: 1, is_active: true };
});

const config = (keys) => ({
  enabled: false, ...keys,
  devices: [
    { id: 'chem1', name: 'เครื่องเคมี BS-240', enabled: true, protocol: 'hl7', mode: 'listen', port: 0, encoding: 'utf-8' },
    { id: 'cbc1', name: 'CBC Mindray', enabled: true, protocol: 'astm', mode: 'connect', host: '192.168.1.20', port: 5001, encoding: 'utf-8' },
  ],
  code_map: { chem1: { G1: 'GLU' } },
});

const r = (code, name, value) => ({ barcode: 'LAB2612150007', test_code: code, test_name: name, value, unit: '' });
const waits = (code) => 'คิว LAB2612150007 ไม่มีรายการตรวจรหัส ' + code;
function seed() {
  const at = new Date(Date.now() - 10 * 60000);
  // Codes the clinic does not know: two of them point to the same item (Cholesterol), one by its
  // normalised code and one by its name; Crea matches Creatinine by code and by name at once.
  const unknown = [r('C.H.O.L', '', '210'), r('CHOL_T', 'Cholesterol', '211'), r('Crea', 'Creatinine', '1.0'),
    r('HGB', 'Hemoglobin', '14'), r('XYZ9', 'Mystery', '3')];
  env.writeBatch('pending', at, 'chem1', unknown, unknown.map(() => 'unmatched'), unknown.map((x) => waits(x.test_code)));
  // A code the cloud accepted as it is (direct), one only seen, and the mapped one.
  env.writeBatch('done', at, 'chem1', [r('NA', 'Sodium', '140'), r('G1', 'Glucose', '90')], ['saved', 'saved']);
  env.writeBatch('pending', at, 'chem1', [r('ALB', 'Albumin', '4')], ['']);
}

async function codesOf(device) {
  return (await (await fetch(H.base + '/bridge/api/device-codes?device=' + device)).json()).codes;
}
const storedMap = () => JSON.parse(fs.readFileSync(path.join(env.dir, 'bridge.json'), 'utf8')).code_map || {};

// The item view's field of an item, its pill, the footer's count line and the pager line.
const field = (item) => card().locator(`input[data-item="${item}"]`);
const pillOf = (item) => card().locator(`tr[data-item="${item}"] .pill`);
const footer = () => card().locator('#map-edits');
const pager = () => card().locator('#map-pager');
const chip = (f) => card().locator(`.chip[data-filter="${f}"]`);
// Opens the device's view afresh (through another view when it is the one shown).
async function openCard(device) {
  if (H.page && await H.page.evaluate((f) => location.hash === f, '#devices/' + device)) await H.go('orders');
  await H.go('devices/' + device);
  // The view name is the same for every device: wait for this device's card.
  await H.page.waitForSelector(`#mapping-card [data-device="${device}"]`);
}
async function waitText(locator, text) {
  await waitFor(JSON.stringify(text), async () => (await locator.textContent()) === text);
}
// Clicks "บันทึกทั้งหมด" and answers the body it posted.
async function saveAll() {
  const req = H.page.waitForRequest((q) => q.url().endsWith('/bridge/api/map-items'));
  await card().locator('#map-save').click();
  return JSON.parse((await req).postData());
}

async function tests() {
  await test('item view: stored mapping, chips with counts, orange note, search on every key, paging', async () => {
    await H.openPage('devices/chem1');
    await openCard('chem1');
    equal(await card().locator('.chip[data-view]').allTextContents(), ['รายการตรวจของร้าน 54', 'รหัสที่เครื่องส่งมา 8'], 'view chips');
    equal(await card().locator('.chip[data-view=items]').getAttribute('aria-pressed'), 'true', 'item view by default');
    equal(await field('GLU').inputValue(), 'G1', 'stored mapping of GLU');
    equal(await pillOf('GLU').textContent(), 'ผูกแล้ว', 'GLU pill');
    equal(await pillOf('CHOL').textContent(), 'ยังไม่ผูก', 'CHOL pill');
    equal(await card().locator('.chips[aria-label="ตัวกรอง"] .chip').allTextContents(), ['ทั้งหมด54', 'ผูกแล้ว1', 'ยังไม่ผูก53'], 'filter chips');
    const orange = await card().locator('.note.orange').textContent();
    check(orange.includes('5 รหัส') && orange.includes('C.H.O.L, CHOL_T, Crea, HGB, XYZ9'), 'orange note: ' + orange);
    equal(await footer().textContent(), 'ไม่มีการแก้ไขที่ยังไม่บันทึก', 'footer without edits');
    check(await card().locator('#map-save').isDisabled() && await card().locator('#map-forget').isDisabled(), 'footer buttons disabled');
    equal(await card().locator('tbody tr').count(), 50, 'rows of page 1');
    equal(await pager().textContent(), 'ทั้งหมด 54 รายการ · หน้า 1 / 2', 'pager');
    check(await card().locator('#map-prev').isDisabled(), 'previous disabled on page 1');
    await card().locator('#map-next').click();
    await waitText(pager(), 'ทั้งหมด 54 รายการ · หน้า 2 / 2');
    equal(await card().locator('tbody tr .code').allTextContents(), ['T047', 'T048', 'T049', 'T050'], 'rows of page 2');
    check(await card().locator('#map-next').isDisabled(), 'next disabled on the last page');
    // Every key filters, by code or by name, without letter case, and goes back to page 1.
    const q = card().locator('#map-q');
    await q.focus();
    await H.page.keyboard.type('t04');
    await waitText(pager(), 'ทั้งหมด 10 รายการ · หน้า 1 / 1');
    await H.page.keyboard.press('Backspace');
    await waitText(pager(), 'ทั้งหมด 50 รายการ · หน้า 1 / 1');
    equal(await H.page.evaluate(() => document.activeElement?.id), 'map-q', 'focus stays in the search field');
    await q.fill('creatin');
    await waitText(pager(), 'ทั้งหมด 1 รายการ · หน้า 1 / 1');
    equal(await card().locator('.chips[aria-label="ตัวกรอง"] .chip').allTextContents(), ['ทั้งหมด1', 'ผูกแล้ว0', 'ยังไม่ผูก1'], 'chips count the searched items');
    await q.fill('');
    await waitText(pager(), 'ทั้งหมด 54 รายการ · หน้า 1 / 2');
    await H.shoot('mapping-items');
    await H.axe('mapping card, item view');
  });

  await test('auto-match proposes one code per item, without saving, and resets search and filter', async () => {
    await openCard('chem1');
    await card().locator('#map-q').fill('T00');
    await chip('unmapped').click();
    await card().locator('#map-auto').click();
    // Free codes in list order: C.H.O.L takes CHOL by its code; CHOL_T would take CHOL by its name
    // but CHOL is taken; Crea takes CREA (code and name both match: one proposal); HGB takes HB by
    // name; XYZ9 and ALB match nothing.
    await H.toast('จับคู่ได้ 3 รายการ — ตรวจดูให้ถูกต้องแล้วกด "บันทึกทั้งหมด"');
    equal(await card().locator('#map-q').inputValue(), '', 'search reset');
    equal(await chip('all').getAttribute('aria-pressed'), 'true', 'filter reset');
    await waitText(pager(), 'ทั้งหมด 54 รายการ · หน้า 1 / 2');
    const values = {};
    for (const item of ['GLU', 'CHOL', 'CREA', 'HB', 'T001']) values[item] = await field(item).inputValue();
    equal(values, { GLU: 'G1', CHOL: 'C.H.O.L', CREA: 'Crea', HB: 'HGB', T001: '' }, 'proposed values');
    equal(await pillOf('CHOL').textContent(), 'แก้ไขแล้ว', 'proposal is an unsaved edit');
    equal(await footer().textContent(), 'ยังไม่บันทึก 3 รายการ', 'footer count');
    const shown = await card().locator('input[data-item]').evaluateAll((els) => els.map((e) => e.value).filter(Boolean));
    equal(shown.filter((v) => v === 'CHOL_T').length, 0, 'the second code for Cholesterol is not proposed');
    // Nothing left to match: an error toast, nothing changes.
    await card().locator('#map-auto').click();
    await H.toast('ไม่พบรายการที่ตรงกัน — กรอกรหัสของเครื่องในช่องของแต่ละรายการเอง');
    equal(await footer().textContent(), 'ยังไม่บันทึก 3 รายการ', 'footer count after a second run');
    await card().locator('#map-forget').click();
    equal(await footer().textContent(), 'ไม่มีการแก้ไขที่ยังไม่บันทึก', 'edits forgotten');
    equal(await field('CHOL').inputValue(), '', 'CHOL back to empty');
    check(!(await codesOf('chem1')).some((c) => c.our_code === 'CHOL'), 'auto-match stored nothing');
  });

  await test('saving: edits go in the order first made, typing back a stored value drops the edit', async () => {
    await openCard('chem1');
    await field('HB').fill('HGB');
    equal(await pillOf('HB').textContent(), 'แก้ไขแล้ว', 'edited pill');
    await field('GLU').fill('G2');
    await field('CREA').fill(' Crea ');
    await field('HB').fill('HGB ');
    equal(await footer().textContent(), 'ยังไม่บันทึก 3 รายการ', 'three edits');
    // GLU's stored code typed back: its edit is gone and the count drops.
    await field('GLU').fill('G1');
    equal(await footer().textContent(), 'ยังไม่บันทึก 2 รายการ', 'count after typing back');
    equal(await pillOf('GLU').textContent(), 'ผูกแล้ว', 'GLU pill after typing back');
    // An item without a mapping emptied again is no edit either.
    await field('T001').fill('Q');
    await field('T001').fill('');
    equal(await footer().textContent(), 'ยังไม่บันทึก 2 รายการ', 'count after emptying an unmapped item');
    const body = await saveAll();
    equal(body, { device: 'chem1', items: [{ our_code: 'HB', device_code: 'HGB' }, { our_code: 'CREA', device_code: 'Crea' }] }, 'map-items body');
    await H.toast('บันทึกการผูกรหัส 2 รายการแล้ว');
    await waitText(footer(), 'ไม่มีการแก้ไขที่ยังไม่บันทึก');
    const codes = await codesOf('chem1');
    const hgb = codes.find((c) => c.code === 'HGB');
    equal([hgb.status, hgb.our_code], ['mapped', 'HB'], 'HGB in the service');
    equal(storedMap().chem1, { Crea: 'CREA', G1: 'GLU', HGB: 'HB' }, 'code map in bridge.json');
    // A fresh page shows the stored mappings.
    await H.openPage('devices/chem1');
    await openCard('chem1');
    equal(await pillOf('HB').textContent(), 'ผูกแล้ว', 'HB after reload');
    equal(await field('HB').inputValue(), 'HGB', 'HB value after reload');
  });

  await test('a refused save keeps the edits; emptying a mapped item removes its mapping', async () => {
    await openCard('chem1');
    // HGB belongs to HB: the service refuses to bind it to a second item.
    await field('CHOL').fill('HGB');
    await saveAll();
    await H.toast('รหัสของเครื่อง HGB ถูกผูกกับรายการ HB อยู่แล้ว — หนึ่งรหัสของเครื่องผูกได้รายการเดียว');
    equal(await footer().textContent(), 'ยังไม่บันทึก 1 รายการ', 'edit kept after the refusal');
    check(await card().locator('#map-save').isEnabled(), 'save enabled again');
    await field('CHOL').fill('');
    equal(await footer().textContent(), 'ไม่มีการแก้ไขที่ยังไม่บันทึก', 'no edits');
    await field('GLU').fill('');
    equal(await pillOf('GLU').textContent(), 'จะยกเลิกผูก', 'unmapping pill');
    const body = await saveAll();
    equal(body, { device: 'chem1', items: [{ our_code: 'GLU', device_code: '' }] }, 'empty device code sent');
    await H.toast('บันทึกการผูกรหัส 1 รายการแล้ว');
    await waitText(pillOf('GLU'), 'ยังไม่ผูก');
    equal(storedMap().chem1, { Crea: 'CREA', HGB: 'HB' }, 'code map without GLU');
    const g1 = (await codesOf('chem1')).find((c) => c.code === 'G1');
    equal(g1.status, 'direct', 'G1 no longer mapped (its saved results make it direct)');
  });

  await test('a kept page beyond the last moves back to the last', async () => {
    await openCard('chem1');
    await chip('unmapped').click();
    await waitText(pager(), 'ทั้งหมด 52 รายการ · หน้า 1 / 2');
    await card().locator('#map-next').click();
    await waitText(pager(), 'ทั้งหมด 52 รายการ · หน้า 2 / 2');
    equal(await card().locator('tbody tr .code').allTextContents(), ['T049', 'T050'], 'last page');
    await field('T049').fill('D49');
    await field('T050').fill('D50');
    // While typing the rows stay; the filter applies again after saving.
    equal(await card().locator('tbody tr').count(), 2, 'rows stay while typing');
    equal(await chip('unmapped').textContent(), 'ยังไม่ผูก50', 'count follows the edits');
    await saveAll();
    await H.toast('บันทึกการผูกรหัส 2 รายการแล้ว');
    await waitText(pager(), 'ทั้งหมด 50 รายการ · หน้า 1 / 1');
    check(await card().locator('#map-prev').isDisabled() && await card().locator('#map-next').isDisabled(), 'both disabled on the only page');
    await chip('all').click();
  });

  await test('each device keeps its own view state while the page is open', async () => {
    await openCard('chem1');
    await card().locator('#map-q').fill('T04');
    await chip('unmapped').click();
    await field('T047').fill('D47');
    await openCard('cbc1');
    equal(await card().locator('#map-q').inputValue(), '', 'the other device starts afresh');
    equal(await footer().textContent(), 'ไม่มีการแก้ไขที่ยังไม่บันทึก', 'the other device has no edits');
    equal(await card().locator('.chip[data-view]').allTextContents(), ['รายการตรวจของร้าน 54', 'รหัสที่เครื่องส่งมา 0'], 'cbc1 chips');
    await card().locator('.chip[data-view=codes]').click();
    await H.page.waitForSelector('#mapping-card .box');
    equal(await card().locator('.box').textContent(), 'รหัสของเครื่องจะขึ้นที่นี่หลังเครื่องส่งผลครั้งแรก', 'no codes yet');
    await openCard('chem1');
    equal(await card().locator('#map-q').inputValue(), 'T04', 'search kept');
    equal(await chip('unmapped').getAttribute('aria-pressed'), 'true', 'filter kept');
    equal(await footer().textContent(), 'ยังไม่บันทึก 1 รายการ', 'edit kept');
    // Drawn afresh, the filter applies to the edited value too.
    equal(await chip('unmapped').textContent(), 'ยังไม่ผูก8', 'T047 counts as mapped');
    equal(await field('T047').count(), 0, 'T047 left the not-mapped list');
    await chip('all').click();
    equal(await field('T047').inputValue(), 'D47', 'edited value kept');
    equal(await pillOf('T047').textContent(), 'แก้ไขแล้ว', 'edited pill kept');
    await card().locator('#map-forget').click();
    await card().locator('#map-q').fill('');
    await card().locator('#map-next').click();
    await waitText(pager(), 'ทั้งหมด 54 รายการ · หน้า 2 / 2');
    await openCard('cbc1');
    equal(await card().locator('.chip[data-view=codes]').getAttribute('aria-pressed'), 'true', 'cbc1 keeps its code view');
    await openCard('chem1');
    equal(await pager().textContent(), 'ทั้งหมด 54 รายการ · หน้า 2 / 2', 'page kept');
  });

  await test('code view: pills, warning rows, item-name lookup, per-row save', async () => {
    await openCard('chem1');
    await card().locator('#map-show-codes').click();
    await H.page.waitForSelector('#mapping-card tr[data-code]');
    equal(await card().locator('.chip[data-view=codes]').getAttribute('aria-pressed'), 'true', 'code view chip');
    check(await card().locator('.note.orange').count() === 0, 'no orange note in the code view');
    const rows = await card().locator('tbody tr').evaluateAll((trs) => trs.map((tr) => [tr.dataset.code, tr.querySelector('.pill').textContent, tr.classList.contains('warn')]));
    equal(rows, [
      ['C.H.O.L', 'ยังไม่ผูก · ค้าง 1 ผล', true], ['CHOL_T', 'ยังไม่ผูก · ค้าง 1 ผล', true], ['XYZ9', 'ยังไม่ผูก · ค้าง 1 ผล', true],
      ['ALB', 'ยังไม่เคยเข้าระบบ', false],
      ['Crea', 'ผูกแล้ว', false], ['D49', 'ผูกแล้ว', false], ['D50', 'ผูกแล้ว', false], ['HGB', 'ผูกแล้ว', false],
      ['G1', 'รหัสตรงกัน', false], ['NA', 'รหัสตรงกัน', false],
    ], 'rows in the service\'s order with their pills');
    const na = card().locator('input[data-code="NA"]');
    equal([await na.inputValue(), await na.getAttribute('placeholder')], ['', 'ใช้รหัสเดียวกัน (NA)'], 'direct code field');
    const crea = card().locator('tr[data-code="Crea"]');
    equal(await crea.locator('input').inputValue(), 'CREA', 'mapped code field');
    equal(await crea.locator('.item-name').textContent(), 'Creatinine', 'item name looked up');
    const xyz = card().locator('tr[data-code="XYZ9"]');
    const save = xyz.locator('button');
    check(await save.isHidden(), 'save hidden while unchanged');
    await xyz.locator('input').fill('chol');
    equal(await xyz.locator('.item-name').textContent(), 'Cholesterol', 'name looked up without letter case');
    check(await save.isVisible(), 'save shown while the field differs');
    await xyz.locator('input').fill(' ');
    check(await save.isHidden(), 'save hidden when the trimmed field is back to the current value');
    await H.shoot('mapping-codes');
    await H.axe('mapping card, code view');
    await xyz.locator('input').fill(' CHOL ');
    const req = H.page.waitForRequest((q) => q.url().endsWith('/bridge/api/map'));
    await save.click();
    equal(JSON.parse((await req).postData()), { device: 'chem1', device_code: 'XYZ9', our_code: 'CHOL' }, 'map body');
    await H.toast('บันทึกการผูกรหัสแล้ว');
    await waitText(card().locator('tr[data-code="XYZ9"] .pill'), 'ผูกแล้ว');
    await H.page.waitForFunction(() => document.activeElement?.dataset.code === 'XYZ9');  // the keyboard stays on the row
    equal(storedMap().chem1.XYZ9, 'CHOL', 'stored');
    // Emptying a mapped code and saving removes it.
    const d50 = card().locator('tr[data-code="D50"]');
    await d50.locator('input').fill('');
    await d50.locator('button').click();
    await H.toast('บันทึกการผูกรหัสแล้ว');
    await waitFor('D50 to be gone', async () => (await card().locator('tr[data-code="D50"]').count()) === 0);
    check(!('D50' in storedMap().chem1), 'D50 removed from the code map');
  });

  await test('code view: adding a code by hand', async () => {
    await openCard('chem1');
    equal(await card().locator('.chip[data-view=codes]').getAttribute('aria-pressed'), 'true', 'code view kept');
    await card().locator('#map-add-code').fill('NEW1');
    await card().locator('#map-add').click();
    await H.toast('กรอกรหัสทั้งสองช่อง');
    await card().locator('#map-add-item').fill('x'.repeat(65));
    await card().locator('#map-add').click();
    await H.toast('รหัสไม่ถูกต้อง');
    equal(await card().locator('#map-add-code').inputValue(), 'NEW1', 'fields keep their values after a refusal');
    await card().locator('#map-add-item').fill(' T002 ');
    const req = H.page.waitForRequest((q) => q.url().endsWith('/bridge/api/map'));
    await card().locator('#map-add').click();
    equal(JSON.parse((await req).postData()), { device: 'chem1', device_code: 'NEW1', our_code: 'T002' }, 'trimmed body');
    await H.toast('บันทึกการผูกรหัสแล้ว');
    await H.page.waitForSelector('#mapping-card tr[data-code="NEW1"]');
    equal(await card().locator('tr[data-code="NEW1"] .pill').textContent(), 'ผูกแล้ว', 'new row');
    equal(await card().locator('tr[data-code="NEW1"] .item-name').textContent(), 'รายการทดสอบ 002', 'its item name');
    equal(await card().locator('tr[data-code="NEW1"] .time').textContent(), '', 'never seen');
    await card().locator('.chip[data-view=items]').click();
    await card().locator('#map-q').fill('T002');
    await waitText(pager(), 'ทั้งหมด 1 รายการ · หน้า 1 / 1');
    equal(await field('T002').inputValue(), 'NEW1', 'the item view shows it');
    await card().locator('#map-q').fill('');
  });

  await test('a card that cannot load says so under its title', async () => {
    await H.page.route('**/bridge/api/device-codes*', (route) => route.fulfill({ status: 500, body: 'no' }));
    await openCard('chem1');
    equal(await card().locator('h2').textContent(), 'ผูกรหัสการตรวจ', 'title');
    equal(await card().locator('.note.red').textContent(), 'โหลดไม่ได้: คำขอถูกปฏิเสธ (500)', 'failure line');
    await H.page.unroute('**/bridge/api/device-codes*');
  });

  await test('without the account keys the card opens on the code view with the amber note', async () => {
    await env.stopService();
    env.writeConfig({ ...JSON.parse(fs.readFileSync(path.join(env.dir, 'bridge.json'), 'utf8')), public_key: '', private_key: '' });
    await env.startService();
    await H.openPage('devices/chem1');
    await openCard('chem1');
    equal(await card().locator('.chip[data-view]').allTextContents(), ['รหัสที่เครื่องส่งมา 10'], 'only the codes chip');
    check(await card().locator('tr[data-code]').count() === 10, 'code rows');
    const amber = await card().locator('.note.amber').textContent();
    check(amber.startsWith('โหลดรายการตรวจของร้านไม่ได้: ') && amber.includes('บัญชีร้าน (คีย์)'), 'amber note: ' + amber);
    equal(await card().locator('.note.amber a').getAttribute('href'), '#account', 'link to the account view');
    check(await card().locator('#map-add').isVisible(), 'codes can still be typed');
    await H.shoot('mapping-no-catalogue');
    await H.axe('mapping card without a catalogue');
  });

  await test('no script error; the catalogue was asked for once per page', async () => {
    equal(H.pageErrors, [], 'script errors');
    // Three pages were opened (first, the reload after saving, the restart without keys).
    equal(H.countOf('/bridge/api/catalog'), 3, 'catalogue requests');
  });
}

await H.run(async () => {
  const fixture = JSON.parse(fs.readFileSync(H.args.fixture, 'utf8'));
  fixture.catalog.push(...extra);
  env.opts.fixture = path.join(env.dir, 'fixture-mapping.json');
  fs.writeFileSync(env.opts.fixture, JSON.stringify(fixture));
  const cfg = config(KEYS);
  cfg.devices[0].port = await freePort();
  env.writeConfig(cfg);
  seed();
}, tests);
