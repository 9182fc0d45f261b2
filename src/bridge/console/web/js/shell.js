// The shell: element building, API calls, the toast, the time rule, navigation, routing and the one
// polling timer. The views register themselves in `views` and draw into the main area.

const SHELL_TEXT = {
  title: 'ORVA Plugin',
  subtitle: 'อ่านบัตร · เชื่อมเครื่องตรวจ',
  menuLabel: 'เมนูหลัก',
  menu: {
    overview: 'ภาพรวม',
    results: 'ผลตรวจ',
    orders: 'คำสั่งตรวจที่ส่ง',
    devices: 'เครื่องตรวจ Lab',
    xray: 'เครื่อง X-ray',
    account: 'บัญชีร้าน (คีย์)',
    card: 'เครื่องอ่านบัตร',
    update: 'อัปเดตโปรแกรม',
  },
  badgeLabel: (n) => n + ' รายการรอดำเนินการ',
  noKey: 'ยังไม่ได้ใส่คีย์ร้าน',
  running: 'เชื่อมเครื่องตรวจ: เปิดใช้งาน',
  stopped: 'เชื่อมเครื่องตรวจ: ปิดอยู่',
  version: 'เวอร์ชัน ',
  trial: 'ทดลองใช้กับคลาวด์จำลอง ไม่ใช่ระบบจริง',
  newer: 'มีรุ่นใหม่ ',
  credit: (year) => '© ' + year + ' ORVA · ผู้พัฒนาโปรแกรม',
  refused: (code) => 'คำขอถูกปฏิเสธ (' + code + ')',
  done: 'เรียบร้อย',
  failed: 'ไม่สำเร็จ',
  unreachable: 'ติดต่อโปรแกรมไม่ได้: ',
  loadFailed: 'โหลดข้อมูลไม่ได้: ',
};

// Result state pills: word → [colour, label].
const RESULT_PILLS = {
  saved: ['green', 'เข้าระบบแล้ว'],
  unmatched: ['orange', 'รอจับคู่'],
  conflict: ['amber', 'มีผลอยู่แล้ว'],
  pending: ['blue', 'รอส่ง'],
  discarded: ['gray', 'ทิ้งแล้ว'],
};
// Device state pills: word → [colour, label].
const DEVICE_PILLS = {
  connected: ['green', 'ออนไลน์'],
  listening: ['amber', 'รอเครื่องต่อเข้ามา'],
  connecting: ['amber', 'กำลังต่อไปหาเครื่อง'],
  watching: ['green', 'เฝ้าโฟลเดอร์อยู่'],
  error: ['red', 'มีปัญหา'],
  off: ['gray', 'ปิดอยู่'],
  starting: ['gray', 'กำลังเริ่ม'],
};
const PROTOCOLS = { hl7: 'HL7', astm: 'ASTM', csv: 'ตาราง CSV / TXT', auto: 'ตรวจจับอัตโนมัติ' };
const DEVICE_TEXT = { folder: 'โฟลเดอร์', connect: 'ต่อไปที่ ', port: 'พอร์ต ' };

// ---- Elements ----

// h('div', {class: 'x', on: {click: fn}, 'aria-label': 'y'}, child, ...): children may be strings,
// nodes, arrays or null. Handlers are attached as listeners, never as attributes.
function h(tag, props, ...children) {
  const el = document.createElement(tag);
  for (const [k, v] of Object.entries(props || {})) {
    if (v === null || v === undefined || v === false) continue;
    if (k === 'on') for (const [ev, fn] of Object.entries(v)) el.addEventListener(ev, fn);
    else if (k === 'class') el.className = v;
    else if (k === 'text') el.textContent = v;
    else if (k in el && typeof v !== 'string') el[k] = v;
    else el.setAttribute(k, v === true ? '' : v);
  }
  append(el, children);
  return el;
}
function append(el, children) {
  for (const c of children.flat(Infinity)) {
    if (c === null || c === undefined || c === false) continue;
    el.append(c instanceof Node ? c : String(c));
  }
  return el;
}

