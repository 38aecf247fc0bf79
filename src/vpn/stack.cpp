#include "vpn/stack.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <random>
#include <utility>

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/system_executor.hpp>

extern "C" {
#include "lwip/init.h"
#include "lwip/ip.h"
#include "lwip/ip_addr.h"
#include "lwip/netif.h"
#include "lwip/pbuf.h"
#include "lwip/priv/tcp_priv.h"
#include "lwip/tcp.h"
#include "lwip/tcpip.h"
#include "lwip/udp.h"
}

#include "base/processglobals.h"
#include "lan/dns.h"

// lwIP's own retransmission of what is unacknowledged (exported, not in Debian's headers).
extern "C" void tcp_rexmit_rto(struct tcp_pcb* pcb);

namespace brindel::vpn {

namespace asio = boost::asio;
using kelvo::Addr;
using kelvo::ErrorCode;
using kelvo::IP;

namespace {

// How deeply the calling thread holds lwIP's core lock: lwIP's own thread holds it while it
// calls us back, and an object dropped there (or under our own lock) must not take it again.
thread_local int lockDepth = 0;
// Whether the calling thread holds the core lock through a CoreLock of its own (not as lwIP's
// thread, which holds it while it runs lwIP's timers).
thread_local bool tookCore = false;

void sendHeldBack();

// lwIP's core lock for the scope, taken only when the thread does not hold it yet. What lwIP
// sent meanwhile goes to the device once the lock is let go.
struct CoreLock {
  CoreLock() : took(lockDepth == 0) {
    if (took) {
      LOCK_TCPIP_CORE();
      tookCore = true;
    }
    lockDepth++;
  }
  ~CoreLock() {
    lockDepth--;
    if (!took) return;
    tookCore = false;
    UNLOCK_TCPIP_CORE();
    sendHeldBack();
  }
  CoreLock(const CoreLock&) = delete;
  CoreLock& operator=(const CoreLock&) = delete;
  bool took;
};

// Marks a callback from lwIP's thread, which runs under the core lock.
struct Held {
  Held() { lockDepth++; }
  ~Held() { lockDepth--; }
};

ip_addr_t toLwip(const IP& ip) {
  ip_addr_t a{};
  auto b = ip.bytes();
  if (auto v4 = ip.to4()) {
    IP_SET_TYPE_VAL(a, IPADDR_TYPE_V4);
    std::memcpy(&ip_2_ip4(&a)->addr, v4->bytes().data(), 4);
  } else {
    IP_SET_TYPE_VAL(a, IPADDR_TYPE_V6);
    std::memcpy(ip_2_ip6(&a)->addr, b.data(), 16);
    ip6_addr_clear_zone(ip_2_ip6(&a));
  }
  return a;
}

IP fromLwip(const ip_addr_t& a) {
  if (IP_IS_V4_VAL(a)) return IP::fromBytes({reinterpret_cast<const uint8_t*>(&ip_2_ip4(&a)->addr), 4});
  return IP::fromBytes({reinterpret_cast<const uint8_t*>(ip_2_ip6(&a)->addr), 16});
}

ErrorCode errOf(err_t e) {
  switch (e) {
    case ERR_RST:
      return asio::error::connection_reset;
    case ERR_CLSD:
      return asio::error::eof;
    case ERR_ABRT:
      return asio::error::connection_aborted;
    case ERR_TIMEOUT:
      return asio::error::timed_out;
    case ERR_RTE:
      return asio::error::network_unreachable;
    case ERR_USE:
      return asio::error::address_in_use;
    case ERR_MEM:
    case ERR_BUF:
      return asio::error::no_buffer_space;
    default:
      return asio::error::fault;
  }
}

}  // namespace

// Something the stack handed out, closed with it.
struct Endpoint {
  virtual ~Endpoint() = default;
  virtual void closeLocked() = 0;  // under the core lock
  // A run of inputs ended (under the core lock).
  virtual void runEnded() {}
};

struct Stack::Core : std::enable_shared_from_this<Core> {
  Options opt;
  netif nif{};
  bool added = false;
  std::atomic<bool> closed{false};
  std::vector<std::weak_ptr<Endpoint>> live;  // under the core lock
  bool haveV4 = false, haveV6 = false;
  IP v4, v6;
  // A run of inputs is under way (under the core lock): pure acknowledgements are held, the
  // newest of each connection.
  bool holding = false;
  struct HeldAck {
    std::array<uint8_t, 21> flow;
    uint32_t ack;
    std::vector<uint8_t> packet;
  };
  std::vector<HeldAck> held;
  // What received data during the run, served at its end: a reader then wakes once per run
  // with all of it instead of once per segment.
  std::vector<std::weak_ptr<Endpoint>> received;
  // The connections whose peer offered selective acknowledgements in its SYN or SYN-ACK (the
  // flow as an outgoing segment names it).
  std::vector<std::array<uint8_t, 21>> sackPeers;

  ~Core() = default;

