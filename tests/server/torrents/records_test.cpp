// The downloads' records against a real database and real folders: every move of the state
// table, the end of a download with what it tells, the words the database refuses, and the
// settings with their folder checks (a source, a store, the data folder and links into them).
#include "server/torrents/records.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <set>

#include "base/jsonvalue.h"
#include "console/console.h"
#include "db/db.h"
#include "db/settings.h"
#include "db/read.h"
#include "http/api.h"
#include "server/acquire/seams.h"
#include "server/torrents/detail/state.h"
#include "support/tempapp.h"

namespace {

using namespace brindel;
namespace fs = std::filesystem;

// The allowed moves as the downloads' life asks for them: target → the states it is reached from.
const std::map<std::string, std::set<std::string>> kAllowed = {
    {"vpn", {}},
    {"metadata", {"vpn", "failed"}},
    {"waiting", {"metadata", "queued"}},
    {"queued", {"metadata", "downloading", "failed"}},
    {"downloading", {"metadata", "waiting", "queued"}},
    {"moving", {"downloading"}},
    {"seeding", {"moving"}},
    {"done", {"moving", "seeding"}},
    {"failed", {"vpn", "metadata", "waiting", "queued", "downloading", "moving"}},
};

// Shared ground for the record tests. Each test gets its own app and database, and the functions
// the records call outward are replaced by ones that only note the call, so a test reads what was
// told, discarded or restarted from the members below.
class TorrentRecords : public ::testing::Test {
 protected:
  // Declared before app, which refers into it: members are built in this order and destroyed in
  // reverse.
  brindel::testing::TempApp t{"torrentrecords"};
  server::App& app = *t.app;
  // Read from the app's own clock, so a time the records stored can be compared for equality
  // instead of within a margin.
  int64_t now() { return base::unixSeconds(t.clock.now()); }

  // Guards lines, which the console sink appends to and logged() reads.
  std::mutex logMu;
  std::vector<std::string> lines;
  std::vector<std::string> told;  // grabTorrentState calls
  // Calls of discardShared and of restartTorrents. Tests compare exact numbers, so a second call
  // where one is due shows as a failure too.
  int discarded = 0, restarts = 0;

