// Results: filters, state chips, the paged list and the detail panel with its actions. Redraws
// after each action; does not refresh itself.

const RESULTS_TEXT = {
  title: 'ผลตรวจ',
  searchLabel: 'ค้นหา',
  searchPlaceholder: 'เลขหลอด รหัสรายการ หรือข้อความ',
  rangeLabel: 'วันที่',
  ranges: [['today', 'วันนี้'], ['yesterday', 'เมื่อวาน'], ['7d', '7 วันล่าสุด'], ['30d', '30 วันล่าสุด']],
  deviceLabel: 'เครื่อง',
  allDevices: 'ทุกเครื่อง',
  chipsLabel: 'สถานะ',
  all: 'ทั้งหมด',
  cols: ['เวลา', 'เลขหลอด / เครื่อง', 'รายการ', 'ค่า', 'สถานะ'],
  noBarcode: '(ไม่มีเลขหลอด)',
  deviceCode: 'รหัสเครื่อง ',
  footer: (total, page, pages) => 'ทั้งหมด ' + total + ' รายการ · หน้า ' + page + ' / ' + pages,
  prev: 'ก่อนหน้า',
  next: 'ถัดไป',
  none: 'ไม่มีผลตรวจที่ตรงกับตัวกรองนี้',
  pickHint: 'เลือกรายการทางซ้ายเพื่อดูรายละเอียดและสิ่งที่ทำได้',
  detail: 'รายละเอียด',
  queueNote: 'เครื่องส่งรหัสที่โปรแกรมยังไม่รู้จักสำหรับคิวของหลอดนี้ ผูกรหัสครั้งเดียว แล้วผลที่รออยู่และผลต่อ ๆ ไปจะเข้าระบบเอง',
  queueLabel: 'รายการตรวจในคิวนี้',
  queueLoading: 'กำลังโหลดรายการในคิว…',
  queueChoose: 'เลือกรายการที่ตรงกับรหัสนี้',
  queueEmpty: 'ไม่มีรายการในคิวนี้ที่รอผลอยู่',
  map: 'ผูกรหัสและส่งผล',
  unmatchedNote: (d) => d + ' — ตรวจว่าสติกเกอร์หลอดเป็นของคิวที่ถูกต้อง โปรแกรมจะลองส่งใหม่เองได้นานถึง 72 ชั่วโมง',
  retry: 'ลองส่งใหม่ตอนนี้',
  conflictNote: (d) => 'ในระบบมีค่าของรายการนี้อยู่แล้ว โปรแกรมจึงไม่เขียนทับ' + (d ? ' (' + d + ')' : '') + ' ถ้าต้องการใช้ค่าจากเครื่อง ให้แก้ที่หน้าลงผลตรวจในระบบคลาวด์',
  pendingNote: 'โปรแกรมส่งผลเองทุก 20 วินาที ถ้ารอนานผิดปกติ ให้ตรวจการเชื่อมต่ออินเทอร์เน็ต',
  discard: 'ทิ้งผลนี้',
  confirmDiscard: (code, value, barcode) => 'ทิ้งผล ' + code + ' = ' + value + ' ของหลอด ' + (barcode || '-') + ' ?\nผลนี้จะไม่ถูกส่งเข้าระบบ',
  facts: { device: 'เครื่อง', code: 'รหัสที่ส่ง', value: 'ค่า', attempts: 'จำนวนครั้งที่ส่ง' },
  times: ' ครั้ง',
  raw: 'ข้อความดิบจากเครื่อง (สำหรับช่าง)',
  rawLoading: 'กำลังโหลด…',
  rawNone: '(ไม่มี)',
};

// The results filter lives as long as the page.
const resultsFilter = { range: 'today', state: 'all', device: '', q: '', page: 1, selected: '' };
const rawTexts = new Map();  // row key → raw text, fetched once
let searchTimer = 0;
let resultsDevices = [];
let resultsData = null;

function openResults(state) {
  resultsFilter.state = state;
  resultsFilter.page = 1;
  resultsFilter.selected = '';
  location.hash = '#results';
}

views.results = {
  async enter(gen) {
    clearTimeout(searchTimer);
    resultsDevices = (await get('devices')).devices || [];
    await drawResults(gen);
  },
};

function rowKey(r) { return r.file + '#' + r.index; }

async function drawResults(gen, keepSearch) {
  const f = resultsFilter;
  const data = await get('results', { range: f.range, state: f.state, device: f.device, q: f.q, page: f.page });
  if (!current(gen)) return;
  resultsData = data;
  renderResults(gen, keepSearch);
}