  void track(const std::shared_ptr<Endpoint>& e) {
    std::erase_if(live, [](auto& w) { return w.expired(); });
    live.push_back(e);
  }
  // Completions go to the tunnel's executor while the stack is open; once closed (its
  // executor may have stopped) to the system's.
  template <class F>
  void post(F&& f) {
    if (closed) return asio::post(asio::system_executor(), std::forward<F>(f));
    asio::post(opt.executor, std::forward<F>(f));
  }
  const IP* localFor(const IP& remote) const {
    if (remote.to4()) return haveV4 ? &v4 : nullptr;
    return haveV6 ? &v6 : nullptr;
  }
};

namespace {

std::mutex& openMu() {
  static std::mutex m;
  return m;
}
bool& anyOpen() {
  static bool open = false;
  return open;
}

// The receive window of a connection whose peer scales windows. Debian's lwIP is built with a
// 64 KiB window (scaled by one bit, which it never fills): through the VPN's server a round
// trip takes a millisecond or more, and that window, not the link, bounded a download. Our
// SYNs and SYN-ACKs offer a larger scale (rewritten on their way out, as lwIP writes its own
// built-in one) and each connection then keeps its window itself, up to kWindow.
constexpr uint8_t kWindowShift = 5;  // windows up to 2 MiB
// 512 KiB: against wireguard-go as the VPN's server 1 MiB was slower (more in flight than its
// interface's queue of 500 packets holds, and the drops are recovered without SACK).
constexpr size_t kWindow = size_t(512) << 10;
static_assert(kWindow >> kWindowShift <= 0xffff);
static_assert(sizeof(tcpwnd_size_t) >= 4, "lwIP without window scaling");

// Sets the shift of a TCP SYN's window scale option to kWindowShift and mends the checksum;
// any other packet is left as it is.
void widenSyn(std::span<uint8_t> pkt) {
  size_t at;
  uint8_t proto;
  if (pkt.size() >= 20 && pkt[0] >> 4 == 4) {
    at = size_t(pkt[0] & 0xf) * 4;
    proto = pkt[9];
  } else if (pkt.size() >= 40 && pkt[0] >> 4 == 6) {
    at = 40;  // lwIP puts no extension header before its TCP
    proto = pkt[6];
  } else {
    return;
  }
  if (proto != IP_PROTO_TCP || pkt.size() < at + 20) return;
  auto tcp = pkt.subspan(at);
  if (!(tcp[13] & TCP_SYN)) return;
  const size_t end = std::min(tcp.size(), size_t(tcp[12] >> 4) * 4);
  for (size_t i = 20; i < end;) {
    const uint8_t kind = tcp[i];
    if (kind == 0) return;
    if (kind == 1) {
      i++;
      continue;
    }
    if (i + 1 >= end || tcp[i + 1] < 2) return;
    const size_t len = tcp[i + 1];
    if (kind == 3 && len == 3 && i + 2 < end) {
      const size_t word = (i + 2) & ~size_t(1);
      const uint16_t was = uint16_t(tcp[word] << 8 | tcp[word + 1]);
      tcp[i + 2] = kWindowShift;
      const uint16_t now = uint16_t(tcp[word] << 8 | tcp[word + 1]);
      // RFC 1624: HC' = ~(~HC + ~m + m').
      uint32_t sum = uint16_t(~(tcp[16] << 8 | tcp[17])) + uint16_t(~was) + now;
      sum = (sum & 0xffff) + (sum >> 16);
      sum = (sum & 0xffff) + (sum >> 16);
      const uint16_t check = uint16_t(~sum);
      tcp[16] = uint8_t(check >> 8);
      tcp[17] = uint8_t(check);
      return;
    }
    i += len;
  }
}

// Gives a connection n bytes of window back: beyond lwIP's own window where both sides scale.
void giveWindow(tcp_pcb* pcb, size_t n) {
  if (!(pcb->flags & TF_WND_SCALE) || pcb->rcv_scale != kWindowShift) {
    while (n > 0) {
      const u16_t c = u16_t(std::min<size_t>(n, 0xffff));
      tcp_recved(pcb, c);
      n -= c;
    }
    return;
  }
  pcb->rcv_wnd = tcpwnd_size_t(std::min(size_t(pcb->rcv_wnd) + n, kWindow));
  if (tcp_update_rcv_ann_wnd(pcb) >= TCP_WND_UPDATE_THRESHOLD) {
    tcp_ack_now(pcb);
    tcp_output(pcb);
  }
}

// A connection just established: with a peer that scales windows, our scale (the one our SYN
// or SYN-ACK offered) and the larger window.
void widenWindow(tcp_pcb* pcb) {
  if (!(pcb->flags & TF_WND_SCALE)) return;
  pcb->rcv_scale = kWindowShift;
  giveWindow(pcb, kWindow - TCP_WND);
}

// A TCP segment's connection (family, remote address, ports), its acknowledgement number and
// whether it is a pure acknowledgement (no data, no other flag).
struct Segment {
  std::array<uint8_t, 21> flow{};
  uint32_t ack = 0;
  bool pureAck = false;
};
std::optional<Segment> segmentOf(std::span<const uint8_t> pkt) {
  size_t at, total;
  Segment s;
  if (pkt.size() >= 20 && pkt[0] >> 4 == 4) {
    if (pkt[9] != IP_PROTO_TCP) return std::nullopt;
    at = size_t(pkt[0] & 0xf) * 4;
    total = size_t(pkt[2]) << 8 | pkt[3];
    s.flow[0] = 4;
    std::memcpy(&s.flow[1], &pkt[16], 4);
  } else if (pkt.size() >= 40 && pkt[0] >> 4 == 6) {
    if (pkt[6] != IP_PROTO_TCP) return std::nullopt;
    at = 40;
    total = 40 + (size_t(pkt[4]) << 8 | pkt[5]);
    s.flow[0] = 6;
    std::memcpy(&s.flow[1], &pkt[24], 16);
  } else {
    return std::nullopt;
  }
  if (total > pkt.size() || total < at + 20) return std::nullopt;
  auto tcp = pkt.subspan(at, total - at);
  std::memcpy(&s.flow[17], tcp.data(), 4);  // both ports
  s.ack = uint32_t(tcp[8]) << 24 | uint32_t(tcp[9]) << 16 | uint32_t(tcp[10]) << 8 | tcp[11];
  s.pureAck = tcp[13] == TCP_ACK && tcp.size() == size_t(tcp[12] >> 4) * 4;
  return s;
}

// The packets lwIP sent while the calling thread held the core lock it took: they go to the
// device (encrypted there and sent on its socket) once the lock is let go. Sent under it, they
// held up every other thread that wanted lwIP, the tunnel's thread above all, which takes the
// lock for every packet it hands in.
struct HeldBack {
  std::shared_ptr<Stack::Core> core;
  std::vector<std::vector<uint8_t>> packets;  // buffers kept for the next ones
  size_t n = 0;
};
thread_local HeldBack heldBack;

void send(Stack::Core* core, std::span<const uint8_t> pkt) {
  if (!core->opt.output) return;
  auto& h = heldBack;
  if (tookCore && !h.core) h.core = core->weak_from_this().lock();
  if (!tookCore || h.core.get() != core) return core->opt.output(pkt);
  if (h.n == h.packets.size()) h.packets.emplace_back();
  h.packets[h.n++].assign(pkt.begin(), pkt.end());
}

void sendHeldBack() {
  auto& h = heldBack;
  if (!h.core) return;
  auto core = std::move(h.core);
  auto packets = std::move(h.packets);
  const size_t n = std::exchange(h.n, 0);
  h.packets.clear();
  for (size_t i = 0; i < n; i++) core->opt.output(packets[i]);
  if (h.packets.empty()) h.packets = std::move(packets);
}

// A packet while a run of inputs is under way: a pure acknowledgement replaces the one held for
// its connection when it acknowledges more, else the held one goes first; any other segment
// goes out after the one held for its connection.
void holdOrSend(Stack::Core* core, std::span<const uint8_t> pkt) {
  auto seg = segmentOf(pkt);
  if (!seg) return send(core, pkt);
  auto& held = core->held;
  auto it = std::find_if(held.begin(), held.end(), [&](const auto& h) { return h.flow == seg->flow; });
  if (seg->pureAck) {
    if (it == held.end()) {
      held.push_back({seg->flow, seg->ack, {pkt.begin(), pkt.end()}});
      return;
    }
    if (!TCP_SEQ_GT(seg->ack, it->ack)) send(core, it->packet);  // a duplicate stays a duplicate
    it->ack = seg->ack;
    it->packet.assign(pkt.begin(), pkt.end());
    return;
  }
  if (it != held.end()) {
    send(core, it->packet);
    held.erase(it);
  }
  send(core, pkt);
}

// Ends a run of inputs (under the core lock).
void flushLocked(Stack::Core* core) {
  if (!core->holding) return;
  // Readers first, while acknowledgements are still held: a window given back as they read
  // goes out in the connection's one acknowledgement.
  auto received = std::move(core->received);
  core->received.clear();
  for (auto& w : received)
    if (auto e = w.lock()) e->runEnded();
  core->holding = false;
  auto held = std::move(core->held);
  core->held.clear();
  if (core->closed) return;
  for (auto& h : held) send(core, h.packet);
}

// ---- Selective acknowledgements ----
//
// Debian's lwIP is built without them: after a burst of losses the sender learns of one hole
// per round trip and, with many holes, falls back on its retransmission timer, backed off each
// time (2 MiB over a 200 Mbit/s link that drops took 7-14 s). Our SYNs and SYN-ACKs offer them
// (SYN-ACKs where the peer's SYN did), and every segment to a peer that offered them carries the
// blocks that lwIP holds out of order, rewritten on its way out like the window scale.

// Where a TCP segment starts in an IP packet, 0 for anything else.
size_t tcpAt(std::span<const uint8_t> pkt) {
  if (pkt.size() >= 20 && pkt[0] >> 4 == 4 && pkt[9] == IP_PROTO_TCP) {
    const size_t at = size_t(pkt[0] & 0xf) * 4;
    return pkt.size() >= at + 20 ? at : 0;
  }
  if (pkt.size() >= 60 && pkt[0] >> 4 == 6 && pkt[6] == IP_PROTO_TCP) return 40;
  return 0;
}

uint32_t sum16(const uint8_t* p, size_t n, uint32_t sum) {
  for (size_t i = 0; i + 1 < n; i += 2) sum += uint32_t(p[i]) << 8 | p[i + 1];
  if (n & 1) sum += uint32_t(p[n - 1]) << 8;
  return sum;
}
uint16_t fold(uint32_t sum) {
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return uint16_t(~sum);
}

// Appends options to the TCP header of a packet lwIP made (its header then its options, and
// the payload after them) and mends the lengths and checksums. False when they do not fit.
bool appendTcpOptions(std::vector<uint8_t>& pkt, std::span<const uint8_t> opts) {
  const size_t at = tcpAt(pkt);
  if (!at || opts.size() % 4) return false;
  const size_t head = size_t(pkt[at + 12] >> 4) * 4;
  if (head < 20 || head + opts.size() > 60 || at + head > pkt.size()) return false;
  pkt.insert(pkt.begin() + ptrdiff_t(at + head), opts.begin(), opts.end());
  pkt[at + 12] = uint8_t(((head + opts.size()) / 4) << 4 | (pkt[at + 12] & 0xf));
  const size_t tcpLen = pkt.size() - at;
  uint32_t pseudo;
  if (pkt[0] >> 4 == 4) {
    pkt[2] = uint8_t(pkt.size() >> 8), pkt[3] = uint8_t(pkt.size());
    pkt[10] = pkt[11] = 0;
    const uint16_t c = fold(sum16(pkt.data(), at, 0));
    pkt[10] = uint8_t(c >> 8), pkt[11] = uint8_t(c);
    pseudo = sum16(&pkt[12], 8, IP_PROTO_TCP + uint32_t(tcpLen));
  } else {
    pkt[4] = uint8_t(tcpLen >> 8), pkt[5] = uint8_t(tcpLen);
    pseudo = sum16(&pkt[8], 32, IP_PROTO_TCP + uint32_t(tcpLen));
  }
  pkt[at + 16] = pkt[at + 17] = 0;
  const uint16_t c = fold(sum16(&pkt[at], tcpLen, pseudo));
  pkt[at + 16] = uint8_t(c >> 8), pkt[at + 17] = uint8_t(c);
  return true;
}

// Whether a SYN's options offer selective acknowledgements (kind 4).
bool offersSack(std::span<const uint8_t> tcp) {
  const size_t end = std::min(tcp.size(), size_t(tcp[12] >> 4) * 4);
  for (size_t i = 20; i < end;) {
    if (tcp[i] == 0) return false;
    if (tcp[i] == 1) {
      i++;
      continue;
    }
    if (i + 1 >= end || tcp[i + 1] < 2) return false;
    if (tcp[i] == 4) return true;
    i += tcp[i + 1];
  }
  return false;
}

// The connection of a segment as its outgoing segments name it: family, remote address, then
// the local and the remote port.
std::array<uint8_t, 21> flowOf(std::span<const uint8_t> pkt, size_t at, bool incoming) {
  std::array<uint8_t, 21> f{};
  const bool v4 = pkt[0] >> 4 == 4;
  f[0] = v4 ? 4 : 6;
  if (v4) {
    std::memcpy(&f[1], &pkt[incoming ? 12 : 16], 4);
  } else {
    std::memcpy(&f[1], &pkt[incoming ? 8 : 24], 16);
  }
  const uint8_t* tcp = &pkt[at];
  if (incoming) {
    f[17] = tcp[2], f[18] = tcp[3], f[19] = tcp[0], f[20] = tcp[1];
  } else {
    std::memcpy(&f[17], tcp, 4);
  }
  return f;
}

// A SYN or SYN-ACK from the device: remembers whether its sender offers selective
// acknowledgements (under the core lock).
void noteSackOffer(Stack::Core* core, std::span<const uint8_t> pkt) {
  const size_t at = tcpAt(pkt);
  if (!at || !(pkt[at + 13] & TCP_SYN) || pkt[at + 13] & TCP_RST) return;
  const auto flow = flowOf(pkt, at, true);
  auto& peers = core->sackPeers;
  std::erase(peers, flow);
  // Connections that are gone leave the list.
  std::erase_if(peers, [](const std::array<uint8_t, 21>& f) {
    const uint16_t local = uint16_t(f[17] << 8 | f[18]), remote = uint16_t(f[19] << 8 | f[20]);
    for (tcp_pcb* pcb = tcp_active_pcbs; pcb; pcb = pcb->next)
      if (pcb->local_port == local && pcb->remote_port == remote) return false;
    return true;
  });
  if (offersSack(pkt.subspan(at))) peers.push_back(flow);
}

tcp_pcb* pcbOf(const std::array<uint8_t, 21>& f) {
  const uint16_t local = uint16_t(f[17] << 8 | f[18]), remote = uint16_t(f[19] << 8 | f[20]);
  for (tcp_pcb* pcb = tcp_active_pcbs; pcb; pcb = pcb->next) {
    if (pcb->local_port != local || pcb->remote_port != remote) continue;
    const bool v4 = IP_IS_V4_VAL(pcb->remote_ip);
    if (v4 != (f[0] == 4)) continue;
    if (v4 ? std::memcmp(&ip_2_ip4(&pcb->remote_ip)->addr, &f[1], 4) == 0
           : std::memcmp(ip_2_ip6(&pcb->remote_ip)->addr, &f[1], 16) == 0)
      return pcb;
  }
  return nullptr;
}

// Adds what the peer needs to know of selective acknowledgements to a segment lwIP sends.
void addSack(Stack::Core* core, std::vector<uint8_t>& pkt) {
  const size_t at = tcpAt(pkt);
  if (!at) return;
  const uint8_t flags = pkt[at + 13];
  if (flags & TCP_RST) return;
  const auto flow = flowOf(pkt, at, false);
  const bool peerOffers = std::find(core->sackPeers.begin(), core->sackPeers.end(), flow) != core->sackPeers.end();
  if (flags & TCP_SYN) {
    static constexpr uint8_t kPermitted[] = {1, 1, 4, 2};
    if (!(flags & TCP_ACK) || peerOffers) appendTcpOptions(pkt, kPermitted);
    return;
  }
  if (!peerOffers || !(flags & TCP_ACK)) return;
  tcp_pcb* pcb = pcbOf(flow);
  if (!pcb || !pcb->ooseq) return;
  const size_t room = 40 - (size_t(pkt[at + 12] >> 4) * 4 - 20);
  const size_t most = room < 10 ? 0 : std::min<size_t>(4, (room - 2 - 2) / 8);
  if (most == 0) return;
  std::vector<std::pair<uint32_t, uint32_t>> blocks;
  for (tcp_seg* seg = pcb->ooseq; seg; seg = seg->next) {
    const uint32_t from = seg->tcphdr->seqno, to = from + TCP_TCPLEN(seg);  // lwIP turned it to host order
    if (!blocks.empty() && blocks.back().second == from) {
      blocks.back().second = to;
    } else {
      if (blocks.size() == most) break;
      blocks.emplace_back(from, to);
    }
  }
  std::vector<uint8_t> opt = {1, 1, 5, uint8_t(2 + 8 * blocks.size())};
  for (auto [from, to] : blocks)
    for (uint32_t v : {from, to})
      for (int i = 3; i >= 0; i--) opt.push_back(uint8_t(v >> (8 * i)));
  appendTcpOptions(pkt, opt);
}

err_t output(netif* nif, pbuf* p) {
  Held held;
  auto* core = static_cast<Stack::Core*>(nif->state);
  if (core->closed) return ERR_IF;
  thread_local std::vector<uint8_t> buf;
  buf.resize(p->tot_len);
  pbuf_copy_partial(p, buf.data(), p->tot_len, 0);
  widenSyn(buf);
  addSack(core, buf);
  if (core->holding) {
    holdOrSend(core, buf);
  } else {
    send(core, buf);
  }
  return ERR_OK;
}
err_t output4(netif* nif, pbuf* p, const ip4_addr_t*) { return output(nif, p); }
err_t output6(netif* nif, pbuf* p, const ip6_addr_t*) { return output(nif, p); }

err_t netifInit(netif* nif) {
  auto* core = static_cast<Stack::Core*>(nif->state);
  nif->name[0] = 'w';
  nif->name[1] = 'g';
  nif->mtu = u16_t(core->opt.mtu);
  nif->mtu6 = u16_t(core->opt.mtu);
  nif->output = output4;
  nif->output_ip6 = output6;
  nif->flags = 0;
  return ERR_OK;
}

// ---- TCP streams ----

class TcpStream : public kelvo::Stream, public Endpoint, public std::enable_shared_from_this<TcpStream> {
 public:
  TcpStream(std::shared_ptr<Stack::Core> core, tcp_pcb* pcb) : core_(std::move(core)), pcb_(pcb) {
    local_ = Addr{fromLwip(pcb->local_ip), pcb->local_port};
    remote_ = Addr{fromLwip(pcb->remote_ip), pcb->remote_port};
  }
  ~TcpStream() override {
    CoreLock lk;
    detach();
  }

