// The code-mapping card of one device: the clinic's items view and the device's codes view.
// The clinic's catalogue is loaded once per page life and forgotten when the account keys change.
// Each device keeps its view, search, filter, page and unsaved edits while the page is open.

const MAPPING_TEXT = {
  title: 'ผูกรหัสการตรวจ',
  intro: 'บอกโปรแกรมว่ารหัสที่เครื่องตรวจส่งมาตรงกับรายการตรวจใดของร้าน ผลที่เครื่องส่งมาจึงเข้าระบบถูกรายการ',
  loadFailed: 'โหลดไม่ได้: ',
  loading: 'กำลังโหลด…',
  catalogueFailed: (e) => 'โหลดรายการตรวจของร้านไม่ได้: ' + e + ' — ตรวจคีย์ร้านที่หน้า ',
  catalogueFailedLink: 'บัญชีร้าน (คีย์)',
  catalogueFailedTail: ' ระหว่างนี้ยังพิมพ์รหัสเองได้',
  unmappedNote: (n, some) => 'เครื่องส่งรหัสที่ยังไม่ได้ผูกมา ' + n + ' รหัส: ' + some,
  showCodes: 'ดูรหัสที่เครื่องส่งมา',
  viewsLabel: 'มุมมอง',
  itemsChip: 'รายการตรวจของร้าน ',
  codesChip: 'รหัสที่เครื่องส่งมา ',
  // Item view.
  searchLabel: 'ค้นหารายการตรวจ',
  searchPlaceholder: 'รหัสหรือชื่อรายการ',
  autoMatch: 'จับคู่อัตโนมัติ',
  filtersLabel: 'ตัวกรอง',
  filters: [['all', 'ทั้งหมด'], ['mapped', 'ผูกแล้ว'], ['unmapped', 'ยังไม่ผูก']],
  itemCols: ['รายการตรวจของร้าน', 'รหัสของเครื่อง', 'สถานะ'],
  deviceCodeFor: (code) => 'รหัสของเครื่องสำหรับ ' + code,
  sentAt: (t) => 'เครื่องส่งมา ' + t,
  noItems: 'ไม่มีรายการที่ตรงกับการค้นหานี้',
  pager: (total, page, pages) => 'ทั้งหมด ' + total + ' รายการ · หน้า ' + page + ' / ' + pages,
  prev: 'ก่อนหน้า',
  next: 'ถัดไป',
  edited: 'แก้ไขแล้ว',
  willUnmap: 'จะยกเลิกผูก',
  mapped: 'ผูกแล้ว',
  notMapped: 'ยังไม่ผูก',
  editsCount: (n) => 'ยังไม่บันทึก ' + n + ' รายการ',
  noEdits: 'ไม่มีการแก้ไขที่ยังไม่บันทึก',
  forget: 'ล้างการแก้ไข',
  saveAll: 'บันทึกทั้งหมด',
  matched: (n) => 'จับคู่ได้ ' + n + ' รายการ — ตรวจดูให้ถูกต้องแล้วกด "บันทึกทั้งหมด"',
  noMatch: 'ไม่พบรายการที่ตรงกัน — กรอกรหัสของเครื่องในช่องของแต่ละรายการเอง',
  hintSame: 'รายการที่ไม่ได้ใส่รหัสยังรับผลได้ ถ้าเครื่องส่งรหัสเดียวกับรหัสรายการของร้าน',
  hintOrders: 'เมื่อผูกรายการของเครื่องนี้แล้วอย่างน้อยหนึ่งรายการ โปรแกรมจะส่งคำสั่งตรวจให้เครื่องนี้เฉพาะรายการที่ผูกไว้',
  // Code view.
  codeCols: ['รหัสของเครื่อง', 'รายการตรวจของร้าน', 'สถานะ', 'ส่งมาล่าสุด'],
  itemCodeFor: (code) => 'รหัสรายการของร้านสำหรับ ' + code,
  sameCode: (code) => 'ใช้รหัสเดียวกัน (' + code + ')',
  save: 'บันทึก',
  saveCode: (code) => 'บันทึกรหัส ' + code,
  codePills: { unmapped: ['orange', 'ยังไม่ผูก'], mapped: ['green', 'ผูกแล้ว'], direct: ['gray', 'รหัสตรงกัน'] },
  neverIn: 'ยังไม่เคยเข้าระบบ',
  waiting: (n) => ' · ค้าง ' + n + ' ผล',
  noCodes: 'รหัสของเครื่องจะขึ้นที่นี่หลังเครื่องส่งผลครั้งแรก',
  addTitle: 'เพิ่มรหัสเอง',
  addDeviceCode: 'รหัสของเครื่อง',
  addItemCode: 'รหัสรายการของร้าน',
  add: 'เพิ่ม',
  fillBoth: 'กรอกรหัสทั้งสองช่อง',
};
const MAP_PAGE_SIZE = 50;

