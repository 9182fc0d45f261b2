// The devices view (list, information card, setup box, the device's code-mapping card), the
// shared device form, the add-device wizard and the edit view.

const DEVICES_TEXT = {
  title: 'เครื่องตรวจ Lab',
  add: 'เพิ่มเครื่องตรวจ',
  noneTitle: 'ยังไม่มีเครื่องตรวจ',
  none: 'เพิ่มเครื่องตรวจเครื่องแรก เพื่อให้โปรแกรมรับผลจากเครื่องเข้าระบบเอง',
  listLabel: 'รายการเครื่องตรวจ',
  unmapped: (n) => ' · ยังไม่ผูก ' + n + ' รหัส',
  enabled: 'ใช้งานเครื่องนี้',
  edit: 'แก้ไขการเชื่อมต่อ',
  remove: 'ลบเครื่อง',
  confirmRemove: (name) => 'ลบเครื่อง "' + name + '" ?\nตารางผูกรหัสของเครื่องนี้จะถูกลบไปด้วย',
  facts: {
    protocol: 'รูปแบบข้อมูล', link: 'การเชื่อมต่อ', thai: 'ชื่อภาษาไทย', work: 'งานของเครื่อง',
    lastSeen: 'ส่งข้อมูลล่าสุด', id: 'รหัสเครื่อง',
  },
  linkListen: (port) => 'เครื่องตรวจต่อเข้ามาที่พอร์ต ' + port + ' ของคอมนี้',
  linkConnect: (host, port) => 'โปรแกรมต่อไปหาเครื่องที่ ' + host + ':' + port,
  linkFolder: (folder) => 'อ่านไฟล์ผลจากโฟลเดอร์' + (folder ? ' ' + folder : ''),
  thai: { ascii: 'อังกฤษเท่านั้น', 'tis-620': 'ไทย (TIS-620)', other: 'ไทย (UTF-8)' },
  resultsOnly: 'รับผลอย่างเดียว',
  ordersTo: (host, port) => 'ส่งคำสั่งตรวจไปที่ ' + host + ':' + port + ' แล้วรับผลกลับ',
  ordersSame: 'ส่งคำสั่งตรวจให้เครื่อง แล้วรับผลกลับ',
  never: 'ยังไม่เคย',
  setupTitle: 'ตั้งค่าที่เครื่องตรวจ (เมนู LIS / Host)',
  ip: 'IP ',
  ipJoin: ' หรือ ',
  noIp: '(ไม่พบ IP ของคอมนี้)',
  port: 'พอร์ต ',
  setupFolder: 'ตั้งให้เครื่องตรวจหรือโปรแกรมของเครื่อง บันทึกไฟล์ผลลงในโฟลเดอร์นี้:',
  setupConnect: (host, port) => 'โปรแกรมจะต่อไปหาเครื่องที่ ' + host + ':' + port + ' เอง ไม่ต้องตั้งค่าเพิ่มที่เครื่อง',
  mappingFailed: 'โหลดไม่ได้: ',
};

