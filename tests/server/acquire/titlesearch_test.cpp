// The administrator's search of one title with typed texts, on a real server on port 0 with the
// real torrent side (engine on loopback) and a FakeTorznab: the refusals, the texts sent, the
// placing of series releases on their season or episode, the take and the rule of what a
// series search may take.
#include "server/acquire/titlesearch.h"

#include <gtest/gtest.h>

#include <memory>

#include "base/jsonvalue.h"
#include "server/e2e.h"
#include "take_kit.h"

namespace brindel {
namespace {

using base::Json;
using brindel::testing::mk;

// Sends searches to the administrator's endpoint over HTTP and checks the answer against three
// things: the texts the fake indexer received, the rows in releases, and the rows in grabs. The
// kit is set up in beforeStart(), so its indexer is ready when a test makes its first query. A
// test creates its title, sets the items the fake will offer, and only then calls query().
class TitleSearch : public brindel::testing::ServerE2E {
 protected:
  void beforeStart() override {
    kit = std::make_unique<testsupport::TakeKit>(*app_, dir_ / "downloads");
    kit->ready();
    // The capabilities are written straight into the row. With no WHERE it reaches each indexer
    // present at this point; one added later by a test has to bring its own.
    kit->exec("UPDATE indexers SET caps = ?",
              R"({"search":true,"movie":["q"],"movie_cats":[2000],"tv":["q","season","ep"],"tv_cats":[5000]})");
  }
  // Returns the status with the parsed body. A body that isn't JSON comes back as a JSON string,
  // so the failure messages can still print it.
  std::pair<int, Json> query(int64_t id, const std::string& body) {
    auto r = call(mk("POST", "/api/admin/tracking/titles/" + std::to_string(id) + "/query",
                     {"X-Test-User: admin", "X-Brindel: 1", "Content-Type: application/json"}, body));
    auto j = base::parseJSON(r.body);
    return {r.status, j ? *j : Json(r.body)};
  }
  // The title doubles as the guid and as the file name in the link, so entries in one test need
  // different titles. Size is fixed, which leaves the title and the seeders as the differences
  // between releases.
  testsupport::TorznabEntry entry(const std::string& title, const std::string& seeders = "10") {
    testsupport::TorznabEntry e;
    e.title = title;
    e.guid = title;
    e.link = kit->fake.svc.base() + "/file/" + title;
    // Both categories are given, 2000 for films and 5000 for series as in the capabilities above,
    // so the same helper serves either kind of search.
    e.extra = R"(<torznab:attr name="category" value="2000"/><torznab:attr name="category" value="5000"/>)";
    e.size = "4000000000";
    e.seeders = seeders;
    return e;
  }
  // Lists the q of each request in the order received, leaving out capability requests. A search
  // sent without q shows up as an empty text instead of disappearing.
  std::vector<std::string> textsSent() {
    std::vector<std::string> out;
    for (const auto& s : kit->fake.searches())
      if (s.param("t").value_or("") != "caps") out.push_back(s.param("q").value_or(""));
    return out;
  }
  std::unique_ptr<testsupport::TakeKit> kit;
};

TEST_F(TitleSearch, Refusals) {
  int64_t film = kit->film();
  int64_t show = kit->series();
  struct {
    const char* name;
    int64_t id;
    std::string body;
    int status;
    std::string error;
  } cases[] = {
      {"blank texts", film, R"({"queries":["  ", ""]})", 400, "type what to search for"},
      {"no queries", film, R"({})", 400, "type what to search for"},
      {"an episode", kit->eps[{1, 1}], R"({"queries":["x"]})", 404, "no such title"},
      {"nothing", 99999, R"({"queries":["x"]})", 404, "no such title"},
      {"thirteen texts", film, R"({"queries":["a","b","c","d","e","f","g","h","i","j","k","l","m"]})", 400,
       "search at most 12 texts at a time"},
  };
  for (const auto& c : cases) {
    auto [status, j] = query(c.id, c.body);
    EXPECT_EQ(status, c.status) << c.name << ": " << j.dump();
    EXPECT_EQ(j.value("error", ""), c.error) << c.name;
  }
  (void)show;
  // An indexer that fails is named in the errors, and the search still answers.
  kit->fake.failWith(100, "Invalid API key");
  auto [failed, answer] = query(film, R"({"queries":["x"]})");
  // One indexer's failure is not the request's failure: the status stays 200 and the error is
  // filed under the indexer's name, with nothing found.
  EXPECT_EQ(failed, 200) << answer.dump();
  EXPECT_TRUE(answer["errors"].contains("Fake")) << answer.dump();
  EXPECT_EQ(answer["found"], 0);
  kit->exec("UPDATE indexers SET enabled = 0");
  // The empty list would be refused with 400 if an indexer were enabled. Getting 409 shows that
  // the check for indexers comes before the one for texts. This step is last because it switches
  // off the indexers.
  auto [status, j] = query(film, R"({"queries":[]})");
  EXPECT_EQ(status, 409);
  EXPECT_EQ(j.value("error", ""), "add an indexer first");
}

TEST_F(TitleSearch, AFilmsTextsSentOnceAndItsBestTaken) {
  int64_t film = kit->film();
  // The 3D release has as many seeders as the best one but doesn't fit, which separates what is
  // found, 3, from what fits, 2.
  kit->fake.setItems({entry("The.Matrix.1999.1080p.BluRay.x264-GRP", "50"), entry("The.Matrix.1999.720p.BluRay.x264-GRP", "5"),
                      entry("The.Matrix.1999.3D.1080p.BluRay.x264-GRP", "50")});
  auto [status, j] = query(film, R"({"queries":["  The Matrix ", "the MATRIX", ""], "take": false})");
  ASSERT_EQ(status, 200) << j.dump();
  // Three texts become one request: the first is trimmed, the second differs from it only in case,
  // and the third is empty. The spelling typed first is the one sent. This is checked before the
  // second query adds another request.
  EXPECT_EQ(textsSent(), std::vector<std::string>{"The Matrix"}) << j.dump();
  EXPECT_EQ(j["found"], 3);
  EXPECT_EQ(j["fits"], 2);
  EXPECT_EQ(j["vague"], 0);
  EXPECT_EQ(j["taken"], 0);
  // The ids cover the release that doesn't fit as well, with the best one in front.
  ASSERT_EQ(j["ids"].size(), 3u);
  EXPECT_EQ(kit->text("SELECT title FROM releases WHERE id = ?", j["ids"][0].get<int64_t>()),
            "The.Matrix.1999.1080p.BluRay.x264-GRP");
  EXPECT_EQ(kit->integer("SELECT COUNT(*) FROM grabs"), 0);

  std::tie(status, j) = query(film, R"({"queries":["The Matrix"], "take": true})");
  ASSERT_EQ(status, 200) << j.dump();
  // Two releases fit, yet one is taken: a film needs a single release, and the 1080p one ranks
  // first.
  EXPECT_EQ(j["taken"], 1);
  EXPECT_EQ(kit->text("SELECT title FROM grabs"), "The.Matrix.1999.1080p.BluRay.x264-GRP");
}

TEST_F(TitleSearch, SeriesReleasesPlacedOnTheirSeasonOrEpisode) {
  int64_t show = kit->series();
  // The four entries cover a season pack, a season the series lacks, a double episode and a single
  // one. Season 9 can't be placed, so it is counted as vague and not stored, leaving 3 found.
  kit->fake.setItems({entry("Game.of.Thrones.S02.1080p.BluRay.x264-GRP"), entry("Game.of.Thrones.S09.1080p.BluRay.x264-GRP"),
                      entry("Game.of.Thrones.S01E03E04.1080p.WEB-DL.x264-GRP"),
                      entry("Game.of.Thrones.S01E03.720p.HDTV.x264-GRP", "3")});
  auto [status, j] = query(show, R"({"queries":["Game of Thrones"], "take": true, "episodes": [[1, 3]]})");
  ASSERT_EQ(status, 200) << j.dump();
  EXPECT_EQ(j["found"], 3);
  EXPECT_EQ(j["vague"], 1);
  // A whole season is stored in releases with episode -1.
  EXPECT_EQ(kit->integer("SELECT COUNT(*) FROM releases WHERE work_id = ? AND season = 2 AND episode = -1", show), 1);
  // The double episode is filed under its first number, 3, so it competes with the single 720p
  // release of that episode and wins the take below.
  EXPECT_EQ(kit->integer("SELECT COUNT(*) FROM releases WHERE work_id = ? AND season = 1 AND episode = 3", show), 2);
  EXPECT_EQ(kit->integer("SELECT COUNT(*) FROM releases WHERE title LIKE '%S09%'"), 0);
  // Only the asked episode is taken: season 2 was not asked.
  EXPECT_EQ(j["taken"], 1);
  EXPECT_EQ(kit->text("SELECT title FROM grabs"), "Game.of.Thrones.S01E03E04.1080p.WEB-DL.x264-GRP");
}

TEST_F(TitleSearch, AnAllRefusedTargetTakesNothingAndTwoIndexersCopiesRankTogether) {
  int64_t film = kit->film();
  // Both entries are 3D, so the search finds two releases and none that fits. Asking to take must
  // then leave grabs empty instead of settling for the least bad one.
  kit->fake.setItems({entry("The.Matrix.1999.3D.1080p.BluRay.x264-GRP", "50"),
                      entry("The.Matrix.1999.3D.720p.BluRay.x264-GRP", "9")});
  auto [status, j] = query(film, R"({"queries":["The Matrix"], "take": true})");
  ASSERT_EQ(status, 200) << j.dump();
  EXPECT_EQ(j["found"], 2);
  EXPECT_EQ(j["fits"], 0);
  EXPECT_EQ(j["taken"], 0);
  EXPECT_EQ(kit->integer("SELECT COUNT(*) FROM grabs"), 0);

  // The same episode from two indexers: one group, ranked together, its ids in ranked order.
  int64_t show = kit->series();
  testsupport::FakeTorznab other;
  kit->exec("INSERT INTO indexers(kind, name, url, api_key, subs, caps, created_at) VALUES ('torznab', 'Other', ?, "
            "'', '[]', ?, 1)",
            other.api(), R"({"search":true,"tv":["q","season","ep"],"tv_cats":[5000]})");
  kit->fake.setItems({entry("Game.of.Thrones.S01E03.720p.HDTV.x264-GRP", "3")});
  auto better = entry("Game.of.Thrones.S01E03.1080p.WEB-DL.x264-GRP", "50");
  // entry() builds links to the kit's own fake, so this one has to be pointed at the second
  // server, which is the one offering the release.
  better.link = other.svc.base() + "/file/" + better.title;
  other.setItems({better});
  std::tie(status, j) = query(show, R"({"queries":["Game of Thrones"], "take": false})");
  ASSERT_EQ(status, 200) << j.dump();
  EXPECT_EQ(j["found"], 2);
  // An empty object means that both indexers answered without error, so the order checked next
  // comes from two complete answers.
  EXPECT_EQ(j["errors"], Json::object());
  ASSERT_EQ(j["ids"].size(), 2u) << j.dump();
  // The better release comes from the indexer added second. Were the results simply joined indexer
  // by indexer, the 720p one could come first.
  EXPECT_EQ(kit->text("SELECT title FROM releases WHERE id = ?", j["ids"][0].get<int64_t>()),
            "Game.of.Thrones.S01E03.1080p.WEB-DL.x264-GRP");
  EXPECT_EQ(kit->text("SELECT title FROM releases WHERE id = ?", j["ids"][1].get<int64_t>()),
            "Game.of.Thrones.S01E03.720p.HDTV.x264-GRP");
  EXPECT_EQ(kit->integer("SELECT COUNT(DISTINCT indexer_id) FROM releases WHERE work_id = ? AND season = 1 AND "
                         "episode = 3",
                         show),
            2);
}

// What a series search may take with the episodes asked ([season, 0]: the whole season): an
// episode asked; a pack of a layout's part covering episodes 1 to 10 of season 3 once those ten
// are asked, or all of season 3; a whole season once each of its episodes is.
TEST(TitleSearchTake, TheEpisodesAskedDecide) {
  // Season 1 gets the absolute numbers 1 to 3 and season 3 gets 4 to 15. Seasons 2 and 5 have no
  // episodes here, and season 3 has two more than the pack covers.
  server::SeriesNumberings n;
  int a = 1;
  for (int e = 1; e <= 3; ++e) n.abs[{1, e}] = a++;
  for (int e = 1; e <= 12; ++e) n.abs[{3, e}] = a++;
  server::Wanted episode{.kind = "series", .season = 1, .episode = 3};
  // The pack is part 2 of the dvd order, but the episodes in only are numbered within season 3, so
  // the asked pairs are compared with season 3.
  server::Wanted pack{.kind = "series", .season = 3, .order = "dvd", .packSeason = 2, .only = {}};
  for (int e = 1; e <= 10; ++e) pack.only.push_back(e);
  server::Wanted season1{.kind = "series", .season = 1};
  server::Wanted whole{.kind = "series"};
  server::Wanted season5{.kind = "series", .season = 5};
  std::set<server::EpNum> firstTen, firstNine;
  for (int e = 1; e <= 10; ++e) firstTen.insert({3, e});
  firstNine = firstTen;
  firstNine.erase({3, 10});
  struct {
    const char* name;
    // The cases hold references, so the Wanted objects above must stay alive until the loop ends.
    const server::Wanted& w;
    std::set<server::EpNum> pairs;
    bool take;
  } cases[] = {
      {"the episode asked", episode, {{1, 3}}, true},
      {"its season asked whole", episode, {{1, 0}}, true},
      {"another episode asked", episode, {{1, 2}, {2, 3}}, false},
      {"the pack's ten episodes", pack, firstTen, true},
      {"nine of them", pack, firstNine, false},
      {"season 3 whole", pack, {{3, 0}}, true},
      {"every episode of season 1", season1, {{1, 1}, {1, 2}, {1, 3}}, true},
      {"two of its three", season1, {{1, 1}, {1, 2}}, false},
      {"season 1 whole", season1, {{1, 0}}, true},
      {"the series as a whole", whole, {{0, 0}}, false},
      {"a season it does not have", season5, {{5, 0}}, false},
  };
  // A pair has to match in both numbers: {1, 2} and {2, 3} don't add up to season 1 episode 3.
  // Asking for {5, 0} isn't enough either, since the numbering knows no episode of season 5 that
  // could be covered.
  for (const auto& c : cases) EXPECT_EQ(server::mayTake(c.w, n, c.pairs), c.take) << c.name;
}

}  // namespace
}  // namespace brindel
