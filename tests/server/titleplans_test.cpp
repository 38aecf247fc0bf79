// The query plans of the title model over a library of 20,000 titles: every statement its
// operations and readers run, and every trigger those and the other writers of its tables
// fire, reaches its rows through an index, never by a scan of a large table.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <re2/re2.h>

#include <set>

#include "base/jsonvalue.h"
#include "server/library/layouts.h"
#include "server/library/titlerows.h"
#include "server/titles_fixture.h"
#include "server/titles_library.h"

using namespace brindel;
using libtest::Statements;

namespace {

// The writes of other subsystems to the title model's tables, for the triggers they fire.
const std::vector<std::string> kOtherWrites = {
    "INSERT INTO slots(version_id, episode_id, copy) VALUES (?, ?, ?)",
    "UPDATE slots SET copy = ?, chosen = ? WHERE id = ?",
    "UPDATE slots SET episode_id = ? WHERE id = ?",
    "DELETE FROM slots WHERE id = ?",
    "UPDATE media SET passes_done = ?, ident_state = ? WHERE id = ?",
    "DELETE FROM media WHERE id = ?",
    "UPDATE works SET parent_id = ?, kind = ? WHERE id = ?",
    "UPDATE works SET ident_cut = ?, ident_version = ? WHERE id = ?",
    "INSERT INTO works(kind, parent_id, ident_cut, created_at, updated_at) VALUES (?, ?, ?, 0, 0)",
    "DELETE FROM works WHERE id = ?",
    "DELETE FROM cuts WHERE id = ?",
    "DELETE FROM versions WHERE id = ?",
    "INSERT INTO artwork(owner, owner_id, kind, src, created_at) VALUES (?, ?, ?, ?, 0)",
    "UPDATE artwork SET state = ? WHERE id = ?",
    "DELETE FROM artwork WHERE id = ?",
};

// The plan of a statement, its triggers' programs included, one detail per line.
std::vector<std::string> planOf(sqlite3* db, const std::string& sql) {
  std::vector<std::string> out;
  sqlite3_stmt* st = nullptr;
  std::string eqp = "EXPLAIN QUERY PLAN " + sql;
  if (sqlite3_prepare_v2(db, eqp.c_str(), -1, &st, nullptr) != SQLITE_OK) {
    out.push_back(std::string("cannot explain: ") + sqlite3_errmsg(db));
    return out;
  }
  while (sqlite3_step(st) == SQLITE_ROW) out.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 3)));
  sqlite3_finalize(st);
  return out;
}

// A scan is allowed only over what is small by nature: the JSON list of ids, a constant
// row, the one-row revision table and the groups a statement builds for itself. A full-text
// table looked up by its row id ("INDEX 0:=") reads one row.
bool allowedScan(const std::string& detail) {
  static const RE2 scan(R"(^SCAN (\S+))");
  std::string what;
  if (!RE2::PartialMatch(detail, scan, &what)) return true;
  if (detail.ends_with("VIRTUAL TABLE INDEX 0:=")) return true;
  static const std::set<std::string> small = {"json_each", "CONSTANT", "artwork_rev", "g", "r"};
  return small.contains(what) || what.starts_with("(subquery-");
}

class TitlePlans : public libtest::Library {};

