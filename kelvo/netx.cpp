/*
 * Implements the network layer on Boost.Asio: address values, error texts, whole-buffer read and
 * write loops, per-direction deadlines, and the default sockets and resolvers. defaultNet hands
 * out functions that build an operation object or a socket; DialOp turns an address into
 * endpoints, directly or through LookupOp, and delivers a TCPStream. Each dial, look-up, accepted
 * connection and UDP socket has its own strand, and callers' requests are passed to it, so a
 * socket's state needs no lock there. Operation objects live through the shared pointers their
 * pending handlers hold, and an atomic flag in dials and look-ups lets one result through.
 * withDeadlines wraps a stream in a DeadlineConn, which guards its state with a mutex and enforces
 * timeouts by cancelling the inner stream.
 */
#include "kelvo/netx.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <atomic>
#include <charconv>
#include <mutex>

#include <boost/asio/connect.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>

#include "base/jsonvalue.h"
#include "base/url.h"

namespace kelvo {

namespace ip = asio::ip;
using Tcp = ip::tcp;
using Udp = ip::udp;

// ---- addresses ----

IP IP::v4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  IP r;
  r.b_[0] = a, r.b_[1] = b, r.b_[2] = c, r.b_[3] = d;
  r.len_ = 4;
  return r;
}

// Takes the value with the first octet in the top byte, whatever the host's byte order: 0x7f000001
// gives 127.0.0.1. v4Value() is the inverse.
IP IP::fromV4(uint32_t be) {
  return v4(uint8_t(be >> 24), uint8_t(be >> 16), uint8_t(be >> 8), uint8_t(be));
}

IP IP::fromBytes(std::span<const uint8_t> b) {
  IP r;
  // Any length but 4 or 16 gives the empty IP (len_ 0) instead of an error, so callers must test
  // for it.
  if (b.size() != 4 && b.size() != 16) return r;
  std::copy(b.begin(), b.end(), r.b_.begin());
  r.len_ = static_cast<uint8_t>(b.size());
  return r;
}

std::optional<IP> IP::parse(std::string_view s) {
  // inet_pton needs a terminated string, which a string_view does not promise, hence the copy.
  std::string z(s);
  IP r;
  if (inet_pton(AF_INET, z.c_str(), r.b_.data()) == 1) {
    r.len_ = 4;
    return r;
  }
  if (inet_pton(AF_INET6, z.c_str(), r.b_.data()) == 1) {
    r.len_ = 16;
    return r;
  }
  return std::nullopt;
}

std::optional<IP> IP::to4() const {
  if (len_ == 4) return *this;
  if (len_ == 16) {
    // The prefix ::ffff:0:0/96 marks an IPv4 address written as IPv6. The last four bytes, 12 to
    // 15, are then the IPv4 address; any other 16-byte address gives none.
    static const uint8_t prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::equal(prefix, prefix + 12, b_.begin())) return v4(b_[12], b_[13], b_[14], b_[15]);
  }
  return std::nullopt;
}

uint32_t IP::v4Value() const {
  return (uint32_t(b_[0]) << 24) | (uint32_t(b_[1]) << 16) | (uint32_t(b_[2]) << 8) | uint32_t(b_[3]);
}

std::string IP::string() const {
  if (len_ == 0) return "<nil>";
  char buf[INET6_ADDRSTRLEN] = {};
  // Mapped addresses print in dotted form, so the 4-byte and 16-byte forms of one IPv4 address
  // have the same text although their lengths differ.
  if (auto v4 = to4()) {
    inet_ntop(AF_INET, v4->b_.data(), buf, sizeof buf);
  } else {
    inet_ntop(AF_INET6, b_.data(), buf, sizeof buf);
  }
  return buf;
}

std::string Addr::string() const {
  // An empty IP becomes an empty host, so that "<nil>" never gets into a host:port text.
  std::string host = ip.empty() ? "" : ip.string();
  return joinHostPort(host, std::to_string(port));
}

std::string joinHostPort(std::string_view host, std::string_view port) { return brindel::base::joinHostPort(host, port); }

static Error addrError(std::string err, std::string_view addr) {
  return Error(std::make_shared<AddrError>(std::move(err), std::string(addr)));
}

Result<std::pair<std::string, std::string>> splitHostPort(std::string_view hp) {
  auto r = brindel::base::splitHostPort(hp);
  if (!r) return fail(addrError(r.error().own(), hp));
  return std::pair{std::move(r->host), std::move(r->port)};
}

// ---- errors ----

std::string OpError::text() const {
  std::string s = op_ + " " + net_;
  if (!addr_.empty()) s += " " + addr_;
  return s + ": " + cause_.message();
}

std::string DNSError::text() const {
  std::string s = "lookup " + name;
  if (!server.empty()) s += " on " + server;
  return s + ": " + err;
}

std::string AddrError::text() const {
  if (address.empty()) return err;
  return "address " + address + ": " + err;
}

