// Peers of running torrents, spoken to by scripted peers over loopback sockets of the test:
// the opening messages, what a peer may ask of a seed, every out-of-range value closing the
// peer with its line, the held-back messages' bound before the metadata, the limits of
// accepting on a torrent's own port, and the session's shared port (the first torrent of a
// hash, the encrypted peer found by its key hash, a burst of accept errors).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <filesystem>
#include <set>

#include "kelvo/btconn.h"
#include "kelvo/torrent/errors.h"
#include "peer_support.h"
#include "scripted_peer.h"
#include "storage_support.h"
#include "support/eventually.h"
#include "support/ports.h"
#include "torrent_support.h"

namespace torrentpeers {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using brindel::testsupport::eventually;
using kelvo::TorrentStatus;
using storagetest::q;
using storagetest::sh;

constexpr uint32_t kPiece = 32768;  // mktorrent -l 15
constexpr uint32_t kPieces = 9;     // the last one short
constexpr uint32_t kLength = (kPieces - 1) * kPiece + 5000;

using namespace scriptedpeer;

class TorrentPeers : public ::testing::Test {
 protected:
  void SetUp() override {
    if (sh("command -v mktorrent").empty()) GTEST_SKIP() << "mktorrent is not installed";
    content = fs::path(tmp.path()) / "content";
    fs::create_directories(content);
    int rc = 0;
    sh("head -c " + std::to_string(kLength) + " /dev/urandom > " + q((content / "f.bin").string()), &rc);
    ASSERT_EQ(rc, 0);
    std::string out = (fs::path(tmp.path()) / "f.torrent").string();
    sh("cd " + q(content.string()) + " && mktorrent -l 15 -o " + q(out) + " f.bin 2>&1", &rc);
    ASSERT_EQ(rc, 0);
    bytes = storagetest::readFile(out);
    data = storagetest::readFile((content / "f.bin").string());
    cfg = torrenttest::testConfig(tmp.path());
    cfg.clock = clock;
    cfg.customLogHandler = log;
    cfg.debug = true;
    session = torrenttest::open(cfg);
    ASSERT_TRUE(session);
  }
  void TearDown() override {
    if (session) { EXPECT_TRUE(session->close()); }
    session.reset();
    kelvo::setLogHandler(before);
  }
  void reopen() {
    EXPECT_TRUE(session->close());
    session.reset();
    session = torrenttest::open(cfg);
    ASSERT_TRUE(session);
  }
  // The torrent seeding from a copy of the content.
  kelvo::Torrent seed(const std::string& id = "seed") {
    fs::create_directories(fs::path(cfg.dataDir) / id);
    fs::copy_file(content / "f.bin", fs::path(cfg.dataDir) / id / "f.bin");
    auto a = torrenttest::addBytes(*session, bytes, {.id = id});
    EXPECT_FALSE(a.error) << a.error.message();
    EXPECT_TRUE(eventually([&] { return a.torrent->stats().status == TorrentStatus::seeding; }));
    return *a.torrent;
  }
  // A torrent of a 4 MiB piece and a 1 MiB one (256 and 64 blocks), downloading; its bytes.
  kelvo::Torrent addBig(std::string& big) {
    int rc = 0;
    sh("head -c " + std::to_string(5 << 20) + " /dev/urandom > " + q((content / "g.bin").string()), &rc);
    std::string out = (fs::path(tmp.path()) / "g.torrent").string();
    sh("cd " + q(content.string()) + " && mktorrent -l 22 -o " + q(out) + " g.bin 2>&1", &rc);
    EXPECT_EQ(rc, 0);
    big = storagetest::readFile((content / "g.bin").string());
    auto a = torrenttest::addBytes(*session, storagetest::readFile(out), {.id = "leech"});
    EXPECT_FALSE(a.error) << a.error.message();
    return *a.torrent;
  }
  static std::array<uint8_t, 20> hashOf(const kelvo::Torrent& t) { return t.infoHash().bytes; }
  int portOf(const kelvo::Torrent& t) {
    auto runPort = kelvo::blockOn(session->executor(), t.record()->notifyListen());
    EXPECT_TRUE(runPort);
    EXPECT_TRUE(eventually([&] { return t.port() > 0 && runPort->size() == 1u; }));
    return t.port();
  }
  bool logged(kelvo::LogLevel level, const std::string& text) {
    return eventually([&] { return log->has(level, text); }, 5s);
  }

  storagetest::TempDir tmp;
  fs::path content;
  std::string bytes, data;
  std::shared_ptr<brindel::base::FakeClock> clock = std::make_shared<brindel::base::FakeClock>();
  std::shared_ptr<kelvotest::KeptLog> log = std::make_shared<kelvotest::KeptLog>();
  std::shared_ptr<kelvo::LogHandler> before = kelvo::currentLogHandler();
  kelvo::SessionConfig cfg;
  std::unique_ptr<kelvo::Session> session;
};

TEST_F(TorrentPeers, ASeedOpensWithWhatItHasAndServesRequests) {
  auto t = seed();
  const int port = portOf(t);
  {
    // The fast extension: have all, our extension handshake, then the allowed-fast set; a
    // request for an allowed piece is served while we choke, a cancel answers with a reject.
    ScriptedPeer p(port);
    ASSERT_TRUE(p.connected());
    auto answer = p.handshake(hashOf(t), true);
    ASSERT_EQ(answer.size(), 68u);
    auto first = p.next();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->first, 14) << "have all";
    auto ext = p.until(20);
    ASSERT_TRUE(ext);
    EXPECT_NE(ext->find("reqq"), std::string::npos);
    EXPECT_NE(ext->find("ut_metadata"), std::string::npos);
    EXPECT_NE(ext->find("6:yourip4:"), std::string::npos) << "our view of the peer's IPv4 address";
    auto af = p.until(17);
    ASSERT_TRUE(af);
    const uint32_t allowed = (uint32_t(uint8_t((*af)[2])) << 8) | uint8_t((*af)[3]);
    ASSERT_LT(allowed, kPieces);
    ASSERT_TRUE(p.send(req(6, allowed, 0, 100)));
    auto piece = p.until(7);
    ASSERT_TRUE(piece);
    EXPECT_EQ(piece->substr(8), data.substr(size_t(allowed) * kPiece, 100));
    EXPECT_TRUE(eventually([&] { return t.stats().bytes.uploaded == 100; }));
    ASSERT_TRUE(p.send(req(8, allowed, 0, 16384)));
    auto rejected = p.until(16);
    ASSERT_TRUE(rejected) << "a cancel is answered with a reject under the fast extension";
    EXPECT_EQ(*rejected, be32(allowed) + be32(0) + be32(16384));
  }
  ASSERT_TRUE(eventually([&] { return t.peers().empty(); }));
  {
    // Without the fast extension: a bitfield of every piece with the spare bits clear, and a
    // request while choked is left unanswered; after interest the unchoke comes and the
    // request is served.
    ScriptedPeer p(port, "127.0.0.2");
    ASSERT_EQ(p.handshake(hashOf(t), false, false).size(), 68u);
    auto bf = p.next();
    ASSERT_TRUE(bf);
    EXPECT_EQ(bf->first, 5);
    EXPECT_EQ(bf->second, std::string("\xff\x80", 2));
    ASSERT_TRUE(p.send(frame(2)));
    ASSERT_TRUE(p.until(1)) << "the unchoker's fast unchoke";
    ASSERT_TRUE(p.send(req(6, kPieces - 1, 0, 5000)));
    auto piece = p.until(7);
    ASSERT_TRUE(piece);
    EXPECT_EQ(piece->substr(8), data.substr(size_t(kPieces - 1) * kPiece));
    // Counted as the writer reports each block sent (while the peer is still connected).
    EXPECT_TRUE(eventually([&] { return t.stats().bytes.uploaded == 100 + 5000; }));
  }
}