  // Hooks the pcb's callbacks to this stream (under the core lock).
  void attach() {
    tcp_arg(pcb_, this);
    tcp_recv(pcb_, &TcpStream::onRecv);
    tcp_sent(pcb_, &TcpStream::onSent);
    tcp_err(pcb_, &TcpStream::onErr);
    tcp_nagle_disable(pcb_);
  }

  // ---- dialling ----
  kelvo::DialHandler connectHandler;
  base::DoneCallback connectCancel;
  bool connecting = false;
  std::shared_ptr<TcpStream> connectingSelf;  // the pcb's hold on the stream while it connects

  static err_t onConnected(void* arg, tcp_pcb* pcb, err_t err) {
    Held held;
    auto* s = static_cast<TcpStream*>(arg);
    s->local_ = Addr{fromLwip(pcb->local_ip), pcb->local_port};
    s->remote_ = Addr{fromLwip(pcb->remote_ip), pcb->remote_port};
    if (err == ERR_OK) widenWindow(pcb);
    s->finishConnect(err == ERR_OK ? ErrorCode() : errOf(err));
    return ERR_OK;
  }
  void finishConnect(ErrorCode ec) {
    if (!connecting) return;
    connecting = false;
    auto h = std::move(connectHandler);
    auto cancel = std::make_shared<base::DoneCallback>(std::move(connectCancel));
    auto self = std::move(connectingSelf);  // dropped on the executor, never under the lock
    if (ec) {
      detach();
      core_->post([h = std::move(h), ec, cancel, self]() mutable { h(std::unexpected(kelvo::ioError(ec))); });
    } else {
      core_->post([h = std::move(h), self, cancel]() mutable { h(kelvo::StreamPtr(self)); });
    }
  }
  void failConnect(kelvo::Error e) {
    if (!connecting) return;
    connecting = false;
    auto h = std::move(connectHandler);
    auto cancel = std::make_shared<base::DoneCallback>(std::move(connectCancel));
    auto self = std::move(connectingSelf);
    detach();
    core_->post([h = std::move(h), e, cancel, self]() mutable { h(std::unexpected(e)); });
  }

