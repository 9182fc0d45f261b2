// The parts of the HTTP client that do not depend on the platform's HTTP stack, shared by the
// libcurl and the WinHTTP adapters so both name requests, check headers and read URLs alike. Private
// to src/platform's HTTP client files.
// Thread-safety: pure functions, safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace orva::platform::http {

// How errors name one exchange: "Post \"<url>\"".
std::string exchangeLabel(std::string_view method, const std::string& url);

// The refusal of the first header whose value holds a control character (a line break would smuggle
// in a header or a request of its own), prefixed with where; none when all are clean.
std::optional<Error> invalidHeader(const std::string& where, const std::vector<std::string>& headers);

bool isRedirectStatus(long status);

// localhost, 127.0.0.0/8 and ::1 (with or without brackets): never reached through a proxy.
bool isLoopbackHost(std::string_view host);

// The absolute URL a reference (a Location header) names relative to the URL it came from, after
// RFC 3986 section 5; none when base is not absolute. The fragment is dropped.
std::optional<std::string> resolveReference(const std::string& base, const std::string& reference);

}  // namespace orva::platform::http
