// A WireGuard device in user space with one peer: the Noise_IKpsk2 handshake as initiator and
// as responder, cookies under load, the transport's counters, replay window and padding, the
// current, previous and next key pairs and the protocol's timers. Its UDP goes through one
// socket of the machine; the IP packets it carries come from and go to the caller (the
// tunnel's TCP/IP stack), never to an interface of the system.
//
// Configured through WireGuard's cross-platform configuration text ("private_key=…" lines);
// get() answers in the same form, without the private and preshared keys, which never leave
// the device.
//
// Threads: every state change runs on one strand of the executor given to make(); set(),
// get(), up(), write() and close() may be called from any thread. Timers run on the given
// clock (a test's fake clock moves them); handshake time stamps are the machine's real time.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

#include "base/clock.h"
#include "base/error.h"

namespace brindel::vpn::wg {

// Counts of what the device dropped, by reason.
struct Drops {
  uint64_t malformed = 0;      // wrong type or size
  uint64_t unauthenticated = 0;  // a MAC, a tag, a key or an index that does not match
  uint64_t replayed = 0;       // a counter seen before, or an old time stamp
  uint64_t disallowed = 0;     // an inner source (received) or destination (sent) outside the allowed IPs
};

class Device {
 public:
  struct Options {
    boost::asio::any_io_executor executor;
    base::Clock* clock = nullptr;  // none: the real clock
    int mtu = 1420;
    // Each IP packet the peer sent, decrypted and checked; called on the device's strand and
    // must not block.
    std::function<void(std::span<const uint8_t>)> deliver;
    // After each run of deliveries: the datagrams that the socket held at once (at most
    // kBatch), called on the device's strand.
    std::function<void()> delivered;
  };
  static constexpr int kBatch = 32;
  static std::shared_ptr<Device> make(Options o);
  ~Device();

  // Applies configuration lines ("key=value", ending with line feeds). Errors name the key,
  // never a key's value.
  base::Result<void> set(std::string_view text);
  // The device's state in the same form: listen_port, then the peer's public_key, endpoint,
  // last_handshake_time_sec and _nsec, rx_bytes, tx_bytes, persistent_keepalive_interval and
  // allowed_ip lines, then "errno=0".
  base::Result<std::string> get();
  // Opens the UDP socket and starts: with a persistent keepalive, the first handshake at once.
  base::Result<void> up();
  // An IP packet for the peer (copied); dropped when its destination is outside the allowed IPs.
  void write(std::span<const uint8_t> packet);
  // Stops every timer and closes the socket; what is pending is dropped. Idempotent.
  void close();

  // A datagram as the socket received it from the address ("1.2.3.4:5"), for fuzzing and
  // tests: checked, answered and delivered like any other.
  void receive(std::span<const uint8_t> datagram, std::string_view from);

  Drops drops() const;
  // For tests: answers every handshake message without a valid mac2 with a cookie, as a
  // device under load does.
  void setUnderLoad(bool on);
  // The UDP port the device listens on, once up.
  uint16_t port() const;

  struct Impl;

 private:
  explicit Device(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace brindel::vpn::wg
