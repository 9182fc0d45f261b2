/*
 * Passes the calls a device link makes through Host on to the bridge's uploader, orders and device
 * states, and hands their answers back.
 */
#include "bridge/bridge.h"

namespace orva::bridge {

// seen runs first, so the device counts as seen even when storing fails.
Status DeviceHost::onResults(const ResultBatch& batch) {
  bridge_.seen(batch.deviceID);
  return bridge_.uploader().store(batch);
}

std::vector<Order> DeviceHost::ordersForBarcode(const std::string& deviceID, const std::string& barcode) {
  bridge_.seen(deviceID);
  return bridge_.orders().answerQuery(ctx_, deviceID, barcode);
}

std::shared_ptr<OrderQueue> DeviceHost::outbox(const std::string& deviceID) {
  return bridge_.orders().outbox(deviceID);
}

void DeviceHost::deviceState(const std::string& deviceID, const std::string& state, const std::string& detail) {
  bridge_.setDeviceState(deviceID, state, detail);
}

}  // namespace orva::bridge
