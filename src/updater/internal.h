// The updater's steps below checkOnce and Run, shared by its .cpp files and its tests: requests
// with their limits, the installer download, the attempt record and the default launcher. Not for
// other modules; they use updater/updater.h.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "jsonx/jsonx.h"
#include "updater/updater.h"

namespace orva::updater {

inline constexpr int kMaxAttempts = 3;
inline constexpr std::int64_t kMaxInstallerSize = 209'715'200;
inline constexpr std::size_t kManifestLimit = 65'536;
inline constexpr std::size_t kSignatureLimit = 1'024;

// "URL must be https: %q" unless the scheme is https and the host is not empty.
Status requireHTTPS(const std::string& url);

// Receives a 200 answer's body piece by piece; false stops the transfer (the rest is not read).
using BodySink = std::function<bool(std::string_view piece)>;
// GET with User-Agent and "Cache-Control: no-cache", bound to ctx and the client's limits. A
// transport error comes back as it is; a final status other than 200 is "HTTP %d" (its body unread).
Status get(const ContextPtr& ctx, const HTTPClient& client, const std::string& url, const std::string& userAgent,
           const BodySink& sink);
// The whole body, or "response too large" when it holds more than limit bytes.
Result<std::string> fetch(const ContextPtr& ctx, const HTTPClient& client, const std::string& url,
                          const std::string& userAgent, std::size_t limit);

// The attempt record of update-state.json.
struct State {
  std::string version;
  int attempts = 0;
  std::string lastAttempt;  // RFC 3339, local offset, whole seconds
};
constexpr auto jsonFields(jsonx::Tag<State>) {
  return jsonx::fields(jsonx::field("version", &State::version), jsonx::field("attempts", &State::attempts),
                       jsonx::field("last_attempt", &State::lastAttempt));
}

// The record in dir, or an empty one when the file is missing or unreadable.
State loadState(const std::string& dir);
// Compact JSON, owner-only, replacing the file atomically.
Status saveState(const std::string& dir, const State& s);

// Removes the files in dir whose names begin with "RUDORudu_update_"; errors are ignored.
void cleanDownloads(const std::string& dir);
// "RUDORudu_update_" + version, with ".exe" on Windows.
std::string installerName(const Version& v);

// Streams the body into target (owner-only) and into SHA-256 at once, at most size + 1 bytes;
// "size mismatch: got %d, want %d" or "sha256 mismatch" on a bad download. The file is left in
// place on failure.
Status download(const ContextPtr& ctx, const HTTPClient& client, const std::string& url,
                const std::string& userAgent, const std::string& target, std::int64_t size,
                const std::string& digest);

// Everything after the manifest was verified: the version check, the download and the launch.
Result<bool> install(const ContextPtr& ctx, const std::string& version, const std::map<std::string, FileInfo>& files,
                     const Version& current, const HTTPClient& client, const Options& o,
                     const std::string& userAgent);

// The default launcher: the installer in its own detached session, silent, logging to logPath,
// followed by starting the service again.
Status launchInstaller(const std::string& installer, const std::string& logPath, const Options& o);

}  // namespace orva::updater