  // ---- Stream ----
  // A read takes what was received under the stream's own lock, without lwIP's: the tunnel's
  // thread, which holds lwIP's lock for every packet it takes in, no longer waits for a reader
  // copying its data (nor a reader for a run of packets). lwIP's lock is taken only to give
  // back a window that a reader far behind had held back.
  void asyncReadSome(std::span<uint8_t> buf, kelvo::IOHandler h) override {
    std::optional<Done> now;
    bool owing = false;
    {
      std::lock_guard lk(rxMu_);
      if (read_) return core_->post([h = std::move(h)]() mutable { h(asio::error::in_progress, 0); });
      if (size_t n = take(buf.data(), buf.size())) {
        now = Done{std::move(h), {}, n};
        owing = owed_ > 0;
      } else if (ErrorCode ec = readEnd()) {
        now = Done{std::move(h), ec, 0};
      } else {
        read_ = Pending{buf.data(), buf.size(), std::move(h)};
      }
    }
    if (owing) {
      CoreLock lk;
      credit();
    }
    if (!now) return;
    // A caller under lwIP's lock gets its completion posted, as every completion of a call
    // made there.
    if (lockDepth > 0) return core_->post([d = std::move(*now)]() mutable { d.h(d.ec, d.n); });
    now->h(now->ec, now->n);
  }
  void asyncWriteSome(std::span<const uint8_t> buf, kelvo::IOHandler h) override {
    start(write_, Pending{const_cast<uint8_t*>(buf.data()), buf.size(), std::move(h)}, &TcpStream::serveWrite);
  }
  void close() override {
    CoreLock lk;
    closeLocked();
  }
  void closeLocked() override {
    if (connecting) failConnect(kelvo::ioError(asio::error::operation_aborted));
    closed_ = true;
    detach();
    {
      std::lock_guard lk(rxMu_);
      rxClosed_ = true;
      failRead(asio::error::operation_aborted);
    }
    fail(write_, asio::error::operation_aborted);
  }
  void cancel() override {
    CoreLock lk;
    {
      std::lock_guard lk(rxMu_);
      failRead(asio::error::operation_aborted);
    }
    fail(write_, asio::error::operation_aborted);
  }
  Addr localAddr() const override { return local_; }
  Addr remoteAddr() const override { return remote_; }

  tcp_pcb* pcb() const { return pcb_; }

  void runEnded() override {
    inRun_ = false;
    {
      std::lock_guard lk(rxMu_);
      serveRead();
    }
    credit();
  }

 private:
  struct Pending {
    uint8_t* p;
    size_t n;
    kelvo::IOHandler h;
  };

  struct Done {
    kelvo::IOHandler h;
    ErrorCode ec;
    size_t n;
  };

  // An operation that its own call can complete at once (data already received, room to send)
  // completes on the calling thread once the lock is let go: handing it to the tunnel's thread
  // cost two wakes per read, there and back to the engine. Later completions are posted.
  void start(std::optional<Pending>& op, Pending p, void (TcpStream::*serve)()) {
    std::optional<Done> now;
    {
      CoreLock lk;
      if (op) return core_->post([h = std::move(p.h)]() mutable { h(asio::error::in_progress, 0); });
      op = std::move(p);
      if (lk.took) direct_ = &op;  // a caller under the lock gets its completion posted
      (this->*serve)();
      direct_ = nullptr;
      now = std::exchange(done_, std::nullopt);
    }
    if (now) now->h(now->ec, now->n);
  }

  void complete(std::optional<Pending>& op, ErrorCode ec, size_t n) {
    auto h = std::move(op->h);
    op.reset();
    if (&op == direct_) {
      direct_ = nullptr;
      done_ = Done{std::move(h), ec, n};
      return;
    }
    core_->post([h = std::move(h), ec, n]() mutable { h(ec, n); });
  }
  void fail(std::optional<Pending>& op, ErrorCode ec) {
    if (op) complete(op, ec, 0);
  }

