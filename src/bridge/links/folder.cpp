#include "bridge/links/folder.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "appconfig/appconfig.h"
#include "base/files.h"
#include "base/text.h"
#include "bridge/links/astm.h"
#include "bridge/links/hl7.h"

namespace orva::bridge {
namespace {

constexpr std::string_view kBOM = "\xEF\xBB\xBF";

void emit(const LogFn& log, std::string line) {
  if (log) log(line);
}

// ---- Paths -----------------------------------------------------------------------------------

#if defined(_WIN32)
// Windows paths take either slash, may start with a drive ("C:"), and name the same file whatever
// the ASCII case of their names.
constexpr std::string_view kPathSeparators = "/\\";
std::string_view driveOf(std::string_view path) {
  const bool letter = path.size() >= 2 && path[1] == ':' && std::isalpha(static_cast<unsigned char>(path[0]));
  return letter ? path.substr(0, 2) : std::string_view();
}
bool sameName(std::string_view a, std::string_view b) { return toLowerASCII(a) == toLowerASCII(b); }
#else
constexpr std::string_view kPathSeparators = "/";
std::string_view driveOf(std::string_view) { return {}; }
bool sameName(std::string_view a, std::string_view b) { return a == b; }
#endif

bool startsWithSeparator(std::string_view path) {
  return !path.empty() && kPathSeparators.find(path.front()) != std::string_view::npos;
}

// The path's elements (after its drive) after lexical clean-up ("." dropped, "a/.." folded, ".."
// above the root of an absolute path dropped); relative paths may keep leading "..".
std::vector<std::string_view> cleanElements(std::string_view path) {
  const bool absolute = startsWithSeparator(path);
  std::vector<std::string_view> out;
  while (!path.empty()) {
    const size_t end = std::min(path.find_first_of(kPathSeparators), path.size());
    const std::string_view e = path.substr(0, end);
    path.remove_prefix(std::min(end + 1, path.size()));
    if (e.empty() || e == ".") continue;
    if (e == "..") {
      if (!out.empty() && out.back() != "..") {
        out.pop_back();
      } else if (!absolute) {
        out.push_back(e);
      }
      continue;
    }
    out.push_back(e);
  }
  return out;
}

// The path of target relative to base, worked out lexically, with "/" between names; none when it
// cannot be expressed (different drives, one path absolute and the other not, or base climbs above
// where target starts).
std::optional<std::string> relativePath(std::string_view base, std::string_view target) {
  const std::string_view baseDrive = driveOf(base), targetDrive = driveOf(target);
  if (!sameName(baseDrive, targetDrive)) return std::nullopt;
  base.remove_prefix(baseDrive.size());
  target.remove_prefix(targetDrive.size());
  if (startsWithSeparator(base) != startsWithSeparator(target)) return std::nullopt;
  auto b = cleanElements(base);
  auto t = cleanElements(target);
  size_t common = 0;
  while (common < b.size() && common < t.size() && sameName(b[common], t[common])) ++common;
  std::vector<std::string> parts;
  for (size_t i = common; i < b.size(); ++i) {
    if (b[i] == "..") return std::nullopt;
    parts.emplace_back("..");
  }
  for (size_t i = common; i < t.size(); ++i) parts.emplace_back(t[i]);
  if (parts.empty()) return ".";
  return joinWith(parts, "/");
}

// ---- Files -----------------------------------------------------------------------------------

bool watchedExtension(std::string_view name) {
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return false;
  static constexpr std::array<std::string_view, 7> kWatched = {".csv", ".tsv", ".txt", ".hl7",
                                                               ".astm", ".dat", ".res"};
  std::string ext = toLowerASCII(name.substr(dot));
  return std::find(kWatched.begin(), kWatched.end(), ext) != kWatched.end();
}

// On Linux the folder is shared through a group (or a Samba share), never by being writable for
// every account; a Windows share needs it open to everyone.
#ifdef _WIN32
constexpr mode_t kDeviceFolderMode = 0777;
#else
constexpr mode_t kDeviceFolderMode = 0770;
#endif

// "YYYYMMDD-HHMMSS.mmm" in local time: a processed file's name says when it was stored.
std::string processedStamp(SysTime t) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count() % 1000;
  if (ms < 0) ms += 1000;
  return fmt::format("{}.{:03d}", formatLocal(t, "%Y%m%d-%H%M%S"), ms);
}

// ---- CSV -------------------------------------------------------------------------------------

// The first of "," ";" TAB "|" occurring most often in the first line ("," when none does).
char csvDelimiter(std::string_view text) {
  std::string_view first = text.substr(0, text.find('\n'));
  char best = ',';
  long bestCount = 0;
  for (char c : {',', ';', '\t', '|'}) {
    long n = std::count(first.begin(), first.end(), c);
    if (n > bestCount) {
      best = c;
      bestCount = n;
    }
  }
  return best;
}

// Lower-cased for matching against the column words. Those words are ASCII or Thai (which has no
// case), so besides ASCII only the two characters whose lower case is ASCII need mapping.
std::string lowerForMatch(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t w;
    auto c = decodeUTF8(s, i, &w);
    if (c && *c == 0x130) {
      out.push_back('i');  // LATIN CAPITAL LETTER I WITH DOT ABOVE
    } else if (c && *c == 0x212A) {
      out.push_back('k');  // KELVIN SIGN
    } else if (w == 1) {
      char b = s[i];
      out.push_back(b >= 'A' && b <= 'Z' ? static_cast<char>(b - 'A' + 'a') : b);
    } else {
      out.append(s.substr(i, w));
    }
    i += w;
  }
  return out;
}

