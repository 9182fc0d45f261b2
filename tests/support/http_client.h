// A tiny blocking HTTP client for tests (libcurl, so the program's own client is not what checks
// the program): status, headers and body of one request, and console calls as the page makes them.
// On Windows it is synchronous WinHTTP (link winhttp), not the program's asynchronous adapter. Like
// libcurl's defaults it follows no redirect and uses no proxy.
#pragma once

#if defined(_WIN32)
#include <windows.h>
#include <winhttp.h>

#include "base/windows/utf16.h"
#else
#include <curl/curl.h>
#endif

#include <cctype>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace orva::test {

// Turns one HttpCall into one HttpAnswer through the platform's own library. The two httpCall()
// versions have the same signature and one is chosen at compile time, so httpRequest() and
// consoleCall(), which just fill an HttpCall, work with both. Header lines go through
// addHeaderLine() on both platforms, so lookups need lower-case names. An error status such as 404
// is still an answer; an empty optional means the exchange did not complete, so callers check it
// before they read the status. Handles are opened and closed within one call.
struct HttpAnswer {
  long status = 0;
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;
};

struct HttpCall {
  std::string method = "GET";
  std::vector<std::string> headers = {};  // "Name: value"
  std::optional<std::string> body = {};
  // With libcurl this bounds the whole transfer. With WinHTTP it bounds resolving, connecting,
  // sending and receiving separately, so a call can last longer than this value.
  long timeoutMs = 10000;
};

// One "Name: value" line of an answer into headers (other lines are ignored).
inline void addHeaderLine(HttpAnswer& answer, const std::string& line) {
  // Only the first colon splits, so "Host: localhost:80" gives "host" and "localhost:80". The
  // status line "HTTP/1.1 200 OK" and the closing blank line have no colon and are skipped.
  auto colon = line.find(':');
  if (colon == std::string::npos) return;
  std::string name = line.substr(0, colon);
  // tolower() is undefined for negative values, which a plain char can hold, hence the cast to
  // unsigned char first.
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ')) value.erase(0, 1);
  while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.pop_back();
  // A repeated name keeps its last value: of two Set-Cookie lines only the second remains.
  answer.headers[name] = value;
}

#if defined(_WIN32)
// None when no answer came (refused, reset, timed out).
inline std::optional<HttpAnswer> httpCall(const std::string& url, const HttpCall& call) {
  // Locals are destroyed in reverse order, so each return closes the request first, then the
  // connection, then the session.
  struct Closer {
    HINTERNET h;
    ~Closer() {
      if (h) ::WinHttpCloseHandle(h);
    }
  };
  const std::wstring wurl = utf8ToWide(url);
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof parts;
  // A length of -1 with a null pointer asks WinHttpCrackUrl for a pointer into wurl and the part's
  // length. The parts are not null-terminated, so they are copied by length below, and wurl must
  // outlive them.
  parts.dwHostNameLength = parts.dwUrlPathLength = parts.dwExtraInfoLength = static_cast<DWORD>(-1);
  if (!::WinHttpCrackUrl(wurl.c_str(), 0, 0, &parts)) return std::nullopt;
  const std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
  // The query comes separately: "/a?b=1" is split into "/a" and "?b=1", and the request needs
  // both.
  const std::wstring target = std::wstring(parts.lpszUrlPath, parts.dwUrlPathLength) +
                              std::wstring(parts.lpszExtraInfo, parts.dwExtraInfoLength);
  Closer session{::WinHttpOpen(L"orva-test", WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                               WINHTTP_NO_PROXY_BYPASS, 0)};
  if (!session.h) return std::nullopt;
  const int t = static_cast<int>(call.timeoutMs);
  ::WinHttpSetTimeouts(session.h, t, t, t, t);
  Closer connection{::WinHttpConnect(session.h, host.c_str(), parts.nPort, 0)};
  if (!connection.h) return std::nullopt;
  Closer request{::WinHttpOpenRequest(connection.h, utf8ToWide(call.method).c_str(), target.c_str(), nullptr,
                                      WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                      parts.nScheme == INTERNET_SCHEME_HTTPS ? WINHTTP_FLAG_SECURE : 0)};
  if (!request.h) return std::nullopt;
  // A 302 is returned as it is, so a test can check its status and Location header.
  DWORD noRedirects = WINHTTP_DISABLE_REDIRECTS;
  ::WinHttpSetOption(request.h, WINHTTP_OPTION_DISABLE_FEATURE, &noRedirects, sizeof noRedirects);
  std::wstring headers;
  for (const auto& h : call.headers) headers += utf8ToWide(h) + L"\r\n";
  // ADD together with REPLACE lets a caller's header, such as Host, take the place of one already
  // in the request.
  if (!headers.empty() &&
      !::WinHttpAddRequestHeaders(request.h, headers.c_str(), static_cast<DWORD>(-1),
                                  WINHTTP_ADDREQ_FLAG_ADD | WINHTTP_ADDREQ_FLAG_REPLACE)) {
    return std::nullopt;
  }
  void* body = call.body ? const_cast<char*>(call.body->data()) : WINHTTP_NO_REQUEST_DATA;
  const DWORD bodySize = call.body ? static_cast<DWORD>(call.body->size()) : 0;
  if (!::WinHttpSendRequest(request.h, WINHTTP_NO_ADDITIONAL_HEADERS, 0, body, bodySize, bodySize, 0) ||
      !::WinHttpReceiveResponse(request.h, nullptr)) {
    return std::nullopt;
  }
  HttpAnswer answer;
  DWORD status = 0, size = sizeof status;
  if (!::WinHttpQueryHeaders(request.h, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                             WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX)) {
    return std::nullopt;
  }
  answer.status = static_cast<long>(status);
  // This call has no buffer and only fetches the size in bytes, terminator included. The second
  // call sets size without the terminator, so the resize cuts it off.
  size = 0;
  ::WinHttpQueryHeaders(request.h, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX, nullptr, &size,
                        WINHTTP_NO_HEADER_INDEX);
  std::wstring raw(size / sizeof(wchar_t), L'\0');
  if (::WinHttpQueryHeaders(request.h, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX, raw.data(),
                            &size, WINHTTP_NO_HEADER_INDEX)) {
    raw.resize(size / sizeof(wchar_t));
    const std::string text = wideToUtf8(raw);
    // Each step jumps over the two characters of the line break. A last line without one ends at
    // text.size(), which also ends the loop.
    for (size_t start = 0, end; start < text.size(); start = end + 2) {
      end = text.find("\r\n", start);
      if (end == std::string::npos) end = text.size();
      addHeaderLine(answer, text.substr(start, end - start));
    }
  }
  char buf[65536];
  // Zero bytes read marks the end of the body. A read that fails midway drops the partial answer.
  for (DWORD n = 0;;) {
    if (!::WinHttpReadData(request.h, buf, sizeof buf, &n)) return std::nullopt;
    if (n == 0) break;
    answer.body.append(buf, n);
  }
  return answer;
}

