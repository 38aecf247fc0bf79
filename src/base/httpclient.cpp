#include "base/httpclient.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <mutex>
#include <optional>

#include "base/text.h"

namespace brindel::base {

namespace httpclient_detail {

struct Exchange {
  HttpResponse resp;
  size_t maxBody = 0;
  bool tooLong = false;
  bool cut = false;
  bool cutBody = false;
  bool discard = false;
  const std::function<Result<void>(const std::string&, int)>* dialCheck = nullptr;
  std::optional<Error> refused;  // the first connection the check refused
  const Context* ctx = nullptr;
  const std::function<size_t(char*, size_t)>* source = nullptr;
  // A streamed answer (HttpRequest::onHead and bodySink).
  CURL* handle = nullptr;
  const HttpRequest* req = nullptr;
  bool headTold = false;
  std::optional<Error> stopped;  // what a head or body callback ended the transfer with
};

bool streamed(const Exchange& ex) { return ex.req->onHead || ex.req->bodySink; }

// Gives the head of the answer to onHead, once.
bool tellHead(Exchange& ex) {
  if (ex.headTold) return true;
  ex.headTold = true;
  curl_easy_getinfo(ex.handle, CURLINFO_RESPONSE_CODE, &ex.resp.status);
  if (ex.resp.statusText.empty()) ex.resp.statusText = std::to_string(ex.resp.status);
  if (!ex.req->onHead) return true;
  if (auto ok = ex.req->onHead(ex.resp); !ok) {
    ex.stopped = ok.error();
    return false;
  }
  return true;
}

size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  size_t len = size * n;
  if (ex->discard) return len;
  if (streamed(*ex)) {
    if (!tellHead(*ex)) return 0;
    if (!ex->req->bodySink) return len;
    if (auto ok = ex->req->bodySink(std::string_view(data, len)); !ok) {
      ex->stopped = ok.error();
      return 0;  // ends the transfer
    }
    return len;
  }
  if (ex->resp.body.size() + len > ex->maxBody) {
    if (ex->cutBody) {
      ex->resp.body.append(data, ex->maxBody - ex->resp.body.size());
      ex->cut = true;
    } else {
      ex->tooLong = true;
    }
    return 0;  // ends the transfer
  }
  ex->resp.body.append(data, len);
  return len;
}

size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  size_t len = size * n;
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new status line (after a 100 Continue or a redirect): start over.
    ex->resp.headers.clear();
    auto sp = line.find(' ');
    ex->resp.statusText = sp == std::string_view::npos ? std::string() : std::string(trimSpace(line.substr(sp + 1)));
    return len;
  }
  auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    ex->resp.headers[toLower(trimSpace(line.substr(0, colon)))] = std::string(trimSpace(line.substr(colon + 1)));
  }
  return len;
}

size_t onSend(char* out, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  if (ex->ctx && ex->ctx->done()) return CURL_READFUNC_ABORT;
  return (*ex->source)(out, size * n);
}

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* ex = static_cast<Exchange*>(user);
  return ex->ctx && ex->ctx->done() ? 1 : 0;
}

curl_socket_t onOpenSocket(void* user, curlsocktype, curl_sockaddr* a) {
  auto* ex = static_cast<Exchange*>(user);
  char text[INET6_ADDRSTRLEN] = {};
  int port = 0;
  if (a->family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&a->addr);
    inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
    port = ntohs(in->sin_port);
  } else if (a->family == AF_INET6) {
    const auto* in = reinterpret_cast<const sockaddr_in6*>(&a->addr);
    inet_ntop(AF_INET6, &in->sin6_addr, text, sizeof text);
    port = ntohs(in->sin6_port);
  } else {
    if (!ex->refused) ex->refused = Error(ErrorKind::Denied, "not an IP address");
    return CURL_SOCKET_BAD;
  }
  if (auto ok = (*ex->dialCheck)(text, port); !ok) {
    if (!ex->refused) ex->refused = ok.error();
    return CURL_SOCKET_BAD;
  }
  return ::socket(a->family, a->socktype | SOCK_CLOEXEC, a->protocol);
}

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace httpclient_detail

