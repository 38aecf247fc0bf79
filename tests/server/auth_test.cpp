// Accounts, passwords, sessions, sign-in and user limits: units on a real database, and the
// sign-in routes end to end over HTTP through the real session layer.
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <set>
#include <thread>

#include "base/jsonvalue.h"
#include "base/text.h"
#include "console/console.h"
#include "db/db.h"
#include "http/api.h"
#include "http/origin.h"
#include "http/testkit.h"
#include "server/assembly/assembly.h"
#include "server/assembly/server.h"
#include "server/core/app.h"
#include "server/accounts/auth.h"
#include "server/web/http.h"
#include "server/accounts/limits.h"
#include "server/accounts/passwords.h"
#include "server/accounts/sessions.h"
#include "server/accounts/users.h"
#include "support/tempapp.h"

// Records name only the members a case is about.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

using namespace brindel;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using http::testkit::Call;
using http::testkit::Client;
using server::UserLimits;

namespace auth_test {
namespace {

// ---- limits ------------------------------------------------------------------------------

TEST(UserLimits, ValidateTable) {
  // codecsAfter is compared only in the valid rows. A list that names all three known codecs
  // limits nothing, so validate empties it: av01, avc1, hvc1, avc1 becomes an empty list. What
  // counts is distinct names, not entries: avc1, avc1, hvc1 also has three entries but names two
  // codecs, so it stays as it was, duplicate included.
  struct Case {
    UserLimits in;
    std::string err;  // empty: valid
    std::vector<std::string> codecsAfter;
  } cases[] = {
      {{.codecs = {"avc1", "hvc1", "av01"}}, "", {}},
      {{.codecs = {"av01", "avc1", "hvc1", "avc1"}}, "", {}},
      {{.codecs = {"avc1", "avc1", "hvc1"}}, "", {"avc1", "avc1", "hvc1"}},
      {{.codecs = {"avc1", "vp9"}}, "invalid video format vp9", {}},
      {{.ageAllowed = 18}, "", {}},
      {{.ageAllowed = 19}, "invalid age", {}},
      {{.ageAllowed = -1}, "invalid age", {}},
      {{.maxHeight = 720}, "", {}},
      {{.maxHeight = 1000}, "invalid resolution", {}},
      {{.maxKbps = -5}, "invalid limit", {}},
      {{.maxStreams = -1}, "invalid limit", {}},
      // Checked in order: the age before the codecs.
      {{.ageAllowed = 30, .codecs = {"vp9"}}, "invalid age", {"vp9"}},
  };
  for (auto& c : cases) {
    // validate may rewrite the codec list in place, so it works on a copy and the table row stays
    // as written.
    UserLimits l = c.in;
    auto r = server::validate(l);
    if (c.err.empty()) {
      // gtest evaluates what follows << only when the check fails, so the error is not read from a
      // successful result.
      EXPECT_TRUE(r) << r.error().message();
      EXPECT_EQ(l.codecs, c.codecsAfter);
    } else {
      // An ASSERT leaves the whole test, not just this row; going on would read an error that is
      // not there.
      ASSERT_FALSE(r) << c.err;
      auto api = http::asApiError(r.error());
      ASSERT_TRUE(api);
      EXPECT_EQ(api->status, 400);
      EXPECT_EQ(api->msg, c.err);
    }
  }
}

// Stands in for a player's capabilities: apply reads these members and returns a narrowed set with
// the same names. Cases fill it by position, so changing the order of the members changes what
// those cases mean.
struct FakeCaps {
  std::vector<std::string> video{"avc1"};
  bool hdr = false;
  int maxHeight = 0;
  bool surround = false;
  bool stereoOnly = false;
};

TEST(UserLimits, ApplyNarrowsThePlayer) {
  FakeCaps p{{"hvc1", "avc1"}, true, 2160, true, false};
  auto c = server::apply(UserLimits{.codecs = {"avc1"}}, p);
  EXPECT_EQ(c.video, std::vector<std::string>{"avc1"});
  EXPECT_TRUE(c.hdr);
  EXPECT_EQ(c.maxHeight, 2160);
  // With no codec in common the list comes out empty; it does not fall back to what the player
  // offered.
  EXPECT_TRUE(server::apply(UserLimits{.codecs = {"av01"}}, p).video.empty());

  // The smaller height wins, except that a player height of 0 means none was stated and takes the
  // limit: 2160 and 0 both become 720, while 480 is already below it and stays.
  for (auto [player, want] : {std::pair{2160, 720}, {0, 720}, {480, 480}}) {
    p.maxHeight = player;
    EXPECT_EQ(server::apply(UserLimits{.maxHeight = 720}, p).maxHeight, want) << player;
  }
  auto s = server::apply(UserLimits{.noHDR = true, .stereo = true}, p);
  EXPECT_FALSE(s.hdr);
  EXPECT_FALSE(s.surround);
  // One stereo flag changes two members: surround goes off and stereoOnly comes on.
  EXPECT_TRUE(s.stereoOnly);
  // What apply leaves alone does not make a record limited.
  EXPECT_FALSE(server::limited(UserLimits{.ageAllowed = 12, .maxKbps = 4000, .maxStreams = 1, .noDownload = true}));
  // limited is true only for members that apply acts on, and stereo is one of them.
  EXPECT_TRUE(server::limited(UserLimits{.stereo = true}));
}

TEST(UserLimits, StreamsElsewhereCountsOtherSignIns) {
  std::vector<server::PlaySeen> live = {
      {1, "stream", "B"}, {1, "stream", "B"},  // one other sign-in, twice
      {1, "download", "C"},                    // downloads do not count
      {1, "stream", "A"},                      // the requesting sign-in itself
      {1, "stream", ""},                       // unknown sign-in
      {2, "stream", "D"},                      // another account
      {1, "stream", "E"},
  };
  // B counts once for its two plays and E once, which makes 2. The download, the caller's own A,
  // the blank sign-in and account 2 add nothing.
  EXPECT_EQ(server::streamsElsewhere(live, 1, "A"), 2);
  EXPECT_EQ(server::streamsElsewhere(live, 3, "A"), 0);
}

TEST(UserLimits, JSONLeavesZeroMembersOut) {
  EXPECT_EQ(base::dumpJSON(base::Json(UserLimits{})), "{}");
  UserLimits l{.ageAllowed = 12, .codecs = {"avc1"}, .maxStreams = 2, .disabled = true};
  std::string text = base::dumpJSON(base::Json(l));
  // Compared as text, so this also fixes the order of the members and shows that those left at
  // zero do not appear.
  EXPECT_EQ(text, R"({"age_allowed":12,"codecs":["avc1"],"max_streams":2,"disabled":true})");
  UserLimits back;
  from_json(*base::parseJSON(text), back);
  // Reading the text back gives an equal record, so a member left out must read as its zero value.
  EXPECT_EQ(back, l);
  // A member of the wrong type is skipped; the rest is read.
  UserLimits partial;
  from_json(*base::parseJSON(R"({"age_allowed":"x","max_height":720})"), partial);
  EXPECT_EQ(partial, (UserLimits{.maxHeight = 720}));
}

// ---- passwords and tokens -------------------------------------------------------------

TEST(Passwords, HashFormAndCheck) {
  std::string h = server::hashPassword("correct horse");
  // rfind with position 0 can only match at the start, so this is a prefix test. Argon2 counts m
  // in KiB, so 65536 is 64 MiB for each hash.
  ASSERT_EQ(h.rfind("$argon2id$v=19$m=65536,t=2,p=2$", 0), 0u) << h;
  auto parts = base::split(h, "$");
  // The text begins with the separator, so the first of the six parts is empty; the salt is
  // therefore part 4 and the key part 5.
  ASSERT_EQ(parts.size(), 6u);
  // Base64 without padding holds six bits in a character: 128 bits need 22 characters, and the 256
  // bits of the key need 43.
  EXPECT_EQ(parts[4].size(), 22u);  // 16 bytes
  EXPECT_EQ(parts[5].size(), 43u);  // 32 bytes
  EXPECT_TRUE(server::checkPassword("correct horse", h));
  EXPECT_FALSE(server::checkPassword("correct horsE", h));
  EXPECT_NE(server::hashPassword("correct horse"), h);  // a fresh salt each time
}

TEST(Passwords, StoredParametersAreHonoured) {
  std::string salt = "0123456789abcdef";
  // The key is derived with lower costs and half the length that hashPassword uses. The check can
  // only succeed if it takes both the costs and the key length from the stored text.
  std::string key = server::argonKey("pin 1234", salt, 1, 8192, 1, 16);
  ASSERT_EQ(key.size(), 16u);
  // Must list the same costs as the argonKey call above, or the right password would derive
  // another key and fail.
  std::string stored = "$argon2id$v=19$m=8192,t=1,p=1$" + server::base64Raw(salt, false) + "$" +
                       server::base64Raw(key, false);
  EXPECT_TRUE(server::checkPassword("pin 1234", stored));
  EXPECT_FALSE(server::checkPassword("pin 1235", stored));
  // The version part is not read.
  std::string otherVersion = stored;
  // The replacement has the same length, so the fields after it keep their place.
  otherVersion.replace(otherVersion.find("v=19"), 4, "v=16");
  EXPECT_TRUE(server::checkPassword("pin 1234", otherVersion));
}

TEST(Passwords, MalformedStoredTextFails) {
  std::string salt = server::base64Raw("0123456789abcdef", false);
  std::string key = server::base64Raw(std::string(32, 'k'), false);
  // Fixes the algorithm and version so that a row shows only the field it spoils.
  auto make = [&](std::string params, std::string s, std::string k) {
    return "$argon2id$v=19$" + params + "$" + s + "$" + k;
  };
  // The rows take the usual form and spoil one thing: a cost of zero, negative, missing or too
  // large, a key that is too long or empty, padding or a foreign character in the base64, the
  // wrong algorithm, or a missing part. For example m=1048577 is one KiB more than 1 GiB. The
  // answer has to be a plain false, since the stored text decides how much memory and time a check
  // takes.
  std::vector<std::string> bad = {
      make("m=65536,t=0,p=2", salt, key),
      make("m=65536,t=17,p=2", salt, key),
      make("m=65536,t=2,p=0", salt, key),
      make("m=65536,t=2,p=256", salt, key),
      make("m=1048577,t=2,p=2", salt, key),
      make("m=65536,t=2,p=2", salt, server::base64Raw(std::string(65, 'k'), false)),
      make("m=65536,t=2,p=2", salt, ""),
      make("m=65536,t=2,p=2", salt + "==", key),  // padding
      make("m=65536,t=2,p=2", salt, key + "!"),
      make("m=65536,t=2", salt, key),
      make("m=-1,t=2,p=2", salt, key),
      "$argon2i$v=19$m=65536,t=2,p=2$" + salt + "$" + key,
      "$argon2id$v=19$m=65536,t=2,p=2$" + salt,
      "",
      "plain text",
  };
  for (auto& s : bad) EXPECT_FALSE(server::checkPassword("anything", s)) << s;
}

TEST(Passwords, TokensAndTheirHashes) {
  std::string t = server::randToken(32);
  // 32 bytes are 256 bits, which unpadded base64 writes as 43 characters.
  EXPECT_EQ(t.size(), 43u);
  // The URL-safe alphabet has no character that would need quoting in a cookie or a header.
  EXPECT_EQ(t.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"), std::string::npos);
  EXPECT_NE(server::randToken(32), t);
  // The published SHA-256 test value for "abc", in lower-case hex. Stored sessions are found by
  // this form, so a change here would sign everyone out.
  EXPECT_EQ(server::tokenHash("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  std::string back;
  // The length is given because the data holds a zero byte, where a plain C string would end. Its
  // first six bits are all ones, which is one of the two values that standard and URL-safe base64
  // write differently.
  const std::string raw("\xff\x00\x10z", 4);
  ASSERT_TRUE(server::unbase64Raw(server::base64Raw(raw, true), true, back));
  EXPECT_EQ(back, raw);
}

// ---- ages --------------------------------------------------------------------------------

base::SysTime localNoon(int y, int m, int d) {
  std::tm tm{};
  // tm counts years from 1900 and months from 0, so June 2020 is stored as 120 and 5.
  tm.tm_year = y - 1900;
  tm.tm_mon = m - 1;
  tm.tm_mday = d;
  // Noon is far from both ends of the day, so an hour's shift of the clock cannot move the date.
  tm.tm_hour = 12;
  // A negative value makes mktime work out itself whether daylight saving applies on that date.
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

TEST(AgeYears, WholeYears) {
  // Someone born on 29 February turns a year older on 1 March in a common year: 22 on 28 February
  // 2023, 23 the day after. In a leap year it is the day itself. Text that is not exactly
  // YYYY-MM-DD, or names a day that does not exist such as 2001-02-29, has no age at all, which
  // differs from an age of 0.
  struct Case {
    const char* birth;
    base::SysTime now;
    std::optional<int> want;
  } cases[] = {
      {"2000-06-15", localNoon(2020, 6, 14), 19},
      {"2000-06-15", localNoon(2020, 6, 15), 20},
      {"2000-06-15", localNoon(2020, 7, 1), 20},
      {"2000-02-29", localNoon(2023, 2, 28), 22},
      {"2000-02-29", localNoon(2023, 3, 1), 23},
      {"2000-02-29", localNoon(2024, 2, 29), 24},
      {"", localNoon(2020, 1, 1), std::nullopt},
      {"2001-02-29", localNoon(2020, 1, 1), std::nullopt},
      {"2000-13-01", localNoon(2020, 1, 1), std::nullopt},
      {"2000-1-01", localNoon(2020, 1, 1), std::nullopt},
      {"20000-01-01", localNoon(2020, 1, 1), std::nullopt},
  };
  for (auto& c : cases) EXPECT_EQ(server::ageOf(c.birth, c.now), c.want) << c.birth;
}

// ---- a server on a temporary data folder ---------------------------------------------------

class AppFixture : public ::testing::Test {
 protected:
  // The app is built with the fixture's members, before SetUp runs. A fatal failure here makes
  // gtest skip the test body, so the cases can use app_ unchecked.
  void SetUp() override { ASSERT_TRUE(app_); }
  void TearDown() override {
    // Background work still writes to the database, so it gets up to five seconds to end before
    // the data folder is closed. The null test is for SignIn, which has dropped the app by this
    // point.
    if (app_) app_->wg.waitFor(5s);
    temp_.close();
  }

  int64_t exec(const std::string& sql) {
    auto r = app_->db->exec(sql);
    // A failed statement is reported but does not stop the case; the caller then gets 0 as the row
    // id.
    EXPECT_TRUE(r) << sql << ": " << (r ? "" : r.error().message());
    return r ? r->lastInsertId : 0;
  }
  int64_t integer(const std::string& sql) {
    // Starts at -1 so that a failed read cannot pass for a count of zero.
    int64_t n = -1;
    auto r = app_->db->queryRow(sql).scan(n);
    EXPECT_TRUE(r) << sql;
    return n;
  }
  int64_t now() { return base::unixSeconds(clock_.now()); }
  int64_t admin(const std::string& name = "admin", const std::string& pass = "s3cret-pass") {
    // Goes through createUser, so the password is really hashed; the cases that insert rows with
    // SQL get only the columns they name.
    auto id = server::createUser(*app_, name, "Admin", "admin", pass);
    EXPECT_TRUE(id) << id.error().message();
    return id.value_or(0);
  }
  // A session of the account straight in the database; its token.
  std::string session(int64_t account) {
    // Skips the sign-in route and its password check. The token returned here is the only plain
    // copy, since the table holds just its hash.
    auto t = server::insertSession(*app_->db, account, std::nullopt, now());
    EXPECT_TRUE(t);
    return t.value_or("");
  }
  std::optional<server::CachedUser> state(const std::string& tok) {
    // With no request passed, no visit is recorded, but a session due for renewal is still
    // renewed.
    return server::sessionState(*app_, tok, nullptr);
  }

  // Port 0 lets the system pick a free port, so test programs can run side by side. The fixed
  // start time makes ages and expiry times come out the same on each run.
  brindel::testing::TempApp temp_{"auth", {.configure = [](server::Config& c) { c.listen = "127.0.0.1:0"; },
                                            .clockAt = base::fromUnixSeconds(1750000000)}};
  // These two are references into temp_ and must stay declared after it, as members are
  // initialised in that order. Resetting app_ therefore resets the pointer that temp_ itself
  // holds.
  base::FakeClock& clock_ = temp_.clock;
  std::unique_ptr<server::App>& app_ = temp_.app;
};

using Users = AppFixture;

TEST_F(Users, CreateUserRules) {
  // The name is trimmed before it is stored, and an empty password creates an account without one.
  auto id = server::createUser(*app_, "  alice \t", "Alice", "user", "",
                               {.birthdate = "1990-04-02", .audioLangs = {"fr"}, .uiLang = "fr"});
  ASSERT_TRUE(id);
  auto u = server::getUser(*app_, *id);
  ASSERT_TRUE(u);
  EXPECT_EQ(u->username, "alice");
  EXPECT_FALSE(u->hasPass);
  EXPECT_EQ(u->audioLangs, std::vector<std::string>{"fr"});
  EXPECT_TRUE(u->subLangs.empty());
  EXPECT_EQ(u->uiLang, "fr");
  // No password is stored as NULL rather than as an empty string or a hash of one.
  EXPECT_EQ(integer("SELECT pass_hash IS NULL FROM users WHERE id = " + std::to_string(*id)), 1);

  // Names clash without regard to case, and their length is measured after trimming, so " a "
  // counts as one character. 129 is one more than the longest name accepted. The password row has
  // seven characters in 14 bytes, so it is refused only if characters are counted and not bytes.
  struct Case {
    std::string name, password, birth;
    int status;
    std::string msg;
  } cases[] = {
      {"ALICE", "", "", 409, "this username already exists"},
      {" a ", "", "", 400, "username too short"},
      {std::string(129, 'n'), "", "", 400, "username too long"},
      {"bob", "", "1990-02-30", 400, "invalid birth date (YYYY-MM-DD)"},
      {"bob", "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9", "", 400, "the password must be at least 8 characters long"},
  };
  for (auto& c : cases) {
    auto r = server::createUser(*app_, c.name, "", "user", c.password, {.birthdate = c.birth});
    ASSERT_FALSE(r) << c.name;
    auto api = http::asApiError(r.error());
    // Other errors, such as one from the database, are no API error; stopping here shows their
    // message instead of following an empty result.
    ASSERT_TRUE(api) << r.error().message();
    EXPECT_EQ(api->status, c.status);
    EXPECT_EQ(api->msg, c.msg);
  }
  // Eight characters of two bytes each are enough.
  EXPECT_TRUE(server::createUser(*app_, "bob", "", "user", "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9"));
  // The table takes only the two roles.
  EXPECT_FALSE(server::createUser(*app_, "carol", "", "root", ""));
}

TEST_F(Users, AccountJSONInFieldOrder) {
  int64_t id = admin();
  auto u = server::getUser(*app_, id);
  ASSERT_TRUE(u);
  // Compared as text to pin the order of the members that clients receive. The account has no
  // birth date, and none appears.
  EXPECT_EQ(base::dumpJSON(base::Json(*u)),
            "{\"id\":" + std::to_string(id) +
                ",\"username\":\"admin\",\"name\":\"Admin\",\"role\":\"admin\",\"audio_langs\":[],\"sub_langs\":[],"
                "\"sub_mode\":\"forced\",\"next_auto\":true,\"ui_lang\":\"en\",\"has_password\":true,\"limits\":{},"
                "\"account\":" +
                std::to_string(id) + "}");
  // An unknown id is an error with the not-found message, not an empty user.
  EXPECT_EQ(server::getUser(*app_, 999).error().message(), http::errNotFound().message());
}

TEST_F(Users, ProfileTakesItsAccountsAllowances) {
  // Written with SQL so that limits and birth date can be set freely. The account's 1080 and two
  // streams are what its profiles should end up with.
  int64_t acct = exec(
      "INSERT INTO users(username, role, birthdate, limits, created_at, suspended) VALUES "
      "('mum', 'admin', '1980-01-01', '{\"max_height\":1080,\"max_streams\":2}', 1, 0)");
  // The profile's own stored limits count only for its age; its malformed lists are ignored.
  int64_t kid = exec("INSERT INTO users(username, role, parent_id, kids, limits, audio_langs, birthdate, created_at) "
                     "VALUES ('kid', 'user', " +
                     std::to_string(acct) + ", 1, '{\"age_allowed\":7,\"max_height\":360}', 'not json', '2015-01-01', 1)");
  // The list of days may have gaps: null means no limit on day 0, and 60 belongs to day 1.
  int64_t teen = exec("INSERT INTO users(username, role, parent_id, limits, screen_time, created_at) VALUES "
                      "('teen', 'user', " +
                      std::to_string(acct) + ", '{\"age_allowed\":16}', '{\"days\":[null,60]}', 1)");
  auto k = server::getUser(*app_, kid);
  ASSERT_TRUE(k) << k.error().message();
  EXPECT_TRUE(k->profile);
  EXPECT_EQ(k->account, acct);
  EXPECT_EQ(k->role, "user");
  // The profile's own date from 2015 is not handed out, and the age on the next line comes from
  // the account's date instead.
  EXPECT_EQ(k->birthdate, "");
  EXPECT_EQ(k->age, server::ageOf("1980-01-01", clock_.now()));
  EXPECT_TRUE(k->audioLangs.empty());
  // The age limit is the profile's 7, while height and streams are the account's, so the profile's
  // 360 has no effect. noDownload is on although neither stored record sets it. The extra
  // parentheses are needed because the macro would split its arguments at the commas between the
  // braces.
  EXPECT_EQ(k->limits, (UserLimits{.ageAllowed = 7, .maxHeight = 1080, .maxStreams = 2, .noDownload = true}));

  auto t = server::getUser(*app_, teen);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->limits.ageAllowed, 16);
  EXPECT_TRUE(t->limits.noDownload);  // a screen-time day is set
  ASSERT_TRUE(t->screen);
  EXPECT_EQ(t->screen->days[1], 60);

  // An account limited to 12 keeps a profile that asks for 16 at 12.
  exec("UPDATE users SET limits = '{\"age_allowed\":12}' WHERE id = " + std::to_string(acct));
  // The stricter of the two ages holds: 12 against 16 gives 12, whereas above, with none set on
  // the account, 16 stood. getUser reads the tables, so the change shows without clearing the
  // session cache.
  EXPECT_EQ(server::getUser(*app_, teen)->limits.ageAllowed, 12);
  // The account's suspension shows on the profile.
  exec("UPDATE users SET suspended = 1 WHERE id = " + std::to_string(acct));
  EXPECT_TRUE(server::getUser(*app_, teen)->limits.disabled);
}

// ---- sessions ------------------------------------------------------------------------------

TEST(SessionToken, WhereTheTokenComesFrom) {
  // The Authorization header wins over cookies once it starts with "Bearer ", even if nothing
  // follows, so an empty one does not fall back to the cookie. The scheme is matched with its
  // case: "bearer" is ignored. The __Host- cookie is read only over TLS. The plain cookie still
  // works over TLS, except on one host name, which is recognised in any case and with a port.
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    bool tls;
    std::string want;
  } cases[] = {
      {{{"Cookie", "a=1; brindel_session=plain"}}, false, "plain"},
      {{{"Cookie", "brindel_session=plain"}, {"Authorization", "Bearer "}}, false, ""},
      {{{"Cookie", "brindel_session=plain"}, {"Authorization", "Bearer tok"}}, false, "tok"},
      {{{"Cookie", "brindel_session=plain"}, {"Authorization", "bearer tok"}}, false, "plain"},
      {{{"Cookie", "__Host-brindel_session=host; brindel_session=plain"}}, true, "host"},
      {{{"Cookie", "__Host-brindel_session=host; brindel_session=plain"}}, false, "plain"},
      {{{"Cookie", "brindel_session=plain"}, {"Host", "home.on.brindel.app:443"}}, true, ""},
      {{{"Cookie", "brindel_session=plain"}, {"Host", "HOME.ON.BRINDEL.APP"}}, true, ""},
      {{{"Cookie", "brindel_session=plain"}, {"Host", "home.on.brindel.app"}}, false, "plain"},
      {{{"Cookie", "brindel_session=plain"}, {"Host", "media.example.org"}}, true, "plain"},
      {{}, false, ""},
  };
  for (auto& c : cases) {
    // The request is built in memory, so TLS is just a flag and needs no certificate.
    auto r = http::Request::make("GET", "/api/me");
    for (auto& [k, v] : c.headers) r.headers.add(k, v);
    r.tls = c.tls;
    EXPECT_EQ(server::sessionToken(r), c.want) << (c.headers.empty() ? "" : c.headers[0].second) << " tls " << c.tls;
  }
}

TEST(SessionToken, CookieAttributes) {
  auto plain = http::Request::make("POST", "/api/auth/login");
  http::Recorder w1;
  server::setSessionCookie(w1, plain, "TOK");
  // Max-Age is in seconds; 7776000 is 90 days. Without TLS the cookie must not say Secure, or a
  // browser would not send it back over plain HTTP.
  EXPECT_EQ(w1.h.get("Set-Cookie"), "brindel_session=TOK; Path=/; Max-Age=7776000; HttpOnly; SameSite=Lax");
  auto tls = http::Request::make("POST", "/api/auth/login");
  tls.tls = true;
  http::Recorder w2;
  server::setSessionCookie(w2, tls, "TOK");
  // Browsers accept a name starting with __Host- only together with Secure and Path=/ and without
  // a Domain, so name and attributes have to change together.
  EXPECT_EQ(w2.h.get("Set-Cookie"),
            "__Host-brindel_session=TOK; Path=/; Max-Age=7776000; HttpOnly; Secure; SameSite=Lax");
}

using Sessions = AppFixture;

TEST_F(Sessions, OnlyTheHashIsStoredAndExpiryIsInclusive) {
  int64_t id = admin();
  std::string tok = session(id);
  // Looks for the plain token in the table, which must not be found; only its hash may be there.
  EXPECT_EQ(integer("SELECT COUNT(*) FROM sessions WHERE token = '" + tok + "'"), 0);
  EXPECT_EQ(integer("SELECT COUNT(*) FROM sessions WHERE token = '" + server::tokenHash(tok) + "'"), 1);
  EXPECT_FALSE(state(server::tokenHash(tok)));  // the stored hash is no token
  EXPECT_FALSE(state(""));
  EXPECT_FALSE(state("made-up"));

  // last_seen is set to the present so that the read 40 seconds later is too early for a renewal,
  // which would move expires_at and spoil the case.
  exec("UPDATE sessions SET expires_at = " + std::to_string(now() + 40) + ", last_seen = " + std::to_string(now()));
  clock_.advance(40s);  // the very second of expires_at: still valid (and the cache is stale)
  auto s = state(tok);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->u->id, id);
  EXPECT_FALSE(s->choose);
  clock_.advance(1s);
  // The entry read a second ago is still fresh, so it is dropped to make the next read look at the
  // row and its expiry.
  server::invalidateUserCache(*app_);
  EXPECT_FALSE(state(tok));
  // The expired read dropped the entry, so going back a second reads the row again.
  clock_.set(clock_.now() - 1s);
  EXPECT_TRUE(state(tok));
  // The row stays for the housekeeping.
  EXPECT_EQ(integer("SELECT COUNT(*) FROM sessions"), 1);
}

TEST_F(Sessions, CacheServesThirtySecondsUnlessInvalidated) {
  int64_t id = admin();
  std::string tok = session(id);
  // Fills the cache. The SQL below goes past the server's own code, so nothing tells the cache
  // that the name has changed.
  ASSERT_TRUE(state(tok));
  exec("UPDATE users SET name = 'Renamed' WHERE id = " + std::to_string(id));
  clock_.advance(29s);
  // The old name is expected here: 29 seconds is still within the cache's life.
  EXPECT_EQ(state(tok)->u->name, "Admin");
  server::invalidateUserCache(*app_);
  EXPECT_EQ(state(tok)->u->name, "Renamed");
  exec("UPDATE users SET name = 'Again' WHERE id = " + std::to_string(id));
  // The entry dates from the read just above, so it is exactly 30 seconds old at the next read,
  // and that already counts as stale.
  clock_.advance(30s);
  EXPECT_EQ(state(tok)->u->name, "Again");
  // A suspended account has no session at the next read.
  exec("UPDATE users SET suspended = 1 WHERE id = " + std::to_string(id));
  server::invalidateUserCache(*app_);
  EXPECT_FALSE(state(tok));
  // Deleting the account takes its sessions with it.
  exec("DELETE FROM users WHERE id = " + std::to_string(id));
  // The rows go through the foreign key; no code of the server runs here.
  EXPECT_EQ(integer("SELECT COUNT(*) FROM sessions"), 0);
}

TEST_F(Sessions, ProfilesJuniorAndWorlds) {
  int64_t acct = admin("mum");
  int64_t other = admin("dad");
  // Rows with a parent_id are profiles of that account; kids marks a Kids profile.
  auto ins = [&](const std::string& name, int64_t parent, int kids) {
    return exec("INSERT INTO users(username, role, parent_id, kids, created_at) VALUES ('" + name + "', 'user', " +
                std::to_string(parent) + ", " + std::to_string(kids) + ", 1)");
  };
  int64_t adult = ins("grown", acct, 0);
  int64_t kid = ins("small", acct, 1);
  int64_t stranger = ins("elsewhere", other, 0);
  std::string tok = session(acct);
  std::string h = server::tokenHash(tok);
  // Changes the one session and clears the cache, without which the next state call could return
  // what it read before.
  auto set = [&](const std::string& cols) {
    exec("UPDATE sessions SET " + cols + " WHERE token = '" + h + "'");
    server::invalidateUserCache(*app_);
  };

  // No profile chosen by an account with profiles.
  auto s = state(tok);
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->choose);
  set("profile_id = " + std::to_string(acct));
  EXPECT_FALSE(state(tok)->choose);  // the account acts as itself
  set("profile_id = " + std::to_string(stranger));
  // A profile of another account is not accepted: the session falls back to its own account and
  // has to choose again.
  s = state(tok);
  EXPECT_TRUE(s->choose);
  EXPECT_EQ(s->u->id, acct);

  set("profile_id = " + std::to_string(adult) + ", junior = 1");
  s = state(tok);
  EXPECT_FALSE(s->choose);
  EXPECT_EQ(s->u->id, adult);
  // u is who the session acts as and acct is who signed in. The junior mark goes on the first
  // only.
  EXPECT_EQ(s->acct->id, acct);
  EXPECT_TRUE(s->u->junior);
  EXPECT_FALSE(s->acct->junior);
  set("profile_id = " + std::to_string(kid));
  // junior is still 1 in the row from the step before, so it is the Kids profile that keeps the
  // mark off.
  EXPECT_FALSE(state(tok)->u->junior);  // a Kids profile is not junior too

  // The profile deleted: profile_id goes NULL and the session chooses again.
  exec("DELETE FROM users WHERE id = " + std::to_string(kid));
  server::invalidateUserCache(*app_);
  EXPECT_TRUE(state(tok)->choose);

  // Worlds: loaded through the collections' seam; the audience decides. A session's world is
  // a collection's row.
  exec("INSERT INTO groups(id, name, world, created_at) VALUES (5, 'Space', 1, 0), (6, 'Gone', 1, 0)");
  // The loader holds this by reference, so assigning to it in the loop changes what the next load
  // returns.
  std::string audience;
  server::setWorldLoader(*app_, [&](server::App&, int64_t id) -> std::optional<server::WorldGroup> {
    // Id 6 has a row, which the session's reference needs, but the loader does not know it. That
    // gives a session without a world, not a failed one.
    if (id != 5) return std::nullopt;
    return server::WorldGroup{5, "Space", true, "stars", audience};
  });
  // "all" and an empty audience admit both kinds of session, "adults" only those without junior,
  // and "kids" only those with it. A world that is not admitted is left out while the session
  // itself stays valid.
  struct Case {
    std::string audience;
    int junior;
    bool world;
  } cases[] = {{"all", 0, true}, {"all", 1, true},     {"", 0, true},      {"adults", 0, true},
               {"adults", 1, false}, {"kids", 0, false}, {"kids", 1, true}};
  for (auto& c : cases) {
    audience = c.audience;
    set("profile_id = " + std::to_string(adult) + ", world = 5, junior = " + std::to_string(c.junior));
    auto w = state(tok);
    ASSERT_TRUE(w);
    EXPECT_EQ(w->u->world.has_value(), c.world) << c.audience << " junior " << c.junior;
    if (c.world) {
      // The audience is used for the decision but is not part of what clients receive.
      EXPECT_EQ(base::dumpJSON(base::Json(*w->u->world)), R"({"id":5,"name":"Space","style":"stars"})");
    }
  }
  set("world = 6");
  EXPECT_FALSE(state(tok)->u->world);
}

TEST_F(Sessions, RenewalAndVisits) {
  int64_t id = admin();
  std::string tok = session(id);
  int64_t start = now();
  auto req = http::Request::make("GET", "/api/me");
  // Longer than what is kept, so that the cut to 300 characters can be seen below.
  req.headers.add("User-Agent", std::string(400, 'x'));
  // The cache is cleared because renewal depends on the last_seen read from the row. The write
  // happens in the background, so the wait must come before any query that checks it.
  auto use = [&](base::Duration after) {
    clock_.advance(after);
    server::invalidateUserCache(*app_);
    EXPECT_TRUE(server::sessionState(*app_, tok, &req));
    EXPECT_TRUE(app_->wg.waitFor(5s));
  };
  auto seen = [&] { return integer("SELECT last_seen FROM sessions"); };
  auto visits = [&] { return integer("SELECT COUNT(*) FROM logins WHERE how = 'visit'"); };

  // Renewal needs more than 300 seconds since last_seen: exactly 300 leaves the row alone, and one
  // second more writes it.
  use(300s);
  EXPECT_EQ(seen(), start);  // not yet
  use(1s);
  EXPECT_EQ(seen(), start + 301);
  // The expiry counts from the renewal, not from the sign-in, so a session in use keeps moving its
  // end forward.
  EXPECT_EQ(integer("SELECT expires_at FROM sessions"), start + 301 + server::kSessionSeconds);
  EXPECT_EQ(visits(), 0);
  // The gap counts from the renewal just made. 1801 seconds make a visit, while the 301 before it
  // only renewed the session.
  use(1801s);
  EXPECT_EQ(visits(), 1);
  EXPECT_EQ(integer("SELECT length(agent) FROM logins"), 300);
  // Two loads that read the same last_seen race: one write wins, one visit is recorded.
  clock_.advance(2000s);
  server::invalidateUserCache(*app_);
  ASSERT_TRUE(server::sessionState(*app_, tok, &req));
  // The cache is cleared again without waiting for the first write. Whichever way the two
  // interleave, a single visit must be added.
  server::invalidateUserCache(*app_);
  ASSERT_TRUE(server::sessionState(*app_, tok, &req));
  EXPECT_TRUE(app_->wg.waitFor(5s));
  EXPECT_EQ(visits(), 2);
  // Without a request nothing counts as a visit.
  clock_.advance(2000s);
  server::invalidateUserCache(*app_);
  ASSERT_TRUE(state(tok));
  EXPECT_TRUE(app_->wg.waitFor(5s));
  EXPECT_EQ(visits(), 2);
  // The renewal itself took place even though no visit was recorded.
  EXPECT_EQ(seen(), now());
}

TEST_F(Sessions, SuspendedAccountGetsNoNewSession) {
  int64_t id = admin();
  exec("UPDATE users SET suspended = 1");
  auto r = server::createSession(*app_, id);
  ASSERT_FALSE(r);
  EXPECT_EQ(http::asApiError(r.error())->msg, "this account is suspended");
  // The refusal comes without leaving a row behind.
  EXPECT_EQ(integer("SELECT COUNT(*) FROM sessions"), 0);
  // A missing account: the foreign key refuses.
  EXPECT_FALSE(server::createSession(*app_, 4242));
}

TEST_F(Sessions, LoginRecordsKeepAYear) {
  int64_t id = admin();
  server::logLogin(*app_, id, "password", "10.0.0.1", "ua");
  // 366 days is past the year, so the next record finds the first one too old.
  clock_.advance(std::chrono::hours(24 * 366));
  server::logLogin(*app_, id, "passkey", "10.0.0.2", "ua");
  // Old records are removed while a new one is written; no separate clean-up runs in this case.
  EXPECT_EQ(integer("SELECT COUNT(*) FROM logins"), 1);
  EXPECT_EQ(integer("SELECT COUNT(*) FROM logins WHERE how = 'passkey' AND ip = '10.0.0.2'"), 1);
}

// ---- the attempt limiter ---------------------------------------------------------------

TEST(Limiter, TakeGiveResetAndWindows) {
  base::FakeClock c;
  server::Limiter l(&c);
  auto r = [](std::string_view k, int max) { return server::AttemptRule{k, max, 15min}; };
  // A take covers several keys at once and records an attempt for each of them only if none has
  // reached its maximum.
  EXPECT_TRUE(l.take({r("a", 2), r("b", 5)}));
  EXPECT_TRUE(l.take({r("a", 2), r("b", 5)}));
  // b comes first and has room, while a already has its two. If attempts were recorded while
  // checking, b would now stand at 3.
  EXPECT_FALSE(l.take({r("b", 5), r("a", 2)}));
  EXPECT_EQ(l.attempts("b", 15min), 2);  // a refused take records nothing
  c.advance(15min);
  // An attempt exactly 15 minutes old no longer counts.
  EXPECT_TRUE(l.take({r("a", 2)}));  // attempts age out of the window
  EXPECT_EQ(l.attempts("b", 15min), 0);

  // give: one attempt removes the key; of three, the two oldest stay.
  l.clear();
  l.take({r("one", 9)});
  // A key that was never taken is passed over without harm.
  l.give({"one", "missing"});
  EXPECT_EQ(l.keys(), 0u);
  l.take({r("three", 9)});
  c.advance(1min);
  l.take({r("three", 9)});
  c.advance(1min);
  l.take({r("three", 9)});
  // Takes back the newest attempt. Those made at minutes 0, 1 and 2 become 0 and 1, and at minute
  // 15.5 only the second is still inside the window. Had the oldest been removed instead, two
  // would be left.
  l.give({"three"});
  c.advance(13min + 30s);  // the first attempt has left the window, the second not
  EXPECT_EQ(l.attempts("three", 15min), 1);
  l.reset("three");
  EXPECT_EQ(l.keys(), 0u);
}

TEST(Limiter, IdleKeysAreDroppedPastAThousand) {
  base::FakeClock c;
  server::Limiter l(&c);
  // Runs to 1000 inclusive and so makes 1001 keys, one above the size at which idle keys are
  // looked for.
  for (int i = 0; i <= 1000; ++i) l.take({{"k" + std::to_string(i), 5, 15min}});
  EXPECT_EQ(l.keys(), 1001u);
  // The attempts left their 15-minute window long ago, but a key is dropped only after an hour
  // without use.
  c.advance(59min);
  l.take({{"fresh", 5, 15min}});
  EXPECT_EQ(l.keys(), 1002u);  // not idle for an hour yet
  c.advance(2min);
  l.take({{"new", 5, 15min}});
  // The 1001 first keys are now 61 minutes idle and go. "fresh" was used two minutes ago and
  // stays, next to "new".
  EXPECT_EQ(l.keys(), 2u);
}

TEST(Limiter, FirstBlockOncePerQuarterHour) {
  base::FakeClock c;
  server::Limiter l(&c);
  // Answers yes once for a key and then no until the quarter hour is over, which lets a caller log
  // a block once instead of at each refused try. Keys do not affect each other.
  EXPECT_TRUE(l.firstBlock("p"));
  EXPECT_FALSE(l.firstBlock("p"));
  EXPECT_TRUE(l.firstBlock("q"));
  c.advance(15min);
  EXPECT_TRUE(l.firstBlock("p"));
}

// The keys of a sign-in: an address's and a name's keys are the halves of the pair's, and no
// two different (address, name) pairs share a key, even where a trusted proxy forwards an
// address with a space in it or a name holds one, or a name looks like an address.
TEST(Limiter, SignInKeysNeverMeet) {
  const server::SignInKeys k("203.0.113.7", "admin");
  EXPECT_EQ(k.address(), "ip:203.0.113.7");
  EXPECT_EQ(k.name(), "u:admin");
  struct Pair {
    const char* ip;
    const char* name;
  } pairs[] = {{"1.2.3.4 a", "b"}, {"1.2.3.4", "a b"}, {"1.2.3.4", "a\nu:b"}, {"1.2.3.4", "ip:1.2.3.4"},
               {"u:x", ""},        {"", "x"},          {"::1", "u:x"},       {"1.2.3.4", ""}};
  // Addresses and names repeat across the table; each pair is its own key.
  std::set<std::string> pairKeys;
  // The key object lives only for this statement, so the set keeps copies as strings.
  for (const Pair& p : pairs) pairKeys.insert(std::string(server::SignInKeys(p.ip, p.name).pair()));
  // A set drops equal values, so its size matches the table only if no two pairs share a key.
  EXPECT_EQ(pairKeys.size(), std::size(pairs));
  for (const Pair& p : pairs) {
    const server::SignInKeys keys(p.ip, p.name);
    EXPECT_EQ(keys.address(), std::string("ip:") + p.ip);
    EXPECT_EQ(keys.name(), std::string("u:") + p.name);
    // Includes the row itself, so a pair with an empty name must also differ from the key of its
    // own address.
    for (const Pair& q : pairs) {
      const server::SignInKeys other(q.ip, q.name);
      EXPECT_NE(keys.pair(), other.address()) << p.ip << " / " << p.name;
      EXPECT_NE(keys.pair(), other.name()) << p.ip << " / " << p.name;
      EXPECT_NE(keys.address(), other.name()) << p.ip << " / " << q.name;
    }
  }
}

// ---- sign-in over HTTP ----------------------------------------------------------------------

Call mk(std::string method, std::string path, std::vector<std::string> headers = {},
        std::optional<std::string> body = std::nullopt) {
  // The body stays unset unless one is given, which is not the same as sending an empty one.
  Call c;
  c.method = std::move(method);
  c.path = std::move(path);
  c.headers = std::move(headers);
  c.body = std::move(body);
  return c;
}

std::string loginBody(const std::string& user, const std::string& pass) {
  return base::dumpJSON(base::Json{{"username", user}, {"password", pass}});
}

// The value of the session cookie that an answer sets.
std::string cookieOf(const http::testkit::Reply& r) {
  // The value lies between the first '=' and the first ';'. In "brindel_session=abc; Path=/" these
  // are at 15 and 19, which leaves 3 characters. Without a ';' the length is huge and substr stops
  // at the end of the text.
  std::string c = r.header("set-cookie");
  auto eq = c.find('='), semi = c.find(';');
  return eq == std::string::npos ? "" : c.substr(eq + 1, semi - eq - 1);
}

// Runs the assembled server on a loopback port, with its accept loop in a thread of its own, and
// talks to it over real HTTP. The cases still reach the same app directly, to prepare rows with
// SQL and to check what a call left in the database.
class SignIn : public AppFixture {
 protected:
  void SetUp() override {
    AppFixture::SetUp();
    // An ASSERT that fails in the base's SetUp returns only from that function, so this one has to
    // stop by itself before it touches the app.
    if (HasFatalFailure()) return;
    // Replaced before start, so that what the server sets up there sees the real clock from the
    // beginning.
    app_->clock = &base::realClock();
    app_->detectCaps = nullptr;  // no real encoder detection in these tests
    server::start(*app_);
    srv_ = server::httpServer(*app_);
    // Listening comes before the thread starts: the port is then known for base_, and a first call
    // made before serve runs waits in the queue.
    ASSERT_TRUE(srv_->listen("127.0.0.1:0"));
    serving_ = std::thread([this] { (void)srv_->serve(); });
    base_ = "http://" + srv_->addr();
  }
  void TearDown() override {
    // The order matters: shutdown makes serve return, which lets the thread be joined, and only
    // then may the server and after it the app be destroyed. Each step checks first, because
    // TearDown also runs when SetUp stopped half-way.
    if (srv_) server::shutdown(*app_, *srv_);
    if (serving_.joinable()) serving_.join();
    srv_.reset();  // before its App
    app_.reset();
    AppFixture::TearDown();
  }
  http::testkit::Reply call(Call c) { return client_.call(base_, c); }
  http::testkit::Reply login(const std::string& user, const std::string& pass, std::vector<std::string> extra = {}) {
    // Without this header the server answers 403 before it looks at the password.
    extra.push_back("X-Brindel: 1");
    extra.push_back("Content-Type: application/json");
    return call(mk("POST", "/api/auth/login", extra, loginBody(user, pass)));
  }
  // Hides the fixture's version, which reads the fake clock. It is not virtual, so helpers of the
  // base class still call their own.
  int64_t now() { return base::nowUnix(); }