#else
// None when no answer came (refused, reset, timed out).
inline std::optional<HttpAnswer> httpCall(const std::string& url, const HttpCall& call) {
  CURL* curl = curl_easy_init();
  if (!curl) return std::nullopt;
  HttpAnswer answer;
  // The plus turns the lambda into a plain function pointer, which the variadic curl_easy_setopt
  // needs. Returning anything but size * n would make libcurl abort the transfer.
  auto onBody = +[](char* data, size_t size, size_t n, void* out) {
    static_cast<HttpAnswer*>(out)->body.append(data, size * n);
    return size * n;
  };
  auto onHeader = +[](char* data, size_t size, size_t n, void* out) {
    addHeaderLine(*static_cast<HttpAnswer*>(out), std::string(data, size * n));
    return size * n;
  };
  curl_slist* headers = nullptr;
  for (const auto& h : call.headers) headers = curl_slist_append(headers, h.c_str());
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, call.method.c_str());
  // CUSTOMREQUEST changes only the method word. Without NOBODY libcurl would wait for a body that
  // a HEAD answer never has.
  if (call.method == "HEAD") curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  if (call.body) {
    // libcurl does not copy POSTFIELDS, so call.body must live until the transfer ends. The
    // explicit size lets the body contain zero bytes.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, call.body->data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(call.body->size()));
  }
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &answer);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, call.timeoutMs);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  // "*" matches every host, so proxy variables in the environment have no effect.
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  CURLcode rc = curl_easy_perform(curl);
  if (rc == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &answer.status);
  // libcurl uses the list during the transfer, so it is freed only afterwards.
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  if (rc != CURLE_OK) return std::nullopt;
  return answer;
}

#endif

inline std::optional<HttpAnswer> httpRequest(const std::string& url, const std::string& method = "GET",
                                             long timeoutMs = 10000) {
  return httpCall(url, {.method = method, .timeoutMs = timeoutMs});
}

// A console API call (route under /bridge/api/) as the console page makes it: a GET, or a POST of
// JSON from the page's own origin on this computer.
inline std::optional<HttpAnswer> consoleCall(int port, const std::string& method, const std::string& route,
                                             const std::string& body = "", long timeoutMs = 10000) {
  const std::string host = "localhost:" + std::to_string(port);
  HttpCall call{.method = method, .headers = {"Host: " + host}, .timeoutMs = timeoutMs};
  // For other methods the body argument is ignored.
  if (method == "POST") {
    call.headers.push_back("Origin: http://" + host);
    call.headers.push_back("Content-Type: application/json");
    call.body = body;
  }
  return httpCall("http://127.0.0.1:" + std::to_string(port) + "/bridge/api/" + route, call);
}

}  // namespace orva::test
