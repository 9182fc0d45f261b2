// What a device link sees of the bridge: the Host interface. A link stores results and asks for
// orders through it, takes pushed orders from its outbox and reports its connection state; the last
// two have no-op defaults for hosts that keep neither. This header (with records.h and config.h)
// is all of the bridge a link may include.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "bridge/records.h"

namespace orva::bridge {

class Host {
 public:
  virtual ~Host() = default;
  // Stores the batch durably before returning; an error means it was NOT stored and the link must
  // not acknowledge it.
  virtual Status onResults(const ResultBatch& batch) = 0;
  // Orders waiting for the tube on that device; empty when there are none or they cannot be found.
  virtual std::vector<Order> ordersForBarcode(const std::string& deviceID, const std::string& barcode) = 0;
  // The queue from which the device's link takes pushed orders, or null when it has none.
  virtual std::shared_ptr<OrderQueue> outbox(const std::string& /*deviceID*/) { return nullptr; }
  // "connecting", "connected", "listening", "watching" or "error", with a peer, folder or error text.
  virtual void deviceState(const std::string& /*deviceID*/, const std::string& /*state*/,
                           const std::string& /*detail*/) {}
};

}  // namespace orva::bridge
