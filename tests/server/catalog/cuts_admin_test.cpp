// The administration of a title's cuts, of the seasons and episodes of an own cut, of the
// versions ("masters") and of a series' episode layouts, with the viewer's own choice of cut
// and layout: over the real routes of a server on port 0, on titles written by the seeding
// helper (a series with its TMDB cut, an own cut and a stored layout).
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/jsonvalue.h"
#include "server/catalog/detail/cuts.h"
#include "server/core/memo.h"
#include "server/e2e.h"
#include "server/library/layouts.h"
#include "support/catalog_seed.h"

namespace {

using namespace brindel;
using brindel::testing::mk;
using base::Json;

// An own cut of a series written by hand: its seasons, each with its episodes, each episode
// with a placed file in the cut's main version.
struct OwnCut {
  int64_t cut = 0, version = 0;
  std::vector<int64_t> seasons;
  std::vector<std::vector<int64_t>> episodes, files;  // by season
};

class CutsRoutes : public brindel::testing::ServerE2E {
 protected:
  void SetUp() override {
    ServerE2E::SetUp();
    // The stand-in viewer's row: the viewer's choices name it.
    ASSERT_TRUE(app_->db->exec("INSERT INTO users(id, username, role, created_at) VALUES (1, 'ann', 'user', 0)"));
    seed_.emplace(*app_->db);
  }
  cattest::Seed& seed() { return *seed_; }

  http::testkit::Reply send(const std::string& method, const std::string& path, const std::string& body = "",
                            const std::string& who = "admin") {
    return call(mk(method, path, {"X-Test-User: " + who, "X-Brindel: 1", "Content-Type: application/json"},
                   method == "GET" ? std::nullopt : std::optional<std::string>(body)));
  }
  // A request that must succeed: its answer as JSON.
  Json ok(const std::string& method, const std::string& path, const std::string& body = "",
          const std::string& who = "admin") {
    auto r = send(method, path, body, who);
    EXPECT_EQ(r.status, 200) << method << " " << path << " " << body << ": " << r.body;
    return base::parseJSON(r.body).value_or(Json());
  }
  // A request that must be refused with that status and message.
  void refused(const std::string& method, const std::string& path, const std::string& body, int status,
               const std::string& message, const std::string& who = "admin") {
    auto r = send(method, path, body, who);
    EXPECT_EQ(r.status, status) << method << " " << path << " " << body << ": " << r.body;
    EXPECT_EQ(r.body, (Json{{"error", message}}.dump() + "\n")) << method << " " << path << " " << body;
  }
  template <class... A>
  int64_t integer(const std::string& sql, const A&... a) {
    int64_t n = -1;
    auto r = app_->db->queryRow(sql, a...).scan(n);
    EXPECT_TRUE(r) << sql << ": " << (r ? "" : r.error().message());
    return n;
  }
  template <class... A>
  std::string text(const std::string& sql, const A&... a) {
    std::string s;
    auto r = app_->db->queryRow(sql, a...).scan(s);
    EXPECT_TRUE(r) << sql << ": " << (r ? "" : r.error().message());
    return s;
  }
  // "id:main:position" of the owner's cuts or versions by id.
  std::string order(const std::string& table, const std::string& column, int64_t owner) {
    return text("SELECT group_concat(id || ':' || main || ':' || position, ' ') FROM (SELECT * FROM " + table +
                    " WHERE " + column + " = ? ORDER BY id)",
                owner);
  }
  OwnCut ownCut(int64_t title, const std::vector<int>& seasonSizes, const std::string& name = "Mine") {
    OwnCut c;
    c.cut = seed_->cut(title, std::nullopt, false);
    seed_->exec("UPDATE cuts SET name = ? WHERE id = ?", name, c.cut);
    c.version = seed_->mainVersion(c.cut);
    for (size_t s = 0; s < seasonSizes.size(); ++s) {
      const int n = static_cast<int>(s + 1);
      c.seasons.push_back(seed_->season(title, c.cut, n));
      c.episodes.emplace_back();
      c.files.emplace_back();
      for (int e = 1; e <= seasonSizes[s]; ++e) {
        c.episodes.back().push_back(seed_->episode(c.seasons.back(), c.cut, e, std::nullopt, n));
        c.files.back().push_back(seed_->media());
        seed_->slot(c.version, c.episodes.back().back(), c.files.back().back());
      }
    }
    return c;
  }
  // "season/episode" of each episode row, in the order given.
  std::string numbers(const std::vector<int64_t>& episodes) {
    std::string out;
    for (int64_t e : episodes)
      out += (out.empty() ? "" : " ") + text("SELECT season || '/' || episode FROM works WHERE id = ?", e);
    return out;
  }
  static std::string path(const char* pattern, int64_t id) { return fmt::format(fmt::runtime(pattern), id); }

