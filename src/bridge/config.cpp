/*
 * Reads, checks and writes the bridge settings, and translates test codes and keys for the code
 * that uses them. Loading and saving move a whole Config between JSON and memory without applying
 * the rules, so a caller that wants them kept runs Config::validate itself. That check fills X-ray
 * defaults into a copy, checks each device alone, then the rules that span devices, and returns at
 * the first broken one. The key helpers build on one another: cleanKey strips pasted text, padKey
 * completes it, and operatorKey gives the form under which operator names are compared.
 */
#include "bridge/config.h"

#include <algorithm>
#include <cerrno>
#include <set>

#include <fmt/format.h>

#include "base/files.h"
#include "base/text.h"
#include "platform/access.h"

namespace orva::bridge {
namespace {

constexpr int kDefaultXrayPort = 11112;

// Plain range checks instead of <cctype> keep the locale out of it, and bytes above 0x7F, which
// can be negative as char, simply fail the test.
bool isASCIILetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
char lowerASCII(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool isDeviceIDChar(char c) { return isASCIILetter(c) || isDigit(c) || c == '-' || c == '_'; }

bool isSeparator(char c) { return c == '/' || c == '\\'; }

// "C:\..." (or "C:/...") and "\\server\share..." are absolute on Windows.
bool isWindowsAbsolute(std::string_view p) {
  if (p.size() >= 3 && isASCIILetter(p[0]) && p[1] == ':' && isSeparator(p[2])) return true;
  if (p.size() >= 5 && isSeparator(p[0]) && isSeparator(p[1]) && !isSeparator(p[2])) {
    const size_t shareStart = p.find_first_of("/\\", 2) + 1;  // npos + 1 == 0
    return shareStart != 0 && shareStart < p.size() && !isSeparator(p[shareStart]);
  }
  return false;
}

// The same settings file is edited on Windows PCs, so a folder written there in Windows form still
// counts as a full path here; such a folder then fails visibly when the device starts watching it.
bool isAbsoluteFolder(std::string_view p) {
#ifdef _WIN32
  return isWindowsAbsolute(p);
#else
  return p.starts_with('/') || isWindowsAbsolute(p);
#endif
}

bool isOneOf(std::string_view s, std::initializer_list<std::string_view> options) {
  return std::find(options.begin(), options.end(), s) != options.end();
}

bool validPort(int port) { return port >= 1 && port <= 65535; }

// Width of the white-space character at pos, or 0.
size_t spaceWidth(std::string_view s, size_t pos) {
  size_t w;
  auto c = decodeUTF8(s, pos, &w);
  // A sequence that does not decode counts as no space, so callers keep damaged bytes instead of
  // skipping them.
  return c && isUnicodeSpace(*c) ? w : 0;
}

size_t skipSpaces(std::string_view s, size_t pos) {
  for (size_t w; pos < s.size() && (w = spaceWidth(s, pos)) > 0;) pos += w;
  return pos;
}

// Matches the lower-case ASCII word at pos ignoring case and advances pos past it. Simple case
// folding also maps the Kelvin sign (U+212A) to k.
bool matchFold(std::string_view s, size_t& pos, std::string_view word) {
  static constexpr std::string_view kKelvin = "\xE2\x84\xAA";
  // Works on a copy so that pos stays put on failure; keyLabelEnd depends on this when it tries
  // "private" at the spot where "public" did not match.
  size_t p = pos;
  for (char want : word) {
    if (p < s.size() && lowerASCII(s[p]) == want) {
      ++p;
    } else if (want == 'k' && s.substr(p).starts_with(kKelvin)) {
      p += kKelvin.size();
    } else {
      return false;
    }
  }
  pos = p;
  return true;
}

// The end of a leading "public key =" / "Private_Key:" label (white space around its parts
// optional), or 0 when the text does not start with one.
size_t keyLabelEnd(std::string_view s) {
  // For "Public_Key = abc" the result is 13, the index of 'a'. The '=' or ':' is required, so a
  // key that merely begins with these letters is not cut.
  size_t p = skipSpaces(s, 0);
  if (!matchFold(s, p, "public") && !matchFold(s, p, "private")) return 0;
  p = skipSpaces(s, p);
  if (p < s.size() && s[p] == '_') ++p;
  if (!matchFold(s, p, "key")) return 0;
  p = skipSpaces(s, p);
  if (p >= s.size() || (s[p] != '=' && s[p] != ':')) return 0;
  return skipSpaces(s, p + 1);
}

}  // namespace

// ---- Reading and writing -------------------------------------------------------------------------

orva::Result<Config> loadConfig(const std::string& path, platform::Fs& fs) {
  auto text = readFile(path, fs);
  if (!text) {
    // Only a missing file counts as a first start with zero settings; other read errors go to the
    // caller, so an unreadable file is not mistaken for an empty one.
    if (text.error().is(ErrorKind::not_found)) return Config{};
    return fail(text.error());
  }
  Config cfg;
  if (auto st = jsonx::unmarshal(*text, cfg); !st) return fail(Error::wrap("bridge.json เสีย", st.error()));
  return cfg;
}

Status saveConfig(const std::string& path, const Config& cfg) {
  return saveConfigWith(path, cfg, platform::restrictAccess);
}

Status saveConfigWith(const std::string& path, const Config& cfg, const RestrictStep& restrict, platform::Fs& fs) {
  if (auto st = makeDirs(dirName(path), 0755, fs); !st) return st;
  // The text is complete in memory before the file is touched, so an encoding error leaves the old
  // settings in place.
  auto text = jsonx::marshalIndent(cfg, "", "  ");
  if (!text) return fail(text.error());
  text->push_back('\n');
  AtomicWriteOptions options;
  options.mode = 0600;
  options.tempSuffix = ".tmp";
  // Holding restrict by reference is enough because options lives no longer than this call.
  options.beforeRename = [&restrict](const std::string& tmp) -> Status {
    if (auto st = restrict(tmp); !st) return fail(Error::wrap("จำกัดสิทธิ์ไฟล์ตั้งค่าไม่สำเร็จ", st.error()));
    return {};
  };
  return writeFileAtomic(path, *text, options, fs);
}

// ---- Validation ----------------------------------------------------------------------------------

Status Device::validate() const {
  // The length is in bytes, which equals characters for every id that also passes the next check.
  if (id.empty() || id.size() > 32) return fail("รหัสเครื่องต้องมี 1-32 ตัวอักษร");
  // Past this point the id is plain ASCII without spaces, so the later messages insert it
  // unquoted, while this one still has to quote it.
  if (!std::all_of(id.begin(), id.end(), isDeviceIDChar)) {
    return fail(fmt::format("รหัสเครื่อง {} ใช้ได้เฉพาะ a-z 0-9 - _", quote(id)));
  }
  if (!isOneOf(protocol, {"hl7", "astm", "csv", "auto"})) {
    return fail(fmt::format("{}: รูปแบบข้อมูลต้องเป็น hl7, astm, csv หรือ auto", id));
  }
  if (mode == "folder" && (sendOrders || !orderHost.empty())) {
    return fail(fmt::format("{}: การอ่านไฟล์จากโฟลเดอร์รับผลได้อย่างเดียว ส่งคำสั่งตรวจไม่ได้", id));
  }
  if (protocol == "auto" && !orderHost.empty()) {
    return fail(fmt::format("{}: จะส่งคำสั่งตรวจไปเครื่อง ต้องเลือกรูปแบบข้อมูลให้ชัด (HL7 หรือ ASTM)", id));
  }
  if (!isOneOf(mode, {"listen", "connect", "folder"})) {
    return fail(fmt::format("{}: โหมดต้องเป็น listen, connect หรือ folder", id));
  }
  // Unlike protocol and mode, the encoding may be left empty.
  if (!encoding.empty() && !isOneOf(encoding, {"utf-8", "tis-620", "ascii"})) {
    return fail(fmt::format("{}: ชุดอักขระต้องเป็น utf-8, tis-620 หรือ ascii", id));
  }
  if (mode == "folder") {
    // Ports and hosts mean nothing to a folder device.
    if (!isAbsoluteFolder(trimSpace(folder))) {
      return fail(fmt::format("{}: ต้องระบุที่อยู่โฟลเดอร์แบบเต็ม เช่น C:\\LabResults", id));
    }
    // With a header row the columns may stay 0; without one, barcode, code and value need a
    // number, while unit and flag remain optional.
    if (protocol == "csv" && !csv.header && (csv.barcode < 1 || csv.code < 1 || csv.value < 1)) {
      return fail(fmt::format("{}: ไฟล์ไม่มีแถวหัวคอลัมน์ ต้องระบุเลขคอลัมน์ของ เลขหลอด รหัสการตรวจ และค่าผล", id));
    }
    // 0 passes here as "not set"; negative numbers and those above 200 fail, with or without a
    // header row.
    for (int column : {csv.barcode, csv.code, csv.value, csv.unit, csv.flag}) {
      if (column < 0 || column > 200) return fail(fmt::format("{}: เลขคอลัมน์ต้องอยู่ระหว่าง 1-200", id));
    }
    return {};
  }
  // Reached only by listen and connect devices, since folder devices have returned above.
  if (protocol == "csv") return fail(fmt::format("{}: รูปแบบ csv ใช้ได้กับการอ่านจากโฟลเดอร์เท่านั้น", id));
  if (!validPort(port)) return fail(fmt::format("{}: พอร์ตไม่ถูกต้อง", id));
  if (mode == "connect" && trimSpace(host).empty()) {
    return fail(fmt::format("{}: โหมด connect ต้องระบุ IP ของเครื่อง", id));
  }
  if (!orderHost.empty() && !validPort(orderPort)) {
    return fail(fmt::format("{}: พอร์ตส่งคำสั่งตรวจไม่ถูกต้อง", id));
  }
  return {};
}

Status Config::validate() const {
  // Keys are demanded only once the bridge is switched on, so incomplete settings can be stored
  // while it is off.
  if (enabled && (trimSpace(publicKey).empty() || trimSpace(privateKey).empty())) {
    return fail("เปิดใช้งานต้องกรอก Public key และ Private key");
  }
  // Checks the values that will be in effect: an enabled X-ray with port 0 counts as 11112 and so
  // clashes with a device listening there.
  const XrayConfig xray = this->xray.withDefaults();
  if (auto st = xray.validate(); !st) return st;

  // The views point into the devices' own ids and a literal, which stay unchanged during this
  // const call.
  std::map<int, std::string_view> listenPorts;  // port → its owner
  if (xray.enabled) listenPorts.emplace(xray.port, "X-ray");
  std::set<std::string_view> ids;
  for (const Device& d : devices) {
    if (auto st = d.validate(); !st) return st;
    if (!ids.insert(d.id).second) return fail(fmt::format("รหัสเครื่อง {} ซ้ำ", quote(d.id)));
    // Disabled devices still had to pass their own rules and have a unique id; only the port clash
    // is waived for them. A connect device's port is on the remote side, so it may repeat.
    if (!d.enabled || d.mode != "listen") continue;
    // emplace keeps the first owner, so it->second names the holder of the port and d the
    // newcomer.
    if (auto [it, added] = listenPorts.emplace(d.port, d.id); !added) {
      return fail(fmt::format("เครื่อง {} และ {} ใช้พอร์ตรับ {} ซ้ำกัน", it->second, d.id, d.port));
    }
  }
  return {};
}

XrayConfig XrayConfig::withDefaults() const {
  XrayConfig x = *this;
  if (x.port == 0) x.port = kDefaultXrayPort;
  // A title of blanks is replaced, but any other title is kept with its outer spaces, which
  // validate then refuses.
  if (trimSpace(x.aeTitle).empty()) x.aeTitle = "ORVA";
  if (x.encoding.empty()) x.encoding = "utf-8";
  if (x.modality.empty()) x.modality = "DX";
  return x;
}

Status XrayConfig::validate() const {
  if (!enabled) return {};
  if (port < 1024 || port > 65535) return fail("พอร์ตของ X-ray ต้องอยู่ระหว่าง 1024-65535");
  if (aeTitle.size() > 16) return fail("AE Title ยาวได้ไม่เกิน 16 ตัวอักษร");
  // The range leaves out the space, control characters and non-ASCII bytes. The backslash is
  // excluded too, as DICOM uses it to separate values.
  if (!std::all_of(aeTitle.begin(), aeTitle.end(), [](char c) { return c >= '!' && c <= '~' && c != '\\'; })) {
    return fail("AE Title ใช้ได้เฉพาะตัวอักษรอังกฤษ ตัวเลข และเครื่องหมาย ไม่มีช่องว่าง");
  }
  if (!isOneOf(encoding, {"ascii", "utf-8", "tis-620"})) return fail("ชุดอักขระต้องเป็น utf-8, tis-620 หรือ ascii");
  if (modality.size() < 2 || modality.size() > 16) return fail("ชนิดเครื่อง (Modality) ไม่ถูกต้อง");
  return {};
}

// ---- Code translation ----------------------------------------------------------------------------

std::string Config::toOur(std::string_view deviceID, std::string_view deviceCode) const {
  auto it = codes.find(std::string(deviceID));
  if (it == codes.end()) return std::string(deviceCode);
  // A scan instead of find, because the map orders its keys by case while the match ignores it. If
  // "GLU" and "glu" are both mapped, "GLU" sorts first and wins.
  for (const auto& [device, our] : it->second) {
    if (equalFold(device, deviceCode)) return our;
  }
  return std::string(deviceCode);
}

std::optional<std::string> Config::toDevice(std::string_view deviceID, std::string_view cloudCode) const {
  auto it = codes.find(std::string(deviceID));
  // No map, or an empty one, means codes pass unchanged. Once a map has entries, a code missing
  // from it gives nullopt, unlike toOur, which returns the input. If several device codes share a
  // cloud code, the first in byte order is returned.
  if (it == codes.end() || it->second.empty()) return std::string(cloudCode);
  for (const auto& [device, our] : it->second) {
    if (equalFold(our, cloudCode)) return device;
  }
  return std::nullopt;
}

// ---- Key utilities -------------------------------------------------------------------------------

std::string cleanKey(std::string_view text) {
  std::string_view rest = text.substr(keyLabelEnd(text));
  std::string out;
  out.reserve(rest.size());
  // White space goes everywhere, not just at the ends, so a key wrapped over several lines is
  // joined: "Private key: ab c=" becomes "abc=".
  for (size_t i = 0; i < rest.size();) {
    if (size_t w = spaceWidth(rest, i); w > 0) {
      i += w;
    } else {
      out.push_back(rest[i++]);
    }
  }
  return out;
}

std::string padKey(std::string_view text) {
  if (text.empty() || text.ends_with('=')) return std::string(text);
  auto base64 = [](char c) { return isASCIILetter(c) || isDigit(c) || c == '+' || c == '/' || c == '-' || c == '_'; };
  if (!std::all_of(text.begin(), text.end(), base64)) return std::string(text);
  // Base64 text comes in groups of four: "QUI" has 3 characters and becomes "QUI=". A remainder of
  // 1 cannot occur in valid Base64, so such text is returned as it is, like a full group.
  switch (text.size() % 4) {
    case 2: return std::string(text) + "==";
    case 3: return std::string(text) + "=";
    default: return std::string(text);
  }
}

std::string keyHint(std::string_view key) {
  if (key.empty()) return {};
  // Below 16 bytes, four trailing characters would reveal too much of the key, so just the length
  // is shown.
  if (key.size() < 16) return fmt::format("{} ตัวอักษร", key.size());
  return fmt::format("{} ตัวอักษร ลงท้ายด้วย …{}", key.size(), key.substr(key.size() - 4));
}

// Trimming and lower-casing make " LAB1 " and "lab1" the same operator. Stored operator maps use
// this form as their key, so changing it would orphan their entries.
std::string operatorKey(std::string_view name) { return toLowerUTF8(trimSpace(name)); }

}  // namespace orva::bridge
