#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <pthread.h>
#include <sched.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <random>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "base/context.h"
#include "base/queuewait.h"
#include "base/taskgroup.h"
#include "http/pool.h"
#include "http/server.h"
#include "support/eventually.h"
#include "testkit.h"

using namespace brindel;
using namespace brindel::http;
using namespace brindel::http::testkit;
using namespace std::chrono_literals;

namespace {

Handler echoInfo() {
  return [](ResponseWriter& w, Request& r) {
    auto body = r.readAll(1 << 30);
    std::string text = r.method + " " + r.path + " q=" + r.query("q").value_or("-") + " len=" +
                       std::to_string(body ? body->size() : size_t(0));
    w.header().set("Content-Type", "text/plain");
    (void)w.write(text);
  };
}

}  // namespace

TEST(Server, AnswersOverLoopbackAndKeepsTheConnection) {
  TestServer ts(echoInfo());
  ASSERT_NE(ts.port(), 0);
  EXPECT_EQ(ts.server->addr(), "127.0.0.1:" + std::to_string(ts.port()));
  Client c;
  Call call;
  call.path = "/a%20b/c?q=x%26y";
  auto r = c.call(ts.base(), call);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "GET /a b/c q=x&y len=0");
  EXPECT_EQ(r.header("content-length"), std::to_string(r.body.size()));
  EXPECT_FALSE(r.header("date").empty());
  EXPECT_EQ(c.lastConnects(), 1);
  r = c.call(ts.base(), call);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(c.lastConnects(), 0) << "the second request reuses the kept-alive connection";

  // HEAD: headers with the length the GET would have, no body.
  call.method = "HEAD";
  r = c.call(ts.base(), call);
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(r.body.empty());
}

TEST(Server, StreamsLargeBodiesBothWays) {
  // The handler echoes the body back in pieces of its own, flushing as it goes.
  TestServer ts([](ResponseWriter& w, Request& r) {
    std::string buf(100000, '\0');
    w.header().set("Content-Type", "application/octet-stream");
    for (;;) {
      auto n = r.read(buf.data(), buf.size());
      ASSERT_TRUE(n);
      if (*n == 0) break;
      ASSERT_TRUE(w.write(std::string_view(buf.data(), *n)));
    }
    ASSERT_TRUE(w.flush());
  });
  auto big = randomBytes(24 << 20, 7);
  Call call;
  call.method = "POST";
  call.path = "/echo";
  call.body = big;  // curl sends Expect: 100-continue for a body this size
  auto r = ts.call(call);
  EXPECT_EQ(r.status, 200) << r.error;
  EXPECT_EQ(r.header("transfer-encoding"), "chunked");
  EXPECT_TRUE(r.body == big) << "body of " << r.body.size() << " bytes differs";

  // A chunked request body.
  call.headers = {"Transfer-Encoding: chunked"};
  call.body = big.substr(0, 3 << 20);
  r = ts.call(call);
  EXPECT_EQ(r.status, 200) << r.error;
  EXPECT_TRUE(r.body == *call.body);
}

