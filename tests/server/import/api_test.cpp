// The import route through the real server, with the fake media server on 127.0.0.1: one
// import at a time, the steps while it runs, the report after it, a backup that fails, and
// the identification step only when asked.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>

#include "base/jsonvalue.h"
#include "db/settings.h"
#include "server/import/detail/import.h"
#include "support/catalog_seed.h"
#include "support/eventually.h"
#include "support/fakemediaserver.h"
#include "support/library_e2e.h"

namespace {

using namespace brindel;
using base::Json;
using testsupport::Answer;
using testsupport::Seen;

constexpr const char* kBusy = "an import from Jellyfin is already under way: try again once it is done";

class ImportApi : public brindel::testing::LibraryE2E {
 protected:
  void connect() {
    auto r = admin("PUT", "/api/admin/jellyfin", Json{{"url", jf.base()}, {"key", jf.key}}.dump());
    ASSERT_EQ(r.status, 200) << r.body;
  }
  std::pair<int, Json> start(const Json& body) {
    auto r = admin("POST", "/api/admin/jellyfin/import", body.dump());
    return {r.status, base::parseJSON(r.body).value_or(Json())};
  }
  Json status() {
    auto r = admin("GET", "/api/admin/jellyfin");
    EXPECT_EQ(r.status, 200);
    return base::parseJSON(r.body).value_or(Json());
  }
  // The status once no import runs.
  Json ended() {
    Json s;
    EXPECT_TRUE(testsupport::eventually([&] {
      s = status();
      return !s.contains("importing");
    }));
    return s;
  }

  testsupport::FakeMediaServer jf;
};

TEST_F(ImportApi, OneImportAtATimeFollowedToItsReport) {
  connect();
  // The picture of Pic holds the run in its users step until the test lets it go.
  std::promise<void> release;
  std::shared_future<void> go = release.get_future().share();
  jf.svc.on("GET /UserImage", [go](const Seen&) {
    go.wait_for(std::chrono::seconds(60));
    return Answer::text(404, "");
  });
  const Json body{{"users", {{{"id", "u-pic"}, {"action", "new"}, {"username", "pic"}},
                             {{"id", "u-admin"}, {"action", "new"}, {"username", "alice"}}}},
                  {"rules", Json::array()},
                  {"collections", Json::array()}};
  auto [status1, first] = start(body);
  ASSERT_EQ(status1, 200) << first.dump();
  EXPECT_EQ(first["importing"], "backup");
  EXPECT_FALSE(first.contains("failed"));
  EXPECT_TRUE(testsupport::eventually([&] { return jf.svc.count("GET /UserImage") > 0; }));
  EXPECT_EQ(status()["importing"], "users");
  auto [status2, second] = start(Json{{"users", Json::array()}});
  EXPECT_EQ(status2, 409);
  EXPECT_EQ(second, (Json{{"error", kBusy}}));
  release.set_value();

  const Json done = ended();
  ASSERT_TRUE(done.contains("last")) << done.dump();
  const Json& last = done["last"];
  EXPECT_EQ(last["accounts"], 2);
  EXPECT_EQ(last["profiles"], 0);
  EXPECT_EQ(last["merged"], 0);
  EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(app_->cfg.dataDir) / "backups" / last["backup"].get<std::string>()));
  EXPECT_FALSE(last.contains("errors")) << last.dump();
  EXPECT_FALSE(done.contains("failed"));
  int64_t admins = 0;
  ASSERT_TRUE(app_->db->queryRow("SELECT COUNT(*) FROM users WHERE username = 'alice' AND role = 'admin'").scan(admins));
  EXPECT_EQ(admins, 1) << "Jellyfin's administrator is one here";
  // No sign-in link's secret reaches an answer or the setting.
  std::string secretsFree = db::settingJSON(*app_->db, "jellyfin").value_or("") + done.dump() + first.dump();
  EXPECT_EQ(secretsFree.find("/invite/"), std::string::npos);

  // After the end a new one is taken; the same names again are refused by the validation.
  auto [again, refused] = start(body);
  EXPECT_EQ(again, 409);
  EXPECT_EQ(refused["error"], "this username is taken already: alice");
  auto [status3, third] = start(Json{{"users", Json::array()}});
  EXPECT_EQ(status3, 200) << third.dump();
  EXPECT_EQ(ended()["last"]["accounts"], 0);
}

