// The X-ray view: worklist settings, live state, the modalities that asked, and today's items.
// Refreshes every 8 s, except while a field or list box has the focus; settings being edited
// survive the refresh until they are saved or the view is left.

const XRAY_TEXT = {
  title: 'เครื่อง X-ray',
  subtitle: 'เครื่อง X-ray ถามรายชื่อคนไข้ที่รอถ่ายจากโปรแกรมนี้ เจ้าหน้าที่จึงเลือกชื่อที่เครื่องได้เลย ไม่ต้องพิมพ์ชื่อและ HN เอง',
  settings: 'ตั้งค่าการเชื่อมเครื่อง X-ray',
  bridgeOff: 'ต้องเปิดใช้งานที่หน้าบัญชีร้านก่อน',
  off: 'ปิดอยู่',
  starting: 'กำลังเริ่ม',
  error: 'มีปัญหา',
  listening: 'พร้อมให้เครื่องมาถาม',
  enabled: 'เปิดให้เครื่อง X-ray มาถามรายชื่อคนไข้',
  port: 'พอร์ต (1024–65535)',
  ae: 'AE Title ของโปรแกรม (ไม่เกิน 16 ตัวอักษร)',
  encoding: 'เครื่อง X-ray แสดงชื่อภาษาไทยได้ไหม',
  encodings: [['utf-8', 'ได้ (UTF-8)'], ['tis-620', 'ได้ (TIS-620)'], ['ascii', 'ไม่ได้ — ส่งชื่ออังกฤษ / HN']],
  modality: 'ชนิดเครื่อง (ใช้เมื่อรายการตรวจไม่ได้ระบุ)',
  modalities: [
    ['DX', 'DX — เอกซเรย์ดิจิทัล'],
    ['CR', 'CR — เอกซเรย์แบบแผ่นรับภาพ'],
    ['US', 'US — อัลตราซาวด์'],
    ['CT', 'CT — เอกซเรย์คอมพิวเตอร์'],
    ['MR', 'MR — เอ็มอาร์ไอ'],
    ['MG', 'MG — เอกซเรย์เต้านม'],
    ['XA', 'XA — เอกซเรย์หลอดเลือด'],
    ['OT', 'OT — อื่น ๆ'],
  ],
  save: 'บันทึก',
  saving: 'กำลังบันทึก…',
  setOn: 'ตั้งที่เครื่อง X-ray (เมนู Worklist / MWL / RIS)',
  ip: 'IP ',
  or: ' หรือ ',
  portIs: 'พอร์ต ',
  aeIs: 'AE Title ',
  pacs: 'ภาพยังส่งเข้า PACS ของคลินิกตามเดิม และเปิดดูจากระบบคลาวด์ได้ด้วยเลข Accession เดียวกัน',
  asked: 'เครื่องที่เคยมาถาม',
  askedCols: ['AE Title ของเครื่อง', 'ถามล่าสุด', 'จำนวนครั้ง', 'รายการที่ได้รับ'],
  waiting: 'รอถ่ายตอนนี้',
  picked: 'เครื่องดึงไปแล้ว',
  done: 'ถ่ายแล้ววันนี้',
  lastAsked: 'เครื่องมาถามล่าสุด',
  noneAsked: 'ยังไม่มีเครื่องมาถาม',
  items: 'รายชื่อ X-ray วันนี้',
  itemsNote: 'โปรแกรมดึงรายชื่อใหม่จากระบบคลาวด์ทุก 30 วินาที',
  itemCols: ['เวลาสั่ง', 'คนไข้', 'รายการ', 'Accession', 'สถานะ'],
  hn: 'HN ',
  queue: ' · คิว ',
  pillDone: 'ถ่ายแล้ว',
  pillQueried: 'เครื่องดึงไปแล้ว',
  pillWaiting: 'รอถ่าย',
  noItems: 'วันนี้ยังไม่มีรายการ X-ray',
  enableFirst: 'ต้องเปิดการเชื่อมเครื่อง X-ray (และเปิดใช้งานที่หน้าบัญชีร้าน) ก่อน จึงจะเห็นรายชื่อ',
  onlyWaiting: 'เครื่อง X-ray เห็นเฉพาะรายการที่รอถ่าย',
};