// The last chunk of a body arriving in pieces (the fuzzer's find, in the engine's client,
// which reads with the same parser): the request is answered, the process does not abort.
TEST(Server, ALastChunkInPiecesIsRead) {
  TestServer ts(echoInfo());
  RawConn c(ts.port());
  int one = 1;
  ::setsockopt(c.fd(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  ASSERT_TRUE(c.send("POST /chunks HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"));
  for (std::string piece : {"0", "\r", "\n", "\r", "\n"}) {
    std::this_thread::sleep_for(30ms);  // separate segments, so that the server reads each alone
    ASSERT_TRUE(c.send(piece));
  }
  EXPECT_NE(c.readUntil("len=0").find("POST /chunks q=- len=0"), std::string::npos);
}

TEST(Server, PipelinedAndHTTP10Requests) {
  TestServer ts(echoInfo());
  RawConn c(ts.port());
  ASSERT_TRUE(c.send("GET /one HTTP/1.1\r\nHost: x\r\n\r\nPOST /two HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc"));
  auto first = c.readUntil("len=0");
  EXPECT_NE(first.find("GET /one"), std::string::npos) << first;
  auto second = c.readUntil("len=3");
  EXPECT_NE(second.find("POST /two"), std::string::npos) << second;

  // HTTP/1.0 without keep-alive: the answer ends with the connection.
  RawConn old(ts.port());
  ASSERT_TRUE(old.send("GET /old HTTP/1.0\r\n\r\n"));
  std::string got;
  EXPECT_TRUE(old.waitClosed(3000, &got));
  EXPECT_NE(got.find("Connection: close"), std::string::npos) << got;
  EXPECT_NE(got.find("GET /old"), std::string::npos) << got;
}

// A socket connected elsewhere (here one end of a socketpair) is served like an accepted
// one, pipelined requests and all; once the server is shut down it is refused and closed.
TEST(Server, ServesAConnectedSocketAndClosesOneItRefuses) {
  TestServer ts(echoInfo());
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  ASSERT_TRUE(ts.server->serveConnected(sv[0]));
  const std::string ask = "GET /one HTTP/1.1\r\nHost: x\r\n\r\nPOST /two HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc";
  ASSERT_EQ(::send(sv[1], ask.data(), ask.size(), MSG_NOSIGNAL), ssize_t(ask.size()));
  ::shutdown(sv[1], SHUT_WR);
  std::string got;
  char buf[4096];
  for (;;) {
    pollfd p{sv[1], POLLIN, 0};
    ASSERT_GT(::poll(&p, 1, 5000), 0) << got;
    ssize_t n = ::recv(sv[1], buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, size_t(n));
  }
  ::close(sv[1]);
  size_t one = got.find("GET /one q=- len=0"), two = got.find("POST /two q=- len=3");
  ASSERT_NE(one, std::string::npos) << got;
  ASSERT_NE(two, std::string::npos) << got;
  EXPECT_LT(one, two);

  ASSERT_TRUE(ts.server->shutdown(3s));
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  auto late = ts.server->serveConnected(sv[0]);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().kind(), base::ErrorKind::Closed);
  EXPECT_EQ(::recv(sv[1], buf, sizeof buf, 0), 0) << "the refused socket is closed";
  ::close(sv[1]);
}

TEST(Server, RefusesMalformedAndOversizedRequests) {
  std::mutex mu;
  std::vector<std::string> panics;
  base::setPanicHandler([&](const std::string& task, const std::string& what) {
    std::lock_guard lk(mu);
    panics.push_back(task + ": " + what);
  });
  ServerOptions opt;
  opt.maxHeaderBytes = 4096;
  TestServer ts(echoInfo(), opt);
  TestServer roomy(echoInfo());  // the default limit of 1 MiB for the whole head
  struct Case {
    std::string request;
    std::string status;
    bool roomy = false;
  } cases[] = {
      {"GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(8000, 'a') + "\r\n\r\n", "431"},
      // One field longer than any field the parser keeps, in a head under the limit.
      {"GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(100000, 'a') + "\r\n\r\n", "431", true},
      {"NOT A REQUEST\r\n\r\n", "400"},
      {"GET /%zz HTTP/1.1\r\nHost: x\r\n\r\n", "400"},
      {"GET http://x:port/ HTTP/1.1\r\nHost: x\r\n\r\n", "400"},  // an absolute target that is no URL
      // Both framings at once is how requests are smuggled past proxies.
      {"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", "400"},
      {"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd", "400"},
  };
  for (auto& k : cases) {
    SCOPED_TRACE(k.request.substr(0, 40));
    uint16_t port = k.roomy ? roomy.port() : ts.port();
    // On a fresh connection, and after an answered request on a kept-alive one.
    RawConn c(port);
    ASSERT_TRUE(c.send(k.request));
    std::string got;
    EXPECT_TRUE(c.waitClosed(3000, &got));
    EXPECT_TRUE(got.starts_with("HTTP/1.1 " + k.status)) << got.substr(0, 200);
    RawConn kept(port);
    ASSERT_TRUE(kept.send("GET /first HTTP/1.1\r\nHost: x\r\n\r\n" + k.request));
    got.clear();
    EXPECT_TRUE(kept.waitClosed(3000, &got));
    EXPECT_NE(got.find("GET /first"), std::string::npos) << got.substr(0, 200);
    EXPECT_NE(got.find("HTTP/1.1 " + k.status), std::string::npos) << got.substr(0, 200);
  }

  // The same field as a trailer of a chunked body: the handler's read fails.
  RawConn t(roomy.port());
  ASSERT_TRUE(t.send("POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\nX-Big: " +
                     std::string(100000, 'a') + "\r\n\r\n"));
  EXPECT_TRUE(t.waitClosed(3000));
  EXPECT_EQ(roomy.get("/after").status, 200);
  base::setPanicHandler(nullptr);
  std::lock_guard lk(mu);
  EXPECT_TRUE(panics.empty()) << panics.front();
}

// A header value never breaks the answer's head: its CR and LF bytes go out as spaces, and a
// field name that holds one is left out.
TEST(Server, HeaderValuesCarryNoLineBreaks) {
  TestServer ts([](ResponseWriter& w, Request&) {
    w.header().set("X-Echo", "a\r\nSet-Cookie: evil\nb\r");
    w.header().set("X-Bad\r\nName", "v");
    writeText(w, 200, "ok");
  });
  RawConn c(ts.port());
  ASSERT_TRUE(c.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  const std::string got = c.readUntil("\r\n\r\n");
  EXPECT_NE(got.find("\r\nX-Echo: a  Set-Cookie: evil b \r\n"), std::string::npos) << got;
  EXPECT_EQ(got.find("\r\nSet-Cookie"), std::string::npos) << got;
  EXPECT_EQ(got.find("Name"), std::string::npos) << got;
}

TEST(Server, HeaderAndIdleTimeLimitsCloseConnections) {
  ServerOptions opt;
  opt.readHeaderTimeout = 300ms;
  opt.idleTimeout = 500ms;
  TestServer ts(echoInfo(), opt);
  // Headers that never end.
  RawConn slow(ts.port());
  ASSERT_TRUE(slow.send("GET / HTTP/1.1\r\nHost: x\r\n"));
  EXPECT_TRUE(slow.waitClosed(3000));

  // A kept-alive connection left idle.
  RawConn idle(ts.port());
  ASSERT_TRUE(idle.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_NE(idle.readUntil("len=0").find("200 OK"), std::string::npos);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(idle.waitClosed(3000));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 400ms) << "closed before the idle limit";

  // A connection asking again and again for three times the limit is never idle that long:
  // the limit counts from its last request, however long ago its first wait began.
  RawConn busy(ts.port());
  int asked = 0;
  for (auto start = std::chrono::steady_clock::now(); std::chrono::steady_clock::now() - start < 1500ms; ++asked) {
    ASSERT_TRUE(busy.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n")) << "after " << asked;
    ASSERT_NE(busy.readUntil("len=0").find("200 OK"), std::string::npos) << "after " << asked;
  }
  t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(busy.waitClosed(3000));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 400ms) << "closed before the idle limit";
}

TEST(Server, ABodyThatStopsArrivingEndsItsRequestAndASteadyOneGoesOn) {
  Handler h = [](ResponseWriter& w, Request& r) {
    auto body = r.readAll(1 << 20);
    if (!body) return writeText(w, 400, body.error().message());
    writeText(w, 200, "len=" + std::to_string(body->size()));
  };
  ServerOptions quick;
  quick.idleTimeout = 300ms;
  TestServer ts(h, quick);
  RawConn stalled(ts.port());
  ASSERT_TRUE(stalled.send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc"));
  std::string got;
  EXPECT_TRUE(stalled.waitClosed(10000, &got)) << "the request still holds its handler";
  EXPECT_TRUE(got.starts_with("HTTP/1.1 400")) << got;
  EXPECT_NE(got.find("the request body stopped arriving"), std::string::npos) << got;
  EXPECT_EQ(ts.server->activeRequests(), 0u);

  // A byte every 100 ms for longer than the limit, never a pause as long as it.
  ServerOptions patient;
  patient.idleTimeout = 1s;
  TestServer steady(h, patient);
  RawConn slow(steady.port());
  ASSERT_TRUE(slow.send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 15\r\n\r\n"));
  for (int i = 0; i < 15; ++i) {
    // A slow client: a byte every 100 ms, 1.5 s in all, each gap well inside the idle limit.
    std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(slow.send("x"));
  }
  got = slow.readUntil("len=15");
  EXPECT_TRUE(got.starts_with("HTTP/1.1 200")) << got;
  EXPECT_NE(got.find("len=15"), std::string::npos) << got;
}

TEST(Server, HandlerSeesTheClientGoAway) {
  std::mutex mu;
  std::condition_variable cv;
  bool started = false, sawEnd = false;
  TestServer ts([&](ResponseWriter&, Request& r) {
    {
      std::lock_guard lk(mu);
      started = true;
      cv.notify_all();
    }
    bool ended = r.ctx.waitFor(5s);
    std::lock_guard lk(mu);
    sawEnd = ended;
    cv.notify_all();
  });
  RawConn c(ts.port());
  ASSERT_TRUE(c.send("GET /wait HTTP/1.1\r\nHost: x\r\n\r\n"));
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, 3s, [&] { return started; }));
  }
  c.close();
  std::unique_lock lk(mu);
  EXPECT_TRUE(cv.wait_for(lk, 3s, [&] { return sawEnd; })) << "the request's context did not end";
}

// A request's context ends with its handler for whoever kept it, a callback or a child of it;
// one no one kept may serve the connection's next request, never one already ended.
TEST(Server, ARequestsContextEndsWithItsHandlerForWhoeverKeptIt) {
  std::mutex mu;
  std::vector<base::Context> kept;
  std::vector<base::DoneCallback> callbacks;
  std::atomic<int> fired{0}, doneAtStart{0};
  TestServer ts([&](ResponseWriter& w, Request& r) {
    if (r.ctx.done()) doneAtStart.fetch_add(1);
    std::lock_guard lk(mu);
    if (r.path == "/copy") kept.push_back(r.ctx);
    if (r.path == "/child") kept.push_back(base::withCancel(r.ctx).first);
    if (r.path == "/callback") callbacks.push_back(r.ctx.onDone([&] { fired.fetch_add(1); }));
    writeText(w, 200, "ok");
  });
  RawConn c(ts.port());
  for (const char* path : {"/plain", "/callback", "/plain", "/child", "/plain", "/copy", "/plain", "/plain"}) {
    ASSERT_TRUE(c.send(std::string("GET ") + path + " HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_NE(c.readUntil("ok").find("200 OK"), std::string::npos) << path;
  }
  EXPECT_EQ(doneAtStart.load(), 0);
  EXPECT_TRUE(brindel::testsupport::eventually([&] {
    std::lock_guard lk(mu);
    return fired.load() == 1 && std::all_of(kept.begin(), kept.end(), [](const base::Context& k) { return k.done(); });
  }));
  std::lock_guard lk(mu);
  EXPECT_EQ(kept.size(), 2u);
}

TEST(Server, WriteDeadlineCutsAClientThatStopsReading) {
  std::atomic<int> outcome{0};  // 1 deadline error, 2 other error
  std::atomic<int64_t> written{0};
  TestServer ts([&](ResponseWriter& w, Request&) {
    std::string chunk(1 << 20, 'x');
    (void)w.setWriteDeadline(std::chrono::steady_clock::now() + 500ms);
    for (int i = 0; i < 4096; ++i) {
      auto r = w.write(chunk);
      if (!r) {
        outcome = r.error().kind() == base::ErrorKind::Deadline ? 1 : 2;
        return;
      }
      written += int64_t(chunk.size());
    }
  });
  RawConn c(ts.port());
  ASSERT_TRUE(c.send("GET /flood HTTP/1.1\r\nHost: x\r\n\r\n"));
  brindel::testsupport::eventually([&] { return outcome != 0; });
  EXPECT_EQ(outcome.load(), 1);
  EXPECT_LT(written.load(), int64_t(4096) << 20) << "writes did not wait for the slow client";
}

TEST(Server, ACrashingHandlerAnswers500AndTheServerGoesOn) {
  std::vector<std::string> logged;
  std::mutex mu;
  ServerOptions opt;
  opt.errorLog = [&](std::string_view s) {
    std::lock_guard lk(mu);
    logged.emplace_back(s);
  };
  TestServer ts(
      [](ResponseWriter& w, Request& r) {
        if (r.path == "/boom") throw std::runtime_error("kaput");
        if (r.path == "/halfway") {
          (void)w.write(std::string(100000, 'h'));
          throw std::runtime_error("kaput halfway");
        }
        (void)w.write("fine");
      },
      opt);
  auto r = ts.get("/boom");
  EXPECT_EQ(r.status, 500);
  r = ts.get("/halfway");
  EXPECT_FALSE(r.error.empty()) << "an answer cut by a crash must not look complete";
  EXPECT_LT(r.body.size(), 100000u + 1);
  r = ts.get("/ok");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "fine");
  std::lock_guard lk(mu);
  ASSERT_EQ(logged.size(), 2u);
  EXPECT_NE(logged[0].find("kaput"), std::string::npos);
}

TEST(Server, HandlersDoNotWaitForEachOther) {
  // Forty requests that each wait until all forty are being handled at once.
  constexpr int N = 40;
  std::mutex mu;
  std::condition_variable cv;
  int inside = 0;
  TestServer ts([&](ResponseWriter& w, Request&) {
    std::unique_lock lk(mu);
    ++inside;
    cv.notify_all();
    bool all = cv.wait_for(lk, 5s, [&] { return inside >= N; });
    lk.unlock();
    (void)w.write(all ? "all" : "alone");
  });
  std::vector<std::thread> ts_;
  std::atomic<int> ok{0};
  for (int i = 0; i < N; ++i)
    ts_.emplace_back([&] {
      if (ts.get("/").body == "all") ++ok;
    });
  for (auto& t : ts_) t.join();
  EXPECT_EQ(ok.load(), N);
}

// Handlers that block hold their loop thread; the loop gets another thread for the
// rest of its work, and the added threads retire once idle.
TEST(HandlerPool, ABlockedLoopGetsAnotherThreadAndAddedThreadsRetire) {
  HandlerPool::Options o;
  o.loops = 1;
  o.idleRetire = 50ms;
  HandlerPool pool(o);
  EXPECT_EQ(pool.threads(), 1u);
  std::mutex mu;
  std::condition_variable cv;
  int inside = 0;
  bool release = false;
  // Eight blocking handlers on one loop: all eight run at once.
  for (int i = 0; i < 8; ++i)
    boost::asio::post(pool.next(), [&] {
      HandlerPool::Busy busy;
      std::unique_lock lk(mu);
      ++inside;
      cv.notify_all();
      cv.wait(lk, [&] { return release; });
    });
  {
    std::unique_lock lk(mu);
    EXPECT_TRUE(cv.wait_for(lk, 10s, [&] { return inside == 8; })) << inside << " of 8 running";
    release = true;
    cv.notify_all();
  }
  EXPECT_GE(pool.threads(), 8u);
  brindel::testsupport::eventually([&] { return pool.threads() <= 1; });
  EXPECT_EQ(pool.threads(), 1u) << "the loop's own thread stays, the added ones retire";
  // Work that does not block is served by the loop's thread alone.
  std::atomic<int> ran{0};
  for (int i = 0; i < 100; ++i) boost::asio::post(pool.next(), [&] { ++ran; });
  brindel::testsupport::eventually([&] { return ran >= 100; });
  EXPECT_EQ(ran.load(), 100);
  EXPECT_EQ(pool.threads(), 1u);
}

// An added thread leaves once no handler holds its loop any more, even while the loop has
// work without a pause: under a steady load it would otherwise never be idle, and the
// loop's threads would go on waking each other for every completion.
TEST(HandlerPool, AnAddedThreadLeavesABusyLoopThatNoLongerNeedsIt) {
  HandlerPool::Options o;
  o.loops = 1;
  o.idleRetire = std::chrono::hours(1);  // never idle for that long: not what ends it
  HandlerPool pool(o);
  std::mutex mu;
  std::condition_variable cv;
  bool inside = false, release = false;
  boost::asio::post(pool.next(), [&] {
    HandlerPool::Busy busy;
    std::unique_lock lk(mu);
    inside = true;
    cv.notify_all();
    cv.wait(lk, [&] { return release; });
  });
  // Short handlers that post the next one as they end, four at a time: the loop always has one
  // queued for whichever of its threads is free.
  std::atomic<bool> stop{false};
  std::atomic<int> chains{0};
  std::function<void()> step = [&] {
    {
      HandlerPool::Busy busy;
    }
    if (stop.load()) {
      --chains;
      return;
    }
    boost::asio::post(pool.next(), step);
  };
  for (int i = 0; i < 4; ++i) {
    ++chains;
    boost::asio::post(pool.next(), step);
  }
  ASSERT_TRUE(brindel::testsupport::eventually([&] { return pool.threads() == 2; })) << pool.threads();
  {
    std::lock_guard lk(mu);
    release = true;
    cv.notify_all();
  }
  EXPECT_TRUE(brindel::testsupport::eventually([&] { return pool.threads() == 1; }))
      << "the added thread stayed with a loop its own thread serves alone";
  stop = true;
  EXPECT_TRUE(brindel::testsupport::eventually([&] { return chains.load() == 0; }));
}

// A handler waiting its turn in a queue (a database connection) holds its loop without
// being given another thread: the new thread could only join the same queue.
TEST(HandlerPool, AHandlerWaitingItsTurnInAQueueGetsNoThread) {
  HandlerPool::Options o;
  o.loops = 1;
  HandlerPool pool(o);
  std::mutex mu;
  std::condition_variable cv;
  bool inside = false, release = false;
  boost::asio::post(pool.next(), [&] {
    HandlerPool::Busy busy;
    brindel::base::QueueWait queued;
    std::unique_lock lk(mu);
    inside = true;
    cv.notify_all();
    cv.wait(lk, [&] { return release; });
  });
  std::atomic<bool> after{false};
  boost::asio::post(pool.next(), [&] { after = true; });
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, 10s, [&] { return inside; }));
  }
  // Twenty-five looks of the monitor, each a millisecond or more apart: an unmarked handler,
  // held past longTask, would have had its thread long since.
  const uint64_t looked = pool.monitorLooks();
  ASSERT_TRUE(brindel::testsupport::eventually([&] { return pool.monitorLooks() >= looked + 25; }));
  EXPECT_EQ(pool.threads(), 1u);
  EXPECT_FALSE(after.load());
  {
    std::lock_guard lk(mu);
    release = true;
    cv.notify_all();
  }
  EXPECT_TRUE(brindel::testsupport::eventually([&] { return after.load(); }));
}

// A loop whose handler only waits for a CPU (the machine is busy) is not given more
// threads: they would compete for the same CPUs, and under a steady load the pool would
// grow without bound while every request waited longer. Nor is one that, past longTask
// while it waited for the CPU, sleeps a moment (a page fault under memory pressure): a look
// that finds it asleep then has found no blocked handler.
TEST(HandlerPool, AHandlerWaitingOnlyForACpuGetsNoThread) {
  cpu_set_t mine;
  ASSERT_EQ(sched_getaffinity(0, sizeof mine, &mine), 0);
  int cpu = 0;
  while (!CPU_ISSET(cpu, &mine)) ++cpu;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(cpu, &one);

  struct Case {
    const char* what;
    int handlers;
    std::chrono::microseconds busy;  // on the clock, from the handler's start
    std::chrono::microseconds nap;   // then asleep
  };
  const Case cases[] = {
      {"short computations", 3000, 100us, 0us},
      // Past longTask on the clock (a quarter of it on the CPU), then a third of a
      // millisecond asleep: about one look in three finds it so.
      {"a nap past longTask", 300, 2500us, 300us},
  };
  // The most threads the loop had while the case's handlers ran.
  auto mostThreads = [&](const Case& c) {
    HandlerPool::Options o;
    o.loops = 1;
    HandlerPool pool(o);
    // Three spinners share the loop thread's CPU, so its handlers are preempted for
    // longer than longTask while they compute far less than that.
    std::atomic<bool> stop{false};
    std::vector<std::thread> spinners;
    for (int i = 0; i < 3; ++i)
      spinners.emplace_back([&] {
        pthread_setaffinity_np(pthread_self(), sizeof one, &one);
        while (!stop.load(std::memory_order_relaxed)) {
        }
      });
    boost::asio::post(pool.next(), [&] { pthread_setaffinity_np(pthread_self(), sizeof one, &one); });
    std::atomic<int> ran{0};
    size_t most = 0;
    for (int i = 0; i < c.handlers; ++i)
      boost::asio::post(pool.next(), [&] {
        HandlerPool::Busy busy;
        auto until = std::chrono::steady_clock::now() + c.busy;
        while (std::chrono::steady_clock::now() < until) {
        }
        if (c.nap > 0us) {
          timespec ts{0, long(std::chrono::nanoseconds(c.nap).count())};
          nanosleep(&ts, nullptr);
        }
        ++ran;
      });
    brindel::testsupport::eventually(
        [&] {
          most = std::max(most, pool.threads());
          return ran.load() >= c.handlers;
        },
        brindel::testsupport::kEventuallyLimit, 1ms);
    stop = true;
    for (auto& t : spinners) t.join();
    return most;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A virtual machine held up by its host can stretch a nap past longTask, which then
    // rightly counts as blocked: a case is run again once if it added a thread. A pool that
    // counts these handlers as blocked adds one in every run.
    size_t seen = mostThreads(c);
    if (seen != 1) seen = mostThreads(c);
    EXPECT_EQ(seen, 1u) << "threads were added to a loop that was only short of CPU";
  }
}

TEST(Server, ShutdownWaitsForActiveRequestsAndClosesIdleOnes) {
  std::atomic<bool> finished{false};
  std::mutex mu;
  std::condition_variable cv;
  bool started = false;
  std::atomic<int> hooks{0};
  auto ts = std::make_unique<TestServer>([&](ResponseWriter& w, Request& r) {
    if (r.path == "/slow") {
      {
        std::lock_guard lk(mu);
        started = true;
        cv.notify_all();
      }
      // Still running when the shutdown begins (its hooks run first).
      brindel::testsupport::eventually([&] { return hooks.load() > 0; });
      finished = true;
    }
    (void)w.write("done");
  });
  ts->server->registerOnShutdown([&] { ++hooks; });
  RawConn idle(ts->port());
  ASSERT_TRUE(idle.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_NE(idle.readUntil("done").find("200 OK"), std::string::npos);
  RawConn busy(ts->port());
  ASSERT_TRUE(busy.send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n"));
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, 3s, [&] { return started; }));
  }
  auto r = ts->server->shutdown(3s);
  EXPECT_TRUE(r) << r.error().message();
  EXPECT_TRUE(finished.load());
  EXPECT_EQ(hooks.load(), 1);
  std::string got;
  EXPECT_TRUE(busy.waitClosed(2000, &got));
  EXPECT_NE(got.find("Connection: close"), std::string::npos) << "the answer during shutdown ends its connection";
  EXPECT_NE(got.find("done"), std::string::npos);
  EXPECT_TRUE(idle.waitClosed(2000));
  ts->serving.join();
  EXPECT_FALSE(ts->served);
  EXPECT_EQ(ts->served.error().kind(), base::ErrorKind::Closed);
  ts->serving = std::thread([] {});
}

