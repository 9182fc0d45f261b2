// A tiny blocking HTTP client for tests (libcurl): status, headers and body of one request.
#pragma once

#include <curl/curl.h>

#include <map>
#include <optional>
#include <string>

namespace orva::test {

struct HttpAnswer {
  long status = 0;
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;
};

// None when no answer came (refused, reset, timed out).
inline std::optional<HttpAnswer> httpRequest(const std::string& url, const std::string& method = "GET",
                                             long timeoutMs = 10000) {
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
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  if (method == "HEAD") curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &answer);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, timeoutMs);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  CURLcode rc = curl_easy_perform(curl);
  if (rc == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &answer.status);
  curl_easy_cleanup(curl);
  if (rc != CURLE_OK) return std::nullopt;
  return answer;
}

}  // namespace orva::test
