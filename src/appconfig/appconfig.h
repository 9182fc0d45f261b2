// appconfig: the settings folder shared by the service and the settings window, the config.json in
// it (the service's HTTP port and the web origins the clinic allowed to read the card) and the
// port rules. Reads the environment on every call and keeps
// no state; both programs may read and write the file at any time (the last writer wins).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/fs.h"
#include "jsonx/jsonx.h"

namespace orva::appconfig {

inline constexpr int kDefaultPort = 8008;
inline constexpr int kMinPort = 1024;
inline constexpr int kMaxPort = 65535;

// The record of config.json. reader_origins is written only when the list is not empty, so a file
// without it stays as it always was.
struct Config {
  int port = 0;
  std::vector<std::string> readerOrigins;  // web origins the clinic allowed to read the card
};
constexpr auto jsonFields(jsonx::Tag<Config>) {
  return jsonx::fields(jsonx::field("port", &Config::port),
                       jsonx::field("reader_origins", &Config::readerOrigins, jsonx::omitEmpty));
}

// The environment's ProgramData, or "" when it is unset; the one place that reads it.
std::string programData();
// For a program that acts on the installed service rather than being it (the command line's port
// and open words, the settings window): when this process has no ProgramData (sudo, a desktop
// session on Linux), gives it the value the service manager gives the service, so both find the
// same settings folder. Sets the environment: call before any other thread starts.
void useInstalledServiceFolder();

// $ProgramData/ORVA/<service name>; when ProgramData is empty, the folder of the running
// executable; when even that is unknown, ".". Never fails.
std::string configDir();
// Dir() joined with "config.json".
std::string configPath();

// The configured port, or 8008 when the file is missing, unreadable, not a valid Config or holds a
// port outside 1024-65535. Never fails, never writes.
int load(platform::Fs& fs = platform::Fs::system());
// Validates the port, creates the folder if needed and replaces config.json atomically, keeping the
// reader origins the file holds. An error of kind ErrorKind::not_durable means config.json already
// holds the new port but the folder could not be flushed.
Status save(int port, platform::Fs& fs = platform::Fs::system());

// The reader origins of config.json as written there; empty when the file or the member is missing
// or unreadable (a bad member never costs the port, which Load reads on its own). Never writes.
std::vector<std::string> LoadReaderOrigins(platform::Fs& fs = platform::Fs::system());
// Replaces config.json atomically with these reader origins (none: the member is left out) and the
// port it holds (8008 when it holds no valid one). Errors as Save's.
Status SaveReaderOrigins(const std::vector<std::string>& origins, platform::Fs& fs = platform::Fs::system());

// A port typed by a person: white space trimmed, a base-10 integer, 1024-65535.
Result<int> parsePort(std::string_view text);

}  // namespace orva::appconfig
