// Taking a release through the real torrent side (the engine on loopback) from a FakeTorznab
// serving a .torrent of transmission-create: a torrent and its grab both or neither, the
// refusals, the episodes a season release records, the fetch's own deadline, two automatic
// takes at once; the best release taken for a target; the busy set and the missing episodes.
#include <gtest/gtest.h>

#include <thread>

#include "http/api.h"
#include "server/acquire/detail/state.h"
#include "server/acquire/detail/files.h"
#include "server/acquire/detail/take.h"
#include "support/tempapp.h"
#include "take_kit.h"
#include "torrent_kit.h"

namespace brindel {
namespace {

using server::Wanted;

// An error that carries an HTTP answer gives its status and message; any other gives status 0 with
// its own message, so a comparison against a 409 still fails with a readable text.
std::pair<int, std::string> refusal(const base::Error& e) {
  auto api = http::asApiError(e);
  return api ? std::pair{api->status, api->msg} : std::pair{0, e.message()};
}

class Take : public ::testing::Test {
 protected:
  // ready() asserts, and a fatal failure during SetUp keeps the test's body from running on a
  // half-made kit.
  void SetUp() override { kit.ready(); }
  // The app is closed while the kit is still there. Left to the destructors, the kit with its fake
  // indexer would go first, being declared last.
  void TearDown() override { t.close(); }

  // The indexer's turns follow the App's fake clock: each fetch gets one.
  void tick() { t.clock.advance(std::chrono::seconds(2)); }
  // Calls grabRelease as an administrator's pick unless automatic is set. The clock moves first,
  // so a fetch does not wait for the indexer's pace.
  base::Result<int64_t> take(const Wanted& w, const server::Candidate& c, bool automatic = false,
                             const std::string& reason = "new") {
    tick();
    return server::grabRelease(app.ctx, app, reason, automatic, w, c);
  }
  // Season and episode 0 mean the title itself, and episode 0 with a season means the whole
  // season. A title that is not found fails the test and gives an empty Wanted.
  Wanted wanted(int64_t work, int season, int episode) {
    auto w = server::wantedOf(app, work, season, episode);
    EXPECT_TRUE(w.has_value());
    return w ? *w : Wanted{};
  }
  int64_t torrents() { return kit.integer("SELECT COUNT(*) FROM torrents"); }
  int64_t grabs() { return kit.integer("SELECT COUNT(*) FROM grabs"); }

