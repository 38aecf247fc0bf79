#include "base/httpclient.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <openssl/x509.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cctype>
#include <cstddef>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <thread>
#include <utility>
#include <vector>

#include "base/processglobals.h"
#include "base/text.h"

namespace brindel::base {

namespace httpclient_detail {

// The sockets an exchange has open, shut down when its context ends: a wait of the transfer
// for an answer then ends at once instead of at curl's next progress call. Shared with the
// context's callback, which may run on another thread while the exchange ends.
struct OpenSockets {
  std::mutex mu;
  std::vector<curl_socket_t> fds;
  bool ended = false;
  void shutAll() {
    std::lock_guard lk(mu);
    ended = true;
    for (auto fd : fds) ::shutdown(fd, SHUT_RDWR);
  }
};

struct Exchange {
  std::shared_ptr<OpenSockets> sockets = std::make_shared<OpenSockets>();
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

// A socket for the exchange, kept in its list until curl closes it.
curl_socket_t openKept(Exchange& ex, const curl_sockaddr* a) {
  std::lock_guard lk(ex.sockets->mu);
  if (ex.sockets->ended) return CURL_SOCKET_BAD;
  curl_socket_t fd = ::socket(a->family, a->socktype | SOCK_CLOEXEC, a->protocol);
  if (fd != CURL_SOCKET_BAD) ex.sockets->fds.push_back(fd);
  return fd;
}

curl_socket_t onOpenSocket(void* user, curlsocktype, curl_sockaddr* a) {
  auto* ex = static_cast<Exchange*>(user);
  if (!ex->dialCheck) return openKept(*ex, a);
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
  if (!ex->trustedHost.empty() && ex->hopHost == ex->trustedHost) return openKept(*ex, a);
  if (auto ok = (*ex->dialCheck)(text, port); !ok) {
    if (!ex->refused) ex->refused = ok.error();
    return CURL_SOCKET_BAD;
  }
  return openKept(*ex, a);
}

int onCloseSocket(void* user, curl_socket_t fd) {
  auto* ex = static_cast<Exchange*>(user);
  std::lock_guard lk(ex->sockets->mu);
  std::erase(ex->sockets->fds, fd);
  return ::close(fd);
}

// The connections of an exchange whose caller carries them (HttpRequest::dial): the client
// connects to an abstract unix socket of the exchange's own (a random name, connections of
// this process only), and a thread of the exchange hands each connection it accepts there to
// the caller.
class Carrier {
 public:
  Carrier(const HttpRequest& req) : req_(req) {}
  ~Carrier() { stop(); }

  // The socket's abstract name (without its leading zero byte), for
  // CURLOPT_ABSTRACT_UNIX_SOCKET; an error when it cannot listen.
  Result<std::string> start() {
    std::random_device rd;
    name_ = "brindel-http-" + std::to_string(::getpid()) + "-" + std::to_string(rd()) + std::to_string(rd());
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::memcpy(sa.sun_path + 1, name_.data(), name_.size());
    const socklen_t len = socklen_t(offsetof(sockaddr_un, sun_path) + 1 + name_.size());
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&sa), len) != 0 || ::listen(listener_, 4) != 0)
      return fail(ErrorKind::IO, "http client: no socket for the caller's connections");
    if (::pipe2(wake_, O_CLOEXEC) != 0) return fail(ErrorKind::IO, "http client: no pipe");
    thread_ = std::thread([this] { acceptAll(); });
    return name_;
  }
  void stop() {
    if (thread_.joinable()) {
      (void)!::write(wake_[1], "x", 1);
      thread_.join();
    }
    for (int* fd : {&listener_, &wake_[0], &wake_[1]})
      if (*fd >= 0) ::close(std::exchange(*fd, -1));
  }
  // The first refusal of the caller's dial.
  std::optional<Error> refused() {
    std::lock_guard lk(mu_);
    return refused_;
  }

