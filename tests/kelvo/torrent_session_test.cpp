// Torrents entering and leaving the session: adding from bytes and addresses (ids, ports,
// records, the refusals), loading them back after a restart (the saved started flags, bad
// records, cleaning and compacting the resume file), removing them with their data (never
// outside the data folder, never through a link), and the health check of a loop that hangs.
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <future>
#include <map>
#include <set>
#include <thread>

#include "kelvo/torrent/errors.h"
#include "peer_support.h"
#include "storage_support.h"
#include "torrent_support.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kelvo::AddTorrentOptions;
using kelvo::TorrentStatus;
using torrenttest::addBytes;
using torrenttest::torrentBytes;
using torrenttest::TorrentSpec;

// Each test gets a fixture of its own, and cfg is filled in before the test body runs, so a test
// can change cfg up to the moment it calls open(). A change made between two opens reaches only
// the second session, and both work on the same database and data folder unless the test changes
// those paths.
class Torrents : public ::testing::Test {
 protected:
  void SetUp() override {
    cfg = torrenttest::testConfig(tmp.path());
    // testConfig sets no clock, so the fake one goes in here. A test that needs real time to pass
    // puts null back before it opens the session.
    cfg.clock = clock;
  }
  // Returns null when the session can't be created, after the helper has recorded the error as a
  // test failure, so callers check the pointer with ASSERT_TRUE before using it.
  std::unique_ptr<kelvo::Session> open() { return torrenttest::open(cfg); }

  storagetest::TempDir tmp;
  std::shared_ptr<brindel::base::FakeClock> clock = std::make_shared<brindel::base::FakeClock>();
  kelvo::SessionConfig cfg;
};