  // The replacements go in before the test body runs. They capture this, so they are good only as
  // long as the fixture lives.
  void SetUp() override {
    server::acqSeams(app).grabTorrentState = [this](server::App&, std::string_view id, std::string_view outcome,
                                                    std::string_view reason) {
      told.push_back(std::string(id) + "|" + std::string(outcome) + "|" + std::string(reason));
    };
    auto& ts = server::torrentsOf(app);
    ts.discardShared = [this](server::App&, std::string_view) { ++discarded; };
    ts.restartTorrents = [this](server::App&) { ++restarts; };
    console::setSink([this](const console::Record& r) {
      std::lock_guard lk(logMu);
      // One string for each record, level first: "warn torrents Tidewater: disk full". logged()
      // and the level check in EndingADownload rely on this order and on the single spaces.
      lines.push_back(r.level + " " + r.system + " " + r.msg);
    });
  }
  // The sink writes into this fixture's lines, so it has to be gone before the members are
  // destroyed.
  void TearDown() override { console::setSink(nullptr); }
  // Picks the lines that hold the system's name between two spaces, as the sink writes it. It
  // returns copies, so the caller can go on reading them after the lock is released.
  std::vector<std::string> logged(std::string_view system) {
    std::lock_guard lk(logMu);
    std::vector<std::string> out;
    for (auto& l : lines)
      if (l.find(" " + std::string(system) + " ") != std::string::npos) out.push_back(l);
    return out;
  }
  // Writes the row straight into the table instead of moving it there, so a test can begin in any
  // state, even one that takes several moves to reach. Without doneAt the column is NULL.
  void torrent(const std::string& id, const std::string& state, const std::string& name = "",
               std::optional<int64_t> doneAt = std::nullopt) {
    auto r = app.db->exec("INSERT INTO torrents(id, name, state, added_at, done_at) VALUES (?, ?, ?, 0, ?)", id, name,
                          state, doneAt);
    ASSERT_TRUE(r) << r.error().message();
  }
  // Reads the state back from the database, so the tests judge what was stored and not only what
  // the call returned.
  std::string state(const std::string& id) {
    std::string s;
    EXPECT_TRUE(app.db->queryRow("SELECT state FROM torrents WHERE id = ?", id).scan(s));
    return s;
  }
};

// Tries the whole product of targets and source states against kAllowed. That covers the moves
// nobody asks for as well: a state to itself, such as queued to queued, is in no set and must be
// refused, and nothing leads to vpn, whose set is empty.
TEST_F(TorrentRecords, EveryTargetFromEveryState) {
  int n = 0;
  for (const auto& [target, from] : kAllowed) {
    for (server::TorrentState source : server::kTorrentStates) {
      // A fresh row for each pair (t1, t2 and so on), since an allowed move changes the row it is
      // tried on.
      const std::string id = "t" + std::to_string(++n), what = std::string(source) + " → " + target;
      torrent(id, std::string(source));
      const bool allowed = from.contains(std::string(source));
      EXPECT_EQ(server::torrentTo(*app.db, id, target, ""), allowed) << what;
      // A refused move must leave the row as it was, so returning false is not enough.
      EXPECT_EQ(state(id), allowed ? target : std::string(source)) << what;
    }
  }
}

// The text after the target is SQL for the SET part, and the values that follow fill its question
// marks in order. The call takes a transaction as well as the database itself.
TEST_F(TorrentRecords, AMoveSetsTheCallersAssignmentsOnItsTransaction) {
  torrent("a", "queued");
  // Set to 1 first, so that the 0 read back below can only come from the move's own assignment.
  ASSERT_TRUE(app.db->exec("UPDATE torrents SET yielded = 1 WHERE id = 'a'"));
  {
    auto tx = app.db->begin();
    ASSERT_TRUE(tx);
    // 77 goes to started_at and "/dl" to folder; yielded is written as a literal and takes no
    // value.
    EXPECT_TRUE(server::torrentTo(*tx, "a", "downloading", "started_at = ?, yielded = 0, folder = ?", int64_t{77}, "/dl"));
    ASSERT_TRUE(tx->commit());
  }
  // Both begin with values other than the expected ones, so a read that fills nothing cannot pass.
  int64_t started = 0, yielded = -1;
  std::string folder;
  ASSERT_TRUE(app.db->queryRow("SELECT started_at, yielded, folder FROM torrents WHERE id = 'a'").scan(started, yielded, folder));
  EXPECT_EQ(started, 77);
  EXPECT_EQ(yielded, 0);
  EXPECT_EQ(folder, "/dl");
  // A failed write is logged and counts as no move.
  EXPECT_FALSE(server::torrentTo(*app.db, "a", "moving", "no_such_column = 1"));
  EXPECT_EQ(state("a"), "downloading");
  EXPECT_EQ(logged("db").size(), 1u);
}

// Plain SQL goes around torrentTo here, which shows that the table guards itself on insert and on
// update. The comparison is exact: 'Failed' is refused although 'failed' is a state.
TEST_F(TorrentRecords, TheDatabaseRefusesOtherStates) {
  torrent("a", "metadata");
  for (const char* sql : {"INSERT INTO torrents(id, state, added_at) VALUES ('x', 'paused', 0)",
                          "UPDATE torrents SET state = 'Failed' WHERE id = 'a'"}) {
    auto r = app.db->exec(sql);
    ASSERT_FALSE(r) << sql;
    EXPECT_NE(r.error().message().find("torrents: no such state"), std::string::npos) << r.error().message();
  }
  EXPECT_EQ(state("a"), "metadata");
  // The same unknown word through torrentTo comes back as a plain false.
  EXPECT_FALSE(server::torrentTo(*app.db, "a", "paused", ""));
}

// Runs setTorrent over one row per case and checks all it touches: the state, the stored reason,
// the end time, the warning, what the acquisitions are told and the discard.
TEST_F(TorrentRecords, EndingADownload) {
  struct Case {
    const char* what;
    const char* from;
    const char* name;
    // The end time the row already has. The last case begins with 50 and must end with 50, so a
    // later end does not overwrite the first.
    std::optional<int64_t> doneAt;
    const char* target;
    const char* reason;
    bool moves;
    // What the error column holds afterwards. An empty reason is expected as NULL, not as an empty
    // string.
    std::optional<std::string> error;
    std::optional<int64_t> doneAfter;  // -1: now
    const char* warning;               // "" none
  } cases[] = {
      {"a failure", "downloading", "Tidewater", std::nullopt, "failed", "disk full", true, "disk full", -1,
       "warn torrents Tidewater: disk full"},
      {"a failure without a reason or a name", "metadata", "", std::nullopt, "failed", "", true, std::nullopt, -1,
       "warn torrents b: "},
      {"done cannot fail", "done", "Tidewater", 50, "failed", "late", false, std::nullopt, 50, ""},
      {"the first end kept", "seeding", "Tidewater", 50, "done", "", true, std::nullopt, 50, ""},
  };
  char id = 'a';
  for (const Case& c : cases) {
    // Ids run a, b, c, d in the order of the cases. The second case's warning names "b" because
    // that row has no name, so moving the cases around changes the expected text.
    const std::string tid(1, id++);
    torrent(tid, c.from, c.name, c.doneAt);
    told.clear();
    discarded = 0;
    // The captured lines pile up over the cases, so the new ones are counted from here; told and
    // discarded are simply reset.
    const size_t logs = logged("torrents").size();
    server::setTorrent(app, tid, c.target, c.reason);
    EXPECT_EQ(state(tid), c.moves ? c.target : c.from) << c.what;
    std::optional<std::string> error;
    std::optional<int64_t> doneAt;
    ASSERT_TRUE(app.db->queryRow("SELECT error, done_at FROM torrents WHERE id = ?", tid).scan(error, doneAt));
    EXPECT_EQ(error, c.error) << c.what;
    // -1 stands for the clock's present time, which does not move during the test. Other values,
    // NULL included, are compared as they are.
    EXPECT_EQ(doneAt, c.doneAfter == -1 ? std::optional<int64_t>(now()) : c.doneAfter) << c.what;
    auto lines = logged("torrents");
    // An empty text means no warning. In those cases the acquisitions must not be told either,
    // even when the download ends well.
    if (*c.warning) {
      ASSERT_EQ(lines.size(), logs + 1) << c.what;
      EXPECT_EQ(lines.back().substr(0, lines.back().find(' ')), "warn") << c.what;
      EXPECT_EQ(lines.back(), c.warning) << c.what;
      EXPECT_EQ(told, (std::vector<std::string>{tid + "|failed|" + c.reason})) << c.what;
    } else {
      EXPECT_EQ(lines.size(), logs) << c.what;
      EXPECT_TRUE(told.empty()) << c.what;
    }
    // An ending that happens calls discardShared exactly once, be it failed or done; a refused one
    // does not call it.
    EXPECT_EQ(discarded, c.moves ? 1 : 0) << c.what;
  }
}

// failWhy turns a denied access into "file_denied:" and the path, but only when a path is given.
// Without one, or for an error of another kind, the error's own message is the reason.
TEST_F(TorrentRecords, CountsAndReasons) {
  torrent("a", "queued");
  torrent("b", "queued");
  torrent("c", "seeding");
  EXPECT_EQ(server::countState(app, "queued"), 2);
  EXPECT_EQ(server::countState(app, "done"), 0);
  const base::Error denied(base::ErrorKind::Denied, "open /dl/x: permission denied");
  EXPECT_EQ(server::failWhy(denied, "/dl/.brindel-downloading/a"), "file_denied:/dl/.brindel-downloading/a");
  EXPECT_EQ(server::failWhy(denied, ""), "open /dl/x: permission denied");
  // The denied error sits inside another one here, and its kind is still recognised through the
  // wrapping.
  EXPECT_EQ(server::failWhy(base::Error::wrap("torrent a", denied), "/p"), "file_denied:/p");
  EXPECT_EQ(server::failWhy(base::Error("no space left on device"), "/p"), "no space left on device");
}

// Pins the JSON form of the settings and totals, key order included, as well as the defaults used
// when nothing is stored.
TEST_F(TorrentRecords, SettingsAndTotalsAsWritten) {
  EXPECT_EQ(base::dumpJSON(base::Json(server::torrentSettings(app))),
            R"({"folders":[],"seed":"stop","ratio":1,"down_mbps":0,"up_share":0,"max_active":0,"max_seeding":5,"vpn":{}})");
  // Keys stored replace the defaults one by one; a value that does not decode leaves them all.
  ASSERT_TRUE(db::setSetting(*app.db, "torrents", base::Json{{"seed", "always"}, {"max_seeding", 2}}));
  auto s = server::torrentSettings(app);
  EXPECT_EQ(s.seed, "always");
  EXPECT_EQ(s.maxSeeding, 2);
  EXPECT_EQ(s.ratio, 1.0);
  // "two" is not a number, so the whole value is dropped: the seed stored beside it falls back to
  // "stop" too, although it would decode on its own.
  ASSERT_TRUE(db::setSetting(*app.db, "torrents", base::Json{{"seed", "always"}, {"max_seeding", "two"}}));
  EXPECT_EQ(server::torrentSettings(app).seed, "stop");

  server::TorrentTotals tt;
  EXPECT_EQ(base::dumpJSON(base::Json(tt)), R"({"downloaded":0,"uploaded":0,"down_secs":0,"up_secs":0})");
  tt.downloaded = 5;
  // Left unset, since is missing from the JSON above; once it has a value the key appears at the
  // end.
  tt.since = 1700000000;
  EXPECT_EQ(base::dumpJSON(base::Json(tt)), R"({"downloaded":5,"uploaded":0,"down_secs":0,"up_secs":0,"since":1700000000})");
  EXPECT_EQ(server::torrentPorts(app), 0);
  ASSERT_TRUE(server::saveTorrentPorts(app, 51413));
  EXPECT_EQ(server::torrentPorts(app), 51413);
}

// The folders of the settings' checks, made for each test: a library source, a store, free
// destinations and links into the data folder and the store.
class TorrentSettingsSave : public TorrentRecords {
 protected:
  // A sibling of the data folder, named after it with "-folders" added. It cannot be inside the
  // data folder, because destinations in there are refused and the free folders would be too.
  fs::path root;
  std::string source, store, free1, free2, linkToData, linkToStore, data;
  void SetUp() override {
    TorrentRecords::SetUp();
    root = fs::path(app.cfg.dataDir).parent_path() / (fs::path(app.cfg.dataDir).filename().string() + "-folders");
    fs::create_directories(root);
    auto dir = [&](const char* name) {
      fs::create_directories(root / name);
      return (root / name).string();
    };
    source = dir("library");
    dir("library/inbox");
    store = dir("store");
    free1 = dir("dl1");
    free2 = dir("dl2");
    data = fs::absolute(app.cfg.dataDir).string();
    // The links have harmless paths of their own and only their targets are forbidden, so a check
    // that compares the text of paths would let them through.
    fs::create_directory_symlink(data, root / "to-data");
    fs::create_directory_symlink(store, root / "to-store");
    linkToData = (root / "to-data").string();
    linkToStore = (root / "to-store").string();
    // Inserted directly and without the direct column, which keeps its default of 0. The test of
    // new sources tells this row from the added ones by that.
    ASSERT_TRUE(app.db->exec("INSERT INTO sources(path, mode, created_at) VALUES (?, 'watch', 0)", source));
    ASSERT_TRUE(app.db->exec("INSERT INTO stores(path, position, created_at) VALUES (?, 0, 0)", store));
  }
  // remove_all deletes links without following them, so the data folder behind to-data stays. With
  // the error code it does not throw, and the base's TearDown still runs.
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root, ec);
    TorrentRecords::TearDown();
  }
  int64_t sources() {
    int64_t n = 0;
    EXPECT_TRUE(app.db->queryRow("SELECT COUNT(*) FROM sources").scan(n));
    return n;
  }
  // Defaults except for the folders, so a test changes just the field it is about.
  server::TorrentSettings with(std::vector<std::string> folders) {
    server::TorrentSettings s;
    s.folders = std::move(folders);
    return s;
  }
};

