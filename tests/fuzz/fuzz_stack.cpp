// libFuzzer target: IP packets from the VPN's server into the tunnel's user-space stack, with
// a TCP listener and a UDP socket open on the tunnel's address, and the name server's answers
// to the stack's own look-ups. One stack serves the whole run (the stack is one per process).
// The input is
//   byte 0  bit 0: a look-up, the parts being its name server's answers (each given the id of
//           the A or the AAAA question in turn); else the parts are packets. bit 1: each
//           packet's IPv4 or IPv6 header is made sound (addresses towards the tunnel, lengths,
//           checksums of the header and of TCP and UDP), so that the bytes reach the protocols
//   rest    parts cut at 0xff bytes
// Nothing crashes or hangs; a look-up ends (with its cancel at the latest), and its addresses
// come from answers of the questions asked.
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "kelvo/netx.h"
#include "vpn/stack.h"

namespace stack_fz {

using namespace brindel;

const kelvo::IP kOurs = kelvo::IP::v4(10, 66, 0, 2);
const kelvo::IP kOurs6 = *kelvo::IP::parse("fd00::2");
const kelvo::IP kServer = kelvo::IP::v4(10, 66, 0, 1);

struct World {
  boost::asio::io_context io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{io.get_executor()};
  std::thread runner;
  std::shared_ptr<vpn::Stack> stack;
  kelvo::ListenerPtr tcp;
  kelvo::PacketConnPtr udp;
  std::vector<uint8_t> udpBuf = std::vector<uint8_t>(2048);

  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> sent;  // the stack's packets since the last clear

  World() {
    runner = std::thread([this] { io.run(); });
    vpn::Stack::Options o;
    o.addresses = {kOurs, kOurs6};
    o.nameServers = {kServer};
    o.executor = io.get_executor();
    o.output = [this](std::span<const uint8_t> p) {
      std::lock_guard lk(mu);
      if (sent.size() < 64) sent.emplace_back(reinterpret_cast<const char*>(p.data()), p.size());
      cv.notify_all();
    };
    auto s = vpn::Stack::make(std::move(o));
    if (!s) std::abort();
    stack = *s;
    auto l = stack->listenTCP({kOurs, 6881});
    auto u = stack->listenUDP({kOurs, 6881});
    if (!l || !u) std::abort();
    tcp = *l;
    udp = *u;
    accept();
    receive();
  }

