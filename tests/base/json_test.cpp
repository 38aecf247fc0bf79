/*
 * Exercises the JSON value code from both ends: trees built with Json are compared with exact
 * text, and parsed text is read through findMember, readMember and readEach into typed variables.
 * The writers that skip the tree, JSONObjectText and the append functions, are held to what
 * dumpJSON and formatFloat give, so a change of number or escape format has to reach both. In the
 * read tests a target starts with a marker value, which tells a field left alone from one
 * overwritten.
 */
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/jsonvalue.h"
#include "base/text.h"

using namespace brindel::base;

TEST(JSON, KeepsOrderAndEscapesLikeTheStoredFiles) {
  Json j;
  j["z"] = 1;
  j["a"] = "<b> & \x1b[1m";
  j["bad"] = std::string("x\xffy");
  // Whole doubles print without a fraction, 1e6 as 1000000. The exponent form starts at 1e21 and
  // below 1e-6, with no zero padding: 1e-7, not 1e-07.
  j["f"] = 1e6;
  j["g"] = 0.5;
  j["h"] = 1e21;
  j["i"] = 1e-7;
  j["list"] = Json::array();
  EXPECT_EQ(dumpJSON(j),
            R"({"z":1,"a":"\u003cb\u003e \u0026 \u001b[1m","bad":"x\ufffdy","f":1000000,"g":0.5,"h":1e+21,"i":1e-7,"list":[]})");
  // With false as second argument the HTML characters stay as they are.
  EXPECT_EQ(dumpJSON(Json("<"), false), "\"<\"");
}

TEST(JSON, Indent) {
  Json j;
  j["a"] = Json::array({1, 2});
  j["b"] = Json::object();
  EXPECT_EQ(dumpJSONIndent(j, "", "  "), "{\n  \"a\": [\n    1,\n    2\n  ],\n  \"b\": {}\n}");
}

TEST(JSON, OmitEmpty) {
  Json j = Json::object();
  putOmitEmpty(j, "s", std::string());
  putOmitEmpty(j, "n", 0);
  putOmitEmpty(j, "b", false);
  putOmitEmpty(j, "v", std::vector<int>{});
  putOmitEmpty(j, "kept", std::vector<int>{1});
  putOmitEmpty(j, "t", std::string("x"));
  EXPECT_EQ(dumpJSON(j), R"({"kept":[1],"t":"x"})");
}

// An object written as text is what dumpJSON writes of the same members: escapes, invalid
// UTF-8, integers at both ends, floats in every form, booleans.
TEST(JSON, ObjectTextIsWhatDumpWrites) {
  const std::string texts[] = {"", "plain", "<b> & \"q\" \\ \n\t\x01", std::string("x\xffy\xe2\x80\xa8z"), "été 日本"};
  const double reals[] = {0, -0.0, 7.25, 6.5, 7, 1e6, 1e21, 1e-7, 0.1, -123456.789, 1e300};
  const int64_t ints[] = {0, -1, 2001, INT64_MIN, INT64_MAX};
  for (const auto& t : texts)
    for (double d : reals)
      for (int64_t n : ints) {
        Json j;
        j["s"] = t;
        j["f"] = d;
        j["n"] = n;
        j["b"] = n > 0;
        // The text serves as a member name too, so names go through the same escapes as values. It
        // must differ from s, f, n and b, because a repeated name would overwrite that member in
        // the tree.
        j[t.empty() ? "key" : t] = n;
        std::string out;
        JSONObjectText o(out);
        o.str("s", t).real("f", d).num("n", n).flag("b", n > 0).num(t.empty() ? "key" : t, n);
        o.end();
        EXPECT_EQ(out, dumpJSON(j)) << t << " " << d << " " << n;
      }
  std::string empty;
  JSONObjectText(empty).end();
  EXPECT_EQ(empty, "{}");

  // Nested values and lists written by the caller, empty ones included.
  Json nested = Json::parse(R"({"a":[1,{"b":"<\u2028>"}],"c":null,"d":{}})");
  const std::vector<int> none, some{0, -5, 2147483647};
  // The callback appends one element's text and nothing else; brackets and commas come from list.
  auto integer = [](std::string& text, int v) { appendJSONInt(text, v); };
  std::string out;
  JSONObjectText o(out);
  o.value("v", nested).list("none", none, integer).list("some", some, integer);
  // Each element opens a second writer on the same string and must end it before the outer one
  // goes on.
  o.list("objs", some, [](std::string& text, int v) { JSONObjectText(text).num("v", v).end(); }).flag("z", false);
  o.end();
  Json j;
  j["v"] = nested;
  j["none"] = none;
  j["some"] = some;
  j["objs"] = Json::array();
  for (int v : some) j["objs"].push_back(Json{{"v", v}});
  j["z"] = false;
  EXPECT_EQ(out, dumpJSON(j));
}

// Floats are written in formatFloat's shortest fixed form between 1e-6 and 1e21, whatever
// their magnitude and digits.
TEST(JSON, FloatsInTheirShortestFixedForm) {
  std::mt19937_64 gen(5);
  // Drawing the exponent rather than the value spreads the numbers evenly over the powers of ten;
  // a plain uniform draw would nearly always land close to 1e21.
  std::uniform_real_distribution<double> exponent(-6, 21);
  for (int i = 0; i < 200000; ++i) {
    double v = std::pow(10.0, exponent(gen)) * (gen() % 2 ? -1 : 1);
    // Rounding to three decimals gives short digit strings, and turns magnitudes under 0.0005 into
    // the zeros skipped below.
    if (i % 3 == 0) v = std::round(v * 1000) / 1000;
    // Eighths from 0 to 12499.875 are exact in binary, so their shortest form has at most three
    // decimals.
    if (i % 5 == 0) v = static_cast<double>(static_cast<int64_t>(gen() % 100000)) / 8;
    if (v == 0 || std::fabs(v) < 1e-6 || std::fabs(v) >= 1e21) continue;
    std::string out;
    appendJSONFloat(out, v);
    ASSERT_EQ(out, formatFloat(v, 'f', -1)) << i;
  }
}

TEST(JSON, ParseErrors) {
  EXPECT_TRUE(parseJSON(R"({"a":[1,2]})").has_value());
  auto bad = parseJSON("{\"a\":");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind(), ErrorKind::Invalid);
}

