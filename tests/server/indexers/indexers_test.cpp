/*
 * Exercises indexers from their addresses, with secrets masked and restored, to rows loaded from
 * the database and checks and releases fetched from fake servers. The first tests need no app; the
 * later ones share a fixture, insert rows by SQL, load them as Indexer values and pass those to
 * the server functions. A check updates the Indexer it is given as well as its row, and writes to
 * acq_log when the error state changes, so tests compare all three. checkIndexer returns an error
 * or nothing, hence ASSERT_FALSE around it means the check passed. The test clock is moved by hand
 * before a repeated check or search.
 */
#include "server/indexers/indexers.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "base/jsonvalue.h"
#include "console/console.h"
#include "db/db.h"
#include "db/read.h"
#include "journal/journal.h"
#include "server/indexers/seams.h"
#include "support/faketorznab.h"
#include "support/tempapp.h"

namespace {

using namespace brindel;
using server::Indexer;
using testsupport::FakeProwlarr;
using testsupport::TorznabEntry;

// ---- masking ----

TEST(IndexerAddresses, SecretsAreMaskedAndRestoredOnlyForTheirOwnServer) {
  // Four bullets, spelled out so that the expected strings do not lean on the code under test.
  const std::string mask = "\u2022\u2022\u2022\u2022";
  struct Shown {
    std::string address, shown;
  };
  // Parameter names match whatever their case and keep the case they came in. They match whole:
  // "key" is masked while "keep" beside it is not, and a bare "x" without a value passes through.
  for (const auto& c : std::vector<Shown>{
           {"https://t.example/api?apikey=SECRET&cat=2000", "https://t.example/api?apikey=" + mask + "&cat=2000"},
           {"https://t.example/api?APIKEY=SECRET&x", "https://t.example/api?APIKEY=" + mask + "&x"},
           {"https://t.example/rss?passkey=P&token=T&api_key=A&key=K&keep=1",
            "https://t.example/rss?passkey=" + mask + "&token=" + mask + "&api_key=" + mask + "&key=" + mask + "&keep=1"},
           {"https://t.example/api", "https://t.example/api"},
       })
    EXPECT_EQ(server::shownURL(c.address), c.shown) << c.address;

  const std::string stored = "https://t.example/api?apikey=SECRET&cat=2000";
  // The shown address saved unchanged restores the key.
  auto same = server::givenURL(server::shownURL(stored), stored);
  ASSERT_TRUE(same);
  EXPECT_EQ(*same, stored);
  // Edited beside the mask: the key restored, the edit kept.
  auto edited = server::givenURL("https://T.example/api?apikey=" + mask + "&cat=5000", stored);
  // The host is compared without regard to case, so T.example still counts as the stored
  // t.example, and the result keeps the spelling that was typed.
  ASSERT_TRUE(edited);
  EXPECT_EQ(*edited, "https://T.example/api?apikey=SECRET&cat=5000");
  // A masked key is never sent to another server.
  auto moved = server::givenURL("https://evil.example/api?apikey=" + mask, stored);
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().message(), "this address leads to another server: type its key again");
  // A key typed anew is taken as typed, whatever the host.
  auto typed = server::givenURL("https://other.example/api?apikey=NEW", stored);
  ASSERT_TRUE(typed);
  EXPECT_EQ(*typed, "https://other.example/api?apikey=NEW");
  // A masked parameter the stored address lacks is restored empty.
  auto missing = server::givenURL("https://t.example/api?apikey=" + mask + "&passkey=" + mask, stored);
  // The stored address has an apikey but no passkey, so the first mask becomes SECRET and the
  // second an empty value; the bullets themselves must never be saved as a key.
  ASSERT_TRUE(missing);
  EXPECT_EQ(*missing, "https://t.example/api?apikey=SECRET&passkey=");
}

