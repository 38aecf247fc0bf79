/*
 * Runs one end of a WireGuard tunnel to a single peer in user space, with the handshake in both
 * roles, transport encryption, timers and the UDP socket. Packets given to write() are sealed with
 * the current key pair, or queued while a handshake makes one. Datagrams pass from receive()
 * through handle() to dispatch(), which decrypts in place and returns the inner packet; it is
 * delivered only after mu is released. That one mutex guards the state, and the inner helpers
 * expect it to be held. Keys must be set before up(), and nothing works again after close().
 */
#include "vpn/wg/device.h"

#include <sys/socket.h>

#include <array>
#include <charconv>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <random>
#include <vector>

#include <openssl/crypto.h>

#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <fmt/format.h>

#include "base/digest.h"
#include "base/text.h"
#include "vpn/wg/crypto.h"
#include "vpn/wg/prefix.h"

namespace brindel::vpn::wg {

namespace asio = boost::asio;
using asio::ip::udp;
using base::Duration;
using base::MonoTime;
using std::chrono::milliseconds;
using std::chrono::seconds;

namespace {

constexpr char kConstruction[] = "Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s";
constexpr char kIdentifier[] = "WireGuard v1 zx2c4 Jason@zx2c4.com";
constexpr char kLabelMac1[] = "mac1----";
constexpr char kLabelCookie[] = "cookie--";

constexpr uint64_t kRekeyAfterMessages = uint64_t(1) << 60;
// The send counter stops 8192 short of the largest value, so it cannot wrap round and repeat a
// nonce.
constexpr uint64_t kRejectAfterMessages = UINT64_MAX - (uint64_t(1) << 13);
constexpr Duration kRekeyAfterTime = seconds(120);
constexpr Duration kRejectAfterTime = seconds(180);
constexpr Duration kRekeyAttemptTime = seconds(90);
constexpr Duration kRekeyTimeout = seconds(5);
constexpr Duration kKeepaliveTimeout = seconds(10);
constexpr Duration kCookieSecretAge = seconds(120);
constexpr Duration kInitiationFloodGap = milliseconds(20);
constexpr size_t kMaxQueued = 1024;
// More handshake messages than this within a second puts the device under load for the rest of
// that second: each one then needs a valid mac2, else it only earns a cookie.
constexpr int kHandshakesPerSecond = 64;
constexpr uint64_t kWindow = 8192;  // counters remembered behind the newest

// Message types and sizes.
constexpr uint8_t kInitiation = 1, kResponse = 2, kCookieReply = 3, kTransport = 4;
constexpr size_t kInitiationSize = 148, kResponseSize = 92, kCookieSize = 64, kTransportHeader = 16;

uint32_t le32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }
uint64_t le64(const uint8_t* p) { return uint64_t(le32(p)) | uint64_t(le32(p + 4)) << 32; }
void put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = uint8_t(v >> (8 * i));
}
void put64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; i++) p[i] = uint8_t(v >> (8 * i));
}

Bytes B(const void* p, size_t n) { return {static_cast<const uint8_t*>(p), n}; }
template <size_t N>
Bytes B(const std::array<uint8_t, N>& a) { return {a.data(), N}; }

}  // namespace

namespace session {

// Counters seen on one key pair: the newest and a bitmap of the kWindow before it.
class ReplayWindow {
 public:
  // Tells whether a counter may still be accepted, without recording it. Anything newer than last_
  // is fresh; anything kWindow or more behind it is refused, as the bitmap no longer covers it.
  bool fresh(uint64_t c) const {
    if (!any_ || c > last_) return true;
    if (last_ - c >= kWindow) return false;
    return !(bits_[(c / 64) % kWords] >> (c % 64) & 1);
  }
  // To be called only for a counter that fresh() accepted and whose packet authenticated; a forged
  // counter could otherwise push the window past genuine packets.
  void mark(uint64_t c) {
    if (!any_ || c > last_) {
      uint64_t from = any_ ? last_ + 1 : 0;
      if (!any_ || c - last_ >= kWindow) {
        bits_.fill(0);
      } else {
        // Skipped counters get their old bits cleared: going from 10 to 13 clears 11, 12 and 13
        // and then sets 13, so 11 and 12 can still arrive late.
        for (uint64_t x = from; x <= c; x++) bits_[(x / 64) % kWords] &= ~(uint64_t(1) << (x % 64));
      }
      last_ = c;
      any_ = true;
    }
    bits_[(c / 64) % kWords] |= uint64_t(1) << (c % 64);
  }

 private:
  // One word more than 8192 / 64, because a window that does not start on a word boundary touches
  // 129 words: with last_ = 8200 it runs from counter 9 in word 0 to 8200 in word 128.
  static constexpr size_t kWords = kWindow / 64 + 1;
  std::array<uint64_t, kWords> bits_{};
  uint64_t last_ = 0;
  bool any_ = false;
};

// The keys of one finished handshake, with a counter and a replay window of their own. localIndex
// is what the peer writes into its messages to name this pair, remoteIndex what we write into
// ours.
struct Keypair {
  Keypair(const Key& send, const Key& recv) : sendKey(send), recvKey(recv) {}
  Aead sendKey, recvKey;
  uint64_t sendCounter = 0;
  ReplayWindow replay;
  uint32_t localIndex = 0, remoteIndex = 0;
  bool initiator = false;
  MonoTime created;
};

enum class Stage { None, InitiationSent, ResponseSent };

// The state between sending an initiation and getting its response: the chaining key, the running
// hash and our ephemeral key. clear() wipes the secrets, and the stage None it leaves makes late
// responses and cookies fail.
struct Handshake {
  Stage stage = Stage::None;
  Hash ck{}, h{};
  Key ephemeralPriv{}, remoteEphemeral{};
  uint32_t localIndex = 0, remoteIndex = 0;
  void clear() {
    wipe(ck);
    wipe(h);
    wipe(ephemeralPriv);
    stage = Stage::None;
    localIndex = 0;
  }
};

enum TimerKind { kRetransmit, kSendKeepalive, kNewHandshake, kZeroKeys, kPersistent, kTimerCount };

}  // namespace session
using namespace session;

