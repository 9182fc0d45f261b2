// The portable part of the HTTP client: request names, header checks and URL reading.
#include "platform/http_client.h"

#include "base/text.h"
#include "platform/http_client_rules.h"

namespace orva::platform {
namespace {

bool isSchemeChar(char c, bool first) {
  const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  return first ? alpha : alpha || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// One URL or reference cut into its parts (RFC 3986 appendix B), the fragment left out.
struct UriParts {
  std::optional<std::string> scheme;
  std::optional<std::string> authority;
  std::string path;
  std::optional<std::string> query;
};

UriParts parseUri(std::string_view s) {
  UriParts u;
  if (auto hash = s.find('#'); hash != std::string_view::npos) s = s.substr(0, hash);
  const auto colon = s.find(':');
  // A colon ends a scheme only ahead of the first '/' or '?', so "a/b:c" and "?t=1:2" stay
  // relative. With neither present the search gives npos, which is above any colon.
  if (colon != std::string_view::npos && colon > 0 && s.find_first_of("/?") > colon) {
    bool ok = true;
    for (std::size_t i = 0; i < colon && ok; ++i) ok = isSchemeChar(s[i], i == 0);
    if (ok) {
      u.scheme = std::string(s.substr(0, colon));
      s = s.substr(colon + 1);
    }
  }
  // The query must go before the authority is read: in "//h?x=/y" the slash of the query would
  // otherwise end the host.
  if (auto q = s.find('?'); q != std::string_view::npos) {
    u.query = std::string(s.substr(q + 1));
    s = s.substr(0, q);
  }
  if (s.starts_with("//")) {
    const auto end = s.find('/', 2);
    u.authority = std::string(s.substr(2, end == std::string_view::npos ? std::string_view::npos : end - 2));
    s = end == std::string_view::npos ? std::string_view() : s.substr(end);
  }
  u.path = std::string(s);
  return u;
}

// Moves segments from in to out, each with its leading slash. "/a/b/../c" builds "/a/b", then ".."
// cuts "/b" again and "/c" follows: "/a/c".
std::string removeDotSegments(std::string_view in) {
  std::string out;
  while (!in.empty()) {
    if (in.starts_with("../")) {
      in.remove_prefix(3);
    } else if (in.starts_with("./")) {
      in.remove_prefix(2);
    } else if (in.starts_with("/./")) {
      in.remove_prefix(2);
    } else if (in == "/.") {
      in = "/";
    } else if (in.starts_with("/../") || in == "/..") {
      in = in.size() == 3 ? std::string_view("/") : in.substr(3);
      // The last segment goes together with its slash. Above the root there is none left to drop,
      // so "/../x" gives "/x".
      const auto slash = out.rfind('/');
      out.erase(slash == std::string::npos ? 0 : slash);
    } else if (in == "." || in == "..") {
      in = {};
    } else {
      // Searching from 1 skips the segment's own leading slash; from 0 the length would be zero
      // and the loop would not advance.
      const auto next = in.find('/', 1);
      const auto n = next == std::string_view::npos ? in.size() : next;
      out.append(in.substr(0, n));
      in.remove_prefix(n);
    }
  }
  return out;
}

// The host of an authority: without user information and port, brackets of an IPv6 address kept.
std::string hostOf(std::string_view authority) {
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    return std::string(authority.substr(0, close == std::string_view::npos ? authority.size() : close + 1));
  }
  return std::string(authority.substr(0, authority.find(':')));
}

}  // namespace

namespace http {

std::string exchangeLabel(std::string_view method, const std::string& url) {
  std::string w = toLowerASCII(method);
  if (!w.empty() && w[0] >= 'a' && w[0] <= 'z') w[0] = static_cast<char>(w[0] - 'a' + 'A');
  return fmt::format("{} {}", w, quote(url));
}

std::optional<Error> invalidHeader(const std::string& where, const std::vector<std::string>& headers) {
  for (const std::string& h : headers) {
    const auto colon = h.find(':');
    const std::string_view value = std::string_view(h).substr(colon == std::string::npos ? h.size() : colon + 1);
    for (unsigned char c : value) {
      // c is unsigned, so UTF-8 bytes from 0x80 up pass instead of comparing as negative numbers.
      if ((c < 0x20 && c != '\t') || c == 0x7F) {
        // Only the name is quoted, which keeps a value such as a bearer out of the error text.
        return Error(fmt::format("{}: invalid header field value for {}", where, quote(h.substr(0, colon))));
      }
    }
  }
  return std::nullopt;
}

bool isRedirectStatus(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool isLoopbackHost(std::string_view host) {
  const std::string h = toLowerASCII(host);
  if (h == "localhost" || h == "::1" || h == "[::1]") return true;
  // The character test keeps out names such as "127.example.com".
  return h.starts_with("127.") && h.find_first_not_of("0123456789.") == std::string::npos;
}

std::optional<std::string> resolveReference(const std::string& base, const std::string& reference) {
  const UriParts b = parseUri(base);
  if (!b.scheme || !b.authority) return std::nullopt;
  const UriParts r = parseUri(reference);
  UriParts t;
  if (r.scheme) {
    t = r;
    t.path = removeDotSegments(r.path);
  } else {
    t.scheme = b.scheme;
    if (r.authority) {
      t.authority = r.authority;
      t.path = removeDotSegments(r.path);
      t.query = r.query;
    } else {
      t.authority = b.authority;
      if (r.path.empty()) {
        t.path = b.path;
        // Presence decides, not content: a bare "?" replaces the base's query with an empty one.
        t.query = r.query ? r.query : b.query;
      } else {
        if (r.path.starts_with('/')) {
          t.path = removeDotSegments(r.path);
        } else {
          const auto slash = b.path.rfind('/');
          const std::string merged =
              slash == std::string::npos ? "/" + r.path : b.path.substr(0, slash + 1) + r.path;
          t.path = removeDotSegments(merged);
        }
        t.query = r.query;
      }
    }
  }
  std::string out = *t.scheme + ":";
  if (t.authority) out += "//" + *t.authority;
  out += t.path;
  if (t.query) out += "?" + *t.query;
  return out;
}

}  // namespace http

std::optional<UrlParts> splitUrl(const std::string& url) {
  for (unsigned char c : url) {
    if (c <= 0x20 || c == 0x7F) return std::nullopt;
  }
  const UriParts u = parseUri(url);
  if (!u.scheme || !u.authority) return std::nullopt;
  return UrlParts{toLowerASCII(*u.scheme), hostOf(*u.authority)};
}

}  // namespace orva::platform