function renderResults(gen, focus) {
  const T = RESULTS_TEXT;
  const f = resultsFilter;
  const data = resultsData;
  const rows = data.rows || [];
  const counts = data.counts || {};
  const names = Object.fromEntries(resultsDevices.map((d) => [d.id, deviceName(d)]));
  const redraw = (keep) => drawResults(gen, keep).catch((e) => toast(SHELL_TEXT.unreachable + e.message, true));

  const search = h('input', { type: 'search', id: 'results-q', value: f.q, placeholder: T.searchPlaceholder, autocomplete: 'off' });
  search.addEventListener('input', () => {
    clearTimeout(searchTimer);
    searchTimer = setTimeout(() => {
      f.q = search.value;
      f.page = 1;
      redraw('search');
    }, 400);
  });
  const range = h('select', { id: 'results-range', on: { change: (e) => { f.range = e.target.value; f.page = 1; redraw('range'); } } },
    T.ranges.map(([v, label]) => h('option', { value: v, selected: v === f.range }, label)));
  const device = h('select', { id: 'results-device', on: { change: (e) => { f.device = e.target.value; f.page = 1; redraw('device'); } } },
    h('option', { value: '' }, T.allDevices),
    resultsDevices.map((d) => h('option', { value: d.id, selected: d.id === f.device }, deviceName(d))));

  range.value = f.range;
  device.value = f.device;

  const chipStates = ['all', 'saved', 'unmatched', 'conflict', 'pending', 'discarded']
    .filter((s) => ['all', 'saved', 'unmatched'].includes(s) || (counts[s] || 0) !== 0 || f.state === s);
  const chips = h('div', { class: 'chips', role: 'group', 'aria-label': T.chipsLabel }, chipStates.map((s) =>
    h('button', {
      type: 'button', class: 'chip', 'data-state': s, 'aria-pressed': String(f.state === s),
      on: { click: () => { f.state = s; f.page = 1; f.selected = ''; redraw('chip:' + s); } },
    }, s === 'all' ? T.all : RESULT_PILLS[s][1], h('span', { class: 'n' }, String(counts[s] || 0)))));

  let list;
  if (rows.length === 0) {
    list = h('p', { class: 'muted' }, T.none);
  } else {
    list = h('div', { class: 'table-wrap' }, h('table', {},
      h('thead', {}, h('tr', {}, T.cols.map((c, i) => h('th', { scope: 'col', class: i === 3 ? 'num' : null }, c)))),
      h('tbody', {}, rows.map((r) => {
        const key = rowKey(r);
        const pick = () => { f.selected = key; renderResults(gen, 'row:' + key); };
        const differs = r.our_code && r.test_code && r.our_code !== r.test_code;
        return h('tr', {
          class: 'pick' + (key === f.selected ? ' on' : ''), tabindex: '0', 'data-key': key,
          'aria-selected': String(key === f.selected),
          on: { click: pick, keydown: (e) => { if (e.key === 'Enter') { e.preventDefault(); pick(); } } },
        },
        h('td', { class: 'time' }, showTime(r.time)),
        h('td', {}, h('div', {}, r.barcode || T.noBarcode), h('div', { class: 'line2' }, names[r.device] || r.device)),
        h('td', {}, h('div', {}, r.our_code || r.test_code), differs ? h('div', { class: 'line2' }, T.deviceCode + r.test_code) : null),
        h('td', { class: 'num' }, r.value, r.unit ? ' ' + r.unit : ''),
        h('td', {}, pill(RESULT_PILLS, r.state)));
      }))));
  }
  const pages = Math.max(1, data.pages || 0);
  const page = data.page || 1;
  const pager = h('div', { class: 'pager' },
    h('span', { class: 'muted', id: 'results-footer' }, T.footer(data.total || 0, page, pages)),
    h('div', { class: 'row' },
      h('button', { type: 'button', id: 'results-prev', disabled: page <= 1, on: { click: () => { f.page = page - 1; redraw('prev'); } } }, T.prev),
      h('button', { type: 'button', id: 'results-next', disabled: page >= (data.pages || 0), on: { click: () => { f.page = page + 1; redraw('next'); } } }, T.next)));

  const selected = rows.find((r) => rowKey(r) === f.selected);
  const panel = h('section', { class: 'card', id: 'results-detail', 'aria-label': T.detail },
    selected ? resultDetail(selected, names, redraw) : h('p', { class: 'muted' }, T.pickHint));

  const ok = show(gen, header(T.title),
    h('div', { class: 'filters' },
      h('div', { class: 'field', style: 'flex: 1 1 240px' }, h('label', { for: 'results-q' }, T.searchLabel), search),
      h('div', { class: 'field' }, h('label', { for: 'results-range' }, T.rangeLabel), range),
      h('div', { class: 'field' }, h('label', { for: 'results-device' }, T.deviceLabel), device)),
    chips,
    h('div', { class: 'split' }, h('div', { class: 'card' }, list, pager), panel));
  if (!ok || !focus) return;
  // Keep the keyboard where it was before the redraw.
  let target = null;
  if (focus === 'search') target = search;
  else if (focus === 'range') target = range;
  else if (focus === 'device') target = device;
  else if (focus.startsWith('chip:')) target = mainEl.querySelector('.chip[data-state="' + focus.slice(5) + '"]');
  else if (focus.startsWith('row:')) target = [...mainEl.querySelectorAll('tr.pick')].find((tr) => tr.dataset.key === focus.slice(4));
  else if (focus === 'prev' || focus === 'next') target = mainEl.querySelector('#results-' + focus + ':not(:disabled)') || mainEl.querySelector('tr.pick');
  if (target) {
    target.focus();
    if (target === search) search.setSelectionRange(search.value.length, search.value.length);
  }
}

