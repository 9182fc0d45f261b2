// The card-reader view: reader tiles, the HTTP port, the web sites allowed to read the card (with
// those refused lately, to allow them), the version and a read test through /reader.
// Refreshes every 4 s, except while a card is read or a field has the focus.

const CARD_TEXT = {
  title: 'เครื่องอ่านบัตรประชาชน',
  unavailable: 'ส่วนนี้ยังไม่มีในโปรแกรมรุ่นนี้',
  program: 'โปรแกรม',
  running: 'ทำงานอยู่',
  port: 'พอร์ต ',
  readers: 'เครื่องอ่านบัตร',
  notFound: 'ไม่พบ',
  plugHint: 'เสียบสาย USB ของเครื่องอ่านบัตร',
  card: 'บัตร',
  inserted: 'เสียบอยู่',
  notInserted: 'ไม่มีบัตร',
  cardHint: 'เสียบบัตรเพื่อทดสอบการอ่าน',
  lastOk: 'อ่านสำเร็จล่าสุด',
  noneYet: 'ยังไม่มี',
  today: (n) => 'วันนี้อ่านแล้ว ' + n + ' ครั้ง',
  portTitle: 'พอร์ตของโปรแกรม',
  portLabel: 'พอร์ต',
  portDefault: ' (ค่าเริ่มต้น)',
  custom: 'กำหนดเอง…',
  customLabel: 'พอร์ตที่ต้องการ (1024–65535)',
  save: 'บันทึก',
  samePort: 'ใช้พอร์ตนี้อยู่แล้ว',
  badPort: 'พอร์ตต้องอยู่ระหว่าง 1024-65535',
  moving: (p) => 'ย้ายไปพอร์ต ' + p + ' แล้ว กำลังเปิดหน้านี้ที่พอร์ตใหม่…',
  portBox: 'พอร์ตนี้ต้องตรงกับพอร์ตเครื่องอ่านบัตรที่ตั้งไว้ในหน้าตั้งค่าคลินิกของระบบคลาวด์ ไม่เช่นนั้นหน้าเว็บจะอ่านบัตรไม่ได้ เปลี่ยนแล้วมีผลทันทีโดยไม่ต้องรีสตาร์ท',
  version: 'เวอร์ชัน ',
  newer: (v) => 'มีรุ่นใหม่ ' + v + ' ให้ติดตั้ง',
  toUpdate: 'ไปที่อัปเดตโปรแกรม',
  testTitle: 'ทดสอบอ่านบัตร',
  read: 'อ่านบัตรตอนนี้',
  reading: 'กำลังอ่าน…',
  notTested: 'ยังไม่ได้ทดสอบ เสียบบัตรแล้วกด "อ่านบัตรตอนนี้"',
  privacy: 'ข้อมูลบัตรแสดงในหน้านี้เท่านั้น ไม่มีการเก็บหรือส่งไปที่ใด',
  failed: 'อ่านบัตรไม่ได้',
  unreachable: 'ติดต่อโปรแกรมไม่ได้',
  noReader: 'ไม่พบเครื่องอ่านบัตร — เสียบสาย USB ใหม่',
  noCard: 'ไม่พบบัตร — เสียบบัตรให้สุด หันชิปเข้าเครื่อง',
  notThai: 'บัตรนี้ไม่ใช่บัตรประชาชนไทยแบบมีชิป',
  unknown: 'ไม่ทราบสาเหตุ',
  noPhoto: 'ไม่มีรูป',
  photoAlt: 'รูปจากบัตร',
  fields: { cid: 'เลขประจำตัวประชาชน', th: 'ชื่อ (ไทย)', en: 'ชื่อ (อังกฤษ)', birth: 'วันเกิด', address: 'ที่อยู่' },
  originsTitle: 'เว็บไซต์ที่อ่านบัตรได้',
  originsHint: 'หน้าเว็บที่เปิดในเบราว์เซอร์ของเครื่องนี้อ่านบัตรประชาชนได้เฉพาะเว็บไซต์ที่อนุญาตไว้ อนุญาตเฉพาะเว็บไซต์ที่คลินิกใช้งานและไว้ใจ เพราะเว็บไซต์นั้นจะได้ข้อมูลทั้งหมดในบัตร',
  refusedTitle: 'เว็บไซต์ที่ขออ่านบัตรแต่ถูกปฏิเสธ',
  noRefused: 'ยังไม่มีเว็บไซต์ที่ถูกปฏิเสธ',
  refusedWhen: (time, n) => 'ล่าสุด ' + time + ' · ' + n + ' ครั้ง',
  allow: 'อนุญาต',
  allowLabel: (o) => 'อนุญาต ' + o,
  confirmAllow: (o) => 'อนุญาตให้ ' + o + ' อ่านบัตรประชาชน?\nเว็บไซต์นี้จะได้เลขประจำตัว ชื่อ ที่อยู่ และรูปจากบัตรที่เสียบอยู่ทุกครั้งที่ขอ',
  allowedTitle: 'เว็บไซต์ที่อนุญาต',
  builtIn: 'เว็บไซต์ของระบบ',
  builtInHint: 'เว็บไซต์ของระบบคลาวด์ของคลินิกติดมากับโปรแกรม นำออกไม่ได้',
  remove: 'นำออก',
  removeLabel: (o) => 'นำออก ' + o,
  tipsTitle: 'ถ้าอ่านไม่ได้',
  tips: [
    'ไม่พบเครื่องอ่านบัตร: ถอดสาย USB แล้วเสียบใหม่ หรือลองช่อง USB อื่น',
    'ไม่พบบัตร: เสียบบัตรให้สุด หันด้านชิปเข้าเครื่อง',
    'ไม่ใช่บัตรประชาชน: ใช้บัตรประชาชนไทยแบบมีชิปเท่านั้น',
    'หน้าเว็บของคลินิกไม่ตอบ: ตรวจว่าพอร์ตด้านบนตรงกับที่ตั้งไว้ในระบบคลาวด์',
    'หน้าเว็บอื่นอ่านบัตรไม่ได้: อนุญาตเว็บไซต์นั้นในหัวข้อ "เว็บไซต์ที่อ่านบัตรได้"',
  ],
};