TEST(IndexerRecords, TheirJSONCarriesNoKeyAndEndpointsFollowTheKind) {
  Indexer p;
  p.id = 4;
  p.kind = "prowlarr";
  p.name = "Home";
  p.url = "http://prowlarr:9696//";
  p.key = "K";
  p.hasKey = true;
  p.subs = {{.id = 12, .name = "One", .lang = "fr"}, {.id = 13, .name = "Two"}};
  auto eps = server::endpoints(p);
  ASSERT_EQ(eps.size(), 2u);
  // The sub's id, 12, goes into the path only. The endpoint's id and name stay those of the parent
  // indexer, while via and lang come from the sub.
  EXPECT_EQ(eps[0].url, "http://prowlarr:9696/12/api");
  EXPECT_EQ(eps[0].id, 4);
  EXPECT_EQ(eps[0].name, "Home");
  EXPECT_EQ(eps[0].via, "One");
  EXPECT_EQ(eps[0].lang, "fr");
  EXPECT_EQ(eps[0].key, "K");
  EXPECT_EQ(eps[1].url, "http://prowlarr:9696/13/api");
  // The subs are still set here and below: the kind alone decides, so an rss indexer has no
  // endpoint and a torznab one has exactly one.
  p.kind = "rss";
  EXPECT_TRUE(server::endpoints(p).empty());
  p.kind = "torznab";
  ASSERT_EQ(server::endpoints(p).size(), 1u);
  p.url = "https://t.example/api?apikey=SECRET";
  const std::string json = base::dumpJSON(base::Json(p));
  EXPECT_EQ(json.find("SECRET"), std::string::npos) << json;
  // The quotes are part of the search, so that a K inside some other word cannot match; has_key is
  // how a reader of the JSON learns that a key is set.
  EXPECT_EQ(json.find("\"K\""), std::string::npos) << json;
  EXPECT_NE(json.find("\"has_key\":true"), std::string::npos) << json;
  EXPECT_EQ(json.find("via"), std::string::npos) << json;
}

// ---- the rows, checks and latest releases ----

// The console's lines while it lives, passed on to the journal.
class ConsoleLines {
 public:
  // The sink is global to the console, so two of these must not live at once. The lambda keeps its
  // own share of the journal but only a bare pointer to this object.
  explicit ConsoleLines(std::shared_ptr<journal::Journal> j) {
    console::setSink([this, j](const console::Record& r) {
      {
        // The inner block frees the lock before the journal is called, so j->add never runs while
        // mu_ is held.
        std::lock_guard lk(mu_);
        text_ += r.msg + "\n";
        for (const auto& m : r.more) text_ += m + "\n";
      }
      if (j) j->add(r);
    });
  }
  // Needed before the members die: a line printed later would otherwise reach text_ and mu_
  // through a dangling this.
  ~ConsoleLines() { console::setSink(nullptr); }
  std::string text() const {
    std::lock_guard lk(mu_);
    return text_;
  }

 private:
  mutable std::mutex mu_;
  std::string text_;
};

// Fixture of the tests below; a new one is built for each test, so rows and journal entries start
// afresh. app refers into t and must stay declared after it.
class Indexers : public ::testing::Test {
 protected:
  brindel::testing::TempApp t{"indexers"};
  server::App& app = *t.app;

  // Writes the row directly, without any check, leaving caps, enabled and error to the column
  // defaults. A failed insert is recorded as a test failure and gives 0.
  int64_t add(const std::string& kind, const std::string& name, const std::string& url, const std::string& key = "",
              const std::string& subs = "[]") {
    auto r = app.db->exec("INSERT INTO indexers(kind, name, url, api_key, subs, created_at) VALUES (?, ?, ?, ?, ?, 1)",
                          kind, name, url, key, subs);
    EXPECT_TRUE(r);
    return r ? r->lastInsertId : 0;
  }
  // Reads disabled rows too. The result is a copy: a later check of another copy shows only after
  // loading again.
  Indexer load(int64_t id) {
    for (auto& ix : server::loadIndexers(app, false))
      if (ix.id == id) return ix;
    ADD_FAILURE() << "no indexer " << id;
    return {};
  }
  void tick() { t.clock.advance(std::chrono::seconds(2)); }
  // Counts journal entries about indexers, which is how the tests tell a change of state from a
  // repeated one.
  int64_t journalled() { return t.count("SELECT COUNT(*) FROM acq_log WHERE kind = 'indexer'"); }
};

