// The batch actions on tracked titles through a running server: refusals, the works each
// action changes (films and series only), setting episodes and seasons aside and taking them
// back, wanting from TMDB during the request or queued, dropping, the numbering and its kept
// releases, the profile's new judgement, and the search-now task against a FakeTorznab.
#include "server/acquire/detail/batch.h"

#include <gtest/gtest.h>

#include "lists_kit.h"
#include "db/tx.h"
#include "support/faketorznab.h"

namespace acquire_batch {

using namespace brindel;
using base::Json;

class Batch : public testsupport::TrackingE2E {
 protected:
  std::pair<int, Json> batch(const Json& body) { return ask("POST", "/api/admin/tracking/batch", body.dump()); }
  // The works set aside, as "S<season>" for a season, "S<season>E<episode>", or "series".
  std::vector<std::string> ignored(int64_t series) {
    // The series' own row is matched by id, its seasons and episodes through the one cut with
    // origin 'tmdb'. SQLite sorts NULL first, so the series and a whole season come ahead of
    // numbered episodes.
    std::vector<std::string> out;
    for (db::Rows& r : db::rowsOf(*app_->db,
                                  "SELECT w.kind, COALESCE(w.season, 0), COALESCE(w.episode, 0) FROM wanted_ignored g "
                                  "JOIN works w ON w.id = g.work_id WHERE w.id = ? OR w.cut_id = (SELECT c.id FROM "
                                  "cuts c WHERE c.title_id = ? AND c.origin = 'tmdb') ORDER BY w.season, w.episode",
                                  series, series)) {
      const std::string kind = r.str(0);
      if (kind == "series") out.push_back("series");
      else if (kind == "season") out.push_back("S" + std::to_string(r.int64(1)));
      else out.push_back("S" + std::to_string(r.int64(1)) + "E" + std::to_string(r.int64(2)));
    }
    return out;
  }
  void setAside(int64_t work) { exec("INSERT OR IGNORE INTO wanted_ignored(work_id) VALUES (?)", work); }
  // An enabled indexer at the fake.
  void indexer() {
    exec("INSERT INTO indexers(kind, name, url, api_key, subs, caps, created_at) VALUES ('torznab', 'Fake', ?, '', "
         "'[]', ?, 1)",
         torznab.api(), R"({"search":true,"movie":["q"],"movie_cats":[2000],"tv":["q","season","ep"],"tv_cats":[5000]})");
  }
  // The task's row: total, done, got, once it ended.
  std::string taskEnd(int64_t task) {
    // No row matches until ended_at is set, so the text stays empty and the poll goes on. If the
    // task does not end in time, a failure is recorded and the caller compares against an empty
    // string.
    std::string out;
    EXPECT_TRUE(testsupport::eventually([&] {
      out = text("SELECT total || ' ' || done || ' ' || got FROM tasks WHERE id = ? AND ended_at IS NOT NULL", task);
      return !out.empty();
    }));
    return out;
  }
  testsupport::FakeTorznab torznab;
};

TEST_F(Batch, RefusalsOfTheRoute) {
  acquisitionsOn();
  struct {
    std::string body;
    int status;
    // An empty error stands for any message starting with "invalid request: ", used for bodies of
    // the wrong shape. The fetch case is well formed and gets 409 because this test adds no
    // indexer.
    std::string error;
  } cases[] = {
      {R"({"action":"nope"})", 400, "unknown action"},
      {R"({"action":"fetch","ids":[1]})", 409, "add an indexer first"},
      {R"({"action":"lock","ids":"1"})", 400, ""},
      {R"({"action":"ignore","ids":[1],"episodes":[[1,2,3]]})", 400, ""},
      {"not json", 400, ""},
  };
  for (const auto& c : cases) {
    auto [status, j] = ask("POST", "/api/admin/tracking/batch", c.body);
    EXPECT_EQ(status, c.status) << c.body << ": " << j.dump();
    if (!c.error.empty()) EXPECT_EQ(j, (Json{{"error", c.error}})) << c.body;
    else EXPECT_TRUE(j.value("error", "").starts_with("invalid request: ")) << c.body << ": " << j.dump();
  }
  // A body past 4 MiB is refused before it is read whole.
  std::string big = R"({"action":"lock","ids":[)" + std::string(5 << 20, ' ') + "1]}";
  // The padding is 5 MiB (5,242,880 spaces) against the limit of 4,194,304 bytes. Blanks are valid
  // JSON there, so the size alone explains the 400.
  auto [status, j] = ask("POST", "/api/admin/tracking/batch", big);
  EXPECT_EQ(status, 400) << j.dump();
}

TEST_F(Batch, OnlyFilmsAndSeriesChangeAndTheListsAreReadAgain) {
  acquisitionsOn();
  const int64_t film = TrackingE2E::film("Lockable", 1);
  const int64_t show = series("Show", 2, {aired(2)});
  const int64_t episode = eps[{show, 1, 1}];
  // This read must come before the lock: it gives the server a list to keep, so the second read
  // below would show a stale false if the action did not drop it.
  EXPECT_EQ(get("/api/admin/tracking/series")[0].value("locked", false), false);
  auto [status, j] = batch({{"action", "lock"}, {"ids", {film, show, episode}}});
  ASSERT_EQ(status, 200) << j.dump();
  EXPECT_EQ(j, (Json{{"ok", true}}));
  // The episode's id was sent too but is missing here, and the request still succeeds. The inner
  // query fixes the order that group_concat would otherwise leave open.
  EXPECT_EQ(text("SELECT group_concat(id) FROM (SELECT id FROM works WHERE quality_locked = 1 ORDER BY id)"),
            std::to_string(film) + "," + std::to_string(show));
  EXPECT_EQ(get("/api/admin/tracking/series")[0].value("locked", false), true) << "the series list was forgotten";

  const int64_t profile = integer("SELECT MIN(id) FROM quality_profiles");
  ASSERT_EQ(batch({{"action", "profile"}, {"ids", {film}}, {"profile", profile}}).first, 200);
  EXPECT_EQ(integer("SELECT quality_profile FROM works WHERE id = ?", film), profile);
  for (const char* name : {"Lockable.2001.1080p.BluRay.x264-GRP", "Lockable.2001.CAM-BAD"})
    exec("INSERT INTO releases(work_id, reason, guid, title, found_at, seen_at) VALUES (?, 'new', ?, ?, 0, 0)", film,
         name, name);
  auto [s2, judged] = batch({{"action", "profile"}, {"ids", {film}}, {"profile", 0}});
  ASSERT_EQ(s2, 200) << judged.dump();
  EXPECT_EQ(judged["found"], 2);
  EXPECT_EQ(text("SELECT COALESCE(quality_profile, 'NULL') FROM works WHERE id = ?", film), "NULL")
      << "0 stores the kind's default";
}

TEST_F(Batch, SettingAsideAndTakingBack) {
  acquisitionsOn();
  std::vector<std::string> s1 = aired(3), s2 = aired(10);
  // S02E10 has yet to air, which is why it is neither held nor missing.
  s2[9] = "2999-01-01";
  const int64_t id = series("Aside", 3, {s1, s2});
  // Held: everything but S01E03, S02E01 and the episode to come.
  for (int e : {1, 2}) copy(eps[{id, 1, e}]);
  for (int e = 2; e <= 9; ++e) copy(eps[{id, 2, e}]);
  const auto run = [&](const std::string& action, const Json& episodes) {
    auto [status, j] = batch({{"action", action}, {"ids", {id}}, {"episodes", episodes}});
    EXPECT_EQ(status, 200) << j.dump();
  };
  const auto reset = [&](std::vector<int64_t> rows) {
    exec("DELETE FROM wanted_ignored");
    for (int64_t r : rows) setAside(r);
  };
  // An empty list here means the episodes that are missing; for unignore the same list changes
  // nothing, as the last case shows.
  run("ignore", Json::array());
  EXPECT_EQ(ignored(id), (std::vector<std::string>{"S1E3", "S2E1"})) << "the missing ones only, not the one to come";
  reset({});
  // A pair is season and episode, and episode 0 means the whole season, stored as one season row
  // instead of ten episode rows.
  run("ignore", Json::array({Json::array({2, 0})}));
  EXPECT_EQ(ignored(id), (std::vector<std::string>{"S2"}));

  std::vector<std::string> allButFive, allButOne;
  // Taking one episode out of a season set aside whole turns the season's row into rows for the
  // other nine, the unaired one included.
  for (int e = 1; e <= 10; ++e)
    if (e != 5) allButFive.push_back("S2E" + std::to_string(e));
  // For a series the split goes down to episodes in both seasons: 3 + 10 - 1 = 12 rows, with no
  // season row left for season 2.
  for (int s = 1; s <= 2; ++s)
    for (int e = 1; e <= (s == 1 ? 3 : 10); ++e)
      if (s != 1 || e != 1) allButOne.push_back("S" + std::to_string(s) + "E" + std::to_string(e));
  struct {
    const char* what;
    std::vector<int64_t> before;
    Json episodes;
    std::vector<std::string> after;
  } cases[] = {
      {"one episode of a season set aside", {seasonRows[{id, 2}]}, Json::array({Json::array({2, 5})}), allButFive},
      {"the season itself, with its episodes set aside one by one",
       {seasonRows[{id, 2}], eps[{id, 2, 3}], eps[{id, 2, 4}], eps[{id, 1, 3}]},
       Json::array({Json::array({2, 0})}),
       {"S1E3"}},
      {"one episode of a series set aside whole", {id}, Json::array({Json::array({1, 1})}), allButOne},
      {"nothing named, nothing taken back", {seasonRows[{id, 2}]}, Json::array(), {"S2"}},
  };
  for (const auto& c : cases) {
    reset(c.before);
    // In the second case [2, 0] removes the season's own row and those of its episodes 3 and 4,
    // but leaves S1E3, which lies in another season.
    run("unignore", c.episodes);
    EXPECT_EQ(ignored(id), c.after) << c.what;
  }
}

TEST_F(Batch, WantingFromTMDBAndDropping) {
  acquisitionsOn();
  tmdbKey();
  const int64_t film = TrackingE2E::film("Had", 5, false);
  filmCopy(film);
  const int64_t show = series("Show", 6, {aired(2)}, false);
  // Set by hand so that the 0 expected below shows the action clearing it: a series ends up
  // followed, a film wanted.
  exec("UPDATE works SET wanted = 1 WHERE id = ?", show);
  exec("INSERT INTO watch_rules(id, name, created_at) VALUES (1, 'r', 0)");
  // The proposed match shares its TMDB id with the film requested below. Its state follows the
  // title: wanted once it is added, ignored once it is dropped.
  exec("INSERT INTO watch_matches(rule_id, kind, tmdb_id, title, state, at) VALUES (1, 'movie', 1003, 't', 'proposed', 0)");

  auto [status, j] = batch({{"action", "want"}, {"ids", {film, show}}, {"tmdb", {{{"kind", "movie"}, {"id", 1003}}}}});
  ASSERT_EQ(status, 200) << j.dump();
  const int64_t added = integer("SELECT id FROM works WHERE kind = 'movie' AND tmdb_id = 1003");
  ASSERT_GT(added, 0);
  EXPECT_EQ(j, (Json{{"ids", {film, show, added}}}));
  EXPECT_EQ(integer("SELECT wanted FROM works WHERE id = ?", film), 1) << "wanted although a copy is there";
  EXPECT_EQ(text("SELECT wanted || ' ' || followed FROM works WHERE id = ?", show), "0 1");
  EXPECT_EQ(integer("SELECT wanted FROM works WHERE id = ?", added), 1);
  EXPECT_EQ(text("SELECT state FROM watch_matches WHERE tmdb_id = 1003"), "wanted");
  EXPECT_EQ(integer("SELECT COUNT(*) FROM acq_log WHERE kind = 'wanted' AND json_extract(data, '$.by') = 'admin'"), 3);

  // A title TMDB does not know is answered as its error; those before it stay added.
  auto [s2, failed] =
      batch({{"action", "want"}, {"tmdb", {{{"kind", "movie"}, {"id", 1001}}, {{"kind", "movie"}, {"id", 424242}}}}});
  EXPECT_NE(s2, 200) << failed.dump();
  // Film 1001 stands before the unknown 424242 in the request; a later failure does not roll back
  // the titles already added.
  EXPECT_EQ(integer("SELECT COUNT(*) FROM works WHERE kind = 'movie' AND tmdb_id = 1001"), 1);

  auto [s3, dropped] = batch({{"action", "unwant"}, {"ids", {added, show}}});
  ASSERT_EQ(s3, 200) << dropped.dump();
  // Each title gives its wanted and followed digits side by side, so 00 means that neither flag is
  // left.
  EXPECT_EQ(text("SELECT group_concat(wanted || followed) FROM works WHERE id IN (?, ?)", added, show), "00,00");
  EXPECT_EQ(text("SELECT state FROM watch_matches WHERE tmdb_id = 1003"), "ignored");
  EXPECT_EQ(integer("SELECT COUNT(*) FROM acq_log WHERE kind = 'unwanted'"), 2);
}

TEST_F(Batch, WantingQueued) {
  acquisitionsOn();
  auto [status, j] = batch({{"action", "want"},
                            {"queue", true},
                            {"tmdb",
                             {{{"kind", "movie"}, {"id", 1003}, {"title", "Glass Harbour"}},
                              {{"kind", "movie"}, {"id", 1004}},
                              {{"kind", "tv"}, {"id", 3001}}}}});
  ASSERT_EQ(status, 200) << j.dump();
  // This test sets no TMDB key, and the request still succeeds with all three titles queued as
  // jobs.
  EXPECT_EQ(j["queued"], 3);
  EXPECT_GT(j["task"].get<int64_t>(), 0);
  // Each job's ref is the TMDB id, and its arg leaves the title out when the request gave none.
  EXPECT_EQ(text("SELECT group_concat(ref || ' ' || priority || ' ' || arg, '|') FROM (SELECT * FROM jobs WHERE kind = "
                 "'want' ORDER BY id)"),
            R"(1003 1 {"kind":"movie","title":"Glass Harbour","by":"admin"}|1004 1 {"kind":"movie","by":"admin"}|)"
            R"(3001 1 {"kind":"tv","by":"admin"})");
  EXPECT_EQ(text("SELECT jobs FROM tasks WHERE id = ?", j["task"].get<int64_t>()),
            db::jsonString(db::queryCol<int64_t>(*app_->db, "SELECT id FROM jobs WHERE kind = 'want' ORDER BY id")));
}

TEST_F(Batch, ANumberingForgetsReleasesReadInAnother) {
  acquisitionsOn();
  const int64_t id = series("Numbered", 7, {aired(2)});
  // Release e hangs on this grab, which is what keeps it when the other dvd release goes.
  const int64_t grabbed = grab(id, 1, "[]", "done");
  for (auto [guid, numbering, g] : std::vector<std::tuple<std::string, std::string, int64_t>>{
           {"a", "aired", 0}, {"b", "absolute", 0}, {"c", "", 0}, {"d", "dvd", 0}, {"e", "dvd", grabbed}})
    exec("INSERT INTO releases(work_id, reason, guid, title, numbering, grab_id, found_at, seen_at) VALUES (?, 'missing', "
         "?, ?, ?, ?, 0, 0)",
         id, guid, guid, numbering, g == 0 ? db::Value() : db::Value(g));
  // A next_at far in the future would hold the search back; deleting the row is what makes the
  // series due again.
  exec("INSERT INTO tracking_searches(work_id, season, episode, last_at, next_at) VALUES (?, 1, -1, 1, 99999999999)", id);
  ASSERT_EQ(batch({{"action", "layout"}, {"ids", {id}}, {"layout", ""}}).first, 200);
  EXPECT_EQ(text("SELECT acq_order FROM works WHERE id = ?", id), "");
  // Only d goes: it was read as dvd and has no grab. Aired, absolute and an empty numbering all
  // stay under the layout "".
  EXPECT_EQ(text("SELECT group_concat(guid) FROM (SELECT guid FROM releases ORDER BY guid)"), "a,b,c,e");
  EXPECT_EQ(integer("SELECT COUNT(*) FROM tracking_searches"), 0) << "looked for again at once";
  ASSERT_EQ(batch({{"action", "layout"}, {"ids", {id}}, {"layout", "dvd"}}).first, 200);
  // Under dvd both a and c go, so an empty numbering is treated like aired. The absolute b stays
  // under either layout, and e fits by its numbering as well as its grab.
  EXPECT_EQ(text("SELECT group_concat(guid) FROM (SELECT guid FROM releases ORDER BY guid)"), "b,e");
}

TEST_F(Batch, LookingNow) {
  acquisitionsOn();
  indexer();
  const int64_t busy = TrackingE2E::film("Busy", 8);
  // An unfinished grab makes the film busy: it still counts in looked_for and as a finished step,
  // but no request reaches the indexer.
  grab(busy, std::nullopt, "[]", "downloading");
  auto [status, j] = batch({{"action", "fetch"}, {"ids", {busy}}});
  ASSERT_EQ(status, 200) << j.dump();
  EXPECT_EQ(j["looked_for"], 1);
  EXPECT_EQ(taskEnd(j["task"].get<int64_t>()), "1 1 0") << "one step, nothing got";
  EXPECT_EQ(torznab.svc.log().size(), 0u) << "nothing searched for a film under way";

  // One fully aired season of 8 with 6 missing: the pack leads, its 6 episodes routed to it.
  const int64_t id = series("Packed", 9, {aired(8)});
  for (int e : {1, 2}) copy(eps[{id, 1, e}]);
  auto [s2, k] = batch({{"action", "fetch"}, {"ids", {id}}});
  ASSERT_EQ(s2, 200) << k.dump();
  // The season pack and its 6 missing episodes make 7, yet the task has one step, as the episodes
  // go along with the pack.
  EXPECT_EQ(k["looked_for"], 7);
  EXPECT_EQ(taskEnd(k["task"].get<int64_t>()), "1 1 0");
  EXPECT_GT(torznab.svc.log().size(), 0u) << "the season was searched";
  // One entry over both fetches: the busy film wrote none.
  EXPECT_EQ(integer("SELECT COUNT(*) FROM acq_log WHERE kind = 'search' AND json_extract(data, '$.via') = 'now'"), 1);
}

}  // namespace acquire_batch
