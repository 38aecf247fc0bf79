// The peer wire vocabulary: message names and wire forms, extension messages both ways,
// the engine's own extension handshake, bitfields and the allowed-fast set.
#include <gtest/gtest.h>

#include "kelvo/bitfield.h"
#include "kelvo/fast.h"
#include "kelvo/peerprotocol.h"
#include "wire_support.h"

namespace {

using namespace kelvotest;
using namespace kelvo;
using namespace kelvo::detail;
using namespace std::string_literals;

// The buffer starts empty, so the hex is the whole frame: a four-byte big-endian length, one id
// byte, then the body.
std::string wire(WireMessage& m) {
  std::vector<uint8_t> out;
  appendMessage(out, m);
  return brindel::base::hexLower(out.data(), out.size());
}

TEST(MessageID, Names) {
  struct Case {
    uint8_t id;
    std::string name;
  } cases[] = {{0, "choke"},      {3, "not interested"}, {9, "port"},     {13, "suggest"}, {14, "have all"},
               {17, "allowed fast"}, {20, "extension"},  {18, "18"},      {255, "255"}};
  // An id without a name prints as its decimal number, so 18 gives "18" instead of failing.
  for (auto& c : cases) EXPECT_EQ(MessageID(c.id).string(), c.name);
}

// The length prefix counts the id byte and the body but not itself: a request is 1 + 3 * 4 = 13,
// or 0x0d. The piece message writes only its index and offset here, so its length is 1 + 8 = 9.
// The port is two bytes, 6881 being 0x1ae1.
TEST(Messages, WireForms) {
  ChokeMessage choke;
  HaveAllMessage haveAll;
  HaveMessage have(0x01020304);
  AllowedFastMessage fast(7);
  RequestMessage req(1, 0x4000, 0x4000);
  CancelMessage cancel(1, 2, 3);
  RejectMessage reject(1, 2, 3);
  PieceMessage piece(5, 6);
  PortMessage port(6881);
  BitfieldMessage bits(std::vector<uint8_t>(5000, 0xF0));
  BitfieldMessage none;
  struct Case {
    WireMessage* m;
    std::string hex;
  } cases[] = {
      {&choke, "0000000100"},
      {&haveAll, "000000010e"},
      {&have, "000000050401020304"},
      {&fast, "000000051100000007"},
      {&req, "0000000d06000000010000400000004000"},
      {&cancel, "0000000d08000000010000000200000003"},
      {&reject, "0000000d10000000010000000200000003"},
      {&piece, "000000090700000005" "00000006"},
      {&port, "00000003091ae1"},
      {&none, "0000000105"},
  };
  for (auto& c : cases) EXPECT_EQ(wire(*c.m), c.hex) << c.m->id().string();
  // A bitfield larger than one read comes out whole.
  std::vector<uint8_t> out;
  appendMessage(out, bits);
  // 5000 bytes of bits and one id byte make 5001, which is the 0x1389 in the prefix. The four
  // prefix bytes bring the total to 5005.
  ASSERT_EQ(out.size(), 5005u);
  EXPECT_EQ(brindel::base::hexLower(out.data(), 5), "0000138905");
  EXPECT_EQ(out.back(), 0xF0);
}

// Sends a message through writeTo and parses what came out. The sink appends because writeTo may
// hand over its bytes in several spans, and the count it returns must match their sum. These bytes
// begin with the extended message id, with no length prefix before it.
ExtensionMessage roundTrip(const ExtensionMessage& m) {
  std::vector<uint8_t> b;
  auto n = m.writeTo([&](std::span<const uint8_t> s) {
    b.insert(b.end(), s.begin(), s.end());
    return Error();
  });
  EXPECT_TRUE(n);
  EXPECT_EQ(*n, b.size());
  ExtensionMessage back;
  auto e = back.unmarshalBinary(b);
  EXPECT_FALSE(e) << e.message();
  return back;
}

TEST(ExtensionMessages, WrittenAndReadBack) {
  ExtensionMessage hs;
  hs.extendedMessageID = 0;
  hs.payload = makeExtensionHandshake(0, "Brindel 1.0", kelvo::IP::v4(10, 0, 0, 1), 0);
  std::vector<uint8_t> b;
  ASSERT_TRUE(hs.writeTo([&](std::span<const uint8_t> s) {
    b.insert(b.end(), s.begin(), s.end());
    return Error();
  }));
  // "metadata_size" 0 is left out, "reqq" 0 is written.
  EXPECT_EQ(str(std::span(b).subspan(1)),
            "d1:md11:ut_metadatai1e6:ut_pexi2ee4:reqqi0e1:v11:Brindel 1.06:yourip4:\x0a\x00\x00\x01" "e"s);
  EXPECT_EQ(std::get<ExtensionHandshakeMessage>(roundTrip(hs).payload), std::get<ExtensionHandshakeMessage>(hs.payload));

  ExtensionMessage md;
  md.extendedMessageID = 1;
  // The data ends in 'e', the byte that also closes a bencoded dictionary. A reader that took the
  // last 'e' for the dictionary's end would swallow the data, so the end has to be found by
  // parsing.
  md.payload = ExtensionMetadataMessage{kMetadataData, 3, 40000, "raw metadata bytes e"};
  EXPECT_EQ(std::get<ExtensionMetadataMessage>(roundTrip(md).payload), std::get<ExtensionMetadataMessage>(md.payload));
  md.payload = ExtensionMetadataMessage{kMetadataRequest, 0, 0, ""};
  EXPECT_EQ(std::get<ExtensionMetadataMessage>(roundTrip(md).payload).data, "");

  ExtensionMessage pex;
  pex.extendedMessageID = 2;
  pex.payload = ExtensionPEXMessage{"\x01\x02\x03\x04\x1a\xe1", ""};
  EXPECT_EQ(std::get<ExtensionPEXMessage>(roundTrip(pex).payload), std::get<ExtensionPEXMessage>(pex.payload));
  // Each added peer carries its (clear) flags byte, or libtorrent-based peers drop the list.
  b.clear();
  ASSERT_TRUE(pex.writeTo([&](std::span<const uint8_t> s) {
    b.insert(b.end(), s.begin(), s.end());
    return Error();
  }));
  // One six-byte contact needs exactly one flags byte, hence "1:\x00". The empty dropped list is
  // still written, as "0:".
  EXPECT_EQ(str(std::span(b).subspan(1)), "d5:added6:\x01\x02\x03\x04\x1a\xe1" "7:added.f1:\x00" "7:dropped0:e"s);

  // An extension message is written through writeTo only; read throws even when it is given no
  // room to fill.
  EXPECT_THROW(hs.read(std::span<uint8_t>()), std::logic_error);
}

TEST(ExtensionMessages, ReceivedOddities) {
  struct Case {
    // The payload is the extended id byte followed by its dictionary. An empty error means the
    // message must be accepted, "*" accepts any error text, and anything else must match exactly.
    // The 5000 nested lists have to come back as an ordinary error, not exhaust the stack.
    std::string name, payload, error;
  } cases[] = {
      {"negative sizes", "\x00" "d13:metadata_sizei-5e4:reqqi-1e1:v3:abc5:extrai1ee"s, ""},
      {"unknown id", "\x07" "de"s, "peer sent invalid extension message id: 7"},
      {"not bencode", "\x00" "d1:m"s, "*"},
      {"not a dictionary", "\x02" "i5e"s, "*"},
      {"empty", "", "*"},
      {"deep nesting", "\x00" + std::string(5000, 'l'), "*"},
      {"wrong types and ids out of range", "\x00" "d1:md1:ai300e1:bi-1e1:ci9ee1:vi5ee"s, ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ExtensionMessage m;
    auto e = m.unmarshalBinary(sv(c.payload));
    if (c.error.empty()) {
      ASSERT_FALSE(e) << e.message();
      auto& h = std::get<ExtensionHandshakeMessage>(m.payload);
      // Sizes of -5 and -1 are read as 0, the same value as when the keys are absent, so later
      // code does not meet a negative size.
      EXPECT_EQ(h.metadataSize, 0);
      EXPECT_EQ(h.requestQueue, 0);
      if (c.name == "negative sizes") { EXPECT_EQ(h.v, "abc"); }
      // Ids must fit in a byte: 300 and -1 are dropped and 9 stays. The integer under "v" has the
      // wrong type, yet it does not make the handshake fail.
      if (c.name != "negative sizes") { EXPECT_EQ(h.m, (std::map<std::string, uint8_t>{{"c", 9}})); }
    } else {
      ASSERT_TRUE(e);
      if (c.error != "*") { EXPECT_EQ(e.message(), c.error); }
    }
  }
  // Whatever follows a metadata message's dictionary is its data.
  ExtensionMessage m;
  // There is no total size in this dictionary and it is accepted all the same. The data starts
  // right after the closing 'e' and may hold zero bytes.
  ASSERT_FALSE(m.unmarshalBinary(sv("\x01" "d8:msg_typei1e5:piecei2ee\x00\x01rest"s)));
  EXPECT_EQ(std::get<ExtensionMetadataMessage>(m.payload).data, "\x00\x01rest"s);
  EXPECT_EQ(std::get<ExtensionMetadataMessage>(m.payload).piece, 2u);
}

TEST(ExtensionHandshake, YourIP) {
  struct Case {
    std::string ip;
    size_t len;
  } cases[] = {{"1.2.3.4", 4}, {"::ffff:1.2.3.4", 4}, {"2001:db8::1", 16}, {"", 0}};
  for (auto& c : cases) {
    // A default-constructed IP covers the case of no known address, which gives an empty yourip.
    // An IPv4-mapped IPv6 address is cut down to its four IPv4 bytes.
    kelvo::IP ip = c.ip.empty() ? kelvo::IP() : *kelvo::IP::parse(c.ip);
    auto h = makeExtensionHandshake(123, "v", ip, 250);
    EXPECT_EQ(h.yourIP.size(), c.len) << c.ip;
    if (c.len == 4) { EXPECT_EQ(h.yourIP, "\x01\x02\x03\x04"); }
    EXPECT_EQ(h.metadataSize, 123);
    EXPECT_EQ(h.requestQueue, 250);
  }
}

TEST(Bitfield, BitsAndBytes) {
  // Bit 0 is the high bit of the first byte, so ten bits use all of byte 0 and the top two of byte
  // 1, 0xC0. If the six spare bits stayed set, count would not be 10.
  auto b = detail::bitfieldOver(std::vector<uint8_t>{0xFF, 0xFF}, 10);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->bytes()[1], 0xC0) << "spare bits cleared";
  EXPECT_EQ(b->count(), 10u);
  EXPECT_TRUE(b->all());
  EXPECT_EQ(b->hex(), "ffc0");
  // The byte count must be exactly the bit count divided by eight, rounded up: ten bits take two
  // bytes, so three are refused, as are none for one bit.
  auto bad = detail::bitfieldOver(std::vector<uint8_t>{0xFF, 0xFF, 0xFF}, 10);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "invalid length");
  EXPECT_FALSE(detail::bitfieldOver(std::vector<uint8_t>{}, 1));
  EXPECT_TRUE(detail::bitfieldOver(std::vector<uint8_t>{}, 0));

