// The server's internals shared by its files: the state its connections reach
// (Server::Impl), a connection and its state machine (Conn), and the body and answer
// of the request it serves (ConnBody, ConnWriter). Internal to src/http.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "base/spread.h"
#include "http/connio.h"
#include "http/pool.h"
#include "http/server.h"

namespace brindel::http {

namespace srvio {
// Body bytes a writer holds before the answer's head is sent (a small answer goes out
// whole, with its Content-Length) and before a streamed answer is written out.
constexpr size_t kWriteBuffer = 32 * 1024;
// Body bytes left unread by a handler that are read and dropped to keep the connection.
constexpr size_t kPostHandlerDrain = 256 * 1024;
}  // namespace srvio

class Conn;

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  Impl(IoRuntime& io, Handler h, ServerOptions o)
      : io(io), handler(std::move(h)), opt(std::move(o)),
        pool(std::make_unique<HandlerPool>(HandlerPool::Options{.idleRetire = opt.handlerIdleRetire})) {}

  IoRuntime& io;
  Handler handler;
  ServerOptions opt;
  // The loops the connections run on; let go by ~Server once no connection is left.
  std::unique_ptr<HandlerPool> pool;
  // Conn objects alive, guarded by mu: the pool's loops must outlive every one.
  size_t live = 0;

  mutable std::mutex mu;
  std::condition_variable cv;
  struct Listener {
    std::shared_ptr<boost::asio::ip::tcp::acceptor> acc;
    std::shared_ptr<boost::asio::ssl::context> tls;
    std::string addr;
    uint16_t port = 0;
  };
  std::vector<Listener> listeners;
  std::unordered_map<Conn*, std::weak_ptr<Conn>> conns;
  // Requests running: counted without the lock, each thread in a line of its own, so that a
  // request writes no line the other loops' requests write; the shutdown alone sums the
  // lines and waits for 0 (woken once closing is set). A request counted out on another
  // thread than it was counted in on leaves one line below zero and the sum right.
  base::SpreadSum<int64_t, 16> active;
  // Read by every request, written once: a line of its own.
  alignas(64) std::atomic<bool> closing{false};
  bool shutDown = false;
  std::vector<std::function<void()>> onShutdown;

  void accept(std::shared_ptr<boost::asio::ip::tcp::acceptor> acc, std::shared_ptr<boost::asio::ssl::context> tls);
  // Serves a connected socket (on the strand of one of the pool's loops): makes it
  // non-blocking, makes its Conn, enters it in conns and starts it.
  void serve(boost::asio::ip::tcp::socket s, std::shared_ptr<boost::asio::ssl::context> tls);
  // The socket of descriptor fd on a strand of the next loop (fd closed when it cannot join).
  base::Result<boost::asio::ip::tcp::socket> onLoop(const boost::asio::ip::tcp& protocol, int fd);
  void logError(std::string_view s) {
    if (opt.errorLog) opt.errorLog(s);
  }
  // Counts a request in, unless the server is shutting down. Counted before closing is
  // read: either the shutdown sees the count or the request sees closing.
  bool requestStarted() {
    active.add(1);
    if (!closing.load()) return true;
    requestEnded();
    return false;
  }
  // Only a shutdown waits for the count: the lock and the wake are taken once it has begun.
  void requestEnded() {
    active.add(-1);
    if (!closing.load()) return;
    std::lock_guard lk(mu);
    cv.notify_all();
  }
  size_t activeRequests() const { return size_t(std::max<int64_t>(active.load(), 0)); }
  void forget(Conn* c) {
    std::lock_guard lk(mu);
    conns.erase(c);
    if (closing.load()) cv.notify_all();
  }
};

class ConnWriter;

// One accepted connection, on a strand of one of the pool's loops: the strand reads
// request heads (and runs the TLS handshake) asynchronously, then runs each request's
// handler in place (serve), blocking that loop thread while the handler blocks.
class Conn : public std::enable_shared_from_this<Conn> {
 public:
  Conn(std::shared_ptr<Server::Impl> srv, boost::asio::ip::tcp::socket sock,
       std::shared_ptr<boost::asio::ssl::context> tls);
  ~Conn();

  void start();

  // From any thread: closes the connection when it waits for a request.
  void closeIfIdle();

  // From any thread: cuts the connection under a running handler.
  void kill();
  // From any thread: closes the connection whatever it does.
  void closeNow();

 private:
  friend class ConnWriter;
  friend class ConnBody;

  // --- on the connection's strand ---

  void readRequest(bool fresh);
  // The idle limit of a plain connection waiting for its next request: one timer that is
  // moved on only when it fires early (a wait since then), not re-armed at every wait.
  void armIdle(base::MonoTime due);
  void readHeader();
  void readMoreHeader();
  void dispatchRequest();
  // Runs the request whose head was read, then any that already follow it, and waits
  // for the next one or closes.
  void serve();
  void newParser();

  // --- TLS, on the strand: the handshake and the request headers through the session ---

  void armTimer(base::Duration d);
  void disarmTimer();
  // Waits for what the session asked for, then goes on with cont.
  template <class Cont>
  void tlsWait(int sslErr, Cont cont);
  void tlsHandshake();
  void tlsReadHeader();