TEST_F(Torrents, AddingRecordsStartsAndRefuses) {
  auto s = open();
  ASSERT_TRUE(s);
  // The two addresses share one inner list, which makes them one tier; that is why trackerURLs()
  // has size 1 below although there are two trackers. Both point at the loopback address, so a
  // started torrent announces to nothing outside this machine.
  auto a = addBytes(*s, torrentBytes({.name = "one", .tiers = {{"http://127.0.0.1:1/a", "udp://127.0.0.1:2"}}}));
  ASSERT_FALSE(a.error) << a.error.message();
  const auto& t = *a.torrent;
  EXPECT_EQ(t.id().size(), 22u);
  EXPECT_EQ(t.id().find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"), std::string::npos);
  EXPECT_EQ(t.dir(), (fs::path(cfg.dataDir) / t.id()).string());
  // The range is half open: portBegin can be given out, portEnd can't. testConfig makes it 100
  // ports wide.
  EXPECT_GE(t.port(), cfg.portBegin);
  EXPECT_LT(t.port(), cfg.portEnd);
  auto rec = s->resumer().read(t.id());
  ASSERT_TRUE(rec) << rec.error().message();
  EXPECT_TRUE(rec->started);
  EXPECT_EQ(rec->name, "one");
  EXPECT_EQ(rec->port, t.port());
  // The record holds the hash as 20 raw bytes, not as hex. The length is passed explicitly because
  // a hash may contain a zero byte, which would end a C string early.
  EXPECT_EQ(rec->infoHash, std::string(reinterpret_cast<const char*>(t.infoHash().bytes.data()), 20));
  EXPECT_EQ(rec->trackers, (std::vector<std::vector<std::string>>{{"http://127.0.0.1:1/a", "udp://127.0.0.1:2"}}));
  EXPECT_EQ(t.record()->trackerURLs()->size(), 1u);

  auto stopped = addBytes(*s, torrentBytes({.name = "two"}), {.stopped = true});
  ASSERT_FALSE(stopped.error);
  EXPECT_FALSE(s->resumer().read(stopped.torrent->id())->started);

  // One refused addition. The add is kept as a function so that it runs inside the loop, after the
  // ports are counted. An empty error text means the message isn't compared, and input tells
  // whether the error must be an InputError or some other kind.
  struct Case {
    const char* what;
    std::function<kelvo::AddedTorrent()> add;
    std::string error;
    bool input;
  };
  // The lambdas capture s and t by reference, so the first torrent must stay alive through the
  // loop. The names three, four and five give bytes not added before, which leaves the id as the
  // only reason to refuse them.
  const Case cases[] = {
      {"no scheme", [&] { return s->addURI("abc"); }, "unsupported uri scheme: ", false},
      {"empty scheme", [&] { return s->addURI(":x"); }, "input error: missing protocol scheme", true},
      {"ftp", [&] { return s->addURI("ftp://127.0.0.1/x.torrent"); }, "unsupported uri scheme: ftp", false},
      {"bad magnet", [&] { return s->addURI("magnet:?dn=x"); }, "input error: missing xt param", true},
      {"not bencode", [&] { return addBytes(*s, "hello"); }, "", true},
      {"duplicate id", [&] { return addBytes(*s, torrentBytes({.name = "three"}), {.id = t.id()}); },
       "duplicate torrent id", false},
      {"id climbing out", [&] { return addBytes(*s, torrentBytes({.name = "four"}), {.id = ".."}); },
       "input error: invalid torrent id", true},
      {"id with a folder", [&] { return addBytes(*s, torrentBytes({.name = "five"}), {.id = "a/b"}); },
       "input error: invalid torrent id", true},
  };
  // Counted after the two good additions and before the refused ones. It is compared after each
  // case, so a port that isn't given back is reported under the case that lost it.
  const size_t ports = s->availablePortCount();
  for (const auto& c : cases) {
    auto r = c.add();
    ASSERT_TRUE(r.error) << c.what;
    EXPECT_FALSE(r.torrent) << c.what;
    if (!c.error.empty()) {
      EXPECT_EQ(r.error.message(), c.error) << c.what;
    }
    EXPECT_EQ(r.error.as<kelvo::InputError>() != nullptr, c.input) << c.what;
    EXPECT_EQ(s->availablePortCount(), ports) << c.what << ": the port goes back";
  }
  // Only the torrents one and two are in the list; none of the eight refused additions left an
  // entry behind.
  EXPECT_EQ(s->listTorrents().size(), 2u);

  // A magnet link with a tab and a line break in it; its refused tracker and the tier left
  // empty are dropped from the trackers, not from the record.
  auto m = s->addURI("magnet:?xt=urn:btih:\t" + std::string(40, 'c') +
                         "\r\n&dn=m&tr.1=gopher%3A%2F%2Fx&tr.2=http%3A%2F%2F127.0.0.1%3A1%2Fb",
                     {.stopped = true});
  ASSERT_FALSE(m.error) << m.error.message();
  // The tab before the forty digits and the line break after them are gone from the parsed hash.
  EXPECT_EQ(m.torrent->infoHash().string(), std::string(40, 'c'));
  EXPECT_EQ(s->resumer().read(m.torrent->id())->trackers.size(), 2u);
  EXPECT_EQ(*m.torrent->record()->trackerURLs(), (std::vector<std::vector<std::string>>{{"http://127.0.0.1:1/b"}}));
  EXPECT_TRUE(s->close());
}

TEST_F(Torrents, TheMaximumSizeAndPieceCount) {
  cfg.maxTorrentSize = 4096;
  // The default spec still fits this limit: 40000 bytes in pieces of 16384 round up to 3. The size
  // checks below therefore can't fail because of the piece count.
  cfg.maxPieces = 3;
  auto s = open();
  ASSERT_TRUE(s);
  // Exactly the maximum: read whole; one byte more is cut and fails to parse.
  std::string body = torrentBytes({.name = "x"});
  // A bencoded key of five bytes. The spec has no trackers and no url list, so the outer
  // dictionary holds only info, and x-pad sorts after it; appending it at the end keeps the keys
  // in order.
  const std::string pad = "5:x-pad";
  // Drops the closing e of the outer dictionary, adds the pad key with a value of v bytes and
  // closes it again. The length is searched for because its own digits count too: 9 bytes take 11
  // with the prefix, 10 take 13, so 12 can't be reached. For such a size the result is empty,
  // which the size assertions after each call catch.
  auto sized = [&](size_t n) {
    // "d ... 5:x-pad<len>:<bytes> e" grown to n bytes by the pad's value.
    std::string head = body.substr(0, body.size() - 1) + pad;
    for (size_t v = 0; v < n; ++v) {
      std::string s2 = head + std::to_string(v) + ":" + std::string(v, 'p') + "e";
      if (s2.size() == n) return s2;
    }
    return std::string();
  };
  auto whole = sized(4096);
  ASSERT_EQ(whole.size(), 4096u);
  auto ok = addBytes(*s, whole, {.stopped = true});
  EXPECT_FALSE(ok.error) << ok.error.message();
  auto over = sized(4097);
  ASSERT_EQ(over.size(), 4097u);
  // The byte that is cut off is the e closing the outer dictionary, so the parser meets the end of
  // the input too early.
  auto cut = addBytes(*s, over, {.stopped = true});
  ASSERT_TRUE(cut.error);
  EXPECT_NE(cut.error.as<kelvo::InputError>(), nullptr) << cut.error.message();
  // Four pieces against a maximum of three. The hashes take only 80 bytes, so the torrent is far
  // below the 4096 byte limit and is refused for its piece count alone.
  auto many = addBytes(*s, torrentBytes({.name = "y", .pieceLength = 16384, .length = 16384 * 4}));
  ASSERT_TRUE(many.error);
  EXPECT_EQ(many.error.message(), "input error: too many pieces: 4");
  EXPECT_TRUE(s->close());
}

TEST_F(Torrents, ThePortPool) {
  const uint16_t port = uint16_t(brindel::testsupport::ownPortBlock() + 200);
  cfg.portBegin = port;
  // The end is exclusive, so the pool holds exactly one port.
  cfg.portEnd = uint16_t(port + 1);
  auto s = open();
  ASSERT_TRUE(s);
  auto first = addBytes(*s, torrentBytes({.name = "a"}), {.stopped = true});
  ASSERT_FALSE(first.error);
  EXPECT_EQ(first.torrent->port(), port);
  // The first torrent is stopped and still keeps its port; a port is tied to being in the session,
  // not to running.
  auto second = addBytes(*s, torrentBytes({.name = "b"}), {.stopped = true});
  ASSERT_TRUE(second.error);
  EXPECT_EQ(second.error.message(), "no free port");
  // Removing an id the session doesn't know counts as success.
  EXPECT_TRUE(s->removeTorrent("not there"));
  ASSERT_TRUE(s->removeTorrent(first.torrent->id()));
  // The bytes refused a moment ago are accepted now, so the removal returned the port to the pool.
  auto third = addBytes(*s, torrentBytes({.name = "b"}), {.stopped = true});
  ASSERT_FALSE(third.error) << third.error.message();
  EXPECT_EQ(third.torrent->port(), port);
  EXPECT_TRUE(s->close());
  // With a shared port every torrent has the first one, and the pool is not touched.
  cfg.sharedPort = true;
  // The third torrent was never removed, so its record is still in the database with this same
  // port. Without the shared port a pool of one would have nothing left for the new torrent.
  auto shared = open();
  ASSERT_TRUE(shared);
  auto x = addBytes(*shared, torrentBytes({.name = "c"}), {.stopped = true});
  ASSERT_FALSE(x.error);
  EXPECT_EQ(x.torrent->port(), port);
  EXPECT_TRUE(shared->close());
}

TEST_F(Torrents, FiftyTorrentsComeBackAfterARestart) {
  struct Kept {
    std::string name;
    int port;
    bool started;
  };
  // What the first session gave out, by torrent id, to compare with what the second one loads.
  std::map<std::string, Kept> kept;
  cfg.resumeOnStartup = true;
  {
    auto s = open();
    ASSERT_TRUE(s);
    for (int i = 0; i < 50; ++i) {
      std::string name = "t" + std::to_string(i);
      // Every third torrent is started, 17 of the 50. Closing the session ends the running loops
      // too, but it must not save them as stopped, or the flags compared after the restart would
      // differ.
      bool started = i % 3 == 0;
      auto a = addBytes(*s, torrentBytes({.name = name, .tiers = {{"http://127.0.0.1:1/" + name}}}),
                        {.stopped = !started});
      ASSERT_FALSE(a.error) << a.error.message();
      kept[a.torrent->id()] = {name, a.torrent->port(), started};
    }
    // The escaped space must come back as a plain one in the name. Being stopped, this torrent
    // never fetches its metadata, which matters for the compacting further down.
    auto m = s->addURI("magnet:?xt=urn:btih:" + std::string(40, 'd') + "&dn=magnet%20one", {.stopped = true});
    ASSERT_FALSE(m.error);
    kept[m.torrent->id()] = {"magnet one", m.torrent->port(), false};
    EXPECT_TRUE(s->close());
  }
  auto s = open();
  ASSERT_TRUE(s);
  auto list = s->listTorrents();
  ASSERT_EQ(list.size(), kept.size());
  // The loaded torrents take their old ports out of the pool again: 51 of the 100 are used and 49
  // stay free. Otherwise a new torrent could be given a port that is already taken.
  EXPECT_EQ(s->availablePortCount(), 100 - kept.size());
  for (const auto& t : list) {
    auto it = kept.find(t.id());
    ASSERT_NE(it, kept.end());
    EXPECT_EQ(t.name(), it->second.name);
    EXPECT_EQ(t.port(), it->second.port);
    EXPECT_EQ(s->resumer().read(t.id())->started, it->second.started);
  }
  EXPECT_TRUE(s->invalidTorrentIDs().empty());

  // Compacted: a new session on the new file lists the torrents that had metadata.
  const std::string compact = (fs::path(tmp.path()) / "compact" / "c.db").string();
  fs::create_directories(fs::path(compact).parent_path());
  ASSERT_TRUE(s->compactDatabase(compact));
  EXPECT_TRUE(s->close());
  cfg.database = compact;
  auto c = open();
  ASSERT_TRUE(c);
  auto relisted = c->listTorrents();
  // 50 of the 51 torrents; the magnet link is the one left out.
  EXPECT_EQ(relisted.size(), 50u);
  for (const auto& t : relisted) {
    EXPECT_EQ(t.name(), kept.at(t.id()).name);
    EXPECT_EQ(c->resumer().read(t.id())->trackers.size(), 1u) << "the raw tiers are kept";
  }
  EXPECT_TRUE(c->close());
}

// The loaded torrents' loops start after the last record is read: by the time the open
// returns, every torrent answers, asked all at once, and a session closed at once still waits
// for (and gets) every loop's end. Each loaded torrent has a peer id of its own (the random
// part of all of them drawn together).
TEST_F(Torrents, EveryLoadedTorrentAnswersRightAfterTheOpen) {
  std::map<std::string, std::string> names;
  {
    auto s = open();
    ASSERT_TRUE(s);
    for (int i = 0; i < 50; ++i) {
      const std::string name = "t" + std::to_string(i);
      // The length is a whole number of pieces, from 1 to 4 depending on the index. The index is
      // also in the name, so the expected count can be worked out from the name later: t7 has 7 %
      // 4 + 1 = 4 pieces.
      auto a = addBytes(*s, torrentBytes({.name = name, .length = 16384 * (i % 4 + 1)}), {.stopped = true});
      ASSERT_FALSE(a.error) << a.error.message();
      names[a.torrent->id()] = name;
    }
    EXPECT_TRUE(s->close());
  }
  {
    auto s = open();
    ASSERT_TRUE(s);
    auto list = s->listTorrents();
    ASSERT_EQ(list.size(), names.size());
    std::vector<kelvo::Torrent> asked(list.begin(), list.end());
    auto read = kelvo::readTorrents(asked, std::vector<bool>(asked.size(), true));
    // The wait is bounded because get() alone would block forever on a loop that never runs, and
    // the test would hang instead of failing with a message.
    ASSERT_EQ(read.wait_for(30s), std::future_status::ready) << "a loaded torrent's loop never ran";
    auto got = read.get();
    ASSERT_EQ(got.size(), asked.size());
    // The answers come in the order in which the torrents were asked, so one index serves both
    // lists.
    for (size_t i = 0; i < got.size(); ++i) {
      const auto& st = got[i].stats;
      const std::string& name = names.at(asked[i].id());
      EXPECT_EQ(st.name, name);
      EXPECT_FALSE(st.error) << name << ": " << st.error.message();
      EXPECT_EQ(st.status, TorrentStatus::stopped) << name;
      EXPECT_EQ(st.pieces.total, uint32_t(std::stoi(name.substr(1)) % 4 + 1)) << name;
      EXPECT_EQ(got[i].trackers.size(), 0u) << name;
    }
    std::set<std::string> ids;
    for (const auto& t : list) {
      const auto& id = t.record()->identity.peerID;
      const std::string text(id.begin(), id.end());
      const std::string prefix(kelvo::detail::kPeerIDPrefix);
      EXPECT_EQ(text.substr(0, prefix.size()), prefix);
      // The 20 bytes are the prefix followed by the random part. Zeros there would mean that it
      // was never filled in; the set below catches the other failure, two torrents with the same
      // part.
      EXPECT_NE(text.substr(prefix.size()), std::string(20 - prefix.size(), '\0')) << t.id();
      ids.insert(text);
    }
    EXPECT_EQ(ids.size(), list.size()) << "two loaded torrents share a peer id";
    EXPECT_TRUE(s->close());
  }
  // Opened and closed before anyone asks: the close returns with every loop ended.
  auto s = open();
  ASSERT_TRUE(s);
  auto list = s->listTorrents();
  ASSERT_EQ(list.size(), names.size());
  // The close runs on a thread of its own so that this one can put a time limit on it. The handles
  // in list outlive the close, which lets each loop's done() be checked afterwards.
  auto closed = std::async(std::launch::async, [&] { return bool(s->close()); });
  ASSERT_EQ(closed.wait_for(30s), std::future_status::ready) << "the close waits on a loop that never started";
  EXPECT_TRUE(closed.get());
  for (const auto& t : list) EXPECT_TRUE(t.record()->done().fired()) << t.id();
}

TEST_F(Torrents, BadRecordsAreListedAndCleaned) {
  auto log = std::make_shared<kelvotest::KeptLog>();
  std::string good, v9, shortBits;
  {
    auto s = open();
    ASSERT_TRUE(s);
    good = addBytes(*s, torrentBytes({.name = "good"}), {.stopped = true}).torrent->id();
    v9 = addBytes(*s, torrentBytes({.name = "v9"}), {.stopped = true}).torrent->id();
    shortBits = addBytes(*s, torrentBytes({.name = "short", .pieceLength = 16384, .length = 16384 * 9}),
                         {.stopped = true})
                    .torrent->id();
    auto spec = s->resumer().read(v9);
    spec->version = 9;
    // The record is replaced while its torrent is still in the open session. The test depends on
    // the close leaving it as written, so that the next open finds version 9.
    ASSERT_TRUE(s->resumer().write(v9, *spec));
    ASSERT_TRUE(s->resumer().writeBitfield(shortBits, std::string(1, '\xff')));  // 9 pieces need 2 bytes
    EXPECT_TRUE(s->close());
  }
  auto before = kelvo::currentLogHandler();
  // The handler is global to the process. It is swapped only around the open, because the records
  // are read and the errors logged while the session is being created.
  kelvo::setLogHandler(log);
  auto s = open();
  kelvo::setLogHandler(before);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->listTorrents().size(), 1u);
  EXPECT_TRUE(s->getTorrent(good));
  auto invalid = s->invalidTorrentIDs();
  // Both lists are sorted because the ids differ from run to run and the order of the invalid ones
  // isn't part of the check.
  std::sort(invalid.begin(), invalid.end());
  std::vector<std::string> want{v9, shortBits};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(invalid, want);
  EXPECT_TRUE(log->has(kelvo::LogLevel::Error, "unknown resume data version: 9"));
  EXPECT_TRUE(log->has(kelvo::LogLevel::Error, "invalid length"));
  EXPECT_TRUE(log->has(kelvo::LogLevel::Info, "loaded 1 existing torrents"));
  // Cleaning deletes the bad records from the database as well as emptying the list: reading v9
  // fails afterwards, while the good record can still be read.
  ASSERT_TRUE(s->cleanDatabase());
  EXPECT_TRUE(s->invalidTorrentIDs().empty());
  EXPECT_FALSE(s->resumer().read(v9));
  EXPECT_TRUE(s->resumer().read(good));
  EXPECT_TRUE(s->close());
}