  // Up to n bytes of what was received into p (under rxMu_).
  size_t take(uint8_t* p, size_t n) {
    const size_t have = rx_.size() - rxOff_;
    n = std::min(have, n);
    if (n == 0) return 0;
    std::memcpy(p, rx_.data() + rxOff_, n);
    rxOff_ += n;
    if (rxOff_ == rx_.size()) {
      rx_.clear(), rxOff_ = 0;
    } else if (rxOff_ >= 64 * 1024 && rxOff_ * 2 >= rx_.size()) {
      // A reader that never quite catches up: what it has read goes, so the buffer stays
      // within twice what is unread.
      rx_.erase(rx_.begin(), rx_.begin() + ptrdiff_t(rxOff_));
      rxOff_ = 0;
    }
    return n;
  }
  // How reading ends once what was received is read: none while the stream may bring more
  // (under rxMu_).
  ErrorCode readEnd() const {
    if (rxClosed_) return asio::error::operation_aborted;
    if (rxError_) return rxError_;
    if (eof_) return asio::error::eof;
    return {};
  }
  // Serves the read that waits, if it can be (under rxMu_; its completion is posted).
  void serveRead() {
    if (!read_) return;
    if (size_t n = take(read_->p, read_->n)) return postRead({}, n);
    if (ErrorCode ec = readEnd()) postRead(ec, 0);
  }
  void postRead(ErrorCode ec, size_t n) {
    auto h = std::move(read_->h);
    read_.reset();
    core_->post([h = std::move(h), ec, n]() mutable { h(ec, n); });
  }
  void failRead(ErrorCode ec) {
    if (read_) postRead(ec, 0);
  }

  // Gives lwIP back the window of what was received, except for what lies unread beyond our
  // own buffer of kRxAhead bytes: the peer goes on sending while the reader catches up, and
  // only a reader that falls that far behind closes the window (under the core lock).
  void credit() {
    size_t unread;
    {
      std::lock_guard lk(rxMu_);
      unread = rx_.size() - rxOff_;
    }
    const size_t owed = owed_;
    const size_t keep = unread > kRxAhead ? std::min(owed, unread - kRxAhead) : 0;
    const size_t give = owed - keep;
    owed_ = keep;
    if (pcb_ && give > 0) giveWindow(pcb_, give);
  }

  void serveWrite() {
    if (!write_) return;
    if (closed_) return complete(write_, asio::error::operation_aborted, 0);
    if (error_ || !pcb_) return complete(write_, error_ ? error_ : asio::error::broken_pipe, 0);
    size_t room = tcp_sndbuf(pcb_);
    size_t n = std::min({write_->n, room, size_t(0xffff)});
    if (n == 0 || tcp_sndqueuelen(pcb_) >= TCP_SND_QUEUELEN) return;  // waits for onSent
    err_t e = tcp_write(pcb_, write_->p, u16_t(n), TCP_WRITE_FLAG_COPY);
    if (e == ERR_MEM) return;
    if (e != ERR_OK) return complete(write_, errOf(e), 0);
    tcp_output(pcb_);
    armProbe();
    complete(write_, {}, n);
  }

  // Leaves the pcb: closed gracefully, else aborted.
  void detach() {
    if (!pcb_) return;
    tcp_arg(pcb_, nullptr);
    tcp_recv(pcb_, nullptr);
    tcp_sent(pcb_, nullptr);
    tcp_err(pcb_, nullptr);
    if (connecting || tcp_close(pcb_) != ERR_OK) tcp_abort(pcb_);
    pcb_ = nullptr;
  }

  static err_t onRecv(void* arg, tcp_pcb*, pbuf* p, err_t) {
    Held held;
    auto* s = static_cast<TcpStream*>(arg);
    if (!s) {
      if (p) pbuf_free(p);
      return ERR_OK;
    }
    if (s->core_->holding && !s->inRun_) {
      auto w = s->weak_from_this();
      if (!w.expired()) {
        s->inRun_ = true;
        s->core_->received.push_back(std::move(w));
      }
    }
    {
      std::lock_guard lk(s->rxMu_);
      if (!p) {
        s->eof_ = true;
      } else {
        size_t at = s->rx_.size();
        s->rx_.resize(at + p->tot_len);
        pbuf_copy_partial(p, s->rx_.data() + at, p->tot_len, 0);
        s->owed_ += p->tot_len;
      }
      if (!s->inRun_) s->serveRead();
    }
    if (p) pbuf_free(p);
    s->credit();
    return ERR_OK;
  }
  static err_t onSent(void* arg, tcp_pcb*, u16_t) {
    Held held;
    if (auto* s = static_cast<TcpStream*>(arg)) s->serveWrite();
    return ERR_OK;
  }
  static void onErr(void* arg, err_t err) {
    Held held;
    auto* s = static_cast<TcpStream*>(arg);
    if (!s) return;
    s->pcb_ = nullptr;  // lwIP freed it
    if (s->connecting) {
      s->failConnect(kelvo::ioError(err == ERR_RST ? asio::error::connection_refused : errOf(err)));
      return;
    }
    s->error_ = errOf(err);
    {
      std::lock_guard lk(s->rxMu_);
      s->rxError_ = s->error_;
      s->serveRead();
    }
    s->serveWrite();
  }

  std::shared_ptr<Stack::Core> core_;
  tcp_pcb* pcb_;

