// A viewer's own settings over the real server: preferences member by member, the Kids
// profile's name, other sign-ins and their logout, the history with its buffered positions,
// junior mode, and the household's default languages.
#include "server/catalog/progress.h"
#include "server/accounts/seams.h"
#include "server/admin/onboarding.h"
#include "server/profiles/household.h"
#include "support/catalog_seed.h"

namespace prefs_test {
namespace {

using namespace household;

// Each test sends requests with the tokens of chosen sign-ins, then checks the result in the
// database or by a second request, so that an answer alone is never taken as proof that something
// was stored.
class PrefsRoutes : public Household {
 protected:
  // Joins six columns into one text, so that a single comparison shows both what was written and
  // what was left alone. SQL makes the whole text NULL if one of the columns is NULL. The flag
  // next_auto comes last and reads 0 or 1.
  std::string row(int64_t id) {
    return scalar<std::string>(
        "SELECT audio_langs || '|' || sub_langs || '|' || sub_mode || '|' || ui_lang || '|' || name || '|' || "
        "next_auto FROM users WHERE id = ?",
        id);
  }
};

TEST_F(PrefsRoutes, PutMeWritesOnlyThePresentMembers) {
  const int64_t id = account("alice");
  // Each column gets a known value first, so that a request which wrote a member it did not carry
  // would show up in the stored text.
  exec("UPDATE users SET audio_langs = '[\"fr\"]', sub_langs = '[\"de\"]', sub_mode = 'always', ui_lang = 'fr', "
       "name = 'Alice', next_auto = 1 WHERE id = ?",
       id);
  const std::string tok = actingAs(id, id);
  // The cases run in order on the same row, so `stored` builds up: the 0 for next_auto from the
  // first case stays in all the later ones. In the second case a null name leaves "Alice" in
  // place, while an empty list is a value and is stored as [].
  struct Case {
    const char* body;
    int status;
    const char* error;  // when refused
    const char* stored;
  } cases[] = {
      {R"({"next_auto":false})", 200, "", R"(["fr"]|["de"]|always|fr|Alice|0)"},
      {R"({"name":null,"audio_langs":[],"sub_mode":"off"})", 200, "", R"([]|["de"]|off|fr|Alice|0)"},
      {R"({"name":"  Spaced  ","ui_lang":"ja","sub_langs":["en","it"]})", 200, "",
       R"([]|["en","it"]|off|ja|  Spaced  |0)"},
      // Exact and case-sensitive, refused before anything is written.
      {R"({"sub_mode":"Forced","ui_lang":"de"})", 400, "invalid subtitle mode", R"([]|["en","it"]|off|ja|  Spaced  |0)"},
      {R"({"sub_mode":""})", 400, "invalid subtitle mode", R"([]|["en","it"]|off|ja|  Spaced  |0)"},
      {R"({"next_auto":"no"})", 400, "invalid request: next_auto must be a boolean",
       R"([]|["en","it"]|off|ja|  Spaced  |0)"},
      {R"({"audio_langs":"fr"})", 400, "invalid request: audio_langs must be a list of texts",
       R"([]|["en","it"]|off|ja|  Spaced  |0)"},
      {"[", 400, "", R"([]|["en","it"]|off|ja|  Spaced  |0)"},
  };
  for (const Case& c : cases) {
    auto r = send("PUT", "/api/me", tok, c.body);
    EXPECT_EQ(r.status, c.status) << c.body << ": " << r.body;
    if (c.status != 200 && *c.error) {
      EXPECT_EQ(error(r), c.error) << c.body;
    }
    // The body "[" is not valid JSON. Its empty `error` means that just the prefix is compared,
    // not the words that follow it.
    if (c.status == 400 && !*c.error) {
      EXPECT_TRUE(error(r).starts_with("invalid request: ")) << r.body;
    }
    // Checked after refusals as well: "ui_lang":"de" came along with the bad mode "Forced", and
    // the row must still say ja.
    EXPECT_EQ(row(id), c.stored) << c.body;
  }
  // The answer is the whole user as read again, and the next request sees it too.
  auto j = json(send("PUT", "/api/me", tok, R"({"next_auto":true})"));
  EXPECT_EQ(j["username"], "alice");
  EXPECT_EQ(j["name"], "  Spaced  ");
  EXPECT_EQ(j["ui_lang"], "ja");
  EXPECT_EQ(j["next_auto"], true);
  EXPECT_EQ(json(send("GET", "/api/me", tok))["sub_langs"], base::Json::parse(R"(["en","it"])"));
  // An emptied list is filled by the next application of the household's languages.
  server::applyDefaultLangs(*app_, id);
  // The second case left audio_langs as [] and no later one touched it, so this list is the one to
  // be filled. No household choice is stored in this test, hence ["en"].
  EXPECT_EQ(scalar<std::string>("SELECT audio_langs FROM users WHERE id = ?", id), R"(["en"])");
}

TEST_F(PrefsRoutes, AKidsProfileKeepsItsNameButSetsItsLanguages) {
  const int64_t id = account("alice");
  // The profile is created with a sign-in of the account, while the requests below act as the
  // profile itself.
  const int64_t kid = profile(signIn(id), R"({"name":"Lou","kids":true})");
  const std::string tok = actingAs(id, kid);
  struct Case {
    const char* body;
    int status;
  } cases[] = {
      {R"({"name":"Lou","sub_mode":"always","ui_lang":"fr","next_auto":false,"audio_langs":["fr"]})", 200},
      {R"({"name":"  Lou \t"})", 200},  // blanks around the same name are ignored
      {R"({"name":"Lucy","ui_lang":"de"})", 403},
      {R"({"name":"lou"})", 403},
  };
  // The cases share one row. A name equal to the stored one may come along with other settings, as
  // in the first case. A different name refuses the whole request: the "de" sent with "Lucy" must
  // not replace the "fr" stored before. "lou" shows that the comparison minds the case.
  for (const Case& c : cases) {
    auto r = send("PUT", "/api/me", tok, c.body);
    EXPECT_EQ(r.status, c.status) << c.body << ": " << r.body;
    if (c.status == 403) {
      EXPECT_EQ(error(r), "a Kids profile is edited by its account");
    }
  }
  // The same name sent with blanks is not written: stored so, it would no longer match.
  EXPECT_EQ(row(kid), R"(["fr"]|[]|always|fr|Lou|0)");
  // The text after the last bar is next_auto. The profile set its own to 0, and the account must
  // still have 1.
  EXPECT_EQ(row(id).substr(row(id).rfind('|') + 1), "1") << "the account's own row is untouched";
}

TEST_F(PrefsRoutes, OtherSignInsAreCountedAndEndedButTelevisionsStay) {
  const int64_t id = account("alice");
  const int64_t other = account("bob");
  // Each call makes a separate sign-in, so alice has three browsers here and bob has one.
  const std::string mine = actingAs(id, id);
  const std::string second = actingAs(id, id);
  const std::string third = actingAs(id, id);
  const std::string bobs = actingAs(other, other);
  // Taken from the fixture's clock, so that the expiry times below are measured against the same
  // time as the sign-ins.
  const int64_t now = base::unixSeconds(clock_.now());
  // A paired television and an expired browser sign-in.
  exec("INSERT INTO sessions(token, user_id, device_id, created_at, expires_at, last_seen) VALUES ('tv', ?, ?, ?, ?, ?)",
       id, pairedDevice(id), now, now + 1000, now);
  // Its expiry lies one second in the past, so the row still exists but must not be counted.
  exec("INSERT INTO sessions(token, user_id, created_at, expires_at, last_seen) VALUES ('old', ?, ?, ?, ?)", id,
       now - 100, now - 1, now - 100);
  // Two is `second` and `third`. The caller's own sign-in, the television, the expired one and
  // bob's are left out.
  EXPECT_EQ(json(send("GET", "/api/me/sessions", mine)), base::Json::parse(R"({"others":2})"));
  auto out = send("POST", "/api/me/sessions/logout-others", mine, "{}");
  ASSERT_EQ(out.status, 200) << out.body;
  EXPECT_EQ(send("GET", "/api/me", second).status, 401);
  EXPECT_EQ(send("GET", "/api/me", third).status, 401);
  EXPECT_EQ(send("GET", "/api/me", mine).status, 200);
  EXPECT_EQ(send("GET", "/api/me", bobs).status, 200) << "another account's sign-ins stay";
  // This row holds the plain text 'tv' where the server looks for a token's hash, so it is checked
  // in the table and not by a request.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM sessions WHERE token = 'tv'"), 1);
  EXPECT_EQ(json(send("GET", "/api/me/sessions", mine)), base::Json::parse(R"({"others":0})"));
  // A profile does not see or end its account's sign-ins.
  const int64_t kid = profile(signIn(id), R"({"name":"Lou"})");
  const std::string asKid = actingAs(id, kid);
  for (auto [method, path] : {std::pair{"GET", "/api/me/sessions"}, {"POST", "/api/me/sessions/logout-others"}}) {
    auto r = send(method, path, asKid, std::string("{}"));
    EXPECT_EQ(r.status, 403) << path;
    EXPECT_EQ(error(r), "only the account itself does this");
  }
  // The profile's refused logout must not have ended the account's browser on its way to the 403.
  EXPECT_EQ(send("GET", "/api/me", mine).status, 200);
}

TEST_F(PrefsRoutes, ClearingTheHistoryDropsBufferedPositionsToo) {
  const int64_t id = account("alice");
  const int64_t other = account("bob");
  cattest::Seed seed(*app_->db);
  // Two films, so that the stored position and the buffered one cannot overwrite each other.
  const cattest::Film a = seed.film(), b = seed.film();
  const auto at = clock_.now();
  // A stored position of one film, a buffered one near the end of the other (a flush would
  // mark it watched), and another viewer's.
  ASSERT_TRUE(server::notePosition(*app_, id, a.episode, {600, 6000, at, a.media}));
  // Writes the position of film a to the table. The order matters: what is noted after this call
  // stays in the buffer.
  server::flushProgress(*app_);
  ASSERT_TRUE(server::notePosition(*app_, id, b.episode, {5900, 6000, at, b.media}));
  // Bob gets the same position as alice. He is the control: his rows at the end show that the
  // later flush does write and mark such a position, so alice's zeros come from the clearing.
  ASSERT_TRUE(server::notePosition(*app_, other, b.episode, {5900, 6000, at, b.media}));
  // One row, not two: the position of film b has not reached the table yet.
  ASSERT_EQ(scalar("SELECT COUNT(*) FROM progress WHERE user_id = ?", id), 1);
  auto r = send("DELETE", "/api/me/history", actingAs(id, id));
  ASSERT_EQ(r.status, 200) << r.body;
  // If the clearing had emptied the tables alone, this flush would bring film b back and, at 5900
  // of 6000 seconds, mark it watched.
  server::flushProgress(*app_);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM progress WHERE user_id = ?", id), 0);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM watched WHERE user_id = ?", id), 0);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM progress WHERE user_id = ?", other), 1);
  EXPECT_GE(scalar("SELECT COUNT(*) FROM watched WHERE user_id = ?", other), 1);
}

