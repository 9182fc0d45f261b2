#include "bridge/host.h"

#include "bridge/bridge.h"

namespace orva::bridge {

Status deviceHost::OnResults(const ResultBatch& batch) {
  bridge_.seen(batch.DeviceID);
  if (auto st = bridge_.resultSpool().put(batch); !st) return st;
  // One pending wake-up is enough: the loop takes every pending item when it runs.
  bridge_.retryNow();
  return {};
}

std::shared_ptr<OrderQueue> deviceHost::outbox(const std::string& deviceID) {
  MutexLock lock(bridge_.mu);
  auto it = bridge_.outboxes.find(deviceID);
  return it == bridge_.outboxes.end() ? nullptr : it->second;
}

void deviceHost::deviceState(const std::string& deviceID, const std::string& state, const std::string& detail) {
  bridge_.setDeviceState(deviceID, state, detail);
}

}  // namespace orva::bridge
