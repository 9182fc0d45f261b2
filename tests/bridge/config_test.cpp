/*
 * Checks how bridge settings are validated, saved, loaded and used to translate codes, and how key
 * text is cleaned up. The validation part is table driven: builders start from a valid value, a
 * case changes it, and a shared test body compares the first error message with the expected text,
 * where an empty text means valid. The file part saves and loads through a temporary folder, or
 * through a simulated disk whose steps can be made to fail, and compares the result with one
 * sample configuration and its exact JSON text. The last part runs small in-function tables over
 * the code map and the key helpers. Expected messages are compared in full, so a change of wording
 * or of rule order in the settings code shows up here.
 */
#include "bridge/config.h"

#if !defined(_WIN32)
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "base/files.h"
#include "platform/access.h"
#include "platform/process.h"
#include "support/fault_fs.h"
#include "support/wait.h"

namespace orva::bridge {
namespace {

namespace fs = std::filesystem;

// ---- Validation ----------------------------------------------------------------------------------

Device listenDevice(std::string id = "lab1", int port = 5000) {
  // Encoding and host are left unset on purpose: ListenValid expects this device to pass as it is,
  // so an empty encoding is accepted and a listening device needs no host.
  Device d;
  d.id = std::move(id);
  d.enabled = true;
  d.protocol = "hl7";
  d.mode = "listen";
  d.port = port;
  return d;
}

// A full folder path on this system ("/srv/..." is not one on Windows: it has no drive).
#if defined(_WIN32)
constexpr const char* kResultsFolder = "C:\\LabResults";
// Expected result for the folder "/srv/lab", which has no drive and is therefore refused on
// Windows. On other systems the same path is absolute, so the text there is empty, meaning valid.
constexpr const char* kFromRootRule = "lab1: ต้องระบุที่อยู่โฟลเดอร์แบบเต็ม เช่น C:\\LabResults";
#else
constexpr const char* kResultsFolder = "/srv/lab-results";
constexpr const char* kFromRootRule = "";
#endif

// Without a header row the barcode, code and value columns must all be given, so the builder sets
// 1, 2 and 3. The unit and flag columns stay unset, which the rules allow.
Device folderDevice() {
  Device d;
  d.id = "lab1";
  d.enabled = true;
  d.protocol = "csv";
  d.mode = "folder";
  d.folder = kResultsFolder;
  d.csv = {.header = false, .barcode = 1, .code = 2, .value = 3};
  return d;
}

// The device is built by a function that the test body calls, so the table stores only how to make
// it. The name becomes part of the test name.
struct DeviceCase {
  std::string name;
  std::function<Device()> make;
  std::string want;  // empty: valid
};
// GoogleTest finds this overload by argument-dependent lookup and prints the case name. A struct
// without a printer would appear as a dump of its bytes.
void PrintTo(const DeviceCase& c, std::ostream* os) { *os << c.name; }

class DeviceValidate : public ::testing::TestWithParam<DeviceCase> {};

// Comparing the whole message, not just the failure, proves which rule fired. That is how the
// cases with two broken rules pin down the order of the checks.
TEST_P(DeviceValidate, GivesTheFirstFailingRuleOrPasses) {
  auto st = GetParam().make().validate();
  if (GetParam().want.empty()) {
    // The streamed part is evaluated only when the expectation fails, so error() is not called on
    // a successful status.
    EXPECT_TRUE(st) << st.error().message();
  } else {
    // This must be an ASSERT: it leaves the test before the next line asks a successful status for
    // its error.
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), GetParam().want);
  }
}

// Each builder starts from a valid device and breaks one thing (or, for the ordering cases, two).
template <typename F>
std::function<Device()> listenWith(F change) {
  // The change is captured by value because the returned function outlives this call. Each run
  // starts from a fresh device, so one case cannot affect another.
  return [change] {
    Device d = listenDevice();
    change(d);
    return d;
  };
}
template <typename F>
std::function<Device()> folderWith(F change) {
  // Same scheme as listenWith, but based on a folder device, for the rules on paths, columns and
  // receive-only use.
  return [change] {
    Device d = folderDevice();
    change(d);
    return d;
  };
}

