// The records that device links and the bridge core exchange: result batches as analysers send
// them, orders built for a tube, and the small queue item a link uses to push one order over its
// own connection. Plain data with their JSON field tables; no behaviour.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/chan.h"
#include "base/error.h"
#include "base/timefmt.h"
#include "jsonx/jsonx.h"

namespace orva::bridge {

// A point in time written in JSON files as an RFC 3339 date-time with the local offset.
struct Time {
  SysTime at{};
  bool operator==(const Time&) const = default;
};

}  // namespace orva::bridge
template <>
struct orva::jsonx::TextCodec<orva::bridge::Time> {
  static std::string encode(const orva::bridge::Time& t) { return orva::formatRFC3339Nano(t.at); }
  static orva::Status decode(std::string_view text, orva::bridge::Time& out) {
    auto t = orva::parseRFC3339(text);
    if (!t) return orva::fail(t.error());
    out.at = *t;
    return {};
  }
  static bool empty(const orva::bridge::Time& t) { return t.at == orva::SysTime{}; }
};

namespace orva::bridge {

// One test result as the device sent it.
struct LabResult {
  std::string barcode, orderID, patientID, testCode, testName, value, unit, refRange, flag, status, observedAt,
      operatorName, verifier;
  bool operator==(const LabResult&) const = default;
};

// The results of one message or one file from one device.
struct ResultBatch {
  std::string deviceID;
  std::string protocol;  // hl7 or astm for network links; the configured protocol for folders
  Time receivedAt;
  std::string raw;
  std::vector<LabResult> results;
  bool operator==(const ResultBatch&) const = default;
};

struct Patient {
  std::string hn, name, birthdate, sex;
  bool operator==(const Patient&) const = default;
};

struct OrderTest {
  std::string code, name;
  bool operator==(const OrderTest&) const = default;
};

// One order for one tube, built from the cloud queue.
struct Order {
  std::string id;
  std::string barcode;
  Patient patient;
  std::vector<OrderTest> tests;
  Time orderedAt;
  bool operator==(const Order&) const = default;
};

// One order handed to a link that pushes over its own connection. The link answers on done with
// exactly one value: none for success, or the error; done has room for it, so the link never blocks.
struct OutReq {
  Order order;
  std::shared_ptr<Chan<std::optional<Error>>> done = std::make_shared<Chan<std::optional<Error>>>(1);
};

// The unbuffered queue through which orders reach such a link.
using OrderQueue = Chan<OutReq>;

// The last reported state of one device.
struct DevStatus {
  std::string state;
  std::string detail;
  SysTime since{};
};

constexpr auto jsonFields(jsonx::Tag<LabResult>) {
  using T = LabResult;
  using jsonx::field;
  using jsonx::omitEmpty;
  return jsonx::fields(field("barcode", &T::barcode), field("order_id", &T::orderID, omitEmpty),
                       field("patient_id", &T::patientID, omitEmpty), field("test_code", &T::testCode),
                       field("test_name", &T::testName, omitEmpty), field("value", &T::value),
                       field("unit", &T::unit, omitEmpty), field("ref_range", &T::refRange, omitEmpty),
                       field("flag", &T::flag, omitEmpty), field("status", &T::status, omitEmpty),
                       field("observed_at", &T::observedAt, omitEmpty), field("operator", &T::operatorName, omitEmpty),
                       field("verifier", &T::verifier, omitEmpty));
}

constexpr auto jsonFields(jsonx::Tag<ResultBatch>) {
  using T = ResultBatch;
  using jsonx::field;
  return jsonx::fields(field("device_id", &T::deviceID), field("protocol", &T::protocol),
                       field("received_at", &T::receivedAt), field("raw", &T::raw), field("results", &T::results));
}

constexpr auto jsonFields(jsonx::Tag<Patient>) {
  using T = Patient;
  using jsonx::field;
  return jsonx::fields(field("hn", &T::hn), field("name", &T::name), field("birthdate", &T::birthdate),
                       field("sex", &T::sex));
}

constexpr auto jsonFields(jsonx::Tag<OrderTest>) {
  return jsonx::fields(jsonx::field("code", &OrderTest::code), jsonx::field("name", &OrderTest::name));
}

constexpr auto jsonFields(jsonx::Tag<Order>) {
  using T = Order;
  using jsonx::field;
  return jsonx::fields(field("id", &T::id), field("barcode", &T::barcode), field("patient", &T::patient),
                       field("tests", &T::tests), field("ordered_at", &T::orderedAt));
}

}  // namespace orva::bridge