const FORM_TEXT = {
  name: 'ชื่อเครื่อง',
  required: ' (ต้องกรอก)',
  namePlaceholder: 'เช่น เครื่องเคมี BS-240',
  protocol: 'เครื่องส่งข้อมูลแบบไหน',
  protocols: {
    astm: ['ASTM', 'เครื่องตรวจเลือด ปัสสาวะ และเคมีส่วนใหญ่'],
    hl7: ['HL7', 'ระบบ LIS หรือโปรแกรมตัวกลาง (middleware)'],
    csv: ['ไฟล์ผล CSV / TXT', 'เครื่องที่บันทึกไฟล์ผลลงโฟลเดอร์'],
    auto: ['ไม่แน่ใจ', 'โปรแกรมดูรูปแบบจากข้อความแรกที่เครื่องส่งมาเอง'],
  },
  mode: 'เชื่อมต่อแบบไหน',
  modes: {
    listen: ['เครื่องตรวจต่อเข้ามาที่คอมนี้ (แนะนำ)', 'ตั้ง IP และพอร์ตของคอมนี้ไว้ที่เครื่องตรวจ'],
    connect: ['คอมนี้ต่อไปหาเครื่องตรวจ', 'เครื่องตรวจรอรับการเชื่อมต่อที่ IP และพอร์ตของมันเอง'],
    folder: ['อ่านไฟล์ผลจากโฟลเดอร์', 'เครื่องหรือโปรแกรมของเครื่องบันทึกไฟล์ผลไว้ในโฟลเดอร์'],
  },
  listenPort: 'พอร์ตที่รอรับ (1024–65535)',
  portFree: 'พอร์ตนี้ว่าง ใช้ได้',
  setupNow: 'ค่าที่ต้องตั้งที่เครื่องตรวจ (เมนู LIS / Host)',
  host: 'IP ของเครื่องตรวจ',
  hostPlaceholder: '192.168.1.50',
  connectPort: 'พอร์ตของเครื่องตรวจ (1–65535)',
  folder: 'โฟลเดอร์ผล',
  folderHints: [
    'โฟลเดอร์อยู่บนคอมเครื่องนี้ ถ้ายังไม่มี โปรแกรมสร้างให้เอง',
    'ไฟล์ที่อ่านแล้วจะถูกย้ายไปไว้ในโฟลเดอร์ย่อย processed',
  ],
  csvTitle: 'คอลัมน์ในไฟล์ผล',
  csvHeader: 'แถวแรกของไฟล์เป็นชื่อคอลัมน์',
  csvHint: 'นับคอลัมน์จาก 1 · เว้นว่างได้เมื่อมีแถวชื่อคอลัมน์ · หนึ่งแถวต่อหนึ่งค่าผล',
  csvCols: [['barcode', 'เลขหลอด'], ['code', 'รหัสการตรวจ'], ['value', 'ค่าผล'], ['unit', 'หน่วย'], ['flag', 'ธงผิดปกติ']],
  work: 'ให้โปรแกรมทำอะไร',
  works: {
    orders: ['ส่งคำสั่งตรวจให้เครื่อง แล้วรับผลกลับ (แนะนำ)', 'เครื่องรู้ว่าหลอดไหนต้องตรวจอะไร ไม่ต้องกดสั่งที่เครื่องเอง'],
    results: ['รับผลอย่างเดียว', 'สั่งตรวจที่เครื่องเอง โปรแกรมรับผลที่เครื่องส่งมาเข้าระบบ'],
  },
  folderOnly: 'การอ่านไฟล์จากโฟลเดอร์รับผลได้อย่างเดียว ส่งคำสั่งตรวจไม่ได้',
  ordersHint: 'คำสั่งตรวจส่งไปทางการเชื่อมต่อเดียวกัน เฉพาะรายการตรวจแล็บของวันนี้ที่ยังไม่มีผล',
  queryHint: 'ทั้งสองแบบ ถ้าเครื่องถามรายการตรวจด้วยเลขหลอด โปรแกรมตอบให้เสมอ',
  orderAddress: 'ส่งคำสั่งตรวจไปที่อยู่อื่น',
  orderHost: 'IP สำหรับส่งคำสั่งตรวจ',
  orderHostHint: 'เว้นว่าง = ใช้การเชื่อมต่อเดียวกัน',
  orderPort: 'พอร์ตสำหรับส่งคำสั่งตรวจ',
  encoding: 'เครื่องแสดงชื่อคนไข้ภาษาไทยได้ไหม',
  encodings: { ascii: 'ไม่ได้ — ส่งชื่ออังกฤษ', 'utf-8': 'ได้ (UTF-8)', 'tis-620': 'ได้ (TIS-620 / Windows-874)' },
  encodingHint: 'ข้อความภาษาไทยที่เครื่องส่งมา โปรแกรมอ่านด้วยชุดอักขระเดียวกันนี้',
  flow: {
    cloud: 'ระบบ ORVA', plugin: 'ORVA Plugin', device: 'เครื่องตรวจ', files: 'ไฟล์ผลในโฟลเดอร์',
    orders: 'คำสั่งตรวจ', results: 'ผลตรวจ',
    describe: (from, what, to) => from + ' ส่ง' + what + 'ไปที่ ' + to,
    title: 'ลำดับการทำงาน: ',
  },
  needName: 'ตั้งชื่อเครื่องก่อน',
};