// The numbers in the group comments give the order in which validate() applies its rules. A case
// that breaks two rules expects the message of the earlier one: 33 dots break both length and
// characters, and the length message wins. Limits are tested on both sides, such as 32 and 33
// characters, column 200 and 201, or port 65535 and 65536. The lambda at the end supplies the test
// names, so a new case needs a unique name made of ASCII letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Rules, DeviceValidate,
    ::testing::Values(
        DeviceCase{"ListenValid", listenWith([](Device&) {}), ""},
        DeviceCase{"FolderValid", folderWith([](Device&) {}), ""},
        // 1. id length
        DeviceCase{"EmptyID", listenWith([](Device& d) { d.id = ""; }), "รหัสเครื่องต้องมี 1-32 ตัวอักษร"},
        DeviceCase{"ID33", listenWith([](Device& d) { d.id = std::string(33, 'a'); }), "รหัสเครื่องต้องมี 1-32 ตัวอักษร"},
        DeviceCase{"ID32", listenWith([](Device& d) { d.id = std::string(32, 'a'); }), ""},
        DeviceCase{"ID33BadChars", listenWith([](Device& d) { d.id = std::string(33, '.'); }),
                   "รหัสเครื่องต้องมี 1-32 ตัวอักษร"},
        // 2. id characters (upper case passes although the message names a-z only)
        DeviceCase{"IDWithDot", listenWith([](Device& d) { d.id = "lab.1"; }),
                   "รหัสเครื่อง \"lab.1\" ใช้ได้เฉพาะ a-z 0-9 - _"},
        DeviceCase{"IDWithThai", listenWith([](Device& d) { d.id = "เครื่อง1"; }),
                   "รหัสเครื่อง \"เครื่อง1\" ใช้ได้เฉพาะ a-z 0-9 - _"},
        DeviceCase{"IDWithQuote", listenWith([](Device& d) { d.id = "a\"b"; }),
                   "รหัสเครื่อง \"a\\\"b\" ใช้ได้เฉพาะ a-z 0-9 - _"},
        DeviceCase{"IDAllAllowed", listenWith([](Device& d) { d.id = "Lab-01_Z"; }), ""},
        DeviceCase{"IDCheckedBeforeProtocol", listenWith([](Device& d) { d.id = "a b", d.protocol = "x"; }),
                   "รหัสเครื่อง \"a b\" ใช้ได้เฉพาะ a-z 0-9 - _"},
        // 3. protocol (exact, lower case)
        DeviceCase{"ProtocolUpperCase", listenWith([](Device& d) { d.protocol = "HL7"; }),
                   "lab1: รูปแบบข้อมูลต้องเป็น hl7, astm, csv หรือ auto"},
        DeviceCase{"ProtocolBeforeMode", listenWith([](Device& d) { d.protocol = "", d.mode = "serial"; }),
                   "lab1: รูปแบบข้อมูลต้องเป็น hl7, astm, csv หรือ auto"},
        // 4. folder devices only receive
        DeviceCase{"FolderSendOrders", folderWith([](Device& d) { d.sendOrders = true; }),
                   "lab1: การอ่านไฟล์จากโฟลเดอร์รับผลได้อย่างเดียว ส่งคำสั่งตรวจไม่ได้"},
        DeviceCase{"FolderOrderHost", folderWith([](Device& d) { d.orderHost = "10.0.0.9", d.protocol = "auto"; }),
                   "lab1: การอ่านไฟล์จากโฟลเดอร์รับผลได้อย่างเดียว ส่งคำสั่งตรวจไม่ได้"},
        // 5. orders to a separate address need a definite protocol
        DeviceCase{"AutoWithOrderHost",
                   listenWith([](Device& d) { d.protocol = "auto", d.orderHost = "10.0.0.9", d.orderPort = 6000; }),
                   "lab1: จะส่งคำสั่งตรวจไปเครื่อง ต้องเลือกรูปแบบข้อมูลให้ชัด (HL7 หรือ ASTM)"},
        DeviceCase{"AutoWithOrderHostBeforeMode",
                   listenWith([](Device& d) { d.protocol = "auto", d.orderHost = "h", d.mode = "x"; }),
                   "lab1: จะส่งคำสั่งตรวจไปเครื่อง ต้องเลือกรูปแบบข้อมูลให้ชัด (HL7 หรือ ASTM)"},
        DeviceCase{"AutoWithSendOrdersOnly", listenWith([](Device& d) { d.protocol = "auto", d.sendOrders = true; }),
                   ""},
        // 6. mode
        DeviceCase{"ModeUnknown", listenWith([](Device& d) { d.mode = "Listen"; }),
                   "lab1: โหมดต้องเป็น listen, connect หรือ folder"},
        // 7. encoding
        DeviceCase{"EncodingUnknown", listenWith([](Device& d) { d.encoding = "windows-874"; }),
                   "lab1: ชุดอักขระต้องเป็น utf-8, tis-620 หรือ ascii"},
        DeviceCase{"EncodingKnown", listenWith([](Device& d) { d.encoding = "tis-620"; }), ""},
        DeviceCase{"EncodingBeforeFolderRules", folderWith([](Device& d) { d.encoding = "x", d.folder = "rel"; }),
                   "lab1: ชุดอักขระต้องเป็น utf-8, tis-620 หรือ ascii"},
        // 8a. folder must be absolute (trimmed; Windows forms accepted too)
        DeviceCase{"FolderRelative", folderWith([](Device& d) { d.folder = "lab/results"; }),
                   "lab1: ต้องระบุที่อยู่โฟลเดอร์แบบเต็ม เช่น C:\\LabResults"},
        DeviceCase{"FolderEmpty", folderWith([](Device& d) { d.folder = "   "; }),
                   "lab1: ต้องระบุที่อยู่โฟลเดอร์แบบเต็ม เช่น C:\\LabResults"},
        DeviceCase{"FolderTrimmed", folderWith([](Device& d) { d.folder = std::string("  ") + kResultsFolder + "\t"; }),
                   ""},
        DeviceCase{"FolderFromRoot", folderWith([](Device& d) { d.folder = "/srv/lab"; }), kFromRootRule},
        DeviceCase{"FolderWindowsDrive", folderWith([](Device& d) { d.folder = "C:\\LabResults"; }), ""},
        DeviceCase{"FolderWindowsShare", folderWith([](Device& d) { d.folder = "\\\\pc2\\results"; }), ""},
        DeviceCase{"FolderDriveRelative", folderWith([](Device& d) { d.folder = "C:LabResults"; }),
                   "lab1: ต้องระบุที่อยู่โฟลเดอร์แบบเต็ม เช่น C:\\LabResults"},
        DeviceCase{"FolderServerWithoutShare", folderWith([](Device& d) { d.folder = "\\\\pc2"; }),
                   "lab1: ต้องระบุที่อยู่โฟลเดอร์แบบเต็ม เช่น C:\\LabResults"},
        // 8b. without a header row the three main columns are required
        DeviceCase{"CSVNoHeaderValueZero", folderWith([](Device& d) { d.csv.value = 0; }),
                   "lab1: ไฟล์ไม่มีแถวหัวคอลัมน์ ต้องระบุเลขคอลัมน์ของ เลขหลอด รหัสการตรวจ และค่าผล"},
        DeviceCase{"CSVNoHeaderBarcodeNegative", folderWith([](Device& d) { d.csv.barcode = -1; }),
                   "lab1: ไฟล์ไม่มีแถวหัวคอลัมน์ ต้องระบุเลขคอลัมน์ของ เลขหลอด รหัสการตรวจ และค่าผล"},
        DeviceCase{"CSVHeaderAllZero", folderWith([](Device& d) { d.csv = {.header = true}; }), ""},
        DeviceCase{"HL7FolderNoColumns", folderWith([](Device& d) { d.protocol = "hl7", d.csv = {}; }), ""},
        // 8c. column numbers 0-200
        DeviceCase{"Column201", folderWith([](Device& d) { d.csv.value = 201; }),
                   "lab1: เลขคอลัมน์ต้องอยู่ระหว่าง 1-200"},
        DeviceCase{"FlagColumnNegative", folderWith([](Device& d) { d.csv.header = true, d.csv.flag = -1; }),
                   "lab1: เลขคอลัมน์ต้องอยู่ระหว่าง 1-200"},
        DeviceCase{"Column200", folderWith([](Device& d) { d.csv.unit = 200; }), ""},
        // ports and hosts are not checked for folder devices
        DeviceCase{"FolderPortZero", folderWith([](Device& d) { d.port = 0, d.host = ""; }), ""},
        // 9. csv only from folders
        DeviceCase{"CSVOverNetwork", listenWith([](Device& d) { d.protocol = "csv", d.port = 0; }),
                   "lab1: รูปแบบ csv ใช้ได้กับการอ่านจากโฟลเดอร์เท่านั้น"},
        // 10. port
        DeviceCase{"PortZero", listenWith([](Device& d) { d.port = 0; }), "lab1: พอร์ตไม่ถูกต้อง"},
        DeviceCase{"Port65536", listenWith([](Device& d) { d.port = 65536; }), "lab1: พอร์ตไม่ถูกต้อง"},
        DeviceCase{"Port65535", listenWith([](Device& d) { d.port = 65535; }), ""},
        // 11. connect needs a host
        DeviceCase{"ConnectWithoutHost", listenWith([](Device& d) { d.mode = "connect", d.host = " \t"; }),
                   "lab1: โหมด connect ต้องระบุ IP ของเครื่อง"},
        DeviceCase{"ConnectWithHost", listenWith([](Device& d) { d.mode = "connect", d.host = "10.0.0.5"; }), ""},
        DeviceCase{"ListenNeedsNoHost", listenWith([](Device& d) { d.host = ""; }), ""},
        // 12. order port when orders go to a separate address
        DeviceCase{"OrderPortZero", listenWith([](Device& d) { d.orderHost = "10.0.0.9", d.orderPort = 0; }),
                   "lab1: พอร์ตส่งคำสั่งตรวจไม่ถูกต้อง"},
        DeviceCase{"OrderPortTooBig", listenWith([](Device& d) { d.orderHost = "10.0.0.9", d.orderPort = 70000; }),
                   "lab1: พอร์ตส่งคำสั่งตรวจไม่ถูกต้อง"},
        DeviceCase{"OrderPortUnusedWithoutHost", listenWith([](Device& d) { d.orderPort = -5; }), ""},
        DeviceCase{"OrderHostValid", listenWith([](Device& d) { d.orderHost = "10.0.0.9", d.orderPort = 6000; }),
                   ""}),
    [](const auto& info) { return info.param.name; });