// A server ended while its I/O context is busy: the close of its listener, and the accept that
// the close aborts, run only after ~Server has let the loops go (and may be dropped unrun when
// the context ends). Neither may hold anything of a loop, nor of the shutdown's stack.
TEST(Server, AServerEndedWhileItsIoThreadsAreBusyLeavesThemNothingOfItsOwn) {
  auto io = std::make_unique<IoRuntime>(1);
  auto srv = std::make_unique<Server>(*io, echoInfo(), ServerOptions{});
  ASSERT_TRUE(srv->listen("127.0.0.1:0"));
  {
    Client c;
    Call call;
    call.path = "/first";
    EXPECT_EQ(c.call("http://" + srv->addr(), call).status, 200) << "accepting: the next accept is pending";
  }
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> held{false};
  boost::asio::post(io->context(), [&held, released] {
    held = true;
    released.wait();
  });
  ASSERT_TRUE(brindel::testsupport::eventually([&] { return held.load(); }));
  srv.reset();  // gives up waiting for the listener's close (1 s), then lets the loops go
  release.set_value();
  io.reset();
}

TEST(Server, ShutdownCutsAHandlerThatOverstaysTheLimit) {
  std::atomic<bool> sawCancel{false};
  std::atomic<bool> writeFailed{false};
  TestServer ts([&](ResponseWriter& w, Request& r) {
    // Streams until its context ends.
    while (!r.ctx.done()) {
      if (!w.write("tick\n") || !w.flush()) {
        writeFailed = true;
        break;
      }
      std::this_thread::sleep_for(20ms);  // a stream's pace
    }
    sawCancel = r.ctx.done();
  });
  RawConn c(ts.port());
  ASSERT_TRUE(c.send("GET /stream HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_NE(c.readUntil("tick").find("200 OK"), std::string::npos);
  auto t0 = std::chrono::steady_clock::now();
  auto r = ts.server->shutdown(300ms);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 30s) << "the stream's handler never ends by itself";
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), base::ErrorKind::Deadline);
  EXPECT_TRUE(brindel::testsupport::eventually([&] { return sawCancel.load() || writeFailed.load(); }));
}

