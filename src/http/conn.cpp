#include "http/conn.h"

#include <sys/socket.h>

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include "base/jsonvalue.h"
#include "base/taskgroup.h"
#include "base/text.h"
#include "http/files.h"
#include "http/watchdog.h"

namespace brindel::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using Tcp = asio::ip::tcp;
using base::Error;
using base::ErrorKind;
using base::fail;
using namespace srvio;

namespace {
// The whole answer to a request refused before its handler: "431 Request Header Fields
// Too Large", then the connection closes.
std::string refusal(int status) {
  return fmt::format("HTTP/1.1 {0} {1}\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n{0} {1}",
                     status, statusText(status));
}

// The watchdog of the server's options, else the process's.
Watchdog& watchdogOf(const Server::Impl& srv) { return srv.opt.watchdog ? *srv.opt.watchdog : Watchdog::get(); }
}  // namespace

Conn::Conn(std::shared_ptr<Server::Impl> srv, Tcp::socket sock, std::shared_ptr<asio::ssl::context> tls)
    : srv_(std::move(srv)),
      stream_(std::move(sock)),
      fd_(stream_.socket().native_handle()),
      tlsCtx_(std::move(tls)),
      ssl_(tlsCtx_ ? SSL_new(tlsCtx_->native_handle()) : nullptr),
      io_(fd_, ssl_),
      timer_(stream_.get_executor()),
      idleTimer_(stream_.get_executor()) {
  {
    std::lock_guard lk(srv_->mu);
    ++srv_->live;
  }
  std::tie(connCtx_, connCancel_) = base::withCancel(srv_->opt.baseContext);
  beast::error_code ec;
  auto ep = stream_.socket().remote_endpoint(ec);
  remote_ = ec ? std::string("unknown:0") : endpointText(ep);
  if (ssl_) {
    SSL_set_fd(ssl_, fd_);
    SSL_set_accept_state(ssl_);
    SSL_set_mode(ssl_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  }
}

Conn::~Conn() {
  connCancel_();
  if (watched_) watchdogOf(*srv_).remove(this);
  if (ssl_) SSL_free(ssl_);
  std::lock_guard lk(srv_->mu);
  --srv_->live;
  srv_->cv.notify_all();
}

void Conn::start() {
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

void Conn::closeIfIdle() {
  asio::post(stream_.get_executor(), [self = shared_from_this()] {
    if (!self->active_) self->close();
  });
}

void Conn::closeNow() {
  asio::post(stream_.get_executor(), [self = shared_from_this()] { self->close(); });
}

void Conn::kill() {
  std::lock_guard lk(fdMu_);
  killed_ = true;
  if (cancelReq_) (*cancelReq_)(Error(ErrorKind::Canceled, "http: server shut down"));
  if (!fdClosed_) ::shutdown(fd_, SHUT_RDWR);
}

// --- on the connection's strand ---

void Conn::readRequest(bool fresh) {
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
    stream_.socket().async_wait(Tcp::socket::wait_read, [self = shared_from_this()](beast::error_code ec) {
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
  idleFrom_ = std::chrono::steady_clock::now();
  idleWaiting_ = true;
  if (!idleArmed_) armIdle(idleFrom_ + srv_->opt.idleTimeout);
  // Straight on the socket: the wait has a timer of its own, the stream's would only be
  // bookkept for nothing.
  stream_.socket().async_read_some(buffer_.prepare(4096), [self = shared_from_this()](beast::error_code ec, size_t n) {
    self->idleWaiting_ = false;
    if (ec) {
      self->close();
      return;
    }
    self->buffer_.commit(n);
    self->readHeader();
  });
}

void Conn::armIdle(base::MonoTime due) {
  idleArmed_ = true;
  idleTimer_.expires_at(due);
  idleTimer_.async_wait([self = shared_from_this()](beast::error_code ec) {
    self->idleArmed_ = false;
    if (ec || self->closed_ || !self->idleWaiting_) return;
    const auto due = self->idleFrom_ + self->srv_->opt.idleTimeout;
    if (std::chrono::steady_clock::now() < due) {
      self->armIdle(due);
      return;
    }
    // The wait's read ends with an error and closes the connection.
    beast::error_code ig;
    self->stream_.socket().cancel(ig);
  });
}

void Conn::readHeader() {
  // A head that came whole with its first bytes needs no timer.
  if (int st = parseHead(); st == 0) {
    dispatchRequest();
    return;
  } else if (st > 0) {
    refuse(st);
    return;
  }
  stream_.expires_after(srv_->opt.readHeaderTimeout);
  readMoreHeader();
}

void Conn::readMoreHeader() {
  if (int st = parseHead(); st == 0) {
    stream_.expires_never();
    dispatchRequest();
    return;
  } else if (st > 0) {
    stream_.expires_never();
    refuse(st);
    return;
  }
  stream_.async_read_some(buffer_.prepare(16384), [self = shared_from_this()](beast::error_code ec, size_t n) {
    if (ec) {
      // The client went, or stayed silent past the limit: nothing to answer.
      self->close();
      return;
    }
    self->buffer_.commit(n);
    self->readMoreHeader();
  });
}

int Conn::parseHead() {
  if (buffer_.size() == 0) return -1;
  beast::error_code ec;
  size_t used;
  try {
    used = parser_->put(buffer_.data(), ec);
  } catch (const std::length_error&) {
    // Beast keeps a field's name and value in 16 bits each: a longer one is over the
    // limit like a head over maxHeaderBytes.
    return 431;
  }
  buffer_.consume(used);
  if (parser_->is_header_done()) return 0;
  if (!ec || ec == bhttp::error::need_more) return -1;
  return ec == bhttp::error::header_limit ? 431 : 400;
}

void Conn::dispatchRequest() {
  if (srv_->closing || !srv_->requestStarted()) {
    close();
    return;
  }
  active_ = true;
  serve();
}

void Conn::serve() {
  for (;;) {
    bool keep = runRequest();
    srv_->requestEnded();
    if (!keep || srv_->closing || killed_ || peerGone_) {
      handlerDone(false);
      return;
    }
    // A request the client sent right behind this one is served at once.
    newParser();
    if (buffer_.size() == 0 && !io_.pending()) {
      handlerDone(true);
      return;
    }
    int st = parseHead();
    if (st == 0) {
      if (srv_->requestStarted()) continue;
      handlerDone(false);
      return;
    }
    active_ = false;
    if (st > 0) {
      refuse(st);
      return;
    }
    // Part of the next head is here, and the parser holds it: read the rest.
    if (ssl_) tlsReadHeader();
    else readHeader();
    return;
  }
}

void Conn::newParser() {
  parser_.emplace();
  parser_->header_limit(std::uint32_t(srv_->opt.maxHeaderBytes));
  parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
}

// --- TLS, on the strand: the handshake and the request headers through the session ---

void Conn::armTimer(base::Duration d) {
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

void Conn::disarmTimer() {
  ++timerGen_;
  timerArmed_ = false;
  timer_.cancel();
}

template <class Cont>
void Conn::tlsWait(int sslErr, Cont cont) {
  auto what = sslErr == SSL_ERROR_WANT_WRITE ? Tcp::socket::wait_write : Tcp::socket::wait_read;
  stream_.socket().async_wait(what, [self = shared_from_this(), cont](beast::error_code ec) {
    if (ec || self->timedOut_) {
      self->disarmTimer();
      self->close();
      return;
    }
    cont(*self);
  });
}

void Conn::tlsHandshake() {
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

void Conn::tlsReadHeader() {
  if (!timerArmed_) armTimer(srv_->opt.readHeaderTimeout);
  for (;;) {
    if (int st = parseHead(); st == 0) {
      disarmTimer();
      dispatchRequest();
      return;
    } else if (st > 0) {
      disarmTimer();
      refuse(st);
      return;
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

void Conn::refuse(int status) {
  if (ssl_) {
    // Through the session, with a blocking write that may wait on the client (a while
    // at most, the loop gets another thread meanwhile).
    HandlerPool::Busy busy;
    auto text = refusal(status);
    iovec v{text.data(), text.size()};
    (void)io_.writeAll(&v, 1, std::chrono::steady_clock::now() + std::chrono::seconds(5));
    lingerClose();
    return;
  }
  auto text = std::make_shared<std::string>(refusal(status));
  stream_.expires_after(std::chrono::seconds(5));
  asio::async_write(stream_, asio::buffer(*text), [self = shared_from_this(), text](beast::error_code ec, size_t) {
    if (ec) self->close();
    else self->lingerClose();
  });
}

void Conn::close() {
  if (closed_) return;
  closed_ = true;
  idleTimer_.cancel();
  {
    std::lock_guard lk(fdMu_);
    fdClosed_ = true;
    beast::error_code ec;
    stream_.socket().shutdown(Tcp::socket::shutdown_both, ec);
    stream_.close();
  }
  srv_->forget(this);
}

void Conn::handlerDone(bool keepAlive) {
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

void Conn::lingerClose() {
  if (ssl_) {
    ERR_clear_error();
    SSL_shutdown(ssl_);  // one try at close_notify; the socket is closed either way
  }
  beast::error_code ec;
  stream_.socket().shutdown(Tcp::socket::shutdown_send, ec);
  stream_.expires_after(std::chrono::seconds(1));
  discard();
}

void Conn::discard() {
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

void Conn::peerClosed() {
  peerGone_ = true;
  std::lock_guard lk(fdMu_);
  if (cancelReq_) (*cancelReq_)(Error(ErrorKind::Canceled, "http: client went away"));
}

// --- the request, with blocking calls ---

Result<size_t> ConnBody::read(char* buf, size_t n) { return c_.readBody(buf, n); }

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
      size_t used;
      try {
        used = parser_->put(buffer_.data(), ec);
      } catch (const std::length_error&) {
        body.data = nullptr;
        return fail(ErrorKind::Invalid, "http: bad request body: a trailer field is too large");
      }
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
    // A body that stops arriving ends its request after the idle limit; each byte that
    // comes starts the limit again, so slow but steady uploads go on.
    auto space = buffer_.prepare(64 * 1024);
    auto r = io_.readSome(static_cast<char*>(space.data()), space.size(),
                          std::chrono::steady_clock::now() + srv_->opt.idleTimeout);
    if (!r) {
      body.data = nullptr;
      if (r.error().kind() == ErrorKind::Deadline)
        return failf(ErrorKind::Deadline, "http: the request body stopped arriving (nothing for {})",
                     base::goDuration(srv_->opt.idleTimeout));
      return fail(r.error());
    }
    if (*r == 0) {
      body.data = nullptr;
      return fail(ErrorKind::IO, "unexpected EOF");
    }
    buffer_.commit(*r);
  }
}


bool Conn::runRequest() {
  HandlerPool::Busy busy;
  auto& msg = parser_->get();
  Request req;
  req.method = std::string(msg.method_string());
  req.target = std::string(msg.target());
  splitTarget(req.target, req.rawPath, req.rawQuery);
  req.versionMajor = int(msg.version() / 10);
  req.versionMinor = int(msg.version() % 10);
  for (const auto& f : msg) req.headers.add(f.name_string(), f.value());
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

  // Held by reqCtx_ and reqCancel_ alone: the last request's, which no one could see end.
  constexpr long kOwnHolders = 2;
  if (!reqCtx_.unseen(kOwnHolders)) std::tie(reqCtx_, reqCancel_) = base::withCancel(connCtx_);
  req.ctx = reqCtx_;
  {
    std::lock_guard lk(fdMu_);
    cancelReq_ = reqCancel_;
    if (killed_) reqCancel_();
  }
  req.setBody(std::make_unique<ConnBody>(*this));
  if (parser_->is_done()) bodyComplete();
  if (!watched_) {
    watched_ = true;
    watchdogOf(*srv_).add(shared_from_this());
  }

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
  {
    std::lock_guard lk(fdMu_);
    cancelReq_.reset();
  }
  // The context ends with the handler, unless no one but the connection holds it: then it is
  // kept for the next request, and no one can tell it did not end.
  req.ctx = base::Context();
  if (!reqCtx_.unseen(kOwnHolders)) reqCancel_();
  req.setBody(nullptr);
  return keep;
}

}  // namespace brindel::http
