// The WinHTTP adapter of the HTTP client (the portable rules are in http_client.cpp). TLS, proxies
// and certificate trust come from the system. Each exchange runs on the caller's
// thread in WinHTTP's asynchronous mode, the thread waiting for each step's completion notice; the
// end of the context, or of the exchange's time limit, wakes that wait at once and closes the
// request handle from the context's cancel callback.
// WinHTTP's own redirect following is switched off: redirects are followed here, hop by hop, so the
// scheme rule, the maximum and the error texts are the same as the libcurl adapter's.
#include <windows.h>
#include <wincrypt.h>
#include <winhttp.h>

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <thread>
#include <vector>

#include "base/text.h"
#include "base/thread_annotations.h"
#include "base/windows/utf16.h"
#include "platform/http_client.h"
#include "platform/http_client_rules.h"

namespace orva::platform {
namespace {

// The reason of a failed WinHTTP call, in the words the libcurl adapter uses where there is one.
std::string errorText(DWORD code) {
  switch (code) {
    case ERROR_WINHTTP_NAME_NOT_RESOLVED:
      return "Could not resolve host";
    case ERROR_WINHTTP_CANNOT_CONNECT:
      return "Couldn't connect to server";
    case ERROR_WINHTTP_CONNECTION_ERROR:
      return "Connection reset by the server";
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE:
      return "Invalid answer from the server";
    case ERROR_WINHTTP_INVALID_URL:
    case ERROR_WINHTTP_UNRECOGNIZED_SCHEME:
      return "URL using bad/illegal format or missing URL";
    case ERROR_WINHTTP_SECURE_FAILURE:
      return "SSL peer certificate or SSH remote key was not OK";
    default:
      break;
  }
  wchar_t* buf = nullptr;
  DWORD flags = FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_FROM_SYSTEM;
  HMODULE module = nullptr;
  if (code >= WINHTTP_ERROR_BASE && code <= WINHTTP_ERROR_LAST) {
    module = GetModuleHandleW(L"winhttp.dll");
    flags |= FORMAT_MESSAGE_FROM_HMODULE;
  }
  const DWORD n = FormatMessageW(flags, module, code, 0, reinterpret_cast<LPWSTR>(&buf), 0, nullptr);
  std::string text = n > 0 ? wideToUtf8(std::wstring_view(buf, n)) : std::string();
  if (buf != nullptr) LocalFree(buf);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.')) {
    text.pop_back();
  }
  return text.empty() ? fmt::format("WinHTTP error {}", code) : text;
}

struct HandleCloser {
  void operator()(HINTERNET h) const { WinHttpCloseHandle(h); }
};
using Handle = std::unique_ptr<void, HandleCloser>;

// One request handle in WinHTTP's asynchronous mode and what its callbacks report. WinHTTP may
// still call back, and write into the read buffer, after the exchange has given up on it (the
// context ended), so the state keeps itself alive until WinHTTP reports the handle closed.
struct AsyncRequest {
  Mutex mu;
  std::condition_variable_any cv;
  bool completed GUARDED_BY(mu) = false;  // the operation under way has finished
  DWORD error GUARDED_BY(mu) = 0;
  DWORD bytes GUARDED_BY(mu) = 0;  // read by the last read
  bool stopped GUARDED_BY(mu) = false;  // the context ended: nobody waits any more
  std::shared_ptr<AsyncRequest> self GUARDED_BY(mu);  // until the handle is closed
  std::string body;  // sent from here, so it outlives an abandoned send
  char buffer[16384];

  void complete(DWORD err, DWORD n) EXCLUDES(mu) {
    MutexLock lock(mu);
    completed = true;
    error = err;
    bytes = n;
    cv.notify_all();
  }
};

void CALLBACK onStatus(HINTERNET, DWORD_PTR context, DWORD status, LPVOID info, DWORD infoLength) {
  auto* r = reinterpret_cast<AsyncRequest*>(context);
  if (r == nullptr) return;  // the session's and connections' own notices
  switch (status) {
    case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
    case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE:
      r->complete(0, 0);
      break;
    case WINHTTP_CALLBACK_STATUS_DATA_AVAILABLE:
      r->complete(0, *static_cast<DWORD*>(info));
      break;
    case WINHTTP_CALLBACK_STATUS_READ_COMPLETE:
      r->complete(0, infoLength);
      break;
    case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR:
      r->complete(static_cast<WINHTTP_ASYNC_RESULT*>(info)->dwError, 0);
      break;
    case WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING: {
      std::shared_ptr<AsyncRequest> last;  // may free r when it goes
      {
        MutexLock lock(r->mu);
        last = std::move(r->self);
      }
      break;
    }
    default:
      break;
  }
}

// The request of the hop under way. The end of the context (its cancel callback, on another
// thread) only wakes the exchange's wait; the exchange closes the handle itself. Closing from the
// callback would hold up whoever ends the context: under Wine, closing waits for the operation
// under way.
class LiveRequest {
 public:
  // False when the context has already ended.
  bool adopt(const std::shared_ptr<AsyncRequest>& r) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    if (ended_) return false;
    current_ = r;
    return true;
  }
  void end() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    ended_ = true;
    if (current_) {
      MutexLock stateLock(current_->mu);
      current_->stopped = true;
      current_->cv.notify_all();
    }
  }

 private:
  Mutex mu_;
  std::shared_ptr<AsyncRequest> current_ GUARDED_BY(mu_);
  bool ended_ GUARDED_BY(mu_) = false;
};