 private:
  std::optional<cattest::Seed> seed_;
};

// ---- Cuts ----------------------------------------------------------------------------------

// Names are trimmed and compared by simple case folding inside their title; a new cut is an
// own cut after the others with its unnamed main version, a film's with its one episode, a
// series' with an empty season 1.
TEST_F(CutsRoutes, CutsAdminNamesAreUniqueWithinTheTitleWhateverTheirCase) {
  cattest::Film film = seed().film(std::nullopt, std::nullopt, "Heat");
  cattest::Film other = seed().film(std::nullopt, std::nullopt, "Ronin");
  cattest::Series series = seed().series(1, 1);
  const std::string cuts = path("/api/admin/works/{}/cuts", film.title);

  auto page = ok("POST", cuts, R"({"name":"  Extended  "})");
  ASSERT_EQ(page["cuts"].size(), 2u);
  const Json& made = page["cuts"][1];
  EXPECT_EQ(made["name"], "Extended");
  EXPECT_EQ(made["origin"], "own");
  EXPECT_EQ(made["main"], false);
  EXPECT_EQ(made["position"], 1);
  EXPECT_TRUE(made["min_age"].is_null());
  EXPECT_GT(made["episode"].get<int64_t>(), 0) << "a film's cut has its one episode";
  ASSERT_EQ(made["versions"].size(), 1u);
  EXPECT_EQ(made["versions"][0]["main"], true);
  EXPECT_EQ(made["versions"][0]["name"], "");
  EXPECT_EQ(made["seasons"], Json::array());
  EXPECT_EQ(page["cuts"][0]["files"], 1) << "the TMDB cut's file";
  EXPECT_EQ(page["cuts"][0]["versions"][0]["copy"], film.media);

  ok("POST", cuts, R"({"name":"Édition"})");
  struct Case {
    std::string path, body;
    int status;
    std::string message;
  } cases[] = {
      {cuts, R"({"name":"extended"})", 409, "this title already has a cut with this name"},
      {cuts, R"({"name":"EXTENDED "})", 409, "this title already has a cut with this name"},
      {cuts, R"({"name":"ÉDITION"})", 409, "this title already has a cut with this name"},
      {cuts, R"({"name":"\u00a0"})", 400, "a cut needs a name"},
      {cuts, R"({})", 400, "a cut needs a name"},
      {path("/api/admin/works/{}/cuts", 999999), R"({"name":"X"})", 404, "not found"},
      {path("/api/admin/works/{}/cuts", series.seasons[0]), R"({"name":"X"})", 404, "not found"},
  };
  for (const Case& c : cases) refused("POST", c.path, c.body, c.status, c.message);
  EXPECT_EQ(integer("SELECT COUNT(*) FROM cuts WHERE title_id = ?", film.title), 3);
  ok("POST", path("/api/admin/works/{}/cuts", other.title), R"({"name":"extended"})");

  auto own = ok("POST", path("/api/admin/works/{}/cuts", series.title), R"({"name":"Mine"})")["cuts"][1];
  EXPECT_FALSE(own.contains("episode"));
  ASSERT_EQ(own["seasons"].size(), 1u) << own.dump();
  EXPECT_EQ(own["seasons"][0]["number"], 1);
  EXPECT_EQ(own["seasons"][0]["episodes"], Json::array());
}

// A cut named after a known edition gets that edition's name in the languages that have none
// and whose name differs from it; a language named already keeps its name.
TEST_F(CutsRoutes, CutsAdminEditionNamesFillTheLanguagesLeftUnnamed) {
  cattest::Film film = seed().film();
  auto made = ok("POST", path("/api/admin/works/{}/cuts", film.title), R"({"name":"Director's Cut"})")["cuts"][1];
  EXPECT_EQ(made["names"]["fr"], "Version du réalisateur");
  EXPECT_EQ(made["names"]["ja"], "ディレクターズ・カット版");
  EXPECT_FALSE(made["names"].contains("de")) << "its German name is the name itself";
  const int64_t cut = made["id"].get<int64_t>();
  ok("PATCH", path("/api/admin/cuts/{}", cut), R"({"name":"Mon montage","lang":"fr-CA"})");
  auto renamed = ok("PATCH", path("/api/admin/cuts/{}", cut), R"({"name":"Extended"})")["cuts"][1];
  EXPECT_EQ(renamed["names"]["fr"], "Mon montage") << "a language with a name keeps it";
  EXPECT_EQ(renamed["names"]["de"], "Langfassung");
  EXPECT_EQ(server::unnamedIn("Remastered", [](const std::string& l) { return l != "es"; }),
            (std::map<std::string, std::string>{{"es", "Versión remasterizada"}}));
  // Typed with the typographic apostrophe, the name differs from the English one.
  EXPECT_EQ(server::unnamedIn("Director’s Cut", [](const std::string&) { return false; }).at("en"), "Director's Cut");
}

// The order takes every cut of the title once; anything else changes nothing.
TEST_F(CutsRoutes, CutsAdminOrderTakesEveryCutOnce) {
  cattest::Film film = seed().film();
  cattest::Film other = seed().film();
  const int64_t a = film.cut, b = seed().cut(film.title, std::nullopt, false);
  const std::string url = path("/api/admin/works/{}/cuts/order", film.title);
  const std::string before = order("cuts", "title_id", film.title);
  for (const std::string& ids : {fmt::format("[{},{}]", a, a), fmt::format("[{}]", a),
                                 fmt::format("[{},{},{}]", a, b, other.cut), fmt::format("[{},{}]", a, other.cut),
                                 std::string("[]")}) {
    refused("PUT", url, R"({"ids":)" + ids + "}", 409, "the title's cuts have changed: reload the page");
    EXPECT_EQ(order("cuts", "title_id", film.title), before) << ids;
  }
  auto page = ok("PUT", url, fmt::format(R"({{"ids":[{},{}]}})", b, a));
  EXPECT_EQ(order("cuts", "title_id", film.title), fmt::format("{}:0:1 {}:1:0", a, b));
  EXPECT_EQ(page["cuts"][0]["id"], b) << "the main cut comes first";
}

// The patch writes its steps in order and keeps those written before a refusal; a body that
// does not read changes nothing.
TEST_F(CutsRoutes, CutsAdminPatchStepByStep) {
  cattest::Film film = seed().film();
  const int64_t own = seed().cut(film.title, std::nullopt, false);
  seed().exec("UPDATE cuts SET name = 'Long' WHERE id = ?", own);
  const int64_t shortCut = seed().cut(film.title, std::nullopt, false);
  seed().exec("UPDATE cuts SET name = 'Short' WHERE id = ?", shortCut);
  const std::string url = path("/api/admin/cuts/{}", own);
  auto state = [&] {
    return text("SELECT name || '|' || COALESCE(min_age, 'none') || '|' || COALESCE(overrides, '') FROM cuts "
                "WHERE id = ?",
                own);
  };
  struct Case {
    std::string body;
    int status;  // 200, or the refusal's
    std::string message;
    std::string after;
  } cases[] = {
      {R"({"min_age":22})", 400, "invalid age limit", "Long|none|"},
      {R"({"min_age":-1})", 400, "invalid age limit", "Long|none|"},
      {R"({"min_age":0})", 200, "", "Long|0|"},
      {R"({"min_age":12,"clear_age":true})", 200, "", "Long|none|"},
      {R"({"name":"Langfassung","lang":"de-AT"})", 200, "", R"(Long|none|{"langs":{"de":{"name":"Langfassung"}}})"},
      {R"({"name":"x","lang":"-"})", 400, "unknown language", R"(Long|none|{"langs":{"de":{"name":"Langfassung"}}})"},
      {R"({"overrides":{"title":"T"}})", 200, "", R"(Long|none|{"title":"T"})"},
      {R"({"name":" "})", 400, "a cut other than the main one needs a name", R"(Long|none|{"title":"T"})"},
      {R"({"name":"short"})", 409, "this title already has a cut with this name", R"(Long|none|{"title":"T"})"},
      // A later refusal keeps the name written before it.
      {R"({"name":"Longer","min_age":30})", 400, "invalid age limit", R"(Longer|none|{"title":"T"})"},
      // Nothing is written of a body that does not read.
      {R"({"name":"Other","min_age":"twelve"})", 400, "invalid request: min_age must be an integer",
       R"(Longer|none|{"title":"T"})"},
      {R"({"name":"Other","overrides":[]})", 400, "invalid request: overrides must be an object",
       R"(Longer|none|{"title":"T"})"},
  };
  for (const Case& c : cases) {
    if (c.status == 200) ok("PATCH", url, c.body);
    else refused("PATCH", url, c.body, c.status, c.message);
    EXPECT_EQ(state(), c.after) << c.body;
  }
  auto broken = send("PATCH", url, R"({"name":"Other")");
  EXPECT_EQ(broken.status, 400);
  EXPECT_EQ(state(), R"(Longer|none|{"title":"T"})");
  refused("PATCH", path("/api/admin/cuts/{}", 999999), R"({"name":"X"})", 404, "not found");
  // The main cut may lose its name.
  ok("PATCH", path("/api/admin/cuts/{}", film.cut), R"({"name":"  "})");
  EXPECT_EQ(text("SELECT name FROM cuts WHERE id = ?", film.cut), "");
}

// The TMDB cut and a title's last cut stay; deleting the main own cut makes the first of the
// others main, and its files, placed nowhere else, are detached.
TEST_F(CutsRoutes, CutsAdminDeleteKeepsOneCutAndAMainOne) {
  cattest::Film film = seed().film();
  const int64_t own = seed().cut(film.title, std::nullopt, false);
  const int64_t ownEpisode = seed().episode(film.title, own, 1);
  const int64_t file = seed().media();
  seed().slot(seed().mainVersion(own), ownEpisode, file);
  ok("PUT", path("/api/admin/works/{}/cuts/order", film.title), fmt::format(R"({{"ids":[{},{}]}})", own, film.cut));
  refused("DELETE", path("/api/admin/cuts/{}", film.cut), "", 409, "the TMDB cut cannot be removed");
  refused("DELETE", path("/api/admin/cuts/{}", 999999), "", 404, "not found");

  auto page = ok("DELETE", path("/api/admin/cuts/{}", own));
  ASSERT_EQ(page["cuts"].size(), 1u);
  EXPECT_EQ(page["cuts"][0]["main"], true);
  EXPECT_EQ(integer("SELECT COUNT(*) FROM works WHERE id = ?", ownEpisode), 0);
  EXPECT_EQ(text("SELECT ident_state || '/' || COALESCE(ident_error, '') FROM media WHERE id = ?", file),
            "failed/detached");

  // A title whose only cut is its own.
  const int64_t lone = seed().title("movie");
  const int64_t loneCut = seed().cut(lone, std::nullopt, false);
  seed().exec("UPDATE cuts SET main = 1 WHERE id = ?", loneCut);
  refused("DELETE", path("/api/admin/cuts/{}", loneCut), "", 409, "a title keeps one cut at least");
  EXPECT_EQ(integer("SELECT COUNT(*) FROM cuts WHERE id = ?", loneCut), 1);
}

// ---- Seasons and episodes of an own cut -----------------------------------------------------

TEST_F(CutsRoutes, OwnSeasonsAreAddedAfterTheLast) {
  cattest::Series s = seed().series(1, 1);
  OwnCut own = ownCut(s.title, {1, 1});
  ok("POST", path("/api/admin/cuts/{}/seasons", own.cut));
  EXPECT_EQ(text("SELECT group_concat(season, ',') FROM (SELECT season FROM works WHERE cut_id = ? AND kind = 'season' "
                 "ORDER BY season)",
                 own.cut),
            "1,2,3");
  OwnCut bare = ownCut(s.title, {}, "Bare");
  ok("POST", path("/api/admin/cuts/{}/seasons", bare.cut));
  EXPECT_EQ(integer("SELECT season FROM works WHERE cut_id = ? AND kind = 'season'", bare.cut), 1);
}

// Deleting season 2 of 1, 2, 3: the old season 3 becomes 2 with its episodes and files; the
// deleted season's files are detached; the cut's kept layouts are forgotten.
TEST_F(CutsRoutes, OwnSeasonsDeletingOneMovesTheLaterOnesDown) {
  cattest::Series s = seed().series(1, 1);
  OwnCut own = ownCut(s.title, {2, 1, 2});
  ASSERT_EQ(server::cutLayouts(*app_, own.cut)->front().episodes, 5);
  refused("DELETE", fmt::format("/api/admin/cuts/{}/seasons/9", own.cut), "", 404, "not found");

  auto page = ok("DELETE", fmt::format("/api/admin/cuts/{}/seasons/2", own.cut));
  EXPECT_EQ(integer("SELECT COUNT(*) FROM works WHERE id = ?", own.seasons[1]), 0);
  EXPECT_EQ(integer("SELECT season FROM works WHERE id = ?", own.seasons[2]), 2);
  EXPECT_EQ(numbers(own.episodes[2]), "2/1 2/2");
  EXPECT_EQ(numbers(own.episodes[0]), "1/1 1/2");
  for (size_t i = 0; i < own.episodes[2].size(); ++i)
    EXPECT_EQ(integer("SELECT sl.episode_id FROM placements pl JOIN slots sl ON sl.id = pl.slot_id WHERE pl.media_id = ?",
                      own.files[2][i]),
              own.episodes[2][i]);
  EXPECT_EQ(text("SELECT ident_state || '/' || COALESCE(ident_error, '') FROM media WHERE id = ?", own.files[1][0]),
            "failed/detached");
  EXPECT_EQ(server::cutLayouts(*app_, own.cut)->front().episodes, 4) << "the cut's layouts read again";
  const Json& cut = page["cuts"][1];
  ASSERT_EQ(cut["seasons"].size(), 2u);
  EXPECT_EQ(cut["seasons"][1]["number"], 2);
  EXPECT_EQ(cut["seasons"][1]["episodes"].size(), 2u);
}

// Ordering a season puts the ids given first (each once, episodes of the cut only) and numbers
// every season again without gaps; an episode of another season moves in.
TEST_F(CutsRoutes, OwnSeasonsOrderingNumbersEverySeasonWithoutGaps) {
  cattest::Series s = seed().series(1, 2);
  OwnCut own = ownCut(s.title, {3, 2});
  const int64_t e1 = own.episodes[0][0], e2 = own.episodes[0][1], e3 = own.episodes[0][2];
  const int64_t f1 = own.episodes[1][0], f2 = own.episodes[1][1];
  const std::string url = path("/api/admin/cuts/{}/episodes/order", own.cut);
  struct Case {
    std::string body;
    std::vector<int64_t> episodes;
    std::string want;
  } cases[] = {
      {fmt::format(R"({{"season":1,"ids":[{},{}]}})", e3, e1), {e3, e1, e2}, "1/1 1/2 1/3"},
      {fmt::format(R"({{"season":1,"ids":[{},{},{},{}]}})", e2, e2, s.episodes[0], e3), {e2, e3, e1}, "1/1 1/2 1/3"},
      // F1 moves from season 2 into season 1, which leaves F2 alone in season 2.
      {fmt::format(R"({{"season":1,"ids":[{}]}})", f1), {f1, e2, e3, e1, f2}, "1/1 1/2 1/3 1/4 2/1"},
  };
  for (const Case& c : cases) {
    ok("PUT", url, c.body);
    EXPECT_EQ(numbers(c.episodes), c.want) << c.body;
  }
  EXPECT_EQ(integer("SELECT parent_id FROM works WHERE id = ?", f1), own.seasons[0]);
  EXPECT_EQ(numbers({s.episodes[0], s.episodes[1]}), "1/1 1/2") << "the TMDB cut is left alone";
  refused("PUT", url, R"({"season":7,"ids":[]})", 404, "not found");
}

// A file put into an own cut by hand gets an episode after the last of the cut's highest
// season, titled from its name, and the cut's kept layouts count it at once.
TEST_F(CutsRoutes, OwnSeasonsAFilePutInTheCutComesLast) {
  cattest::Series s = seed().series(1, 1, std::nullopt, std::nullopt, {}, "The Show");
  OwnCut own = ownCut(s.title, {1, 1});
  const int64_t file = seed().media();
  seed().exec("UPDATE media SET rel_path = 'Shows/The.Show.Pilot.mkv', series_hint = ? WHERE id = ?", s.title, file);
  ASSERT_EQ(server::cutLayouts(*app_, own.cut)->front().episodes, 2);
  ok("POST", path("/api/admin/works/{}/files/batch", s.title), fmt::format(R"({{"is":"cut","cut":{},"ids":[{}]}})", own.cut, file));
  const int64_t made = integer("SELECT sl.episode_id FROM placements pl JOIN slots sl ON sl.id = pl.slot_id WHERE pl.media_id = ?",
                               file);
  EXPECT_EQ(numbers({made}), "2/2");
  EXPECT_EQ(text("SELECT title FROM localized WHERE work_id = ?", made), "Pilot");
  EXPECT_EQ(server::cutLayouts(*app_, own.cut)->front().episodes, 3);
}

TEST_F(CutsRoutes, OwnSeasonsOnlyInAnOwnCutOfASeries) {
  cattest::Series s = seed().series(1, 1);
  cattest::Film film = seed().film();
  const int64_t filmOwn = seed().cut(film.title, std::nullopt, false);
  const std::string tmdbs = "seasons and episodes are arranged in an own cut of a series (TMDB's are TMDB's)";
  for (int64_t cut : {s.cut, filmOwn}) {
    refused("POST", path("/api/admin/cuts/{}/seasons", cut), "", 400, tmdbs);
    refused("DELETE", fmt::format("/api/admin/cuts/{}/seasons/1", cut), "", 400, tmdbs);
    refused("PUT", path("/api/admin/cuts/{}/episodes/order", cut), R"({"season":1,"ids":[]})", 400, tmdbs);
  }
  refused("POST", path("/api/admin/cuts/{}/seasons", 999999), "", 404, "not found");
  EXPECT_EQ(integer("SELECT COUNT(*) FROM works WHERE cut_id = ? AND kind = 'season'", s.cut), 1);
}

// ---- Versions ------------------------------------------------------------------------------

TEST_F(CutsRoutes, VersionsAdminNamesOrderAndTheMainMaster) {
  cattest::Film film = seed().film();
  const int64_t other = seed().cut(film.title, std::nullopt, false);
  const int64_t main = film.version;
  auto made = ok("POST", path("/api/admin/cuts/{}/versions", film.cut), R"({"name":"Remastered"})");
  const Json& versions = made["cuts"][0]["versions"];
  ASSERT_EQ(versions.size(), 2u);
  EXPECT_EQ(versions[1]["name"], "Remastered");
  EXPECT_EQ(versions[1]["position"], 1);
  EXPECT_EQ(versions[1]["main"], false);
  const int64_t remastered = versions[1]["id"].get<int64_t>();
  refused("POST", path("/api/admin/cuts/{}/versions", film.cut), R"({"name":"remastered"})", 409,
          "this cut already has a master with this name");
  refused("POST", path("/api/admin/cuts/{}/versions", film.cut), R"({"name":""})", 400, "a master needs a name");
  refused("POST", path("/api/admin/cuts/{}/versions", 999999), R"({"name":"X"})", 404, "not found");
  ok("POST", path("/api/admin/cuts/{}/versions", other), R"({"name":"remastered"})");

  refused("PATCH", path("/api/admin/versions/{}", remastered), R"({"name":""})", 400,
          "a master other than the main one needs a name");
  ok("PATCH", path("/api/admin/versions/{}", main), R"({"name":""})");
  ok("PATCH", path("/api/admin/versions/{}", remastered), R"({"name":"Remasterisé","lang":"fr"})");
  auto names = base::parseJSON(text("SELECT overrides FROM versions WHERE id = ?", remastered)).value_or(Json());
  EXPECT_EQ(names["langs"]["fr"]["name"], "Remasterisé");
  EXPECT_EQ(names["langs"]["es"]["name"], "Versión remasterizada") << "its edition names";

  const std::string before = order("versions", "cut_id", film.cut);
  refused("PUT", path("/api/admin/cuts/{}/versions/order", film.cut), fmt::format(R"({{"ids":[{}]}})", remastered), 409,
          "the cut's masters have changed: reload the page");
  EXPECT_EQ(order("versions", "cut_id", film.cut), before);
  refused("DELETE", path("/api/admin/versions/{}", main), "", 409,
          "the main master cannot be removed: put another one first");
  EXPECT_EQ(order("versions", "cut_id", film.cut), before);
  EXPECT_EQ(integer("SELECT COUNT(*) FROM placements WHERE media_id = ?", film.media), 1);

  ok("PUT", path("/api/admin/cuts/{}/versions/order", film.cut), fmt::format(R"({{"ids":[{},{}]}})", remastered, main));
  auto after = ok("DELETE", path("/api/admin/versions/{}", main));
  ASSERT_EQ(after["cuts"][0]["versions"].size(), 1u);
  EXPECT_EQ(after["cuts"][0]["versions"][0]["id"], remastered);
  EXPECT_EQ(text("SELECT ident_state || '/' || COALESCE(ident_error, '') FROM media WHERE id = ?", film.media),
            "failed/detached");
}

// ---- Episode layouts and the viewer's choices ---------------------------------------------

class LayoutsRoutes : public CutsRoutes {
 protected:
  void SetUp() override {
    CutsRoutes::SetUp();
    if (HasFatalFailure()) return;
    s = seed().series(2, 2);
    // A DVD numbering of one part: S2E1, S1E1, S1E2 (S2E2 left out), its part named.
    dvd = seed().exec("INSERT INTO layouts(cut_id, origin, name, type, parts) VALUES (?, 'own', 'DVD', 3, "
                      "'{\"1\":\"Disc one\"}')",
                      s.cut);
    int pos = 0;
    for (int64_t e : {s.episodes[2], s.episodes[0], s.episodes[1]})
      seed().exec("INSERT INTO layout_entries(layout_id, part, pos, episode_id) VALUES (?, 1, ?, ?)", dvd, ++pos, e);
    empty = seed().exec("INSERT INTO layouts(cut_id, origin, name, type, parts) VALUES (?, 'own', 'Empty', 5, '{}')",
                        s.cut);
    own = ownCut(s.title, {1});
    view = path("/api/admin/works/{}/layouts", s.title);
  }
  std::string id(int64_t layout) const { return std::to_string(layout); }
  cattest::Series s;
  int64_t dvd = 0, empty = 0;
  OwnCut own;
  std::string view;
};

// Every member is checked before anything is written: a refused update leaves the view as it
// was; accepted ones pin, offer and point identification as the view then shows.
TEST_F(LayoutsRoutes, LayoutsUpdateChecksEverythingFirst) {
  auto first = ok("GET", view);
  EXPECT_EQ(first["cut"], s.cut);
  EXPECT_EQ(first["own"], "aired");
  EXPECT_EQ(first["chosen"], "");
  EXPECT_EQ(first["ident_cut"], s.cut);
  EXPECT_EQ(first["ident_version"], 0);
  EXPECT_EQ(first["offered"], Json::array());
  ASSERT_EQ(first["layouts"].size(), 3u);
  EXPECT_EQ(first["layouts"][0]["id"], "aired");
  const cattest::Film stranger = seed().film();
  const int64_t strangerCut = stranger.cut;
  struct Refusal {
    std::string body, message;
  } refusals[] = {
      {R"({"enabled":[]})", "a layout at least"},
      {R"({"enabled":["999999","nope"]})", "a layout at least"},
      {fmt::format(R"({{"enabled":["aired"],"ident_cut":{}}})", strangerCut), "unknown cut"},
      {fmt::format(R"({{"ident_cut":{},"ident_version":{}}})", own.cut, seed().mainVersion(s.cut)), "unknown master"},
      {fmt::format(R"({{"ident_version":{}}})", own.version), "unknown master"},
      {R"({"enabled":["aired"],"reading":"bogus"})", "unknown numbering"},
      {R"({"reading":""})", "unknown numbering"},
      {R"({"reading":")" + id(empty) + R"("})", "unknown numbering"},
  };
  for (const Refusal& r : refusals) {
    refused("PUT", view, r.body, 400, r.message);
    EXPECT_EQ(ok("GET", view), first) << r.body;
  }
  refused("GET", path("/api/admin/works/{}/layouts", stranger.title), "", 404, "not found");

  struct Update {
    std::string body, layout, offered;
  } updates[] = {
      // The automatic choice stays unpinned when it is put first.
      {R"({"enabled":["aired",")" + id(dvd) + R"("]})", "", R"([")" + id(dvd) + R"("])"},
      {R"({"enabled":[")" + id(dvd) + R"(","aired","999999"]})", id(dvd), R"(["aired"])"},
      {R"({"reading":"absolute"})", id(dvd), R"(["aired"])"},
  };
  for (const Update& u : updates) {
    auto v = ok("PUT", view, u.body);
    EXPECT_EQ(text("SELECT layout || '|' || layouts_offered FROM cuts WHERE id = ?", s.cut), u.layout + "|" + u.offered)
        << u.body;
    EXPECT_EQ(v["chosen"], u.layout) << "the view is read after the change";
  }
  auto v = ok("PUT", view, R"({"reading":")" + id(dvd) + R"("})");
  EXPECT_EQ(v["reading"], id(dvd));
  EXPECT_EQ(v["own"], id(dvd));
  ok("PUT", view, fmt::format(R"({{"ident_cut":{},"ident_version":{}}})", s.cut, s.version));
  v = ok("PUT", view, fmt::format(R"({{"ident_cut":{}}})", own.cut));
  EXPECT_EQ(v["ident_cut"], own.cut);
  EXPECT_EQ(v["ident_version"], 0) << "a cut alone takes its main version";
}

// The parts of a layout in its order: the aired one by season, a stored one by its parts
// with their names (the specials in part 0 of each).
TEST_F(LayoutsRoutes, LayoutsPartsOfOneLayout) {
  const int64_t specials = seed().season(s.title, s.cut, 0);
  const int64_t special = seed().episode(specials, s.cut, 1, std::nullopt, 0);
  server::forgetKept(*app_, {server::layoutPrefix(s.cut)});
  EXPECT_EQ(ok("GET", fmt::format("/api/admin/cuts/{}/layouts/aired", s.cut)),
            Json::parse(fmt::format(R"([{{"number":0,"episodes":[{}]}},{{"number":1,"episodes":[{},{}]}},)"
                                    R"({{"number":2,"episodes":[{},{}]}}])",
                                    special, s.episodes[0], s.episodes[1], s.episodes[2], s.episodes[3])));
  EXPECT_EQ(ok("GET", fmt::format("/api/admin/cuts/{}/layouts/{}", s.cut, dvd)),
            Json::parse(fmt::format(R"([{{"number":0,"episodes":[{}]}},)"
                                    R"({{"number":1,"title":"Disc one","episodes":[{},{},{}]}}])",
                                    special, s.episodes[2], s.episodes[0], s.episodes[1])))
      << "the specials stay part 0; S2E2, which the numbering lacks, is left out";
  refused("GET", fmt::format("/api/admin/cuts/{}/layouts/999999", s.cut), "", 404, "not found");
  refused("GET", "/api/admin/cuts/999999/layouts/aired", "", 404, "not found");
}

// The viewer's choices: a cut with nothing to play is refused; choosing a cut resets the
// layout, choosing a layout keeps the cut; a chosen cut that loses its playable episodes and a
// saved layout no longer offered give way to the defaults.
TEST_F(LayoutsRoutes, LayoutsTheViewersChoices) {
  ok("PUT", view, R"({"enabled":["aired",")" + id(dvd) + R"("]})");
  const std::string page = path("/api/works/{}", s.title);
  const std::string cutURL = path("/api/works/{}/cut", s.title), layoutURL = path("/api/works/{}/layout", s.title);
  refused("PUT", cutURL, R"({"cut":0})", 400, "this cut has nothing to play", "viewer");
  refused("PUT", cutURL, R"({"cut":999999})", 400, "this cut has nothing to play", "viewer");
  refused("PUT", layoutURL, R"({"layout":")" + id(empty) + R"("})", 400, "this layout is not offered for this series",
          "viewer");
  EXPECT_EQ(ok("GET", page, "", "viewer")["cut"], s.cut);

  ok("PUT", layoutURL, R"({"layout":")" + id(dvd) + R"("})", "viewer");
  EXPECT_EQ(ok("GET", page, "", "viewer")["layout"], id(dvd));
  ok("PUT", cutURL, fmt::format(R"({{"cut":{}}})", own.cut), "viewer");
  auto chosen = ok("GET", page, "", "viewer");
  EXPECT_EQ(chosen["cut"], own.cut);
  EXPECT_EQ(text("SELECT COALESCE(cut_id, 0) || '|' || layout FROM user_titles WHERE user_id = 1 AND title_id = ?",
                 s.title),
            std::to_string(own.cut) + "|")
      << "choosing a cut resets the layout";
  ok("PUT", cutURL, fmt::format(R"({{"cut":{}}})", s.cut), "viewer");
  ok("PUT", layoutURL, R"({"layout":")" + id(dvd) + R"("})", "viewer");
  EXPECT_EQ(text("SELECT cut_id || '|' || layout FROM user_titles WHERE user_id = 1 AND title_id = ?", s.title),
            std::to_string(s.cut) + "|" + id(dvd))
      << "choosing a layout keeps the cut";

  // The layout is no longer offered: the default shows.
  ok("PUT", view, R"({"enabled":["aired"]})");
  EXPECT_EQ(ok("GET", page, "", "viewer")["layout"], "aired");
  // The chosen cut loses what played: another cut shows.
  ok("PUT", cutURL, fmt::format(R"({{"cut":{}}})", own.cut), "viewer");
  seed().exec("UPDATE media SET passes_done = 0 WHERE id = ?", own.files[0][0]);
  EXPECT_EQ(ok("GET", page, "", "viewer")["cut"], s.cut);
}

}  // namespace
