// The public identity and probe endpoints on the real server, and the install key they sign
// with.
#include <gtest/gtest.h>

#include <thread>

#include "base/jsonvalue.h"
#include "connect/identity.h"
#include "db/settings.h"
#include "server/core/app.h"
#include "server/core/runtime.h"
#include "server/remote/detail/connect.h"
#include "e2e.h"

namespace brindel::server {
namespace {

using brindel::testing::mk;

// Checks over HTTP that a server holding no name answers 404, that one holding a name signs the
// caller's nonce, and that a client can tell this install from another by its key. The name is
// written straight into the "connect" setting, so the tests that skip this step depend on the
// record being absent. Replies are compared as raw text and against the key functions called on
// the same app. The last test needs no server and covers the form of the settings alone.
class ConnectEndpoints : public brindel::testing::ServerE2E {
 protected:
  void hold(const std::string& name) {
    // ASSERT_TRUE returns only from this helper: a failed write marks the test as failed, but the
    // caller goes on.
    ASSERT_TRUE(db::setSetting(*app_->db, "connect", base::Json{{"name", name}, {"token", "t"}, {"port", 7576}}));
  }
  http::testkit::Reply identity(const std::string& nonce) {
    // Escaped so that a + in the nonce arrives as itself; sent raw in a query, it could be read as
    // a space.
    return call(mk("GET", "/api/connect/identity?n=" + base::escapeQuery(nonce)));
  }
};

TEST_F(ConnectEndpoints, WithoutANameNothingAnswers) {
  auto p = call(mk("GET", "/api/connect/probe"));
  EXPECT_EQ(p.status, 404);
  EXPECT_EQ(p.body, "{}");
  EXPECT_EQ(p.header("cache-control"), "no-store");
  EXPECT_EQ(p.header("access-control-allow-origin"), "");
  // A good nonce, a short one and an empty one get the same 404, so the missing name is reported
  // ahead of a malformed nonce, which gives 400 once a name is held.
  for (std::string n : {"AAAAAAAAAAAAAAAA", "abc", ""}) {
    auto r = identity(n);
    EXPECT_EQ(r.status, 404) << n;
    EXPECT_EQ(r.body, "404 page not found\n");
    EXPECT_EQ(r.header("access-control-allow-origin"), "*");
    EXPECT_EQ(r.header("cache-control"), "no-store");
  }
  auto k = connect::ask(base::Context(), connect::defaultFetch(), base_, "homer.on.brindel.app", "");
  ASSERT_FALSE(k);
  // A server that does not answer as an install ends in the same error as one with the wrong key.
  EXPECT_TRUE(k.error().is(connect::errOther()));
}

TEST_F(ConnectEndpoints, ProbeNamesTheFQDN) {
  hold("homer");
  auto p = call(mk("GET", "/api/connect/probe"));
  EXPECT_EQ(p.status, 200);
  EXPECT_EQ(p.body, R"({"name":"homer.on.brindel.app"})");
  EXPECT_EQ(p.header("content-type"), "application/json");
  EXPECT_EQ(p.header("cache-control"), "no-store");
  // Without this header a browser page of another origin cannot read the probe's reply; the
  // identity replies carry it.
  EXPECT_EQ(p.header("access-control-allow-origin"), "");
}

TEST_F(ConnectEndpoints, NonceForms) {
  hold("homer");
  // Both ends of the length range are inclusive: 16 and 64 pass, 15 and 65 fail. The nonces with
  // +, / or = are 17 characters long, so it is the character that fails them and not the length.
  struct Case {
    std::string nonce;
    int want;
  } cases[] = {
      {std::string(15, 'A'), 400},        {std::string(16, 'A'), 200}, {std::string(64, 'z'), 200},
      {std::string(65, 'A'), 400},        {"abc", 400},                {"", 400},
      {"AAAAAAAA+AAAAAAAA", 400},         {"AAAAAAAA/AAAAAAAA", 400},  {"AAAAAAAAAAAAAAAA=", 400},
      {"azAZ09_-azAZ09_-", 200},
  };
  for (auto& c : cases) {
    auto r = identity(c.nonce);
    EXPECT_EQ(r.status, c.want) << c.nonce;
    EXPECT_EQ(r.header("access-control-allow-origin"), "*") << c.nonce;
    EXPECT_EQ(r.header("cache-control"), "no-store") << c.nonce;
    if (c.want == 400) {
      EXPECT_EQ(r.body, "a nonce of 16 to 64 characters (A-Z, a-z, 0-9, _ and -)\n");
      EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
    } else {
      EXPECT_EQ(r.header("content-type"), "application/json");
      // The identity body ends in a newline, while the probe's is compared without one.
      EXPECT_TRUE(r.body.ends_with("}\n"));
    }
  }
}

TEST_F(ConnectEndpoints, TheAnswerProvesTheInstall) {
  hold("Homer");  // a name stored in another case still answers in lower case
  auto a = identity("AAAAAAAAAAAAAAAA"), b = identity("BBBBBBBBBBBBBBBB");
  ASSERT_EQ(a.status, 200);
  auto ja = *base::parseJSON(a.body), jb = *base::parseJSON(b.body);
  EXPECT_EQ(ja["name"], "homer.on.brindel.app");
  EXPECT_EQ(ja["name"], jb["name"]);
  EXPECT_EQ(ja["key"], jb["key"]);
  // Only the nonce differs between the two requests, so the signature has to depend on it while
  // name and key stay the same.
  EXPECT_NE(ja["sig"], jb["sig"]);
  EXPECT_EQ(ja["sig"].get<std::string>().size(), 86u);
  auto pub = identityKey(*app_);
  ASSERT_TRUE(pub);
  EXPECT_EQ(ja["key"], *pub);
  // The private key stays inside.
  auto priv = installKey(*app_);
  ASSERT_TRUE(priv);
  EXPECT_EQ(a.body.find(*priv), std::string::npos);
  // The key was decoded once for every answer, into the App's runtime.
  EXPECT_EQ(app_->cfg.runtime->keys->size(), 1u);

  auto ok = connect::ask(base::Context(), connect::defaultFetch(), base_ + "/", "homer.on.brindel.app", *pub);
  ASSERT_TRUE(ok) << ok.error().message();
  // The address and the name are right here; only the expected key, taken from a newly made pair,
  // differs, and that alone must fail the check.
  auto other = connect::ask(base::Context(), connect::defaultFetch(), base_, "homer.on.brindel.app",
                            *connect::publicKeyOf(*connect::makeKey()));
  ASSERT_FALSE(other);
  EXPECT_TRUE(other.error().is(connect::errOther()));
}

TEST_F(ConnectEndpoints, OneKeyAndNeverReplaced) {
  std::vector<std::string> keys(8);
  std::vector<std::thread> ts;
  // The vector has its full size before the threads start, so each one writes its own element and
  // no reference moves. A failure becomes an empty string, which the comparisons below catch.
  for (auto& k : keys) ts.emplace_back([&] { k = installKey(*app_).value_or(""); });
  for (auto& t : ts) t.join();
  ASSERT_FALSE(keys[0].empty());
  for (auto& k : keys) EXPECT_EQ(k, keys[0]);
  restart();
  auto again = installKey(*app_);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, keys[0]);
}

TEST(ConnectSettings, Form) {
  ConnectSettings c{"homer", "t", 443, false, ""};
  // Members still at false or empty, chosen and code, are left out of the JSON.
  EXPECT_EQ(base::dumpJSON(toJSON(c)), R"({"name":"homer","token":"t","port":443})");
  EXPECT_EQ(c.fqdn(), "homer.on.brindel.app");
  EXPECT_EQ(c.url(), "https://homer.on.brindel.app");
  c.chosen = true;
  c.code = "C";
  c.port = 7576;
  EXPECT_EQ(base::dumpJSON(toJSON(c)), R"({"name":"homer","token":"t","port":7576,"chosen":true,"code":"C"})");
  EXPECT_EQ(c.url(), "https://homer.on.brindel.app:7576");
}

}  // namespace
}  // namespace brindel::server
