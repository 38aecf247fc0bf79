#include "http/server.h"

#include <poll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <thread>
#include <unordered_map>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "base/taskgroup.h"
#include "http/files.h"
#include "http/pool.h"

namespace brindel::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using base::Error;
using base::ErrorKind;
using base::fail;

// ---------------------------------------------------------------------------
// Request

namespace {
class TextBody final : public BodySource {
 public:
  explicit TextBody(std::string s) : s_(std::move(s)) {}
  Result<size_t> read(char* buf, size_t n) override {
    size_t k = std::min(n, s_.size() - pos_);
    std::memcpy(buf, s_.data() + pos_, k);
    pos_ += k;
    return k;
  }

 private:
  std::string s_;
  size_t pos_ = 0;
};

// Splits a request target into its escaped path and its query.
void splitTarget(std::string_view target, std::string& rawPath, std::string& rawQuery) {
  if (target.starts_with("http://") || target.starts_with("https://")) {
    size_t s = target.find("//") + 2;
    size_t p = target.find('/', s);
    target = p == std::string_view::npos ? std::string_view("/") : target.substr(p);
  }
  size_t q = target.find('?');
  if (q == std::string_view::npos) {
    rawPath.assign(target);
    rawQuery.clear();
  } else {
    rawPath.assign(target.substr(0, q));
    rawQuery.assign(target.substr(q + 1));
  }
}
}  // namespace

Request Request::make(std::string method, std::string target, std::string body) {
  Request r;
  r.method = std::move(method);
  r.target = std::move(target);
  splitTarget(r.target, r.rawPath, r.rawQuery);
  r.path = unescapePath(r.rawPath).value_or(r.rawPath);
  r.contentLength = int64_t(body.size());
  r.remoteAddr = "127.0.0.1:1234";
  r.setBody(std::make_unique<TextBody>(std::move(body)));
  return r;
}

const std::vector<std::pair<std::string, std::string>>& Request::queryPairs() const {
  if (!query_) query_ = parseQuery(rawQuery);
  return *query_;
}

std::optional<std::string> Request::query(std::string_view name) const {
  for (const auto& [k, v] : queryPairs())
    if (k == name) return v;
  return std::nullopt;
}

std::vector<std::string> Request::queryValues(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : queryPairs())
    if (k == name) out.push_back(v);
  return out;
}

std::string_view Request::pathValue(std::string_view name) const {
  for (const auto& [k, v] : pathValues_)
    if (k == name) return v;
  return {};
}

void Request::setPathValue(std::string name, std::string value) {
  for (auto& [k, v] : pathValues_)
    if (k == name) {
      v = std::move(value);
      return;
    }
  pathValues_.emplace_back(std::move(name), std::move(value));
}

Result<size_t> Request::read(char* buf, size_t n) {
  if (!body_ || n == 0) return size_t(0);
  return body_->read(buf, n);
}

Result<std::string> Request::readAll(size_t limit) {
  std::string out;
  char buf[16384];
  for (;;) {
    auto r = read(buf, sizeof buf);
    if (!r) return fail(r.error());
    if (*r == 0) return out;
    if (out.size() + *r > limit) return fail(ErrorKind::Invalid, "http: request body too large");
    out.append(buf, *r);
  }
}

const std::any* Request::value(const std::string& key) const {
  auto it = values_.find(key);
  return it == values_.end() ? nullptr : &it->second;
}

// ---------------------------------------------------------------------------
// ResponseWriter defaults

Result<void> ResponseWriter::setWriteDeadline(std::optional<base::MonoTime> t) {
  if (auto* in = unwrap()) return in->setWriteDeadline(t);
  return fail(ErrorKind::Unsupported, "http: write deadlines not supported");
}

Result<void> ResponseWriter::sendFile(int fd, int64_t offset, int64_t len) {
  std::string buf(std::min<int64_t>(len, 256 * 1024), '\0');
  while (len > 0) {
    ssize_t n = ::pread(fd, buf.data(), size_t(std::min<int64_t>(len, int64_t(buf.size()))), offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(base::errnoError("read", errno));
    }
    if (n == 0) return fail(ErrorKind::IO, "read: file shorter than expected");
    if (auto r = write(std::string_view(buf.data(), size_t(n))); !r) return r;
    offset += n;
    len -= n;
  }
  return {};
}

Handler chain(std::vector<Middleware> layers, Handler h) {
  for (auto it = layers.rbegin(); it != layers.rend(); ++it) h = (*it)(std::move(h));
  return h;
}

void writeText(ResponseWriter& w, int status, std::string_view text) {
  w.header().set("Content-Type", "text/plain; charset=utf-8");
  w.header().set("X-Content-Type-Options", "nosniff");
  w.writeHeader(status);
  (void)w.write(text);
}

// ---------------------------------------------------------------------------
// IoRuntime

struct IoRuntime::Impl {
  asio::io_context ctx;
  asio::executor_work_guard<asio::io_context::executor_type> guard{ctx.get_executor()};
  std::vector<std::thread> threads;
};

IoRuntime::IoRuntime(int threads) : im_(std::make_unique<Impl>()) {
  if (threads < 1) threads = 1;
  for (int i = 0; i < threads; ++i)
    im_->threads.emplace_back([this] {
      for (;;) {
        try {
          im_->ctx.run();
          return;
        } catch (...) {
          base::reportPanic("io", base::currentExceptionText());
        }
      }
    });
}

IoRuntime::~IoRuntime() {
  im_->guard.reset();
  im_->ctx.stop();
  for (auto& t : im_->threads) t.join();
}

asio::io_context& IoRuntime::context() { return im_->ctx; }

// ---------------------------------------------------------------------------
// Transport: blocking I/O on a connection from a handler's thread.

namespace srvio {

constexpr size_t kWriteBuffer = 32 * 1024;
constexpr size_t kPostHandlerDrain = 256 * 1024;

int pollTimeout(std::optional<base::MonoTime> deadline) {
  if (!deadline) return -1;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return 0;
  return int(std::min<int64_t>(left.count() + 1, 1 << 30));
}

Error timeoutError() { return Error(ErrorKind::Deadline, "i/o timeout"); }

// Waits until fd is ready for events; false on timeout.
Result<bool> waitFD(int fd, short events, std::optional<base::MonoTime> deadline) {
  for (;;) {
    int to = pollTimeout(deadline);
    if (to == 0) return false;
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, to);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(base::errnoError("poll", errno));
    }
    if (n == 0) {
      if (deadline && std::chrono::steady_clock::now() >= *deadline) return false;
      continue;
    }
    return true;
  }
}

