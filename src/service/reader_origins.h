// The web origins whose pages may use the card reader from a browser: the clinic's cloud platform
// pages built into the program, plus the origins the clinic allowed in the console (config.json
// reader_origins); and, in memory, the last origins that were refused, with time and count, so the
// console can offer to allow them. Decides nothing about requests without an Origin header.
//
// Thread-safety: every method may be called from any thread. allow and remove are one
// read-change-store-apply step at a time; a change takes effect only once config.json holds it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/thread_annotations.h"
#include "base/timefmt.h"
#include "platform/clock.h"
#include "platform/fs.h"

namespace orva::service {

// "scheme://host[:port]" of an http or https address, lower-cased, without a default port and
// without what follows the host (a pasted page address gives its origin); none for anything else
// ("null", other schemes, user names, bad ports).
std::optional<std::string> normalOrigin(std::string_view text);

class ReaderOrigins {
 public:
  static constexpr size_t kMaxRefused = 20;

  struct Refusal {
    std::string origin;
    SysTime last;
    int count = 0;
  };
  struct Allowed {
    std::string origin;
    bool builtIn = false;  // part of the program; cannot be removed
  };

  // builtIn: the program's own list (texts that are not origins are dropped). The clinic's list is
  // read from config.json through fs now.
  ReaderOrigins(std::vector<std::string> builtIn, platform::Fs& fs, platform::Clock& clock);

  // Whether a page of this origin (the Origin header as sent) may use the reader; a refusal is
  // remembered.
  bool admit(std::string_view origin) EXCLUDES(mu);

  // Built-in origins first, then the clinic's in the order allowed.
  std::vector<Allowed> allowed() const EXCLUDES(mu);
  // The last kMaxRefused refused origins, the latest refusal first.
  std::vector<Refusal> refused() const EXCLUDES(mu);

  // Adds the origin to the clinic's list (as normalOrigin gives it) and stores the list; errors are
  // in Thai for the console. Allowing an allowed origin changes nothing and succeeds.
  Status allow(std::string_view origin) EXCLUDES(changeMu, mu);
  // Takes the origin off the clinic's list and stores the list; a built-in one cannot be removed.
  Status remove(std::string_view origin) EXCLUDES(changeMu, mu);

 private:
  // Stores the clinic's list, then makes it the running one.
  Status store(std::vector<std::string> added) REQUIRES(changeMu) EXCLUDES(mu);

  // Constant after construction.
  const std::vector<std::string> builtIn_;
  platform::Fs& fs_;
  platform::Clock& clock_;

  Mutex changeMu;  // held across one read-change-store-apply; taken before mu

  mutable Mutex mu;
  std::vector<std::string> added_ GUARDED_BY(mu);  // the clinic's list, as config.json holds it
  std::vector<Refusal> refused_ GUARDED_BY(mu);    // latest first, at most kMaxRefused
};

}  // namespace orva::service