TEST_F(PrefsRoutes, JuniorModeBelongsToTheSessionAndNeverToAKidsProfile) {
  const int64_t id = account("alice");
  const int64_t kid = profile(signIn(id), R"({"name":"Lou","kids":true})");
  const std::string mine = actingAs(id, id), other = actingAs(id, id), asKid = actingAs(id, kid);
  EXPECT_EQ(json(send("PUT", "/api/me/junior", mine, R"({"on":true})")), base::Json::parse(R"({"junior":true})"));
  EXPECT_EQ(json(send("GET", "/api/me", mine))["junior"], true);
  // The default in value() lets a missing member count as false.
  EXPECT_EQ(json(send("GET", "/api/me", other)).value("junior", false), false) << "another sign-in of the account";
  EXPECT_EQ(json(send("PUT", "/api/me/junior", asKid, R"({"on":true})")), base::Json::parse(R"({"junior":false})"));
  // The wish is stored on the profile's session although the answer said false: being a Kids
  // profile decides what is reported, not what is kept. The table is keyed by the token's hash.
  EXPECT_EQ(scalar("SELECT junior FROM sessions WHERE token = ?", server::tokenHash(asKid)), 1);
  auto bad = send("PUT", "/api/me/junior", mine, R"({"on":"yes"})");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(error(bad), "invalid request: on must be a boolean");
  // The refused "yes" before this did not end the mode, so this request is what turns it off.
  EXPECT_EQ(json(send("PUT", "/api/me/junior", mine, R"({"on":false})"))["junior"], false);
  EXPECT_EQ(json(send("GET", "/api/me", mine)).value("junior", false), false);
}

