// What a device link sees of the bridge: the Host interface (store results, find orders), and the
// two optional capabilities a link may ask its host for (an outbox of pushed orders, a place to
// report its connection state). deviceHost is the bridge's implementation of all three.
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
  virtual Status OnResults(const ResultBatch& batch) = 0;
  // Orders waiting for the tube on that device; empty when there are none or they cannot be found.
  virtual std::vector<Order> OrdersForBarcode(const std::string& deviceID, const std::string& barcode) = 0;
};

class orderOutbox {
 public:
  virtual ~orderOutbox() = default;
  // The queue from which the device's link takes pushed orders, or null when it has none.
  virtual std::shared_ptr<OrderQueue> outbox(const std::string& deviceID) = 0;
};

class stateTracker {
 public:
  virtual ~stateTracker() = default;
  // "connecting", "connected", "listening", "watching" or "error", with a peer, folder or error text.
  virtual void deviceState(const std::string& deviceID, const std::string& state, const std::string& detail) = 0;
};

class Bridge;

class deviceHost : public Host, public orderOutbox, public stateTracker {
 public:
  deviceHost(Bridge& bridge, ContextPtr ctx) : bridge_(bridge), ctx_(std::move(ctx)) {}

  Status OnResults(const ResultBatch& batch) override;
  std::vector<Order> OrdersForBarcode(const std::string& deviceID, const std::string& barcode) override;
  std::shared_ptr<OrderQueue> outbox(const std::string& deviceID) override;
  void deviceState(const std::string& deviceID, const std::string& state, const std::string& detail) override;

  // Ends when the workers this host serves are stopped.
  const ContextPtr& context() const { return ctx_; }

 private:
  Bridge& bridge_;
  const ContextPtr ctx_;
};

}  // namespace orva::bridge
