// The administration of accounts over the real server with a fake clock: the list with its
// profiles, last-seen times and sign-in marks; the change of an account step by step; an
// account's activity and its plays page by page; and the batch actions.
#include <ctime>
#include <filesystem>
#include <fstream>

#include "server/accounts/accounts.h"
#include "server/accounts/usersadmin.h"
#include "server/profiles/household.h"
#include "support/catalog_seed.h"

namespace users_admin_test {
namespace {

using namespace household;
using namespace std::chrono_literals;

// Every test acts through one administrator, made in SetUp, and works on further accounts that it
// creates itself. The helpers send the administrator's requests, while me() tells whether some
// other token still works.
class AdminFixture : public Household {
 protected:
  // The base must be set up first, since creating an account and signing it in need the running
  // server. The administrator is an account like the others, so "root" also appears in the
  // expected list.
  void SetUp() override {
    Household::SetUp();
    rootID_ = account("root", "admin");
    root_ = actingAs(rootID_, rootID_);
  }
  // The fake clock's time, so that rows inserted by a test can be placed exactly before or after
  // what the server takes as now.
  int64_t now() { return base::unixSeconds(clock_.now()); }
  // The tail carries its own slash and query: path(7, "/plays?before=2") gives
  // /api/admin/users/7/plays?before=2.
  std::string path(int64_t id, const std::string& tail = "") {
    return "/api/admin/users/" + std::to_string(id) + tail;
  }
  http::testkit::Reply patch(int64_t id, const std::string& body) { return send("PATCH", path(id), root_, body); }
  http::testkit::Reply batch(const std::string& action, const std::vector<int64_t>& ids) {
    return send("POST", "/api/admin/users/batch", root_, base::Json{{"action", action}, {"ids", ids}}.dump());
  }
  // A paired television of the account with its session: the session's token.
  std::string television(int64_t account) {
    // The session is tied to a device, which is what sets a television apart from a browser. The
    // check is an EXPECT because ASSERT cannot be used in a function that returns a value; after a
    // failure the token is empty.
    auto t = server::insertSession(*app_->db, account, pairedDevice(account), now());
    EXPECT_TRUE(t);
    return t.value_or("");
  }
  // Sends the token as the session cookie and returns the status alone: 200 while the session
  // lives, 401 once it has ended.
  int me(const std::string& tok) { return call(mk("GET", "/api/me", {"Cookie: brindel_session=" + tok})).status; }
  // The entry of the list for the username.
  base::Json listed(const std::string& username) {
    // The list is fetched again on each call, so the entry shows the state after the last change.
    // An unknown username gives a null value.
    for (const auto& a : json(send("GET", "/api/admin/users", root_)))
      if (a["username"] == username) return a;
    return base::Json();
  }
  // The server's local date of a Unix time, as watch_days keeps it.
  static std::string localDate(int64_t at) {
    const std::time_t t = at;
    std::tm tm{};
    ::localtime_r(&t, &tm);
    // Ten characters of date and the closing null fit in the sixteen bytes.
    char buf[16];
    std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
    return buf;
  }