TEST_F(Indexers, LoadReadsTheRowsAndForgivesBadJSON) {
  int64_t a = add("torznab", "A", "http://a/api", "KEY");
  int64_t b = add("rss", "B", "http://b/rss");
  // 'nope' is not JSON: the row must still load with its other columns intact and only its caps
  // falling back to the defaults.
  ASSERT_TRUE(app.db->exec("UPDATE indexers SET caps = 'nope', enabled = 0, rss_error = 'check_failed:B:x', lang = 'de' WHERE id = ?", b));
  ASSERT_TRUE(app.db->exec("UPDATE indexers SET caps = '{\"search\":true,\"tv\":[\"q\"],\"limit\":50}', checked_at = 9 WHERE id = ?", a));
  auto all = server::loadIndexers(app, false);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].id, a);
  EXPECT_TRUE(all[0].hasKey);
  EXPECT_TRUE(all[0].caps.search);
  EXPECT_EQ(all[0].caps.tv, (std::vector<std::string>{"q"}));
  EXPECT_EQ(all[0].caps.limit, 50);
  EXPECT_EQ(all[0].checkedAt, 9);
  EXPECT_EQ(all[1].caps, server::IndexerCaps{});
  EXPECT_EQ(all[1].error, "check_failed:B:x");
  EXPECT_EQ(all[1].lang, "de");
  EXPECT_FALSE(all[1].enabled);
  // With true only enabled rows come back, and B was disabled above.
  EXPECT_EQ(server::loadIndexers(app, true).size(), 1u);
}

TEST_F(Indexers, AProwlarrCheckKeepsItsUsableTorrentIndexers) {
  FakeProwlarr prowlarr("PKEY");
  prowlarr.setList(base::Json::array({FakeProwlarr::entry(1, "Off", false), FakeProwlarr::entry(2, "Usenet", true, "usenet"),
                                      FakeProwlarr::entry(3, "Broken"), FakeProwlarr::entry(4, "Good", true, "torrent", "fr-FR")}));
  // Each of the first three entries drops out for its own reason: 1 is disabled, 2 is usenet, 3
  // does not answer for its caps. Only 4 remains.
  prowlarr.failCaps(3);
  int64_t id = add("prowlarr", "Home", prowlarr.svc.base() + "///", "PKEY");
  std::vector<int64_t> rejudged;
  // Replaced before the first check, so that every call is recorded with the id of the indexer
  // judged.
  server::indexerSeams(app).rejudge = [&](server::App&, int64_t ix) { rejudged.push_back(ix); };
  Indexer ix = load(id);
  ASSERT_FALSE(server::checkIndexer(app, app.ctx, ix));
  ASSERT_EQ(ix.subs.size(), 1u);
  EXPECT_EQ(ix.subs[0].id, 4);
  EXPECT_EQ(ix.subs[0].name, "Good");
  // Only the language part of fr-FR is kept.
  EXPECT_EQ(ix.subs[0].lang, "fr");
  EXPECT_TRUE(ix.subs[0].caps.search);
  // The key travels in a header to list the indexers, but as the apikey parameter to each one's
  // own endpoint.
  EXPECT_EQ(prowlarr.svc.last("GET /api/v1/indexer")->header("X-Api-Key"), "PKEY");
  EXPECT_EQ(prowlarr.svc.last("GET /{id}/api")->param("apikey"), "PKEY");
  EXPECT_EQ(rejudged, (std::vector<int64_t>{id}));
  EXPECT_EQ(load(id).subs, ix.subs);
  // The same indexers with the same languages judge nothing again; a language changed does.
  tick();
  ASSERT_FALSE(server::checkIndexer(app, app.ctx, ix));
  EXPECT_EQ(rejudged.size(), 1u);
  prowlarr.setList(base::Json::array({FakeProwlarr::entry(4, "Good", true, "torrent", "de-DE")}));
  tick();
  ASSERT_FALSE(server::checkIndexer(app, app.ctx, ix));
  EXPECT_EQ(rejudged.size(), 2u);
  // Nothing usable: the check fails and the stored indexers stay as they were.
  prowlarr.setList(base::Json::array({FakeProwlarr::entry(1, "Off", false), FakeProwlarr::entry(3, "Broken")}));
  tick();
  auto failed = server::checkIndexer(app, app.ctx, ix);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->message(), "Home: no torrent indexer enabled in Prowlarr");
  EXPECT_EQ(load(id).subs.size(), 1u);
  EXPECT_TRUE(load(id).error.starts_with("check_failed:Home:")) << load(id).error;
}

