// libFuzzer target: what a peer that opened a connection to us sends, as the connection
// gives it: the incoming encrypted handshake on its own, and the acceptor's handshake
// (plain, or encrypted when the opening is not the plain one). Either must end with an
// error or a handshake, never a crash or a hang, and read no more than the protocol's
// limits allow.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include "kelvo/btconn.h"
#include "kelvo/mse.h"
#include "kelvo_support.h"

using namespace kelvo;

namespace {

using kelvofuzz::Replay;

const kelvo::detail::InfoHash kHash = [] {
  kelvo::detail::InfoHash h;
  h.fill(0x42);
  return h;
}();

Awaitable<void> incoming(std::shared_ptr<Replay> r, bool& done) {
  kelvo::detail::MseStream s(r);
  auto e = co_await s.handshakeIncoming(
      [](const kelvo::detail::SKeyHash& h) -> std::optional<std::vector<uint8_t>> {
        if (h == kelvo::detail::hashSKey(kHash)) return std::vector<uint8_t>(kHash.begin(), kHash.end());
        return std::nullopt;
      },
      [](kelvo::detail::CryptoMethod m) { return m; });
  (void)e.message();
  done = true;
}

Awaitable<void> accepted(std::shared_ptr<Replay> r, Executor ex, bool force, bool& done) {
  auto res = co_await kelvo::detail::acceptHandshake(
      kelvo::withDeadlines(r, ex), std::chrono::seconds(10),
      [](const kelvo::detail::SKeyHash& h) -> std::optional<kelvo::detail::InfoHash> {
        if (h == kelvo::detail::hashSKey(kHash)) return kHash;
        return std::nullopt;
      },
      force, [](const kelvo::detail::InfoHash& ih) -> std::optional<kelvo::detail::PeerID> {
        if (ih != kHash) return std::nullopt;
        return kelvo::detail::PeerID{};
      },
      kelvo::detail::Extensions{});
  if (res) (void)res->cipher.string();
  done = true;
}

}  // namespace

// The first byte picks the read size, the side and whether encryption is forced.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kelvofuzz::silence();
  if (size < 1) return 0;
  static const size_t chunks[] = {4096, 1, 7, 96};
  auto r = std::make_shared<Replay>(std::string(reinterpret_cast<const char*>(data + 1), size - 1), chunks[data[0] & 3]);
  asio::io_context io;
  bool done = false;
  if (data[0] & 4) {
    asio::co_spawn(asio::make_strand(io), incoming(r, done), asio::detached);
  } else {
    asio::co_spawn(asio::make_strand(io), accepted(r, io.get_executor(), (data[0] & 8) != 0, done), asio::detached);
  }
  io.run();
  // Our messages: a public key with at most 511 bytes of pad, then at most 8+4+2+511, plus
  // a plain 68-byte handshake.
  if (!done || r->written > 96 + 511 + 8 + 4 + 2 + 511 + 68) std::abort();
  return 0;
}
