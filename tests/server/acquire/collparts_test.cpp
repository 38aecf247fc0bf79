// The films of the TMDB collections through a running server: the job "collparts" against the
// fake TMDB (its parts replaced, a collection TMDB does not know, no key, a failing TMDB, a
// cleared or deleted group), the collections held in part, the damaged sources and their
// route, the hourly refresh's queueing and the runner running the job.
#include "server/acquire/collparts.h"

#include <gtest/gtest.h>

#include <atomic>

#include "lists_kit.h"
#include "server/acquire/episodelists.h"
#include "server/admin/seams.h"
#include "server/jobs/model.h"
#include "server/jobs/queue.h"
#include "db/settings.h"

namespace acquire_collparts {

using namespace brindel;
using base::Json;
using testsupport::Answer;
using testsupport::Seen;

class CollParts : public testsupport::TrackingE2E {
 protected:
  void SetUp() override {
    // Collection 10 has three films, one of them listed twice; 11 is unknown; 12 fails once
    // it is told to.
    tmdb.svc.on("GET /3/collection/{id}", [this](const Seen& s) {
      const std::string id = s.var("id");
      if (id == "12" && failing) return Answer::json({{"status_message", "down"}}, 500);
      if (id != "10" && id != "12") return Answer::json({{"status_code", 34}, {"success", false}}, 404);
      return Answer::json({{"id", 10},
                           {"parts", Json::array({{{"id", 1}, {"title", "First"}, {"release_date", "1990-01-01"}},
                                                  {{"id", 2}, {"title", "Second"}, {"release_date", ""}},
                                                  {{"id", 1}, {"title", "First again"}, {"release_date", "1990-02-02"}},
                                                  {{"id", 3}, {"title", "Third"}}})}});
    });
    TrackingE2E::SetUp();
  }
  int64_t group(const std::string& name, std::optional<int64_t> collection) {
    return exec("INSERT INTO groups(name, tmdb_collection, created_at) VALUES (?, ?, 0)", name, collection);
  }
  base::Result<void> run(int64_t ref) {
    server::Job job;
    job.kind = "collparts";
    job.ref = ref;
    return server::jobCollectionParts(*app_, base::background(), job);
  }
  std::string parts(int64_t g) {
    return text("SELECT group_concat(tmdb_id || ':' || title || ':' || COALESCE(release_date, 'NULL'), ' ') FROM "
                "(SELECT * FROM tmdb_collection_parts WHERE group_id = ? ORDER BY tmdb_id)",
                g);
  }
  void part(int64_t g, int64_t tmdbID, const std::string& title, std::optional<std::string> date) {
    exec("INSERT INTO tmdb_collection_parts(group_id, tmdb_id, title, release_date) VALUES (?, ?, ?, ?)", g, tmdbID,
         title, date);
  }
  std::atomic<bool> failing{false};
};

TEST_F(CollParts, TheJobReplacesAGroupsParts) {
  const int64_t known = group("Known", 10), unknown = group("Unknown", 11), flaky = group("Flaky", 12);
  // Without a key it waits 6 hours, spending no attempt.
  auto r = run(known);
  ASSERT_FALSE(r);
  auto later = server::laterOf(r.error());
  ASSERT_TRUE(later);
  EXPECT_EQ(later->first, "TMDB key not configured");
  EXPECT_EQ(later->second, std::chrono::seconds(21600));

  tmdbKey();
  part(known, 99, "Stale", "2000-01-01");
  ASSERT_TRUE(run(known));
  EXPECT_EQ(parts(known), "1:First again:1990-02-02 2:Second:NULL 3:Third:NULL")
      << "the old rows go; a repeated id replaces the earlier; an empty date is NULL";

  part(unknown, 5, "Old", "2000-01-01");
  ASSERT_TRUE(run(unknown)) << "a collection TMDB does not know ends with no parts";
  EXPECT_EQ(parts(unknown), "");

  ASSERT_TRUE(run(flaky));
  failing = true;
  EXPECT_FALSE(run(flaky)) << "another TMDB error fails the job";
  EXPECT_EQ(parts(flaky), "1:First again:1990-02-02 2:Second:NULL 3:Third:NULL") << "its parts stay";

  // A cleared group and a deleted one succeed, writing nothing.
  exec("UPDATE groups SET tmdb_collection = NULL WHERE id = ?", flaky);
  EXPECT_TRUE(run(flaky));
  EXPECT_TRUE(run(9999));
  EXPECT_EQ(parts(flaky), "1:First again:1990-02-02 2:Second:NULL 3:Third:NULL");
}

TEST_F(CollParts, CollectionsHeldInPart) {
  const int64_t held = film("Held", 1, false), noCopy = film("No Copy", 4, false), all = film("All Mine", 7, false);
  filmCopy(held);
  filmCopy(all);
  (void)noCopy;
  const int64_t batman = group("Batman", 100), alienLower = group("alien", 101), alienUpper = group("Alien", 102),
                whole = group("Whole", 103), none = group("None", 104);
  // Three released, one held; tomorrow's and an undated one only upcoming.
  part(batman, 1, "Held", "1990-01-01");
  part(batman, 2, "Two", "1995-01-01");
  part(batman, 3, "Three", "1991-01-01");
  part(batman, 5, "Tomorrow", "2999-12-31");
  part(batman, 6, "Undated", std::nullopt);
  // A held film without a copy that plays is missing.
  for (int64_t g : {alienLower, alienUpper}) {
    part(g, 1, "Held", "1990-01-01");
    part(g, 4, "No Copy", "1990-01-01");
  }
  part(whole, 7, "All Mine", "1990-01-01");
  part(none, 8, "Nobody's", "1990-01-01");

  const auto list = server::wantedCollections(*app_);
  std::vector<std::string> names;
  for (const auto& c : list) names.push_back(c.name);
  EXPECT_EQ(names, (std::vector<std::string>{"Alien", "alien", "Batman"}));
  ASSERT_EQ(list.size(), 3u);
  nlohmann::ordered_json b = list[2];
  EXPECT_EQ(b, nlohmann::ordered_json::parse(R"({"id":)" + std::to_string(batman) + R"(,"name":"Batman","have":1,)"
                R"("known":3,"missing":[{"tmdb_id":3,"title":"Three","release_date":"1991-01-01"},)"
                R"({"tmdb_id":2,"title":"Two","release_date":"1995-01-01"}],)"
                R"("films":[{"tmdb_id":1,"title":"","release_date":"1990-01-01","have":true,"work_id":)" +
                std::to_string(held) + R"(},{"tmdb_id":3,"title":"Three","release_date":"1991-01-01"},)"
                R"({"tmdb_id":2,"title":"Two","release_date":"1995-01-01"}],"upcoming":2})"));
  EXPECT_EQ(list[0].missing.size(), 1u);
  EXPECT_EQ(list[0].missing[0].tmdb, 4);

  // The Maintenance page counts the missing films.
  auto& seam = server::adminSeams(*app_).collectionsMissing;
  ASSERT_TRUE(seam);
  EXPECT_EQ(seam(*app_), 4);
}

TEST_F(CollParts, DamagedSourcesOncePerMediaWithAPath) {
  const int64_t f = film("Damaged Film", 40, false);
  filmCopy(f);
  const int64_t media = integer("SELECT MAX(id) FROM media");
  const int64_t source = exec("INSERT INTO sources(path, mode, enabled, created_at) VALUES ('/films', 'watch', 0, 0)");
  exec("UPDATE media SET source_damage = '{\"readable\":12.5,\"duration\":60}' WHERE id = ?", media);
  exec("UPDATE source_files SET size = 1234 WHERE fp = (SELECT fp FROM media WHERE id = ?)", media);
  for (const char* p : {"a/one.mkv", "b/two.mkv"})
    exec("INSERT INTO source_paths(source_id, path, fp, size, mtime, seen_at) SELECT ?, ?, fp, 1, 0, 0 FROM media "
         "WHERE id = ?",
         source, p, media);
  // A damaged media without any source path, and one whose damage does not decode.
  exec("INSERT INTO source_files(fp, size, first_seen) VALUES ('nopath', 0, 0)");
  exec("INSERT INTO media(fp, source_damage, created_at, updated_at) VALUES ('nopath', '{\"readable\":1}', 0, 0)");
  exec("INSERT INTO source_files(fp, size, first_seen) VALUES ('odd', 0, 0)");
  const int64_t odd = exec("INSERT INTO media(fp, source_damage, created_at, updated_at) VALUES ('odd', 'x', 0, 0)");
  exec("INSERT INTO source_paths(source_id, path, fp, size, mtime, seen_at) VALUES (?, 'c/odd.mkv', 'odd', 1, 0, 0)",
       source);

  auto [status, j] = ask("GET", "/api/admin/wanted");
  ASSERT_EQ(status, 200) << j.dump();
  ASSERT_EQ(j["damaged"].size(), 2u) << j.dump();
  const Json d = j["damaged"][0];
  EXPECT_EQ(d.value("media_id", 0), media);
  EXPECT_EQ(d.value("work_id", 0), f) << d.dump();
  EXPECT_EQ(d.value("title", ""), "Damaged Film");
  EXPECT_EQ(d["path"], "a/one.mkv");
  EXPECT_EQ(d["size"], 1234);
  EXPECT_EQ(d["readable"], 12.5);
  EXPECT_EQ(d["duration"], 60.0);
  EXPECT_EQ(j["damaged"][1]["media_id"], odd);
  EXPECT_EQ(j["damaged"][1]["readable"], 0.0);
  EXPECT_FALSE(j["damaged"][1].contains("work_id"));
}

TEST_F(CollParts, TheRefreshQueuesCollectionsAndTheRunnerRunsThem) {
  const int64_t listed = group("Listed", 10), bare = group("Bare", 12);
  group("Own", std::nullopt);
  part(listed, 1, "First", "1990-01-01");
  // The runner runs beside the refreshes. Without a TMDB key a run of the job ends at once,
  // queued again for hours later, so every row the refresh wrote stays to be read; the rows
  // then go, never one under its run (whose end would land on the next row given its id).
  auto clear = [&] {
    return testsupport::eventually([&] {
      exec("DELETE FROM jobs WHERE kind = 'collparts' AND state = 'queued'");
      return integer("SELECT COUNT(*) FROM jobs WHERE kind = 'collparts'") == 0;
    });
  };
  auto refreshed = [&] {
    server::refreshEpisodeLists(*app_);
    auto refs = db::queryCol<int64_t>(*app_->db, "SELECT ref FROM jobs WHERE kind = 'collparts' ORDER BY ref");
    EXPECT_TRUE(clear());
    return refs;
  };
  const int64_t now = server::jobNow(*app_);
  ASSERT_TRUE(db::setSetting(*app_->db, "episodes_refreshed", Json(now - 23 * 3600)));
  EXPECT_EQ(refreshed(), (std::vector<int64_t>{bare})) << "within a day, only the groups without parts";
  ASSERT_TRUE(db::setSetting(*app_->db, "episodes_refreshed", Json(now - 25 * 3600)));
  EXPECT_EQ(refreshed(), (std::vector<int64_t>{listed, bare}));
  EXPECT_GE(integer("SELECT CAST(value AS INTEGER) FROM settings WHERE key = 'episodes_refreshed'"), now);

  tmdbKey();
  auto job = server::enqueue(*app_, "collparts", bare, "", 30);
  ASSERT_TRUE(job);
  EXPECT_TRUE(testsupport::eventually([&] { return text("SELECT state FROM jobs WHERE id = ?", *job) == "done"; }));
  EXPECT_EQ(parts(bare), "1:First again:1990-02-02 2:Second:NULL 3:Third:NULL");
}

}  // namespace acquire_collparts