const PORT_PRESETS = [8008, 8079, 8099];
const cardState = { reading: false, last: null };

views.card = {
  async enter(gen) {
    await drawCard(gen);
    poll(gen, () => drawCard(gen), 4000, () => cardState.reading || fieldFocused(true));
  },
};

// The reader's message in the operator's words.
function friendlyCardMessage(message) {
  const m = (message || '').toLowerCase();
  if (!m) return CARD_TEXT.unknown;
  if (m.includes('readers not found') || m.includes('listreaders')) return CARD_TEXT.noReader;
  if (m.includes('no card inserted') || m.includes('connect')) return CARD_TEXT.noCard;
  if (m.includes('not a thai national id')) return CARD_TEXT.notThai;
  return message;
}

async function drawCard(gen, focusId) {
  const T = CARD_TEXT;
  // Without the origins (a program that has no card reader) the rest of the view still draws.
  const [a, origins] = await Promise.all([get('card'), get('card/origins').catch(() => null)]);
  if (!current(gen)) return;
  if (!a.available) {
    show(gen, header(T.title), h('div', { class: 'card' }, h('p', {}, T.unavailable), h('p', { class: 'muted' }, SHELL_TEXT.version + (a.version || ''))));
    return;
  }
  const c = a.card || {};
  const readers = c.readers || [];
  const tiles = h('div', { class: 'tiles' },
    tile(T.program, T.running, T.port + a.port),
    tile(T.readers, readers.length ? String(readers.length) : T.notFound, readers[0] || c.error || T.plugHint, readers.length ? '' : 'red-text'),
    tile(T.card, c.card_present ? T.inserted : T.notInserted, c.card_present ? null : T.cardHint),
    tile(T.lastOk, c.last_ok ? showTime(c.last_ok) : T.noneYet, T.today(c.today || 0)));

  // Port card.
  const preset = PORT_PRESETS.includes(a.port);
  const choice = h('select', { id: 'card-port', 'aria-label': T.portLabel },
    PORT_PRESETS.map((p, i) => h('option', { value: String(p) }, String(p) + (i === 0 ? T.portDefault : ''))),
    h('option', { value: 'custom' }, T.custom));
  choice.value = preset ? String(a.port) : 'custom';
  const custom = h('input', { type: 'number', id: 'card-port-custom', min: '1024', max: '65535', value: preset ? '' : String(a.port || '') });
  const customField = h('div', { class: 'field', hidden: preset }, h('label', { for: 'card-port-custom' }, T.customLabel), custom);
  choice.addEventListener('change', () => { customField.hidden = choice.value !== 'custom'; if (!customField.hidden) custom.focus(); });
  const save = h('button', {
    type: 'button', class: 'primary',
    on: {
      click: () => {
        const port = choice.value === 'custom' ? Number(custom.value) : Number(choice.value);
        if (!Number.isInteger(port) || port < 1024 || port > 65535) { toast(T.badPort, true); return; }
        if (port === a.port) { toast(T.samePort); return; }
        act('card/port', { port }, (ans) => {
          stopPoll();
          const to = ans.port || port;
          toast(T.moving(to));
          setTimeout(() => { location.href = 'http://localhost:' + to + '/bridge#card'; }, 1800);
        });
      },
    },
  }, T.save);
  const portCard = h('div', { class: 'card' }, h('h2', {}, T.portTitle),
    h('div', { class: 'row', style: 'align-items: flex-end' },
      h('div', { class: 'field' }, h('label', { for: 'card-port' }, T.portLabel), choice), customField, save),
    h('div', { class: 'box gray' }, T.portBox));

  const versionCard = h('div', { class: 'card' }, h('h2', {}, SHELL_TEXT.version + (a.version || '')),
    nav.newer && nav.latest ? h('p', {}, h('span', { class: 'pill orange' }, T.newer(nav.latest))) : null,
    h('a', { href: '#update' }, T.toUpdate));

  const readButton = h('button', { type: 'button', class: 'primary', id: 'card-read', disabled: cardState.reading, on: { click: () => readCard(gen) } },
    cardState.reading ? T.reading : T.read);
  const testCard = h('div', { class: 'card' }, h('h2', {}, T.testTitle), readButton,
    h('div', { id: 'card-outcome', 'aria-live': 'polite' }, cardOutcome()),
    h('p', { class: 'muted' }, T.privacy));

  const tips = h('div', { class: 'card' }, h('h2', {}, T.tipsTitle), h('ul', { class: 'tips' }, T.tips.map((t) => h('li', {}, t))));

  // The refresh keeps the focus where it was, as far as the element drawn anew is named.
  const active = document.activeElement;
  const keep = focusId || (active && active !== mainEl && mainEl.contains(active) ? active.id : '');
  if (show(gen, header(T.title), tiles, portCard, origins ? originsCard(gen, origins) : null, versionCard, testCard, tips) && keep) {
    mainEl.querySelector('#' + CSS.escape(keep))?.focus();
  }
}