std::string ioErrorText(const ErrorCode& ec) {
  // The two codes with fixed texts are tested before the general rule, as the system's own wording
  // for them is different.
  if (ec == asio::error::eof) return "EOF";
  if (ec == asio::error::operation_aborted) return "use of closed network connection";
  std::string m = ec.message();
  // Only system messages are changed: "Connection refused" becomes "connection refused", to read
  // well after a prefix such as "connect: ". The cast to unsigned char is needed because tolower
  // is undefined for negative values.
  if (!m.empty() && ec.category() == boost::system::system_category()) {
    m[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(m[0])));
  }
  return m;
}

Error ioError(const ErrorCode& ec) {
  bool timeout = ec == asio::error::timed_out;
  return timeout ? makeTimeoutError(ioErrorText(ec)) : Error(ioErrorText(ec));
}

Awaitable<ErrorCode> writeAll(Stream& s, std::span<const uint8_t> buf) {
  while (!buf.empty()) {
    // One write may take only part of the buffer: if 600 of 1000 bytes go out, the next round
    // offers the other 400. The memory behind buf must stay valid until the coroutine ends, since
    // the span does not own it.
    auto [ec, n] = co_await asyncWriteSome(s, buf, useAwaitable);
    if (ec) co_return ec;
    buf = buf.subspan(n);
  }
  co_return ErrorCode();
}

// Fills the whole buffer or gives an error; an empty buffer succeeds without reading. The end of
// the stream before the first byte is Errc::Eof (through streamError), and after some bytes it is
// UnexpectedEof, so a caller can tell a clean end between messages from a cut one.
Awaitable<Error> readFull(Stream& s, std::span<uint8_t> buf) {
  size_t got = 0;
  while (got < buf.size()) {
    auto [ec, n] = co_await asyncReadSome(s, buf.subspan(got), useAwaitable);
    // The bytes are counted before the error is looked at: a read that fills the buffer and
    // reports an error with it still counts as success.
    got += n;
    if (ec) {
      if (got == buf.size()) break;
      if (ec == asio::error::eof && got > 0) co_return Error(Errc::UnexpectedEof);
      co_return streamError("read", s, ec);
    }
  }
  co_return Error();
}



Error streamError(std::string_view op, const Stream& s, const ErrorCode& ec) {
  // The end of the stream stays a bare Errc::Eof, without operation or addresses, so that callers
  // can compare for it. Other errors are wrapped with "local->remote" as their address.
  if (ec == asio::error::eof) return Error(Errc::Eof);
  Error cause = ec == asio::error::timed_out ? makeTimeoutError("i/o timeout") : ioError(ec);
  std::string where = s.localAddr().string() + "->" + s.remoteAddr().string();
  return Error(std::make_shared<OpError>(std::string(op), "tcp", std::move(where), std::move(cause),
                                         ec == asio::error::timed_out));
}

// ---- deadlines ----

namespace {

// One direction's deadline: its timer, and whether an operation is pending. A reader moves
// its deadline forward before every message, so the timer is armed lazily: a later deadline
// leaves an armed timer alone, and the timer, when it fires before the deadline, waits again
// for the rest. Only an earlier deadline (or none) re-arms or stops it.
struct DeadlineSide {
  // The deadline last asked for; TimePoint{} means none. It may be later than armedAt, and fired()
  // then waits for the difference.
  TimePoint at{};
  TimePoint armedAt{};  // when the armed timer fires; TimePoint{} when none is armed
  bool expired = false;
  // A flag and not a count, so one operation at most may be pending in a direction: with two, the
  // first to end would clear it and the deadline would no longer cancel the other.
  bool pending = false;
  uint64_t generation = 0;  // moves whenever the timer is re-armed or stopped: an old wait does nothing
  std::unique_ptr<asio::steady_timer> timer;
};

// Adds deadlines to a stream that can only cancel everything at once. setSide() and fired() mark a
// direction expired and cancel the inner stream; the completion handler in issue() then decides
// whether its operation timed out or must be started again. It has to be owned by a shared_ptr,
// because pending operations and timers refer to it through one.
class DeadlineConn final : public Conn, public std::enable_shared_from_this<DeadlineConn> {
 public:
  DeadlineConn(StreamPtr s, Executor ex) : inner_(std::move(s)), ex_(std::move(ex)) {}

  void asyncReadSome(std::span<uint8_t> buf, IOHandler h) override { start(read_, buf, std::move(h)); }
  void asyncWriteSome(std::span<const uint8_t> buf, IOHandler h) override { start(write_, buf, std::move(h)); }
  void close() override {
    {
      std::lock_guard lk(mu_);
      // Set before the inner stream is closed, so that operations ended by the close are reported
      // as aborted and not started again by issue(). The inner close runs after mu_ is released,
      // since a completion handler locks mu_ too.
      closed_ = true;
      stopTimer(read_);
      stopTimer(write_);
    }
    inner_->close();
  }
  void cancel() override { inner_->cancel(); }
  Addr localAddr() const override { return inner_->localAddr(); }
  Addr remoteAddr() const override { return inner_->remoteAddr(); }
  void setDeadline(TimePoint t) override {
    setSide(read_, t);
    setSide(write_, t);
  }
  void setReadDeadline(TimePoint t) override { setSide(read_, t); }
  void setWriteDeadline(TimePoint t) override { setSide(write_, t); }

