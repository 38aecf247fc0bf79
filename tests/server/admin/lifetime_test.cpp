// The lifetime counters on a real database, the process's zone fixed to Asia/Tokyo (UTC+9,
// no summer time): the minute's records and totals, passes, the seeding and the answer.
#include "server/admin/lifetime.h"

#include <gtest/gtest.h>

#include "base/jsonvalue.h"
#include "db/cache.h"
#include "db/db.h"
#include "server/admin/status_log.h"
#include "server/admin/timezone.h"
#include "server/core/app.h"
#include "server/jobs/runner.h"
#include "server/library/titles.h"
#include "support/tempapp.h"

namespace brindel::server {
namespace {

// 2027-01-15 01:00:00 UTC = 10:00 in Tokyo.
constexpr int64_t kTenTokyo = 1'800'000'000 - 1'800'000'000 % 86400 + 86400 * 0 + 3600;

// Follows the lifetime table from its writers to the answer. lifeMinute() and lifePass() add what
// just happened, seedLifetime() fills the same rows from older status points and jobs, and
// lifetimeOf() reads them back together with sums over the watching and media tables. Records keep
// the greatest value and its time, while totals only grow. Viewing is also filed by hour of the
// day in the process's zone, so the zone is applied before the first test. Each test has its own
// database.
class Lifetime : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(applyZone("Asia/Tokyo")); }
  void SetUp() override { ASSERT_TRUE(t_.app); }
  App& app() { return *t_.app; }
  template <class... A>
  int64_t exec(std::string_view sql, const A&... args) {
    auto r = app().db->exec(sql, args...);
    EXPECT_TRUE(r) << sql << ": " << (r ? "" : r.error().message());
    return r ? r->lastInsertId : 0;
  }
  // The rows of lifetime as key → (value, at).
  std::map<std::string, std::pair<double, int64_t>> rows() {
    // A map makes the comparison independent of the row order. Reading a missing key with [] gives
    // {0, 0}, so an absent row shows as a wrong number and not as a crash.
    std::map<std::string, std::pair<double, int64_t>> out;
    auto q = app().db->query("SELECT key, value, at FROM lifetime");
    EXPECT_TRUE(q);
    while (q && q->next()) out[q->str(0)] = {q->real(1), q->int64(2)};
    return out;
  }
  StatusPoint minute(int64_t t, int64_t viewers, int64_t live, double up, int64_t jobs) {
    StatusPoint p;
    // The time at which the minute ends; the hour it is filed under is that of t - 60.
    p.t = t;
    p.res = 60;
    p.viewers = viewers;
    p.live = live;
    // In kilobits per second, as the byte totals below show.
    p.up = up;
    p.jobs = jobs;
    return p;
  }
  testing::TempApp t_{"lifetime"};
};