// Each case spoils one thing in settings that would otherwise be accepted. The missing folder also
// shows that a path is cleaned before it is looked up: "/nonexistent/a/../b/" is reported as
// "/nonexistent/b".
TEST_F(TorrentSettingsSave, RefusalsStoreNothingAndAddNoSource) {
  struct Case {
    const char* what;
    std::function<void(server::TorrentSettings&)> change;
    std::string error;
  } cases[] = {
      {"another rule", [](auto& s) { s.seed = "keep"; }, "seed: stop, ratio or always"},
      {"a ratio past 100", [](auto& s) { s.seed = "ratio", s.ratio = 100.5; }, "a ratio is above 0 (1: as much sent as received)"},
      {"a ratio of 0", [](auto& s) { s.seed = "ratio", s.ratio = 0; }, "a ratio is above 0 (1: as much sent as received)"},
      {"a relative folder", [](auto& s) { s.folders.push_back("dl1"); }, "the path must be absolute"},
      {"a missing folder", [](auto& s) { s.folders.push_back("/nonexistent/a/../b/"); }, "directory not found: /nonexistent/b"},
      {"the data folder", [this](auto& s) { s.folders.push_back(data); }, "a destination cannot be in the server data"},
      {"inside the data folder", [this](auto& s) { s.folders.push_back(data + "/tmp"); }, "a destination cannot be in the server data"},
      {"around the data folder", [this](auto& s) { s.folders.push_back(fs::path(data).parent_path().string()); },
       "a destination cannot be in the server data"},
      {"a link into the data folder", [this](auto& s) { s.folders.push_back(linkToData); }, "a destination cannot be in the server data"},
      {"a store", [this](auto& s) { s.folders.push_back(store); }, "a destination cannot be (or be in) a store: " + store},
      {"a link to a store", [this](auto& s) { s.folders.push_back(linkToStore); }, "a destination cannot be (or be in) a store: " + store},
      {"a negative limit", [](auto& s) { s.maxSeeding = -1; }, "a limit is 0 (none) or more"},
      {"a negative speed", [](auto& s) { s.downMbps = -0.5; }, "a limit is 0 (none) or more"},
      {"another share", [](auto& s) { s.upShare = 30; }, "the torrents' share of the upload is 10, 25 or 50 %"},
      {"a DHT node without a port", [](auto& s) { s.dhtNodes = {{"10.0.0.1:6881", "router.example"}}; },
       "a DHT node is host:port: router.example"},
      {"a DHT node's port past 65535", [](auto& s) { s.dhtNodes = {{"[::1]:65536"}}; },
       "a DHT node is host:port: [::1]:65536"},
      {"a DHT node without a host", [](auto& s) { s.dhtNodes = {{":6881"}}; }, "a DHT node is host:port: :6881"},
  };
  for (const Case& c : cases) {
    // A new folder outside every source comes first: a refusal after it still adds no source.
    auto s = with({free1});
    c.change(s);
    auto r = server::saveTorrentSettings(app, s);
    ASSERT_FALSE(r) << c.what;
    auto api = http::asApiError(r.error());
    ASSERT_TRUE(api) << c.what << ": " << r.error().message();
    EXPECT_EQ(api->status, 400) << c.what;
    EXPECT_EQ(api->msg, c.error) << c.what;
    // Nothing may be stored under the key at all, not even the valid part of the settings.
    EXPECT_FALSE(db::settingJSON(*app.db, "torrents")) << c.what;
    // Only the library from SetUp. Had free1 been added before the refusal, the count would be 2.
    EXPECT_EQ(sources(), 1) << c.what;
  }
  EXPECT_EQ(restarts, 0);
}