 private:
  void acceptAll() {
    for (;;) {
      pollfd p[2] = {{listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      if (::poll(p, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (p[1].revents) return;
      int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      // Only this process's own client is carried: another one that found the name is cut.
      ucred who{};
      socklen_t len = sizeof who;
      if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &who, &len) != 0 || who.pid != ::getpid()) {
        ::close(fd);
        continue;
      }
      if (auto ok = req_.dial(req_.connectTo, fd); !ok) {
        std::lock_guard lk(mu_);
        if (!refused_) refused_ = ok.error();
      }
    }
  }

  const HttpRequest& req_;
  std::string name_;
  int listener_ = -1;
  int wake_[2] = {-1, -1};
  std::thread thread_;
  std::mutex mu_;
  std::optional<Error> refused_;
};

// The error of a TLS peer the standard check refused: its chain (with OpenSSL's reason) or its
// name, as curl's own text (errbuf) tells them apart.
Error tlsRefusal(CURL* h, const char* errbuf, const std::string& shown, const std::string& host) {
  long verify = 0;
  curl_easy_getinfo(h, CURLINFO_SSL_VERIFYRESULT, &verify);
  if (std::string_view(errbuf).find("host name") != std::string_view::npos)
    return Error(ErrorKind::Denied, shown + ": the server's certificate is not for " + host);
  return Error(ErrorKind::Denied, shown + ": the server's certificate is not trusted: " +
                                      X509_verify_cert_error_string(verify));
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

}  // namespace httpclient_detail

Result<HttpResponse> httpDo(const HttpRequest& req) {
  using namespace httpclient_detail;
  startCurl();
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
  if (req.readBuffer > 0) curl_easy_setopt(h, CURLOPT_BUFFERSIZE, static_cast<long>(req.readBuffer));
  if (hdrs) curl_easy_setopt(h, CURLOPT_HTTPHEADER, hdrs);
  std::optional<Carrier> carrier;
  if (req.dial) {
    if (req.connectTo.empty()) {
      curl_easy_cleanup(h);
      curl_slist_free_all(hdrs);
      return fail(ErrorKind::Invalid, "http client: a carried connection needs an address");
    }
    auto name = carrier.emplace(req).start();
    if (!name) {
      curl_easy_cleanup(h);
      curl_slist_free_all(hdrs);
      return fail(name.error());
    }
    curl_easy_setopt(h, CURLOPT_ABSTRACT_UNIX_SOCKET, name->c_str());
  } else {
    if (req.dialCheck) {
      ex.dialCheck = &req.dialCheck;
      if (byHand) ex.trustedHost = toLower(req.trustedHost);
    }
    curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, onOpenSocket);
    curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, &ex);
    curl_easy_setopt(h, CURLOPT_CLOSESOCKETFUNCTION, onCloseSocket);
    curl_easy_setopt(h, CURLOPT_CLOSESOCKETDATA, &ex);
  }
  auto shut = req.ctx.onDone([sockets = ex.sockets] { sockets->shutAll(); });
  // A caller's own connections or address: never through a proxy.
  if (req.noProxy || !req.connectTo.empty()) curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  curl_slist* connectTo = nullptr;
  if (!req.connectTo.empty()) {
    // "::ip:port": every host and port of the URL goes to that address.
    connectTo = curl_slist_append(nullptr, ("::" + req.connectTo).c_str());
    curl_easy_setopt(h, CURLOPT_CONNECT_TO, connectTo);
  }
  curl_blob roots{};
  if (!req.rootPEM.empty()) {
    roots.data = const_cast<char*>(req.rootPEM.data());
    roots.len = req.rootPEM.size();
    roots.flags = CURL_BLOB_COPY;
    curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &roots);
    curl_easy_setopt(h, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
  } else if (!req.caFile.empty()) {
    curl_easy_setopt(h, CURLOPT_CAINFO, req.caFile.c_str());
  }
  if (req.tls12) curl_easy_setopt(h, CURLOPT_SSLVERSION, long(CURL_SSLVERSION_TLSv1_2));
  if (req.noReuse) curl_easy_setopt(h, CURLOPT_SSL_SESSIONID_CACHE, 0L);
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
  char errbuf[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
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
  std::optional<Error> refusedTLS;
  if (rc == CURLE_PEER_FAILED_VERIFICATION) refusedTLS = tlsRefusal(h, errbuf, shown, ex.hopHost);
  curl_slist_free_all(hdrs);
  curl_slist_free_all(connectTo);
  curl_easy_cleanup(h);
  if (carrier) {
    carrier->stop();
    if (auto r = carrier->refused(); r && rc != CURLE_OK) ex.refused = std::move(r);
  }
  if (ex.stopped) return fail(std::move(*ex.stopped));
  if (refusedTLS) return fail(std::move(*refusedTLS));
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
