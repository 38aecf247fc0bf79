/*
 * Performs HTTP/1.1 GET requests over streams from a dial function, with TLS for https, and keeps
 * finished connections for reuse. HttpClient::get collects a body up to a limit under one time-out
 * for the whole exchange, while HttpClient::open returns once the header is in and leaves the body
 * to be read piece by piece. Both take a connection from HttpTransport::connect, repeat a request
 * once if a pooled connection turns out dead, and pass the answer to redirectOf to learn whether
 * to go on. A connection goes back to the pool only when its body was read to the end. Contexts
 * interrupt network operations by closing the raw stream under them.
 */
#include "kelvo/httpclient.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <boost/asio/ssl.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "kelvo/resolver.h"
#include "kelvo/url.h"

namespace kelvo::detail {

namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;

// The OpenSSL context shared by a transport's https connections. It checks the certificate chain
// only; the match with the host name is added for each connection in connect.
struct HttpTransport::TLS {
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

// One connection, pooled or in use. Either plain or tls is set, and raw is the stream beneath it,
// kept so that it can be closed from a context's callback. buf holds bytes received but not yet
// parsed, so it must stay with the connection from one read to the next. Destroying the object
// closes the stream: dropping the unique_ptr is how the code below gets rid of a connection.
class HttpConn {
 public:
  std::string key;
  StreamPtr raw;
  std::unique_ptr<AsioStream> plain;
  std::unique_ptr<ssl::stream<AsioStream>> tls;
  beast::flat_buffer buf;