TEST_F(TorrentPeers, EveryOutOfRangeValueClosesThePeerWithItsLine) {
  auto t = seed();
  const int port = portOf(t);
  struct Case {
    std::string message, line;
  };
  const std::vector<Case> cases{
      {frame(4, be32(kPieces)), "unexpected piece index: 9"},
      {frame(4, be32(0xffffffff)), "unexpected piece index: 4294967295"},
      {frame(5, std::string(1, '\xff')), "invalid length [len(bitfield)=1] [numPieces=9]"},
      {req(6, kPieces, 0, 16384), "invalid request index: 9"},
      {req(6, 0, kPiece - 16383, 16384), "invalid request length: 16384"},
      {req(6, kPieces - 1, 0, 5001), "invalid request length: 5001"},
      {req(6, 0, 0xfffff000, 4096), "invalid request length: 4096"},
      {req(16, kPieces, 0, 16384), "invalid reject index: 9"},
      {frame(17, be32(kPieces)), "invalid allowed fast piece index: 9"},
      {frame(7, be32(kPieces) + be32(0) + std::string(16, 'x')), "invalid piece index: 9"},
  };
  int from = 10;
  for (const auto& c : cases) {
    ScriptedPeer p(port, "127.0.0." + std::to_string(from++));
    ASSERT_EQ(p.handshake(hashOf(t), true).size(), 68u) << c.line;
    ASSERT_TRUE(p.send(c.message));
    EXPECT_TRUE(p.closedByPeer()) << c.line;
    EXPECT_TRUE(logged(kelvo::LogLevel::Error, c.line)) << c.line;
  }
  // What is dropped without a close: a cancel out of range, a bitfield of length 0, block data
  // with no download (wasted), a reject of a piece not being downloaded.
  ScriptedPeer p(port, "127.0.0.99");
  ASSERT_EQ(p.handshake(hashOf(t), true).size(), 68u);
  ASSERT_TRUE(p.send(req(8, kPieces, 0, 16384) + frame(5) + frame(7, be32(1) + be32(0) + std::string(100, 'x')) +
                     req(16, 2, 0, 16384) + frame(2)));
  EXPECT_TRUE(p.until(1)) << "still connected: unchoked after interest";
  EXPECT_TRUE(log->has(kelvo::LogLevel::Debug, "invalid cancel index: 9"));
  EXPECT_TRUE(log->has(kelvo::LogLevel::Debug, "received bitfield length of zero"));
  EXPECT_EQ(t.stats().bytes.wasted, 16 + 100) << "the block of index 9 above, and this one";
  EXPECT_EQ(t.stats().status, TorrentStatus::seeding) << "no peer input reaches a guard";
}

// The requests of one peer's download, each (index, begin, length); stops at the first
// message that is not a request once n have come, or at the end.
// The big-endian number at a message's offset.
uint32_t u32(const std::string& s, size_t at) {
  return (uint32_t(uint8_t(s[at])) << 24) | (uint32_t(uint8_t(s[at + 1])) << 16) |
         (uint32_t(uint8_t(s[at + 2])) << 8) | uint8_t(s[at + 3]);
}

std::vector<std::array<uint32_t, 3>> requestsFrom(ScriptedPeer& p, size_t n) {
  std::vector<std::array<uint32_t, 3>> out;
  while (out.size() < n) {
    auto m = p.next();
    if (!m) break;
    if (m->first == 6) out.push_back({u32(m->second, 0), u32(m->second, 4), u32(m->second, 8)});
  }
  return out;
}

