#include <gtest/gtest.h>

#include "kelvo/announcer.h"
#include "kelvo/resolver.h"
#include "kelvo/trackermanager.h"
#include "kelvo/udptracker.h"
#include "support.h"

namespace {

using namespace kelvotest;
using namespace kelvo;
using brindel::base::background;

// A BEP 15 tracker: connects get connection id 0x1122334455667788 (or the next one),
// announces get interval 1800, 3 leechers, 4 seeders and the given peers.
struct Tracker15 {
  // The flags and the id are atomic so a test can change them without taking mu, which guards the
  // two strings that answer() reads.
  std::atomic<bool> answerConnects{true};
  std::atomic<bool> answerAnnounces{true};
  std::atomic<uint64_t> nextConn{0x1122334455667788};
  std::mutex mu;
  std::string peers = std::string("\x0a\x00\x00\x01\x1a\xe1", 6);
  std::string connectReply;  // when set, the whole answer to a connect (its id patched in)
  // Declared last, so everything answer() reads exists before the handler can be called and is
  // destroyed only after the socket object.
  FakeUDP udp{[this](const std::string& d, const asio::ip::udp::endpoint&) { return answer(d); }};

  void setPeers(std::string p) {
    std::lock_guard lk(mu);
    peers = std::move(p);
  }
  void setConnectReply(std::string r) {
    std::lock_guard lk(mu);
    connectReply = std::move(r);
  }
  std::vector<std::string> answer(const std::string& d) {
    std::lock_guard lk(mu);
    // A connect is exactly 16 bytes: the protocol's magic number, action 0 at offset 8 and the
    // transaction id at offset 12.
    if (d.size() == 16 && get64(d, 0) == 0x41727101980ULL && get32(d, 8) == 0) {
      if (!answerConnects) return {};
      // Bytes 4 to 7 of the canned reply are a placeholder that the request's transaction id
      // replaces, so a canned reply must be at least 8 bytes long.
      if (!connectReply.empty()) return {connectReply.substr(0, 4) + d.substr(12, 4) + connectReply.substr(8)};
      // The id moves on with each connect answered here, so a resent connect gets a different id
      // from the first one.
      return {be32(0) + d.substr(12, 4) + be64(nextConn++)};
    }
    // The connection id is not checked here; tests that care about it read it from the recorded
    // packets.
    if (d.size() >= 100 && get32(d, 8) == 1) {
      if (!answerAnnounces) return {};
      return {be32(1) + d.substr(12, 4) + be32(1800) + be32(3) + be32(4) + peers};
    }
    return {};
  }
  // Sorts the recorded packets by size alone: 16 bytes is a connect, and anything else counts as
  // an announce.
  std::vector<std::string> sent(bool connects) {
    std::vector<std::string> out;
    for (auto& p : udp.packets()) {
      bool isConnect = p.data.size() == 16;
      if (isConnect == connects) out.push_back(p.data);
    }
    return out;
  }
  std::string url(const std::string& path = "/announce") { return "udp://" + udp.hostport() + path; }
};

// Gives each field a distinct value, so a swapped or misplaced field shows up in the byte-by-byte
// test.
detail::AnnounceRequest udpRequest() {
  detail::AnnounceRequest r;
  for (int i = 0; i < 20; ++i) r.torrent.infoHash[i] = static_cast<uint8_t>(0xa0 + i);
  // Exactly 20 characters, because the copy below has no bound of its own and fills the peer id
  // from its start.
  std::string id = "-KV0001-0123456789AB";
  std::copy(id.begin(), id.end(), r.torrent.peerID.begin());
  r.torrent.bytesDownloaded = 0x0102030405060708;
  r.torrent.bytesLeft = 99;
  r.torrent.bytesUploaded = 7;
  r.torrent.port = 51413;
  r.event = detail::AnnounceEvent::Completed;
  r.numWant = -1;
  return r;
}

struct UDPFixture : ::testing::Test {
  // A test that runs the transport on a fake clock uses this one: the transport reads it
  // until its close has run on the I/O threads, so it outlives them.
  brindel::base::FakeClock clock;
  IoThreads io;
  detail::UdpTransportOptions opt;
  std::unique_ptr<TrackerManager> tm;
  void SetUp() override {
    // A short first wait, so a lost or withheld answer costs a test milliseconds.
    opt.resendBase = 50ms;
    make(nullptr, kelvo::defaultNet(io.ex()));
  }
  void TearDown() override { tm.reset(); }
  void make(const detail::Blocklist* bl, kelvo::Net nx) {
    // The old manager is destroyed before its replacement is built, so the two never exist side by
    // side.
    tm.reset();
    tm = std::make_unique<TrackerManager>(io.ex(), bl, 1s, false, std::move(nx), opt);
  }
  // The result is dereferenced unchecked, so the URL must be one the manager accepts.
  detail::TrackerPtr get(const std::string& url) { return *tm->get(url, 1s, "", 1); }
  std::future<Result<detail::AnnounceResponse>> start(detail::TrackerPtr t, Context ctx = background(),
                                                       detail::AnnounceRequest req = udpRequest()) {
    // The coroutine holds the tracker for as long as its announce runs.
    auto co = [](detail::TrackerPtr t, Context ctx, detail::AnnounceRequest req) -> Awaitable<Result<detail::AnnounceResponse>> {
      // The lambda captures nothing and takes all it needs as parameters. Those live in the
      // coroutine frame, so they stay valid after start() has returned and the lambda object is
      // gone.
      auto r = co_await t->announce(ctx, req);
      co_return r;
    };
    // Each announce gets a strand of its own, so several can be in progress together while the
    // test thread blocks on their futures.
    return asio::co_spawn(asio::make_strand(io.ex()), co(std::move(t), ctx, req), asio::use_future);
  }
};

// The wait doubles from 15 s up to 15 × 2^8 = 3840 s, reached at the ninth call, and stays there
// until reset() starts it over.
TEST(UDPBackOff, FollowsTheSchedule) {
  detail::UdpBackOff b;
  std::vector<int64_t> got;
  for (int i = 0; i < 11; ++i) got.push_back(std::chrono::duration_cast<std::chrono::seconds>(b.next()).count());
  EXPECT_EQ(got, (std::vector<int64_t>{15, 30, 60, 120, 240, 480, 960, 1920, 3840, 3840, 3840}));
  b.reset();
  EXPECT_EQ(b.next(), 15s);
}

TEST_F(UDPFixture, AnnouncePacketIsByteExact) {
  Tracker15 trk;
  auto t = get(trk.url("/announce?passkey=k"));
  auto r = start(t).get();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->interval, 1800s);
  EXPECT_EQ(r->leechers, 3);
  EXPECT_EQ(r->seeders, 4);
  ASSERT_EQ(r->peers.size(), 1u);
  EXPECT_EQ(r->peers[0].string(), "10.0.0.1:6881");
  EXPECT_EQ(r->minInterval, 0s);