TEST_F(Indexers, ProwlarrRefusalsAreToldApart) {
  FakeProwlarr prowlarr("RIGHT");
  Indexer ix;
  ix.kind = "prowlarr";
  ix.name = "Home";
  ix.url = prowlarr.svc.base();
  ix.key = "WRONG";
  auto refused = server::prowlarrIndexers(app, app.ctx, ix);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Home: its API key is refused");
  ix.key = "";
  ASSERT_FALSE(server::prowlarrIndexers(app, app.ctx, ix));
  auto sent = prowlarr.svc.last("GET /api/v1/indexer");
  ASSERT_TRUE(sent);
  EXPECT_TRUE(sent->headers.has("X-Api-Key"));  // sent even when empty
  ix.key = "RIGHT";
  // Answers are used in order: the first call below gets the 404, the second a 200 whose body is
  // not a JSON list.
  prowlarr.svc.script("GET /api/v1/indexer", {404, testsupport::Answer::text(200, "<html/>")});
  auto other = server::prowlarrIndexers(app, app.ctx, ix);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message(), "Home: HTTP 404 (a Prowlarr's address: http://host:9696)");
  auto notList = server::prowlarrIndexers(app, app.ctx, ix);
  ASSERT_FALSE(notList);
  EXPECT_TRUE(notList.error().message().starts_with("Home: not Prowlarr's answer (")) << notList.error().message();
  ix.url = "ftp://x";
  auto bad = server::prowlarrIndexers(app, app.ctx, ix);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "a Prowlarr's address starts with http:// or https://");
}

