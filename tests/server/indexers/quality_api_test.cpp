// The quality administration routes on a real server on port 0 with acquisitions on: the
// settings decoded over the stored ones with their refusals and their answers, the replacement
// run started once under the acquisition pass's lock, the template with the household's
// languages, and creating, changing and deleting profiles.
#include <gtest/gtest.h>

#include <atomic>

#include "base/jsonvalue.h"
#include "db/cache.h"
#include "db/settings.h"
#include "server/e2e.h"
#include "server/indexers/quality.h"
#include "server/indexers/routes.h"
#include "server/indexers/seams.h"
#include "server/library/titles.h"
#include "support/eventually.h"

namespace {

using namespace brindel;
using brindel::testing::mk;

class QualityAPI : public brindel::testing::ServerE2E {
 protected:
  std::atomic<int> runs{0};

  void beforeStart() override {
    ASSERT_TRUE(db::setSetting(*app_->db, "acquisitions", base::Json{{"on", true}}));
    auto& under = server::indexerSeams(*app_).underPass;
    auto pass = under;  // the acquisitions' own: the pass's lock
    under = [this, pass](server::App& a, const std::function<void()>& step) {
      ++runs;
      pass(a, step);
    };
  }
  http::testkit::Reply ask(const char* method, const std::string& path, std::optional<std::string> body = {}) {
    std::vector<std::string> headers{"X-Test-User: admin", "X-Brindel: 1"};
    if (body) headers.push_back("Content-Type: application/json");
    return call(mk(method, path, headers, body));
  }
  base::Json json(const http::testkit::Reply& r) { return base::parseJSON(r.body).value_or(base::Json()); }
  base::Json stored() { return base::parseJSON(db::settingJSON(*app_->db, "tracking").value_or("{}")).value(); }
};

TEST_F(QualityAPI, SettingsAreDecodedOverTheStoredOnes) {
  auto listed = json(ask("GET", "/api/admin/quality"));
  ASSERT_EQ(listed["profiles"].size(), 2u);
  EXPECT_EQ(listed["settings"]["search_days"], 7);
  EXPECT_EQ(listed["settings"]["movie_profile"], 1);

  struct Case {
    const char* name;
    std::string body;
    int status;
    std::string answer;
  } cases[] = {
      {"only upgrade_movies", R"({"upgrade_movies":true})", 200, "{}\n"},
      {"search_days 0", R"({"search_days":0})", 400, "{\"error\":\"the wait between two searches is 1 to 7 days\"}\n"},
      {"search_days 8", R"({"search_days":8})", 400, "{\"error\":\"the wait between two searches is 1 to 7 days\"}\n"},
      {"search_days 1", R"({"search_days":1})", 200, "{}\n"},
      {"search_days 7", R"({"search_days":7})", 200, "{}\n"},
      {"series_profile changed", R"({"series_profile":2})", 200, "{\"below\":0}\n"},
      {"series_profile sent again", R"({"series_profile":2})", 200, "{}\n"},
      {"a profile that does not exist", R"({"movie_profile":99})", 400, "{\"error\":\"no such profile\"}\n"},
      {"not an object", R"([1])", 400, "{\"error\":\"invalid request: the body must be a JSON object\"}\n"},
  };
  for (const auto& c : cases) {
    const base::Json before = stored();
    auto r = ask("PUT", "/api/admin/quality/settings", c.body);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.body, c.answer) << c.name;
    if (c.status != 200) {
      EXPECT_EQ(stored(), before) << c.name << ": nothing stored";
    }
  }
  const base::Json t = stored();
  EXPECT_EQ(t["upgrade_movies"], true) << "kept by every later body";
  EXPECT_EQ(t["search_days"], 7);
  EXPECT_EQ(t["movie_profile"], 1);
  EXPECT_EQ(t["series_profile"], 2);
  EXPECT_EQ(runs.load(), 0);
}