 private:
  template <class Buf>
  void start(DeadlineSide& side, Buf buf, IOHandler h) {
    {
      std::lock_guard lk(mu_);
      // An expired direction fails without touching the inner stream until a new deadline clears
      // the flag. The handler is posted, so it does not run inside the caller's own call. Once
      // closed, the inner stream gives the error instead.
      if (side.expired && !closed_) {
        asio::post(ex_, [h = std::move(h)]() mutable { h(asio::error::timed_out, 0); });
        return;
      }
      side.pending = true;
    }
    issue(side, buf, std::move(h));
  }

  // The inner stream's cancel() ends both directions; an operation whose own deadline has
  // not passed is started again (a cancelled operation has moved no bytes).
  template <class Buf>
  void issue(DeadlineSide& side, Buf buf, IOHandler h) {
    // Holding self keeps the connection alive while the operation is pending, and with it side,
    // which is a member held by reference.
    auto done = [self = shared_from_this(), &side, buf, h = std::move(h)](ErrorCode ec, size_t n) mutable {
      {
        std::unique_lock lk(self->mu_);
        // Only an abort that moved no bytes may be repeated or turned into a timeout; if bytes
        // were moved, the caller must hear of them or they would be lost.
        if (ec == asio::error::operation_aborted && n == 0 && !self->closed_) {
          if (!side.expired) {
            // The lock must go before the operation is issued again: the inner stream may complete
            // it on the spot, and the handler would then lock mu_, which is not recursive. pending
            // stays true throughout, as to the caller it is still the same operation.
            lk.unlock();
            self->issue(side, buf, std::move(h));
            return;
          }
          ec = asio::error::timed_out;
        }
        side.pending = false;
      }
      h(ec, n);
    };
    // The buffer's element type picks the direction: const bytes are written, others are read. One
    // template thus serves both sides.
    if constexpr (std::is_const_v<typename Buf::element_type>) {
      inner_->asyncWriteSome(buf, std::move(done));
    } else {
      inner_->asyncReadSome(buf, std::move(done));
    }
  }

  void stopTimer(DeadlineSide& side) {
    // Cancelling does not stop a wait that has already completed and whose handler is queued. Its
    // old generation makes fired() ignore it.
    ++side.generation;
    side.armedAt = TimePoint{};
    if (side.timer) side.timer->cancel();
  }

  // Under mu_.
  void arm(DeadlineSide& side, TimePoint t) {
    ++side.generation;
    if (!side.timer) side.timer = std::make_unique<asio::steady_timer>(ex_);
    side.timer->expires_at(t);  // ends an earlier wait with operation_aborted
    side.armedAt = t;
    // The wait holds only a weak pointer, so a far deadline does not keep a dropped connection
    // alive. side is used only after lock() has succeeded.
    std::weak_ptr<DeadlineConn> weak = weak_from_this();
    uint64_t gen = side.generation;
    side.timer->async_wait([weak, &side, gen](ErrorCode ec) {
      if (ec) return;
      if (auto self = weak.lock()) self->fired(side, gen);
    });
  }

  void setSide(DeadlineSide& side, TimePoint t) {
    bool cancelNow = false;
    {
      std::lock_guard lk(mu_);
      side.at = t;
      // A deadline already past expires the direction at once, without a timer. A later one, or
      // none, clears the flag, so a direction that timed out can be used again.
      side.expired = t != TimePoint{} && t <= std::chrono::steady_clock::now();
      cancelNow = side.expired && side.pending;
      if (t == TimePoint{} || side.expired) {
        if (side.armedAt != TimePoint{}) stopTimer(side);
      } else if (side.armedAt == TimePoint{} || side.armedAt > t) {
        arm(side, t);
      }
    }
    // Called without mu_, because an operation completing inside cancel() would need the lock. The
    // cancel hits the other direction too, and issue() restarts what it ended there.
    if (cancelNow) inner_->cancel();
  }

  // The armed timer fired: the deadline has passed, or it was moved later meanwhile and the
  // timer waits for the rest.
  void fired(DeadlineSide& side, uint64_t gen) {
    bool cancelNow = false;
    {
      std::lock_guard lk(mu_);
      if (gen != side.generation || closed_) return;
      side.armedAt = TimePoint{};
      if (side.at == TimePoint{}) return;
      if (side.at > std::chrono::steady_clock::now()) {
        arm(side, side.at);
        return;
      }
      side.expired = true;
      cancelNow = side.pending;
    }
    if (cancelNow) inner_->cancel();
  }

