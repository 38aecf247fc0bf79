// The HTTP/1.1 server: connections are accepted and request headers read
// asynchronously on a shared I/O runtime; each request's handler is a plain blocking
// function run on an elastic thread pool, reading the body and writing the answer
// through blocking calls that stream with back-pressure.
#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "http/headers.h"

namespace boost::asio {
class io_context;
namespace ssl {
class context;
}
}  // namespace boost::asio

namespace brindel::http {

using base::Result;

// Where a request's body comes from (the connection, or text for calls made in-process).
class BodySource {
 public:
  virtual ~BodySource() = default;
  // Up to n bytes; 0 at the end of the body.
  virtual Result<size_t> read(char* buf, size_t n) = 0;
};

class Request {
 public:
  std::string method;     // "GET"
  std::string target;     // as received: "/a%20b/c?x=1"
  std::string rawPath;    // the target's path, still escaped
  std::string path;       // the path with %-escapes decoded
  std::string rawQuery;   // after "?", without it
  int versionMajor = 1, versionMinor = 1;
  Headers headers;
  std::string remoteAddr;  // "127.0.0.1:54321", "[::1]:54321"
  bool tls = false;        // arrived over TLS, or marked so by a trusted proxy
  int64_t contentLength = 0;  // -1 when unknown (chunked)
  base::Context ctx;       // ends when the client goes away or the handler returns

  // A request for in-process use and tests.
  static Request make(std::string method, std::string target, std::string body = {});

  std::string_view header(std::string_view name) const { return headers.get(name); }

  // Query parameters (decoded), in their order.
  const std::vector<std::pair<std::string, std::string>>& queryPairs() const;
  // The first value of the parameter, or none.
  std::optional<std::string> query(std::string_view name) const;
  std::vector<std::string> queryValues(std::string_view name) const;

  // The text of a route wildcard `{name}` that matched, or empty text.
  std::string_view pathValue(std::string_view name) const;
  void setPathValue(std::string name, std::string value);
  std::string pattern;  // the route pattern that matched

  // The body, streamed.
  Result<size_t> read(char* buf, size_t n);
  // At most limit bytes of the body; more is an error of kind Invalid.
  Result<std::string> readAll(size_t limit);
  void setBody(std::unique_ptr<BodySource> b) { body_ = std::move(b); }

  // Values that layers attach for inner layers (the acting user, the profiler's record).
  void setValue(const std::string& key, std::any v) { values_[key] = std::move(v); }
  const std::any* value(const std::string& key) const;

 private:
  std::unique_ptr<BodySource> body_;
  std::vector<std::pair<std::string, std::string>> pathValues_;
  mutable std::optional<std::vector<std::pair<std::string, std::string>>> query_;
  std::map<std::string, std::any, std::less<>> values_;
};

// How a handler answers. Layers of the chain wrap it and reach the one they wrap
// through unwrap().
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  virtual Headers& header() = 0;
  // Sends the status (once; later calls are ignored). Headers changed afterwards are not sent.
  virtual void writeHeader(int status) = 0;
  virtual bool wroteHeader() const = 0;
  // Writes body bytes, waiting while the client is slow (no limit unless a write deadline is set).
  virtual Result<void> write(std::string_view data) = 0;
  // Sends what has been written so far to the client.
  virtual Result<void> flush() = 0;
  virtual bool flushable() const { return true; }
  // Each later write must end by this time (none: no limit).
  virtual Result<void> setWriteDeadline(std::optional<base::MonoTime> t);
  // Writes len bytes of the file from offset (sent straight from the file where it can).
  virtual Result<void> sendFile(int fd, int64_t offset, int64_t len);
  // The writer this one wraps, or none.
  virtual ResponseWriter* unwrap() { return nullptr; }
};

using Handler = std::function<void(ResponseWriter&, Request&)>;
using Middleware = std::function<Handler(Handler)>;

// Wraps h in the layers, the first one outermost.
Handler chain(std::vector<Middleware> layers, Handler h);

// Plain-text answer ("404 page not found").
void writeText(ResponseWriter& w, int status, std::string_view text);

// An io_context served by a few threads, shared by every network user of the process.
// It must outlive every Server made on it.
class IoRuntime {
 public:
  explicit IoRuntime(int threads = 2);
  ~IoRuntime();  // stops the context and joins its threads
  IoRuntime(const IoRuntime&) = delete;
  IoRuntime& operator=(const IoRuntime&) = delete;
  boost::asio::io_context& context();

 private:
  struct Impl;
  std::unique_ptr<Impl> im_;
};

struct ServerOptions {
  base::Duration readHeaderTimeout = std::chrono::seconds(15);
  base::Duration idleTimeout = std::chrono::seconds(120);
  size_t maxHeaderBytes = 1 << 20;
  // The parent of every request's context.
  base::Context baseContext;
  // The server's own error lines (a client that sent garbage, a handler that crashed).
  std::function<void(std::string_view)> errorLog;
  base::Duration handlerIdleRetire = std::chrono::seconds(30);
};

// Keep-alive connections: a handler's thread waits a few milliseconds for the next
// request on its connection and serves it at once; a connection that stays quiet goes
// back to the I/O threads, which wait up to idleTimeout for the next request. A client
// that closes its side while its handler runs ends the request's context within about
// a tenth of a second.
class Server {
 public:
  Server(IoRuntime& io, Handler h, ServerOptions opt = {});
  ~Server();  // shuts down at once when still serving
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds "host:port" (":7575" every address, "127.0.0.1:0" a free port) and starts accepting.
  // With a TLS context, connections are served over TLS. May be called for several addresses.
  Result<void> listen(std::string_view addr, std::shared_ptr<boost::asio::ssl::context> tls = nullptr);
  // The bound address of the first listener ("127.0.0.1:43215"), and its port.
  std::string addr() const;
  uint16_t port() const;

  // Blocks until shutdown; then returns the error of kind Closed "http: Server closed".
  Result<void> serve();
  // listen and serve; returns the listening error at once when binding fails.
  Result<void> listenAndServe(std::string_view addr);

  // Stops accepting, runs the functions registered for shutdown, closes idle connections
  // and waits up to the limit for active requests to end; then cuts what remains and
  // answers an error of kind Deadline.
  Result<void> shutdown(base::Duration limit);
  void registerOnShutdown(std::function<void()> fn);

  size_t activeRequests() const;
  size_t openConnections() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> im_;
};

}  // namespace brindel::http