TEST_F(Lifetime, MinutesKeepRecordsAndAddTotals) {
  using Rows = std::map<std::string, std::pair<double, int64_t>>;
  struct Step {
    StatusPoint m;
    Rows after;  // the whole table
  };
  int64_t t = kTenTokyo;
  // The second minute worked out: 800 kbit/s * 1000 * 0.125 * 60 s = 6,000,000 bytes sent, 2
  // viewers * 60 s = 120 seconds served, 1 live * 60 s = 60. The third adds 900 kbit/s, so its
  // bytes come from 800 + 900 = 1700. Each step builds on the table the one before left.
  const Step steps[] = {
      // A quiet minute still makes the four records, and no total.
      {minute(t, 0, 0, 0, 0), {{"peak_viewers", {0, t}}, {"peak_live", {0, t}}, {"peak_up", {0, t}}, {"peak_jobs", {0, t}}}},
      // Viewing, counted under the hour the minute started in.
      {minute(t + 60, 2, 1, 800, 3),
       {{"peak_viewers", {2, t + 60}},
        {"peak_live", {1, t + 60}},
        {"peak_up", {800, t + 60}},
        {"peak_jobs", {3, t + 60}},
        {"sent_bytes", {800 * 1000 * 0.125 * 60, 0}},
        {"served_seconds", {120, 0}},
        {"live_seconds", {60, 0}},
        {"hour_10", {120, 0}}}},
      // Equal peaks keep the older time; only the greater upload moves.
      {minute(t + 120, 2, 1, 900, 3),
       {{"peak_viewers", {2, t + 60}},
        {"peak_live", {1, t + 60}},
        {"peak_up", {900, t + 120}},
        {"peak_jobs", {3, t + 60}},
        {"sent_bytes", {1700 * 1000 * 0.125 * 60, 0}},
        {"served_seconds", {240, 0}},
        {"live_seconds", {120, 0}},
        {"hour_10", {240, 0}}}},
  };
  // The minute ending at 10:01 started at 10:00.
  for (size_t i = 0; i < std::size(steps); ++i) {
    lifeMinute(app(), steps[i].m);
    // The whole table is compared, so a row too many fails as well, such as a total of zero after
    // the quiet minute.
    EXPECT_EQ(rows(), steps[i].after) << "step " << i;
  }
  // One viewer is below the peak of two, so this minute moves no record and adds only to the
  // totals and the hour before.
  lifeMinute(app(), minute(t, 1, 0, 0, 0));  // ends at 10:00: viewing of 09:59
  EXPECT_EQ(rows()["hour_09"].first, 60);
  auto j = lifetimeOf(app());
  ASSERT_EQ(j["hours"].size(), 24u);
  // Stored in seconds, answered in hours.
  EXPECT_DOUBLE_EQ(j["hours"][9].get<double>(), 60.0 / 3600);
  EXPECT_DOUBLE_EQ(j["hours"][10].get<double>(), 240.0 / 3600);
  ASSERT_EQ(j["records"].size(), 4u);
  EXPECT_EQ(j["records"][0]["key"], "peak_jobs");  // key order
  EXPECT_EQ(j["records"][2]["key"], "peak_up");
  EXPECT_EQ(j["records"][2]["at"], t + 120);
  // 240 seconds from the steps and 60 from the last minute.
  EXPECT_EQ(j["totals"]["served_seconds"], 300);
  // The hour rows are answered in "hours" and left out here, or the same viewing would appear
  // twice.
  EXPECT_FALSE(j["totals"].contains("hour_09"));
}

TEST_F(Lifetime, PassesAndStrayKeys) {
  lifePass(app(), 3600.5);
  lifePass(app(), 0);  // counted, with no seconds
  auto r = rows();
  EXPECT_EQ(r["passes"].first, 2);
  EXPECT_EQ(r["encoded_seconds"].first, 3600.5);
  // Only a number from 0 to 23 after "hour_" is an hour, with or without a leading zero: hour_7
  // with 7200 seconds gives 2 hours. The other four are no hours and stay among the totals under
  // their own names, so nothing stored is dropped from the answer.
  exec("INSERT INTO lifetime (key, value) VALUES ('hour_x', 5), ('hour_24', 6), ('hour_', 7), ('hour_7', 7200), "
       "('hour_-1', 8)");
  auto j = lifetimeOf(app());
  for (const char* k : {"hour_x", "hour_24", "hour_", "hour_-1"}) EXPECT_TRUE(j["totals"].contains(k)) << k;
  EXPECT_DOUBLE_EQ(j["hours"][7].get<double>(), 2);
  EXPECT_EQ(j["totals"]["passes"], 2);
}

TEST_F(Lifetime, AnEmptyDatabase) {
  auto j = lifetimeOf(app());
  EXPECT_EQ(j["since"], 0);
  EXPECT_EQ(j["records"], base::Json::array());
  EXPECT_EQ(j["top"], base::Json::array());
  // All 24 hours are there even without a row, so a reader can index them without a check.
  EXPECT_EQ(j["hours"], base::Json(std::vector<double>(24, 0.0)));
  EXPECT_EQ(j["busy_day"]["day"], "");
  EXPECT_EQ(j["busy_day"]["seconds"], 0);
  // These come from sums over other tables, which must give 0 and not null when the tables are
  // empty.
  for (const char* k : {"watched_seconds", "viewers", "watch_days", "movies", "series", "episodes", "files",
                        "content_seconds", "encoded_bytes"})
    EXPECT_EQ(j["totals"][k], 0) << k;
  EXPECT_FALSE(j["zone"].get<std::string>().empty());
  std::vector<std::string> members;
  for (auto it = j.begin(); it != j.end(); ++it) members.push_back(it.key());
  // The order counts too: the members come in the order they were written, not sorted by name.
  EXPECT_EQ(members, (std::vector<std::string>{"since", "records", "totals", "hours", "zone", "busy_day", "top"}));
}

