/*
 * Drives HTTP announces against small local servers and checks both the request that goes out and
 * the answer or error that comes back. The fixture's get() asks a TrackerManager for a tracker by
 * address, and announce() runs that tracker's coroutine on the I/O threads and hands back its
 * result. Several failures then pass through makeAnnounceFailure, which turns an error and an
 * address into a text for people. Tests that must control connections or look-ups replace a
 * function of the Net, and have to rebuild the manager before they ask it for a tracker. The last
 * tests use the resolver and the manager directly, without the fixture.
 */
#include <gtest/gtest.h>

#include "kelvo/announcer.h"
#include "kelvo/bencode.h"
#include "kelvo/httptracker.h"
#include "kelvo/resolver.h"
#include "kelvo/trackermanager.h"
#include "support.h"

namespace {

using namespace kelvotest;
using namespace kelvo;
using brindel::base::background;

// The values are chosen to be recognised in the query: the info hash runs from 0 to 19, so it
// reads %00 to %13, and the counters 1, 2 and 3 tell uploaded, downloaded and left apart.
detail::AnnounceRequest sampleRequest() {
  detail::AnnounceRequest r;
  for (int i = 0; i < 20; ++i) r.torrent.infoHash[i] = static_cast<uint8_t>(i);
  std::string id = "-KV0001-abcdefgh\x01\x02\xfe\xff";
  // The copy has no bound of its own, so the text must be exactly 20 bytes: 8 for "-KV0001-", 8
  // letters and 4 raw bytes. Those last four are what the tests expect again as key=0102feff.
  std::copy(id.begin(), id.end(), r.torrent.peerID.begin());
  r.torrent.port = 6881;
  r.torrent.bytesUploaded = 1;
  r.torrent.bytesDownloaded = 2;
  r.torrent.bytesLeft = 3;
  r.event = detail::AnnounceEvent::Started;
  r.numWant = 50;
  return r;
}

// Members are destroyed in reverse order, so the I/O threads, declared first, outlive the
// blocklist and the manager. The manager takes the blocklist by pointer, which is why the list is
// a member too and not a local of a test.
struct HTTPFixture : ::testing::Test {
  IoThreads io;
  detail::Blocklist blocklist;
  std::unique_ptr<TrackerManager> tm;
  void SetUp() override { makeManager(nullptr, kelvo::defaultNet(io.ex())); }
  void TearDown() override { tm.reset(); }
  // Replaces the manager that SetUp made. The new one is built before the old one is destroyed,
  // and a tracker fetched earlier still comes from the old one, so call this before get().
  void makeManager(const detail::Blocklist* bl, kelvo::Net nx) {
    tm = std::make_unique<TrackerManager>(io.ex(), bl, 2s, false, std::move(nx));
  }
  // A failed look-up by address is recorded with EXPECT, since ASSERT cannot be used in a function
  // that returns a value, and the caller then receives a null pointer. max is the limit on the
  // size of an answer, 2 MiB by default.
  detail::TrackerPtr get(const std::string& url, Duration timeout = 3s, std::string ua = "Kelvo/1",
                          int64_t max = 2097152) {
    auto t = tm->get(url, timeout, ua, max);
    EXPECT_TRUE(t) << (t ? "" : t.error().message());
    return t ? *t : nullptr;
  }
  // run() gives back the coroutine's result, so a test can announce several times in a row and
  // rely on the order of the requests.
  Result<detail::AnnounceResponse> announce(const detail::TrackerPtr& t, detail::AnnounceRequest req = sampleRequest(),
                                             Context ctx = background()) {
    return run(io.ex(), t->announce(ctx, req));
  }
};

TEST_F(HTTPFixture, AnnounceAddressHasItsParametersInOrder) {
  FakeHTTP srv([](const std::string&, const std::string&) { return httpAnswer(200, "d8:intervali900e5:peers0:e"); });
  auto t = get(srv.url("/announce?passkey=abc"));
  auto req = sampleRequest();
  ASSERT_TRUE(announce(t, req));
  // With no event the whole "event" parameter is expected to vanish, not to be sent empty. The
  // zeroed hash checks that zero bytes are still written out, as twenty "%00".
  req.event = detail::AnnounceEvent::None;
  std::fill(req.torrent.infoHash.begin(), req.torrent.infoHash.end(), 0);
  ASSERT_TRUE(announce(t, req));
  auto targets = srv.targets();
  ASSERT_EQ(targets.size(), 2u);
  // Every byte is escaped, even letters and digits that a query could carry as they are, and the
  // hex digits are lower case: "-" is %2d and "K" is %4b.
  std::string ih = "%00%01%02%03%04%05%06%07%08%09%0a%0b%0c%0d%0e%0f%10%11%12%13";
  std::string pid = "%2d%4b%56%30%30%30%31%2d%61%62%63%64%65%66%67%68%01%02%fe%ff";
  std::string tail = "&port=6881&uploaded=1&downloaded=2&left=3&compact=1&no_peer_id=1&numwant=50";
  // The address already has a query, so the parameters join it with "&". The optional event stands
  // between numwant and key.
  EXPECT_EQ(targets[0], "/announce?passkey=abc&info_hash=" + ih + "&peer_id=" + pid + tail +
                            "&event=started&key=0102feff");
  std::string zero;
  for (int i = 0; i < 20; ++i) zero += "%00";
  EXPECT_EQ(targets[1], "/announce?passkey=abc&info_hash=" + zero + "&peer_id=" + pid + tail + "&key=0102feff");
  // Without a query the parameters follow "?"; the user agent is sent, or none when empty.
  auto plain = get(srv.url("/announce"), 3s, "");
  ASSERT_TRUE(announce(plain));
  EXPECT_TRUE(srv.targets().back().starts_with("/announce?info_hash=%00%01"));
  // The first request came from the tracker with the default user agent, the last from the one
  // made with an empty one.
  EXPECT_NE(srv.heads()[0].find("User-Agent: Kelvo/1\r\n"), std::string::npos);
  EXPECT_EQ(srv.heads().back().find("User-Agent"), std::string::npos);
}

TEST_F(HTTPFixture, AnswersAndFailures) {
  // The length is given because the text holds zero bytes, at which a plain C string would end.
  // Each peer takes six bytes, four of address and two of port with the high byte first: 1a e1 is
  // 26 × 256 + 225 = 6881.
  std::string threePeers = std::string("\x0a\x00\x00\x01\x1a\xe1\x0a\x00\x00\x02\x1a\xe2\x0a\x00\x00\x03\x1a\xe3", 18);
  struct Case {
    std::string name, answer;
    std::string error;  // empty: an answer
    size_t peers = 0;
  } cases[] = {
      {"compact", httpAnswer(200, "d8:completei5e10:incompletei7e8:intervali1800e12:min intervali60e5:peers12:" +
                                      threePeers.substr(0, 12) + "15:warning message4:slowe"),
       "", 2},
      {"not bencode", httpAnswer(200, "<html>hi</html>", "text/html"), "cannot decode response"},
      {"html 404", httpAnswer(404, "<html>not found</html>", "text/html"), "http status: 404"},
      {"failure in a 500", httpAnswer(500, "d14:failure reason7:go away8:retry in2:60e"), "go away"},
      {"odd peer list", httpAnswer(200, "d5:peers13:" + std::string(13, 'x') + "e"), "invalid peer list length"},
      {"peers of another type", httpAnswer(200, "d5:peersi3ee"), "cannot decode response"},
      {"list of dictionaries",
       httpAnswer(200, "d5:peersld2:ip8:10.0.0.94:porti80eed2:ip3:bad4:porti81eed2:ip3:::14:porti82eeee"), "", 3},
      {"list that does not read", httpAnswer(200, "d5:peersli1eee"), "cannot decode response"},
      {"external ip", httpAnswer(200, std::string("d11:external ip4:\x0a\x00\x00\x01", 21) + "5:peers18:" + threePeers + "e"), "", 2},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server and a new tracker for each case keep a pooled connection or a remembered
    // tracker id from reaching the next one.
    FakeHTTP srv([&](const std::string&, const std::string&) { return c.answer; });
    auto r = announce(get(srv.url()));
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r->peers.size(), c.peers);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.error);
    }
    // The peer text is cut to its first 12 bytes, which makes two peers. "complete" is read as the
    // seeders and "incomplete" as the leechers.
    if (c.name == "compact") {
      EXPECT_EQ(r->interval, 1800s);
      EXPECT_EQ(r->minInterval, 60s);
      EXPECT_EQ(r->seeders, 5);
      EXPECT_EQ(r->leechers, 7);
      EXPECT_EQ(r->warningMessage, "slow");
      EXPECT_EQ(r->peers[1].string(), "10.0.0.2:6882");
    }
    if (c.name == "external ip") {
      EXPECT_EQ(r->peers[0].string(), "10.0.0.2:6882");
      EXPECT_EQ(r->peers[1].string(), "10.0.0.3:6883");
    }
    // An address that does not parse keeps its place in the list with an empty ip, so the count
    // stays 3 and the entries after it do not shift. An IPv6 peer is shown in brackets.
    if (c.name == "list of dictionaries") {
      EXPECT_EQ(r->peers[0].string(), "10.0.0.9:80");
      EXPECT_TRUE(r->peers[1].ip.empty());
      EXPECT_EQ(r->peers[2].string(), "[::1]:82");
    }
    // The message shows just the status; the code and the body stay within reach through the typed
    // error.
    if (c.name == "html 404") {
      auto s = r.error().as<detail::HttpStatusError>();
      ASSERT_TRUE(s);
      EXPECT_EQ(s->code, 404);
      EXPECT_EQ(s->body, "<html>not found</html>");
    }
    // A body that decodes to a failure reason wins over the HTTP status, so the message is "go
    // away" and not "http status: 500". The "retry in" text "60" counts as minutes.
    if (c.name == "failure in a 500") {
      auto te = r.error().as<detail::TrackerError>();
      ASSERT_TRUE(te);
      EXPECT_EQ(te->retryIn, std::chrono::minutes(60));
    }
  }
}