std::string sslErrorText() {
  unsigned long e = ERR_get_error();
  if (e == 0) return "connection closed";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  ERR_clear_error();
  return buf;
}

// Blocking reads and writes of one connection from a handler's thread, over the plain
// socket or its TLS session: the socket is non-blocking, and a call waits in poll for
// what it needs, up to its deadline.
class ConnIO {
 public:
  ConnIO(int fd, SSL* ssl) : fd_(fd), ssl_(ssl) {}

  bool pending() const { return ssl_ && SSL_pending(ssl_) > 0; }

  Result<size_t> readSome(char* p, size_t n, std::optional<base::MonoTime> deadline) {
    for (;;) {
      short want = POLLIN;
      if (ssl_) {
        ERR_clear_error();
        int k = SSL_read(ssl_, p, int(std::min<size_t>(n, 1 << 30)));
        if (k > 0) return size_t(k);
        int e = SSL_get_error(ssl_, k);
        if (e == SSL_ERROR_ZERO_RETURN) return size_t(0);
        if (e == SSL_ERROR_WANT_WRITE) want = POLLOUT;
        else if (e != SSL_ERROR_WANT_READ) {
          if (e == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) return size_t(0);
          return fail(ErrorKind::IO, "tls read: " + sslErrorText());
        }
      } else {
        ssize_t k = ::recv(fd_, p, n, 0);
        if (k >= 0) return size_t(k);
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return fail(base::errnoError("read", errno));
      }
      auto ready = waitFD(fd_, want, deadline);
      if (!ready) return fail(ready.error());
      if (!*ready) return fail(timeoutError());
    }
  }

  Result<void> writeAll(iovec* iov, int cnt, std::optional<base::MonoTime> deadline) {
    if (ssl_) return tlsWriteAll(iov, cnt, deadline);
    while (cnt > 0) {
      msghdr m{};
      m.msg_iov = iov;
      m.msg_iovlen = size_t(cnt);
      ssize_t k = ::sendmsg(fd_, &m, MSG_NOSIGNAL);
      if (k < 0) {
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return fail(base::errnoError("write", errno));
        auto ready = waitFD(fd_, POLLOUT, deadline);
        if (!ready) return fail(ready.error());
        if (!*ready) return fail(timeoutError());
        continue;
      }
      size_t left = size_t(k);
      while (cnt > 0 && left >= iov->iov_len) {
        left -= iov->iov_len;
        ++iov;
        --cnt;
      }
      if (cnt > 0) {
        iov->iov_base = static_cast<char*>(iov->iov_base) + left;
        iov->iov_len -= left;
      }
    }
    return {};
  }

  Result<void> sendFile(int fd, int64_t off, int64_t len, std::optional<base::MonoTime> deadline) {
    if (ssl_) return fail(ErrorKind::Unsupported, "sendfile over TLS");
    while (len > 0) {
      off_t o = off;
      ssize_t k = ::sendfile(fd_, fd, &o, size_t(std::min<int64_t>(len, 1 << 30)));
      if (k < 0) {
        if (errno == EINTR) continue;
        if (errno == EINVAL || errno == ENOSYS) return fail(ErrorKind::Unsupported, "sendfile");
        if (errno != EAGAIN && errno != EWOULDBLOCK) return fail(base::errnoError("sendfile", errno));
        auto ready = waitFD(fd_, POLLOUT, deadline);
        if (!ready) return fail(ready.error());
        if (!*ready) return fail(timeoutError());
        continue;
      }
      if (k == 0) return fail(ErrorKind::IO, "sendfile: file shorter than expected");
      off += k;
      len -= k;
    }
    return {};
  }

 private:
  Result<void> tlsWrite(const char* p, size_t n, std::optional<base::MonoTime> deadline) {
    while (n > 0) {
      ERR_clear_error();
      int k = SSL_write(ssl_, p, int(std::min<size_t>(n, 1 << 30)));
      if (k > 0) {
        p += k;
        n -= size_t(k);
        continue;
      }
      int e = SSL_get_error(ssl_, k);
      short want;
      if (e == SSL_ERROR_WANT_WRITE) want = POLLOUT;
      else if (e == SSL_ERROR_WANT_READ) want = POLLIN;
      else return fail(ErrorKind::IO, "tls write: " + sslErrorText());
      auto ready = waitFD(fd_, want, deadline);
      if (!ready) return fail(ready.error());
      if (!*ready) return fail(timeoutError());
    }
    return {};
  }

  Result<void> tlsWriteAll(iovec* iov, int cnt, std::optional<base::MonoTime> deadline) {
    size_t total = 0;
    for (int i = 0; i < cnt; ++i) total += iov[i].iov_len;
    if (cnt > 1 && total <= 64 * 1024) {
      // Small pieces go out as one record rather than one each.
      thread_local std::string joined;
      joined.clear();
      for (int i = 0; i < cnt; ++i) joined.append(static_cast<const char*>(iov[i].iov_base), iov[i].iov_len);
      return tlsWrite(joined.data(), joined.size(), deadline);
    }
    for (int i = 0; i < cnt; ++i)
      if (auto r = tlsWrite(static_cast<const char*>(iov[i].iov_base), iov[i].iov_len, deadline); !r) return r;
    return {};
  }

  int fd_;
  SSL* ssl_;
};

std::string endpointText(const tcp::endpoint& ep) {
  auto a = ep.address();
  if (a.is_v6()) {
    auto v6 = a.to_v6();
    if (v6.is_v4_mapped()) return fmt::format("{}:{}", asio::ip::make_address_v4(asio::ip::v4_mapped, v6).to_string(), ep.port());
    return fmt::format("[{}]:{}", v6.to_string(), ep.port());
  }
  return fmt::format("{}:{}", a.to_string(), ep.port());
}

