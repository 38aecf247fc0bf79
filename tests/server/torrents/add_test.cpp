// Adding, removing and deleting downloads, and the library's questions about them: the real
// engine on loopback (no peers), real folders, the library's rows made by hand.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/jsonvalue.h"
#include "console/console.h"
#include "db/settings.h"
#include "http/api.h"
#include "kelvo/torrent/session.h"
#include "server/acquire/switch.h"
#include "server/core/app.h"
#include "server/library/copies.h"
#include "server/library/stores.h"
#include "server/library/titles.h"
#include "server/torrents/add.h"
#include "server/torrents/engine.h"
#include "server/torrents/detail/place.h"
#include "server/torrents/records.h"
#include "server/torrents/loopback.h"
#include "support/tempapp.h"
#include "support/tinytorrent.h"

namespace brindel {
namespace {

namespace fs = std::filesystem;
// Runs additions, removals and deletions against an app whose engine is on loopback, then looks
// for the outcome in four places: the torrents row, the waiting folder, the session's list and the
// files on disk. The fixture starts a new app for each test, with a library source at the
// destination folder; settings() must name that folder before a download can be added. Downloads
// already whole are written by SQL, so the session does not know them. Helpers hand ids on through
// `last`, which the next insert overwrites, so it has to be read or copied at once.
constexpr int64_t kGiB = int64_t(1) << 30;

// Creates the parent folders first, because an ofstream does not create them and would fail
// without a word. The default text is one byte long, as the size 1 that mediaAt() records.
void touch(const fs::path& p, std::string_view text = "x") {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

// The status and text of a refusal.
std::pair<int, std::string> refusal(const base::Error& e) {
  // An error that carries no HTTP status becomes status 0 with its own message, so a failed
  // comparison still shows what went wrong.
  auto api = http::asApiError(e);
  return api ? std::pair{api->status, api->msg} : std::pair{0, e.message()};
}

class Add : public ::testing::Test {
 protected:
  void SetUp() override {
    // The switch is on before the engine and the settings are touched; the tests that need it off
    // turn it off themselves.
    acquisitions(true);
    testsupport::loopbackEngine(*app);
    fs::create_directories(folder);
    // Reports 100 GiB free whatever the path, so the outcome does not depend on the disk of the
    // machine that runs the tests.
    server::storesOf(*app).seams.diskFree = [](const std::string&) -> base::Result<platform::DiskSpace> {
      return platform::DiskSpace{static_cast<uint64_t>(100 * kGiB), 0};
    };
    // The source has the same path as the downloads' destination, so a file placed by a download
    // also lies inside the library. Its id is copied from `last` before another insert replaces
    // it.
    exec("INSERT INTO sources(path, mode, created_at) VALUES (?, 'watch', 0)", folder.string());
    source = last;
  }
  void TearDown() override { temp.close(); }

  // Stores the switch before calling acqStart, so the start meets the new value.
  void acquisitions(bool on) {
    ASSERT_TRUE(db::setSetting(*app->db, "acquisitions", base::Json{{"on", on}, {"terms", 1}}));
    server::acqStart(*app);
  }
  // Replaces the whole stored setting: leaving out vpn resets it to an empty object, and an empty
  // list of folders means that no destination is chosen.
  void settings(std::vector<std::string> folders, base::Json vpn = base::Json::object()) {
    server::TorrentSettings ts;
    ts.folders = std::move(folders);
    ts.vpn = std::move(vpn);
    ASSERT_TRUE(db::setSetting(*app->db, "torrents", ts));
  }
  // Copies the shared pointer under the engine's mutex, so the caller can use the session after
  // the lock is gone and it stays alive meanwhile. The result is null when no session is open.
  std::shared_ptr<kelvo::Session> session() {
    auto& e = server::engineOf(*app);
    std::lock_guard lk(e.mu);
    return e.s;
  }
  // A failed ASSERT leaves this helper but not the test that called it, and `last` then keeps the
  // id of an earlier insert.
  template <class... A>
  void exec(std::string_view sql, const A&... args) {
    auto r = app->db->exec(sql, args...);
    ASSERT_TRUE(r) << sql << ": " << r.error().message();
    last = r->lastInsertId;
  }
  // The scan's error is dropped. The value starts at -1, which no COUNT can give, so a failed
  // query is not taken for a count of zero.
  template <class... A>
  int64_t integer(std::string_view sql, const A&... args) {
    int64_t v = -1;
    (void)app->db->queryRow(sql, args...).scan(v);
    return v;
  }
  template <class... A>
  std::string text(std::string_view sql, const A&... args) {
    std::string v;
    (void)app->db->queryRow(sql, args...).scan(v);
    return v;
  }
  int64_t rows() { return integer("SELECT COUNT(*) FROM torrents"); }
  // A folder that does not exist counts as empty. It has to be asked about first, because the
  // directory iterator used here throws on a missing path.
  size_t waiting() {
    std::error_code ec;
    const fs::path w = fs::path(temp.dir) / "torrents" / "waiting";
    if (!fs::is_directory(w, ec)) return 0;
    return static_cast<size_t>(std::distance(fs::directory_iterator(w), fs::directory_iterator()));
  }
  // Zero stands both for an open session without torrents and for no session; a test that must
  // tell them apart asks session() itself.
  size_t inEngine() {
    auto s = session();
    return s ? s->listTorrents().size() : 0;
  }
  // A media of its own content with a source path at the file.
  int64_t mediaAt(const fs::path& file) {
    // The counter gives fp1, fp2 and so on, so two files made in one test do not become the same
    // media. The fingerprint ties the three rows below together.
    const std::string fp = "fp" + std::to_string(++files);
    exec("INSERT INTO source_files(fp, size, first_seen) VALUES (?, 1, 0)", fp);
    exec("INSERT INTO media(fp, passes_done, ident_state, created_at, updated_at) VALUES (?, 1, 'matched', 0, 0)", fp);
    // Copied now, as the insert into source_paths below puts its own row id in `last`.
    const int64_t m = last;
    touch(file);
    exec("INSERT INTO source_paths(source_id, path, fp, size, mtime, seen_at) VALUES (?, ?, ?, 1, 0, 0)", source,
         file.string(), fp);
    return m;
  }
  // A film whose one slot plays the media.
  void filmPlaying(int64_t media) {
    exec("INSERT INTO works(kind, created_at, updated_at) VALUES ('movie', 0, 0)");
    // Here `last` is still the id of the work inserted on the line before.
    auto c = server::newCut(*app->db, last, "tmdb", true, "");
    ASSERT_TRUE(c);
    auto slot = server::ensureSlot(*app->db, c->version, server::cutEpisode(*app->db, c->cut));
    ASSERT_TRUE(slot);
    // The copy's number is the media's own id. Writing that id to slots.copy as well is what makes
    // this media the one the slot plays, and so the last copy when nothing else is placed there.
    exec("INSERT INTO placements(media_id, slot_id, copy, part) VALUES (?, ?, ?, 1)", media, *slot, media);
    exec("UPDATE slots SET copy = ? WHERE id = ?", media, *slot);
  }
  // A whole download placed at FOLDER/NAME, out of the engine.
  void doneRow(const std::string& id, const std::string& path, const std::string& name, int64_t added = 100) {
    // The one time given fills added_at, queued_at and done_at. The folder column is the fixture's
    // folder even when the path differs, as for a download placed in a subfolder named by its id.
    exec("INSERT INTO torrents (id, name, path, folder, state, added_at, queued_at, done_at) "
         "VALUES (?, ?, ?, ?, 'done', ?, ?, ?)",
         id, name, path, folder.string(), added, added, added);
  }
  // Makes a work of its own and names no state, so the grab starts in the column's default. Guid
  // g1 gives the infohash hash-g1; the deletion test looks for both in the blocklist.
  void grab(const std::string& id, const std::string& guid) {
    exec("INSERT INTO works(kind, created_at, updated_at) VALUES ('movie', 0, 0)");
    exec("INSERT INTO grabs(torrent_id, work_id, reason, title, guid, infohash, added_at) VALUES (?, ?, 'wanted', ?, ?, "
         "?, 0)",
         id, last, "Film " + guid, guid, "hash-" + guid);
  }

  // Must stay the first member: app refers into it and folder is built from its directory, and
  // members are initialised in the order they are declared.
  testing::TempApp temp{"torrentadd"};
  std::unique_ptr<server::App>& app = temp.app;
  fs::path folder = fs::path(temp.dir) / "films";
  int64_t source = 0, last = 0;
  int files = 0;
};

// The cases run in order on one app, so the one that turns the acquisitions off and closes the
// engine stands last. After each refusal there must be no row, no waiting file and no torrent in
// the session.
TEST_F(Add, RefusalsLeaveNothingBehind) {
  struct Case {
    std::string what;
    std::function<void()> before;
    std::optional<std::string> file;
    // Two cases use the same well-formed link, so what refuses them can only be the state that
    // `before` has set, not the link.
    std::string magnet;
    std::pair<int, std::string> want;
  } cases[] = {
      {"no folder", [&] { settings({}); }, std::nullopt, "magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567",
       {409, "choose a destination folder first"}},
      {"not a magnet link", [&] { settings({folder.string()}); }, std::nullopt, "http://x",
       {400, "a magnet link starts with magnet:?"}},
      {"acquisitions off without a VPN",
       [&] {
         settings({folder.string()});
         acquisitions(false);
         server::engineOf(*app).close();  // as turning them off does
       },
       std::nullopt, "magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567",
       {404, "The acquisitions are turned off in the settings."}},
  };
  for (auto& c : cases) {
    c.before();
    auto r = server::addTorrent(*app, c.file, c.magnet);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(refusal(r.error()), c.want) << c.what;
    EXPECT_EQ(rows(), 0) << c.what;
    EXPECT_EQ(waiting(), 0u) << c.what;
    EXPECT_EQ(inEngine(), 0u) << c.what;
  }
  // Turned on again so that the switch cannot be the reason for the refusal below.
  acquisitions(true);
  // Valid bencode, but its info is the number 3 instead of a dictionary. The refusal therefore
  // comes from what the file holds, not from broken syntax.
  auto bad = server::addTorrent(*app, std::string("d4:infoi3ee"), "");
  ASSERT_FALSE(bad);
  EXPECT_EQ(refusal(bad.error()).first, 400);
  EXPECT_TRUE(refusal(bad.error()).second.starts_with("not a torrent: ")) << refusal(bad.error()).second;
  EXPECT_EQ(rows(), 0);
}

TEST_F(Add, ATorrentFileIsAddedAndPlacedAtOnce) {
  settings({folder.string()});
  libtest::LogCapture log;
  auto id = server::addTorrent(*app, testsupport::tinyTorrent("Film.mkv", "film bytes"), "");
  ASSERT_TRUE(id) << id.error().message();
  // The id is 16 lowercase hexadecimal digits, the form the rows made by hand use too.
  EXPECT_EQ(id->size(), 16u);
  EXPECT_EQ(id->find_first_not_of("0123456789abcdef"), std::string::npos) << *id;
  EXPECT_EQ(text("SELECT name || ' ' || magnet FROM torrents WHERE id = ?", *id), "Film.mkv 0");
  EXPECT_TRUE(testsupport::logged(log, "Film.mkv added"));
  // The pass that followed the addition placed it in a folder of its own.
  EXPECT_EQ(text("SELECT state FROM torrents WHERE id = ?", *id), "downloading");
  // A running download lives in a hidden folder under the destination, named by its id. Removal
  // relies on exactly this shape when it decides what it may delete.
  EXPECT_EQ(text("SELECT path FROM torrents WHERE id = ?", *id), (folder / ".brindel-downloading" / *id).string());
  ASSERT_TRUE(session());
  EXPECT_TRUE(session()->getTorrent(*id));
}

TEST_F(Add, AMagnetLinksPeersAreKeptOnePerLine) {
  settings({folder.string()});
  auto id = server::addTorrent(
      *app, std::nullopt, "magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567&dn=Film&x.pe=127.0.0.1:9&x.pe=127.0.0.1:7");
  ASSERT_TRUE(id) << id.error().message();
  // Port 9 stands before 7, as in the link: the peers keep the link's order and are not sorted.
  EXPECT_EQ(text("SELECT peers FROM torrents WHERE id = ?", *id), "127.0.0.1:9\n127.0.0.1:7");
  EXPECT_EQ(integer("SELECT magnet FROM torrents WHERE id = ?", *id), 1);
  // A link brings no file list, and with no peer to send one the download stays in this state.
  EXPECT_EQ(text("SELECT state FROM torrents WHERE id = ?", *id), "metadata");
}

TEST_F(Add, WithAVPNKindAndNoTunnelTheDownloadWaitsKept) {
  settings({folder.string()}, base::Json{{"kind", "wireguard"}});
  libtest::LogCapture log;
  auto id = server::addTorrent(*app, testsupport::tinyTorrent("Film.mkv", "film bytes"), "");
  ASSERT_TRUE(id) << id.error().message();
  EXPECT_EQ(text("SELECT state || ' ' || name FROM torrents WHERE id = ?", *id), "vpn Film.mkv");
  // The torrent file is kept on disk, since no session holds the download while the tunnel is
  // missing.
  EXPECT_TRUE(fs::exists(server::waitingPath(*app, *id)));
  EXPECT_TRUE(testsupport::logged(log, "Film.mkv added: it waits for the VPN"));
  EXPECT_FALSE(session());
}

TEST_F(Add, AFailingCallbackLeavesNoRowNoTorrentNoKeptFile) {
  // The two rounds take different paths: without a VPN kind the torrent goes to the engine, with
  // one its file goes to the waiting folder. A failed callback must undo either.
  for (bool vpn : {false, true}) {
    settings({folder.string()}, vpn ? base::Json{{"kind", "wireguard"}} : base::Json::object());
    std::string seen;
    auto id = server::addTorrent(*app, testsupport::tinyTorrent("Film.mkv", "film bytes"), "",
                                 [&](std::string_view id) -> base::Result<void> {
                                   seen = id;
                                   // The row is already there when the callback runs, so a
                                   // callback can write rows that refer to it. Its error then
                                   // reaches the caller with status and text unchanged.
                                   EXPECT_EQ(integer("SELECT COUNT(*) FROM torrents WHERE id = ?", seen), 1);
                                   return base::fail(http::errStatus(409, "no grab"));
                                 });
    ASSERT_FALSE(id);
    EXPECT_EQ(refusal(id.error()), std::pair(409, std::string("no grab")));
    // Proves that the callback ran; otherwise the expectation inside it would not have been
    // checked at all.
    EXPECT_FALSE(seen.empty());
    EXPECT_EQ(rows(), 0) << vpn;
    EXPECT_EQ(waiting(), 0u) << vpn;
    EXPECT_EQ(inEngine(), 0u) << vpn;
  }
}

TEST_F(Add, RemovingARunningDownloadDeletesItsTemporaryFolder) {
  settings({folder.string()});
  auto id = server::addTorrent(*app, testsupport::tinyTorrent("Film.mkv", "film bytes"), "");
  ASSERT_TRUE(id) << id.error().message();
  // This local name hides the fixture's temp for the rest of the test.
  const fs::path temp = folder / ".brindel-downloading" / *id;
  touch(temp / "Film.mkv", "film");
  exec("UPDATE torrents SET downloaded = 10, uploaded = 4, down_secs = 5, up_secs = 15, added_at = 50 WHERE id = ?",
       *id);
  ASSERT_TRUE(server::removeTorrent(*app, *id));
  EXPECT_FALSE(fs::exists(temp));
  // The shared parent goes too once the last download's folder in it is gone.
  EXPECT_FALSE(fs::exists(folder / ".brindel-downloading"));
  EXPECT_EQ(rows(), 0);
  EXPECT_EQ(inEngine(), 0u);
  auto again = server::removeTorrent(*app, *id);
  ASSERT_FALSE(again);
  EXPECT_EQ(refusal(again.error()), std::pair(404, std::string("not found")));

  // A second removal adds its counters; since is the earliest addition.
  doneRow("00000000000000d2", folder.string(), "Other.mkv", 20);
  exec("UPDATE torrents SET downloaded = 1, uploaded = 2, down_secs = 3, up_secs = 4 WHERE id = '00000000000000d2'");
  ASSERT_TRUE(server::removeTorrent(*app, "00000000000000d2"));
  server::TorrentTotals t;
  ASSERT_TRUE(db::getSetting(*app->db, "torrent_totals", t));
  // The sums are 10+1, 4+2, 5+3 and 15+4. The last value is the smaller of 50 and 20, so since
  // moves back although the later addition was removed first.
  EXPECT_EQ(std::vector<int64_t>({t.downloaded, t.uploaded, t.downSecs, t.upSecs, t.since}),
            std::vector<int64_t>({11, 6, 8, 19, 20}));
}

TEST_F(Add, RemovingAWholeDownloadKeepsItsFilesForItsGrabs) {
  settings({folder.string()});
  touch(folder / "Film" / "Film.mkv");
  doneRow("00000000000000d1", folder.string(), "Film");
  grab("00000000000000d1", "g1");
  ASSERT_TRUE(server::removeTorrent(*app, "00000000000000d1"));
  EXPECT_TRUE(fs::exists(folder / "Film" / "Film.mkv"));
  // With the row gone, root is what still tells where the grab's files lie.
  EXPECT_EQ(text("SELECT root FROM grabs"), (folder / "Film").string());
  EXPECT_EQ(rows(), 0);
}

TEST_F(Add, RemovalDeletesOnlyAFolderOfTheRowsOwn) {
  settings({folder.string()});
  // Has the right shape and the row's own id, but lies outside the row's folder.
  const fs::path other = fs::path(temp.dir) / "elsewhere" / ".brindel-downloading" / "00000000000000e1";
  // Lies in the right place but is named by another id, e9, while the row that points at it is e2.
  const fs::path neighbour = folder / ".brindel-downloading" / "00000000000000e9";
  touch(other / "keep.mkv");
  touch(neighbour / "keep.mkv");
  // A link in place of the row's folder: the link goes, not what it points at.
  const fs::path target = fs::path(temp.dir) / "target";
  touch(target / "keep.mkv");
  fs::create_directories(folder / ".brindel-downloading");
  fs::create_directory_symlink(target, folder / ".brindel-downloading" / "00000000000000e3");
  struct Case {
    std::string id;
    fs::path path;
  } cases[] = {{"00000000000000e1", other}, {"00000000000000e2", neighbour}, {"00000000000000e3",
               folder / ".brindel-downloading" / "00000000000000e3"}};
  for (auto& c : cases) {
    exec("INSERT INTO torrents (id, path, folder, state, added_at) VALUES (?, ?, ?, 'downloading', 1)", c.id,
         c.path.string(), folder.string());
    ASSERT_TRUE(server::removeTorrent(*app, c.id)) << c.id;
  }
  EXPECT_TRUE(fs::exists(other / "keep.mkv"));
  EXPECT_TRUE(fs::exists(neighbour / "keep.mkv"));
  EXPECT_TRUE(fs::exists(target / "keep.mkv"));
  // symlink_status looks at the link itself, where exists on the plain path would follow it to the
  // target.
  EXPECT_FALSE(fs::exists(fs::symlink_status(folder / ".brindel-downloading" / "00000000000000e3")));
  EXPECT_EQ(rows(), 0);
}

TEST_F(Add, DeletingTheLastCopyIsRefusedUnlessForced) {
  settings({folder.string()});
  const fs::path files = folder / "Film";
  const int64_t m = mediaAt(files / "Film.mkv");
  filmPlaying(m);
  doneRow("00000000000000f1", folder.string(), "Film");
  grab("00000000000000f1", "g1");

  // Without force the refusal has to come before anything changes: the row, the media, the file
  // and the grab's state are all checked below to be as they were.
  auto refused = server::deleteTorrent(*app, "00000000000000f1", "deleted by the administrator", false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refusal(refused.error()),
            std::pair(409, std::string("these copies are the last ones some titles can play")));
  EXPECT_EQ(rows(), 1);
  EXPECT_EQ(integer("SELECT COUNT(*) FROM media"), 1);
  EXPECT_TRUE(fs::exists(files / "Film.mkv"));
  EXPECT_EQ(text("SELECT state FROM grabs"), "downloading");

  libtest::LogCapture log;
  ASSERT_TRUE(server::deleteTorrent(*app, "00000000000000f1", "deleted by the administrator", true));
  EXPECT_FALSE(fs::exists(files));
  // Deletion stops at the download's own folder; the destination that holds it stays.
  EXPECT_TRUE(fs::exists(folder));
  EXPECT_EQ(rows(), 0);
  EXPECT_EQ(integer("SELECT COUNT(*) FROM media"), 0);
  EXPECT_EQ(integer("SELECT COUNT(*) FROM source_paths"), 0);
  // COALESCE keeps a null detail from turning the whole joined text into null, which would hide
  // the state as well.
  EXPECT_EQ(text("SELECT state || ': ' || COALESCE(detail, '') FROM grabs"), "failed: deleted by the administrator");
  // The release is blocked under its guid and, on the next line, under its infohash, so either key
  // is enough to find it again.
  EXPECT_EQ(text("SELECT reason FROM release_blocklist WHERE key = 'g1'"), "deleted by the administrator");
  EXPECT_EQ(text("SELECT reason FROM release_blocklist WHERE key = 'hash-g1'"), "deleted by the administrator");
  EXPECT_TRUE(testsupport::logged(log, "Film deleted with its files"));
}

TEST_F(Add, TheLibrarysQuestions) {
  settings({folder.string()});
  doneRow("00000000000000a1", folder.string(), "Show");
  // Shares its first letters with Show: a plain comparison of prefixes, without the separator,
  // would give this download's files to the first one.
  doneRow("00000000000000a2", folder.string(), "Show 2");
  doneRow("00000000000000a3", (folder / "00000000000000a3").string(), "Show");
  const int64_t deep = mediaAt(folder / "Show" / "Season 1" / "Extras" / "e1.mkv");
  const int64_t longer = mediaAt(folder / "Show 2" / "e1.mkv");
  const int64_t both = mediaAt(folder / "Show" / "e2.mkv");
  // Gives the same content a second path outside the downloads, so deleting Show would not take
  // its last file away.
  exec("INSERT INTO source_paths(source_id, path, fp, size, mtime, seen_at) VALUES (?, '/elsewhere/e2.mkv', "
       "(SELECT fp FROM media WHERE id = ?), 1, 0, 0)",
       source, both);
  auto fp = [&](int64_t m) { return text("SELECT fp FROM media WHERE id = ?", m); };

  EXPECT_EQ(server::torrentOf(*app, fp(deep)),
            (server::TorrentFiles{"00000000000000a1", (folder / "Show").string()}));
  EXPECT_EQ(server::torrentOf(*app, fp(longer)),
            (server::TorrentFiles{"00000000000000a2", (folder / "Show 2").string()}));
  EXPECT_EQ(server::torrentOf(*app, "nothing"), std::nullopt);

  // Of the three media only deep counts: longer lies in Show 2, and both has a second path
  // elsewhere.
  EXPECT_EQ(server::onlyUnder(*app, (folder / "Show").string()), std::vector<int64_t>{deep});
  // The result follows the ids asked for, not the age of the media: longer was made after deep and
  // still comes first. The unknown id is passed over.
  EXPECT_EQ(server::torrentCopies(*app, {"00000000000000a2", "missing", "00000000000000a1"}),
            (std::vector<int64_t>{longer, deep}));

  // A download counts as placed when its path is exactly the destination or the subfolder named by
  // its own id, and its name is a single component. A trailing slash, another row's id, an empty
  // name, dots or either kind of slash in the name fail.
  struct Placed {
    std::string id, path, name;
    bool placed;
  } cases[] = {
      {"00000000000000a1", folder.string(), "Show", true},
      {"00000000000000a3", (folder / "00000000000000a3").string(), "Show", true},
      {"00000000000000a1", (folder / "00000000000000a3").string(), "Show", false},
      {"00000000000000a1", folder.string() + "/", "Show", false},
      {"00000000000000a1", (folder / "deeper").string(), "Show", false},
      {"00000000000000a1", folder.string(), "", false},
      {"00000000000000a1", folder.string(), "..", false},
      {"00000000000000a1", folder.string(), "a/b", false},
      {"00000000000000a1", folder.string(), "a\\b", false},
  };
  for (auto& c : cases) EXPECT_EQ(server::placed(*app, c.id, c.path, c.name), c.placed) << c.path << " " << c.name;

  // The library's seams carry the id as text.
  auto& cs = server::copiesOf(*app).seams;
  ASSERT_TRUE(cs.torrentOf);
  EXPECT_EQ(cs.torrentOf(*app, fp(deep)), std::optional<std::string>("00000000000000a1"));
}

TEST_F(Add, DeletingSomeCopiesKeepsAFolderAnotherMediaUses) {
  settings({folder.string()});
  doneRow("00000000000000b1", folder.string(), "Show");
  const int64_t gone = mediaAt(folder / "Show" / "e1.mkv");
  const int64_t kept = mediaAt(folder / "Show" / "e2.mkv");
  libtest::LogCapture log;
  auto left = server::deleteTorrentCopies(*app, "00000000000000b1", {gone});
  EXPECT_TRUE(left.empty());
  EXPECT_FALSE(fs::exists(folder / "Show" / "e1.mkv"));
  EXPECT_TRUE(fs::exists(folder / "Show" / "e2.mkv"));
  // The subquery gives null once a media row is gone, and nothing equals null, so the count for
  // the deleted one is 0 whether its media row stayed or not.
  EXPECT_EQ(integer("SELECT COUNT(*) FROM source_paths WHERE fp = (SELECT fp FROM media WHERE id = ?)", kept), 1);
  EXPECT_EQ(integer("SELECT COUNT(*) FROM source_paths WHERE fp = (SELECT fp FROM media WHERE id = ?)", gone), 0);
  EXPECT_EQ(rows(), 0) << "the download leaves the list";
  EXPECT_TRUE(testsupport::logged(log, "deleted " + (folder / "Show" / "e1.mkv").string()));

  // When no other media uses them, the whole files go.
  doneRow("00000000000000b2", folder.string(), "Film");
  const int64_t film = mediaAt(folder / "Film" / "Film.mkv");
  // No media row belongs to this file, so it does not hold the folder back and goes with it.
  touch(folder / "Film" / "sample.txt");
  EXPECT_TRUE(server::deleteTorrentCopies(*app, "00000000000000b2", {film}).empty());
  EXPECT_FALSE(fs::exists(folder / "Film"));
  EXPECT_TRUE(testsupport::logged(log, "Film deleted with its files"));
}

}  // namespace
}  // namespace brindel