TEST(Request, TargetSplitsIntoPathAndQuery) {
  struct {
    std::string target, path, query;
  } cases[] = {
      {"/a%20b?x=1&y", "/a%20b", "x=1&y"},
      {"/", "/", ""},
      {"/p?", "/p", ""},
      {"*", "*", ""},
      {"http://h:8080/p/q?x=1", "/p/q", "x=1"},
      {"https://[::1]/", "/", ""},
      {"http://h", "/", ""},
      {"http://h?x=1", "/", "x=1"},             // the query of an absolute target without a path
      {"http://h:port/p", "http://h:port/p", ""},  // not a URL: kept whole, and refused for it
  };
  for (auto& c : cases) {
    std::string path, query;
    splitTarget(c.target, path, query);
    EXPECT_EQ(path, c.path) << c.target;
    EXPECT_EQ(query, c.query) << c.target;
  }
}

TEST(Server, ListenErrorsAndAddresses) {
  IoRuntime io(1);
  Server a(io, echoInfo());
  ASSERT_TRUE(a.listen("127.0.0.1:0"));
  Server b(io, echoInfo());
  auto r = b.listen("127.0.0.1:" + std::to_string(a.port()));
  ASSERT_FALSE(r) << "a port in use cannot be bound twice";
  EXPECT_NE(r.error().message().find("listen"), std::string::npos);
  struct {
    const char *addr, *err;
  } refused[] = {
      {"127.0.0.1", "listen 127.0.0.1: missing port in address"},
      {"127.0.0.1:http", "listen 127.0.0.1:http: unknown port"},
      {":65536", "listen :65536: invalid port"},
      {":99999999999", "listen :99999999999: invalid port"},  // not wrapped round to a port
      {"::1:0", "listen ::1:0: too many colons in address"},  // IPv6 hosts stand in brackets
  };
  for (auto& c : refused) {
    auto e = b.listen(c.addr);
    ASSERT_FALSE(e) << c.addr;
    EXPECT_EQ(e.error().message(), c.err);
  }
  Server v6(io, echoInfo());
  if (v6.listen("[::1]:0")) {  // a machine without IPv6 loopback skips this
    EXPECT_NE(v6.port(), 0);
    (void)v6.shutdown(1s);
  }
  Server c(io, echoInfo());
  ASSERT_TRUE(c.listen("localhost:0"));
  EXPECT_NE(c.port(), 0);
  (void)a.shutdown(1s);
  (void)c.shutdown(1s);
}

TEST(Server, ManyClientsAtOnceGetTheirOwnAnswers) {
  // Echoes method, path and body; each client checks every answer against its request.
  TestServer ts([](ResponseWriter& w, Request& r) {
    auto body = r.readAll(1 << 24);
    ASSERT_TRUE(body);
    w.header().set("Content-Type", "application/octet-stream");
    (void)w.write(r.method + " " + r.path + "\n");
    (void)w.write(*body);
  });
  constexpr int kClients = 12, kEach = 60;
  std::atomic<int> good{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c)
    clients.emplace_back([&, c] {
      Client cl;
      std::mt19937 rng{uint32_t(c)};
      for (int i = 0; i < kEach; ++i) {
        Call call;
        call.path = "/c" + std::to_string(c) + "/r" + std::to_string(i);
        size_t size = rng() % 3 == 0 ? rng() % 300000 : rng() % 100;
        if (rng() % 2) {
          call.method = "POST";
          call.body = randomBytes(size, rng());
        }
        auto r = cl.call(ts.base(), call);
        if (r.body == call.method + " " + call.path + "\n" + call.body.value_or("")) ++good;
      }
    });
  for (auto& t : clients) t.join();
  EXPECT_EQ(good.load(), kClients * kEach);
}
