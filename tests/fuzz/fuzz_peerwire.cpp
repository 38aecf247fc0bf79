// libFuzzer target: the peer wire as a peer sends it. The first byte chooses:
// - even: one payload as the reader hands it to the codecs: extension messages (handshake,
//   metadata, peer exchange) and bitfields. A payload that reads must write back to one that
//   reads the same; none may crash.
// - odd: a whole byte stream into the connection's reader, in reads of a size the next byte
//   gives, until the stream ends: every message it hands over is taken (its block released),
//   and it must end on its own, never crash, and never allocate past the run's malloc limit
//   (tests/fuzz/peerwire.flags) whatever lengths the stream announces.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include "kelvo/bitfield.h"
#include "kelvo/peerprotocol.h"
#include "kelvo/peerreader.h"
#include "kelvo_support.h"

using namespace kelvo;
using namespace kelvo::detail;

namespace {

using kelvofuzz::Replay;

Awaitable<void> drain(kelvo::detail::PeerReader& r) {
  for (;;) {
    Select sel;
    std::optional<kelvo::detail::Received> item;
    sel.recv(r.messages(), &item);
    sel.signal(r.done());
    if (co_await sel.wait() != 0) co_return;
  }
}

void stream(const uint8_t* data, size_t size) {
  size_t chunk = size ? size_t(data[0]) + 1 : 1;
  std::string bytes(reinterpret_cast<const char*>(data) + (size ? 1 : 0), size ? size - 1 : 0);
  asio::io_context io;
  auto conn = std::make_shared<Replay>(std::move(bytes), chunk);
  kelvo::detail::PeerReader reader(conn, kelvo::makeLogger("fuzz"), {});
  reader.setPieceCount(chunk * 37);
  asio::co_spawn(asio::make_strand(io), reader.run(), asio::detached);
  asio::co_spawn(asio::make_strand(io), drain(reader), asio::detached);
  io.run();
  if (!reader.done().fired()) std::abort();  // the reader must end with its stream
}

void payload(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  ExtensionMessage m;
  if (!m.unmarshalBinary(in)) {
    std::vector<uint8_t> out;
    auto n = m.writeTo([&](std::span<const uint8_t> b) {
      out.insert(out.end(), b.begin(), b.end());
      return Error();
    });
    if (!n || *n != out.size()) std::abort();
    ExtensionMessage back;
    if (back.unmarshalBinary(out)) std::abort();
    if (back.extendedMessageID != m.extendedMessageID || back.payload != m.payload) std::abort();
    std::vector<uint8_t> wire;
    appendMessage(wire, m);
    if (wire.size() != out.size() + 5) std::abort();
  }
  // The same bytes as a bitfield of a length the first two bytes give.
  if (size >= 2) {
    uint32_t length = (uint32_t(data[0]) << 8) | data[1];
    auto b = detail::bitfieldOver(std::vector<uint8_t>(data + 2, data + size), length);
    if (b) {
      if (b->count() > length) std::abort();
      for (uint32_t i = 0; i < length; ++i) (void)b->test(i);
      BitfieldMessage msg(b->bytes());
      std::vector<uint8_t> wire;
      appendMessage(wire, msg);
      if (wire.size() != b->bytes().size() + 5) std::abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kelvofuzz::silence();
  if (size == 0) return 0;
  if (data[0] & 1) {
    stream(data + 1, size - 1);
  } else {
    payload(data + 1, size - 1);
  }
  return 0;
}