TEST_F(TorrentPeers, ADownloadFromScriptedSeedersKeepsTheirQueueLengthAndChecksEveryBlock) {
  std::string big;
  auto t = addBig(big);
  ASSERT_TRUE(eventually([&] { return t.stats().status == TorrentStatus::downloading; }));
  const int port = portOf(t);
  auto offer = [&](ScriptedPeer& p, const std::string& reqq) {
    ASSERT_EQ(p.handshake(hashOf(t), true).size(), 68u);
    auto first = p.next();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->first, 15) << "have none from a torrent with nothing";
    std::string dict = "d1:md11:ut_metadatai1ee" + reqq + "e";
    ASSERT_TRUE(p.send(frame(20, std::string(1, '\0') + dict) + frame(14) + frame(1)));
  };
  auto block = [&](uint32_t index, uint32_t begin, uint32_t length) {
    return frame(7, be32(index) + be32(begin) + big.substr(size_t(index) * (4u << 20) + begin, length));
  };
  // "reqq" 500 is more than we keep outstanding: 250.
  ScriptedPeer greedy(port, "127.0.0.2");
  offer(greedy, "4:reqqi500e");
  auto asked = requestsFrom(greedy, 250);
  ASSERT_EQ(asked.size(), 250u);
  const uint32_t piece = asked[0][0];
  // A block twice: the second copy is wasted and the peer stays; a block of the right place
  // but another length drops it.
  const int64_t wastedBefore = t.stats().bytes.wasted;
  ASSERT_TRUE(greedy.send(block(piece, asked[0][1], asked[0][2]) + block(piece, asked[0][1], asked[0][2])));
  EXPECT_TRUE(eventually([&] { return t.stats().bytes.wasted == wastedBefore + 16384; }));
  EXPECT_EQ(t.peers().size(), 1u);
  ASSERT_TRUE(greedy.send(block(piece, asked[1][1], 100)));
  EXPECT_TRUE(greedy.closedByPeer());
  EXPECT_TRUE(logged(kelvo::LogLevel::Error, fmt::format("received invalid piece index: {} begin: {} length: 100",
                                                              piece, asked[1][1])));
  // Without "reqq": 50 outstanding; served block by block, the torrent completes from it.
  ScriptedPeer steady(port, "127.0.0.3");
  offer(steady, "");
  auto first = requestsFrom(steady, 50);
  ASSERT_EQ(first.size(), 50u);
  for (auto r : first) ASSERT_TRUE(steady.send(block(r[0], r[1], r[2])));
  // Each request answered as it comes until the torrent is whole (and, not interested in a
  // seed, ends the connection). A pause in the requests (the engine writing and checking a
  // piece on a loaded machine) is no end of them.
  bool ended = false;
  auto serve = [&] {
    while (!ended && steady.readable(std::chrono::milliseconds(0))) {
      auto m = steady.next();
      if (!m) {
        ended = true;
        break;
      }
      if (m->first != 6) continue;
      const std::string& b = m->second;
      auto u32 = [&](size_t at) {
        return (uint32_t(uint8_t(b[at])) << 24) | (uint32_t(uint8_t(b[at + 1])) << 16) |
               (uint32_t(uint8_t(b[at + 2])) << 8) | uint8_t(b[at + 3]);
      };
      if (!steady.send(block(u32(0), u32(4), u32(8)))) ended = true;
    }
  };
  EXPECT_TRUE(eventually([&] {
    serve();
    return ended || t.stats().status == TorrentStatus::seeding;
  }));
  EXPECT_TRUE(eventually([&] { return t.stats().status == TorrentStatus::seeding; }));
  EXPECT_EQ(storagetest::readFile((fs::path(cfg.dataDir) / "leech" / "g.bin").string()), big);
}

// Pieces of two blocks: a peer's requests run on past the piece it serves, up to its queue
// length, so that it never waits for the end of one piece to hear of the next.
TEST_F(TorrentPeers, RequestsRunPastOnePieceUpToTheQueueLength) {
  struct Case {
    std::string reqq;
    size_t first;  // the requests before any block comes
  } cases[] = {{"", 2 * kPieces - 1}, {"4:reqqi5e", 5}};
  int from = 40;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reqq);
    const std::string id = "leech" + std::to_string(from);
    auto a = torrenttest::addBytes(*session, bytes, {.id = id});
    ASSERT_FALSE(a.error) << a.error.message();
    auto t = *a.torrent;
    ASSERT_TRUE(eventually([&] { return t.stats().status == TorrentStatus::downloading; }));
    ScriptedPeer p(portOf(t), "127.0.0." + std::to_string(from++));
    ASSERT_EQ(p.handshake(hashOf(t), true).size(), 68u);
    std::string dict = "d1:md11:ut_metadatai1ee" + c.reqq + "e";
    ASSERT_TRUE(p.send(frame(20, std::string(1, '\0') + dict) + frame(14) + frame(1)));
    auto asked = requestsFrom(p, c.first);
    ASSERT_EQ(asked.size(), c.first);
    std::set<std::pair<uint32_t, uint32_t>> blocks;
    std::set<uint32_t> pieces;
    for (auto r : asked) {
      blocks.insert({r[0], r[1]});
      pieces.insert(r[0]);
    }
    EXPECT_EQ(blocks.size(), c.first) << "no block asked twice";
    EXPECT_EQ(pieces.size(), (c.first + 1) / 2) << "every block of a piece before the next piece";
    // Served as asked, one block brings one request, until the torrent is whole.
    auto block = [&](const std::array<uint32_t, 3>& r) {
      return frame(7, be32(r[0]) + be32(r[1]) + data.substr(size_t(r[0]) * kPiece + r[1], r[2]));
    };
    size_t served = 0;
    while (served < asked.size()) {
      ASSERT_TRUE(p.send(block(asked[served++])));
      if (asked.size() < 2 * kPieces - 1) {
        auto more = requestsFrom(p, 1);
        ASSERT_EQ(more.size(), 1u);
        asked.push_back(more[0]);
      }
    }
    EXPECT_TRUE(eventually([&] { return t.stats().status == TorrentStatus::seeding; })) << log->complaints();
    EXPECT_EQ(storagetest::readFile((fs::path(cfg.dataDir) / id / "f.bin").string()), data);
  }
}

// Two seeders answering every request: in the end game both send the same pieces, and a copy
// that completes while the other is being written is spare (wasted), the torrent goes on.
TEST_F(TorrentPeers, TwoCopiesOfAPieceFinishingSideBySideLeaveOneSpare) {
  auto a = torrenttest::addBytes(*session, bytes, {.id = "twice"});
  ASSERT_FALSE(a.error) << a.error.message();
  auto t = *a.torrent;
  ASSERT_TRUE(eventually([&] { return t.stats().status == TorrentStatus::downloading; }));
  const int port = portOf(t);
  std::vector<std::unique_ptr<ScriptedPeer>> seeders;
  for (int i = 0; i < 2; ++i) {
    seeders.push_back(std::make_unique<ScriptedPeer>(port, "127.0.0." + std::to_string(60 + i)));
    ASSERT_EQ(seeders.back()->handshake(hashOf(t), true, true, char('m' + i)).size(), 68u);
    ASSERT_TRUE(seeders.back()->send(frame(14) + frame(1)));
  }
  // Each seeder's requests are answered in turn, a few at a time, so that both copies of the
  // pieces the end game asks twice arrive close together.
  auto serve = [&](ScriptedPeer& p) {
    for (int n = 0; n < 4 && p.readable(std::chrono::milliseconds(0)); ++n) {
      auto m = p.next();
      if (!m || m->first != 6) continue;
      auto u32 = [&](size_t at) {
        const std::string& b = m->second;
        return (uint32_t(uint8_t(b[at])) << 24) | (uint32_t(uint8_t(b[at + 1])) << 16) |
               (uint32_t(uint8_t(b[at + 2])) << 8) | uint8_t(b[at + 3]);
      };
      (void)p.send(frame(7, be32(u32(0)) + be32(u32(4)) + data.substr(size_t(u32(0)) * kPiece + u32(4), u32(8))));
    }
  };
  EXPECT_TRUE(eventually([&] {
    for (auto& s : seeders) serve(*s);
    return t.stats().status != TorrentStatus::downloading;
  })) << log->complaints();
  EXPECT_EQ(t.stats().status, TorrentStatus::seeding) << log->complaints();
  EXPECT_EQ(storagetest::readFile((fs::path(cfg.dataDir) / "twice" / "f.bin").string()), data);
}