TEST_F(PrefsRoutes, DefaultLanguagesAreStoredCheckedAndGivenToNewAccounts) {
  const int64_t root = account("root", "admin");
  const std::string admin = actingAs(root, root);
  int redone = 0;
  // A counter takes the place of the hook, to show when a change of the household's languages is
  // passed on: not for a refused request, and once for the accepted one.
  server::accountSeams(*app_)->householdLangs = [&](server::App&) { ++redone; };
  EXPECT_EQ(json(send("GET", "/api/admin/default-langs", admin)),
            base::Json::parse(R"({"audio":["en"],"subs":["en"],"sub_mode":"forced"})"));
  auto bad = send("PUT", "/api/admin/default-langs", admin, R"({"audio":["fr"],"subs":[],"sub_mode":"Forced"})");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(error(bad), "invalid subtitle mode");
  // The refused request carried a valid audio list too; the hook must not hear of it.
  EXPECT_EQ(redone, 0);
  auto ok = send("PUT", "/api/admin/default-langs", admin, R"({"audio":["fr","en"],"subs":[],"sub_mode":"always"})");
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(json(ok), base::Json::parse(R"({"audio":["fr","en"],"subs":[],"sub_mode":"always"})"));
  EXPECT_EQ(redone, 1);
  // Read again, the settings equal the answer to the change, with the empty subtitle list kept as
  // empty and not replaced by a default.
  EXPECT_EQ(json(send("GET", "/api/admin/default-langs", admin)), json(ok));
  // A stored empty mode reads "forced"; a new account takes the languages.
  ASSERT_EQ(send("PUT", "/api/admin/default-langs", admin, R"({"audio":["fr"],"subs":["it"],"sub_mode":""})").status,
            200);
  EXPECT_EQ(json(send("GET", "/api/admin/default-langs", admin))["sub_mode"], "forced");
  const int64_t fresh = account("newcomer");
  server::applyDefaultLangs(*app_, fresh);
  // The nested finds locate the third bar, which cuts the text to the two lists and the mode. The
  // languages are those of the last change, ["fr"] and ["it"].
  EXPECT_EQ(row(fresh).substr(0, row(fresh).find("|", row(fresh).find("|", row(fresh).find("|") + 1) + 1)),
            R"(["fr"]|["it"]|forced)");
}

}  // namespace
}  // namespace prefs_test