std::string dateNow() {
  thread_local int64_t lastSec = -1;
  thread_local std::string text;
  auto now = std::chrono::system_clock::now();
  int64_t s = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  if (s != lastSec) {
    lastSec = s;
    text = formatHTTPDate(now);
  }
  return text;
}

std::once_flag sigpipeOnce;

}  // namespace srvio
using namespace srvio;

// ---------------------------------------------------------------------------
// Server internals

class Conn;

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  Impl(IoRuntime& io, Handler h, ServerOptions o)
      : io(io), handler(std::move(h)), opt(std::move(o)),
        pool(HandlerPool::Options{opt.handlerIdleRetire, 2, 4096}) {}

  IoRuntime& io;
  Handler handler;
  ServerOptions opt;
  HandlerPool pool;

  mutable std::mutex mu;
  std::condition_variable cv;
  struct Listener {
    std::shared_ptr<tcp::acceptor> acc;
    std::shared_ptr<asio::ssl::context> tls;
    std::string addr;
    uint16_t port = 0;
  };
  std::vector<Listener> listeners;
  std::unordered_map<Conn*, std::weak_ptr<Conn>> conns;
  size_t active = 0;
  std::atomic<bool> closing{false};
  bool shutDown = false;
  std::vector<std::function<void()>> onShutdown;

  void accept(std::shared_ptr<tcp::acceptor> acc, std::shared_ptr<asio::ssl::context> tls);
  void logError(std::string_view s) {
    if (opt.errorLog) opt.errorLog(s);
  }
  // Counts a request in, unless the server is shutting down.
  bool requestStarted() {
    std::lock_guard lk(mu);
    if (closing) return false;
    ++active;
    return true;
  }
  void requestEnded() {
    std::lock_guard lk(mu);
    --active;
    cv.notify_all();
  }
  void forget(Conn* c) {
    std::lock_guard lk(mu);
    conns.erase(c);
    cv.notify_all();
  }
};

class ConnWriter;

class Conn : public std::enable_shared_from_this<Conn> {
 public:
  Conn(std::shared_ptr<Server::Impl> srv, tcp::socket sock, std::shared_ptr<asio::ssl::context> tls)
      : srv_(std::move(srv)),
        stream_(std::move(sock)),
        fd_(stream_.socket().native_handle()),
        tlsCtx_(std::move(tls)),
        ssl_(tlsCtx_ ? SSL_new(tlsCtx_->native_handle()) : nullptr),
        io_(fd_, ssl_),
        timer_(stream_.get_executor()) {
    beast::error_code ec;
    auto ep = stream_.socket().remote_endpoint(ec);
    remote_ = ec ? std::string("unknown:0") : endpointText(ep);
    if (ssl_) {
      SSL_set_fd(ssl_, fd_);
      SSL_set_accept_state(ssl_);
      SSL_set_mode(ssl_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    }
  }
  ~Conn() {
    if (ssl_) SSL_free(ssl_);
  }

  void start() {
    asio::dispatch(stream_.get_executor(), [self = shared_from_this()] {
      if (self->ssl_) {
        self->newParser();
        self->armTimer(self->srv_->opt.readHeaderTimeout);
        self->tlsHandshake();
      } else {
        self->readRequest(true);
      }
    });
  }

  // From any thread: closes the connection when it waits for a request.
  void closeIfIdle() {
    asio::post(stream_.get_executor(), [self = shared_from_this()] {
      if (!self->active_) self->close();
    });
  }

  // From any thread: cuts the connection under a running handler.
  void kill() {
    std::lock_guard lk(fdMu_);
    killed_ = true;
    if (cancelReq_) (*cancelReq_)(Error(ErrorKind::Canceled, "http: server shut down"));
    if (!fdClosed_) ::shutdown(fd_, SHUT_RDWR);
  }

 private:
  friend class ConnWriter;
  friend class ConnBody;

  // --- on the connection's strand ---

  void readRequest(bool fresh) {
    active_ = false;
    if (srv_->closing) {
      close();
      return;
    }
    newParser();
    if (ssl_) {
      if (fresh || buffer_.size() > 0 || SSL_pending(ssl_) > 0) {
        tlsReadHeader();
        return;
      }
      armTimer(srv_->opt.idleTimeout);
      stream_.socket().async_wait(tcp::socket::wait_read, [self = shared_from_this()](beast::error_code ec) {
        if (ec || self->timedOut_) {
          self->close();
          return;
        }
        self->disarmTimer();
        self->tlsReadHeader();
      });
      return;
    }
    if (fresh || buffer_.size() > 0) {
      readHeader();
      return;
    }
    // A kept-alive connection waits up to the idle limit for the next request to begin.
    stream_.expires_after(srv_->opt.idleTimeout);
    stream_.async_read_some(buffer_.prepare(4096), [self = shared_from_this()](beast::error_code ec, size_t n) {
      if (ec) {
        self->close();
        return;
      }
      self->buffer_.commit(n);
      self->readHeader();
    });
  }

  void readHeader() {
    stream_.expires_after(srv_->opt.readHeaderTimeout);
    bhttp::async_read_header(stream_, buffer_, *parser_, [self = shared_from_this()](beast::error_code ec, size_t) {
      self->stream_.expires_never();
      if (ec) {
        if (ec == bhttp::error::header_limit) self->refuse(431);
        else if (ec.category() == beast::error_code(bhttp::error::bad_target).category() && ec != bhttp::error::end_of_stream &&
                 ec != bhttp::error::partial_message)
          self->refuse(400);
        else
          self->close();
        return;
      }
      self->dispatchRequest();
    });
  }

  void dispatchRequest() {
    if (srv_->closing || !srv_->requestStarted()) {
      close();
      return;
    }
    active_ = true;
    srv_->pool.submit([self = shared_from_this()] { self->runLoop(); });
  }

  void newParser() {
    parser_.emplace();
    parser_->header_limit(std::uint32_t(srv_->opt.maxHeaderBytes));
    parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
  }

  // --- TLS, on the strand: the handshake and the request headers through the session ---

  void armTimer(base::Duration d) {
    ++timerGen_;
    timedOut_ = false;
    timerArmed_ = true;
    timer_.expires_after(d);
    timer_.async_wait([self = shared_from_this(), gen = timerGen_](beast::error_code ec) {
      if (ec || gen != self->timerGen_) return;
      self->timedOut_ = true;
      beast::error_code e;
      self->stream_.socket().cancel(e);
    });
  }
  void disarmTimer() {
    ++timerGen_;
    timerArmed_ = false;
    timer_.cancel();
  }

  // Waits for what the session asked for, then goes on with cont.
  template <class Cont>
  void tlsWait(int sslErr, Cont cont) {
    auto what = sslErr == SSL_ERROR_WANT_WRITE ? tcp::socket::wait_write : tcp::socket::wait_read;
    stream_.socket().async_wait(what, [self = shared_from_this(), cont](beast::error_code ec) {
      if (ec || self->timedOut_) {
        self->disarmTimer();
        self->close();
        return;
      }
      cont(*self);
    });
  }

  void tlsHandshake() {
    ERR_clear_error();
    int rc = SSL_do_handshake(ssl_);
    if (rc == 1) {
      tlsReadHeader();
      return;
    }
    int e = SSL_get_error(ssl_, rc);
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
      tlsWait(e, [](Conn& c) { c.tlsHandshake(); });
      return;
    }
    srv_->logError(fmt::format("http: TLS handshake error from {}: {}", remote_, sslErrorText()));
    disarmTimer();
    close();
  }

