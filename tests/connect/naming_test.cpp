// The naming-service client: names, labels, addresses, and the request routine against a
// fake service on loopback.
#include "connect/naming.h"

#include <gtest/gtest.h>

#include "base/jsonvalue.h"
#include "connect/identity.h"
#include "support/envvar.h"
#include "support/fakeservice.h"

namespace brindel::connect {
namespace {

using testsupport::Answer;
using testsupport::EnvVar;
using testsupport::FakeService;
using testsupport::Seen;

// Turns the result into plain text, with an empty string for an accepted name, so that one "want"
// column can hold both outcomes.
std::string why(std::string_view name) {
  auto r = validName(name);
  return r ? "" : r.error().message();
}

// Several inputs break more than one rule, and the expected message fixes which check comes first.
// The padded IPv6 label has eight groups of four digits and seven hyphens, 39 characters, so it
// fails on length before its meaning counts. "192-168-1-20" fits every spelling rule and is
// refused because it reads as an IPv4 label. "mybrindelbox" shows that "brindel" is refused inside
// a longer name too.
TEST(ValidName, RulesInTheirOrder) {
  struct Case {
    std::string name, want;
  } cases[] = {
      {"ab", "at least 3 characters"},
      {std::string(33, 'a'), "32 characters at most"},
      {std::string(32, 'a'), ""},
      {"-home", "no hyphen at either end"},
      {"home-", "no hyphen at either end"},
      {"my--home", "no two hyphens in a row"},
      {"mybrindelbox", "reserved"},
      {"brindel", "reserved"},
      {"Homer", "letters (a-z), digits and hyphens only"},
      {"ho_me", "letters (a-z), digits and hyphens only"},
      {"home.lan", "letters (a-z), digits and hyphens only"},
      {"192-168-1-20", "reserved"},
      {"192-168-001-020", ""},  // a leading zero is no strict IPv4 address
      // An IPv6 label is longer than any name.
      {"2001-0db8-0000-0000-0000-0000-0000-0001", "32 characters at most"},
      {"my-home", ""},
      {"homer", ""},
      // Names the shell's list reserved that the service does not.
      {"dns", ""},
      {"_acme-challenge", "reserved"},  // reserved before its "_" is looked at
  };
  for (auto& c : cases) EXPECT_EQ(why(c.name), c.want) << c.name;
}

// Each entry must be refused by validName itself, whatever the reason given. "ns" and "mx" are the
// two entries too short to reach the reserved check.
TEST(ValidName, EveryReservedNameRefused) {
  const char* all[] = {
      "api", "www", "ns", "ns1", "ns2", "ns3", "mail", "smtp", "imap", "mx", "admin", "root", "connect", "brindel",
      "status", "support", "help", "app", "login", "account", "billing", "static", "cdn", "dev", "test", "staging",
      "localhost", "_acme-challenge", "docs", "doc", "blog", "news", "download", "downloads", "get", "shop",
      "store", "pay", "billing-portal", "ftp", "webmail", "smtp-relay", "pop", "pop3", "autoconfig",
      "autodiscover", "relay", "assets", "media", "forum", "community", "security", "abuse", "postmaster",
      "hostmaster", "official", "verify", "secure", "signin", "password", "beta", "privacy", "terms", "legal",
      "plex", "jellyfin", "emby", "kodi", "infuse", "netflix", "disney", "disneyplus", "primevideo", "prime",
      "amazon", "apple", "appletv", "icloud", "google", "gmail", "youtube", "microsoft", "outlook", "hbo",
      "hbomax", "max", "hulu", "paramount", "peacock", "crunchyroll", "canal", "canalplus", "mycanal", "molotov",
      "spotify", "deezer", "twitch", "steam", "facebook", "instagram", "whatsapp", "tiktok", "paypal", "stripe",
      "synology", "qnap", "asustor", "unraid", "truenas", "freebox", "livebox", "bbox", "orange", "sfr",
      "bouygues", "free", "sonarr", "radarr", "overseerr", "jellyseerr"};
  // Counts this local list alone, so adding or dropping an entry means changing the number with
  // it.
  EXPECT_EQ(std::size(all), 120u);
  for (auto n : all) {
    std::string w = why(n);
    // Two-letter names fail on their length first.
    if (std::string_view(n).size() < 3) EXPECT_EQ(w, "at least 3 characters") << n;
    else EXPECT_EQ(w, "reserved") << n;
  }
}

// An IPv4 label is the dotted form with hyphens and no padding, while an IPv6 label writes out all
// eight groups with four digits each. The IPv4-mapped "::ffff:" form must give the plain IPv4
// label.
TEST(IPLabel, BothWaysAndRefusals) {
  struct Case {
    std::string address, label;
  } cases[] = {
      {"192.168.1.20", "192-168-1-20"},
      {"::ffff:192.168.1.20", "192-168-1-20"},
      {"2001:db8::1", "2001-0db8-0000-0000-0000-0000-0000-0001"},
      {"fe80::abcd", "fe80-0000-0000-0000-0000-0000-0000-abcd"},
  };
  for (auto& c : cases) {
    auto ip = base::parseIP(c.address);
    ASSERT_TRUE(ip) << c.address;
    EXPECT_EQ(ipLabel(*ip), c.label);
    auto back = parseIPLabel(c.label);
    ASSERT_TRUE(back) << c.label;
    // Compares the parsed bytes and not the text, since several spellings name one address. For
    // the mapped row this also needs parseIP to give the same bytes as the plain IPv4 label does.
    EXPECT_EQ(back->bytes, ip->bytes);
  }
  for (const char* bad : {"192-168-001-020", "192-168-1", "256-1-1-1", "1-2-3-4-5", "a-b-c-d",
                          "0000-0000-0000-0000-0000-ffff-c0a8-0114", "2001-db8-0-0-0-0-0-1",
                          "2001-0db8-0000-0000-0000-0000-0000-000g", "", "homer"}) {
    auto r = parseIPLabel(bad);
    EXPECT_FALSE(r) << bad;
    // The error may be read only when parsing failed. The check above does not stop the test, so
    // the remaining labels are still tried after a wrong acceptance.
    if (!r) {
      EXPECT_EQ(r.error().message(), "not an address") << bad;
    }
  }
}

// 443 is the https default, so leaving it out gives the same destination. Another port must be
// written or a browser would go to 443.
TEST(URL, PortShownUnless443) {
  EXPECT_EQ(url("homer", 443), "https://homer.on.brindel.app");
  EXPECT_EQ(url("homer", 7576), "https://homer.on.brindel.app:7576");
  EXPECT_EQ(fqdn("homer"), "homer.on.brindel.app");
}

TEST(APIBase, OneTrailingSlashRemoved) {
  {
    // A variable that is set but empty counts as not set and gives the built-in address. Each
    // value has its own block, so one EnvVar is destroyed before the next is made.
    EnvVar v("BRINDEL_CONNECT_API", "");
    EXPECT_EQ(apiBase(), std::string(kDefaultAPI));
  }
  {
    EnvVar v("BRINDEL_CONNECT_API", "http://127.0.0.1:9/");
    EXPECT_EQ(apiBase(), "http://127.0.0.1:9");
  }
  {
    // Two trailing slashes leave one, which shows that the trimming does not loop.
    EnvVar v("BRINDEL_CONNECT_API", "http://127.0.0.1:9//");
    EXPECT_EQ(apiBase(), "http://127.0.0.1:9/");
  }
}

// Compares the dumped text, so the order of the members matters as well as which of them are left
// out. Empty strings, zero numbers and false flags are omitted, which makes a default Address
// "{}".
TEST(Records, OmittedMembersAndOrder) {
  EXPECT_EQ(base::dumpJSON(toJSON(Address{})), "{}");
  EXPECT_EQ(base::dumpJSON(toJSON(Address{"2001:db8::1", "", 7576, "K"})),
            R"({"ipv6":"2001:db8::1","port":7576,"key":"K"})");
  EXPECT_EQ(base::dumpJSON(toJSON(Status{"a", "a.on.brindel.app", "", "", false, 0, 0, 0})), R"({"name":"a","fqdn":"a.on.brindel.app"})");
  // The claim nested inside RecoverAsk is written flat, its members first and the code after them
  // in the same object.
  EXPECT_EQ(base::dumpJSON(toJSON(RecoverAsk{{"a", "K", 5, "S"}, "C"})),
            R"({"name":"a","key":"K","at":5,"sig":"S","code":"C"})");
  // The missing second family leaves no member at all, not a null.
  EXPECT_EQ(base::dumpJSON(toJSON(Probe{Reach{"1.2.3.4", true, false, ""}, std::nullopt})),
            R"({"ipv4":{"address":"1.2.3.4","ok":true}})");
  // An empty list of ways is still written as [], unlike the empty key and the empty replaced
  // list, which disappear.
  EXPECT_EQ(base::dumpJSON(toJSON(Server{"a", "https://x", "", {}, {}})), R"({"name":"a","url":"https://x","ways":[]})");
  Server s;
  fromJSON(*base::parseJSON(R"({"name":"a","url":"u","key":"K2","replaced":["K1"],"ways":[{"kind":"lan","url":"v","ipv4":true}]})"), s);
  ASSERT_EQ(s.ways.size(), 1u);
  EXPECT_TRUE(s.ways[0].ipv4);
  // K2 is the server's present key and K1 the one it took over from, so only this pairing holds.
  // An unknown old key, an empty present key, or the old key given for both must be refused.
  EXPECT_TRUE(s.replaces("K2", "K1"));
  EXPECT_FALSE(s.replaces("K2", "K3"));
  EXPECT_FALSE(s.replaces("", "K1"));
  EXPECT_FALSE(s.replaces("K1", "K1"));
}

// Points the client at a fresh fake service for each test. The trailing slash makes every request
// here depend on apiBase trimming it, since the routes are registered with a single leading slash.
class CallTest : public ::testing::Test {
 protected:
  FakeService svc;
  // Must stay declared after svc: members are built in declaration order, and this initializer
  // asks svc for its address.
  EnvVar api{"BRINDEL_CONNECT_API", svc.base() + "/"};
  base::Context ctx;
};

// Takes one client through four kinds of bad answer: a refusal with JSON words, a refusal with an
// HTML page, a success with no body, and a body that is too long. Only the refusals become an API
// error that carries a status.
TEST_F(CallTest, Outcomes) {
  svc.on("POST /v1/names", Answer::json(base::Json{{"error", "this name is taken"}}, 409));
  svc.on("GET /v1/names/{name}", Answer::text(502, "<html><body>Bad gateway</body></html>"));
  svc.on("POST /v1/mine/probe", Answer::text(204, ""));
  svc.on("POST /v1/mine/recovery", [](const Seen&) {
    Answer a;
    // The body is a valid JSON string of 1,048,575 letters and two quotes, so its size is the only
    // reason to refuse it.
    a.body = "\"" + std::string((1 << 20) - 1, 'x') + "\"";  // 1 MiB + 1
    return a;
  });
  auto key = makeKey();
  ASSERT_TRUE(key);

  auto claimed = claim(ctx, "homer", *key);
  ASSERT_FALSE(claimed);
  auto* e = apiError(claimed.error());
  ASSERT_TRUE(e);
  EXPECT_EQ(e->status, 409);
  EXPECT_EQ(claimed.error().message(), "this name is taken");

  // The key holds "+" and "/" on purpose. A "+" sent unescaped in a query would be read back as a
  // space, and the parameter check below would fail.
  auto avail = check(ctx, "homer", "K+/");
  ASSERT_FALSE(avail);
  ASSERT_TRUE(apiError(avail.error()));
  EXPECT_EQ(apiError(avail.error())->status, 502);
  // The page has no JSON error to quote, so the message is built from the status and shows none of
  // the HTML.
  EXPECT_EQ(avail.error().message(), "Brindel Connect answered 502");
  EXPECT_EQ(svc.last("GET /v1/names/{name}")->param("key"), "K+/");

  auto probe = probeFrom(ctx, "tok", 7576);
  ASSERT_FALSE(probe);  // no record in an empty answer
  EXPECT_FALSE(apiError(probe.error()));

  base::Json code;
  auto big = call(ctx, general(), "POST", "/v1/mine/recovery", "tok", nullptr, &code);
  EXPECT_FALSE(big);

  // Every request says JSON; the bearer only where a token is given.
  for (auto& s : svc.log()) EXPECT_EQ(s.header("Content-Type"), "application/json") << s.path;
  EXPECT_EQ(svc.last("POST /v1/mine/probe")->header("Authorization"), "Bearer tok");
  EXPECT_EQ(svc.last("POST /v1/names")->header("Authorization"), "");
}

TEST_F(CallTest, ClaimSignsTheLowerCasedName) {
  svc.on("POST /v1/names", [](const Seen& s) {
    ClaimAsk c;
    fromJSON(s.json(), c);
    // Answering 400 to an unproven claim turns a wrong signature into a failed claim below, with
    // "bad claim" as its message.
    if (!proven(c, base::nowUnix())) return Answer::json(base::Json{{"error", "bad claim"}}, 400);
    return Answer::json(toJSON(Claimed{c.name, fqdn(c.name), "tok"}));
  });
  auto key = makeKey();
  ASSERT_TRUE(key);
  auto c = claim(ctx, "Homer", *key);
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->token, "tok");
  // The body keeps the capital letter as typed, so the proof has to hold for the lower-cased name
  // although "Homer" is what travels.
  EXPECT_EQ(svc.last("POST /v1/names")->json()["name"], "Homer");

  // A key that cannot sign sends nothing.
  svc.clearLog();
  auto bad = claim(ctx, "homer", "bm90IGEga2V5");
  EXPECT_FALSE(bad);
  // Zero is meaningful only because the log was cleared after the successful claim, which had used
  // the same route.
  EXPECT_EQ(svc.count("POST /v1/names"), 0u);
}

// Stops the service before the first call, so the failure comes from the connection and not from
// an answer.
TEST_F(CallTest, UnreachableNamesNoSecret) {
  svc.stop();
  auto r = probeFrom(ctx, "secret-token", 7576);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("Brindel Connect unreachable: ")) << r.error().message();
  EXPECT_EQ(r.error().message().find("secret-token"), std::string::npos);
  // The key travels in the query string, so an error that quoted the request URL would expose it.
  // The token above travels in a header instead.
  auto k = check(ctx, "homer", "public-key-text");
  ASSERT_FALSE(k);
  EXPECT_EQ(k.error().message().find("public-key-text"), std::string::npos) << k.error().message();
}

// An empty IPv6 address leaves nothing to send over the second family, so a single PUT must do.
TEST_F(CallTest, SetAddressWithoutIPv6SendsOnce) {
  svc.on("PUT /v1/mine/address", Answer::json(toJSON(Status{"homer", fqdn("homer"), "127.0.0.1", "", false, 0, 0, 0})));
  Status st;
  auto r = setAddress(ctx, "tok", "", "203.0.113.1", 7576, "K", &st);
  ASSERT_TRUE(r) << r.error().message();
  // The status comes from the service's answer: the caller passed no IPv4 address, only the
  // gateway.
  EXPECT_EQ(st.ipv4, "127.0.0.1");
  EXPECT_EQ(svc.count("PUT /v1/mine/address"), 1u);
  EXPECT_EQ(base::dumpJSON(svc.last("PUT /v1/mine/address")->json()),
            R"({"gateway":"203.0.113.1","port":7576,"key":"K"})");
}

}  // namespace
}  // namespace brindel::connect
