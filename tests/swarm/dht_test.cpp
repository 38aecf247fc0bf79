// The DHT node against aria2c's DHT, every program in a namespace of the test's LAN and every
// node naming its routers inside the LAN: aria2c seeding a torrent without trackers is found
// by an engine node in another namespace, and aria2c fetching a magnet link without trackers
// finds the contact our node announced for a transmission-daemon beside it and completes.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <fstream>
#include <mutex>
#include <random>

#include "base/digest.h"
#include "dht/dht.h"
#include "kelvo/bencode.h"
#include "kelvo/torrent/session.h"
#include "kelvo/torrent_support.h"
#include "nettools/nettools.h"
#include "support/eventually.h"
#include "swarm/kit.h"

namespace dhtswarm {

using namespace kelvoswarm;
using kelvoswarm::InfoHash;  // not the engine's, which a using-directive of the batch may bring in
using kelvoswarm::Torrent;
using namespace std::chrono_literals;
namespace asio = boost::asio;
using brindel::testsupport::eventually;

// The tests put real programs and engine nodes in separate network namespaces and poll for each
// DHT step to show before taking the step that relies on it. Io runs the coroutines on two
// threads, a Node couples one DHT node to a coroutine that collects its results, and the fixture
// owns the LAN and the folder. Io has to be declared before the Nodes that use it: locals go in
// reverse order, and a Node's destructor waits for a coroutine that needs Io's threads still
// running. The enumerators serve as host indexes in the LAN, and kHosts, being last, is their
// count.
enum Host { kNodeA, kAria2, kNodeB, kHosts };

class Io {
 public:
  // The guard keeps run() from returning while nothing is queued yet. The members are declared in
  // the order io_, guard_, threads_, so the context exists before the guard and the threads take
  // it.
  Io() : guard_(asio::make_work_guard(io_)) {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  // stop() abandons handlers that have not run, so a coroutine still suspended here would never
  // finish; whoever waits on one must have done so before.
  ~Io() {
    guard_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  kelvo::Executor ex() { return io_.get_executor(); }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
};

// Blocks the calling thread until the coroutine ends and rethrows what it threw. Call it from the
// test's thread: a handler of the same Io waiting here would take away one of the two threads that
// must run the coroutine. The strand keeps the coroutine's own steps from overlapping.
template <class T>
T await(kelvo::Executor ex, kelvo::Awaitable<T> a) {
  return asio::co_spawn(asio::make_strand(ex), std::move(a), asio::use_future).get();
}

// A torrent of random bytes without any tracker.
Torrent trackerless(const fs::path& dir, const std::string& name, size_t bytes) {
  Torrent t;
  t.name = name;
  t.dataDir = dir / ("content-" + name);
  fs::create_directories(t.dataDir);
  std::string data(bytes, '\0');
  // The random content gives each run its own info hash, so a contact stored for it can only
  // belong to this run's torrent.
  std::mt19937_64 rng(std::random_device{}());
  for (auto& c : data) c = static_cast<char>(rng());
  std::ofstream(t.dataDir / name, std::ios::binary) << data;
  // Pieces of 256 KiB: 2 MiB of content makes 8 pieces and a pieces string of 8 × 20 = 160 bytes,
  // 3 MiB makes 12 and 240. A shorter last piece would work too, as substr stops at the end of the
  // data.
  constexpr size_t kPiece = 1 << 18;
  std::string pieces;
  for (size_t off = 0; off < bytes; off += kPiece) {
    auto d = brindel::base::sha1(std::string_view(data).substr(off, kPiece));
    pieces.append(reinterpret_cast<const char*>(d.data()), d.size());
  }
  kelvo::BencodeDict info{{"length", kelvo::BencodeValue(int64_t(bytes))},
                            {"name", kelvo::BencodeValue(name)},
                            {"piece length", kelvo::BencodeValue(int64_t(kPiece))},
                            {"pieces", kelvo::BencodeValue(pieces)}};
  // The info hash is the SHA-1 of exactly these bytes, and the same string goes into the file
  // below. Encoding the dictionary a second time for the file would leave the match to chance.
  std::string infoBytes = kelvo::encodeBencode(kelvo::BencodeValue(info));
  auto ih = brindel::base::sha1(infoBytes);
  std::copy(ih.begin(), ih.end(), t.infoHash.begin());
  t.file = dir / (name + ".torrent");
  // The outer dictionary holds nothing but info, so a client reading the file learns of no
  // tracker. The temporary stream closes at the end of the statement, and the file is complete
  // when a program is given its path.
  std::ofstream(t.file, std::ios::binary) << "d4:info" << infoBytes << "e";
  return t;
}

std::string sha1File(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::string s((std::istreambuf_iterator<char>(in)), {});
  auto d = brindel::base::sha1(s);
  return brindel::base::hexLower(d.data(), d.size());
}

// An engine node inside a host of the LAN: its socket is opened there.
struct Node {
  std::unique_ptr<dht::DHT> node;
  // Guards got, which the drain coroutine fills on an Io thread while the test's thread searches
  // it.
  std::mutex mu;
  std::vector<std::string> got;  // contacts delivered, as "ip:port"
  std::future<void> drain;
  kelvo::Signal stopDrain;

  // routers replaces the default list even when it is empty, so that no node keeps routers from
  // outside the LAN. A first node passes "" and waits to be contacted; a later one passes
  // "ip:6881" of a node already started.
  Node(NetnsLan& lan, int host, Io& io, const std::string& routers) {
    dht::Config c = dht::defaultConfig();
    c.address = lan.ip(host);
    c.port = 6881;
    c.dhtRouters = routers;
    c.saveRoutingTable = false;
    c.numTargetPeers = 0;
    auto d = dht::makeNew(io.ex(), c);
    EXPECT_TRUE(d);
    node = std::move(*d);
    // A socket belongs to the namespace of the thread that opens it, so start() has to run inside
    // the host.
    bool ok = lan.in(host, [&] { return bool(node->start()); });
    EXPECT_TRUE(ok);
    // The coroutine takes the Node as a parameter and captures nothing: the lambda is a temporary
    // gone after this statement, while parameters live in the coroutine's frame.
    drain = asio::co_spawn(
        asio::make_strand(io.ex()),
        [](Node* n) -> kelvo::Awaitable<void> {
          for (;;) {
            auto r = co_await n->node->peersRequestResults.recv(&n->stopDrain);
            if (!r) co_return;
            // Taken after the co_await and released at the end of the round, so the lock is not
            // held while the coroutine is suspended. The info hash is dropped: got mixes the
            // contacts of all requests of this node.
            std::lock_guard lk(n->mu);
            for (auto& [ih, peers] : *r) {
              for (auto& p : peers) n->got.push_back(nettools::binaryToDottedPort(p));
            }
          }
        }(this),
        asio::use_future);
  }
  // The signal ends the pending recv, and the wait comes last because the coroutine uses this
  // Node's members until it returns.
  ~Node() {
    stopDrain.fire();
    node->stop();
    drain.wait();
  }
  bool has(const std::string& contact) {
    std::lock_guard lk(mu);
    return std::find(got.begin(), got.end(), contact) != got.end();
  }
  bool stores(const InfoHash& ih, const std::string& contact) {
    bool found = false;
    std::string key(ih.begin(), ih.end());
    // The peer store is the node's loop's own state, so it is read through onLoop and not directly
    // from the test's thread. A hash without an entry gives a null set and the answer false.
    node->onLoop([&](dht::LoopState& s) {
      auto* set = s.peerStore.get(key);
      found = set && set->contains(nettools::dottedPortToBinary(contact));
    });
    return found;
  }
};

class DhtAria2 : public ::testing::Test {
 protected:
  // A skip returns from SetUp at once, but TearDown still runs; dir_ is then empty, which is why
  // TearDown looks at it before removing anything.
  void SetUp() override {
    for (auto p : {"aria2c", "transmission-daemon", "transmission-remote"}) {
      if (!haveProgram(p)) GTEST_SKIP() << "missing program " << p << " (scripts/deps.sh installs it)";
    }
    lan_ = std::make_unique<NetnsLan>(kHosts);
    if (!lan_->ready()) GTEST_SKIP() << lan_->why();
    // The process id and the test's name keep tests running at the same time out of each other's
    // folder.
    dir_ = fs::temp_directory_path() / ("kelvo-dht-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override {
    if (HasFailure()) {
      std::printf("logs kept in %s\n", dir_.c_str());
    } else if (!dir_.empty()) {
      std::error_code ec;
      fs::remove_all(dir_, ec);
    }
  }
  // The common part of the command line; a test appends its folder and its torrent or magnet link.
  // Local peer discovery and peer exchange are off so that the DHT remains the way to find a peer.
  // The DHT listens on 6882 and BitTorrent on 6881, and it is 6881 that stands in the contact
  // announced. The routing table file lies in the test's folder, away from that of the user.
  std::vector<std::string> aria2Dht(const std::string& entry) {
    return {"aria2c", "--enable-dht=true", "--enable-dht6=false", "--dht-listen-port=6882",
            "--dht-entry-point=" + entry, "--dht-file-path=" + (dir_ / "aria2-dht.dat").string(),
            "--bt-enable-lpd=false", "--enable-peer-exchange=false", "--disable-ipv6=true", "--listen-port=6881",
            "--file-allocation=none", "--summary-interval=0", "--console-log-level=notice",
            "--log=" + (dir_ / "aria2.debug.log").string(), "--log-level=debug", "--bt-tracker-connect-timeout=1"};
  }

  std::unique_ptr<NetnsLan> lan_;
  fs::path dir_;
};

TEST_F(DhtAria2, SeederFoundByAnEngineNodeInAnotherNamespace) {
  Io io;
  Node a(*lan_, kNodeA, io, "");
  Torrent t = trackerless(dir_, "seeded.bin", 2 << 20);
  auto argv = aria2Dht(lan_->ip(kNodeA) + ":6881");
  // The integrity check lets aria2c find the content complete on disk, and a ratio of 0.0 makes it
  // seed without an end.
  argv.insert(argv.end(), {"--dir=" + t.dataDir.string(), "--seed-ratio=0.0", "--check-integrity=true",
                           t.file.string()});
  Child aria2(lan_->ns(kAria2), argv, dir_ / "aria2.log");
  ASSERT_TRUE(aria2.started());
  std::string seeder = lan_->ip(kAria2) + ":6881";
  // aria2c announces itself to node A, its entry point...
  ASSERT_TRUE(eventually([&] { return a.stores(t.infoHash, seeder); }, kClientLimit))
      << brindel::testsupport::tail(dir_ / "aria2.debug.log");
  // ...and node B, in a third namespace, finds it through A.
  Node b(*lan_, kNodeB, io, lan_->ip(kNodeA) + ":6881");
  std::string ih(t.infoHash.begin(), t.infoHash.end());
  // The contacts do not come back from this call: they arrive through the Node's drain coroutine,
  // so the test polls has() afterwards.
  await(io.ex(), b.node->peersRequest(ih, false));
  EXPECT_TRUE(eventually([&] { return b.has(seeder); }, kClientLimit));
}

TEST_F(DhtAria2, MagnetFindsTheContactOurNodeAnnouncedForTransmission) {
  Io io;
  Node b(*lan_, kNodeB, io, "");
  Node a(*lan_, kNodeA, io, lan_->ip(kNodeB) + ":6881");
  Torrent t = trackerless(dir_, "magnet.bin", 3 << 20);
  TransmissionDaemon daemon(*lan_, kNodeA, dir_ / "transmission", false);
  ASSERT_TRUE(daemon.ready()) << brindel::testsupport::tail(daemon.child().log());
  ASSERT_TRUE(daemon.add(t, t.dataDir));
  // Our node announces the daemon's port for the info hash; B, its router, keeps the contact.
  std::string ih(t.infoHash.begin(), t.infoHash.end());
  // The daemon shares node A's namespace, so A's address with the daemon's port is where it can be
  // reached. The port is passed explicitly because A's own, 6881, is not the daemon's.
  std::string contact = lan_->ip(kNodeA) + ":" + std::to_string(daemon.port());
  // An announcement needs a node to go to, so A must have reached B before the request below is
  // made.
  ASSERT_TRUE(eventually([&] {
    size_t reachable = 0;
    a.node->onLoop([&](dht::LoopState& s) { reachable = s.routingTable.reachableNodes().size(); });
    return reachable > 0;
  }, kClientLimit));
  await(io.ex(), a.node->peersRequestPort(ih, true, daemon.port()));
  ASSERT_TRUE(eventually([&] { return b.stores(t.infoHash, contact); }, 30s, 100ms))
      << "A's counters " << a.node->countersJson() << "; B's " << b.node->countersJson();
  // aria2c, with B as its entry point, fetches the magnet link without trackers.
  auto argv = aria2Dht(lan_->ip(kNodeB) + ":6881");
  fs::path out = dir_ / "fetched";
  // With a seed time of 0 aria2c exits once the download is complete, so the test can wait for the
  // process to end. The stop timeout makes it give up after 120 seconds without any download
  // speed.
  argv.insert(argv.end(), {"--dir=" + out.string(), "--seed-time=0", "--bt-stop-timeout=120",
                           "magnet:?xt=urn:btih:" + t.hashHex()});
  Child aria2(lan_->ns(kAria2), argv, dir_ / "aria2.log");
  ASSERT_TRUE(aria2.started());
  ASSERT_TRUE(eventually([&] { return !aria2.running(); }, kClientLimit)) << brindel::testsupport::tail(dir_ / "aria2.log");
  // The process also ends when it fails, so its exit proves nothing. The file is looked for before
  // the digests because sha1File takes a file it cannot open for an empty one.
  ASSERT_TRUE(fs::exists(out / t.name)) << brindel::testsupport::tail(dir_ / "aria2.log");
  EXPECT_EQ(sha1File(out / t.name), sha1File(t.dataDir / t.name));
}

TEST_F(DhtAria2, TransmissionDhtRow) {
  GTEST_SKIP() << "transmission-daemon 3.00 is run with its DHT off: the row that lets its own DHT take a "
                  "bootstrap node from its configuration folder is not written";
}

// The session's DHT feed: a magnet link without trackers, the session's node bootstrapped
// from node A, which aria2c (seeding with its DHT on) announced itself to.
class DhtFeedAria2 : public DhtAria2 {};

TEST_F(DhtFeedAria2, AMagnetWithoutTrackersFindsTheSeederAndCompletes) {
  Io io;
  Node a(*lan_, kNodeA, io, "");
  Torrent t = trackerless(dir_, "feed.bin", 3 << 20);
  auto argv = aria2Dht(lan_->ip(kNodeA) + ":6881");
  argv.insert(argv.end(), {"--dir=" + t.dataDir.string(), "--seed-ratio=0.0", "--check-integrity=true",
                           t.file.string()});
  Child aria2(lan_->ns(kAria2), argv, dir_ / "aria2.log");
  ASSERT_TRUE(aria2.started());
  // The session starts only once A holds the seeder, so its lookups have something to find from
  // the beginning.
  ASSERT_TRUE(eventually([&] { return a.stores(t.infoHash, lan_->ip(kAria2) + ":6881"); }, kClientLimit))
      << brindel::testsupport::tail(dir_ / "aria2.debug.log");
  kelvo::SessionConfig cfg = torrenttest::testConfig(dir_ / "engine");
  cfg.dhtEnabled = true;
  // The address is node B's because the session is created inside that host below; no Node runs
  // there in this test, which leaves 6881 free.
  cfg.dhtHost = lan_->ip(kNodeB);
  cfg.dhtPort = 6881;
  cfg.dhtBootstrapNodes = {lan_->ip(kNodeA) + ":6881"};
  auto s = lan_->in(kNodeB, [&] { return kelvo::Session::create(cfg); });
  ASSERT_TRUE(s) << s.error().message();
  auto session = std::move(*s);
  auto added = session->addURI("magnet:?xt=urn:btih:" + t.hashHex(), {.id = "feed"});
  ASSERT_FALSE(added.error) << added.error.message();
  auto tt = *added.torrent;
  EXPECT_TRUE(eventually([&] { return tt.stats().status == kelvo::TorrentStatus::seeding; }, kClientLimit))
      << tt.stats().error.message() << "; DHT addresses " << tt.stats().addresses.dht;
  // Bytes downloaded show that the content came from the seeder and was not already found in the
  // session's folder.
  EXPECT_GT(tt.stats().bytes.downloaded, 0);
  // The session keeps a torrent's files in a folder named by its id, here "feed", under the data
  // folder.
  EXPECT_EQ(sha1File(fs::path(cfg.dataDir) / "feed" / t.name), sha1File(t.dataDir / t.name));
  EXPECT_TRUE(session->close());
}

}  // namespace dhtswarm