  auto f = detail::makeBitfield(17);
  EXPECT_EQ(f.bytes().size(), 3u);
  f.set(0);
  f.set(9);
  f.set(16);
  // Bit 0 is 0x80 of byte 0, bit 9 is 0x40 of byte 1 and bit 16 is 0x80 of byte 2.
  EXPECT_EQ(f.hex(), "804080");
  EXPECT_TRUE(f.test(9));
  EXPECT_FALSE(f.test(8));
  auto c = f.copy();
  f.clear(9);
  EXPECT_FALSE(f.test(9));
  EXPECT_TRUE(c.test(9)) << "a copy has its own bytes";
  EXPECT_EQ(f.count(), 2u);
  EXPECT_FALSE(f.all());
  // Index 17 still falls inside the third byte, so the limit checked is the bit length, not the
  // storage.
  EXPECT_THROW(f.test(17), std::logic_error);
  EXPECT_THROW(f.set(17), std::logic_error);
  EXPECT_THROW(detail::makeBitfield(0).test(0), std::logic_error);

  // newBytes takes the caller's bytes as they are.
  auto shared = std::make_shared<std::vector<uint8_t>>(std::vector<uint8_t>{0x00});
  auto s = detail::bitfieldOver(shared, 8);
  s->set(7);
  EXPECT_EQ((*shared)[0], 0x01);
}