TEST_F(Torrents, RemovalDeletesOnlyInsideTheDataFolder) {
  const fs::path data(cfg.dataDir), outside = fs::path(tmp.path()) / "outside";
  fs::create_directories(outside);
  std::ofstream(outside / "keep") << "mine";
  auto s = open();
  ASSERT_TRUE(s);
  auto a = addBytes(*s, torrentBytes({.name = "a"}), {.stopped = true});
  // The same name with a salt gives another info hash, so this is a second torrent. Its folder is
  // named after its id and doesn't collide with the first one's.
  auto b = addBytes(*s, torrentBytes({.name = "a", .salt = "b"}), {.stopped = true});
  ASSERT_FALSE(a.error || b.error);
  // A's folder holds a link to the outside; B's root is itself a link to it.
  fs::create_directories(data / a.torrent->id() / "a");
  std::ofstream(data / a.torrent->id() / "a" / "f") << "x";
  // A recursive delete that followed this link would empty the outside folder, and the keep file
  // would be gone.
  fs::create_directory_symlink(outside, data / a.torrent->id() / "a" / "link");
  fs::create_directory_symlink(outside, data / b.torrent->id());
  // This folder lies next to the database and not under the data folder, so the removal has to
  // delete it separately.
  const std::string parts = (fs::path(cfg.database).parent_path() / "parts" / a.torrent->id()).string();
  fs::create_directories(parts);
  ASSERT_TRUE(s->removeTorrent(a.torrent->id()));
  ASSERT_TRUE(s->removeTorrent(b.torrent->id()));
  EXPECT_FALSE(fs::exists(data / a.torrent->id()));
  // symlink_status looks at the link itself. A plain exists() would follow it, and would also
  // report false for a link left dangling because its target had been deleted.
  EXPECT_FALSE(fs::exists(fs::symlink_status(data / b.torrent->id())));
  EXPECT_FALSE(fs::exists(parts));
  EXPECT_EQ(storagetest::readFile((outside / "keep").string()), "mine");
  EXPECT_FALSE(s->resumer().read(a.torrent->id()));
  EXPECT_TRUE(s->listTorrents().empty());
  EXPECT_EQ(a.torrent->stats().name, "") << "a removed torrent answers as closed";
  for (auto r : {a.torrent->start(), a.torrent->stop(), a.torrent->verify()})
    EXPECT_FALSE(r) << "an operation on a removed torrent is not reported done";
  EXPECT_TRUE(s->close());

  // Every torrent in the data folder itself: a raw name that climbs out deletes nothing
  // outside; the cleaned name's folder goes.
  cfg.dataDirIncludesTorrentID = false;
  auto flat = open();
  ASSERT_TRUE(flat);
  // Joined to the data folder as it stands, this name leads to the folder above it: data/a/../..
  // is the test's temporary folder. That one holds db and outside, and both are checked after the
  // removal.
  auto climb = addBytes(*flat, torrentBytes({.name = "a/../..", .salt = "c"}), {.stopped = true});
  ASSERT_FALSE(climb.error) << climb.error.message();
  auto files = climb.torrent->files();
  ASSERT_TRUE(files);
  const std::string cleaned = (*files)[0].path;
  fs::create_directories(data / cleaned);
  // Torrents share the data folder here, so a removal that deleted the whole folder would take
  // this file too.
  std::ofstream(data / "other") << "other torrent";
  ASSERT_TRUE(flat->removeTorrent(climb.torrent->id())) << cleaned;
  EXPECT_FALSE(fs::exists(data / cleaned));
  EXPECT_TRUE(fs::exists(data / "other"));
  EXPECT_TRUE(fs::exists(outside / "keep"));
  EXPECT_TRUE(fs::exists(fs::path(tmp.path()) / "db"));
  EXPECT_TRUE(flat->close());
}

