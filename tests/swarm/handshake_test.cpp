// The handshakes against real clients: our dialler to aria2c, transmission-daemon and
// qbittorrent-nox seeding with encryption required or disabled, and our acceptor taking
// encrypted connections from qbittorrent-nox and transmission-daemon leechers that found
// us through opentracker. Every client runs in a namespace of the test's LAN.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <map>
#include <mutex>

#include "kelvo/btconn.h"
#include "kelvo/logger.h"
#include "swarm/kit.h"
#include "support/eventually.h"

namespace {

using namespace kelvoswarm;
using namespace kelvo;
using namespace std::chrono_literals;

// Each test puts real clients at one end of a connection and kelvo's handshake functions at the
// other, then checks the cipher agreed on and the client's peer id. The LAN, the tracker and two
// torrents are static and shared by the suite: seeded_ is what clients serve when we dial,
// leeched_ what they look for when we accept. EngineThreads runs our coroutines on threads inside
// host kUs, so the sockets they open belong to it. Clients are started per test, and dialling is
// repeated until they answer.
enum Host { kTracker, kUs, kAria2, kTransmission, kQbtPlain, kQbtForced, kHosts };

// The eight reserved bytes of the BitTorrent handshake. 0x10 in byte 5 is the extension protocol
// bit, the same one the first test looks for in the seeders' answers.
const kelvo::detail::Extensions kExt{0, 0, 0, 0, 0, 0x10, 0, 0x04};
const kelvo::detail::PeerID kOurID = [] {
  kelvo::detail::PeerID id{};
  // Exactly 20 characters, 8 for the client and 12 for the rest, the length of a peer id;
  // std::copy checks no bounds, so a longer string would write past the array.
  std::string s = "-KV0001-swarmtest001";
  std::copy(s.begin(), s.end(), id.begin());
  return id;
}();

// The engine's side: an io_context whose threads live in our host's namespace.
class EngineThreads {
 public:
  // lan.thread starts each thread in the host's namespace. An ordinary std::thread would open its
  // sockets in the namespace of the test program, where the clients' addresses are not on its
  // network.
  EngineThreads(NetnsLan& lan, int host) : guard_(asio::make_work_guard(io_)) {
    for (int i = 0; i < 2; ++i) threads_.push_back(lan.thread(host, [this] { io_.run(); }));
  }
  // Pending handlers are abandoned by stop(), so coroutines whose result matters must have been
  // waited for before this object goes.
  ~EngineThreads() {
    guard_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  Executor ex() { return io_.get_executor(); }
  template <class T>
  T run(Awaitable<T> a) {
    // Blocks until the coroutine ends, so it is for the test's thread and not for a handler on one
    // of these two threads.
    return asio::co_spawn(asio::make_strand(io_.get_executor()), std::move(a), asio::use_future).get();
  }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
};

// The first 8 bytes hold the client's mark and version, as in "-KV0001-". Callers compare only the
// leading 3, so that another version of a client still matches.
std::string clientOf(const kelvo::detail::PeerID& id) { return std::string(id.begin(), id.begin() + 8); }

// One LAN, one tracker and the clients for the whole suite: starting them is the slow part.
class HandshakeInterop : public ::testing::Test {
 protected:
  // Returning from here does not skip the tests, so the reason is left in skip_ for each test's
  // SetUp to report. After an early return the pointers not yet set stay null.
  static void SetUpTestSuite() {
    for (auto p : {"aria2c", "transmission-daemon", "transmission-remote", "transmission-create", "qbittorrent-nox",
                   "mktorrent", "opentracker", "curl"}) {
      if (!haveProgram(p)) {
        skip_ = std::string("missing program ") + p + " (scripts/deps.sh installs it)";
        return;
      }
    }
    lan_ = new NetnsLan(kHosts);
    if (!lan_->ready()) {
      skip_ = lan_->why();
      return;
    }
    dir_ = fs::temp_directory_path() / ("kelvo-swarm-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    std::string announce = "http://" + lan_->ip(kTracker) + ":6969/announce";
    seeded_ = new Torrent(makeTorrent(dir_, "seeded.bin", 3 << 20, announce, Maker::mktorrent));
    leeched_ = new Torrent(makeTorrent(dir_, "leeched.bin", 2 << 20, announce, Maker::transmissionCreate));
    // The tracker is given both info hashes at its start, so the torrents have to be made before
    // it.
    tracker_ = new OpenTracker(*lan_, kTracker, dir_ / "tracker", {seeded_->infoHash, leeched_->infoHash});
  }
  // Deleting a null pointer does nothing, so this also serves a set-up that ended early. The LAN
  // goes last, as the tracker runs in one of its hosts.
  static void TearDownTestSuite() {
    delete tracker_;
    delete seeded_;
    delete leeched_;
    delete lan_;
    if (!keepLogs_ && !dir_.empty()) {
      std::error_code ec;
      fs::remove_all(dir_, ec);
    }
  }
  void SetUp() override {
    // Comes first because tracker_ and seeded_, used below, may be null when skip_ is set.
    if (!skip_.empty()) GTEST_SKIP() << skip_;
    ASSERT_TRUE(tracker_->ready()) << brindel::testsupport::tail(dir_ / "tracker" / "opentracker.log");
    ASSERT_NE(seeded_->infoHash, InfoHash{}) << "the torrents were not made";
  }
  void TearDown() override {
    if (HasFailure()) {
      // Static like the folder: one failing test keeps the logs of the whole suite.
      keepLogs_ = true;
      std::cerr << "logs kept in " << dir_ << "\n";
    }
  }

  // Dials the seeder until it answers (a client may still be checking its data).
  static Result<kelvo::detail::HandshakeDialResult> dialUntilAnswered(EngineThreads& eng, const std::string& ip, int port, bool force,
                                                      std::chrono::seconds limit = kClientLimit) {
    kelvo::Net nx = kelvo::defaultNet(eng.ex());
    kelvo::TCPAddr addr{*kelvo::IP::parse(ip), uint16_t(port)};
    // Only a starting value, since a Result needs one; each attempt replaces it, and when the
    // limit runs out the caller gets the last attempt's error.
    Result<kelvo::detail::HandshakeDialResult> r = fail(Error());
    brindel::testsupport::eventually(
        [&] {
          // Never fired: an attempt ends by success, by an error or by the time limits passed to
          // dialHandshake.
          Signal stop;
          r = eng.run(kelvo::detail::dialHandshake(nx.dial, addr, 3s, 8s, true, force, stop, kExt, seeded_->infoHash, kOurID));
          // NotEncrypted counts as an answer, because the peer was reached and repeating the dial
          // would not change its settings. Other errors, such as a refused connection from a
          // client still starting, lead to another attempt after 500 ms.
          return r || r.error().code() == kelvo::Errc::NotEncrypted;
        },
        limit, 500ms);
    return r;
  }

  static inline NetnsLan* lan_ = nullptr;
  static inline OpenTracker* tracker_ = nullptr;
  static inline Torrent *seeded_ = nullptr, *leeched_ = nullptr;
  static inline fs::path dir_;
  static inline std::string skip_;
  static inline bool keepLogs_ = false;
};

TEST_F(HandshakeInterop, DialForcedToSeedersRequiringEncryption) {
  Aria2Seeder aria(*lan_, kAria2, dir_ / "aria2", *seeded_, true);
  ASSERT_TRUE(aria.ready()) << brindel::testsupport::tail(aria.child().log());
  TransmissionDaemon tr(*lan_, kTransmission, dir_ / "transmission", true);
  ASSERT_TRUE(tr.ready()) << brindel::testsupport::tail(tr.child().log());
  ASSERT_TRUE(tr.add(*seeded_, seeded_->dataDir));

  EngineThreads eng(*lan_, kUs);
  // aria2c's ids begin with "A2-", without the leading dash of the other clients, so each row
  // brings its own prefix.
  struct Row {
    std::string client, ip;
    int port;
    std::string idPrefix;
  } rows[] = {
      {"aria2c", lan_->ip(kAria2), aria.port(), "A2-"},
      {"transmission-daemon", lan_->ip(kTransmission), tr.port(), "-TR"},
  };
  for (auto& row : rows) {
    SCOPED_TRACE(row.client);
    auto r = dialUntilAnswered(eng, row.ip, row.port, true);
    ASSERT_TRUE(r) << r.error().message();
    // Checks the cipher itself: a handshake that succeeded in plain would also return a result.
    EXPECT_EQ(r->cipher, kelvo::detail::kRC4);
    EXPECT_EQ(clientOf(r->peerID).substr(0, row.idPrefix.size()), row.idPrefix);
    EXPECT_TRUE(r->extensions[5] & 0x10) << "the extension protocol bit";
    r->conn->close();
  }
}

TEST_F(HandshakeInterop, DialToASeederWithoutEncryption) {
  QBittorrent qbt(*lan_, kQbtPlain, dir_ / "qbt-plain", QBittorrent::Encryption::disabled);
  ASSERT_TRUE(qbt.ready()) << brindel::testsupport::tail(qbt.child().log());
  ASSERT_TRUE(qbt.add(*seeded_, seeded_->dataDir));
  ASSERT_TRUE(waitForPort(*lan_, kUs, lan_->ip(kQbtPlain), qbt.port(), kClientLimit));
  EngineThreads eng(*lan_, kUs);

  // Not forced, the dialler may fall back: the seeder refuses the encrypted handshake, a second
  // connection goes without it, and the cipher reported is 0.
  auto r = dialUntilAnswered(eng, lan_->ip(kQbtPlain), qbt.port(), false);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->cipher, kelvo::detail::CryptoMethod(0)) << "redialled in plain";
  EXPECT_EQ(clientOf(r->peerID).substr(0, 3), "-qB");
  r->conn->close();

