// The acquisition pass and its daily upkeep against a FakeTorznab on 127.0.0.1, with the real
// torrent side on loopback: when a pass ends early, the take count, the due searches, the
// routing of feed items by name, a season's lead and its routed episodes, the asks during a
// pass, a silent feed, a pass that crashes, the shutdown under a running pass, the 23-hour
// rule of the upkeep and the loops on the App's clock.
#include "server/acquire/pass.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "base/pcg.h"
#include "db/settings.h"
#include "db/zdoc.h"
#include "server/acquire/detail/state.h"
#include "server/acquire/seams.h"
#include "server/indexers/quality.h"
#include "server/library/hooks.h"
#include "support/eventually.h"
#include "support/tempapp.h"
#include "probe_kit.h"
#include "take_kit.h"

namespace brindel {
namespace {

using namespace std::chrono_literals;
using testsupport::TorznabEntry;

using testsupport::probe720;

// What the pass handed to the watch rules and how often it settled the grabs.
struct Seen {
  std::mutex mu;
  std::vector<std::vector<std::string>> feeds;  // the titles of each watchFeed call
  std::atomic<int> settled{0};
  std::atomic<int> rechecks{0};
  std::vector<uint64_t> draws;  // the first draw of each watchTaste call
  size_t feedCalls() {
    std::lock_guard lk(mu);
    return feeds.size();
  }
};

class Pass : public ::testing::Test {
 protected:
  void SetUp() override {
    kit.ready();
    kit.exec("UPDATE indexers SET caps = ?",
             R"({"search":true,"movie":["q"],"movie_cats":[2000],"tv":["q","season","ep"],"tv_cats":[5000]})");
    hook();
  }
  void TearDown() override { t.close(); }

  void hook() {
    auto& s = server::acqSeams(app());
    s.watchFeed = [this](const base::Context&, server::App&, const std::vector<server::TorznabItem>& items) {
      std::vector<std::string> titles;
      for (const auto& it : items) titles.push_back(it.title);
      std::lock_guard lk(seen.mu);
      seen.feeds.push_back(std::move(titles));
    };
    s.watchFeedRules = [this](server::App&) { return feedRule.load(); };
    s.watchRecheck = [this](server::App&) { ++seen.rechecks; };
    s.watchTaste = [this](const base::Context&, server::App&, base::Pcg& random) {
      std::lock_guard lk(seen.mu);
      seen.draws.push_back(random.next());
    };
    server::hooksOf(app()).seams.grabsSettled = [this](server::App&) {
      ++seen.settled;
      std::unique_lock lk(gateMu);
      gateCv.wait(lk, [&] { return !gateShut; });
    };
  }

  server::App& app() { return *t.app; }

  // Runs fn with the App's clock moving fast beside it: the indexer's requests are paced on
  // that clock, a second apart.
  template <class F>
  auto ticking(F&& fn) {
    return testsupport::withClockRunning(t.clock, std::forward<F>(fn));
  }
  server::PassSummary run() {
    return ticking([&] { return server::trackingRun(app()); });
  }

  int64_t film(const std::string& name, int tmdb, int year = 2001, bool wanted = true) {
    int64_t id = kit.exec("INSERT INTO works(kind, tmdb_id, original_title, original_lang, year, runtime, wanted, "
                          "created_at, updated_at) VALUES ('movie', ?, ?, 'en', ?, 110, ?, 0, 0)",
                          tmdb, name, year, wanted ? 1 : 0);
    EXPECT_TRUE(server::newCut(*app().db, id, "tmdb", true, ""));
    return id;
  }
  // An item whose .torrent the fake serves; each its own hash.
  TorznabEntry item(const std::string& title, const std::string& guid) {
    return {.title = title, .guid = guid, .link = kit.fake.svc.base() + "/file/" + guid, .size = "4000000000",
            .seeders = "20"};
  }
  // The API requests that were searches (a feed read asks no text and no id).
  size_t searches() {
    size_t n = 0;
    for (const auto& s : kit.fake.searches())
      if (s.param("q") || s.param("tmdbid")) ++n;
    return n;
  }
  size_t feedReads() {
    size_t n = 0;
    for (const auto& s : kit.fake.searches())
      if (s.param("t").value_or("") != "caps" && !s.param("q") && !s.param("tmdbid")) ++n;
    return n;
  }
  // The passes started by trackingSoon still running.
  size_t runs() {
    auto n = app().wg.names();
    return size_t(std::count(n.begin(), n.end(), "acquisitions' run"));
  }
  void shut(bool v) {
    std::lock_guard lk(gateMu);
    gateShut = v;
    gateCv.notify_all();
  }