let catalogue = null;  // null until loaded: { items: [...], error: '' }
let catalogueLoading = null;  // the request in flight, shared by every card that waits for it
let catalogueEpoch = 0;  // grows when the catalogue is forgotten: an older answer is not kept

// Called after the account keys are saved: the next card loads the catalogue again.
function forgetCatalogue() {
  catalogue = null;
  catalogueLoading = null;
  catalogueEpoch++;
}

// The catalogue, asked for once per page life; a refusal or a failed call gives an empty list
// with the reason.
function loadCatalogue() {
  if (catalogue) return Promise.resolve(catalogue);
  if (!catalogueLoading) {
    const epoch = catalogueEpoch;
    catalogueLoading = get('catalog')
      .then((a) => (a.status === true ? { items: a.items || [], error: '' } : { items: [], error: a.message || SHELL_TEXT.failed }),
        (e) => ({ items: [], error: e.message }))
      .then((c) => {
        if (epoch === catalogueEpoch) { catalogue = c; catalogueLoading = null; }
        return c;
      });
  }
  return catalogueLoading;
}

// Device id → { view: 'items' | 'codes', q, filter: 'all' | 'mapped' | 'unmapped', page, edits },
// edits being item code → device code in the order first made ('' removes the item's mapping).
const mappingStates = new Map();
function mappingState(id) {
  if (!mappingStates.has(id)) mappingStates.set(id, { view: 'items', q: '', filter: 'all', page: 1, edits: new Map() });
  return mappingStates.get(id);
}

// Lower case, only a–z, 0–9 and Thai letters: what auto-matching compares.
function normCode(text) { return String(text || '').toLowerCase().replace(/[^a-z0-9\u0E01-\u0E59]/g, ''); }

const mapCardLoads = new WeakMap();  // box → number of its latest load: an older answer draws nothing

// Draws the mapping card of device (a devices-list entry) into box, for the view of generation gen.
async function drawMappingCard(gen, device, box) {
  if (!current(gen)) return;
  const load = (mapCardLoads.get(box) || 0) + 1;
  mapCardLoads.set(box, load);
  const T = MAPPING_TEXT;
  if (!box.firstChild) box.replaceChildren(h('h2', {}, T.title), h('p', { class: 'muted' }, T.loading));
  let codes;
  let cat;
  try {
    [codes, cat] = await Promise.all([get('device-codes', { device: device.id }).then((a) => a.codes || []), loadCatalogue()]);
  } catch (e) {
    if (!current(gen) || mapCardLoads.get(box) !== load) return;
    box.replaceChildren(h('div', { 'data-device': device.id },
      h('h2', {}, T.title), note('red', h('span', { class: 'text' }, T.loadFailed + e.message))));
    return;
  }
  if (!current(gen) || mapCardLoads.get(box) !== load) return;
  renderMappingCard({ gen, device, box, codes, cat, st: mappingState(device.id) });
}

// Loads the card again after a saved change and puts the keyboard back where it was (selector).
function reloadMappingCard(card, selector) {
  drawMappingCard(card.gen, card.device, card.box).then(() => {
    if (current(card.gen)) card.box.querySelector(selector)?.focus();
  });
}