const WIZARD_TEXT = {
  title: 'เพิ่มเครื่องตรวจ',
  back: '← กลับไปหน้าเครื่องตรวจ',
  steps: ['ชนิดเครื่อง', 'ต่อสาย', 'ทดสอบ'],
  stepsLabel: 'ขั้นตอน',
  stepOf: (n) => 'ขั้นที่ ' + n + ' จาก 3: ',
  prev: 'ย้อนกลับ',
  next: 'ถัดไป',
  save: 'บันทึกและทดสอบ',
  finish: 'เสร็จสิ้น — ไปผูกรหัส',
  testTitle: 'ทดสอบการรับผล',
  testHint: 'ให้เครื่องตรวจส่งผลมาหนึ่งรายการ (หรือบันทึกไฟล์ผลหนึ่งไฟล์) แล้วดูรายการด้านล่าง หน้านี้อัปเดตเองทุก 2 วินาที',
  checklist: 'ความคืบหน้า',
  marks: { done: 'เสร็จแล้ว: ', fail: 'มีปัญหา: ', wait: 'รออยู่: ' },
  saved: (summary) => 'บันทึกเครื่องแล้ว — ' + summary,
  bridgeOff: 'การเชื่อมเครื่องตรวจยังปิดอยู่',
  enterKeys: 'ใส่คีย์ร้านก่อน แล้วเปิดใช้งานที่หน้าบัญชีร้าน',
  turnOn: 'เปิดใช้งานที่หน้าบัญชีร้าน',
  linkError: (detail) => 'เชื่อมต่อไม่ได้: ' + (detail || 'ไม่ทราบสาเหตุ'),
  listening: (port) => 'โปรแกรมรอรับที่พอร์ต ' + port + ' แล้ว — รอให้เครื่องตรวจต่อเข้ามา',
  connected: (detail) => 'เชื่อมต่อกับเครื่องตรวจแล้ว' + (detail ? ' จาก ' + detail : ''),
  watching: (folder) => 'เฝ้าโฟลเดอร์ ' + folder + ' อยู่',
  connecting: (host, port) => 'กำลังต่อไปหาเครื่องที่ ' + host + ':' + port + '…',
  starting: 'กำลังเริ่มการเชื่อมต่อ…',
  lastSeen: (t) => 'ได้รับข้อมูลจากเครื่องแล้ว เมื่อ ' + t,
  waiting: 'รอข้อมูลชุดแรกจากเครื่อง… ถ้าเกิน 2 นาทีแล้วยังไม่มีข้อมูล ให้ตรวจ IP พอร์ต หรือโฟลเดอร์ที่ตั้งไว้ในเครื่องตรวจ และสาย LAN',
};

const EDIT_TEXT = {
  title: 'แก้ไขการเชื่อมต่อ',
  back: (name) => '← กลับไปที่ ' + name,
  step1: 'ชนิดเครื่อง',
  step2: 'การเชื่อมต่อ',
  save: 'บันทึก',
};

// The members of a Device, as the device route takes them.
const DEVICE_MEMBERS = ['id', 'name', 'enabled', 'protocol', 'mode', 'host', 'port', 'encoding', 'order_host', 'order_port', 'send_orders', 'folder', 'csv'];
function deviceRecord(d) { return Object.fromEntries(DEVICE_MEMBERS.map((k) => [k, d[k]])); }

// ---- Devices view ----

views.devices = {
  async enter(gen, arg) { await drawDevices(gen, arg); },
};

async function drawDevices(gen, id) {
  const T = DEVICES_TEXT;
  const a = await get('devices');
  if (!current(gen)) return;
  const devices = a.devices || [];
  const addButton = () => linkButton('#add', T.add, true);
  if (devices.length === 0) {
    show(gen, header(T.title, null, addButton()),
      h('div', { class: 'card' }, h('h2', {}, T.noneTitle), h('p', { class: 'muted' }, T.none), addButton()));
    return;
  }
  const d = devices.find((x) => x.id === id) || devices[0];
  const redraw = (next) => drawDevices(gen, next).catch((e) => toast(SHELL_TEXT.unreachable + e.message, true));
  const choose = (next) => {
    replaceArg(next);
    redraw(next);
  };

  const list = h('nav', { class: 'dev-list', 'aria-label': T.listLabel }, devices.map((x) => h('button', {
    type: 'button', class: 'dev-item', 'data-id': x.id, 'aria-current': x.id === d.id ? 'true' : null,
    on: { click: () => choose(x.id) },
  },
  h('span', { class: 'dev-name' }, h('span', {}, deviceName(x)), pill(DEVICE_PILLS, x.state)),
  h('span', { class: 'line2' }, deviceSummary(x), x.unmapped > 0 ? T.unmapped(x.unmapped) : ''))));

  const mapping = h('div', { class: 'card', id: 'mapping-card' });
  show(gen, header(T.title, null, addButton()),
    h('div', { class: 'dev-split' }, list, h('div', { class: 'dev-main' }, deviceCard(d, a, redraw), mapping)));
  try {
    await drawMappingCard(gen, d, mapping);
  } catch (e) {
    if (current(gen) && mapping.isConnected) mapping.replaceChildren(h('p', { class: 'red-text' }, T.mappingFailed + e.message));
  }
}

