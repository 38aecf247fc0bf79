// Grabs settled through a running server: a grab's folder in a watched source is scanned, its
// file identified by the grab's hint through the real identify job, encoded by the real
// pipeline, and the grab is "done" only once the first pass ended; a file identified as
// another film than its grab's sends the grab to review and blocks its release.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "base/jsonvalue.h"
#include "db/read.h"
#include "meta/parse.h"
#include "meta/tmdb.h"
#include "server/core/app.h"
#include "server/core/encodercaps.h"
#include "server/ident/metasettings.h"
#include "server/ident/tmdbimport.h"
#include "server/library/sources.h"
#include "server/library/stores.h"
#include "server/library/titles.h"
#include "server/pipeline/normalize.h"
#include "support/envvar.h"
#include "support/eventually.h"
#include "support/fakes.h"
#include "support/library_e2e.h"
#include "support/sharedcaps.h"

namespace settle_e2e {

using namespace brindel;
using brindel::testsupport::Answer;
using brindel::testsupport::eventually;
using brindel::testsupport::Seen;
using namespace std::chrono_literals;

class SettleE2E : public brindel::testing::LibraryE2E {
 protected:
  void beforeStart() override {
    testsupport::detectEncoders(*app_);
  }
  void SetUp() override {
    stable_.emplace("BRINDEL_STABLE_SECONDS", "1");
    // Glass Harbour lasts one minute on this TMDB, so a one-minute file fits it; a search
    // for "Lanterns" finds film 1002.
    tmdb.svc.on("GET /3/movie/1001", [this](const Seen& s) {
      if (!tmdb.keyed(s)) return Answer::json({{"status_code", 7}}, 401);
      base::Json j = testsupport::fixtureJSON("tmdb/movie_1001.json");
      j["runtime"] = 1;
      return Answer::json(j);
    });
    tmdb.svc.on("GET /3/search/movie", [this](const Seen& s) {
      if (!tmdb.keyed(s)) return Answer::json({{"status_code", 7}}, 401);
      base::Json results = base::Json::array();
      if (meta::normalize(s.param("query").value_or("")) == "lanterns")
        results.push_back({{"id", 1002}, {"title", "Lanterns"}, {"original_title", "Lanterns"},
                           {"release_date", "2019-04-12"}});
      return Answer::json({{"page", 1}, {"total_pages", 1}, {"results", results}});
    });
    LibraryE2E::SetUp();
    if (!app_->pipeline->runPass) GTEST_SKIP() << "this server has no encoder of passes";
    auto st = server::addStore(*app_, store.string(), 0);
    ASSERT_TRUE(st) << st.error().message();
    auto r = admin("PUT", "/api/admin/meta", base::Json{{"tmdb_key", tmdb.key}}.dump());
    ASSERT_EQ(r.status, 200) << r.body;
  }
  void TearDown() override {
    LibraryE2E::TearDown();
    stable_.reset();
  }
  template <class T = int64_t, class... A>
  T value(std::string_view sql, const A&... args) {
    T v{};
    (void)app_->db->queryRow(sql, args...).scan(v);
    return v;
  }
  template <class... A>
  int64_t exec(std::string_view sql, const A&... args) {
    auto r = app_->db->exec(sql, args...);
    EXPECT_TRUE(r) << sql << ": " << (r ? "" : r.error().message());
    return r ? r->lastInsertId : 0;
  }
  // A grab in "checking" whose torrent was moved to the folder of the source.
  int64_t grab(int64_t work, const std::string& folder, const std::string& release) {
    const std::string id = "t-" + folder;
    exec("INSERT INTO torrents(id, name, path, state, added_at) VALUES (?, ?, ?, 'seeding', 0)", id, folder,
         source.string());
    return exec("INSERT INTO grabs(torrent_id, work_id, season, episodes, reason, title, guid, infohash, state, "
                "added_at) VALUES (?, ?, 0, '[]', 'new', ?, ?, ?, 'checking', 0)",
                id, work, release, "guid-" + folder, "hash-" + folder);
  }

