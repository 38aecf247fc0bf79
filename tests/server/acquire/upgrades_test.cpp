// The films worth upgrading on a real server on port 0: copies made by ffmpeg's lavfi sources
// and measured through their real probes, held against stored profiles; the list's members
// and order, its pages, the best releases, and "Search again" running real "upsearch" jobs in
// the lane "search" against a FakeTorznab.
#include "server/acquire/upgrades.h"

#include <gtest/gtest.h>

#include <memory>

#include "base/jsonvalue.h"
#include "db/settings.h"
#include "db/zdoc.h"
#include "server/core/memo.h"
#include "server/jobs/queue.h"
#include "server/e2e.h"
#include "server/indexers/quality.h"
#include "support/eventually.h"
#include "probe_kit.h"
#include "take_kit.h"

namespace brindel {
namespace {

using base::Json;
using brindel::testing::mk;

using testsupport::probe720;

// How a film of the fixture is made.
struct FilmOpts {
  bool copy = true;
  bool probe = true;
  bool locked = false;
  bool playable = true;
  std::optional<int64_t> profile;
};

class Upgrades : public brindel::testing::ServerE2E {
 protected:
  void beforeStart() override {
    kit = std::make_unique<testsupport::TakeKit>(*app_, dir_ / "downloads");
    kit->ready();
    kit->exec("UPDATE indexers SET caps = ?", R"({"search":true,"movie":["q"],"movie_cats":[2000]})");
    // "4K" wants 2160p; "Any" is content with any copy.
    server::QualityProfile p = server::defaultProfiles().front();
    p.name = "4K";
    p.enoughRes = 2160;
    p.enoughHDR = false;
    p.enoughSource.clear();
    p.enoughLangs = "required";
    auto fourK = server::saveQualityProfile(*app_, p);
    ASSERT_TRUE(fourK) << fourK.error().message();
    p.name = "Any";
    p.enoughRes = 0;
    auto any = server::saveQualityProfile(*app_, p);
    ASSERT_TRUE(any) << any.error().message();
    anyProfile = *any;
    ASSERT_TRUE(db::setSetting(*app_->db, "tracking", Json{{"movie_profile", *fourK}, {"series_profile", *fourK},
                                                           {"search_days", 7}}));
  }

  // A film with a TMDB cut and, unless told otherwise, a measured 720p copy of 1.5 GB.
  int64_t film(const std::string& title, FilmOpts o = {}) {
    int64_t id = kit->exec("INSERT INTO works(kind, tmdb_id, original_title, original_lang, year, runtime, "
                           "quality_locked, quality_profile, created_at, updated_at) "
                           "VALUES ('movie', ?, ?, 'en', 2020, 100, ?, ?, 0, 0)",
                           int64_t(1000 + ++films), title, o.locked ? 1 : 0, o.profile);
    auto cut = server::newCut(*app_->db, id, "tmdb", true, "");
    EXPECT_TRUE(cut.has_value());
    if (o.copy) {
      const std::string fp = "fp-" + title;
      kit->exec("INSERT INTO source_files(fp, size, first_seen) VALUES (?, 1500000000, 0)", fp);
      if (o.probe) kit->exec("INSERT INTO source_probes(fp, zprobe) VALUES (?, ?)", fp, db::Blob{db::zProbe(probe720())});
      int64_t m = kit->exec("INSERT INTO media(fp, rel_path, width, height, duration, created_at, updated_at) "
                            "VALUES (?, ?, 1280, 720, 6000, 0, 0)",
                            fp, "films/" + title + ".2020.720p.WEB-DL.x264-GRP.mkv");
      int64_t episode = kit->integer("SELECT id FROM works WHERE cut_id = ? AND kind = 'episode'", cut->cut);
      auto slot = server::ensureSlot(*app_->db, cut->version, episode);
      EXPECT_TRUE(slot.has_value());
      kit->exec("UPDATE slots SET copy = ? WHERE id = ?", m, *slot);
      media[id] = m;
    }
    kit->exec("UPDATE works SET playable = ? WHERE id = ?", o.playable ? 1 : 0, id);
    return id;
  }
  // A kept release of the film marked better (or not) than its copy.
  int64_t release(int64_t id, const std::string& title, bool better, const std::string& rank = "[5]") {
    int64_t r = kit->kept(id, -1, -1, title, title, rank);
    kit->exec("UPDATE releases SET better = ? WHERE id = ?", better ? 1 : 0, r);
    return r;
  }
  std::pair<int, Json> ask(const std::string& method, const std::string& path, std::optional<std::string> body = {}) {
    std::vector<std::string> headers = {"X-Test-User: admin", "X-Brindel: 1"};
    if (body) headers.push_back("Content-Type: application/json");
    auto r = call(mk(method, path, headers, body));
    auto j = base::parseJSON(r.body);
    return {r.status, j ? *j : Json(r.body)};
  }
  // The list built again on its next read.
  void changed() { server::forgetKept(*app_, {"upgrades "}); }
  std::vector<int64_t> listed() {
    auto [status, j] = ask("GET", "/api/admin/upgrades");
    EXPECT_EQ(status, 200) << j.dump();
    std::vector<int64_t> out;
    for (const auto& row : j) out.push_back(row["id"].get<int64_t>());
    return out;
  }
  testsupport::TorznabEntry entry(const std::string& title, const std::string& seeders = "10") {
    testsupport::TorznabEntry e;
    e.title = title;
    e.guid = title;
    e.link = kit->fake.svc.base() + "/file/" + title;
    e.extra = R"(<torznab:attr name="category" value="2000"/>)";
    e.size = "8000000000";
    e.seeders = seeders;
    return e;
  }
  // The state and error of the title's latest "upsearch" job once it has ended, or has come
  // back to "queued" with the error of a failed attempt.
  std::pair<std::string, std::string> jobEnd(int64_t id) {
    std::pair<std::string, std::string> out;
    testsupport::eventually([&] {
      out = {};
      (void)app_->db->queryRow("SELECT state, COALESCE(error, '') FROM jobs WHERE kind = 'upsearch' AND ref = ? "
                               "ORDER BY id DESC LIMIT 1",
                               id)
          .scan(out.first, out.second);
      return out.first == "done" || out.first == "failed" || (out.first == "queued" && !out.second.empty());
    });
    return out;
  }