  // Feeds the buffered bytes to the parser: 0 once the head is complete, -1 while it
  // needs more, or the status to refuse it with (431 for a head or field over the limits,
  // 400 for one that does not parse). Used by whichever thread drives the connection.
  int parseHead();
  void refuse(int status);
  void close();

  // After the last request served: wait for the next request, or close.
  void handlerDone(bool keepAlive);

  // Ends the sending side and reads what the client still sends for a moment before
  // closing, so that the answer is not lost to a reset when a body was left unread.
  void lingerClose();
  void discard();

  // --- the request, with blocking calls ---

  bool runRequest();
  Result<size_t> readBody(char* p, size_t n);
  void bodyComplete() {
    if (bodyDone_) return;
    bodyDone_ = true;
    if (buffer_.size() == 0 && !io_.pending()) watchable_ = true;
  }

 public:
  // Called by the watchdog when the client closed its side while the handler runs.
  void peerClosed();
  bool watchable() const { return watchable_; }
  int fd() const { return fd_; }

 private:
  std::shared_ptr<Server::Impl> srv_;
  boost::beast::tcp_stream stream_;
  int fd_;
  std::shared_ptr<boost::asio::ssl::context> tlsCtx_;
  SSL* ssl_;
  srvio::ConnIO io_;
  boost::asio::steady_timer timer_;
  uint64_t timerGen_ = 0;
  bool timedOut_ = false, timerArmed_ = false;
  boost::asio::steady_timer idleTimer_;
  base::MonoTime idleFrom_{};                 // when the current wait for a request began
  bool idleWaiting_ = false, idleArmed_ = false;
  std::string remote_;
  boost::beast::flat_buffer buffer_;
  std::optional<boost::beast::http::request_parser<boost::beast::http::buffer_body>> parser_;

  // strand state
  bool active_ = false, closed_ = false;
  std::atomic<bool> peerGone_{false};
  std::atomic<bool> watchable_{false};  // the handler runs with the whole request read
  bool watched_ = false;                 // entered in the watchdog (at the first request)

  // handler state
  bool bodyDone_ = false, expectContinue_ = false, sentContinue_ = false, respCommitted_ = false;

  // The connection's own child of the server's base context, parent of its requests'
  // contexts: a request links to it, not to the base context that every connection shares.
  base::Context connCtx_;
  base::CancelFunc connCancel_;

  std::mutex fdMu_;
  bool fdClosed_ = false;
  std::atomic<bool> killed_{false};
  std::optional<base::CancelFunc> cancelReq_;
  // The last request's context, kept for the next one while nothing but the connection could
  // see it end (base::Context::unseen): a request then makes and cancels no context.
  base::Context reqCtx_;
  base::CancelFunc reqCancel_;
};

// The request's body, read from the connection by the handler's thread.
class ConnBody final : public BodySource {
 public:
  explicit ConnBody(Conn& c) : c_(c) {}
  Result<size_t> read(char* buf, size_t n) override;

 private:
  Conn& c_;
};

// The writer of one answer on the connection, used by the handler's thread only.
class ConnWriter final : public ResponseWriter {
 public:
  ConnWriter(Conn& c, const Request& req);

  // After writeHeader, the headers as they were sent, copied at the first call: changes to
  // them are not sent.
  Headers& header() override {
    if (moved_) {
      h_ = sent_;
      moved_ = false;
    }
    return h_;
  }
  void writeHeader(int status) override;
  bool wroteHeader() const override { return wrote_; }
  Result<void> write(std::string_view data) override;
  Result<void> flush() override;
  Result<void> setWriteDeadline(std::optional<base::MonoTime> t) override {
    deadline_ = t;
    return {};
  }
  Result<void> sendFile(int fd, int64_t offset, int64_t len) override;

  // After the handler: sends what is left; true when the connection can serve another request.
  bool finish();

  bool committed() const { return committed_; }
  void markClose() { closeAfter_ = true; }
  // The handler crashed after its answer began: nothing more is sent, so that the client
  // sees a cut answer rather than a complete-looking one.
  void abandon() {
    broken_ = base::Error(base::ErrorKind::Canceled, "http: handler crashed");
    closeAfter_ = true;
  }
  void reset500();

 private:
  void frame(std::string& out, std::string_view data);
  void commit(bool final);
  // With more, the kernel holds the bytes for the next write's (ConnIO::writeAll).
  Result<void> io(iovec* v, int cnt, bool more = false);
  Result<void> sendOut(bool more = false);

  Conn& c_;
  const Request& req_;
  Headers h_, sent_;
  int status_ = 0;
  bool wrote_ = false, committed_ = false, bodyAllowed_ = true, chunked_ = false;
  bool moved_ = false;  // h_ went into sent_ and has not been asked for since
  bool isHead_ = false, http10_ = false, wantClose_ = false, closeAfter_ = false;
  int64_t declared_ = -1, written_ = 0;
  std::string body_, out_;
  std::optional<base::MonoTime> deadline_;
  std::optional<base::Error> broken_;
};

}  // namespace brindel::http