// Works like DeviceCase, for a whole configuration: an empty expected text means that validate()
// must succeed.
struct ConfigCase {
  std::string name;
  std::function<Config()> make;
  std::string want;
};
void PrintTo(const ConfigCase& c, std::ostream* os) { *os << c.name; }

class ConfigValidate : public ::testing::TestWithParam<ConfigCase> {};

// As with single devices, the exact text shows which rule was reached first, here across the key,
// X-ray and device checks.
TEST_P(ConfigValidate, GivesTheFirstFailingRuleOrPasses) {
  auto st = GetParam().make().validate();
  if (GetParam().want.empty()) {
    EXPECT_TRUE(st) << st.error().message();
  } else {
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), GetParam().want);
  }
}

// The configuration itself stays disabled, so the key rule does not apply and only the device
// rules can fail.
Config withDevices(std::vector<Device> devices) {
  Config c;
  c.devices = std::move(devices);
  return c;
}

// Takes the device by value, so the caller's copy keeps its enabled flag. Used to show which rules
// still count a disabled device.
Device disabled(Device d) {
  d.enabled = false;
  return d;
}

// Port 0 means unset and is replaced by the default 11112 before checking, while 80 lies below the
// allowed 1024 and gives an error. The other X-ray fields stay empty and depend on the defaults
// too.
Config enabledXray(int port) {
  Config c;
  c.xray.enabled = true;
  c.xray.port = port;
  return c;
}