struct Device::Impl : std::enable_shared_from_this<Impl> {
  Options opt;
  base::Clock& clock;
  asio::strand<asio::any_io_executor> strand;
  // Guards the members below and is not recursive, so it must be released before opt.deliver or
  // opt.delivered runs, as these may call back into the device.
  std::mutex mu;
  std::optional<udp::socket> sock;
  // The datagrams of one run: the first, read by the socket's asynchronous receive, in slot 0,
  // those the socket holds besides it in the others, read by one recvmmsg. A slot takes the
  // largest datagram; its pages are touched only as far as datagrams reach.
  static constexpr size_t kSlot = 65536;
  std::unique_ptr<uint8_t[]> rxBuf{new uint8_t[kSlot * Device::kBatch]};
  std::array<udp::endpoint, Device::kBatch> rxFrom;
  std::array<mmsghdr, Device::kBatch> rxMsgs{};
  std::array<iovec, Device::kBatch> rxIov{};
  bool closed = false, isUp = false, underLoad = false;
  MonoTime loadSince;
  int loadCount = 0;
  std::mt19937_64 rng{std::random_device{}()};

  // Interface.
  bool havePriv = false;
  Key priv{}, pub{};
  uint16_t listenPort = 0;
  Hash ownMac1Key{}, ownCookieKey{};
  // The one peer.
  bool havePeer = false;
  Key peerPub{}, psk{}, ss{};  // ss: DH of our static key and the peer's
  bool ssOk = false;
  Hash peerMac1Key{}, peerCookieKey{};
  std::optional<udp::endpoint> endpoint;
  int keepalive = 0;
  std::vector<Prefix> allowed;
  Hash initialCk{}, initialH{};  // the chain before the responder's key: shared by both sides

  Handshake hs;
  // current seals what we send. previous still opens packets that were under way during a change
  // of keys. next is a pair we made as responder, not used for sending until the initiator has
  // used it.
  std::shared_ptr<Keypair> current, previous, next;
  Tai64n lastTimestamp{};
  std::optional<MonoTime> lastInitiationIn, lastInitiationOut;
  std::optional<MonoTime> attemptsSince;  // the first initiation of the current attempt
  // Kept because a cookie reply is sealed with the mac1 of the message it answers as additional
  // data.
  Mac lastMac1Sent{};
  bool haveCookie = false;
  Mac cookie{};
  MonoTime cookieAt;
  Key cookieSecret{};
  std::optional<MonoTime> cookieSecretAt;
  std::deque<std::vector<uint8_t>> queue;

  int64_t handshakeUnixNanos = 0;
  uint64_t rxBytes = 0, txBytes = 0;
  Drops drop;

  // A protocol timer: pending until its due time. Set again later than it is armed for (each
  // packet sent moves the keepalives on), it stays armed and, when it fires early, arms itself
  // for the rest: no timer is made or woken per packet.
  struct TimerSlot {
    bool pending = false;
    MonoTime due{};
    bool armed = false;
    MonoTime armedFor{};
    // Counts the armings, so that a callback already posted when the timer was armed anew is
    // recognised and ignored.
    uint64_t gen = 0;
    std::shared_ptr<base::Timer> timer;
  };
  std::array<TimerSlot, kTimerCount> timers;

  Impl(Options o)
      : opt(std::move(o)), clock(opt.clock ? *opt.clock : base::realClock()), strand(asio::make_strand(opt.executor)) {}

  ~Impl() {
    wipe(priv);
    wipe(psk);
    wipe(ss);
    wipe(cookieSecret);
    hs.clear();
  }

  MonoTime now() const { return clock.mono(); }

  // ---- timers ----

  void timerSet(TimerKind k, Duration d) {
    auto& t = timers[k];
    t.pending = true;
    t.due = now() + d;
    // Already armed for an earlier moment: only the due time moves. Armed for second 10 and now
    // due at 12, the timer fires at 10 and arms itself for the remaining 2 seconds. A due time
    // earlier than armedFor needs a new arming.
    if (t.armed && t.armedFor <= t.due) return;
    arm(k, d);
  }
  void arm(TimerKind k, Duration d) {
    auto& t = timers[k];
    if (t.timer) t.timer->stop();
    const uint64_t gen = ++t.gen;
    t.armed = true;
    t.armedFor = now() + d;
    // A weak pointer, so a long timer does not keep a dropped device alive. The callback only
    // posts to the strand, and mu is taken there and not in the clock's callback.
    std::weak_ptr<Impl> w = weak_from_this();
    t.timer = clock.afterFunc(d, [w, k, gen] {
      auto self = w.lock();
      if (!self) return;
      asio::post(self->strand, [self, k, gen] { self->timerFired(k, gen); });
    });
  }
  // The armed timer is left to fire and find nothing due.
  void timerStop(TimerKind k) { timers[k].pending = false; }
  bool timerPending(TimerKind k) const { return timers[k].pending; }
  // Up to a third of a second of random delay, so that two peers that start together do not keep
  // sending initiations at the same moment.
  Duration jitter() { return milliseconds(std::uniform_int_distribution<int>(0, 333)(rng)); }

  void timerFired(TimerKind k, uint64_t gen) {
    std::vector<std::vector<uint8_t>> out;
    {
      std::lock_guard lk(mu);
      auto& t = timers[k];
      // A callback from an older arming can still be in the strand's queue after stop(); its
      // generation no longer matches.
      if (closed || gen != t.gen) return;
      t.armed = false;
      if (!t.pending) return;
      if (const MonoTime at = now(); at < t.due) return arm(k, t.due - at);
      t.pending = false;
      switch (k) {
        case kRetransmit:
          if (attemptsSince && now() - *attemptsSince >= kRekeyAttemptTime) {
            // The peer did not answer for the whole attempt: give up until there is
            // something to send again.
            attemptsSince.reset();
            queue.clear();
            hs.clear();
            timerStop(kNewHandshake);
            // With key pairs left, the timer that drops them must go on running.
            if (!current && !previous && !next) timerStop(kZeroKeys);
          } else {
            initiate(true);
          }
          break;
        case kSendKeepalive:
          sendKeepalive();
          break;
        case kNewHandshake:
          initiate(false);
          break;
        case kZeroKeys:
          // Nothing has renewed the keys for three times their useful life, so all pairs go, with
          // any handshake under way.
          current.reset();
          previous.reset();
          next.reset();
          hs.clear();
          break;
        case kPersistent:
          sendKeepalive();
          break;
        default:
          break;
      }
    }
  }

  // ---- configuration ----

