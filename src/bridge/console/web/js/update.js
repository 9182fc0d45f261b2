// The update view: installed and latest version, update and check buttons, downloads and the
// automatic-update switch. Refreshes every 5 s, except while a text field has the focus.

const UPDATE_TEXT = {
  title: 'อัปเดตโปรแกรม',
  subtitle: 'ทุกตัวติดตั้งถูกตรวจลายเซ็นของผู้พัฒนาก่อนติดตั้งเสมอ',
  unavailable: 'ส่วนนี้ยังไม่มีในโปรแกรมรุ่นนี้',
  installing: 'กำลังติดตั้ง',
  error: 'ตรวจไม่ได้',
  newer: 'มีรุ่นใหม่',
  latestOk: 'เป็นรุ่นล่าสุด',
  installed: 'รุ่นที่ติดตั้ง',
  latest: 'รุ่นล่าสุด',
  checkedAt: (t) => 'ตรวจเมื่อ ' + t,
  updateNow: 'อัปเดตตอนนี้',
  check: 'ตรวจหารุ่นใหม่',
  checked: 'ตรวจแล้ว',
  confirm: (v) => 'ติดตั้งรุ่น ' + v + ' ตอนนี้?\nโปรแกรมจะหยุดทำงานประมาณครึ่งนาที แล้วเริ่มใหม่เอง',
  testMode: 'โปรแกรมทำงานในโหมดทดสอบ (ไม่ได้ทำงานเป็น service) จึงอัปเดตตัวเองไม่ได้ ให้ใช้ปุ่มดาวน์โหลดด้านล่าง',
  duringInstall: 'ระหว่างติดตั้ง หน้านี้อาจติดต่อโปรแกรมไม่ได้ชั่วครู่',
  downloads: 'ดาวน์โหลด',
  download: (latest, system) => 'รุ่น ' + latest + ' สำหรับ ' + system,
  thisComputer: ' (เครื่องนี้)',
  systems: { windows: 'Windows', darwin: 'macOS' },
  noDownloads: 'ยังไม่มีไฟล์ให้ดาวน์โหลดจากที่นี่ ดาวน์โหลดได้ที่หน้าเว็บของผู้พัฒนา: ',
  downloadPage: '@DOWNLOAD_PAGE@',  // the build's setting
  keepsSettings: 'ติดตั้งทับรุ่นเดิมได้เลย การตั้งค่าทั้งหมดยังอยู่ครบ',
  autoTitle: 'อัปเดตอัตโนมัติ',
  auto: 'อัปเดตเป็นรุ่นใหม่ให้เองอัตโนมัติ',
  autoHint: 'เมื่อเปิดไว้ โปรแกรมจะตรวจหารุ่นใหม่เองประมาณทุก 6 ชั่วโมง และติดตั้งให้เอง',
};

views.update = {
  async enter(gen) {
    await drawUpdate(gen, false);
    poll(gen, () => drawUpdate(gen, false), 5000, () => fieldFocused(false));
  },
};

async function drawUpdate(gen, refresh, focusId) {
  const T = UPDATE_TEXT;
  const a = await get('update', refresh ? { refresh: '1' } : {});
  if (!current(gen)) return;
  if (!a.available || !a.info) {
    show(gen, header(T.title, T.subtitle),
      h('div', { class: 'card' }, h('h2', {}, SHELL_TEXT.version + (a.version || '')), h('p', {}, T.unavailable)));
    return;
  }
  const i = a.info;
  takeUpdateInfo(i);
  const redraw = (id) => drawUpdate(gen, false, id).catch((e) => toast(SHELL_TEXT.unreachable + e.message, true));
  let state;
  if (i.installing) state = ['blue', T.installing];
  else if (i.error) state = ['red', T.error];
  else if (i.newer) state = ['orange', T.newer];
  else state = ['green', T.latestOk];

  const updateNow = h('button', {
    type: 'button', class: 'primary', id: 'update-now', disabled: !(i.newer && i.supported && !i.installing),
    on: { click: () => { if (confirm(T.confirm(i.latest))) act('card/check-update', {}, () => setTimeout(() => redraw(), 1500)); } },
  }, T.updateNow);
  const check = h('button', {
    type: 'button', id: 'update-check',
    on: {
      click: async () => {
        try {
          await drawUpdate(gen, true, 'update-check');
          toast(T.checked);
        } catch (e) {
          toast(SHELL_TEXT.unreachable + e.message, true);
        }
      },
    },
  }, T.check);

  const versionCard = h('div', { class: 'card' },
    h('div', { class: 'card-head' }, h('h2', {}, SHELL_TEXT.version + i.version), h('span', { class: 'pill ' + state[0] }, state[1])),
    h('table', { class: 'facts' }, h('tbody', {},
      h('tr', {}, h('th', { scope: 'row' }, T.installed), h('td', {}, i.version)),
      h('tr', {}, h('th', { scope: 'row' }, T.latest), h('td', {}, i.latest || '—',
        i.checked_at ? h('span', { class: 'muted' }, ' · ' + T.checkedAt(showTime(i.checked_at))) : null)))),
    i.error ? note('red', h('span', { class: 'text' }, i.error)) : null,
    i.last ? h('div', { class: 'box gray' }, i.last) : null,
    h('div', { class: 'row', style: 'margin-top: 12px' }, updateNow, check),
    !i.supported ? h('p', { class: 'muted', style: 'margin-top: 10px' }, T.testMode) : null,
    i.newer ? h('p', { class: 'muted', style: 'margin-top: 10px' }, T.duringInstall) : null);

  const keys = Object.keys(i.downloads || {}).sort();
  const downloadCard = h('div', { class: 'card' }, h('h2', {}, T.downloads),
    keys.length === 0
      ? h('div', { class: 'box gray' }, T.noDownloads, h('a', { href: T.downloadPage, target: '_blank', rel: 'noopener' }, T.downloadPage))
      : h('div', { class: 'row' }, keys.map((k) => {
        const url = i.downloads[k];
        const mine = url === i.download_url;
        return h('a', { class: 'btn' + (mine ? ' primary' : ''), href: url, target: '_blank', rel: 'noopener' },
          T.download(i.latest, T.systems[k] || k) + (mine ? T.thisComputer : ''));
      })),
    h('p', { class: 'muted', style: 'margin-top: 10px' }, T.keepsSettings));

  const auto = h('input', { type: 'checkbox', id: 'update-auto', checked: !!i.auto });
  auto.addEventListener('change', () => {
    act('card/auto-update', { auto: auto.checked }, () => redraw('update-auto')).then((ans) => {
      if (!ans || !ans.status) auto.checked = !auto.checked;
    });
  });
  const autoCard = h('div', { class: 'card' }, h('h2', {}, T.autoTitle),
    h('label', { class: 'check', for: 'update-auto' }, auto, T.auto),
    h('p', { class: 'muted' }, T.autoHint));

  if (show(gen, header(T.title, T.subtitle), versionCard, downloadCard, autoCard) && focusId) {
    mainEl.querySelector('#' + focusId)?.focus();
  }
}