// A connection that gives a fixed answer one byte per read, then EOF.
class Trickle final : public kelvo::Stream {
 public:
  explicit Trickle(std::string b) : b_(std::move(b)) {}
  // The handler is called before this function returns, so a reader meets its completions inline.
  // An empty buffer also gives end of file, which keeps the write to buf[0] within bounds.
  void asyncReadSome(std::span<uint8_t> buf, kelvo::IOHandler h) override {
    if (closed_) return h(asio::error::operation_aborted, 0);
    if (at_ == b_.size() || buf.empty()) return h(asio::error::eof, 0);
    buf[0] = static_cast<uint8_t>(b_[at_++]);
    h({}, 1);
  }
  // Reports the whole request as written and drops it, since the answer does not depend on it.
  void asyncWriteSome(std::span<const uint8_t> buf, kelvo::IOHandler h) override { h({}, buf.size()); }
  void close() override { closed_ = true; }
  void cancel() override {}  // every operation completes at once
  kelvo::Addr localAddr() const override { return {}; }
  kelvo::Addr remoteAddr() const override { return {}; }

 private:
  std::string b_;
  size_t at_ = 0;
  bool closed_ = false;
};

// Answers as the fuzzer found them, read a byte at a time: each ends with an answer or an
// error, never an aborted process.
TEST_F(HTTPFixture, AnswersReadAByteAtATime) {
  struct Case {
    std::string name, answer, error;
  } cases[] = {
      // An empty chunked body: the parser of Boost 1.81 asserted on its last chunk in pieces.
      {"empty chunked body", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chUnked\r\n\r\n0\r\n\r\n", "cannot decode response"},
      {"chunked answer", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1a\r\nd8:intervali900e5:peers0:e\r\n0\r\n\r\n", ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    kelvo::Net nx = kelvo::defaultNet(io.ex());
    // No real connection is made, so the port in the address below does not matter. The answer is
    // copied into the function, and each dial gets a new stream that starts at its first byte. The
    // chunk size 1a in the second case is 26, the length of the bencoded text.
    nx.dial = [answer = c.answer](const Context&, const std::string&, const std::string&, kelvo::DialHandler h) {
      h(kelvo::StreamPtr(std::make_shared<Trickle>(answer)));
    };
    makeManager(nullptr, nx);
    auto r = announce(get("http://127.0.0.1:6969/announce"));
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error().message();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
}

// The id is remembered by the tracker object, so both announces must use the same one: the first
// request has no trackerid, the second repeats the id from the first answer, just before the key.
TEST_F(HTTPFixture, TrackerIDIsSentBackAndSizeIsCapped) {
  FakeHTTP srv([](const std::string&, const std::string&) {
    return httpAnswer(200, "d10:tracker id5:T-1.28:intervali60ee");
  });
  auto t = get(srv.url());
  ASSERT_TRUE(announce(t));
  ASSERT_TRUE(announce(t));
  EXPECT_EQ(srv.targets()[0].find("trackerid"), std::string::npos);
  EXPECT_NE(srv.targets()[1].find("&trackerid=T-1.2&key="), std::string::npos);

  // An announced length over the limit fails before the body is read.
  FakeHTTP big([](const std::string&, const std::string&) { return httpAnswer(200, std::string(5000, 'x')); });
  // The limit for this tracker is 1000 bytes and the answer announces 5000; the message names the
  // announced length.
  auto r = announce(get(big.url(), 3s, "", 1000));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "tracker respsonse too large: 5000");
  // Without an announced length the body is cut at the limit and then does not decode.
  FakeHTTP open([](const std::string&, const std::string&) {
    return "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nd8:intervali60e5:peers0:" + std::string(3000, 'x') + "e";
  });
  auto cut = announce(get(open.url(), 3s, "", 1000));
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().message(), "cannot decode response");
}

TEST_F(HTTPFixture, ConnectionsArePooled) {
  FakeHTTP srv([](const std::string&, const std::string&) {
    return httpAnswer(200, "d8:intervali60ee", "text/plain", false);
  });
  auto t = get(srv.url());
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(announce(t));
  EXPECT_EQ(srv.targets().size(), 3u);
  // Three requests over a single accepted connection show that it was kept and used again. One
  // tracker object makes all three.
  EXPECT_EQ(srv.accepted(), 1);
}

TEST_F(HTTPFixture, NetworkFailuresBecomeMessagesForPeople) {
  // A port nobody listens on.
  asio::io_context tmp;
  // Binding to port 0 lets the system pick a free port. Once the acceptor is closed nothing
  // listens there, so a connection is refused at once instead of running into the time-out.
  asio::ip::tcp::acceptor a(tmp, {asio::ip::make_address("127.0.0.1"), 0});
  int port = a.local_endpoint().port();
  a.close();
  auto refused = get("http://127.0.0.1:" + std::to_string(port) + "/announce?key=secret");
  auto r = announce(refused);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().ends_with("connection refused")) << r.error().message();
  EXPECT_EQ(r.error().message().find("secret"), std::string::npos) << "the query never shows";
  auto ae = kelvo::makeAnnounceFailure(r.error(), refused->url());
  EXPECT_EQ(ae.message, "tracker refused the connection");

  // Declared before the server, whose handler counts in it by reference, so that it outlives the
  // server. It is atomic because the canceller reads it from its own thread.
  std::atomic<int> hung{0};
  FakeHTTP hang([&hung](const std::string&, const std::string&) {
    ++hung;
    return std::string();
  });
  auto slow = get(hang.url(), 300ms);
  r = announce(slow);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().timeout()) << r.error().message();
  EXPECT_EQ(kelvo::makeAnnounceFailure(r.error(), slow->url()).message, "timeout contacting tracker");

  // A cancelled announce gives the cancellation itself.
  auto [ctx, cancel] = brindel::base::withCancel(background());
  // joined before the I/O threads stop: the cancellation's callbacks hold their executors
  std::jthread canceller([&hung, c = cancel] {
    // The timed-out announce above already counted one request, so the second shows that the
    // announce to be cancelled has reached the server. Its 10 s limit leaves the cancellation to
    // come first.
    eventually([&] { return hung.load() >= 2; });  // the announce waits for its answer
    c();
  });
  r = announce(get(hang.url(), 10s), sampleRequest(), ctx);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(Errc::Canceled)) << r.error().message();

  // The reply breaks off inside the status line, so there is no status to report and the text for
  // people speaks of the connection.
  FakeHTTP closer([](const std::string&, const std::string&) { return std::string("CLOSE:HTTP/1.1 2"); });
  r = announce(get(closer.url()));
  ASSERT_FALSE(r);
  EXPECT_EQ(kelvo::makeAnnounceFailure(r.error(), closer.url()).message, "tracker closed the connection")
      << r.error().message();
}