  void tlsReadHeader() {
    if (!timerArmed_) armTimer(srv_->opt.readHeaderTimeout);
    for (;;) {
      if (buffer_.size() > 0) {
        beast::error_code ec;
        size_t used = parser_->put(buffer_.data(), ec);
        buffer_.consume(used);
        if (parser_->is_header_done()) {
          disarmTimer();
          dispatchRequest();
          return;
        }
        if (ec && ec != bhttp::error::need_more) {
          disarmTimer();
          refuse(ec == bhttp::error::header_limit ? 431 : 400);
          return;
        }
      }
      auto space = buffer_.prepare(16384);
      ERR_clear_error();
      int k = SSL_read(ssl_, space.data(), int(space.size()));
      if (k > 0) {
        buffer_.commit(size_t(k));
        continue;
      }
      int e = SSL_get_error(ssl_, k);
      if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
        tlsWait(e, [](Conn& c) { c.tlsReadHeader(); });
        return;
      }
      disarmTimer();
      close();
      return;
    }
  }

  void refuse(int status) {
    if (ssl_) {
      // Through the session, from a handler thread, which may wait on the client.
      srv_->pool.submit([self = shared_from_this(), status] {
        auto text = fmt::format(
            "HTTP/1.1 {0} {1}\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n{0} {1}",
            status, statusText(status));
        iovec v{text.data(), text.size()};
        (void)self->io_.writeAll(&v, 1, std::chrono::steady_clock::now() + std::chrono::seconds(5));
        asio::post(self->stream_.get_executor(), [self] { self->lingerClose(); });
      });
      return;
    }
    auto text = std::make_shared<std::string>(fmt::format(
        "HTTP/1.1 {0} {1}\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n{0} {1}", status,
        statusText(status)));
    stream_.expires_after(std::chrono::seconds(5));
    asio::async_write(stream_, asio::buffer(*text), [self = shared_from_this(), text](beast::error_code ec, size_t) {
      if (ec) self->close();
      else self->lingerClose();
    });
  }

  void close() {
    if (closed_) return;
    closed_ = true;
    {
      std::lock_guard lk(fdMu_);
      fdClosed_ = true;
      beast::error_code ec;
      stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
      stream_.close();
    }
    srv_->forget(this);
  }

  // The handler thread gives the connection back: wait for the next request, or close.
  void handlerDone(bool keepAlive) {
    active_ = false;
    if (peerGone_ || killed_) {
      close();
      return;
    }
    if (!keepAlive || srv_->closing) {
      lingerClose();
      return;
    }
    readRequest(false);
  }

  // Ends the sending side and reads what the client still sends for a moment before
  // closing, so that the answer is not lost to a reset when a body was left unread.
  void lingerClose() {
    if (ssl_) {
      ERR_clear_error();
      SSL_shutdown(ssl_);  // one try at close_notify; the socket is closed either way
    }
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    stream_.expires_after(std::chrono::seconds(1));
    discard();
  }
  void discard() {
    buffer_.consume(buffer_.size());
    stream_.async_read_some(buffer_.prepare(65536), [self = shared_from_this()](beast::error_code ec, size_t n) {
      if (ec) {
        self->close();
        return;
      }
      self->buffer_.commit(n);
      self->discard();
    });
  }

  // --- on a handler thread ---

  void runLoop();
  bool runRequest();
  enum class Next { Got, Idle, Close };
  Next nextHeader();
  Result<size_t> readBody(char* p, size_t n);
  void bodyComplete() {
    if (bodyDone_) return;
    bodyDone_ = true;
    if (buffer_.size() == 0 && !io_.pending()) watchable_ = true;
  }

 public:
  // Called by the watchdog when the client closed its side while the handler runs.
  void peerClosed() {
    peerGone_ = true;
    std::lock_guard lk(fdMu_);
    if (cancelReq_) (*cancelReq_)(Error(ErrorKind::Canceled, "http: client went away"));
  }
  bool watchable() const { return watchable_; }
  int fd() const { return fd_; }

 private:

  std::shared_ptr<Server::Impl> srv_;
  beast::tcp_stream stream_;
  int fd_;
  std::shared_ptr<asio::ssl::context> tlsCtx_;
  SSL* ssl_;
  ConnIO io_;
  asio::steady_timer timer_;
  uint64_t timerGen_ = 0;
  bool timedOut_ = false, timerArmed_ = false;
  std::string remote_;
  beast::flat_buffer buffer_;
  std::optional<bhttp::request_parser<bhttp::buffer_body>> parser_;

  // strand state
  bool active_ = false, closed_ = false;
  std::atomic<bool> peerGone_{false};
  std::atomic<bool> watchable_{false};  // the handler runs with the whole request read

  // handler state
  bool bodyDone_ = false, expectContinue_ = false, sentContinue_ = false, respCommitted_ = false;

  std::mutex fdMu_;
  bool fdClosed_ = false;
  std::atomic<bool> killed_{false};
  std::optional<base::CancelFunc> cancelReq_;
};