  // A pooled connection may be picked up by a task on another executor than the one it was made
  // on, so connect moves it over before use.
  void setExecutor(Executor ex) {
    if (tls) tls->next_layer().setExecutor(ex);
    if (plain) plain->setExecutor(ex);
  }
  void close() {
    if (raw) raw->close();
  }
  ~HttpConn() { close(); }
};

// Names match without regard to case and the first match wins. A missing header and an empty one
// both give an empty string.
std::string headerValue(const HttpHeader& header, std::string_view name) {
  for (auto& [k, v] : header) {
    if (k.size() == name.size() &&
        std::equal(k.begin(), k.end(), name.begin(), [](char a, char b) { return std::tolower(a) == std::tolower(b); })) {
      return v;
    }
  }
  return "";
}

HttpTransport::HttpTransport(HttpDialFunc dial, bool insecureSkipVerify)
    : HttpTransport(std::move(dial), HttpTransportOptions{.insecureSkipVerify = insecureSkipVerify}) {}

HttpTransport::HttpTransport(HttpDialFunc dial, HttpTransportOptions opt)
    : dial_(std::move(dial)), opt_(opt) {}

namespace httpclientimpl {

// Resolves, then dials, each step under its own time-out and both under ctx. The arguments are
// taken by value because the coroutine runs on after the dialer's call has returned.
Awaitable<Result<StreamPtr>> dialResolved(std::shared_ptr<Net> nx, const Blocklist* bl,
                                                Duration dnsTimeout, Duration dialTimeout, Context ctx,
                                                std::string network, std::string address) {
  auto r = co_await resolveHostPort(ctx, nx->lookupIPAddr, address, dnsTimeout, bl);
  if (!r) co_return fail(r.error());
  std::string resolved = r->ip.string() + ":" + std::to_string(r->port);
  // Without a positive dialTimeout only ctx bounds the dial.
  if (dialTimeout <= Duration::zero()) {
    co_return co_await asyncDial(*nx, ctx, network, resolved, asio::use_awaitable);
  }
  auto [dctx, cancel] = brindel::base::withTimeout(ctx, dialTimeout);
  auto s = co_await asyncDial(*nx, dctx, network, resolved, asio::use_awaitable);
  cancel();
  co_return s;
}

}  // namespace httpclientimpl

// The dialer shares ownership of nx but only borrows bl, which must outlive it and the dials it
// starts.
HttpDialFunc resolvingDialer(std::shared_ptr<Net> nx, const Blocklist* bl, Duration dnsTimeout,
                         Duration dialTimeout) {
  return [nx = std::move(nx), bl, dnsTimeout, dialTimeout](Context ctx, std::string network, std::string address) {
    return httpclientimpl::dialResolved(nx, bl, dnsTimeout, dialTimeout, std::move(ctx), std::move(network),
                                        std::move(address));
  };
}

HttpTransport::~HttpTransport() = default;

void HttpTransport::closeIdleConnections() {
  // The connections are moved out under the lock and closed after it is released, when this map is
  // destroyed. Those in use are not touched and may still come back to the pool later.
  std::map<std::string, std::vector<std::unique_ptr<HttpConn>>> idle;
  {
    std::lock_guard lk(mu_);
    idle.swap(idle_);
  }
}

void HttpTransport::putIdle(std::unique_ptr<HttpConn> c) {
  std::lock_guard lk(mu_);
  auto& v = idle_[c->key];
  // With four already held for the key, returning destroys c and thereby closes the fifth.
  if (v.size() >= 4) return;  // keep a few per host; the rest close
  v.push_back(std::move(c));
}

namespace httpclientimpl {

// Sorts OpenSSL's errors by their message text. s is read only for a failed certificate check, to
// add the reason OpenSSL recorded, and may be null.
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
  // Must follow the tests above: their http::error values belong to this same category and would
  // otherwise all read as a malformed response.
  if (ec.category() == http::make_error_code(http::error::bad_version).category()) {
    return "malformed HTTP response";
  }
  return ioErrorText(ec);
}

}  // namespace httpclientimpl

// Gives a pooled connection if there is one, else dials and, for https, completes the TLS
// handshake. A pooled connection is not probed, so the server may have closed it meanwhile; reused
// tells the caller that a failure may be due to that and is worth a second try.
Awaitable<Result<std::unique_ptr<HttpConn>>> HttpTransport::connect(Context ctx, const std::string& scheme,
                                                            const std::string& host, const std::string& hostport,
                                                            bool& reused) {
  auto ex = co_await asio::this_coro::executor;
  std::string key = scheme + "://" + hostport;
  {
    // The lock covers just the map access; it is released before the dial is awaited, so no
    // suspended task holds it.
    std::lock_guard lk(mu_);
    auto it = idle_.find(key);
    if (it != idle_.end() && !it->second.empty()) {
      // putIdle appends and this takes from the back, so the connection used last is reused first.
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
  auto c = std::make_unique<HttpConn>();
  c->key = key;
  c->raw = *s;
  if (scheme == "https") {
    // The context is built at the first https connection and then shared; call_once keeps
    // concurrent first connections from building it twice.
    std::call_once(tlsOnce_, [this] { tls_ = std::make_unique<TLS>(opt_.insecureSkipVerify); });
    c->tls = std::make_unique<ssl::stream<AsioStream>>(AsioStream(*s, ex), tls_->ctx);
    SSL* h = c->tls->native_handle();
    // The server name extension carries host names only, so it is left out for a literal IP
    // address.
    if (!IP::parse(host)) SSL_set_tlsext_host_name(h, host.c_str());
    if (!tls_->insecure) c->tls->set_verify_callback(ssl::host_name_verification(host));
    // The exchange's time-out, the caller's context and the handshake's own limit bound it.
    auto [hctx, cancel] = opt_.tlsHandshakeTimeout > Duration::zero()
                              ? brindel::base::withTimeout(ctx, opt_.tlsHandshakeTimeout)
                              : brindel::base::withCancel(ctx);
    // A weak pointer, so that the callback does not keep a dropped stream alive.
    std::weak_ptr<Stream> weak = c->raw;
    std::optional<brindel::base::DoneCallback> guard = hctx.onDone([weak] {
      if (auto st = weak.lock()) st->close();
    });
    auto [ec] = co_await c->tls->async_handshake(ssl::stream_base::client, useAwaitable);
    // Has to be read before cancel(), which ends hctx as well. hctx also ends with its parent ctx,
    // so the handshake's own limit is the cause only while ctx is still running.
    const bool limitPassed = hctx.done() && !ctx.done();
    // The callback goes before cancel(); otherwise cancelling hctx would close the stream that has
    // just finished its handshake.
    guard.reset();
    cancel();
    // An interrupted handshake fails with whatever error the closed stream gives, so the contexts
    // are asked first and the TLS text is used only when neither explains it.
    if (ec && ctx.done()) co_return fail(contextError(ctx));
    if (ec && limitPassed) co_return fail(makeTimeoutError("net/http: TLS handshake timeout"));
    if (ec) co_return fail(Error(httpclientimpl::tlsErrorText(ec, h)));
  } else {
    c->plain = std::make_unique<AsioStream>(*s, ex);
  }
  co_return std::move(c);
}

namespace httpclientimpl {

using Parser = http::response_parser<http::buffer_body>;

// The parts of a request that every try of it shares.
struct Target {
  // For host h under https without a port, host is "h" (for the certificate check), hostport is
  // "h:443" (for the dial and the pool key), and the Host header stays "h" as the URL has it.
  URL u;
  std::string host, hostport;
  http::request<http::empty_body> req;
};

Result<Target> target(const std::string& rawURL, const HttpHeader& headers) {
  auto u = parseURL(rawURL);
  if (!u) return fail(u.error());
  if (u->scheme != "http" && u->scheme != "https") {
    return fail(Error("unsupported protocol scheme \"" + u->scheme + "\""));
  }
  if (u->host.empty()) return fail(Error("no Host in request URL"));
  Target t;
  t.hostport = u->host;
  t.host = u->hostname();
  if (u->port().empty()) t.hostport = joinHostPort(t.host, u->scheme == "https" ? "443" : "80");
  t.req = http::request<http::empty_body>{http::verb::get, u->requestURI(), 11};
  t.req.set(http::field::host, u->host);
  // set replaces a field of the same name, so a caller's header overrides the Host set above, and
  // of two equal names the later one wins.
  for (auto& [k, v] : headers) t.req.set(k, v);
  t.u = std::move(*u);
  return t;
}

void limitParser(Parser& p) {
  // The parser's own body limit is lifted because exchange counts the bytes itself and HttpBody
  // hands them out without collecting them. Only the header stays bounded, at 65536 bytes.
  p.body_limit(boost::none);
  p.header_limit(64 * 1024);
}

// Writes the request and reads the answer's header into p; gotBytes tells whether any byte
// of an answer arrived (a pooled connection that the server had closed gives none).
template <class S>
Awaitable<Error> sendAndReadHeader(S& s, beast::flat_buffer& buf, const http::request<http::empty_body>& req,
                                   Parser& p, bool isTLS, bool& gotBytes) {
  auto [wec, wn] = co_await http::async_write(s, req, useAwaitable);
  (void)wn;
  if (wec) co_return Error(isTLS ? tlsErrorText(wec, nullptr) : "write: " + ioErrorText(wec));
  auto [hec, hn] = co_await http::async_read_header(s, buf, p, useAwaitable);
  (void)hn;
  // The parser may have consumed what arrived and left buf empty, hence both tests. This relies on
  // buf being empty when the request starts, which the places that pool a connection ensure.
  gotBytes = buf.size() > 0 || p.got_some();
  if (hec) co_return Error(readErrorText(hec));
  co_return Error();
}

Awaitable<Error> sendAndReadHeader(HttpConn& c, const http::request<http::empty_body>& req, Parser& p, bool& gotBytes) {
  if (c.tls) co_return co_await sendAndReadHeader(*c.tls, c.buf, req, p, true, gotBytes);
  co_return co_await sendAndReadHeader(*c.plain, c.buf, req, p, false, gotBytes);
}

// Needs a parser that has read the whole header. Repeated fields stay separate entries in the
// order they came, and contentLength keeps its default when the answer gives none.
HttpResponse headOf(const Parser& p) {
  HttpResponse r;
  auto& msg = p.get();
  r.status = static_cast<int>(msg.result_int());
  for (auto& f : msg) r.header.emplace_back(std::string(f.name_string()), std::string(f.value()));
  if (auto cl = p.content_length()) r.contentLength = static_cast<int64_t>(*cl);
  return r;
}

// The result of one request on one connection; keepAlive is set only after the body was read to
// its end.
struct Exchange {
  HttpResponse r;
  bool keepAlive = false;
  bool gotBytes = false;  // any byte of an answer arrived
};

// Sends the request and collects the answer, keeping at most limit bytes of body. inBody is set
// once body reading starts: it stops once from repeating the request and selects the time-out text
// in get.
template <class S>
Awaitable<Result<Exchange>> exchange(S& s, beast::flat_buffer& buf, const http::request<http::empty_body>& req,
                                     int64_t limit, bool& inBody, bool isTLS) {
  Exchange x;
  Parser p;
  limitParser(p);
  if (auto err = co_await sendAndReadHeader(s, buf, req, p, isTLS, x.gotBytes)) co_return fail(err);
  x.r = headOf(p);
  // A body announced as too long is not read at all: with limit 1000 and a Content-Length of 5000
  // the caller gets the head alone. bodyRead is not set, so the connection is not pooled.
  if (x.r.contentLength >= 0 && x.r.contentLength > limit) co_return std::move(x);
  inBody = true;
  x.r.bodyRead = true;
  auto& msg = p.get();
  char tmp[16384];
  while (!p.is_done()) {
    // The parser advances data and lowers size as it fills tmp, so both are set again for each
    // round. If size comes back as 16000, then 16384 - 16000 = 384 bytes arrived.
    msg.body().data = tmp;
    msg.body().size = sizeof tmp;
    auto [ec, n] = co_await http::async_read(s, buf, p, useAwaitable);
    (void)n;
    // need_buffer only says that tmp is full and the body goes on.
    if (ec == http::error::need_buffer) ec = {};
    size_t got = sizeof tmp - msg.body().size;
    x.r.body.append(tmp, got);
    // With limit 20000, a first full round leaves 16384 bytes and a second 32768, which is cut to
    // 20000 and marked truncated. A body of exactly limit bytes is not truncated.
    if (static_cast<int64_t>(x.r.body.size()) > limit) {
      x.r.body.resize(static_cast<size_t>(limit));
      x.r.truncated = true;
      co_return std::move(x);
    }
    if (ec) co_return fail(Error(readErrorText(ec)));
  }
  x.keepAlive = msg.keep_alive();
  co_return std::move(x);
}

// Resolves a redirect's Location against the address it came from.
std::string resolveLocation(const URL& base, const std::string& loc) {
  auto colon = loc.find(':');
  auto slash = loc.find('/');
  // A colon before any slash ends a scheme, so the location is already absolute; in "a/b:c" the
  // colon belongs to the path.
  if (colon != std::string::npos && (slash == std::string::npos || colon < slash)) return loc;
  if (loc.starts_with("//")) return base.scheme + ":" + loc;
  if (loc.starts_with("/")) return base.scheme + "://" + base.host + loc;
  // Keeps the base path up to its last slash: "/a/b" with location "c" gives "/a/c". A path
  // without a slash makes rfind return npos, and npos + 1 is 0, so dir is empty and becomes "/".
  std::string dir = base.path.substr(0, base.path.rfind('/') + 1);
  if (dir.empty()) dir = "/";
  return base.scheme + "://" + base.host + dir + loc;
}

// Where an answer sends the request next: none when it is no redirect; an error after 10.
Result<std::optional<std::string>> redirectOf(const HttpResponse& r, const std::string& url, int redirects,
                                              const std::string& shown) {
  bool redirect = r.status == 301 || r.status == 302 || r.status == 303 || r.status == 307 || r.status == 308;
  std::string loc = r.headerValue("Location");
  // A redirect status without a Location goes to the caller as an ordinary answer.
  if (!redirect || loc.empty()) return std::optional<std::string>();
  // redirects starts at 0, so 9 means that the tenth request has been answered; if that answer
  // redirects too, the chain ends here.
  if (redirects >= 9) {
    return fail(Error(std::make_shared<HttpClientError>("Get", shown, Error("stopped after 10 redirects"), false)));
  }
  auto base = parseURL(url);
  if (!base) return fail(base.error());
  return std::optional<std::string>(resolveLocation(*base, loc));
}

// Closes a connection's stream when a context ends: how an ended context interrupts the
// operation under way.
brindel::base::DoneCallback closeOnDone(const Context& ctx, const HttpConn& c) {
  std::weak_ptr<Stream> weak = c.raw;
  return ctx.onDone([weak] {
    if (auto s = weak.lock()) s->close();
  });
}

}  // namespace httpclientimpl

// Makes one request of get's chain. ctx is the caller's context and xctx the one derived from it
// with the client's time-out; comparing the two tells a time-out from a caller who gave up.
Awaitable<Result<HttpResponse>> HttpClient::once(Context ctx, Context xctx, const std::string& rawURL, const HttpHeader& headers,
                                         int64_t bodyLimit, bool& timedOut, bool& inBody) {
  using namespace httpclientimpl;
  auto t = target(rawURL, headers);
  if (!t) co_return fail(t.error());
  for (int attempt = 0; attempt < 2; ++attempt) {
    bool reused = false;
    auto c = co_await t_->connect(xctx, t->u.scheme, t->host, t->hostport, reused);
    if (!c) co_return fail(c.error());
    auto conn = std::move(*c);
    auto cb = closeOnDone(xctx, *conn);
    Result<Exchange> x;
    if (conn->tls) {
      x = co_await exchange(*conn->tls, conn->buf, t->req, bodyLimit, inBody, true);
    } else {
      x = co_await exchange(*conn->plain, conn->buf, t->req, bodyLimit, inBody, false);
    }
    // Asked before the result is used: closeOnDone may have closed the stream, so even a complete
    // answer is dropped and the connection is not pooled.
    if (xctx.done()) {
      timedOut = !ctx.done();
      co_return fail(x ? contextError(xctx) : x.error());
    }
    if (!x) {
      // A pooled connection the server had closed: try once more on a new one.
      if (reused && attempt == 0 && !inBody) continue;
      co_return fail(x.error());
    }
    if (x->keepAlive && x->r.bodyRead && !x->r.truncated) {
      // Leaves the pooled connection with an empty buffer, so that the next answer is parsed from
      // its own first byte.
      conn->buf.consume(conn->buf.size());
      t_->putIdle(std::move(conn));
    }
    co_return std::move(x->r);
  }
  co_return fail(Error("connection failed"));
}

Awaitable<Result<HttpResponse>> HttpClient::get(Context ctx, std::string url, HttpHeader headers, int64_t bodyLimit) {
  // Made once outside the loop, so the time-out covers the whole chain of redirects and not each
  // request anew.
  auto [xctx, cancel] = brindel::base::withTimeout(ctx, timeout_);
  std::string shown = withoutQuery(url);
  for (int redirects = 0;; ++redirects) {
    bool timedOut = false, inBody = false;
    auto r = co_await once(ctx, xctx, url, headers, bodyLimit, timedOut, inBody);
    if (!r) {
      cancel();
      Error cause = r.error();
      if (timedOut) {
        cause = makeTimeoutError(inBody ? "context deadline exceeded (Client.Timeout or context cancellation while reading body)"
                                       : "context deadline exceeded (Client.Timeout exceeded while awaiting headers)");
      } else if (ctx.done()) {
        cause = contextError(ctx);
      }
      co_return fail(Error(std::make_shared<HttpClientError>("Get", shown, cause, timedOut)));
    }
    auto next = httpclientimpl::redirectOf(*r, url, redirects, shown);
    // The context is cancelled only when no further request will use it; doing so before following
    // a redirect would end the next request at once.
    if (!next || !*next) cancel();
    if (!next) co_return fail(next.error());
    if (!*next) co_return std::move(r);
    url = std::move(**next);
    shown = withoutQuery(url);
  }
}

// A body delimited by its length (or by the connection's end) is read straight from the
// stream into the caller's buffer, after the bytes that came with the header; a chunked one
// goes through the parser.
struct HttpBody::State {
  std::shared_ptr<HttpTransport> transport;
  std::unique_ptr<HttpConn> conn;
  httpclientimpl::Parser parser;
  Context ctx;
  std::optional<brindel::base::DoneCallback> closeOnDone;
  bool chunked = false;
  int64_t remaining = -1;  // of a body read straight: bytes left; -1 until the connection ends
  bool keepAlive = false;
  bool ended = false;   // the whole body was read
  bool failed = false;  // a read failed: the connection is not reused
};

HttpBody::HttpBody() : st_(std::make_unique<State>()) {}
// A body dropped before its end thus closes its connection.
HttpBody::~HttpBody() { close(); }

namespace httpclientimpl {

Awaitable<std::tuple<boost::system::error_code, size_t>> readSomeFrom(HttpConn& c, std::span<uint8_t> b) {
  if (c.tls) co_return co_await c.tls->async_read_some(asio::buffer(b.data(), b.size()), useAwaitable);
  co_return co_await c.plain->async_read_some(asio::buffer(b.data(), b.size()), useAwaitable);
}

Awaitable<std::tuple<boost::system::error_code, size_t>> parseSomeFrom(HttpConn& c, Parser& p) {
  if (c.tls) co_return co_await http::async_read_some(*c.tls, c.buf, p, useAwaitable);
  co_return co_await http::async_read_some(*c.plain, c.buf, p, useAwaitable);
}

}  // namespace httpclientimpl

// Gives at least one byte or an error, with Errc::Eof for the regular end. buf must have room for
// a byte, because a read that yields nothing counts as a failure.
Awaitable<Result<size_t>> HttpBody::readSome(std::span<uint8_t> buf) {
  using namespace httpclientimpl;
  auto& st = *st_;
  if (st.ended) co_return fail(Errc::Eof);
  if (st.failed || !st.conn) co_return fail(Error("http: read on closed response body"));
  boost::system::error_code ec;
  size_t got = 0;
  if (!st.chunked) {
    if (st.remaining == 0) {
      st.ended = true;
      co_return fail(Errc::Eof);
    }
    size_t want = buf.size();
    // Never asks for more than the body still has: with 100 bytes left and room for 16384, want is
    // 100.
    if (st.remaining > 0) want = static_cast<size_t>(std::min<int64_t>(st.remaining, int64_t(want)));
    // Bytes that came with the header are earlier in the body than those in the stream, so they
    // are used up first.
    if (size_t held = st.conn->buf.size(); held > 0) {
      got = std::min(held, want);
      asio::buffer_copy(asio::buffer(buf.data(), got), st.conn->buf.data());
      st.conn->buf.consume(got);
    } else {
      std::tie(ec, got) = co_await readSomeFrom(*st.conn, buf.first(want));
    }
    if (st.remaining > 0) {
      st.remaining -= int64_t(got);
      // Set together with the last byte, so that close can pool the connection even if the caller
      // does not read again to see Eof.
      st.ended = st.remaining == 0;
    }
    if (got > 0) co_return got;
    // Without a length, the connection's end is the body's end. A stream closed by the ended
    // context can look the same, hence the last test. With a length, an early end falls through to
    // UnexpectedEof.
    if (st.remaining < 0 && (ec == asio::error::eof || ec == ssl::error::stream_truncated) && !st.ctx.done()) {
      st.ended = true;
      co_return fail(Errc::Eof);
    }
  } else {
    auto& body = st.parser.get().body();
    // One step may parse no more than a chunk's size line, so the loop goes on until body bytes,
    // an error or the end of the message appears.
    while (!st.parser.is_done()) {
      body.data = buf.data();
      body.size = buf.size();
      std::tie(ec, std::ignore) = co_await parseSomeFrom(*st.conn, st.parser);
      if (ec == http::error::need_buffer) ec = {};
      got = buf.size() - body.size;
      if (got > 0 || ec) break;
    }
    if (got > 0 && !ec) {
      st.ended = st.parser.is_done();
      co_return got;
    }
    if (!ec && st.parser.is_done()) {
      st.ended = true;
      co_return fail(Errc::Eof);
    }
    if (got > 0) {
      // The bytes before a failure are the caller's; the failure comes with the next read.
      st.failed = true;
      co_return got;
    }
  }
  st.failed = true;
  if (st.ctx.done()) co_return fail(contextError(st.ctx));
  if (!ec || ec == asio::error::eof || ec == http::error::partial_message || ec == ssl::error::stream_truncated) {
    co_return fail(Errc::UnexpectedEof);
  }
  co_return fail(Error(readErrorText(ec)));
}

void HttpBody::close() {
  auto& st = *st_;
  // Comes first, so that a later end of this body's context cannot close a connection that is back
  // in the pool and perhaps serving another request.
  st.closeOnDone.reset();
  if (!st.conn) return;
  auto conn = std::move(st.conn);
  // Bytes left in buf would be taken for the start of the next answer, so such a connection is not
  // pooled. One that fails any of these tests closes when conn goes out of scope.
  if (st.ended && st.keepAlive && !st.failed && conn->buf.size() == 0) st.transport->putIdle(std::move(conn));
}

// Sends one request and returns a body ready for reading. responseHeaderTimeout covers the request
// and the header only, and timedOut is set just for that limit, not for the caller's context.
Awaitable<Result<std::unique_ptr<HttpBody>>> HttpClient::openOnce(Context ctx, const std::string& rawURL,
                                                          const HttpHeader& headers, bool& timedOut) {
  using namespace httpclientimpl;
  auto t = target(rawURL, headers);
  if (!t) co_return fail(t.error());
  const Duration limit = t_->options().responseHeaderTimeout;
  for (int attempt = 0; attempt < 2; ++attempt) {
    bool reused = false;
    auto c = co_await t_->connect(ctx, t->u.scheme, t->host, t->hostport, reused);
    if (!c) co_return fail(c.error());
    auto body = std::make_unique<HttpBody>();
    auto& st = *body->st_;
    st.conn = std::move(*c);
    limitParser(st.parser);
    auto [hctx, cancel] =
        limit > Duration::zero() ? brindel::base::withTimeout(ctx, limit) : brindel::base::withCancel(ctx);
    std::optional<brindel::base::DoneCallback> guard = closeOnDone(hctx, *st.conn);
    bool gotBytes = false;
    Error err = co_await sendAndReadHeader(*st.conn, t->req, st.parser, gotBytes);
    const bool limitPassed = hctx.done() && !ctx.done();
    // As in connect, the callback is removed before cancel(), or the stream would be closed with
    // the body still unread.
    guard.reset();
    cancel();
    if (ctx.done()) co_return fail(contextError(ctx));
    if (limitPassed) {
      timedOut = true;
      co_return fail(makeTimeoutError("net/http: timeout awaiting response headers"));
    }
    if (err) {
      // A pooled connection the server had closed: try once more on a new one.
      if (reused && attempt == 0 && !gotBytes) continue;
      co_return fail(err);
    }
    body->head = headOf(st.parser);
    st.transport = t_;
    st.ctx = ctx;
    st.chunked = st.parser.chunked();
    st.keepAlive = st.parser.get().keep_alive();
    st.remaining = body->head.contentLength;
    st.ended = st.parser.is_done();  // an answer without a body
    // Registered on ctx and not on hctx: from here on only the caller's context interrupts the
    // body, however long it takes.
    st.closeOnDone = closeOnDone(ctx, *st.conn);
    co_return std::move(body);
  }
  co_return fail(Error("connection failed"));
}

Awaitable<Result<std::unique_ptr<HttpBody>>> HttpClient::open(Context ctx, std::string url, HttpHeader headers) {
  std::string shown = withoutQuery(url);
  for (int redirects = 0;; ++redirects) {
    bool timedOut = false;
    auto b = co_await openOnce(ctx, url, headers, timedOut);
    if (!b) co_return fail(Error(std::make_shared<HttpClientError>("Get", shown, b.error(), timedOut)));
    // When a redirect is followed, b is destroyed at the end of the round. Its connection is
    // pooled if the answer had no body, and closed otherwise, since the body was not read.
    auto next = httpclientimpl::redirectOf((*b)->head, url, redirects, shown);
    if (!next) co_return fail(next.error());
    if (!*next) co_return std::move(*b);
    url = std::move(**next);
    shown = withoutQuery(url);
  }
}

}  // namespace kelvo::detail