// A seeder that keeps one block to itself (neither sends nor rejects it) while it serves the
// rest: the block is asked of another seeder at once, without waiting for the request time-out
// that marks the first one snubbed, and the first one's request is cancelled once the block
// came from the other.
TEST_F(TorrentPeers, ABlockOneSeederHoldsIsAskedOfAnotherAtOnceAndItsRequestCancelled) {
  cfg.requestTimeout = 1h;  // no snub rescues the download
  reopen();
  auto a = torrenttest::addBytes(*session, bytes, {.id = "held"});
  ASSERT_FALSE(a.error) << a.error.message();
  auto t = *a.torrent;
  ASSERT_TRUE(eventually([&] { return t.stats().status == TorrentStatus::downloading; }));
  const int port = portOf(t);
  auto block = [&](uint32_t index, uint32_t begin, uint32_t length) {
    return frame(7, be32(index) + be32(begin) + data.substr(size_t(index) * kPiece + begin, length));
  };
  ScriptedPeer holder(port, "127.0.0.70");
  ASSERT_EQ(holder.handshake(hashOf(t), true, true, 'h').size(), 68u);
  ASSERT_TRUE(holder.send(frame(14) + frame(1)));
  // Every block fits in its queue of 50: it is asked for the whole torrent and keeps the first.
  auto asked = requestsFrom(holder, 2 * kPieces - 1);
  ASSERT_EQ(asked.size(), 2 * kPieces - 1);
  const auto held = asked[0];
  for (size_t i = 1; i < asked.size(); ++i) ASSERT_TRUE(holder.send(block(asked[i][0], asked[i][1], asked[i][2])));
  ASSERT_TRUE(eventually([&] { return t.stats().pieces.have == kPieces - 1; })) << log->complaints();

  ScriptedPeer other(port, "127.0.0.71");
  ASSERT_EQ(other.handshake(hashOf(t), true, true, 'o').size(), 68u);
  ASSERT_TRUE(other.send(frame(14) + frame(1)));
  bool heldAsked = false;
  EXPECT_TRUE(eventually([&] {
    while (other.readable(std::chrono::milliseconds(0))) {
      auto m = other.next();
      if (!m) return true;
      if (m->first != 6) continue;
      const uint32_t index = u32(m->second, 0), begin = u32(m->second, 4), length = u32(m->second, 8);
      if (index == held[0] && begin == held[1]) heldAsked = true;
      if (!other.send(block(index, begin, length))) return true;
    }
    return t.stats().status == TorrentStatus::seeding;
  }, 10s)) << log->complaints();
  EXPECT_TRUE(heldAsked);
  EXPECT_EQ(t.stats().status, TorrentStatus::seeding);
  EXPECT_TRUE(storagetest::readFile((fs::path(cfg.dataDir) / "held" / "f.bin").string()) == data);
  // The holder hears that its block is no longer wanted before the seed lets it go.
  bool cancelled = false;
  for (auto m = holder.next(); m && !cancelled; m = holder.next()) {
    cancelled = m->first == 8 && u32(m->second, 0) == held[0] && u32(m->second, 4) == held[1] &&
                u32(m->second, 8) == held[2];
  }
  EXPECT_TRUE(cancelled);
}

// The only seeder keeps one block to itself: it drops the request, or rejects it once every
// other block is served (no block comes after it to bring more requests). Once it has sent
// nothing for the request time-out it is asked for the block again, and the download finishes.
TEST_F(TorrentPeers, ABlockTheOnlySeederHoldsIsAskedAgainAfterTheRequestTimeOut) {
  cfg.requestTimeout = 1s;
  reopen();
  int from = 72;
  for (bool rejects : {false, true}) {
    SCOPED_TRACE(rejects ? "rejected" : "dropped");
    const std::string id = "held" + std::to_string(from);
    auto a = torrenttest::addBytes(*session, bytes, {.id = id});
    ASSERT_FALSE(a.error) << a.error.message();
    auto t = *a.torrent;
    ASSERT_TRUE(eventually([&] { return t.stats().status == TorrentStatus::downloading; }));
    ScriptedPeer seeder(portOf(t), "127.0.0." + std::to_string(from++));
    ASSERT_EQ(seeder.handshake(hashOf(t), true, true, 's').size(), 68u);
    ASSERT_TRUE(seeder.send(frame(14) + frame(1)));
    std::optional<std::array<uint32_t, 3>> held;
    int heldAsked = 0;
    bool rejected = false;
    EXPECT_TRUE(eventually([&] {
      while (seeder.readable(std::chrono::milliseconds(0))) {
        auto m = seeder.next();
        if (!m) return true;
        if (m->first != 6) continue;
        const std::array<uint32_t, 3> r{u32(m->second, 0), u32(m->second, 4), u32(m->second, 8)};
        if (!held) held = r;
        if (*held == r && ++heldAsked == 1) continue;
        if (!seeder.send(frame(7, be32(r[0]) + be32(r[1]) + data.substr(size_t(r[0]) * kPiece + r[1], r[2]))))
          return true;
      }
      if (rejects && !rejected && t.stats().pieces.have == kPieces - 1) {
        rejected = seeder.send(req(16, (*held)[0], (*held)[1], (*held)[2]));
      }
      return t.stats().status == TorrentStatus::seeding;
    }, 20s)) << log->complaints();
    EXPECT_EQ(t.stats().status, TorrentStatus::seeding) << "held block asked " << heldAsked << " times";
    EXPECT_GE(heldAsked, 2);
    EXPECT_TRUE(storagetest::readFile((fs::path(cfg.dataDir) / id / "f.bin").string()) == data);
  }
}

