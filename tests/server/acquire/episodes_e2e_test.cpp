// The episode list through a running server: the fixture series imported from the fake TMDB
// gets its rows from the real "episodes" job run by the job runner, a second run changes
// nothing, and a pass then asks for its missing seasons.
#include <gtest/gtest.h>

#include <thread>

#include "base/jsonvalue.h"
#include "db/read.h"
#include "server/acquire/detail/targets.h"
#include "server/core/app.h"
#include "server/ident/metasettings.h"
#include "server/ident/tmdbimport.h"
#include "server/jobs/queue.h"
#include "server/library/titles.h"
#include "support/eventually.h"
#include "support/library_e2e.h"

namespace acquire_episodes_e2e {

using namespace brindel;
using brindel::testsupport::eventually;

class EpisodeListE2E : public brindel::testing::LibraryE2E {
 protected:
  template <class... A>
  int64_t count(const std::string& sql, const A&... args) {
    int64_t n = -1;
    EXPECT_TRUE(app_->db->queryRow(sql, args...).scan(n)) << sql;
    return n;
  }
  // The "episodes" jobs of the series that ended, once none of them is queued or running.
  int64_t listsDone(int64_t series) {
    EXPECT_TRUE(eventually([&] {
      return count("SELECT COUNT(*) FROM jobs WHERE kind = 'episodes' AND ref = ? AND state IN ('queued', 'running')",
                   series) == 0;
    }));
    return count("SELECT COUNT(*) FROM jobs WHERE kind = 'episodes' AND ref = ? AND state = 'done'", series);
  }
  // Every row of the series' TMDB cut with its updated_at.
  std::vector<std::pair<int64_t, int64_t>> stamps(int64_t cut) {
    std::vector<std::pair<int64_t, int64_t>> out;
    for (db::Rows& r : db::rowsOf(*app_->db, "SELECT id, updated_at FROM works WHERE cut_id = ? ORDER BY id", cut))
      out.emplace_back(r.int64(0), r.int64(1));
    return out;
  }
};

TEST_F(EpisodeListE2E, AnImportedSeriesGetsItsEpisodesAndAPassAsksForItsSeasons) {
  auto r = admin("PUT", "/api/admin/meta", base::Json{{"tmdb_key", tmdb.key}}.dump());
  ASSERT_EQ(r.status, 200) << r.body;
  auto client = server::tmdbOf(*app_).client();
  ASSERT_TRUE(client);
  auto series = server::importSeries(base::background(), *app_, *client, 3001, false);
  ASSERT_TRUE(series) << series.error().message();
  ASSERT_EQ(listsDone(*series), 1) << "the import queued the episode list and the runner ran it";

  const int64_t cut = server::tmdbCut(*app_->db, *series);
  EXPECT_EQ(count("SELECT COUNT(*) FROM works WHERE kind = 'episode' AND cut_id = ?", cut), 2 + 24 + 9 + 10)
      << "every episode of the fixture's four seasons, specials included";
  EXPECT_EQ(count("SELECT COUNT(*) FROM works WHERE kind = 'season' AND cut_id = ?", cut), 4);
  EXPECT_EQ(count("SELECT ended FROM works WHERE id = ?", *series), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM layouts WHERE cut_id = ? AND origin = 'tmdb'", cut), 2)
      << "its episode groups imported with it";

  // A second run a second later finds nothing new and writes no row.
  const auto before = stamps(cut);
  const int64_t seriesStamp = count("SELECT updated_at FROM works WHERE id = ?", *series);
  // The stamps count whole seconds of the App's real clock: a row written again within the
  // same second would not show.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  ASSERT_TRUE(server::enqueue(*app_, "episodes", *series, "", 1));
  ASSERT_EQ(listsDone(*series), 2);
  EXPECT_EQ(stamps(cut), before);
  EXPECT_EQ(count("SELECT updated_at FROM works WHERE id = ?", *series), seriesStamp);

  // Followed and without a file: each aired season is missing whole, so a pack leads it.
  ASSERT_TRUE(app_->db->exec("UPDATE works SET followed = 1 WHERE id = ?", *series));
  std::vector<std::string> leads;
  size_t routed = 0;
  for (const auto& t : server::trackingTargets(*app_)) {
    EXPECT_EQ(t.w.work, *series);
    EXPECT_EQ(t.reason, "missing");
    if (t.routed) ++routed;
    else leads.push_back(std::to_string(t.w.season) + "/" + std::to_string(t.w.episode) + " of " +
                         std::to_string(t.w.episodes));
  }
  EXPECT_EQ(leads, (std::vector<std::string>{"1/0 of 24", "2/0 of 9", "3/0 of 10"}));
  EXPECT_EQ(routed, 24u + 9u + 10u);
}

}  // namespace acquire_episodes_e2e