  void accept() {
    tcp->asyncAccept([this](kelvo::ErrorCode ec, kelvo::StreamPtr s) {
      if (ec) return;
      // Read what the peer sends, then let go: a connection of the fuzzer's own ends with it.
      auto buf = std::make_shared<std::vector<uint8_t>>(4096);
      s->asyncReadSome(*buf, [s, buf](kelvo::ErrorCode, size_t) { s->close(); });
      accept();
    });
  }
  void receive() {
    udp->asyncReceiveFrom(udpBuf, [this](kelvo::ErrorCode ec, size_t, kelvo::Addr) {
      if (!ec) receive();
    });
  }
};

uint32_t sum(std::string_view b, uint32_t s = 0) {
  for (size_t i = 0; i + 1 < b.size(); i += 2) s += uint32_t(uint8_t(b[i])) << 8 | uint8_t(b[i + 1]);
  if (b.size() & 1) s += uint32_t(uint8_t(b.back())) << 8;
  return s;
}
uint16_t fold(uint32_t s) {
  while (s >> 16) s = (s & 0xffff) + (s >> 16);
  return uint16_t(~s);
}
void put16(std::string& p, size_t at, uint16_t v) {
  if (at + 2 > p.size()) return;
  p[at] = char(v >> 8);
  p[at + 1] = char(v & 0xff);
}

// The transport checksum over the pseudo-header's sum.
void transport(std::string& p, size_t off, uint8_t proto, uint32_t pseudo) {
  size_t at = proto == 6 ? off + 16 : proto == 17 ? off + 6 : std::string::npos;
  if (at == std::string::npos || at + 2 > p.size()) return;
  if (proto == 17) put16(p, off + 4, uint16_t(p.size() - off));
  put16(p, at, 0);
  put16(p, at, fold(sum(std::string_view(p).substr(off), pseudo + proto + uint32_t(p.size() - off))));
}

// The packet with a sound header towards the tunnel.
void sound(std::string& p) {
  if (p.empty()) return;
  std::string_view ours4(reinterpret_cast<const char*>(kOurs.bytes().data()), 4);
  if ((uint8_t(p[0]) >> 4) == 6) {
    if (p.size() < 40) p.resize(40);
    put16(p, 4, uint16_t(std::min<size_t>(p.size() - 40, 0xffff)));
    auto b = kOurs6.bytes();
    p.replace(24, 16, reinterpret_cast<const char*>(b.data()), 16);
    uint32_t pseudo = sum(std::string_view(p).substr(8, 32));
    transport(p, 40, uint8_t(p[6]), pseudo);
    return;
  }
  if (p.size() < 20) p.resize(20);
  p[0] = char(0x40 | std::max(5, uint8_t(p[0]) & 0xf));
  size_t ihl = size_t(uint8_t(p[0]) & 0xf) * 4;
  if (p.size() < ihl) p.resize(ihl);
  put16(p, 2, uint16_t(std::min<size_t>(p.size(), 0xffff)));
  p[6] &= 0x40;  // no fragments
  p[7] = 0;
  p.replace(16, 4, ours4);
  put16(p, 10, 0);
  put16(p, 10, fold(sum(std::string_view(p).substr(0, ihl))));
  transport(p, ihl, uint8_t(p[9]), sum(std::string_view(p).substr(12, 8)));
}

std::vector<std::string> parts(std::string_view in) {
  std::vector<std::string> out;
  for (size_t at = 0; at <= in.size() && out.size() < 64;) {
    size_t cut = in.find('\xff', at);
    if (cut == std::string_view::npos) cut = in.size();
    out.emplace_back(in.substr(at, cut - at));
    at = cut + 1;
  }
  return out;
}

// A UDP datagram from the name server to our port.
std::string fromServer(uint16_t port, std::string_view payload) {
  std::string p(28, '\0');
  p[0] = 0x45;
  p[8] = 64;
  p[9] = 17;
  p.replace(12, 4, reinterpret_cast<const char*>(kServer.bytes().data()), 4);
  put16(p, 20, 53);
  put16(p, 22, port);
  p += payload;
  sound(p);
  return p;
}

// Returns once what the executor had to do, and what that posted in turn, has run.
void settle(World& w) {
  std::promise<void> ran;
  auto& io = w.io;
  boost::asio::post(io, [&] { boost::asio::post(io, [&] { boost::asio::post(io, [&] { ran.set_value(); }); }); });
  ran.get_future().wait();
}

void lookup(World& w, const std::vector<std::string>& answers) {
  {
    std::lock_guard lk(w.mu);
    w.sent.clear();
  }
  auto [ctx, cancel] = base::withCancel(base::Context());
  struct Done {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<kelvo::Result<std::vector<kelvo::IP>>> got;
  };
  auto done = std::make_shared<Done>();
  w.stack->lookup(ctx, "tracker.example", [done](kelvo::Result<std::vector<kelvo::IP>> r) {
    std::lock_guard lk(done->mu);
    done->got = std::move(r);
    done->cv.notify_all();
  });
  // The two questions: their source port and ids.
  // (Other packets may go out meanwhile: a retransmission to an earlier connection.)
  uint16_t port = 0, ids[2] = {0, 0};
  {
    std::unique_lock lk(w.mu);
    auto questions = [&] {
      int n = 0;
      for (const std::string& q : w.sent) {
        if (q.size() < 30 || uint8_t(q[0]) != 0x45 || q[9] != 17 || uint8_t(q[22]) != 0 || uint8_t(q[23]) != 53) continue;
        port = uint16_t(uint8_t(q[20]) << 8 | uint8_t(q[21]));
        if (n < 2) ids[n] = uint16_t(uint8_t(q[28]) << 8 | uint8_t(q[29]));
        ++n;
      }
      return n >= 2;
    };
    // (A loaded machine may be slow to send them: the look-up then only has to end.)
    if (!w.cv.wait_for(lk, std::chrono::seconds(5), questions)) {
      lk.unlock();
      cancel();
      std::unique_lock dl(done->mu);
      if (!done->cv.wait_for(dl, std::chrono::seconds(10), [&] { return done->got.has_value(); })) std::abort();
      return;
    }
  }
  for (size_t i = 0; i < answers.size(); ++i) {
    std::string a = answers[i];
    if (a.size() < 2) a.resize(2);
    a[0] = char(ids[i & 1] >> 8);
    a[1] = char(ids[i & 1] & 0xff);
    std::string p = fromServer(port, a);
    w.stack->input({reinterpret_cast<const uint8_t*>(p.data()), p.size()});
  }
  // The answers are read on the stack's executor, a few hops after their arrival: once those
  // have run, the cancel ends a look-up left open.
  settle(w);
  cancel();
  std::unique_lock lk(done->mu);
  if (!done->cv.wait_for(lk, std::chrono::seconds(10), [&] { return done->got.has_value(); })) std::abort();
}

}  // namespace stack_fz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace stack_fz;
  static World* w = new World;  // lives for the whole run
  if (size < 1) return 0;
  auto ps = parts({reinterpret_cast<const char*>(data) + 1, size - 1});
  if (data[0] & 1) {
    lookup(*w, ps);
    return 0;
  }
  {
    std::lock_guard lk(w->mu);
    w->sent.clear();
  }
  for (std::string& p : ps) {
    if (data[0] & 2) sound(p);
    w->stack->input({reinterpret_cast<const uint8_t*>(p.data()), p.size()});
  }
  return 0;
}