function deviceCard(d, a, redraw) {
  const T = DEVICES_TEXT;
  const enabled = h('input', { type: 'checkbox', id: 'dev-enabled', checked: !!d.enabled });
  enabled.addEventListener('change', async () => {
    const want = enabled.checked;
    enabled.disabled = true;
    const answer = await act('device', { device: { ...deviceRecord(d), enabled: want } }, () => redraw(d.id));
    if (!answer || answer.status !== true) {
      enabled.checked = !want;
      enabled.disabled = false;
    }
  });
  const remove = h('button', {
    type: 'button', class: 'danger', id: 'dev-delete',
    on: {
      click: () => {
        if (!confirm(T.confirmRemove(deviceName(d)))) return;
        act('device/delete', { id: d.id }, () => {
          replaceArg('');
          redraw('');
        });
      },
    },
  }, T.remove);

  let link;
  if (d.mode === 'listen') link = T.linkListen(d.port);
  else if (d.mode === 'connect') link = T.linkConnect(d.host, d.port);
  else link = T.linkFolder(d.folder);
  let work;
  if (d.mode === 'folder') work = T.resultsOnly;
  else if (d.order_host) work = T.ordersTo(d.order_host, d.order_port);
  else if (d.send_orders) work = T.ordersSame;
  else work = T.resultsOnly;
  const fact = (label, value) => h('tr', {}, h('th', { scope: 'row' }, label), h('td', {}, value));

  return h('section', { class: 'card', id: 'device-card', 'aria-labelledby': 'device-title' },
    h('div', { class: 'card-head' }, h('h2', { id: 'device-title' }, deviceName(d)), pill(DEVICE_PILLS, d.state)),
    h('div', { class: 'row dev-actions' },
      h('label', { class: 'check', for: 'dev-enabled' }, enabled, T.enabled),
      h('a', { class: 'btn', href: '#edit/' + encodeURIComponent(d.id) }, T.edit),
      remove),
    d.state === 'error' ? note('red', h('span', { class: 'text' }, d.detail || '')) : null,
    h('table', { class: 'facts' }, h('tbody', {},
      fact(T.facts.protocol, PROTOCOLS[d.protocol] || d.protocol),
      fact(T.facts.link, link),
      fact(T.facts.thai, T.thai[d.encoding] || T.thai.other),
      fact(T.facts.work, work),
      fact(T.facts.lastSeen, d.last_seen ? showTime(d.last_seen) : T.never),
      fact(T.facts.id, d.id))),
    setupBox(d, a.local_ips || []));
}

function setupBox(d, ips) {
  const T = DEVICES_TEXT;
  if (d.mode === 'listen') {
    return h('div', { class: 'box green setup' }, h('div', { class: 'head-font' }, T.setupTitle),
      h('div', {}, T.ip + (ips.length ? ips.join(T.ipJoin) : T.noIp)),
      h('div', {}, T.port + d.port));
  }
  if (d.mode === 'folder') {
    return h('div', { class: 'box green setup' }, h('div', {}, T.setupFolder), h('div', { class: 'path' }, d.folder));
  }
  return h('div', { class: 'box gray setup' }, T.setupConnect(d.host, d.port));
}

// ---- The device form, shared by the wizard and the edit view ----

// "lab" and the smallest free number from 1 to 499; the time in milliseconds when all are taken.
function newDeviceId(devices) {
  const used = new Set(devices.map((d) => d.id));
  for (let n = 1; n <= 499; n++) if (!used.has('lab' + n)) return 'lab' + n;
  return 'lab' + Date.now();
}

// A whole number typed into a field; 0 when the text is not one.
function fieldInt(text) {
  const t = String(text ?? '').trim();
  return /^-?\d+$/.test(t) ? parseInt(t, 10) : 0;
}

// The separator of the service's platform: the answer names it; an older answer is read from the
// default folder itself.
function pathSeparator(a) {
  if (a.path_separator) return a.path_separator;
  return (a.default_folder || '').includes('\\') ? '\\' : '/';
}

