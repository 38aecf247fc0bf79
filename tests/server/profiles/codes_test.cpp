// Profile codes: real Argon2id hashes checked under the code limiter, whose windows run on
// the test's fake clock.
#include "server/accounts/userprofiles.h"
#include "server/profiles/household.h"

namespace profiles_codes_test {
namespace {

using namespace household;
using namespace std::chrono_literals;

// Household's beforeStart puts the limiter on clock_, so advancing that clock ages the attempts
// counted by direct checks and by HTTP calls alike, with no real waiting.
class ProfileCodes : public Household {
 protected:
  // The refusal's status and message, or 200 for a passed check.
  std::pair<int, std::string> check(const std::string& subject, int64_t owner, const std::string& code) {
    auto r = server::checkPINAs(*app_, subject, owner, code);
    if (r) return {200, ""};
    // An error that is no ApiError comes back as 500 with its own text, so an internal failure
    // cannot pass for a refusal by 403 or 429.
    auto e = http::asApiError(r.error());
    return e ? std::pair<int, std::string>{e->status, e->msg} : std::pair<int, std::string>{500, r.error().message()};
  }
  int attempts(const std::string& key, base::Duration window) { return server::codeLimiter(*app_).attempts(key, window); }
};

TEST_F(ProfileCodes, AnOwnerWithoutACodePassesAndCountsNothing) {
  const int64_t open = account("open");
  for (const char* typed : {"", "0000", "wrong"}) EXPECT_EQ(check("1", open, typed).first, 200) << typed;
  EXPECT_EQ(attempts("pin:1", 900s), 0);
  const int64_t coded = account("coded", "user", "2468");
  // A missing code is refused before it counts as an attempt, so asking without one uses up none
  // of the five.
  EXPECT_EQ(check("2", coded, ""), (std::pair<int, std::string>{403, "a code is needed"}));
  EXPECT_EQ(attempts("pin:2", 900s), 0);
}

TEST_F(ProfileCodes, FiveWrongCodesBlockTheRightOneUntilTheOldestIsAQuarterHourOld) {
  const int64_t owner = account("coded", "user", "2468");
  const std::string s = std::to_string(owner);
  EXPECT_EQ(check(s, owner, "2468").first, 200);
  EXPECT_EQ(attempts("pin:" + s, 900s), 0) << "a right code gives its attempt back";
  // Wrong codes fall at 0, 10, 20, 30 and 40 s and the loop ends at 50 s. Each still gets 403;
  // only the sixth try meets the block, which holds even for the right code.
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(check(s, owner, "1111"), (std::pair<int, std::string>{403, "wrong code"}));
    clock_.advance(10s);
  }
  EXPECT_EQ(check(s, owner, "2468"), (std::pair<int, std::string>{429, "too many wrong codes, try again later"}));
  // 50 s have passed since the first wrong code, and 50 + 849 = 899.
  clock_.advance(900s - 51s);  // the oldest is 899 s old: still inside its window
  EXPECT_EQ(check(s, owner, "2468").first, 429);
  clock_.advance(1s);  // 900 s: out of it
  EXPECT_EQ(check(s, owner, "2468").first, 200);
  // The wrong codes of 10, 20, 30 and 40 s remain. The two blocked tries added nothing and the
  // right code gave its attempt back, so the day's key holds just the five wrong ones.
  EXPECT_EQ(attempts("pin:" + s, 900s), 4);
  EXPECT_EQ(attempts("pin-day:" + s, 86400s), 5);
}

TEST_F(ProfileCodes, TwentyWrongCodesADayBlockWhateverTheQuarterHourSays) {
  const int64_t owner = account("coded", "user", "2468");
  const std::string s = std::to_string(owner);
  for (int round = 0; round < 4; ++round) {
    for (int i = 0; i < 5; ++i) EXPECT_EQ(check(s, owner, "1111").first, 403);
    // One second more than the window empties the quarter hour before the next round, so all
    // twenty tries reach the code check and get 403.
    clock_.advance(901s);
  }
  // With the short window empty, the 429 that follows can only come from the day's.
  EXPECT_EQ(attempts("pin:" + s, 900s), 0);
  EXPECT_EQ(check(s, owner, "2468").first, 429);
  // The four rounds took 3604 s; 82796 s more make the first round's five exactly 86400 s old,
  // which leaves fifteen.
  clock_.advance(86400s - 4 * 901s);  // the oldest of the twenty is a day old
  EXPECT_EQ(check(s, owner, "2468").first, 200);
}

TEST_F(ProfileCodes, WrongCodesOfOneAccountCountTogetherAndExtraTimeApart) {
  const int64_t id = account("alice", "user", "2468");
  const std::string manager = signIn(id);
  const int64_t a = profile(manager, R"({"name":"A","pin":"1111","account_pin":"2468"})");
  const int64_t b = profile(manager, R"({"name":"B","pin":"2222","account_pin":"2468"})");
  exec("UPDATE users SET screen_time = ? WHERE id = ?", R"({"days":[0,0,0,0,0,0,0]})", b);
  const std::string tok = signIn(id);
  auto select = [&](int64_t who, const char* pin) {
    return send("POST", "/api/profiles/" + std::to_string(who) + "/select", tok, std::string(R"({"pin":")") + pin + "\"}");
  };
  // Three misses on one profile and two on the other make five under the account's key, so the
  // first profile's own right code is blocked below.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(error(select(a, "9999")), "wrong code");
  for (int i = 0; i < 2; ++i) EXPECT_EQ(error(select(b, "9999")), "wrong code");
  // Extra time is asked apart: its wrong codes neither count here nor are blocked by these.
  auto extra = [&](const char* pin) {
    return send("POST", "/api/profiles/" + std::to_string(b) + "/extra", tok,
                std::string(R"({"minutes":10,"pin":")") + pin + "\"}");
  };
  EXPECT_EQ(error(extra("0000")), "wrong code");
  // The account's code is what counts here, not the profile's 2222. Being right it gives its
  // attempt back, so the key for extra time ends at 1.
  EXPECT_EQ(extra("2468").status, 200);
  auto blocked = select(a, "1111");
  EXPECT_EQ(blocked.status, 429);
  EXPECT_EQ(error(blocked), "too many wrong codes, try again later");
  EXPECT_EQ(attempts("pin:extra:" + std::to_string(id), 900s), 1);
}

}  // namespace
}  // namespace profiles_codes_test
