#include <gtest/gtest.h>

#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <future>

#include "kelvo/netx.h"
#include "kelvo/url.h"
#include "support.h"

namespace {

using namespace kelvotest;
using namespace kelvo;
using brindel::base::background;

Awaitable<std::string> echoOnce(kelvo::Net nx, std::string address) {
  auto s = co_await kelvo::asyncDial(nx, background(), "tcp4", address, asio::use_awaitable);
  if (!s) co_return "dial: " + s.error().message();
  std::string msg = "ping";
  auto wec = co_await kelvo::writeAll(**s, std::span(reinterpret_cast<const uint8_t*>(msg.data()), msg.size()));
  if (wec) co_return "write: " + wec.message();
  std::array<uint8_t, 16> buf{};
  auto [ec, n] = co_await kelvo::asyncReadSome(**s, buf, useAwaitable);
  (*s)->close();
  if (ec) co_return "read: " + ec.message();
  co_return std::string(reinterpret_cast<char*>(buf.data()), n);
}

TEST(DefaultNet, StreamsListenersAndDatagramsOverIPv4) {
  IoThreads io;
  auto nx = kelvo::defaultNet(io.ex());
  auto l = nx.listenTCP("127.0.0.1", 0);
  ASSERT_TRUE(l) << l.error().message();
  EXPECT_EQ((*l)->addr().ip.size(), 4u) << "IPv4 only";
  auto any = nx.listenTCP("", 0);
  ASSERT_TRUE(any);
  EXPECT_EQ((*any)->addr().ip.string(), "0.0.0.0");
  EXPECT_FALSE(nx.listenTCP("::1", 0));
  // An echo of one message.
  (*l)->asyncAccept([](kelvo::ErrorCode ec, kelvo::StreamPtr s) {
    if (ec) return;
    auto buf = std::make_shared<std::array<uint8_t, 16>>();
    s->asyncReadSome(*buf, [s, buf](kelvo::ErrorCode ec, size_t n) {
      if (ec) return;
      s->asyncWriteSome(std::span(buf->data(), n), [s, buf](kelvo::ErrorCode, size_t) {});
    });
  });
  EXPECT_EQ(run(io.ex(), echoOnce(nx, (*l)->addr().string())), "ping");

  (*l)->close();
  auto refused = run(io.ex(), echoOnce(nx, (*l)->addr().string()));
  EXPECT_TRUE(refused.ends_with("connect: connection refused")) << refused;
  EXPECT_TRUE(refused.starts_with("dial: dial tcp4 127.0.0.1:")) << refused;

  auto u = nx.listenUDP();
  ASSERT_TRUE(u);
  EXPECT_EQ((*u)->localAddr().ip.size(), 4u);
  EXPECT_NE((*u)->localAddr().port, 0);
  auto p = nx.listenPacket("udp4", "127.0.0.1:0");
  ASSERT_TRUE(p);
  // A datagram from one to the other.
  std::string hello = "hello";
  auto target = (*p)->localAddr();
  auto got = std::make_shared<std::promise<std::string>>();
  auto buf = std::make_shared<std::array<uint8_t, 64>>();
  (*p)->asyncReceiveFrom(*buf, [got, buf](kelvo::ErrorCode ec, size_t n, kelvo::Addr from) {
    got->set_value(ec ? "error" : std::string(reinterpret_cast<char*>(buf->data()), n) + " from " + from.ip.string());
  });
  (*u)->asyncSendTo(std::span(reinterpret_cast<const uint8_t*>(hello.data()), hello.size()), target,
                    [](kelvo::ErrorCode, size_t) {});
  auto f = got->get_future();
  ASSERT_EQ(f.wait_for(2s), std::future_status::ready);
  EXPECT_EQ(f.get(), "hello from 127.0.0.1");
  (*u)->close();
  (*p)->close();
  (*any)->close();
}

// The socket of this process connected from the given local port; -1 when there is none.
int connectedSocket(uint16_t localPort) {
  int found = -1;
  DIR* d = ::opendir("/proc/self/fd");
  if (!d) return found;
  while (auto* e = ::readdir(d)) {
    const int fd = std::atoi(e->d_name);
    int type = 0;
    socklen_t len = sizeof type;
    if (fd <= 2 || ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_STREAM) continue;
    sockaddr_in local{}, peer{};
    socklen_t ll = sizeof local, pl = sizeof peer;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &ll) != 0 || local.sin_family != AF_INET) continue;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &pl) != 0) continue;  // a listener
    if (ntohs(local.sin_port) == localPort) found = fd;
  }
  ::closedir(d);
  return found;
}