// Look-ups answered from a table; "hang.test" answers only when the context ends.
kelvo::Net tableNet(kelvo::Executor ex, std::map<std::string, std::vector<kelvo::IP>> table) {
  auto n = kelvo::defaultNet(ex);
  n.lookupIPAddr = [table](const Context& ctx, const std::string& host, kelvo::LookupHandler h) {
    if (host == "hang.test") {
      // The pair keeps the handler together with what onDone returned, and the callback holds the
      // pair, so both live on after this function has returned.
      auto holder = std::make_shared<std::pair<kelvo::LookupHandler, brindel::base::DoneCallback>>();
      holder->first = std::move(h);
      auto raw = holder.get();
      raw->second = ctx.onDone([holder, ctx] {
        // The handler is moved out and cleared before it is called, so a look-up is answered at
        // most once even if the callback ran again.
        if (holder->first) {
          auto f = std::move(holder->first);
          holder->first = nullptr;
          // Only an expired deadline makes the error a time-out; a cancelled context gives the
          // same text without that mark.
          bool timeout = ctx.err() && ctx.err()->is(brindel::base::ErrorKind::Deadline);
          f(fail(Error(std::make_shared<kelvo::DNSError>("i/o timeout", "hang.test", "", timeout))));
        }
      });
      return;
    }
    auto it = table.find(host);
    if (it == table.end()) return h(fail(Error(std::make_shared<kelvo::DNSError>("no such host", host))));
    h(it->second);
  };
  return n;
}

