/*
 * Accepts connections on the shared I/O context, moves each descriptor onto one of the pool's
 * loops, and takes everything down in order. accept runs on its acceptor's strand, onLoop rebuilds
 * the socket on a loop, and serve records the connection in conns before starting it. Two flags
 * mark the end: closing, set first, turns new work away; shutDown, set last, releases serve() and
 * tells the destructor that shutdown has run. conns holds weak pointers, so sweeps take strong
 * ones under mu and call the connections after releasing it.
 */
#include "http/server.h"

#include <unistd.h>

#include <csignal>
#include <future>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "base/logowner.h"
#include "base/processglobals.h"
#include "base/taskgroup.h"
#include "base/url.h"
#include "http/conn.h"

namespace brindel::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
using Tcp = asio::ip::tcp;
using base::Error;
using base::ErrorKind;
using base::fail;
using namespace srvio;

namespace {
}  // namespace

// ---------------------------------------------------------------------------
// IoRuntime

struct IoRuntime::Impl {
  asio::io_context ctx;
  // Keeps run() from returning while the context has no work.
  asio::executor_work_guard<asio::io_context::executor_type> guard{ctx.get_executor()};
  std::vector<std::thread> threads;
};

IoRuntime::IoRuntime(int threads) : im_(std::make_unique<Impl>()) {
  if (threads < 1) threads = 1;
  for (int i = 0; i < threads; ++i)
    im_->threads.emplace_back([this, owner = base::heldLogOwner()] {
      base::LogOwnerScope logAs(owner.get());
      // An exception from a handler leaves run(); it is reported and run() entered again, so the
      // thread survives. Only a normal return ends the thread.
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
  // Handlers still queued are not run; join waits just for those in progress. A thread cannot join
  // itself, so this must not happen on one of these threads.
  im_->ctx.stop();
  for (auto& t : im_->threads) t.join();
}

asio::io_context& IoRuntime::context() { return im_->ctx; }

// ---------------------------------------------------------------------------
// Accepting

void Server::Impl::accept(std::shared_ptr<Tcp::acceptor> acc, std::shared_ptr<asio::ssl::context> tls) {
  // The socket is accepted onto the I/O context and only then moved onto a loop: a pending
  // accept, and the completion of one the close aborted, may still sit in the I/O context
  // after ~Server has let the loops go, and nothing they hold may belong to a loop.
  acc->async_accept([self = shared_from_this(), acc, tls](beast::error_code ec, Tcp::socket s) {
    if (self->closing || !acc->is_open()) return;
    if (ec) {
      if (ec == asio::error::operation_aborted) return;
      // The next accept starts only from the timer, so an error that persists, such as running out
      // of descriptors, does not spin.
      self->logError(fmt::format("http: Accept error: {}; retrying in 50ms", ec.message()));
      auto t = std::make_shared<asio::steady_timer>(acc->get_executor(), std::chrono::milliseconds(50));
      // The handler captures t to keep the timer alive until it fires.
      t->async_wait([self, acc, t, tls](beast::error_code) {
        if (!self->closing) self->accept(acc, tls);
      });
      return;
    }
    beast::error_code ig;
    s.set_option(Tcp::no_delay(true), ig);
    // Read before release, after which the socket no longer has a descriptor to ask.
    const auto protocol = s.local_endpoint(ig).protocol();
    const int fd = s.release(ig);
    if (fd >= 0) {
      if (auto on = self->onLoop(protocol, fd)) self->serve(std::move(*on), tls);
    }
    self->accept(acc, tls);
  });
}

Result<Tcp::socket> Server::Impl::onLoop(const Tcp& protocol, int fd) {
  // The connection is served by the next of the pool's loops, on a strand of its own.
  Tcp::socket s(asio::make_strand(pool->next()));
  beast::error_code ec;
  s.assign(protocol, fd, ec);
  // A failed assign leaves the descriptor with this function, which has to close it.
  if (ec) {
    ::close(fd);
    return fail(ErrorKind::IO, "http: " + ec.message());
  }
  return s;
}

void Server::Impl::serve(Tcp::socket s, std::shared_ptr<asio::ssl::context> tls) {
  beast::error_code ig;
  s.non_blocking(true, ig);
  auto c = std::make_shared<Conn>(shared_from_this(), std::move(s), std::move(tls));
  {
    // Recorded before start, so that a sweep by shutdown or the destructor can find the connection
    // from its first moment.
    std::lock_guard lk(mu);
    conns[c.get()] = c;
  }
  c->start();
}

Result<void> Server::serveConnected(int fd) {
  if (im_->closing) {
    ::close(fd);
    return fail(ErrorKind::Closed, "http: Server closed");
  }
  // On failure onLoop has already closed fd; closing it here again could hit a descriptor reused
  // elsewhere.
  auto s = im_->onLoop(Tcp::v4(), fd);
  if (!s) return fail(s.error());
  im_->serve(std::move(*s), nullptr);
  return {};
}

// ---------------------------------------------------------------------------
// Server

Server::Server(IoRuntime& io, Handler h, ServerOptions opt)
    : im_(std::make_shared<Impl>(io, std::move(h), std::move(opt))) {
  base::ignoreBrokenPipes();
}

Server::~Server() {
  bool needed;
  {
    std::lock_guard lk(im_->mu);
    needed = !im_->shutDown;
  }
  if (needed) (void)shutdown(base::Duration::zero());
  // The loops go once every connection on them has: those that linger are closed now.
  // A server ended by one of its own handlers leaves that to its last connection.
  if (im_->pool->ownThread()) return;
  std::vector<std::shared_ptr<Conn>> left;
  {
    std::lock_guard lk(im_->mu);
    for (auto& [p, w] : im_->conns)
      if (auto c = w.lock()) left.push_back(std::move(c));
  }
  for (auto& c : left) c->closeNow();
  // Drops the strong references before the wait, so that this function does not itself keep
  // connections alive while live falls to 0.
  left.clear();
  std::unique_lock lk(im_->mu);
  if (!im_->cv.wait_for(lk, std::chrono::seconds(5), [&] { return im_->live == 0; })) return;
  // Moved out so that the pool is destroyed without mu: its destructor joins the loop threads, and
  // one of them waiting for mu would never end.
  auto pool = std::move(im_->pool);
  lk.unlock();
  pool.reset();
}

namespace {
// The host (brackets removed) and port of a listen address; no port or port 0 lets the
// system choose one.
Result<std::pair<std::string, uint16_t>> listenAddress(std::string_view addr) {
  auto hp = base::splitHostPort(addr);
  if (!hp) return failf(ErrorKind::Invalid, "listen {}: {}", addr, hp.error().own());
  int p = 0;
  for (char ch : hp->port) {
    if (ch < '0' || ch > '9') return failf(ErrorKind::Invalid, "listen {}: unknown port", addr);
    p = p * 10 + (ch - '0');
    // Checked after each digit, so p cannot overflow however long the text: "70000" reaches 7000,
    // then 70000, and is refused. An empty port leaves 0.
    if (p > 65535) return failf(ErrorKind::Invalid, "listen {}: invalid port", addr);
  }
  return std::pair{std::move(hp->host), uint16_t(p)};
}
}  // namespace

Result<void> Server::listen(std::string_view addr, std::shared_ptr<asio::ssl::context> tls) {
  auto hp = listenAddress(addr);
  if (!hp) return fail(hp.error());
  auto [host, port] = *hp;
  std::vector<Tcp::endpoint> eps;
  beast::error_code ec;
  // IPv6 comes first because, with v6_only off, that one socket also takes IPv4 clients; the IPv4
  // endpoint is tried only if it fails.
  if (host.empty()) {
    eps.emplace_back(Tcp::v6(), port);
    eps.emplace_back(Tcp::v4(), port);
  } else {
    auto a = asio::ip::make_address(host, ec);
    if (!ec) {
      eps.emplace_back(a, port);
    } else {
      Tcp::resolver res(im_->io.context());
      auto rs = res.resolve(host, std::to_string(port), ec);
      if (ec) return failf(ErrorKind::Invalid, "listen tcp {}: {}", addr, ec.message());
      for (const auto& e : rs) eps.push_back(e.endpoint());
    }
  }
  std::string lastErr = "no address";
  // The first endpoint that binds and listens wins, so a name with several addresses gets one
  // listener. If none does, the last failure is reported.
  for (const auto& ep : eps) {
    auto acc = std::make_shared<Tcp::acceptor>(asio::make_strand(im_->io.context()));
    acc->open(ep.protocol(), ec);
    if (ec) {
      lastErr = ec.message();
      continue;
    }
    acc->set_option(Tcp::acceptor::reuse_address(true), ec);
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
      // Checked under the same lock as the push: shutdown sets closing and copies the listeners
      // under mu, so it either sees this listener or the listener is refused here.
      if (im_->closing) return fail(ErrorKind::Closed, "http: Server closed");
      im_->listeners.push_back({acc, tls, endpointText(bound), bound.port()});
    }
    // Started on the acceptor's strand, where shutdown also closes it, so the two never touch the
    // acceptor at once.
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
  // After a shutdown the call goes on to the Closed error, even if there never was a listener.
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

size_t Server::activeRequests() const { return im_->activeRequests(); }

size_t Server::openConnections() const {
  std::lock_guard lk(im_->mu);
  return im_->conns.size();
}

Result<void> Server::shutdown(base::Duration limit) {
  // Fixed at the start, so time spent closing listeners and running the registered functions
  // counts against the limit.
  auto deadline = std::chrono::steady_clock::now() + limit;
  std::vector<std::function<void()>> fns;
  std::vector<std::shared_ptr<Tcp::acceptor>> accs;
  {
    std::lock_guard lk(im_->mu);
    im_->closing = true;
    // Swapped out so that a second shutdown does not run the functions again.
    fns.swap(im_->onShutdown);
    for (auto& l : im_->listeners) accs.push_back(l.acc);
  }
  for (auto& a : accs) {
    // Held by the close too: it may run after the wait gave up (the I/O threads busy).
    auto closed = std::make_shared<std::promise<void>>();
    auto fut = closed->get_future();
    asio::dispatch(a->get_executor(), [a, closed] {
      beast::error_code ec;
      a->close(ec);
      closed->set_value();
    });
    fut.wait_for(std::chrono::seconds(1));
  }
  for (auto& f : fns) {
    // A function that throws is reported and the remaining ones still run.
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
    // With a limit of zero the deadline has already passed, so the condition is just checked:
    // clean is true only if no request is active now.
    clean = im_->cv.wait_until(lk, deadline, [&] { return im_->activeRequests() == 0; });
  }
  if (!clean) each([](Conn& c) { c.kill(); });
  {
    std::unique_lock lk(im_->mu);
    // Connections close once their handlers are done; give them a moment.
    im_->cv.wait_for(lk, std::chrono::milliseconds(200), [&] { return im_->conns.empty(); });
    // Set only after the connections have had their chance to go, since it lets serve() return.
    // The result depends on clean alone, not on whether conns emptied.
    im_->shutDown = true;
    im_->cv.notify_all();
  }
  if (!clean) return fail(ErrorKind::Deadline, "context deadline exceeded");
  return {};
}

}  // namespace brindel::http
