// The engine's six replaceable network operations. Every socket, connection and
// host look-up of the engine goes through a Net. Because a user-space tunnel has
// no file descriptors, a Net hands out abstract stream, listener and datagram
// objects with asynchronous operations; DefaultNet implements them on Asio sockets.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/system/error_code.hpp>

#include "kelvo/async.h"

namespace kelvo {

using ErrorCode = boost::system::error_code;

// An IP address of 4 or 16 bytes, or none (size 0).
class IP {
 public:
  IP() = default;
  static IP v4(uint8_t a, uint8_t b, uint8_t c, uint8_t d);
  static IP fromV4(uint32_t be);  // most significant byte first
  // 4 or 16 bytes; any other length gives no address.
  static IP fromBytes(std::span<const uint8_t> b);
  // A textual IPv4 or IPv6 address; none when it is neither.
  static std::optional<IP> parse(std::string_view s);

  std::span<const uint8_t> bytes() const { return {b_.data(), len_}; }
  size_t size() const { return len_; }
  bool empty() const { return len_ == 0; }
  // The IPv4 form: a 4-byte address, or an IPv6 address of the form ::ffff:a.b.c.d.
  std::optional<IP> to4() const;
  uint32_t v4Value() const;  // of a 4-byte address
  // "1.2.3.4", "::1"; IPv4-mapped addresses print dotted; "<nil>" for none.
  std::string string() const;

  friend bool operator==(const IP& a, const IP& b) {
    return a.len_ == b.len_ && std::equal(a.b_.begin(), a.b_.begin() + a.len_, b.b_.begin());
  }

 private:
  std::array<uint8_t, 16> b_{};
  uint8_t len_ = 0;
};

// An IP address and port, of a TCP or UDP endpoint.
struct Addr {
  IP ip;
  uint16_t port = 0;
  // "1.2.3.4:80", "[::1]:80", ":80" without an address.
  std::string string() const;
  friend bool operator==(const Addr&, const Addr&) = default;
};
using TCPAddr = Addr;
using UDPAddr = Addr;

// "host:port" splitting as for dialling: brackets around IPv6 hosts; errors are
// address errors ("address x: missing port in address").
Result<std::pair<std::string, std::string>> splitHostPort(std::string_view hostport);
std::string joinHostPort(std::string_view host, std::string_view port);

using IOHandler = std::move_only_function<void(ErrorCode, std::size_t)>;

// A connected byte stream. At most one read and one write may be pending at a time;
// the buffers must stay valid until their handler runs. Handlers run on any thread;
// use the asio adapters below to come back to a strand.
class Stream {
 public:
  virtual ~Stream() = default;
  virtual void asyncReadSome(std::span<uint8_t> buf, IOHandler h) = 0;
  virtual void asyncWriteSome(std::span<const uint8_t> buf, IOHandler h) = 0;
  // Ends pending operations (with operation_aborted) and closes the stream.
  virtual void close() = 0;
  // Ends the pending read and write (with operation_aborted) and leaves the stream open, so
  // that later operations work as before. An operation started before cancel() returns is
  // ended by it even when it has not reached the socket yet. Deadlines are built on it.
  virtual void cancel() = 0;
  virtual Addr localAddr() const = 0;
  virtual Addr remoteAddr() const = 0;
};
using StreamPtr = std::shared_ptr<Stream>;

using TimePoint = std::chrono::steady_clock::time_point;

// A stream with deadlines, as the engine's peer connections use them. A deadline that
// passes ends the pending operation of its direction with asio::error::timed_out, and
// every later operation of that direction fails so at once, until the deadline is moved.
// TimePoint{} means no deadline.
class Conn : public Stream {
 public:
  virtual void setDeadline(TimePoint t) = 0;  // both directions
  virtual void setReadDeadline(TimePoint t) = 0;
  virtual void setWriteDeadline(TimePoint t) = 0;
};
using ConnPtr = std::shared_ptr<Conn>;

// A connection over another one: every call goes to the wrapped connection unless the
// wrapper overrides it (a replayed head, an encrypting stream).
class WrappedConn : public Conn {
 public:
  explicit WrappedConn(ConnPtr c) : conn_(std::move(c)) {}
  const ConnPtr& wrapped() const { return conn_; }
  void asyncReadSome(std::span<uint8_t> buf, IOHandler h) override { conn_->asyncReadSome(buf, std::move(h)); }
  void asyncWriteSome(std::span<const uint8_t> buf, IOHandler h) override {
    conn_->asyncWriteSome(buf, std::move(h));
  }
  void close() override { conn_->close(); }
  void cancel() override { conn_->cancel(); }
  Addr localAddr() const override { return conn_->localAddr(); }
  Addr remoteAddr() const override { return conn_->remoteAddr(); }
  void setDeadline(TimePoint t) override { conn_->setDeadline(t); }
  void setReadDeadline(TimePoint t) override { conn_->setReadDeadline(t); }
  void setWriteDeadline(TimePoint t) override { conn_->setWriteDeadline(t); }