class ConnBody final : public BodySource {
 public:
  explicit ConnBody(Conn& c) : c_(c) {}
  Result<size_t> read(char* buf, size_t n) override { return c_.readBody(buf, n); }

 private:
  Conn& c_;
};

Result<size_t> Conn::readBody(char* p, size_t n) {
  if (bodyDone_ || parser_->is_done()) {
    bodyComplete();
    return size_t(0);
  }
  auto& body = parser_->get().body();
  body.data = p;
  body.size = n;
  for (;;) {
    if (buffer_.size() > 0) {
      beast::error_code ec;
      size_t used = parser_->put(buffer_.data(), ec);
      buffer_.consume(used);
      if (ec == bhttp::error::need_buffer) ec = {};
      size_t got = n - body.size;
      if (parser_->is_done()) {
        body.data = nullptr;
        bodyComplete();
        return got;
      }
      if (got > 0) {
        body.data = nullptr;
        return got;
      }
      if (ec && ec != bhttp::error::need_more) {
        body.data = nullptr;
        return fail(ErrorKind::Invalid, "http: bad request body: " + ec.message());
      }
      if (used > 0 && ec != bhttp::error::need_more) continue;
    }
    if (expectContinue_ && !sentContinue_ && !respCommitted_) {
      sentContinue_ = true;
      static const char cont[] = "HTTP/1.1 100 Continue\r\n\r\n";
      iovec v{const_cast<char*>(cont), sizeof cont - 1};
      if (auto r = io_.writeAll(&v, 1, std::nullopt); !r) return fail(r.error());
    }
    auto space = buffer_.prepare(64 * 1024);
    auto r = io_.readSome(static_cast<char*>(space.data()), space.size(), std::nullopt);
    if (!r) {
      body.data = nullptr;
      return fail(r.error());
    }
    if (*r == 0) {
      body.data = nullptr;
      return fail(ErrorKind::IO, "unexpected EOF");
    }
    buffer_.commit(*r);
  }
}

// The writer of one answer on the connection.
class ConnWriter final : public ResponseWriter {
 public:
  ConnWriter(Conn& c, const Request& req) : c_(c), req_(req) {
    isHead_ = req.method == "HEAD";
    http10_ = req.versionMajor == 1 && req.versionMinor == 0;
    auto conn = req.header("Connection");
    if (http10_) wantClose_ = !hasToken(conn, "keep-alive");
    else wantClose_ = hasToken(conn, "close");
  }

  Headers& header() override { return h_; }

  void writeHeader(int status) override {
    if (wrote_) return;
    if (status < 100 || status > 999) status = 500;
    if (status < 200 && status != 101) return;  // informational answers are not sent
    wrote_ = true;
    status_ = status;
    sent_ = h_;  // later changes of the headers are not sent
    bodyAllowed_ = !(status == 204 || status == 304 || status < 200);
    if (auto cl = sent_.get("Content-Length"); !cl.empty() && bodyAllowed_) {
      try {
        declared_ = std::stoll(std::string(cl));
      } catch (...) {
        sent_.del("Content-Length");
      }
    }
  }

  bool wroteHeader() const override { return wrote_; }

  Result<void> write(std::string_view data) override {
    if (broken_) return fail(*broken_);
    if (!wrote_) {
      if (!h_.has("Content-Type") && !h_.has("Transfer-Encoding") && !data.empty())
        h_.set("Content-Type", detectContentType(data.substr(0, 512)));
      writeHeader(200);
    }
    if (data.empty()) return {};
    if (!bodyAllowed_) return fail(ErrorKind::Invalid, "http: request method or response status code does not allow body");
    if (declared_ >= 0 && written_ + int64_t(data.size()) > declared_)
      return fail(ErrorKind::Invalid, "http: wrote more than the declared Content-Length");
    written_ += int64_t(data.size());
    if (isHead_) return {};
    if (!committed_) {
      if (body_.size() + data.size() <= kWriteBuffer) {
        body_.append(data);
        return {};
      }
      commit(false);
    }
    if (out_.size() + data.size() <= kWriteBuffer && data.size() < 4096) {
      frame(out_, data);
      if (out_.size() >= kWriteBuffer) return sendOut();
      return {};
    }
    // A large write goes out at once, without a copy.
    char head[32];
    iovec v[4];
    int cnt = 0;
    if (!out_.empty()) v[cnt++] = {out_.data(), out_.size()};
    if (chunked_) {
      int k = std::snprintf(head, sizeof head, "%zx\r\n", data.size());
      v[cnt++] = {head, size_t(k)};
    }
    v[cnt++] = {const_cast<char*>(data.data()), data.size()};
    if (chunked_) v[cnt++] = {const_cast<char*>("\r\n"), 2};
    auto r = io(v, cnt);
    out_.clear();
    return r;
  }

  Result<void> flush() override {
    if (broken_) return fail(*broken_);
    if (!wrote_) writeHeader(200);
    if (!committed_) commit(false);
    return sendOut();
  }

  Result<void> setWriteDeadline(std::optional<base::MonoTime> t) override {
    deadline_ = t;
    return {};
  }

  Result<void> sendFile(int fd, int64_t offset, int64_t len) override {
    if (broken_) return fail(*broken_);
    if (!wrote_) writeHeader(200);
    if (len <= 0) return {};
    if (!bodyAllowed_) return fail(ErrorKind::Invalid, "http: request method or response status code does not allow body");
    if (isHead_) {
      written_ += len;
      return {};
    }
    if (len < int64_t(kWriteBuffer) || (declared_ >= 0 && written_ + len > declared_))
      return ResponseWriter::sendFile(fd, offset, len);
    if (!committed_) commit(false);
    if (chunked_) {
      char head[32];
      int k = std::snprintf(head, sizeof head, "%llx\r\n", (unsigned long long)len);
      out_.append(head, size_t(k));
    }
    if (auto r = sendOut(); !r) return r;
    auto r = c_.io_.sendFile(fd, offset, len, deadline_);
    if (!r && r.error().kind() == ErrorKind::Unsupported) {
      // Not a file sendfile can read: copy it through a buffer.
      bool ch = chunked_;
      chunked_ = false;
      auto rr = ResponseWriter::sendFile(fd, offset, len);
      chunked_ = ch;
      if (!rr) return rr;
      written_ -= len;
    } else if (!r) {
      broken_ = r.error();
      return r;
    }
    written_ += len;
    if (chunked_) out_.append("\r\n");
    return {};
  }