// The seeding through the job runner's seam, under its marker: once, and again only when the
// marker is gone.
TEST_F(Lifetime, TheSeedingOnceAndAgainWithoutItsMarker) {
  int64_t t = kTenTokyo;
  exec("INSERT INTO users (username, role, created_at) VALUES ('ann', 'admin', ?)", t - 5000);
  // A created_at of 0 is no date: the start below is Ann's t - 5000, although Bob's 0 is smaller.
  exec("INSERT INTO users (username, role, created_at) VALUES ('bob', 'user', 0)");
  auto point = [&](int64_t res, int64_t at, double up, int64_t viewers, int64_t live, int64_t jobs) {
    exec("INSERT INTO status_points (res, t, cpu, cpu_self, gpu, up, mem, mem_self, viewers, live, jobs) "
         "VALUES (?, ?, 0, 0, -1, ?, 0, 0, ?, ?, ?)",
         res, at, up, viewers, live, jobs);
  };
  // The 600-second points feed the totals: (100 + 50) kbit/s * 1000 / 8 * 600 s = 11,250,000 bytes
  // and (2 + 1) viewers * 600 s = 1800 seconds served. The 60-second point below lies inside the
  // first of them and would count the same time twice.
  point(600, t + 600, 100, 2, 1, 4);  // started 10:00: hour 10
  point(600, t, 50, 1, 0, 4);         // started 09:50: hour 09
  point(60, t + 60, 10, 2, 3, 1);     // a minute: records only
  // Only finished normalize jobs are passes: two of them, with 100 + 20.5 = 120.5 seconds.
  exec("INSERT INTO jobs (kind, state, duration, created_at) VALUES ('normalize', 'done', 100, 0), "
       "('normalize', 'done', 20.5, 0), ('normalize', 'failed', 999, 0), ('probe', 'done', 7, 0)");
  auto seed = [&] {
    // The marker is a row of settings under this key; while it stands, the seeding is not called.
    db::onceFor(*app().db, "lifetime_seeded", "1", [&] { return jobs::seams(app()).seedLifetime(app()); });
  };
  seed();
  auto r = rows();
  EXPECT_EQ(r["since"], std::make_pair(0.0, t - 5000));
  EXPECT_EQ(r["peak_viewers"], std::make_pair(2.0, t + 60));  // the earliest of the equal points
  // The peak of 3 is found only in the one-minute point, so the finer points do take part in the
  // records.
  EXPECT_EQ(r["peak_live"], std::make_pair(3.0, t + 60));
  EXPECT_EQ(r["peak_up"], std::make_pair(100.0, t + 600));
  EXPECT_EQ(r["peak_jobs"], std::make_pair(4.0, t));
  EXPECT_EQ(r["sent_bytes"].first, 150.0 * 1000 / 8 * 600);
  EXPECT_EQ(r["served_seconds"].first, 3 * 600);
  EXPECT_EQ(r["live_seconds"].first, 600);
  EXPECT_EQ(r["hour_10"].first, 1200);
  EXPECT_EQ(r["hour_09"].first, 600);
  EXPECT_EQ(r["passes"].first, 2);
  EXPECT_EQ(r["encoded_seconds"].first, 120.5);

  seed();  // the marker stands: nothing is added
  // The totals are added to what is there, so a second run would show as doubled numbers.
  EXPECT_EQ(rows(), r);

  exec("DELETE FROM settings WHERE key = 'lifetime_seeded'");
  seed();
  auto twice = rows();
  // The seeding does not clear the table first. Whoever removes the marker by hand gets the totals
  // twice, while the records and "since" stay as they were.
  EXPECT_EQ(twice["served_seconds"].first, 2 * 3 * 600);
  EXPECT_EQ(twice["passes"].first, 4);
  EXPECT_EQ(twice["since"], r["since"]);  // written once
  EXPECT_EQ(twice["peak_viewers"], r["peak_viewers"]);
}

TEST_F(Lifetime, SeedingAnEmptyDatabaseStartsToday) {
  ASSERT_TRUE(seedLifetime(app()));
  auto r = rows();
  EXPECT_EQ(r.size(), 1u);  // "since" alone: no records, zero totals write nothing
  // With no user to date the server by, the clock gives the start.
  EXPECT_EQ(r["since"].second, base::unixSeconds(t_.clock.now()));
}

