// The administrator's actions on kept releases, on a real server on port 0 with the real torrent
// side (engine on loopback) and a FakeTorznab: the batch's refusals, a download through its task,
// one pick per target, the steps of the task's body, excluding and putting back, and the file
// list of a release's .torrent.
#include <gtest/gtest.h>

#include <memory>

#include "base/jsonvalue.h"
#include "kelvo/bencode.h"
#include "server/acquire/picks.h"
#include "server/acquire/switch.h"
#include "server/accounts/users.h"
#include "server/e2e.h"
#include "support/eventually.h"
#include "take_kit.h"

namespace brindel {
namespace {

using base::Json;
using brindel::testing::mk;

// A .torrent's bytes: one file (name, length) or a list of (path parts, length).
std::string singleFile(const std::string& name, int64_t length) {
  return kelvo::encodeBencode(kelvo::BencodeDict{{"info", kelvo::BencodeDict{{"name", name}, {"length", length}}}});
}
// Each file becomes a dictionary with its length and its path as a list of parts, still unjoined,
// so the "/" in the expected answers comes from the server. The torrent's name stands beside the
// list, where singleFile puts the length instead.
std::string manyFiles(const std::string& name, const std::vector<std::pair<std::vector<std::string>, int64_t>>& files) {
  kelvo::BencodeList list;
  for (const auto& [parts, length] : files) {
    kelvo::BencodeList path;
    for (const auto& p : parts) path.emplace_back(p);
    list.emplace_back(kelvo::BencodeDict{{"length", length}, {"path", path}});
  }
  return kelvo::encodeBencode(kelvo::BencodeDict{{"info", kelvo::BencodeDict{{"name", name}, {"files", list}}}});
}

// 1 shifted left by 30 is 1073741824, the size the expected JSON writes out in digits; change one
// and the other must follow.
constexpr int64_t kPickGiB = int64_t(1) << 30;

// Tests reach the server by two ways: over HTTP through ask and batch, for statuses and answers,
// or by calling pickReleases and grabPicks on app_, where the picks and each step can be seen.
class Picks : public brindel::testing::ServerE2E {
 protected:
  // The kit is built on *app_, so app_ has to exist by the time this hook runs; a constructor of
  // the fixture would be too early to rely on that.
  void beforeStart() override {
    kit = std::make_unique<testsupport::TakeKit>(*app_, dir_ / "downloads");
    kit->ready();
  }

  std::pair<int, Json> ask(const std::string& method, const std::string& path,
                           std::optional<std::string> body = std::nullopt) {
    std::vector<std::string> headers = {"X-Test-User: admin", "X-Brindel: 1"};
    if (body) headers.push_back("Content-Type: application/json");
    auto r = call(mk(method, path, headers, body));
    auto j = base::parseJSON(r.body);
    // A body that does not parse comes back as a JSON string of its raw text, so a test can still
    // check the status and print what arrived.
    return {r.status, j ? *j : Json(r.body)};
  }
  std::pair<int, Json> batch(const std::string& body) { return ask("POST", "/api/admin/releases/batch", body); }