  // A loaded machine may answer later than resendBase, and the transport then sends its
  // packet again: every copy must be exact (an announce carries an id the tracker gave).
  auto connects = trk.sent(true);
  ASSERT_GE(connects.size(), 1u);
  for (const std::string& c : connects) EXPECT_EQ(c.substr(0, 12), be64(0x41727101980ULL) + be32(0));
  auto ann = trk.sent(false);
  ASSERT_GE(ann.size(), 1u);
  std::string uri = "/announce?passkey=k";
  std::string ih;
  for (int i = 0; i < 20; ++i) ih += char(0xa0 + i);
  for (const std::string& p : ann) {
    ASSERT_EQ(p.size(), 100 + 2 + uri.size());
    // Each answered connect raises the id by one, so with two connects on record the announce may
    // carry the first id or the one after it, and nothing beyond.
    EXPECT_GE(get64(p, 0), 0x1122334455667788ULL);
    EXPECT_LT(get64(p, 0), 0x1122334455667788ULL + connects.size());
    EXPECT_EQ(get32(p, 8), 1u);
    // The transaction id keeps its top bit clear, so it also fits a signed 32-bit integer.
    EXPECT_LE(get32(p, 12), 0x7fffffffu);
    EXPECT_EQ(p.substr(16, 20), ih);
    EXPECT_EQ(p.substr(36, 20), "-KV0001-0123456789AB");
    EXPECT_EQ(get64(p, 56), 0x0102030405060708ULL);  // downloaded
    EXPECT_EQ(get64(p, 64), 99u);                    // left
    EXPECT_EQ(get64(p, 72), 7u);                     // uploaded
    EXPECT_EQ(get32(p, 80), 1u);                     // completed
    EXPECT_EQ(get32(p, 84), 0u);
    EXPECT_EQ(p.substr(88, 4), "89AB");              // key: the peer id's last 4 bytes
    EXPECT_EQ(get32(p, 92), 0xffffffffu);            // num want -1
    EXPECT_EQ(p.substr(96, 4), std::string("\xc8\xd5\x00\x00", 4));  // port 51413, no extensions
    // The URL goes in an option of type 2, one length byte and the text. Here that is 19
    // characters, which makes the packet 121 bytes.
    EXPECT_EQ(p.substr(100), std::string("\x02") + char(uri.size()) + uri);
  }
}

