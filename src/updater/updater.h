// The self-updater: fetches the signed release manifest over https, verifies its Ed25519 signature
// against the built-in keys, compares versions, downloads and checks the installer of this platform,
// keeps the attempt record and launches the installer; Run repeats that every few hours.
// It owns the update folder (installers, update-state.json, install.log) and nothing else: the
// marker file, the keys and the manifest URL come from the caller.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/context.h"
#include "base/error.h"

namespace orva::updater {

// The key of the manifest's files that this build installs, also the platform word of the user agent.
#if defined(_WIN32)
inline constexpr char kPlatform[] = "windows";
#else
inline constexpr char kPlatform[] = "linux";
#endif

// How requests are sent: the same client fetches the manifest, its signature and the installer.
struct HTTPClient {
  // Limit for one whole request: every redirect hop and the body; zero means none.
  std::chrono::milliseconds timeout{0};
  // Extra certificate authorities (PEM file) trusted besides the system's; empty for the system's.
  std::string caFile;
  // Decides whether a redirect to next is followed; chain holds the requests made so far, oldest
  // first. An error refuses it and becomes the request's error. Unset: at most 10 redirects.
  std::function<Status(const std::string& next, const std::vector<std::string>& chain)> checkRedirect;
};

// The updater's own client: 900 seconds per request, redirects only to https and at most 4 of them.
std::shared_ptr<const HTTPClient> newHTTPClient();

class Options;
// Starts the downloaded installer (installer path, install.log path, the options).
using Launcher = std::function<Status(const std::string& installer, const std::string& logPath, const Options& o)>;

class Options {
 public:
  std::string currentVersion;
  std::string manifestURL;  // the signature is at this URL + ".sig"
  std::vector<std::string> publicKeys;  // raw Ed25519 public keys; entries not of 32 bytes are skipped
  std::string dir;          // update folder: installers, update-state.json, install.log
  std::string disableFile;  // while this file exists automatic checks do nothing; may be empty
  std::string serviceName;  // started again after the installer
  bool manual = false;      // asked for by a person: the marker file and the attempt limit do not apply
  std::function<void()> beforeInstall;                // called just before the launch; may be empty
  std::function<void(std::string_view line)> logSink;    // log sink; nothing is logged when empty
  std::shared_ptr<const updater::HTTPClient> httpClient;  // none: the updater's own (newHTTPClient)
  Launcher launch;                                    // none: launchInstaller

  // Waits for d or until ctx ends, returning true when it ended; Run's timer, replaceable so tests
  // see the delays without waiting them out. None: a real wait on the context.
  std::function<bool(Context& ctx, std::chrono::nanoseconds d)> wait;

  template <typename... Args>
  void logf(fmt::format_string<Args...> format, Args&&... args) const {
    if (logSink) logSink(fmt::format(format, std::forward<Args>(args)...));
  }
};

struct FileInfo {
  std::string url;     // https URL of the installer
  std::string sha256;  // 64 hex digits, either case
  std::int64_t size = 0;
};

struct Manifest {
  std::string version;
  std::map<std::string, FileInfo> files;  // platform key -> installer
};

// 1 to 4 numbers written as dotted text.
struct Version {
  std::vector<std::int64_t> parts;
  // Numbers joined by ".", without leading zeros.
  std::string text() const;
};

// Trimmed, split at "."; 1 to 4 parts of 1 to 6 ASCII digits each, else "invalid version".
Result<Version> parseVersion(std::string_view text);
// Number by number, a missing number counting as 0; false when either does not parse.
bool isNewer(std::string_view a, std::string_view b);
// Negative, zero or positive as a is lower than, equal to or greater than b.
int compareVersions(const Version& a, const Version& b);

// Checks the Base64 Ed25519 signature of the exact manifest bytes against each key, then (only
// then) decodes the manifest.
Result<Manifest> verifyManifest(std::string_view manifest, std::string_view signature,
                                const std::vector<std::string>& publicKeys);

// The raw keys of a ";"-separated list of standard Base64 texts; entries that do not decode to
// exactly 32 bytes are skipped.
std::vector<std::string> decodePublicKeys(std::string_view list);

struct FetchedManifest {
  Manifest manifest;
  std::shared_ptr<const HTTPClient> client;  // the client that fetched it, for the download
  std::string userAgent;
};
// Fetches manifestURL and its ".sig" over https and verifies them.
Result<FetchedManifest> fetchManifest(const ContextPtr& ctx, const Options& o);

// One check: when the manifest names a newer version with an installer for this platform,
// downloads, checks and launches it. True when an installer was launched.
Result<bool> checkOnce(const ContextPtr& ctx, const Options& o);

// The update loop: a first check 1-10 minutes after the start, then one every 6 to 6.5 hours
// after the previous ended. Returns when ctx ends or an installer was launched.
void run(const ContextPtr& ctx, const Options& o);

}  // namespace orva::updater