TEST_F(Indexers, LatestOfJoinsTheEndpointsAndFailsOnlyWhenNothingCame) {
  FakeProwlarr prowlarr("K");
  prowlarr.setItems(2, {{.title = "Film.2020", .guid = "g2", .link = prowlarr.svc.base() + "/f"}});
  // One is failing while Two has an item, so the call succeeds with what came and the failure of
  // One is not returned.
  prowlarr.failSearch(1);
  Indexer ix;
  ix.id = 3;
  ix.kind = "prowlarr";
  ix.name = "Home";
  ix.url = prowlarr.svc.base();
  ix.key = "K";
  ix.subs = {{.id = 1, .name = "One"}, {.id = 2, .name = "Two", .lang = "it"}};
  auto got = server::latestOf(app, app.ctx, ix);
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].via, "Two");
  EXPECT_EQ((*got)[0].lang, "it");
  EXPECT_EQ((*got)[0].indexer, 3);
  prowlarr.failSearch(2);
  tick();
  auto none = server::latestOf(app, app.ctx, ix);
  ASSERT_FALSE(none);
  // The failure set for 1 still stands, so both endpoints fail and give a line each, under the
  // parent's name.
  EXPECT_EQ(none.error().message(), "Home: HTTP 500\nHome: HTTP 500");
  ix.subs.clear();
  // No subs means no endpoints, hence nothing that could fail: an empty list, not an error.
  auto empty = server::latestOf(app, app.ctx, ix);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST_F(Indexers, ChecksStoreTheirOutcomeAndJournalEachChangeOnce) {
  testsupport::FakeTorznab fake;
  int64_t id = add("torznab", "Fake", fake.api(), "K");
  Indexer ix = load(id);
  // Answering.
  ASSERT_FALSE(server::checkIndexer(app, app.ctx, ix));
  // The row had no error before, so a first success changes nothing worth an entry.
  EXPECT_EQ(journalled(), 0);
  EXPECT_TRUE(ix.caps.search);
  EXPECT_EQ(t.count("SELECT COUNT(*) FROM indexers WHERE error IS NULL AND checked_at IS NOT NULL AND caps LIKE '%tv_cats%'"), 1);
  // Failing twice: one entry, the caps kept.
  fake.failWith(100, "Invalid API Key");
  for (int i = 0; i < 2; ++i) {
    tick();
    auto failed = server::checkIndexer(app, app.ctx, ix);
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->message(), "Fake: Invalid API Key (100)");
  }
  EXPECT_EQ(journalled(), 1);
  // The row keeps a short key with the name; the server's own words go to the journal entry.
  EXPECT_EQ(ix.error, "check_refused:Fake");
  std::string data;
  ASSERT_TRUE(app.db->queryRow("SELECT data FROM acq_log WHERE kind = 'indexer'").scan(data));
  EXPECT_EQ(data, "{\"indexer\":\"Fake\",\"error\":\"Invalid API Key (100)\"}");
  EXPECT_EQ(load(id).error, "check_refused:Fake");
  EXPECT_TRUE(load(id).caps.search);
  // Answering again: one entry without error, error NULL.
  fake.failWith(0, "");
  tick();
  ASSERT_FALSE(server::checkIndexer(app, app.ctx, ix));
  EXPECT_EQ(journalled(), 2);
  ASSERT_TRUE(app.db->queryRow("SELECT data FROM acq_log WHERE kind = 'indexer' ORDER BY id DESC").scan(data));
  EXPECT_EQ(data, "{\"indexer\":\"Fake\"}");
  EXPECT_EQ(t.count("SELECT COUNT(*) FROM indexers WHERE error IS NULL"), 1);
  // A feed's check counts its items and keeps nothing else.
  std::vector<TorznabEntry> fifty;
  for (int i = 0; i < 50; ++i) fifty.push_back({.title = "R" + std::to_string(i), .link = fake.svc.base() + "/f"});
  fake.setItems(fifty);
  int64_t feed = add("rss", "Feed", fake.api() + "?t=search");
  Indexer f = load(feed);
  tick();
  ASSERT_FALSE(server::checkIndexer(app, app.ctx, f));
  std::string caps;
  ASSERT_TRUE(app.db->queryRow("SELECT caps FROM indexers WHERE id = ?", feed).scan(caps));
  EXPECT_EQ(caps, "{\"search\":false,\"items\":50}");
}

