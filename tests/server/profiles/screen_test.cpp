// Daily screen time: the rule's checks, the profile's zone and day with real zone files, the
// day's account and extra time over the routes, and the enforcement at a playback's start, its
// reports and its media requests, on a fake clock standing on Friday 2027-01-15 08:00 UTC.
#include <date/tz.h>

#include "server/accounts/userprofiles.h"
#include "server/accounts/screentime.h"
#include "server/catalog/progress.h"
#include "server/profiles/household.h"

namespace profiles_screen_test {
namespace {

using namespace household;
using namespace std::chrono_literals;

constexpr int64_t kFriday8 = 1800000000;  // 2027-01-15T08:00:00Z

// Builds a rule from minutes per weekday, Monday first. An entry without a value means no limit
// that day, 0 means no time at all, and an empty tz stands for the server's zone.
server::ScreenTime rule(std::array<std::optional<int>, 7> days, std::string tz = "", bool finish = false) {
  server::ScreenTime s;
  s.days = days;
  s.tz = std::move(tz);
  s.finish = finish;
  return s;
}
// The same limit on seven days, so a test does not depend on the weekday the clock stands on.
std::array<std::optional<int>, 7> every(int minutes) {
  std::array<std::optional<int>, 7> d;
  d.fill(minutes);
  return d;
}

// Profiles and titles are written straight into the tables, and the server's functions are called
// on the running App beside its routes. Time moves when a test moves the clock, so the metered
// seconds can be compared exactly.
class ScreenTime : public Household {
 protected:
  void beforeStart() override {
    // Set before the base's hook, so that what reads the clock there or later already finds the
    // Friday.
    clock_.set(base::fromUnixSeconds(kFriday8));
    Household::beforeStart();
  }
  // An account "alice" and a profile of it under the rule; the profile's id.
  int64_t limited(const server::ScreenTime& r) {
    // The account is made at the first call and shared by the later profiles of the test; 0 means
    // not made yet. Its code is 2468.
    if (!accountID_) accountID_ = account("alice", "user", "2468");
    // The direct insert passes by the route's cap, so a test may make more profiles than an
    // account could. The counter keeps the usernames distinct.
    const int64_t p = exec("INSERT INTO users(username, name, role, created_at, parent_id, screen_time) VALUES (?, 'Kid', "
                           "'user', 0, ?, ?)",
                           "alice~" + std::to_string(++made_), accountID_, base::Json(r).dump());
    return p;
  }
  server::User user(int64_t id) {
    // Reads the row again at each call, so a changed rule is seen. If the user is missing, the
    // test fails and goes on with an empty User instead of reading an empty result.
    auto u = server::getUser(*app_, id);
    EXPECT_TRUE(u);
    return u.value_or(server::User{});
  }
  int64_t media(double duration) {
    // The counter is shared with the profiles' names; what matters is that it does not repeat. The
    // duration is in seconds.
    const std::string fp = "fp" + std::to_string(++made_);
    exec("INSERT INTO source_files(fp, size, first_seen) VALUES (?, 1, 0)", fp);
    return exec("INSERT INTO media(fp, rel_path, duration, created_at, updated_at) VALUES (?, ?, ?, 0, 0)", fp,
                fp + ".mkv", duration);
  }
  // More than a question: the call stands for a media request and feeds the meter as well. Kind p
  // is a playback's request, d one with a download token.
  bool blocked(int64_t who, int64_t m, int64_t session = 1, const char* kind = "p") {
    return server::screenBlocked(*app_, who, m, session, kind);
  }
  // Media requests of the sessions every `gap` for `span`; the clock ends past the span.
  void requests(int64_t who, int64_t m, std::vector<int64_t> sessions, std::chrono::seconds gap,
                std::chrono::seconds span) {
    // Both ends are included: a gap of 4 s over 60 s gives 16 requests with 15 gaps, so 60 s are
    // metered. The last advance leaves the clock at 64 s.
    for (auto t = 0s; t <= span; t += gap) {
      for (int64_t s : sessions) blocked(who, m, s);
      clock_.advance(gap);
    }
  }
  // The day's name in the user's own zone, which is the key of the watched and served seconds.
  std::string today(int64_t who) { return server::dayOf(*app_, user(who), clock_.now()); }