TEST_F(QualityAPI, TurningReplacementOnStartsOneRunUnderThePassLock) {
  EXPECT_EQ(ask("PUT", "/api/admin/quality/settings", R"({"replace_upgraded":true})").body, "{}\n");
  EXPECT_EQ(ask("PUT", "/api/admin/quality/settings", R"({"replace_upgraded":true})").body, "{}\n");
  testsupport::eventually([&] { return runs.load() > 0; });
  EXPECT_EQ(runs.load(), 1) << "on while on starts none";
  ASSERT_EQ(ask("PUT", "/api/admin/quality/settings", R"({"replace_upgraded":false})").status, 200);
  ASSERT_EQ(ask("PUT", "/api/admin/quality/settings", R"({"replace_upgraded":true})").status, 200);
  testsupport::eventually([&] { return runs.load() > 1; });
  EXPECT_EQ(runs.load(), 2) << "off then on again starts one more";
  EXPECT_EQ(json(ask("GET", "/api/admin/quality/replaceable")), (base::Json{{"copies", 0}, {"bytes", 0}}));
}

TEST_F(QualityAPI, TheTemplateCarriesTheHouseholdLanguages) {
  ASSERT_TRUE(db::setSetting(*app_->db, "default_langs",
                             base::Json{{"audio", {"fr", "en"}}, {"subs", {"fr"}}, {"sub_mode", "forced"}}));
  auto r = ask("GET", "/api/admin/quality/profiles/new");
  ASSERT_EQ(r.status, 200);
  EXPECT_NE(r.body.find(R"("audio":[{"lang":"original","required":true},{"lang":"fr","required":false},)"
                        R"({"lang":"en","required":false}])"),
            std::string::npos)
      << r.body;
  const base::Json p = json(r);
  EXPECT_EQ(p["id"], 0);
  EXPECT_EQ(p["name"], "");
  EXPECT_EQ(p["min_res"], 720);
  EXPECT_EQ(p["enough_res"], 2160);
  EXPECT_EQ(p["enough_source"], "remux");
}

TEST_F(QualityAPI, ProfilesAreCreatedChangedAndDeleted) {
  auto refused = ask("POST", "/api/admin/quality/profiles", R"({"name":"   "})");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body, "{\"error\":\"a profile has a name\"}\n");
  auto made = ask("POST", "/api/admin/quality/profiles", R"({"id":1,"name":"Kids","order":["picture"],"min_res":480})");
  ASSERT_EQ(made.status, 200) << made.body;
  const int64_t id = json(made)["id"].get<int64_t>();
  EXPECT_EQ(id, 3) << "a new row whatever id the body names";
  auto listed = json(ask("GET", "/api/admin/quality"))["profiles"];
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(listed[0]["name"], "4K") << "the body's id 1 left the first profile as it was";
  EXPECT_EQ(listed[2]["name"], "Kids");
  EXPECT_EQ(listed[2]["order"],
            (base::Json{"picture", "languages", "source", "sound", "video", "groups", "words"}))
      << "normalised";

  auto changed = ask("PUT", "/api/admin/quality/profiles/" + std::to_string(id), R"({"name":"Children"})");
  EXPECT_EQ(changed.body, "{\"ok\":true}\n");
  auto missing = ask("PUT", "/api/admin/quality/profiles/999", R"({"name":"x"})");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "{\"error\":\"no such profile\"}\n");
  auto sizes = ask("PUT", "/api/admin/quality/profiles/" + std::to_string(id), R"({"name":"x","min_res":1080,"max_res":720})");
  EXPECT_EQ(sizes.status, 400);
  EXPECT_EQ(sizes.body, "{\"error\":\"its least picture size is above its largest\"}\n");

  ASSERT_EQ(ask("PUT", "/api/admin/quality/settings", "{\"series_profile\":" + std::to_string(id) + "}").status, 200);
  for (const std::string& path :
       {std::string("/api/admin/quality/profiles/1"), "/api/admin/quality/profiles/" + std::to_string(id)}) {
    auto r = ask("DELETE", path);
    EXPECT_EQ(r.status, 409) << path;
    EXPECT_EQ(r.body, "{\"error\":\"this profile is a default one: choose another default first\"}\n");
  }
  EXPECT_EQ(ask("DELETE", "/api/admin/quality/profiles/2").body, "{\"ok\":true}\n");
  listed = json(ask("GET", "/api/admin/quality"))["profiles"];
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[1]["name"], "Children");
  EXPECT_EQ(ask("DELETE", "/api/admin/quality/profiles/2").body, "{\"ok\":true}\n") << "no row: nothing happens";
}