// Order shown by the cases: keys, X-ray settings, then the devices, where a device's own error
// comes before a duplicate id and a duplicate id before a port clash. Two devices "a1" on port
// 5000 therefore report the id, not the port. A disabled device still counts for duplicate ids but
// does not occupy its port: "a1" twice fails even when the second is disabled, while "chem" and a
// disabled "cbc" may both name port 5000.
INSTANTIATE_TEST_SUITE_P(
    Rules, ConfigValidate,
    ::testing::Values(
        ConfigCase{"ZeroConfig", [] { return Config{}; }, ""},
        // 1. keys when enabled
        ConfigCase{"EnabledKeysOnlySpaces",
                   [] {
                     // Two spaces are not empty, so this case shows that the keys are judged after
                     // white space is ignored.
                     Config c;
                     c.enabled = true, c.publicKey = "  ", c.privateKey = "  ";
                     return c;
                   },
                   "เปิดใช้งานต้องกรอก Public key และ Private key"},
        ConfigCase{"EnabledWithoutPrivateKey",
                   [] {
                     // One key is not enough: the message is the same whether one or both are
                     // absent.
                     Config c;
                     c.enabled = true, c.publicKey = "pub";
                     return c;
                   },
                   "เปิดใช้งานต้องกรอก Public key และ Private key"},
        ConfigCase{"EnabledWithKeys",
                   [] {
                     Config c;
                     c.enabled = true, c.publicKey = "pub", c.privateKey = "priv";
                     return c;
                   },
                   ""},
        ConfigCase{"KeysCheckedBeforeXray",
                   [] {
                     // Port 80 would fail as well. The key message is expected, so the keys have
                     // to be checked before the X-ray settings.
                     Config c = enabledXray(80);
                     c.enabled = true;
                     return c;
                   },
                   "เปิดใช้งานต้องกรอก Public key และ Private key"},
        // 2. X-ray settings, after defaults
        ConfigCase{"XrayBadPort", [] { return enabledXray(80); }, "พอร์ตของ X-ray ต้องอยู่ระหว่าง 1024-65535"},
        ConfigCase{"XrayDefaultsApplied", [] { return enabledXray(0); }, ""},
        ConfigCase{"XrayCheckedBeforeDevices",
                   [] {
                     // The empty device id is a second error that must not be reported, because
                     // the X-ray port is checked first.
                     Config c = enabledXray(80);
                     c.devices = {listenDevice("")};
                     return c;
                   },
                   "พอร์ตของ X-ray ต้องอยู่ระหว่าง 1024-65535"},
        // 4a. a device's own error, unchanged
        ConfigCase{"DeviceError", [] { return withDevices({listenDevice("ok"), listenDevice("bad", 0)}); },
                   "bad: พอร์ตไม่ถูกต้อง"},
        ConfigCase{"DeviceErrorBeforeDuplicateID",
                   [] { return withDevices({listenDevice("a1", 5000), listenDevice("a1", 0)}); },
                   "a1: พอร์ตไม่ถูกต้อง"},
        // 4b. duplicate ids, compared exactly
        ConfigCase{"DuplicateID",
                   [] { return withDevices({listenDevice("a1", 5000), disabled(listenDevice("a1", 5001))}); },
                   "รหัสเครื่อง \"a1\" ซ้ำ"},
        ConfigCase{"IDsDifferingInCase", [] { return withDevices({listenDevice("A1", 5000), listenDevice("a1", 5001)}); },
                   ""},
        ConfigCase{"DuplicateIDBeforePortClash",
                   [] { return withDevices({listenDevice("a1", 5000), listenDevice("a1", 5000)}); },
                   "รหัสเครื่อง \"a1\" ซ้ำ"},
        // 3 and 4c. listening ports
        ConfigCase{"ListenPortClash", [] { return withDevices({listenDevice("chem", 5000), listenDevice("cbc", 5000)}); },
                   "เครื่อง chem และ cbc ใช้พอร์ตรับ 5000 ซ้ำกัน"},
        ConfigCase{"ListenPortClashNamesTheFirstOwner",
                   [] {
                     // The ports are 5000, 5001 and 5000, so the third device clashes with the
                     // first. The message has to name "chem", the holder of the port, and not
                     // "urine", which merely comes just before.
                     return withDevices(
                         {listenDevice("chem", 5000), listenDevice("urine", 5001), listenDevice("cbc", 5000)});
                   },
                   "เครื่อง chem และ cbc ใช้พอร์ตรับ 5000 ซ้ำกัน"},
        ConfigCase{"ListenPortSharedWithDisabledDevice",
                   [] { return withDevices({listenDevice("chem", 5000), disabled(listenDevice("cbc", 5000))}); }, ""},
        ConfigCase{"DisabledDeviceDoesNotHoldThePort",
                   [] {
                     // The disabled device comes first in the list. If it were recorded as the
                     // holder of port 5000, "chem" would be refused.
                     return withDevices(
                         {disabled(listenDevice("old", 5000)), listenDevice("chem", 5000), listenDevice("cbc", 5001)});
                   },
                   ""},
        ConfigCase{"ConnectDeviceOnTheSamePort",
                   [] {
                     // For a connecting device the port belongs to the remote address, so it takes
                     // no local listening port and may equal one that "chem" listens on.
                     Device connect = listenDevice("remote", 5000);
                     connect.mode = "connect", connect.host = "10.0.0.5";
                     return withDevices({listenDevice("chem", 5000), connect});
                   },
                   ""},
        ConfigCase{"ListenOnXrayPort",
                   [] {
                     // Clashes are looked up with the default already filled in. Comparing the
                     // stored port 0 with 11112 would miss this one.
                     Config c = enabledXray(0);  // the default 11112
                     c.devices = {listenDevice("chem", 11112)};
                     return c;
                   },
                   "เครื่อง X-ray และ chem ใช้พอร์ตรับ 11112 ซ้ำกัน"},
        ConfigCase{"ListenOnPortOfDisabledXray",
                   [] {
                     // The X-ray port is set to the same 5000 but its listener is disabled, so it
                     // does not hold the port.
                     Config c;
                     c.xray.port = 5000;
                     c.devices = {listenDevice("chem", 5000)};
                     return c;
                   },
                   ""}),
    [](const auto& info) { return info.param.name; });

// ---- X-ray settings ------------------------------------------------------------------------------

TEST(XrayConfigTest, WithDefaultsFillsOnlyUnsetFields) {
  // Defaults do not switch the feature on: enabled stays false while the four other fields are
  // filled.
  EXPECT_EQ(XrayConfig{}.withDefaults(),
            (XrayConfig{.enabled = false, .port = 11112, .aeTitle = "ORVA", .encoding = "utf-8", .modality = "DX"}));
  XrayConfig set{.enabled = true, .port = 4242, .aeTitle = " MWL ", .encoding = "tis-620", .modality = "CR"};
  EXPECT_EQ(set.withDefaults(), set);  // a non-empty title stays exactly as entered
  // The title mixes a space, a tab and U+3000, the ideographic space. It counts as unset only if
  // Unicode white space is recognised, not just the ASCII kind.
  XrayConfig blankTitle;
  blankTitle.aeTitle = " \t\u3000";
  EXPECT_EQ(blankTitle.withDefaults().aeTitle, "ORVA");
}

// Holds the settings by value, since a case needs no further steps to build them.
struct XrayCase {
  std::string name;
  XrayConfig xray;
  std::string want;
};
void PrintTo(const XrayCase& c, std::ostream* os) { *os << c.name; }

class XrayValidate : public ::testing::TestWithParam<XrayCase> {};

// Calls validate() directly, without filling in defaults first, so an empty field here is judged
// as it stands.
TEST_P(XrayValidate, GivesTheFirstFailingRuleOrPasses) {
  auto st = GetParam().xray.validate();
  if (GetParam().want.empty()) {
    EXPECT_TRUE(st) << st.error().message();
  } else {
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), GetParam().want);
  }
}

// Builds enabled settings, because disabled ones are not checked at all. The default encoding and
// modality are valid, so a case that gives just port and title tests those two.
XrayConfig xray(int port, std::string ae, std::string encoding = "utf-8", std::string modality = "DX") {
  return {.enabled = true, .port = port, .aeTitle = std::move(ae), .encoding = std::move(encoding),
          .modality = std::move(modality)};
}

