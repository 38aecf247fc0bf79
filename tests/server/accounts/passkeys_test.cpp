// Passkeys over the real server with a software authenticator: registration and sign-in
// with P-256 and Ed25519 keys, every tampered answer refused, the ceremony map's bounds,
// the relying party of the request and the attempt limits.
#include "db/settings.h"
#include "server/accounts/accounts.h"
#include "server/accounts/authenticator.h"
#include "server/accounts/detail/webauthn.h"
#include "server/profiles/household.h"

namespace passkeys_test {
namespace {

using namespace household;
using namespace std::chrono_literals;
using softkey::Alg;
using softkey::Tamper;

constexpr const char* kBase = "http://brindel.test:7575";

class Passkeys : public Household {
 protected:
  void beforeStart() override {
    Household::beforeStart();
    server::signInLimiter(*app_).setClock(&clock_);
  }
  void SetUp() override {
    Household::SetUp();
    ASSERT_TRUE(db::setSetting(*app_->db, "network", base::Json{{"public_url", kBase}}));
  }
  // POST with the cross-site header and a JSON body, signed in or not.
  http::testkit::Reply postJSON(const std::string& path, const std::string& tok, const base::Json& body = base::Json::object()) {
    return send("POST", path, tok, body.dump());
  }
  // Registers a new passkey of the account; the finish's reply.
  http::testkit::Reply enrol(const std::string& tok, softkey::Passkey& pk, const Tamper& t = {}, const std::string& name = "") {
    auto begin = postJSON("/api/auth/passkey/register/begin", tok);
    EXPECT_EQ(begin.status, 200) << begin.body;
    auto j = json(begin);
    return postJSON("/api/auth/passkey/register/finish?key=" + j["key"].get<std::string>() + "&name=" + name, tok,
                    pk.create(j["options"], t));
  }
  base::Json loginOptions(std::string& key) {
    auto begin = postJSON("/api/auth/passkey/login/begin", "");
    EXPECT_EQ(begin.status, 200) << begin.body;
    auto j = json(begin);
    key = j.value("key", "");
    return j["options"];
  }
  http::testkit::Reply login(softkey::Passkey& pk, const Tamper& t = {}) {
    std::string key;
    auto options = loginOptions(key);
    return postJSON("/api/auth/passkey/login/finish?key=" + key, "", pk.get(options, t));
  }
};

// A key's CBOR whose headers declare more than its bytes hold is refused before it is decoded
// (the decoder would make the declared array or map first: gigabytes for a few bytes).
TEST(PasskeyCBOR, DeclaredSizesBeyondTheBytesAreNoKey) {
  namespace wa = brindel::server::webauthn;
  const std::string cases[] = {
      std::string("\xbb\x00\x00\x00\x05\x00\x00\x00\x00", 9),  // a map of 2^34 pairs
      std::string("\xa1\x01\x9b\x00\x00\x00\x01\x00\x00\x00\x00", 11),  // an array of 2^32 inside
      std::string("\xa1\x01\x5a\xff\xff\xff\xff", 7),  // a byte string of 4 GiB
      std::string("\xbf\x01\x02\xff", 4),  // an indefinite map
      std::string(40, '\x81'),  // arrays nested 40 deep
  };
  for (const std::string& c : cases) {
    auto r = wa::verifyCOSE(c, "signed", "signature");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "the public key is not a COSE key");
  }
}

TEST_F(Passkeys, RegisterAndSignInWithEachKind) {
  for (Alg alg : {Alg::es256, Alg::eddsa}) {
    const std::string name = alg == Alg::es256 ? "p256" : "ed25519";
    const int64_t id = account(name);
    const std::string tok = actingAs(id, id);
    softkey::Passkey pk(alg, kBase);
    // The creation options name the account by its id in 8 bytes and ask for a resident key.
    auto begin = json(postJSON("/api/auth/passkey/register/begin", tok));
    const auto& o = begin["options"]["publicKey"];
    EXPECT_EQ(o["rp"]["id"], "brindel.test");
    EXPECT_EQ(o["rp"]["name"], "Brindel");
    EXPECT_EQ(softkey::unb64(o["user"]["id"].get<std::string>()).size(), 8u);
    EXPECT_EQ(o["user"]["name"], name);
    EXPECT_EQ(o["authenticatorSelection"]["residentKey"], "required");
    EXPECT_EQ(begin["key"].get<std::string>().size(), 16u);
    auto done = postJSON("/api/auth/passkey/register/finish?key=" + begin["key"].get<std::string>(), tok,
                         pk.create(begin["options"]));
    ASSERT_EQ(done.status, 200) << name << ": " << done.body;
    auto list = json(send("GET", "/api/me/passkeys", tok));
    ASSERT_EQ(list.size(), 1u) << list;
    EXPECT_EQ(list[0]["name"], "Passkey") << "a passkey without a name";
    EXPECT_EQ(list[0]["id"], softkey::b64(pk.id));
    // A second registration excludes the first credential.
    auto again = json(postJSON("/api/auth/passkey/register/begin", tok));
    ASSERT_EQ(again["options"]["publicKey"]["excludeCredentials"].size(), 1u);
    EXPECT_EQ(again["options"]["publicKey"]["excludeCredentials"][0]["id"], softkey::b64(pk.id));
    // Signing in without a username, twice: the counter moves and is kept.
    for (int i = 0; i < 2; ++i) {
      auto in = login(pk);
      ASSERT_EQ(in.status, 200) << name << ": " << in.body;
      EXPECT_EQ(json(in)["user"]["id"], id);
      const std::string cookie = in.header("set-cookie").substr(0, in.header("set-cookie").find(';'));
      EXPECT_EQ(call(mk("GET", "/api/me", {"Cookie: " + cookie})).status, 200);
    }
    auto data = base::parseJSON(scalar<std::string>("SELECT data FROM passkeys WHERE user_id = ?", id)).value();
    EXPECT_EQ(data["authenticator"]["signCount"], 2);
    EXPECT_EQ(data["authenticator"]["cloneWarning"], false);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM logins WHERE user_id = ? AND how = 'passkey'", id), 2);
  }
}

TEST_F(Passkeys, TamperedSignInsAreRefused) {
  const int64_t id = account("alice"), other = account("bob");
  softkey::Passkey mine(Alg::es256, kBase), bobs(Alg::eddsa, kBase);
  ASSERT_EQ(enrol(actingAs(id, id), mine).status, 200);
  ASSERT_EQ(enrol(actingAs(other, other), bobs).status, 200);
  softkey::Key stranger(Alg::es256);
  std::string sevenBytes(7, '\0');
  sevenBytes.back() = static_cast<char>(id);
  struct Case {
    const char* what;
    Tamper t;
    int status;
    const char* error;
  } cases[] = {
      {"wrong challenge", {.challenge = softkey::b64("another challenge here")}, 401, "passkey not recognized"},
      {"wrong origin", {.origin = "http://evil.test:7575"}, 401, "passkey not recognized"},
      {"wrong type", {.type = "webauthn.create"}, 401, "passkey not recognized"},
      {"wrong rp id hash", {.rpId = "evil.test"}, 401, "passkey not recognized"},
      {"user not present", {.flags = 0x04}, 401, "passkey not recognized"},
      {"signature of another key", {.signer = &stranger}, 401, "passkey not recognized"},
      {"a credential of another account", {.credentialId = bobs.id}, 401, "passkey not recognized"},
      {"another account's handle", {.handle = bobs.handle}, 401, "passkey not recognized"},
      {"a handle of 7 bytes", {.handle = sevenBytes}, 401, "passkey not recognized"},
  };
  for (const Case& c : cases) {
    auto r = login(mine, c.t);
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body;
    EXPECT_EQ(error(r), c.error) << c.what;
    EXPECT_FALSE(r.has("set-cookie")) << c.what;
  }
  // Ceremonies: a replayed key, an expired one, and a registration's key.
  std::string key;
  auto options = loginOptions(key);
  auto answer = mine.get(options);
  EXPECT_EQ(postJSON("/api/auth/passkey/login/finish?key=" + key, "", answer).status, 200);
  auto replay = postJSON("/api/auth/passkey/login/finish?key=" + key, "", answer);
  EXPECT_EQ(replay.status, 400);
  EXPECT_EQ(error(replay), "session expired");
  options = loginOptions(key);
  clock_.advance(300s);
  auto late = postJSON("/api/auth/passkey/login/finish?key=" + key, "", mine.get(options));
  EXPECT_EQ(error(late), "session expired");
  auto reg = json(postJSON("/api/auth/passkey/register/begin", actingAs(id, id)));
  const base::Json asked{{"publicKey", {{"challenge", reg["options"]["publicKey"]["challenge"]}, {"rpId", "brindel.test"}}}};
  auto foreign = postJSON("/api/auth/passkey/login/finish?key=" + reg["key"].get<std::string>(), "", mine.get(asked));
  EXPECT_EQ(error(foreign), "session expired");
  // Without the header the finish is refused before anything.
  auto bare = call(mk("POST", "/api/auth/passkey/login/finish?key=x", {"Content-Type: application/json"}, "{}"));
  EXPECT_EQ(bare.status, 403);
}

TEST_F(Passkeys, TamperedRegistrationsAreRefused) {
  const int64_t id = account("alice"), other = account("bob");
  const std::string tok = actingAs(id, id), bobs = actingAs(other, other);
  struct Case {
    const char* what;
    Tamper t;
    const char* starts;  // the refusal's beginning; empty: accepted
  } cases[] = {
      {"wrong challenge", {.challenge = softkey::b64("not the challenge")}, "passkey rejected: "},
      {"wrong origin", {.origin = "https://brindel.test.evil"}, "passkey rejected: "},
      {"wrong rp id hash", {.rpId = "other.test"}, "passkey rejected: "},
      {"user not present", {.flags = 0x00}, "passkey rejected: "},
      {"a bad self-attestation", {.packed = true, .badSelfSignature = true}, "passkey rejected: "},
      {"packed self-attestation", {.packed = true}, ""},
      {"none, user not verified", {.flags = 0x01}, ""},
  };
  for (const Case& c : cases) {
    softkey::Passkey pk(Alg::es256, kBase);
    auto r = enrol(tok, pk, c.t, "laptop");
    if (*c.starts) {
      EXPECT_EQ(r.status, 400) << c.what << ": " << r.body;
      EXPECT_TRUE(error(r).starts_with(c.starts)) << c.what << ": " << r.body;
    } else {
      EXPECT_EQ(r.status, 200) << c.what << ": " << r.body;
    }
  }
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM passkeys WHERE user_id = ? AND name = 'laptop'", id), 2);
  // Another account's ceremony is refused, and is spent for its own account as well.
  auto begin = json(postJSON("/api/auth/passkey/register/begin", tok));
  const std::string key = begin["key"];
  softkey::Passkey pk(Alg::eddsa, kBase);
  auto answer = pk.create(begin["options"]);
  auto stolen = postJSON("/api/auth/passkey/register/finish?key=" + key, bobs, answer);
  EXPECT_EQ(stolen.status, 400);
  EXPECT_EQ(error(stolen), "registration session expired");
  EXPECT_EQ(error(postJSON("/api/auth/passkey/register/finish?key=" + key, tok, answer)), "registration session expired");
  begin = json(postJSON("/api/auth/passkey/register/begin", tok));
  clock_.advance(300s);
  EXPECT_EQ(error(postJSON("/api/auth/passkey/register/finish?key=" + begin["key"].get<std::string>(), tok,
                           pk.create(begin["options"]))),
            "registration session expired");
  // A profile has no passkeys of its own.
  const int64_t kid = profile(signIn(id), R"({"name":"Lou"})");
  const std::string asKid = actingAs(id, kid);
  EXPECT_EQ(error(postJSON("/api/auth/passkey/register/begin", asKid)), "only the account itself does this");
  EXPECT_EQ(send("GET", "/api/me/passkeys", asKid).status, 403);
  // Deleting another account's passkey does nothing; one's own goes.
  const std::string own = json(send("GET", "/api/me/passkeys", tok))[0]["id"];
  EXPECT_EQ(send("DELETE", "/api/me/passkeys/" + own, bobs).status, 200);
  EXPECT_EQ(json(send("GET", "/api/me/passkeys", tok)).size(), 2u);
  EXPECT_EQ(send("DELETE", "/api/me/passkeys/" + own, tok).status, 200);
  EXPECT_EQ(json(send("GET", "/api/me/passkeys", tok)).size(), 1u);
}

TEST_F(Passkeys, AnAddressThatIsNoNameHasNoPasskeys) {
  const int64_t id = account("alice");
  const std::string tok = actingAs(id, id);
  for (const char* base : {"http://192.168.1.20:7575", "http://[::1]:7575", "http://127.0.0.1"}) {
    ASSERT_TRUE(db::setSetting(*app_->db, "network", base::Json{{"public_url", base}}));
    for (const char* path : {"/api/auth/passkey/register/begin", "/api/auth/passkey/register/finish?key=x",
                             "/api/auth/passkey/login/begin", "/api/auth/passkey/login/finish?key=x"}) {
      auto r = postJSON(path, tok);
      EXPECT_EQ(r.status, 400) << base << " " << path << ": " << r.body;
      EXPECT_EQ(error(r), "passkeys require a domain name (not an IP address)") << base << " " << path;
    }
  }
}

TEST_F(Passkeys, CeremoniesAndAttemptsAreBounded) {
  const int64_t id = account("alice");
  const std::string tok = actingAs(id, id);
  softkey::Passkey pk(Alg::es256, kBase);
  ASSERT_EQ(enrol(tok, pk).status, 200);
  // Successful sign-ins give their attempts back: more than 20 in a row pass.
  for (int i = 0; i < 25; ++i) ASSERT_EQ(login(pk).status, 200) << i;
  // Begins that are never finished count toward the 30 of the address.
  for (int i = 0; i < 30; ++i) ASSERT_EQ(postJSON("/api/auth/passkey/login/begin", "").status, 200) << i;
  auto over = postJSON("/api/auth/passkey/login/begin", "");
  EXPECT_EQ(over.status, 429);
  EXPECT_EQ(error(over), "too many attempts");
  // Failed finishes count toward the 20 of "ip:", shared with the password sign-in.
  clock_.advance(16min);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(login(pk, {.origin = "http://evil.test"}).status, 401) << i;
  EXPECT_EQ(login(pk).status, 429);
  auto password = call(mk("POST", "/api/auth/login", {"X-Brindel: 1", "Content-Type: application/json"},
                          R"({"username":"alice","password":"whatever it is"})"));
  EXPECT_EQ(password.status, 429);
  // 1000 live ceremonies fill the map (the stale ones left above are swept on the way); once
  // they are stale too, the next begin sweeps them.
  clock_.advance(16min);
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(postJSON("/api/auth/passkey/register/begin", tok).status, 200) << i;
  auto full = postJSON("/api/auth/passkey/register/begin", tok);
  EXPECT_EQ(full.status, 429) << full.body;
  EXPECT_EQ(error(full), "too many attempts");
  clock_.advance(301s);
  EXPECT_EQ(postJSON("/api/auth/passkey/register/begin", tok).status, 200);
}

}  // namespace
}  // namespace passkeys_test