  // The tail of what we sent, lost with nothing sent after it (the engine's last requests before
  // it waits for their blocks), brings no duplicate acknowledgement, and lwIP's retransmission
  // timer counts in ticks of 500 ms: such a loss held a download for 1.0-1.4 s. A probe armed at
  // each write goes off kProbeAfter later; when nothing was acknowledged meanwhile, lwIP has not
  // retransmitted yet and at most kProbeBytes are unacknowledged (requests, not an upload's
  // flight, which loss recovery of its own serves), what is unacknowledged goes again. A probe
  // that finds the acknowledgements moved waits for the next kProbeAfter. (Under the core lock.)
  static constexpr auto kProbeAfter = std::chrono::milliseconds(200);
  static constexpr u32_t kProbeBytes = 4096;
  std::unique_ptr<asio::steady_timer> probe_;
  bool probeArmed_ = false;
  u32_t probeAck_ = 0;
  void armProbe() {
    if (probeArmed_ || !pcb_ || !pcb_->unacked) return;
    if (!probe_) probe_ = std::make_unique<asio::steady_timer>(core_->opt.executor);
    probeArmed_ = true;
    probeAck_ = pcb_->lastack;
    probe_->expires_after(kProbeAfter);
    probe_->async_wait([w = weak_from_this()](const boost::system::error_code& ec) {
      if (ec) return;
      auto self = w.lock();
      if (!self) return;
      CoreLock lk;
      self->probeArmed_ = false;
      tcp_pcb* pcb = self->pcb_;
      if (!pcb || !pcb->unacked) return;
      if (pcb->lastack != self->probeAck_) return self->armProbe();
      if (pcb->nrtx == 0 && pcb->snd_nxt - pcb->lastack <= kProbeBytes) {
        tcp_rexmit_rto(pcb);
      }
    });
  }
  Addr local_, remote_;
  // What was received and the read that waits for it, under rxMu_ (lwIP's callbacks take it
  // under the core lock; a reader without it).
  std::mutex rxMu_;
  std::vector<uint8_t> rx_;
  size_t rxOff_ = 0;
  bool rxClosed_ = false, eof_ = false;
  ErrorCode rxError_;
  std::optional<Pending> read_;
  // Received bytes whose window lwIP has not been given back (changed under the core lock).
  std::atomic<size_t> owed_{0};
  std::optional<Pending>* direct_ = nullptr;  // the operation whose own call is serving it
  std::optional<Done> done_;                  // its completion, run once the lock is let go
  static constexpr size_t kRxAhead = 512 * 1024;
  bool closed_ = false;
  bool inRun_ = false;  // received data during the current run of inputs, served at its end
  ErrorCode error_;
  std::optional<Pending> write_;
};

class TcpListener : public kelvo::Listener, public Endpoint {
 public:
  TcpListener(std::shared_ptr<Stack::Core> core, tcp_pcb* pcb) : core_(std::move(core)), pcb_(pcb) {
    addr_ = Addr{fromLwip(pcb->local_ip), pcb->local_port};
    tcp_arg(pcb_, this);
    tcp_accept(pcb_, &TcpListener::onAccept);
  }
  ~TcpListener() override {
    CoreLock lk;
    closeLocked();
  }
  void asyncAccept(std::move_only_function<void(ErrorCode, kelvo::StreamPtr)> h) override {
    CoreLock lk;
    if (!pcb_) return core_->post([h = std::move(h)]() mutable { h(asio::error::operation_aborted, nullptr); });
    if (!queue_.empty()) {
      auto s = std::move(queue_.front());
      queue_.pop_front();
      return core_->post([h = std::move(h), s]() mutable { h({}, s); });
    }
    pending_ = std::move(h);
  }
  void close() override {
    CoreLock lk;
    closeLocked();
  }
  void closeLocked() override {
    if (pcb_) {
      tcp_arg(pcb_, nullptr);
      tcp_accept(pcb_, nullptr);
      tcp_close(pcb_);
      pcb_ = nullptr;
    }
    for (auto& s : queue_) s->closeLocked();
    queue_.clear();
    if (pending_) {
      auto h = std::move(pending_);
      pending_ = nullptr;
      core_->post([h = std::move(h)]() mutable { h(asio::error::operation_aborted, nullptr); });
    }
  }
  Addr addr() const override { return addr_; }

 private:
  static err_t onAccept(void* arg, tcp_pcb* pcb, err_t err) {
    Held held;
    auto* l = static_cast<TcpListener*>(arg);
    if (!l || err != ERR_OK || !pcb) return ERR_VAL;
    widenWindow(pcb);
    auto s = std::make_shared<TcpStream>(l->core_, pcb);
    s->attach();
    l->core_->track(s);
    if (l->pending_) {
      auto h = std::move(l->pending_);
      l->pending_ = nullptr;
      l->core_->post([h = std::move(h), s]() mutable { h({}, s); });
    } else if (l->queue_.size() < 128) {
      l->queue_.push_back(s);
    } else {
      s->closeLocked();
    }
    return ERR_OK;
  }

  std::shared_ptr<Stack::Core> core_;
  tcp_pcb* pcb_;
  Addr addr_;
  std::deque<std::shared_ptr<TcpStream>> queue_;
  std::move_only_function<void(ErrorCode, kelvo::StreamPtr)> pending_;
};

// ---- UDP ----

class UdpConn : public kelvo::PacketConn, public Endpoint {
 public:
  UdpConn(std::shared_ptr<Stack::Core> core, udp_pcb* pcb) : core_(std::move(core)), pcb_(pcb) {
    addr_ = Addr{fromLwip(pcb->local_ip), pcb->local_port};
    udp_recv(pcb_, &UdpConn::onRecv, this);
  }
  ~UdpConn() override {
    CoreLock lk;
    closeLocked();
  }
  void asyncReceiveFrom(std::span<uint8_t> buf, std::move_only_function<void(ErrorCode, std::size_t, Addr)> h) override {
    CoreLock lk;
    if (!pcb_) return core_->post([h = std::move(h)]() mutable { h(asio::error::operation_aborted, 0, {}); });
    pending_ = std::move(h);
    buf_ = buf;
    serve();
  }
  void asyncSendTo(std::span<const uint8_t> buf, Addr to, kelvo::IOHandler h) override {
    CoreLock lk;
    ErrorCode ec;
    if (!pcb_) {
      ec = asio::error::operation_aborted;
    } else if (buf.size() > 0xffff) {
      ec = asio::error::message_size;
    } else {
      pbuf* p = pbuf_alloc(PBUF_TRANSPORT, u16_t(buf.size()), PBUF_RAM);
      if (!p) {
        ec = asio::error::no_buffer_space;
      } else {
        pbuf_take(p, buf.data(), u16_t(buf.size()));
        ip_addr_t a = toLwip(to.ip);
        err_t e = udp_sendto(pcb_, p, &a, to.port);
        pbuf_free(p);
        if (e != ERR_OK) ec = errOf(e);
      }
    }
    size_t n = ec ? 0 : buf.size();
    core_->post([h = std::move(h), ec, n]() mutable { h(ec, n); });
  }
  void close() override {
    CoreLock lk;
    closeLocked();
  }
  void closeLocked() override {
    if (pcb_) {
      udp_recv(pcb_, nullptr, nullptr);
      udp_remove(pcb_);
      pcb_ = nullptr;
    }
    queue_.clear();
    if (pending_) {
      auto h = std::move(pending_);
      pending_ = nullptr;
      core_->post([h = std::move(h)]() mutable { h(asio::error::operation_aborted, 0, {}); });
    }
  }
  Addr localAddr() const override { return addr_; }

 private:
  static void onRecv(void* arg, udp_pcb*, pbuf* p, const ip_addr_t* addr, u16_t port) {
    Held held;
    auto* c = static_cast<UdpConn*>(arg);
    if (c && c->queue_.size() < 512) {
      std::vector<uint8_t> d(p->tot_len);
      pbuf_copy_partial(p, d.data(), p->tot_len, 0);
      c->queue_.push_back({std::move(d), Addr{fromLwip(*addr), port}});
      c->serve();
    }
    pbuf_free(p);
  }
  void serve() {
    if (!pending_ || queue_.empty()) return;
    auto [d, from] = std::move(queue_.front());
    queue_.pop_front();
    size_t n = std::min(d.size(), buf_.size());
    if (n) std::memcpy(buf_.data(), d.data(), n);  // an empty datagram has no bytes to point at
    auto h = std::move(pending_);
    pending_ = nullptr;
    ErrorCode ec = n < d.size() ? ErrorCode(asio::error::message_size) : ErrorCode();
    core_->post([h = std::move(h), ec, n, from]() mutable { h(ec, n, from); });
  }