  // The order matters: app refers into t, and kit uses both.
  testing::TempApp t{"take"};
  server::App& app = *t.app;
  testsupport::TakeKit kit{app, std::filesystem::path(t.dir) / "downloads"};
};

TEST_F(Take, AFilmLeavesATorrentAndItsGrabLinkedLoggedAndJournalled) {
  const int64_t film = kit.film();
  // The kept release has the same guid as the candidate, g1, which is how the take can find it and
  // write its grab into it.
  const int64_t rel = kit.kept(film, -1, -1, "The.Matrix.1999.1080p.BluRay.x264-GRP", "g1");
  // A disabled indexer's release is still taken.
  kit.exec("UPDATE indexers SET enabled = 0");
  auto id = take(wanted(film, 0, 0), kit.candidate("The.Matrix.1999.1080p.BluRay.x264-GRP", "g1", "aa"));
  ASSERT_TRUE(id) << id.error().message();
  // A film's grab has no season and an empty episode list, and auto is 0 for an administrator's
  // pick.
  EXPECT_EQ(kit.text("SELECT state || ' ' || COALESCE(season, 'NULL') || ' ' || episodes || ' ' || auto || ' ' || "
                     "numbering || ' ' || indexer_id FROM grabs WHERE id = ?",
                     *id),
            "downloading NULL [] 0 aired " + std::to_string(kit.indexer));
  // The join gives a state only if the grab's torrent_id leads to a torrent that exists.
  EXPECT_FALSE(kit.text("SELECT t.state FROM torrents t JOIN grabs g ON g.torrent_id = t.id WHERE g.id = ?", *id)
                   .empty());
  EXPECT_EQ(kit.integer("SELECT grab_id FROM releases WHERE id = ?", rel), *id);
  // The whole line is compared, so a key added to the journal changes this test. The size is the
  // 1000 the kit's candidates carry.
  EXPECT_EQ(kit.text("SELECT data FROM acq_log WHERE kind = 'grab'"),
            R"({"title":"The Matrix","release":"The.Matrix.1999.1080p.BluRay.x264-GRP","reason":"new","size":1000,"indexer":"Fake"})");
}

// One grab is under way with g1 and h1, another is done with g9 and h9. Either the guid or the
// hash is enough to recognise a release, so each pair of cases matches on one and differs on the
// other. The grab's state decides which of the two messages comes back.
TEST_F(Take, RefusalsWriteNothing) {
  const int64_t film = kit.film();
  const Wanted w = wanted(film, 0, 0);
  ASSERT_TRUE(take(w, kit.candidate("The.Matrix.1999.720p-A", "g1", "h1")));
  kit.grab(film, std::nullopt, "[]", "done", "g9", "h9");
  struct {
    const char* name;
    server::Candidate c;
    std::pair<int, std::string> want;
  } cases[] = {
      {"same guid under way", kit.candidate("The.Matrix.1999.720p-A", "g1"), {409, "this release is already downloading"}},
      {"same hash under way", kit.candidate("Other", "g2", "h1"), {409, "this release is already downloading"}},
      {"in the library by guid", kit.candidate("Old", "g9"), {409, "the library has this release already"}},
      {"in the library by hash", kit.candidate("Old", "g8", "h9"), {409, "the library has this release already"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = take(w, c.c);
    ASSERT_FALSE(got);
    EXPECT_EQ(refusal(got.error()), c.want);
  }
  auto gone = kit.candidate("Gone", "g7");
  // An id past the only indexer's, so no row has it.
  gone.item.indexer = kit.indexer + 100;
  auto got = take(w, gone);
  ASSERT_FALSE(got);
  EXPECT_EQ(refusal(got.error()), (std::pair<int, std::string>{404, "its indexer is gone"}));
  // Still the one torrent and the two grabs from before the refusals.
  EXPECT_EQ(torrents(), 1);
  EXPECT_EQ(grabs(), 2);
}

TEST_F(Take, AFailedRecordingWithdrawsTheTorrent) {
  // A title gone between the pick and the take: the grab's insert fails on its reference.
  Wanted w{.work = 987654, .kind = "movie"};
  auto got = take(w, kit.candidate("Orphan", "o1"));
  ASSERT_FALSE(got);
  // No row is left on either side: a torrent without its grab would go on downloading with nothing
  // to settle it.
  EXPECT_EQ(torrents(), 0);
  EXPECT_EQ(grabs(), 0);
  EXPECT_EQ(kit.integer("SELECT COUNT(*) FROM acq_log WHERE kind = 'grab'"), 0);
}

TEST_F(Take, WhyATitleIsWanted) {
  const int64_t film = kit.film();
  const int64_t series = kit.series();
  // Season 1 is complete and season 2 has no copy at all.
  for (int e = 1; e <= 5; ++e) kit.copy(kit.eps[{1, e}]);
  EXPECT_EQ(server::reasonFor(app, wanted(film, 0, 0)), "new");
  // A whole season counts as "missing" even when complete; only the film gives "new" here.
  EXPECT_EQ(server::reasonFor(app, wanted(series, 1, 0)), "missing") << "a whole season, every episode with a copy";
  EXPECT_EQ(server::reasonFor(app, wanted(series, 2, 1)), "missing");
  // Gives the copy's id, or 0 when there is none.
  EXPECT_NE(server::copyOf(app, series, 1, 3), 0);
  EXPECT_EQ(server::copyOf(app, series, 2, 1), 0);
  // The numbers are padded to two digits, and an episode of 0 leaves the E part out.
  EXPECT_EQ(server::workLabel(app, series, 1, 3), "Game of Thrones S01E03");
  EXPECT_EQ(server::workLabel(app, series, 1, 0), "Game of Thrones S01");
  EXPECT_EQ(server::workLabel(app, film, 0, 0), "The Matrix");
}

TEST_F(Take, ABusyTargetRefusesAutomaticTakesOnly) {
  const int64_t film = kit.film();
  const Wanted w = wanted(film, 0, 0);
  ASSERT_TRUE(take(w, kit.candidate("A", "g1")));
  // Another release with another guid, so it is the target that refuses it and not the release.
  auto automatic = take(w, kit.candidate("B", "g2"), true);
  ASSERT_FALSE(automatic);
  EXPECT_TRUE(automatic.error().is(server::errTargetBusy()));
  EXPECT_EQ(refusal(automatic.error()), (std::pair<int, std::string>{409, "a release of it is already downloading"}));
  EXPECT_TRUE(take(w, kit.candidate("B", "g2"))) << "the administrator's pick of another release is taken";
}

// S01E01 has a copy and S01E03 is under way. A season release for episode 2 then records what is
// missing and free: 2 to 5 without 3, so [2,4,5]. For episode 1, with 2 to 5 under way by then, it
// records [1]. A season target records an empty list, which stands for the whole season.
TEST_F(Take, TheEpisodesASeasonReleaseRecords) {
  const int64_t series = kit.series();
  kit.copy(kit.eps[{1, 1}]);
  kit.grab(series, 1, "[3]", "downloading");
  struct {
    const char* name;
    int season, episode;
    std::string release;
    std::string want;  // season and episodes recorded
  } cases[] = {
      {"a whole season for one missing episode", 1, 2, "Game.of.Thrones.S01.1080p-A", "1 [2,4,5]"},
      {"a whole season for an episode with a copy", 1, 1, "Game.of.Thrones.S01.720p-B", "1 [1]"},
      {"one episode", 1, 4, "Game.of.Thrones.S01E04.1080p-C", "1 [4]"},
      {"a season target", 2, 0, "Game.of.Thrones.S02.1080p-D", "2 []"},
  };
  // Each case has its own guid, because the grabs of the earlier cases stay under way and the same
  // guid would be refused.
  int n = 0;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto id = take(wanted(series, c.season, c.episode), kit.candidate(c.release, "s" + std::to_string(++n)), false,
                   "missing");
    ASSERT_TRUE(id) << id.error().message();
    EXPECT_EQ(kit.text("SELECT season || ' ' || episodes FROM grabs WHERE id = ?", *id), c.want);
  }
}

TEST_F(Take, AWithheldTorrentFailsAtTheDeadlineAndTheNextTakeProceeds) {
  const int64_t film = kit.film();
  // The indexer holds the file for 120 seconds and the fetch may take 1, so the take must end by
  // its own limit and not by the answer.
  server::acquireOf(app).fetchLimit = std::chrono::seconds(1);
  kit.fake.svc.delay("GET /file/{name}", std::chrono::seconds(120));
  auto held = take(wanted(film, 0, 0), kit.candidate("Slow", "g1"));
  ASSERT_FALSE(held);
  EXPECT_EQ(torrents(), 0);
  EXPECT_EQ(grabs(), 0);
  kit.fake.svc.delay("GET /file/{name}", {});
  // Without the delay the same film can be taken at once: the fetch that was given up holds
  // nothing the next one needs.
  auto next = take(wanted(film, 0, 0), kit.candidate("Quick", "g2"));
  EXPECT_TRUE(next) << next.error().message();
}

// Both releases fit the same film and have different guids, so only the rule of one automatic take
// for a target can stop the second. That check and the recording must hold together, or both takes
// would find the film free.
TEST_F(Take, TwoAutomaticTakesAtOnceTakeOne) {
  const int64_t film = kit.film();
  const Wanted w = wanted(film, 0, 0);
  tick();
  base::Result<int64_t> a, b;
  std::thread other([&] { a = server::grabRelease(app.ctx, app, "new", true, w, kit.candidate("A", "g1")); });
  // The second take may need a turn of its own at the indexer.
  std::thread ticker([&] {
    // At most 50 moves of 2 seconds, 100 seconds on the fake clock, so the thread ends even if no
    // take succeeds.
    int moves = 0;
    brindel::testsupport::eventually(
        [&] {
          if (moves == 50 || (grabs() > 0 && a.has_value())) return true;
          t.clock.advance(std::chrono::seconds(2));
          ++moves;
          return false;
        },
        brindel::testsupport::kEventuallyLimit, std::chrono::milliseconds(20));
  });
  b = server::grabRelease(app.ctx, app, "new", true, w, kit.candidate("B", "g2"));
  other.join();
  ticker.join();
  // Exactly one succeeds; which one is left open, so the refused one is picked out afterwards.
  EXPECT_NE(a.has_value(), b.has_value());
  const base::Result<int64_t>& refused = a ? b : a;
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is(server::errTargetBusy()));
  // The loser leaves no torrent behind, even if it had come as far as its fetch.
  EXPECT_EQ(torrents(), 1);
}

TEST_F(Take, TakeBestTakesTheFirstAcceptable) {
  const int64_t film = kit.film();
  const int64_t series = kit.series();
  // Three releases that may not be taken automatically: one with a reason against it, one marked
  // unsure, and one with neither guid nor hash to recognise it by later.
  auto refused = kit.candidate("R", "r1");
  refused.refused = {{"res_low", ""}};
  auto unsure = kit.candidate("U", "u1");
  unsure.unsure = true;
  auto keyless = kit.candidate("K", "");
  {
    SCOPED_TRACE("refused, unsure and keyless passed over");
    server::Target tg{.w = wanted(film, 0, 0), .reason = "new"};
    server::BusySet busy;
    tick();
    // The list is walked in its order and the title of the release taken comes back, here the
    // fourth. An empty string means none was taken.
    EXPECT_EQ(server::takeBest(app.ctx, app, {refused, unsure, keyless, kit.candidate("Third", "t1")}, busy, tg),
              "Third");
    // The take adds its target to the caller's set as work/season/episode, so later targets of the
    // same run see it without asking the database.
    EXPECT_TRUE(busy.keys.contains(std::to_string(film) + "/0/0"));
  }
  {
    SCOPED_TRACE("empty, or nothing acceptable");
    server::Target tg{.w = wanted(series, 2, 0), .reason = "missing"};
    server::BusySet busy;
    EXPECT_EQ(server::takeBest(app.ctx, app, {}, busy, tg), "");
    EXPECT_EQ(server::takeBest(app.ctx, app, {refused, unsure}, busy, tg), "");
    // A walk that takes nothing leaves the set as it was.
    EXPECT_TRUE(busy.keys.empty());
  }
  {
    SCOPED_TRACE("a busy target stops the walk");
    server::Target tg{.w = wanted(film, 0, 0), .reason = "new"};
    // The film's grab from the first block is still under way, but this new set does not know it:
    // the refusal comes from the take itself. It would be the same for each release in the list,
    // so the walk ends there.
    server::BusySet busy;
    tick();
    EXPECT_EQ(server::takeBest(app.ctx, app, {kit.candidate("Again", "a1"), kit.candidate("Again2", "a2")}, busy, tg),
              "");
    EXPECT_EQ(grabs(), 1);
  }
  {
    SCOPED_TRACE("a season take busies its episodes");
    server::Target tg{.w = wanted(series, 1, 0), .reason = "missing"};
    server::BusySet busy;
    tick();
    EXPECT_EQ(server::takeBest(app.ctx, app, {kit.candidate("Game.of.Thrones.S01-A", "s1")}, busy, tg),
              "Game.of.Thrones.S01-A");
    // The set holds the season, and an episode asked for on its own is found in it.
    EXPECT_TRUE(busy.has(wanted(series, 1, 3)));
    EXPECT_FALSE(busy.has(wanted(series, 2, 1)));
  }
}

// The same release is offered twice, first against two copies and then against the lesser one
// alone.
TEST_F(Take, AnUpgradeIsTakenOnlyWhenBetterThanEveryCopy) {
  const int64_t film = kit.film();
  const server::CopyWants wants = server::wantsOf(app, film);
  auto copy = [](int64_t w, int64_t h, int64_t kbps) {
    return server::Measured{.height = h, .width = w, .codec = "h264", .audio = std::vector<std::string>{"en"},
                            .kbps = kbps, .seconds = 7200, .source = "bluray"};
  };
  auto c = kit.candidate("The.Matrix.1999.2160p.BluRay.x264-GRP", "u1");
  // 40 GB over the film's 120 minutes is about 44,400 kbit/s: far above the 2500 of the 1080p copy
  // and below the 60000 of the 2160p one.
  c.item.size = 40'000'000'000;
  // The kit's candidate has no rank or bitrate. They come from the real judgement, as the
  // comparison with the copies needs them.
  const server::Candidate judged = server::judge({}, c.item, wanted(film, 0, 0), wants.p);
  c.rank = judged.rank, c.kbps = judged.kbps, c.release = judged.release;
  server::Target tg{.w = wanted(film, 0, 0), .reason = "upgrade", .copies = {copy(1920, 1080, 2500), copy(3840, 2160, 60000)},
                    .wants = wants};
  server::BusySet busy;
  tick();
  // Beating the 1080p copy is not enough while one copy remains that it does not beat.
  EXPECT_EQ(server::takeBest(app.ctx, app, {c}, busy, tg), "") << "not better than the 2160p copy";
  tg.copies = {copy(1920, 1080, 2500)};
  EXPECT_EQ(server::takeBest(app.ctx, app, {c}, busy, tg), c.item.title);
  // There is only one grab, as the first call took nothing. Its reason is the text betterOn gives
  // for the same copies.
  EXPECT_EQ(kit.text("SELECT why FROM grabs"), server::betterOn(tg.copies, c, wants));
  EXPECT_FALSE(kit.text("SELECT why FROM grabs").empty());
}

TEST_F(Take, TheBusySet) {
  const int64_t series = kit.series();
  // A grab in review still holds its episodes; a failed one holds nothing, so season 1 is free.
  kit.grab(series, 2, "[3,4]", "review");
  kit.grab(series, 1, "[]", "failed");
  const server::BusySet busy = server::busyTargets(app);
  // The targets are made by hand and not looked up, so an episode the series does not have, such
  // as S02E05, can be asked too. only narrows a season target to some of its episodes.
  auto target = [&](int season, int episode, std::vector<int> only) {
    Wanted w{.work = series, .kind = "series", .season = season, .episode = episode};
    w.only = std::move(only);
    return w;
  };
  // Any overlap with episodes 3 and 4 is enough. The whole season overlaps and is busy, while the
  // season narrowed to 5 and 6 does not and is free.
  struct {
    Wanted w;
    bool busy;
  } cases[] = {
      {target(2, 3, {}), true},   {target(2, 4, {}), true},  {target(2, 0, {}), true},
      {target(2, 0, {3}), true},  {target(2, 0, {4}), true}, {target(2, 5, {}), false},
      {target(2, 0, {5, 6}), false}, {target(1, 0, {}), false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "S" << c.w.season << "E" << c.w.episode << " only " << c.w.only.size());
    EXPECT_EQ(busy.has(c.w), c.busy);
  }
}

TEST_F(Take, TheMissingEpisodes) {
  const int64_t series = kit.series();
  // Season 1 gets one episode of each kind: 1 has a copy, 2 is ignored, 3 is plainly missing, 4 is
  // still to come and 5 airs today.
  kit.copy(kit.eps[{1, 1}]);
  kit.exec("INSERT INTO wanted_ignored(work_id) VALUES (?)", kit.eps[{1, 2}]);
  // Dated today in the server's zone: aired.
  kit.exec("UPDATE works SET air_date = ? WHERE id = ?", server::localToday(app), kit.eps[{1, 5}]);
  kit.exec("UPDATE works SET air_date = '2999-01-01' WHERE id = ?", kit.eps[{1, 4}]);
  auto m = server::missingOf(app, {series});
  ASSERT_TRUE(m.seasons[series].contains(1));
  // 3 and 5 are left to find. Four count as aired, because an ignored episode and one with a copy
  // have aired too; only episode 4 has not.
  EXPECT_EQ(m.seasons[series][1].list, (std::vector<int>{3, 5}));
  EXPECT_EQ(m.seasons[series][1].aired, 4);
  EXPECT_FALSE(m.seasons[series][1].done);
  EXPECT_EQ(m.seasons[series][2].list, (std::vector<int>{1}));
  EXPECT_FALSE(m.seasons[series][2].done) << "its undated episode keeps it from being done";
  // Four from season 1 and one from season 2, whose undated episode does not count.
  EXPECT_EQ(m.aired[series], 5);

  // Ignored as a series, or with a copy in an own cut: nothing.
  kit.exec("INSERT INTO wanted_ignored(work_id) VALUES (?)", series);
  EXPECT_TRUE(server::missingOf(app, {series}).seasons.empty());
  kit.exec("DELETE FROM wanted_ignored WHERE work_id = ?", series);
  // The copy goes into another cut of the series, not the one whose episodes were missing above.
  // One such copy is enough for nothing to be missing any more.
  auto own = server::newCut(*app.db, series, "own", false, "Mine");
  ASSERT_TRUE(own);
  int64_t ep = kit.exec("INSERT INTO works(kind, parent_id, cut_id, season, episode, created_at, updated_at) VALUES "
                        "('episode', ?, ?, 1, 1, 0, 0)",
                        series, own->cut);
  kit.copy(ep);
  EXPECT_TRUE(server::missingOf(app, {series}).seasons.empty());
}

// A release whose .torrent file is refused (a path leading out of its folder, before anything is
// added; an archive in its list, as soon as it is added) is blocked with its reason, journalled
// as rejected with its code, and the next fitting release of the same list is taken at once.
TEST_F(Take, ARefusedTorrentIsBlockedJournalledAndTheNextOneTakenAtOnce) {
  // The kit's ready() empties this hook because its small .torrent holds no video. The real check
  // is put back, so the good torrent must now pass it: one video file of 21 MiB.
  server::acqSeams(app).grabFiles = server::grabFiles;
  const std::string good = testsupport::makeTorrentFile("Film.2020.1080p.mkv", 21 << 20);
  ASSERT_FALSE(good.empty());
  kit.fake.serveTorrent(good);
  // Served for the guid "out" alone, as is the next one for "rar"; the other guids get the good
  // torrent.
  kit.fake.serveTorrentAs("out", testsupport::torrentOf("Matrix", {{"Matrix.mkv"}, {"..", "..", "evil.sh"}}));
  kit.fake.serveTorrentAs("rar", testsupport::makeTorrentFile("Copper.2020.part1.rar"));
  struct {
    const char* name;
    std::string guid;
    std::string code;
    std::string reason;
    int64_t badGrabs;  // the refused release's grab: none when refused before its torrent was added
  } cases[] = {
      {"a path leading out", "out", "grab_path:../../evil.sh", "its file list leads out of its folder: ../../evil.sh", 0},
      {"an archive in its list", "rar", "grab_archive:Copper.2020.part1.rar",
       "it brings Copper.2020.part1.rar: an archive or a program, not a video", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new film for each round, so the grab of the round before does not make the target busy and
    // the journal can be read by its work.
    const int64_t film = kit.film();
    const server::Target tg{.w = wanted(film, 0, 0), .reason = "new"};
    server::BusySet busy;
    const std::vector<server::Candidate> cs{kit.candidate("The.Matrix.1999.1080p-BAD", c.guid),
                                            kit.candidate("The.Matrix.1999.720p-NEXT", c.guid + "-next")};
    // One walk fetches two files from the same indexer, and the second has to wait for its turn,
    // so the clock must move during the call.
    EXPECT_EQ(testsupport::withClockRunning(t.clock, [&] { return server::takeBest(app.ctx, app, cs, busy, tg); }),
              "The.Matrix.1999.720p-NEXT");
    EXPECT_TRUE(busy.has(tg.w));
    // The block holds the sentence for people, while the journal's detail below holds the code
    // with the file's name.
    EXPECT_EQ(kit.text("SELECT reason FROM release_blocklist WHERE key = ?", c.guid), c.reason);
    EXPECT_EQ(kit.integer("SELECT COUNT(*) FROM grabs WHERE guid = ?", c.guid), c.badGrabs);
    EXPECT_EQ(kit.text("SELECT state FROM grabs WHERE guid = ?", c.guid + "-next"), "downloading");
    const auto ends = db::queryCol<std::string>(
        *app.db, "SELECT data FROM acq_log WHERE kind = 'grab_end' AND work_id = ? ORDER BY id", film);
    // One entry whichever way the release was refused, also when it never had a grab.
    ASSERT_EQ(ends.size(), 1u);
    const auto end = base::parseJSON(ends[0]);
    ASSERT_TRUE(end);
    EXPECT_EQ((*end)["state"], "rejected");
    EXPECT_EQ((*end)["detail"], c.code);
    EXPECT_EQ((*end)["release"], "The.Matrix.1999.1080p-BAD");
  }
  // Picked by the administrator, the refused release says why and is journalled once.
  const int64_t film = kit.film();
  tick();
  // The guid was blocked in the first round. A pick by hand is not stopped by that: it gets as far
  // as the file list and gives the full reason back.
  auto got = take(wanted(film, 0, 0), kit.candidate("The.Matrix.1999.1080p-BAD2", "out"));
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().is(server::errTorrentRefused()));
  EXPECT_EQ(got.error().message(), "its file list leads out of its folder: ../../evil.sh");
}

}  // namespace
}  // namespace brindel