  void derivePeer() {
    // Run again whenever either static key changes. The secret ss depends only on the two static
    // keys, so it is computed once here and not in each handshake; while ssOk is false no
    // handshake is started or answered.
    if (!havePeer) return;
    peerMac1Key = blake2s({bytesOf(kLabelMac1), B(peerPub)});
    peerCookieKey = blake2s({bytesOf(kLabelCookie), B(peerPub)});
    ssOk = havePriv && dh(priv, peerPub, ss);
  }

  void resetSessions() {
    // The sessions belong to the old pair of identities and cannot outlive a change of either one.
    hs.clear();
    current.reset();
    previous.reset();
    next.reset();
    lastTimestamp = {};
  }

  base::Result<void> set(std::string_view text) {
    std::lock_guard lk(mu);
    if (closed) return base::fail(base::ErrorKind::Closed, "the device is closed");
    // Lines take effect as they are read, so an error leaves the earlier ones applied. Interface
    // keys are accepted only before the first public_key line, peer keys only after it.
    bool inPeer = false;
    for (auto& raw : base::split(text, "\n")) {
      std::string_view line = raw;
      if (line.empty()) continue;
      auto eq = line.find('=');
      if (eq == std::string_view::npos) return base::fail(base::ErrorKind::Invalid, "configuration line without \"=\"");
      std::string_view key = line.substr(0, eq), value = line.substr(eq + 1);
      auto keyValue = [&](Key& out) {
        std::string b;
        // Exactly 64 hex digits for 32 bytes; the decoded copy is wiped once it is in place.
        if (value.size() != 64 || !base::unhex(value, b) || b.size() != 32) return false;
        std::memcpy(out.data(), b.data(), 32);
        wipe(b.data(), b.size());
        return true;
      };
      auto number = [&](int max, int& out) {
        auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), out);
        // The whole value must be a number in range: "25s" stops before the end, "-1" parses but
        // is below zero, and an empty value does not parse.
        return ec == std::errc() && end == value.data() + value.size() && out >= 0 && out <= max;
      };
      auto bad = [&](std::string_view what) {
        return base::fail(base::ErrorKind::Invalid, fmt::format("{}: {}", key, what));
      };
      if (key == "set" || key == "protocol_version" || key == "replace_peers" || key == "replace_allowed_ips" ||
          key == "update_only") {
        // Without this line the allowed_ip lines that follow add to the present list.
        if (key == "replace_allowed_ips" && value == "true") allowed.clear();
        if (key == "protocol_version" && value != "1") return bad("unsupported");
        continue;
      }
      if (!inPeer && key == "private_key") {
        if (!keyValue(priv)) return bad("not a key");
        pub = publicKey(priv);
        havePriv = true;
        ownMac1Key = blake2s({bytesOf(kLabelMac1), B(pub)});
        ownCookieKey = blake2s({bytesOf(kLabelCookie), B(pub)});
        resetSessions();
        derivePeer();
      } else if (!inPeer && key == "listen_port") {
        int p = 0;
        if (!number(65535, p)) return bad("not a port");
        // Read by up() when it binds, so a change on a running device does not move the socket.
        listenPort = uint16_t(p);
      } else if (!inPeer && key == "fwmark") {
        continue;  // no use for a user-space socket
      } else if (key == "public_key") {
        Key k;
        if (!keyValue(k)) return bad("not a key");
        if (havePeer && k != peerPub) return bad("the device has one peer");
        // Naming the same peer again only selects it for the lines that follow and keeps its
        // sessions. A different peer is accepted only after remove=true.
        if (!havePeer || k != peerPub) {
          peerPub = k;
          havePeer = true;
          resetSessions();
          derivePeer();
        }
        inPeer = true;
      } else if (!inPeer) {
        return bad("unknown key");
      } else if (key == "preshared_key") {
        // Mixed in by the next handshake; key pairs already made stay in use.
        if (!keyValue(psk)) return bad("not a key");
      } else if (key == "endpoint") {
        auto split = kelvo::splitHostPort(value);
        std::optional<kelvo::IP> ip;
        int port = 0;
        if (split) ip = kelvo::IP::parse(split->first);
        std::string_view ps = split ? std::string_view(split->second) : std::string_view();
        auto [end, ec] = std::from_chars(ps.data(), ps.data() + ps.size(), port);
        // Port 0 is refused here, unlike in listen_port, since nothing can be sent to it.
        if (!ip || ec != std::errc() || end != ps.data() + ps.size() || port <= 0 || port > 65535)
          return bad("not an address and port");
        asio::ip::address a;
        if (ip->size() == 4) {
          asio::ip::address_v4::bytes_type b;
          std::copy(ip->bytes().begin(), ip->bytes().end(), b.begin());
          a = asio::ip::address_v4(b);
        } else {
          asio::ip::address_v6::bytes_type b;
          std::copy(ip->bytes().begin(), ip->bytes().end(), b.begin());
          a = asio::ip::address_v6(b);
        }
        endpoint = udp::endpoint(a, uint16_t(port));
      } else if (key == "persistent_keepalive_interval") {
        int s = 0;
        if (!number(65535, s)) return bad("not a number of seconds");
        keepalive = s;
        // On a running device the first keepalive goes at once, which also starts a handshake when
        // there is no usable key pair.
        if (isUp && keepalive > 0) sendKeepalive();
      } else if (key == "allowed_ip") {
        auto p = parsePrefix(value);
        if (!p) return base::fail(base::Error::wrap(std::string(key), p.error(), base::ErrorKind::Invalid));
        allowed.push_back(*p);
      } else if (key == "remove") {
        if (value == "true") {
          havePeer = false;
          resetSessions();
          allowed.clear();
          endpoint.reset();
        }
      } else {
        return bad("unknown key");
      }
    }
    return {};
  }

  std::string get() {
    std::lock_guard lk(mu);
    std::string out;
    // The port really bound, which matters when listen_port was 0 and the system chose one.
    if (sock) out += fmt::format("listen_port={}\n", sock->local_endpoint().port());
    if (havePeer) {
      out += "public_key=" + base::hexLower(peerPub.data(), peerPub.size()) + "\n";
      out += "protocol_version=1\n";
      if (endpoint) {
        auto a = endpoint->address();
        out += fmt::format("endpoint={}\n", a.is_v6() ? fmt::format("[{}]:{}", a.to_string(), endpoint->port())
                                                      : fmt::format("{}:{}", a.to_string(), endpoint->port()));
      }
      out += fmt::format("last_handshake_time_sec={}\n", handshakeUnixNanos / 1000000000);
      out += fmt::format("last_handshake_time_nsec={}\n", handshakeUnixNanos % 1000000000);
      out += fmt::format("tx_bytes={}\nrx_bytes={}\n", txBytes, rxBytes);
      out += fmt::format("persistent_keepalive_interval={}\n", keepalive);
      for (auto& p : allowed) out += "allowed_ip=" + p.string() + "\n";
    }
    out += "errno=0\n";
    return out;
  }

  base::Result<void> up() {
    std::lock_guard lk(mu);
    if (closed) return base::fail(base::ErrorKind::Closed, "the device is closed");
    if (isUp) return {};
    if (!havePriv) return base::fail(base::ErrorKind::Invalid, "the device has no private key");
    boost::system::error_code ec;
    sock.emplace(strand);
    // The family follows the endpoint known at this moment. An IPv6 socket can still reach an IPv4
    // peer later, by the mapping in sendRaw().
    bool v6 = endpoint && endpoint->address().is_v6();
    sock->open(v6 ? udp::v6() : udp::v4(), ec);
    if (!ec) sock->bind(udp::endpoint(v6 ? udp::v6() : udp::v4(), listenPort), ec);
    if (!ec) {
      // Larger buffers are only wished for: the error is cleared afterwards, so a system that
      // refuses the size does not stop the device.
      sock->set_option(asio::socket_base::receive_buffer_size(4 << 20), ec);
      sock->set_option(asio::socket_base::send_buffer_size(4 << 20), ec);
      ec = {};
    }
    if (ec) {
      // Dropping the socket leaves the device down but whole, so up() can be tried again.
      sock.reset();
      return base::fail(base::ErrorKind::IO, "UDP socket: " + ec.message());
    }
    isUp = true;
    // Starts the receive loop; receive() expects mu to be held, as it is here.
    receive();
    if (havePeer && keepalive > 0) sendKeepalive();
    return {};
  }

  void close() {
    std::lock_guard lk(mu);
    if (closed) return;
    closed = true;
    for (auto& t : timers) {
      t.pending = t.armed = false;
      if (t.timer) t.timer->stop();
    }
    boost::system::error_code ec;
    // Ends the pending receive with operation_aborted, and so releases the reference its handler
    // holds on this object.
    if (sock) sock->close(ec);
    queue.clear();
    resetSessions();
  }

  // ---- sending ----

  void sendRaw(const uint8_t* p, size_t n) {
    // A failed send is treated like a datagram lost on the way: no error goes up, it is only left
    // out of txBytes, and the protocol's timers do the rest.
    if (!sock || !endpoint || closed) return;
    boost::system::error_code ec;
    udp::endpoint to = *endpoint;
    if (sock->local_endpoint(ec).protocol() == udp::v6() && to.address().is_v4())
      to = udp::endpoint(asio::ip::make_address_v6(asio::ip::v4_mapped, to.address().to_v4()), to.port());
    sock->send_to(asio::buffer(p, n), to, 0, ec);
    if (!ec) txBytes += n;
  }

  // Every authenticated message sent counts for the keepalive timers.
  void anySent() {
    if (keepalive > 0) timerSet(kPersistent, seconds(keepalive));
  }

  uint32_t newIndex() {
    // Incoming messages are matched to a key pair by this index alone, so it must differ from
    // those of the live pairs. Zero is kept out because a cleared handshake has index 0.
    uint32_t i;
    do {
      randomBytes(reinterpret_cast<uint8_t*>(&i), sizeof i);
    } while (i == 0 || (current && current->localIndex == i) || (previous && previous->localIndex == i) ||
             (next && next->localIndex == i));
    return i;
  }

  void addMacs(uint8_t* msg, size_t size, const Hash& mac1Key) {
    // The last 32 bytes of a handshake message are mac1 and mac2. In an initiation of 148 bytes
    // mac1 covers bytes 0 to 115, and mac2 covers 0 to 131, mac1 included, so the order of the two
    // cannot change.
    Mac m1 = mac(B(mac1Key), B(msg, size - 32));
    std::memcpy(msg + size - 32, m1.data(), 16);
    lastMac1Sent = m1;
    // A cookie is used for 120 - 5 = 115 seconds after it came, and mac2 is zeros without one.
    if (haveCookie && now() - cookieAt < kRekeyAfterTime - kRekeyTimeout) {
      Mac m2 = mac(B(cookie), B(msg, size - 16));
      std::memcpy(msg + size - 16, m2.data(), 16);
    } else {
      std::memset(msg + size - 16, 0, 16);
    }
  }

  // Sends a handshake initiation unless one went out less than REKEY_TIMEOUT ago (a
  // retransmission always goes).
  void initiate(bool retransmit) {
    if (!havePeer || !ssOk || !endpoint || !sock || closed) return;
    // Callers may therefore ask for a handshake with every packet; at most one initiation in five
    // seconds comes of it.
    if (!retransmit && lastInitiationOut && now() - *lastInitiationOut < kRekeyTimeout) return;
    // A new request restarts the 90 seconds that timerFired() allows before it gives up, while a
    // retransmission goes on counting from the first initiation.
    if (!retransmit || !attemptsSince) attemptsSince = now();
    lastInitiationOut = now();

    hs.clear();
    hs.ck = initialCk;
    hs.h = blake2s({B(initialH), B(peerPub)});
    hs.ephemeralPriv = newPrivateKey();
    Key ephPub = publicKey(hs.ephemeralPriv);
    hs.localIndex = newIndex();

    // Layout: type at 0, our index at 4, ephemeral key at 8, sealed static key at 40, sealed time
    // stamp at 88, the two MACs at 116 and 132.
    uint8_t msg[kInitiationSize] = {kInitiation, 0, 0, 0};
    put32(msg + 4, hs.localIndex);
    std::memcpy(msg + 8, ephPub.data(), 32);
    // Each key or secret is mixed into ck and each part of the message into h, in exactly the
    // order in which onInitiation() repeats it. A step moved or left out on one side makes the
    // next open() there fail.
    kdf(hs.ck, B(ephPub), &hs.ck);
    hs.h = blake2s({B(hs.h), B(ephPub)});
    Key es;
    Hash k;
    if (!dh(hs.ephemeralPriv, peerPub, es)) return hs.clear();
    kdf(hs.ck, B(es), &hs.ck, &k);
    wipe(es);
    // Counter 0 is right each time, because kdf() gives a new k before the next seal. With h as
    // additional data the sealed part is tied to all that came before it.
    seal(k, 0, B(pub), B(hs.h), msg + 40);
    hs.h = blake2s({B(hs.h), B(msg + 40, 48)});
    kdf(hs.ck, B(ss), &hs.ck, &k);
    // Taken from the system clock even when opt.clock is set: the receiver takes only a stamp
    // later than the last one it accepted, also after this process restarts.
    Tai64n ts = tai64n(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
    seal(k, 0, B(ts), B(hs.h), msg + 88);
    wipe(k);
    hs.h = blake2s({B(hs.h), B(msg + 88, 28)});
    addMacs(msg, sizeof msg, peerMac1Key);
    hs.stage = Stage::InitiationSent;
    sendRaw(msg, sizeof msg);
    anySent();
    timerSet(kRetransmit, kRekeyTimeout + jitter());
  }

  void sendKeepalive() {
    if (!havePeer) return;
    // Without a usable key pair the keepalive turns into a handshake; as initiator we send an
    // empty message at its end anyway.
    if (!sendable()) {
      initiate(false);
      return;
    }
    encryptAndSend(nullptr, 0);
  }

  bool sendable() const {
    return current && now() - current->created < kRejectAfterTime && current->sendCounter < kRejectAfterMessages;
  }

  // One transport message with the current key pair.
  void encryptAndSend(const uint8_t* packet, size_t n) {
    Keypair& kp = *current;
    // Padding to a multiple of 16 hides the exact length, but stays within the MTU: 100 becomes
    // 112, while 1415 would become 1424 and with an MTU of 1420 stops at 1420. A packet already
    // longer than the MTU goes unpadded.
    size_t padded = (n + 15) & ~size_t(15);
    if (n > 0 && padded > size_t(opt.mtu)) padded = std::max(n, size_t(opt.mtu));
    thread_local std::vector<uint8_t> buf;
    buf.resize(kTransportHeader + padded + kTagSize);
    uint8_t* msg = buf.data();
    msg[0] = kTransport;
    msg[1] = msg[2] = msg[3] = 0;
    put32(msg + 4, kp.remoteIndex);
    // Advanced before the message is sealed, so no counter is used twice, whatever becomes of the
    // datagram.
    uint64_t counter = kp.sendCounter++;
    put64(msg + 8, counter);
    if (n) std::memcpy(msg + kTransportHeader, packet, n);
    std::memset(msg + kTransportHeader + n, 0, padded - n);
    kp.sendKey.seal(counter, B(msg + kTransportHeader, padded), {}, msg + kTransportHeader);
    sendRaw(msg, buf.size());
    anySent();
    // This message tells the peer as much as a keepalive would, so one that is waiting is not
    // needed.
    timerStop(kSendKeepalive);
    // If nothing is received within 10 + 5 = 15 seconds after data went out, the session is taken
    // for dead and a new handshake starts. More data does not push that moment back.
    if (n > 0 && !timerPending(kNewHandshake)) timerSet(kNewHandshake, kKeepaliveTimeout + kRekeyTimeout);
    // Only the side that began the session renews it, so the two do not start handshakes against
    // each other. The present pair stays in use until the new one is ready.
    if (kp.initiator && (kp.sendCounter >= kRekeyAfterMessages || now() - kp.created >= kRekeyAfterTime))
      initiate(false);
  }

  void flushQueue() {
    while (!queue.empty() && sendable()) {
      auto p = std::move(queue.front());
      queue.pop_front();
      encryptAndSend(p.data(), p.size());
    }
  }

  std::optional<IP> innerAddress(std::span<const uint8_t> p, bool source) {
    // The addresses are at fixed offsets: source 12 and destination 16 in IPv4, 8 and 24 in IPv6.
    // Anything shorter than the fixed header or of another version has no address and is dropped
    // by the callers.
    if (p.size() >= 20 && p[0] >> 4 == 4) return IP::fromBytes(p.subspan(source ? 12 : 16, 4));
    if (p.size() >= 40 && p[0] >> 4 == 6) return IP::fromBytes(p.subspan(source ? 8 : 24, 16));
    return std::nullopt;
  }
  bool allowedIP(const IP& a) const {
    // An empty list allows nothing, in either direction.
    for (auto& p : allowed)
      if (p.contains(a)) return true;
    return false;
  }

  void write(std::span<const uint8_t> packet) {
    std::lock_guard lk(mu);
    if (closed || !havePeer) return;
    auto dst = innerAddress(packet, false);
    if (!dst || !allowedIP(*dst)) {
      drop.disallowed++;
      return;
    }
    // Packets already waiting must go first, so a packet is sent directly only when the queue is
    // empty.
    if (sendable() && queue.empty()) {
      encryptAndSend(packet.data(), packet.size());
      return;
    }
    // A full queue loses its oldest packet, the one its sender has most likely given up on.
    if (queue.size() >= kMaxQueued) queue.pop_front();
    queue.emplace_back(packet.begin(), packet.end());
    if (sendable()) return flushQueue();
    initiate(false);
  }

  // ---- receiving ----

  void receive() {
    if (!sock || closed) return;
    // The handler holds the object for as long as a receive is pending; close() ends that. Only
    // one receive is pending at a time, so the buffers belong to the present run until it is done.
    auto self = shared_from_this();
    sock->async_receive_from(asio::buffer(rxBuf.get(), kSlot), rxFrom[0], [self](boost::system::error_code ec, size_t n) {
      if (ec == asio::error::operation_aborted) return;
      // Errors other than an abort, such as a refused port reported for an earlier send, concern
      // one datagram only, and the loop goes on.
      if (!ec) self->handleWaiting(n);
      std::lock_guard lk(self->mu);
      self->receive();
    });
  }

  // The datagram received and those the socket holds already, up to kBatch in all (the rest
  // in one call), then the end of the run: the stack answers a run with one acknowledgement
  // per connection.
  void handleWaiting(size_t n) {
    handle(rxBuf.get(), n, rxFrom[0]);
    int got = 0;
    {
      // mu is held over recvmmsg so that close() cannot close the descriptor in the middle, and
      // released again before handle(), which takes it itself.
      std::lock_guard lk(mu);
      for (int i = 1; sock && !closed && i < Device::kBatch; i++) {
        rxIov[i] = {rxBuf.get() + size_t(i) * kSlot, kSlot};
        msghdr& h = rxMsgs[i].msg_hdr;
        // Filled anew for each run, because the kernel overwrites the name length with that of the
        // sender's address.
        h = {};
        h.msg_name = rxFrom[i].data();
        h.msg_namelen = socklen_t(rxFrom[i].capacity());
        h.msg_iov = &rxIov[i];
        h.msg_iovlen = 1;
      }
      if (sock && !closed)
        got = ::recvmmsg(sock->native_handle(), rxMsgs.data() + 1, Device::kBatch - 1, MSG_DONTWAIT, nullptr);
    }
    // With nothing waiting recvmmsg returns -1, and the loop does not run.
    for (int i = 1; i <= got; i++) {
      rxFrom[i].resize(rxMsgs[i].msg_hdr.msg_namelen);
      handle(rxBuf.get() + size_t(i) * kSlot, rxMsgs[i].msg_len, rxFrom[i]);
    }
    if (opt.delivered) opt.delivered();
  }

  void handle(uint8_t* buf, size_t n, const udp::endpoint& from) {
    std::span<const uint8_t> deliverable;
    {
      std::lock_guard lk(mu);
      if (closed) return;
      deliverable = dispatch(buf, n, from);
    }
    // Called without mu, so the receiver may answer with write() at once. The span points into buf
    // and is good only until the buffer is used again.
    if (!deliverable.empty() && opt.deliver) opt.deliver(deliverable);
  }

  std::span<const uint8_t> dispatch(uint8_t* msg, size_t n, const udp::endpoint& from) {
    // The three bytes after the type are reserved and must be zero. The exact sizes checked below
    // let the handlers read at fixed offsets without further checks.
    if (n < 4 || msg[1] || msg[2] || msg[3]) return malformed();
    switch (msg[0]) {
      case kInitiation:
        if (n != kInitiationSize) return malformed();
        onInitiation(msg, from);
        return {};
      case kResponse:
        if (n != kResponseSize) return malformed();
        onResponse(msg, from);
        return {};
      case kCookieReply:
        if (n != kCookieSize) return malformed();
        onCookie(msg);
        return {};
      case kTransport:
        if (n < kTransportHeader + kTagSize) return malformed();
        return onTransport(msg, n, from);
      default:
        return malformed();
    }
  }
  std::span<const uint8_t> malformed() {
    drop.malformed++;
    return {};
  }
  void unauthenticated() { drop.unauthenticated++; }

  // The cookie a sender's address earns: a MAC of it under a secret that changes every two
  // minutes.
  Mac cookieFor(const udp::endpoint& from) {
    // Replaced only when a cookie is needed. Cookies made under the old secret stop matching from
    // then on, and their holders are sent a new one.
    if (!cookieSecretAt || now() - *cookieSecretAt >= kCookieSecretAge) {
      randomBytes(cookieSecret.data(), cookieSecret.size());
      cookieSecretAt = now();
    }
    auto a = from.address();
    std::vector<uint8_t> who;
    if (a.is_v4()) {
      auto b = a.to_v4().to_bytes();
      who.assign(b.begin(), b.end());
    } else {
      auto b = a.to_v6().to_bytes();
      who.assign(b.begin(), b.end());
    }
    // With the port included, two senders behind one address have different cookies.
    who.push_back(uint8_t(from.port() >> 8));
    who.push_back(uint8_t(from.port()));
    return mac(B(cookieSecret), B(who.data(), who.size()));
  }

  // mac1 must always hold; under load mac2 must too, else the sender gets a cookie.
  bool macsHold(const uint8_t* msg, size_t size, const udp::endpoint& from) {
    Mac m1 = mac(B(ownMac1Key), B(msg, size - 32));
    // Compared in constant time. Since mac1 is keyed from our public key, a sender that does not
    // know it is dropped here, before it counts toward the load and before any costly key
    // agreement.
    if (CRYPTO_memcmp(m1.data(), msg + size - 32, 16) != 0) return false;
    if (now() - loadSince >= seconds(1)) loadSince = now(), loadCount = 0;
    // The 65th message with a good mac1 within one second is the first that needs a cookie. With
    // underLoad set, each one does.
    if (!underLoad && ++loadCount <= kHandshakesPerSecond) return true;
    // Nothing is stored per sender: the cookie is computed again from the address, and a valid
    // mac2 shows that the sender receives what is sent there.
    Mac c = cookieFor(from);
    Mac m2 = mac(B(c), B(msg, size - 16));
    if (CRYPTO_memcmp(m2.data(), msg + size - 16, 16) == 0) return true;
    uint8_t reply[kCookieSize] = {kCookieReply, 0, 0, 0};
    std::memcpy(reply + 4, msg + 4, 4);  // the sender's index
    std::array<uint8_t, 24> nonce;
    randomBytes(nonce.data(), nonce.size());
    std::memcpy(reply + 8, nonce.data(), 24);
    // Sealed with the mac1 of the message answered as additional data, so it opens only for the
    // sender of that message.
    xseal(ownCookieKey, nonce, B(c), B(msg + size - 32, 16), reply + 32);
    if (sock) {
      boost::system::error_code ec;
      sock->send_to(asio::buffer(reply, sizeof reply), from, 0, ec);
      if (!ec) txBytes += sizeof reply;
    }
    return false;
  }

  void onInitiation(const uint8_t* msg, const udp::endpoint& from) {
    if (!havePriv || !havePeer || !ssOk) return unauthenticated();
    if (!macsHold(msg, kInitiationSize, from)) return unauthenticated();
    // The chain is kept in locals and hs stays untouched until the message has proved genuine, so
    // a forged initiation cannot disturb a handshake of our own.
    Hash ck = initialCk, h = blake2s({B(initialH), B(pub)}), k;
    Key ephI;
    std::memcpy(ephI.data(), msg + 8, 32);
    kdf(ck, B(ephI), &ck);
    h = blake2s({B(h), B(ephI)});
    Key es;
    if (!dh(priv, ephI, es)) return unauthenticated();
    kdf(ck, B(es), &ck, &k);
    wipe(es);
    Key staticI;
    // Opening shows that the message was made for our key; the comparison then admits only the
    // configured peer.
    if (!open(k, 0, B(msg + 40, 48), B(h), staticI.data()) || staticI != peerPub)
      return unauthenticated();
    h = blake2s({B(h), B(msg + 40, 48)});
    kdf(ck, B(ss), &ck, &k);
    Tai64n ts;
    if (!open(k, 0, B(msg + 88, 28), B(h), ts.data())) return unauthenticated();
    h = blake2s({B(h), B(msg + 88, 28)});
    // Checked only after the stamp has authenticated. The stamp must be later than the last one,
    // which stops repeated initiations, and 20 ms between them allow at most 50 a second.
    if (std::memcmp(ts.data(), lastTimestamp.data(), ts.size()) <= 0 ||
        (lastInitiationIn && now() - *lastInitiationIn < kInitiationFloodGap)) {
      drop.replayed++;
      return;
    }
    lastTimestamp = ts;
    lastInitiationIn = now();
    // The peer may have moved: from now on we send to where its last authenticated message came
    // from.
    endpoint = from;
    rxBytes += kInitiationSize;

    // The response.
    hs.clear();
    // Any initiation of our own still waiting for an answer is given up in favour of the peer's.
    hs.remoteIndex = le32(msg + 4);
    hs.localIndex = newIndex();
    Key ephR = newPrivateKey(), ephRPub = publicKey(ephR);
    uint8_t out[kResponseSize] = {kResponse, 0, 0, 0};
    // Layout: our index at 4, the peer's at 8, our ephemeral key at 12, the tag of an empty
    // message at 44, the two MACs at 60 and 76, 92 bytes in all.
    put32(out + 4, hs.localIndex);
    put32(out + 8, hs.remoteIndex);
    std::memcpy(out + 12, ephRPub.data(), 32);
    kdf(ck, B(ephRPub), &ck);
    h = blake2s({B(h), B(ephRPub)});
    Key ee, se;
    bool ok = dh(ephR, ephI, ee) && dh(ephR, peerPub, se);
    wipe(ephR);
    if (!ok) return unauthenticated();
    kdf(ck, B(ee), &ck);
    kdf(ck, B(se), &ck);
    wipe(ee);
    wipe(se);
    Hash t;
    // The pre-shared key gives three outputs: the new chaining key, a value mixed into the hash,
    // and the key for the empty message. Sides with different pre-shared keys therefore fail at
    // that message's tag.
    kdf(ck, B(psk), &ck, &t, &k);
    h = blake2s({B(h), B(t)});
    seal(k, 0, {}, B(h), out + 44);
    h = blake2s({B(h), B(out + 44, 16)});
    Hash recv, send;  // the initiator sends with the first key
    kdf(ck, {}, &recv, &send);
    wipe(ck);
    wipe(k);
    // The pair waits in next, as the response may be lost; sending goes on with current until
    // onTransport() sees a message under the new keys.
    auto kp = makeKeypair(send, recv, false, hs.localIndex, hs.remoteIndex);
    addMacs(out, sizeof out, peerMac1Key);
    sendRaw(out, sizeof out);
    anySent();
    // The initiator confirms the pair with its first transport message.
    next = kp;
    hs.clear();
    newPairTimers();
  }

  std::shared_ptr<Keypair> makeKeypair(const Hash& send, const Hash& recv, bool initiator, uint32_t local,
                                       uint32_t remote) {
    auto kp = std::make_shared<Keypair>(send,
                                        recv);
    kp->initiator = initiator;
    kp->localIndex = local;
    kp->remoteIndex = remote;
    kp->created = now();
    // Set as soon as the keys are derived, so for a responder before the initiator has confirmed
    // them.
    handshakeUnixNanos =
        std::chrono::duration_cast<std::chrono::nanoseconds>(clock.now().time_since_epoch()).count();
    return kp;
  }

  // Three times 180 seconds: the keys go 540 seconds after the last handshake unless a newer one
  // moves the time on.
  void newPairTimers() { timerSet(kZeroKeys, kRejectAfterTime * 3); }

  void onResponse(const uint8_t* msg, const udp::endpoint& from) {
    // The index must be that of the initiation now outstanding, so an answer to an earlier,
    // replaced one is dropped.
    if (hs.stage != Stage::InitiationSent || le32(msg + 8) != hs.localIndex) return unauthenticated();
    if (!macsHold(msg, kResponseSize, from)) return unauthenticated();
    Hash ck = hs.ck, h = hs.h, t, k;
    Key ephR;
    std::memcpy(ephR.data(), msg + 12, 32);
    kdf(ck, B(ephR), &ck);
    h = blake2s({B(h), B(ephR)});
    Key ee, se;
    // The mirror of the responder's two agreements: our ephemeral key with its ephemeral key, then
    // our static key with it. On failure hs stays as it is, so the genuine response can still
    // come.
    if (!dh(hs.ephemeralPriv, ephR, ee) || !dh(priv, ephR, se)) return unauthenticated();
    kdf(ck, B(ee), &ck);
    kdf(ck, B(se), &ck);
    wipe(ee);
    wipe(se);
    kdf(ck, B(psk), &ck, &t, &k);
    h = blake2s({B(h), B(t)});
    // The sealed message is empty and only its tag counts; open() merely needs a valid address to
    // write to.
    uint8_t nothing[1];
    if (!open(k, 0, B(msg + 44, 16), B(h), nothing)) return unauthenticated();
    Hash send, recv;
    // The reverse of the order in onInitiation(), so that our sending key is the responder's
    // receiving key.
    kdf(ck, {}, &send, &recv);
    wipe(ck);
    wipe(k);
    auto kp = makeKeypair(send, recv, true, hs.localIndex, le32(msg + 4));
    hs.clear();
    endpoint = from;
    rxBytes += kResponseSize;
    // The old pair moves back and is not dropped, as packets sealed under it may still be under
    // way.
    previous = std::move(current);
    current = kp;
    next.reset();
    attemptsSince.reset();
    timerStop(kRetransmit);
    timerStop(kNewHandshake);
    newPairTimers();
    anyReceived();
    // The responder does not send with the new pair until it gets a message under it, so an empty
    // one goes when no data waits.
    if (queue.empty()) {
      encryptAndSend(nullptr, 0);  // confirms the pair to the responder
    } else {
      flushQueue();
    }
  }

  void onCookie(const uint8_t* msg) {
    if (hs.stage != Stage::InitiationSent || le32(msg + 4) != hs.localIndex) return unauthenticated();
    std::array<uint8_t, 24> nonce;
    std::memcpy(nonce.data(), msg + 8, 24);
    Mac c;
    if (!xopen(peerCookieKey, nonce, B(msg + 32, 32), B(lastMac1Sent),
               c.data()))
      return unauthenticated();
    // Only stored: the next initiation, normally the retransmission already timed, carries the
    // mac2 made from it.
    cookie = c;
    cookieAt = now();
    haveCookie = true;
    rxBytes += kCookieSize;
  }

  void anyReceived() {
    timerStop(kNewHandshake);
    if (keepalive > 0 && !timerPending(kPersistent)) timerSet(kPersistent, seconds(keepalive));
  }

  std::span<const uint8_t> onTransport(uint8_t* msg, size_t n, const udp::endpoint& from) {
    uint32_t idx = le32(msg + 4);
    std::shared_ptr<Keypair> kp;
    for (auto* c : {&current, &next, &previous})
      if (*c && (*c)->localIndex == idx) kp = *c;
    // A pair older than 180 seconds is refused even though it may still be held in memory.
    if (!kp || now() - kp->created >= kRejectAfterTime) {
      unauthenticated();
      return {};
    }
    uint64_t counter = le64(msg + 8);
    // A cheap check before decryption. The counter is marked only after the tag has held, so
    // forged packets cannot use up genuine counters.
    if (counter >= kRejectAfterMessages || !kp->replay.fresh(counter)) {
      drop.replayed++;
      return {};
    }
    size_t sealed = n - kTransportHeader;
    uint8_t* plain = msg + kTransportHeader;
    if (!kp->recvKey.open(counter, B(plain, sealed), {}, plain)) {
      unauthenticated();
      return {};
    }
    kp->replay.mark(counter);
    rxBytes += n;
    endpoint = from;
    // The first message under next proves that the initiator has the new keys. Only now does the
    // pair become current, and the queued packets go out with it.
    if (kp == next) {
      previous = std::move(current);
      current = std::move(next);
      flushQueue();
    }
    anyReceived();
    // An initiator that mostly receives renews the session here, at 180 - 10 - 5 = 165 seconds,
    // while the old keys still have time to work.
    if (kp->initiator && kp == current && now() - kp->created >= kRejectAfterTime - kKeepaliveTimeout - kRekeyTimeout)
      initiate(false);
    size_t len = sealed - kTagSize;
    if (len == 0) return {};  // a keepalive
    std::span<const uint8_t> p(plain, len);
    size_t ipLen = 0;
    // The length comes from the IP header, since the plaintext may end in padding: a 100-byte
    // packet arrives as 112 bytes and is cut back to 100. IPv6 states only what follows its
    // 40-byte header.
    if (p[0] >> 4 == 4 && len >= 20) {
      ipLen = size_t(p[2]) << 8 | p[3];
    } else if (p[0] >> 4 == 6 && len >= 40) {
      ipLen = 40 + (size_t(p[4]) << 8 | p[5]);
    }
    if (ipLen == 0 || ipLen > len) {
      drop.malformed++;
      return {};
    }
    p = p.first(ipLen);
    auto src = innerAddress(p, true);
    // The source must be one the peer may use, so it cannot send in the name of other addresses.
    if (!src || !allowedIP(*src)) {
      drop.disallowed++;
      return {};
    }
    // Data has come in: if nothing is sent within 10 seconds, an empty message tells the peer that
    // we are still here. A timer already running is not pushed back.
    if (!timerPending(kSendKeepalive)) timerSet(kSendKeepalive, kKeepaliveTimeout);
    return p;
  }
};