TEST(JSONMembers, ReadIntoFieldsOfTheirType) {
  auto j = parseJSON(R"({"s":"text","b":true,"i":42,"neg":-1,"big":5000000000,"huge":18446744073709551615,
    "whole":3.0,"frac":3.5,"nul":null,"list":["a","b"],"mixed":["a",1],"nums":[1,2.0,3],"o":{"k":1}})");
  ASSERT_TRUE(j);
  // Each case: does the member read into a field of that type, and what the field holds after.
  auto str = [&](const char* k, std::string start = "kept") {
    // The result is dropped on purpose: the returned string already shows whether the field was
    // touched.
    readMember(*j, k, start);
    return start;
  };
  EXPECT_EQ(str("s"), "text");
  for (auto k : {"b", "i", "nul", "absent", "list", "o"}) EXPECT_EQ(str(k), "kept") << k;

  struct IntCase {
    const char* key;
    bool ok;
    int64_t want;
  } ints[] = {
      {"i", true, 42}, {"neg", true, -1}, {"big", true, 5000000000}, {"whole", true, 3},
      {"frac", false, 7}, {"b", false, 7}, {"s", false, 7}, {"nul", false, 7}, {"absent", false, 7},
      {"huge", false, 7},  // past int64: not wrapped round
  };
  for (auto& c : ints) {
    // No readable member holds 7, so finding it afterwards proves that a refused read wrote
    // nothing.
    int64_t v = 7;
    EXPECT_EQ(readMember(*j, c.key, v), c.ok) << c.key;
    EXPECT_EQ(v, c.want) << c.key;
  }
  // Cut to 32 bits, 5000000000 would become 705032704; the read is refused instead.
  int narrow = 7;
  EXPECT_FALSE(readMember(*j, "big", narrow));  // out of an int's range
  EXPECT_EQ(narrow, 7);
  unsigned u = 7;
  EXPECT_FALSE(readMember(*j, "neg", u));
  uint64_t wide = 0;
  EXPECT_TRUE(readMember(*j, "huge", wide));
  EXPECT_EQ(wide, UINT64_MAX);
  double d = 0;
  EXPECT_TRUE(readMember(*j, "frac", d));
  EXPECT_EQ(d, 3.5);
  bool flag = false;
  EXPECT_FALSE(readMember(*j, "i", flag));
  EXPECT_TRUE(readMember(*j, "b", flag) && flag);

  std::vector<std::string> list = {"old"};
  EXPECT_TRUE(readMember(*j, "list", list));
  EXPECT_EQ(list, (std::vector<std::string>{"a", "b"}));
  EXPECT_FALSE(readMember(*j, "mixed", list));  // one element of another type: the whole list stays
  EXPECT_EQ(list, (std::vector<std::string>{"a", "b"}));
  std::vector<std::string> some = {"old"};
  // True here means that the member was a list, not that each element fitted.
  EXPECT_TRUE(readEach(*j, "mixed", some));  // read element by element: the others are left out
  EXPECT_EQ(some, std::vector<std::string>{"a"});
  EXPECT_FALSE(readEach(*j, "s", some));
  EXPECT_EQ(some, std::vector<std::string>{"a"});
  std::vector<int> nums;
  EXPECT_TRUE(readMember(*j, "nums", nums));
  EXPECT_EQ(nums, (std::vector<int>{1, 2, 3}));
  std::optional<int> opt;
  EXPECT_FALSE(readMember(*j, "nul", opt));
  EXPECT_FALSE(opt);
  EXPECT_TRUE(readMember(*j, "i", opt));
  EXPECT_EQ(opt, 42);

  EXPECT_EQ(findMember(Json::array({1}), "0"), nullptr);  // not an object
}

TEST(JSONMembers, NamesWithoutRegardToCase) {
  auto j = parseJSON(R"({"Port":1,"PORT":2,"port":3,"Host":true,"HOST":false})");
  ASSERT_TRUE(j);
  int port = 0;
  EXPECT_TRUE(readMember(*j, "port", port, Names::AnyCase));
  EXPECT_EQ(port, 3);  // the exact name first
  bool host = false;
  EXPECT_TRUE(readMember(*j, "host", host, Names::AnyCase));
  EXPECT_FALSE(host);  // else the last name equal without case
  EXPECT_FALSE(readMember(*j, "host", host));  // exact names only by default
  // No member is spelled pORt, so all three match without case and the last one, 3, is taken.
  EXPECT_EQ(findMember(*j, "pORt", Names::AnyCase)->get<int>(), 3);
}