Result<HttpResponse> httpDo(const HttpRequest& req) {
  using namespace httpclient_detail;
  globalInit();
  if (auto c = checkContext(req.ctx); !c) return fail(c.error());
  CURL* h = curl_easy_init();
  if (!h) return fail(ErrorKind::IO, "http client: no handle");
  Exchange ex;
  ex.handle = h;
  ex.req = &req;
  ex.maxBody = req.maxBody;
  ex.ctx = &req.ctx;
  ex.discard = req.discardBody;
  ex.cutBody = req.cutBody;
  curl_slist* hdrs = nullptr;
  for (const auto& l : req.headers) hdrs = curl_slist_append(hdrs, l.c_str());
  curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &ex);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &ex);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &ex);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_USERAGENT, "Brindel");
  if (hdrs) curl_easy_setopt(h, CURLOPT_HTTPHEADER, hdrs);
  if (req.dialCheck) {
    ex.dialCheck = &req.dialCheck;
    curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, onOpenSocket);
    curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, &ex);
  }
  if (req.noProxy) curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  if (req.connectTimeout > Duration::zero()) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(req.connectTimeout).count();
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, std::max<long>(1, static_cast<long>(ms)));
  }
  if (req.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (req.method != "GET") {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
  if (req.bodySource) {
    ex.source = &req.bodySource;
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_READFUNCTION, onSend);
    curl_easy_setopt(h, CURLOPT_READDATA, &ex);
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.bodyLength));
    // The whole body goes as it is produced, without waiting for a 100 Continue.
    hdrs = curl_slist_append(hdrs, "Expect:");
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, hdrs);
  } else if (!req.body.empty() || (req.method != "GET" && req.method != "HEAD")) {
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
  }
  // The tighter of the time limit and the context's deadline.
  auto limit = req.timeout;
  if (auto d = req.ctx.deadline()) {
    auto left = *d - std::chrono::steady_clock::now();
    if (left <= Duration::zero()) left = std::chrono::milliseconds(1);
    if (limit == Duration::zero() || left < limit) limit = left;
  }
  if (limit > Duration::zero()) {
    auto ms = std::max<long>(1, static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(limit).count()));
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, ms);
  }
  const std::string& shown = req.shownURL.empty() ? req.url : req.shownURL;
  CURLcode rc = curl_easy_perform(h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  // An answer without a body is told at its end.
  if (rc == CURLE_OK && streamed(ex)) tellHead(ex);
  curl_slist_free_all(hdrs);
  curl_easy_cleanup(h);
  if (ex.stopped) return fail(std::move(*ex.stopped));
  if (ex.cut && rc == CURLE_WRITE_ERROR) rc = CURLE_OK;
  if (ex.refused && rc != CURLE_OK) return fail(Error::wrap(shown, *ex.refused));
  if (ex.tooLong) return failf(ErrorKind::Invalid, "{}: the answer is longer than {} bytes", shown, req.maxBody);
  if (rc == CURLE_ABORTED_BY_CALLBACK || req.ctx.done()) {
    if (auto e = req.ctx.err()) return fail(Error::wrap(shown, *e));
    return failf(ErrorKind::Canceled, "{}: canceled", req.url);
  }
  if (rc == CURLE_OPERATION_TIMEDOUT) return failf(ErrorKind::Deadline, "{}: {}", shown, curl_easy_strerror(rc));
  if (rc != CURLE_OK) return failf(ErrorKind::IO, "{}: {}", shown, curl_easy_strerror(rc));
  ex.resp.status = status;
  if (ex.resp.statusText.empty()) ex.resp.statusText = std::to_string(status);
  return std::move(ex.resp);
}

Result<HttpResponse> httpGet(const std::string& url, Duration timeout, const Context& ctx) {
  HttpRequest r;
  r.url = url;
  r.timeout = timeout;
  r.ctx = ctx;
  return httpDo(r);
}

}  // namespace brindel::base
