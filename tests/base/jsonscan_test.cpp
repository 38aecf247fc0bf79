#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/jsonscan.h"
#include "base/jsonvalue.h"

using namespace brindel::base;

namespace {

bool scans(std::string_view text) {
  JSONScan s(text);
  return s.skip() && s.end();
}

}  // namespace

// The scan takes the texts the tree parser takes, and no other.
TEST(JSONScan, AcceptsWhatTheParserAccepts) {
  const std::vector<std::string> texts = {
      "", " ", "{", "}", "[", "[]", "{}", " {} ", "[1,]", "[,1]", "{\"a\":1,}", "{,}", "{\"a\"}", "{\"a\":}", "{1:2}",
      "[1 2]", "{\"a\":1 \"b\":2}", "nul", "null", "true", "tru", "false", "falsey", "0", "-0", "01", "-", "1.", ".5",
      "1.5e", "1e+5", "1E-5", "-12.5e3", "18446744073709551616", "-9223372036854775809", "\"a", "\"a\"", "\"\\x\"",
      "\"\\u12\"", "\"\\u00e9\"", "\"\\ud83d\\ude00\"", "\"\\ud83d\"", "\"\\ude00\"", "\"\\ud83dx\"", "\"tab\there\"",
      "\"\x7f\"", "\"caf\xc3\xa9\"", "\"\xc3\"", "\"\xc0\xaf\"", "\"\xed\xa0\x80\"", "\"\xf4\x90\x80\x80\"",
      "\"\xe2\x82\xac\"", "\"\xf0\x9f\x98\x80\"", "{\"a\":[1,{\"b\":null}],\"c\":\"d\"}", "[1] x", "[1]\n\t\r ",
      "{\"a\":1}{", "[[[[[[]]]]]]", "1e400", "-1e400", "{\"a\":926337203685e775808}", "[1e308]", "[\"\\/\\b\\f\\n\\r\\t\\\"\\\\\"]"};
  for (const auto& t : texts) EXPECT_EQ(scans(t), parseJSON(t).has_value()) << t;
}

TEST(JSONScan, ReadsValuesAsTheParserDoes) {
  const std::string text =
      R"({"s":"A \u003cb\u003e \ud83d\ude00 caf\u00e9\n","big":18446744073709551615,"neg":-0,"f":2.5e-3,"i":-42,"t":true,"n":null,"l":[1,"x"]})";
  auto tree = parseJSON(text);
  ASSERT_TRUE(tree);
  JSONScan s(text);
  ASSERT_TRUE(s.object());
  std::string_view k;
  std::vector<std::string> keys;
  while (s.member(k)) {
    const std::string key(k);
    keys.push_back(key);
    const Json& want = (*tree)[key];
    if (key == "s") {
      std::string v;
      ASSERT_TRUE(s.string(v));
      EXPECT_EQ(v, want.get<std::string>());
    } else if (key == "big" || key == "f") {
      double v = 0;
      ASSERT_TRUE(s.number(v));
      EXPECT_EQ(v, want.get<double>()) << key;
    } else if (key == "neg" || key == "i") {
      int64_t v = 1;
      ASSERT_TRUE(s.integer(v));
      EXPECT_EQ(v, want.get<int64_t>()) << key;
    } else if (key == "t") {
      bool v = false;
      ASSERT_TRUE(s.boolean(v));
      EXPECT_TRUE(v);
    } else if (key == "n") {
      EXPECT_EQ(s.peek(), JSONScan::Kind::Null);
      ASSERT_TRUE(s.null());
    } else {
      ASSERT_TRUE(s.skip());
    }
  }
  EXPECT_TRUE(s.end());
  EXPECT_EQ(keys.size(), tree->size());
}

TEST(JSONScan, AFailureStopsEveryLaterRead) {
  // An integer read of a float, then of a number beyond int64: each fails and stays failed.
  for (std::string_view text : {"[1.5, 2]", "[9223372036854775808, 2]", "[\"x\", 2]"}) {
    JSONScan s(text);
    int64_t v = 0;
    ASSERT_TRUE(s.array());
    ASSERT_TRUE(s.element());
    EXPECT_FALSE(s.integer(v)) << text;
    EXPECT_FALSE(s.ok());
    EXPECT_FALSE(s.element());
    EXPECT_FALSE(s.skip());
    EXPECT_FALSE(s.end());
  }
  // A byte order mark, which the tree parser passes over, and a number it reads as 0 are not
  // taken.
  for (std::string_view text : {"\xEF\xBB\xBF{}", "1e-400"}) {
    EXPECT_TRUE(parseJSON(text)) << text;
    EXPECT_FALSE(scans(text)) << text;
  }
}

// Strings are passed many bytes at a time up to the first byte that is not plain ASCII: each
// kind of such byte, at every place of a long run (across the steps' edges, near the text's end
// and far from it), is taken or refused as the tree parser does, and read as it reads it.
TEST(JSONScan, EveryStopAtEveryPlaceOfALongString) {
  const std::string stops[] = {"\\n",         "\\u00e9",  "\\\"",          "\x01",         "\x1f",     "\x7f",
                               "\xc3\xa9",    "\xe2\x82\xac", "\xf0\x9f\x98\x80", "\xc3",    "\xc0\xaf", "\xed\xa0\x80",
                               "\xf4\x90\x80\x80", "\"",  "\\",           "\xff"};
  const std::string run(40, 'a');
  size_t taken = 0, compared = 0;
  for (const std::string& stop : stops) {
    for (size_t at = 0; at <= run.size(); ++at) {
      for (const char* close : {"\"]", "\"]                                ", ""}) {
        const std::string text = "[\"" + run.substr(0, at) + stop + run.substr(at) + close;
        const auto tree = parseJSON(text);
        EXPECT_EQ(scans(text), tree.has_value()) << text;
        ++compared;
        if (!tree) continue;
        JSONScan s(text);
        std::string v;
        ASSERT_TRUE(s.array() && s.element() && s.string(v)) << text;
        EXPECT_EQ(v, (*tree)[0].get<std::string>()) << text;
        ++taken;
      }
    }
  }
  EXPECT_GT(taken, compared / 4);
}