TEST_F(HTTPFixture, ResolutionIsIPv4OnlyAndBlocklisted) {
  FakeHTTP srv([](const std::string&, const std::string&) { return httpAnswer(200, "d8:intervali60ee"); });
  auto v6 = *kelvo::IP::parse("::1");
  auto lo = *kelvo::IP::parse("127.0.0.1");
  ASSERT_TRUE(blocklist.reload("127.0.0.0/8\n"));
  makeManager(nullptr, tableNet(io.ex(), {{"six.test", {v6}}, {"both.test", {v6, lo}}}));
  std::string port = std::to_string(srv.port());

  auto six = announce(get("http://six.test:" + port + "/announce"));
  ASSERT_FALSE(six);
  EXPECT_TRUE(six.error().message().ends_with("not ipv4 address")) << six.error().message();
  EXPECT_EQ(kelvo::makeAnnounceFailure(six.error(), "http://six.test:" + port + "/a").message,
            "tracker has no IPv4 address: six.test");
  EXPECT_TRUE(announce(get("http://both.test:" + port + "/announce")));
  auto nohost = announce(get("http://nohost.test:" + port + "/announce"));
  ASSERT_FALSE(nohost);
  EXPECT_EQ(kelvo::makeAnnounceFailure(nohost.error(), "http://nohost.test:1/").message, "no such host: nohost.test");

  // With the blocklist for trackers the dial is refused.
  makeManager(&blocklist, tableNet(io.ex(), {{"both.test", {v6, lo}}}));
  auto blocked = announce(get("http://both.test:" + port + "/announce"));
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().message().ends_with("ip is blocked")) << blocked.error().message();
  EXPECT_EQ(kelvo::makeAnnounceFailure(blocked.error(), "http://both.test/").message, "tracker IP is blocked");
}

