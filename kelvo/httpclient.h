// A small HTTP/1.1 client over the streams of a Net, for tracker announces and web seeds:
// plain or TLS connections made by a replaceable dialler, pooled per host. get() reads a
// whole answer within the client's time-out; open() hands the answer's body to the caller
// to read as it arrives, bounded by the transport's limits and the caller's context.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "kelvo/async.h"
#include "kelvo/blocklist.h"
#include "kelvo/netx.h"

namespace kelvo::detail {

// Gives a connected stream to "host:port" over "tcp".
using HttpDialFunc = std::function<Awaitable<Result<StreamPtr>>(Context ctx, std::string network,
                                                                    std::string address)>;

// The engine's dialler: the host resolved through the Net's look-up within dnsTimeout (IPv4
// only; an address the blocklist holds is refused, "ip is blocked"), then the address dialled
// within dialTimeout (zero: bounded by the caller's context only). bl may be null; it and the
// Net must outlive the dialler.
HttpDialFunc resolvingDialer(std::shared_ptr<Net> nx, const Blocklist* bl, Duration dnsTimeout,
                         Duration dialTimeout = {});

using HttpHeader = std::vector<std::pair<std::string, std::string>>;
// The first value of a header, matched without regard to case; empty when there is none.
std::string headerValue(const HttpHeader& h, std::string_view name);

struct HttpResponse {
  int status = 0;
  HttpHeader header;
  int64_t contentLength = -1;  // -1 when the answer announced none
  std::string body;
  bool bodyRead = false;   // false when the announced length was over the limit
  bool truncated = false;  // the body went on past the limit
  std::string headerValue(std::string_view name) const { return kelvo::detail::headerValue(header, name); }
};

// The error of an exchange: "Get \"http://host/path\": cause" (the address shown
// without its query).
class HttpClientError : public ErrorBase {
 public:
  HttpClientError(std::string op, std::string url, Error cause, bool timeout)
      : op(std::move(op)), url(std::move(url)), err(std::move(cause)), timeout_(timeout) {}
  std::string text() const override { return op + " \"" + url + "\": " + err.message(); }
  std::string_view typeName() const override { return "*url.Error"; }
  const Error* unwrap() const override { return &err; }
  bool timeout() const override { return timeout_ || err.timeout(); }
  std::string op, url;
  Error err;

 private:
  bool timeout_;
};

class HttpConn;

struct HttpTransportOptions {
  // No certificate checks.
  bool insecureSkipVerify = false;
  // The TLS handshake of a new connection ("net/http: TLS handshake timeout"); zero: bounded
  // by the exchange only.
  Duration tlsHandshakeTimeout{};
  // For open(): from the request's write to the end of the answer's header ("net/http:
  // timeout awaiting response headers"); zero: none.
  Duration responseHeaderTimeout{};
};

// The shared pool of connections. Safe for concurrent use.
class HttpTransport {
 public:
  HttpTransport(HttpDialFunc dial, bool insecureSkipVerify);
  HttpTransport(HttpDialFunc dial, HttpTransportOptions opt);
  ~HttpTransport();
  void closeIdleConnections();
  const HttpTransportOptions& options() const { return opt_; }

  // For the client.
  Awaitable<Result<std::unique_ptr<HttpConn>>> connect(Context ctx, const std::string& scheme, const std::string& host,
                                                   const std::string& hostport, bool& reused);
  void putIdle(std::unique_ptr<HttpConn> c);

 private:
  struct TLS;
  HttpDialFunc dial_;
  HttpTransportOptions opt_;
  // Made at the first https connection: loading the system's certificates is most of what
  // opening a session costs, and many sessions never ask an https tracker.
  std::once_flag tlsOnce_;
  std::unique_ptr<TLS> tls_;
  std::mutex mu_;
  std::map<std::string, std::vector<std::unique_ptr<HttpConn>>> idle_;
};

// The answer of HttpClient::open: status and header at once, the body read by the caller as it
// arrives, straight into the caller's buffer. One task at a time; the connection stays with
// the HttpBody until close() or its end, and the HttpBody may outlive its HttpClient.
class HttpBody {
 public:
  HttpBody();
  ~HttpBody();
  HttpBody(const HttpBody&) = delete;
  HttpBody& operator=(const HttpBody&) = delete;

  // Status, header and announced length; its body stays empty.
  HttpResponse head;

  // Reads up to buf.size() bytes of the body (buf not empty): the count, at least 1. At the
  // body's end Errc::Eof; a connection that ends before the announced length gives
  // Errc::UnexpectedEof, a context that ended (the caller's cancellation) its context error,
  // any other failure the socket's error.
  Awaitable<Result<size_t>> readSome(std::span<uint8_t> buf);
  // Ends the exchange: a body read to its end on a connection the server keeps open goes
  // back to the pool; any other connection is closed.
  void close();

 private:
  friend class HttpClient;
  struct State;
  std::unique_ptr<State> st_;
};

class HttpClient {
 public:
  HttpClient(std::shared_ptr<HttpTransport> t, Duration timeout) : t_(std::move(t)), timeout_(timeout) {}
  // GET with the given headers; follows up to 10 redirects. The body is read up to
  // bodyLimit bytes; an announced length above it leaves the body unread.
  Awaitable<Result<HttpResponse>> get(Context ctx, std::string url, HttpHeader headers, int64_t bodyLimit);
  // GET with the given headers (a Range among them) whose body the caller reads; follows up
  // to 10 redirects. Bounded by the dialler's and the transport's limits; the client's
  // time-out is not applied. The body's reads are bounded by ctx alone: a caller that limits
  // them cancels ctx. Failures are ClientErrors.
  Awaitable<Result<std::unique_ptr<HttpBody>>> open(Context ctx, std::string url, HttpHeader headers);

 private:
  Awaitable<Result<HttpResponse>> once(Context ctx, Context xctx, const std::string& url, const HttpHeader& headers,
                                   int64_t bodyLimit, bool& timedOut, bool& inBody);
  Awaitable<Result<std::unique_ptr<HttpBody>>> openOnce(Context ctx, const std::string& url, const HttpHeader& headers,
                                                    bool& timedOut);
  std::shared_ptr<HttpTransport> t_;
  Duration timeout_;
};

}  // namespace kelvo::detail