// Waits for the operation just started on r; the error it ended with (0: success), or none when
// the context ended first.
std::optional<DWORD> await(AsyncRequest& r, DWORD* bytes = nullptr) EXCLUDES(r.mu) {
  MutexLock lock(r.mu);
  while (!r.completed && !r.stopped) r.cv.wait(r.mu);
  if (r.stopped) return std::nullopt;
  r.completed = false;
  if (bytes != nullptr) *bytes = r.bytes;
  return r.error;
}

std::optional<std::string> headerText(HINTERNET request, DWORD query) {
  DWORD size = 0;
  WinHttpQueryHeaders(request, query, WINHTTP_HEADER_NAME_BY_INDEX, WINHTTP_NO_OUTPUT_BUFFER, &size,
                      WINHTTP_NO_HEADER_INDEX);
  if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || size == 0) return std::nullopt;
  std::wstring w(size / sizeof(wchar_t), L'\0');
  if (!WinHttpQueryHeaders(request, query, WINHTTP_HEADER_NAME_BY_INDEX, w.data(), &size, WINHTTP_NO_HEADER_INDEX)) {
    return std::nullopt;
  }
  w.resize(size / sizeof(wchar_t));
  return wideToUtf8(w);
}

bool hasHeaderNamed(std::string_view header, std::string_view name) {
  const auto colon = header.find(':');
  if (colon == std::string_view::npos || colon != name.size()) return false;
  for (std::size_t i = 0; i < colon; ++i) {
    if ((header[i] | 0x20) != (name[i] | 0x20)) return false;
  }
  return true;
}

// One exchange's state across its hops.
struct Exchange {
  const HttpRequest& req;
  const HttpBodySink& sink;
  std::string where;
  ContextPtr outer;  // the caller's
  ContextPtr inner;  // the caller's with the time limit
  LiveRequest live;

  // Handles to close on another thread: under Wine, closing a request waits for the operation under
  // way, which must not hold up an exchange whose context has ended.
  std::vector<HINTERNET> abandoned;

  // The error of a failed call: the context's end, the time limit, or WinHTTP's reason.
  Error failure(DWORD code) const {
    if (outer->done()) return Error::wrap(where, contextError(*outer));
    if (inner->done() || code == ERROR_WINHTTP_TIMEOUT) {
      return Error(fmt::format("{}: Operation timed out after {} milliseconds", where, req.timeout.count()),
                   ErrorKind::timeout);
    }
    return Error(fmt::format("{}: {}", where, errorText(code)));
  }
};

