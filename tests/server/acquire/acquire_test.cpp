/*
 * Checks the acquisition journal, the blocklist of releases, the merging of repeated items and the
 * search over indexers. Tests on the fixture work on one temporary app: rows go in through the
 * server functions or plain SQL and are read back from its database. Searches go over HTTP to
 * local fakes. The app's clock is moved by hand, so a search that waits between requests needs a
 * second thread advancing it while askIndexers blocks.
 */
#include "server/acquire/acquire.h"

#include <gtest/gtest.h>

#include "db/db.h"
#include "db/read.h"
#include "support/faketorznab.h"
#include "support/tempapp.h"
#include "support/eventually.h"

namespace {

using namespace brindel;
using server::TorznabItem;
using testsupport::FakeProwlarr;
using testsupport::TorznabEntry;

class Acquire : public ::testing::Test {
 protected:
  brindel::testing::TempApp t{"acquire"};
  // A reference into t, so t must stay declared above it: members are built in declaration order.
  server::App& app = *t.app;

  // Gives the new row's id. A failed insert records a failure and gives 0, without ending the
  // test.
  int64_t add(const std::string& kind, const std::string& name, const std::string& url, const std::string& caps,
              const std::string& subs = "[]", const std::string& key = "") {
    auto r = app.db->exec(
        "INSERT INTO indexers(kind, name, url, api_key, caps, subs, created_at) VALUES (?, ?, ?, ?, ?, ?, 1)", kind, name,
        url, key, caps, subs);
    EXPECT_TRUE(r);
    return r ? r->lastInsertId : 0;
  }
  // Title and reason are joined into one value, so a single map comparison checks both columns for
  // every key.
  std::map<std::string, std::string> blocked() {
    return db::queryMap<std::string, std::string>(*app.db, "SELECT key, title || '|' || reason FROM release_blocklist");
  }
};

TEST_F(Acquire, TheJournalWritesItsEntries) {
  ASSERT_TRUE(app.db->exec("INSERT INTO works(id, kind, created_at, updated_at) VALUES (5, 'movie', 0, 0)"));
  int64_t a = server::acqLog(app, "grab", 5, true, base::Json{{"title", "A <b>"}, {"size", 3}});
  int64_t b = server::acqLog(app, "torrent", 0, false, base::Json{{"name", "x"}});
  ASSERT_GT(a, 0);
  EXPECT_GT(b, a);
  std::string data;
  int64_t at = 0, automatic = 0;
  std::optional<int64_t> work;
  ASSERT_TRUE(app.db->queryRow("SELECT data, at, auto, work_id FROM acq_log WHERE id = ?", a).scan(data, at, automatic, work));
  EXPECT_EQ(data, "{\"title\":\"A \\u003cb\\u003e\",\"size\":3}");
  EXPECT_EQ(at, base::unixSeconds(t.clock.now()));
  EXPECT_EQ(automatic, 1);
  EXPECT_EQ(work, 5);
  ASSERT_TRUE(app.db->queryRow("SELECT work_id FROM acq_log WHERE id = ?", b).scan(work));
  // The variable still held 5 from the first entry, so an empty value shows that the scan read
  // NULL: a work id of 0 is stored as none.
  EXPECT_FALSE(work);
  // A failed insert gives 0 and the caller goes on.
  ASSERT_TRUE(app.db->exec("DROP TABLE acq_log"));
  EXPECT_EQ(server::acqLog(app, "grab", 0, true, base::Json::object()), 0);
}

TEST_F(Acquire, TheBlocklistKeepsBothKeysAndTheirOrigin) {
  server::block(app, "", "hash1", "Film.A", "nothing received in a week");
  EXPECT_EQ(blocked(), (std::map<std::string, std::string>{{"hash1", "Film.A|nothing received in a week"}}));
  // With neither a GUID nor a hash there is no key to store, so the count stays at one.
  server::block(app, "", "", "Film.B", "x");
  EXPECT_EQ(blocked().size(), 1u);
  server::block(app, "guid1", "hash1", "Film.A", "it is not better than the copy");
  EXPECT_EQ(server::blocklist(app), (std::map<std::string, std::string>{{"guid1", "brindel"}, {"hash1", "brindel"}}));
  // The same keys again overwrite title and reason instead of adding rows. The reason also decides
  // the origin: this one reads as "you", the earlier one as "brindel".
  server::block(app, "guid1", "hash1", "Film.A2", "excluded by the administrator");
  EXPECT_EQ(server::blocklist(app), (std::map<std::string, std::string>{{"guid1", "you"}, {"hash1", "you"}}));
  EXPECT_EQ(blocked()["guid1"], "Film.A2|excluded by the administrator");
}

TEST(OneEach, KeepsTheFirstPlaceAndTheMostSeeders) {
  auto item = [](std::string title, std::string hash, std::string guid, int seeders) {
    TorznabItem it;
    it.title = std::move(title);
    it.infoHash = std::move(hash);
    it.guid = std::move(guid);
    it.seeders = seeders;
    return it;
  };
  // Items are matched by info hash, or by GUID when the hash is empty. The h1 place goes from a
  // (3) to c (9) to f (50); the g2 place stays with b, since e has just as many seeders.
  auto got = server::oneEach({item("a", "h1", "g1", 3), item("b", "", "g2", 1), item("c", "h1", "g3", 9),
                              item("d", "h1", "g4", 9), item("e", "", "g2", 1), item("f", "", "h1", 50)});
  std::vector<std::string> titles;
  for (const auto& it : got) titles.push_back(it.title);
  // c replaces a in its place; d (equal seeders) and e do not; f's GUID happens to be h1.
  EXPECT_EQ(titles, (std::vector<std::string>{"f", "b"}));
  got = server::oneEach({item("a", "h1", "g1", 3), item("b", "", "g2", 1), item("c", "h1", "g3", 9)});
  titles.clear();
  for (const auto& it : got) titles.push_back(it.title);
  EXPECT_EQ(titles, (std::vector<std::string>{"c", "b"}));
}

TEST_F(Acquire, AskIndexersAsksByIDThenByTextAndNamesTheSilentOnes) {
  testsupport::FakeTorznab film;
  film.setCaps(testsupport::torznabCaps("", "q,tmdbid"));
  film.setItems({{.title = "The.Matrix.1999.1080p", .guid = "m1", .link = film.svc.base() + "/file/m1", .seeders = "5"}});
  FakeProwlarr prowlarr("PK");
  prowlarr.setItems(7, {{.title = "The.Matrix.1999.2160p", .guid = "p7", .link = prowlarr.svc.base() + "/f", .infohash = "aa"}});
  prowlarr.failSearch(8);
  const std::string caps = "{\"search\":true,\"movie\":[\"q\",\"tmdbid\"],\"movie_cats\":[2000]}";
  int64_t a = add("torznab", "Film", film.api(), caps);
  int64_t p = add("prowlarr", "Home", prowlarr.svc.base(), "{}",
                  "[{\"id\":7,\"name\":\"Seven\",\"caps\":" + caps + "},{\"id\":8,\"name\":\"Eight\",\"caps\":" + caps + "}]",
                  "PK");
  // Its id is expected below as a + 2, so it must stay the second row added after a. The names
  // include it, yet the fake behind its address records just the two film searches.
  add("rss", "Feed", film.api() + "?t=search", "{}");
  // A disabled indexer is not asked.
  int64_t off = add("torznab", "Off", "http://127.0.0.1:9/api", caps);
  ASSERT_TRUE(app.db->exec("UPDATE indexers SET enabled = 0 WHERE id = ?", off));

  // Two requests of one address, a second apart on the App's clock.
  std::atomic<bool> done = false;
  std::thread clockMover([&] {
    brindel::testsupport::eventually(
        [&] {
          if (done) return true;
          // Moving only while a timer is pending keeps the clock still until something really
          // waits on it.
          if (t.clock.pendingTimers() > 0) t.clock.advance(std::chrono::seconds(1));
          return false;
        },
        std::chrono::hours(1), std::chrono::milliseconds(2));
  });
  auto got = server::askIndexers(app, app.ctx, {{.kind = "movie", .tmdb = 603, .title = "The Matrix", .year = 1999}});
  // Set before the join, since the polling thread ends on it. No ASSERT may come between the
  // thread's start and the join: a std::thread destroyed while joinable ends the process.
  done = true;
  clockMover.join();

  auto sent = film.searches();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].param("t"), "movie");
  EXPECT_EQ(sent[0].param("tmdbid"), "603");
  EXPECT_FALSE(sent[0].param("q"));
  EXPECT_EQ(sent[1].param("t"), "movie");
  EXPECT_EQ(sent[1].param("q"), "The Matrix 1999");
  EXPECT_FALSE(sent[1].param("tmdbid"));
  // The same release from both searches of one endpoint is one item.
  std::vector<std::string> titles;
  for (const auto& it : got.items) titles.push_back(it.title);
  std::sort(titles.begin(), titles.end());
  EXPECT_EQ(titles, (std::vector<std::string>{"The.Matrix.1999.1080p", "The.Matrix.1999.2160p"}));
  EXPECT_EQ(got.names, (std::map<int64_t, std::string>{{a, "Film"}, {p, "Home"}, {a + 2, "Feed"}}));
  EXPECT_EQ(got.errors, (std::map<std::string, std::string>{{"Home \u00b7 Eight", "HTTP 500"}}));
  for (const auto& it : got.items)
    if (it.title.ends_with("2160p")) {
      // The item's via names the sub-indexer, while indexer holds the id of the prowlarr row it
      // belongs to.
      EXPECT_EQ(it.via, "Seven");
      EXPECT_EQ(it.indexer, p);
    }
}

// Under the indexer's label, its error names it no more.
TEST_F(Acquire, AnErrorAnswerIsItsDescriptionAndCodeUnderTheIndexersLabel) {
  testsupport::FakeTorznab bad;
  bad.failWith(100, "Invalid API Key");
  add("torznab", "Bad", bad.api(), "{\"search\":true}");
  auto got = server::askIndexers(app, app.ctx, {{.kind = "tv", .title = "Show", .season = 1}});
  EXPECT_TRUE(got.items.empty());
  EXPECT_EQ(got.errors, (std::map<std::string, std::string>{{"Bad", "Invalid API Key (100)"}}));
}

}  // namespace