TEST(Resolver, PortsAddressesAndTimeouts) {
  IoThreads io;
  auto nx = tableNet(io.ex(), {{"six.test", {*kelvo::IP::parse("::1")}},
                               {"mixed.test", {*kelvo::IP::parse("2001:db8::1"), *kelvo::IP::parse("192.0.2.1"),
                                               *kelvo::IP::parse("192.0.2.2")}}});
  detail::Blocklist bl;
  ASSERT_TRUE(bl.reload("192.0.2.2/32\n"));
  auto resolve = [&](std::string hp, const detail::Blocklist* b = nullptr, Duration t = 1s) {
    return run(io.ex(), detail::resolveHostPort(background(), nx.lookupIPAddr, hp, t, b));
  };
  auto ok = resolve("mixed.test:80");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->ip.string(), "192.0.2.1");
  EXPECT_EQ(ok->port, 80);
  // An IPv4 address mapped into IPv6 is unwrapped and accepted, while a true IPv6 literal such as
  // [::1] is refused below.
  EXPECT_EQ(resolve("[::ffff:192.0.2.9]:1")->ip.string(), "192.0.2.9");
  // The list is checked for literal addresses as well as for looked-up ones; the same address
  // without a list resolves.
  EXPECT_TRUE(resolve("192.0.2.2:80", &bl).error().is(Errc::Blocked));
  EXPECT_TRUE(resolve("192.0.2.2:80"));
  EXPECT_EQ(resolve("six.test:80").error().code(), Errc::NotIPv4);
  EXPECT_EQ(resolve("[::1]:80").error().code(), Errc::NotIPv4);
  // Valid ports run from 1 to 65535, and these two cases sit just outside each end.
  EXPECT_EQ(resolve("1.2.3.4:0").error().code(), Errc::InvalidPort);
  EXPECT_EQ(resolve("1.2.3.4:65536").error().code(), Errc::InvalidPort);
  // Service names are not translated: a port must be a number.
  auto svc = resolve("1.2.3.4:http");
  ASSERT_FALSE(svc);
  EXPECT_NE(svc.error().message().find("invalid syntax"), std::string::npos);
  auto noPort = resolve("1.2.3.4");
  ASSERT_FALSE(noPort);
  EXPECT_EQ(noPort.error().message(), "address 1.2.3.4: missing port in address");
  EXPECT_EQ(kelvo::makeAnnounceFailure(noPort.error(), "udp://1.2.3.4/").message, "missing port in tracker address");
  auto slow = resolve("hang.test:80", nullptr, 100ms);
  ASSERT_FALSE(slow);
  EXPECT_TRUE(slow.error().timeout());
  EXPECT_EQ(kelvo::makeAnnounceFailure(slow.error(), "udp://hang.test:80").message, "timeout contacting tracker");
  // The timed-out look-up answered from the deadline's timer thread, whose copy of the
  // coroutine's executor (work it tracks) goes only after the coroutine has resumed: the
  // I/O threads end once it has, before the context they post to is freed.
  io.drain();
}