// A listener of the test on a loopback address of its own: a peer the engine may dial.
struct Listening {
  explicit Listening(const std::string& ip) {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 4);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    compact = std::string(reinterpret_cast<const char*>(&a.sin_addr), 4) + char(port >> 8) + char(port & 0xff);
  }
  ~Listening() { ::close(fd); }
  bool dialled() const {
    pollfd pfd{fd, POLLIN, 0};
    return ::poll(&pfd, 1, 0) == 1;
  }
  int fd = -1, port = 0;
  std::string compact;  // the 6 bytes of peer exchange
};

TEST_F(TorrentPeers, ExchangedPeersAreDialledAndASecondConnectionWithAKnownIdIsClosed) {
  auto a = torrenttest::addBytes(*session, bytes, {.id = "leech"});
  ASSERT_FALSE(a.error) << a.error.message();
  auto t = *a.torrent;
  ASSERT_TRUE(eventually([&] { return t.stats().status == TorrentStatus::downloading; }));
  const int port = portOf(t);
  ScriptedPeer p(port, "127.0.0.2");
  ASSERT_EQ(p.handshake(hashOf(t), true, true, 'x').size(), 68u);
  ASSERT_TRUE(eventually([&] { return t.peers().size() == 1u; }));
  // Added and dropped peers are both candidates.
  Listening added("127.0.0.8"), dropped("127.0.0.9");
  const std::string dict = "d5:added6:" + added.compact + "7:dropped6:" + dropped.compact + "e";
  ASSERT_TRUE(p.send(frame(20, std::string(1, '\x02') + dict)));
  EXPECT_TRUE(eventually([&] { return added.dialled() && dropped.dialled(); }));
  // The same peer id from another address: the newer connection goes, the first stays.
  ScriptedPeer twin(port, "127.0.0.3");
  ASSERT_EQ(twin.handshake(hashOf(t), true, true, 'x').size(), 68u);
  EXPECT_TRUE(twin.closedByPeer());
  EXPECT_TRUE(logged(kelvo::LogLevel::Debug, "peer with same id already connected. addr: 127.0.0.3:"));
  EXPECT_EQ(t.peers().size(), 1u);
  ASSERT_TRUE(p.send(frame(2)));
  EXPECT_TRUE(eventually([&] { return t.peers().size() == 1u && t.peers()[0].peerInterested; }));
}

// A tracker's answer holding a live seeder and a dead address of the same priority (with our
// own address unknown or public, 127.0.0.3 and 127.0.0.1 mask alike): both are kept and
// dialled, and the download finishes from the live one.
TEST_F(TorrentPeers, ALiveSeederBesideADeadAddressOfTheSamePriorityFinishes) {
  cfg.clock = nullptr;  // the seed's unchoker runs on the machine's time
  reopen();
  auto s = seed();
  const uint16_t live = uint16_t(portOf(s));
  uint16_t dead = 0;
  {
    Listening closed("127.0.0.1");  // a port nothing listens on once closed: refused
    dead = uint16_t(closed.port);
  }
  auto compact = [](char last, uint16_t port) {
    return std::string("\x7f\0\0", 3) + last + char(port >> 8) + char(port & 0xff);
  };
  kelvotest::FakeHTTP tracker([&](const std::string&, const std::string&) {
    return kelvotest::httpAnswer(200, "d8:intervali3600e5:peers12:" + compact(3, live) + compact(1, dead) + "e");
  });
  int rc = 0;
  const std::string announced = (fs::path(tmp.path()) / "announced.torrent").string();
  sh("cd " + q(content.string()) + " && mktorrent -l 15 -a " + q(tracker.url()) + " -o " + q(announced) +
         " f.bin 2>&1",
     &rc);
  ASSERT_EQ(rc, 0);
  auto leechCfg = torrenttest::testConfig(fs::path(tmp.path()) / "leecher");
  const uint16_t own = brindel::testsupport::freePort();  // beside other programs' sessions
  leechCfg.portBegin = own, leechCfg.portEnd = uint16_t(own + 1);
  auto leecher = torrenttest::open(leechCfg);
  ASSERT_TRUE(leecher);
  auto a = torrenttest::addBytes(*leecher, storagetest::readFile(announced), {.id = "leech"});
  ASSERT_FALSE(a.error) << a.error.message();
  EXPECT_EQ(a.torrent->infoHash().bytes, hashOf(s)) << "the same torrent, announced";
  EXPECT_TRUE(eventually([&] { return a.torrent->stats().status == TorrentStatus::seeding; }))
      << tracker.targets().size() << " announces, " << a.torrent->stats().addresses.total << " addresses, "
      << a.torrent->stats().handshakes.outgoing << " handshakes, " << log->complaints();
  EXPECT_TRUE(storagetest::readFile((fs::path(leechCfg.dataDir) / "leech" / "f.bin").string()) == data);
  EXPECT_TRUE(leecher->close());
}

TEST_F(TorrentPeers, ASeedMeetingASeedWithSeedDialClosesItAndNeverDialsIt) {
  cfg.seedDial = true;
  reopen();
  auto t = seed();
  const int port = portOf(t);
  for (int fromHaveAll = 0; fromHaveAll < 2; ++fromHaveAll) {
    ScriptedPeer p(port, "127.0.0." + std::to_string(20 + fromHaveAll));
    ASSERT_EQ(p.handshake(hashOf(t), true).size(), 68u);
    ASSERT_TRUE(p.send(fromHaveAll ? frame(14) : frame(5, std::string("\xff\x80", 2))));
    EXPECT_TRUE(p.closedByPeer()) << fromHaveAll;
  }
  // Later addresses of those seeds are not dialled; another is.
  Listening seedAgain("127.0.0.20"), other("127.0.0.22");
  ASSERT_TRUE(t.addPeer("127.0.0.20:" + std::to_string(seedAgain.port)));
  ASSERT_TRUE(t.addPeer("127.0.0.22:" + std::to_string(other.port)));
  EXPECT_TRUE(eventually([&] { return other.dialled(); }));
  EXPECT_FALSE(seedAgain.dialled());
  EXPECT_TRUE(eventually([&] { return session->stats().peers == 0; })) << "each close counted once";
}

