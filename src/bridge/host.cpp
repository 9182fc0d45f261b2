#include "bridge/bridge.h"

namespace orva::bridge {

Status deviceHost::OnResults(const ResultBatch& batch) {
  bridge_.seen(batch.DeviceID);
  return bridge_.uploader().store(batch);
}

std::vector<Order> deviceHost::OrdersForBarcode(const std::string& deviceID, const std::string& barcode) {
  bridge_.seen(deviceID);
  return bridge_.orders().answerQuery(ctx_, deviceID, barcode);
}

std::shared_ptr<OrderQueue> deviceHost::outbox(const std::string& deviceID) {
  return bridge_.orders().outbox(deviceID);
}

void deviceHost::deviceState(const std::string& deviceID, const std::string& state, const std::string& detail) {
  bridge_.setDeviceState(deviceID, state, detail);
}

}  // namespace orva::bridge