// The word-wise test of "the offer holds a bit we lack" against the bit-by-bit answer, with
// the one differing bit at word and byte edges, past a shorter offer or outside the mask.
TEST(Bitfield, LacksAnyOfAgreesBitByBit) {
  struct Case {
    uint32_t mine, offer;  // lengths
    int mask;              // -1: no mask; else the one index the mask leaves out
    uint32_t missing;      // the one index of the offer not set in mine
  };
  // Index 120 is never a match: with an offer of 100 the offer ends before it, and with 100 bits
  // of our own it lies past our end. Masking out 64 hides the missing bit 64, while masking out
  // its neighbour 65 must not.
  const Case cases[] = {
      {150, 150, -1, 0},   {150, 150, -1, 63}, {150, 150, -1, 64},  {150, 150, -1, 127}, {150, 150, -1, 128},
      {150, 150, -1, 149}, {7, 7, -1, 6},      {64, 64, -1, 63},    {150, 100, -1, 120}, {150, 150, 64, 64},
      {150, 150, 65, 64},  {100, 150, -1, 99}, {100, 150, -1, 120}, {9, 9, 8, 8},
  };
  for (const auto& c : cases) {
    auto mine = detail::makeBitfield(c.mine);
    auto offer = detail::makeBitfield(c.offer);
    for (uint32_t i = 0; i < c.mine; ++i) mine.set(i);
    for (uint32_t i = 0; i < c.offer; ++i) offer.set(i);
    // With lengths {100, 150} and missing 120 there is nothing to clear, so mine stays full.
    if (c.missing < c.mine) mine.clear(c.missing);
    std::optional<detail::Bitfield> mask;
    if (c.mask >= 0) {
      mask = detail::makeBitfield(c.offer);
      for (uint32_t i = 0; i < c.offer; ++i) mask->set(i);
      mask->clear(uint32_t(c.mask));
    }
    bool want = false;
    // Only indexes present in both fields count, so an offer's bits past our own length are not
    // something we lack.
    for (uint32_t i = 0; i < std::min(c.mine, c.offer); ++i)
      want |= !mine.test(i) && offer.test(i) && (!mask || mask->test(i));
    EXPECT_EQ(mine.lacksAnyOf(offer, mask ? &*mask : nullptr), want)
        << c.mine << "/" << c.offer << " mask " << c.mask << " missing " << c.missing;
    EXPECT_EQ(mine.count(), c.mine - (c.missing < c.mine ? 1 : 0));
  }
  auto none = detail::makeBitfield(150);
  EXPECT_FALSE(none.lacksAnyOf(detail::makeBitfield(150)));
  EXPECT_TRUE(none.lacksAnyOf(detail::bitfieldOver(std::vector<uint8_t>(19, 0xFF), 150).value()));
}

