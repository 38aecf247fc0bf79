// A wanted film stops being wanted once a copy of it plays, from any source, through the
// library's change hook on a real database.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "db/db.h"
#include "db/read.h"
#include "server/acquire/settle.h"
#include "server/library/hooks.h"
#include "server/library/titles.h"
#include "support/tempapp.h"

namespace {

using namespace brindel;

class Settle : public ::testing::Test {
 protected:
  brindel::testing::TempApp t{"settle"};
  server::App& app = *t.app;

  template <class... A>
  int64_t exec(std::string_view sql, const A&... args) {
    auto r = app.db->exec(sql, args...);
    EXPECT_TRUE(r.has_value()) << sql << ": " << (r ? "" : r.error().message());
    return r ? r->lastInsertId : 0;
  }
  int64_t count(const std::string& sql) {
    int64_t n = 0;
    (void)app.db->queryRow(sql).scan(n);
    return n;
  }
  // A title with its TMDB cut, wanted or not, with two search rows; a copy in its slot when asked.
  int64_t title(const std::string& kind, const std::string& name, bool wanted, bool copy) {
    const int64_t id = exec("INSERT INTO works(kind, original_title, wanted, created_at, updated_at) VALUES (?, ?, ?, 0, 0)",
                            kind, name, wanted ? 1 : 0);
    auto cut = server::newCut(*app.db, id, "tmdb", true, "");
    EXPECT_TRUE(cut.has_value());
    exec("INSERT INTO tracking_searches(work_id, season, episode, tries, last_at, next_at) VALUES "
         "(?1, -1, -1, 1, 0, 0), (?1, 1, -1, 1, 0, 0)",
         id);
    if (!copy) return id;
    int64_t episode = 0;
    if (kind == "movie") {
      (void)app.db->queryRow("SELECT id FROM works WHERE cut_id = ? AND kind = 'episode'", cut->cut).scan(episode);
    } else {
      episode = exec("INSERT INTO works(kind, parent_id, cut_id, season, episode, created_at, updated_at) "
                     "VALUES ('episode', ?, ?, 1, 1, 0, 0)",
                     id, cut->cut);
    }
    auto slot = server::ensureSlot(*app.db, cut->version, episode);
    EXPECT_TRUE(slot.has_value());
    const std::string fp = "fp" + name;
    exec("INSERT INTO source_files(fp, size, first_seen) VALUES (?, 1000, 0)", fp);
    const int64_t media = exec("INSERT INTO media(fp, rel_path, created_at, updated_at) VALUES (?, 'a.mkv', 0, 0)", fp);
    exec("UPDATE slots SET copy = ? WHERE id = ?", media, slot.value_or(0));
    return id;
  }
};

TEST_F(Settle, AWantedFilmWithACopyIsNoLongerWanted) {
  struct Case {
    std::string what, kind;
    bool wanted, copy;
    bool wantedAfter;
  };
  const std::vector<Case> cases = {
      {"wanted film with a copy", "movie", true, true, false},
      {"wanted film without a copy", "movie", true, false, true},
      {"film not wanted", "movie", false, true, false},
      {"a series", "series", true, true, true},
  };
  std::vector<int64_t> ids;
  for (size_t i = 0; i < cases.size(); ++i)
    ids.push_back(title(cases[i].kind, "T" + std::to_string(i), cases[i].wanted, cases[i].copy));
  const int64_t untold = title("movie", "Untold", true, true);  // not among the titles changed

  auto& arrived = server::hooksOf(app).seams.filmsArrived;
  ASSERT_TRUE(arrived) << "the acquisitions fill the library's hook";
  arrived(app, ids);
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].what);
    EXPECT_EQ(count("SELECT wanted FROM works WHERE id = " + std::to_string(ids[i])), cases[i].wantedAfter ? 1 : 0);
    const bool dropped = cases[i].wanted && !cases[i].wantedAfter;
    EXPECT_EQ(count("SELECT COUNT(*) FROM tracking_searches WHERE work_id = " + std::to_string(ids[i])), dropped ? 0 : 2);
  }
  EXPECT_EQ(count("SELECT wanted FROM works WHERE id = " + std::to_string(untold)), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM tracking_searches WHERE work_id = " + std::to_string(untold)), 2);
}

}  // namespace
