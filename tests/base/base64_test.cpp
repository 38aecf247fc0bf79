// Base64 without padding: every byte string has one text, and decoding refuses the rest.
#include <gtest/gtest.h>

#include "base/base64.h"
#include "base/text.h"

using namespace brindel;

namespace {

TEST(Base64, RoundTripsEveryTailLength) {
  std::string bytes;
  for (int i = 0; i < 40; ++i) {
    std::string back;
    for (bool url : {false, true}) {
      ASSERT_TRUE(base::unbase64Raw(base::base64Raw(bytes, url), url, back)) << i;
      EXPECT_EQ(back, bytes);
    }
    bytes += static_cast<char>(i * 37 + 200);
  }
}

TEST(Base64, PaddedToFour) {
  for (auto [bytes, text] : {std::pair{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"\xff\xfe", "//4="}})
    EXPECT_EQ(base::base64Padded(bytes), text) << text;
}

TEST(Base64, DecodingIsStrict) {
  struct C {
    const char* text;
    bool url;
    bool ok;
  } cases[] = {
      {"Zm9v", true, true},     // "foo"
      {"Zm8", true, true},      // "fo": the last character's low 2 bits are zero
      {"Zm9", true, false},     // same bytes but the unused bits set
      {"Zg", true, true},       // "f"
      {"Zh", true, false},      // unused 4 bits not zero
      {"Zg==", true, false},    // padding
      {"Zm9v\n", true, false},  // white space
      {"Zm 9v", true, false},
      {"a+b/", true, false},    // the standard alphabet under the URL one
      {"a-b_", false, false},   // and the other way
      {"a-b_", true, true},
      {"Zm9vY", true, false},   // 4k+1 characters
      {"", true, true},
  };
  for (const auto& c : cases) {
    std::string out;
    EXPECT_EQ(base::unbase64Raw(c.text, c.url, out), c.ok) << c.text;
  }
}

TEST(CutUTF8, CutsOnCharacterBoundariesAndMends) {
  struct C {
    std::string in;
    size_t n;
    std::string want;
  } cases[] = {
      {"abc", 5, "abc"},
      {"abcdef", 3, "abc"},
      {"ab\xC3\xA9", 3, "ab"},               // "é" would be cut in two
      {"ab\xC3\xA9", 4, "ab\xC3\xA9"},
      {"a\xE2\x82\xAC", 3, "a"},             // "€" cut after its second byte
      {"a\xF0\x9F\x98\x80z", 4, "a"},        // a 4-byte character
      {"a\xFFz", 2, "a"},                    // the stray byte is mended to U+FFFD first
      {"a\xFFz", 5, "a\xEF\xBF\xBDz"},
  };
  for (const auto& c : cases) {
    std::string got = base::cutUTF8(c.in, c.n);
    EXPECT_EQ(got, c.want) << c.in << " " << c.n;
    EXPECT_TRUE(base::isValidUTF8(got));
    EXPECT_LE(got.size(), c.n);
  }
}

}  // namespace