std::string_view skipLeadingSpace(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    size_t w;
    auto c = decodeUTF8(s, i, &w);
    if (!c || !isUnicodeSpace(*c)) break;
    i += w;
  }
  return s.substr(i);
}

// ---- The scan --------------------------------------------------------------------------------

void setState(Host& host, const std::string& deviceID, const std::string& state, const std::string& detail) {
  host.deviceState(deviceID, state, detail);
}

// Reads, parses and stores one stable file; moves it to "processed" once stored.
void takeFile(const Device& device, const std::string& folder, const std::string& name, const FileStamp& stamp,
              Host& host, const LogFn& log, StampTable& pending, StampTable& skipped) {
  const std::string path = joinPath(folder, name);
  auto bytes = readFile(path);
  if (!bytes) return;  // perhaps still locked by its writer: the next scan tries again
  std::string text = decodeText(*bytes, device.encoding);
  auto results = parseFile(device, text);
  if (results && results->empty()) results = fail("ไม่พบผลตรวจในไฟล์");
  if (!results) {
    emit(log, fmt::format("[BRIDGE] {}: ข้ามไฟล์ {}: {}", device.id, name, results.error()));
    skipped[name] = stamp;
    return;
  }
  ResultBatch batch;
  batch.deviceID = device.id;
  batch.protocol = device.protocol;
  batch.receivedAt = Time{std::chrono::system_clock::now()};
  batch.raw = std::string(cutUTF8(text, kMaxRawFileText));
  batch.results = std::move(*results);
  if (auto st = host.onResults(batch); !st) {
    // Not stored: the file stays and keeps its pending stamp, so every scan tries again.
    emit(log, fmt::format("[BRIDGE] {}: store results from {}: {}", device.id, name, st.error()));
    return;
  }
  // Stored. A failed move leaves the file in place; with its pending stamp gone it is read again
  // (a duplicate batch, never a lost one). The move goes through the opened folder, so a link put
  // in place of "processed" is refused rather than followed.
  const std::string processed = joinPath(folder, "processed");
  Status moved = makeDirs(processed, 0755);
  if (moved) {
    auto into = platform::Fs::system().openFolder(processed);
    moved = into ? (*into)->moveIn(path, processedStamp(std::chrono::system_clock::now()) + "-" + name)
                 : Status(fail(into.error()));
  }
  if (!moved) emit(log, fmt::format("[BRIDGE] {}: move {} into processed: {}", device.id, name, moved.error()));
  pending.erase(name);
  emit(log, fmt::format("[BRIDGE] {}: file {} → {} result(s)", device.id, name, batch.results.size()));
}

}  // namespace

// ---- Folders ---------------------------------------------------------------------------------

std::string defaultFolderBase() {
  static const std::string base = [] {
    const std::string programData = appconfig::programData();
    if (!programData.empty()) return joinPath(joinPath(programData, "ORVA"), "LabResults");
    return std::string("/var/lib/ORVA/LabResults");
  }();
  return base;
}

Status ensureFolder(const std::string& path) { return ensureFolderUnder(defaultFolderBase(), path); }

