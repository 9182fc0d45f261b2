#include "appconfig/appconfig.h"

#include <atomic>
#include <optional>

#include "base/files.h"
#include "base/text.h"
#include "platform/process.h"
#include "platform/service_manager.h"

#ifndef ORVA_SERVICE_NAME
#error "ORVA_SERVICE_NAME is set by the build (CMake cache variable of the same name)"
#endif

namespace orva::appconfig {
namespace {

bool validPort(std::int64_t port) { return port >= kMinPort && port <= kMaxPort; }

std::string executableDir() {
  auto exe = platform::executablePath();
  return exe ? dirName(*exe) : "";
}

// Each save writes its own temporary file: the service and the settings window may save at the
// same moment, and a shared name would let one rename the other's half-written file.
std::string tempSuffix() {
  static std::atomic<unsigned> counter{0};
  return fmt::format(".{}-{}.tmp", platform::currentProcessId(), counter.fetch_add(1));
}

// Each reader reads only its own member, so a bad member of one kind never costs the other.
struct PortOnly {
  int port = 0;
};
constexpr auto jsonFields(jsonx::Tag<PortOnly>) { return jsonx::fields(jsonx::field("port", &PortOnly::port)); }
struct OriginsOnly {
  std::vector<std::string> readerOrigins;
};
constexpr auto jsonFields(jsonx::Tag<OriginsOnly>) {
  return jsonx::fields(jsonx::field("reader_origins", &OriginsOnly::readerOrigins));
}

template <typename T>
std::optional<T> readMember(platform::Fs& fs) {
  auto data = readFile(configPath(), fs);
  if (!data) return std::nullopt;
  T out;
  if (!jsonx::unmarshal(*data, out)) return std::nullopt;
  return out;
}

// What config.json holds now, as far as it is valid: the port (8008 when none is) and the origins.
Config current(platform::Fs& fs) {
  return Config{load(fs), readMember<OriginsOnly>(fs).value_or(OriginsOnly{}).readerOrigins};
}

Status write(const Config& config, platform::Fs& fs) {
  const std::string dir = configDir();
  if (auto made = makeDirs(dir, 0755, fs); !made) return fail(Error::wrap("สร้างโฟลเดอร์ตั้งค่าไม่สำเร็จ", made.error()));
  auto text = jsonx::marshalIndent(config, "", "  ");
  if (!text) return fail(text.error());
  text->push_back('\n');
  // Replaced by a rename rather than overwritten in place: a power cut in the middle of a plain
  // overwrite would leave an empty file and the service would come up on the default port.
  AtomicWriteOptions options;
  options.tempSuffix = tempSuffix();
  if (auto written = writeFileAtomic(joinPath(dir, "config.json"), *text, options, fs); !written) {
    return fail(Error::wrap("บันทึกไฟล์ตั้งค่าไม่สำเร็จ", written.error()));
  }
  return {};
}

}  // namespace

std::string programData() { return platform::environmentVariable("ProgramData"); }

void useInstalledServiceFolder() {
  if (programData().empty() && *platform::kServiceProgramData != '\0') {
    (void)platform::setEnvironmentVariable("ProgramData", platform::kServiceProgramData);
  }
}

std::string configDir() {
  if (const std::string base = programData(); !base.empty()) {
    return joinPath(joinPath(base, "ORVA"), ORVA_SERVICE_NAME);
  }
  if (std::string dir = executableDir(); !dir.empty()) return dir;
  return ".";
}

std::string configPath() { return joinPath(configDir(), "config.json"); }

int load(platform::Fs& fs) {
  auto config = readMember<PortOnly>(fs);
  return config && validPort(config->port) ? config->port : kDefaultPort;
}

Status save(int port, platform::Fs& fs) {
  if (!validPort(port)) return fail(fmt::format("พอร์ตไม่ถูกต้อง: {} (ต้องอยู่ระหว่าง 1024-65535)", port));
  Config config = current(fs);
  config.port = port;
  return write(config, fs);
}

std::vector<std::string> LoadReaderOrigins(platform::Fs& fs) {
  return readMember<OriginsOnly>(fs).value_or(OriginsOnly{}).readerOrigins;
}

Status SaveReaderOrigins(const std::vector<std::string>& origins, platform::Fs& fs) {
  Config config = current(fs);
  config.readerOrigins = origins;
  return write(config, fs);
}

Result<int> parsePort(std::string_view text) {
  auto n = parseInt64(trimSpace(text));
  if (!n) return fail("พอร์ตต้องเป็นตัวเลข");
  if (!validPort(*n)) return fail("พอร์ตต้องอยู่ระหว่าง 1024-65535");
  return static_cast<int>(*n);
}

}  // namespace orva::appconfig
