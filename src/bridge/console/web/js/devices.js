// Minimal devices view for the mapping card's tests; replaced by the full view at merge
// The devices view (list, information card, setup box, the device's code-mapping card), the
// shared device form, the add-device wizard and the edit view.

views.devices = {
  async enter(gen, arg) {
    const devices = (await get('devices')).devices || [];
    const device = devices.find((d) => d.id === arg) || devices[0];
    if (!device) {
      show(gen, header(SHELL_TEXT.menu.devices));
      return;
    }
    const box = h('div', { class: 'card', id: 'mapping-card' });
    if (!show(gen, header(deviceName(device), deviceSummary(device)), box)) return;
    await drawMappingCard(gen, device, box);
  },
};
