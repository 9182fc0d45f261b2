// A tiny blocking HTTP client for tests (libcurl, so the program's own client is not what checks
// the program): status, headers and body of one request, and console calls as the page makes them.
#pragma once

#include <curl/curl.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace orva::test {

struct HttpAnswer {
  long status = 0;
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;
};

struct HttpCall {
  std::string method = "GET";
  std::vector<std::string> headers = {};  // "Name: value"
  std::optional<std::string> body = {};
  long timeoutMs = 10000;
};

// None when no answer came (refused, reset, timed out).
inline std::optional<HttpAnswer> httpCall(const std::string& url, const HttpCall& call) {
  CURL* curl = curl_easy_init();
  if (!curl) return std::nullopt;
  HttpAnswer answer;
  auto onBody = +[](char* data, size_t size, size_t n, void* out) {
    static_cast<HttpAnswer*>(out)->body.append(data, size * n);
    return size * n;
  };
  auto onHeader = +[](char* data, size_t size, size_t n, void* out) {
    std::string line(data, size * n);
    auto colon = line.find(':');
    if (colon != std::string::npos) {
      std::string name = line.substr(0, colon);
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      std::string value = line.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ')) value.erase(0, 1);
      while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.pop_back();
      static_cast<HttpAnswer*>(out)->headers[name] = value;
    }
    return size * n;
  };
  curl_slist* headers = nullptr;
  for (const auto& h : call.headers) headers = curl_slist_append(headers, h.c_str());
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, call.method.c_str());
  if (call.method == "HEAD") curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  if (call.body) {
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
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  CURLcode rc = curl_easy_perform(curl);
  if (rc == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &answer.status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  if (rc != CURLE_OK) return std::nullopt;
  return answer;
}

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
  if (method == "POST") {
    call.headers.push_back("Origin: http://" + host);
    call.headers.push_back("Content-Type: application/json");
    call.body = body;
  }
  return httpCall("http://127.0.0.1:" + std::to_string(port) + "/bridge/api/" + route, call);
}

}  // namespace orva::test