TEST_F(TorrentSettingsSave, FoldersCleanedOnceAndNewOnesBecomeSources) {
  // Six entries, four folders. Spaces, the ending slash and "/./" are cleaned away, which makes
  // the first three the same folder, and the order of first appearance is kept.
  auto s = with({"  " + free1 + "/ ", free1, free1 + "/./", source + "/inbox", source, free2});
  s.seed = "ratio";
  // The upper bound itself is accepted; the refusals use 100.5.
  s.ratio = 100;
  // Sent by the caller but not to be stored: the VPN part saved on the next line has to survive
  // the save.
  s.vpn = base::Json{{"given", true}};
  ASSERT_TRUE(db::setSetting(*app.db, "torrents", base::Json{{"vpn", {{"provider", "pia"}}}}));
  auto r = server::saveTorrentSettings(app, s);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->folders, (std::vector<std::string>{free1, source + "/inbox", source, free2}));
  auto stored = server::torrentSettings(app);
  EXPECT_EQ(stored.folders, r->folders);
  EXPECT_EQ(stored.ratio, 100);
  EXPECT_EQ(stored.vpn, (base::Json{{"provider", "pia"}})) << "the VPN part is kept as stored";
  // Only the folders outside the library became sources, each once and "direct".
  EXPECT_EQ(db::queryCol<std::string>(*app.db, "SELECT path || ' ' || direct FROM sources ORDER BY id"),
            (std::vector<std::string>{source + " 0", free1 + " 1", free2 + " 1"}));
  // Saved again: the existing sources are no error.
  ASSERT_TRUE(server::saveTorrentSettings(app, s));
  // The library, dl1 and dl2: the second save adds no rows.
  EXPECT_EQ(sources(), 3);
}