  StreamPtr inner_;
  Executor ex_;
  // Guards closed_ and both sides, which callers, timers and completion handlers may touch from
  // different threads.
  std::mutex mu_;
  bool closed_ = false;
  DeadlineSide read_, write_;
};

}  // namespace

ConnPtr withDeadlines(StreamPtr s, Executor ex) { return std::make_shared<DeadlineConn>(std::move(s), std::move(ex)); }

// ---- the default network ----

namespace netximpl {

using Strand = asio::strand<Executor>;

Addr fromEndpoint(const Tcp::endpoint& e) {
  Addr a;
  auto ad = e.address();
  if (ad.is_v4()) {
    auto b = ad.to_v4().to_bytes();
    a.ip = IP::fromBytes(b);
  } else {
    auto b = ad.to_v6().to_bytes();
    a.ip = IP::fromBytes(b);
  }
  a.port = e.port();
  return a;
}

// Goes through the TCP form so that there is a single conversion of addresses.
Addr fromEndpoint(const Udp::endpoint& e) { return fromEndpoint(Tcp::endpoint(e.address(), e.port())); }

ip::address toAddress(const IP& i) {
  if (i.size() == 4) {
    ip::address_v4::bytes_type b;
    std::copy(i.bytes().begin(), i.bytes().end(), b.begin());
    return ip::address_v4(b);
  }
  if (i.size() == 16) {
    ip::address_v6::bytes_type b;
    std::copy(i.bytes().begin(), i.bytes().end(), b.begin());
    return ip::address_v6(b);
  }
  return ip::address_v4::any();
}

// A connected socket whose reads, writes, cancels and closes all run on one strand, so callers may
// be on any thread. The handlers hold the stream through shared_from_this(), which requires a
// shared_ptr owner.
class TCPStream : public Stream, public std::enable_shared_from_this<TCPStream> {
 public:
  TCPStream(Tcp::socket s, Strand strand) : strand_(std::move(strand)), sock_(std::move(s)) {
    ErrorCode ec;
    // Every write is a whole batch of messages already (the peer writer's): Nagle's wait for
    // the previous segment's ack (the other side's delayed ack, 40 ms on Linux) would only
    // hold a peer's first requests back.
    sock_.set_option(Tcp::no_delay(true), ec);
    // The addresses are read once and kept, so they can be asked for from any thread and after the
    // close. If the peer is already gone the call fails and the address stays empty.
    auto l = sock_.local_endpoint(ec);
    if (!ec) local_ = fromEndpoint(l);
    auto r = sock_.remote_endpoint(ec);
    if (!ec) remote_ = fromEndpoint(r);
  }
  // An operation remembers the cancel count when it is asked for; one that reaches the
  // strand after a cancel() it predates ends at once, as if the socket had been cancelled.
  void asyncReadSome(std::span<uint8_t> buf, IOHandler h) override {
    uint64_t gen = cancels_.load();
    asio::dispatch(strand_, [self = shared_from_this(), buf, gen, h = std::move(h)]() mutable {
      if (self->cancels_.load() != gen) return h(asio::error::operation_aborted, 0);
      // Once the quick-ack allowance is used up, the caller's handler goes straight to the socket
      // without the extra wrapper.
      if (self->quickAcks_ <= 0) return self->sock_.async_read_some(asio::buffer(buf.data(), buf.size()), std::move(h));
      self->sock_.async_read_some(asio::buffer(buf.data(), buf.size()),
                                  [self, h = std::move(h)](ErrorCode ec, size_t n) mutable {
                                    self->ackAtOnce(n);
                                    h(ec, n);
                                  });
    });
  }
  void asyncWriteSome(std::span<const uint8_t> buf, IOHandler h) override {
    uint64_t gen = cancels_.load();
    asio::dispatch(strand_, [self = shared_from_this(), buf, gen, h = std::move(h)]() mutable {
      if (self->cancels_.load() != gen) return h(asio::error::operation_aborted, 0);
      self->sock_.async_write_some(asio::buffer(buf.data(), buf.size()), std::move(h));
    });
  }
  void close() override {
    // The close may still be waiting for the strand when this returns. Errors are dropped, since a
    // peer may have ended the connection first; operations still pending end with
    // operation_aborted.
    asio::dispatch(strand_, [self = shared_from_this()] {
      ErrorCode ec;
      self->sock_.shutdown(Tcp::socket::shutdown_both, ec);
      self->sock_.close(ec);
    });
  }
  void cancel() override {
    // The count rises before the strand is reached. sock_.cancel() ends only what the socket has
    // already begun; an operation still queued on the strand finds, say, 4 where it noted 3, and
    // ends itself.
    ++cancels_;
    asio::dispatch(strand_, [self = shared_from_this()] {
      ErrorCode ec;
      self->sock_.cancel(ec);
    });
  }
  Addr localAddr() const override { return local_; }
  Addr remoteAddr() const override { return remote_; }