TEST_F(ImportApi, AFailedBackupIsShownAndTheLastReportKept) {
  connect();
  ASSERT_TRUE(server::jfUpdate(*app_, [](server::JfSettings& s) { s.last = Json{{"accounts", 7}}; }));
  const auto folder = std::filesystem::path(app_->cfg.dataDir) / "backups";
  std::filesystem::remove_all(folder);
  std::ofstream(folder) << "in the way";
  auto [code, answer] = start(Json{{"users", Json::array()}});
  ASSERT_EQ(code, 200) << answer.dump();
  Json s = ended();
  EXPECT_TRUE(s.value("failed", "").starts_with("no backup could be taken, nothing was imported: ")) << s.dump();
  EXPECT_EQ(s["last"], (Json{{"accounts", 7}}));

  // The next start clears it; rules and users must be lists.
  std::filesystem::remove(folder);
  EXPECT_EQ(start(Json{{"rules", Json::object()}}).first, 400);
  EXPECT_EQ(start(Json{{"users", "all"}}).first, 400);
  ASSERT_EQ(start(Json{{"users", Json::array()}}).first, 200);
  s = ended();
  EXPECT_FALSE(s.contains("failed"));
  EXPECT_FALSE(s["last"].contains("errors")) << "no identification step without identify";

  // identify without take: the step runs (here it has no TMDB key).
  ASSERT_TRUE(db::setSetting(*app_->db, "meta", Json::object()));
  ASSERT_EQ(start(Json{{"users", Json::array()}, {"identify", Json::object()}}).first, 200);
  s = ended();
  EXPECT_EQ(s["last"]["errors"], Json::array({"identification: TMDB key not configured"})) << s.dump();
}

TEST_F(ImportApi, TheFixtureTwiceGivesOnlyWhatIsMissingTheSecondTime) {
  connect();
  // Heat and "Only a path" lie here under the library's folder, as films.
  cattest::Seed seed{*app_->db};
  const std::string root = source.string();
  const int64_t src = seed.source(root);
  for (const char* name : {"Heat.mkv", "only.mkv"}) {
    auto film = seed.film(std::nullopt, std::nullopt, name);
    seed.exec("INSERT INTO source_paths(source_id, path, fp, size, mtime, seen_at) SELECT ?, ?, fp, 1, 0, 0 FROM media "
              "WHERE id = ?",
              src, root + "/films/" + name, film.media);
  }
  const int64_t carol = seed.exec("INSERT INTO users(username, role, created_at) VALUES ('carol', 'user', 0)");
  const Json rules = Json::array({{{"from", "/media"}, {"to", root}}});
  const Json body{{"users", {{{"id", "u-admin"}, {"action", "new"}, {"username", "alice"}},
                             {{"id", "u-kid"}, {"action", "profile"}, {"parent", "jf:u-admin"}},
                             {{"id", "u-pic"}, {"action", "merge"}, {"target", carol}}}},
                  {"rules", rules},
                  {"collections", {"b1"}}};
  ASSERT_EQ(start(body).first, 200);
  const Json first = ended()["last"];
  // Alice played Heat; Kid's favourite is "Only a path"; the box set holds Heat.
  EXPECT_EQ(first["accounts"], 1);
  EXPECT_EQ(first["profiles"], 1);
  EXPECT_EQ(first["merged"], 1);
  EXPECT_EQ(first["watched"], 1);
  EXPECT_EQ(first["progress"], 0);
  EXPECT_EQ(first["favorites"], 1);
  EXPECT_EQ(first["collections"], 1);
  EXPECT_TRUE(first["backup"].get<std::string>().starts_with("brindel-")) << first.dump();

  // The second time as the preview proposes it: every one merged into what it became.
  auto p = admin("POST", "/api/admin/jellyfin/preview", Json{{"rules", rules}}.dump());
  ASSERT_EQ(p.status, 200);
  const Json proposed = base::parseJSON(p.body).value_or(Json());
  Json users = Json::array();
  for (const Json& u : proposed.at("users"))
    users.push_back({{"id", u["id"]}, {"action", u.contains("linked") ? "merge" : "skip"}, {"target", u.value("linked", 0)}});
  ASSERT_EQ(start(Json{{"users", users}, {"rules", rules}, {"collections", {"b1"}}}).first, 200);
  const Json second = ended()["last"];
  EXPECT_EQ(second["merged"], 3) << second.dump();
  EXPECT_EQ(second["watched"], 0);
  EXPECT_EQ(second["favorites"], 0);
  EXPECT_NE(second["backup"], first["backup"]);
}

}  // namespace