TEST_F(UDPFixture, URLDataOptions) {
  auto mk = [](const std::string& u) {
    auto parsed = parseURL(u);
    return detail::UDPTracker(u, *parsed, nullptr).announcePacket(udpRequest());
  };
  // A URL without a path still sends an option, holding just "/".
  auto none = mk("udp://t.example:1");
  EXPECT_EQ(std::string(none.begin() + 100, none.end()), std::string("\x02\x01/", 3));
  std::string path = "/" + std::string(299, 'p');
  auto two = mk("udp://t.example:1" + path);
  // One length byte limits an option to 255 characters, so the 300-character path is split into
  // 255 + 45, each part with its own two-byte header: 404 bytes in all.
  ASSERT_EQ(two.size(), 100u + 2 + 255 + 2 + 45);
  EXPECT_EQ(two[100], 2);
  EXPECT_EQ(two[101], 255);
  EXPECT_EQ(two[100 + 2 + 255], 2);
  EXPECT_EQ(two[100 + 2 + 255 + 1], 45);
  // Joins the two parts, skipping the second header at 357 and 358, to show that no character is
  // lost or repeated at the split.
  EXPECT_EQ(std::string(two.begin() + 102, two.begin() + 357) + std::string(two.begin() + 359, two.end()), path);
}