TEST_F(Torrents, AHungLoopIsUnlistedAndTheProcessLives) {
  auto log = std::make_shared<kelvotest::KeptLog>();
  auto before = kelvo::currentLogHandler();
  kelvo::setLogHandler(log);
  cfg.clock = nullptr;  // the health check's own short times, on the machine's clock
  cfg.healthCheckInterval = 100ms;
  cfg.healthCheckTimeout = 300ms;
  const fs::path tmpdir = fs::path(tmp.path()) / "tmp";
  fs::create_directories(tmpdir);
  const char* oldTmp = std::getenv("TMPDIR");
  // Copied because setenv may invalidate the pointer that getenv returned. From here on oldTmp
  // only tells whether the variable was set at all.
  std::string keepTmp = oldTmp ? oldTmp : "";
  ::setenv("TMPDIR", tmpdir.c_str(), 1);
  auto s = open();
  ASSERT_TRUE(s);
  auto hung = addBytes(*s, torrentBytes({.name = "hung"}), {.stopped = true});
  auto fine = addBytes(*s, torrentBytes({.name = "fine"}), {.stopped = true});
  ASSERT_FALSE(hung.error || fine.error);
  // A step that blocks the hung torrent's strand, as a loop stuck in an action would.
  std::promise<void> release;
  auto released = release.get_future().share();
  // The handler holds the strand until the promise is fulfilled, so nothing else posted to this
  // torrent's strand can run. The shared future is captured by value, which keeps the handler
  // copyable.
  boost::asio::post(hung.torrent->record()->strand(), [released] { released.wait(); });
  ASSERT_TRUE(brindel::testsupport::eventually([&] { return s->listTorrents().size() == 1; }, 20s, 20ms));
  std::vector<fs::path> dumps;
  for (const auto& e : fs::directory_iterator(tmpdir)) dumps.push_back(e.path());
  // The temporary folder was made for this test, so the single file in it is the hung torrent's
  // dump; the healthy one caused none.
  ASSERT_EQ(dumps.size(), 1u);
  const std::string file = dumps[0].filename().string();
  EXPECT_TRUE(file.starts_with("kelvo-crash-dump-" + hung.torrent->id() + "-")) << file;
  EXPECT_NE(storagetest::readFile(dumps[0].string()).find("thread "), std::string::npos);
  EXPECT_TRUE(log->has(kelvo::LogLevel::Critical,
                       "Torrent (id=" + hung.torrent->id() + ") does not respond. The dump of its threads is in " +
                           dumps[0].string()));
  // The other torrent answers; the hung one answers as closed, with the hang's error.
  EXPECT_EQ(fine.torrent->stats().name, "fine");
  // The strand is still blocked at this point, so this answer can't come from the torrent's loop;
  // a call that waited for the loop would never return.
  auto st = hung.torrent->stats();
  EXPECT_NE(st.error.message().find("does not respond"), std::string::npos);
  EXPECT_NE(hung.torrent->setWanted(std::nullopt).error().message().find("does not respond"), std::string::npos);
  // Read together, each answers as it does alone, and the hung one holds no other up.
  auto read = kelvo::readTorrents({*fine.torrent, *hung.torrent}, {true, true}).get();
  ASSERT_EQ(read.size(), 2u);
  EXPECT_EQ(read[0].stats.name, "fine");
  EXPECT_EQ(read[0].trackers.size(), fine.torrent->trackers().size());
  EXPECT_NE(read[1].stats.error.message().find("does not respond"), std::string::npos);
  EXPECT_TRUE(read[1].trackers.empty());
  EXPECT_TRUE(kelvo::readTorrents({}, {}).get().empty());
  // Released before the close, because the handler keeps the thread it runs on blocked until then.
  release.set_value();
  EXPECT_TRUE(s->close());
  // A variable that wasn't set before is removed again, since an empty TMPDIR is not the same as
  // none.
  if (oldTmp) ::setenv("TMPDIR", keepTmp.c_str(), 1); else ::unsetenv("TMPDIR");
  kelvo::setLogHandler(before);
}

