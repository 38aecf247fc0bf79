// libFuzzer target: datagrams arriving at the engine's UDP tracker socket while an
// announce runs: connect answers, announce answers, error answers and strays. The
// input is a list of datagrams, each [flags][length: 2 bytes][bytes]; flag 1 puts the
// transaction id of the last packet sent into the datagram (as the tracker would),
// flag 2 sends it from another address, flag 4 starts a second announce first.
// Whatever arrives, every announce must end once the transport closes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include "kelvo/udptracker.h"
#include "kelvo_support.h"

using namespace kelvo;

namespace {

// A datagram socket whose receives the harness completes.
class Socket final : public kelvo::PacketConn {
 public:
  void asyncReceiveFrom(std::span<uint8_t> buf, std::move_only_function<void(kelvo::ErrorCode, std::size_t, kelvo::Addr)> h) override {
    buf_ = buf;
    pending_ = std::move(h);
  }
  void asyncSendTo(std::span<const uint8_t> buf, kelvo::Addr, kelvo::IOHandler h) override {
    last_.assign(buf.begin(), buf.end());
    ++sent;
    h({}, buf.size());
  }
  void close() override {
    closed_ = true;
    if (pending_) std::exchange(pending_, nullptr)(asio::error::operation_aborted, 0, {});
  }
  kelvo::Addr localAddr() const override { return {kelvo::IP::v4(0, 0, 0, 0), 40000}; }

  bool waiting() const { return bool(pending_) && !closed_; }
  void deliver(std::string d, const kelvo::Addr& from) {
    size_t n = std::min(d.size(), buf_.size());
    std::memcpy(buf_.data(), d.data(), n);
    std::exchange(pending_, nullptr)({}, n, from);
  }
  // The transaction id of the last packet sent (connect and announce packets hold it at 12).
  std::optional<std::string> lastTxn() const {
    if (last_.size() < 16) return std::nullopt;
    return std::string(reinterpret_cast<const char*>(last_.data() + 12), 4);
  }
  int sent = 0;

 private:
  std::span<uint8_t> buf_;
  std::move_only_function<void(kelvo::ErrorCode, std::size_t, kelvo::Addr)> pending_;
  std::vector<uint8_t> last_;
  bool closed_ = false;
};

Awaitable<void> announce(detail::UDPTracker& t, detail::AnnounceRequest req,
                         std::optional<Result<detail::AnnounceResponse>>* out) {
  *out = co_await t.announce(Context(), req);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kelvofuzz::silence();
  asio::io_context io;
  auto sock = std::make_shared<Socket>();
  kelvo::Net net;
  net.listenUDP = [sock]() -> Result<kelvo::PacketConnPtr> { return kelvo::PacketConnPtr(sock); };
  net.lookupIPAddr = [](const Context&, const std::string&, kelvo::LookupHandler h) {
    h(fail(Error("no look-ups here")));
  };
  auto transport = detail::UdpTransport::makeNew(io.get_executor(), nullptr, std::chrono::seconds(1), net);
  transport->run();
  io.poll();
  const std::string raw = "udp://127.0.0.1:6969/announce?k=1";
  auto u = parseURL(raw);
  if (!u) std::abort();
  detail::UDPTracker tracker(raw, *u, transport);
  detail::AnnounceRequest req;
  req.torrent.port = 6881;
  req.numWant = 50;

  std::vector<std::optional<Result<detail::AnnounceResponse>>> got;
  got.reserve(8);
  auto start = [&] {
    got.emplace_back();
    asio::co_spawn(asio::make_strand(io), announce(tracker, req, &got.back()), asio::detached);
    io.poll();
  };
  start();

  const kelvo::Addr trackerAddr{kelvo::IP::v4(127, 0, 0, 1), 6969};
  const kelvo::Addr stranger{kelvo::IP::v4(10, 9, 8, 7), 6969};
  size_t at = 0;
  while (at + 3 <= size && sock->waiting()) {
    uint8_t flags = data[at];
    size_t len = std::min<size_t>((size_t(data[at + 1]) << 8) | data[at + 2], size - at - 3);
    std::string d(reinterpret_cast<const char*>(data + at + 3), len);
    at += 3 + len;
    if ((flags & 4) && got.size() < got.capacity()) start();
    if (!sock->waiting()) break;
    if (auto txn = sock->lastTxn(); (flags & 1) && txn && d.size() >= 8) d.replace(4, 4, *txn);
    sock->deliver(std::move(d), (flags & 2) ? stranger : trackerAddr);
    io.poll();
  }
  bool closed = false;
  transport->close([&] { closed = true; });
  io.poll();
  if (!closed) std::abort();
  for (auto& g : got)
    if (!g) std::abort();  // an announce still waiting after the transport closed
  return 0;
}