Result<HttpAnswer> run(Exchange& x) {
  const HttpRequest& req = x.req;
  const std::wstring agent = utf8ToWide(req.userAgent);
  const wchar_t* agentArg = agent.empty() ? nullptr : agent.c_str();
  // The system's proxy settings (automatic detection included); older systems lack that kind.
  Handle session(WinHttpOpen(agentArg, WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, WINHTTP_NO_PROXY_NAME,
                             WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC));
  if (!session) {
    session.reset(WinHttpOpen(agentArg, WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                              WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC));
  }
  if (!session ||
      WinHttpSetStatusCallback(session.get(), onStatus,
                               WINHTTP_CALLBACK_FLAG_ALL_COMPLETIONS | WINHTTP_CALLBACK_FLAG_HANDLES,
                               0) == WINHTTP_INVALID_STATUS_CALLBACK) {
    return fail(x.where + ": cannot start an HTTP transfer");
  }

  // Plain http redirects are allowed only for a plain http request; never from https down to http.
  const auto first = splitUrl(req.url);
  const bool plainHTTP = !req.httpsOnly && first && first->scheme == "http";
  if (!first) return fail(fmt::format("{}: URL using bad/illegal format or missing URL", x.where));
  if (first->scheme != "https" && !plainHTTP) {
    return fail(fmt::format("{}: Protocol {} not supported or disabled", x.where, quote(first->scheme)));
  }

  std::string url = req.url;
  std::string method = req.method.empty() ? std::string("GET") : req.method;
  std::optional<std::string_view> body = req.body;
  std::vector<std::string> headers = req.headers;
  const auto deadline = x.inner->deadline();
  for (int redirects = 0;; ++redirects) {
    const std::wstring wurl = utf8ToWide(url);
    URL_COMPONENTS parts{};
    parts.dwStructSize = sizeof(parts);
    parts.dwHostNameLength = static_cast<DWORD>(-1);
    parts.dwUrlPathLength = static_cast<DWORD>(-1);
    parts.dwExtraInfoLength = static_cast<DWORD>(-1);
    if (!WinHttpCrackUrl(wurl.c_str(), static_cast<DWORD>(wurl.size()), 0, &parts)) {
      return fail(x.failure(GetLastError()));
    }
    const std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
    std::wstring target(parts.lpszUrlPath, parts.dwUrlPathLength);
    // The query only: a fragment is never sent.
    std::wstring extra(parts.lpszExtraInfo, parts.dwExtraInfoLength);
    if (auto hash = extra.find(L'#'); hash != std::wstring::npos) extra.resize(hash);
    target += extra;
    if (target.empty()) target = L"/";

    if (deadline) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Context::Clock::now());
      // Each blocking step ends by the deadline even where closing the handle would not wake it.
      const int ms = static_cast<int>(std::max<std::int64_t>(1, left.count()));
      WinHttpSetTimeouts(session.get(), ms, ms, ms, ms);
    } else {
      WinHttpSetTimeouts(session.get(), 0, 0, 0, 0);
    }
    Handle connection(WinHttpConnect(session.get(), host.c_str(), parts.nPort, 0));
    if (!connection) return fail(x.failure(GetLastError()));
    const bool secure = parts.nScheme == INTERNET_SCHEME_HTTPS;
    HINTERNET request = WinHttpOpenRequest(connection.get(), utf8ToWide(method).c_str(), target.c_str(), nullptr,
                                           WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                           secure ? WINHTTP_FLAG_SECURE : 0);
    if (request == nullptr) return fail(x.failure(GetLastError()));
    Handle requestHandle(request);  // closed when the hop ends, however it ends
    auto state = std::make_shared<AsyncRequest>();
    if (body) state->body = std::string(*body);
    {
      MutexLock lock(state->mu);
      state->self = state;  // released by the handle's closing notice
    }
    auto* raw = state.get();
    if (!WinHttpSetOption(request, WINHTTP_OPTION_CONTEXT_VALUE, &raw, sizeof(raw))) {
      const DWORD code = GetLastError();
      MutexLock lock(state->mu);
      state->self.reset();  // no notice will name it
      return fail(x.failure(code));
    }
    if (!x.live.adopt(state)) return fail(Error::wrap(x.where, contextError(*x.outer)));

    DWORD never = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
    WinHttpSetOption(request, WINHTTP_OPTION_REDIRECT_POLICY, &never, sizeof(never));
    if (http::isLoopbackHost(wideToUtf8(host))) {
      WINHTTP_PROXY_INFO direct{};
      direct.dwAccessType = WINHTTP_ACCESS_TYPE_NO_PROXY;
      WinHttpSetOption(request, WINHTTP_OPTION_PROXY, &direct, sizeof(direct));
    }
    for (const std::string& h : headers) {
      const auto colon = h.find(':');
      const bool removal = colon != std::string::npos && h.find_first_not_of(" \t", colon + 1) == std::string::npos;
      const std::wstring line = utf8ToWide(removal ? h.substr(0, colon + 1) : h);
      // "Name:" removes a header WinHTTP would add; one it does not add is no error.
      WinHttpAddRequestHeaders(request, line.c_str(), static_cast<DWORD>(-1),
                               removal ? WINHTTP_ADDREQ_FLAG_REPLACE : WINHTTP_ADDREQ_FLAG_ADD | WINHTTP_ADDREQ_FLAG_REPLACE);
    }
    const DWORD bodySize = body ? static_cast<DWORD>(state->body.size()) : 0;
    LPVOID bodyData = body ? state->body.data() : WINHTTP_NO_REQUEST_DATA;
    if (!WinHttpSendRequest(request, WINHTTP_NO_ADDITIONAL_HEADERS, 0, bodyData, bodySize, bodySize, 0)) {
      return fail(x.failure(GetLastError()));
    }
    // On the context's end the wait returns at once; the handles are left to a closer thread.
    auto abandon = [&] {
      x.abandoned = {requestHandle.release(), connection.release(), session.release()};
      return fail(x.failure(0));
    };
    if (auto sent = await(*state); !sent) {
      return abandon();
    } else if (*sent != 0) {
      return fail(x.failure(*sent));
    }
    if (!WinHttpReceiveResponse(request, nullptr)) return fail(x.failure(GetLastError()));
    if (auto headers = await(*state); !headers) {
      return abandon();
    } else if (*headers != 0) {
      return fail(x.failure(*headers));
    }
    DWORD status = 0;
    DWORD size = sizeof(status);
    if (!WinHttpQueryHeaders(request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                             WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX)) {
      return fail(x.failure(GetLastError()));
    }

    HttpAnswer a;
    a.status = static_cast<long>(status);
    if (http::isRedirectStatus(a.status)) {
      std::optional<std::string> next;
      if (auto location = headerText(request, WINHTTP_QUERY_LOCATION)) next = http::resolveReference(url, *location);
      if (next && req.maxRedirects > 0) {
        if (redirects >= req.maxRedirects) {
          return fail(fmt::format("{}: Maximum ({}) redirects followed", x.where, req.maxRedirects));
        }
        const auto nextParts = splitUrl(*next);
        const std::string scheme = nextParts ? nextParts->scheme : std::string();
        if (scheme != "https" && !(plainHTTP && scheme == "http")) {
          return fail(fmt::format("{}: Protocol {} not supported or disabled", x.where, quote(scheme)));
        }
        // As browsers do: 303 always, and 301 and 302 after a POST, continue as a GET without body.
        if ((a.status == 303 && method != "HEAD") || ((a.status == 301 || a.status == 302) && method == "POST")) {
          method = "GET";
          body.reset();
        }
        // Credentials go to the host they were meant for only.
        const auto here = splitUrl(url);
        if (!here || !nextParts || here->host != nextParts->host) {
          std::erase_if(headers, [](const std::string& h) {
            return hasHeaderNamed(h, "Authorization") || hasHeaderNamed(h, "Cookie");
          });
        }
        url = std::move(*next);
        continue;
      }
      if (next) a.location = std::move(*next);
    }

    // The body: to the sink piece by piece, or kept up to the cap.
    for (;;) {
      // Ask what has arrived, then read just that: a read of more could wait for the rest of the
      // body inside the call, out of reach of the context.
      DWORD got = 0;
      if (!WinHttpQueryDataAvailable(request, nullptr)) return fail(x.failure(GetLastError()));
      if (auto ready = await(*state, &got); !ready) {
        return abandon();
      } else if (*ready != 0) {
        return fail(x.failure(*ready));
      }
      if (got == 0) break;
      if (!WinHttpReadData(request, state->buffer, std::min<DWORD>(got, sizeof(state->buffer)), nullptr)) {
        return fail(x.failure(GetLastError()));
      }
      if (auto read = await(*state, &got); !read) {
        return abandon();
      } else if (*read != 0) {
        return fail(x.failure(*read));
      }
      if (got == 0) break;
      const std::string_view piece(state->buffer, got);
      if (x.sink) {
        if (!x.sink(a.status, piece)) {
          a.cut = true;
          break;
        }
        continue;
      }
      const std::size_t room = req.maxBody - a.body.size();
      if (piece.size() > room) {
        a.body.append(piece.substr(0, room));
        a.cut = true;
        break;
      }
      a.body.append(piece);
    }
    return a;
  }
}

}  // namespace