  std::unique_ptr<http::Server> srv_;
  std::thread serving_;
  std::string base_;
  Client client_;
};

TEST_F(SignIn, AdministratorSignsInAndOut) {
  auto before = call(mk("GET", "/api/status"));
  EXPECT_NE(before.body.find("\"has_users\":false"), std::string::npos) << before.body;

  int64_t id = admin("admin", "s3cret-pass");
  std::string hash;
  ASSERT_TRUE(app_->db->queryRow("SELECT pass_hash FROM users WHERE id = ?", id).scan(hash));
  EXPECT_EQ(hash.rfind("$argon2id$v=19$m=65536,t=2,p=2$", 0), 0u);

  // The cross-site rule comes first.
  auto bare = call(mk("POST", "/api/auth/login", {}, loginBody("admin", "s3cret-pass")));
  EXPECT_EQ(bare.status, 403);
  EXPECT_EQ(bare.body, "{\"error\":\"missing X-Brindel header\"}\n");

  auto r = login("ADMIN", "s3cret-pass");  // the name in any case
  ASSERT_EQ(r.status, 200) << r.body;
  std::string idText = std::to_string(id);
  EXPECT_EQ(r.body, "{\"user\":{\"id\":" + idText +
                        ",\"username\":\"admin\",\"name\":\"Admin\",\"role\":\"admin\",\"audio_langs\":[],"
                        "\"sub_langs\":[],\"sub_mode\":\"forced\",\"next_auto\":true,\"ui_lang\":\"en\","
                        "\"has_password\":true,\"limits\":{},\"account\":" +
                        idText + "}}\n");
  std::string tok = cookieOf(r);
  // The length is checked first, since the token is used in all the calls that follow.
  ASSERT_EQ(tok.size(), 43u);
  EXPECT_EQ(r.header("set-cookie"),
            "brindel_session=" + tok + "; Path=/; Max-Age=7776000; HttpOnly; SameSite=Lax");
  // The address is that of the loopback connection, as no forwarding header was sent.
  EXPECT_EQ(integer("SELECT COUNT(*) FROM logins WHERE how = 'password' AND ip = '127.0.0.1'"), 1);

  auto me = call(mk("GET", "/api/me", {"Cookie: brindel_session=" + tok}));
  EXPECT_EQ(me.status, 200);
  EXPECT_NE(me.body.find("\"has_password\":true"), std::string::npos) << me.body;
  auto bearer = call(mk("GET", "/api/me", {"Authorization: Bearer " + tok}));
  EXPECT_EQ(bearer.status, 200);
  auto status = call(mk("GET", "/api/status", {"Cookie: brindel_session=" + tok}));
  EXPECT_NE(status.body.find("\"has_users\":true"), std::string::npos) << status.body;
  EXPECT_NE(status.body.find("\"user\":{\"id\":" + idText + ",\"username\":\"admin\""), std::string::npos);
  auto ev = mk("GET", "/api/admin/events", {"Cookie: brindel_session=" + tok});
  // The event stream stays open, so the call is ended after 300 ms and judged by what has arrived.
  // A line that starts with a colon is a comment in server-sent events.
  ev.timeoutMs = 300;
  auto events = call(ev);
  EXPECT_EQ(events.status, 200);
  EXPECT_EQ(events.body.rfind(": ok", 0), 0u);

  auto out = call(mk("POST", "/api/auth/logout", {"Cookie: brindel_session=" + tok, "X-Brindel: 1"}));
  EXPECT_EQ(out.status, 200);
  EXPECT_EQ(out.body, "{\"ok\":true}\n");
  // Max-Age=0 makes the browser delete the cookie at once; name and path must match those it was
  // set with.
  EXPECT_EQ(out.header("set-cookie"), "brindel_session=; Path=/; Max-Age=0; HttpOnly");
  EXPECT_EQ(integer("SELECT COUNT(*) FROM sessions"), 0);
  // The old cookie is sent again on purpose: signing out has to end the session on the server, not
  // just in the browser.
  EXPECT_EQ(call(mk("GET", "/api/me", {"Cookie: brindel_session=" + tok})).status, 401);
  // Signing out without a session is answered the same.
  auto again = call(mk("POST", "/api/auth/logout", {"X-Brindel: 1"}));
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(again.body, "{\"ok\":true}\n");
}

TEST_F(SignIn, RefusalsTellNothingAboutNames) {
  int64_t acct = admin("admin", "s3cret-pass");
  // A profile with a password of its own still never signs in with it.
  exec("INSERT INTO users(username, role, parent_id, pass_hash, created_at) VALUES ('kid', 'user', " +
       std::to_string(acct) + ", '" + server::hashPassword("kid-password") + "', 1)");
  exec("INSERT INTO users(username, role, created_at) VALUES ('nopass', 'user', 1)");
  // A wrong password, an unknown name, a profile, an account without a password and an empty form
  // get the same status and text, so the answer does not show which names exist.
  struct Case {
    std::string user, pass;
  } cases[] = {{"admin", "wrong-pass"}, {"nobody", "s3cret-pass"}, {"kid", "kid-password"}, {"nopass", ""}, {"", ""}};
  for (auto& c : cases) {
    auto r = login(c.user, c.pass);
    EXPECT_EQ(r.status, 401) << c.user;
    EXPECT_EQ(r.body, "{\"error\":\"incorrect username or password\"}\n") << c.user;
    EXPECT_FALSE(r.has("set-cookie"));
  }
  auto bad = call(mk("POST", "/api/auth/login", {"X-Brindel: 1"}, "{\"username\": 5}"));
  EXPECT_EQ(bad.status, 400);
  // Only the start is compared, because the rest is the parser's own wording.
  EXPECT_EQ(bad.body.rfind("{\"error\":\"invalid request: ", 0), 0u) << bad.body;

  // The right password after failures: the address gets its attempt back, the name is cleared.
  EXPECT_EQ(server::signInLimiter(*app_).attempts("u:admin", 15min), 1);
  ASSERT_EQ(login("admin", "s3cret-pass").status, 200);
  // The five failures above are still counted. The malformed request added nothing, and the
  // successful sign-in took one attempt and gave it back.
  EXPECT_EQ(server::signInLimiter(*app_).attempts("ip:127.0.0.1", 15min), 5);
  EXPECT_EQ(server::signInLimiter(*app_).attempts("u:admin", 15min), 0);

  exec("UPDATE users SET suspended = 1 WHERE id = " + std::to_string(acct));
  auto s = login("admin", "s3cret-pass");
  // The suspension is told to someone who gave the right password, and no session is opened.
  EXPECT_EQ(s.status, 403);
  EXPECT_EQ(s.body, "{\"error\":\"this account is suspended\"}\n");
  EXPECT_FALSE(s.has("set-cookie"));
}

TEST_F(SignIn, LongNamesAreCutBeforeTheLookup) {
  std::string name(128, 'n');
  admin(name, "s3cret-pass");
  // 200 characters are sent, and the first 128 are exactly the account's name.
  auto r = login(name + std::string(72, 'x'), "s3cret-pass");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(server::signInLimiter(*app_).keys(), 0u);  // the address got its attempt back, the name was reset
}

TEST_F(SignIn, TwentyFirstAttemptFromOneAddressIsRefused) {
  admin("admin", "s3cret-pass");
  int warnings = 0;
  // Guards the counter, since the sink can be called from the server's threads while the test
  // reads it.
  std::mutex mu;
  console::setSink([&](const console::Record& rec) {
    std::lock_guard lk(mu);
    if (rec.level == "warn" && rec.msg.find("Too many sign-in attempts") != std::string::npos) {
      ++warnings;
      EXPECT_EQ(rec.msg, "Too many sign-in attempts for \"admin\" from 127.0.0.1: blocked for 15 min");
      EXPECT_EQ(rec.system, "accounts");
    }
  });
  // Twenty names, none known: each costs a password check and counts against the address.
  std::vector<std::thread> ts;
  std::atomic<int> refused{0};
  for (int t = 0; t < 4; ++t)
    ts.emplace_back([&, t] {
      // One client for each thread, so no connection state is shared between them.
      Client c;
      for (int i = 0; i < 5; ++i) {
        // t * 5 + i gives the names nobody0 to nobody19, each used once, so the limit that is
        // reached is the address's and not a name's.
        Call call = mk("POST", "/api/auth/login", {"X-Brindel: 1"},
                       loginBody("nobody" + std::to_string(t * 5 + i), "whatever1"));
        // Counts any answer but 401, so a limit that sets in before the twentieth attempt shows up
        // here.
        if (c.call(base_, call).status != 401) ++refused;
      }
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(refused, 0);
  // Attempts 21 and 22. Two are made because the warning must come for the first block only.
  for (int i = 0; i < 2; ++i) {
    auto r = login("admin", "s3cret-pass");  // even with the right password
    EXPECT_EQ(r.status, 429);
    EXPECT_EQ(r.body, "{\"error\":\"too many attempts, try again in a few minutes\"}\n");
  }
  {
    std::lock_guard lk(mu);
    EXPECT_EQ(warnings, 1);
  }
  // The sink refers to local variables, so it must be removed before they go. The checks above are
  // EXPECTs, which lets the test get here even after a failure; an ASSERT would skip this line.
  console::setSink(nullptr);
}

TEST_F(SignIn, FailuresElsewhereNeverLockTheOwnerOut) {
  admin("admin", "s3cret-pass");
  base::FakeClock lc;
  // Only the limiter gets the fake clock; the app and its sessions stay on real time.
  server::signInLimiter(*app_).setClock(&lc);
  // The loopback peer counts as a proxy here, so this header lets a single client appear under
  // many addresses.
  auto from = [](const std::string& ip) { return std::vector<std::string>{"X-Forwarded-For: " + ip}; };
  // Ten wrong passwords for the name from ten addresses, in any mix of letter case.
  const char* spellings[] = {"admin", "ADMIN", "Admin", "aDmin", "adMin", "admIn", "admiN", "ADmin", "adMIN", "AdMiN"};
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(login(spellings[i], "wrong-pass-" + std::to_string(i), from("203.0.113." + std::to_string(i))).status,
              401);
    // Ten steps of 10 seconds stay well inside the 15-minute window, so all the failures still
    // count together.
    lc.advance(10s);
  }
  // An address that failed for the name waits, even with the right password.
  EXPECT_EQ(login("admin", "s3cret-pass", from("203.0.113.3")).status, 429);
  // A fresh address gets one guess; after its failure it waits too.
  EXPECT_EQ(login("admin", "wrong-pass", from("198.51.100.1")).status, 401);
  // The other spelling does not help: names are counted without regard to case.
  EXPECT_EQ(login("Admin", "s3cret-pass", from("198.51.100.1")).status, 429);
  // The owner, from an address with no failures, signs in.
  EXPECT_EQ(login("admin", "s3cret-pass", from("198.51.100.2")).status, 200);

  // Ten failures from one address lock that address out of the name for 15 minutes.
  for (int i = 0; i < 10; ++i) EXPECT_EQ(login("admin", "wrong-pass", from("192.0.2.1")).status, 401);
  // The eleventh try for this name from this address. The ten before it were all answered 401 and
  // not 429, so the earlier failures from elsewhere no longer weighed on the name after the
  // owner's sign-in.
  EXPECT_EQ(login("admin", "s3cret-pass", from("192.0.2.1")).status, 429);
  // The block belongs to the pair of address and name, so the same name still works from another
  // address.
  EXPECT_EQ(login("admin", "s3cret-pass", from("192.0.2.2")).status, 200);
  lc.advance(15min);
  EXPECT_EQ(login("admin", "s3cret-pass", from("192.0.2.1")).status, 200);
}

TEST_F(SignIn, EverySessionSignsOut) {
  int64_t acct = admin("mum", "s3cret-pass");
  exec("INSERT INTO users(username, role, parent_id, kids, limits, created_at) VALUES ('kid', 'user', " +
       std::to_string(acct) + ", 1, '{\"age_allowed\":7}', 1)");
  int64_t kid = integer("SELECT id FROM users WHERE username = 'kid'");
  // A fresh sign-in must still choose a profile; the other two act as a profile or the account.
  struct Case {
    // name serves only to label failures. profile is written into the session row, and the
    // account's own id there means that it acts as itself.
    const char* name;
    std::optional<int64_t> profile;  // none: still choosing
  } cases[] = {{"choosing a profile", std::nullopt}, {"a Kids profile", kid}, {"the account", acct}};
  for (const Case& c : cases) {
    auto r = login("mum", "s3cret-pass");
    ASSERT_EQ(r.status, 200);
    std::string tok = cookieOf(r);
    std::string cookie = "Cookie: brindel_session=" + tok;
    if (c.profile) {
      exec("UPDATE sessions SET profile_id = " + std::to_string(*c.profile) + " WHERE token = '" +
           server::tokenHash(tok) + "'");
      // The row was changed behind the server's back, so a cached copy of the session has to go.
      server::invalidateUserCache(*app_);
    }
    // Shows that the session works before it is ended, also while a profile is still to be chosen;
    // otherwise the 401 at the end would prove nothing.
    ASSERT_EQ(call(mk("GET", "/api/me", {cookie})).status, 200) << c.name;
    auto out = call(mk("POST", "/api/auth/logout", {cookie, "X-Brindel: 1"}));
    EXPECT_EQ(out.status, 200) << c.name;
    EXPECT_EQ(out.body, "{\"ok\":true}\n") << c.name;
    EXPECT_EQ(out.header("set-cookie"), "brindel_session=; Path=/; Max-Age=0; HttpOnly") << c.name;
    EXPECT_EQ(integer("SELECT COUNT(*) FROM sessions WHERE token = '" + server::tokenHash(tok) + "'"), 0) << c.name;
    EXPECT_EQ(call(mk("GET", "/api/me", {cookie})).status, 401) << c.name << ": the cookie still signs in";
  }
}

// Behind a trusted proxy that ends TLS and says so, the session cookie takes its TLS form;
// the same header from a peer that is no proxy of ours changes nothing.
TEST_F(SignIn, BehindATrustedTLSProxyTheCookieIsSecure) {
  admin("admin", "s3cret-pass");
  const std::vector<std::string> https = {"X-Forwarded-Proto: https"};
  // The client always connects from loopback, so listing another address makes its
  // X-Forwarded-Proto header count for nothing.
  app_->origin->proxies.set({"10.9.9.9"});  // the loop-back peer is no proxy of ours
  auto plain = login("admin", "s3cret-pass", https);
  ASSERT_EQ(plain.status, 200);
  EXPECT_TRUE(plain.header("set-cookie").starts_with("brindel_session=")) << "not a proxy of ours";

  app_->origin->proxies.set({"127.0.0.1"});
  auto r = login("admin", "s3cret-pass", https);
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string set = r.header("set-cookie");
  ASSERT_TRUE(set.starts_with("__Host-brindel_session=")) << set;
  EXPECT_TRUE(set.ends_with("; Path=/; Max-Age=7776000; HttpOnly; Secure; SameSite=Lax")) << set;
  // "__Host-brindel_session=" is 23 characters long and the token 43.
  const std::string tok = set.substr(23, 43);
  const std::string cookie = "Cookie: __Host-brindel_session=" + tok;
  // The header goes along with each call; without it the request would not count as TLS and the
  // __Host- cookie would not be read.
  EXPECT_EQ(call(mk("GET", "/api/me", {cookie, https[0]})).status, 200);
  auto out = call(mk("POST", "/api/auth/logout", {cookie, https[0], "X-Brindel: 1"}));
  EXPECT_EQ(out.status, 200);
  // Both forms of the cookie are expired, so a plain one left from an earlier sign-in without TLS
  // goes too.
  EXPECT_EQ(out.headers.count("set-cookie"), 2u);
  EXPECT_EQ(call(mk("GET", "/api/me", {cookie, https[0]})).status, 401);
}

TEST(SignOut, OverTLSBothCookiesExpire) {
  // Without any session the answer is the same, over TLS with both cookies expired.
  auto r = http::Request::make("POST", "/api/auth/logout");
  r.tls = true;
  r.headers.add("X-Brindel", "1");
  http::Recorder w;
  // The handler is called directly with a recorder, so no server is started and no port is opened.
  brindel::testing::TempApp t{"auth-tls", {.clock = &base::realClock()}};
  ASSERT_TRUE(t.app);
  server::apiLogout(*t.app, w, r);
  EXPECT_EQ(w.status, 200);
  auto cookies = w.h.values("Set-Cookie");
  // Checked with an ASSERT because the next lines index into the list.
  ASSERT_EQ(cookies.size(), 2u);
  EXPECT_EQ(cookies[0], "brindel_session=; Path=/; Max-Age=0; HttpOnly");
  EXPECT_EQ(cookies[1], "__Host-brindel_session=; Path=/; Max-Age=0; HttpOnly; Secure");
}

}  // namespace
}  // namespace auth_test