  std::unique_ptr<testsupport::TakeKit> kit;
};

TEST_F(Picks, TheBatchRefusals) {
  struct {
    std::string body;
    int status;
    std::string error;
  } cases[] = {
      {R"({"ids":[],"action":"download"})", 400, "choose releases first"},
      {R"({"action":"download"})", 400, "choose releases first"},
      {R"({"ids":[1],"action":"zap"})", 400, "unknown action"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.body);
    // The third body names id 1 although this test keeps no release: the expected answer is about
    // the action, not about a missing release.
    auto [status, j] = batch(c.body);
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(j["error"], c.error);
  }
  auto [status, j] = batch(R"({"ids":"x"})");
  EXPECT_EQ(status, 400);
  // Only the prefix is compared, as the rest carries the detail of what was wrong with the
  // request.
  EXPECT_TRUE(j["error"].get<std::string>().starts_with("invalid request: ")) << j.dump();
  auto [fs, fj] = ask("GET", "/api/admin/releases/999/files");
  EXPECT_EQ(fs, 404);
  EXPECT_EQ(fj["error"], "no such release");
}

TEST_F(Picks, ADownloadRunsItsTaskAndLeavesAGrabDownloading) {
  const int64_t film = kit->film();
  // The two -1 values stand for no season and no episode, as a film has neither; a season pack
  // further down passes a season with -1 for the episode.
  const int64_t rel = kit->kept(film, -1, -1, "The.Matrix.1999.1080p.BluRay.x264-GRP", "g1");
  auto [status, j] = batch(R"({"ids":[)" + std::to_string(rel) + R"(],"action":"download"})");
  ASSERT_EQ(status, 200) << j.dump();
  EXPECT_EQ(j["done"], 1);
  EXPECT_EQ(j["left"], 0);
  EXPECT_EQ(j["errors"], Json::array());
  EXPECT_GT(j["task"].get<int64_t>(), 0);
  // The batch answers with the task's id without promising that the task has ended, so the rows
  // below may be read only once ended_at is set.
  testsupport::eventually([&] { return kit->integer("SELECT ended_at IS NOT NULL FROM tasks") == 1; });
  EXPECT_EQ(kit->text("SELECT state FROM grabs"), "downloading");
  EXPECT_EQ(kit->integer("SELECT COUNT(*) FROM torrents"), 1);
  // The release must point at the grab made for it, which is how the two are tied together
  // afterwards.
  EXPECT_EQ(kit->integer("SELECT grab_id FROM releases WHERE id = ?", rel), kit->integer("SELECT id FROM grabs"));
  EXPECT_EQ(kit->text("SELECT kind || ' ' || total || ' ' || done || ' ' || got FROM tasks"), "download 1 1 1");

  // Every id failing: no task.
  auto [s2, none] = batch(R"({"ids":[998,999],"action":"download"})");
  ASSERT_EQ(s2, 200);
  // Errors are not merged: two missing ids give the same message twice. Comparing the dumped text
  // fixes the order of the keys as well as their values.
  EXPECT_EQ(none.dump(), R"({"done":0,"left":0,"errors":["no such release","no such release"],"task":0})");
}

TEST_F(Picks, OnePickPerTarget) {
  const int64_t film = kit->film();
  const int64_t series = kit->series();
  // The sixth argument is the rank, compared from its first element on: [2,0] beats [1,5] because
  // 2 is greater than 1, whatever follows.
  const int64_t a = kit->kept(series, 1, 2, "Game.of.Thrones.S01E02.720p-A", "a", "[1,5]");
  const int64_t b = kit->kept(series, 1, 2, "Game.of.Thrones.S01E02.1080p-B", "b", "[2,0]");
  const int64_t c = kit->kept(series, 1, 2, "Game.of.Thrones.S01E02.1080p-C", "c", "[2,0]");
  const int64_t f = kit->kept(film, -1, -1, "The.Matrix.1999.1080p-F", "f");
  // Releases a, b and c share the target S01E02, while f is the film's. The order matters: a comes
  // before f, and b after it, yet b is expected first, so a target keeps the place of its first
  // listed release even when a later one wins it.
  auto picked = server::pickReleases(*app_, {a, f, b, 999, c});
  ASSERT_EQ(picked.picks.size(), 2u);
  EXPECT_EQ(picked.picks[0].c.item.guid, "b") << "the greater rank; of equal ones the first listed";
  EXPECT_EQ(picked.picks[1].c.item.guid, "f");
  // The two left are a, outranked by b, and c, equal to b but listed later. The unknown id 999 is
  // not counted here, only among the errors.
  EXPECT_EQ(picked.left, 2);
  EXPECT_EQ(picked.errors, (std::vector<std::string>{"no such release"}));
  EXPECT_EQ(picked.picks[0].w.season, 1);
  EXPECT_EQ(picked.picks[0].w.episode, 2);
}

TEST_F(Picks, TheStepsOfADownload) {
  const int64_t film = kit->film();
  const int64_t series = kit->series();
  // Under way already; a target busy with another release; an indexer gone.
  kit->grab(film, std::nullopt, "[]", "downloading", "busy1");
  // This grab holds episode 2 of season 1 under the guid "other", so release "b" finds its target
  // busy without being under way itself.
  kit->grab(series, 1, "[2]", "downloading", "other");
  kit->kept(film, -1, -1, "Busy", "busy1");
  kit->kept(series, 1, 2, "Game.of.Thrones.S01E02.1080p-B", "b");
  const int64_t gone = kit->kept(series, 1, 3, "Game.of.Thrones.S01E03.1080p-G", "gone");
  auto picked = server::pickReleases(*app_, {kit->integer("SELECT id FROM releases WHERE guid = 'busy1'"),
                                             kit->integer("SELECT id FROM releases WHERE guid = 'b'"), gone});
  // Neither a grab under way nor a busy target keeps a release from being picked; the three have
  // different targets, so none displaces another.
  ASSERT_EQ(picked.picks.size(), 3u);
  // The indexer is changed only after picking, so that the failure happens inside grabPicks and
  // not earlier.
  picked.picks[2].c.item.indexer = kit->indexer + 100;
  std::vector<std::pair<bool, bool>> steps;
  server::grabPicks(app_->ctx, *app_, picked.picks, [&](bool failed, bool got) { steps.emplace_back(failed, got); });
  // One call per pick, in their order. "busy1" counts as got though its grab was already there,
  // "b" is got despite the busy target, and the pick without an indexer fails without stopping the
  // run before it is reported.
  EXPECT_EQ(steps, (std::vector<std::pair<bool, bool>>{{false, true}, {false, true}, {true, false}}));
  EXPECT_EQ(kit->integer("SELECT COUNT(*) FROM grabs WHERE guid = 'b'"), 1) << "a busy target is the administrator's to take";
  EXPECT_EQ(kit->text("SELECT data FROM acq_log WHERE kind = 'grab_end'"),
            R"({"title":"Game of Thrones","se":"S01E03","release":"Game.of.Thrones.S01E03.1080p-G","state":"failed","detail":"its indexer is gone"})");
  // The query above reads a single value, so this count is what shows that the two successful
  // picks logged no end.
  EXPECT_EQ(kit->integer("SELECT COUNT(*) FROM acq_log WHERE kind = 'grab_end'"), 1);

  // A stopped task takes nothing more.
  auto [stopped, cancel] = base::withCancel(app_->ctx);
  // The context is cancelled before grabPicks is entered, and steps is emptied of the three
  // earlier entries; even one callback for a pick not taken would fail the check.
  cancel();
  steps.clear();
  server::grabPicks(stopped, *app_, picked.picks, [&](bool failed, bool got) { steps.emplace_back(failed, got); });
  EXPECT_TRUE(steps.empty());
}

TEST_F(Picks, ExcludeAndPutBack) {
  const int64_t film = kit->film();
  const int64_t noHash = kit->kept(film, -1, -1, "A", "ga");
  // Unlike the first release, this one is kept with "hb" besides its guid "gb", so it can be
  // blocked under either key.
  const int64_t both = kit->kept(film, -1, -1, "B", "gb", "[1]", "hb");
  ASSERT_EQ(batch(R"({"ids":[)" + std::to_string(noHash) + R"(],"action":"exclude"})").first, 200);
  EXPECT_EQ(kit->text("SELECT group_concat(key || '=' || reason) FROM release_blocklist"),
            "ga=excluded by the administrator");
  // The server's own entries go as well.
  kit->exec("INSERT INTO release_blocklist(key, title, reason, at) VALUES ('hb', 'B', 'it brings no video', 0), "
            "('gb', 'B', 'it brings no video', 0), ('keep', 'C', 'x', 0)");
  auto [status, ok] = batch(R"({"ids":[)" + std::to_string(noHash) + "," + std::to_string(both) + R"(],"action":"unexclude"})");
  EXPECT_EQ(status, 200);
  EXPECT_EQ(ok.dump(), R"({"ok":true})");
  // Putting back goes by key, not by reason: "ga" goes for the first release, "gb" and "hb" for
  // the second, and "keep", which belongs to neither, stays.
  EXPECT_EQ(kit->text("SELECT group_concat(key) FROM release_blocklist"), "keep");
}

TEST_F(Picks, TheFilesOfARelease) {
  const int64_t film = kit->film();
  const int64_t series = kit->series();
  // A layout whose part 2 holds ten positions (season 3's episodes, made for it).
  int64_t cut = kit->integer("SELECT id FROM cuts WHERE title_id = ? AND origin = 'tmdb'", series);
  int64_t layout = kit->exec("INSERT INTO layouts(cut_id, ext_id, name, type) VALUES (?, 'g1', 'DVD', 3)", cut);
  int64_t s3 = kit->exec("INSERT INTO works(kind, parent_id, cut_id, season, created_at, updated_at) VALUES "
                         "('season', ?, ?, 3, 0, 0)",
                         series, cut);
  // Positions 1 to 10 of part 2 each get an episode of their own, with tmdb_id 7001 to 7010. These
  // ten are the "want":10 expected of the pack read in this layout.
  for (int e = 1; e <= 10; ++e) {
    int64_t ep = kit->exec("INSERT INTO works(kind, parent_id, cut_id, season, episode, tmdb_id, created_at, "
                           "updated_at) VALUES ('episode', ?, ?, 3, ?, ?, 0, 0)",
                           s3, cut, e, 7000 + e);
    kit->exec("INSERT INTO layout_entries(layout_id, part, pos, episode_id) VALUES (?, 2, ?, ?)", layout, e, ep);
  }
  // The byte 0xFF never occurs in valid UTF-8, so the answer must carry U+FFFD in its place, the
  // bytes EF BF BD. The expected strings leave the raw literal for those bytes because escapes are
  // not read inside one.
  const std::string pack = manyFiles("Pack", {{{"Season 1", "E01.mkv"}, kPickGiB}, {{"Season 1", "Extras", "\xff.nfo"}, 10}});
  // Here "want" is the number of episodes or films the release should hold, and "why" appears when
  // the files fall short: "pack_short:1:10" means one video for ten wanted. The layout pack is
  // kept under season 1 but named S02, and its ten come from part 2. The name S01E03E04 wants two
  // although the release is kept for episode 3 alone.
  struct {
    const char* name;
    int64_t id;
    std::string torrent;
    std::string want;  // the answer
  } cases[] = {
      {"a single file", kit->kept(film, -1, -1, "The.Matrix.1999.1080p-A", "f1"), singleFile("Film.mkv", kPickGiB),
       R"({"files":[{"path":"Film.mkv","size":1073741824}],"videos":1,"want":1})"},
      {"nested paths without the torrent's name, invalid UTF-8 replaced",
       kit->kept(series, 1, 2, "Game.of.Thrones.S01E02.1080p-B", "e2"), pack,
       R"({"files":[{"path":"Season 1/E01.mkv","size":1073741824},{"path":"Season 1/Extras/)" "\xEF\xBF\xBD" R"(.nfo","size":10}],"videos":1,"want":1})"},
      {"a pack read in a layout", kit->kept(series, 1, -1, "Game.of.Thrones.S02.1080p-C", "p2", "[1]", "", std::to_string(layout)),
       pack, R"({"files":[{"path":"Season 1/E01.mkv","size":1073741824},{"path":"Season 1/Extras/)" "\xEF\xBF\xBD" R"(.nfo","size":10}],"videos":1,"want":10,"why":"pack_short:1:10"})"},
      {"a pack of aired episodes", kit->kept(series, 1, -1, "Game.of.Thrones.S01.1080p-D", "p1"), pack,
       R"({"files":[{"path":"Season 1/E01.mkv","size":1073741824},{"path":"Season 1/Extras/)" "\xEF\xBF\xBD" R"(.nfo","size":10}],"videos":1,"want":5,"why":"pack_short:1:5"})"},
      {"a name listing two episodes", kit->kept(series, 1, 3, "Game.of.Thrones.S01E03E04.1080p-E", "e34"),
       singleFile("setup.exe", 10), R"({"files":[{"path":"setup.exe","size":10}],"videos":0,"want":2,"why":"grab_archive:setup.exe"})"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The fake must hold this case's bytes before the request, since the answer is built from
    // them.
    kit->fake.serveTorrent(c.torrent);
    auto [status, j] = ask("GET", "/api/admin/releases/" + std::to_string(c.id) + "/files");
    EXPECT_EQ(status, 200);
    // The expected text is parsed and dumped again so that both sides are written by the same
    // serializer and spacing or escapes cannot differ.
    EXPECT_EQ(j.dump(), base::parseJSON(c.want)->dump());
    // Asking for the list also stores its length on the release, for example 1 for the single file
    // and 2 for the pack, videos or not.
    EXPECT_EQ(kit->integer("SELECT files FROM releases WHERE id = ?", c.id), static_cast<int64_t>(j["files"].size()));
  }
  // A magnet link: no list, the count left as it was.
  const int64_t magnet = kit->kept(film, -1, -1, "M", "m1");
  kit->exec("UPDATE releases SET link = '', magnet = 'magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567' "
            "WHERE id = ?",
            magnet);
  auto [ms, mj] = ask("GET", "/api/admin/releases/" + std::to_string(magnet) + "/files");
  EXPECT_EQ(ms, 200);
  EXPECT_EQ(mj.dump(), R"({"magnet":true,"files":[],"videos":0,"want":0})");
  // Still -1, not the 0 that the size of the empty list would give: an unread list must not look
  // like an empty torrent.
  EXPECT_EQ(kit->integer("SELECT files FROM releases WHERE id = ?", magnet), -1);
  // Bytes that are no torrent; an indexer gone.
  kit->fake.serveTorrent("d4:infoi1e");
  // The served bytes open a dictionary and give "info" the integer 1, but never close the
  // dictionary. The failure is put on the indexer's side, hence 502.
  auto [bs, bj] = ask("GET", "/api/admin/releases/" + std::to_string(cases[0].id) + "/files");
  EXPECT_EQ(bs, 502);
  EXPECT_TRUE(bj["error"].get<std::string>().starts_with("its indexer did not give a torrent: ")) << bj.dump();
  // The release row itself remains, so this 404 differs from that of an unknown id only by its
  // message.
  kit->exec("UPDATE releases SET indexer_id = NULL WHERE id = ?", cases[0].id);
  auto [gs, gj] = ask("GET", "/api/admin/releases/" + std::to_string(cases[0].id) + "/files");
  EXPECT_EQ(gs, 404);
  EXPECT_EQ(gj["error"], "its indexer is gone");
}

}  // namespace
}  // namespace brindel