Result<HttpAnswer> httpExchange(const ContextPtr& ctx, const HttpRequest& req, const HttpBodySink& sink) {
  Exchange x{req, sink, http::exchangeLabel(req.method, req.url), ctx, nullptr, {}, {}};
  if (auto bad = http::invalidHeader(x.where, req.headers)) return fail(std::move(*bad));
  // WinHTTP trusts the system's certificate store only; it has no way to add a PEM file of
  // authorities to one request. Refused rather than ignored, so nothing is trusted by surprise.
  if (!req.caFile.empty()) {
    return fail(x.where + ": extra trusted authorities (a CA file) are not supported here; add them to the "
                "Windows certificate store");
  }
  if (ctx->done()) return fail(Error::wrap(x.where, contextError(*ctx)));
  x.inner = req.timeout.count() > 0 ? Context::withTimeout(ctx, req.timeout) : Context::withCancel(ctx);
  const Context::CallbackId stop = x.inner->onCancel([&x] { x.live.end(); });
  auto answer = run(x);
  x.inner->removeOnCancel(stop);
  if (!x.abandoned.empty()) {
    std::thread([handles = std::move(x.abandoned)] {
      for (HINTERNET h : handles) WinHttpCloseHandle(h);
    }).detach();
  }
  x.inner->cancel();
  return answer;
}

}  // namespace orva::platform
