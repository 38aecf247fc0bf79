#include "base/httpclient.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cctype>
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
  std::string trustedHost;       // lower-cased; connections for it skip the check
  std::string hopHost;           // lower-cased host of the address being fetched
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
  if (!ex->trustedHost.empty() && ex->hopHost == ex->trustedHost)
    return ::socket(a->family, a->socktype | SOCK_CLOEXEC, a->protocol);
  if (auto ok = (*ex->dialCheck)(text, port); !ok) {
    if (!ex->refused) ex->refused = ok.error();
    return CURL_SOCKET_BAD;
  }
  return ::socket(a->family, a->socktype | SOCK_CLOEXEC, a->protocol);
}

// The scheme a Location value names, lower-cased; empty for a relative reference.
std::string locationScheme(std::string_view loc) {
  size_t i = 0;
  while (i < loc.size() && (std::isalnum(static_cast<unsigned char>(loc[i])) || loc[i] == '+' || loc[i] == '-' ||
                            loc[i] == '.'))
    ++i;
  if (i == 0 || i >= loc.size() || loc[i] != ':' || !std::isalpha(static_cast<unsigned char>(loc[0]))) return "";
  return toLower(loc.substr(0, i));
}

// The lower-cased host of an address; empty when it does not read.
std::string hostOfURL(std::string_view url) {
  CURLU* u = curl_url();
  std::string host;
  char* h = nullptr;
  if (curl_url_set(u, CURLUPART_URL, std::string(url).c_str(), 0) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_HOST, &h, 0) == CURLUE_OK && h) {
    host = toLower(h);
    if (host.size() > 1 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  }
  curl_free(h);
  curl_url_cleanup(u);
  return host;
}

// The address a redirect answer leads to when it is to be followed by hand; none when the
// answer is returned as it stands (not a redirect, no target, another scheme).
std::optional<std::string> nextHop(CURL* h, const HttpResponse& resp) {
  if (resp.status < 300 || resp.status > 399) return std::nullopt;
  auto loc = resp.headers.find("location");
  if (loc == resp.headers.end() || loc->second.empty()) return std::nullopt;
  std::string scheme = locationScheme(loc->second);
  if (!scheme.empty() && scheme != "http" && scheme != "https") return std::nullopt;
  char* next = nullptr;
  if (curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &next) != CURLE_OK || !next) return std::nullopt;
  return std::string(next);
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
  const bool byHand = req.maxRedirects >= 0;
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, byHand ? 0L : 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  if (req.noReuse) {
    curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
  }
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
    if (byHand) ex.trustedHost = toLower(req.trustedHost);
    curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, onOpenSocket);
    curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, &ex);
  }
  if (req.noProxy) curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  if (!req.caFile.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, req.caFile.c_str());
  if (req.family != AddressFamily::Any)
    curl_easy_setopt(h, CURLOPT_IPRESOLVE, req.family == AddressFamily::IPv4 ? CURL_IPRESOLVE_V4 : CURL_IPRESOLVE_V6);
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
  ex.hopHost = hostOfURL(req.url);
  CURLcode rc = curl_easy_perform(h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  // Redirects followed by hand, each hop a new exchange on the same handle.
  for (int hops = 0; byHand && rc == CURLE_OK && !streamed(ex) && hops < req.maxRedirects; ++hops) {
    ex.resp.status = status;
    auto next = nextHop(h, ex.resp);
    if (!next) break;
    ex.resp = HttpResponse{};
    ex.hopHost = hostOfURL(*next);
    curl_easy_setopt(h, CURLOPT_URL, next->c_str());
    if (req.method != "GET" && req.method != "HEAD" && (status == 301 || status == 302 || status == 303)) {
      curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    }
    rc = curl_easy_perform(h);
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  }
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
    return failf(ErrorKind::Canceled, "{}: canceled", shown);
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