// Settings typed but not saved yet: { enabled, port, ae_title, encoding, modality } or null.
let xrayDraft = null;
let xraySaving = false;  // a save is on its way: the refresh waits for its own redraw

views.xray = {
  async enter(gen) {
    xrayDraft = null;
    await drawXray(gen);
    poll(gen, () => drawXray(gen), 8000, () => xraySaving || fieldFocused(true));
  },
};

// The settings pill: [colour, label].
function xrayPill(a) {
  const T = XRAY_TEXT;
  if (!a.bridge_enabled) return ['gray', T.bridgeOff];
  if (!(a.config && a.config.enabled)) return ['gray', T.off];
  if (!a.running) return ['gray', T.starting];
  if (a.state === 'error') return ['red', T.error];
  if (a.state === 'listening') return ['green', T.listening];
  return ['gray', T.starting];
}

// "HHMMSS" (or "HHMM") as HH:MM.
function orderedTime(t) {
  return t && t.length >= 4 ? t.slice(0, 2) + ':' + t.slice(2, 4) : (t || '');
}

async function drawXray(gen, focusId) {
  const T = XRAY_TEXT;
  const a = await get('xray');
  if (!current(gen)) return;
  const cfg = a.config || {};
  const items = a.items || [];
  const queries = [...(a.queries || [])].sort((x, y) => (y.last || '').localeCompare(x.last || ''));
  const keepFocus = focusId || (mainEl.contains(document.activeElement) ? document.activeElement.id : '');
  const redraw = (id) => drawXray(gen, id).catch((e) => toast(SHELL_TEXT.unreachable + e.message, true));

  // Settings card.
  const values = xrayDraft || { enabled: !!cfg.enabled, port: String(cfg.port ?? ''), ae_title: cfg.ae_title || '', encoding: cfg.encoding || 'utf-8', modality: cfg.modality || 'DX' };
  const enabled = h('input', { type: 'checkbox', id: 'xray-enabled', checked: values.enabled });
  const port = h('input', { type: 'number', id: 'xray-port', min: '1024', max: '65535', inputmode: 'numeric', value: values.port });
  const ae = h('input', { type: 'text', id: 'xray-ae', maxlength: '16', autocomplete: 'off', spellcheck: 'false', value: values.ae_title });
  const encodings = T.encodings.some(([v]) => v === values.encoding) ? T.encodings : [...T.encodings, [values.encoding, values.encoding]];
  const encoding = h('select', { id: 'xray-encoding' }, encodings.map(([v, label]) => h('option', { value: v }, label)));
  encoding.value = values.encoding;
  const modalities = T.modalities.some(([v]) => v === values.modality) ? T.modalities : [...T.modalities, [values.modality, values.modality]];
  const modality = h('select', { id: 'xray-modality' }, modalities.map(([v, label]) => h('option', { value: v }, label)));
  modality.value = values.modality;
  const takeDraft = () => {
    xrayDraft = { enabled: enabled.checked, port: port.value, ae_title: ae.value, encoding: encoding.value, modality: modality.value };
  };
  for (const el of [enabled, port, ae, encoding, modality]) {
    el.addEventListener('input', takeDraft);
    el.addEventListener('change', takeDraft);
  }
  const save = h('button', { type: 'button', class: 'primary', id: 'xray-save' }, T.save);
  save.addEventListener('click', async () => {
    const n = Number(port.value);
    save.disabled = true;
    save.textContent = T.saving;
    xraySaving = true;
    const answer = await act('xray/save', {
      enabled: enabled.checked, port: Number.isFinite(n) ? Math.trunc(n) : 0, ae_title: ae.value, encoding: encoding.value, modality: modality.value,
    }, () => { xrayDraft = null; redraw('xray-save'); });
    xraySaving = false;
    if (!answer || answer.status !== true) {
      save.disabled = false;
      save.textContent = T.save;
    }
  });
  const [colour, label] = xrayPill(a);
  const settings = h('section', { class: 'card', 'aria-labelledby': 'xray-settings-title' },
    h('div', { class: 'card-head' }, h('h2', { id: 'xray-settings-title' }, T.settings), h('span', { class: 'pill ' + colour, id: 'xray-pill' }, label)),
    a.state === 'error' ? note('red', h('span', { class: 'text' }, a.detail || '')) : null,
    h('label', { class: 'check', for: 'xray-enabled' }, enabled, T.enabled),
    h('div', { class: 'grid2' },
      h('div', { class: 'field' }, h('label', { for: 'xray-port' }, T.port), port),
      h('div', { class: 'field' }, h('label', { for: 'xray-ae' }, T.ae), ae),
      h('div', { class: 'field' }, h('label', { for: 'xray-encoding' }, T.encoding), encoding),
      h('div', { class: 'field' }, h('label', { for: 'xray-modality' }, T.modality), modality)),
    h('div', { class: 'row', style: 'margin-top: 12px' }, save),
    h('div', { class: 'box green', id: 'xray-set-on' }, h('strong', {}, T.setOn),
      h('ul', { class: 'plain' },
        h('li', {}, T.ip + ((a.local_ips || []).join(T.or) || '—')),
        h('li', {}, T.portIs + (cfg.port ?? '')),
        h('li', {}, T.aeIs + (cfg.ae_title || '')))),
    h('p', { class: 'muted small-line' }, T.pacs),
    queries.length === 0 ? null : h('div', {}, h('h3', {}, T.asked), h('div', { class: 'table-wrap' }, h('table', { id: 'xray-queries' },
      h('thead', {}, h('tr', {}, T.askedCols.map((c, i) => h('th', { scope: 'col', class: i >= 2 ? 'num' : null }, c)))),
      h('tbody', {}, queries.map((q) => h('tr', {},
        h('td', {}, q.ae), h('td', { class: 'time' }, showTime(q.last)),
        h('td', { class: 'num' }, String(q.count || 0)), h('td', { class: 'num' }, String(q.matched || 0)))))))));

  // Tiles.
  const open = items.filter((it) => !it.done);
  const last = queries.length ? queries[0].last : '';
  const tiles = h('div', { class: 'tiles' },
    tile(T.waiting, String(open.length)),
    tile(T.picked, String(open.filter((it) => it.queried).length)),
    tile(T.done, String(items.length - open.length)),
    tile(T.lastAsked, last ? showTime(last) : '—', last ? null : T.noneAsked));

  // Today's items.
  const linkOn = a.bridge_enabled && cfg.enabled;
  const itemPill = (it) => it.done ? h('span', { class: 'pill green' }, T.pillDone)
    : it.queried ? h('span', { class: 'pill blue' }, T.pillQueried) : h('span', { class: 'pill amber' }, T.pillWaiting);
  const list = items.length === 0
    ? h('div', { class: 'box gray', id: 'xray-empty' }, linkOn ? T.noItems : T.enableFirst)
    : h('div', { class: 'table-wrap' }, h('table', { id: 'xray-items' },
      h('thead', {}, h('tr', {}, T.itemCols.map((c) => h('th', { scope: 'col' }, c)))),
      h('tbody', {}, items.map((it) => h('tr', { 'data-accession': it.accession },
        h('td', { class: 'time' }, orderedTime(it.time)),
        h('td', {}, h('div', {}, it.display || it.patient_id), h('div', { class: 'line2' }, T.hn + it.patient_id + T.queue + it.que_code)),
        h('td', {}, h('div', {}, it.description), h('div', { class: 'line2' }, it.modality)),
        h('td', {}, it.accession),
        h('td', {}, itemPill(it), it.queried && !it.done ? h('div', { class: 'line2' }, showTime(it.queried)) : null))))));
  const itemsCard = h('section', { class: 'card', 'aria-labelledby': 'xray-items-title' },
    h('h2', { id: 'xray-items-title' }, T.items),
    h('p', { class: 'muted small-line' }, T.itemsNote),
    a.error ? note('red', h('span', { class: 'text' }, a.error)) : null,
    list,
    h('p', { class: 'muted small-line', style: 'margin-top: 8px' }, T.onlyWaiting));

  if (show(gen, header(T.title, T.subtitle), settings, tiles, itemsCard) && keepFocus) {
    mainEl.querySelector('#' + keepFocus)?.focus();
  }
}
