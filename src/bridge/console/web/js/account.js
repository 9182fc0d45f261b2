// The account view: the clinic's keys, the enable switch, save with the login test, the connection
// test, and the signers card below the keys.

const ACCOUNT_TEXT = {
  title: 'บัญชีร้าน (คีย์)',
  subtitle: 'โปรแกรมใช้คีย์เหล่านี้ส่งผลตรวจเข้าคิวของคลินิกผ่าน Tavo API',
  keysTitle: 'คีย์เชื่อมต่อ Tavo API',
  running: 'เปิดใช้งานอยู่',
  off: 'ปิดอยู่',
  where: 'หาคีย์ได้ในระบบคลาวด์ของคลินิก ที่หน้า ตั้งค่าคลินิก → คีย์สำหรับเชื่อมต่อ (Public key และ Private key)',
  publicKey: 'Public key',
  privateKey: 'Private key',
  storedPlaceholder: 'บันทึกคีย์ไว้แล้ว — วางคีย์ใหม่เฉพาะเมื่อต้องการเปลี่ยน',
  pastePlaceholder: 'วาง Private key ของคลินิกที่นี่',
  show: 'แสดง',
  hide: 'ซ่อน',
  counted: (n) => 'วางแล้ว ' + n + ' ตัวอักษร (ไม่นับช่องว่าง)',
  stored: 'Private key บันทึกไว้แล้ว',
  storedHint: 'โปรแกรมไม่แสดงคีย์กลับมาเพื่อความปลอดภัย ถ้าไม่ต้องการเปลี่ยนคีย์ เว้นช่อง Private key ว่างไว้ได้เลย',
  noKeyHint: 'Private key มักลงท้ายด้วยเครื่องหมาย "=" คัดลอกมาให้ครบทุกตัวอักษร',
  enabled: 'เปิดใช้งานการเชื่อมเครื่องตรวจ',
  more: 'ตัวเลือกเพิ่มเติม',
  bearer: 'OAuth bearer',
  bearerHint: 'กรอกเฉพาะเมื่อการทดสอบแจ้งว่า "Invalid token." เท่านั้น นอกนั้นเว้นว่างไว้',
  save: 'บันทึก',
  saving: 'กำลังบันทึกและทดสอบคีย์…',
  test: 'ทดสอบการเชื่อมต่อ',
  testing: 'กำลังทดสอบ…',
  savesTests: 'กดบันทึกแล้วโปรแกรมจะทดสอบคีย์กับ Tavo API ให้ทันที',
  keyOk: 'คีย์ใช้ได้',
  keyOkText: 'บันทึกแล้ว และเชื่อมต่อ Tavo API ของคลินิกได้',
  unreachable: 'บันทึกคีย์แล้ว แต่ติดต่อระบบคลาวด์ไม่ได้',
  unreachableAdvice: 'ตรวจการเชื่อมต่ออินเทอร์เน็ตของเครื่องนี้ แล้วกด "ทดสอบการเชื่อมต่อ" อีกครั้ง',
  refused: 'บันทึกแล้ว แต่คีย์นี้เชื่อมต่อไม่ได้',
  refusedAdvice: 'คัดลอกคีย์ทั้งสองมาวางใหม่ ระวังอย่าให้ตัวอักษรตัวท้าย (มักเป็น "=") หายไป กด "แสดง" เพื่อตรวจดูคีย์ที่วาง',
  loadFailed: 'โหลดไม่ได้: ',
};