function renderMappingCard(card, focus) {
  const T = MAPPING_TEXT;
  const { box, codes, cat, st } = card;
  const view = cat.items.length === 0 ? 'codes' : st.view;
  const switchTo = (v) => { st.view = v; renderMappingCard(card, 'view:' + v); };
  const parts = [h('h2', {}, T.title), h('p', { class: 'muted' }, T.intro)];
  if (cat.error) {
    parts.push(note('amber', h('span', { class: 'text' }, T.catalogueFailed(cat.error),
      h('a', { href: '#account' }, T.catalogueFailedLink), T.catalogueFailedTail)));
  }
  const unmapped = codes.filter((c) => c.status === 'unmapped');
  if (view === 'items' && unmapped.length > 0) {
    parts.push(note('orange', h('span', { class: 'text' }, T.unmappedNote(unmapped.length, unmapped.slice(0, 8).map((c) => c.code).join(', '))),
      h('button', { type: 'button', id: 'map-show-codes', on: { click: () => switchTo('codes') } }, T.showCodes)));
  }
  const viewChip = (v, label, n) => h('button', {
    type: 'button', class: 'chip', 'data-view': v, 'aria-pressed': String(view === v),
    on: { click: () => switchTo(v) },
  }, label, h('span', { class: 'n' }, String(n)));
  parts.push(h('div', { class: 'chips', role: 'group', 'aria-label': T.viewsLabel },
    cat.items.length > 0 ? viewChip('items', T.itemsChip, cat.items.length) : null,
    viewChip('codes', T.codesChip, codes.length)));
  parts.push(view === 'items' ? itemView(card) : codeView(card));
  // The drawn card names its device, so a reader (and the browser tests) can tell it is loaded.
  box.replaceChildren(h('div', { 'data-device': card.device.id }, parts));
  if (focus && focus.startsWith('view:')) box.querySelector('.chip[data-view="' + focus.slice(5) + '"]')?.focus();
}

// ---- Mapping by the clinic's items ----

