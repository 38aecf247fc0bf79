/*
 * Joins a WireGuard device and a user-space TCP/IP stack into one tunnel and offers it as a
 * kelvo::Net. start() checks the configuration, finds the server through the machine's own
 * resolver, then links the two halves: packets the stack sends go to the device's write(), and
 * packets the device receives go to the stack's input(), with flush() after a run of them. Both
 * use the executor of one Runner, whose single thread runs their completions. Dials and lookups
 * take a context from bound(), which ends with the caller's context or with the tunnel's life, so
 * close() cancels them by ending that life first. carry() pumps a file descriptor to and from a
 * dialled stream with two blocking tasks, which need the Runner's thread alive until they finish.
 */
#include "vpn/tunnel.h"

#include <sys/socket.h>
#include <unistd.h>

#include <charconv>
#include <future>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>

#include "base/fdio.h"
#include "base/text.h"
#include "vpn/stack.h"
#include "vpn/wg/crypto.h"
#include "vpn/wg/device.h"

namespace brindel::vpn {

namespace asio = boost::asio;
using kelvo::Addr;

// The tunnel's thread and the executor of everything it hands out. Shared by whatever still
// holds an object of the tunnel, so that a completion is never posted to a dead executor.
struct Tunnel::Runner {
  // Members are initialised in this order and the thread starts in its own initialiser, so io and
  // the work guard must come before it. Without the guard, run() would return at once for want of
  // work.
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  std::thread thread{[this] { io.run(); }};
  ~Runner() {
    work.reset();
    // Unlike finish(), this does not drain the queue: handlers that have not started are destroyed
    // with io instead of being run.
    io.stop();
    if (thread.joinable()) thread.join();
  }
  // Lets the thread end once what is queued ran, and waits for it (unless called on it).
  void finish() {
    // run() returns once io has no outstanding work, which includes pending waits and not just
    // queued handlers. That is why close() shuts the device and the stack before it comes here. A
    // second call finds the thread no longer joinable and passes.
    work.reset();
    if (thread.joinable() && thread.get_id() != std::this_thread::get_id()) thread.join();
  }
  // Dropped on its own thread (the last holder went in a handler there), it is freed by a
  // thread of its own once the handler returned.
  static std::shared_ptr<Runner> make() {
    return std::shared_ptr<Runner>(new Runner, [](Runner* r) {
      if (r->thread.get_id() == std::this_thread::get_id()) {
        // ~Runner joins the thread, and a thread cannot join itself. The helper's delete waits in
        // that join until the handler that dropped the last reference has returned.
        std::thread([r] { delete r; }).detach();
      } else {
        delete r;
      }
    });
  }
};

namespace {

// Adds the operation and address to an error once: a cause that is already an OpError passes
// unchanged, so nested calls do not wrap it twice. The cause's timeout flag is copied, so a
// timeout can still be told from other failures.
kelvo::Error opError(const std::string& op, const std::string& network, const std::string& address,
                     const kelvo::Error& cause) {
  if (cause.as<kelvo::OpError>()) return cause;
  return kelvo::Error(std::make_shared<kelvo::OpError>(op, network, address, cause, cause.timeout()));
}

// A connection whose remote address was taken once, when it opened.
class AddrConn : public kelvo::Stream {
 public:
  // The caller reads the remote address and checks that it is not empty before wrapping, so
  // remoteAddr() gives the same answer for the object's whole life, whatever becomes of the inner
  // stream.
  AddrConn(kelvo::StreamPtr s, Addr remote) : s_(std::move(s)), remote_(remote) {}
  void asyncReadSome(std::span<uint8_t> buf, kelvo::IOHandler h) override { s_->asyncReadSome(buf, std::move(h)); }
  void asyncWriteSome(std::span<const uint8_t> buf, kelvo::IOHandler h) override {
    s_->asyncWriteSome(buf, std::move(h));
  }
  void close() override { s_->close(); }
  void cancel() override { s_->cancel(); }
  Addr localAddr() const override { return s_->localAddr(); }
  Addr remoteAddr() const override { return remote_; }