const SIGNERS_TEXT = {
  title: 'ช่องที่ลงให้พร้อมผลจากเครื่อง',
  loading: 'กำลังโหลด…',
  explainCols: ['ช่องในหน้าลงผลตรวจ', 'โปรแกรมลงให้อย่างไร'],
  explain: [
    ['ค่าผลตรวจ', 'ลงเฉพาะช่องที่ยังว่าง ไม่เขียนทับผลที่มีอยู่แล้ว'],
    ['หน่วย', 'หน่วยที่เครื่องส่งมา ถ้าเครื่องไม่ส่ง ใช้หน่วยของรายการตรวจ'],
    ['ธงสูง/ต่ำ', 'H / L / N ตามที่เครื่องส่งมา'],
    ['ค่าอ้างอิงและคำแนะนำ', 'ตามตัวเลือก "ค่าอ้างอิง" ด้านล่าง'],
    ['ผู้วิเคราะห์และผู้ตรวจสอบ (Lab)', 'ลงหลังบันทึกผลของคิวแล้ว ตามที่เลือกด้านล่าง'],
    ['ผู้วิเคราะห์และผู้ตรวจสอบ (X-ray)', 'ลงเมื่อเครื่อง X-ray ดึงคิวไปจากรายชื่อ เฉพาะช่องที่ยังว่าง'],
  ],
  noUsers: 'ดึงรายชื่อผู้ใช้ของร้านไม่ได้: ',
  range: 'ค่าอ้างอิง',
  ranges: [
    ['', 'ของร้าน และใช้ของเครื่องสำหรับรายการที่ร้านยังไม่ได้ตั้ง (แนะนำ)'],
    ['device', 'ของเครื่องเสมอ'],
    ['system', 'ของร้านเท่านั้น'],
  ],
  lab: 'Lab',
  xray: 'X-ray',
  analyst: 'ผู้วิเคราะห์',
  inspector: 'ผู้ตรวจสอบ',
  labAnalyst: 'ผู้วิเคราะห์ (Lab)',
  labInspector: 'ผู้ตรวจสอบ (Lab)',
  xrayAnalyst: 'ผู้วิเคราะห์ (X-ray)',
  xrayInspector: 'ผู้ตรวจสอบ (X-ray)',
  analystHint: 'ชื่อที่ลงเป็นผู้วิเคราะห์ของผลที่โปรแกรมส่งเข้าระบบ',
  inspectorHint: 'ถ้าเลือกชื่อผู้ใช้ ผลจะมีผู้ตรวจสอบทันทีโดยไม่มีใครตรวจทาน',
  xrayAnalystHint: 'ชื่อที่ลงเป็นผู้วิเคราะห์ของคิว X-ray ที่เครื่องดึงไป',
  xrayOff: 'ตัวเลือกของ X-ray จะมีผลเมื่อเปิดการเชื่อมเครื่อง X-ray แล้ว',
  none: 'ไม่ลงชื่อ',
  noneInspector: 'ไม่ลงชื่อ — ให้ผู้ตรวจสอบยืนยันในระบบคลาวด์ (แนะนำ)',
  fromDeviceWide: 'ตามชื่อที่เครื่องส่งมา (ผูกชื่อด้านล่าง)',
  fromDevice: 'ตามชื่อที่เครื่องส่งมา',
  clinicWide: 'ตามค่ากลางของร้าน',
  medTech: ' (นักเทคนิคการแพทย์)',
  unknownUser: (id) => 'ผู้ใช้รหัส ' + id,
  perDevice: 'แยกตามเครื่อง',
  deviceCols: ['เครื่อง', 'ผู้วิเคราะห์', 'ผู้ตรวจสอบ'],
  noDevices: 'ยังไม่มีเครื่องตรวจ',
  operators: 'ผูกชื่อจากเครื่อง',
  operatorsHint: 'เมื่อเลือก "ตามชื่อที่เครื่องส่งมา" โปรแกรมจะแปลงรหัสผู้ใช้ที่เครื่องส่งมาเป็นผู้ใช้ของร้าน: รหัสผู้ทำ (operator) เป็นผู้วิเคราะห์ และรหัสผู้ตรวจ (verifier) เป็นผู้ตรวจสอบ รหัสที่ยังไม่ผูกหรือเครื่องไม่ได้ส่งมา จะไม่ลงชื่อ',
  opCols: ['รหัสจากเครื่อง', 'เครื่อง', 'ส่งมาล่าสุด', 'ผู้ใช้ของร้าน'],
  addedByHand: 'เพิ่มเอง',
  unmapped: 'ยังไม่ผูก — ไม่ลงชื่อ',
  noOperators: 'ยังไม่มีรหัสผู้ใช้ที่เครื่องส่งมาใน 30 วันล่าสุด',
  newCode: 'เพิ่มรหัสเอง',
  add: 'เพิ่ม',
  duplicate: 'มีรหัสนี้อยู่แล้ว',
  userOf: (code) => 'ผู้ใช้ของรหัส ' + code,
  save: 'บันทึก',
  saving: 'กำลังบันทึก…',
  confirmUnmapped: 'มีช่องที่เลือก "ตามชื่อที่เครื่องส่งมา" แต่ยังไม่ได้ผูกรหัสใดกับผู้ใช้ของร้าน\nผลจะยังไม่มีชื่อผู้ลงจนกว่าจะผูกชื่อ\n\nบันทึกต่อหรือไม่?',
};

