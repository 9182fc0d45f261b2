/*
 * Decides which web origins may use the card reader and keeps the clinic's list of them.
 * normalOrigin reduces each address to one spelling, so the lists can be compared as plain text.
 * admit checks a request against both lists and records a refusal. allow and remove copy the list,
 * change the copy and hand it to store, which writes it to disk before it replaces the running
 * one. changeMu covers that whole sequence, while mu is held only for short accesses, so admit
 * does not wait for the disk.
 */
#include "service/reader_origins.h"

#include <algorithm>

#include "appconfig/appconfig.h"
#include "base/text.h"

namespace orva::service {
namespace {

// A refused Origin header is kept for the console at most this long; a longer one is no browser's.
constexpr size_t kMaxOriginText = 200;

// Expects lower-cased text. Underscores, percent signs and non-ASCII letters are refused, so an
// international name must come in its encoded ASCII form.
bool hostChar(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.'; }

bool contains(const std::vector<std::string>& list, std::string_view item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

}  // namespace

std::optional<std::string> normalOrigin(std::string_view text) {
  std::string lower = toLowerASCII(trimSpace(text));
  std::string_view rest = lower;
  std::string_view scheme;
  for (std::string_view s : {"http://", "https://"}) {
    // At most one scheme can match, because the fifth character is ':' in one and 's' in the
    // other.
    if (rest.starts_with(s)) scheme = s;
  }
  if (scheme.empty()) return std::nullopt;
  rest.remove_prefix(scheme.size());
  // Cut before the '@' test, so an '@' in the path does no harm while one in front of the host
  // refuses the address.
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (rest.empty() || rest.find('@') != std::string_view::npos) return std::nullopt;

  std::string_view host = rest, port;
  // Must come before the search for a colon, since an IPv6 host has colons of its own:
  // "[::1]:8008" gives host "[::1]" and port "8008".
  if (rest.starts_with('[')) {
    size_t end = rest.find(']');
    if (end == std::string_view::npos) return std::nullopt;
    host = rest.substr(0, end + 1);
    for (char c : host.substr(1, host.size() - 2)) {
      if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || c == ':' || c == '.')) return std::nullopt;
    }
    // Leaves only what follows the bracket, so the later test for a colon without a port does not
    // see the colons inside the address.
    rest.remove_prefix(end + 1);
    if (!rest.empty() && !rest.starts_with(':')) return std::nullopt;
    if (!rest.empty()) port = rest.substr(1);
  } else if (size_t colon = rest.find(':'); colon != std::string_view::npos) {
    host = rest.substr(0, colon);
    port = rest.substr(colon + 1);
    if (host.empty() || !std::all_of(host.begin(), host.end(), hostChar)) return std::nullopt;
  } else if (!std::all_of(host.begin(), host.end(), hostChar)) {
    return std::nullopt;
  }
  if (host.size() <= 2 && host.starts_with('[')) return std::nullopt;
  if (rest.find(':') != std::string_view::npos && port.empty()) return std::nullopt;  // "host:" alone
  std::string out = std::string(scheme) + std::string(host);
  if (!port.empty()) {
    // A second colon also ends here: "a:1:2" has the port text "1:2", which is not all digits.
    if (port.size() > 5 || !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return std::nullopt;
    }
    auto n = parseInt64(port);
    // Five digits can still be too large, such as 99999.
    if (!n || *n < 1 || *n > 65535) return std::nullopt;
    // Browsers leave the scheme's own port out of the Origin header.
    bool defaultPort = (scheme == "http://" && *n == 80) || (scheme == "https://" && *n == 443);
    if (!defaultPort) out += fmt::format(":{}", *n);
  }
  return out;
}

ReaderOrigins::ReaderOrigins(std::vector<std::string> builtIn, platform::Fs& fs, platform::Clock& clock)
    : builtIn_([&] {
        std::vector<std::string> out;
        for (const auto& text : builtIn) {
          if (auto o = normalOrigin(text); o && !contains(out, *o)) out.push_back(*o);
        }
        return out;
      }()),
      fs_(fs),
      clock_(clock) {
  std::vector<std::string> added;
  for (const auto& text : appconfig::LoadReaderOrigins(fs_)) {
    // Entries that are not origins, repeats and built-in ones are left out, so allowed() lists
    // each origin once.
    if (auto o = normalOrigin(text); o && !contains(builtIn_, *o) && !contains(added, *o)) added.push_back(*o);
  }
  MutexLock lock(mu);
  added_ = std::move(added);
}

bool ReaderOrigins::admit(std::string_view origin) {
  auto normal = normalOrigin(origin);
  MutexLock lock(mu);
  // The header must name the origin exactly as a browser writes it.
  if (normal && *normal == origin && (contains(builtIn_, origin) || contains(added_, origin))) return true;
  // Long headers that share their first 200 characters share one entry.
  std::string key(origin.substr(0, kMaxOriginText));
  auto it = std::find_if(refused_.begin(), refused_.end(), [&](const Refusal& r) { return r.origin == key; });
  Refusal entry{key, clock_.now(), 1};
  if (it != refused_.end()) {
    // The old count is read before erase makes the iterator invalid. An origin refused three times
    // returns to the front with count 4.
    entry.count = it->count + 1;
    refused_.erase(it);
  }
  refused_.insert(refused_.begin(), std::move(entry));
  // The newest is in front, so a 21st entry pushes out the one refused longest ago.
  if (refused_.size() > kMaxRefused) refused_.resize(kMaxRefused);
  return false;
}

std::vector<ReaderOrigins::Allowed> ReaderOrigins::allowed() const {
  std::vector<Allowed> out;
  for (const auto& o : builtIn_) out.push_back({o, true});
  MutexLock lock(mu);
  for (const auto& o : added_) out.push_back({o, false});
  return out;
}

std::vector<ReaderOrigins::Refusal> ReaderOrigins::refused() const {
  MutexLock lock(mu);
  return refused_;
}

Status ReaderOrigins::allow(std::string_view origin) {
  auto normal = normalOrigin(origin);
  if (!normal) return fail("ที่อยู่เว็บไซต์ไม่ถูกต้อง ต้องขึ้นต้นด้วย http:// หรือ https:// ตามด้วยชื่อเว็บไซต์");
  MutexLock change(changeMu);
  std::vector<std::string> added;
  {
    MutexLock lock(mu);
    // Returns before anything is written to disk.
    if (contains(builtIn_, *normal) || contains(added_, *normal)) return {};
    added = added_;
  }
  added.push_back(*normal);
  // The block above has released mu, which store takes itself. If storing fails, the refusal stays
  // listed and can be allowed again.
  if (auto st = store(std::move(added)); !st) return st;
  MutexLock lock(mu);
  std::erase_if(refused_, [&](const Refusal& r) { return r.origin == *normal; });
  return {};
}

Status ReaderOrigins::remove(std::string_view origin) {
  // Text that is not an origin is kept as it is and ends in the "not in the list" error below.
  std::string normal = normalOrigin(origin).value_or(std::string(origin));
  if (contains(builtIn_, normal)) return fail(fmt::format("{} เป็นเว็บไซต์ของระบบคลินิก นำออกไม่ได้", normal));
  MutexLock change(changeMu);
  std::vector<std::string> added;
  {
    MutexLock lock(mu);
    if (!contains(added_, normal)) return fail(fmt::format("{} ไม่อยู่ในรายการเว็บไซต์ที่อนุญาต", normal));
    added = added_;
  }
  std::erase(added, normal);
  return store(std::move(added));
}

Status ReaderOrigins::store(std::vector<std::string> added) {
  if (auto st = appconfig::SaveReaderOrigins(added, fs_); !st) {
    // The list on disk is the new one, only not yet flushed: run what it says.
    if (!st.error().is(ErrorKind::not_durable)) return st;
  }
  // Taken only after the file is written; any other save error has returned above with the running
  // list unchanged.
  MutexLock lock(mu);
  added_ = std::move(added);
  return {};
}

}  // namespace orva::service