  // This is the caller's own id for patch() and batch(), so the rules about one's own account are
  // tested with it.
  int64_t rootID_ = 0;
  std::string root_;
};

// Two empty classes, so that the batch tests form a suite of their own on the same fixture.
class UsersAdmin : public AdminFixture {};
class BatchUsers : public AdminFixture {};

TEST_F(UsersAdmin, ListsAccountsWithProfilesLastSeenAndSignInMarks) {
  // The names are chosen to tell the collation from byte order, which would give Bob, alice, root,
  // émile.
  const int64_t bob = account("Bob"), alice = account("alice"), emile = account("émile");
  ASSERT_TRUE(server::setPassword(*app_, bob, "bobs password"));
  exec("INSERT INTO passkeys(id, user_id, data, created_at) VALUES ('k1', ?, '{}', 0)", emile);
  exec("UPDATE users SET max_profiles = 8 WHERE id = ?", bob);
  exec("UPDATE users SET suspended = 1 WHERE id = ?", emile);
  // One sign-in of the account creates both profiles.
  const std::string chooser = signIn(bob);
  const int64_t kid = profile(chooser, R"({"name":"Kid","kids":true,"age_allowed":7})");
  const int64_t teen = profile(chooser, R"({"name":"Teen"})");
  // Comes after the profiles are made with that sign-in, so that the requests creating them cannot
  // leave a later time behind.
  exec("UPDATE sessions SET last_seen = ? WHERE user_id = ?", now() - 500, bob);
  // 100 seconds ago against 500 for the sessions: the entry must show the later of the two.
  exec("INSERT INTO logins(user_id, at, ip, agent, how) VALUES (?, ?, '', '', 'password')", bob, now() - 100);

  auto list = json(send("GET", "/api/admin/users", root_));
  ASSERT_TRUE(list.is_array()) << list;
  // The order is checked before anything else because the entries below are picked by position: 0
  // is alice, 1 is Bob, 2 is émile.
  std::vector<std::string> names;
  for (const auto& a : list) names.push_back(a["username"]);
  EXPECT_EQ(names, (std::vector<std::string>{"alice", "Bob", "émile", "root"})) << "by the UNICODE collation";

  const base::Json b = list[1];
  EXPECT_EQ(b["id"], bob);
  EXPECT_EQ(b["profiles_max"], 8);
  EXPECT_EQ(b["profiles_most"], 50);
  EXPECT_EQ(b["last_seen"], now() - 100) << "the later of sessions and sign-in records";
  EXPECT_FALSE(b.contains("no_sign_in"));
  ASSERT_EQ(b["profiles"].size(), 2u) << b;
  EXPECT_EQ(b["profiles"][0]["id"], kid);
  EXPECT_EQ(b["profiles"][0]["kids"], true);
  EXPECT_EQ(b["profiles"][0]["age_allowed"], 7);
  EXPECT_EQ(b["profiles"][1]["id"], teen);
  EXPECT_EQ(b["profiles"][1]["name"], "Teen");
  for (const auto& p : b["profiles"]) {
    EXPECT_FALSE(p.contains("self")) << p;
    EXPECT_FALSE(p.contains("screen_day")) << p;
    EXPECT_TRUE(p["color"].get<std::string>().starts_with("#")) << p;
  }
  // Alice has nothing but her account, so her entry shows the defaults, and which members are left
  // out instead of being sent empty.
  const base::Json a = list[0];
  EXPECT_EQ(a["profiles"], base::Json::array());
  EXPECT_EQ(a["profiles_max"], 5);
  EXPECT_FALSE(a.contains("last_seen")) << "never signed in";
  EXPECT_EQ(a["no_sign_in"], true) << "neither a password nor a passkey";
  const base::Json e = list[2];
  EXPECT_FALSE(e.contains("no_sign_in")) << "a passkey";
  // The suspension is a column of its own but is shown inside the limits, and appears there just
  // for a suspended account.
  EXPECT_EQ(e["limits"]["disabled"], true);
  EXPECT_FALSE(a["limits"].contains("disabled"));
  EXPECT_EQ(alice, a["id"]);
}

TEST_F(UsersAdmin, ChangesAreWrittenStepByStep) {
  const int64_t bob = account("bob"), other = account("other", "admin");
  const std::string chooser = signIn(bob);
  const int64_t kid = profile(chooser, R"({"name":"Kid"})");
  // The cases run in order and change the same accounts. A request is not undone as a whole when
  // one of its steps is refused: {"role":"admin","birthdate":"2001-02-30"} answers 400 and still
  // leaves bob an administrator.
  struct Case {
    int64_t who;
    const char* body;
    int status;
    const char* error;  // the refusal, or nothing
  } cases[] = {
      {bob, R"({"max_profiles":51})", 400, "an account has at most 50 profiles"},
      {bob, R"({"max_profiles":-1})", 400, "an account has at most 50 profiles"},
      {bob, R"({"max_profiles":"many"})", 400, "invalid request: max_profiles must be a whole number"},
      {bob, R"({"max_profiles":3})", 200, nullptr},
      {kid, R"({"role":"admin"})", 404, "not found"},
      {999999, "{}", 404, "not found"},
      {rootID_, R"({"role":"user"})", 400, "you cannot remove your own administrator role"},
      {other, R"({"role":"user"})", 200, nullptr},
      {bob, R"({"role":"owner"})", 400, "invalid role"},
      {bob, R"({"role":"Admin"})", 400, "invalid role"},
      {bob, R"({"role":"admin","birthdate":"2001-02-30"})", 400, "invalid date"},
      {bob, R"({"password":"short"})", 400, "the password must be at least 8 characters long"},
      {bob, R"({"password":""})", 400, "the password must be at least 8 characters long"},
      {bob, R"({"limits":{"max_height":1000}})", 400, "invalid resolution"},
      {bob, R"({"limits":[]})", 400, "invalid request: limits must be an object"},
      {bob, R"({"sub_mode":"loud"})", 400, "invalid subtitle mode"},
      {bob, R"({"name":"Bobby","ui_lang":"fr","next_auto":false})", 200, nullptr},
  };
  for (const Case& c : cases) {
    auto r = patch(c.who, c.body);
    EXPECT_EQ(r.status, c.status) << c.body << ": " << r.body;
    // A null `error` marks an accepted request, which has no refusal to compare.
    if (c.error) {
      EXPECT_EQ(error(r), c.error) << c.body;
    }
  }
  // What stayed: the role given before the refused date, the profile count, the preferences;
  // the other administrator lost the role.
  auto b = listed("bob");
  EXPECT_EQ(b["role"], "admin");
  EXPECT_EQ(b["profiles_max"], 3);
  EXPECT_EQ(b["name"], "Bobby");
  EXPECT_EQ(b["ui_lang"], "fr");
  EXPECT_EQ(b["next_auto"], false);
  EXPECT_EQ(listed("other")["role"], "user");
  // The 30th of February does not exist, so no date may have been stored by that request.
  EXPECT_FALSE(b.contains("birthdate"));
  // 0 clears the count; a date is set and cleared.
  ASSERT_EQ(patch(bob, R"({"max_profiles":0,"birthdate":"2012-06-01"})").status, 200);
  // Bob had 3 from the cases above; with the count cleared, the default of 5 is shown again.
  EXPECT_EQ(listed("bob")["profiles_max"], 5);
  EXPECT_EQ(listed("bob")["birthdate"], "2012-06-01");
  EXPECT_EQ(json(patch(bob, R"({"birthdate":""})")).contains("birthdate"), false);
  // The limits replace the stored record whole; `disabled` never suspends.
  auto limited = patch(bob, R"({"limits":{"max_streams":2,"codecs":["avc1"],"disabled":true}})");
  ASSERT_EQ(limited.status, 200) << limited.body;
  // `disabled` came in with the other limits, but is missing from the answer as well as from the
  // stored text checked below.
  EXPECT_EQ(json(limited)["limits"], base::Json::parse(R"({"codecs":["avc1"],"max_streams":2})"));
  EXPECT_EQ(scalar("SELECT suspended FROM users WHERE id = ?", bob), 0);
  // Compared as text, so the order of the members counts: codecs stands before max_streams
  // although it was sent after it.
  EXPECT_EQ(scalar<std::string>("SELECT limits FROM users WHERE id = ?", bob), R"({"codecs":["avc1"],"max_streams":2})");
  ASSERT_EQ(patch(bob, R"({"limits":{"no_hdr":true}})").status, 200);
  // The codecs and the stream count of the previous change are gone, since the new record is not
  // merged into the old one.
  EXPECT_EQ(listed("bob")["limits"], base::Json::parse(R"({"no_hdr":true})"));
}

TEST_F(UsersAdmin, TheNextRequestOfTheAccountSeesItsChange) {
  const int64_t bob = account("bob");
  const std::string tok = actingAs(bob, bob);
  // The session must be used before the change, so that the server has had the chance to remember
  // it with the old role. Without this, the 200 below would say nothing about the cache.
  ASSERT_EQ(me(tok), 200);
  EXPECT_EQ(send("GET", "/api/admin/users", tok).status, 403);
  ASSERT_EQ(patch(bob, R"({"role":"admin"})").status, 200);
  EXPECT_EQ(send("GET", "/api/admin/users", tok).status, 200) << "the session cache was emptied";
  // A refused later step still empties it for the earlier ones.
  ASSERT_EQ(patch(bob, R"({"role":"user","birthdate":"soon"})").status, 400);
  // The patch answered 400 because of the date "soon", but its role step had already been written,
  // so the session must count as a plain user's at once.
  EXPECT_EQ(send("GET", "/api/admin/users", tok).status, 403);
}

TEST_F(UsersAdmin, APasswordSignsOutTheBrowsersOfAnotherAccountButNotItsTelevisions) {
  const int64_t bob = account("bob");
  const std::string browser = actingAs(bob, bob), tv = television(bob);
  // Both sign-ins are shown to work first, so that a later 401 can be put down to the new
  // password.
  ASSERT_EQ(me(browser), 200);
  ASSERT_EQ(me(tv), 200);
  auto r = patch(bob, R"({"password":"a fine password"})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(json(r)["has_password"], true);
  EXPECT_TRUE(server::checkPassword("a fine password", scalar<std::string>("SELECT pass_hash FROM users WHERE id = ?", bob)));
  EXPECT_EQ(me(browser), 401);
  EXPECT_EQ(me(tv), 200);
  // On the administrator's own account it signs out nothing.
  const std::string second = actingAs(rootID_, rootID_);
  ASSERT_EQ(patch(rootID_, R"({"password":"roots own password"})").status, 200);
  // Both the browser that made the change and a second one of the same account stay signed in.
  EXPECT_EQ(me(root_), 200);
  EXPECT_EQ(me(second), 200);
}

TEST_F(UsersAdmin, ActivityOfAnAccount) {
  const int64_t ann = account("ann");
  EXPECT_EQ(send("GET", path(ann, "/info"), root_).status, 200);
  // Read before anything is recorded for ann, to fix what an account without activity shows:
  // members without a value are missing, while the places are an empty list.
  auto lone = json(send("GET", path(ann, "/info"), root_));
  EXPECT_EQ(lone["profiles"], 1) << "the account counts itself";
  EXPECT_EQ(lone["places"], base::Json::array());
  EXPECT_FALSE(lone.contains("last_seen"));
  EXPECT_FALSE(lone.contains("last_sign_in"));
  EXPECT_EQ(lone["created"], scalar("SELECT created_at FROM users WHERE id = ?", ann));

  const int64_t kid = profile(signIn(ann), R"({"name":"Kid"})");
  // A profile's id is answered like an unknown one, because activity is kept for the account as a
  // whole.
  EXPECT_EQ(send("GET", path(kid, "/info"), root_).status, 404);
  EXPECT_EQ(error(send("GET", path(999999, "/info"), root_)), "not found");
  const int64_t t = now();
  // Writes a sign-in record at a chosen time, without creating a session. A "visit" differs from
  // the other kinds: it counts as a visit but not as a sign-in.
  auto login = [&](int64_t at, const char* ip, const char* agent, const char* how) {
    exec("INSERT INTO logins(user_id, at, ip, agent, how) VALUES (?, ?, ?, ?, ?)", ann, at, ip, agent, how);
  };
  login(t - 40 * 86400, "192.168.1.5", "Old phone", "passkey");  // older than 30 days
  login(t - 3 * 86400, "192.168.1.5", "Phone", "password");
  login(t - 2 * 86400, "203.0.113.7", "Laptop", "visit");
  login(t - 60, "", "", "visit");  // counted, no place
  // Removes the sign-in that created the profile, so that exactly one browser and one television
  // are left to count.
  exec("DELETE FROM sessions WHERE user_id = ?", ann);
  signIn(ann);
  television(ann);
  exec("UPDATE sessions SET last_seen = ? WHERE user_id = ?", t - 30, ann);
  // An expired session, which must not be counted. It is inserted after the update above, which
  // would otherwise have overwritten its last_seen.
  exec("INSERT INTO sessions(token, user_id, created_at, expires_at, last_seen) VALUES ('old', ?, 0, ?, ?)", ann, t - 1,
       t - 90 * 86400);
  // A device whose pairing stopped at 'confirmed'. It must not add to the device count, which
  // stays at 1.
  exec("INSERT INTO devices(user_id, name, secret, state, created_at, expires_at) VALUES (?, 'Half', 'x', 'confirmed', 0, ?)",
       ann, t + 600);
  // Watch time: today and 29 days back count, 30 days back does not; the profile's too.
  cattest::Seed seed(*app_->db);
  const cattest::Film one = seed.film(), two = seed.film();
  const int64_t day = 86400;
  // The window is 30 local dates including today: 100 from ann and 20 from the profile give the
  // 120 expected below, and the 1000 fall just outside.
  exec("INSERT INTO watch_days(user_id, day, seconds) VALUES (?, ?, 100), (?, ?, 20), (?, ?, 1000)", ann, localDate(t),
       kid, localDate(t - 29 * day), ann, localDate(t - 30 * day));
  // 600 and 300 seconds on two different films: 900 in all, and 900 / 2 = 450 for each.
  exec("INSERT INTO watch_media(user_id, media_id, seconds) VALUES (?, ?, 600), (?, ?, 300)", ann, one.media, kid,
       two.media);
  exec("INSERT INTO progress(user_id, episode_id, position, duration, updated_at) VALUES (?, ?, 10, 100, 0), (?, ?, 5, 100, 0)",
       ann, one.title, kid, two.title);
  // Film one is now in progress for ann and watched by the profile. The household still has 2
  // started and 1 finished, although three rows were written.
  exec("INSERT INTO watched(user_id, work_id, at) VALUES (?, ?, 0)", kid, one.title);

  auto info = json(send("GET", path(ann, "/info"), root_));
  // The sessions were used 30 seconds ago and the newest record is 60 seconds old, so the sessions
  // decide.
  EXPECT_EQ(info["last_seen"], t - 30) << info;
  // The visits two days and 60 seconds ago are newer but are passed over, so the password of three
  // days ago is the last sign-in.
  EXPECT_EQ(info["last_sign_in"], t - 3 * day);
  EXPECT_EQ(info["sign_in_how"], "password");
  EXPECT_EQ(info["last_agent"], "Phone");
  // Three of the four records lie within 30 days, counting the one without an address. The one
  // from 40 days ago is left out.
  EXPECT_EQ(info["visits_30"], 3);
  // These are the days of the three records; the viewing 29 days back does not add a fourth.
  EXPECT_EQ(info["active_days_30"], 3);
  EXPECT_EQ(info["sessions"], 2) << "the live browser and the television";
  EXPECT_EQ(info["devices"], 1);
  EXPECT_EQ(info["profiles"], 2);
  EXPECT_EQ(info["started"], 2);
  EXPECT_EQ(info["finished"], 1);
  EXPECT_EQ(info["watched_30"], 120.0);
  EXPECT_EQ(info["watched_all"], 900.0);
  EXPECT_EQ(info["per_media"], 450.0);
  ASSERT_EQ(info["places"].size(), 2u) << info;
  // The whole object is compared, which also shows that a public address carries no "local"
  // member.
  EXPECT_EQ(info["places"][0], base::Json::parse(R"({"ip":"203.0.113.7","count":1,"first":)" +
                                                 std::to_string(t - 2 * day) + R"(,"last":)" +
                                                 std::to_string(t - 2 * day) + R"(,"agent":"Laptop"})"));
  // The places are ordered by their latest use: two days ago comes before three.
  EXPECT_EQ(info["places"][1]["ip"], "192.168.1.5");
  EXPECT_EQ(info["places"][1]["local"], true);
  EXPECT_EQ(info["places"][1]["count"], 2);
  // Places are not limited to 30 days, so the record from 40 days ago counts here and gives the
  // first use. The agent is that of the latest record, "Phone" and not "Old phone".
  EXPECT_EQ(info["places"][1]["first"], t - 40 * day);
  EXPECT_EQ(info["places"][1]["last"], t - 3 * day);
  EXPECT_EQ(info["places"][1]["agent"], "Phone");
  // A sign-in record newer than any session's use is the last seen.
  login(t - 5, "", "", "visit");
  EXPECT_EQ(json(send("GET", path(ann, "/info"), root_))["last_seen"], t - 5);
  // The function for all accounts at once must agree with the single account's answer.
  EXPECT_EQ(server::lastSeenAll(*app_).at(ann), t - 5);
}

TEST_F(UsersAdmin, PlaysOfAHouseholdInPagesOfAHundred) {
  const int64_t ann = account("ann"), bob = account("bob");
  const int64_t kid = profile(signIn(ann), R"({"name":"Kid"})");
  cattest::Seed seed(*app_->db);
  const cattest::Film film = seed.film();
  // Odd numbers go to ann and even ones to her profile, so a page must mix both to be complete.
  // The same number serves as id and as time, so newest first also means highest id first.
  for (int s = 1; s <= 101; ++s)
    exec("INSERT INTO plays(session, user_id, media_id, started, last) VALUES (?, ?, ?, ?, ?)", s, s % 2 ? ann : kid,
         film.media, s, s);
  // Bob's play has the highest number, so it would stand at the top by id if another household's
  // plays got in.
  exec("INSERT INTO plays(session, user_id, media_id, started, last) VALUES (500, ?, ?, 0, 0)", bob, film.media);
  auto page = json(send("GET", path(ann, "/plays"), root_));
  ASSERT_EQ(page["plays"].size(), 100u);
  // 101 down to 2 makes a hundred plays. Number 1 is left over, which is what `more` reports.
  EXPECT_EQ(page["more"], true);
  EXPECT_EQ(page["plays"][0]["id"], 101);
  EXPECT_EQ(page["plays"][99]["id"], 2);
  // `before` excludes the id it names: passing the last id of a page continues right after it,
  // without repeating play 2.
  auto rest = json(send("GET", path(ann, "/plays?before=2"), root_));
  ASSERT_EQ(rest["plays"].size(), 1u);
  EXPECT_EQ(rest["plays"][0]["id"], 1);
  EXPECT_EQ(rest["more"], false);
  // A negative `before` is treated as if none were given and returns the first page.
  EXPECT_EQ(json(send("GET", path(ann, "/plays?before=-5"), root_))["plays"].size(), 100u);
  // Leaves exactly a hundred plays, the case where a full page must not promise another.
  exec("DELETE FROM plays WHERE session = 101");
  auto exact = json(send("GET", path(ann, "/plays"), root_));
  EXPECT_EQ(exact["plays"].size(), 100u);
  EXPECT_EQ(exact["more"], false) << "exactly a hundred";
  // An unknown account gets an empty page here, where its activity answers 404.
  EXPECT_EQ(json(send("GET", path(999999, "/plays"), root_)), base::Json::parse(R"({"plays":[],"more":false})"));
}

TEST_F(BatchUsers, ActionsOverAccountsProfilesAndTheCaller) {
  const int64_t carl = account("carl"), dora = account("dora");
  const int64_t kid = profile(signIn(carl), R"({"name":"Kid"})");
  // Carl is the one entry that an action may touch; his profile, the caller and an unknown id are
  // there to be skipped. Each accepted action must therefore report 1.
  const std::vector<int64_t> named{carl, kid, rootID_, 999999};
  std::string browser = actingAs(carl, carl), tv = television(carl);
  const std::string doras = actingAs(dora, dora);
  exec("INSERT INTO invitations(token, role, name, created_at, expires_at, user_id) VALUES ('unused', 'user', '', 0, ?, ?)",
       now() + 86400, carl);
  // Unlike the first link, this one has been used, and it must survive the suspension.
  exec("INSERT INTO invitations(token, role, name, created_at, expires_at, user_id, used_by) "
       "VALUES ('used', 'user', '', 0, ?, ?, ?)",
       now() + 86400, carl, carl);

  // Profiles, unknown ids and the caller's own id are skipped, whatever the action.
  for (const char* action : {"logout", "suspend", "delete", "frobnicate"}) {
    auto r = batch(action, {kid, rootID_, 999999});
    // Even the unknown action answers 0 here: with no account left after the skipping, the
    // action's name is never refused.
    EXPECT_EQ(r.body, "{\"done\":0}\n") << action;
  }
  // The same action with carl in the list has an account to work on, and is now refused.
  auto unknown = batch("frobnicate", named);
  EXPECT_EQ(unknown.status, 400);
  EXPECT_EQ(error(unknown), "unknown action");
  EXPECT_EQ(batch("Logout", named).status, 400) << "the action's case counts";
  auto bad = send("POST", "/api/admin/users/batch", root_, R"({"action":"logout","ids":"carl"})");
  EXPECT_EQ(bad.status, 400);
  EXPECT_TRUE(error(bad).starts_with("invalid request: ")) << bad.body;

  // logout: every session of the account, its television's included.
  EXPECT_EQ(json(batch(" logout ", named))["done"], 1);
  EXPECT_EQ(me(browser), 401);
  EXPECT_EQ(me(tv), 401);
  // Dora was not in the list, and the caller was but is skipped, so both stay signed in.
  EXPECT_EQ(me(doras), 200);
  EXPECT_EQ(me(root_), 200);

  // suspend: the mark, no session left, the unused sign-in link gone; resume: the mark only.
  browser = actingAs(carl, carl);
  // The logout ended the earlier sign-ins, so new ones are needed to show what a suspension does.
  tv = television(carl);
  ASSERT_EQ(me(tv), 200);
  EXPECT_EQ(json(batch("suspend", named))["done"], 1);
  EXPECT_EQ(scalar("SELECT suspended FROM users WHERE id = ?", carl), 1);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM sessions WHERE user_id = ?", carl), 0);
  EXPECT_EQ(me(tv), 401);
  // group_concat joins the tokens that are left, so "used" alone means that the unused link is
  // gone.
  EXPECT_EQ(scalar<std::string>("SELECT group_concat(token) FROM invitations WHERE user_id = ?", carl), "used");
  EXPECT_EQ(json(batch("resume", named))["done"], 1);
  EXPECT_EQ(scalar("SELECT suspended FROM users WHERE id = ?", carl), 0);
  // The suspension deleted the sessions themselves, so resuming has nothing to bring back and the
  // old browser stays signed out.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM sessions WHERE user_id = ?", carl), 0);
  EXPECT_EQ(me(browser), 401);

  // delete: the account with its profiles and their photo files.
  fs::create_directories(dir_ / "photos");
  // The temporary stream closes at the end of the statement, so each file is on disk before the
  // delete. Dora's is the control that must remain.
  for (int64_t id : {carl, kid, dora}) std::ofstream(dir_ / "photos" / (std::to_string(id) + ".jpg")) << "x";
  EXPECT_EQ(json(batch("delete", named))["done"], 1);
  // The profile's own id in the list is skipped, but its row goes when carl's account is deleted.
  // That is why the count is 1 while two users disappear.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM users WHERE id IN (?, ?)", carl, kid), 0);
  EXPECT_FALSE(fs::exists(dir_ / "photos" / (std::to_string(carl) + ".jpg")));
  EXPECT_FALSE(fs::exists(dir_ / "photos" / (std::to_string(kid) + ".jpg")));
  EXPECT_TRUE(fs::exists(dir_ / "photos" / (std::to_string(dora) + ".jpg")));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM devices"), 0) << "its devices went with it";
  // Several accounts at once.
  const int64_t eve = account("eve");
  // Three ids but two done, as the caller is skipped among real accounts too.
  EXPECT_EQ(json(batch("suspend", {dora, eve, rootID_}))["done"], 2);
  EXPECT_EQ(me(doras), 401);
  // Dora and eve; carl no longer exists, and the administrator was not marked.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM users WHERE suspended = 1"), 2);
  EXPECT_EQ(me(root_), 200);
}

}  // namespace
}  // namespace users_admin_test
