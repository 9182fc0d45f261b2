// The devices view (list, information card, setup box, the device's code-mapping card), the
// shared device form, the add-device wizard and the edit view.
