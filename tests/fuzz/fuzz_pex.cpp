// libFuzzer target: what peers tell a torrent about other peers and about its metadata. A
// script of the fuzzer's own drives one peer exchange's lists (added, dropped, flushed), the
// torrent's ring of recently seen peers, the address list fed by peer-exchange messages as the
// torrent reads them (with an external address and public addresses of its own to refuse),
// and a metadata fetch fed pieces of any index and size. The input is
//   3 bytes  the announced metadata size, big-endian
//   then steps, each an opcode byte and its operands (below)
// Nothing crashes; a flush gives whole compact peers, at most 50 of each after the first;
// the ring holds at most 25 distinct peers; the address list never hands out the refused
// addresses; the metadata never grows past its announced size, and once done is exactly that
// size and checked as the torrent checks it.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/digest.h"
#include "kelvo/addrlist.h"
#include "kelvo/externalip.h"
#include "kelvo/infodownloader.h"
#include "kelvo/metainfo.h"
#include "kelvo/pex.h"
#include "kelvo/tracker.h"
#include "kelvo_support.h"

using namespace kelvo;

namespace pex_fz {

class Peer final : public kelvo::detail::MetadataPeer {
 public:
  explicit Peer(uint32_t size) : size_(size) {}
  uint32_t metadataSize() const override { return size_; }
  Awaitable<void> requestMetadataPiece(uint32_t index) override {
    asked.push_back(index);
    co_return;
  }
  std::vector<uint32_t> asked;

 private:
  uint32_t size_;
};

struct Reader {
  std::string_view in;
  size_t at = 0;
  bool has(size_t n) const { return at + n <= in.size(); }
  uint8_t byte() { return has(1) ? uint8_t(in[at++]) : 0; }
  std::string_view take(size_t n) {
    n = std::min(n, in.size() - at);
    auto s = in.substr(at, n);
    at += n;
    return s;
  }
  kelvo::TCPAddr addr() {
    auto b = take(6);
    uint8_t v[6] = {};
    for (size_t i = 0; i < b.size(); ++i) v[i] = uint8_t(b[i]);
    return {kelvo::IP::v4(v[0], v[1], v[2], v[3]), uint16_t(v[4] << 8 | v[5])};
  }
};

void wholePeers(const std::string& list, size_t most) {
  if (list.size() % 6 || list.size() / 6 > most) std::abort();
  if (!detail::decodePeersCompact(list)) std::abort();
}

Awaitable<void> script(std::string_view in) {
  Reader r{in};
  uint32_t size = uint32_t(r.byte()) << 16;
  size |= uint32_t(r.byte()) << 8;
  size |= r.byte();
  Peer peer(size);
  kelvo::detail::InfoDownloader meta(&peer);

  const kelvo::IP self = kelvo::IP::v4(203, 0, 113, 7);
  detail::ExternalIPs ours;
  ours.set({kelvo::IP::v4(198, 51, 100, 1)});
  detail::AddrList addrs(64, 6881, &self, nullptr, &ours);

  kelvo::detail::PEXList list;
  kelvo::detail::RecentlySeen seen;
  bool flushed = false;
  while (r.has(1)) {
    switch (r.byte() % 8) {
      case 0: list.add(r.addr()); break;
      case 1: list.drop(r.addr()); break;
      case 2: {
        auto [added, dropped] = list.flush();
        const size_t most = flushed ? kelvo::detail::kPEXMaxPerFlush : SIZE_MAX / 6;
        wholePeers(added, most);
        wholePeers(dropped, most);
        flushed = true;
        break;
      }
      case 3: {
        seen.add(r.addr());
        auto peers = seen.peers();
        if (peers.size() != seen.len() || peers.size() > kelvo::detail::kPEXRecentlySeen) std::abort();
        std::set<std::array<uint8_t, 6>> distinct;
        for (auto& p : peers) distinct.insert(p.marshalBinary());
        if (distinct.size() != peers.size()) std::abort();
        if (r.byte() & 1) {
          // A new exchange starts with the ring as its dropped peers.
          list = kelvo::detail::PEXList::withRecentlySeen(peers);
          flushed = false;
        }
        break;
      }
      case 4: {
        // A peer-exchange message's lists, read as the torrent reads them.
        size_t n = r.byte();
        auto got = detail::decodePeersCompact(r.take(n));
        if (got) addrs.push(*got, kelvo::detail::AddrSource::kPEX);
        break;
      }
      case 5:
        if (auto a = addrs.pop()) {
          if (a->first.ip == self || ours.has(a->first.ip) || a->first.port == 0) std::abort();
        }
        break;
      case 6: {
        uint32_t index = r.byte();
        size_t len = size_t(r.byte()) << 8 | r.byte();
        if (r.byte() & 1) len = std::min<size_t>(len * 64, kelvo::detail::kMetadataBlockSize + 1);
        std::string_view piece = r.take(len);
        (void)meta.gotBlock(index, std::span(reinterpret_cast<const uint8_t*>(piece.data()), piece.size()));
        if (meta.bytes.size() > meta.size() || meta.pending() > meta.blocks().size()) std::abort();
        if (meta.done()) {
          if (meta.bytes.size() != meta.size()) std::abort();
          std::string_view got(reinterpret_cast<const char*>(meta.bytes.data()), meta.bytes.size());
          (void)brindel::base::sha1(got);
          (void)detail::parseInfoDict(got, true, true);
        }
        break;
      }
      default:
        co_await meta.requestBlocks(1 + r.byte() % 8);
        for (uint32_t i : peer.asked)
          if (i >= meta.blocks().size()) std::abort();
        break;
    }
  }
}

}  // namespace pex_fz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kelvofuzz::silence();
  asio::io_context io;
  asio::co_spawn(io, pex_fz::script({reinterpret_cast<const char*>(data), size}), asio::detached);
  io.run();
  return 0;
}