  std::shared_ptr<Stack::Core> core_;
  udp_pcb* pcb_;
  Addr addr_;
  std::span<uint8_t> buf_;
  std::deque<std::pair<std::vector<uint8_t>, Addr>> queue_;
  std::move_only_function<void(ErrorCode, std::size_t, Addr)> pending_;
};

kelvo::Result<kelvo::PacketConnPtr> udpOn(const std::shared_ptr<Stack::Core>& core_, Addr local) {
  CoreLock lk;
  if (core_->closed) return kelvo::fail(kelvo::ioError(asio::error::operation_aborted));
  udp_pcb* pcb = udp_new_ip_type(local.ip.to4() ? IPADDR_TYPE_V4 : IPADDR_TYPE_V6);
  if (!pcb) return kelvo::fail(kelvo::ioError(asio::error::no_buffer_space));
  ip_addr_t a = toLwip(local.ip);
  if (err_t e = udp_bind(pcb, &a, local.port); e != ERR_OK) {
    udp_remove(pcb);
    return kelvo::fail(kelvo::ioError(errOf(e)));
  }
  auto c = std::make_shared<UdpConn>(core_, pcb);
  core_->track(c);
  return c;
}

}  // namespace

kelvo::Result<std::shared_ptr<Stack>> Stack::make(Options o) {
  base::startLwip(tcpip_init);
  std::lock_guard olk(openMu());
  if (anyOpen()) return kelvo::fail(kelvo::Error("another tunnel's stack is open"));
  auto core = std::make_shared<Core>();
  core->opt = std::move(o);
  for (auto& a : core->opt.addresses) {
    if (auto v4 = a.to4(); v4 && !core->haveV4) core->v4 = *v4, core->haveV4 = true;
    if (!a.to4() && !core->haveV6) core->v6 = a, core->haveV6 = true;
  }
  if (!core->haveV4 && !core->haveV6) return kelvo::fail(kelvo::Error("the tunnel has no address"));
  {
    CoreLock lk;
    ip4_addr_t ip{}, mask{}, gw{};
    if (core->haveV4) std::memcpy(&ip.addr, core->v4.bytes().data(), 4);
    mask.addr = 0xffffffff;
    if (!netif_add(&core->nif, &ip, &mask, &gw, core.get(), netifInit, ip_input))
      return kelvo::fail(kelvo::Error("the tunnel's interface cannot be made"));
    int slot = 0;
    for (auto& a : core->opt.addresses) {
      if (a.to4() || slot >= LWIP_IPV6_NUM_ADDRESSES) continue;
      ip6_addr_t v6{};
      std::memcpy(v6.addr, a.bytes().data(), 16);
      ip6_addr_clear_zone(&v6);
      netif_ip6_addr_set(&core->nif, slot, &v6);
      netif_ip6_addr_set_state(&core->nif, slot, IP6_ADDR_PREFERRED);
      slot++;
    }
    netif_set_default(&core->nif);
    netif_set_link_up(&core->nif);
    netif_set_up(&core->nif);
    core->nif.rs_count = 0;  // no router solicitations into the tunnel
    core->added = true;
  }
  anyOpen() = true;
  return std::shared_ptr<Stack>(new Stack(core));
}

Stack::~Stack() { close(); }

void Stack::close() {
  {
    CoreLock lk;
    if (core_->closed.exchange(true)) return;
    core_->holding = false;
    core_->received.clear();
    core_->held.clear();
    for (auto& w : core_->live)
      if (auto e = w.lock()) e->closeLocked();
    core_->live.clear();
    if (core_->added) {
      netif_set_down(&core_->nif);
      netif_remove(&core_->nif);
      core_->added = false;
    }
  }
  std::lock_guard olk(openMu());
  anyOpen() = false;
}

bool reachesTheStack(std::span<const uint8_t> packet) {
  constexpr uint8_t kUdpLite = 136;
  if (packet.empty()) return true;
  if (packet[0] >> 4 == 4) return packet.size() < 20 || packet[9] != kUdpLite;
  if (packet[0] >> 4 != 6 || packet.size() < 40) return true;
  // The packet as its header gives it (lwIP cuts what follows; a longer length it drops).
  const size_t end = std::min(packet.size(), 40 + (size_t(packet[4]) << 8 | packet[5]));
  uint8_t next = packet[6];
  size_t at = 40;
  // The extension headers that may stand before the transport's: hop-by-hop options (0),
  // routing (43), destination options (60), each 8 bytes and then 8 per unit of its length,
  // and the fragment header (44), 8 bytes.
  for (int i = 0; i < 16 && (next == 0 || next == 43 || next == 60 || next == 44); ++i) {
    const size_t size = at + 8 > end ? 8 : next == 44 ? 8 : (size_t(packet[at + 1]) + 1) * 8;
    if (at + size > end) return false;
    next = packet[at];
    at += size;
  }
  return next != kUdpLite;
}

void Stack::input(std::span<const uint8_t> packet, bool more) {
  CoreLock lk;
  // Taken in on the calling thread under the core lock, as lwIP's own input does with core
  // locking: handing each packet to lwIP's thread cost a wake of that thread per packet. The
  // lock also orders it after a close, which drops it.
  if (!core_->closed && core_->added && !packet.empty() && packet.size() <= 0xffff && reachesTheStack(packet)) {
    noteSackOffer(core_.get(), packet);
    if (pbuf* p = pbuf_alloc(PBUF_RAW, u16_t(packet.size()), PBUF_RAM)) {
      pbuf_take(p, packet.data(), u16_t(packet.size()));
      core_->holding = core_->holding || more;
      // lwIP delays the acknowledgement of a segment that fills a gap before what it holds out
      // of order; the sender, its window full of the lost segment's successors, then waits for
      // lwIP's timer (up to 250 ms) after each loss. Such a connection acknowledges at once.
      thread_local std::vector<tcp_pcb*> gapped;
      gapped.clear();
      for (tcp_pcb* pcb = tcp_active_pcbs; pcb; pcb = pcb->next)
        if (pcb->ooseq) gapped.push_back(pcb);
      if (ip_input(p, &core_->nif) != ERR_OK) pbuf_free(p);
      if (!gapped.empty())
        for (tcp_pcb* pcb = tcp_active_pcbs; pcb; pcb = pcb->next)
          if ((pcb->flags & TF_ACK_DELAY) && std::find(gapped.begin(), gapped.end(), pcb) != gapped.end()) {
            tcp_ack_now(pcb);
            tcp_output(pcb);
          }
    }
  }
  if (!more) flushLocked(core_.get());
}

void Stack::flush() {
  CoreLock lk;
  flushLocked(core_.get());
}

void Stack::dial(const base::Context& ctx, Addr remote, kelvo::DialHandler h) {
  if (ctx.done()) {
    auto e = kelvo::contextError(ctx);
    return core_->post([h = std::move(h), e]() mutable { h(std::unexpected(e)); });
  }
  std::shared_ptr<TcpStream> s;
  {
    CoreLock lk;
    ErrorCode ec;
    const IP* local = core_->localFor(remote.ip);
    tcp_pcb* pcb = nullptr;
    if (core_->closed) {
      ec = asio::error::operation_aborted;
    } else if (!local) {
      ec = asio::error::network_unreachable;
    } else if (!(pcb = tcp_new_ip_type(remote.ip.to4() ? IPADDR_TYPE_V4 : IPADDR_TYPE_V6))) {
      ec = asio::error::no_buffer_space;
    } else {
      ip_addr_t la = toLwip(*local);
      if (err_t e = tcp_bind(pcb, &la, 0); e != ERR_OK) {
        tcp_abort(pcb);
        ec = errOf(e);
      }
    }
    if (ec) return core_->post([h = std::move(h), ec]() mutable { h(std::unexpected(kelvo::ioError(ec))); });
    s = std::make_shared<TcpStream>(core_, pcb);
    s->attach();
    s->connecting = true;
    s->connectingSelf = s;
    s->connectHandler = std::move(h);
    core_->track(s);
    ip_addr_t ra = toLwip(remote.ip);
    if (err_t e = tcp_connect(pcb, &ra, remote.port, &TcpStream::onConnected); e != ERR_OK) {
      s->failConnect(kelvo::ioError(errOf(e)));
      return;
    }
  }
  std::weak_ptr<TcpStream> w = s;
  auto cancel = ctx.onDone([w, ctx] {
    if (auto s = w.lock()) {
      CoreLock lk;
      s->failConnect(kelvo::contextError(ctx));
    }
  });
  CoreLock lk;
  if (s->connecting) s->connectCancel = std::move(cancel);
}

kelvo::Result<kelvo::ListenerPtr> Stack::listenTCP(Addr local) {
  CoreLock lk;
  if (core_->closed) return kelvo::fail(kelvo::ioError(asio::error::operation_aborted));
  tcp_pcb* pcb = tcp_new_ip_type(local.ip.to4() ? IPADDR_TYPE_V4 : IPADDR_TYPE_V6);
  if (!pcb) return kelvo::fail(kelvo::ioError(asio::error::no_buffer_space));
  ip_addr_t a = toLwip(local.ip);
  if (err_t e = tcp_bind(pcb, &a, local.port); e != ERR_OK) {
    tcp_abort(pcb);
    return kelvo::fail(kelvo::ioError(errOf(e)));
  }
  err_t err = ERR_OK;
  tcp_pcb* lpcb = tcp_listen_with_backlog_and_err(pcb, 128, &err);
  if (!lpcb) {
    tcp_abort(pcb);
    return kelvo::fail(kelvo::ioError(errOf(err)));
  }
  auto l = std::make_shared<TcpListener>(core_, lpcb);
  core_->track(l);
  return l;
}

kelvo::Result<kelvo::PacketConnPtr> Stack::listenUDP(Addr local) { return udpOn(core_, local); }

// ---- name look-ups ----

namespace {

struct Lookup : std::enable_shared_from_this<Lookup> {
  std::shared_ptr<Stack::Core> core;
  std::string host;
  std::vector<IP> servers;
  size_t next = 0;
  kelvo::LookupHandler handler;
  asio::strand<asio::any_io_executor> strand;
  asio::steady_timer timer;
  kelvo::PacketConnPtr conn;
  std::vector<uint8_t> buf = std::vector<uint8_t>(4096);
  uint16_t idA = 0, idAAAA = 0;
  bool gotA = false, gotAAAA = false, failed = false, done = false;
  std::vector<IP> a, aaaa;
  std::string lastErr = "i/o timeout";
  bool lastTimeout = true;
  base::DoneCallback cancel;
  std::string server;