const FROM_DEVICE = -1;
const CLINIC_WIDE = -2;

// The answer of the last account save that tested the keys; shown until the next save.
let accountKept = null;

views.account = {
  async enter(gen) {
    refreshNav();
    await drawAccount(gen);
  },
};

// Fields where a browser must neither suggest, correct nor fill anything.
function keyFieldProps(id, extra) {
  return {
    type: 'text', id, autocomplete: 'off', autocapitalize: 'off', autocorrect: 'off', spellcheck: 'false',
    'data-1p-ignore': 'true', 'data-lpignore': 'true', 'data-bwignore': 'true', 'data-form-type': 'other', ...extra,
  };
}

async function drawAccount(gen, focusId) {
  const T = ACCOUNT_TEXT;
  let state;
  try {
    state = await get('state');
  } catch (e) {
    show(gen, header(T.title, T.subtitle),
      h('section', { class: 'card', 'aria-labelledby': 'acc-title' }, h('h2', { id: 'acc-title' }, T.keysTitle),
        note('red', h('span', { class: 'text' }, T.loadFailed + e.message))));
    return;
  }
  if (!current(gen)) return;
  const cfg = state.config || {};
  const st = state.status || {};
  const redraw = (id) => drawAccount(gen, id).catch((e) => toast(SHELL_TEXT.unreachable + e.message, true));

  const publicKey = h('input', keyFieldProps('acc-public', { value: cfg.public_key || '' }));
  const privateKey = h('input', keyFieldProps('acc-private', {
    class: 'masked', value: '', placeholder: cfg.has_private_key ? T.storedPlaceholder : T.pastePlaceholder,
    'aria-describedby': 'acc-count acc-private-note',
  }));
  const count = h('div', { class: 'muted small-line', id: 'acc-count', 'aria-live': 'polite' });
  privateKey.addEventListener('input', () => {
    const n = privateKey.value.replace(/\s/g, '').length;
    count.textContent = privateKey.value ? T.counted(n) : '';
  });
  const reveal = h('button', { type: 'button', id: 'acc-reveal', 'aria-controls': 'acc-private' }, T.show);
  reveal.addEventListener('click', () => {
    const shown = privateKey.classList.toggle('masked') === false;
    reveal.textContent = shown ? T.hide : T.show;
  });
  const privateNote = cfg.has_private_key
    ? h('div', { id: 'acc-private-note', class: 'box green', role: 'status' },
      h('strong', {}, T.stored), ' (' + (cfg.private_key_hint || '') + ') ', T.storedHint)
    : h('div', { id: 'acc-private-note', class: 'muted small-line' }, T.noKeyHint);

  const enabled = h('input', { type: 'checkbox', id: 'acc-enabled', checked: !!cfg.enabled });
  const bearer = h('input', keyFieldProps('acc-bearer', { value: cfg.oauth_bearer || '', 'aria-describedby': 'acc-bearer-hint' }));
  const more = h('details', { id: 'acc-more' }, h('summary', {}, T.more),
    h('div', { class: 'field' }, h('label', { for: 'acc-bearer' }, T.bearer), bearer,
      h('div', { class: 'muted small-line', id: 'acc-bearer-hint' }, T.bearerHint)));

  const save = h('button', { type: 'button', class: 'primary', id: 'acc-save' }, T.save);
  const test = h('button', { type: 'button', id: 'acc-test' }, T.test);
  save.addEventListener('click', async () => {
    save.disabled = true;
    test.disabled = true;
    save.textContent = T.saving;
    const answer = await act('account', {
      enabled: enabled.checked, public_key: publicKey.value, private_key: privateKey.value, oauth_bearer: bearer.value,
    });
    if (answer && answer.status === true) {
      forgetCatalogue();
      accountKept = answer.tested === true ? answer : null;
      refreshNav();  // the sidebar's key and bridge state changed with this save
      redraw('acc-save');
      return;
    }
    save.disabled = false;
    test.disabled = false;
    save.textContent = T.save;
  });
  test.addEventListener('click', async () => {
    test.disabled = true;
    test.textContent = T.testing;
    await act('test', {});
    test.disabled = false;
    test.textContent = T.test;
  });

  const keyCard = h('section', { class: 'card', 'aria-labelledby': 'acc-title' },
    h('div', { class: 'card-head' }, h('h2', { id: 'acc-title' }, T.keysTitle),
      st.running ? h('span', { class: 'pill green' }, T.running) : h('span', { class: 'pill gray' }, T.off)),
    h('p', { class: 'muted' }, T.where),
    h('div', { class: 'form' },
      h('div', { class: 'field' }, h('label', { for: 'acc-public' }, T.publicKey), publicKey),
      h('div', { class: 'field' }, h('label', { for: 'acc-private' }, T.privateKey),
        h('div', { class: 'with-button' }, privateKey, reveal), count),
      privateNote,
      h('label', { class: 'check', for: 'acc-enabled' }, enabled, T.enabled),
      more),
    h('div', { class: 'row', style: 'margin-top: 12px' }, save, test),
    h('p', { class: 'muted small-line', style: 'margin-top: 8px' }, T.savesTests),
    keptNote(accountKept),
    st.last_error ? note('red', h('span', { class: 'text', id: 'acc-last-error' }, st.last_error)) : null);

  const signers = cfg.has_private_key
    ? h('section', { class: 'card', id: 'signers', 'aria-labelledby': 'signers-title' },
      h('h2', { id: 'signers-title' }, SIGNERS_TEXT.title), h('p', { class: 'muted' }, SIGNERS_TEXT.loading))
    : null;
  if (!show(gen, header(T.title, T.subtitle), keyCard, signers)) return;
  if (focusId) mainEl.querySelector('#' + focusId)?.focus();
  if (signers) await loadSigners(gen, signers);
}

