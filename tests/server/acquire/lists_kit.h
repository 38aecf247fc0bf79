// What the tests of the acquisition lists, their batch actions, the want job and the
// collections' parts share: a running server on port 0 with the fake TMDB, films and series
// with a TMDB cut written by hand, copies, grabs, and JSON calls as the administrator.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/jsonvalue.h"
#include "db/db.h"
#include "db/read.h"
#include "db/settings.h"
#include "server/acquire/switch.h"
#include "server/core/memo.h"
#include "server/library/titles.h"
#include "support/eventually.h"
#include "support/library_e2e.h"

namespace brindel::testsupport {

class TrackingE2E : public brindel::testing::LibraryE2E {
 protected:
  // The start's catch-ups (the hourly refresh among them) are over before the test writes.
  void SetUp() override {
    LibraryE2E::SetUp();
    catchUpsOver();
  }
  template <class... A>
  int64_t exec(std::string_view sql, const A&... args) {
    auto r = app_->db->exec(sql, args...);
    EXPECT_TRUE(r.has_value()) << sql << ": " << (r ? "" : r.error().message());
    return r ? r->lastInsertId : 0;
  }
  template <class... A>
  int64_t integer(std::string_view sql, const A&... args) {
    int64_t n = -1;
    (void)app_->db->queryRow(sql, args...).scan(n);
    return n;
  }
  template <class... A>
  std::string text(std::string_view sql, const A&... args) {
    std::string s;
    (void)app_->db->queryRow(sql, args...).scan(s);
    return s;
  }

  // Acquisitions on, as the administrator would leave them.
  void acquisitionsOn() {
    ASSERT_TRUE(db::setSetting(*app_->db, "acquisitions", base::Json{{"on", true}, {"terms", 1}}));
    server::acqStart(*app_);
  }
  // The TMDB key of the fake, through the metadata settings.
  void tmdbKey() {
    auto r = admin("PUT", "/api/admin/meta", base::Json{{"tmdb_key", tmdb.key}}.dump());
    ASSERT_EQ(r.status, 200) << r.body;
  }

  // A film with a TMDB cut, found by the full-text search under its title.
  int64_t film(const std::string& title, int64_t tmdbID, bool wanted = true) {
    int64_t id = exec("INSERT INTO works(kind, tmdb_id, original_title, original_lang, year, runtime, wanted, "
                      "created_at, updated_at) VALUES ('movie', ?, ?, 'en', 2001, 100, ?, 0, 0)",
                      tmdbID, title, wanted ? 1 : 0);
    EXPECT_TRUE(server::newCut(*app_->db, id, "tmdb", true, ""));
    exec("INSERT INTO search(rowid, work_id, text) VALUES (?, ?, ?)", id, id, title);
    return id;
  }
  // A series with a TMDB cut: per season, its episodes' air dates ("" for none).
  int64_t series(const std::string& title, int64_t tmdbID, const std::vector<std::vector<std::string>>& seasons,
                 bool followed = true) {
    int64_t id = exec("INSERT INTO works(kind, tmdb_id, original_title, original_lang, runtime, followed, playable, "
                      "created_at, updated_at) VALUES ('series', ?, ?, 'en', 50, ?, 1, 0, 0)",
                      tmdbID, title, followed ? 1 : 0);
    auto c = server::newCut(*app_->db, id, "tmdb", true, "");
    EXPECT_TRUE(c.has_value());
    exec("INSERT INTO search(rowid, work_id, text) VALUES (?, ?, ?)", id, id, title);
    for (size_t s = 0; s < seasons.size(); ++s) {
      int64_t season = exec("INSERT INTO works(kind, parent_id, cut_id, season, created_at, updated_at) VALUES "
                            "('season', ?, ?, ?, 0, 0)",
                            id, c->cut, int64_t(s + 1));
      seasonRows[{id, int(s + 1)}] = season;
      for (size_t e = 0; e < seasons[s].size(); ++e) {
        std::optional<std::string> air;
        if (!seasons[s][e].empty()) air = seasons[s][e];
        eps[{id, int(s + 1), int(e + 1)}] =
            exec("INSERT INTO works(kind, parent_id, cut_id, season, episode, tmdb_id, air_date, created_at, "
                 "updated_at) VALUES ('episode', ?, ?, ?, ?, ?, ?, 0, 0)",
                 season, c->cut, int64_t(s + 1), int64_t(e + 1), tmdbID * 1000 + int64_t(s + 1) * 100 + int64_t(e + 1),
                 air);
      }
    }
    return id;
  }
  // n episodes aired long ago.
  static std::vector<std::string> aired(int n) { return std::vector<std::string>(size_t(n), "2001-01-01"); }

  // A copy on the slot of the episode row (a film's episode row: cutEpisode of its cut).
  void copy(int64_t episode) {
    const std::string fp = "fp" + std::to_string(++files);
    exec("INSERT INTO source_files(fp, size, first_seen) VALUES (?, 1, 0)", fp);
    int64_t m = exec("INSERT INTO media(fp, created_at, updated_at) VALUES (?, 0, 0)", fp);
    int64_t version = integer("SELECT v.id FROM versions v JOIN works e ON e.cut_id = v.cut_id WHERE e.id = ? AND "
                              "v.main = 1",
                              episode);
    auto slot = server::ensureSlot(*app_->db, version, episode);
    ASSERT_TRUE(slot.has_value());
    exec("UPDATE slots SET copy = ? WHERE id = ?", m, *slot);
    exec("INSERT INTO placements(media_id, slot_id, copy) VALUES (?, ?, ?)", m, *slot, m);
  }
  void filmCopy(int64_t film) { copy(server::cutEpisode(*app_->db, server::tmdbCut(*app_->db, film))); }
  int64_t grab(int64_t work, std::optional<int> season, const std::string& episodes, const std::string& state) {
    return exec("INSERT INTO grabs(work_id, season, episodes, reason, title, state, added_at) "
                "VALUES (?, ?, ?, 'new', 'a release', ?, 0)",
                work, season, episodes, state);
  }

  // An administrator's JSON call: its status and its body as JSON (as text when it is none).
  std::pair<int, base::Json> ask(const std::string& method, const std::string& path,
                                 std::optional<std::string> body = std::nullopt) {
    auto r = admin(method, path, std::move(body));
    auto j = base::parseJSON(r.body);
    return {r.status, j ? *j : base::Json(r.body)};
  }
  base::Json get(const std::string& path) {
    auto [status, j] = ask("GET", path);
    EXPECT_EQ(status, 200) << path << ": " << j.dump();
    return j;
  }
  // The titles of a list's rows, in order.
  static std::vector<std::string> titles(const base::Json& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r.value("title", ""));
    return out;
  }
  // The series lists read anew on their next request.
  void changed() { server::forgetKept(*app_, {"series "}); }

  std::map<std::tuple<int64_t, int, int>, int64_t> eps;  // (series, season, episode) → row
  std::map<std::pair<int64_t, int>, int64_t> seasonRows;  // (series, season) → row
  int files = 0;
};

}  // namespace brindel::testsupport