  testing::TempApp t{"pass"};
  testsupport::TakeKit kit{*t.app, std::filesystem::path(t.dir) / "downloads"};
  Seen seen;
  std::atomic<bool> feedRule{false};
  std::mutex gateMu;
  std::condition_variable gateCv;
  bool gateShut = false;
};

TEST_F(Pass, WithAcquisitionsOffNothingRunsAndNoAskIsKept) {
  ASSERT_TRUE(db::setSetting(*app().db, "acquisitions", base::Json{{"on", false}, {"terms", 1}}));
  server::acqStart(app());
  film("Quiet Film", 11);
  auto s = run();
  EXPECT_FALSE(s.ran);
  server::acquireOf(app()).passLock.lock();
  server::trackingSoon(app());  // the task's pass returns before the lock
  EXPECT_TRUE(testsupport::eventually([&] { return runs() == 0; }));
  server::acquireOf(app()).passLock.unlock();
  EXPECT_FALSE(server::acquireOf(app()).passAgain.load());
  server::indexersUpkeep(app());
  EXPECT_EQ(seen.settled, 0);
  EXPECT_EQ(kit.fake.searches().size(), 0u);
  EXPECT_FALSE(db::settingJSON(*app().db, "daily_tracking"));
}

// Passes that end before their feeds are read, or read them only for the watch rules.
TEST_F(Pass, EarlyEnds) {
  struct Case {
    const char* name;
    bool enabled;      // the indexer enabled
    bool wanted;       // a wanted film
    bool rule;         // a watch rule of the feeds
    size_t feedReads;
    bool watched;      // watchFeed called
  } cases[] = {
      {"no enabled indexer", false, true, true, 0, false},
      {"nothing to look for", true, false, false, 0, false},
      {"only a watch rule of the feeds", true, false, true, 1, true},
  };
  int tmdb = 100;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kit.exec("DELETE FROM works");
    kit.exec("UPDATE indexers SET enabled = ?, rss_at = 5, rss_error = 'before'", c.enabled ? 1 : 0);
    kit.fake.svc.clearLog();
    if (c.wanted) film("Some Film", ++tmdb);
    feedRule = c.rule;
    seen.settled = 0;
    const size_t calls = seen.feedCalls();
    auto s = run();
    EXPECT_TRUE(s.ran);
    EXPECT_EQ(seen.settled, 1);
    EXPECT_EQ(feedReads(), c.feedReads);
    EXPECT_EQ(searches(), 0u);
    EXPECT_EQ(seen.feedCalls() - calls, c.watched ? 1u : 0u);
    if (c.feedReads == 0) {
      EXPECT_EQ(kit.text("SELECT rss_at || ' ' || rss_error FROM indexers"), "5 before");
    } else {
      EXPECT_GT(kit.integer("SELECT rss_at FROM indexers"), 5);
      EXPECT_EQ(kit.integer("SELECT rss_error IS NULL FROM indexers"), 1);
    }
  }
}

TEST_F(Pass, EightAutomaticGrabsStopKeepingSearchingAndTakingButNotTheFeed) {
  const int64_t wanted = film("Lantern Road", 201);
  const int64_t other = film("Elsewhere", 202, 2001, false);
  for (int i = 0; i < 8; ++i) kit.grab(other, std::nullopt, "[]", "downloading", "og" + std::to_string(i));
  kit.exec("UPDATE grabs SET auto = 1");
  kit.fake.setItems({item("Lantern.Road.2001.1080p.WEB-DL.x264-GRP", "lr1")});
  auto s = run();
  EXPECT_TRUE(s.fed);
  EXPECT_EQ(feedReads(), 1u);
  EXPECT_EQ(searches(), 0u);
  ASSERT_EQ(seen.feedCalls(), 1u);
  EXPECT_EQ(seen.feeds[0], std::vector<std::string>{"Lantern.Road.2001.1080p.WEB-DL.x264-GRP"});
  EXPECT_GT(kit.integer("SELECT rss_at FROM indexers"), 0);
  EXPECT_EQ(kit.integer("SELECT COUNT(*) FROM releases"), 0);
  EXPECT_EQ(kit.integer("SELECT COUNT(*) FROM acq_log WHERE kind = 'search'"), 0);
  EXPECT_EQ(kit.integer("SELECT COUNT(*) FROM tracking_searches"), 0);
  EXPECT_EQ(kit.integer("SELECT COUNT(*) FROM grabs WHERE work_id = ?", wanted), 0);

  // A grab the administrator took does not count: with seven automatic ones the feed's
  // release is taken, and the eighth take ends the pass's searches.
  kit.exec("UPDATE grabs SET auto = 0 WHERE id = (SELECT MIN(id) FROM grabs)");
  s = run();
  EXPECT_EQ(s.taken, 1);
  EXPECT_EQ(kit.text("SELECT title || ' ' || auto FROM grabs WHERE work_id = ?", wanted),
            "Lantern.Road.2001.1080p.WEB-DL.x264-GRP 1");
  EXPECT_EQ(searches(), 0u);
  EXPECT_EQ(s.searches, 0);
}

TEST_F(Pass, AtMostTenDueSearchesAndNoneBeforeItsTime) {
  std::vector<int64_t> films;
  for (int i = 0; i < 12; ++i) films.push_back(film("Numbered Film " + std::to_string(i), 300 + i));
  // The first film's next search lies ahead: it is passed over, its row unchanged.
  const int64_t later = base::unixSeconds(t.clock.now()) + 7 * 86400;
  kit.exec("INSERT INTO tracking_searches(work_id, season, episode, tries, last_at, next_at) VALUES (?, -1, -1, 2, 9, ?)",
           films[0], later);
  auto s = run();
  EXPECT_EQ(s.searches, 10);
  EXPECT_EQ(kit.text("SELECT tries || ' ' || last_at || ' ' || next_at FROM tracking_searches WHERE work_id = ?",
                     films[0]),
            "2 9 " + std::to_string(later));
  for (int i = 1; i <= 10; ++i)
    EXPECT_EQ(kit.integer("SELECT tries FROM tracking_searches WHERE work_id = ? AND season = -1 AND episode = -1",
                          films[i]),
              1)
        << i;
  EXPECT_EQ(kit.integer("SELECT COUNT(*) FROM tracking_searches WHERE work_id = ?", films[11]), 0);
  // Each search is journalled, kept even though nothing was found.
  EXPECT_EQ(kit.integer("SELECT COUNT(*) FROM acq_log WHERE kind = 'search'"), 10);
  // The next pass searches the one left, not the ten searched a moment ago.
  s = run();
  EXPECT_EQ(s.searches, 1);
  EXPECT_EQ(kit.integer("SELECT tries FROM tracking_searches WHERE work_id = ?", films[11]), 1);
}

TEST_F(Pass, AFeedItemGoesToEveryTitleThatBearsOneOfItsNames) {
  ASSERT_TRUE(db::setSetting(*app().db, "tracking", base::Json{{"upgrade_movies", true}}));
  const int64_t one = film("Twin Harbour", 401);
  const int64_t two = film("Twin Harbour", 402, 2001);
  const int64_t library = film("Twin Harbour", 403, 1985, false);
  kit.exec("UPDATE works SET playable = 1 WHERE id = ?", library);
  const int64_t stranger = film("Other Harbour", 404);
  kit.fake.setItems({item("Twin.Harbour.2001.1080p.WEB-DL.x264-GRP", "th1"),
                     item("Nobody.Wants.This.2001.1080p.WEB-DL.x264-GRP", "nb1")});
  // Searches find nothing: only the feed brings the items.
  kit.fake.svc.on("GET /api", [&](const testsupport::Seen& q) {
    if (q.param("t").value_or("") == "caps") return testsupport::xmlAnswer(testsupport::torznabCaps());
    if (q.param("q") || q.param("tmdbid")) return testsupport::xmlAnswer(testsupport::torznabRSS({}));
    return testsupport::xmlAnswer(testsupport::torznabRSS({item("Twin.Harbour.2001.1080p.WEB-DL.x264-GRP", "th1"),
                                                           item("Nobody.Wants.This.2001.1080p.WEB-DL.x264-GRP", "nb1")}));
  });
  auto s = run();
  EXPECT_EQ(s.items, 2u);
  EXPECT_EQ(s.toTitles, 1u);
  EXPECT_EQ(s.toUpgrades, 1u);
  for (int64_t w : {one, two})
    EXPECT_EQ(kit.integer("SELECT COUNT(*) FROM releases WHERE work_id = ? AND guid = 'th1'", w), 1) << w;
  EXPECT_EQ(kit.integer("SELECT COUNT(*) FROM releases WHERE work_id = ?", stranger), 0);
  EXPECT_EQ(kit.integer("SELECT COUNT(*) FROM releases WHERE guid = 'nb1'"), 0);
  // One of the two took it; the other found the release already downloading.
  EXPECT_EQ(kit.integer("SELECT COUNT(*) FROM grabs WHERE guid = 'th1'"), 1);
}

// A library film whose measured 720p copy is below its profile's 2160p: the feed's better
// release is kept as an upgrade and taken; a worse one is kept and passed over.
TEST_F(Pass, AFeedReleaseUpgradesALibraryFilm) {
  server::QualityProfile prof = server::defaultProfiles().front();
  prof.name = "4K";
  prof.enoughRes = 2160;
  prof.enoughHDR = false;
  prof.enoughSource.clear();
  prof.enoughLangs = "required";
  auto fourK = server::saveQualityProfile(app(), prof);
  ASSERT_TRUE(fourK) << fourK.error().message();
  ASSERT_TRUE(db::setSetting(*app().db, "tracking", base::Json{{"movie_profile", *fourK}, {"upgrade_movies", true}}));
  const int64_t id = film("Upgrade Harbour", 801, 2020, false);
  const int64_t cut = kit.integer("SELECT id FROM cuts WHERE title_id = ?", id);
  const std::string fp = "fp-upgrade";
  kit.exec("INSERT INTO source_files(fp, size, first_seen) VALUES (?, 1500000000, 0)", fp);
  kit.exec("INSERT INTO source_probes(fp, zprobe) VALUES (?, ?)", fp, db::Blob{db::zProbe(probe720())});
  const int64_t m = kit.exec("INSERT INTO media(fp, rel_path, width, height, duration, created_at, updated_at) "
                             "VALUES (?, 'films/Upgrade.Harbour.2020.720p.WEB-DL.x264-GRP.mkv', 1280, 720, 6000, 0, 0)",
                             fp);
  const int64_t version = kit.integer("SELECT id FROM versions WHERE cut_id = ? AND main = 1", cut);
  const int64_t slotWork = kit.integer("SELECT id FROM works WHERE cut_id = ? AND kind = 'episode'", cut);
  auto slot = server::ensureSlot(*app().db, version, slotWork);
  ASSERT_TRUE(slot.has_value());
  kit.exec("UPDATE slots SET copy = ? WHERE id = ?", m, *slot);
  kit.exec("UPDATE works SET playable = 1 WHERE id = ?", id);

  auto better = item("Upgrade.Harbour.2020.2160p.WEB-DL.x264-GRP", "up4k");
  better.extra = R"(<torznab:attr name="category" value="2000"/>)";
  better.size = "8000000000";
  auto worse = item("Upgrade.Harbour.2020.480p.WEB-DL.x264-GRP", "up480");
  worse.extra = better.extra;
  kit.fake.setItems({worse, better});
  auto s = run();
  EXPECT_EQ(s.toUpgrades, 2u);
  EXPECT_EQ(kit.integer("SELECT COUNT(*) FROM releases WHERE work_id = ? AND reason = 'upgrade'", id), 2);
  EXPECT_EQ(kit.text("SELECT title || ' ' || reason || ' ' || auto FROM grabs WHERE work_id = ?", id),
            "Upgrade.Harbour.2020.2160p.WEB-DL.x264-GRP upgrade 1");
}

TEST_F(Pass, ASeasonIsSearchedByItsLeadEvenWhileAnEpisodeDownloads) {
  const int64_t series = kit.series();
  kit.grab(series, 1, "[3]", "downloading", "busy-ep");
  auto s = run();
  EXPECT_GT(s.searches, 0);
  // Rows only for the targets searched on their own: season 1's lead stands for the season.
  EXPECT_EQ(kit.integer("SELECT COUNT(*) FROM tracking_searches WHERE work_id = ? AND season = 1 AND episode = -1",
                        series),
            1);
  EXPECT_EQ(kit.integer("SELECT COUNT(*) FROM tracking_searches WHERE work_id = ? AND season = 1 AND episode > 0",
                        series),
            0);
}

TEST_F(Pass, ThreeAsksDuringAPassGiveExactlyOneMore) {
  film("Asked Film", 501);
  shut(true);
  server::trackingSoon(app());
  ASSERT_TRUE(testsupport::eventually([&] { return seen.settled == 1; }));
  // The running pass is counted in the App's task group.
  EXPECT_EQ(runs(), 1u);
  for (int i = 0; i < 3; ++i) server::trackingSoon(app());
  EXPECT_TRUE(testsupport::eventually([&] { return runs() == 1; }));
  EXPECT_TRUE(server::acquireOf(app()).passAgain.load());
  ticking([&] {
    shut(false);
    EXPECT_TRUE(testsupport::eventually([&] { return seen.settled == 2 && runs() == 0; }));
  });
  EXPECT_EQ(seen.settled, 2);
  EXPECT_FALSE(server::acquireOf(app()).passAgain.load());
}

TEST_F(Pass, ASilentFeedEndsAtTheAnswerTimeAndTheNextPassRuns) {
  server::acquireOf(app()).answerLimit = std::chrono::milliseconds(300);
  feedRule = true;
  kit.fake.svc.delay("GET /api", 1h);
  for (int i = 0; i < 2; ++i) {
    auto s = run();
    EXPECT_TRUE(s.ran);
    EXPECT_EQ(s.items, 0u);
  }
  EXPECT_EQ(kit.text("SELECT rss_error FROM indexers"), "check_unreachable:Fake");
  EXPECT_EQ(kit.integer("SELECT rss_at IS NULL FROM indexers"), 1);
  EXPECT_EQ(seen.feedCalls(), 2u);
  // Its failure was journalled once, when it stopped answering.
  EXPECT_EQ(kit.integer("SELECT COUNT(*) FROM acq_log WHERE kind = 'indexer'"), 1);
}

// An indexer's answer is journalled on a real change only: one whose check failed while its
// feed parses is checked again by the pass, stays failing without a word while the check does,
// and answers again (once, then searched in the same pass) when the check reads; a feed that
// stops answering and comes back tells each change once, the indexer's name said once.
TEST_F(Pass, AnIndexerAnswersAgainOnlyWhenItReallyDoes) {
  film("Harrow Lane", 701);
  const auto entries = [&] {
    return db::queryCol<std::string>(*app().db, "SELECT data FROM acq_log WHERE kind = 'indexer' ORDER BY id");
  };
  kit.fake.setCaps("<caps><searching>");
  kit.exec("UPDATE indexers SET caps = '{}', error = 'check_failed:Fake:not a Torznab answer: no caps'");
  for (int i = 0; i < 2; ++i) run();
  EXPECT_TRUE(entries().empty());
  EXPECT_TRUE(kit.text("SELECT error FROM indexers").starts_with("check_failed:Fake:not a Torznab answer")) << kit.text("SELECT error FROM indexers");
  EXPECT_EQ(searches(), 0u);  // its capabilities unknown: nothing to search it by

  kit.fake.setCaps(testsupport::torznabCaps());
  kit.exec("DELETE FROM tracking_searches");
  kit.fake.svc.clearLog();
  run();
  EXPECT_EQ(entries(), std::vector<std::string>{R"({"indexer":"Fake"})"});
  EXPECT_EQ(kit.integer("SELECT error IS NULL AND rss_error IS NULL FROM indexers"), 1);
  EXPECT_GT(searches(), 0u);

  kit.fake.failWith(100, "Down for maintenance");
  for (int i = 0; i < 2; ++i) run();
  kit.fake.failWith(0, "");
  for (int i = 0; i < 2; ++i) run();
  EXPECT_EQ(entries(), (std::vector<std::string>{R"({"indexer":"Fake"})",
                                                 R"j({"indexer":"Fake","error":"Down for maintenance (100)"})j",
                                                 R"({"indexer":"Fake"})"}));
}

// An indexer that does not answer its feed holds the pass once, for the feed's read: the pass's
// searches do not ask it again (each would wait its whole time-out) while the other indexer is
// asked, and the search's errors say why it was not.
TEST_F(Pass, AnIndexerThatDoesNotAnswerIsNotWaitedForAgain) {
  server::acquireOf(app()).answerLimit = std::chrono::milliseconds(300);
  testsupport::FakeTorznab slow;
  slow.svc.delay("GET /api", 1h);
  kit.exec("INSERT INTO indexers(kind, name, url, api_key, caps, subs, created_at) VALUES ('torznab', 'Slow', ?, '', "
           "(SELECT caps FROM indexers WHERE id = ?), '[]', 1)",
           slow.api(), kit.indexer);
  for (int i = 0; i < 3; ++i) film("Harrow Lane " + std::to_string(i), 702 + i);
  auto s = run();
  EXPECT_EQ(s.searches, 3);
  EXPECT_EQ(searches(), 3u);
  EXPECT_EQ(slow.searches().size(), 1u);  // its feed alone
  EXPECT_EQ(kit.text("SELECT rss_error FROM indexers WHERE name = 'Slow'"), "check_unreachable:Slow");
  const auto search = db::queryCol<std::string>(*app().db, "SELECT data FROM acq_log WHERE kind = 'search'");
  ASSERT_EQ(search.size(), 3u);
  const auto data = base::parseJSON(search[0]);
  ASSERT_TRUE(data);
  ASSERT_TRUE((*data)["errors"].contains("Slow")) << search[0];
  EXPECT_TRUE((*data)["errors"]["Slow"].get<std::string>().starts_with("not asked: ")) << search[0];
  EXPECT_EQ((*data)["errors"]["Slow"].get<std::string>().find("Slow:"), std::string::npos) << search[0];
}

TEST_F(Pass, ACrashedPassStillHandsOverItsFeedAndLetsTheLockGo) {
  film("Crash Course", 601);
  kit.fake.setItems({item("Crash.Course.2001.1080p.WEB-DL.x264-GRP", "cc1")});
  server::acqSeams(app()).addTorrent = [](server::App&, const std::optional<std::string>&, std::string_view,
                                          const std::function<base::Result<void>(std::string_view)>&)
      -> base::Result<std::string> { throw std::runtime_error("engine gone"); };
  server::acquireOf(app()).passAgain = false;
  ticking([&] { EXPECT_THROW(server::trackingRun(app()), std::runtime_error); });
  ASSERT_EQ(seen.feedCalls(), 1u);
  EXPECT_EQ(seen.feeds[0].size(), 1u);
  ASSERT_TRUE(server::acquireOf(app()).passLock.try_lock());
  server::acquireOf(app()).passLock.unlock();
}

TEST_F(Pass, AShutdownEndsARunningPassWithinItsWait) {
  feedRule = true;
  kit.fake.svc.delay("GET /api", 1h);  // the indexers' own answer time, 45 s, stays
  server::trackingSoon(app());
  ASSERT_TRUE(kit.fake.svc.waitForRequests(1));
  app().cancel();
  EXPECT_TRUE(app().wg.waitFor(5s));
  EXPECT_EQ(seen.feedCalls(), 1u);
}

// The upkeep runs once 23 hours have passed since the time daily_tracking holds.
TEST_F(Pass, TheUpkeepKeepsItsDay) {
  struct Case {
    const char* name;
    std::optional<int64_t> ago;  // seconds before now
    bool runs;
  } cases[] = {
      {"never ran", std::nullopt, true},
      {"22 h 50 min ago", 23 * 3600 - 600, false},
      {"23 h ago", 23 * 3600, true},
      {"ahead of the clock", -3600, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int64_t now = base::unixSeconds(t.clock.now());
    kit.exec("DELETE FROM settings WHERE key = 'daily_tracking'");
    if (c.ago) { ASSERT_TRUE(db::setSetting(*app().db, "daily_tracking", now - *c.ago)); }
    kit.fake.svc.clearLog();
    seen.rechecks = 0;
    ticking([&] { server::indexersUpkeep(app()); });
    int64_t stored = 0;
    ASSERT_TRUE(db::getSetting(*app().db, "daily_tracking", stored));
    if (c.runs) {
      EXPECT_GE(stored, now);
      EXPECT_LT(stored, now + 600);
    } else {
      EXPECT_EQ(stored, now - *c.ago);
    }
    EXPECT_EQ(kit.fake.svc.count("GET /api") > 0, c.runs);
    EXPECT_EQ(seen.rechecks, c.runs ? 1 : 0);
  }
  {
    SCOPED_TRACE("acquisitions off");
    kit.exec("DELETE FROM settings WHERE key = 'daily_tracking'");
    ASSERT_TRUE(db::setSetting(*app().db, "acquisitions", base::Json{{"on", false}, {"terms", 1}}));
    server::acqStart(app());
    server::indexersUpkeep(app());
    EXPECT_FALSE(db::settingJSON(*app().db, "daily_tracking"));
  }
}

TEST_F(Pass, TheRulesByTasteDrawFromTheClocksSeed) {
  kit.exec("UPDATE indexers SET enabled = 0");  // no check: the clock stands still
  server::indexersUpkeep(app());
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.clock.now().time_since_epoch()).count();
  base::Pcg expected(static_cast<uint64_t>(ns), 0);
  std::lock_guard lk(seen.mu);
  EXPECT_EQ(seen.draws, std::vector<uint64_t>{expected.next()});
}

TEST_F(Pass, TheUpkeepPrunesStaleReleasesAndTheJournal) {
  const int64_t f = film("Old Release", 701);
  const int64_t now = base::unixSeconds(t.clock.now());
  kit.exec("INSERT INTO releases(work_id, reason, guid, title, rank, found_at, seen_at) VALUES (?, 'new', 'old', 'Old', "
           "'[1]', 0, ?)",
           f, now - 31 * 86400);
  kit.exec("INSERT INTO acq_log(at, kind, work_id, auto, data) VALUES (?, 'indexer', NULL, 1, '{}')", now - 91 * 86400);
  server::indexersUpkeep(app());
  EXPECT_EQ(kit.integer("SELECT COUNT(*) FROM releases"), 0);
  EXPECT_EQ(kit.integer("SELECT COUNT(*) FROM acq_log WHERE at < ?", now - 90 * 86400), 0);
}

// The start step on an App of its own: the profiles, one settling, the two loops on the App's
// clock; a restart within 23 hours of the upkeep leaves it for later.
TEST(PassStart, TheLoopsFollowTheAppsClock) {
  testing::TempApp t{"pass-start"};
  ASSERT_TRUE(db::setSetting(*t.app->db, "acquisitions", base::Json{{"on", true}, {"terms", 1}}));
  std::atomic<int> settled{0};
  auto begin = [&] {
    server::acqStart(*t.app);
    server::hooksOf(*t.app).seams.grabsSettled = [&](server::App&) { ++settled; };
    settled = 0;
    server::trackingStart(*t.app);
  };
  begin();
  EXPECT_GT(t.count("SELECT COUNT(*) FROM quality_profiles"), 0);
  EXPECT_TRUE(testsupport::eventually([&] { return settled == 1; }));
  t.clock.advance(15min);  // the first pass
  EXPECT_TRUE(testsupport::eventually([&] { return settled == 2; }));
  EXPECT_FALSE(db::settingJSON(*t.app->db, "daily_tracking"));
  t.clock.advance(45min);  // the first upkeep, and the fourth pass
  EXPECT_TRUE(testsupport::eventually([&] { return db::settingJSON(*t.app->db, "daily_tracking").has_value(); }));
  int64_t first = 0;
  ASSERT_TRUE(db::getSetting(*t.app->db, "daily_tracking", first));
  EXPECT_EQ(first, base::unixSeconds(t.clock.now()));

  t.close();
  t.open();
  begin();
  t.clock.advance(22h);
  EXPECT_TRUE(testsupport::eventually([&] { return settled >= 2; }));
  t.app->wg.waitFor(0s);
  int64_t after = 0;
  ASSERT_TRUE(db::getSetting(*t.app->db, "daily_tracking", after));
  EXPECT_EQ(after, first);
  t.clock.advance(1h);
  EXPECT_TRUE(testsupport::eventually([&] {
    int64_t v = 0;
    return db::getSetting(*t.app->db, "daily_tracking", v) && v != first;
  }));
}

}  // namespace
}  // namespace brindel