// The kept answer of the last save that tested the keys.
function keptNote(a) {
  const T = ACCOUNT_TEXT;
  if (!a) return null;
  if (a.key_ok) {
    return note('green', h('span', { class: 'text', id: 'acc-kept' },
      h('strong', {}, T.keyOk), ' — ', T.keyOkText, a.note ? ' · ' + a.note : ''));
  }
  if (a.unreachable) {
    return note('red', h('span', { class: 'text', id: 'acc-kept' },
      h('strong', {}, T.unreachable), a.key_error ? ' (' + a.key_error + ')' : '', ' — ', T.unreachableAdvice));
  }
  return note('red', h('span', { class: 'text', id: 'acc-kept' },
    h('strong', {}, T.refused), a.key_error ? ' (' + a.key_error + ')' : '', ' — ', T.refusedAdvice));
}

// ---- Signers ----

// Loads the signer choices into box (the signers card) and draws them.
async function loadSigners(gen, box) {
  let a;
  try {
    a = await get('result-options');
  } catch (e) {
    if (!current(gen)) return;
    box.replaceChildren(h('h2', { id: 'signers-title' }, SIGNERS_TEXT.title),
      note('red', h('span', { class: 'text' }, ACCOUNT_TEXT.loadFailed + e.message)));
    return;
  }
  if (!current(gen)) return;
  const o = a.options || {};
  const per = {};
  for (const d of a.devices || []) {
    const p = (o.per_device || {})[d.id];
    per[d.id] = p ? { analyst_id: p.analyst_id, inspector_id: p.inspector_id } : { analyst_id: CLINIC_WIDE, inspector_id: CLINIC_WIDE };
  }
  // The form as the operator edits it; drawn again from here after each change of its shape.
  const form = {
    range: o.range || '',
    analyst_id: o.analyst_id || 0,
    inspector_id: o.inspector_id || 0,
    xray_analyst_id: o.xray_analyst_id || 0,
    xray_inspector_id: o.xray_inspector_id || 0,
    per,
    operators: (a.operators || []).map((op) => ({ ...op })),
  };
  // Names the stored settings carry, for ids the staff list does not hold (or could not be fetched).
  const known = new Map();
  const remember = (id, name) => { if (id > 0 && name && !known.has(id)) known.set(id, name); };
  remember(o.analyst_id, o.analyst_name);
  remember(o.inspector_id, o.inspector_name);
  remember(o.xray_analyst_id, o.xray_analyst_name);
  remember(o.xray_inspector_id, o.xray_inspector_name);
  for (const p of Object.values(o.per_device || {})) { remember(p.analyst_id, p.analyst_name); remember(p.inspector_id, p.inspector_name); }
  for (const op of a.operators || []) remember(op.user_id, op.user_name);
  drawSigners(gen, box, a, form, known);
}