constexpr const char* kXrayPort = "พอร์ตของ X-ray ต้องอยู่ระหว่าง 1024-65535";
// The limit of 16 is counted in bytes, although the message speaks of characters: six Thai letters
// take 18 bytes in UTF-8 and are refused for length.
constexpr const char* kAELength = "AE Title ยาวได้ไม่เกิน 16 ตัวอักษร";
// Reached only when the length is fine: "กข" takes 6 bytes, passes the length rule and then fails
// here for not being ASCII.
constexpr const char* kAEChars = "AE Title ใช้ได้เฉพาะตัวอักษรอังกฤษ ตัวเลข และเครื่องหมาย ไม่มีช่องว่าง";
constexpr const char* kXrayEncoding = "ชุดอักขระต้องเป็น utf-8, tis-620 หรือ ascii";
constexpr const char* kModality = "ชนิดเครื่อง (Modality) ไม่ถูกต้อง";

// The checks run in the order port, title length, title characters, encoding, modality, and mixed
// cases such as port 80 with a 17-letter title expect the earlier message. An empty encoding is
// refused here, unlike in a device, because defaults are meant to be filled in beforehand; the
// Defaults case does that and passes. A modality of 1 or 17 bytes fails, while 2 and 16 bytes
// pass.
INSTANTIATE_TEST_SUITE_P(
    Rules, XrayValidate,
    ::testing::Values(
        XrayCase{"DisabledChecksNothing",
                 {.enabled = false, .port = 1, .aeTitle = "a b\\", .encoding = "x", .modality = ""}, ""},
        XrayCase{"Defaults", xray(0, "", "", "").withDefaults(), ""},
        XrayCase{"Port1023", xray(1023, "ORVA"), kXrayPort},
        XrayCase{"Port1024", xray(1024, "ORVA"), ""},
        XrayCase{"Port65535", xray(65535, "ORVA"), ""},
        XrayCase{"Port65536", xray(65536, "ORVA"), kXrayPort},
        XrayCase{"PortBeforeTitle", xray(80, std::string(17, 'A')), kXrayPort},
        XrayCase{"Title16", xray(11112, "ABCDEFGHIJKLMNOP"), ""},
        XrayCase{"Title17", xray(11112, "ABCDEFGHIJKLMNOPQ"), kAELength},
        XrayCase{"TitleLengthInBytes", xray(11112, "กขคขกข"), kAELength},  // 6 Thai letters, 18 bytes
        XrayCase{"TitleThai", xray(11112, "กข"), kAEChars},
        XrayCase{"TitleSpace", xray(11112, "MY AE"), kAEChars},
        XrayCase{"TitleBackslash", xray(11112, "AE\\1"), kAEChars},
        XrayCase{"TitlePunctuation", xray(11112, "!AE_~#1"), ""},
        XrayCase{"TitleBeforeEncoding", xray(11112, "A E", "x"), kAEChars},
        XrayCase{"EncodingUpperCase", xray(11112, "ORVA", "UTF-8"), kXrayEncoding},
        XrayCase{"EncodingASCII", xray(11112, "ORVA", "ascii"), ""},
        XrayCase{"EncodingTIS620", xray(11112, "ORVA", "tis-620"), ""},
        XrayCase{"EncodingBeforeModality", xray(11112, "ORVA", "", "X"), kXrayEncoding},
        XrayCase{"ModalityOneByte", xray(11112, "ORVA", "utf-8", "X"), kModality},
        XrayCase{"Modality17Bytes", xray(11112, "ORVA", "utf-8", std::string(17, 'M')), kModality},
        XrayCase{"Modality16Bytes", xray(11112, "ORVA", "utf-8", std::string(16, 'M')), ""}),
    [](const auto& info) { return info.param.name; });

// ---- Reading and writing -------------------------------------------------------------------------

class ConfigFile : public ::testing::Test {
 protected:
  // A fatal failure here makes GoogleTest skip the test body, so no test runs with an empty dir_.
  void SetUp() override {
    auto dir = test::TempDir::create("config");
    ASSERT_TRUE(dir) << dir.error().message();
    tmp_.emplace(std::move(*dir));
    dir_ = tmp_->path();
  }

  std::string path(std::string_view name) const { return joinPath(dir_, name); }
#if !defined(_WIN32)
  // Permission bits (POSIX only: on Windows the file's access list stands for them, set by icacls).
  static mode_t modeOf(const std::string& p) {
    // EXPECT is used because ASSERT can only be used in functions returning void. If stat fails,
    // the zeroed struct gives mode 0 and the test reports the path.
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    // The mask drops the file type bits, leaving the permission bits and the set-id and sticky
    // bits. A regular file with mode 0600 thus compares equal to 0600.
    return st.st_mode & 07777;
  }
#endif

  // Optional because the folder is created in SetUp, where a failure can be reported, and not in
  // the constructor.
  std::optional<test::TempDir> tmp_;
  std::string dir_;
};

// Sets at least one value in each section of the file, including Thai text and a negative id, so
// that a field lost while saving or loading shows up in the comparison. It must match
// kSmallConfigText: change both together.
Config smallConfig() {
  Config c;
  c.enabled = true;
  c.publicKey = "pub";
  c.privateKey = "priv";
  Device d = listenDevice("lab1", 5000);
  d.name = "เครื่องเคมี";
  c.devices = {d};
  // Entered with "GLU" before "Ca", while the expected file lists "Ca" first. The output is
  // ordered by key, byte by byte, and "a" versus "L" never matters because "C" comes before "G".
  c.codes = {{"lab1", {{"GLU", "FBS"}, {"Ca", "CA"}}}};
  c.result.analystID = -1;
  c.result.operators = {{"somchai", {.userID = 7, .userName = "สมชาย"}}};
  c.xray.modality = "CR";
  return c;
}