// A TCP option of the socket under a stream of the default net (-1 when it cannot be read).
int tcpOption(const kelvo::Stream& s, int option) {
  int on = -1;
  socklen_t len = sizeof on;
  if (::getsockopt(connectedSocket(s.localAddr().port), IPPROTO_TCP, option, &on, &len) != 0) return -1;
  return on;
}

// A connection of the default net to itself on the loopback: the dialled end and the
// accepted one, closed with the rig.
struct Loopback {
  IoThreads io;
  kelvo::Net nx = kelvo::defaultNet(io.ex());
  kelvo::ListenerPtr l;
  kelvo::StreamPtr in, out;

  // Listens, dials and accepts (under ASSERT_NO_FATAL_FAILURE).
  void open() {
    auto listening = nx.listenTCP("127.0.0.1", 0);
    ASSERT_TRUE(listening) << listening.error().message();
    l = *listening;
    auto accepted = std::make_shared<std::promise<kelvo::StreamPtr>>();
    l->asyncAccept([accepted](kelvo::ErrorCode, kelvo::StreamPtr s) { accepted->set_value(s); });
    auto dialled = run(io.ex(), kelvo::asyncDial(nx, background(), "tcp4", l->addr().string(), asio::use_awaitable));
    ASSERT_TRUE(dialled) << dialled.error().message();
    out = *dialled;
    auto f = accepted->get_future();
    ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
    in = f.get();
    ASSERT_TRUE(in);
  }
  ~Loopback() {
    if (in) in->close();
    if (out) out->close();
    if (l) l->close();
  }
};

// A peer's requests go out as soon as the writer writes them: neither end of a connection
// waits for the ack of the segment before (which the other side may delay by 40 ms).
TEST(DefaultNet, StreamsSendWithoutNagle) {
  Loopback c;
  ASSERT_NO_FATAL_FAILURE(c.open());
  EXPECT_EQ(tcpOption(*c.out, TCP_NODELAY), 1) << "the dialled end";
  EXPECT_EQ(tcpOption(*c.in, TCP_NODELAY), 1) << "the accepted end";
}

// While the handshakes run, each end acks what it read at once: a peer that writes with
// Nagle's algorithm holds its next message until the last one is acked, and Linux delays the
// ack of a small segment by up to 40 ms once a connection looks interactive (we answered the
// segment before it, so it acks along with our next answer). Each end here answers what it
// reads, which makes the kernel delay its acks, and then reads again: right after that read
// its socket must be acking at once.
TEST(DefaultNet, StreamsAckAtOnceWhileTheHandshakesRun) {
  Loopback c;
  ASSERT_NO_FATAL_FAILURE(c.open());
  IoThreads& io = c.io;
  kelvo::Stream &in = *c.in, &out = *c.out;

  auto write = [&](kelvo::Stream& s) {
    auto co = [](kelvo::Stream& s) -> Awaitable<kelvo::ErrorCode> {
      static const std::array<uint8_t, 40> msg{19};
      co_return co_await kelvo::writeAll(s, msg);
    };
    return run(io.ex(), co(s));
  };
  auto read = [&](kelvo::Stream& s) {
    auto co = [](kelvo::Stream& s) -> Awaitable<size_t> {
      std::array<uint8_t, 40> buf{};
      size_t got = 0;
      while (got < buf.size()) {
        auto [ec, n] = co_await kelvo::asyncReadSome(s, std::span(buf).subspan(got), useAwaitable);
        if (ec) break;
        got += n;
      }
      co_return got;
    };
    return run(io.ex(), co(s));
  };
  // The dialled end speaks first (the encryption handshake's public key), then they take turns.
  ASSERT_FALSE(write(out));
  ASSERT_EQ(read(in), 40u);
  ASSERT_FALSE(write(in));
  ASSERT_EQ(read(out), 40u);
  ASSERT_FALSE(write(out));
  ASSERT_EQ(read(in), 40u);
  EXPECT_EQ(tcpOption(in, TCP_QUICKACK), 1) << "the accepted end";
  ASSERT_FALSE(write(in));
  ASSERT_EQ(read(out), 40u);
  EXPECT_EQ(tcpOption(out, TCP_QUICKACK), 1) << "the dialled end";
}