// A failing indexer's error as its row and the journal keep it: its name once (the check's key
// names it, the journal's line too), a web page said to be one, and an address that does not
// answer shown with its path, only its key masked.
TEST_F(Indexers, AFailureReadsWellWhereverItIsShown) {
  testsupport::FakeService svc;
  svc.on("GET /e500/api", testsupport::Answer::text(500, "oops"));
  svc.on("GET /html/api", testsupport::Answer{200, {}, "\n<!DOCTYPE html><html><body>Sign in</body></html>", "text/html"});
  svc.on("GET /hang/api", testsupport::Answer::text(200, "late"));
  svc.delay("GET /hang/api", std::chrono::hours(1));
  struct {
    std::string name, path;
    // A status or a web page puts its detail in the key after the name; an unreachable address
    // does not, and appears only in the journal.
    std::string key;    // the row's error
    std::string error;  // the journal's, a part of it for an address in it
  } cases[] = {
      {"Bad e500", "/e500/api", "check_failed:Bad e500:HTTP 500", "HTTP 500"},
      {"Bad html", "/html/api", "check_failed:Bad html:not a Torznab answer: the address answers a web page",
       "not a Torznab answer: the address answers a web page"},
      {"Bad hang", "/hang/api", "check_unreachable:Bad hang", svc.base() + "/hang/api"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int64_t id = add("torznab", c.name, svc.base() + c.path + "?cat=2000", "S3CRETKEY");
    Indexer ix = load(id);
    // Ends the wait for the hanging path, whose answer is held back for an hour.
    auto [ctx, cancel] = base::withTimeout(app.ctx, std::chrono::milliseconds(300));
    ASSERT_TRUE(server::checkIndexer(app, ctx, ix));
    cancel();
    EXPECT_EQ(load(id).error, c.key);
    std::string data;
    ASSERT_TRUE(app.db->queryRow("SELECT data FROM acq_log WHERE kind = 'indexer' ORDER BY id DESC").scan(data));
    const auto entry = base::parseJSON(data);
    ASSERT_TRUE(entry);
    const std::string error = (*entry)["error"].get<std::string>();
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
    EXPECT_FALSE(error.starts_with(c.name)) << error;
    EXPECT_EQ(error.find(server::kMask), std::string::npos) << error;
    EXPECT_EQ(error.find("S3CRETKEY"), std::string::npos) << error;
  }
}

TEST_F(Indexers, NoKeyReachesAMessageTheJournalOrTheRow) {
  // Two secrets by two routes: key in its own column, pass inside the address.
  const std::string key = "S3CR3TKEY", pass = "PA55KEY";
  int64_t torznab = add("torznab", "Gone", "http://127.0.0.1:9/api?passkey=" + pass, key);
  int64_t prowlarr = add("prowlarr", "GoneP", "http://127.0.0.1:9/?token=" + pass, key);
  {
    // Passes lines on to the journal so that they reach the log files searched at the end. The
    // block ends, and the sink with it, before the app is closed.
    ConsoleLines lines(app.journal);
    for (int64_t id : {torznab, prowlarr}) {
      Indexer ix = load(id);
      auto failed = server::checkIndexer(app, app.ctx, ix);
      ASSERT_TRUE(failed);
      console::warnf("check: {}", failed->message());
      EXPECT_EQ(failed->message().find(key), std::string::npos) << failed->message();
      EXPECT_EQ(failed->message().find(pass), std::string::npos) << failed->message();
    }
    Indexer ix = load(torznab);
    // Set by hand, since no check of this row has passed to fill it.
    ix.caps.search = true;
    tick();
    auto searched = server::indexerSearch(app, app.ctx, ix, {.kind = "movie", .title = "F"});
    ASSERT_FALSE(searched);
    console::warnf("search: {}", searched.error().message());
    std::string all = lines.text();
    // The colon follows the path directly: the whole query is left out of the message.
    EXPECT_NE(all.find("check: Gone: http://127.0.0.1:9/api: "), std::string::npos) << all;
    EXPECT_EQ(all.find(key), std::string::npos) << all;
    EXPECT_EQ(all.find(pass), std::string::npos) << all;
  }
  // COALESCE matters, because a NULL error would turn the whole joined text NULL and hide caps and
  // subs from the search.
  for (auto& [what, text] : db::queryMap<std::string, std::string>(
           *app.db, "SELECT 'indexers ' || id, COALESCE(error, '') || caps || subs FROM indexers UNION ALL "
                    "SELECT 'acq_log ' || id, data FROM acq_log")) {
    EXPECT_EQ(text.find(key), std::string::npos) << what << ": " << text;
    EXPECT_EQ(text.find(pass), std::string::npos) << what << ": " << text;
  }
  // One entry for each failed check; the failed search adds none.
  EXPECT_EQ(journalled(), 2);
  const auto logs = t.dir / "logs";
  // Closed before the files are read, so that anything written on the way down is searched too.
  t.close();
  int files = 0;
  for (const auto& f : std::filesystem::recursive_directory_iterator(logs)) {
    if (!f.is_regular_file()) continue;
    ++files;
    std::ifstream in(f.path(), std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    EXPECT_EQ(bytes.str().find(key), std::string::npos) << f.path();
    EXPECT_EQ(bytes.str().find(pass), std::string::npos) << f.path();
  }
  // Without a file the loop above would pass having looked at nothing.
  EXPECT_GT(files, 0);
}

}  // namespace