Status ensureFolderUnder(const std::string& base, const std::string& path) {
  // Only folders under the suggested base are ours to create; anywhere else the person who named
  // the folder is expected to have made it, and a missing one shows up as the task's error state.
  auto rel = relativePath(base, path);
  if (!rel || *rel == "." || *rel == ".." || rel->starts_with("../")) return {};
  platform::Fs& fs = platform::Fs::system();
  if (auto st = makeDirs(path, kDeviceFolderMode, fs); !st) return st;
  // The umask trimmed the create, and an older version left folders open to every account: the
  // owner and group get full access, others lose write access, other bits (set-group-ID) stay.
  auto info = fs.stat(path);
  if (!info) return fail(info.error());
  const mode_t othersWrite = kDeviceFolderMode & 0002 ? 0 : 0002;
  const mode_t wanted = (info->mode | kDeviceFolderMode) & ~othersWrite;
  if (info->type == platform::FileType::directory && info->mode != wanted) return fs.setMode(path, wanted);
  return {};
}

Status purgeProcessed(const std::string& dir) {
  auto folder = platform::Fs::system().openFolder(dir);
  if (!folder) return folder.error().is(ErrorKind::not_found) ? Status() : Status(fail(folder.error()));
  auto entries = (*folder)->list();
  if (!entries) return fail(entries.error());
  const SysTime cutoff = std::chrono::system_clock::now() - kProcessedKeep;
  for (const auto& entry : *entries) {
    // Only regular files directly inside: never what a link points at, never a sub-folder.
    auto info = (*folder)->stat(entry.name);
    if (!info || info->type != platform::FileType::regular) continue;
    if (info->modified < cutoff) (void)(*folder)->remove(entry.name);
  }
  return {};
}

Status scanFolder(const Device& device, Host& host, const LogFn& log, StampTable& pending, StampTable& skipped) {
  const std::string folder(trimSpace(device.folder));
  platform::Fs& fs = platform::Fs::system();
  auto entries = fs.list(folder);
  if (!entries) return fail(entries.error());
  std::vector<std::string> present;
  for (const auto& entry : *entries) {
    const std::string& name = entry.name;
    if (name.starts_with('.') || !watchedExtension(name)) continue;
    auto info = fs.stat(joinPath(folder, name));
    if (!info || info->type != platform::FileType::regular) continue;
    if (info->size <= 0 || info->size > kMaxResultFileSize) continue;
    present.push_back(name);
    const FileStamp stamp{info->size, info->modified};
    if (auto it = skipped.find(name); it != skipped.end() && it->second == stamp) continue;
    if (auto it = pending.find(name); it == pending.end() || it->second != stamp) {
      pending[name] = stamp;  // new or still being written
      continue;
    }
    takeFile(device, folder, name, stamp, host, log, pending, skipped);
  }
  // Names are sorted, so present is too.
  auto gone = [&](const auto& entry) { return !std::binary_search(present.begin(), present.end(), entry.first); };
  std::erase_if(pending, gone);
  std::erase_if(skipped, gone);
  return {};
}

void runFolder(const Device& device, const ContextPtr& ctx, Host& host, const LogFn& log) {
  runFolder(device, ctx, host, log, FolderTuning{});
}

void runFolder(const Device& device, const ContextPtr& ctx, Host& host, const LogFn& log,
               const FolderTuning& tuning) {
  const std::string folder(trimSpace(device.folder));
  if (auto st = ensureFolder(folder); !st) {
    emit(log, fmt::format("[BRIDGE] {}: สร้างโฟลเดอร์ {} ไม่ได้: {}", device.id, folder, st.error()));
  }
  emit(log, fmt::format("[BRIDGE] {}: watching folder {} ({})", device.id, folder, device.protocol));
  StampTable pending, skipped;
  std::optional<std::string> lastError;
  bool watching = false;
  platform::Clock& clock = *tuning.clock;
  std::optional<platform::Clock::Mono> lastPurge;
  while (!ctx->done()) {
    if (auto st = scanFolder(device, host, log, pending, skipped); !st) {
      if (lastError != st.error().message()) {
        emit(log, fmt::format("[BRIDGE] {}: folder: {}", device.id, st.error()));
        setState(host, device.id, "error", "อ่านโฟลเดอร์ไม่ได้: " + folder);
        lastError = st.error().message();
      }
      watching = false;
    } else {
      if (!watching) setState(host, device.id, "watching", folder);
      watching = true;
      lastError.reset();
    }
    const auto now = clock.monotonic();
    if (!lastPurge || now - *lastPurge > tuning.purgeEvery) {
      if (auto st = purgeProcessed(joinPath(folder, "processed")); !st) {
        emit(log, fmt::format("[BRIDGE] {}: clean processed: {}", device.id, st.error()));
      }
      lastPurge = now;
    }
    if (tuning.afterPass) tuning.afterPass();
    if (clock.waitFor(*ctx, tuning.scanEvery)) break;
  }
}