  // After the handler: sends what is left; true when the connection can serve another request.
  bool finish() {
    if (!wrote_) writeHeader(200);
    if (!committed_) {
      commit(true);
    } else if (chunked_) {
      out_.append("0\r\n\r\n");
    }
    if (!broken_) (void)sendOut();
    if (broken_) return false;
    if (declared_ >= 0 && written_ < declared_ && !isHead_) return false;
    return !closeAfter_;
  }

  bool committed() const { return committed_; }
  void markClose() { closeAfter_ = true; }
  // The handler crashed after its answer began: nothing more is sent, so that the client
  // sees a cut answer rather than a complete-looking one.
  void abandon() {
    broken_ = Error(ErrorKind::Canceled, "http: handler crashed");
    closeAfter_ = true;
  }
  void reset500() {
    if (wrote_) return;
    h_.clear();
    h_.set("Content-Type", "text/plain; charset=utf-8");
    writeHeader(500);
    (void)write("500 Internal Server Error");
  }

 private:
  void frame(std::string& out, std::string_view data) {
    if (chunked_) {
      char head[32];
      int k = std::snprintf(head, sizeof head, "%zx\r\n", data.size());
      out.append(head, size_t(k));
      out.append(data);
      out.append("\r\n");
    } else {
      out.append(data);
    }
  }

  void commit(bool final) {
    committed_ = true;
    c_.respCommitted_ = true;
    Headers& h = sent_;
    bool hasCL = h.has("Content-Length");
    if (!bodyAllowed_) {
      if (status_ != 304) h.del("Content-Length");
      h.del("Transfer-Encoding");
    } else if (hasCL) {
      h.del("Transfer-Encoding");
    } else if (final) {
      if (!isHead_ || written_ > 0) h.set("Content-Length", std::to_string(isHead_ ? written_ : int64_t(body_.size())));
    } else if (isHead_) {
      // no body follows
    } else if (!http10_) {
      h.set("Transfer-Encoding", "chunked");
      chunked_ = true;
    } else {
      closeAfter_ = true;
    }
    if (c_.srv_->closing || c_.killed_) closeAfter_ = true;
    if (c_.expectContinue_ && !c_.sentContinue_ && !c_.bodyDone_) closeAfter_ = true;
    if (wantClose_) closeAfter_ = true;
    if (!h.has("Date")) h.set("Date", dateNow());
    if (closeAfter_) h.set("Connection", "close");
    else if (http10_) h.set("Connection", "keep-alive");

    auto reason = statusText(status_);
    out_.reserve(512 + body_.size());
    out_.append("HTTP/1.1 ");
    out_.append(std::to_string(status_));
    out_.push_back(' ');
    out_.append(reason.empty() ? std::string_view("status code") : reason);
    out_.append("\r\n");
    for (const auto& [k, v] : h.fields()) {
      // Header values never carry line breaks onto the wire.
      if (k.find_first_of("\r\n:") != std::string::npos) continue;
      out_.append(k);
      out_.append(": ");
      for (char ch : v) out_.push_back(ch == '\r' || ch == '\n' ? ' ' : ch);
      out_.append("\r\n");
    }
    out_.append("\r\n");
    if (!body_.empty() && !isHead_ && bodyAllowed_) frame(out_, body_);
    body_.clear();
  }

  Result<void> io(iovec* v, int cnt) {
    if (c_.killed_) broken_ = Error(ErrorKind::Canceled, "http: server shut down");
    if (broken_) return fail(*broken_);
    auto r = c_.io_.writeAll(v, cnt, deadline_);
    if (!r) broken_ = r.error();
    return r;
  }

  Result<void> sendOut() {
    if (out_.empty()) return {};
    iovec v{out_.data(), out_.size()};
    auto r = io(&v, 1);
    out_.clear();
    return r;
  }

  Conn& c_;
  const Request& req_;
  Headers h_, sent_;
  int status_ = 0;
  bool wrote_ = false, committed_ = false, bodyAllowed_ = true, chunked_ = false;
  bool isHead_ = false, http10_ = false, wantClose_ = false, closeAfter_ = false;
  int64_t declared_ = -1, written_ = 0;
  std::string body_, out_;
  std::optional<base::MonoTime> deadline_;
  std::optional<Error> broken_;
};

// Notices clients that close their side while their handler runs (the handler may be
// waiting on its context rather than writing). One thread for the process looks at the
// connections of running handlers a few times a second, without reading from them.
class Watchdog {
 public:
  static Watchdog& get() {
    static Watchdog* w = new Watchdog;
    return *w;
  }
  void add(const std::shared_ptr<Conn>& c) {
    std::lock_guard lk(mu_);
    live_[c.get()] = c;
  }
  void remove(Conn* c) {
    std::lock_guard lk(mu_);
    live_.erase(c);
  }

 private:
  Watchdog() {
    std::thread([this] { loop(); }).detach();
  }
  void loop() {
    std::vector<pollfd> fds;
    std::vector<std::shared_ptr<Conn>> conns;
    for (;;) {
      // The connections of the last round are let go here, outside the lock: the last
      // owner of one may be this loop.
      conns.clear();
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      std::lock_guard lk(mu_);
      fds.clear();
      for (auto& [p, w] : live_) {
        auto c = w.lock();
        if (!c || !c->watchable()) continue;
        fds.push_back(pollfd{c->fd(), short(POLLRDHUP), 0});
        conns.push_back(std::move(c));
      }
      if (fds.empty()) continue;
      if (::poll(fds.data(), fds.size(), 0) <= 0) continue;
      for (size_t i = 0; i < fds.size(); ++i)
        if (fds[i].revents & (POLLRDHUP | POLLHUP | POLLERR)) conns[i]->peerClosed();
    }
  }
  std::mutex mu_;
  std::unordered_map<Conn*, std::weak_ptr<Conn>> live_;
};

