// The metadata exchange with scripted peers over loopback: a seed serves its info dictionary
// piece by piece and rejects what it cannot serve; a magnet torrent fetches the dictionary,
// closes a peer whose whole does not hash to the info hash and takes a second peer's, stops
// on private metadata and after the metadata when asked, and never fetches from a peer that
// announces more than the limit.
#include <gtest/gtest.h>

#include <filesystem>

#include "kelvo/bencode.h"
#include "kelvo/metainfo.h"
#include "kelvo/peerprotocol.h"
#include "peer_support.h"
#include "scripted_peer.h"
#include "storage_support.h"
#include "support/eventually.h"
#include "torrent_support.h"

namespace torrentmetadata {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace scriptedpeer;
using brindel::testsupport::eventually;
using kelvo::TorrentStatus;

constexpr uint8_t kOurMetadataID = kelvo::detail::kExtensionIDMetadata;
constexpr uint8_t kTheirMetadataID = 3;

// A metadata message as the peer reads it: its dictionary and the bytes after it.
struct MetadataMessage {
  int64_t type = -1, piece = -1, totalSize = 0;
  std::string data;
};

class MetadataPeer : public ScriptedPeer {
 public:
  using ScriptedPeer::ScriptedPeer;
  // Our extension handshake offering ut_metadata under our id 3 with that size (0: none).
  bool extensionHandshake(int64_t metadataSize) {
    kelvo::BencodeDict d{{"m", kelvo::BencodeDict{{"ut_metadata", int64_t(kTheirMetadataID)}}}};
    if (metadataSize) d["metadata_size"] = metadataSize;
    return send(frame(20, std::string(1, '\0') + kelvo::encodeBencode(d)));
  }
  bool sendMetadata(int64_t type, uint32_t piece, int64_t totalSize = 0, const std::string& data = "") {
    kelvo::BencodeDict d{{"msg_type", type}, {"piece", int64_t(piece)}};
    if (totalSize) d["total_size"] = totalSize;
    return send(frame(20, std::string(1, char(kOurMetadataID)) + kelvo::encodeBencode(d) + data));
  }
  // The next metadata message the engine sends us; none when the connection ends or is idle
  // for the socket's time-out.
  std::optional<MetadataMessage> nextMetadata() {
    for (;;) {
      auto m = until(20);
      if (!m) return std::nullopt;
      if (m->empty() || uint8_t((*m)[0]) != kTheirMetadataID) continue;
      size_t used = 0;
      auto v = kelvo::decodeBencodePrefix(std::string_view(*m).substr(1), used);
      if (!v || !v->isDict()) return std::nullopt;
      MetadataMessage out;
      if (auto* t = v->get("msg_type")) out.type = t->asInt();
      if (auto* p = v->get("piece")) out.piece = p->asInt();
      if (auto* s = v->get("total_size")) out.totalSize = s->asInt();
      out.data = m->substr(1 + used);
      return out;
    }
  }
};

class TorrentMetadata : public ::testing::Test {
 protected:
  void SetUp() override {
    cfg = torrenttest::testConfig(tmp.path());
    cfg.customLogHandler = log;
    cfg.debug = true;
    session = torrenttest::open(cfg);
    ASSERT_TRUE(session);
  }
  void TearDown() override {
    if (session) {
      EXPECT_TRUE(session->close());
    }
    session.reset();
    kelvo::setLogHandler(before);
  }
  // The raw info dictionary of a made torrent: 3 pieces of metadata (the last one short).
  static std::string infoOf(const torrenttest::TorrentSpec& spec) {
    auto mi = kelvo::detail::parseMetaInfo(torrenttest::torrentBytes(spec));
    EXPECT_TRUE(mi);
    return mi->info.bytes;
  }
  static torrenttest::TorrentSpec bigSpec(bool isPrivate = false) {
    // 2000 pieces of fake hashes: 40000 bytes of them, so the dictionary is three blocks.
    return {.name = "meta.bin", .pieceLength = 16384, .length = 2000 * 16384, .isPrivate = isPrivate};
  }
  kelvo::Torrent addMagnet(const std::string& info, const kelvo::AddTorrentOptions& o = {}) {
    auto h = brindel::base::sha1(info);
    auto a = session->addURI("magnet:?xt=urn:btih:" + brindel::base::hexLower(h.data(), h.size()) + "&dn=meta", o);
    EXPECT_FALSE(a.error) << a.error.message();
    return *a.torrent;
  }
  int portOf(const kelvo::Torrent& t) {
    auto runPort = kelvo::blockOn(session->executor(), t.record()->notifyListen());
    EXPECT_TRUE(runPort);
    EXPECT_TRUE(eventually([&] { return t.port() > 0 && runPort->size() == 1u; }));
    return t.port();
  }
  // A peer connected to the torrent with the handshakes done, offering metadataSize.
  std::unique_ptr<MetadataPeer> connect(const kelvo::Torrent& t, int port, const std::string& from,
                                        int64_t metadataSize) {
    auto p = std::make_unique<MetadataPeer>(port, from);
    EXPECT_TRUE(p->connected());
    // A peer id of its own by address: two peers of one id are not both kept.
    EXPECT_EQ(p->handshake(t.infoHash().bytes, true, true, from.back()).size(), 68u);
    EXPECT_TRUE(p->extensionHandshake(metadataSize));
    return p;
  }
  // Serves the requests of a fetch from bytes (announced as totalSize) until the engine stops
  // asking; the pieces served.
  static int serve(MetadataPeer& p, const std::string& bytes, int64_t totalSize) {
    int served = 0;
    while (auto m = p.nextMetadata()) {
      if (m->type != 0) continue;
      const size_t at = size_t(m->piece) * 16384;
      if (at >= bytes.size()) break;
      p.sendMetadata(1, uint32_t(m->piece), totalSize, bytes.substr(at, 16384));
      if (++served == int((bytes.size() + 16383) / 16384)) break;
    }
    return served;
  }
  bool logged(kelvo::LogLevel level, const std::string& text) {
    return eventually([&] { return log->has(level, text); }, 5s);
  }