TEST(DefaultNet, LookupsAndReplacement) {
  IoThreads io;
  auto nx = kelvo::defaultNet(io.ex());
  auto lookup = [&](std::string host) {
    auto co = [](kelvo::Net nx, std::string host) -> Awaitable<Result<std::vector<kelvo::IP>>> {
      auto r = co_await kelvo::asyncLookup(nx, background(), host, asio::use_awaitable);
      co_return r;
    };
    return run(io.ex(), co(nx, host));
  };
  auto lo = lookup("localhost");
  ASSERT_TRUE(lo) << lo.error().message();
  EXPECT_TRUE(std::any_of(lo->begin(), lo->end(), [](auto& ip) { return ip.string() == "127.0.0.1"; }));
  auto lit = lookup("127.0.0.2");
  ASSERT_TRUE(lit);
  EXPECT_EQ(lit->at(0).string(), "127.0.0.2");

  // A Net without Dial counts as unset and becomes the default whole.
  kelvo::Net partial;
  bool called = false;
  partial.listenTCP = [&](const std::string&, uint16_t) -> Result<kelvo::ListenerPtr> {
    called = true;
    return fail(Error("not this one"));
  };
  auto n = kelvo::orDefaultNet(partial, io.ex());
  ASSERT_TRUE(n.dial && n.listenUDP && n.lookupIPAddr && n.listenPacket && n.resolveUDPAddr);
  auto l = n.listenTCP("127.0.0.1", 0);
  EXPECT_TRUE(l);
  EXPECT_FALSE(called);
  if (l) (*l)->close();
  partial.dial = [](const Context&, const std::string&, const std::string&, kelvo::DialHandler h) {
    h(fail(Error("tunnel down")));
  };
  EXPECT_FALSE(kelvo::orDefaultNet(partial, io.ex()).listenTCP("127.0.0.1", 0));
}

TEST(Addresses, SplittingAndPrinting) {
  struct {
    std::string in, host, port, err;
  } cases[] = {
      {"tracker.example:6969", "tracker.example", "6969", ""},
      {"[::1]:80", "::1", "80", ""},
      {"1.2.3.4", "", "", "address 1.2.3.4: missing port in address"},
      {"a:b:c", "", "", "address a:b:c: too many colons in address"},
      {"[::1]", "", "", "address [::1]: missing port in address"},
      {":80", "", "80", ""},
  };
  for (auto& c : cases) {
    auto r = kelvo::splitHostPort(c.in);
    if (c.err.empty()) {
      ASSERT_TRUE(r) << c.in;
      EXPECT_EQ(r->first, c.host);
      EXPECT_EQ(r->second, c.port);
    } else {
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(r.error().message(), c.err);
    }
  }
  EXPECT_EQ((kelvo::Addr{*kelvo::IP::parse("::ffff:1.2.3.4"), 5}).string(), "1.2.3.4:5");
  EXPECT_EQ((kelvo::Addr{*kelvo::IP::parse("2001:db8::1"), 5}).string(), "[2001:db8::1]:5");
  EXPECT_EQ(kelvo::IP().string(), "<nil>");
  EXPECT_EQ(kelvo::IP::parse("::ffff:10.0.0.1")->to4()->string(), "10.0.0.1");
  EXPECT_FALSE(kelvo::IP::parse("::1")->to4());

  auto u = parseURL("UDP://Tracker.Example:6969/announce?a=1&b=2");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->scheme, "udp");
  EXPECT_EQ(u->host, "Tracker.Example:6969");
  EXPECT_EQ(u->hostname(), "Tracker.Example");
  EXPECT_EQ(u->port(), "6969");
  EXPECT_EQ(u->requestURI(), "/announce?a=1&b=2");
  EXPECT_EQ(parseURL("http://[::1]:8080")->hostname(), "::1");
  EXPECT_EQ(parseURL("http://h")->requestURI(), "/");
  EXPECT_FALSE(parseURL("no scheme here"));
  EXPECT_FALSE(parseURL("http://h:port/"));
  EXPECT_EQ(parseURL("::x").error().message(), "parse \"::x\": missing protocol scheme");
}

}  // namespace
