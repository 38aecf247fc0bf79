/*
 * Checks the bencode encoder and decoder against literal byte strings: a round trip, a table of
 * refused inputs, and decoding a value that has other bytes after it.
 */
#include <gtest/gtest.h>

#include "kelvo/bencode.h"

namespace {

using namespace kelvo;

TEST(Bencode, RoundTripsCanonicalForms) {
  BencodeDict d;
  d["peers"] = BencodeValue(std::string("\x7f\0\0\x01\x1a\xe1", 6));
  d["interval"] = BencodeValue(int64_t(1800));
  d["a"] = BencodeValue(BencodeList{BencodeValue(-3), BencodeValue("x"), BencodeValue(BencodeDict{})});
  BencodeValue v(d);
  std::string enc = encodeBencode(v);
  // Keys come out sorted although peers was set first. The closing e is added apart because \xe1e
  // would be read as one hex escape; 46 counts the bytes before it, NULs included.
  EXPECT_EQ(enc, std::string("d1:ali-3e1:xdee8:intervali1800e5:peers6:\x7f\0\0\x01\x1a\xe1", 46) + "e");
  auto back = decodeBencode(enc);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, v);
  EXPECT_EQ(back->get("interval")->asInt(), 1800);
  EXPECT_EQ(back->get("missing"), nullptr);
}

TEST(Bencode, RefusesMalformedInput) {
  const char* bad[] = {"",      "i",      "ie",     "i-0e",   "i03e", "i1x2e", "3:ab", "01:a",
                       "l",     "d1:a",   "di1ei2ee", "x",    "i1ei2e", "-1:a", "d1:ae",
                       "i99999999999999999999e"};
  for (auto b : bad) EXPECT_FALSE(decodeBencode(b)) << b;
  // Nesting is bounded.
  EXPECT_FALSE(decodeBencode(std::string(100, 'l') + std::string(100, 'e')));
  EXPECT_TRUE(decodeBencode(std::string(10, 'l') + std::string(10, 'e')));
}

TEST(Bencode, PrefixAndRawValues) {
  size_t n = 0;
  auto v = decodeBencodePrefix("d1:xi1eeTRAILING", n);
  ASSERT_TRUE(v);
  // d1:xi1ee is 8 bytes, so n stops where TRAILING begins.
  EXPECT_EQ(n, 8u);
  auto raw = rawBencodeValue("l1:ai2eeXYZ");
  ASSERT_TRUE(raw);
  EXPECT_EQ(*raw, "l1:ai2ee");
  EXPECT_FALSE(rawBencodeValue("l1:a"));
}

}  // namespace