function itemView(card) {
  const T = MAPPING_TEXT;
  const { device, codes, cat, st } = card;
  // The stored device code of each item (by lower-cased item code), and the codes still free.
  const stored = new Map();
  for (const c of codes) if (c.status === 'mapped' && c.our_code) stored.set(c.our_code.toLowerCase(), c.code);
  const storedOf = (code) => stored.get(code.toLowerCase()) || '';
  const shownOf = (code) => (st.edits.has(code) ? st.edits.get(code) : storedOf(code));
  const free = codes.filter((c) => c.status === 'unmapped' || c.status === 'seen');

  const suggestions = h('datalist', { id: 'map-free-codes' },
    free.map((c) => h('option', { value: c.code, label: c.name || T.sentAt(showTime(c.last_seen)) })));

  const search = h('input', { type: 'search', id: 'map-q', value: st.q, placeholder: T.searchPlaceholder, autocomplete: 'off' });
  search.addEventListener('input', () => { st.q = search.value; st.page = 1; drawList(); });
  const autoMatch = h('button', { type: 'button', id: 'map-auto', disabled: free.length === 0, on: { click: matchAutomatically } }, T.autoMatch);

  const chipsBox = h('div', { class: 'chips', role: 'group', 'aria-label': T.filtersLabel });
  const tableBox = h('div', {});
  const pagerBox = h('div', { class: 'pager' });
  const footerCount = h('span', { id: 'map-edits', role: 'status' });
  const forget = h('button', { type: 'button', id: 'map-forget', on: { click: () => { st.edits.clear(); drawList(); drawFooter(); } } }, T.forget);
  const saveAll = h('button', { type: 'button', class: 'primary', id: 'map-save', on: { click: save } }, T.saveAll);

  function searched() {
    const q = st.q.trim().toLowerCase();
    if (!q) return cat.items;
    return cat.items.filter((it) => it.code.toLowerCase().includes(q) || (it.name || '').toLowerCase().includes(q));
  }
  function drawChips() {
    const items = searched();
    const mapped = items.filter((it) => shownOf(it.code) !== '').length;
    const counts = { all: items.length, mapped, unmapped: items.length - mapped };
    chipsBox.replaceChildren(...T.filters.map(([f, label]) => h('button', {
      type: 'button', class: 'chip', 'data-filter': f, 'aria-pressed': String(st.filter === f),
      on: { click: () => { st.filter = f; st.page = 1; drawList('filter:' + f); } },
    }, label, h('span', { class: 'n' }, String(counts[f])))));
  }
  function statusPill(code) {
    if (st.edits.has(code)) return h('span', { class: 'pill blue' }, st.edits.get(code) === '' ? T.willUnmap : T.edited);
    return shownOf(code) !== '' ? h('span', { class: 'pill green' }, T.mapped) : h('span', { class: 'pill gray' }, T.notMapped);
  }
  function row(it) {
    const cell = h('td', {}, statusPill(it.code));
    const field = h('input', {
      type: 'text', class: 'code-field', value: shownOf(it.code), list: 'map-free-codes', autocomplete: 'off',
      'aria-label': T.deviceCodeFor(it.code), 'data-item': it.code,
    });
    field.addEventListener('input', () => {
      const v = field.value.trim();
      if (v === storedOf(it.code)) st.edits.delete(it.code);
      else st.edits.set(it.code, v);
      cell.replaceChildren(statusPill(it.code));
      drawChips();
      drawFooter();
    });
    field.addEventListener('change', () => { field.value = field.value.trim(); });
    return h('tr', { 'data-item': it.code },
      h('td', {}, h('div', { class: 'code' }, it.code),
        h('div', { class: 'line2' }, it.name, it.unit ? ' (' + it.unit + ')' : '')),
      h('td', {}, field),
      cell);
  }
  function drawList(focus) {
    let items = searched();
    if (st.filter === 'mapped') items = items.filter((it) => shownOf(it.code) !== '');
    else if (st.filter === 'unmapped') items = items.filter((it) => shownOf(it.code) === '');
    const pages = Math.max(1, Math.ceil(items.length / MAP_PAGE_SIZE));
    if (st.page > pages) st.page = pages;  // the list shrank under a kept page
    if (st.page < 1) st.page = 1;
    const shown = items.slice((st.page - 1) * MAP_PAGE_SIZE, st.page * MAP_PAGE_SIZE);
    drawChips();
    tableBox.replaceChildren(shown.length === 0 ? h('p', { class: 'muted' }, T.noItems)
      : h('div', { class: 'table-wrap' }, h('table', { class: 'map-table items' },
        h('thead', {}, h('tr', {}, T.itemCols.map((c) => h('th', { scope: 'col' }, c)))),
        h('tbody', {}, shown.map(row)))));
    const page = st.page;
    pagerBox.replaceChildren(
      h('span', { class: 'muted', id: 'map-pager' }, T.pager(items.length, page, pages)),
      h('div', { class: 'row' },
        h('button', { type: 'button', id: 'map-prev', disabled: page <= 1, on: { click: () => { st.page = page - 1; drawList('prev'); } } }, T.prev),
        h('button', { type: 'button', id: 'map-next', disabled: page >= pages, on: { click: () => { st.page = page + 1; drawList('next'); } } }, T.next)));
    if (!focus) return;
    let target = null;
    if (focus.startsWith('filter:')) target = chipsBox.querySelector('.chip[data-filter="' + focus.slice(7) + '"]');
    else target = pagerBox.querySelector('#map-' + focus + ':not(:disabled)') || tableBox.querySelector('input');
    target?.focus();
  }
  function drawFooter() {
    const n = st.edits.size;
    footerCount.textContent = n > 0 ? T.editsCount(n) : T.noEdits;
    forget.disabled = n === 0;
    saveAll.disabled = n === 0;
  }
  async function save() {
    const items = [...st.edits].map(([ourCode, deviceCode]) => ({ our_code: ourCode, device_code: deviceCode }));
    if (items.length === 0) return;
    saveAll.disabled = true;
    const answer = await act('map-items', { device: device.id, items }, () => {
      st.edits.clear();
      reloadMappingCard(card, '#map-q');
    });
    if (!answer || answer.status !== true) drawFooter();
  }
  // Proposes an empty item for each free code whose normalised code or name equals the item's
  // normalised code or name. An item takes at most one code, and a code already shown in some
  // item is not offered again.
  function matchAutomatically() {
    const taken = new Set(cat.items.map((it) => shownOf(it.code).toLowerCase()).filter(Boolean));
    let n = 0;
    for (const c of free) {
      if (taken.has(c.code.toLowerCase())) continue;
      const keys = [normCode(c.code), normCode(c.name)].filter(Boolean);
      if (keys.length === 0) continue;
      const it = cat.items.find((x) => shownOf(x.code) === ''
        && (keys.includes(normCode(x.code)) || (normCode(x.name) !== '' && keys.includes(normCode(x.name)))));
      if (!it) continue;
      st.edits.set(it.code, c.code);
      taken.add(c.code.toLowerCase());
      n++;
    }
    if (n === 0) {
      toast(T.noMatch, true);
      return;
    }
    toast(T.matched(n));
    st.q = '';
    st.filter = 'all';
    st.page = 1;
    search.value = '';
    drawList();
    drawFooter();
  }

  drawList();
  drawFooter();
  return [
    suggestions,
    h('div', { class: 'filters' },
      h('div', { class: 'field', style: 'flex: 1 1 240px' }, h('label', { for: 'map-q' }, T.searchLabel), search),
      autoMatch),
    chipsBox, tableBox, pagerBox,
    h('ul', { class: 'tips muted map-hints' }, h('li', {}, T.hintSame), h('li', {}, T.hintOrders)),
    // The buttons sit on the left: the toast shows at the bottom right, over the sticky footer.
    h('div', { class: 'map-footer' }, h('div', { class: 'row' }, saveAll, forget), footerCount),
  ];
}

