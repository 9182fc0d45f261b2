// The code-mapping card of one device: the clinic's items view and the device's codes view.
// The clinic's catalogue is loaded once per page life and forgotten when the account keys change.

let catalogue = null;  // null until loaded: { items: [...], error: '' }

// Called after the account keys are saved: the next card loads the catalogue again.
function forgetCatalogue() { catalogue = null; }

// Draws the mapping card of device (a devices-list entry) into box, for the view of generation gen.
async function drawMappingCard(gen, device, box) {
  if (!current(gen)) return;
  box.replaceChildren(h('h2', {}, 'ผูกรหัสการตรวจ'));
}