// The web sites allowed to read the card and those refused lately; allowing or removing one redraws
// the view with the focus kept on the card of sites.
function originsCard(gen, o) {
  const T = CARD_TEXT;
  const redraw = () => drawCard(gen, 'card-origins').catch((e) => toast(SHELL_TEXT.unreachable + e.message, true));
  const refused = o.refused || [];
  const allowed = o.allowed || [];
  const row = (origin, detail, action) => h('li', {}, h('div', { class: 'origin-text' }, h('strong', {}, origin), detail), action);

  const refusedList = refused.length === 0
    ? h('p', { class: 'muted' }, T.noRefused)
    : h('ul', { class: 'origins', id: 'origins-refused' }, refused.map((r) => row(r.origin,
      h('div', { class: 'line2' }, T.refusedWhen(showTime(r.last), r.count)),
      h('button', {
        type: 'button', class: 'primary', 'aria-label': T.allowLabel(r.origin),
        on: { click: () => { if (confirm(T.confirmAllow(r.origin))) act('card/origins/allow', { origin: r.origin }, redraw); } },
      }, T.allow))));

  const allowedList = h('ul', { class: 'origins', id: 'origins-allowed' }, allowed.map((a) => row(a.origin, null,
    a.builtin
      ? h('span', { class: 'pill gray' }, T.builtIn)
      : h('button', {
        type: 'button', class: 'danger', 'aria-label': T.removeLabel(a.origin),
        on: { click: () => act('card/origins/remove', { origin: a.origin }, redraw) },
      }, T.remove))));

  return h('div', { class: 'card', id: 'card-origins', tabindex: '-1' }, h('h2', {}, T.originsTitle),
    h('p', { class: 'muted' }, T.originsHint),
    h('h3', {}, T.refusedTitle), refusedList,
    h('h3', {}, T.allowedTitle), allowedList,
    allowed.some((a) => a.builtin) ? h('p', { class: 'muted' }, T.builtInHint) : null);
}

