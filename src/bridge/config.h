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
  bool Header = false;
  int Barcode = 0, Code = 0, Value = 0, Unit = 0, Flag = 0;  // 1-based columns; 0 = not set
  bool operator==(const CSVOptions&) const = default;
};

struct Device {
  std::string ID, Name;
  bool Enabled = false;
  std::string Protocol, Mode, Host;
  int Port = 0;
  std::string Encoding, OrderHost;
  int OrderPort = 0;
  bool SendOrders = false;
  std::string Folder;
  CSVOptions CSV;
  bool operator==(const Device&) const = default;

  Status Validate() const;
};

struct DeviceSigner {
  int AnalystID = 0;
  std::string AnalystName;
  int InspectorID = 0;
  std::string InspectorName;
  bool operator==(const DeviceSigner&) const = default;
};

struct OperatorUser {
  int UserID = 0;
  std::string UserName;
  bool operator==(const OperatorUser&) const = default;
};

struct ResultOptions {
  int AnalystID = 0;
  std::string AnalystName;
  int InspectorID = 0;
  std::string InspectorName;
  int XrayAnalystID = 0;
  std::string XrayAnalystName;
  int XrayInspectorID = 0;
  std::string XrayInspectorName;
  std::string Range;
  std::map<std::string, DeviceSigner> PerDevice;
  std::map<std::string, OperatorUser> Operators;
  bool operator==(const ResultOptions&) const = default;
};

struct XrayConfig {
  bool Enabled = false;
  int Port = 0;
  std::string AETitle, Encoding, Modality;
  bool operator==(const XrayConfig&) const = default;

  // Port 11112, AE title "ORVA", encoding utf-8 and modality DX where unset.
  XrayConfig withDefaults() const;
  Status Validate() const;
};

// device id → (device test code → cloud check code)
using CodeMap = std::map<std::string, std::map<std::string, std::string>>;

struct Config {
  bool Enabled = false;
  std::string PublicKey, PrivateKey, OAuthBearer;
  std::vector<Device> Devices;
  CodeMap Codes;  // code_map
  ResultOptions Result;
  XrayConfig Xray;
  bool operator==(const Config&) const = default;

  Status Validate() const;
  // The cloud check code of a device test code (unchanged when the device maps nothing for it).
  std::string toOur(std::string_view deviceID, std::string_view deviceCode) const;
  // The device test code of a cloud check code; none when the device has a map without it.
  std::optional<std::string> toDevice(std::string_view deviceID, std::string_view cloudCode) const;
};

// A missing file is a zero Config; a damaged one is "bridge.json เสีย: ...".
orva::Result<Config> LoadConfig(const std::string& path, platform::Fs& fs = platform::Fs::system());
// Replaces the file atomically (temp file, flush, rename, flush the folder), creating its folder,
// with access limited to the service's account (platform::restrictAccess) before the rename. An
// error of kind ErrorKind::not_durable means the file already holds cfg but its folder could not be
// flushed.
Status SaveConfig(const std::string& path, const Config& cfg);
// SaveConfig with the access-limiting step supplied by the caller; it receives the temporary file.
// SaveConfig itself passes platform::restrictAccess; tests pass a step that fails.
using RestrictStep = std::function<Status(const std::string& path)>;
Status saveConfigWith(const std::string& path, const Config& cfg, const RestrictStep& restrict,
                      platform::Fs& fs = platform::Fs::system());

std::string CleanKey(std::string_view text);
std::string PadKey(std::string_view text);
std::string keyHint(std::string_view key);
std::string operatorKey(std::string_view name);

constexpr auto jsonFields(jsonx::Tag<CSVOptions>) {
  using T = CSVOptions;
  using jsonx::field;
  return jsonx::fields(field("header", &T::Header), field("barcode", &T::Barcode), field("code", &T::Code),
                       field("value", &T::Value), field("unit", &T::Unit), field("flag", &T::Flag));
}

constexpr auto jsonFields(jsonx::Tag<Device>) {
  using T = Device;
  using jsonx::field;
  return jsonx::fields(field("id", &T::ID), field("name", &T::Name), field("enabled", &T::Enabled),
                       field("protocol", &T::Protocol), field("mode", &T::Mode), field("host", &T::Host),
                       field("port", &T::Port), field("encoding", &T::Encoding), field("order_host", &T::OrderHost),
                       field("order_port", &T::OrderPort), field("send_orders", &T::SendOrders),
                       field("folder", &T::Folder), field("csv", &T::CSV));
}

constexpr auto jsonFields(jsonx::Tag<DeviceSigner>) {
  using T = DeviceSigner;
  using jsonx::field;
  using jsonx::omitEmpty;
  return jsonx::fields(field("analyst_id", &T::AnalystID), field("analyst_name", &T::AnalystName, omitEmpty),
                       field("inspector_id", &T::InspectorID), field("inspector_name", &T::InspectorName, omitEmpty));
}

constexpr auto jsonFields(jsonx::Tag<OperatorUser>) {
  return jsonx::fields(jsonx::field("user_id", &OperatorUser::UserID),
                       jsonx::field("user_name", &OperatorUser::UserName));
}

constexpr auto jsonFields(jsonx::Tag<ResultOptions>) {
  using T = ResultOptions;
  using jsonx::field;
  using jsonx::omitEmpty;
  return jsonx::fields(field("analyst_id", &T::AnalystID), field("analyst_name", &T::AnalystName),
                       field("inspector_id", &T::InspectorID), field("inspector_name", &T::InspectorName),
                       field("xray_analyst_id", &T::XrayAnalystID), field("xray_analyst_name", &T::XrayAnalystName),
                       field("xray_inspector_id", &T::XrayInspectorID),
                       field("xray_inspector_name", &T::XrayInspectorName), field("range", &T::Range),
                       field("per_device", &T::PerDevice, omitEmpty), field("operators", &T::Operators, omitEmpty));
}

constexpr auto jsonFields(jsonx::Tag<XrayConfig>) {
  using T = XrayConfig;
  using jsonx::field;
  return jsonx::fields(field("enabled", &T::Enabled), field("port", &T::Port), field("ae_title", &T::AETitle),
                       field("encoding", &T::Encoding), field("modality", &T::Modality));
}

constexpr auto jsonFields(jsonx::Tag<Config>) {
  using T = Config;
  using jsonx::field;
  return jsonx::fields(field("enabled", &T::Enabled), field("public_key", &T::PublicKey),
                       field("private_key", &T::PrivateKey), field("oauth_bearer", &T::OAuthBearer, jsonx::omitEmpty),
                       field("devices", &T::Devices), field("code_map", &T::Codes), field("result", &T::Result),
                       field("xray", &T::Xray));
}

}  // namespace orva::bridge
