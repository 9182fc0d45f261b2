// The bridge's settings file bridge.json: its records, reading, crash-safe writing with restricted
// access, the validation rules with their messages, test-code translation through the code map and
// the small key utilities of the console. Free functions over copies; no shared state.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "jsonx/jsonx.h"
#include "platform/fs.h"

namespace orva::bridge {

struct CSVOptions {
  bool header = false;
  int barcode = 0, code = 0, value = 0, unit = 0, flag = 0;  // 1-based columns; 0 = not set
  bool operator==(const CSVOptions&) const = default;
};

struct Device {
  std::string id, name;
  bool enabled = false;
  std::string protocol, mode, host;
  int port = 0;
  std::string encoding, orderHost;
  int orderPort = 0;
  bool sendOrders = false;
  std::string folder;
  CSVOptions csv;
  bool operator==(const Device&) const = default;

  Status validate() const;
};

struct DeviceSigner {
  int analystID = 0;
  std::string analystName;
  int inspectorID = 0;
  std::string inspectorName;
  bool operator==(const DeviceSigner&) const = default;
};

struct OperatorUser {
  int userID = 0;
  std::string userName;
  bool operator==(const OperatorUser&) const = default;
};

struct ResultOptions {
  int analystID = 0;
  std::string analystName;
  int inspectorID = 0;
  std::string inspectorName;
  int xrayAnalystID = 0;
  std::string xrayAnalystName;
  int xrayInspectorID = 0;
  std::string xrayInspectorName;
  std::string range;
  std::map<std::string, DeviceSigner> perDevice;
  std::map<std::string, OperatorUser> operators;
  bool operator==(const ResultOptions&) const = default;
};

struct XrayConfig {
  bool enabled = false;
  int port = 0;
  std::string aeTitle, encoding, modality;
  bool operator==(const XrayConfig&) const = default;

  // Port 11112, AE title "ORVA", encoding utf-8 and modality DX where unset.
  XrayConfig withDefaults() const;
  Status validate() const;
};

// device id → (device test code → cloud check code)
using CodeMap = std::map<std::string, std::map<std::string, std::string>>;

struct Config {
  bool enabled = false;
  std::string publicKey, privateKey, oauthBearer;
  std::vector<Device> devices;
  CodeMap codes;  // code_map
  ResultOptions result;
  XrayConfig xray;
  bool operator==(const Config&) const = default;

  Status validate() const;
  // The cloud check code of a device test code (unchanged when the device maps nothing for it).
  std::string toOur(std::string_view deviceID, std::string_view deviceCode) const;
  // The device test code of a cloud check code; none when the device has a map without it.
  std::optional<std::string> toDevice(std::string_view deviceID, std::string_view cloudCode) const;
};

// A missing file is a zero Config; a damaged one is "bridge.json เสีย: ...".
orva::Result<Config> loadConfig(const std::string& path, platform::Fs& fs = platform::Fs::system());
// Replaces the file atomically (temp file, flush, rename, flush the folder), creating its folder,
// with access limited to the service's account (platform::restrictAccess) before the rename. An
// error of kind ErrorKind::not_durable means the file already holds cfg but its folder could not be
// flushed.
Status saveConfig(const std::string& path, const Config& cfg);
// saveConfig with the access-limiting step supplied by the caller; it receives the temporary file.
// saveConfig itself passes platform::restrictAccess; tests pass a step that fails.
using RestrictStep = std::function<Status(const std::string& path)>;
Status saveConfigWith(const std::string& path, const Config& cfg, const RestrictStep& restrict,
                      platform::Fs& fs = platform::Fs::system());

std::string cleanKey(std::string_view text);
std::string padKey(std::string_view text);
std::string keyHint(std::string_view key);
std::string operatorKey(std::string_view name);

constexpr auto jsonFields(jsonx::Tag<CSVOptions>) {
  using T = CSVOptions;
  using jsonx::field;
  return jsonx::fields(field("header", &T::header), field("barcode", &T::barcode), field("code", &T::code),
                       field("value", &T::value), field("unit", &T::unit), field("flag", &T::flag));
}

constexpr auto jsonFields(jsonx::Tag<Device>) {
  using T = Device;
  using jsonx::field;
  return jsonx::fields(field("id", &T::id), field("name", &T::name), field("enabled", &T::enabled),
                       field("protocol", &T::protocol), field("mode", &T::mode), field("host", &T::host),
                       field("port", &T::port), field("encoding", &T::encoding), field("order_host", &T::orderHost),
                       field("order_port", &T::orderPort), field("send_orders", &T::sendOrders),
                       field("folder", &T::folder), field("csv", &T::csv));
}

constexpr auto jsonFields(jsonx::Tag<DeviceSigner>) {
  using T = DeviceSigner;
  using jsonx::field;
  using jsonx::omitEmpty;
  return jsonx::fields(field("analyst_id", &T::analystID), field("analyst_name", &T::analystName, omitEmpty),
                       field("inspector_id", &T::inspectorID), field("inspector_name", &T::inspectorName, omitEmpty));
}

constexpr auto jsonFields(jsonx::Tag<OperatorUser>) {
  return jsonx::fields(jsonx::field("user_id", &OperatorUser::userID),
                       jsonx::field("user_name", &OperatorUser::userName));
}

constexpr auto jsonFields(jsonx::Tag<ResultOptions>) {
  using T = ResultOptions;
  using jsonx::field;
  using jsonx::omitEmpty;
  return jsonx::fields(field("analyst_id", &T::analystID), field("analyst_name", &T::analystName),
                       field("inspector_id", &T::inspectorID), field("inspector_name", &T::inspectorName),
                       field("xray_analyst_id", &T::xrayAnalystID), field("xray_analyst_name", &T::xrayAnalystName),
                       field("xray_inspector_id", &T::xrayInspectorID),
                       field("xray_inspector_name", &T::xrayInspectorName), field("range", &T::range),
                       field("per_device", &T::perDevice, omitEmpty), field("operators", &T::operators, omitEmpty));
}

constexpr auto jsonFields(jsonx::Tag<XrayConfig>) {
  using T = XrayConfig;
  using jsonx::field;
  return jsonx::fields(field("enabled", &T::enabled), field("port", &T::port), field("ae_title", &T::aeTitle),
                       field("encoding", &T::encoding), field("modality", &T::modality));
}

constexpr auto jsonFields(jsonx::Tag<Config>) {
  using T = Config;
  using jsonx::field;
  return jsonx::fields(field("enabled", &T::enabled), field("public_key", &T::publicKey),
                       field("private_key", &T::privateKey), field("oauth_bearer", &T::oauthBearer, jsonx::omitEmpty),
                       field("devices", &T::devices), field("code_map", &T::codes), field("result", &T::result),
                       field("xray", &T::xray));
}

}  // namespace orva::bridge
