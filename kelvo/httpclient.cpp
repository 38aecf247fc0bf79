#include "kelvo/httpclient.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <boost/asio/ssl.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "kelvo/url.h"

namespace kelvo::httpclient {

namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;

struct Transport::TLS {
  explicit TLS(bool insecure) : ctx(ssl::context::tls_client), insecure(insecure) {
    if (!insecure) {
      boost::system::error_code ec;
      ctx.set_default_verify_paths(ec);
      ctx.set_verify_mode(ssl::verify_peer);
    } else {
      ctx.set_verify_mode(ssl::verify_none);
    }
  }
  ssl::context ctx;
  bool insecure;
};

class Conn {
 public:
  std::string key;
  netx::StreamPtr raw;
  std::unique_ptr<netx::AsioStream> plain;
  std::unique_ptr<ssl::stream<netx::AsioStream>> tls;
  beast::flat_buffer buf;

  void setExecutor(Executor ex) {
    if (tls) tls->next_layer().setExecutor(ex);
    if (plain) plain->setExecutor(ex);
  }
  void close() {
    if (raw) raw->close();
  }
  ~Conn() { close(); }
};

std::string Response::headerValue(std::string_view name) const {
  for (auto& [k, v] : header) {
    if (k.size() == name.size() &&
        std::equal(k.begin(), k.end(), name.begin(), [](char a, char b) { return std::tolower(a) == std::tolower(b); })) {
      return v;
    }
  }
  return "";
}

Transport::Transport(DialFunc dial, bool insecureSkipVerify)
    : dial_(std::move(dial)), tls_(std::make_unique<TLS>(insecureSkipVerify)) {}

Transport::~Transport() = default;

void Transport::closeIdleConnections() {
  std::map<std::string, std::vector<std::unique_ptr<Conn>>> idle;
  {
    std::lock_guard lk(mu_);
    idle.swap(idle_);
  }
}

void Transport::putIdle(std::unique_ptr<Conn> c) {
  std::lock_guard lk(mu_);
  auto& v = idle_[c->key];
  if (v.size() >= 4) return;  // keep a few per host; the rest close
  v.push_back(std::move(c));
}

namespace httpclientimpl {

std::string tlsErrorText(const boost::system::error_code& ec, SSL* s) {
  std::string m = ec.message();
  if (m.find("wrong version number") != std::string::npos || m.find("packet length too long") != std::string::npos) {
    return "http: server gave HTTP response to HTTPS client";
  }
  if (m.find("certificate verify failed") != std::string::npos) {
    long v = s ? SSL_get_verify_result(s) : X509_V_OK;
    return std::string("tls: failed to verify certificate: x509: ") + X509_verify_cert_error_string(v);
  }
  if (m.find("handshake failure") != std::string::npos) return "remote error: tls: handshake failure";
  return "tls: " + m;
}

std::string readErrorText(const boost::system::error_code& ec) {
  if (ec == http::error::end_of_stream || ec == asio::error::eof) return "EOF";
  if (ec == http::error::partial_message || ec == ssl::error::stream_truncated) return "unexpected EOF";
  if (ec == http::error::bad_status) return "malformed HTTP status code";
  if (ec.category() == http::make_error_code(http::error::bad_version).category()) {
    return "malformed HTTP response";
  }
  return netx::ioErrorText(ec);
}

}  // namespace httpclientimpl

Awaitable<Result<std::unique_ptr<Conn>>> Transport::connect(Context ctx, const std::string& scheme,
                                                            const std::string& host, const std::string& hostport,
                                                            bool& reused) {
  auto ex = co_await asio::this_coro::executor;
  std::string key = scheme + "://" + hostport;
  {
    std::lock_guard lk(mu_);
    auto it = idle_.find(key);
    if (it != idle_.end() && !it->second.empty()) {
      auto c = std::move(it->second.back());
      it->second.pop_back();
      c->setExecutor(ex);
      reused = true;
      co_return std::move(c);
    }
  }
  reused = false;
  auto s = co_await dial_(ctx, "tcp", hostport);
  if (!s) co_return fail(s.error());
  auto c = std::make_unique<Conn>();
  c->key = key;
  c->raw = *s;
  if (scheme == "https") {
    c->tls = std::make_unique<ssl::stream<netx::AsioStream>>(netx::AsioStream(*s, ex), tls_->ctx);
    SSL* h = c->tls->native_handle();
    if (!netx::IP::parse(host)) SSL_set_tlsext_host_name(h, host.c_str());
    if (!tls_->insecure) c->tls->set_verify_callback(ssl::host_name_verification(host));
    // The exchange's time-out and the caller's context bound the handshake too.
    std::weak_ptr<netx::Stream> weak = c->raw;
    auto guard = ctx.onDone([weak] {
      if (auto st = weak.lock()) st->close();
    });
    auto [ec] = co_await c->tls->async_handshake(ssl::stream_base::client, useAwaitable);
    if (ec && ctx.done()) co_return fail(contextError(ctx));
    if (ec) co_return fail(newError(httpclientimpl::tlsErrorText(ec, h)));
  } else {
    c->plain = std::make_unique<netx::AsioStream>(*s, ex);
  }
  co_return std::move(c);
}

namespace httpclientimpl {

struct Exchange {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> header;
  int64_t contentLength = -1;
  std::string body;
  bool bodyRead = false, truncated = false, keepAlive = false;
  bool gotBytes = false;  // any byte of an answer arrived
};

template <class S>
Awaitable<Result<Exchange>> exchange(S& s, beast::flat_buffer& buf, const http::request<http::empty_body>& req,
                                     int64_t limit, bool& inBody, bool isTLS) {
  Exchange x;
  auto [wec, wn] = co_await http::async_write(s, req, useAwaitable);
  (void)wn;
  if (wec) co_return fail(newError(isTLS ? tlsErrorText(wec, nullptr) : "write: " + netx::ioErrorText(wec)));
  http::response_parser<http::buffer_body> p;
  p.body_limit(boost::none);
  p.header_limit(64 * 1024);
  auto [hec, hn] = co_await http::async_read_header(s, buf, p, useAwaitable);
  (void)hn;
  x.gotBytes = buf.size() > 0 || p.got_some();
  if (hec) co_return fail(newError(readErrorText(hec)));
  auto& msg = p.get();
  x.status = static_cast<int>(msg.result_int());
  for (auto& f : msg) x.header.emplace_back(std::string(f.name_string()), std::string(f.value()));
  if (auto cl = p.content_length()) x.contentLength = static_cast<int64_t>(*cl);
  if (x.contentLength >= 0 && x.contentLength > limit) co_return std::move(x);
  inBody = true;
  x.bodyRead = true;
  char tmp[16384];
  while (!p.is_done()) {
    msg.body().data = tmp;
    msg.body().size = sizeof tmp;
    auto [ec, n] = co_await http::async_read(s, buf, p, useAwaitable);
    (void)n;
    if (ec == http::error::need_buffer) ec = {};
    size_t got = sizeof tmp - msg.body().size;
    x.body.append(tmp, got);
    if (static_cast<int64_t>(x.body.size()) > limit) {
      x.body.resize(static_cast<size_t>(limit));
      x.truncated = true;
      co_return std::move(x);
    }
    if (ec) co_return fail(newError(readErrorText(ec)));
  }
  x.keepAlive = msg.keep_alive();
  co_return std::move(x);
}

// Resolves a redirect's Location against the address it came from.
std::string resolveLocation(const URL& base, const std::string& loc) {
  auto colon = loc.find(':');
  auto slash = loc.find('/');
  if (colon != std::string::npos && (slash == std::string::npos || colon < slash)) return loc;
  if (loc.starts_with("//")) return base.scheme + ":" + loc;
  if (loc.starts_with("/")) return base.scheme + "://" + base.host + loc;
  std::string dir = base.path.substr(0, base.path.rfind('/') + 1);
  if (dir.empty()) dir = "/";
  return base.scheme + "://" + base.host + dir + loc;
}

}  // namespace httpclientimpl

Awaitable<Result<Response>> Client::once(Context ctx, Context xctx, const std::string& rawURL,
                                         const std::vector<std::pair<std::string, std::string>>& headers,
                                         int64_t bodyLimit, bool& timedOut, bool& inBody) {
  using namespace httpclientimpl;
  auto u = parseURL(rawURL);
  if (!u) co_return fail(u.error());
  if (u->scheme != "http" && u->scheme != "https") {
    co_return fail(newError("unsupported protocol scheme \"" + u->scheme + "\""));
  }
  if (u->host.empty()) co_return fail(newError("no Host in request URL"));
  std::string hostport = u->host;
  std::string host = u->hostname();
  if (u->port().empty()) hostport = netx::joinHostPort(host, u->scheme == "https" ? "443" : "80");

  http::request<http::empty_body> req{http::verb::get, u->requestURI(), 11};
  req.set(http::field::host, u->host);
  for (auto& [k, v] : headers) req.set(k, v);

  for (int attempt = 0; attempt < 2; ++attempt) {
    bool reused = false;
    auto c = co_await t_->connect(xctx, u->scheme, host, hostport, reused);
    if (!c) co_return fail(c.error());
    auto conn = std::move(*c);
    // Closing the stream is how a context's end interrupts the exchange.
    std::weak_ptr<netx::Stream> weak = conn->raw;
    auto cb = xctx.onDone([weak] {
      if (auto s = weak.lock()) s->close();
    });
    Result<Exchange> x;
    if (conn->tls) {
      x = co_await exchange(*conn->tls, conn->buf, req, bodyLimit, inBody, true);
    } else {
      x = co_await exchange(*conn->plain, conn->buf, req, bodyLimit, inBody, false);
    }
    if (xctx.done()) {
      timedOut = !ctx.done();
      co_return fail(x ? contextError(xctx) : x.error());
    }
    if (!x) {
      // A pooled connection the server had closed: try once more on a new one.
      if (reused && attempt == 0 && !inBody) continue;
      co_return fail(x.error());
    }
    Response r;
    r.status = x->status;
    r.header = std::move(x->header);
    r.contentLength = x->contentLength;
    r.body = std::move(x->body);
    r.bodyRead = x->bodyRead;
    r.truncated = x->truncated;
    if (x->keepAlive && x->bodyRead && !x->truncated) {
      conn->buf.consume(conn->buf.size());
      t_->putIdle(std::move(conn));
    }
    co_return std::move(r);
  }
  co_return fail(newError("connection failed"));
}

Awaitable<Result<Response>> Client::get(Context ctx, std::string url,
                                        std::vector<std::pair<std::string, std::string>> headers, int64_t bodyLimit) {
  auto [xctx, cancel] = brindel::base::withTimeout(ctx, timeout_);
  std::string shown = withoutQuery(url);
  for (int redirects = 0;; ++redirects) {
    bool timedOut = false, inBody = false;
    auto r = co_await once(ctx, xctx, url, headers, bodyLimit, timedOut, inBody);
    if (!r) {
      cancel();
      Error cause = r.error();
      if (timedOut) {
        cause = newTimeoutError(inBody ? "context deadline exceeded (Client.Timeout or context cancellation while reading body)"
                                       : "context deadline exceeded (Client.Timeout exceeded while awaiting headers)");
      } else if (ctx.done()) {
        cause = contextError(ctx);
      }
      co_return fail(Error(std::make_shared<ClientError>("Get", shown, cause, timedOut)));
    }
    bool redirect = r->status == 301 || r->status == 302 || r->status == 303 || r->status == 307 || r->status == 308;
    std::string loc = r->headerValue("Location");
    if (!redirect || loc.empty()) {
      cancel();
      co_return std::move(r);
    }
    if (redirects >= 9) {
      cancel();
      co_return fail(Error(std::make_shared<ClientError>("Get", shown, newError("stopped after 10 redirects"), false)));
    }
    auto base = parseURL(url);
    if (!base) {
      cancel();
      co_return fail(base.error());
    }
    url = httpclientimpl::resolveLocation(*base, loc);
    shown = withoutQuery(url);
  }
}

}  // namespace kelvo::httpclient
