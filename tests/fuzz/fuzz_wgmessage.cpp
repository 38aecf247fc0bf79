// libFuzzer target: one datagram as the network may send it to the WireGuard device's
// socket, read by a configured device that has a peer. Messages of the handshake's sizes get
// a valid mac1, so that what comes after it (the ephemeral keys, the AEADs, the time stamp,
// the cookie) is read too. Nothing may crash; nothing unauthenticated may reach the stack.
#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "vpn/conf.h"
#include "vpn/wg/crypto.h"
#include "vpn/wg/device.h"

using namespace brindel::vpn;

namespace {

struct Fixture {
  boost::asio::io_context io;
  std::shared_ptr<wg::Device> dev;
  wg::Hash mac1Key{};
  bool delivered = false;
  Fixture() {
    // Fixed keys: the fuzzer's findings must replay.
    wg::Key priv{}, peer{};
    for (int i = 0; i < 32; i++) priv[i] = uint8_t(i + 1), peer[i] = uint8_t(0x80 + i);
    priv[0] &= 248;
    priv[31] = (priv[31] & 127) | 64;
    wg::Key peerPub = wg::publicKey(peer), pub = wg::publicKey(priv);
    auto hex = [](const wg::Key& k) {
      std::string s;
      for (auto b : k) s += "0123456789abcdef"[b >> 4], s += "0123456789abcdef"[b & 15];
      return s;
    };
    dev = wg::Device::make({io.get_executor(), nullptr, 1420, [this](std::span<const uint8_t>) { delivered = true; }});
    if (!dev->set("private_key=" + hex(priv) + "\npublic_key=" + hex(peerPub) + "\nallowed_ip=10.0.0.0/8\n"))
      std::abort();
    mac1Key = wg::blake2s({wg::bytesOf("mac1----"), pub});
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Fixture f;
  std::vector<uint8_t> msg(data, data + size);
  if ((size == 148 && !msg.empty() && msg[0] == 1) || (size == 92 && msg[0] == 2)) {
    auto m = wg::mac(f.mac1Key, {msg.data(), size - 32});
    std::copy(m.begin(), m.end(), msg.begin() + long(size) - 32);
  }
  f.dev->receive(msg, "192.0.2.1:51820");
  if (f.delivered) std::abort();
  return 0;
}
