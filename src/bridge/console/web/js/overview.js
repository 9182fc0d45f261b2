// The overview: account state, results needing attention, today's numbers, devices and the latest
// results. Refreshes itself every 10 s and keeps the navigation current.

const OVERVIEW_TEXT = {
  title: 'ภาพรวม',
  subtitle: 'อัปเดตอัตโนมัติทุก 10 วินาที',
  addDevice: 'เพิ่มเครื่องตรวจ',
  noKeyTitle: 'ใส่คีย์ร้านก่อนเริ่มใช้งาน',
  noKey: 'ก่อนเพิ่มเครื่องตรวจ ให้ใส่คีย์สาธารณะ (public key) และคีย์ส่วนตัว (private key) ของคลินิก',
  noKeyHint: 'หาคีย์ได้ในระบบคลาวด์ของคลินิก ที่หน้า ตั้งค่าคลินิก → คีย์สำหรับเชื่อมต่อ',
  toAccount: 'ไปที่บัญชีร้าน',
  off: 'การเชื่อมเครื่องตรวจปิดอยู่ โปรแกรมจะยังไม่รับผลจากเครื่องตรวจจนกว่าจะเปิดใช้งาน',
  turnOn: 'เปิดใช้งาน',
  attention: 'มีผลตรวจบางรายการยังไม่เข้าระบบ: ',
  parts: {
    unmatched: (n) => n + ' รายการรอจับคู่ (ไม่พบหลอดหรือรหัส)',
    pending: (n) => n + ' รายการรอส่ง',
    conflict: (n) => n + ' รายการมีผลอยู่ในระบบแล้ว',
    failed: (n) => n + ' ชุดจับคู่ไม่ได้นานเกิน 72 ชั่วโมง',
  },
  seeResults: 'ดูรายการ',
  received: 'ผลที่รับวันนี้',
  devicesCount: (n) => 'จาก ' + n + ' เครื่อง',
  saved: 'เข้าระบบแล้ว',
  lastOk: (t) => 'ล่าสุด ' + t,
  noneYet: 'ยังไม่มีผลเข้าระบบวันนี้',
  unmatched: 'รอจับคู่',
  unmatchedSub: 'ต้องผูกรหัสหรือตรวจเลขหลอด',
  conflict: 'มีผลอยู่แล้ว',
  conflictSub: 'ไม่เขียนทับค่าเดิม',
  orders: 'คำสั่งตรวจที่ส่งวันนี้',
  ordersSub: (q, p) => 'ตอบเครื่องถาม ' + q + ' · โปรแกรมส่งไปเอง ' + p,
  devices: 'เครื่องตรวจ',
  allDevices: 'ดูทั้งหมด',
  lastSeen: 'ส่งข้อมูลล่าสุด ',
  never: 'ยังไม่เคยส่งข้อมูล',
  today: (n) => 'ผลวันนี้ ' + n + ' รายการ',
  unmapped: (n) => 'มี ' + n + ' รหัสที่ยังไม่ได้ผูก',
  noDevices: 'ยังไม่มีเครื่องตรวจ — กด "เพิ่มเครื่องตรวจ" เพื่อเริ่มรับผลจากเครื่อง',
  recent: 'ผลล่าสุดวันนี้',
  allResults: 'ดูผลทั้งหมด',
  noRecent: 'วันนี้ยังไม่มีผลตรวจเข้ามา',
  cols: ['เวลา', 'เครื่อง', 'เลขหลอด', 'รายการ', 'ค่า', 'สถานะ'],
};

views.overview = {
  async enter(gen) {
    await drawOverview(gen);
    poll(gen, () => drawOverview(gen), 10000);
  },
};