function cardOutcome() {
  const T = CARD_TEXT;
  const last = cardState.last;
  if (!last) return h('div', { class: 'box gray' }, T.notTested);
  if (last.status !== 'success') {
    return note('red', h('span', { class: 'text' }, h('strong', {}, T.failed), ' — ', last.friendly));
  }
  const d = last.card_data || {};
  const join = (...parts) => parts.filter((p) => p).join(' ');
  const dash = (v) => v || '-';
  const photo = d.photo
    ? h('img', { class: 'photo', src: 'data:image/jpeg;base64,' + d.photo, alt: T.photoAlt })
    : h('div', { class: 'nophoto' }, T.noPhoto);
  return h('div', { class: 'person', style: 'margin-top: 14px' }, photo,
    h('table', { class: 'facts', style: 'flex: 1 1 260px' }, h('tbody', {},
      h('tr', {}, h('th', { scope: 'row' }, T.fields.cid), h('td', {}, dash(d.citizen_code))),
      h('tr', {}, h('th', { scope: 'row' }, T.fields.th), h('td', {}, dash(join(d.th_prefix, d.th_firstname, d.th_lastname)))),
      h('tr', {}, h('th', { scope: 'row' }, T.fields.en), h('td', {}, dash(join(d.en_prefix, d.en_firstname, d.en_lastname)))),
      h('tr', {}, h('th', { scope: 'row' }, T.fields.birth), h('td', {}, dash(d.birth_date))),
      h('tr', {}, h('th', { scope: 'row' }, T.fields.address), h('td', {}, dash((d.address || '').replaceAll('#', ' ')))))));
}

async function readCard(gen) {
  cardState.reading = true;
  const button = mainEl.querySelector('#card-read');
  if (button) { button.disabled = true; button.textContent = CARD_TEXT.reading; }
  try {
    const r = await fetch('/reader');
    const a = await r.json();
    cardState.last = { ...a, friendly: a.status === 'success' ? '' : friendlyCardMessage(a.message) };
  } catch (e) {
    cardState.last = { status: 'error', friendly: CARD_TEXT.unreachable };
  }
  cardState.reading = false;
  if (!current(gen)) return;
  const out = mainEl.querySelector('#card-outcome');
  if (out) out.replaceChildren(cardOutcome());
  const b = mainEl.querySelector('#card-read');
  if (b) { b.disabled = false; b.textContent = CARD_TEXT.read; b.focus(); }
}