// The form's state and its two parts. `a` is the devices answer, `d` the device when editing (null
// for a new one, whose id is `id`). `saved` turns true once the device exists in the settings.
function deviceForm(a, d, id) {
  const cols = (d && d.csv) || {};
  const f = {
    id: d ? d.id : id,
    saved: !!d,
    name: d ? d.name || '' : '',
    protocol: d ? d.protocol || 'astm' : 'astm',
    mode: d ? d.mode || 'listen' : 'listen',
    host: d ? d.host || '' : '',
    listenPort: d && d.mode === 'listen' && d.port ? String(d.port) : '5001',
    connectPort: d && d.mode === 'connect' && d.port ? String(d.port) : '',
    encoding: d && ['ascii', 'utf-8', 'tis-620'].includes(d.encoding) ? d.encoding : 'utf-8',
    work: !d || d.send_orders || d.order_host ? 'orders' : 'results',
    orderHost: d ? d.order_host || '' : '',
    orderPort: d && d.order_port ? String(d.order_port) : '',
    orderOpen: !!(d && d.order_host),
    folder: d ? d.folder || '' : '',
    csv: {
      header: !(d && d.csv && d.csv.header === false),
      ...Object.fromEntries(FORM_TEXT.csvCols.map(([k]) => [k, cols[k] ? String(cols[k]) : ''])),
    },
  };
  if (f.protocol === 'csv') f.mode = 'folder';
  const step2 = h('div', { class: 'form-part' });
  const port = { timer: 0, seq: 0 };

  function record() {
    const mode = f.protocol === 'csv' ? 'folder' : f.mode;
    const orders = mode !== 'folder' && f.work === 'orders';
    const orderHost = orders ? f.orderHost.trim() : '';
    let devicePort = 0;
    if (mode === 'listen') devicePort = fieldInt(f.listenPort);
    else if (mode === 'connect') devicePort = fieldInt(f.connectPort);
    return {
      id: f.id,
      name: f.name.trim(),
      enabled: d ? !!d.enabled : true,
      protocol: f.protocol,
      mode,
      host: mode === 'connect' ? f.host.trim() : '',
      port: devicePort,
      encoding: f.encoding,
      order_host: orderHost,
      order_port: orders && orderHost ? fieldInt(f.orderPort) : 0,
      send_orders: orders && !orderHost,
      folder: mode === 'folder' ? f.folder.trim() : '',
      csv: { header: !!f.csv.header, ...Object.fromEntries(FORM_TEXT.csvCols.map(([k]) => [k, fieldInt(f.csv[k])])) },
    };
  }

  // One group of option cards; choosing one stores the value and calls then().
  function options(name, legend, choices, value, then, reveal) {
    return h('fieldset', { class: 'options' }, h('legend', {}, legend),
      h('div', { class: 'option-list' }, choices.map(([v, title, desc]) => {
        const input = h('input', { type: 'radio', name: 'dev-' + name, value: v, id: 'dev-' + name + '-' + v, checked: v === value });
        input.addEventListener('change', () => { if (input.checked) then(v); });
        return [
          h('label', { class: 'option' + (v === value ? ' on' : ''), for: input.id },
            input, h('span', { class: 'option-text' }, h('span', { class: 'option-title' }, title), desc ? h('span', { class: 'option-desc' }, desc) : null)),
          v === value && reveal ? reveal(v) : null,
        ];
      })));
  }

  // A labelled field bound to f[key] (or obj[key]).
  function field(idName, label, value, set, attrs, hint) {
    const input = h('input', { id: idName, value, autocomplete: 'off', ...attrs });
    input.addEventListener('input', () => set(input.value));
    return h('div', { class: 'field' }, h('label', { for: idName }, label), input,
      hint ? h('div', { class: 'hint' }, hint) : null);
  }

  // Redraws the step-2 part where it is, keeping the keyboard on the control that had it.
  function drawStep2() {
    const focused = document.activeElement && step2.contains(document.activeElement) ? document.activeElement.id : '';
    step2.replaceChildren(...step2Part());
    if (focused) document.getElementById(focused)?.focus();
    if (f.mode === 'listen' && f.protocol !== 'csv' && step2.isConnected) checkPort(0);
  }

  function step1Part() {
    const T = FORM_TEXT;
    return [
      field('dev-name', h('span', {}, T.name, h('span', { class: 'req' }, T.required)), f.name, (v) => { f.name = v; },
        { required: true, 'aria-required': 'true', placeholder: T.namePlaceholder, maxlength: '100' }),
      options('protocol', T.protocol, Object.entries(T.protocols).map(([v, [t, s]]) => [v, t, s]), f.protocol, (v) => {
        f.protocol = v;
        if (v === 'csv') f.mode = 'folder';
        markChosen('protocol', v);
        drawStep2();
      }),
    ];
  }

  function markChosen(name, v) {
    for (const input of document.querySelectorAll('input[name="dev-' + name + '"]')) {
      input.closest('.option').classList.toggle('on', input.value === v);
    }
  }

  function step2Part() {
    const T = FORM_TEXT;
    const csvOnly = f.protocol === 'csv';
    const mode = csvOnly ? 'folder' : f.mode;
    const modes = Object.entries(T.modes).filter(([v]) => !csvOnly || v === 'folder').map(([v, [t, s]]) => [v, t, s]);
    const parts = [options('mode', T.mode, modes, mode, (v) => { f.mode = v; drawStep2(); }, modeFields)];
    if (f.protocol === 'csv' || f.protocol === 'auto') parts.push(csvBox());
    parts.push(workPart(mode));
    parts.push(options('encoding', T.encoding, Object.entries(T.encodings).map(([v, t]) => [v, t, '']), f.encoding,
      (v) => { f.encoding = v; markChosen('encoding', v); }),
    h('div', { class: 'hint' }, T.encodingHint));
    return parts;
  }

  function modeFields(mode) {
    const T = FORM_TEXT;
    if (mode === 'listen') {
      const check = h('div', { id: 'port-check', class: 'port-check', role: 'status', 'aria-live': 'polite' });
      const setupPort = h('span', {}, f.listenPort);
      const ips = a.local_ips || [];
      return h('div', { class: 'option-fields' },
        field('dev-port', T.listenPort, f.listenPort, (v) => { f.listenPort = v; setupPort.textContent = v; checkPort(300); },
          { type: 'number', min: '1024', max: '65535', inputmode: 'numeric' }),
        check,
        h('div', { class: 'box green setup' }, h('div', { class: 'head-font' }, T.setupNow),
          h('div', {}, DEVICES_TEXT.ip + (ips.length ? ips.join(DEVICES_TEXT.ipJoin) : DEVICES_TEXT.noIp)),
          h('div', {}, DEVICES_TEXT.port, setupPort)));
    }
    if (mode === 'connect') {
      return h('div', { class: 'option-fields row' },
        field('dev-host', T.host, f.host, (v) => { f.host = v; }, { placeholder: T.hostPlaceholder, inputmode: 'decimal' }),
        field('dev-connect-port', T.connectPort, f.connectPort, (v) => { f.connectPort = v; },
          { type: 'number', min: '1', max: '65535', inputmode: 'numeric' }));
    }
    if (!f.folder.trim() && a.default_folder) {
      const sep = pathSeparator(a);
      f.folder = a.default_folder + (a.default_folder.endsWith(sep) ? '' : sep) + f.id;
    }
    return h('div', { class: 'option-fields' },
      field('dev-folder', T.folder, f.folder, (v) => { f.folder = v; }, { spellcheck: 'false' }),
      h('ul', { class: 'hint tips' }, T.folderHints.map((t) => h('li', {}, t))));
  }

  function csvBox() {
    const T = FORM_TEXT;
    const header = h('input', { type: 'checkbox', id: 'dev-csv-header', checked: f.csv.header });
    header.addEventListener('change', () => { f.csv.header = header.checked; });
    return h('fieldset', { class: 'csv-box', id: 'csv-box' }, h('legend', {}, T.csvTitle),
      h('label', { class: 'check', for: 'dev-csv-header' }, header, T.csvHeader),
      h('div', { class: 'csv-cols' }, T.csvCols.map(([k, label]) => field('dev-csv-' + k, label, f.csv[k], (v) => { f.csv[k] = v; },
        { type: 'number', min: '1', max: '200', inputmode: 'numeric' }))),
      h('div', { class: 'hint' }, T.csvHint));
  }

  function workPart(mode) {
    const T = FORM_TEXT;
    if (mode === 'folder') {
      return h('div', { class: 'work' }, h('p', { class: 'muted' }, T.folderOnly), flowDiagram('files'));
    }
    const orders = f.work === 'orders';
    const parts = [
      options('work', T.work, Object.entries(T.works).map(([v, [t, s]]) => [v, t, s]), f.work, (v) => { f.work = v; drawStep2(); }),
      flowDiagram(orders ? 'orders' : 'results'),
    ];
    if (orders) parts.push(h('div', { class: 'hint' }, T.ordersHint));
    parts.push(h('div', { class: 'hint' }, T.queryHint));
    if (orders) {
      const section = h('details', { class: 'order-address', open: f.orderOpen },
        h('summary', {}, T.orderAddress),
        h('div', { class: 'row' },
          field('dev-order-host', T.orderHost, f.orderHost, (v) => { f.orderHost = v; }, { placeholder: T.hostPlaceholder }, T.orderHostHint),
          field('dev-order-port', T.orderPort, f.orderPort, (v) => { f.orderPort = v; }, { type: 'number', min: '1', max: '65535', inputmode: 'numeric' })));
      section.addEventListener('toggle', () => { f.orderOpen = section.open; });
      parts.push(section);
    }
    return h('div', { class: 'work' }, parts);
  }

  // Boxes joined by labelled arrows; read out as one sentence per arrow.
  function flowDiagram(kind) {
    const F = FORM_TEXT.flow;
    let seq;
    if (kind === 'orders') {
      seq = [F.cloud, 'orders', F.plugin, 'orders', F.device, 'results', F.plugin, 'results', F.cloud];
    } else {
      seq = [kind === 'files' ? F.files : F.device, 'results', F.plugin, 'results', F.cloud];
    }
    const sentences = [];
    for (let i = 1; i < seq.length; i += 2) sentences.push(F.describe(seq[i - 1], F[seq[i]], seq[i + 1]));
    return h('div', { class: 'flow', role: 'img', 'aria-label': F.title + sentences.join(' แล้ว ') },
      seq.map((x, i) => {
        if (i % 2 === 1) return h('span', { class: 'flow-arrow ' + (x === 'orders' ? 'to-device' : 'to-cloud') }, h('span', {}, F[x]), h('span', { class: 'flow-head' }, '→'));
        return h('span', { class: 'flow-node' + (x === F.plugin ? ' ours' : '') }, x);
      }));
  }

  // The listening port's check: restarts its delay on every change; only the newest answer counts.
  function checkPort(delay) {
    clearTimeout(port.timer);
    const seq = ++port.seq;
    port.timer = setTimeout(async () => {
      const line = document.getElementById('port-check');
      if (!line) return;
      try {
        const answer = await get('port-free', { port: fieldInt(f.listenPort), device: f.saved ? f.id : '' });
        if (seq !== port.seq || !line.isConnected) return;
        line.textContent = answer.free ? FORM_TEXT.portFree : answer.message;
        line.className = 'port-check ' + (answer.free ? 'green-text' : 'red-text');
      } catch (e) {
        if (seq === port.seq) line.textContent = '';
      }
    }, delay);
  }

  return {
    f,
    record,
    step1: () => h('div', { class: 'form-part' }, step1Part()),
    step2: () => { step2.replaceChildren(...step2Part()); return step2; },
    shown: () => { if (f.mode === 'listen' && f.protocol !== 'csv') checkPort(0); },
    hasName: () => f.name.trim() !== '',
  };
}