  storagetest::TempDir tmp;
  std::shared_ptr<kelvotest::KeptLog> log = std::make_shared<kelvotest::KeptLog>();
  std::shared_ptr<kelvo::LogHandler> before = kelvo::currentLogHandler();
  kelvo::SessionConfig cfg;
  std::unique_ptr<kelvo::Session> session;
};

TEST_F(TorrentMetadata, ASeedServesItsInfoPieceByPieceAndRejectsTheRest) {
  const auto spec = bigSpec();
  const std::string info = infoOf(spec);
  ASSERT_GT(info.size(), 2u * 16384);
  auto a = torrenttest::addBytes(*session, torrenttest::torrentBytes(spec), {.id = "seed"});
  ASSERT_FALSE(a.error) << a.error.message();
  auto p = connect(*a.torrent, portOf(*a.torrent), "127.0.0.2", 0);
  std::string got;
  for (uint32_t i = 0; i < 3; ++i) {
    ASSERT_TRUE(p->sendMetadata(0, i));
    auto m = p->nextMetadata();
    ASSERT_TRUE(m) << i;
    EXPECT_EQ(m->type, 1);
    EXPECT_EQ(m->piece, i);
    EXPECT_EQ(m->totalSize, int64_t(info.size()));
    got += m->data;
  }
  EXPECT_EQ(got, info) << "three pieces, the last one short";
  // The piece just past the end, and one far beyond it, are refused.
  for (uint32_t i : {3u, 0x7fffffffu}) {
    ASSERT_TRUE(p->sendMetadata(0, i));
    auto m = p->nextMetadata();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->type, 2) << i;
    EXPECT_EQ(m->piece, i);
    EXPECT_TRUE(m->data.empty());
  }
  // A magnet torrent has nothing to serve yet.
  auto t = addMagnet(infoOf({.name = "other"}));
  auto q = connect(t, portOf(t), "127.0.0.3", 0);
  ASSERT_TRUE(q->sendMetadata(0, 0));
  auto m = q->nextMetadata();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->type, 2);
}

TEST_F(TorrentMetadata, AWrongWholeClosesItsPeerAndASecondPeersMetadataIsTaken) {
  const std::string info = infoOf(bigSpec());
  auto t = addMagnet(info);
  const int port = portOf(t);
  EXPECT_EQ(t.stats().status, TorrentStatus::downloadingMetadata);
  // The first peer serves bytes of the right size with one changed: checked only when whole.
  std::string wrong = info;
  wrong[20000] ^= 1;
  auto bad = connect(t, port, "127.0.0.2", int64_t(info.size()));
  EXPECT_EQ(serve(*bad, wrong, int64_t(info.size())), 3);
  EXPECT_TRUE(bad->closedByPeer());
  EXPECT_TRUE(logged(kelvo::LogLevel::Error, "received info does not match with hash"));
  EXPECT_FALSE(t.notifyMetadata().fired());

  auto good = connect(t, port, "127.0.0.3", int64_t(info.size()));
  EXPECT_EQ(serve(*good, info, int64_t(info.size())), 3);
  ASSERT_TRUE(eventually([&] { return t.notifyMetadata().fired(); }));
  EXPECT_TRUE(eventually([&] { return t.stats().status == TorrentStatus::downloading; })) << t.stats().error.message();
  auto files = t.files();
  ASSERT_TRUE(files);
  ASSERT_EQ(files->size(), 1u);
  EXPECT_EQ(files->at(0).path, "meta.bin");
  // Stored: a new session reads the metadata from the resume file.
  EXPECT_EQ(session->resumer().read(t.id())->info, info);
  auto torrent = t.torrent();
  ASSERT_TRUE(torrent);
  EXPECT_NE(torrent->find(info), std::string::npos);
}