// The exact bytes of a saved smallConfig(). Unset fields are written as zero, false or empty text
// instead of being left out, Thai letters are not escaped, the indent is two spaces, and the text
// ends with one newline.
constexpr std::string_view kSmallConfigText = R"({
  "enabled": true,
  "public_key": "pub",
  "private_key": "priv",
  "devices": [
    {
      "id": "lab1",
      "name": "เครื่องเคมี",
      "enabled": true,
      "protocol": "hl7",
      "mode": "listen",
      "host": "",
      "port": 5000,
      "encoding": "",
      "order_host": "",
      "order_port": 0,
      "send_orders": false,
      "folder": "",
      "csv": {
        "header": false,
        "barcode": 0,
        "code": 0,
        "value": 0,
        "unit": 0,
        "flag": 0
      }
    }
  ],
  "code_map": {
    "lab1": {
      "Ca": "CA",
      "GLU": "FBS"
    }
  },
  "result": {
    "analyst_id": -1,
    "analyst_name": "",
    "inspector_id": 0,
    "inspector_name": "",
    "xray_analyst_id": 0,
    "xray_analyst_name": "",
    "xray_inspector_id": 0,
    "xray_inspector_name": "",
    "range": "",
    "operators": {
      "somchai": {
        "user_id": 7,
        "user_name": "สมชาย"
      }
    }
  },
  "xray": {
    "enabled": false,
    "port": 0,
    "ae_title": "",
    "encoding": "",
    "modality": "CR"
  }
}
)";

TEST_F(ConfigFile, SaveWritesIndentedJSONPrivatelyIntoANewFolderAndLoadReadsItBack) {
  // Neither data nor data/bridge exists yet, so the save has to create both levels.
  const std::string file = path("data/bridge/bridge.json");
#if defined(_WIN32)
  auto saved = saveConfig(file, smallConfig());
#else
  // The umask belongs to the whole process, so it is put back right after the save and before any
  // ASSERT can leave the test.
  const mode_t oldMask = ::umask(0);  // the file's mode must not depend on the umask
  auto saved = saveConfig(file, smallConfig());
  ::umask(oldMask);
#endif
  ASSERT_TRUE(saved) << saved.error().message();

  EXPECT_EQ(readFile(file).value_or("<unreadable>"), kSmallConfigText);
#if !defined(_WIN32)
  EXPECT_EQ(modeOf(file), 0600u);
#endif
  EXPECT_TRUE(fs::is_directory(path("data/bridge")));
  EXPECT_FALSE(fs::exists(file + ".tmp"));

  auto loaded = loadConfig(file);
  ASSERT_TRUE(loaded) << loaded.error().message();
  // Compares the whole structure, so a field that is written but not read back, or the reverse,
  // fails here.
  EXPECT_EQ(*loaded, smallConfig());
}

TEST_F(ConfigFile, SaveReplacesAnExistingFile) {
  const std::string file = path("bridge.json");
  // The old file is longer than the new one and readable by others. Leftover "x" bytes or a kept
  // 0644 mode would show that the file was overwritten in place and not replaced.
  ASSERT_TRUE(writeFileAtomic(file, std::string(5000, 'x'), {.mode = 0644}));
  ASSERT_TRUE(saveConfig(file, Config{}));
  auto text = readFile(file);
  ASSERT_TRUE(text);
  EXPECT_TRUE(text->starts_with("{\n  \"enabled\": false,\n")) << *text;
  EXPECT_TRUE(text->ends_with("\n}\n")) << *text;  // exactly one trailing newline
#if !defined(_WIN32)
  EXPECT_EQ(modeOf(file), 0600u);
#endif
}

TEST_F(ConfigFile, FailedAccessRestrictionDeletesTheTempFileAndKeepsTheOldFile) {
  const std::string file = path("bridge.json");
  ASSERT_TRUE(writeFileAtomic(file, "{\"enabled\":false}\n"));
  // A genuine failure of the platform call: on Linux limiting access to a path that leads
  // nowhere, on Windows a system folder without icacls.exe.
#if defined(_WIN32)
  const std::string systemRoot = platform::environmentVariable("SystemRoot");
  // The variable applies to the whole process, so it is changed only around the one call and
  // restored before the status is returned.
  const auto restrict = [&](const std::string& tmp) {
    EXPECT_TRUE(platform::setEnvironmentVariable("SystemRoot", dir_));
    Status st = platform::restrictAccess(tmp);
    EXPECT_TRUE(platform::setEnvironmentVariable("SystemRoot", systemRoot));
    return st;
  };
  const std::string expected = "จำกัดสิทธิ์ไฟล์ตั้งค่าไม่สำเร็จ: icacls: exec " + dir_ + "\\System32\\icacls.exe: ";
#else
  // stat follows a symbolic link, so a link to a missing target fails with "No such file or
  // directory" even though the link itself exists.
  const std::string dangling = path("gone");
  ASSERT_EQ(::symlink(path("no-such-target").c_str(), dangling.c_str()), 0);
  // Ignores the temp path it is given and works on the dangling link, so the error text names the
  // link.
  const auto restrict = [&](const std::string&) { return platform::restrictAccess(dangling); };
  const std::string expected = "จำกัดสิทธิ์ไฟล์ตั้งค่าไม่สำเร็จ: stat " + dangling + ": No such file or directory";
#endif

  // Declared outside the callback so that what it saw can be checked after the save has returned.
  std::string restricted, contentSeen;
  // The callback records the path and content first, because the failing save deletes the temp
  // file before the checks below run.
  auto st = saveConfigWith(file, smallConfig(), [&](const std::string& tmp) {
    restricted = tmp;
    contentSeen = readFile(tmp).value_or("<unreadable>");
    return restrict(tmp);
  });

  ASSERT_FALSE(st);
#if defined(_WIN32)
  EXPECT_TRUE(st.error().message().starts_with(expected)) << st.error().message();  // then Windows' reason
#else
  EXPECT_EQ(st.error().message(), expected);
#endif
  EXPECT_EQ(restricted, file + ".tmp");
  EXPECT_EQ(contentSeen, kSmallConfigText);  // the step ran on the finished temp file
  EXPECT_FALSE(fs::exists(file + ".tmp"));
  // The old content is still there, so the failed step came before the new file took the place of
  // the old one.
  EXPECT_EQ(readFile(file).value_or(""), "{\"enabled\":false}\n");
}