// ---- Add-device wizard ----

views.add = {
  async enter(gen) {
    const a = await get('devices');
    if (!current(gen)) return;
    const wizard = { gen, step: 1, form: deviceForm(a, null, newDeviceId(a.devices || [])), saved: null };
    drawWizard(wizard);
  },
};

function drawWizard(w) {
  const T = WIZARD_TEXT;
  const form = w.form;
  stopPoll();
  const stepper = h('ol', { class: 'stepper', 'aria-label': T.stepsLabel }, T.steps.map((s, i) => {
    const n = i + 1;
    const state = n < w.step ? 'done' : n === w.step ? 'now' : '';
    return h('li', { class: state, 'aria-current': n === w.step ? 'step' : null },
      h('span', { class: 'num', 'aria-hidden': 'true' }, n < w.step ? '✓' : String(n)), h('span', {}, s));
  }));
  const prev = h('button', { type: 'button', id: 'wizard-prev', disabled: w.step === 1, on: { click: () => { w.step -= 1; drawWizard(w); } } }, T.prev);
  let body;
  let primary;
  if (w.step === 1) {
    body = form.step1();
    primary = h('button', {
      type: 'button', class: 'primary', id: 'wizard-next',
      on: {
        click: () => {
          if (!form.hasName()) { toast(FORM_TEXT.needName, true); document.getElementById('dev-name')?.focus(); return; }
          w.step = 2;
          drawWizard(w);
        },
      },
    }, T.next);
  } else if (w.step === 2) {
    body = form.step2();
    primary = h('button', {
      type: 'button', class: 'primary', id: 'wizard-save',
      on: {
        click: async () => {
          const rec = form.record();
          primary.disabled = true;
          const answer = await act('device', { device: rec, is_new: !form.f.saved });
          primary.disabled = false;
          if (!answer || answer.status !== true || !current(w.gen)) return;
          form.f.saved = true;
          w.saved = rec;
          w.step = 3;
          drawWizard(w);
        },
      },
    }, T.save);
  } else {
    body = [h('p', {}, T.testHint), h('ul', { class: 'checklist', id: 'checklist', 'aria-label': T.checklist, 'aria-live': 'polite' },
      checkLine('done', T.saved(deviceSummary(w.saved))))];
    primary = linkButton('#devices/' + encodeURIComponent(w.saved.id), T.finish, true);
    primary.id = 'wizard-finish';
  }
  const title = w.step === 3 ? T.testTitle : T.steps[w.step - 1];
  const ok = show(w.gen, h('div', { class: 'narrow wizard' },
    h('a', { class: 'back', href: '#devices' }, T.back),
    header(T.title),
    stepper,
    h('section', { class: 'card', 'aria-labelledby': 'wizard-step' }, h('h2', { id: 'wizard-step' }, h('span', { class: 'sr-only' }, T.stepOf(w.step)), title), body),
    h('div', { class: 'row wizard-buttons' }, prev, primary)));
  if (!ok) return;
  if (w.step === 2) form.shown();
  if (w.step === 3) {
    const refresh = () => drawChecklist(w);
    refresh().catch(() => {});
    poll(w.gen, refresh, 2000);
  }
}