void Conn::runLoop() {
  for (;;) {
    bool keep = runRequest();
    srv_->requestEnded();
    if (!keep || srv_->closing || killed_ || peerGone_) {
      asio::post(stream_.get_executor(), [self = shared_from_this()] { self->handlerDone(false); });
      return;
    }
    // A client that keeps up sends its next request at once: read it here, without
    // handing the connection back and forth.
    auto next = nextHeader();
    if (next == Next::Got && srv_->requestStarted()) continue;
    bool idle = next == Next::Idle;
    asio::post(stream_.get_executor(), [self = shared_from_this(), idle] { self->handlerDone(idle); });
    return;
  }
}

Conn::Next Conn::nextHeader() {
  newParser();
  if (buffer_.size() == 0 && !io_.pending()) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 5) <= 0) return Next::Idle;
    if (!(p.revents & POLLIN)) return Next::Close;
  }
  auto deadline = std::chrono::steady_clock::now() + srv_->opt.readHeaderTimeout;
  bool first = true;
  for (;;) {
    if (buffer_.size() > 0) {
      beast::error_code ec;
      size_t used = parser_->put(buffer_.data(), ec);
      buffer_.consume(used);
      if (parser_->is_header_done()) return Next::Got;
      if (ec && ec != bhttp::error::need_more) {
        int status = ec == bhttp::error::header_limit ? 431 : 400;
        auto text = fmt::format(
            "HTTP/1.1 {0} {1}\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n{0} {1}", status,
            statusText(status));
        iovec v{text.data(), text.size()};
        (void)io_.writeAll(&v, 1, std::chrono::steady_clock::now() + std::chrono::seconds(5));
        return Next::Close;
      }
    }
    auto space = buffer_.prepare(16384);
    auto r = io_.readSome(static_cast<char*>(space.data()), space.size(),
                          first ? std::optional(std::chrono::steady_clock::now()) : std::optional(deadline));
    if (!r) {
      // Nothing there after all: wait for it on the I/O threads.
      if (first && buffer_.size() == 0 && r.error().kind() == ErrorKind::Deadline) return Next::Idle;
      return Next::Close;
    }
    first = false;
    if (*r == 0) return Next::Close;
    buffer_.commit(*r);
  }
}

bool Conn::runRequest() {
  auto& msg = parser_->get();
  Request req;
  req.method = std::string(msg.method_string());
  req.target = std::string(msg.target());
  splitTarget(req.target, req.rawPath, req.rawQuery);
  req.versionMajor = int(msg.version() / 10);
  req.versionMinor = int(msg.version() % 10);
  for (const auto& f : msg) req.headers.add(std::string(f.name_string()), std::string(f.value()));
  req.remoteAddr = remote_;
  req.tls = ssl_ != nullptr;
  if (auto cl = parser_->content_length()) req.contentLength = int64_t(*cl);
  else req.contentLength = parser_->chunked() ? -1 : 0;
  bodyDone_ = false;
  watchable_ = false;
  sentContinue_ = false;
  respCommitted_ = false;
  expectContinue_ = msg.version() >= 11 && base::equalFold(req.header("Expect"), "100-continue");
  parser_->eager(true);

  auto [ctx, cancel] = base::withCancel(srv_->opt.baseContext);
  req.ctx = ctx;
  {
    std::lock_guard lk(fdMu_);
    cancelReq_ = cancel;
    if (killed_) cancel();
  }
  req.setBody(std::make_unique<ConnBody>(*this));
  if (parser_->is_done()) bodyComplete();
  Watchdog::get().add(shared_from_this());

  ConnWriter w(*this, req);
  auto path = unescapePath(req.rawPath);
  bool ok = true;
  if (!path || req.rawPath.empty() || (req.rawPath[0] != '/' && req.target != "*")) {
    w.markClose();
    writeText(w, 400, "400 Bad Request");
    ok = false;
  } else {
    req.path = std::move(*path);
  }
  if (ok) {
    try {
      srv_->handler(w, req);
    } catch (...) {
      srv_->logError(fmt::format("http: panic serving {}: {}", remote_, base::currentExceptionText()));
      if (w.wroteHeader()) {
        w.abandon();
      } else {
        w.reset500();
        w.markClose();
      }
    }
  }
  bool keep = w.finish();
  // Whatever of the body the handler left is read, within reason, so that the next
  // request can follow on this connection.
  if (keep && !bodyDone_ && !parser_->is_done()) {
    if (expectContinue_ && !sentContinue_) {
      keep = false;
    } else {
      char sink[16384];
      size_t drained = 0;
      sentContinue_ = true;
      while (keep) {
        auto r = readBody(sink, sizeof sink);
        if (!r) keep = false;
        else if (*r == 0) break;
        else if ((drained += *r) > kPostHandlerDrain) keep = false;
      }
    }
  }
  watchable_ = false;
  Watchdog::get().remove(this);
  {
    std::lock_guard lk(fdMu_);
    cancelReq_.reset();
  }
  cancel();
  req.setBody(nullptr);
  return keep;
}

void Server::Impl::accept(std::shared_ptr<tcp::acceptor> acc, std::shared_ptr<asio::ssl::context> tls) {
  acc->async_accept(asio::make_strand(io.context()), [self = shared_from_this(), acc, tls](beast::error_code ec, tcp::socket s) {
    if (self->closing || !acc->is_open()) return;
    if (ec) {
      if (ec == asio::error::operation_aborted) return;
      self->logError(fmt::format("http: Accept error: {}; retrying in 50ms", ec.message()));
      auto t = std::make_shared<asio::steady_timer>(acc->get_executor(), std::chrono::milliseconds(50));
      t->async_wait([self, acc, t, tls](beast::error_code) {
        if (!self->closing) self->accept(acc, tls);
      });
      return;
    }
    beast::error_code ig;
    s.non_blocking(true, ig);
    s.set_option(tcp::no_delay(true), ig);
    auto c = std::make_shared<Conn>(self, std::move(s), tls);
    {
      std::lock_guard lk(self->mu);
      self->conns[c.get()] = c;
    }
    c->start();
    self->accept(acc, tls);
  });
}

// ---------------------------------------------------------------------------
// Server

