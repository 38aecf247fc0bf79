#include <gtest/gtest.h>

#include "base/json.h"

using namespace brindel::base;

TEST(JSON, KeepsOrderAndEscapesLikeTheStoredFiles) {
  Json j;
  j["z"] = 1;
  j["a"] = "<b> & \x1b[1m";
  j["bad"] = std::string("x\xffy");
  j["f"] = 1e6;
  j["g"] = 0.5;
  j["h"] = 1e21;
  j["i"] = 1e-7;
  j["list"] = Json::array();
  EXPECT_EQ(dumpJSON(j),
            R"({"z":1,"a":"\u003cb\u003e \u0026 \u001b[1m","bad":"x\ufffdy","f":1000000,"g":0.5,"h":1e+21,"i":1e-7,"list":[]})");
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

TEST(JSON, ParseErrors) {
  EXPECT_TRUE(parseJSON(R"({"a":[1,2]})").has_value());
  auto bad = parseJSON("{\"a\":");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind(), ErrorKind::Invalid);
}