 private:
  // The handshakes and the first messages are small writes, each side waiting for the other's
  // answer, and a peer that writes with Nagle's algorithm (aria2c) holds its next one until we
  // ack the last: Linux delays that ack by up to 40 ms while we have nothing to send (its
  // BitTorrent handshake came 47 ms after its encryption handshake). So the stream acks what it
  // read at once (TCP_QUICKACK, which the kernel drops again by itself, set after every read)
  // until it has read the first kQuickAckBytes; bulk data is acked every second segment anyway.
  static constexpr int64_t kQuickAckBytes = 64 << 10;
  void ackAtOnce(size_t n) {
    // Counts down from 65536. With reads of 1448 bytes, the 45th leaves 376 and the 46th gives
    // -1072, after which asyncReadSome no longer comes here.
    quickAcks_ -= int64_t(n);
    const int on = 1;
    ::setsockopt(sock_.native_handle(), IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
  }

  Strand strand_;
  Tcp::socket sock_;
  Addr local_, remote_;
  std::atomic<uint64_t> cancels_{0};
  int64_t quickAcks_ = kQuickAckBytes;  // on the strand only
};

class TCPListener : public Listener, public std::enable_shared_from_this<TCPListener> {
 public:
  TCPListener(Tcp::acceptor a, Strand strand) : strand_(std::move(strand)), acc_(std::move(a)) {
    ErrorCode ec;
    auto l = acc_.local_endpoint(ec);
    if (!ec) addr_ = fromEndpoint(l);
  }
  // The acceptor is touched under mu_ rather than through a strand so that close()
  // has taken effect when it returns: a dial that follows is refused, never
  // queued in the backlog of a socket about to close (which would reset it).
  void asyncAccept(std::move_only_function<void(ErrorCode, StreamPtr)> h) override {
    std::lock_guard lock(mu_);
    // Each accepted connection gets a strand of its own, built on the inner executor, so
    // connections run in parallel with each other and with the listener. The same strand goes to
    // the socket and to its TCPStream, which keeps completions and requests in one order.
    Strand st = asio::make_strand(strand_.get_inner_executor());
    acc_.async_accept(st, [h = std::move(h), st](ErrorCode ec, Tcp::socket s) mutable {
      if (ec) return h(ec, nullptr);
      h(ec, std::make_shared<TCPStream>(std::move(s), st));
    });
  }
  void close() override {
    std::lock_guard lock(mu_);
    ErrorCode ec;
    acc_.close(ec);
  }
  Addr addr() const override { return addr_; }

 private:
  Strand strand_;
  std::mutex mu_;
  Tcp::acceptor acc_;
  Addr addr_;
};

class UDPConn : public PacketConn, public std::enable_shared_from_this<UDPConn> {
 public:
  UDPConn(Udp::socket s, Strand strand) : strand_(std::move(strand)), sock_(std::move(s)) {
    ErrorCode ec;
    auto l = sock_.local_endpoint(ec);
    if (!ec) local_ = fromEndpoint(l);
  }
  void asyncReceiveFrom(std::span<uint8_t> buf,
                        std::move_only_function<void(ErrorCode, std::size_t, Addr)> h) override {
    asio::dispatch(strand_, [self = shared_from_this(), buf, h = std::move(h)]() mutable {
      // Asio fills in the sender's endpoint when the datagram arrives, long after this lambda has
      // returned, so it lives on the heap and the handler keeps it.
      auto from = std::make_shared<Udp::endpoint>();
      self->sock_.async_receive_from(asio::buffer(buf.data(), buf.size()), *from,
                                     [from, h = std::move(h)](ErrorCode ec, std::size_t n) mutable {
                                       h(ec, n, ec ? Addr{} : fromEndpoint(*from));
                                     });
    });
  }
  void asyncSendTo(std::span<const uint8_t> buf, Addr to, IOHandler h) override {
    asio::dispatch(strand_, [self = shared_from_this(), buf, to, h = std::move(h)]() mutable {
      Udp::endpoint ep(toAddress(to.ip), to.port);
      self->sock_.async_send_to(asio::buffer(buf.data(), buf.size()), ep, std::move(h));
    });
  }
  void close() override {
    asio::dispatch(strand_, [self = shared_from_this()] {
      ErrorCode ec;
      self->sock_.close(ec);
    });
  }
  Addr localAddr() const override { return local_; }