TEST_F(TorrentPeers, DownloadsStartAsTheirMemoryIsReleasedAndAClosedWaitersGrantComesBack) {
  // Memory for two pieces, four seeders.
  cfg.writeCacheSize = 2 * kPiece;
  reopen();
  auto a = torrenttest::addBytes(*session, bytes, {.id = "leech"});
  ASSERT_FALSE(a.error) << a.error.message();
  auto t = *a.torrent;
  ASSERT_TRUE(eventually([&] { return t.stats().status == TorrentStatus::downloading; }));
  const int port = portOf(t);
  std::vector<std::unique_ptr<ScriptedPeer>> seeders;
  for (int i = 0; i < 4; ++i) {
    seeders.push_back(std::make_unique<ScriptedPeer>(port, "127.0.0." + std::to_string(30 + i)));
    ASSERT_EQ(seeders.back()->handshake(hashOf(t), false, false, char('a' + i)).size(), 68u);
    ASSERT_TRUE(seeders.back()->send(frame(5, std::string("\xff\x80", 2)) + frame(1)));
  }
  // The requests each seeder has been sent so far.
  std::vector<std::vector<std::array<uint32_t, 3>>> asked(4);
  auto drain = [&](size_t i) {
    while (seeders[i] && seeders[i]->readable(300ms)) {
      auto m = seeders[i]->next();
      if (!m) return;
      if (m->first != 6) continue;
      auto u32 = [&](size_t at) {
        const std::string& b = m->second;
        return (uint32_t(uint8_t(b[at])) << 24) | (uint32_t(uint8_t(b[at + 1])) << 16) |
               (uint32_t(uint8_t(b[at + 2])) << 8) | uint8_t(b[at + 3]);
      };
      asked[i].push_back({u32(0), u32(4), u32(8)});
    }
  };
  for (size_t i = 0; i < 4; ++i) drain(i);
  // A peer may take a second piece beside its first: the pieces asked for count, not the peers.
  std::vector<size_t> busy, waiting;
  std::set<uint32_t> pieces;
  for (size_t i = 0; i < 4; ++i) {
    (asked[i].empty() ? waiting : busy).push_back(i);
    for (auto r : asked[i]) pieces.insert(r[0]);
  }
  ASSERT_EQ(pieces.size(), 2u) << "two pieces of memory: two downloads";
  ASSERT_GE(waiting.size(), 2u);
  // One waiter leaves; serving the busy ones frees memory for the other waiter only.
  seeders[waiting[0]].reset();
  ASSERT_TRUE(eventually([&] { return t.peers().size() == 3u; }));
  // The end game asks a piece of two seeders at once, and the completion closes every seeder
  // (none is interested): a spare copy's blocks may then find the connection gone. A seeder
  // refusing them before the download finished is a fault.
  auto serve = [&](size_t i) {
    for (auto r : std::exchange(asked[i], {})) {
      if (!seeders[i]->send(frame(7, be32(r[0]) + be32(r[1]) + data.substr(size_t(r[0]) * kPiece + r[1], r[2])))) {
        ASSERT_EQ(t.stats().status, TorrentStatus::seeding) << "seeder " << i << " closed before the download finished";
        seeders[i].reset();
        return;
      }
    }
  };
  for (int rounds = 0; rounds < 100 && t.stats().status != TorrentStatus::seeding; ++rounds) {
    for (size_t i = 0; i < 4; ++i) {
      if (!seeders[i]) continue;
      serve(i);
      drain(i);
    }
  }
  ASSERT_TRUE(eventually([&] { return t.stats().status == TorrentStatus::seeding; }))
      << t.stats().pieces.have << " pieces\n" << log->complaints();
  EXPECT_EQ(storagetest::readFile((fs::path(cfg.dataDir) / "leech" / "f.bin").string()), data);
  EXPECT_TRUE(eventually([&] { return session->stats().writeCacheSize == 0; }))
      << "every grant came back, the closed waiter's too";
}

// A peer that lacks a piece we have takes a free merit place as soon as its pieces are known,
// before it says it is interested (some clients ask only at their next pulse after an
// unchoke); a peer that has everything does not.
TEST_F(TorrentPeers, APeerLackingOurPiecesIsUnchokedBeforeItIsInterested) {
  auto t = seed();
  const int port = portOf(t);
  struct Case {
    std::string name;
    bool fast;
    std::string pieces;
    bool unchoked;
  } cases[] = {
      {"have none", true, frame(15), true},
      {"a bitfield without the last piece", false, frame(5, std::string("\xff\x00", 2)), true},
      {"have all", true, frame(14), false},
  };
  int host = 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string from = "127.0.0." + std::to_string(++host);
    ScriptedPeer p(port, from);
    // An id of its own: the last case's peer may not be gone yet, and a second peer of the
    // same id would be dropped.
    ASSERT_EQ(p.handshake(hashOf(t), c.fast, c.fast, char('a' + host)).size(), 68u);
    ASSERT_TRUE(p.send(c.pieces));
    if (c.unchoked) {
      EXPECT_TRUE(p.until(1)) << "unchoked without an Interested";
      continue;
    }
    // A request of an allowed piece is answered after the pieces were taken in: by then an
    // unchoke would have been sent before the block.
    auto af = p.until(17);
    ASSERT_TRUE(af);
    const uint32_t allowed = (uint32_t(uint8_t((*af)[2])) << 8) | uint8_t((*af)[3]);
    ASSERT_TRUE(p.send(req(6, allowed, 0, 100)));
    for (auto m = p.next(); m; m = p.next()) {
      EXPECT_NE(m->first, 1) << "no unchoke for a peer that has every piece";
      if (m->first == 7) break;
    }
  }
}

