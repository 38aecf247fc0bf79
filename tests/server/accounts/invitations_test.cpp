// Invitations and sign-in links over the real server: their lifetimes, the secret kept only
// as its hash, acceptance (once, also when two race), sign-in links of existing accounts,
// the purge, and the preview cards with the page that carries them.
#include <future>

#include "db/settings.h"
#include "server/accounts/accounts.h"
#include "server/accounts/detail/invites.h"
#include "server/profiles/household.h"

namespace invitations_test {
namespace {

using namespace household;
using namespace std::chrono_literals;

// Runs each test against a server with one administrator, root, whose session makes the
// invitations. Accepting goes through accept(), which sends no session: the secret in the path is
// all that the newcomer has.
class Invitations : public Household {
 protected:
  void configure(server::Config& cfg) override {
    // A web client of one page, so that the invitation pages can be read whole.
    fs::create_directories(dir_ / "web");
    // The closing head tag matters: the card test expects the meta block directly in front of it.
    // The page has no script of its own, so a script tag found in a reply can only have come from
    // inserted text.
    std::ofstream(dir_ / "web" / "index.html") << "<!doctype html><html><head><title>Brindel</title></head><body></body></html>";
    cfg.devWeb = (dir_ / "web").string();
  }
  void SetUp() override {
    Household::SetUp();
    rootID_ = account("root", "admin");
    // The display name that the card titles quote.
    exec("UPDATE users SET name = 'Ann' WHERE id = ?", rootID_);
    root_ = actingAs(rootID_, rootID_);
  }
  // An invitation made by the administrator; the secret from its link.
  std::pair<base::Json, std::string> invite(const std::string& body) {
    auto r = send("POST", "/api/admin/invitations", root_, body);
    EXPECT_EQ(r.status, 200) << body << ": " << r.body;
    auto j = json(r);
    // A reply without a link gives an empty secret: rfind returns npos, and npos + 1 wraps to 0.
    std::string link = j.value("link", "");
    return {j, link.substr(link.rfind('/') + 1)};
  }
  // On a connection of its own when `own` is given (requests in flight together).
  http::testkit::Reply accept(const std::string& secret, const std::string& body, bool header = true,
                              http::testkit::Client* own = nullptr) {
    std::vector<std::string> h{"Content-Type: application/json"};
    // Left out only to show that the request is refused without it.
    if (header) h.push_back("X-Brindel: 1");
    auto c = mk("POST", "/api/invite/" + secret + "/accept", h, body);
    return own ? own->call(base_, c) : call(c);
  }
  static std::string cookieOf(const http::testkit::Reply& r) {
    std::string c = r.header("set-cookie");
    // Keeps the name=value pair and drops the attributes after the first semicolon, ready to be
    // sent back in a Cookie header.
    return c.substr(0, c.find(';'));
  }
  int64_t rootID_ = 0;
  std::string root_;
};

// A lifetime outside 1 to 60 days falls back to seven days (604800 seconds) instead of being
// refused: 0, -3 and 61 do, while 60 is honoured. Roles behave alike: only the exact word "admin"
// counts, and "Admin" or "owner" yields a plain user. A bad birth date, by contrast, is an error.
TEST_F(Invitations, LifetimesRolesAndBirthDates) {
  struct Case {
    const char* body;
    int64_t seconds;
    const char* role;
  } cases[] = {
      {R"({"days":0})", 604800, "user"},      {R"({"days":-3})", 604800, "user"},
      {R"({"days":61})", 604800, "user"},     {R"({})", 604800, "user"},
      {R"({"days":60})", 60 * 86400, "user"}, {R"({"days":1,"role":"admin"})", 86400, "admin"},
      {R"({"role":"Admin"})", 604800, "user"}, {R"({"role":"owner","birthdate":"2015-02-28"})", 604800, "user"},
  };
  for (const Case& c : cases) {
    auto [j, secret] = invite(c.body);
    // Compares the two stored times with each other, so the result doesn't depend on what the
    // clock shows.
    EXPECT_EQ(j["expires_at"].get<int64_t>() - j["created_at"].get<int64_t>(), c.seconds) << c.body;
    EXPECT_EQ(j["role"], c.role) << c.body;
    EXPECT_EQ(secret.size(), 24u) << c.body;
  }
  // 2015 was no leap year, so the 29th of February is refused although it has the right shape; the
  // 28th passed above. The other three fail on their form.
  for (const char* date : {"2015-02-29", "15-02-01", "2015-2-1", "tomorrow"}) {
    auto r = send("POST", "/api/admin/invitations", root_, base::Json{{"birthdate", date}}.dump());
    EXPECT_EQ(r.status, 400) << date;
    EXPECT_EQ(error(r), "invalid birth date (YYYY-MM-DD)") << date;
  }
}

TEST_F(Invitations, OnlyTheHashOfTheSecretIsKeptAndTheLinkShownOnce) {
  auto [made, secret] = invite(R"({"name":"Bea"})");
  EXPECT_TRUE(made["link"].get<std::string>().ends_with("/invite/" + secret)) << made;
  // Needs no WHERE clause, since this test has made just one invitation.
  const std::string stored = scalar<std::string>("SELECT token FROM invitations");
  EXPECT_EQ(stored, server::tokenHash(secret));
  // Neither the stored text nor the listed name works as a link.
  EXPECT_EQ(send("GET", "/api/invite/" + stored, "").status, 404);
  auto list = json(send("GET", "/api/admin/invitations", root_));
  ASSERT_EQ(list.size(), 1u);
  EXPECT_FALSE(list[0].contains("link"));
  // This token names the row for the administrator, and the creation reply carries the same one.
  // It serves for deleting, not for accepting.
  const std::string id = list[0]["token"];
  EXPECT_EQ(id, made["token"]);
  EXPECT_EQ(error(send("GET", "/api/invite/" + id, "")), "unknown invitation");
  // Reading works without a session and shows what the newcomer will get, including the default
  // role.
  auto read = send("GET", "/api/invite/" + secret, "");
  ASSERT_EQ(read.status, 200) << read.body;
  EXPECT_EQ(json(read)["name"], "Bea");
  EXPECT_EQ(json(read)["role"], "user");
  // The listed name deletes the row.
  EXPECT_EQ(send("DELETE", "/api/admin/invitations/" + id, root_).status, 200);
  // The deleted invitation is reported as unknown, unlike a used or expired one, which answers
  // 410.
  EXPECT_EQ(error(send("GET", "/api/invite/" + secret, "")), "unknown invitation");
  EXPECT_EQ(send("DELETE", "/api/admin/invitations/" + id, root_).status, 200) << "also when nothing is left";
}

TEST_F(Invitations, AcceptingMakesASignedInAccountOnce) {
  // Server-wide language defaults, which the account made below must take over: French audio and
  // subtitles always on.
  exec("INSERT INTO settings(key, value) VALUES ('default_langs', '{\"audio\":[\"fr\"],\"subs\":[\"de\"],\"sub_mode\":\"always\"}')");
  auto [made, secret] = invite(R"({"name":"Bea","birthdate":"2010-05-01"})");
  // The refusals come first and share one secret with the success below, which shows that a failed
  // attempt doesn't spend the invitation.
  auto bare = accept(secret, R"({"username":"bea","password":"a long password"})", false);
  EXPECT_EQ(bare.status, 403);
  EXPECT_EQ(error(bare), "missing X-Brindel header");
  auto nothing = accept(secret, R"({"username":"bea"})");
  EXPECT_EQ(nothing.status, 400);
  EXPECT_EQ(error(nothing), "password or passkey required");
  EXPECT_EQ(error(accept(secret, R"({"username":"b","password":"a long password"})")), "username too short");
  EXPECT_EQ(error(accept(secret, R"({"username":"root","password":"a long password"})")), "this username already exists");
  // Only root exists, so none of the refused attempts left an account behind.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM users"), 1);
  // With a passkey to come, no password is needed; the invitation's name is taken.
  auto ok = accept(secret, R"({"username":" bea ","name":"","passkey":true,"ui_lang":"it"})");
  ASSERT_EQ(ok.status, 200) << ok.body;
  auto user = json(ok)["user"];
  // The blanks around the username were trimmed, and the empty name gave way to the one in the
  // invitation.
  EXPECT_EQ(user["username"], "bea");
  EXPECT_EQ(user["name"], "Bea");
  EXPECT_EQ(user["birthdate"], "2010-05-01");
  EXPECT_EQ(user["ui_lang"], "it");
  EXPECT_EQ(user["audio_langs"], base::Json::parse(R"(["fr"])"));
  EXPECT_EQ(user["sub_mode"], "always");
  // The promise of a passkey was enough to create the account, which has no password at this
  // point.
  EXPECT_EQ(user["has_password"], false);
  const std::string cookie = cookieOf(ok);
  // The cookie from the acceptance is a working session, so no separate sign-in is needed.
  EXPECT_EQ(call(mk("GET", "/api/me", {"Cookie: " + cookie})).status, 200) << cookie;
  EXPECT_EQ(scalar("SELECT used_by FROM invitations"), user["id"].get<int64_t>());
  EXPECT_EQ(scalar<std::string>("SELECT how FROM logins WHERE user_id = ?", user["id"].get<int64_t>()), "invite");
  // Uses a new username, so that the refusal can only come from the spent invitation and not from
  // a name already taken.
  auto again = accept(secret, R"({"username":"bea2","password":"a long password"})");
  EXPECT_EQ(again.status, 410);
  EXPECT_EQ(error(again), "invitation expired or already used");
  EXPECT_EQ(send("GET", "/api/invite/" + secret, "").status, 410);
}

// Sends two acceptances of one secret at the same time, each from its own thread and connection.
// Just one may create an account; several rounds give the requests more chances to overlap.
TEST_F(Invitations, TwoAcceptancesRaceAndOneWins) {
  for (int round = 0; round < 4; ++round) {
    auto [made, secret] = invite("{}");
    const int64_t before = scalar("SELECT COUNT(*) FROM users");
    // Each task holds its own copy of the secret. The usernames differ between the two and from
    // round to round, so the loser can't be turned away for a duplicate name instead.
    auto one = std::async(std::launch::async, [&, s = secret] {
      http::testkit::Client own;
      return accept(s, R"({"username":"first)" + std::to_string(round) + R"(","password":"a long password"})", true, &own);
    });
    auto two = std::async(std::launch::async, [&, s = secret] {
      http::testkit::Client own;
      return accept(s, R"({"username":"second)" + std::to_string(round) + R"(","password":"a long password"})", true, &own);
    });
    // Either side may win, so the statuses are compared without regard to order. Both get() calls
    // wait for their replies, which means the count below sees the final state.
    std::multiset<long> statuses{one.get().status, two.get().status};
    EXPECT_EQ(statuses, (std::multiset<long>{200, 410})) << round;
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM users") - before, 1) << round;
  }
}

// The boundary is inclusive: a one-day invitation still works exactly 86400 seconds after it was
// made and is gone at 86401. The test clock is moved by hand, so nothing waits.
TEST_F(Invitations, TheExpirySecondIsStillLive) {
  auto [made, secret] = invite(R"({"days":1})");
  clock_.advance(86400s);
  EXPECT_EQ(send("GET", "/api/invite/" + secret, "").status, 200);
  EXPECT_TRUE(server::cardOf(*app_, secret).has_value());
  clock_.advance(1s);
  // Reading, accepting and the card must agree on the expiry; each is asked in the same second.
  EXPECT_EQ(send("GET", "/api/invite/" + secret, "").status, 410);
  EXPECT_EQ(accept(secret, R"({"username":"late","password":"a long password"})").status, 410);
  EXPECT_EQ(send("GET", "/api/invite/" + secret + "/card", "").status, 410);
}

// A sign-in link lets an existing account that has neither password nor passkey set one up. It is
// read and accepted through the same routes as an invitation, but it changes that account instead
// of creating one.
TEST_F(Invitations, SignInLinksOfExistingAccounts) {
  const int64_t id = account("carl");
  // With no display name, the link must fall back to the username, checked below as "carl".
  exec("UPDATE users SET name = '' WHERE id = ?", id);
  auto link = [&](int64_t who) { return send("POST", "/api/admin/users/" + std::to_string(who) + "/signin-link", root_, "{}"); };
  auto first = link(id);
  ASSERT_EQ(first.status, 200) << first.body;
  auto j = json(first);
  EXPECT_EQ(j["account"], id);
  EXPECT_EQ(j["name"], "carl");
  // Fourteen days, twice the default of an ordinary invitation.
  EXPECT_EQ(j["expires_at"].get<int64_t>() - j["created_at"].get<int64_t>(), 14 * 86400);
  const std::string old = j["link"].get<std::string>().substr(j["link"].get<std::string>().rfind('/') + 1);
  // A second link replaces the first.
  auto second = json(link(id));
  const std::string secret = second["link"].get<std::string>().substr(second["link"].get<std::string>().rfind('/') + 1);
  // The first link is gone altogether, not merely marked as used, hence "unknown".
  EXPECT_EQ(error(send("GET", "/api/invite/" + old, "")), "unknown invitation");
  auto read = json(send("GET", "/api/invite/" + secret, ""));
  EXPECT_EQ(read["username"], "carl");
  // Refusals: a short password, a profile, an account that signs in, a suspended one.
  EXPECT_EQ(error(accept(secret, R"({"password":"short"})")), "the password must be at least 8 characters long");
  // A profile under carl's account can't receive a link and is answered like an id that doesn't
  // exist.
  const int64_t kid = profile(signIn(id), R"({"name":"Kid"})");
  EXPECT_EQ(link(kid).status, 404);
  EXPECT_EQ(link(999999).status, 404);
  const int64_t away = account("dora");
  exec("UPDATE users SET suspended = 1 WHERE id = ?", away);
  EXPECT_EQ(error(link(away)), "this account is suspended");
  const int64_t ivy = account("ivy");
  // Having a password is what makes an account count as one that signs in already.
  ASSERT_TRUE(server::setPassword(*app_, ivy, "ivys password"));
  EXPECT_EQ(error(link(ivy)), "this account signs in already");
  // Accepting sets the password and signs the account in.
  auto ok = accept(secret, R"({"password":"carls password","ui_lang":"nl"})");
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(json(ok)["user"]["id"], id);
  EXPECT_EQ(json(ok)["user"]["ui_lang"], "nl");
  // Reads the hash from the table to prove that the password was stored on carl's own row.
  EXPECT_TRUE(server::checkPassword("carls password", scalar<std::string>("SELECT pass_hash FROM users WHERE id = ?", id)));
  // For a sign-in link, user_id and used_by end up as the same account.
  EXPECT_EQ(scalar("SELECT used_by FROM invitations WHERE user_id = ?", id), id);
  EXPECT_EQ(error(link(id)), "this account signs in already");
  // An account that registered a passkey meanwhile: its link is spent.
  const int64_t eve = account("eve");
  auto eveLink = json(link(eve))["link"].get<std::string>();
  // Written straight into the table, after the link was made, so that the link itself still exists
  // when it is tried. The passkey alone must make it fail.
  exec("INSERT INTO passkeys(id, user_id, data, name, created_at) VALUES ('k', ?, '{}', 'Passkey', 0)", eve);
  EXPECT_EQ(accept(eveLink.substr(eveLink.rfind('/') + 1), R"({"passkey":true})").status, 410);
  // Setting a password by any route drops an unused link.
  const int64_t fay = account("fay");
  auto fayLink = json(link(fay))["link"].get<std::string>();
  ASSERT_TRUE(server::setPassword(*app_, fay, "fays password"));
  // Here the row has been removed, so the answer is "unknown", whereas eve's link was found and
  // refused with 410.
  EXPECT_EQ(error(send("GET", "/api/invite/" + fayLink.substr(fayLink.rfind('/') + 1), "")), "unknown invitation");
}

// Rows are dropped once they expired more than 30 days ago and nobody used them. At exactly 30
// days "b" stays and one second later "a" goes; "c" is far older but was used, so it is kept.
TEST_F(Invitations, PurgeDropsOnlyLongExpiredUnusedRows) {
  const int64_t now = base::unixSeconds(clock_.now());
  const int64_t used = account("used");
  struct Row {
    const char* token;
    // A negative value lies ahead: -86400 makes a row that expires tomorrow.
    int64_t expired;  // seconds before now
    std::optional<int64_t> usedBy;
    bool stays;
  } rows[] = {
      {"a", 30 * 86400 + 1, std::nullopt, false},
      {"b", 30 * 86400, std::nullopt, true},
      {"c", 90 * 86400, used, true},
      {"d", -86400, std::nullopt, true},
  };
  // Written directly to the table, since the route can't produce invitations that expired in the
  // past.
  for (const Row& r : rows)
    exec("INSERT INTO invitations(token, created_at, expires_at, used_by) VALUES (?, 0, ?, ?)", r.token, now - r.expired,
         r.usedBy);
  server::purgeInvitations(*app_, now);
  for (const Row& r : rows)
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM invitations WHERE token = ?", r.token), r.stays ? 1 : 0) << r.token;
}

// The title follows the inviter's name and interface language, not the visitor's. Swedish falls
// back to English, and an empty name to the username. The last two names check that placeholders
// in a name are left alone and that markup is escaped in the page.
TEST_F(Invitations, CardsSpeakTheInvitersLanguage) {
  struct Case {
    const char* name;  // the administrator's display name
    const char* lang;  // its interface language
    const char* title;
  } cases[] = {
      {"Ann", "pt-BR", "Ann convida você para o Brindel"},
      {"Ann", "sv", "Ann invites you to Brindel"},
      {"", "de", "root lädt dich zu Brindel ein"},
      {"%s and %s", "en", "%s and %s invites you to Brindel"},
      {R"("><script>)", "fr", R"("><script> t’invite sur Brindel)"},
  };
  for (const Case& c : cases) {
    // Changed before the invitation is made, and for the same administrator who makes it.
    exec("UPDATE users SET name = ?, ui_lang = ? WHERE id = ?", c.name, c.lang, rootID_);
    auto [made, secret] = invite("{}");
    auto card = send("GET", "/api/invite/" + secret + "/card", "");
    ASSERT_EQ(card.status, 200) << card.body;
    // The JSON card carries the title as plain text; escaping belongs to the HTML page only.
    EXPECT_EQ(json(card)["title"], c.title) << c.lang;
    // The page carries the same title, escaped.
    auto page = call(mk("GET", "/invite/" + secret, {"Accept-Encoding: gzip"}));
    ASSERT_EQ(page.status, 200);
    EXPECT_EQ(page.header("cache-control"), "no-cache");
    EXPECT_EQ(page.header("content-type"), "text/html; charset=utf-8");
    // Though the request offers gzip, the page comes back uncompressed and without an etag, so its
    // body can be searched as text.
    EXPECT_FALSE(page.has("content-encoding"));
    EXPECT_FALSE(page.has("etag"));
    // Builds the expected tag with the server's own function, then cuts it from "og:title" through
    // the first "/>". The + 2 keeps those two characters. An escaped title can't contain "/>"
    // itself, so the cut ends at the right place.
    std::string escaped = server::cardMeta(c.title, "", "", "");
    escaped = escaped.substr(escaped.find("og:title"));
    escaped = escaped.substr(0, escaped.find("/>") + 2);
    EXPECT_NE(page.body.find(escaped), std::string::npos) << page.body;
    EXPECT_EQ(page.body.find("<script>"), std::string::npos) << page.body;
  }
  // Covers the five characters that matter in an attribute or in text, with both quotes written as
  // numeric references.
  EXPECT_EQ(server::cardMeta(R"(a"b<c>&'d)", "", "", "").find(R"(content="a&#34;b&lt;c&gt;&amp;&#39;d" />)") !=
                std::string::npos,
            true);
  // The page of the usual administrator names it in the meta block, ahead of </head>.
  exec("UPDATE users SET name = 'Ann', ui_lang = 'en' WHERE id = ?", rootID_);
  auto [made, secret] = invite("{}");
  auto page = call(mk("GET", "/invite/" + secret));
  EXPECT_NE(page.body.find(R"(<meta property="og:title" content="Ann invites you to Brindel" /><meta property="og:description")"),
            std::string::npos)
      << page.body;
  // The closing head tag directly after the last meta tag shows where the block is inserted.
  EXPECT_NE(page.body.find(R"(<meta name="twitter:card" content="summary_large_image" /></head>)"), std::string::npos);
  EXPECT_NE(page.body.find("/invite-card.jpg\" />"), std::string::npos);
  // A sign-in link, a deleted inviter (in the first metadata language), a used token.
  auto link = json(send("POST", "/api/admin/users/" + std::to_string(account("gus")) + "/signin-link", root_, "{}"));
  const std::string linkSecret = link["link"].get<std::string>().substr(link["link"].get<std::string>().rfind('/') + 1);
  // A sign-in link has its own title, which names no inviter.
  EXPECT_EQ(json(send("GET", "/api/invite/" + linkSecret + "/card", ""))["title"], "Your Brindel account is ready");
  // Without an inviter there is neither a name nor an interface language to use, so the first of
  // these languages decides: Spanish, although English is listed too.
  ASSERT_TRUE(db::setSetting(*app_->db, "meta", base::Json{{"langs", {"es-ES", "en"}}}));
  // The row has to be found by the hash, as the table never holds the secret.
  exec("UPDATE invitations SET created_by = NULL WHERE token = ?", server::tokenHash(secret));
  EXPECT_EQ(json(send("GET", "/api/invite/" + secret + "/card", ""))["title"], "Una invitación a Brindel");
  // Losing its inviter doesn't invalidate the invitation, which can still be accepted.
  ASSERT_EQ(accept(secret, R"({"username":"hal","password":"a long password"})").status, 200);
  auto plain = call(mk("GET", "/invite/" + secret));
  // A spent link still opens the web client, only without the card's tags, while the card route
  // itself answers 410.
  EXPECT_EQ(plain.status, 200);
  EXPECT_EQ(plain.body.find("og:title"), std::string::npos);
  EXPECT_EQ(send("GET", "/api/invite/" + secret + "/card", "").status, 410);
  // The card route gives 410 for a secret that never existed as well, where reading such an
  // invitation gives 404.
  EXPECT_EQ(send("GET", "/api/invite/nothing/card", "").status, 410);
}

}  // namespace
}  // namespace invitations_test