Server::Server(IoRuntime& io, Handler h, ServerOptions opt)
    : im_(std::make_shared<Impl>(io, std::move(h), std::move(opt))) {
  std::call_once(sigpipeOnce, [] { std::signal(SIGPIPE, SIG_IGN); });
}

Server::~Server() {
  bool needed;
  {
    std::lock_guard lk(im_->mu);
    needed = !im_->shutDown;
  }
  if (needed) (void)shutdown(base::Duration::zero());
}

namespace {
Result<std::pair<std::string, uint16_t>> splitHostPort(std::string_view addr) {
  size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return failf(ErrorKind::Invalid, "listen {}: missing port in address", addr);
  std::string host(addr.substr(0, colon));
  std::string port(addr.substr(colon + 1));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  int p = 0;
  if (port.empty()) p = 0;
  else {
    for (char ch : port)
      if (ch < '0' || ch > '9') return failf(ErrorKind::Invalid, "listen {}: unknown port", addr);
    p = std::atoi(port.c_str());
    if (p > 65535) return failf(ErrorKind::Invalid, "listen {}: invalid port", addr);
  }
  return std::pair{host, uint16_t(p)};
}
}  // namespace

Result<void> Server::listen(std::string_view addr, std::shared_ptr<asio::ssl::context> tls) {
  auto hp = splitHostPort(addr);
  if (!hp) return fail(hp.error());
  auto [host, port] = *hp;
  std::vector<tcp::endpoint> eps;
  beast::error_code ec;
  if (host.empty()) {
    eps.emplace_back(tcp::v6(), port);
    eps.emplace_back(tcp::v4(), port);
  } else {
    auto a = asio::ip::make_address(host, ec);
    if (!ec) {
      eps.emplace_back(a, port);
    } else {
      tcp::resolver res(im_->io.context());
      auto rs = res.resolve(host, std::to_string(port), ec);
      if (ec) return failf(ErrorKind::Invalid, "listen tcp {}: {}", addr, ec.message());
      for (const auto& e : rs) eps.push_back(e.endpoint());
    }
  }
  std::string lastErr = "no address";
  for (const auto& ep : eps) {
    auto acc = std::make_shared<tcp::acceptor>(asio::make_strand(im_->io.context()));
    acc->open(ep.protocol(), ec);
    if (ec) {
      lastErr = ec.message();
      continue;
    }
    acc->set_option(tcp::acceptor::reuse_address(true), ec);
    if (ep.address().is_v6() && host.empty()) acc->set_option(asio::ip::v6_only(false), ec);
    acc->bind(ep, ec);
    if (ec) {
      lastErr = ec.message();
      continue;
    }
    acc->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      lastErr = ec.message();
      continue;
    }
    auto bound = acc->local_endpoint(ec);
    {
      std::lock_guard lk(im_->mu);
      if (im_->closing) return fail(ErrorKind::Closed, "http: Server closed");
      im_->listeners.push_back({acc, tls, endpointText(bound), bound.port()});
    }
    asio::dispatch(acc->get_executor(), [im = im_, acc, tls] { im->accept(acc, tls); });
    return {};
  }
  return failf(ErrorKind::IO, "listen tcp {}: {}", addr, lastErr);
}

std::string Server::addr() const {
  std::lock_guard lk(im_->mu);
  return im_->listeners.empty() ? std::string() : im_->listeners.front().addr;
}

uint16_t Server::port() const {
  std::lock_guard lk(im_->mu);
  return im_->listeners.empty() ? 0 : im_->listeners.front().port;
}

Result<void> Server::serve() {
  std::unique_lock lk(im_->mu);
  if (im_->listeners.empty() && !im_->shutDown) return fail(ErrorKind::Invalid, "http: no listener");
  im_->cv.wait(lk, [&] { return im_->shutDown; });
  return fail(ErrorKind::Closed, "http: Server closed");
}

Result<void> Server::listenAndServe(std::string_view addr) {
  if (auto r = listen(addr); !r) return r;
  return serve();
}

void Server::registerOnShutdown(std::function<void()> fn) {
  std::lock_guard lk(im_->mu);
  im_->onShutdown.push_back(std::move(fn));
}

size_t Server::activeRequests() const {
  std::lock_guard lk(im_->mu);
  return im_->active;
}

size_t Server::openConnections() const {
  std::lock_guard lk(im_->mu);
  return im_->conns.size();
}

Result<void> Server::shutdown(base::Duration limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  std::vector<std::function<void()>> fns;
  std::vector<std::shared_ptr<tcp::acceptor>> accs;
  {
    std::lock_guard lk(im_->mu);
    im_->closing = true;
    fns.swap(im_->onShutdown);
    for (auto& l : im_->listeners) accs.push_back(l.acc);
  }
  for (auto& a : accs) {
    std::promise<void> closed;
    auto fut = closed.get_future();
    asio::dispatch(a->get_executor(), [a, &closed] {
      beast::error_code ec;
      a->close(ec);
      closed.set_value();
    });
    fut.wait_for(std::chrono::seconds(1));
  }
  for (auto& f : fns) {
    try {
      f();
    } catch (...) {
      base::reportPanic("http shutdown", base::currentExceptionText());
    }
  }
  auto each = [&](auto fn) {
    std::vector<std::shared_ptr<Conn>> cs;
    {
      std::lock_guard lk(im_->mu);
      for (auto& [p, w] : im_->conns)
        if (auto c = w.lock()) cs.push_back(std::move(c));
    }
    for (auto& c : cs) fn(*c);
  };
  each([](Conn& c) { c.closeIfIdle(); });
  bool clean;
  {
    std::unique_lock lk(im_->mu);
    clean = im_->cv.wait_until(lk, deadline, [&] { return im_->active == 0; });
  }
  if (!clean) each([](Conn& c) { c.kill(); });
  {
    std::unique_lock lk(im_->mu);
    // Connections close once their handlers are done; give them a moment.
    im_->cv.wait_for(lk, std::chrono::milliseconds(200), [&] { return im_->conns.empty(); });
    im_->shutDown = true;
    im_->cv.notify_all();
  }
  if (!clean) return fail(ErrorKind::Deadline, "context deadline exceeded");
  return {};
}

}  // namespace brindel::http