TEST_F(TorrentPeers, AnAllowedFastDownloadGoesOnThroughAChoke) {
  std::string big;
  auto t = addBig(big);
  ASSERT_TRUE(eventually([&] { return t.stats().status == TorrentStatus::downloading; }));
  ScriptedPeer p(portOf(t));
  ASSERT_EQ(p.handshake(hashOf(t), true).size(), 68u);
  // The peer has everything and lets us fetch the 1 MiB piece while it chokes us.
  ASSERT_TRUE(p.send(frame(17, be32(1)) + frame(14)));
  auto asked = requestsFrom(p, 50);
  ASSERT_EQ(asked.size(), 50u);
  EXPECT_EQ(asked[0][0], 1u);
  // A choke leaves the download running: blocks bring the next requests, topped up a batch
  // (an eighth of the 50) at a time.
  ASSERT_TRUE(p.send(frame(0)));
  auto block = [&](const std::array<uint32_t, 3>& r) {
    return frame(7, be32(r[0]) + be32(r[1]) + big.substr(size_t(r[0]) * (4u << 20) + r[1], r[2]));
  };
  constexpr size_t kBatch = 6;
  for (size_t i = 0; i < kBatch; ++i) ASSERT_TRUE(p.send(block(asked[i])));
  auto next = requestsFrom(p, kBatch);
  ASSERT_EQ(next.size(), kBatch) << "asked on while choked";
  for (size_t i = 0; i < kBatch; ++i) EXPECT_EQ(next[i][1], (50u + i) * 16384);
  asked.insert(asked.end(), next.begin(), next.end());
  for (size_t i = kBatch; i < asked.size(); ++i) ASSERT_TRUE(p.send(block(asked[i])));
  for (auto more = requestsFrom(p, 13); !more.empty(); more = requestsFrom(p, 1)) {
    for (auto r : more) ASSERT_TRUE(p.send(block(r)));
    if (t.stats().pieces.have == 1u) break;
  }
  EXPECT_TRUE(eventually([&] { return t.stats().pieces.have == 1u; })) << log->complaints();
  EXPECT_EQ(t.stats().bytes.wasted, 0);
}

TEST_F(TorrentPeers, AnAllowedFastPieceIsAskedForWhenTheAllowanceComesAfterThePieces) {
  // A seed that chokes us says have-all first and grants pieces only later (qBittorrent
  // sends its allowed-fast set after have-all): the grant alone starts the download.
  std::string big;
  auto t = addBig(big);
  ASSERT_TRUE(eventually([&] { return t.stats().status == TorrentStatus::downloading; }));
  ScriptedPeer p(portOf(t));
  ASSERT_EQ(p.handshake(hashOf(t), true).size(), 68u);
  ASSERT_TRUE(p.send(frame(14)));
  ASSERT_TRUE(p.until(2)) << "interested once it knows the peer has everything";
  ASSERT_TRUE(p.send(frame(17, be32(1))));
  auto asked = requestsFrom(p, 1);
  ASSERT_EQ(asked.size(), 1u) << "nothing asked while choked";
  EXPECT_EQ(asked[0][0], 1u);
}

TEST_F(TorrentPeers, HeldBackMessagesAreBoundedBeforeTheMetadata) {
  auto a = session->addURI("magnet:?xt=urn:btih:" + std::string(40, 'b') + "&dn=m");
  ASSERT_FALSE(a.error) << a.error.message();
  auto t = *a.torrent;
  const int port = portOf(t);
  // A few held back are kept; bitfields past 1 MiB close the peer.
  ScriptedPeer p(port);
  ASSERT_EQ(p.handshake(hashOf(t), true).size(), 68u);
  std::string burst;
  for (int i = 0; i < 129; ++i) burst += frame(5, std::string(8192, '\x01'));
  ASSERT_TRUE(p.send(frame(4, be32(3)) + burst));
  EXPECT_TRUE(p.closedByPeer());
  EXPECT_TRUE(logged(kelvo::LogLevel::Error, "too many held-back messages"));
  ScriptedPeer calm(port, "127.0.0.2");
  ASSERT_EQ(calm.handshake(hashOf(t), true).size(), 68u);
  ASSERT_TRUE(calm.send(frame(4, be32(3)) + frame(14) + frame(5, std::string(100, '\x01'))));
  EXPECT_TRUE(eventually([&] { return t.peers().size() == 1u; }));
  EXPECT_FALSE(eventually([&] { return t.peers().empty(); }, 500ms)) << "a few held back keep the peer";
}

TEST_F(TorrentPeers, AcceptingOnTheTorrentsOwnPortStaysWithinItsLimit) {
  auto t = seed();
  const int port = portOf(t);
  // 20 handshakes under way, from addresses of their own, fill the torrent's place.
  std::vector<std::unique_ptr<ScriptedPeer>> quiet;
  for (int i = 0; i < 20; ++i) quiet.push_back(std::make_unique<ScriptedPeer>(port, "127.0.1." + std::to_string(i + 1)));
  ASSERT_TRUE(eventually([&] { return session->conns().load() >= 20; }));
  ScriptedPeer extra(port, "127.0.2.1");
  EXPECT_TRUE(extra.closedByPeer());
  EXPECT_TRUE(logged(kelvo::LogLevel::Debug, "peer limit reached, rejecting peer 127.0.2.1:"));
  // A second connection from an IP already in a handshake is refused as a duplicate.
  quiet.pop_back();
  ASSERT_TRUE(eventually([&] { return session->conns().load() == 19; }));
  ScriptedPeer dup(port, "127.0.1.1");
  EXPECT_TRUE(dup.closedByPeer());
  EXPECT_TRUE(logged(kelvo::LogLevel::Debug, "received duplicate connection from same IP: 127.0.1.1"));
}

