// A Host for link tests: keeps every batch it is given (or refuses them on demand), answers order
// queries from a table, records device states, and offers an outbox per device.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "bridge/host.h"

namespace orva::bridge::testing {

// One mutex guards all the state, so a link's threads can report while the test reads. The getters
// return copies, which stay valid and unchanged after the lock is released.
class RecordingHost : public Host {
 public:
  Status onResults(const ResultBatch& batch) override {
    std::lock_guard lock(mu_);
    // A refused batch is not kept, so batches() holds only the accepted ones.
    if (refuse_) return fail("open pending/x.json.tmp: read-only file system");
    batches_.push_back(batch);
    return {};
  }
  std::vector<Order> ordersForBarcode(const std::string& deviceID, const std::string& barcode) override {
    std::lock_guard lock(mu_);
    // Noted before the lookup, so a barcode without orders still shows up, as "astm1|Q000101" for
    // example.
    queries_.push_back(deviceID + "|" + barcode);
    auto it = orders_.find(barcode);
    return it == orders_.end() ? std::vector<Order>{} : it->second;
  }
  std::shared_ptr<OrderQueue> outbox(const std::string& deviceID) override {
    std::lock_guard lock(mu_);
    auto& q = outboxes_[deviceID];
    // Created on the first request and kept, so the test and the link get the same queue for a
    // device.
    if (!q) q = std::make_shared<OrderQueue>(0);
    return q;
  }
  void deviceState(const std::string& deviceID, const std::string& state, const std::string& detail) override {
    std::lock_guard lock(mu_);
    // An empty detail adds no trailing space: "astm1" and "listening" give "astm1 listening".
    states_.push_back(deviceID + " " + state + (detail.empty() ? "" : " " + detail));
  }

  void refuseResults(bool refuse) {
    std::lock_guard lock(mu_);
    refuse_ = refuse;
  }
  void setOrders(const std::string& barcode, std::vector<Order> orders) {
    std::lock_guard lock(mu_);
    // Replaces the barcode's earlier orders instead of adding to them.
    orders_[barcode] = std::move(orders);
  }
  std::vector<ResultBatch> batches() {
    std::lock_guard lock(mu_);
    return batches_;
  }
  std::vector<std::string> queries() {
    std::lock_guard lock(mu_);
    return queries_;
  }
  std::vector<std::string> states() {
    std::lock_guard lock(mu_);
    return states_;
  }
  std::string lastState() {
    std::lock_guard lock(mu_);
    // The check is needed because back() on an empty vector is undefined.
    return states_.empty() ? "" : states_.back();
  }

 private:
  std::mutex mu_;
  bool refuse_ = false;
  std::vector<ResultBatch> batches_;
  std::vector<std::string> queries_;
  std::map<std::string, std::vector<Order>> orders_;
  std::map<std::string, std::shared_ptr<OrderQueue>> outboxes_;
  std::vector<std::string> states_;
};

}  // namespace orva::bridge::testing