// ---- Parsing ---------------------------------------------------------------------------------

orva::Result<std::vector<LabResult>> parseFile(const Device& device, std::string_view text) {
  if (text.starts_with(kBOM)) text.remove_prefix(kBOM.size());
  std::string protocol = device.protocol == "auto" ? detectFileProtocol(text) : device.protocol;
  if (protocol == "csv") return parseCSV(text, device.csv);
  if (protocol == "hl7") return parseHL7File(text);
  if (protocol == "astm") return parseASTMFile(text);
  return fail(fmt::format("รูปแบบ {} ใช้กับโฟลเดอร์ไม่ได้", quote(device.protocol)));
}

std::string detectFileProtocol(std::string_view text) {
  size_t start = text.find_first_not_of(std::string_view("\x0B\x02\x05 \r\n\t"));
  text.remove_prefix(start == std::string_view::npos ? text.size() : start);
  if (text.starts_with("MSH")) return "hl7";
  if (text.starts_with("H|")) return "astm";
  if (text.size() >= 3 && text[0] >= '0' && text[0] <= '7' && text.substr(1, 2) == "H|") return "astm";
  return "csv";
}

orva::Result<std::vector<LabResult>> parseHL7File(std::string_view text) {
  std::string body;
  body.reserve(text.size());
  for (char c : text) {
    if (c != '\x0B' && c != '\x1C') body.push_back(c);  // MLLP frame bytes of a captured stream
  }
  body = replaceAll(replaceAll(body, "\r\n", "\r"), "\n", "\r");
  std::vector<LabResult> out;
  std::vector<std::string> message;
  auto close = [&] {
    if (message.empty()) return;
    // Whatever the message type, its OBX segments are results; a message that does not parse is
    // dropped so that one damaged message does not cost the others in the file.
    if (auto parsed = parseHL7(joinWith(message, "\r"))) {
      auto results = hl7Results(*parsed);
      out.insert(out.end(), std::make_move_iterator(results.begin()), std::make_move_iterator(results.end()));
    }
    message.clear();
  };
  bool started = false;
  for (std::string_view line : splitOn(body, "\r")) {
    line = trimSpace(line);
    if (line.starts_with("MSH")) {
      close();
      started = true;
    }
    if (!started || line.empty()) continue;
    message.emplace_back(line);
  }
  close();
  return out;
}

std::vector<LabResult> parseASTMFile(std::string_view text) {
  const std::string body = replaceAll(replaceAll(text, "\r\n", "\r"), "\n", "\r");
  std::vector<std::string> lines;
  for (std::string_view line : splitOn(body, "\r")) {
    // Control characters and spaces at either end: STX, ETX, ETB and padding of a captured frame.
    while (!line.empty() && static_cast<unsigned char>(line.front()) < 33) line.remove_prefix(1);
    while (!line.empty() && static_cast<unsigned char>(line.back()) < 33) line.remove_suffix(1);
    if (line.size() >= 3 && line[0] >= '0' && line[0] <= '7' &&
        std::string_view("HPORCQLM").find(line[1]) != std::string_view::npos && line[2] == '|') {
      line.remove_prefix(1);  // the frame number
    }
    if (!line.empty()) lines.emplace_back(line);
  }
  AstmMessage message = astmParse(joinWith(lines, "\r"));
  return astmExtract(message.delims, message.records).results;
}