 private:
  Strand strand_;
  Udp::socket sock_;
  Addr local_;
};

std::string dnsErrText(const ErrorCode& ec) {
  if (ec == asio::error::host_not_found) return "no such host";
  if (ec == asio::error::host_not_found_try_again) return "Temporary failure in name resolution";
  if (ec == asio::error::no_data) return "No address associated with hostname";
  if (ec == asio::error::no_recovery) return "server misbehaving";
  return ec.message();
}

// One look-up: completes once, with the resolver's answer or the context's end,
// whichever comes first (the system resolver cannot be interrupted).
struct LookupOp : std::enable_shared_from_this<LookupOp> {
  LookupOp(Executor ex, std::string h, LookupHandler cb)
      : strand(asio::make_strand(ex)), resolver(strand), host(std::move(h)), handler(std::move(cb)) {}
  Strand strand;
  Tcp::resolver resolver;
  std::string host;
  LookupHandler handler;
  std::atomic<bool> completed{false};
  brindel::base::DoneCallback ctxCb;

  void finish(Result<std::vector<IP>> r) {
    // The resolver and the context can both arrive here, from different threads; the exchange lets
    // only the first one through.
    if (completed.exchange(true)) return;
    // Moving the handler out frees what it captured once it has run, though the resolver may hold
    // this object longer. For a dial this also breaks the circle in which DialOp holds the look-up
    // and the handler holds DialOp.
    auto h = std::move(handler);
    h(std::move(r));
  }
  void start(const Context& ctx) {
    auto self = shared_from_this();
    // The object owns ctxCb, so a strong pointer inside the callback would keep it alive through
    // itself.
    std::weak_ptr<LookupOp> weak = self;
    ctxCb = ctx.onDone([weak, ctx] {
      auto self = weak.lock();
      if (!self) return;
      bool timeout = ctx.err() && ctx.err()->is(brindel::base::ErrorKind::Deadline);
      // The caller is answered first and the resolver cancelled after, because a system look-up
      // under way runs to its end; its late answer is dropped by finish().
      self->finish(fail(Error(std::make_shared<DNSError>(timeout ? "i/o timeout" : "operation was canceled",
                                                          self->host, "", timeout))));
      asio::post(self->strand, [self] { self->resolver.cancel(); });
    });
    // The context may have ended while the callback was being registered, and then there is
    // nothing left to look up.
    if (completed) return;
    asio::post(strand, [self] {
      self->resolver.async_resolve(self->host, "", [self](ErrorCode ec, Tcp::resolver::results_type res) {
        if (ec) {
          self->finish(fail(Error(std::make_shared<DNSError>(dnsErrText(ec), self->host))));
          return;
        }
        std::vector<IP> out;
        for (auto& e : res) {
          IP i = fromEndpoint(e.endpoint()).ip;
          // The resolver may list an address more than once. Repeats are dropped and its order of
          // preference is kept, as connect() tries the addresses in that order.
          if (std::find(out.begin(), out.end(), i) == out.end()) out.push_back(i);
        }
        if (out.empty()) {
          self->finish(fail(Error(std::make_shared<DNSError>("no such host", self->host))));
          return;
        }
        self->finish(std::move(out));
      });
    });
  }
};

// One dial: start() checks the address, a literal IP or a look-up gives the candidates, and
// connect() tries them until one answers. sock is touched only on the strand; finish() may be
// called from elsewhere and lets the first result through.
struct DialOp : std::enable_shared_from_this<DialOp> {
  DialOp(Executor ex, std::string n, std::string a, DialHandler cb)
      : strand(asio::make_strand(ex)), sock(strand), timer(strand), network(std::move(n)),
        address(std::move(a)), handler(std::move(cb)) {}
  Strand strand;
  Tcp::socket sock;
  asio::steady_timer timer;
  std::string network, address;
  DialHandler handler;
  std::atomic<bool> completed{false};
  brindel::base::DoneCallback ctxCb;
  std::shared_ptr<LookupOp> lookup;