TEST_F(UDPFixture, OneConnectServesConcurrentAnnouncesUntilItExpires) {
  // The connection id's lifetime runs on a fake clock: nothing expires until it is moved.
  opt.connectionTTL = 60s;
  opt.clock = &clock;
  make(nullptr, kelvo::defaultNet(io.ex()));
  Tracker15 trk;
  // With connects unanswered, both announces have to wait for a connection id, which is what lets
  // them share one exchange.
  trk.answerConnects = false;
  auto a = start(get(trk.url()));
  auto b = start(get(trk.url()));
  ASSERT_TRUE(eventually([&] { return !trk.sent(true).empty(); }));
  std::this_thread::sleep_for(20ms);  // time for the second announce to join the connect under way
  trk.answerConnects = true;
  // Answer the connect that is waiting (later resends are answered by the handler).
  auto c = trk.udp.packets().front();
  // Carries the same id the handler would give first, so the checks below hold whichever of the
  // two answers arrives first.
  trk.udp.sendTo(be32(0) + c.data.substr(12, 4) + be64(0x1122334455667788ULL), c.from);
  ASSERT_TRUE(a.get());
  ASSERT_TRUE(b.get());
  auto ann = trk.sent(false);
  ASSERT_EQ(ann.size(), 2u);
  EXPECT_EQ(get64(ann[0], 0), 0x1122334455667788ULL);
  EXPECT_EQ(get64(ann[1], 0), 0x1122334455667788ULL);
  // A resend repeats its transaction id, so distinct ids count connect exchanges, not packets.
  std::set<std::string> connectTxns;
  for (auto& p : trk.sent(true)) connectTxns.insert(p.substr(12, 4));
  EXPECT_EQ(connectTxns.size(), 1u) << "one connect exchange (perhaps resent)";

  // Still in use just before its lifetime ends…
  clock.advance(59s);
  // At 59 s of the 60 s lifetime the cached id must still be used, without a second exchange.
  ASSERT_TRUE(start(get(trk.url())).get());
  connectTxns.clear();
  for (auto& p : trk.sent(true)) connectTxns.insert(p.substr(12, 4));
  EXPECT_EQ(connectTxns.size(), 1u) << "the connection id is still valid";
  EXPECT_EQ(get64(trk.sent(false).back(), 0), 0x1122334455667788ULL);
  // …and fetched anew once it has ended (the expiry reaches the transport before the next
  // announce does).
  clock.advance(1s);
  // An id far from the earlier ones, so the last announce shows plainly which connect it relied
  // on.
  trk.nextConn = 0xabcdef;
  ASSERT_TRUE(start(get(trk.url())).get());
  connectTxns.clear();
  for (auto& p : trk.sent(true)) connectTxns.insert(p.substr(12, 4));
  EXPECT_EQ(connectTxns.size(), 2u) << "an expired connection id is fetched anew";
  EXPECT_EQ(get64(trk.sent(false).back(), 0), 0xabcdefULL);
}

TEST_F(UDPFixture, ErrorAnswersAndShortAnswers) {
  {
    Tracker15 trk;
    // Action 3 is an error answer. Its bencoded text supplies both the message and the retry
    // delay, whose value 5 is read as minutes, and both announces must receive it.
    trk.setConnectReply(be32(3) + be32(0) + "d14:failure reason6:banned8:retry in1:5e");
    auto a = start(get(trk.url()));
    auto b = start(get(trk.url()));
    for (auto* f : {&a, &b}) {
      auto r = f->get();
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), "banned");
      ASSERT_TRUE(r.error().as<detail::TrackerError>());
      EXPECT_EQ(r.error().as<detail::TrackerError>()->retryIn, 5min);
    }
  }
  {
    Tracker15 trk;
    // An error answer whose text is not bencoded gives a decode error instead of passing the text
    // on.
    trk.setConnectReply(be32(3) + be32(0) + "you are banned");
    auto r = start(get(trk.url())).get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), Errc::TrackerDecode);
  }
  {
    Tracker15 trk;
    // Action 1 belongs to an announce, so it is refused as the answer to a connect even though the
    // transaction id matches.
    trk.setConnectReply(be32(1) + be32(0) + be64(5));
    auto r = start(get(trk.url())).get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), Errc::InvalidConnectAction);
  }
  // Peers are 6 bytes each: 6 bytes make one peer, while 3 bytes make a broken entry that fails
  // the whole answer.
  struct {
    std::string peers;
    bool ok;
  } cases[] = {{std::string(6, '\x01'), true}, {std::string(3, '\x01'), false}, {"", true}};
  for (auto& c : cases) {
    Tracker15 trk;
    trk.setPeers(c.peers);
    auto r = start(get(trk.url())).get();
    EXPECT_EQ(bool(r), c.ok) << c.peers.size();
    if (!r) {
      EXPECT_EQ(r.error().code(), Errc::TrackerDecode);
      EXPECT_EQ(kelvo::makeAnnounceFailure(r.error(), trk.url()).message, "invalid response from tracker");
    }
  }
}