TEST_F(TitlePlans, EveryReaderAndTriggerUsesAnIndexOverTwentyThousandTitles) {
  auto lib = libtest::makeLibrary(*app.db, 20000);
  ASSERT_EQ(integer("SELECT COUNT(*) FROM works WHERE kind IN ('movie', 'series')"), 20000);
  ASSERT_EQ(integer("SELECT COUNT(*) FROM placements WHERE media_id = ?", lib.spanning), 240);
  ASSERT_EQ(drifted(), 0);  // the triggers kept playable while the library was made
  std::vector<int64_t> page(lib.titles.begin() + 17990, lib.titles.begin() + 18010);  // films and series
  int64_t film = lib.titles[100];
  int64_t filmCut = server::mainCut(*app.db, film);

  Statements st(*this);
  // Every operation and reader of the model, once.
  auto tried = server::inTx(app, [&](db::Tx& tx) -> base::Result<void> {
    auto made = server::newCut(tx, film, "own", false, "Extended");
    if (!made) return std::unexpected(made.error());
    int64_t ep = server::cutEpisode(tx, made->cut);
    (void)server::cutOf(tx, ep);
    (void)server::tmdbCut(tx, film);
    (void)server::mainVersion(tx, made->cut);
    auto slot = server::ensureSlot(tx, made->version, ep);
    if (!slot) return std::unexpected(slot.error());
    int64_t file = server::placementsOf(tx, lib.spanning).front().copy;
    if (auto p = server::placeFile(tx, file, {{.slot = *slot}}); !p) return p;
    if (auto p = server::leaveCopies(tx, file, *slot); !p) return p;
    auto o = server::orderMains(tx, "cuts", "title_id", film, {made->cut, filmCut});
    if (!o) return std::unexpected(o.error());
    return base::fail("rolled back");
  });
  ASSERT_FALSE(tried);
  ASSERT_EQ(tried.error().message(), "rolled back");
  (void)server::slotsOfMedia(app, {lib.spanning});
  (void)server::cutsOf(app, film);
  (void)server::versionsOfCut(app, filmCut);
  auto ps = server::placementsOf(*app.db, lib.spanning);
  ASSERT_EQ(ps.size(), 240u);
  (void)server::copyParts(app, ps[0].slot, ps[0].copy);
  for (auto col : {"overview", "tagline", ""}) (void)server::localized(app, page, col);
  EXPECT_EQ(server::artsOf(app, page).size(), page.size());
  (void)server::imageHashes(app, {1, 2, 3});
  std::vector<int64_t> cuts;
  for (int64_t t : page) cuts.push_back(server::mainCut(*app.db, t));
  server::warmLayouts(app, cuts);
  (void)server::cutLayouts(app, lib.longCut);
  (void)server::longestSeason(app, lib.longCut);
  (void)server::ownLayout(app, lib.longCut);
  (void)server::offeredLayouts(app, lib.longCut);
  auto def = server::cutLayout(app, lib.longCut);
  EXPECT_EQ(server::layoutOrder(app, def.get(), lib.longCut).first.size(), 240u);

  std::set<std::string> statements;
  for (auto& s : st.take())
    if (!s.starts_with("BEGIN") && !s.starts_with("COMMIT") && !s.starts_with("ROLLBACK") && !s.starts_with("PRAGMA"))
      statements.insert(s);
  EXPECT_GE(statements.size(), 25u);
  for (auto& s : kOtherWrites) statements.insert(s);

  dbtest::RawConn raw(dir.file("brindel.db"));
  ASSERT_EQ(sqlite3_db_config(raw.db, SQLITE_DBCONFIG_TRIGGER_EQP, 1, nullptr), SQLITE_OK);
  auto check = [&](const std::string& when) {
    int triggers = 0;
    for (const auto& s : statements) {
      auto plan = planOf(raw.db, s);
      std::string text;
      bool ok = plan.empty() || !plan[0].starts_with("cannot explain");
      for (const auto& d : plan) {
        text += "\n  " + d;
        if (!allowedScan(d)) ok = false;
        triggers += d.find("TRIGGER ") != std::string::npos;
      }
      EXPECT_TRUE(ok) << when << ": " << s << text;
    }
    EXPECT_GE(triggers, 15) << "the trigger programs are part of the plans";
  };
  check("without statistics");
  ASSERT_EQ(raw.exec("ANALYZE"), SQLITE_OK);
  check("after ANALYZE");
}

TEST_F(TitlePlans, EveryForeignKeyOfTheModelHasAnIndexForItsCascades) {
  // A deleted title, cut, version, file or layout finds the rows that point at it by index.
  const std::vector<std::string> tables = {"works",      "cuts",        "versions",       "slots",
                                           "placements", "localized",   "layouts",        "layout_entries",
                                           "user_titles"};
  for (const auto& t : tables) {
    std::set<std::string> leading;
    for (db::Rows& r : db::rowsOf(*app.db, "SELECT name FROM pragma_index_list(?)", t)) {
      std::string index;
      if (!r.get(0, index)) continue;
      auto first = db::queryCol<std::string>(*app.db, "SELECT name FROM pragma_index_info(?) WHERE seqno = 0", index);
      if (!first.empty()) leading.insert(first[0]);
    }
    for (db::Rows& r : db::rowsOf(*app.db, "SELECT \"from\", \"table\" FROM pragma_foreign_key_list(?)", t)) {
      std::string column, parent;
      if (!r.scan(column, parent)) continue;
      EXPECT_TRUE(leading.contains(column)) << t << "." << column << " → " << parent << " has no index";
    }
  }
}

}  // namespace