TEST_F(TorrentPeers, MaxPeersBlocksDiallingUntilAConnectionEnds) {
  cfg.maxPeers = 1;
  cfg.seedDial = true;  // a seed dials too
  reopen();
  auto t = seed();
  const int port = portOf(t);
  auto occupant = std::make_unique<ScriptedPeer>(port, "127.0.0.5");
  ASSERT_EQ(occupant->handshake(hashOf(t), true).size(), 68u);
  ASSERT_TRUE(eventually([&] { return t.peers().size() == 1u; }));
  // A peer to dial: a listener of the test.
  int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  ::inet_pton(AF_INET, "127.0.0.7", &a.sin_addr);
  ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(lfd, 4), 0);
  socklen_t len = sizeof a;
  ::getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len);
  ASSERT_TRUE(t.addPeer("127.0.0.7:" + std::to_string(ntohs(a.sin_port))));
  auto dialled = [&] {
    pollfd pfd{lfd, POLLIN, 0};
    return ::poll(&pfd, 1, 0) == 1;
  };
  EXPECT_FALSE(eventually(dialled, 500ms)) << "MaxPeers reached: not dialled";
  occupant.reset();
  ASSERT_TRUE(eventually([&] { return t.peers().empty(); }));
  EXPECT_FALSE(eventually(dialled, 300ms)) << "waits for the unchoke tick";
  clock->advance(10s);
  EXPECT_TRUE(eventually(dialled)) << "dialled again at the tick";
  ::close(lfd);
  // The address and port errors of a peer given by hand.
  EXPECT_FALSE(t.addPeer("127.0.0.7"));
  EXPECT_FALSE(t.addPeer("127.0.0.7:65536"));
  EXPECT_FALSE(t.addPeer("127.0.0.7:http"));
  EXPECT_TRUE(t.addPeer("[::1]:6881"));
  EXPECT_TRUE(t.addPeer("no-such-host.invalid:6881")) << "resolved later, dropped quietly";
}

TEST_F(TorrentPeers, TheSharedPortGivesAPeerToTheFirstTorrentOfItsHashAndFindsEncryptedOnes) {
  cfg.sharedPort = true;
  const int shared = freePort();
  cfg.portBegin = uint16_t(shared);
  cfg.portEnd = uint16_t(shared + 1);
  reopen();
  ASSERT_TRUE(logged(kelvo::LogLevel::Info, "Listening peers on tcp://"));
  auto first = seed("first");
  auto second = seed("second");
  ASSERT_EQ(hashOf(first), hashOf(second));
  EXPECT_TRUE(first.record()->accepting.load());
  {
    ScriptedPeer p(shared);
    ASSERT_EQ(p.handshake(hashOf(first), true).size(), 68u);
    EXPECT_TRUE(eventually([&] { return first.peers().size() == 1u; }));
    EXPECT_TRUE(second.peers().empty());
  }
  {
    // A name no torrent has fails the handshake.
    ScriptedPeer p(shared, "127.0.0.3");
    std::array<uint8_t, 20> other{};
    other.fill(7);
    EXPECT_TRUE(p.handshake(other, true).size() < 68u);
  }
  // An encrypted peer (our own dialler, encryption forced) is found by its key hash.
  ASSERT_TRUE(eventually([&] { return first.peers().empty(); }));
  ASSERT_TRUE(first.stop());
  ASSERT_TRUE(eventually([&] { return first.stats().status == TorrentStatus::stopped; }));
  kelvo::Signal stop;
  auto nx = kelvo::defaultNet(session->executor());
  std::array<uint8_t, 20> ourID{};
  ourID.fill('e');
  auto r = kelvo::blockOn(
      session->executor(), kelvo::detail::dialHandshake(nx.dial, kelvo::TCPAddr{*kelvo::IP::parse("127.0.0.1"), uint16_t(shared)},
                                               5s, 5s, true, true, stop, {}, hashOf(second), ourID));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(eventually([&] {
    auto ps = second.peers();
    return ps.size() == 1u && ps[0].encryptedStream;
  })) << "the stopped first torrent no longer takes peers; the second does";
  (*r).conn->close();
}

// A listener whose accepts fail until the test lets them through.
class FailingListener : public kelvo::Listener {
 public:
  void asyncAccept(std::move_only_function<void(kelvo::ErrorCode, kelvo::StreamPtr)> h) override {
    ++accepts;
    std::unique_lock lk(mu);
    if (closed) {
      lk.unlock();
      h(boost::asio::error::operation_aborted, nullptr);
      return;
    }
    if (failures > 0) {
      --failures;
      lk.unlock();
      h(boost::asio::error::no_descriptors, nullptr);
      return;
    }
    pending = std::move(h);
  }
  void close() override {
    std::unique_lock lk(mu);
    closed = true;
    auto h = std::move(pending);
    lk.unlock();
    if (h) h(boost::asio::error::operation_aborted, nullptr);
  }
  kelvo::Addr addr() const override { return {*kelvo::IP::parse("127.0.0.1"), 1}; }
  std::atomic<int> accepts{0};
  std::mutex mu;
  int failures = 8;
  bool closed = false;
  std::move_only_function<void(kelvo::ErrorCode, kelvo::StreamPtr)> pending;
};

TEST_F(TorrentPeers, ABurstOfAcceptErrorsWarnsOnceAndBacksOff) {
  auto failing = std::make_shared<FailingListener>();
  cfg.sharedPort = true;
  // The test's own network, its listener replaced.
  boost::asio::io_context io;
  auto work = boost::asio::make_work_guard(io);
  std::thread ioThread([&] { io.run(); });
  cfg.net = kelvo::defaultNet(io.get_executor());
  cfg.net.listenTCP = [failing](const std::string&, uint16_t) -> kelvo::Result<kelvo::ListenerPtr> {
    return failing;
  };
  reopen();
  ASSERT_TRUE(eventually([&] { return failing->accepts.load() == 1; }));
  // The session's timers with the back-off's among them: the clock moves only once the
  // accept loop waits on it.
  std::this_thread::sleep_for(200ms);
  const size_t timers = clock->pendingTimers();
  ASSERT_GE(timers, 1u);
  // Waits of 50, 100, 200, 400, 800 ms and 1 s on the session's clock between tries.
  for (int wait : {50, 100, 200, 400, 800, 1000, 1000}) {
    ASSERT_TRUE(eventually([&] { return clock->pendingTimers() == timers; })) << wait;
    const int before = failing->accepts.load();
    clock->advance(std::chrono::milliseconds(wait - 1));
    EXPECT_FALSE(eventually([&] { return failing->accepts.load() > before; }, 100ms)) << wait;
    clock->advance(1ms);
    EXPECT_TRUE(eventually([&] { return failing->accepts.load() == before + 1; })) << wait;
  }
  size_t warnings = 0;
  for (const auto& l : log->lines()) warnings += l.text.starts_with("cannot accept peers: ") ? 1 : 0;
  EXPECT_EQ(warnings, 1u);
  EXPECT_TRUE(session->close());
  session.reset();
  work.reset();
  ioThread.join();
}

}  // namespace torrentpeers