TEST_F(QualityAPI, BelowProfileCountsEachTitleWithAMainCopyUnderItsCutOffsOnce) {
  int files = 0;
  auto exec = [&](std::string_view sql, const auto&... args) {
    auto r = app_->db->exec(sql, args...);
    EXPECT_TRUE(r.has_value()) << sql << ": " << (r ? "" : r.error().message());
    return r ? r->lastInsertId : 0;
  };
  // A title whose main version of its first cut plays a copy of that height and file name,
  // once per episode for a series.
  auto title = [&](const char* kind, int64_t height, const std::string& name, const char* origin = "tmdb",
                   int episodes = 1) {
    const int64_t work = exec("INSERT INTO works(kind, created_at, updated_at) VALUES (?, 0, 0)", kind);
    auto cut = server::newCut(*app_->db, work, origin, true, "");
    EXPECT_TRUE(cut.has_value());
    for (int e = 1; e <= episodes; ++e) {
      const int64_t episode = std::string_view(kind) == "movie"
                                  ? server::cutEpisode(*app_->db, cut->cut)
                                  : exec("INSERT INTO works(kind, parent_id, cut_id, season, episode, created_at, "
                                         "updated_at) VALUES ('episode', ?, ?, 1, ?, 0, 0)",
                                         work, cut->cut, e);
      const std::string fp = "below" + std::to_string(++files);
      exec("INSERT INTO source_files(fp, size, first_seen) VALUES (?, 1, 0)", fp);
      const int64_t media = exec("INSERT INTO media(fp, rel_path, width, height, created_at, updated_at) "
                                 "VALUES (?, ?, ?, ?, 0, 0)",
                                 fp, "some/folder/" + name, height * 16 / 9, height);
      const int64_t slot = *server::ensureSlot(*app_->db, cut->version, episode);
      exec("INSERT INTO placements(media_id, slot_id, copy, part) VALUES (?, ?, ?, 1)", media, slot, media);
      exec("UPDATE slots SET copy = ? WHERE id = ?", media, slot);
    }
    return work;
  };
  std::vector<int64_t> works = {
      title("movie", 1080, "Film.2020.1080p.BluRay.x264-GRP.mkv"),                       // below 2160
      title("movie", 2160, "Film.2020.2160p.REMUX.HDR.HEVC-GRP.mkv"),                    // enough
      title("movie", 2160, "Film.2020.2160p.WEB-DL.HEVC-GRP.mkv"),                       // below remux
      title("series", 1080, "Show.S01E01.1080p.WEB-DL.mkv", "tmdb", 2),                  // counted once
      title("movie", 1080, "Own.Cut.1080p.mkv", "own"),                                  // not a TMDB cut
  };
  const int64_t locked = title("movie", 1080, "Locked.1080p.mkv");
  const int64_t hidden = title("movie", 1080, "Hidden.1080p.mkv");
  works.push_back(locked);
  for (int64_t w : works) exec("UPDATE works SET playable = 1 WHERE id = ?", w);
  exec("UPDATE works SET quality_locked = 1 WHERE id = ?", locked);
  exec("UPDATE works SET playable = 0 WHERE id = ?", hidden);
  EXPECT_EQ(server::belowProfile(*app_), 3);
  // Films under the HD profile (1080, bluray): the BluRay and the REMUX are enough, the WEB-DL
  // lacks its source; the series keeps the 4K one.
  EXPECT_EQ(ask("PUT", "/api/admin/quality/settings", R"({"movie_profile":2})").body, "{\"below\":2}\n");
}

}  // namespace