  Lookup(asio::any_io_executor ex) : strand(asio::make_strand(ex)), timer(strand) {}

  void finish(kelvo::Result<std::vector<IP>> r) {
    if (done) return;
    done = true;
    timer.cancel();
    if (conn) conn->close();
    auto h = std::move(handler);
    core->post([h = std::move(h), r = std::move(r), self = shared_from_this()]() mutable {
      self->cancel = {};
      h(std::move(r));
    });
  }

  void ask() {
    if (done) return;
    if (core->closed) return finish(std::unexpected(kelvo::ioError(asio::error::operation_aborted)));
    if (next >= servers.size())
      return finish(std::unexpected(kelvo::Error(std::make_shared<kelvo::DNSError>(lastErr, host, server, lastTimeout))));
    IP ns = servers[next++];
    server = kelvo::Addr{ns, 53}.string();
    gotA = gotAAAA = failed = false;
    a.clear();
    aaaa.clear();
    if (conn) conn->close();
    const IP* local = core->localFor(ns);
    auto c = local ? udpOn(core, Addr{*local, 0}) : kelvo::Result<kelvo::PacketConnPtr>(std::unexpected(kelvo::ioError(asio::error::network_unreachable)));
    if (!c) {
      lastErr = c.error().message();
      lastTimeout = false;
      return asio::post(strand, [self = shared_from_this()] { self->ask(); });
    }
    conn = *c;
    std::random_device rd;
    idA = uint16_t(rd());
    idAAAA = uint16_t(idA + 1);
    for (auto [id, type] : {std::pair{idA, lan::dns::A}, std::pair{idAAAA, lan::dns::AAAA}}) {
      lan::dns::Message m;
      m.id = id;
      m.flags = 0x0100;  // recursion desired
      m.questions.push_back({host.ends_with('.') ? host : host + ".", uint16_t(type), lan::dns::kClassIN});
      auto q = std::make_shared<std::string>(lan::dns::encode(m));
      conn->asyncSendTo({reinterpret_cast<const uint8_t*>(q->data()), q->size()}, Addr{ns, 53},
                        [q](ErrorCode, size_t) {});
    }
    receive(conn);
    timer.expires_after(Stack::kLookupWait);
    timer.async_wait([self = shared_from_this(), c = conn](ErrorCode ec) {
      if (ec || self->done || self->conn != c) return;
      self->lastErr = "i/o timeout";
      self->lastTimeout = true;
      self->ask();
    });
  }

  void receive(kelvo::PacketConnPtr c) {
    c->asyncReceiveFrom(buf, [self = shared_from_this(), c](ErrorCode ec, size_t n, Addr) {
      asio::post(self->strand, [self, c, ec, n] { self->onAnswer(c, ec, n); });
    });
  }

  void onAnswer(const kelvo::PacketConnPtr& c, ErrorCode ec, size_t n) {
    if (done || c != conn) return;
    if (ec) return;  // closed: the timer or a finish moved on
    auto m = lan::dns::decode({reinterpret_cast<const char*>(buf.data()), n});
    if (m && m->response() && (m->id == idA || m->id == idAAAA)) {
      bool isA = m->id == idA;
      int rcode = m->flags & 0xf;
      if (rcode == 3) return finish(std::unexpected(kelvo::Error(std::make_shared<kelvo::DNSError>("no such host", host, server))));
      if (rcode != 0) failed = true;
      for (auto& r : m->answers) {
        if (r.type == lan::dns::A && isA) a.push_back(IP::v4(r.a[0], r.a[1], r.a[2], r.a[3]));
        if (r.type == lan::dns::AAAA && !isA && r.raw.size() == 16)
          aaaa.push_back(IP::fromBytes({reinterpret_cast<const uint8_t*>(r.raw.data()), 16}));
      }
      (isA ? gotA : gotAAAA) = true;
      if (gotA && gotAAAA) {
        std::vector<IP> all = a;
        all.insert(all.end(), aaaa.begin(), aaaa.end());
        if (!all.empty()) return finish(std::move(all));
        if (!failed) return finish(std::unexpected(kelvo::Error(std::make_shared<kelvo::DNSError>("no such host", host, server))));
        // Refused or failed without answers: the next name server may know.
        lastErr = "server misbehaving";
        lastTimeout = false;
        timer.cancel();
        return ask();
      }
    }
    receive(c);
  }
};

}  // namespace

void Stack::lookup(const base::Context& ctx, const std::string& host, kelvo::LookupHandler h) {
  auto l = std::make_shared<Lookup>(core_->opt.executor);
  l->core = core_;
  l->host = host;
  l->servers = core_->opt.nameServers;
  l->handler = std::move(h);
  if (ctx.done()) return l->finish(std::unexpected(kelvo::contextError(ctx)));
  if (core_->closed) return l->finish(std::unexpected(kelvo::ioError(asio::error::operation_aborted)));
  std::weak_ptr<Lookup> w = l;
  auto cancel = ctx.onDone([w, ctx] {
    if (auto l = w.lock()) asio::post(l->strand, [l, ctx] { l->finish(std::unexpected(kelvo::contextError(ctx))); });
  });
  asio::post(l->strand, [l, cancel = std::make_shared<base::DoneCallback>(std::move(cancel))]() mutable {
    l->cancel = std::move(*cancel);
    l->ask();
  });
}

}  // namespace brindel::vpn