// ---- Mapping by the device's codes ----

function codeView(card) {
  const T = MAPPING_TEXT;
  const { device, codes, cat } = card;
  const names = new Map(cat.items.map((it) => [it.code.toLowerCase(), it.name]));
  const nameOf = (code) => names.get(code.trim().toLowerCase()) || '';
  const suggestions = h('datalist', { id: 'map-catalogue' },
    cat.items.map((it) => h('option', { value: it.code, label: it.name })));

  function codePill(c) {
    const [colour, label] = T.codePills[c.status] || ['gray', T.neverIn];
    return h('span', { class: 'pill ' + colour }, label, c.status === 'unmapped' && c.waiting > 0 ? T.waiting(c.waiting) : '');
  }
  function row(c) {
    const now = c.status === 'direct' ? '' : (c.our_code || '');
    const field = h('input', {
      type: 'text', class: 'code-field', value: now, list: 'map-catalogue', autocomplete: 'off',
      placeholder: c.status === 'direct' ? T.sameCode(c.code) : null,
      'aria-label': T.itemCodeFor(c.code), 'data-code': c.code,
    });
    const name = h('div', { class: 'line2 item-name' }, nameOf(now));
    const save = h('button', {
      type: 'button', class: 'small primary', hidden: true, 'aria-label': T.saveCode(c.code),
      on: {
        click: () => act('map', { device: device.id, device_code: c.code, our_code: field.value.trim() },
          () => reloadMappingCard(card, 'input[data-code="' + CSS.escape(c.code) + '"]')),
      },
    }, T.save);
    field.addEventListener('input', () => {
      name.textContent = nameOf(field.value);
      save.hidden = field.value.trim() === now;
    });
    return h('tr', { class: c.status === 'unmapped' ? 'warn' : null, 'data-code': c.code },
      h('td', {}, h('div', { class: 'code' }, c.code), c.name ? h('div', { class: 'line2' }, c.name) : null),
      h('td', {}, h('div', { class: 'row nowrap' }, field, save), name),
      h('td', {}, codePill(c)),
      h('td', { class: 'time' }, showTime(c.last_seen)));
  }

  const addCode = h('input', { type: 'text', id: 'map-add-code', autocomplete: 'off' });
  const addItem = h('input', { type: 'text', id: 'map-add-item', list: 'map-catalogue', autocomplete: 'off' });
  const add = h('button', {
    type: 'button', id: 'map-add',
    on: {
      click: () => {
        const deviceCode = addCode.value.trim();
        const ourCode = addItem.value.trim();
        if (!deviceCode || !ourCode) { toast(T.fillBoth, true); return; }
        act('map', { device: device.id, device_code: deviceCode, our_code: ourCode }, () => reloadMappingCard(card, '#map-add-code'));
      },
    },
  }, T.add);

  return [
    suggestions,
    codes.length === 0 ? h('div', { class: 'box gray' }, T.noCodes)
      : h('div', { class: 'table-wrap' }, h('table', { class: 'map-table' },
        h('thead', {}, h('tr', {}, T.codeCols.map((c) => h('th', { scope: 'col' }, c)))),
        h('tbody', {}, codes.map(row)))),
    h('h3', { class: 'map-add-title' }, T.addTitle),
    h('div', { class: 'filters' },
      h('div', { class: 'field' }, h('label', { for: 'map-add-code' }, T.addDeviceCode), addCode),
      h('div', { class: 'field' }, h('label', { for: 'map-add-item' }, T.addItemCode), addItem),
      add),
  ];
}