async function drawOverview(gen) {
  const o = await get('overview');
  if (!current(gen)) return;
  takeOverview(o);
  const T = OVERVIEW_TEXT;
  const c = o.counts || {};
  const n = (k) => c[k] || 0;
  const devices = o.devices || [];
  const names = Object.fromEntries(devices.map((d) => [d.id, deviceName(d)]));
  const blocks = [header(T.title, T.subtitle, linkButton('#add', T.addDevice, true))];

  if (!o.configured) {
    blocks.push(h('div', { class: 'card', role: 'status' },
      h('h2', {}, T.noKeyTitle), h('p', {}, T.noKey), h('p', { class: 'muted' }, T.noKeyHint),
      linkButton('#account', T.toAccount, true)));
  } else if (!o.running) {
    blocks.push(note('gray', h('span', { class: 'text' }, T.off), linkButton('#account', T.turnOn)));
  }

  const waiting = n('unmatched') + n('pending');
  if (waiting > 0 || n('conflict') > 0 || (o.failed || 0) > 0) {
    const parts = [];
    if (n('unmatched')) parts.push(T.parts.unmatched(n('unmatched')));
    if (n('pending')) parts.push(T.parts.pending(n('pending')));
    if (n('conflict')) parts.push(T.parts.conflict(n('conflict')));
    if (o.failed) parts.push(T.parts.failed(o.failed));
    const open = h('button', { type: 'button', on: { click: () => openResults(waiting > 0 ? 'unmatched' : 'conflict') } }, T.seeResults);
    blocks.push(note('amber', h('span', { class: 'text' }, T.attention + parts.join(' · ')), open));
  }
  if (o.last_error) blocks.push(note('red', h('span', { class: 'text' }, o.last_error)));

  blocks.push(h('div', { class: 'tiles' },
    tile(T.received, n('all'), T.devicesCount(devices.length)),
    tile(T.saved, n('saved'), o.last_ok ? T.lastOk(o.last_ok) : T.noneYet),
    tile(T.unmatched, n('unmatched'), T.unmatchedSub),
    tile(T.conflict, n('conflict'), T.conflictSub),
    tile(T.orders, (o.orders_query || 0) + (o.orders_push || 0), T.ordersSub(o.orders_query || 0, o.orders_push || 0))));

  blocks.push(h('div', { class: 'section-head' }, h('h2', {}, T.devices), h('a', { href: '#devices' }, T.allDevices)));
  if (devices.length === 0) {
    blocks.push(h('div', { class: 'card muted' }, T.noDevices));
  } else {
    blocks.push(h('div', { class: 'devices' }, devices.map((d) => h('div', { class: 'device' + (d.state === 'error' ? ' error' : '') },
      h('div', { class: 'name' }, h('span', {}, deviceName(d)), pill(DEVICE_PILLS, d.state)),
      h('div', { class: 'muted' }, deviceSummary(d)),
      h('div', { class: 'line2' }, d.last_seen ? T.lastSeen + showTime(d.last_seen) : T.never, ' · ', T.today(d.today || 0)),
      d.state === 'error' && d.detail ? h('div', { class: 'red-text' }, d.detail) : null,
      d.unmapped > 0 ? h('a', { href: '#devices/' + encodeURIComponent(d.id) }, T.unmapped(d.unmapped)) : null))));
  }

  const recent = o.recent || [];
  blocks.push(h('div', { class: 'card' },
    h('div', { class: 'card-head' }, h('h2', {}, T.recent), h('a', { href: '#results' }, T.allResults)),
    recent.length === 0 ? h('p', { class: 'muted' }, T.noRecent) : h('div', { class: 'table-wrap' }, h('table', {},
      h('thead', {}, h('tr', {}, T.cols.map((c, i) => h('th', { class: i === 4 ? 'num' : null, scope: 'col' }, c)))),
      h('tbody', {}, recent.map((r) => h('tr', {},
        h('td', { class: 'time' }, showTime(r.time)), h('td', {}, names[r.device] || r.device), h('td', {}, r.barcode),
        h('td', {}, r.our_code || r.test_code), h('td', { class: 'num' }, r.value),
        h('td', {}, pill(RESULT_PILLS, r.state)))))))));
  show(gen, blocks);
}
