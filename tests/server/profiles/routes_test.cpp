// The profile routes over the real server: the state of "Who is watching?", creation under
// the account's cap (also when creations race), the checks of each member, choosing and
// leaving, who may change and delete which entry.
#include <future>
#include <thread>
#include <vector>

#include "server/profiles/household.h"

namespace profiles_routes_test {
namespace {

using namespace household;

// An empty subclass: the tests get a suite name of their own, while the server, database and
// request helpers come from household.h.
class ProfileRoutes : public Household {};

TEST_F(ProfileRoutes, AnAccountWithoutProfilesListsItselfAndNeverChooses) {
  const int64_t id = account("alice");
  const std::string tok = signIn(id);
  auto r = send("GET", "/api/profiles", tok);
  ASSERT_EQ(r.status, 200) << r.body;
  auto j = json(r);
  // The account counts as an entry of its own list, flagged self, so the list has one element
  // before a profile exists.
  ASSERT_EQ(j["profiles"].size(), 1u);
  EXPECT_EQ(j["profiles"][0]["id"], id);
  EXPECT_EQ(j["profiles"][0]["self"], true);
  EXPECT_EQ(j["profiles"][0]["color"], "#e50914");
  EXPECT_EQ(j["max"], 5);
  EXPECT_EQ(j["can_add"], true);
  EXPECT_EQ(j["locked"], false);
  EXPECT_EQ(send("GET", "/api/home", tok).status, 200);
  // Once it has a profile, a fresh sign-in must choose first.
  profile(tok, R"({"name":"Kid"})");
  // A second session is opened because tok dates from before the profile existed. The 409 below is
  // shown for a session signed in afterwards.
  const std::string later = signIn(id);
  auto home = send("GET", "/api/home", later);
  EXPECT_EQ(home.status, 409);
  EXPECT_EQ(error(home), "choose a profile");
  // The list has to answer while the choice is still open, or a client could not show what there
  // is to choose from.
  EXPECT_EQ(send("GET", "/api/profiles", later).status, 200);
}

TEST_F(ProfileRoutes, CreationStopsAtTheCapWithThePaletteInOrder) {
  const int64_t id = account("alice");
  const std::string tok = signIn(id);
  // Four colours for a cap of five, because the account's own entry takes one place. The requests
  // name no colour, so creation picks the next one of the palette.
  const char* want[] = {"#2f80ed", "#27ae60", "#f2994a", "#9b51e0"};
  for (const char* colour : want) {
    const int64_t p = profile(tok, R"({"name":"P"})");
    EXPECT_EQ(scalar<std::string>("SELECT color FROM users WHERE id = ?", p), colour);
  }
  // The account plus four profiles make 5, so this request is one too many.
  auto fifth = send("POST", "/api/profiles", tok, R"({"name":"Five"})");
  EXPECT_EQ(fifth.status, 409);
  EXPECT_EQ(error(fifth), "this account already has its 5 profiles");
  EXPECT_EQ(json(send("GET", "/api/profiles", tok))["can_add"], false);
  // A profile copies the account's languages and is named after it.
  const int64_t other = account("bob");
  // Set before the profile is made, since the values are copied at creation. A cap of 2 leaves
  // room for one profile beside the account.
  exec("UPDATE users SET max_profiles = 2, audio_langs = '[\"fr\"]', ui_lang = 'de' WHERE id = ?", other);
  const std::string bob = signIn(other);
  // The spaces around the name are trimmed, and a colour given in capitals is stored as sent.
  const int64_t only = profile(bob, R"({"name":"  Zoé  ","color":"#ABCDEF"})");
  // Joining the four columns checks them in one query: ["fr"], then de, Zoé and #ABCDEF.
  EXPECT_EQ(scalar<std::string>("SELECT audio_langs || ui_lang || name || color FROM users WHERE id = ?", only),
            "[\"fr\"]deZoé#ABCDEF");
  EXPECT_TRUE(scalar<std::string>("SELECT username FROM users WHERE id = ?", only).starts_with("bob~"));
  EXPECT_EQ(error(send("POST", "/api/profiles", bob, R"({"name":"Two"})")), "this account already has its 2 profiles");
}

TEST_F(ProfileRoutes, RacingCreationsNeverPassTheCap) {
  const int64_t id = account("alice");
  exec("UPDATE users SET max_profiles = 3 WHERE id = ?", id);
  const std::string tok = signIn(id);
  // The futures must be kept. One returned by std::async waits in its destructor, so dropping it
  // in the loop would run the requests one after another and there would be no race.
  std::vector<std::future<long>> runs;
  // The lambda captures by reference. That holds because runs is declared after tok and is
  // destroyed first, which waits for the threads still using it.
  for (int i = 0; i < 8; ++i)
    runs.push_back(std::async(std::launch::async, [&] {
      http::testkit::Client own;  // one connection per request in flight
      return own
          .call(base_, mk("POST", "/api/profiles",
                          {"X-Brindel: 1", "Cookie: brindel_session=" + tok, "Content-Type: application/json"},
                          std::string(R"({"name":"P"})")))
          .status;
    }));
  int made = 0, refused = 0;
  for (auto& f : runs) {
    // A future gives its value once, so the status is kept for both comparisons. A status other
    // than 200 or 409 adds to neither counter and shows as a sum below 8.
    const long s = f.get();
    made += s == 200;
    refused += s == 409;
  }
  // A cap of 3 less the account's own entry leaves 2 places, so 6 of the 8 requests are refused.
  EXPECT_EQ(made, 2);
  EXPECT_EQ(refused, 6);
  // The rows are counted as well as the answers, so a profile stored behind a refusal would be
  // noticed. The account has no parent_id of its own id and is not in the count.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM users WHERE parent_id = ?", id), 2);
}

TEST_F(ProfileRoutes, EachMemberIsCheckedBeforeAnythingIsMade) {
  const int64_t id = account("alice");
  const std::string tok = signIn(id);
  std::string accented;
  // In UTF-8 this letter takes two bytes, so 40 of them are 80 bytes. The name passes because the
  // limit counts characters, and one more letter makes 41 and is refused.
  for (int i = 0; i < 40; ++i) accented += "é";
  struct Case {
    std::string body;
    int status;
    // An empty message marks the case that succeeds, for which no error text is compared.
    std::string message;
  } cases[] = {
      {R"({"name":")" + accented + R"("})", 200, ""},
      {R"({"name":")" + accented + R"(e"})", 400, "a profile needs a name (40 characters at most)"},
      {R"({"name":"   "})", 400, "a profile needs a name (40 characters at most)"},
      {R"({"name":"P","pin":"12a4"})", 400, "a code is 4 digits"},
      {R"({"name":"P","pin":"123"})", 400, "a code is 4 digits"},
      {R"({"name":"P","pin":"12345"})", 400, "a code is 4 digits"},
      {R"({"name":"P","pin":"١٢٣٤"})", 400, "a code is 4 digits"},  // digits, but not ASCII ones
      {R"({"name":"P","color":"#abcdeg"})", 400, "invalid colour"},
      {R"({"name":"P","color":"abcdef1"})", 400, "invalid colour"},
      {R"({"name":"P","color":"#abc"})", 400, "invalid colour"},
      {R"({"name":"P","age_allowed":19})", 400, "invalid age"},
      {R"({"name":"P","age_allowed":-1})", 400, "invalid age"},
      {R"({"name":7})", 400, "invalid request: name must be a text"},
  };
  for (const Case& c : cases) {
    auto r = send("POST", "/api/profiles", tok, c.body);
    EXPECT_EQ(r.status, c.status) << c.body << ": " << r.body;
    if (!c.message.empty()) {
      EXPECT_EQ(error(r), c.message) << c.body;
    }
  }
  // The 40-character name is the one case that creates a row. A count of 1 shows that the refused
  // bodies left nothing behind, and that the cap of 5 was not what refused them.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM users WHERE parent_id = ?", id), 1);
}

TEST_F(ProfileRoutes, ChoosingLeavingAndWhoManages) {
  // The third value is the account's code. With it set, creating a profile takes account_pin,
  // while pin in the same body is the new profile's own code.
  const int64_t id = account("alice", "user", "2468");
  const std::string manager = signIn(id);
  const int64_t coded = profile(manager, R"({"name":"Teen","pin":"1357","account_pin":"2468"})");
  const int64_t kids = profile(manager, R"({"name":"Kid","kids":true,"account_pin":"2468"})");
  ASSERT_NE(coded, 0);
  ASSERT_NE(kids, 0);
  // The same session has just created two profiles with the right code and is asked again: sending
  // it in one request does not open the next.
  EXPECT_EQ(error(send("POST", "/api/profiles", manager, R"({"name":"X"})")), "a code is needed");
  EXPECT_EQ(error(send("POST", "/api/profiles", manager, R"({"name":"X","account_pin":"0000"})")), "wrong code");

  // Opening the coded profile asks its own code; the choice then acts on every route.
  const std::string tok = signIn(id);
  EXPECT_EQ(error(send("POST", "/api/profiles/" + std::to_string(coded) + "/select", tok, "{}")), "a code is needed");
  auto opened = send("POST", "/api/profiles/" + std::to_string(coded) + "/select", tok, R"({"pin":"1357"})");
  ASSERT_EQ(opened.status, 200) << opened.body;
  EXPECT_EQ(json(opened)["id"], coded);
  // The token is unchanged, so the choice is kept with the session on the server and the client
  // gets no new one.
  EXPECT_EQ(json(send("GET", "/api/me", tok))["id"], coded);
  // Chosen: no management any more, not even with the account's code.
  auto managed = send("POST", "/api/profiles", tok, R"({"name":"X","account_pin":"2468"})");
  EXPECT_EQ(managed.status, 403);
  EXPECT_EQ(error(managed), "profiles are managed from “Who is watching?”");
  EXPECT_EQ(send("POST", "/api/profiles/unlock", tok, R"({"pin":"2468"})").status, 403);

  // A Kids profile switches only through leaving, and leaves only with the account's code.
  const std::string child = actingAs(id, kids);
  // The code sent is the right one for the other profile, so the refusal comes from the Kids
  // profile being in use, not from the code.
  auto sw = send("POST", "/api/profiles/" + std::to_string(coded) + "/select", child, R"({"pin":"1357"})");
  EXPECT_EQ(sw.status, 403);
  EXPECT_EQ(error(sw), "this profile is left first, with the account's code");
  EXPECT_EQ(error(send("POST", "/api/profiles/leave", child, "{}")), "a code is needed");
  // A body that cannot be parsed counts as one without a code: the answer is the same as for {}
  // and not a complaint about the JSON.
  EXPECT_EQ(error(send("POST", "/api/profiles/leave", child, "not json")), "a code is needed");
  auto left = send("POST", "/api/profiles/leave", child, R"({"pin":"2468"})");
  ASSERT_EQ(left.status, 200) << left.body;
  // Leaving does not sign out. The session is back where a fresh sign-in stands, with 409 until
  // something is chosen.
  EXPECT_EQ(send("GET", "/api/home", child).status, 409);
  // The very request refused above now passes, because the Kids profile has been left.
  EXPECT_EQ(send("POST", "/api/profiles/" + std::to_string(coded) + "/select", child, R"({"pin":"1357"})").status, 200);
  // A profile without a limit leaves without a code; the account chooses itself with its code.
  EXPECT_EQ(send("POST", "/api/profiles/leave", tok, "{}").status, 200);
  // The account is an entry that can be selected by its own id, and its code is then asked like
  // that of a coded profile.
  EXPECT_EQ(error(send("POST", "/api/profiles/" + std::to_string(id) + "/select", tok, R"({"pin":"1111"})")),
            "wrong code");
  EXPECT_EQ(send("POST", "/api/profiles/" + std::to_string(id) + "/select", tok, R"({"pin":"2468"})").status, 200);
  EXPECT_EQ(json(send("GET", "/api/me", tok))["id"], id);
  // This session has chosen no profile, so the unlock refused with 403 to the one acting as a
  // profile is accepted here.
  EXPECT_EQ(send("POST", "/api/profiles/unlock", manager, R"({"pin":"2468"})").status, 200);
}

TEST_F(ProfileRoutes, ChangesByTheEntryItselfAndByTheManager) {
  // This account has no code, so the manager's requests below carry no account_pin.
  const int64_t id = account("alice");
  const std::string manager = signIn(id);
  const int64_t teen = profile(manager, R"({"name":"Teen","pin":"1357"})");
  const int64_t kids = profile(manager, R"({"name":"Kid","kids":true})");
  const std::string self = actingAs(id, teen), child = actingAs(id, kids);
  const std::string teenPath = "/api/profiles/" + std::to_string(teen), kidsPath = "/api/profiles/" + std::to_string(kids);
  // A chosen non-Kids profile renames itself and drops its code; an age it may not set alone.
  EXPECT_EQ(send("PUT", teenPath, self, R"({"name":"Teenager","pin":""})").status, 200);
  // An empty pin clears the stored hash to NULL. COALESCE is needed because joining text with NULL
  // gives NULL, which would hide the name too.
  EXPECT_EQ(scalar<std::string>("SELECT name || COALESCE(pin_hash, '-') FROM users WHERE id = ?", teen), "Teenager-");
  EXPECT_EQ(error(send("PUT", teenPath, self, R"({"age_allowed":12})")), "profiles are managed from “Who is watching?”");
  // The Kids profile is refused even a new name, which the other profile may give itself.
  EXPECT_EQ(error(send("PUT", kidsPath, child, R"({"name":"Boss"})")), "profiles are managed from “Who is watching?”");
  // The manager: the account's own entry takes neither an age, a Kids mark nor a time limit.
  const std::string own = "/api/profiles/" + std::to_string(id);
  // The cases run in order on the same rows. The accepted change, colour and age 7, is what the
  // state below is checked against.
  struct Case {
    std::string path, body;
    int status;
    std::string message;
  } cases[] = {
      {own, R"({"age_allowed":12})", 400, "the account's age is set by the administrator"},
      {own, R"({"kids":true})", 400, "only a profile is a Kids one"},
      {own, R"({"screen_time":{"days":[60,null,null,null,null,null,null]}})", 400, "only a profile has a time limit"},
      {kidsPath, R"({"screen_time":{"days":[60,null]}})", 400, "invalid request: screen_time must be a rule of seven days"},
      {kidsPath, R"({"screen_time":{"days":[1441,null,null,null,null,null,null]}})", 400,
       "a day's limit is between 0 and 24 hours"},
      {kidsPath, R"({"screen_time":{"days":[null,null,null,null,null,null,null],"tz":"Local"}})", 400, "unknown time zone"},
      {kidsPath, R"({"color":"","age_allowed":7})", 200, ""},
      {"/api/profiles/abc", R"({"name":"X"})", 404, "not found"},
  };
  for (const Case& c : cases) {
    auto r = send("PUT", c.path, manager, c.body);
    EXPECT_EQ(r.status, c.status) << c.path << " " << c.body << ": " << r.body;
    if (!c.message.empty()) {
      EXPECT_EQ(error(r), c.message) << c.body;
    }
  }
  auto state = json(send("GET", "/api/profiles", manager));
  ASSERT_EQ(state["profiles"].size(), 3u);
  // As the second profile made, this one began with the palette's second colour, #27ae60. The
  // empty colour in the change put it back to #e50914.
  EXPECT_EQ(state["profiles"][2]["color"], "#e50914");
  EXPECT_EQ(state["profiles"][2]["age_allowed"], 7);
  // The accepted change did not mention kids, so a member left out of the body keeps its value.
  EXPECT_EQ(state["profiles"][2]["kids"], true);
  // Another account's profile is not found.
  const std::string stranger = signIn(account("mallory"));
  // The session is valid but belongs to another account. The answer is 404 and not 403, so it does
  // not tell that the profile exists.
  EXPECT_EQ(send("PUT", kidsPath, stranger, R"({"name":"X"})").status, 404);
  EXPECT_EQ(send("DELETE", kidsPath, stranger).status, 404);
}

TEST_F(ProfileRoutes, DeletingAProfileSignsOutItsSessionsAndRemovesItsPhoto) {
  const int64_t id = account("alice", "user", "2468");
  const std::string manager = signIn(id);
  const int64_t kid = profile(manager, R"({"name":"Kid","account_pin":"2468"})");
  const std::string device = actingAs(id, kid);
  // The session must work before the deletion, or the 401 further down would prove nothing.
  ASSERT_EQ(send("GET", "/api/me", device).status, 200);
  const std::string photo = dir_.string() + "/photos/" + std::to_string(kid) + ".jpg";
  fs::create_directories(dir_ / "photos");
  // The temporary stream closes at the end of the statement, so the file is on disk before the
  // deletion. It is named after the profile's id.
  std::ofstream(photo) << "jpeg";
  const std::string path = "/api/profiles/" + std::to_string(kid);
  // The account's code is right here, so the refusal is about the entry. For DELETE the code
  // travels in the query.
  EXPECT_EQ(error(send("DELETE", "/api/profiles/" + std::to_string(id) + "?pin=2468", manager)),
            "the account itself is not deleted here");
  EXPECT_EQ(error(send("DELETE", path + "?pin=1111", manager)), "wrong code");
  auto gone = send("DELETE", path + "?pin=2468", manager);
  ASSERT_EQ(gone.status, 200) << gone.body;
  EXPECT_EQ(json(gone)["profiles"].size(), 1u);
  // The answer is 401 and not 409: the session has ended, rather than gone back to the choice.
  EXPECT_EQ(send("GET", "/api/me", device).status, 401);
  EXPECT_FALSE(fs::exists(photo));
  // Deleting again is answered as not found, although the code is right.
  EXPECT_EQ(send("DELETE", path + "?pin=2468", manager).status, 404);
}

}  // namespace
}  // namespace profiles_routes_test