const ICONS = {
  overview: 'M4 4h6v7H4zM14 4h6v4h-6zM14 12h6v8h-6zM4 15h6v5H4z',
  results: 'M9 3h6M10 3v6l-5 9a2 2 0 0 0 1.7 3h10.6a2 2 0 0 0 1.7-3l-5-9V3M7.5 14h9',
  orders: 'M22 2 11 13M22 2l-7 20-4-9-9-4z',
  devices: 'M4 4h16v11H4zM8 20h8M12 15v5',
  xray: 'M3 4h18v16H3zM12 7v10M8 9h8M8 12h8M8 15h8',
  account: 'M21 2l-2 2m-7.6 7.6a5.5 5.5 0 1 1-7.8 7.8 5.5 5.5 0 0 1 7.8-7.8zm0 0L15.5 7.5m0 0 3 3L22 7l-3-3m-3.5 3.5L19 4',
  card: 'M2 5h20v14H2zM2 10h20M6 15h4',
  update: 'M12 3v12M7 10l5 5 5-5M4 21h16',
};
function icon(name) {
  const ns = 'http://www.w3.org/2000/svg';
  const svg = document.createElementNS(ns, 'svg');
  svg.setAttribute('viewBox', '0 0 24 24');
  svg.setAttribute('class', 'icon');
  svg.setAttribute('aria-hidden', 'true');
  const path = document.createElementNS(ns, 'path');
  path.setAttribute('d', ICONS[name] || '');
  svg.append(path);
  return svg;
}

function pill(table, word) {
  const [colour, label] = table[word] || ['gray', word];
  return h('span', { class: 'pill ' + colour }, label);
}
function note(colour, ...children) {
  return h('div', { class: 'note ' + colour, role: 'status' }, children);
}
function header(title, subtitle, ...actions) {
  return h('div', { class: 'head' },
    h('div', { class: 'titles' }, h('h1', { text: title }), subtitle ? h('div', { class: 'sub' }, subtitle) : null),
    actions);
}
function tile(label, big, small, bigClass) {
  return h('div', { class: 'tile' },
    h('div', { class: 'label' }, label),
    h('div', { class: 'big' + (bigClass ? ' ' + bigClass : '') }, big),
    small !== null && small !== undefined ? h('div', { class: 'small' }, small) : null);
}
function linkButton(href, label, primary) {
  return h('a', { class: 'btn' + (primary ? ' primary' : ''), href }, label);
}

function deviceName(d) { return (d && (d.name || d.id)) || ''; }
function deviceSummary(d) {
  const proto = PROTOCOLS[d.protocol] || d.protocol || '';
  let where;
  if (d.mode === 'folder') where = DEVICE_TEXT.folder;
  else if (d.mode === 'connect') where = DEVICE_TEXT.connect + d.host + ':' + d.port;
  else where = DEVICE_TEXT.port + d.port;
  return proto + ' · ' + where;
}

// ---- Time ----

// "YYYY-MM-DD HH:MM…" from the API: HH:MM when it is today's local date, else MM-DD HH:MM.
function localDate(d) {
  const p = (n) => String(n).padStart(2, '0');
  return d.getFullYear() + '-' + p(d.getMonth() + 1) + '-' + p(d.getDate());
}
function showTime(text) {
  if (!text) return '';
  const m = /^(\d{4})-(\d{2})-(\d{2}) (\d{2}:\d{2})/.exec(text);
  if (!m) return text;
  if (m[1] + '-' + m[2] + '-' + m[3] === localDate(new Date())) return m[4];
  return m[2] + '-' + m[3] + ' ' + m[4];
}

// ---- API ----

async function call(path, init) {
  const r = await fetch(path, init);
  if (!r.ok) throw new Error(SHELL_TEXT.refused(r.status));
  return r.json();
}
function get(name, query) {
  const q = Object.entries(query || {}).map(([k, v]) => encodeURIComponent(k) + '=' + encodeURIComponent(v ?? ''));
  return call('/bridge/api/' + name + (q.length ? '?' + q.join('&') : ''), { method: 'GET' });
}
function post(name, body) {
  return call('/bridge/api/' + name, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify(body || {}),
  });
}