// The watching totals, the busy day and the top titles: media credited to the title of the cut
// of their slot's episode, nothing for a media under a bonus only or on no slot.
TEST_F(Lifetime, WatchingAndTopTitles) {
  auto user = exec("INSERT INTO users (username, role, created_at) VALUES ('ann', 'admin', 1)");
  auto other = exec("INSERT INTO users (username, role, created_at) VALUES ('bob', 'user', 1)");
  int files = 0;
  // The passes decide whether a file counts as encoded in the totals; the duration is what it then
  // adds.
  auto media = [&](double duration, int passes) {
    std::string fp = "fp" + std::to_string(++files);
    exec("INSERT INTO source_files (fp, size, first_seen) VALUES (?, 1, 0)", fp);
    return exec("INSERT INTO media (fp, duration, passes_done, created_at, updated_at) VALUES (?, ?, ?, 0, 0)", fp,
                duration, passes);
  };
  struct Title {
    int64_t title, version, episode;
  };
  // Makes a work with one cut and keeps the ids that place() needs to find or make the slot.
  auto title = [&](const std::string& kind) {
    Title t{};
    t.title = exec("INSERT INTO works (kind, created_at, updated_at) VALUES (?, 0, 0)", kind);
    auto c = newCut(*app().db, t.title, kind == "bonus" ? "own" : "tmdb", true, "");
    EXPECT_TRUE(c);
    t.version = c->version;
    t.episode = cutEpisode(*app().db, c->cut);
    return t;
  };
  auto place = [&](int64_t m, const Title& t) {
    auto slot = ensureSlot(*app().db, t.version, t.episode);
    ASSERT_TRUE(slot);
    // The film's slot takes two media, a and both; the media's own id as the copy number keeps
    // them apart.
    exec("INSERT INTO placements (media_id, slot_id, copy) VALUES (?, ?, ?)", m, *slot, m);
  };
  Title film = title("movie"), second = title("movie"), extra = title("bonus");
  int64_t a = media(5400, 1), b = media(3000, 1), both = media(100, 0), onlyBonus = media(60, 1), nowhere = media(10, 0);
  place(a, film);
  place(b, second);
  // The bonus is placed first on purpose: taking the first placement found would credit the wrong
  // title.
  place(both, extra);
  place(both, film);  // under a bonus and the film: the film's
  place(onlyBonus, extra);
  struct Watch {
    int64_t user, media;
    double seconds;
  };
  // The last two have the most seconds by far, so either would lead the list if it were credited
  // to a title.
  for (const Watch& w : {Watch{user, a, 1000}, Watch{other, a, 500}, Watch{user, b, 2000}, Watch{user, both, 300},
                         Watch{user, onlyBonus, 9000}, Watch{user, nowhere, 9000}})
    exec("INSERT INTO watch_media (user_id, media_id, seconds) VALUES (?, ?, ?)", w.user, w.media, w.seconds);
  // Three rows but two days, since both users watched on the 15th: 200 + 250 = 450 seconds make it
  // the busy day.
  exec("INSERT INTO watch_days (user_id, day, seconds) VALUES (?, '2027-01-14', 100), (?, '2027-01-15', 200), "
       "(?, '2027-01-15', 250)",
       user, user, other);

  auto j = lifetimeOf(app());
  ASSERT_EQ(j["top"].size(), 2u);
  EXPECT_EQ(j["top"][0]["id"], second.title);
  EXPECT_EQ(j["top"][0]["seconds"], 2000);
  EXPECT_EQ(j["top"][1]["id"], film.title);
  // Added over both users and both media of the film. The 1800 seconds stay below the 2000 of the
  // other film, which therefore comes first.
  EXPECT_EQ(j["top"][1]["seconds"], 1000 + 500 + 300);
  // Taken from the days, 100 + 200 + 250, and not from the seconds per media above.
  EXPECT_EQ(j["totals"]["watched_seconds"], 550);
  EXPECT_EQ(j["totals"]["viewers"], 2);
  EXPECT_EQ(j["totals"]["watch_days"], 2);
  EXPECT_EQ(j["busy_day"]["day"], "2027-01-15");
  EXPECT_EQ(j["busy_day"]["seconds"], 450);
  // The files with at least one pass done: a, b and onlyBonus. The bonus file counts here although
  // it earns no place in the top list; both and nowhere have no pass and add no content either.
  EXPECT_EQ(j["totals"]["files"], 3);
  EXPECT_EQ(j["totals"]["content_seconds"], 5400 + 3000 + 60);
}

}  // namespace
}  // namespace brindel::server
