// A small HTTP/1.1 client for tracker announces over the streams of a Net: plain or
// TLS connections made by a replaceable dialler, pooled per host, each exchange bounded
// by the client's time-out and the caller's context.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "kelvo/async.h"
#include "kelvo/netx.h"

namespace kelvo::httpclient {

// Gives a connected stream to "host:port" over "tcp".
using DialFunc = std::function<Awaitable<Result<netx::StreamPtr>>(Context ctx, std::string network,
                                                                    std::string address)>;

struct Response {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> header;
  int64_t contentLength = -1;  // -1 when the answer announced none
  std::string body;
  bool bodyRead = false;   // false when the announced length was over the limit
  bool truncated = false;  // the body went on past the limit
  // The first value of a header, matched without regard to case.
  std::string headerValue(std::string_view name) const;
};

// The error of an exchange: "Get \"http://host/path\": cause" (the address shown
// without its query).
class ClientError : public ErrorBase {
 public:
  ClientError(std::string op, std::string url, Error cause, bool timeout)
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

class Conn;

// The shared pool of connections. Safe for concurrent use.
class Transport {
 public:
  Transport(DialFunc dial, bool insecureSkipVerify);
  ~Transport();
  void closeIdleConnections();

  // For the client.
  Awaitable<Result<std::unique_ptr<Conn>>> connect(Context ctx, const std::string& scheme, const std::string& host,
                                                   const std::string& hostport, bool& reused);
  void putIdle(std::unique_ptr<Conn> c);

 private:
  struct TLS;
  DialFunc dial_;
  std::unique_ptr<TLS> tls_;
  std::mutex mu_;
  std::map<std::string, std::vector<std::unique_ptr<Conn>>> idle_;
};

class Client {
 public:
  Client(std::shared_ptr<Transport> t, Duration timeout) : t_(std::move(t)), timeout_(timeout) {}
  // GET with the given headers; follows up to 10 redirects. The body is read up to
  // bodyLimit bytes; an announced length above it leaves the body unread.
  Awaitable<Result<Response>> get(Context ctx, std::string url,
                                  std::vector<std::pair<std::string, std::string>> headers, int64_t bodyLimit);

 private:
  Awaitable<Result<Response>> once(Context ctx, Context xctx, const std::string& url,
                                   const std::vector<std::pair<std::string, std::string>>& headers,
                                   int64_t bodyLimit, bool& timedOut, bool& inBody);
  std::shared_ptr<Transport> t_;
  Duration timeout_;
};

}  // namespace kelvo::httpclient