TEST_F(UDPFixture, AnswersComeOnlyFromTheTrackersAddress) {
  Tracker15 trk;
  // Keeps the announce waiting, so the test alone decides which answers arrive and in what order.
  trk.answerAnnounces = false;
  FakeUDP spoofer([](const std::string&, const asio::ip::udp::endpoint&) { return std::vector<std::string>{}; });
  auto f = start(get(trk.url()));
  ASSERT_TRUE(eventually([&] { return !trk.sent(false).empty(); }));
  auto pkt = trk.udp.packets().back();
  // Well formed and with the right transaction id, so its source address is the only reason to
  // drop it.
  std::string forged = be32(1) + pkt.data.substr(12, 4) + be32(60) + be32(0) + be32(0) + std::string("\x01\x02\x03\x04\x00\x50", 6);
  spoofer.sendTo(forged, pkt.from);
  EXPECT_EQ(f.wait_for(200ms), std::future_status::timeout) << "a forged answer from elsewhere is dropped";
  trk.udp.sendTo(be32(1) + pkt.data.substr(12, 4) + be32(900) + be32(1) + be32(2), pkt.from);
  auto r = f.get();
  ASSERT_TRUE(r) << r.error().message();
  // The forged answer said 60 s and carried a peer; 900 s and no peers show which of the two was
  // accepted.
  EXPECT_EQ(r->interval, 900s);
  EXPECT_TRUE(r->peers.empty());
}

TEST_F(UDPFixture, UnansweredPacketsAreResentThenGivenUp) {
  opt.resendBase = 30ms;
  opt.maxSends = 5;
  make(nullptr, kelvo::defaultNet(io.ex()));
  Tracker15 trk;
  trk.answerConnects = false;
  auto t = get(trk.url());
  auto r = start(t).get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().timeout()) << r.error().message();
  EXPECT_EQ(kelvo::makeAnnounceFailure(r.error(), t->url()).message, "timeout contacting tracker");
  auto pk = trk.udp.packets();
  // maxSends counts the first send too: five packets in all, with four waits between them.
  ASSERT_EQ(pk.size(), 5u);
  // Waits of 30, 60, 120 and 240 ms between the sends: the i-th send comes at least
  // 30 ms × (2^i − 1) after the first (with room for the receiver's own delays).
  for (size_t i = 1; i < pk.size(); ++i) {
    auto want = 30ms * ((1 << i) - 1);
    // Times are taken on arrival, so a late first packet shortens the measured gap. For i = 3 the
    // wait is 30 × 7 = 210 ms, and 195 ms is enough.
    EXPECT_GE(pk[i].at - pk[0].at, want - 15ms) << i;
  }
  // The next request starts a fresh connect.
  trk.answerConnects = true;
  // Uses the same tracker object, so a request that timed out must not leave it stuck in its
  // failed state.
  EXPECT_TRUE(start(t).get());
}

TEST_F(UDPFixture, OneCallersCancellationLeavesTheOthersConnect) {
  Tracker15 trk;
  trk.answerConnects = false;
  auto [actx, cancelA] = brindel::base::withCancel(background());
  auto a = start(get(trk.url()), actx);
  ASSERT_TRUE(eventually([&] { return !trk.sent(true).empty(); }));
  auto b = start(get(trk.url()));
  std::this_thread::sleep_for(30ms);  // time for b to join a's connect
  cancelA();
  auto ra = a.get();
  ASSERT_FALSE(ra);
  EXPECT_TRUE(ra.error().is(Errc::Canceled));
  // Only connects arriving from now on are answered, so b can succeed only if connects are still
  // being sent after a has gone.
  trk.answerConnects = true;
  auto rb = b.get();
  ASSERT_TRUE(rb) << rb.error().message();
  // The one announce is b's: a was cancelled before it had a connection id to send one with.
  EXPECT_EQ(trk.sent(false).size(), 1u);
}