// The threads of the process, as the kernel counts them.
int threadCount() {
  // Takes the number from the line that starts with Threads:, skipping those 8 characters; stoi
  // passes over the blanks before the digits. The result is 0 when there is no such line.
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
  return 0;
}

TEST_F(Torrents, CloseWaitsForEveryLoopWithoutAThreadEach) {
  auto s = open();
  ASSERT_TRUE(s);
  std::vector<kelvo::Torrent> ts;
  for (int i = 0; i < 64; ++i) {
    auto a = addBytes(*s, torrentBytes({.name = "t" + std::to_string(i)}), {.stopped = true});
    ASSERT_FALSE(a.error) << a.error.message();
    ts.push_back(*a.torrent);
  }
  // One loop is held in a step while the session closes: the close waits for it, and the
  // others end meanwhile, every one of them without a thread of its own.
  std::promise<void> release;
  auto released = release.get_future().share();
  boost::asio::post(ts[0].record()->strand(), [released] { released.wait(); });
  // Taken before the closing thread below exists, so that thread counts towards the allowance of
  // 8. One waiting thread for each of the 64 loops would go far beyond it.
  const int before = threadCount();
  std::atomic<bool> closed{false};
  std::jthread closing([&] {
    EXPECT_TRUE(s->close());
    closed = true;
  });
  int most = before;
  // The peak is recorded inside the polled condition, so the threads are counted about every
  // millisecond while the loops end. The first torrent is skipped because its loop is the one
  // being held.
  auto othersEnded = [&] {
    most = std::max(most, threadCount());
    return std::all_of(ts.begin() + 1, ts.end(), [](const kelvo::Torrent& t) { return t.record()->done().fired(); });
  };
  ASSERT_TRUE(brindel::testsupport::eventually(othersEnded, 20s, 1ms));
  EXPECT_LE(most, before + 8);
  EXPECT_FALSE(ts[0].record()->done().fired());
  // The other 63 loops have ended and the close still hasn't returned, so it really is waiting for
  // the held one.
  EXPECT_FALSE(closed);
  release.set_value();
  closing.join();
  EXPECT_TRUE(ts[0].record()->done().fired());
}

TEST_F(Torrents, TheOpenFilesLimitIsRaised) {
  rlimit lim{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &lim), 0);
  if (lim.rlim_max < 2048) GTEST_SKIP() << "hard limit " << lim.rlim_max;
  // Only the soft limit is lowered; the hard one is copied unchanged, because an ordinary process
  // can't raise it again. With a hard limit of at least 2048, a soft limit of 1024 leaves a
  // visible rise for the session to make.
  rlimit low = lim;
  low.rlim_cur = 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  auto s = open();
  ASSERT_TRUE(s);
  rlimit now{};
  ::getrlimit(RLIMIT_NOFILE, &now);
  EXPECT_EQ(now.rlim_cur, lim.rlim_max);
  // The limit belongs to the whole process, so the saved values are put back after the close for
  // the tests that follow.
  EXPECT_TRUE(s->close());
  ::setrlimit(RLIMIT_NOFILE, &lim);
}

}  // namespace