function drawSigners(gen, box, a, form, known, focusId) {
  if (!current(gen)) return;
  const T = SIGNERS_TEXT;
  const users = a.users || [];
  const userOptions = (selected) => {
    const opts = users.map((u) => [u.id, u.name + (u.med_tech ? T.medTech : '')]);
    // A stored user the list does not hold stays choosable, so saving does not change it unseen.
    if (selected > 0 && !users.some((u) => u.id === selected)) opts.push([selected, known.get(selected) || T.unknownUser(selected)]);
    return opts;
  };
  const choice = (id, label, first, selected, onChange) => {
    const sel = h('select', { id, 'aria-label': label },
      [...first, ...userOptions(selected)].map(([v, text]) => h('option', { value: String(v) }, text)));
    sel.value = String(selected);
    sel.addEventListener('change', () => onChange(Number(sel.value)));
    return sel;
  };
  const hint = (text) => h('div', { class: 'muted small-line' }, text);
  const slot = (id, label, first, key, hintText) => h('div', { class: 'field' },
    h('label', { for: id }, label),
    choice(id, label, first, form[key], (v) => { form[key] = v; }),
    hintText ? hint(hintText) : null);

  const explain = h('div', { class: 'table-wrap' }, h('table', { class: 'explain' },
    h('thead', {}, h('tr', {}, T.explainCols.map((c) => h('th', { scope: 'col' }, c)))),
    h('tbody', {}, T.explain.map(([what, how]) => h('tr', {}, h('th', { scope: 'row' }, what), h('td', {}, how))))));

  const range = h('select', { id: 'sg-range' }, T.ranges.map(([v, text]) => h('option', { value: v }, text)));
  range.value = form.range;
  range.addEventListener('change', () => { form.range = range.value; });

  const labFirst = [[0, T.none], [FROM_DEVICE, T.fromDeviceWide]];
  const labInspectorFirst = [[0, T.noneInspector], [FROM_DEVICE, T.fromDeviceWide]];
  const lab = h('fieldset', { class: 'group' }, h('legend', {}, T.lab),
    h('div', { class: 'grid2' },
      slot('sg-analyst', T.labAnalyst, labFirst, 'analyst_id', T.analystHint),
      slot('sg-inspector', T.labInspector, labInspectorFirst, 'inspector_id', T.inspectorHint)));
  const xray = h('fieldset', { class: 'group' }, h('legend', {}, T.xray),
    h('div', { class: 'grid2' },
      slot('sg-xray-analyst', T.xrayAnalyst, [[0, T.none]], 'xray_analyst_id', T.xrayAnalystHint),
      slot('sg-xray-inspector', T.xrayInspector, [[0, T.noneInspector]], 'xray_inspector_id', T.inspectorHint)),
    a.xray_enabled ? null : hint(T.xrayOff));

  // Per device.
  const devices = a.devices || [];
  const deviceFirst = [[CLINIC_WIDE, T.clinicWide], [0, T.none], [FROM_DEVICE, T.fromDevice]];
  const perDevice = h('div', {}, h('h3', {}, T.perDevice),
    devices.length === 0 ? h('p', { class: 'muted' }, T.noDevices) : h('div', { class: 'table-wrap' }, h('table', { id: 'sg-devices' },
      h('thead', {}, h('tr', {}, T.deviceCols.map((c) => h('th', { scope: 'col' }, c)))),
      h('tbody', {}, devices.map((d, i) => {
        const p = form.per[d.id];
        const name = deviceName(d);
        return h('tr', { 'data-device': d.id },
          h('td', {}, h('div', {}, name), name !== d.id ? h('div', { class: 'line2' }, d.id) : null),
          h('td', {}, choice('sg-dev-a-' + i, T.analyst + ' · ' + name, deviceFirst, p.analyst_id, (v) => { p.analyst_id = v; })),
          h('td', {}, choice('sg-dev-i-' + i, T.inspector + ' · ' + name, deviceFirst, p.inspector_id, (v) => { p.inspector_id = v; })));
      })))));

  // Operator mapping.
  const redrawForm = (id) => drawSigners(gen, box, a, form, known, id);
  const newCode = h('input', { type: 'text', id: 'sg-new-code', maxlength: '64', autocomplete: 'off', spellcheck: 'false' });
  const addCode = () => {
    const code = newCode.value.trim();
    if (!code) return;
    const key = code.toLowerCase();
    if (form.operators.some((op) => op.code.trim().toLowerCase() === key)) {
      toast(T.duplicate, true);
      return;
    }
    form.operators.push({ code, user_id: 0, user_name: '', devices: '', last_seen: '' });
    redrawForm('sg-new-code');
  };
  newCode.addEventListener('keydown', (e) => { if (e.key === 'Enter') { e.preventDefault(); addCode(); } });
  const operators = h('div', {}, h('h3', {}, T.operators), h('p', { class: 'muted small-line' }, T.operatorsHint),
    form.operators.length === 0 ? h('p', { class: 'muted' }, T.noOperators) : h('div', { class: 'table-wrap' }, h('table', { id: 'sg-operators' },
      h('thead', {}, h('tr', {}, T.opCols.map((c) => h('th', { scope: 'col' }, c)))),
      h('tbody', {}, form.operators.map((op, i) => h('tr', { 'data-code': op.code },
        h('td', {}, op.code),
        h('td', {}, op.devices || '—'),
        h('td', { class: 'time' }, op.last_seen ? showTime(op.last_seen) : T.addedByHand),
        h('td', {}, choice('sg-op-' + i, T.userOf(op.code), [[0, T.unmapped]], op.user_id, (v) => { op.user_id = v; }))))))),
    h('div', { class: 'row', style: 'align-items: flex-end; margin-top: 10px' },
      h('div', { class: 'field' }, h('label', { for: 'sg-new-code' }, T.newCode), newCode),
      h('button', { type: 'button', id: 'sg-add', on: { click: addCode } }, T.add)));

  const save = h('button', { type: 'button', class: 'primary', id: 'sg-save' }, T.save);
  save.addEventListener('click', async () => {
    const body = signerBody(form);
    const lab = [form.analyst_id, form.inspector_id, ...Object.values(form.per).flatMap((p) => [p.analyst_id, p.inspector_id])];
    if (lab.includes(FROM_DEVICE) && Object.keys(body.operators).length === 0 && !confirm(T.confirmUnmapped)) return;
    save.disabled = true;
    save.textContent = T.saving;
    const answer = await act('result-options/save', body, () => loadSigners(gen, box).then(() => mainEl.querySelector('#sg-save')?.focus()));
    if (!answer || answer.status !== true) {
      save.disabled = false;
      save.textContent = T.save;
    }
  });

  box.replaceChildren(...[
    h('h2', { id: 'signers-title' }, T.title),
    explain,
    a.error ? note('amber', h('span', { class: 'text' }, T.noUsers + a.error)) : null,
    h('div', { class: 'field narrow', style: 'margin: 14px 0' }, h('label', { for: 'sg-range' }, T.range), range),
    lab, xray, perDevice, operators,
    h('div', { class: 'row', style: 'margin-top: 16px' }, save)].filter(Boolean));
  if (focusId) box.querySelector('#' + focusId)?.focus();
}

// The body of result-options/save: per-device entries only where a choice differs from the
// clinic-wide one, operators only where a user is chosen.
function signerBody(form) {
  const perDevice = {};
  for (const [id, p] of Object.entries(form.per)) {
    if (p.analyst_id !== CLINIC_WIDE || p.inspector_id !== CLINIC_WIDE) perDevice[id] = { analyst_id: p.analyst_id, inspector_id: p.inspector_id };
  }
  const operators = {};
  for (const op of form.operators) {
    if (op.user_id !== 0) operators[op.code] = { user_id: op.user_id };
  }
  return {
    range: form.range,
    analyst_id: form.analyst_id,
    inspector_id: form.inspector_id,
    xray_analyst_id: form.xray_analyst_id,
    xray_inspector_id: form.xray_inspector_id,
    per_device: perDevice,
    operators,
  };
}