TEST_F(UDPFixture, ResolutionAndBlocklist) {
  Tracker15 trk;
  detail::Blocklist bl;
  ASSERT_TRUE(bl.reload("127.0.0.1/32\n"));
  auto nx = kelvo::defaultNet(io.ex());
  nx.lookupIPAddr = [](const Context&, const std::string& host, kelvo::LookupHandler h) {
    if (host == "six.test") return h(std::vector<kelvo::IP>{*kelvo::IP::parse("::1")});
    h(fail(Error(std::make_shared<kelvo::DNSError>("no such host", host))));
  };
  make(&bl, nx);
  auto blocked = start(get(trk.url())).get();
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().code(), Errc::Blocked);
  EXPECT_EQ(kelvo::makeAnnounceFailure(blocked.error(), trk.url()).message, "tracker IP is blocked");
  auto six = start(get("udp://six.test:6969/announce")).get();
  ASSERT_FALSE(six);
  EXPECT_EQ(six.error().code(), Errc::NotIPv4);
  EXPECT_EQ(kelvo::makeAnnounceFailure(six.error(), "udp://six.test:6969/announce").message,
            "tracker has no IPv4 address: six.test");
  auto nohost = start(get("udp://nohost.test:6969/announce")).get();
  ASSERT_FALSE(nohost);
  EXPECT_EQ(kelvo::makeAnnounceFailure(nohost.error(), "udp://nohost.test:6969").message, "host not found: nohost.test");
  auto port0 = start(get("udp://127.0.0.2:0/announce")).get();
  EXPECT_EQ(port0.error().code(), Errc::InvalidPort);
  EXPECT_EQ(kelvo::makeAnnounceFailure(port0.error(), "udp://127.0.0.2:0/announce").message,
            "invalid port number in tracker address: 127.0.0.2:0");
  // The blocklist is consulted before anything is sent, so even the connect never leaves.
  EXPECT_TRUE(trk.udp.packets().empty());
}

TEST_F(UDPFixture, ClosingEndsEveryWaitingAnnounce) {
  Tracker15 trk;
  // Leaves a waiting for its announce answer, while b below waits for its connect answer, so
  // closing is tested at both stages.
  trk.answerAnnounces = false;
  auto a = start(get(trk.url()));
  ASSERT_TRUE(eventually([&] { return !trk.sent(false).empty(); }));
  trk.answerConnects = false;
  Tracker15 other;
  other.answerConnects = false;
  auto b = start(get(other.url()));
  ASSERT_TRUE(eventually([&] { return !other.sent(true).empty(); }));
  tm->close();
  auto ra = a.get(), rb = b.get();
  ASSERT_FALSE(ra);
  ASSERT_FALSE(rb);
  EXPECT_EQ(ra.error().code(), Errc::TransportClosed);
  // Either code is accepted for b, whose connect is still unfinished when the close arrives.
  EXPECT_TRUE(rb.error().code() == Errc::TransportClosed || rb.error().code() == Errc::TransportClosing)
      << rb.error().message();
  // An announce started after the close must fail at once with the same code, not wait for a
  // reply.
  auto late = start(get(trk.url())).get();
  EXPECT_EQ(late.error().code(), Errc::TransportClosed);
}

TEST_F(UDPFixture, WithoutASocketEveryRequestFails) {
  auto nx = kelvo::defaultNet(io.ex());
  nx.listenUDP = []() -> Result<kelvo::PacketConnPtr> { return fail(Error("listen udp4 0.0.0.0:0: no sockets here")); };
  make(nullptr, nx);
  Tracker15 trk;
  // The second round shows that a failed socket is reported to later requests as well, with its
  // message unchanged.
  for (int i = 0; i < 2; ++i) {
    auto r = start(get(trk.url())).get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "listen udp4 0.0.0.0:0: no sockets here");
  }
}

}  // namespace