  std::unique_ptr<testsupport::TakeKit> kit;
  int64_t anyProfile = 0;
  int films = 0;
  std::map<int64_t, int64_t> media;
};

TEST_F(Upgrades, TheFilmsBelowTheirProfileBetterOnesFirstThenByTitle) {
  int64_t beta = film("beta");
  int64_t alpha = film("Alpha");
  int64_t gamma = film("gamma");
  int64_t delta = film("Delta");
  film("enough", {.profile = anyProfile});
  film("no copy", {.copy = false});
  film("no probe", {.probe = false});
  film("locked", {.locked = true});
  film("unplayable", {.playable = false});
  // gamma: a better release; Delta: its only better one is another cut; beta: a better one
  // refused, and one grabbed.
  int64_t gammaBest = release(gamma, "gamma.2020.2160p.BluRay.x265-GRP", true, "[9]");
  int64_t gammaNext = release(gamma, "gamma.2020.1080p.BluRay.x265-GRP", true, "[7]");
  release(gamma, "gamma.2020.720p.WEB-DL.x264-GRP", false, "[1]");
  release(delta, "Delta.2020.Extended.Cut.2160p.BluRay.x265-GRP", true);
  int64_t refused = release(beta, "beta.2020.2160p.BluRay.x265-GRP", true);
  kit->exec("UPDATE releases SET refused = '[{\"code\":\"size\"}]' WHERE id = ?", refused);
  int64_t grabbed = release(beta, "beta.2020.2160p.WEB-DL.x265-GRP", true);
  int64_t g = kit->grab(beta, std::nullopt, "[]", "failed", "beta.2020.2160p.WEB-DL.x265-GRP");
  kit->exec("UPDATE releases SET grab_id = ? WHERE id = ?", g, grabbed);

  auto [status, page] = ask("GET", "/api/admin/upgrades");
  ASSERT_EQ(status, 200) << page.dump();
  ASSERT_EQ(page.size(), 4u) << page.dump();
  EXPECT_EQ(listed(), (std::vector<int64_t>{delta, gamma, alpha, beta}));
  const Json& row = page[1];
  EXPECT_EQ(row["title"], "gamma");
  EXPECT_EQ(row["year"], 2020);
  EXPECT_EQ(row["media"], media[gamma]);
  EXPECT_EQ(row["size"], 1500000000);
  EXPECT_EQ(row["lacks"], Json::array({"res:2160"}));
  EXPECT_EQ(row["copy"]["height"], 720);
  EXPECT_EQ(row["copy"]["codec"], "h264");
  EXPECT_FALSE(row.contains("better"));
  EXPECT_FALSE(row.contains("search"));
  EXPECT_FALSE(row.contains("searched"));
  // The first better release alone is best; the worse one is listed unmarked.
  ASSERT_EQ(row["releases"].size(), 3u) << row.dump();
  EXPECT_EQ(row["releases"][0]["id"], gammaBest);
  EXPECT_EQ(row["releases"][0].value("best", false), true);
  EXPECT_EQ(row["releases"][1]["id"], gammaNext);
  EXPECT_FALSE(row["releases"][1].contains("best"));
  // Another cut orders Delta first but is shown nowhere; beta's refused and grabbed ones neither.
  EXPECT_EQ(page[0]["releases"], Json::array());
  EXPECT_EQ(page[3]["releases"], Json::array());

  // Pages: limit 0 is one row, an offset past the end none, ids every id.
  struct {
    const char* query;
    size_t rows;
  } pages[] = {{"?limit=0", 1}, {"?limit=-3&offset=2", 1}, {"?offset=99", 0}, {"?offset=-5&limit=2", 2}};
  for (const auto& p : pages) {
    auto [s, j] = ask("GET", std::string("/api/admin/upgrades") + p.query);
    EXPECT_EQ(s, 200) << p.query;
    EXPECT_EQ(j.size(), p.rows) << p.query << ": " << j.dump();
  }
  auto [s, ids] = ask("GET", "/api/admin/upgrades?ids=1&limit=1");
  EXPECT_EQ(ids, Json::array({delta, gamma, alpha, beta})) << ids.dump();

  // The best of each asked film, in list order; films without one add nothing.
  auto [bs, best] = ask("POST", "/api/admin/upgrades/best", Json{{"ids", {alpha, delta, gamma, 99999}}}.dump());
  EXPECT_EQ(bs, 200) << best.dump();
  EXPECT_EQ(best, Json::array({gammaBest}));
  auto [bad, why] = ask("POST", "/api/admin/upgrades/best", "[1,");
  EXPECT_EQ(bad, 400);
  EXPECT_TRUE(why.value("error", "").starts_with("invalid request: ")) << why.dump();

  // A film leaves once its profile is content, or once it is locked.
  kit->exec("UPDATE works SET quality_profile = ? WHERE id = ?", anyProfile, alpha);
  kit->exec("UPDATE works SET quality_locked = 1 WHERE id = ?", beta);
  changed();
  EXPECT_EQ(listed(), (std::vector<int64_t>{delta, gamma}));
  // The Maintenance page counts the same list.
  auto [ms, maint] = ask("GET", "/api/admin/maintenance");
  EXPECT_EQ(ms, 200);
  EXPECT_EQ(maint["counts"].value("upgrades", -1), 2) << maint["counts"].dump();
}

TEST_F(Upgrades, SearchAgainQueuesAJobPerFilmThatKeepsWhatItFinds) {
  int64_t alpha = film("Alpha");
  // The bounds come before the indexers.
  std::vector<int64_t> many;
  for (int i = 0; i < 101; ++i) many.push_back(900000 + i);
  auto [status, j] = ask("POST", "/api/admin/upgrades/search", Json{{"ids", many}}.dump());
  EXPECT_EQ(status, 400);
  EXPECT_EQ(j.value("error", ""), "search at most 100 films at a time");
  kit->exec("UPDATE indexers SET enabled = 0");
  std::tie(status, j) = ask("POST", "/api/admin/upgrades/search", R"({"ids":[1]})");
  EXPECT_EQ(status, 409);
  EXPECT_EQ(j.value("error", ""), "add an indexer first");
  kit->exec("UPDATE indexers SET enabled = 1");

  // Exactly 100 ids queue 100 jobs in one task; films that do not exist fail once for good.
  many.pop_back();
  std::tie(status, j) = ask("POST", "/api/admin/upgrades/search", Json{{"ids", many}}.dump());
  ASSERT_EQ(status, 200) << j.dump();
  EXPECT_EQ(j["queued"], 100);
  EXPECT_GT(j["task"].get<int64_t>(), 0);
  EXPECT_EQ(kit->integer("SELECT COUNT(*) FROM jobs WHERE kind = 'upsearch' AND priority = 1"), 100);
  EXPECT_EQ(jobEnd(many.front()), (std::pair<std::string, std::string>{"failed", "its title is gone"}));
  EXPECT_EQ(kit->integer("SELECT attempts FROM jobs WHERE kind = 'upsearch' AND ref = ?", many.front()), 1);

  // A search that finds a better release keeps it, journals it and notes the search time only.
  kit->fake.setItems({entry("Alpha.2020.2160p.BluRay.x265-GRP", "40"), entry("Alpha.2020.720p.HDTV.x264-GRP", "5")});
  std::tie(status, j) = ask("POST", "/api/admin/upgrades/search", Json{{"ids", {alpha, alpha}}}.dump());
  ASSERT_EQ(status, 200) << j.dump();
  EXPECT_EQ(j["queued"], 1);
  EXPECT_EQ(jobEnd(alpha), (std::pair<std::string, std::string>{"done", ""}));
  EXPECT_EQ(kit->integer("SELECT COUNT(*) FROM releases WHERE work_id = ?", alpha), 2);
  EXPECT_EQ(kit->integer("SELECT better FROM releases WHERE title = 'Alpha.2020.2160p.BluRay.x265-GRP'"), 1);
  EXPECT_EQ(kit->integer("SELECT COUNT(*) FROM acq_log WHERE kind = 'search' AND work_id = ? AND "
                         "json_extract(data, '$.via') = 'now'",
                         alpha),
            1);
  EXPECT_EQ(kit->integer("SELECT tries FROM tracking_searches WHERE work_id = ?", alpha), 0);
  const int64_t last = kit->integer("SELECT last_at FROM tracking_searches WHERE work_id = ?", alpha);
  EXPECT_EQ(kit->integer("SELECT next_at FROM tracking_searches WHERE work_id = ?", alpha), last);

  changed();
  auto [ps, page] = ask("GET", "/api/admin/upgrades");
  ASSERT_EQ(ps, 200);
  ASSERT_EQ(page.size(), 1u) << page.dump();
  EXPECT_EQ(page[0]["searched"], last);
  EXPECT_FALSE(page[0].contains("search")) << "a job done is not shown";
  ASSERT_FALSE(page[0]["releases"].empty());
  EXPECT_EQ(page[0]["releases"][0]["title"], "Alpha.2020.2160p.BluRay.x265-GRP");
  EXPECT_EQ(page[0]["releases"][0].value("best", false), true);

  // Nothing found and an indexer failing: the attempt fails, to be tried again.
  kit->fake.failWith(100, "Invalid API key");
  std::tie(status, j) = ask("POST", "/api/admin/upgrades/search", Json{{"ids", {alpha}}}.dump());
  ASSERT_EQ(status, 200) << j.dump();
  auto [state, error] = jobEnd(alpha);
  EXPECT_EQ(state, "queued") << error;
  EXPECT_TRUE(error.starts_with("Fake: ")) << error;
  auto [fs, failing] = ask("GET", "/api/admin/upgrades");
  ASSERT_EQ(failing.size(), 1u);
  EXPECT_EQ(failing[0].value("search", ""), "queued") << failing[0].dump();
  EXPECT_EQ(failing[0].value("error", ""), error);
  // Nothing found without an error succeeds.
  kit->fake.failWith(0, "");
  kit->fake.setItems({});
  kit->exec("DELETE FROM jobs WHERE kind = 'upsearch'");
  std::tie(status, j) = ask("POST", "/api/admin/upgrades/search", Json{{"ids", {alpha}}}.dump());
  ASSERT_EQ(status, 200) << j.dump();
  EXPECT_EQ(jobEnd(alpha).first, "done");

  // A job left from before the acquisitions were turned off asks no indexer.
  auto [off, why] = ask("PUT", "/api/admin/acquisitions", R"({"on":false})");
  ASSERT_EQ(off, 200) << why.dump();
  const size_t asked = kit->fake.searches().size();
  ASSERT_TRUE(server::enqueue(*app_, "upsearch", alpha, "", 1));
  EXPECT_EQ(jobEnd(alpha), (std::pair<std::string, std::string>{"failed", "The acquisitions are turned off in the settings."}));
  EXPECT_EQ(kit->fake.searches().size(), asked);
}

}  // namespace
}  // namespace brindel