 protected:
  ConnPtr conn_;
};

// Deadlines over any stream (through its cancel()); the timers run on ex. Closing the
// result closes s.
ConnPtr withDeadlines(StreamPtr s, Executor ex);

class Listener {
 public:
  virtual ~Listener() = default;
  virtual void asyncAccept(std::move_only_function<void(ErrorCode, StreamPtr)> h) = 0;
  // Ends a pending accept (with operation_aborted); once it returns, dials to the
  // address are refused.
  virtual void close() = 0;
  virtual Addr addr() const = 0;
};
using ListenerPtr = std::shared_ptr<Listener>;

// A datagram socket.
class PacketConn {
 public:
  virtual ~PacketConn() = default;
  virtual void asyncReceiveFrom(std::span<uint8_t> buf,
                                std::move_only_function<void(ErrorCode, std::size_t, Addr)> h) = 0;
  virtual void asyncSendTo(std::span<const uint8_t> buf, Addr to, IOHandler h) = 0;
  virtual void close() = 0;
  virtual Addr localAddr() const = 0;
};
using PacketConnPtr = std::shared_ptr<PacketConn>;

using DialHandler = std::move_only_function<void(Result<StreamPtr>)>;
// The dial operation: connects to "host:port" over the network ("tcp", "tcp4"), honouring
// the context's cancellation and deadline.
using DialFunc = std::function<void(const Context& ctx, const std::string& network, const std::string& address,
                                    DialHandler h)>;
using LookupHandler = std::move_only_function<void(Result<std::vector<IP>>)>;
using ResolveHandler = std::move_only_function<void(Result<UDPAddr>)>;

// The six operations. All of them may be called from many tasks at once.
struct Net {
  DialFunc dial;
  // A TCP listener over IPv4 on the address (empty: every local address) and port.
  std::function<Result<ListenerPtr>(const std::string& ip, uint16_t port)> listenTCP;
  // A UDP socket over IPv4 on every local address, on a port the system chooses.
  std::function<Result<PacketConnPtr>()> listenUDP;
  // The addresses of a host name, of both families.
  std::function<void(const Context& ctx, const std::string& host, LookupHandler h)> lookupIPAddr;
  // A packet socket for a network ("udp4", "udp6", "udp") and local address.
  std::function<Result<PacketConnPtr>(const std::string& network, const std::string& address)> listenPacket;
  // The UDP address of "host:port" on a network.
  std::function<void(const std::string& network, const std::string& address, ResolveHandler h)> resolveUDPAddr;
};

// The operating system's network, with its sockets on the given executor.
Net defaultNet(Executor ex);
// A Net whose Dial is unset counts as wholly unset and becomes DefaultNet.
Net orDefaultNet(const Net& n, Executor ex);

// The errors the default operations give, in the engine's usual text forms.
// "dial tcp 1.2.3.4:80: connect: connection refused"
class OpError : public ErrorBase {
 public:
  OpError(std::string op, std::string net, std::string addr, Error cause, bool timeout = false)
      : op_(std::move(op)), net_(std::move(net)), addr_(std::move(addr)), cause_(std::move(cause)),
        timeout_(timeout) {}
  std::string text() const override;
  std::string_view typeName() const override { return "*net.OpError"; }
  const Error* unwrap() const override { return &cause_; }
  bool timeout() const override { return timeout_; }