// The table gives the running total of restarts. A share going from 0 to 25 restarts nothing,
// neither without a speed nor at 10 Mbit/s, while 25 to 50 does, and so does the speed going from
// 0 to 10. Saving the same values again changes nothing.
TEST_F(TorrentSettingsSave, OnlyASpeedShareOrDHTNodesChangeRestartsTheEngine) {
  struct Step {
    double down;
    int64_t share;
    int restarts;  // after the save
  } steps[] = {{0, 0, 0}, {0, 25, 0}, {0, 0, 0}, {10, 0, 1}, {10, 25, 1}, {10, 50, 2}, {10, 50, 2}};
  for (const Step& st : steps) {
    auto s = with({});
    s.downMbps = st.down;
    s.upShare = st.share;
    // Differs from the default of 0 at the first save, which must still leave restarts at 0: this
    // limit alone needs no restart.
    s.maxActive = 3;
    auto r = server::saveTorrentSettings(app, s);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->upShare, st.share) << "stored as sent";
    EXPECT_EQ(restarts, st.restarts) << st.down << " Mbit/s, " << st.share << " %";
  }
  EXPECT_EQ(db::settingJSON(*app.db, "torrents").value_or(""),
            R"({"folders":[],"seed":"stop","ratio":1,"down_mbps":10,"up_share":50,"max_active":3,"max_seeding":5,"vpn":{}})");
  // The DHT's first nodes reach the engine at its next opening: set, changed, emptied, unset.
  int before = restarts;
  using Nodes = std::optional<std::vector<std::string>>;
  // An empty list and no list are different values, so each of the three saves is a change and
  // restarts the engine once.
  for (const Nodes& nodes : {Nodes(std::vector<std::string>{" 127.0.0.1:6881 "}), Nodes(std::vector<std::string>{}), Nodes()}) {
    auto s = with({});
    // The same as the last step above, so the nodes are the only difference between the saves.
    s.downMbps = 10, s.upShare = 50, s.maxActive = 3;
    s.dhtNodes = nodes;
    ASSERT_TRUE(server::saveTorrentSettings(app, s));
    EXPECT_EQ(restarts, ++before);
  }
  auto s = with({});
  s.downMbps = 10, s.upShare = 50, s.maxActive = 3;
  s.dhtNodes = {{"127.0.0.1:6881"}};
  ASSERT_TRUE(server::saveTorrentSettings(app, s));
  EXPECT_EQ(server::torrentSettings(app).dhtNodes, (std::vector<std::string>{"127.0.0.1:6881"})) << "trimmed";
  // dht_nodes is written only when it is set; the value stored by the steps above has no such key.
  EXPECT_EQ(db::settingJSON(*app.db, "torrents").value_or(""),
            R"({"folders":[],"seed":"stop","ratio":1,"down_mbps":10,"up_share":50,"max_active":3,"max_seeding":5,"vpn":{},"dht_nodes":["127.0.0.1:6881"]})");
}

}  // namespace
