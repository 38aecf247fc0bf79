// The client against the fake naming service on both loopback families: a name's whole life
// (claim, addresses, probe, records, a recovery code, a recovery by another key, the name
// given back), the two families of SetAddress, and no secret in any error.
#include <gtest/gtest.h>

#include "base/jsonvalue.h"
#include "connect/identity.h"
#include "connect/naming.h"
#include "support/fakeconnect.h"

namespace brindel::connect {
namespace {

using testsupport::FakeConnect;
using testsupport::Step;

struct Secrets {
  std::vector<std::string> all;
  void expectNoneIn(const std::string& text) const {
    for (auto& s : all)
      if (!s.empty()) { EXPECT_EQ(text.find(s), std::string::npos) << "a secret in: " << text; }
  }
};

TEST(Service, ANamesLife) {
  FakeConnect fake;
  base::Context ctx;
  Secrets secrets;
  std::string key = *makeKey(), pub = *publicKeyOf(key);
  secrets.all.push_back(key);

  auto avail = check(ctx, "homer", pub);
  ASSERT_TRUE(avail) << avail.error().message();
  EXPECT_TRUE(avail->available);
  EXPECT_EQ(avail->fqdn, "homer.on.brindel.app");

  auto claimed = claim(ctx, "homer", key);
  ASSERT_TRUE(claimed) << claimed.error().message();
  secrets.all.push_back(claimed->token);
  EXPECT_EQ(fake.holder("homer")->key, pub);

  // Another install asking for the name is refused with the service's words.
  std::string otherKey = *makeKey();
  auto taken = claim(ctx, "homer", otherKey);
  ASSERT_FALSE(taken);
  ASSERT_TRUE(apiError(taken.error()));
  EXPECT_EQ(apiError(taken.error())->status, 409);
  EXPECT_FALSE(check(ctx, "homer", *publicKeyOf(otherKey))->available);

  Status st;
  ASSERT_TRUE(setAddress(ctx, claimed->token, "2001:db8::1", "203.0.113.1", 7576, pub, &st));
  auto pr = probeFrom(ctx, claimed->token, 7576);
  ASSERT_TRUE(pr);
  ASSERT_TRUE(pr->ipv4);
  EXPECT_EQ(pr->ipv4->address, "127.0.0.1");

  base::Json ch = toJSON(Challenge{"v1"});
  ASSERT_TRUE(call(ctx, general(), "POST", "/v1/mine/challenges", claimed->token, &ch, nullptr));
  EXPECT_EQ(fake.holder("homer")->challenges.size(), 1u);
  ASSERT_TRUE(removeChallenge(ctx, claimed->token, "v1"));
  EXPECT_TRUE(fake.holder("homer")->challenges.empty());

  base::Json answer;
  ASSERT_TRUE(call(ctx, general(), "POST", "/v1/mine/recovery", claimed->token, nullptr, &answer));
  RecoveryCode code;
  fromJSON(answer, code);
  ASSERT_FALSE(code.code.empty());
  secrets.all.push_back(code.code);

  // A wrong code, then the right one from a reinstalled install: the old key is replaced.
  auto wrong = recover(ctx, "homer", "nope", otherKey);
  ASSERT_FALSE(wrong);
  secrets.expectNoneIn(wrong.error().message());
  auto back = recover(ctx, "homer", code.code, otherKey);
  ASSERT_TRUE(back) << back.error().message();
  secrets.all.push_back(back->token);
  EXPECT_EQ(fake.holder("homer")->replaced, std::vector<std::string>{pub});

  // The old token is no longer the name's.
  auto stale = probeFrom(ctx, claimed->token, 7576);
  ASSERT_FALSE(stale);
  EXPECT_EQ(apiError(stale.error())->status, 401);
  secrets.expectNoneIn(stale.error().message());

  // What the shell reads of the name.
  auto res = base::httpGet(apiBase() + "/v1/servers/homer", std::chrono::seconds(10));
  ASSERT_TRUE(res);
  Server srv;
  fromJSON(*base::parseJSON(res->body), srv);
  EXPECT_TRUE(srv.replaces(*publicKeyOf(otherKey), pub));

  // Given back.
  ASSERT_TRUE(call(ctx, general(), "DELETE", "/v1/mine", back->token, nullptr, nullptr));
  EXPECT_FALSE(fake.holder("homer"));

  // Nothing the service saw in a URL, and no error met on the way, holds a secret.
  for (auto& s : fake.svc.log()) secrets.expectNoneIn(s.path + "?" + s.rawQuery);
  fake.svc.stop();
  auto gone = probeFrom(ctx, back->token, 7576);
  ASSERT_FALSE(gone);
  secrets.expectNoneIn(gone.error().message());
}

TEST(Service, SetAddressShowsBothFamilies) {
  FakeConnect fake;
  base::Context ctx;
  std::string key = *makeKey(), pub = *publicKeyOf(key);
  std::string tok = fake.bind("homer", pub);
  const char* kPattern = "PUT /v1/mine/address";

  Status st;
  auto r = setAddress(ctx, tok, "2001:db8::1", "", 7576, pub, &st);
  ASSERT_TRUE(r) << r.error().message();
  auto seen = fake.svc.requests(kPattern);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_TRUE(seen[0].remote.starts_with("127.0.0.1:")) << seen[0].remote;
  EXPECT_TRUE(seen[1].remote.starts_with("[::1]:")) << seen[1].remote;
  EXPECT_EQ(st.ipv6, "::1");  // the second answer
  EXPECT_EQ(st.ipv4, "127.0.0.1");

  fake.svc.clearLog();
  ASSERT_TRUE(setAddress(ctx, tok, "", "", 7576, pub, &st));
  EXPECT_EQ(fake.svc.count(kPattern), 1u);

  // IPv6 refused, IPv4 through: success with what IPv4 recorded.
  fake.svc.script(kPattern, {Step::own(), 500});
  EXPECT_TRUE(setAddress(ctx, tok, "2001:db8::1", "", 7576, pub, &st));
  // IPv4 refused, IPv6 through: success too.
  fake.svc.script(kPattern, {503, Step::own()});
  EXPECT_TRUE(setAddress(ctx, tok, "2001:db8::1", "", 7576, pub, &st));
  // Both refused: the IPv4 error.
  fake.svc.script(kPattern, {Step(testsupport::Answer::json(base::Json{{"error", "v4 refused"}}, 502)), 500});
  auto both = setAddress(ctx, tok, "2001:db8::1", "", 7576, pub, &st);
  ASSERT_FALSE(both);
  EXPECT_EQ(both.error().message(), "v4 refused");
}

}  // namespace
}  // namespace brindel::connect