TEST(TrackerManager, TrackersByScheme) {
  IoThreads io;
  TrackerManager tm(io.ex(), nullptr, 1s, false, kelvo::defaultNet(io.ex()));
  // The scheme is matched without regard to case, yet url() gives the address back exactly as it
  // was written.
  for (auto u : {"udp://t.example:6969/announce", "UDP://t.example:1", "uDp://t.example:1/x"}) {
    auto t = tm.get(u, 1s, "", 100);
    ASSERT_TRUE(t) << u;
    EXPECT_TRUE(dynamic_cast<detail::UDPTracker*>(t->get())) << u;
    EXPECT_EQ((*t)->url(), u);
  }
  for (auto u : {"http://t.example/announce", "HTTPS://t.example/a"}) {
    auto t = tm.get(u, 1s, "", 100);
    ASSERT_TRUE(t) << u;
    EXPECT_TRUE(dynamic_cast<detail::HTTPTracker*>(t->get())) << u;
  }
  auto ws = tm.get("wss://t.example/announce", 1s, "", 100);
  ASSERT_FALSE(ws);
  EXPECT_EQ(ws.error().message(), "unsupported tracker scheme: wss");
  EXPECT_FALSE(tm.get("::nonsense", 1s, "", 100));
  // Every call makes a new object.
  EXPECT_NE(*tm.get("udp://t.example:1", 1s, "", 1), *tm.get("udp://t.example:1", 1s, "", 1));
  tm.close();
}

}  // namespace
