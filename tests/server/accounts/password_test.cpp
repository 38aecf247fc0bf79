// The change of an account's own password over the real server: the current password or a
// fresh sign-in, the attempts counted per account, and which sign-ins stay.
#include "server/accounts/accounts.h"
#include "server/profiles/household.h"

namespace password_test {
namespace {

using namespace household;
using namespace std::chrono_literals;

class PasswordChange : public Household {
 protected:
  void beforeStart() override {
    Household::beforeStart();
    server::signInLimiter(*app_).setClock(&clock_);
  }
  http::testkit::Reply change(const std::string& tok, const std::string& current, const std::string& fresh) {
    return send("PUT", "/api/me/password", tok, base::Json{{"current", current}, {"new", fresh}}.dump());
  }
  bool passwordIs(int64_t id, const std::string& pw) {
    return server::checkPassword(pw, scalar<std::string>("SELECT pass_hash FROM users WHERE id = ?", id));
  }
};

TEST_F(PasswordChange, TheCurrentPasswordIsAskedAndOnlyFailuresCount) {
  const int64_t id = account("alice");
  ASSERT_TRUE(server::setPassword(*app_, id, "first password"));
  const std::string tok = actingAs(id, id);
  // Sevens characters, after the right current one: refused without counting.
  for (int i = 0; i < 12; ++i) {
    auto r = change(tok, "first password", "seven77");
    ASSERT_EQ(r.status, 400) << r.body;
    EXPECT_EQ(error(r), "the password must be at least 8 characters long");
  }
  // Ten wrong tries, then the route is closed for the account, even to the right one.
  for (int i = 0; i < 10; ++i) {
    auto r = change(tok, "wrong", "second password");
    ASSERT_EQ(r.status, 403) << i << ": " << r.body;
    EXPECT_EQ(error(r), "current password is incorrect");
  }
  auto locked = change(tok, "first password", "second password");
  EXPECT_EQ(locked.status, 429);
  EXPECT_EQ(error(locked), "too many attempts, try again in a few minutes");
  EXPECT_TRUE(passwordIs(id, "first password"));
  // Another account is not locked with it; the window passes.
  const int64_t other = account("bob");
  ASSERT_TRUE(server::setPassword(*app_, other, "bobs password"));
  EXPECT_EQ(change(actingAs(other, other), "bobs password", "bobs new password").status, 200);
  clock_.advance(16min);
  auto r = change(tok, "first password", "second password");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(passwordIs(id, "second password"));
}

TEST_F(PasswordChange, WithoutAPasswordOnlyAFreshBrowserSignInSetsOne) {
  const int64_t id = account("alice");
  const std::string fresh = actingAs(id, id);
  // A television's sign-in made just now is never fresh.
  const int64_t now = base::unixSeconds(clock_.now());
  exec("INSERT INTO sessions(token, user_id, profile_id, device_id, created_at, expires_at, last_seen) "
       "VALUES (?, ?, ?, ?, ?, ?, ?)",
       server::tokenHash("television"), id, id, pairedDevice(id), now, now + 10000, now);
  auto tv = change("television", "", "a long password");
  EXPECT_EQ(tv.status, 403) << tv.body;
  EXPECT_TRUE(error(tv).starts_with("A password can only be set within ten minutes of signing in.")) << tv.body;
  clock_.advance(5min);
  auto ok = change(fresh, "anything at all", "a long password");
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_TRUE(passwordIs(id, "a long password"));
  // Eleven minutes after its sign-in, an account without a password is refused.
  const int64_t late = account("bob");
  const std::string stale = actingAs(late, late);
  clock_.advance(11min);
  EXPECT_EQ(change(stale, "", "a long password").status, 403);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM users WHERE id = ? AND pass_hash IS NULL", late), 1);
}

TEST_F(PasswordChange, OtherBrowsersAreSignedOutAndTelevisionsAndLinksAreNot) {
  const int64_t id = account("alice");
  ASSERT_TRUE(server::setPassword(*app_, id, "first password"));
  const std::string mine = actingAs(id, id), other = actingAs(id, id);
  const int64_t now = base::unixSeconds(clock_.now());
  exec("INSERT INTO sessions(token, user_id, profile_id, device_id, created_at, expires_at, last_seen) "
       "VALUES (?, ?, ?, ?, ?, ?, ?)",
       server::tokenHash("television"), id, id, pairedDevice(id), now, now + 10000, now);
  ASSERT_EQ(change(mine, "first password", "second password").status, 200);
  EXPECT_EQ(send("GET", "/api/me", mine).status, 200);
  EXPECT_EQ(send("GET", "/api/me", other).status, 401);
  EXPECT_EQ(send("GET", "/api/me", "television").status, 200);
  // A profile never changes its account's password.
  const int64_t kid = profile(signIn(id), R"({"name":"Lou"})");
  auto r = change(actingAs(id, kid), "second password", "third password");
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(error(r), "only the account itself does this");
}

}  // namespace
}  // namespace password_test