TEST_F(ConfigFile, SaveReturnsFolderErrorsUnchanged) {
  // A regular file stands where a folder is needed. Creating plain/sub therefore stops at "plain",
  // and the error names that path rather than the full one.
  ASSERT_TRUE(writeFileAtomic(path("plain"), "x"));
  auto st = saveConfig(path("plain/sub/bridge.json"), Config{});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "mkdir " + path("plain") + ": Not a directory");
}

// A failed save tells whether bridge.json already holds the new settings: only a failed folder
// flush after the rename does (ErrorKind::not_durable), and the save is not repeated.
TEST(ConfigFileFaults, SaveSaysWhetherTheFileAlreadyHoldsTheNewSettings) {
  using Op = test::FaultFs::Op;
  // The three steps cover both sides of the rename. Failing syncFile or rename leaves the old
  // settings in place, while failing syncDir comes after the new ones are in place.
  for (Op failing : {Op::syncDir, Op::rename, Op::syncFile}) {
    SCOPED_TRACE(static_cast<int>(failing));
    test::FaultFs disk;
    // Always succeeds, so the injected fault is the only thing that can make the save fail.
    const auto noRestrict = [](const std::string&) -> Status { return {}; };
    // The first save runs before the fault is set. It puts a zero configuration on the disk, which
    // is what must be found again when the second save does not get through.
    ASSERT_TRUE(saveConfigWith("/etc/orva/bridge.json", Config{}, noRestrict, disk));
    // Counts how often the failing step is reached. The later check for exactly 1 shows that the
    // save neither skips the step nor tries it again.
    int faults = 0;
    disk.setFault([&](Op op, const std::string& p) -> std::optional<Error> {
      // No error is returned for other operations, so they go ahead and the save gets as far as
      // the chosen step.
      if (op != failing) return std::nullopt;
      ++faults;
      return systemError("fault", p, EIO);
    });
    auto st = saveConfigWith("/etc/orva/bridge.json", smallConfig(), noRestrict, disk);
    // Cleared before loading, so that the load looks at the disk without interference.
    disk.setFault(nullptr);
    ASSERT_FALSE(st);
    EXPECT_EQ(faults, 1);
    // True only for syncDir. There the error must be not_durable and the load must give
    // smallConfig(); for the other two steps the error is of another kind and the load gives
    // Config{}.
    const bool written = failing == Op::syncDir;
    EXPECT_EQ(st.error().is(ErrorKind::not_durable), written) << st.error().message();
    auto loaded = loadConfig("/etc/orva/bridge.json", disk);
    ASSERT_TRUE(loaded) << loaded.error().message();
    EXPECT_EQ(*loaded, written ? smallConfig() : Config{});
  }
}

TEST_F(ConfigFile, LoadOfMissingOrEmptyObjectGivesAZeroConfig) {
  // The folder is missing as well as the file. Both count as a first start without settings, not
  // as an error.
  auto missing = loadConfig(path("absent/bridge.json"));
  ASSERT_TRUE(missing) << missing.error().message();
  EXPECT_EQ(*missing, Config{});

  ASSERT_TRUE(writeFileAtomic(path("empty.json"), "{}"));
  auto empty = loadConfig(path("empty.json"));
  ASSERT_TRUE(empty) << empty.error().message();
  EXPECT_EQ(*empty, Config{});
  // A configuration nobody has filled in must be valid, because it is disabled and has no devices.
  EXPECT_TRUE(empty->validate());
}

TEST_F(ConfigFile, LoadOfDamagedFileWrapsTheJSONError) {
  // An unfinished array, an empty file, a value of the wrong type and a trailing comma. The empty
  // file is treated as damaged, unlike a missing one, which loads as zero settings.
  for (std::string text : {"[", "", "{\"devices\": 5}", "{\"enabled\": true,}"}) {
    ASSERT_TRUE(writeFileAtomic(path("bridge.json"), text));
    auto r = loadConfig(path("bridge.json"));
    ASSERT_FALSE(r) << text;
    Config probe;
    // The same text is parsed directly to obtain the expected inner message, so the test does not
    // depend on the parser's wording.
    auto inner = jsonx::unmarshal(text, probe);
    ASSERT_FALSE(inner) << text;
    EXPECT_EQ(r.error().message(), "bridge.json เสีย: " + inner.error().message()) << text;
    // Stops the test before the next line would dereference a null cause.
    ASSERT_NE(r.error().cause(), nullptr);
    EXPECT_EQ(r.error().cause()->message(), inner.error().message());
  }
}

TEST_F(ConfigFile, LoadReturnsOtherReadErrorsUnchanged) {
  // On POSIX systems a folder can be opened for reading and only the read itself fails, which is
  // why the message there begins with "read ".
  ASSERT_TRUE(makeDirs(path("bridge.json")));  // a folder where the file should be
  auto r = loadConfig(path("bridge.json"));
  ASSERT_FALSE(r);
  // The expected text comes from reading the same path directly, which shows that loadConfig adds
  // nothing to errors other than a missing file or bad JSON.
  EXPECT_EQ(r.error().message(), readFile(path("bridge.json")).error().message());
#if !defined(_WIN32)
  // Windows refuses to open a folder as a file ("open ...: Access denied").
  EXPECT_EQ(r.error().message().rfind("read ", 0), 0u) << r.error().message();
#endif
}

// ---- Code translation ----------------------------------------------------------------------------