  // withAddr is false for an address that cannot be split, a bad port and a failed look-up, whose
  // cause already names the address or the host.
  Error opError(Error cause, bool timeout = false, bool withAddr = true) {
    return Error(std::make_shared<OpError>("dial", network, withAddr ? address : "", std::move(cause), timeout));
  }
  void finish(Result<StreamPtr> r) {
    if (completed.exchange(true)) return;
    auto h = std::move(handler);
    h(std::move(r));
  }
  void abort(bool timeout) {
    // The result is given before the socket is closed, so the connect that the close ends finds
    // completed set and reports nothing. After a successful dial sock has been moved from, and
    // closing it does not touch the stream handed out.
    finish(fail(opError(timeout ? makeTimeoutError("i/o timeout") : Error("operation was canceled"), timeout)));
    ErrorCode ec;
    sock.close(ec);
    timer.cancel();
  }
  void start(const Context& ctx) {
    auto self = shared_from_this();
    auto hp = splitHostPort(address);
    if (!hp) return finish(fail(opError(hp.error(), false, false)));
    unsigned port = 0;
    auto& ps = hp->second;
    auto [p, ec] = std::from_chars(ps.data(), ps.data() + ps.size(), port);
    // The whole text must be a number up to 65535: "80x" stops before the end, "65536" is too big,
    // and an empty port or a service name such as "http" does not parse.
    if (ec != std::errc() || p != ps.data() + ps.size() || port > 65535) {
      return finish(fail(opError(addrError("invalid port", address), false, false)));
    }
    std::weak_ptr<DialOp> weak = self;
    ctxCb = ctx.onDone([weak, ctx] {
      auto self = weak.lock();
      if (!self) return;
      bool timeout = ctx.err() && ctx.err()->is(brindel::base::ErrorKind::Deadline);
      asio::post(self->strand, [self, timeout] { self->abort(timeout); });
    });
    std::string host = hp->first;
    auto connectTo = [self, port](std::vector<IP> ips) {
      // start() runs in the caller's thread and the look-up answers on its own strand, so both
      // ways go through a post to reach this object's strand before the socket is used.
      asio::post(self->strand, [self, port, ips = std::move(ips)] { self->connect(ips, uint16_t(port)); });
    };
    // A literal address needs no resolver and skips the look-up.
    if (auto lit = IP::parse(host)) return connectTo({*lit});
    auto l = std::make_shared<LookupOp>(strand.get_inner_executor(), host,
                                        [self, connectTo](Result<std::vector<IP>> r) mutable {
                                          if (!r) return self->finish(fail(self->opError(r.error(), r.error().timeout(), false)));
                                          connectTo(std::move(*r));
                                        });
    lookup = l;
    l->start(ctx);
  }
  void connect(const std::vector<IP>& ips, uint16_t port) {
    // The context may have ended between the look-up's answer and this step; connecting now would
    // open a socket nobody waits for.
    if (completed) return;
    std::vector<Tcp::endpoint> eps;
    for (auto& i : ips) {
      // A mapped address counts as IPv4: "tcp4" keeps it, "tcp6" drops it, and it is dialled in
      // its 4-byte form. Any other network name keeps both families.
      bool v4 = i.to4().has_value();
      if (network == "tcp4" && !v4) continue;
      if (network == "tcp6" && v4) continue;
      eps.emplace_back(toAddress(i.to4() ? *i.to4() : i), port);
    }
    if (eps.empty()) {
      return finish(fail(opError(addrError("no suitable address found", address))));
    }
    auto self = shared_from_this();
    // Tries the endpoints in turn until one connects; if all fail, ec is the last one's error. eps
    // may go away at return because Asio keeps its own copy.
    asio::async_connect(sock, eps, [self](ErrorCode ec, const Tcp::endpoint&) {
      if (self->completed) return;
      if (ec) {
        bool timeout = ec == asio::error::timed_out;
        return self->finish(fail(self->opError(Error("connect: " + ioErrorText(ec)), timeout)));
      }
      // The stream takes over the strand the socket was created on, so the socket's completions
      // and the stream's requests stay in one order.
      auto s = std::make_shared<TCPStream>(std::move(self->sock), self->strand);
      self->finish(StreamPtr(s));
    });
  }
};

// Keeps the resolver and the handler alive until the answer arrives. It takes no context, so it
// ends only when the resolver does.
struct ResolveUDPOp : std::enable_shared_from_this<ResolveUDPOp> {
  ResolveUDPOp(Executor ex, ResolveHandler h) : strand(asio::make_strand(ex)), resolver(strand), handler(std::move(h)) {}
  Strand strand;
  Udp::resolver resolver;
  ResolveHandler handler;
};

}  // namespace netximpl

// Every function copies the executor and makes a new strand for each call, so the Net can be
// copied and its sockets do not wait for one another.
Net defaultNet(Executor ex) {
  using namespace netximpl;
  Net n;
  n.dial = [ex](const Context& ctx, const std::string& network, const std::string& address, DialHandler h) {
    auto op = std::make_shared<DialOp>(ex, network, address, std::move(h));
    op->start(ctx);
  };
  n.listenTCP = [ex](const std::string& ipText, uint16_t port) -> Result<ListenerPtr> {
    std::string where = joinHostPort(ipText, std::to_string(port));
    ip::address_v4 a = ip::address_v4::any();
    if (!ipText.empty()) {
      auto parsed = IP::parse(ipText);
      // The listener is IPv4 only: a mapped address is reduced to 4 bytes, and other IPv6 or
      // unreadable texts are refused before a socket is opened. An empty text listens on all
      // interfaces.
      auto v4 = parsed ? parsed->to4() : std::nullopt;
      if (!v4) return fail(Error(std::make_shared<OpError>("listen", "tcp4", where, Error("address is not ipv4"))));
      a = toAddress(*v4).to_v4();
    }
    auto strand = asio::make_strand(ex);
    Tcp::acceptor acc(strand);
    ErrorCode ec;
    Tcp::endpoint ep(a, port);
    acc.open(ep.protocol(), ec);
    // Must come before the bind to have an effect; it lets a restarted program take its port again
    // while old connections linger in TIME_WAIT. Each step runs only if the one before it
    // succeeded, so ec keeps the first error.
    if (!ec) acc.set_option(Tcp::acceptor::reuse_address(true), ec);
    if (!ec) acc.bind(ep, ec);
    if (!ec) acc.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return fail(Error(std::make_shared<OpError>("listen", "tcp4", where, Error("bind: " + ioErrorText(ec)))));
    return ListenerPtr(std::make_shared<TCPListener>(std::move(acc), strand));
  };
  n.listenUDP = [ex]() -> Result<PacketConnPtr> {
    auto strand = asio::make_strand(ex);
    Udp::socket s(strand);
    ErrorCode ec;
    s.open(Udp::v4(), ec);
    // Port 0 lets the system choose a free port; localAddr() of the new connection tells which.
    if (!ec) s.bind(Udp::endpoint(ip::address_v4::any(), 0), ec);
    if (ec) return fail(Error(std::make_shared<OpError>("listen", "udp4", "0.0.0.0:0", Error(ioErrorText(ec)))));
    return PacketConnPtr(std::make_shared<UDPConn>(std::move(s), strand));
  };
  n.lookupIPAddr = [ex](const Context& ctx, const std::string& host, LookupHandler h) {
    auto op = std::make_shared<LookupOp>(ex, host, std::move(h));
    op->start(ctx);
  };
  n.listenPacket = [ex](const std::string& network, const std::string& address) -> Result<PacketConnPtr> {
    auto hp = splitHostPort(address);
    if (!hp) return fail(Error(std::make_shared<OpError>("listen", network, "", hp.error())));
    unsigned port = 0;
    auto& ps = hp->second;
    auto [p, pec] = std::from_chars(ps.data(), ps.data() + ps.size(), port);
    // An empty port is allowed here, unlike in a dial: from_chars reports an error for it, but the
    // test is skipped and port stays 0, so the system chooses.
    if (!ps.empty() && (pec != std::errc() || p != ps.data() + ps.size() || port > 65535)) {
      return fail(Error(std::make_shared<OpError>("listen", network, "", addrError("invalid port", address))));
    }
    ip::address a = network == "udp6" ? ip::address(ip::address_v6::any()) : ip::address(ip::address_v4::any());
    if (!hp->first.empty()) {
      auto parsed = IP::parse(hp->first);
      if (!parsed) return fail(Error(std::make_shared<OpError>("listen", network, address, Error("invalid address"))));
      // For "udp4" a mapped address is reduced to 4 bytes, because the address decides through
      // ep.protocol() which family of socket is opened.
      a = toAddress(network == "udp4" && parsed->to4() ? *parsed->to4() : *parsed);
    }
    auto strand = asio::make_strand(ex);
    Udp::socket s(strand);
    ErrorCode ec;
    Udp::endpoint ep(a, static_cast<uint16_t>(port));
    s.open(ep.protocol(), ec);
    if (!ec) s.bind(ep, ec);
    if (ec) return fail(Error(std::make_shared<OpError>("listen", network, address, Error("bind: " + ioErrorText(ec)))));
    return PacketConnPtr(std::make_shared<UDPConn>(std::move(s), strand));
  };
  n.resolveUDPAddr = [ex](const std::string& network, const std::string& address, ResolveHandler h) {
    auto hp = splitHostPort(address);
    // A malformed address is reported by calling the handler directly, before this function
    // returns, while look-up results come later on the strand.
    if (!hp) return h(fail(hp.error()));
    auto op = std::make_shared<ResolveUDPOp>(ex, std::move(h));
    // The port stays text, so the resolver can accept service names as well as numbers.
    asio::post(op->strand, [op, network, host = hp->first, port = hp->second] {
      op->resolver.async_resolve(host, port, [op, network](ErrorCode ec, Udp::resolver::results_type res) {
        auto h = std::move(op->handler);
        if (ec) return h(fail(Error(std::make_shared<DNSError>(dnsErrText(ec), res.empty() ? "" : res.begin()->host_name()))));
        for (auto& e : res) {
          Addr a = fromEndpoint(e.endpoint());
          bool v4 = a.ip.to4().has_value();
          // The first address of the wanted family wins, and a mapped one counts as IPv4 and is
          // returned in 4 bytes. If none fits, the loop ends and the error below is given.
          if ((network == "udp4" && !v4) || (network == "udp6" && v4)) continue;
          if (v4) a.ip = *a.ip.to4();
          return h(a);
        }
        h(fail(Error(std::make_shared<AddrError>("no suitable address found", ""))));
      });
    });
  };
  return n;
}

Net orDefaultNet(const Net& n, Executor ex) {
  // Only dial is tested. A Net that has it is taken as it is, and any other function left empty in
  // it is not filled in from the default.
  if (n.dial) return n;
  return defaultNet(std::move(ex));
}

}  // namespace kelvo
