// The HTTP/1.1 server: connections are accepted on a shared I/O runtime and served by
// the server's own event loops (one per CPU), which read request heads asynchronously
// and run each request's handler in place as a plain blocking function, reading the
// body and writing the answer through blocking calls that stream with back-pressure; a
// loop held by a blocking handler gets another thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "http/request.h"
#include "http/writer.h"

namespace boost::asio {
class io_context;
namespace ssl {
class context;
}
}  // namespace boost::asio

namespace brindel::http {

// An io_context served by a few threads, shared by every network user of the process
// (the HTTP server accepts on it). It must outlive every Server made on it. Work posted
// to it must not block. Its threads log as the owner of the code that made it
// (base/logowner.h).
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

// Looks at the connections of running handlers for clients that went (http/watchdog.h).
class Watchdog;
// A watchdog of its own, with its thread: the program's runtime keeps one for its servers,
// and stops it as it goes.
std::shared_ptr<Watchdog> newWatchdog();

struct ServerOptions {
  base::Duration readHeaderTimeout = std::chrono::seconds(15);
  // How long a kept-alive connection waits for its next request, and how long a request
  // body may send nothing before its read fails (kind Deadline) and the request ends.
  base::Duration idleTimeout = std::chrono::seconds(120);
  size_t maxHeaderBytes = 1 << 20;
  // The parent of every request's context.
  base::Context baseContext;
  // The server's own error lines (a client that sent garbage, a handler that crashed);
  // called from I/O and handler threads, several at once.
  std::function<void(std::string_view)> errorLog;
  // A thread added to a loop held by blocking handlers ends after this long idle: the
  // thread count is back to one per loop within seconds of a burst's end.
  base::Duration handlerIdleRetire = std::chrono::seconds(5);
  // Where the connections of running handlers are looked at; none: the process's own.
  std::shared_ptr<Watchdog> watchdog;
};

// Threads and their hand-offs are described in docs/http-threads.md. The handler runs on
// a thread of one of the server's loops, many at once; the other calls may come from any
// thread. A kept-alive connection waits on its loop up to idleTimeout for its next
// request. A client that closes its side while its handler runs ends the request's
// context within about a tenth of a second.
class Server {
 public:
  Server(IoRuntime& io, Handler h, ServerOptions opt = {});
  // Shuts down at once when still serving, then waits (up to a few seconds) for the
  // connections to go and ends the server's loops.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds "host:port" (":7575" every address, "127.0.0.1:0" a free port) and starts accepting.
  // With a TLS context, connections are served over TLS. May be called for several addresses.
  Result<void> listen(std::string_view addr, std::shared_ptr<boost::asio::ssl::context> tls = nullptr);
  // Serves a stream socket that is already connected (one end of a socketpair, say) as an
  // accepted plain connection; the server owns the descriptor from the call on, also when
  // it refuses it (shutting down, or not a socket).
  Result<void> serveConnected(int fd);

  // The bound address of the first listener ("127.0.0.1:43215"), and its port.
  std::string addr() const;
  uint16_t port() const;

  // Blocks until shutdown; then returns the error of kind Closed "http: Server closed".
  Result<void> serve();
  // listen and serve; returns the listening error at once when binding fails.
  Result<void> listenAndServe(std::string_view addr);

  // Stops accepting, runs the functions registered for shutdown (on the calling thread),
  // closes idle connections and waits up to the limit for active requests to end; then
  // cuts what remains and answers an error of kind Deadline. Called from one of the
  // server's handlers, it waits for that handler too.
  Result<void> shutdown(base::Duration limit);
  void registerOnShutdown(std::function<void()> fn);

  size_t activeRequests() const;
  size_t openConnections() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> im_;
};

}  // namespace brindel::http