std::vector<std::vector<std::string>> readCSV(std::string_view text, char delimiter) {
  std::vector<std::vector<std::string>> rows;
  size_t pos = 0;
  // The next line with its '\n' (none on a last line without one); empty at the end.
  auto readLine = [&]() -> std::string_view {
    size_t nl = text.find('\n', pos);
    size_t end = nl == std::string_view::npos ? text.size() : nl + 1;
    std::string_view line = text.substr(pos, end - pos);
    pos = end;
    return line;
  };
  for (;;) {
    std::string_view line;
    do {
      line = readLine();
      if (line.empty()) return rows;
    } while (line == "\n");
    std::vector<std::string> row;
    for (bool more = true; more;) {
      line = skipLeadingSpace(line);
      if (line.empty() || line[0] != '"') {
        size_t cut = line.find(delimiter);
        if (cut != std::string_view::npos) {
          row.emplace_back(line.substr(0, cut));
          line.remove_prefix(cut + 1);
          continue;
        }
        if (line.ends_with('\n')) line.remove_suffix(1);
        row.emplace_back(line);
        break;
      }
      // A quoted field, which may run over several lines.
      line.remove_prefix(1);
      std::string field;
      for (;;) {
        size_t q = line.find('"');
        if (q != std::string_view::npos) {
          field.append(line.substr(0, q));
          line.remove_prefix(q + 1);
          if (line.starts_with('"')) {
            field.push_back('"');
            line.remove_prefix(1);
          } else if (line.starts_with(delimiter)) {
            line.remove_prefix(1);
            break;
          } else if (line.empty() || line == "\n") {
            more = false;
            break;
          } else {
            field.push_back('"');  // a stray quote inside quotes stays text
          }
        } else if (!line.empty()) {
          field.append(line);
          line = readLine();
        } else {
          more = false;  // the text ended inside quotes: keep what there is
          break;
        }
      }
      row.push_back(std::move(field));
    }
    rows.push_back(std::move(row));
  }
}

orva::Result<std::vector<LabResult>> parseCSV(std::string_view text, const CSVOptions& options) {
  const std::string lf = replaceAll(replaceAll(text, "\r\n", "\n"), "\r", "\n");
  const auto rows = readCSV(lf, csvDelimiter(lf));
  std::vector<LabResult> out;
  if (rows.empty()) return out;
  CSVOptions cols = options;
  size_t first = 0;
  if (cols.header) {
    detectCSVColumns(rows[0], cols);
    first = 1;
  }
  if (cols.barcode < 1 || cols.code < 1 || cols.value < 1) {
    return fail("ยังไม่รู้ว่าคอลัมน์ไหนคือ เลขหลอด / รหัสการตรวจ / ค่าผล — ระบุเลขคอลัมน์ในหน้าตั้งค่า");
  }
  for (size_t r = first; r < rows.size(); ++r) {
    const auto& row = rows[r];
    auto cell = [&](int column) -> std::string {
      if (column < 1 || static_cast<size_t>(column) > row.size()) return "";
      return std::string(trimSpace(row[static_cast<size_t>(column) - 1]));
    };
    LabResult res;
    res.testCode = cell(cols.code);
    res.value = cell(cols.value);
    if (res.testCode.empty() || res.value.empty()) continue;
    res.value = std::string(cutUTF8(res.value, 255));
    res.barcode = cell(cols.barcode);
    res.unit = cell(cols.unit);
    res.flag = cell(cols.flag);
    out.push_back(std::move(res));
  }
  return out;
}

void detectCSVColumns(const std::vector<std::string>& header, CSVOptions& options) {
  struct Group {
    int CSVOptions::*column;
    std::vector<std::string_view> words;
  };
  // In order: a cell belongs to the first group one of whose words it contains.
  static const std::array<Group, 5> kGroups = {{
      {&CSVOptions::unit, {"unit", "หน่วย"}},
      {&CSVOptions::flag, {"flag", "abnormal"}},
      {&CSVOptions::value, {"result", "value", "ผล", "ค่า"}},
      {&CSVOptions::barcode, {"barcode", "sample", "specimen", "sid", "หลอด"}},
      {&CSVOptions::code, {"code", "test", "item", "analyte", "param", "รหัส", "รายการ"}},
  }};
  CSVOptions found;
  for (size_t i = 0; i < header.size(); ++i) {
    std::string_view cell = header[i];
    if (cell.starts_with(kBOM)) cell.remove_prefix(kBOM.size());
    const std::string name = lowerForMatch(trimSpace(cell));
    for (const auto& group : kGroups) {
      bool match = std::any_of(group.words.begin(), group.words.end(),
                               [&](std::string_view w) { return name.find(w) != std::string::npos; });
      if (!match) continue;
      if (found.*group.column == 0) found.*group.column = static_cast<int>(i + 1);
      break;
    }
  }
  for (const auto& group : kGroups) {
    if (options.*group.column == 0) options.*group.column = found.*group.column;
  }
}

}  // namespace orva::bridge