TEST(CodeMapTest, TranslatesBothWaysIgnoringCase) {
  Config c;
  // Each device id leads to a map from the device's code to ours. The "empty" device has an entry
  // without codes, to compare it with a device that has no entry at all.
  c.codes = {{"chem", {{"GLU", "FBS"}}}, {"empty", {}}};

  struct OurCase {
    std::string device, code, want;
  };
  // Towards our side a code is never lost: when there is no match it is returned as it came, with
  // its case unchanged, so "glu" stays "glu" for "other".
  for (const auto& tc : std::vector<OurCase>{
           {"chem", "glu", "FBS"},
           {"chem", "GLU", "FBS"},
           {"chem", "HB", "HB"},     // not mapped: as it came
           {"other", "glu", "glu"},  // no entry for the device
           {"empty", "glu", "glu"},  // an empty entry maps nothing
           {"CHEM", "glu", "glu"},   // device ids are exact
       }) {
    EXPECT_EQ(c.toOur(tc.device, tc.code), tc.want) << tc.device << " " << tc.code;
  }

  // Hides the DeviceCase of the validation tests inside this function. The result is optional
  // because, in this direction, a test may have to be held back from the device.
  struct DeviceCase {
    std::string device, code;
    std::optional<std::string> want;
  };
  // "fbs" finds the entry GLU to FBS by its value and returns "GLU" in the map's spelling. "GLU"
  // itself gives nothing for "chem", since it is the device's code and not one of ours. Without
  // any mapped codes, a device receives the code unchanged.
  for (const auto& tc : std::vector<DeviceCase>{
           {"chem", "fbs", "GLU"},
           {"chem", "FBS", "GLU"},
           {"chem", "HB", std::nullopt},  // a mapped device receives only mapped tests
           {"chem", "GLU", std::nullopt},
           {"other", "HB", "HB"},
           {"empty", "HB", "HB"},
       }) {
    EXPECT_EQ(c.toDevice(tc.device, tc.code), tc.want) << tc.device << " " << tc.code;
  }
}

// ---- Key utilities -------------------------------------------------------------------------------

TEST(KeyTest, CleanKeyDropsALeadingLabelAndAllWhiteSpace) {
  struct Case {
    std::string in, want;
  };
  // A label is "public" or "private", optional white space, an optional underscore directly before
  // "key", then "=" or ":", in any letter case. For "Private_Key = ab cd\n ef" the part up to "="
  // goes and the spaces and line break are removed, leaving "abcdef". Only the label's own
  // separator is dropped, so the final "=" of "XYZ=" stays as padding. Text without a complete
  // leading label loses just its white space.
  for (const auto& tc : std::vector<Case>{
           {"Private_Key = ab cd\n ef", "abcdef"},
           {"public key: XYZ=", "XYZ="},
           {"  PUBLIC KEY=abc", "abc"},
           {"publickey:abc", "abc"},
           {"private _key=abc", "abc"},
           {"\u00A0Public\u3000Key\u2003:\tabc", "abc"},  // Unicode white space around the label
           {"PUBLIC \u212AEY=abc", "abc"},                  // the Kelvin sign folds to k
           {"private_ key=abc", "private_key=abc"},         // the underscore must touch "key"
           {"secret key: abc", "secretkey:abc"},
           {"key=abc", "key=abc"},
           {"xx public key = abc", "xxpublickey=abc"},       // only a leading label
           {"Public Key: Private Key: x", "PrivateKey:x"},  // only one label
           {"public key", "publickey"},                     // no = or :
           {" ab\tc\r\nd\u00A0e\u2028f ", "abcdef"},
           {"ข้อความ ไทย", "ข้อความไทย"},
           {"", ""},
       }) {
    EXPECT_EQ(cleanKey(tc.in), tc.want) << tc.in;
  }
}

TEST(KeyTest, PadKeyRestoresMissingBase64Padding) {
  struct Case {
    std::string in, want;
  };
  // 22 characters leave 2 modulo 4, so two "=" are added to reach 24. With 23 one is added, with
  // 24 none, and 25 leaves 1, a length no Base64 text can have, so it is returned unchanged. Both
  // the "+/" and "-_" alphabets are accepted.
  const std::string k22 = "abcdefghijklmnopqrstuv";
  for (const auto& tc : std::vector<Case>{
           {k22, k22 + "=="},
           {k22 + "w", k22 + "w="},
           {k22 + "wx", k22 + "wx"},
           {k22 + "wxy", k22 + "wxy"},  // length 1 modulo 4 cannot be padded
           {"ab+/-_", "ab+/-_=="},
           {"abc.", "abc."},  // not base64
           {"ab c", "ab c"},
           {"ab=", "ab="},    // already padded
           {"กข", "กข"},
           {"", ""},
       }) {
    EXPECT_EQ(padKey(tc.in), tc.want) << tc.in;
  }
}

TEST(KeyTest, KeyHintCountsBytesAndShowsTheLastFour) {
  struct Case {
    std::string in, want;
  };
  // The last four characters appear from 16 bytes on: 15 gives only the count, 16 gives the count
  // and "cdef". The count includes padding, so 35 characters followed by "==" are reported as 37.
  for (const auto& tc : std::vector<Case>{
           {"", ""},
           {"abc", "3 ตัวอักษร"},
           {std::string(15, 'k'), "15 ตัวอักษร"},
           {"0123456789abcdef", "16 ตัวอักษร ลงท้ายด้วย …cdef"},
           {"กขคงจ", "15 ตัวอักษร"},  // five Thai letters are 15 bytes
           {"abcdefghijklmnopqrstuvwxyz012345678==", "37 ตัวอักษร ลงท้ายด้วย …78=="},
       }) {
    EXPECT_EQ(keyHint(tc.in), tc.want) << tc.in;
  }
}

TEST(KeyTest, OperatorKeyTrimsAndLowerCases) {
  struct Case {
    std::string in, want;
  };
  // Only outer white space is removed, so "Lab Tech" keeps its inner space. Lower-casing covers
  // letters beyond ASCII, such as "Ä" and U+10400, and leaves Thai as it is because it has no
  // case. A byte that is not valid UTF-8 becomes U+FFFD, and text of white space alone gives an
  // empty key.
  for (const auto& tc : std::vector<Case>{
           {"  Somchai  ", "somchai"},
           {"\u00A0Lab Tech\u3000", "lab tech"},
           {"ÄRZTIN ÖZ", "ärztin öz"},
           {"\U00010400X", "\U00010428x"},  // beyond U+FFFF (a surrogate pair in UTF-16)
           {"สมชาย ใจดี", "สมชาย ใจดี"},
           {"ADMIN\xff", "admin\uFFFD"},
           {" \t", ""},
       }) {
    EXPECT_EQ(operatorKey(tc.in), tc.want) << tc.in;
  }
}

}  // namespace
}  // namespace orva::bridge