TEST(FastSet, KnownSetsAndAddresses) {
  std::array<uint8_t, 20> ih;
  ih.fill(0xAA);
  auto ip = kelvo::IP::v4(80, 4, 4, 200);
  EXPECT_EQ(detail::generateFastSet(7, 1313, ih, ip), (std::vector<uint32_t>{1059, 431, 808, 1217, 287, 376, 1188}));
  // Asking for nine extends the set of seven without changing its first entries or their order.
  EXPECT_EQ(detail::generateFastSet(9, 1313, ih, ip),
            (std::vector<uint32_t>{1059, 431, 808, 1217, 287, 376, 1188, 353, 508}));
  EXPECT_EQ(detail::generateFastSet(7, 1313, ih, kelvo::IP::v4(80, 4, 4, 1)), detail::generateFastSet(7, 1313, ih, ip))
      << "one set per /24";
  EXPECT_EQ(detail::generateFastSet(7, 1313, ih, *kelvo::IP::parse("::ffff:80.4.4.200")), detail::generateFastSet(7, 1313, ih, ip));
  EXPECT_TRUE(detail::generateFastSet(7, 1313, ih, *kelvo::IP::parse("2001:db8::1")).empty());
  // Ten are asked for but only five pieces exist, so generation has to stop early, with no repeats
  // and each index below 5.
  auto few = detail::generateFastSet(10, 5, ih, ip);
  EXPECT_LE(few.size(), 5u);
  EXPECT_FALSE(few.empty());
  std::set<uint32_t> distinct(few.begin(), few.end());
  EXPECT_EQ(distinct.size(), few.size());
  for (auto i : few) EXPECT_LT(i, 5u);
}

}  // namespace