  int64_t accountID_ = 0;
  int made_ = 0;
};

TEST_F(ScreenTime, TheRulesChecks) {
  struct Case {
    const char* what;
    server::ScreenTime r;
    std::string message;  // empty: valid
  } cases[] = {
      {"1440 minutes", rule(every(1440)), ""},
      {"seven nulls", rule({}), ""},
      {"1441 minutes", rule({std::nullopt, 1441}), "a day's limit is between 0 and 24 hours"},
      {"-1 minutes", rule({-1}), "a day's limit is between 0 and 24 hours"},
      {"UTC", rule(every(60), "UTC"), ""},
      {"three parts", rule(every(60), "America/Argentina/Buenos_Aires"), ""},
      {"the server's zone", rule(every(60), ""), ""},
      {"Local", rule(every(60), "Local"), "unknown time zone"},
      {"65 bytes", rule(every(60), "A" + std::string(64, 'b')), "unknown time zone"},
      {"four parts", rule(every(60), "America/Argentina/Buenos_Aires/X"), "unknown time zone"},
      {"no such zone", rule(every(60), "Mars/Olympus"), "unknown time zone"},
  };
  for (const Case& c : cases) {
    auto v = c.r.validate();
    if (c.message.empty()) {
      EXPECT_TRUE(v) << c.what;
    } else {
      // The error may be read only when there is one, so a rule wrongly accepted ends the test
      // here.
      ASSERT_FALSE(v) << c.what;
      EXPECT_EQ(http::asApiError(v.error())->msg, c.message) << c.what;
    }
  }
}

TEST_F(ScreenTime, AProfilesDayBeginsAtMidnightInItsZone) {
  // 08:00 UTC on Friday is 17:00 in Tokyo; 15:30 UTC is already Saturday there.
  const date::time_zone* tokyo = server::zone(*app_, "Asia/Tokyo");
  ASSERT_NE(tokyo, nullptr);
  // Local is not accepted as a zone's name, though an empty name in a rule is.
  EXPECT_EQ(server::zone(*app_, "Local"), nullptr);
  auto friday = server::calendarDay(clock_.now(), tokyo);
  EXPECT_EQ(friday.day, "2027-01-15");
  // Weekdays count from Monday as 0, so Friday is 4. The same number picks the entry in the rule's
  // days.
  EXPECT_EQ(friday.weekday, 4);
  // Tokyo is 9 hours ahead, so its midnight is 15:00 UTC, 7 hours after the clock's 08:00. The end
  // is the first second of the next day.
  EXPECT_EQ(base::unixSeconds(friday.end), kFriday8 + 7 * 3600);
  auto saturday = server::calendarDay(clock_.now() + 7h + 30min, tokyo);
  EXPECT_EQ(saturday.day, "2027-01-16");
  EXPECT_EQ(saturday.weekday, 5);
  EXPECT_EQ(server::calendarDay(clock_.now(), server::zone(*app_, "America/Argentina/Buenos_Aires")).day, "2027-01-15");
  // The weekday's entry of the profile's own calendar decides: Friday 30 minutes, Saturday 90.
  std::array<std::optional<int>, 7> days;
  // The five other days stay without a value and so without a limit.
  days[4] = 30;
  days[5] = 90;
  const int64_t kid = limited(rule(days, "Asia/Tokyo"));
  // Without a user there is no limited day, and the null pointer is accepted.
  EXPECT_FALSE(server::screenDay(*app_, nullptr, clock_.now()));
  const server::User u = user(kid);
  auto fri = server::screenDay(*app_, &u, clock_.now());
  ASSERT_TRUE(fri);
  // The rule is in minutes, the day in seconds: 30 minutes are 1800.
  EXPECT_EQ(fri->limit, 1800);
  EXPECT_EQ(fri->day, "2027-01-15");
  // Exactly midnight in Tokyo, which already belongs to Saturday: 90 minutes, 5400 seconds.
  auto sat = server::screenDay(*app_, &u, clock_.now() + 7h);
  ASSERT_TRUE(sat);
  EXPECT_EQ(sat->limit, 5400);
  EXPECT_EQ(sat->day, "2027-01-16");
  // 31 hours on it is 15:00 UTC on Saturday, midnight to Sunday in Tokyo, a day the rule leaves
  // open.
  EXPECT_FALSE(server::screenDay(*app_, &u, clock_.now() + 31h)) << "Sunday has no limit";
}

TEST_F(ScreenTime, TheDaysAccountOverTheRoutes) {
  const int64_t kid = limited(rule(every(0)));
  const int64_t free = limited(rule({}));
  const std::string manager = signIn(accountID_);
  // Opens a session acting as the given entry and returns its day, which is null when nothing
  // limits it.
  auto me = [&](int64_t who) { return json(send("GET", "/api/me/screen", actingAs(accountID_, who)))["day"]; };
  EXPECT_TRUE(me(free).is_null()) << "seven nulls limit nothing";
  EXPECT_TRUE(me(accountID_).is_null());
  EXPECT_EQ(me(kid)["limit"], 0);
  EXPECT_EQ(me(kid)["left"], 0);
  EXPECT_FALSE(user(free).limits.noDownload);
  // A limit takes the right to download away even from a profile that has a rule but no time. The
  // flag is worked out when the user is read.
  EXPECT_TRUE(user(kid).limits.noDownload);
  auto extra = [&](int64_t who, const std::string& body) {
    return send("POST", "/api/profiles/" + std::to_string(who) + "/extra", manager, body);
  };
  // The minutes 0 and 241 lie just outside the allowed 1 to 240. The two entries without a limit
  // are refused although the code is right.
  struct Case {
    int64_t who;
    std::string body;
    int status;
    std::string message;
  } refused[] = {
      {kid, R"({"minutes":0,"pin":"2468"})", 400, "between 1 minute and 4 hours"},
      {kid, R"({"minutes":241,"pin":"2468"})", 400, "between 1 minute and 4 hours"},
      {kid, R"({"minutes":1.5,"pin":"2468"})", 400, "invalid request: minutes must be a whole number"},
      {accountID_, R"({"minutes":30,"pin":"2468"})", 400, "this profile has no time limit"},
      {free, R"({"minutes":30,"pin":"2468"})", 400, "this profile has no time limit"},
      {kid, R"({"minutes":30})", 403, "a code is needed"},
      {999999, R"({"minutes":30,"pin":"2468"})", 404, "not found"},
  };
  for (const Case& c : refused) {
    auto r = extra(c.who, c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(error(r), c.message) << c.body;
  }
  EXPECT_EQ(json(extra(kid, R"({"minutes":30,"pin":"2468"})"))["day"]["extra"], 1800);
  // Grants of one day add up: twice 1800 is 3600. The rule gives 0, so the day's limit is the
  // extra time alone, and nothing of it is used yet.
  auto twice = json(extra(kid, R"({"minutes":30,"pin":"2468"})"));
  EXPECT_EQ(twice["day"]["extra"], 3600);
  EXPECT_EQ(twice["day"]["limit"], 3600);
  EXPECT_EQ(twice["day"]["left"], 3600);
  // Extra time belongs to its day: gone tomorrow.
  clock_.advance(24h);
  EXPECT_EQ(me(kid)["extra"], 0);
  // The state shows the day of each limited profile only.
  auto state = json(send("GET", "/api/profiles", manager));
  for (auto& p : state["profiles"]) EXPECT_EQ(p.contains("screen_day"), p["id"] == kid) << p.dump();
}

TEST_F(ScreenTime, UsedIsTheLargerOfWatchedAndMeteredNeverTheirSum) {
  const int64_t kid = limited(rule(every(60)));
  const int64_t m = media(3600);
  // Stands for 100 seconds already reported as watched today, to be set against what the requests
  // meter.
  exec("INSERT INTO watch_days(user_id, day, seconds) VALUES (?, ?, 100)", kid, today(kid));
  requests(kid, m, {1}, 4s, 40s);
  EXPECT_EQ(server::servedOn(*app_, kid, today(kid)), 40);
  // The larger of 100 and 40 is 100; a sum would give 140.
  EXPECT_EQ(server::watchedOn(*app_, kid, today(kid)), 100);
  // The clock stands 4 s after the last request, so the metering runs on without a break up to 244
  // s. That passes the 100 watched seconds, and the metered time becomes the day's use.
  requests(kid, m, {1}, 4s, 200s);
  EXPECT_GT(server::watchedOn(*app_, kid, today(kid)), 200);
  EXPECT_EQ(server::watchedOn(*app_, kid, today(kid)), server::servedOn(*app_, kid, today(kid)));
}

TEST_F(ScreenTime, APlayersZoneIsRecordedOncePerNewZone) {
  const int64_t kid = limited(rule(every(60)));
  server::screenSeen(*app_, user(kid), "Asia/Tokyo");
  EXPECT_EQ(scalar<std::string>("SELECT tz_seen FROM users WHERE id = ?", kid), "Asia/Tokyo");
  // The foreign value makes a second write visible: if the zone were written again, it would be
  // replaced.
  exec("UPDATE users SET tz_seen = 'changed elsewhere' WHERE id = ?", kid);
  server::screenSeen(*app_, user(kid), "Asia/Tokyo");  // already written by this App: nothing
  server::screenSeen(*app_, user(kid), "Local");       // not a zone: nothing
  server::screenSeen(*app_, user(accountID_), "UTC");  // an account: nothing
  EXPECT_EQ(scalar<std::string>("SELECT tz_seen FROM users WHERE id = ?", kid), "changed elsewhere");
  EXPECT_EQ(scalar<std::string>("SELECT COALESCE(tz_seen, '') FROM users WHERE id = ?", accountID_), "");
  // A zone that differs from the last one written is stored again.
  server::screenSeen(*app_, user(kid), "UTC");
  EXPECT_EQ(scalar<std::string>("SELECT tz_seen FROM users WHERE id = ?", kid), "UTC");
}

// The same fixture under a second suite name, for the tests of refusals and metering.
class ScreenEnforcement : public ScreenTime {};

TEST_F(ScreenEnforcement, RequestsOfAPlaybackAreMeteredByTheirGaps) {
  // A gap of up to 10 s counts in full and one of 11 s not at all, so 55 s of requests 11 s apart
  // meter 0. Playbacks are metered by session: two at once for 60 s use 120.
  struct Case {
    const char* what;
    std::vector<int64_t> sessions;
    std::chrono::seconds gap, span;
    double metered;
  } cases[] = {
      {"4 s apart for a minute", {1}, 4s, 60s, 60},
      {"11 s apart", {1}, 11s, 55s, 0},
      {"10 s apart", {1}, 10s, 60s, 60},
      {"two playbacks for a minute", {1, 2}, 4s, 60s, 120},
  };
  for (const Case& c : cases) {
    // A new profile per case starts from an empty meter, and its 600 minutes are not reached.
    const int64_t kid = limited(rule(every(600)));
    requests(kid, media(3600), c.sessions, c.gap, c.span);
    EXPECT_EQ(server::servedOn(*app_, kid, today(kid)), c.metered) << c.what;
  }
}

TEST_F(ScreenEnforcement, OnlyAProfileUnderARuleInForceIsRefused) {
  const int64_t m = media(3600);
  // With 0 minutes the day is used up from the start, so no requests are needed first.
  const int64_t used = limited(rule(every(0)));
  const int64_t unlimited = limited(rule({}));
  for (const char* kind : {"p", "d"}) {
    EXPECT_FALSE(blocked(accountID_, m, 1, kind)) << kind;
    EXPECT_FALSE(blocked(unlimited, m, 1, kind)) << kind;
    EXPECT_TRUE(blocked(used, m, 1, kind)) << kind;
  }
  // A download token of a limited profile is refused even with time left.
  const int64_t plenty = limited(rule(every(1440)));
  EXPECT_FALSE(blocked(plenty, m, 1, "p"));
  EXPECT_TRUE(blocked(plenty, m, 1, "d"));
  EXPECT_TRUE(server::screenStart(*app_, user(unlimited), m));
  auto start = server::screenStart(*app_, user(used), m);
  ASSERT_FALSE(start);
  // A start is refused with a status of its own, 423, while a media request just gets true from
  // the check.
  EXPECT_EQ(http::asApiError(start.error())->status, 423);
  EXPECT_EQ(http::asApiError(start.error())->msg, "time is up for today");
}

TEST_F(ScreenEnforcement, AShortEpisodeFinishesAFilmDoesNot) {
  const int64_t episode = media(25 * 60), next = media(25 * 60), film = media(90 * 60);
  const int64_t kid = limited(rule(every(1), "", true));
  const server::User u = user(kid);
  // 15 gaps of 4 s make 60 s, exactly the rule's one minute.
  requests(kid, episode, {1}, 4s, 60s);  // the minute is used up by this playback
  EXPECT_TRUE(blocked(kid, episode)) << "no grant before the report";
  // The grant comes from the report, not from the media request. The first flag marks a playback's
  // report; the second, true in the later call, ends the finishing.
  auto report = server::screenReport(*app_, u, episode, true, false);
  EXPECT_EQ(report, (base::Json{{"screen_left", 0}, {"finishing", true}}));
  EXPECT_FALSE(blocked(kid, episode)) << "the granted episode plays on";
  // The next episode is just as short but is refused, since the grant holds for the title that was
  // reported.
  EXPECT_TRUE(blocked(kid, next, 2));
  EXPECT_TRUE(server::screenStart(*app_, u, episode)) << "the title being finished opens again";
  EXPECT_EQ(server::screenReport(*app_, u, episode, true, true), (base::Json{{"screen_left", 0}, {"finishing", false}}));
  EXPECT_EQ(http::asApiError(server::screenStart(*app_, u, next).error())->status, 423);
  // After the closing report the grant is gone, and the episode is blocked like the rest.
  EXPECT_TRUE(blocked(kid, episode));

  // A fresh profile, so that the grant ended above has no part in the result. Its rule allows
  // finishing, yet the 90-minute film gets no grant.
  const int64_t other = limited(rule(every(0), "", true));
  const server::User o = user(other);
  EXPECT_EQ(server::screenReport(*app_, o, film, true, false), (base::Json{{"screen_left", 0}, {"finishing", false}}));
  EXPECT_TRUE(blocked(other, film));
  // Without the rule's finish, or from a report that is no playback's, no grant either.
  const int64_t strict = limited(rule(every(0)));
  EXPECT_EQ(server::screenReport(*app_, user(strict), episode, true, false)["finishing"], false);
  const int64_t third = limited(rule(every(0), "", true));
  EXPECT_EQ(server::screenReport(*app_, user(third), episode, false, false)["finishing"], false);
  // With time left the report tells how much; an account's report is null.
  const int64_t plenty = limited(rule(every(60)));
  // 60 minutes are 3600 seconds. While time is left the report has no finishing member at all.
  EXPECT_EQ(server::screenReport(*app_, user(plenty), episode, true, false), (base::Json{{"screen_left", 3600}}));
  EXPECT_TRUE(server::screenReport(*app_, user(accountID_), episode, true, false).is_null());
}

TEST_F(ScreenEnforcement, ExtraTimeUnblocksAtTheNextRequest) {
  const int64_t m = media(3600);
  const int64_t kid = limited(rule(every(0)));
  // This first request loads the meter with a limit of 0. Without it, the pass after the grant
  // would not show that a meter in use is refreshed.
  EXPECT_TRUE(blocked(kid, m));
  EXPECT_FALSE(server::screenStart(*app_, user(kid), m));
  auto r = send("POST", "/api/profiles/" + std::to_string(kid) + "/extra", signIn(accountID_),
                R"({"minutes":10,"pin":"2468"})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_FALSE(blocked(kid, m)) << "refreshed at once, not after 30 s";
  EXPECT_TRUE(server::screenStart(*app_, user(kid), m));
}

TEST_F(ScreenEnforcement, MidnightInTheProfilesZoneStartsTheMeterAgain) {
  const int64_t m = media(3600);
  const int64_t kid = limited(rule(every(1), "Asia/Tokyo", true));
  // 16 gaps of 4 s are 64 s, just past the one minute.
  requests(kid, m, {1}, 4s, 64s);
  EXPECT_TRUE(blocked(kid, m));
  EXPECT_FALSE(server::screenStart(*app_, user(kid), m));  // nothing may be finished now
  // Taken before the clock moves, because today follows the clock and would name Saturday
  // afterwards.
  const std::string friday = today(kid);
  clock_.set(base::fromUnixSeconds(kFriday8 + 7 * 3600));  // 00:00 in Tokyo
  EXPECT_FALSE(blocked(kid, m)) << "a new day, a new minute";
  EXPECT_NE(today(kid), friday);
  // The hours between the last request and midnight are far longer than a gap that counts, so the
  // new day starts at about 0.
  EXPECT_LT(server::servedOn(*app_, kid, today(kid)), 1);
  EXPECT_EQ(server::servedOn(*app_, kid, friday), 0) << "the meter counts the new day only";
  EXPECT_TRUE(server::screenStart(*app_, user(kid), m));
}

// A profile without a limit passes its media requests without the meter's locks while its
// meter is fresh: a rule given to it counts at the next request once the change says so, and
// after the meter's 30 s when nothing says so.
TEST_F(ScreenEnforcement, ARuleGivenToAProfileWithoutOneCountsAtOnceOrWithinTheFreshness) {
  const int64_t m = media(3600);
  struct Case {
    const char* what;
    bool told;
    std::chrono::seconds wait;
    bool refused;
  } cases[] = {
      {"told", true, 0s, true},
      {"not told, 10 s later", false, 10s, false},
      {"not told, 31 s later", false, 31s, true},
  };
  for (const Case& c : cases) {
    const int64_t kid = limited(rule({}));
    // Loads the meter with no limit. The cases below depend on this meter still being held when
    // the rule arrives.
    EXPECT_FALSE(blocked(kid, m)) << c.what;
    EXPECT_FALSE(blocked(kid, m, 2, "d")) << c.what << ": a download too, without a limit";
    // Written past the server, which cannot know of the change until it is told or reads the user
    // again.
    exec("UPDATE users SET screen_time = ? WHERE id = ?", base::Json(rule(every(0))).dump(), kid);
    if (c.told) server::screenInvalidate(*app_, kid);
    // The meter is trusted for 30 s: after 10 s it still lets the request through, after 31 s the
    // user is read again and the new rule refuses.
    clock_.advance(c.wait);
    EXPECT_EQ(blocked(kid, m), c.refused) << c.what;
  }
  // A decision standing for one user (the finishing of a title) leaves the others passing.
  const int64_t done = limited(rule(every(0), "", true));
  EXPECT_EQ(server::screenReport(*app_, user(done), m, true, false)["finishing"], false);
  const int64_t other = limited(rule({}));
  // Asked twice on purpose: the first call sets up the meter, the second passes on the fresh one.
  EXPECT_FALSE(blocked(other, m));
  EXPECT_FALSE(blocked(other, m));
  EXPECT_TRUE(blocked(done, m));
}

// A meter that cannot read its user again keeps the limit it knew, instead of letting every
// request through until a read succeeds.
TEST_F(ScreenEnforcement, AMeterKeepsItsLastKnownLimitWhenItsUserCannotBeRead) {
  const int64_t m = media(3600);
  const int64_t kid = limited(rule(every(0)));
  // The limit has to be read once while the row exists, as it is the value kept later.
  EXPECT_TRUE(blocked(kid, m));
  exec("DELETE FROM users WHERE id = ?", kid);
  // Past the 30 s, so the meter must read its user again and finds no row. Within them the old
  // limit would hold anyway and prove nothing.
  clock_.advance(31s);
  EXPECT_TRUE(blocked(kid, m));
}

}  // namespace
}  // namespace profiles_screen_test