 private:
  std::optional<testsupport::EnvVar> stable_;
};

TEST_F(SettleE2E, AGrabsFilmIsDoneOnceItsFirstPassEnds) {
  auto client = server::tmdbOf(*app_).client();
  ASSERT_TRUE(client);
  auto film = server::importMovie(base::background(), *app_, *client, 1001, false);
  ASSERT_TRUE(film) << film.error().message();
  exec("UPDATE works SET wanted = 1 WHERE id = ?", *film);
  exec("INSERT INTO tracking_searches(work_id, season, episode, tries, last_at, next_at) VALUES (?, -1, -1, 2, 0, 0)",
       *film);
  // A title without a TMDB id gives no hint: its grab's file is read by its name.
  const int64_t marsh = exec("INSERT INTO works(kind, original_title, created_at, updated_at) "
                             "VALUES ('movie', 'Salt Marsh', 0, 0)");
  ASSERT_TRUE(server::newCut(*app_->db, marsh, "own", true, "").has_value());
  const int64_t good = grab(*film, "Release.A", "Glass.Harbour.2019.1080p.WEB-GRP");
  const int64_t other = grab(marsh, "Release.B", "Salt.Marsh.2019.1080p.WEB-GRP");
  makeFilm("Release.A/a1.mkv", 60);  // a name that tells nothing: the grab's hint places it
  makeFilm("Release.B/Lanterns (2019).mkv", 60);

  auto s = server::newSource(*app_, source.string(), "watch");
  ASSERT_TRUE(s) << s.error().message();

  // While the file waits for its first pass, the grab waits in "checking".
  bool doneEarly = false, seenWaiting = false;
  ASSERT_TRUE(eventually(
      [&] {
        const std::string st = value<std::string>("SELECT state FROM grabs WHERE id = ?", good);
        const int64_t passes =
            value("SELECT COALESCE(MAX(m.passes_done), -1) FROM media m WHERE m.rel_path = 'Release.A/a1.mkv' "
                  "AND m.ident_state = 'matched'");
        if (passes == 0) {
          seenWaiting = seenWaiting || st == "checking";
          doneEarly = doneEarly || st == "done";
        }
        return st == "done";
      },
      1800s))
      << "grab " << value<std::string>("SELECT state || ' ' || COALESCE(detail, '') FROM grabs WHERE id = ?", good)
      << ", file " << value<std::string>("SELECT ident_state || ' ' || COALESCE(ident_error, '') || ' passes ' || "
                                         "passes_done FROM media WHERE rel_path = 'Release.A/a1.mkv'");
  EXPECT_FALSE(doneEarly) << "done before its first encode pass";
  EXPECT_EQ(value("SELECT wanted FROM works WHERE id = ?", *film), 0);
  EXPECT_EQ(value("SELECT COUNT(*) FROM tracking_searches WHERE work_id = ?", *film), 0);
  EXPECT_EQ(value("SELECT c.title_id FROM media m JOIN placements p ON p.media_id = m.id JOIN slots sl ON "
                  "sl.id = p.slot_id JOIN versions v ON v.id = sl.version_id JOIN cuts c ON c.id = v.cut_id "
                  "WHERE m.rel_path = 'Release.A/a1.mkv'"),
            *film);
  if (!seenWaiting) GTEST_LOG_(INFO) << "the pass ended before a look at the waiting grab";

  ASSERT_TRUE(eventually([&] { return value<std::string>("SELECT state FROM grabs WHERE id = ?", other) == "review"; },
                         600s));
  EXPECT_EQ(value<std::string>("SELECT detail FROM grabs WHERE id = ?", other), "grab_other:Salt Marsh");
  EXPECT_EQ(value("SELECT COUNT(*) FROM release_blocklist WHERE key IN ('guid-Release.B', 'hash-Release.B')"), 2);
  EXPECT_EQ(value<std::string>("SELECT ident_state || ' ' || ident_error FROM media WHERE rel_path = "
                               "'Release.B/Lanterns (2019).mkv'"),
            "failed grab_other:Salt Marsh");
}

}  // namespace settle_e2e