std::shared_ptr<Device> Device::make(Options o) {
  auto impl = std::make_shared<Impl>(std::move(o));
  // The start of the handshake chain is the same for each handshake and is hashed once. bytesOf()
  // takes the text without its closing zero byte, which must not enter the hash.
  impl->initialCk = blake2s({bytesOf(kConstruction)});
  impl->initialH = blake2s({B(impl->initialCk), bytesOf(kIdentifier)});
  return std::shared_ptr<Device>(new Device(impl));
}

// A pending receive holds the Impl, so dropping the Device alone would leave its socket running.
Device::~Device() { close(); }
base::Result<void> Device::set(std::string_view text) { return impl_->set(text); }
base::Result<std::string> Device::get() { return impl_->get(); }
base::Result<void> Device::up() { return impl_->up(); }
void Device::write(std::span<const uint8_t> packet) { impl_->write(packet); }
void Device::close() { impl_->close(); }
void Device::receive(std::span<const uint8_t> datagram, std::string_view from) {
  boost::system::error_code ec;
  // The sender assumed when from does not parse: loopback, port 9.
  udp::endpoint ep(asio::ip::make_address_v4(asio::ip::address_v4::loopback().to_uint()), 9);
  if (auto hp = kelvo::splitHostPort(from)) {
    auto a = asio::ip::make_address(hp->first, ec);
    if (!ec) ep = udp::endpoint(a, uint16_t(std::atoi(hp->second.c_str())));
  }
  // dispatch() decrypts in place, so it works on a copy and the caller's bytes stay as they are.
  // The span delivered points into this copy and ends with the call.
  std::vector<uint8_t> copy(datagram.begin(), datagram.end());
  std::span<const uint8_t> deliverable;
  {
    std::lock_guard lk(impl_->mu);
    if (impl_->closed) return;
    deliverable = impl_->dispatch(copy.data(), copy.size(), ep);
  }
  if (!deliverable.empty() && impl_->opt.deliver) impl_->opt.deliver(deliverable);
  if (impl_->opt.delivered) impl_->opt.delivered();
}

Drops Device::drops() const {
  std::lock_guard lk(impl_->mu);
  return impl_->drop;
}
void Device::setUnderLoad(bool on) {
  std::lock_guard lk(impl_->mu);
  impl_->underLoad = on;
}
uint16_t Device::port() const {
  std::lock_guard lk(impl_->mu);
  boost::system::error_code ec;
  return impl_->sock ? impl_->sock->local_endpoint(ec).port() : 0;
}

}  // namespace brindel::vpn::wg