function resultDetail(r, names, redraw) {
  const T = RESULTS_TEXT;
  const code = r.our_code || r.test_code;
  const discard = h('button', {
    type: 'button', class: 'danger',
    on: {
      click: () => {
        if (!confirm(T.confirmDiscard(code, r.value, r.barcode))) return;
        act('result/discard', { file: r.file, index: r.index }, () => { resultsFilter.selected = ''; redraw(); });
      },
    },
  }, T.discard);
  const retry = h('button', { type: 'button', on: { click: () => act('retry', {}, () => setTimeout(() => redraw(), 1500)) } }, T.retry);
  const parts = [
    h('div', { class: 'card-head' }, h('h2', {}, (r.barcode || T.noBarcode)), pill(RESULT_PILLS, r.state)),
    h('div', { class: 'muted' }, showTime(r.time)),
  ];
  if (r.state === 'unmatched' && (r.detail || '').startsWith('คิว ')) {
    const list = h('select', { id: 'queue-items', 'aria-label': T.queueLabel, disabled: true }, h('option', { value: '' }, T.queueLoading));
    const status = h('div', { class: 'muted' });
    const map = h('button', {
      type: 'button', class: 'primary', disabled: true,
      on: { click: () => act('map', { device: r.device, device_code: r.test_code, our_code: list.value }, () => setTimeout(() => redraw(), 1500)) },
    }, T.map);
    list.addEventListener('change', () => { map.disabled = !list.value; });
    get('queue-items', { barcode: r.barcode }).then((q) => {
      const items = q.items || [];
      if (items.length === 0) {
        list.replaceChildren(h('option', { value: '' }, '—'));
        status.textContent = q.status === false ? q.message : T.queueEmpty;
        return;
      }
      list.replaceChildren(h('option', { value: '' }, T.queueChoose),
        ...items.map((it) => h('option', { value: it.code }, it.code + ' — ' + it.name)));
      list.disabled = false;
    }).catch((e) => { status.textContent = SHELL_TEXT.unreachable + e.message; });
    parts.push(note('orange', h('span', { class: 'text' }, T.queueNote)),
      h('div', { class: 'field' }, h('label', { for: 'queue-items' }, T.queueLabel), list), status,
      h('div', { class: 'row', style: 'margin: 10px 0' }, map, discard));
  } else if (r.state === 'unmatched') {
    parts.push(note('orange', h('span', { class: 'text' }, T.unmatchedNote(r.detail))),
      h('div', { class: 'row', style: 'margin: 10px 0' }, retry, discard));
  } else if (r.state === 'conflict') {
    parts.push(note('amber', h('span', { class: 'text' }, T.conflictNote(r.detail))));
  } else if (r.state === 'pending') {
    parts.push(note('blue', h('span', { class: 'text' }, T.pendingNote)),
      h('div', { class: 'row', style: 'margin: 10px 0' }, retry, discard));
  } else if (r.detail) {
    parts.push(h('div', { class: 'box gray' }, r.detail));
  }
  parts.push(h('table', { class: 'facts' }, h('tbody', {},
    h('tr', {}, h('th', { scope: 'row' }, T.facts.device), h('td', {}, names[r.device] || r.device)),
    h('tr', {}, h('th', { scope: 'row' }, T.facts.code), h('td', {}, code, r.test_name ? ' (' + r.test_name + ')' : '')),
    h('tr', {}, h('th', { scope: 'row' }, T.facts.value), h('td', {}, r.value, r.unit ? ' ' + r.unit : '', r.flag ? ' · ' + r.flag : '')),
    h('tr', {}, h('th', { scope: 'row' }, T.facts.attempts), h('td', {}, String(r.attempts || 0) + T.times)))));

  // The raw message is fetched the first time the section opens, and kept.
  const key = rowKey(r);
  const pre = h('pre', { class: 'raw' }, rawTexts.has(key) ? rawText(rawTexts.get(key)) : T.rawLoading);
  const details = h('details', {}, h('summary', {}, T.raw), pre);
  details.addEventListener('toggle', () => {
    if (!details.open || rawTexts.has(key)) return;
    rawTexts.set(key, null);
    get('result/raw', { file: r.file }).then((a) => {
      rawTexts.set(key, a.raw || '');
      pre.textContent = rawText(a.raw || '');
    }).catch((e) => {
      rawTexts.delete(key);
      pre.textContent = SHELL_TEXT.unreachable + e.message;
    });
  });
  parts.push(details);
  return parts;
}

function rawText(raw) {
  if (raw === null) return RESULTS_TEXT.rawLoading;
  return raw ? raw.replace(/\r\n?/g, '\n') : RESULTS_TEXT.rawNone;
}