 private:
  kelvo::StreamPtr s_;
  Addr remote_;
};

// Gives each accepted stream a fixed remote address by wrapping it in AddrConn, and passes over
// connections that have already lost theirs.
class AddrListener : public kelvo::Listener {
 public:
  explicit AddrListener(kelvo::ListenerPtr l) : l_(std::move(l)) {}
  void asyncAccept(std::move_only_function<void(kelvo::ErrorCode, kelvo::StreamPtr)> h) override {
    // The pending accept holds the inner listener and not this wrapper, so the wrapper may be
    // freed while the accept waits.
    auto self = l_;
    acceptNext(self, std::move(h));
  }
  void close() override { l_->close(); }
  Addr addr() const override { return l_->addr(); }

 private:
  // One asyncAccept may use up several connections but runs its handler once: a stream without a
  // remote address is closed and the same handler is moved into the next accept. The stack posts
  // accept completions to the executor, so these repeats do not deepen the call stack. An error
  // ends the loop.
  static void acceptNext(kelvo::ListenerPtr l, std::move_only_function<void(kelvo::ErrorCode, kelvo::StreamPtr)> h) {
    l->asyncAccept([l, h = std::move(h)](kelvo::ErrorCode ec, kelvo::StreamPtr s) mutable {
      if (ec) return h(ec, nullptr);
      Addr remote = s->remoteAddr();
      if (remote.ip.empty()) {
        s->close();
        return acceptNext(l, std::move(h));
      }
      h({}, std::make_shared<AddrConn>(std::move(s), remote));
    });
  }
  kelvo::ListenerPtr l_;
};

// Used ahead of std::stoi, which throws on text such as "abc" and would accept " 80" or "+80".
bool isDecimal(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Expects the four-byte form, as to4() returns it. The mask keeps the high four bits of the second
// byte, so after 172 the values 16 to 31 match: 31 & 0xf0 is 16, while 32 & 0xf0 is 32.
bool privateV4(const IP& ip) {
  auto b = ip.bytes();
  return b[0] == 10 || (b[0] == 172 && (b[1] & 0xf0) == 16) || (b[0] == 192 && b[1] == 168);
}

// The machine's own resolution of the endpoint's host, within ctx.
base::Result<std::vector<IP>> resolveEndpoint(const base::Context& ctx, const std::string& host,
                                              asio::any_io_executor ex) {
  if (auto ip = IP::parse(host)) return std::vector<IP>{*ip};
  auto done = std::make_shared<std::promise<kelvo::Result<std::vector<IP>>>>();
  auto fut = done->get_future();
  // The calling thread blocks until the lookup reports, and ctx is the one limit passed to it. The
  // handler shares ownership of the promise, which therefore outlives this frame if set_value() is
  // still returning when get() wakes.
  kelvo::defaultNet(ex).lookupIPAddr(ctx, host, [done](kelvo::Result<std::vector<IP>> r) { done->set_value(std::move(r)); });
  auto r = fut.get();
  if (!r) return base::fail(base::ErrorKind::NotFound, r.error().message());
  if (r->empty()) return base::fail(base::ErrorKind::NotFound, "no address");
  return *r;
}

}  // namespace

// Leaves the life, runner, device and stack for start() to fill in. A start that fails midway
// destroys a half-built tunnel, which is why close() tests the pointers.
Tunnel::Tunnel(std::string server, std::shared_ptr<const PiaPF> pia, std::vector<IP> pmp)
    : server(std::move(server)), since(std::chrono::system_clock::now()), pia(std::move(pia)), pmp(std::move(pmp)) {}

Tunnel::~Tunnel() { close(); }

// The order matters. Ending the life cancels bound dials and lookups; closing the stack then ends
// the stream operations that carried connections wait on. Those waits are released by handlers on
// the runner's thread, so the runner is finished after the tasks. A call from one of the tasks
// skips the wait, as it would be waiting for itself.
void Tunnel::close() {
  end_();
  if (dev_) dev_->close();
  if (net_) net_->close();
  // The tasks end with the life and the stack's streams; one that will not is left after 5 s.
  if (!tasks_.ownThread()) tasks_.waitFor(std::chrono::seconds(5));
  // What the closing posted runs, then the thread ends; later completions of what the stack
  // handed out run on the system's executor.
  if (runner_) runner_->finish();
}

void Tunnel::go(std::string name, std::function<void()> fn) { tasks_.go(std::move(name), std::move(fn)); }

std::pair<base::Context, std::function<void()>> Tunnel::bound(const base::Context& ctx) {
  auto [c, cancel] = base::withCancel(ctx);
  // The registration with life_ lasts as long as some copy of stop, so the caller must keep stop
  // in its completion handler. It sits behind a shared pointer because std::function copies its
  // target and all copies must release the same registration. Calling stop drops it, so a
  // long-lived tunnel does not gather one callback per finished dial.
  auto link = std::make_shared<base::DoneCallback>(life_.onDone([cancel] { cancel(); }));
  std::function<void()> stop = [cancel, link]() mutable {
    cancel();
    *link = base::DoneCallback();
  };
  return {c, stop};
}

// Splits the address, looks the host up through the tunnel unless it is a literal, connects, and
// wraps the stream. A malformed address runs h on the calling thread before dial() returns. Errors
// passed through fail name the address as it was asked for, not the IP it resolved to.
void Tunnel::dial(const base::Context& ctx, const std::string& network, const std::string& address,
                  kelvo::DialHandler h) {
  auto [bctx, stop] = bound(ctx);
  auto fail = [network, address, stop](kelvo::DialHandler& h, kelvo::Error e) {
    stop();
    h(std::unexpected(opError("dial", network, address, e)));
  };
  auto hp = kelvo::splitHostPort(address);
  if (!hp) return fail(h, hp.error());
  int port = 0;
  auto [end, ec] = std::from_chars(hp->second.data(), hp->second.data() + hp->second.size(), port);
  // The whole port text must be consumed: "80a" stops at the letter and is refused, "-1" parses
  // but fails the range, and an empty port or a service name yields a parse error.
  if (ec != std::errc() || end != hp->second.data() + hp->second.size() || port < 0 || port > 65535)
    return fail(h, kelvo::Error(std::make_shared<kelvo::AddrError>("invalid port", address)));
  // A pending lookup holds the tunnel weakly, so it does not keep alive the tunnel that should
  // cancel it. If the tunnel has gone by the time the addresses arrive, the dial ends with
  // operation_aborted.
  std::weak_ptr<Tunnel> self = weak_from_this();
  auto connect = [self, bctx, network, address, stop, fail](IP ip, uint16_t port, kelvo::DialHandler h) mutable {
    auto t = self.lock();
    if (!t) return fail(h, kelvo::ioError(asio::error::operation_aborted));
    t->net_->dial(bctx, Addr{ip, port}, [h = std::move(h), fail, stop](kelvo::Result<kelvo::StreamPtr> r) mutable {
      if (!r) return fail(h, r.error());
      // The context covers the opening alone and is cancelled here before h gets the stream, so an
      // open stream must not depend on it.
      stop();
      Addr remote = (*r)->remoteAddr();
      if (remote.ip.empty()) {
        (*r)->close();
        return h(std::unexpected(kelvo::Error("connection closed by the peer as it opened")));
      }
      h(kelvo::StreamPtr(std::make_shared<AddrConn>(std::move(*r), remote)));
    });
  };
  if (auto ip = IP::parse(hp->first)) return connect(*ip, uint16_t(port), std::move(h));
  lookupIPAddr(bctx, hp->first,
               [connect, fail, network, port, h = std::move(h)](kelvo::Result<std::vector<IP>> r) mutable {
                 if (!r) return fail(h, r.error());
                 // The first address of a fitting family is dialled, and a failure there is final:
                 // later ones are not tried. With an IPv6 answer followed by an IPv4 one, "tcp4"
                 // skips to the second while "tcp" dials the first.
                 for (auto& ip : *r) {
                   if (network == "tcp4" && !ip.to4()) continue;
                   if (network == "tcp6" && ip.to4()) continue;
                   return connect(ip, uint16_t(port), std::move(h));
                 }
                 fail(h, kelvo::Error("no suitable address found"));
               });
}

// The requested IP is ignored: the listener is bound to addr_, the tunnel's own address that
// start() chose.
kelvo::Result<kelvo::ListenerPtr> Tunnel::listenTCP(const std::string&, uint16_t port) {
  auto l = net_->listenTCP(Addr{addr_, port});
  if (!l) return kelvo::fail(opError("listen", "tcp", Addr{addr_, port}.string(), l.error()));
  return kelvo::ListenerPtr(std::make_shared<AddrListener>(*l));
}

kelvo::Result<kelvo::PacketConnPtr> Tunnel::listenUDP() {
  auto c = net_->listenUDP(Addr{addr_, 0});
  if (!c) return kelvo::fail(opError("listen", "udp", Addr{addr_, 0}.string(), c.error()));
  return c;
}

// Just the port of the address is used, since the socket is bound to addr_. A port that is not a
// whole number up to 65535, such as "x" or "70000", becomes 0 instead of an error.
kelvo::Result<kelvo::PacketConnPtr> Tunnel::listenPacket(const std::string& network, const std::string& address) {
  auto hp = kelvo::splitHostPort(address);
  if (!hp) return kelvo::fail(opError("listen", network, address, hp.error()));
  unsigned port = 0;
  auto [end, ec] = std::from_chars(hp->second.data(), hp->second.data() + hp->second.size(), port);
  if (ec != std::errc() || end != hp->second.data() + hp->second.size() || port > 65535) port = 0;
  auto c = net_->listenUDP(Addr{addr_, uint16_t(port)});
  if (!c) return kelvo::fail(opError("listen", network, address, c.error()));
  return c;
}

// A literal is answered at once on the calling thread. For a name, the completion captures no
// tunnel, so it can still run after the tunnel is gone.
void Tunnel::lookupIPAddr(const base::Context& ctx, const std::string& host, kelvo::LookupHandler h) {
  if (auto ip = IP::parse(host)) return h(std::vector<IP>{*ip});
  auto [bctx, stop] = bound(ctx);
  net_->lookup(bctx, host, [stop, h = std::move(h)](kelvo::Result<std::vector<IP>> r) mutable {
    stop();
    h(std::move(r));
  });
}

void Tunnel::resolveUDPAddr(const std::string& network, const std::string& address, kelvo::ResolveHandler h) {
  auto hp = kelvo::splitHostPort(address);
  if (!hp) return h(std::unexpected(hp.error()));
  // The tests run in this order so that std::stoi sees at most five digits and cannot overflow:
  // "100000" is refused by its length, "99999" by its value, and "00080" passes as 80.
  if (!isDecimal(hp->second) || hp->second.size() > 5 || std::stoi(hp->second) > 65535)
    return h(std::unexpected(kelvo::errorf("port {}", base::quote(hp->second))));
  uint16_t port = uint16_t(std::stoi(hp->second));
  // The caller gives no context, so this sets a limit of its own. At kLookupWait of 3 s for each
  // silent name server, three can be passed in 9 s, which leaves a fourth about 1 s.
  auto [ctx, cancel] = base::withTimeout(base::background(), std::chrono::seconds(10));
  std::string host = hp->first;
  lookupIPAddr(ctx, host, [cancel, network, host, port, h = std::move(h)](kelvo::Result<std::vector<IP>> r) mutable {
    cancel();
    if (!r) return h(std::unexpected(r.error()));
    // For "udp4" the first IPv4 answer is taken and the others are skipped. Any other network
    // takes the first answer, whatever its family.
    for (auto& ip : *r) {
      if (network == "udp4") {
        if (auto v4 = ip.to4()) return h(kelvo::UDPAddr{*v4, port});
        continue;
      }
      return h(kelvo::UDPAddr{ip, port});
    }
    h(std::unexpected(kelvo::errorf("{}: no address", host)));
  });
}

// Reads the device's state as lines of key=value. Values that are not entirely a decimal number
// are passed over, so keys in hex and the endpoint drop out without being named. If the device
// gives no state, the defaults are returned.
TunnelStatus Tunnel::status() {
  TunnelStatus s;
  auto text = dev_->get();
  if (!text) return s;
  for (auto& line : base::split(*text, "\n")) {
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string_view k = std::string_view(line).substr(0, eq), v = std::string_view(line).substr(eq + 1);
    uint64_t n = 0;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    if (ec != std::errc() || end != v.data() + v.size()) continue;
    if (k == "rx_bytes") s.rxBytes += n;
    if (k == "tx_bytes") s.txBytes += n;
    // Zero means that no handshake has happened yet and leaves lastHandshake as it was. The range
    // is tested before the conversion to a time.
    if (k == "last_handshake_time_sec" && n > 0 && base::inUnixRange(int64_t(n)))
      s.lastHandshake = base::fromUnixSeconds(int64_t(n));
  }
  return s;
}

// The returned functions hold the tunnel weakly, so a kept Net does not keep the tunnel open. Once
// it is gone they fail with operation_aborted; while a call runs, the locked pointer keeps it
// alive.
kelvo::Net Tunnel::net() {
  std::weak_ptr<Tunnel> w = weak_from_this();
  auto closedErr = [] { return kelvo::ioError(asio::error::operation_aborted); };
  kelvo::Net n;
  n.dial = [w, closedErr](const base::Context& ctx, const std::string& network, const std::string& address,
                          kelvo::DialHandler h) {
    if (auto t = w.lock()) return t->dial(ctx, network, address, std::move(h));
    h(std::unexpected(opError("dial", network, address, closedErr())));
  };
  n.listenTCP = [w, closedErr](const std::string& ip, uint16_t port) -> kelvo::Result<kelvo::ListenerPtr> {
    if (auto t = w.lock()) return t->listenTCP(ip, port);
    return kelvo::fail(closedErr());
  };
  n.listenUDP = [w, closedErr]() -> kelvo::Result<kelvo::PacketConnPtr> {
    if (auto t = w.lock()) return t->listenUDP();
    return kelvo::fail(closedErr());
  };
  n.lookupIPAddr = [w, closedErr](const base::Context& ctx, const std::string& host, kelvo::LookupHandler h) {
    if (auto t = w.lock()) return t->lookupIPAddr(ctx, host, std::move(h));
    h(std::unexpected(closedErr()));
  };
  n.listenPacket = [w, closedErr](const std::string& network,
                                  const std::string& address) -> kelvo::Result<kelvo::PacketConnPtr> {
    if (auto t = w.lock()) return t->listenPacket(network, address);
    return kelvo::fail(closedErr());
  };
  n.resolveUDPAddr = [w, closedErr](const std::string& network, const std::string& address, kelvo::ResolveHandler h) {
    if (auto t = w.lock()) return t->resolveUDPAddr(network, address, std::move(h));
    h(std::unexpected(closedErr()));
  };
  return n;
}

// The configuration and the server's name are checked before the stack is made, because a process
// can have one stack open and a bad configuration should not take it. Blocks the caller while the
// server's name is resolved.
base::Result<std::shared_ptr<Tunnel>> start(const base::Context& ctx, const Conf& c, base::Clock* clock) {
  // 1. The keys.
  auto priv = keyHex(c.privateKey);
  if (!priv) return base::fail(base::Error::wrap("private key", priv.error()));
  auto pub = keyHex(c.publicKey);
  if (!pub) return base::fail(base::Error::wrap("server's public key", pub.error()));
  // The choice of addr_ below takes front() of this list and relies on it not being empty.
  if (c.address.empty()) return base::fail(base::ErrorKind::Invalid, "the configuration has no address");

  // 2. The server's address.
  auto runner = Tunnel::Runner::make();
  auto hp = kelvo::splitHostPort(c.endpoint);
  if (!hp) return base::fail(base::ErrorKind::Invalid, fmt::format("server {}: {}", base::quote(c.endpoint), hp.error().message()));
  if (!isDecimal(hp->second) || hp->second.size() > 5 || std::stoi(hp->second) == 0 || std::stoi(hp->second) > 65535)
    return base::fail(base::ErrorKind::Invalid,
                      fmt::format("server {}: invalid port {}", base::quote(c.endpoint), base::quote(hp->second)));
  auto ips = resolveEndpoint(ctx, hp->first, runner->io.get_executor());
  if (!ips)
    return base::fail(base::Error::wrap(fmt::format("server {} not found", base::quote(hp->first)), ips.error()));
  // resolveEndpoint() fails on an empty list, so front() exists. The first IPv4 address wins over
  // any IPv6 one, even if it comes later; without one, the first answer stands.
  IP server = ips->front();
  for (auto& ip : *ips)
    if (auto v4 = ip.to4()) {
      server = *v4;
      break;
    }

  // 3. Name servers and MTU.
  std::vector<IP> dns = c.dns;
  if (dns.empty()) dns = {IP::v4(1, 1, 1, 1), IP::v4(9, 9, 9, 9)};
  int mtu = c.mtu > 0 ? c.mtu : 1420;

  // Taken from the configured name servers, not from the defaults put into dns above, and limited
  // to private IPv4 addresses. The list stays empty when c.pmp is off.
  std::vector<IP> pmp;
  if (c.pmp)
    for (auto& ip : c.dns)
      if (auto v4 = ip.to4(); v4 && privateV4(*v4)) pmp.push_back(*v4);
  auto t = std::shared_ptr<Tunnel>(new Tunnel(c.name.empty() ? c.endpoint : c.name, c.pia, std::move(pmp)));
  // The life hangs on the background context, not on ctx, so the tunnel goes on after the context
  // that bounded its start has ended.
  std::tie(t->life_, t->end_) = base::withCancel(base::background());
  t->runner_ = runner;
  t->addr_ = c.address.front();
  for (auto& a : c.address)
    if (auto v4 = a.to4()) {
      t->addr_ = *v4;
      break;
    }

  // 4. The stack and the device on it.
  auto devHolder = std::make_shared<std::weak_ptr<wg::Device>>();
  // Stack and device each need the other, so the stack is given an empty holder that is filled
  // once the device exists; packets it sends before then are dropped. Both links are weak, which
  // avoids a reference cycle and lets a late callback find nothing. The stack also keeps the
  // runner alive for the objects it hands out.
  auto stack = Stack::make({c.address, dns, mtu,
                            [devHolder](std::span<const uint8_t> p) {
                              if (auto d = devHolder->lock()) d->write(p);
                            },
                            runner->io.get_executor(), runner});
  if (!stack) return base::fail(base::Error(base::ErrorKind::Busy, stack.error().message()));
  t->net_ = *stack;
  std::weak_ptr<Stack> stackLink = *stack;
  // Each packet is passed as having more to follow, so the stack holds its acknowledgements until
  // the second callback flushes them. The device must call that one after every run of packets, or
  // the held acknowledgements wait.
  t->dev_ = wg::Device::make({runner->io.get_executor(), clock, mtu,
                              [stackLink](std::span<const uint8_t> p) {
                                if (auto s = stackLink.lock()) s->input(p, true);
                              },
                              [stackLink] {
                                if (auto s = stackLink.lock()) s->flush();
                              }});
  *devHolder = t->dev_;

  // 5. The device's configuration.
  std::string conf = "private_key=" + *priv + "\npublic_key=" + *pub + "\n";
  if (!c.presharedKey.empty()) {
    auto psk = keyHex(c.presharedKey);
    if (!psk) {
      // The stack is already open by now, so closing the tunnel gives lwIP back for the next
      // start.
      t->close();
      return base::fail(base::Error::wrap("preshared key", psk.error()));
    }
    conf += "preshared_key=" + *psk + "\n";
  }
  // These lines describe the peer that public_key opened, so they must come after it in the text.
  conf += "endpoint=" + kelvo::Addr{server, uint16_t(std::stoi(hp->second))}.string() + "\n";
  conf += fmt::format("persistent_keepalive_interval={}\n", c.keepalive > 0 ? c.keepalive : 25);
  // With no list given, both families are routed to the server in full.
  if (c.allowedIPs.empty()) {
    conf += "allowed_ip=0.0.0.0/0\nallowed_ip=::/0\n";
  } else {
    for (auto& p : c.allowedIPs) conf += "allowed_ip=" + p.string() + "\n";
  }
  auto set = t->dev_->set(conf);
  wg::wipe(conf.data(), conf.size());
  if (!set) {
    t->close();
    return base::fail(set.error());
  }
  if (auto up = t->dev_->up(); !up) {
    t->close();
    return base::fail(up.error());
  }
  return t;
}

namespace {

// One carried connection: the descriptor and the tunnel's stream, closed when both copying
// threads are done.
struct Carried {
  // Each copying task shares ownership, and the descriptor is closed when the last one lets go.
  // Until then its number cannot be reused for another file under a thread still reading from it.
  int fd;
  kelvo::StreamPtr c;
  ~Carried() {
    c->close();
    ::close(fd);
  }
};

// The descriptor's bytes into the stream until the descriptor ends; then the stream is
// closed, which ends the other direction.
void upward(const std::shared_ptr<Carried>& k) {
  std::vector<uint8_t> buf(64 * 1024);
  for (;;) {
    ssize_t n = ::read(k->fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::span<const uint8_t> left(buf.data(), size_t(n));
    bool ok = true;
    // A write may take part of the data: if 65536 bytes were read and 20000 written, the loop goes
    // on with the other 45536. Waiting on the future makes the write blocking and keeps buf
    // unchanged until the handler has run.
    while (ok && !left.empty()) {
      std::promise<std::pair<kelvo::ErrorCode, size_t>> p;
      auto f = p.get_future();
      k->c->asyncWriteSome(left, [&p](kelvo::ErrorCode ec, size_t m) { p.set_value({ec, m}); });
      auto [ec, m] = f.get();
      ok = !ec;
      left = left.subspan(std::min(m, left.size()));
    }
    if (!ok) break;
  }
  k->c->close();
}

// The stream's bytes to the descriptor until the stream ends; then the descriptor is shut,
// which ends the other direction.
void downward(const std::shared_ptr<Carried>& k) {
  // When this loop ends, the shutdown below wakes upward() from a blocking read() on the same
  // descriptor; without it that thread could wait on a silent local side and keep the connection's
  // objects alive.
  std::vector<uint8_t> buf(64 * 1024);
  for (;;) {
    std::promise<std::pair<kelvo::ErrorCode, size_t>> p;
    auto f = p.get_future();
    k->c->asyncReadSome(buf, [&p](kelvo::ErrorCode ec, size_t n) { p.set_value({ec, n}); });
    auto [ec, n] = f.get();
    // Bytes can arrive together with an error, so they are sent before ec is looked at; otherwise
    // the end of the stream could be lost.
    if (n > 0 && !base::sendAll(k->fd, std::string_view(reinterpret_cast<const char*>(buf.data()), n))) break;
    if (ec) break;
  }
  ::shutdown(k->fd, SHUT_RDWR);
}

}  // namespace

// Takes over fd from the moment of the call: a failed dial closes it here, and later Carried does.
// Waits for the dial, whose completion is posted to the runner, so it must not be called on the
// runner's thread. It returns once both tasks are started, and ctx bounds the dial, not the
// copying.
base::Result<void> Tunnel::carry(const base::Context& ctx, const std::string& address, int fd) {
  auto p = std::make_shared<std::promise<kelvo::Result<kelvo::StreamPtr>>>();
  auto f = p->get_future();
  dial(ctx, "tcp", address, [p](kelvo::Result<kelvo::StreamPtr> r) { p->set_value(std::move(r)); });
  auto c = f.get();
  if (!c) {
    ::close(fd);
    return base::fail(base::Error(base::ErrorKind::IO, c.error().message()));
  }
  std::shared_ptr<Carried> k(new Carried{fd, std::move(*c)});
  tasks_.go("a carried connection's way out", [k] { upward(k); });
  tasks_.go("a carried connection's way in", [k] { downward(k); });
  return {};
}

}  // namespace brindel::vpn
