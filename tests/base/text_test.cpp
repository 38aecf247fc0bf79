/*
 * Compares the text helpers with fixed tables of inputs and exact results: durations, quoting,
 * numbers, UTF-8, splitting and trimming, clock times and shortening. Durations are checked both
 * ways: one table fixes the written form, a second the read one, and a loop then feeds written
 * values back to the reader. Error messages are compared word for word, so a change of wording in
 * the parser has to be made here too. Table loops print the input or the wanted text, which tells
 * a reader which row failed.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "base/shorttext.h"
#include "base/text.h"

using namespace brindel::base;
using namespace std::chrono_literals;

// Below one second a single unit is chosen, so 1100ns is 1.1µs; from a minute on the smaller units
// are written even at zero, as in 1h0m0s. The int64 minimum has no positive counterpart, so
// negating it in signed arithmetic would overflow.
TEST(Text, GoDuration) {
  struct Case {
    Duration d;
    const char* want;
  } cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {1100ns, "1.1µs"},
      {2200us, "2.2ms"},
      {1500ms, "1.5s"},
      {3s, "3s"},
      {60s, "1m0s"},
      {3600s, "1h0m0s"},
      {1h + 2min + 3500ms, "1h2m3.5s"},
      {-90s, "-1m30s"},
      {Duration(std::numeric_limits<int64_t>::min()), "-2562047h47m16.854775808s"},
  };
  for (auto& c : cases) EXPECT_EQ(goDuration(c.d), c.want) << c.want;
}

// Units add up in whatever order they come, so 1h1h is 2h. The range is not symmetric:
// 9223372036854775808 ns is refused as a positive value but accepted with a minus sign.
TEST(Text, ParseGoDuration) {
  struct Case {
    const char* in;
    Duration want;
  } cases[] = {
      {"0", 0ns},
      {"-0", 0ns},
      {"0s", 0ns},
      {"150ms", 150ms},
      {"1h2m3.5s", 1h + 2min + 3500ms},
      {"+4m0s", 4min},
      {"-1.5h", -90min},
      {"1.0000000004s", 1s},  // fractions past the nanosecond are dropped
      {".5s", 500ms},
      {"5.s", 5s},
      {"2us", 2us},
      {"3\u00b5s", 3us},
      {"3\u03bcs", 3us},
      {"1h1h", 2h},
      {"9223372036854775807ns", Duration(std::numeric_limits<int64_t>::max())},
      {"-2562047h47m16.854775808s", Duration(std::numeric_limits<int64_t>::min())},
  };
  for (auto& c : cases) {
    auto d = parseGoDuration(c.in);
    ASSERT_TRUE(d) << c.in << ": " << d.error().message();
    EXPECT_EQ(*d, c.want) << c.in;
  }
  for (Duration d : std::vector<Duration>{1ns, 1100ns, 90min, -90s, 1h + 2min + 3500ms,
                                           Duration(std::numeric_limits<int64_t>::min())}) {
    EXPECT_EQ(parseGoDuration(goDuration(d)), d) << goDuration(d);
  }
  struct Bad {
    const char* in;
    const char* error;
  } bad[] = {
      {"", "time: invalid duration \"\""},
      {"-", "time: invalid duration \"-\""},
      {"s", "time: invalid duration \"s\""},
      {".s", "time: invalid duration \".s\""},
      {"5", "time: missing unit in duration \"5\""},
      {"1d", "time: unknown unit \"d\" in duration \"1d\""},
      {"1 s", "time: unknown unit \" s\" in duration \"1 s\""},
      {"9223372036854775808ns", "time: invalid duration \"9223372036854775808ns\""},
      {"3000000h", "time: invalid duration \"3000000h\""},
  };
  // The unit is the text after the number, blanks included, hence " s" in one message. 3000000h is
  // 1.08e19 ns, past the int64 limit of about 9.22e18, and must be refused rather than wrap round.
  for (auto& b : bad) {
    auto d = parseGoDuration(b.in);
    ASSERT_FALSE(d) << b.in;
    EXPECT_EQ(d.error().message(), b.error) << b.in;
  }
}

TEST(Text, Quote) {
  struct Case {
    std::string in;
    const char* want;
  } cases[] = {
      {"plain", "\"plain\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"tab\tnl\n", "\"tab\\tnl\\n\""},
      {std::string("\x01\x7f", 2), "\"\\x01\\x7f\""},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"bad\xff", "\"bad\\xff\""},
      {"nbsp\xc2\xa0", "\"nbsp\\u00a0\""},
      {"\xe2\x80\xa8", "\"\\u2028\""},
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
  };
  for (auto& c : cases) EXPECT_EQ(quote(c.in), c.want) << c.in;
}

// A precision of -1 asks for the fewest digits that read back as the same number, hence the 17
// digits of 0.1 + 0.2.
TEST(Text, Floats) {
  EXPECT_EQ(floatG(1e6), "1e+06");
  EXPECT_EQ(floatG(123456), "123456");
  EXPECT_EQ(floatG(0.0001), "0.0001");
  EXPECT_EQ(floatG(0.00001), "1e-05");
  EXPECT_EQ(floatG(1.5), "1.5");
  EXPECT_EQ(floatV(1e6), "1e+06");
  EXPECT_EQ(floatV(1e20), "1e+20");
  EXPECT_EQ(floatV(123456789), "1.23456789e+08");
  EXPECT_EQ(floatV(0.1 + 0.2), "0.30000000000000004");
  EXPECT_EQ(formatFloat(2.5, 'f', 1), "2.5");
  EXPECT_EQ(formatFloat(1e6, 'f', -1), "1000000");
  EXPECT_EQ(formatFloat(0, 'g', -1), "0");
}

TEST(Text, UTF8) {
  EXPECT_TRUE(isValidUTF8("caf\xc3\xa9 \xef\xbf\xbd"));
  EXPECT_FALSE(isValidUTF8("a\xc3"));
  EXPECT_FALSE(isValidUTF8("\xed\xa0\x80"));  // a surrogate
  EXPECT_EQ(validUTF8("a\xffz"), "a\xef\xbf\xbdz");
  EXPECT_EQ(runeCount("h\xc3\xa9llo"), 5u);
}

TEST(Text, Strings) {
  EXPECT_EQ(trimSpace("  a b \n"), "a b");
  EXPECT_EQ(split("a,,b", ","), (std::vector<std::string>{"a", "", "b"}));
  EXPECT_EQ(fields(" \ta  b\n\vc\f\r"), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(fields("\t \n"), std::vector<std::string>{});
  EXPECT_EQ(fields("caf\xc3\xa9 bar"), (std::vector<std::string>{"caf\xc3\xa9", "bar"}));
  EXPECT_EQ(join({"a", "b"}, "-"), "a-b");
  EXPECT_TRUE(containsFold("Hello World", "WORLD"));
  EXPECT_FALSE(containsFold("Hello", "xyz"));
}

// Fractions of a second are cut off, not rounded, and hours run past a day: 90061 s is 25 h, 1 min
// and 1 s.
TEST(Text, ClockAndShorten) {
  const std::pair<double, const char*> clocks[] = {
      {3725.9, "1:02:05"}, {59.99, "0:00:59"}, {0, "0:00:00"}, {-4, "0:00:00"}, {std::nan(""), "0:00:00"}, {90061, "25:01:01"}};
  for (const auto& [s, want] : clocks) EXPECT_EQ(clockOf(s), want) << s;

  EXPECT_EQ(shorten("abcdefghij", 4), "ab […] ij");
  EXPECT_EQ(shorten("  abcd  ", 8), "abcd");  // within n: only trimmed
  EXPECT_EQ(shorten("abcde", 5), "abcde");
  // Halves count code points, so a cut never falls inside a character.
  EXPECT_EQ(shorten("\xc3\xa9\xc3\xa9\xc3\xa9xyz\xc3\xa8\xc3\xa8", 4), "\xc3\xa9\xc3\xa9 […] \xc3\xa8\xc3\xa8");
  // An odd limit is halved downwards: 3 / 2 keeps one character at each end.
  EXPECT_EQ(shorten("abcdef", 3), "a […] f");
}