  // The same seeder with encryption forced, where no fallback is allowed. Five seconds are enough
  // since it is known to answer by now, and NotEncrypted ends the polling at the first reply.
  auto forced = dialUntilAnswered(eng, lan_->ip(kQbtPlain), qbt.port(), true, 5s);
  ASSERT_FALSE(forced);
  EXPECT_EQ(forced.error().code(), kelvo::Errc::NotEncrypted);
}

TEST_F(HandshakeInterop, AcceptForcedFromLeechersRequiringEncryption) {
  EngineThreads eng(*lan_, kUs);
  kelvo::Net nx = kelvo::defaultNet(eng.ex());
  // Port 0 lets the kernel choose a free port, read back below for the announcement. The listener
  // is opened inside our host, or the leechers could not reach it.
  auto listener = lan_->in(kUs, [&] { return nx.listenTCP("", 0); });
  ASSERT_TRUE(listener) << listener.error().message();
  int port = (*listener)->addr().port;
  // Announced before the leechers start, so the tracker can name us in its reply to their first
  // announce.
  ASSERT_TRUE(announceTo(*lan_, kUs, tracker_->announce(), leeched_->infoHash, port));

  // Every connection that reaches us, by client, until both leechers are in.
  std::mutex mu;
  std::map<std::string, std::string> seen;
  Signal both;
  auto ih = leeched_->infoHash;
  // The lambda captures by reference and is kept in a variable, because the coroutine goes on
  // using the captures: it, the map and the mutex must last until accepting is done. Connections
  // are handled one after another, so a silent one holds up the next for up to 10 seconds.
  auto loop = [&]() -> Awaitable<void> {
    for (;;) {
      auto [ec, s] = co_await asyncCallback<kelvo::ErrorCode, kelvo::StreamPtr>(
          useAwaitable, [&](auto cb) { (*listener)->asyncAccept(std::move(cb)); });
      // Closing the listener at the end of the test makes the pending accept fail, which is how
      // the loop ends.
      if (ec) co_return;
      const kelvo::Executor own = co_await asio::this_coro::executor;
      auto conn = kelvo::withDeadlines(s, own);
      auto r = co_await kelvo::detail::acceptHandshake(
          conn, 10s,
          [ih](const kelvo::detail::SKeyHash& h) -> std::optional<InfoHash> {
            // An encrypted handshake names the torrent by a hash derived from the info hash, so
            // the acceptor asks for the info hash that belongs to it. An unknown hash gets
            // nullopt.
            if (h == kelvo::detail::hashSKey(ih)) return ih;
            return std::nullopt;
          },
          true,
          [ih](const InfoHash& got) -> std::optional<kelvo::detail::PeerID> {
            if (got != ih) return std::nullopt;
            return kOurID;
          },
          kExt);
      // The handshake is all that is tested, so the connection is dropped at once. A client may
      // connect again; its entry in seen is then written over.
      conn->close();
      std::lock_guard lk(mu);
      if (!r) {
        // A failed handshake does not end the loop, as the client may try again; the last message
        // is kept to explain a failure below.
        seen["error"] = r.error().message();
        continue;
      }
      seen[clientOf(r->peerID).substr(0, 3)] = std::string(r->cipher.string());
      // count() does not add a key, unlike operator[], so asking for a client leaves the map as it
      // is.
      if (seen.count("-qB") && seen.count("-TR")) both.fire();
    }
  };
  auto accepting = asio::co_spawn(asio::make_strand(eng.ex()), loop(), asio::use_future);

  QBittorrent qbt(*lan_, kQbtForced, dir_ / "qbt-forced", QBittorrent::Encryption::required);
  ASSERT_TRUE(qbt.ready()) << brindel::testsupport::tail(qbt.child().log());
  ASSERT_TRUE(qbt.add(*leeched_, dir_ / "qbt-forced" / "leech"));
  TransmissionDaemon tr(*lan_, kTransmission, dir_ / "transmission-leech", true);
  ASSERT_TRUE(tr.ready()) << brindel::testsupport::tail(tr.child().log());
  ASSERT_TRUE(tr.add(*leeched_, dir_ / "transmission-leech" / "leech"));

  // The outcome is not checked here: after a timeout the comparisons below tell which of the two
  // clients is missing.
  brindel::testsupport::eventually([&] { return both.fired(); }, kClientLimit, 100ms);
  (*listener)->close();
  // Once the loop has returned, nothing else touches the locals it refers to.
  accepting.wait();
  std::lock_guard lk(mu);
  // A client that never got in has no entry, and operator[] then gives an empty string, which
  // differs from "RC4" and fails the check.
  EXPECT_EQ(seen["-qB"], "RC4") << (seen.count("error") ? seen["error"] : "");
  EXPECT_EQ(seen["-TR"], "RC4") << (seen.count("error") ? seen["error"] : "");
}

}  // namespace
