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
struct Result {
  std::string Barcode, OrderID, PatientID, TestCode, TestName, Value, Unit, RefRange, Flag, Status, ObservedAt,
      Operator, Verifier;
  bool operator==(const Result&) const = default;
};

// The results of one message or one file from one device.
struct ResultBatch {
  std::string DeviceID;
  std::string Protocol;  // hl7 or astm for network links; the configured protocol for folders
  Time ReceivedAt;
  std::string Raw;
  std::vector<Result> Results;
  bool operator==(const ResultBatch&) const = default;
};

struct Patient {
  std::string HN, Name, Birthdate, Sex;
  bool operator==(const Patient&) const = default;
};

struct OrderTest {
  std::string Code, Name;
  bool operator==(const OrderTest&) const = default;
};

// One order for one tube, built from the cloud queue.
struct Order {
  std::string ID;
  std::string Barcode;
  Patient patient;
  std::vector<OrderTest> Tests;
  Time OrderedAt;
  bool operator==(const Order&) const = default;
};

// One order handed to a link that pushes over its own connection. The link answers on done with
// exactly one value: none for success, or the error; done has room for it, so the link never blocks.
struct outReq {
  Order order;
  std::shared_ptr<Chan<std::optional<Error>>> done = std::make_shared<Chan<std::optional<Error>>>(1);
};

// The unbuffered queue through which orders reach such a link.
using OrderQueue = Chan<outReq>;

// The last reported state of one device.
struct devStatus {
  std::string State;
  std::string Detail;
  SysTime Since{};
};

constexpr auto jsonFields(jsonx::Tag<Result>) {
  using T = Result;
  using jsonx::field;
  using jsonx::omitEmpty;
  return jsonx::fields(field("barcode", &T::Barcode), field("order_id", &T::OrderID, omitEmpty),
                       field("patient_id", &T::PatientID, omitEmpty), field("test_code", &T::TestCode),
                       field("test_name", &T::TestName, omitEmpty), field("value", &T::Value),
                       field("unit", &T::Unit, omitEmpty), field("ref_range", &T::RefRange, omitEmpty),
                       field("flag", &T::Flag, omitEmpty), field("status", &T::Status, omitEmpty),
                       field("observed_at", &T::ObservedAt, omitEmpty), field("operator", &T::Operator, omitEmpty),
                       field("verifier", &T::Verifier, omitEmpty));
}

constexpr auto jsonFields(jsonx::Tag<ResultBatch>) {
  using T = ResultBatch;
  using jsonx::field;
  return jsonx::fields(field("device_id", &T::DeviceID), field("protocol", &T::Protocol),
                       field("received_at", &T::ReceivedAt), field("raw", &T::Raw), field("results", &T::Results));
}

constexpr auto jsonFields(jsonx::Tag<Patient>) {
  using T = Patient;
  using jsonx::field;
  return jsonx::fields(field("hn", &T::HN), field("name", &T::Name), field("birthdate", &T::Birthdate),
                       field("sex", &T::Sex));
}

constexpr auto jsonFields(jsonx::Tag<OrderTest>) {
  return jsonx::fields(jsonx::field("code", &OrderTest::Code), jsonx::field("name", &OrderTest::Name));
}

constexpr auto jsonFields(jsonx::Tag<Order>) {
  using T = Order;
  using jsonx::field;
  return jsonx::fields(field("id", &T::ID), field("barcode", &T::Barcode), field("patient", &T::patient),
                       field("tests", &T::Tests), field("ordered_at", &T::OrderedAt));
}

}  // namespace orva::bridge