function checkLine(state, ...children) {
  return h('li', { class: 'check-' + state, 'data-state': state },
    h('span', { class: 'mark', 'aria-hidden': 'true' }, state === 'done' ? '✓' : state === 'fail' ? '!' : '…'),
    h('span', {}, h('span', { class: 'sr-only' }, WIZARD_TEXT.marks[state]), children));
}

async function drawChecklist(w) {
  const T = WIZARD_TEXT;
  const [a, o] = await Promise.all([get('devices'), get('overview')]);
  if (!current(w.gen) || w.step !== 3) return;
  takeOverview(o);
  const list = document.getElementById('checklist');
  if (!list) return;
  const saved = w.saved;
  const d = (a.devices || []).find((x) => x.id === saved.id) || { ...saved, state: 'starting', detail: '', last_seen: '' };
  const lines = [checkLine('done', T.saved(deviceSummary(d)))];
  if (!o.running) {
    lines.push(checkLine('fail', T.bridgeOff, ' — ', h('a', { href: '#account' }, o.configured ? T.turnOn : T.enterKeys)));
  } else {
    if (d.state === 'error') lines.push(checkLine('fail', T.linkError(d.detail)));
    else if (d.state === 'listening') lines.push(checkLine('done', T.listening(d.port)));
    else if (d.state === 'connected') lines.push(checkLine('done', T.connected(d.detail)));
    else if (d.state === 'watching') lines.push(checkLine('done', T.watching(d.detail || d.folder)));
    else if (d.state === 'connecting') lines.push(checkLine('wait', T.connecting(d.host, d.port)));
    else lines.push(checkLine('wait', T.starting));
    if (d.last_seen) lines.push(checkLine('done', T.lastSeen(showTime(d.last_seen))));
    else lines.push(checkLine('wait', T.waiting));
  }
  list.replaceChildren(...lines);
}