// Every action: post, toast the answer, run the follow-up on success. Resolves to the answer, or
// null when the call itself failed.
async function act(name, body, then) {
  let answer;
  try {
    answer = await post(name, body);
  } catch (e) {
    toast(SHELL_TEXT.unreachable + e.message, true);
    return null;
  }
  const ok = answer.status === true;
  toast(answer.message || (ok ? SHELL_TEXT.done : SHELL_TEXT.failed), !ok);
  if (ok && then) then(answer);
  return answer;
}

let toastEl = null;
let toastTimer = 0;
function toast(message, error) {
  if (!toastEl) {
    toastEl = h('div', { class: 'toast', role: 'status', 'aria-live': 'polite', hidden: true });
    document.body.append(toastEl);
  }
  clearTimeout(toastTimer);
  toastEl.textContent = message;
  toastEl.className = 'toast' + (error ? ' err' : '');
  toastEl.hidden = false;
  toastTimer = setTimeout(() => { toastEl.hidden = true; }, error ? 7000 : 3500);
}

// ---- Navigation ----

const nav = { attention: 0, running: false, configured: false, version: '', trial: false, newer: false, latest: '' };
const navEls = {};
const MENU = [
  ['overview', 'overview'], ['results', 'results'], ['orders', 'orders'], ['devices', 'devices'],
  ['xray', 'xray'], ['account', 'account'], null, ['card', 'card'], ['update', 'update'],
];

function buildShell() {
  const logo = h('img', { alt: SHELL_TEXT.title + ' logo', width: '150' });
  logo.addEventListener('error', () => { logo.hidden = true; });
  logo.src = '/bridge/logo.png';
  navEls.links = {};
  const menu = h('nav', { class: 'menu', 'aria-label': SHELL_TEXT.menuLabel });
  for (const item of MENU) {
    if (!item) { menu.append(h('hr')); continue; }
    const [name, ic] = item;
    const a = h('a', { href: '#' + name }, icon(ic), h('span', {}, SHELL_TEXT.menu[name]));
    if (name === 'results') {
      navEls.badge = h('span', { class: 'badge', hidden: true });
      a.append(navEls.badge);
    }
    navEls.links[name] = a;
    menu.append(a);
  }
  navEls.state = h('div', { class: 'state' });
  navEls.version = h('div', { class: 'muted' });
  navEls.trial = h('div', { class: 'pill amber trial', hidden: true }, SHELL_TEXT.trial);
  navEls.newer = h('a', { class: 'pill orange', href: '#update', hidden: true });
  const status = h('div', { class: 'status', role: 'status' }, navEls.state, navEls.trial, navEls.version, h('div', {}, navEls.newer));
  const side = h('aside', { class: 'side' },
    h('div', { class: 'brand' }, logo,
      h('div', { class: 'brand-title' }, SHELL_TEXT.title),
      h('div', { class: 'brand-sub' }, SHELL_TEXT.subtitle)),
    menu, status,
    h('div', { class: 'credit' }, SHELL_TEXT.credit(new Date().getFullYear())));
  mainEl = h('main', { id: 'main', 'aria-live': 'polite', tabindex: '-1' });
  document.getElementById('app').replaceChildren(side, mainEl);
}

function drawNav() {
  const current = (route === 'add' || route === 'edit') ? 'devices' : route;
  for (const [name, a] of Object.entries(navEls.links)) {
    a.classList.toggle('on', name === current);
    if (name === current) a.setAttribute('aria-current', 'page');
    else a.removeAttribute('aria-current');
  }
  navEls.badge.hidden = !(nav.attention > 0);
  navEls.badge.textContent = String(nav.attention);
  navEls.badge.setAttribute('aria-label', SHELL_TEXT.badgeLabel(nav.attention));
  if (!nav.configured) {
    navEls.state.textContent = SHELL_TEXT.noKey;
    navEls.state.className = 'state off';
  } else if (nav.running) {
    navEls.state.textContent = SHELL_TEXT.running;
    navEls.state.className = 'state on';
  } else {
    navEls.state.textContent = SHELL_TEXT.stopped;
    navEls.state.className = 'state idle';
  }
  navEls.version.textContent = SHELL_TEXT.version + nav.version;
  navEls.trial.hidden = !nav.trial;
  navEls.newer.hidden = !(nav.newer && nav.latest);
  navEls.newer.textContent = SHELL_TEXT.newer + nav.latest;
}

