// Orders sent to devices: the order log of a range, refreshed every 10 s.

const ORDERS_TEXT = {
  title: 'คำสั่งตรวจที่ส่ง',
  rangeLabel: 'วันที่',
  ranges: [['today', 'วันนี้'], ['yesterday', 'เมื่อวาน'], ['7d', '7 วันล่าสุด']],
  cols: ['เวลา', 'เครื่อง', 'ประเภท', 'เลขหลอด', 'รายการตรวจ', 'ผล'],
  push: 'โปรแกรมส่งไปเอง',
  query: 'เครื่องถามมา',
  noTests: 'ไม่มีรายการที่รอตรวจ',
  failed: 'ไม่สำเร็จ',
  pushed: 'เครื่องรับแล้ว',
  answered: 'ตอบแล้ว',
  nothing: 'ไม่มีคำสั่ง',
  none: 'ยังไม่มีคำสั่งตรวจที่ส่งให้เครื่องในช่วงนี้',
};

let ordersRange = 'today';
let ordersNames = {};

views.orders = {
  async enter(gen) {
    const d = await get('devices');
    ordersNames = Object.fromEntries((d.devices || []).map((x) => [x.id, deviceName(x)]));
    await drawOrders(gen);
    poll(gen, () => drawOrders(gen), 10000);
  },
};

async function drawOrders(gen, focusRange) {
  const T = ORDERS_TEXT;
  const o = await get('orders', { range: ordersRange });
  if (!current(gen)) return;
  const rows = o.rows || [];
  const range = h('select', {
    id: 'orders-range', 'aria-label': T.rangeLabel,
    on: { change: (e) => { ordersRange = e.target.value; drawOrders(gen, true).catch((err) => toast(SHELL_TEXT.unreachable + err.message, true)); } },
  }, T.ranges.map(([v, label]) => h('option', { value: v }, label)));
  range.value = ordersRange;
  const outcome = (r) => {
    const tests = r.tests || [];
    let p;
    if (r.ok === false) p = h('span', { class: 'pill red' }, T.failed);
    else if (tests.length) p = h('span', { class: 'pill green' }, r.kind === 'push' ? T.pushed : T.answered);
    else p = h('span', { class: 'pill gray' }, T.nothing);
    return [p, r.error ? h('div', { class: 'red-text line2' }, r.error) : null];
  };
  show(gen, header(T.title, null, range),
    h('div', { class: 'card' }, rows.length === 0 ? h('p', { class: 'muted' }, T.none) : h('div', { class: 'table-wrap' }, h('table', {},
      h('thead', {}, h('tr', {}, T.cols.map((c) => h('th', { scope: 'col' }, c)))),
      h('tbody', {}, rows.map((r) => h('tr', {},
        h('td', { class: 'time' }, showTime(r.time)),
        h('td', {}, ordersNames[r.device] || r.device),
        h('td', {}, r.kind === 'push' ? T.push : T.query),
        h('td', {}, r.barcode),
        h('td', {}, (r.tests || []).length ? r.tests.join(', ') : h('span', { class: 'muted' }, T.noTests)),
        h('td', {}, outcome(r)))))))));
  if (focusRange) mainEl.querySelector('#orders-range')?.focus();
}
