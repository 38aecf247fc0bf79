// libFuzzer target: peer wire payloads as a peer sends them: extension messages (handshake,
// metadata, peer exchange) and bitfields. A payload that reads must write back to one that
// reads the same; none may crash.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "kelvo/bitfield.h"
#include "kelvo/peerprotocol.h"

using namespace kelvo;
using namespace kelvo::peerprotocol;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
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
    auto b = bitfield::newBytes(std::vector<uint8_t>(data + 2, data + size), length);
    if (b) {
      if (b->count() > length) std::abort();
      for (uint32_t i = 0; i < length; ++i) (void)b->test(i);
      BitfieldMessage msg(b->bytes());
      std::vector<uint8_t> wire;
      appendMessage(wire, msg);
      if (wire.size() != b->bytes().size() + 5) std::abort();
    }
  }
  return 0;
}