// Takes the navigation's members from an overview answer.
function takeOverview(o) {
  const c = o.counts || {};
  nav.attention = (c.unmatched || 0) + (c.pending || 0);
  nav.running = !!o.running;
  nav.configured = !!o.configured;
  nav.version = o.version || '';
  nav.trial = !!o.trial;
  drawNav();
}
function takeUpdateInfo(info) {
  nav.newer = !!info.newer;
  nav.latest = info.latest || '';
  drawNav();
}
async function refreshNav() {
  try { takeOverview(await get('overview')); } catch (e) { /* the next refresh tries again */ }
}

// ---- Routing and polling ----

const views = {};
const VIEW_NAMES = ['overview', 'results', 'orders', 'devices', 'add', 'edit', 'xray', 'account', 'card', 'update'];
let route = 'overview';
let routeArg = '';
let generation = 0;  // grows on every route change; an answer of an older generation draws nothing
let mainEl = null;
let pollTimer = 0;

function parseFragment() {
  const f = decodeURIComponent(location.hash.replace(/^#/, ''));
  const slash = f.indexOf('/');
  const name = slash < 0 ? f : f.slice(0, slash);
  return { name: VIEW_NAMES.includes(name) ? name : 'overview', arg: slash < 0 ? '' : f.slice(slash + 1) };
}

// Changes the shown view's argument without a history entry (the view redraws itself).
function replaceArg(arg) {
  routeArg = arg;
  history.replaceState(null, '', '#' + route + (arg ? '/' + encodeURIComponent(arg) : ''));
}

// The one timer: calls draw every ms, unless skip() says not now; a failed refresh is ignored.
// Only the view still shown may install its refresh: a view whose first drawing finishes after the
// user moved on would otherwise replace the newer view's refresh with its own.
function poll(gen, draw, ms, skip) {
  if (!current(gen)) return;
  stopPoll();
  pollTimer = setInterval(async () => {
    if (skip && skip()) return;
    try { await draw(); } catch (e) { /* the last drawing stays */ }
  }, ms);
}
function stopPoll() {
  clearInterval(pollTimer);
  pollTimer = 0;
}

// True while the view of gen is still the one shown.
function current(gen) { return gen === generation; }

// Replaces the main area's content (only for the current generation).
function show(gen, ...children) {
  if (!current(gen)) return false;
  mainEl.replaceChildren(...children.flat(Infinity).filter(Boolean));
  // Tells a reader (and the browser tests) which view, of which argument, is drawn.
  mainEl.dataset.view = routeArg ? route + '/' + routeArg : route;
  return true;
}

// A text field or list box of the main area has the focus.
function fieldFocused(withLists) {
  const a = document.activeElement;
  if (!a || !mainEl.contains(a)) return false;
  if (a.tagName === 'TEXTAREA') return true;
  if (a.tagName === 'INPUT') return !['checkbox', 'radio', 'button', 'submit'].includes(a.type);
  return withLists && a.tagName === 'SELECT';
}

async function onRoute() {
  stopPoll();
  const { name, arg } = parseFragment();
  route = name;
  routeArg = arg;
  const gen = ++generation;
  drawNav();
  const view = views[name];
  try {
    await view.enter(gen, arg);
  } catch (e) {
    show(gen, h('div', { class: 'card error red', role: 'alert' }, SHELL_TEXT.loadFailed + e.message));
  }
}


async function start() {
  buildShell();
  drawNav();
  try { takeOverview(await get('overview')); } catch (e) { /* drawn again in 5 s */ }
  window.addEventListener('hashchange', onRoute);
  onRoute();
  // The overview view keeps the navigation current itself; every other view gets it every 5 s.
  setInterval(() => { if (route !== 'overview') refreshNav(); }, 5000);
  // A newer version is announced without slowing the first view.
  setTimeout(async () => {
    try {
      const u = await get('update');
      if (u.available && u.info) takeUpdateInfo(u.info);
    } catch (e) { /* nothing is shown */ }
  }, 1500);
}