// ---- Edit view ----

views.edit = {
  async enter(gen, id) {
    const a = await get('devices');
    if (!current(gen)) return;
    const d = (a.devices || []).find((x) => x.id === id);
    if (!d) {
      location.replace('#devices');
      return;
    }
    const T = EDIT_TEXT;
    const form = deviceForm(a, d, d.id);
    const save = h('button', {
      type: 'button', class: 'primary', id: 'edit-save',
      on: {
        click: () => {
          if (!form.hasName()) { toast(FORM_TEXT.needName, true); document.getElementById('dev-name')?.focus(); return; }
          act('device', { device: form.record() }, () => { location.hash = '#devices/' + encodeURIComponent(d.id); });
        },
      },
    }, T.save);
    const ok = show(gen, h('div', { class: 'narrow' },
      h('a', { class: 'back', href: '#devices/' + encodeURIComponent(d.id) }, T.back(deviceName(d))),
      header(T.title, deviceName(d)),
      h('section', { class: 'card', 'aria-labelledby': 'edit-step1' }, h('h2', { id: 'edit-step1' }, T.step1), form.step1()),
      h('section', { class: 'card', 'aria-labelledby': 'edit-step2' }, h('h2', { id: 'edit-step2' }, T.step2), form.step2()),
      h('div', { class: 'row wizard-buttons' }, save)));
    if (ok) form.shown();
  },
};
