// The Matching page's routes over the running server: who may call them, the list's refusal of
// an unknown state, and the TMDB image proxy, which serves TMDB's image paths only.
#include <gtest/gtest.h>

#include <string>

#include "base/jsonvalue.h"
#include "db/db.h"
#include "db/settings.h"
#include "server/ident/matching.h"
#include "server/e2e.h"
#include "support/library_e2e.h"

namespace {

using namespace brindel;
using brindel::testing::LibraryE2E;
using brindel::testing::mk;
using testsupport::Answer;
using testsupport::Seen;

// Both services run for real here: the Brindel server under test and a fake TMDB that it calls, so
// a test can change what TMDB answers and watch what the routes make of it.
class MatchingRoutes : public LibraryE2E {
 protected:
  // The key stored is the one the fake TMDB holds. A failed ASSERT leaves only this function, so
  // the image handler below would then not be registered.
  void beforeStart() override {
    ASSERT_TRUE(db::setSetting(*app_->db, "meta", base::Json{{"tmdb_key", tmdb.key}}));
    // The answer spells out the size and name that were asked for, so a test reads from the body
    // which upstream path the proxy chose. Any name gets a picture, missing.jpg too.
    tmdb.svc.on("GET /t/p/{size}/{name}", [](const Seen& s) {
      Answer a = Answer::text(200, "image " + s.var("size") + " " + s.var("name"));
      a.contentType = "image/png";
      return a;
    });
  }
};

// The same request is made with no user, as a viewer and as an administrator: 401, 403, then 200.
TEST_F(MatchingRoutes, TheListIsForAdministratorsAndKnowsItsStates) {
  auto anon = call(mk("GET", "/api/admin/matching"));
  EXPECT_EQ(anon.status, 401);
  auto viewer = call(mk("GET", "/api/admin/matching", {"X-Test-User: viewer"}));
  EXPECT_EQ(viewer.status, 403);
  auto bad = admin("GET", "/api/admin/matching?state=done");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(base::Json::parse(bad.body)["error"], "unknown choice");
  auto ok = admin("GET", "/api/admin/matching");
  ASSERT_EQ(ok.status, 200) << ok.body;
  // Parsing and dumping again drops the body's whitespace, but what is compared is still text, so
  // the order of the keys counts.
  EXPECT_EQ(base::Json::parse(ok.body).dump(),
            R"({"items":[],"total":0,"counts":{"all":0,"unmatched":0,"matched":0,"manual":0}})");
  // With ids the answer is a bare array instead of the object above, and an id that is not there
  // is left out rather than refused.
  auto ids = admin("GET", "/api/admin/matching?ids=1");
  EXPECT_EQ(ids.body, "[]\n");
}

TEST_F(MatchingRoutes, TheImageProxyServesTMDBImagePathsOnly) {
  struct Case {
    const char* query;
    int status;
    const char* body;
  } cases[] = {
      {"path=/glass.jpg&size=w500", 200, "image w500 glass.jpg"},
      {"path=/glass.jpg&size=original", 200, "image w185 glass.jpg"},
      {"path=/logo.svg&size=w300", 200, "image w300 logo.png"},
      {"path=/a/../b.jpg", 404, "404 page not found\n"},
      {"path=/%2e%2e/secret", 404, "404 page not found\n"},
      {"path=glass.jpg", 404, "404 page not found\n"},
      {"path=", 404, "404 page not found\n"},
      {"path=/missing.jpg&size=w185", 200, "image w185 missing.jpg"},
  };
  for (const auto& c : cases) {
    // The query is appended as written, so %2e%2e reaches the server still encoded and must be
    // refused after decoding, just like a plain "..".
    auto r = admin("GET", std::string("/api/admin/tmdb-img?") + c.query);
    EXPECT_EQ(r.status, c.status) << c.query;
    EXPECT_EQ(r.body, c.body) << c.query;
    if (c.status == 200) {
      // PNG is expected for .jpg names too: the type does not follow the extension.
      EXPECT_EQ(r.header("content-type"), "image/png") << c.query;
      EXPECT_EQ(r.header("cache-control"), "private, max-age=86400") << c.query;
    }
  }
  // From here the fake refuses every image. The proxy turns that 404 into 502, which keeps it
  // apart from the 404 for a path it will not serve.
  tmdb.svc.on("GET /t/p/{size}/{name}", [](const Seen&) { return Answer::text(404, "gone"); });
  auto gone = admin("GET", "/api/admin/tmdb-img?path=/glass.jpg");
  EXPECT_EQ(gone.status, 502);
}

TEST_F(MatchingRoutes, PreviewsOfTMDBTitlesAndTheLibrarySearch) {
  auto series = admin("GET", "/api/admin/tmdb/tv/3001/brief");
  ASSERT_EQ(series.status, 200) << series.body;
  auto s = base::Json::parse(series.body);
  EXPECT_EQ(s["kind"], "series");
  EXPECT_EQ(s["title"], "Breaking Bad");
  EXPECT_EQ(s["year"], 2008);
  EXPECT_EQ(s["runtime"], 45) << "the first episode run time";
  // The poster points at the image proxy, with the slash of /bb.jpg escaped for use in a query.
  EXPECT_EQ(s["poster_url"], "/api/admin/tmdb-img?path=%2Fbb.jpg");
  auto film = base::Json::parse(admin("GET", "/api/admin/tmdb/movie/1001/brief").body);
  EXPECT_EQ(film["kind"], "movie");
  EXPECT_EQ(film["year"], 2019);
  EXPECT_EQ(film["runtime"], 104);
  EXPECT_EQ(admin("GET", "/api/admin/tmdb/movie/424242/brief").status, 500) << "TMDB's not found passed on";

  // Titles of the library's own, one of them given a TMDB id; at most 20 hits.
  int64_t onTMDB = 0;
  // Two titles more than the cap, so the 20 below shows that the list was cut.
  for (int i = 0; i < 22; ++i) {
    auto id = server::newOwnWork(*app_, "movie", "Harbour " + std::to_string(i), 0, "");
    ASSERT_TRUE(id) << id.error().message();
    if (i == 0) onTMDB = *id;
  }
  ASSERT_TRUE(app_->db->exec("UPDATE works SET tmdb_id = 77 WHERE id = ?", onTMDB));
  auto all = base::Json::parse(admin("GET", "/api/admin/works/search?q=harbour").body);
  EXPECT_EQ(all.size(), 20u);
  // Only "Harbour 0" contains this text; "Harbour 10" and "Harbour 20" do not.
  EXPECT_EQ(base::Json::parse(admin("GET", "/api/admin/works/search?q=harbour%200").body).size(), 1u);
  EXPECT_TRUE(base::Json::parse(admin("GET", "/api/admin/works/search?q=harbour%200&own=1").body).empty())
      << "own leaves out the title with a TMDB id";
  // Eleven titles fit, 1 and 10 to 19, so only the common beginning of the first is checked.
  auto first = base::Json::parse(admin("GET", "/api/admin/works/search?q=harbour%201&kind=movie").body);
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(first[0]["kind"], "movie");
  EXPECT_TRUE(first[0]["title"].get<std::string>().starts_with("Harbour 1"));

  // A hit shows its card's picture with the placeholder key; a picture not made yet is none.
  auto poster = app_->db->exec("INSERT INTO artwork(owner, owner_id, kind, src, state, hash, made_at, created_at) "
                               "VALUES ('work', ?, 'poster', 'x', 'ready', 'h4sh', 36, 0)", onTMDB);
  ASSERT_TRUE(poster);
  // Every other work gets a picture still pending, with no hash, so the loop below tells a ready
  // picture from one that merely has a row.
  ASSERT_TRUE(app_->db->exec("INSERT INTO artwork(owner, owner_id, kind, src, state, created_at) "
                             "SELECT 'work', id, 'poster', 'y', 'pending', 0 FROM works WHERE id != ?", onTMDB));
  const int64_t art = poster->lastInsertId;
  const std::string pictured = std::to_string(art);
  for (const auto& hit : base::Json::parse(admin("GET", "/api/admin/works/search?q=harbour").body)) {
    SCOPED_TRACE(hit.dump());
    if (hit["id"] == onTMDB) {
      EXPECT_EQ(hit["poster"], art);
      // The key joins the hash and made_at in base 36: 36 becomes "10", giving "h4sh~10".
      EXPECT_EQ(hit["hashes"], (base::Json{{pictured, "h4sh~10"}}));
    } else {
      // The fields must be absent, not null.
      EXPECT_FALSE(hit.contains("poster"));
      EXPECT_FALSE(hit.contains("hashes"));
    }
  }
  // All the Harbour titles were made as movies, so the kind filter leaves nothing.
  EXPECT_TRUE(base::Json::parse(admin("GET", "/api/admin/works/search?q=harbour&kind=series").body).empty());
}

}  // namespace