TEST_F(TorrentMetadata, BadPiecesAndRejectsCloseTheFetchingPeer) {
  const std::string info = infoOf(bigSpec());
  auto t = addMagnet(info);
  const int port = portOf(t);
  struct Case {
    std::string name;
    std::function<void(MetadataPeer&)> misbehave;
    std::string line;  // at error level; empty: none
  };
  const std::vector<Case> cases{
      {"short piece", [&](MetadataPeer& p) { p.sendMetadata(1, 0, int64_t(info.size()), info.substr(0, 100)); },
       "peer sent invalid size for metadata message: 100"},
      {"piece beyond the end", [&](MetadataPeer& p) { p.sendMetadata(1, 7, int64_t(info.size()), "x"); },
       "peer sent invalid metadata piece index: 7"},
      {"reject", [&](MetadataPeer& p) { p.sendMetadata(2, 0); }, ""},
  };
  int from = 10;
  for (const auto& c : cases) {
    auto p = connect(t, port, "127.0.0." + std::to_string(from++), int64_t(info.size()));
    auto first = p->nextMetadata();
    ASSERT_TRUE(first) << c.name;
    EXPECT_EQ(first->type, 0) << c.name;
    c.misbehave(*p);
    EXPECT_TRUE(p->closedByPeer()) << c.name;
    if (!c.line.empty()) {
      EXPECT_TRUE(logged(kelvo::LogLevel::Error, c.line)) << c.name;
    }
  }
  EXPECT_EQ(t.stats().status, TorrentStatus::downloadingMetadata);
  // A piece from a peer we do not fetch from, and a message of an unknown type, change nothing.
  auto idle = connect(t, port, "127.0.0.30", 0);
  ASSERT_TRUE(idle->sendMetadata(1, 0, int64_t(info.size()), info.substr(0, 16384)));
  ASSERT_TRUE(idle->sendMetadata(9, 0));
  ASSERT_TRUE(idle->send(frame(2)));
  EXPECT_FALSE(idle->readable(300ms) && !idle->next()) << "still connected";
  EXPECT_FALSE(t.notifyMetadata().fired());
}

TEST_F(TorrentMetadata, ASizeAboveTheLimitIsNeverFetchedAndTheLimitItselfIs) {
  const std::string info = infoOf(bigSpec());
  EXPECT_TRUE(session->close());
  cfg.maxMetadataSize = info.size();
  session = torrenttest::open(cfg);
  ASSERT_TRUE(session);
  auto t = addMagnet(info);
  const int port = portOf(t);
  auto over = connect(t, port, "127.0.0.2", int64_t(info.size()) + 1);
  EXPECT_TRUE(logged(kelvo::LogLevel::Debug, "metadata size larger than allowed: " + std::to_string(info.size() + 1)));
  auto exact = connect(t, port, "127.0.0.3", int64_t(info.size()));
  EXPECT_EQ(serve(*exact, info, int64_t(info.size())), 3);
  EXPECT_TRUE(eventually([&] { return t.notifyMetadata().fired(); }));
  EXPECT_FALSE(over->readable(0ms) && over->nextMetadata()) << "the peer over the limit was asked for nothing";
}

TEST_F(TorrentMetadata, PrivateMetadataAndStopAfterMetadataEndStopped) {
  struct Case {
    std::string name;
    bool isPrivate, stopAfterMetadata;
    std::string error;
    bool metadata;  // the metadata counts as received
  } cases[] = {
      {"private", true, false, "private torrent from magnet", false},
      {"stop after metadata", false, true, "", true},
  };
  int from = 2;
  for (const auto& c : cases) {
    const std::string info = infoOf(bigSpec(c.isPrivate));
    auto t = addMagnet(info, {.stopAfterMetadata = c.stopAfterMetadata});
    auto p = connect(t, portOf(t), "127.0.0." + std::to_string(from++), int64_t(info.size()));
    EXPECT_EQ(serve(*p, info, int64_t(info.size())), 3) << c.name;
    ASSERT_TRUE(eventually([&] { return t.stats().status == TorrentStatus::stopped; })) << c.name;
    EXPECT_EQ(t.stats().error.message(), c.error) << c.name;
    EXPECT_EQ(t.notifyMetadata().fired(), c.metadata) << c.name;
    auto stored = session->resumer().read(t.id());
    ASSERT_TRUE(stored) << c.name;
    EXPECT_EQ(stored->info.empty(), !c.metadata) << c.name;
    if (c.stopAfterMetadata) {
      EXPECT_FALSE(stored->started) << c.name;
      EXPECT_FALSE(stored->stopAfterMetadata) << c.name;
    }
  }
}

}  // namespace torrentmetadata