 private:
  std::string op_, net_, addr_;
  Error cause_;
  bool timeout_;
};

// "lookup example.org: no such host", "lookup example.org on 1.1.1.1:53: server misbehaving"
class DNSError : public ErrorBase {
 public:
  DNSError(std::string err, std::string name, std::string server = "", bool timeout = false)
      : err(std::move(err)), name(std::move(name)), server(std::move(server)), isTimeout(timeout) {}
  std::string text() const override;
  std::string_view typeName() const override { return "*net.DNSError"; }
  bool timeout() const override { return isTimeout; }
  std::string err, name, server;
  bool isTimeout;
};

// "address 1.2.3.4: missing port in address"
class AddrError : public ErrorBase {
 public:
  AddrError(std::string err, std::string addr) : err(std::move(err)), address(std::move(addr)) {}
  std::string text() const override;
  std::string_view typeName() const override { return "*net.AddrError"; }
  std::string err, address;
};

// The text of a socket error as the engine shows it: lower-case system messages
// ("connection refused"), "EOF" for the end of a stream.
std::string ioErrorText(const ErrorCode& ec);
// A socket error as an engine error, a time-out when it is one.
Error ioError(const ErrorCode& ec);

// Asio adapters: co_await-able forms of the operations above, completing on the
// awaiting coroutine's executor.
template <class Token>
auto asyncDial(const Net& n, const Context& ctx, std::string network, std::string address, Token&& token) {
  return asyncCallback<Result<StreamPtr>>(std::forward<Token>(token),
                                          [&n, ctx, network = std::move(network), address = std::move(address)](
                                              auto cb) mutable { n.dial(ctx, network, address, std::move(cb)); });
}
template <class Token>
auto asyncLookup(const Net& n, const Context& ctx, std::string host, Token&& token) {
  return asyncCallback<Result<std::vector<IP>>>(
      std::forward<Token>(token),
      [&n, ctx, host = std::move(host)](auto cb) mutable { n.lookupIPAddr(ctx, host, std::move(cb)); });
}
template <class Token>
auto asyncReadSome(Stream& s, std::span<uint8_t> buf, Token&& token) {
  return asyncCallback<ErrorCode, std::size_t>(std::forward<Token>(token),
                                               [&s, buf](auto cb) { s.asyncReadSome(buf, std::move(cb)); });
}
template <class Token>
auto asyncWriteSome(Stream& s, std::span<const uint8_t> buf, Token&& token) {
  return asyncCallback<ErrorCode, std::size_t>(std::forward<Token>(token),
                                               [&s, buf](auto cb) { s.asyncWriteSome(buf, std::move(cb)); });
}
template <class Token>
auto asyncReceiveFrom(PacketConn& c, std::span<uint8_t> buf, Token&& token) {
  return asyncCallback<ErrorCode, std::size_t, Addr>(std::forward<Token>(token),
                                                     [&c, buf](auto cb) { c.asyncReceiveFrom(buf, std::move(cb)); });
}
template <class Token>
auto asyncSendTo(PacketConn& c, std::span<const uint8_t> buf, Addr to, Token&& token) {
  return asyncCallback<ErrorCode, std::size_t>(std::forward<Token>(token),
                                               [&c, buf, to](auto cb) { c.asyncSendTo(buf, to, std::move(cb)); });
}
// Writes the whole buffer.
Awaitable<ErrorCode> writeAll(Stream& s, std::span<const uint8_t> buf);
// Fills the whole buffer. A failure is streamError("read", …) of it, except that a stream
// that ends after some bytes of the buffer gives Errc::UnexpectedEof.
Awaitable<Error> readFull(Stream& s, std::span<uint8_t> buf);

// The error of a failed read or write ("read", "write") on s: Errc::Eof for the end of the
// stream, else an OpError "read tcp 1.2.3.4:5->6.7.8.9:10: i/o timeout" (a passed
// deadline) or with the socket's own text.
Error streamError(std::string_view op, const Stream& s, const ErrorCode& ec);

// A Stream seen as an Asio AsyncReadStream and AsyncWriteStream, for Beast and
// asio::ssl::stream layered over a connection of any Net.
class AsioStream {
 public:
  using executor_type = Executor;
  using lowest_layer_type = AsioStream;
  lowest_layer_type& lowest_layer() { return *this; }
  const lowest_layer_type& lowest_layer() const { return *this; }
  AsioStream(StreamPtr s, Executor ex) : s_(std::move(s)), ex_(std::move(ex)) {}
  executor_type get_executor() noexcept { return ex_; }
  void setExecutor(Executor ex) { ex_ = std::move(ex); }
  Stream& stream() { return *s_; }
  const StreamPtr& ptr() const { return s_; }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& bufs, Token&& token) {
    asio::mutable_buffer b;
    for (auto it = asio::buffer_sequence_begin(bufs); it != asio::buffer_sequence_end(bufs); ++it) {
      asio::mutable_buffer x(*it);
      if (x.size()) {
        b = x;
        break;
      }
    }
    return asyncCallbackOn<ErrorCode, std::size_t>(
        ex_, std::forward<Token>(token), [s = s_, b](auto cb) {
          if (b.size() == 0) return cb(ErrorCode(), 0);
          s->asyncReadSome({static_cast<uint8_t*>(b.data()), b.size()}, std::move(cb));
        });
  }
  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& bufs, Token&& token) {
    asio::const_buffer b;
    for (auto it = asio::buffer_sequence_begin(bufs); it != asio::buffer_sequence_end(bufs); ++it) {
      asio::const_buffer x(*it);
      if (x.size()) {
        b = x;
        break;
      }
    }
    return asyncCallbackOn<ErrorCode, std::size_t>(
        ex_, std::forward<Token>(token), [s = s_, b](auto cb) {
          if (b.size() == 0) return cb(ErrorCode(), 0);
          s->asyncWriteSome({static_cast<const uint8_t*>(b.data()), b.size()}, std::move(cb));
        });
  }

 private:
  StreamPtr s_;
  Executor ex_;
};

}  // namespace kelvo
