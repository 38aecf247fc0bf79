/*
 * Checks the event hub on its own, then the HTTP event stream built on it. Published events are
 * encoded once they reach a subscriber's queue, and serveEvents carries them to the client until
 * the hub closes, the root context is cancelled or the client leaves. The socket tests watch the
 * hub's subscriber count to learn when a stream has begun or ended, while the last checks call
 * serveEvents directly with a recorder.
 */
#include <gtest/gtest.h>

#include "base/jsonvalue.h"
#include "http/api.h"
#include "http/events.h"
#include "http/middleware.h"
#include "support/eventually.h"
#include "testkit.h"

using namespace brindel;
using namespace brindel::http;
using namespace brindel::http::testkit;
using namespace std::chrono_literals;

TEST(Hub, OffersEncodedEventsWithoutWaiting) {
  Hub hub;
  hub.publish("job", Json{{"id", 1}});  // nobody listens: nothing kept
  auto q = hub.subscribe();
  EXPECT_EQ(q->size(), 0u);
  // The loop publishes n = 0 to 64. The queue holds 64, so n = 64 is the one lost and n = 0 is
  // still the first to be read.
  for (int i = 0; i < 65; ++i) hub.publish("media", Json{{"n", i}});
  EXPECT_EQ(q->size(), 64u) << "a full queue misses the 65th event";
  // The deadline is already reached, so only an event that is queued by now can come back.
  auto first = q->next(std::chrono::steady_clock::now());
  ASSERT_TRUE(first);
  EXPECT_EQ(**first, "{\"type\":\"media\",\"data\":{\"n\":0}}");
  hub.unsubscribe(q);
  hub.publish("x");
  // One of the 64 events was read, and the publish after unsubscribe adds none: 63 stay readable
  // through q.
  EXPECT_EQ(q->size(), 63u);

  auto q2 = hub.subscribe();
  hub.publish("stores");
  auto ev = q2->next(std::chrono::steady_clock::now());
  ASSERT_TRUE(ev);
  EXPECT_EQ(**ev, "{\"type\":\"stores\"}") << "no value, no data member";
  hub.close();
  hub.close();
  EXPECT_TRUE(hub.done().done());
}

namespace {
// Members are destroyed in reverse order, so the server goes before the hub and the root context
// that its handler uses through this.
struct StreamFixture {
  Hub hub;
  std::pair<base::Context, base::CancelFunc> root = base::withCancel(base::background());
  std::unique_ptr<TestServer> ts;
  explicit StreamFixture(base::Duration ping) {
    // Behind the compression layer, as in the server's chain: the stream is never gzipped.
    ts = std::make_unique<TestServer>(compress([this, ping](ResponseWriter& w, Request& r) {
      EventStreamOptions o;
      o.ping = ping;
      serveEvents(hub, root.first, w, r, o);
    }));
  }
};
}  // namespace

TEST(EventStream, OkEventsAndPings) {
  StreamFixture f(200ms);
  RawConn c(f.ts->port());
  ASSERT_TRUE(c.send("GET /api/admin/events HTTP/1.1\r\nHost: x\r\nAccept-Encoding: gzip\r\n\r\n"));
  auto head = c.readUntil("\r\n\r\n");
  EXPECT_NE(head.find("Content-Type: text/event-stream"), std::string::npos) << head;
  EXPECT_NE(head.find("Cache-Control: no-cache"), std::string::npos);
  EXPECT_NE(head.find("X-Accel-Buffering: no"), std::string::npos);
  EXPECT_EQ(head.find("Content-Encoding"), std::string::npos);
  EXPECT_NE(c.readUntil(": ok\n\n").find(": ok\n\n"), std::string::npos);
  // The hub keeps nothing for absent listeners, so an event published before the stream subscribes
  // would be lost.
  brindel::testsupport::eventually([&] { return f.hub.subscribers() != 0; });
  f.hub.publish("job", Json{{"id", 7}, {"state", "done"}});
  auto ev = c.readUntil("\n\n");
  EXPECT_NE(ev.find("data: {\"type\":\"job\",\"data\":{\"id\":7,\"state\":\"done\"}}\n\n"), std::string::npos) << ev;
  auto ping = c.readUntil(": ping\n\n", 2000);
  EXPECT_NE(ping.find(": ping\n\n"), std::string::npos) << ping;
  // Closing the hub ends the stream and its subscription.
  f.hub.close();
  std::string rest;
  EXPECT_NE(c.readUntil("0\r\n\r\n", 2000).find("0\r\n\r\n"), std::string::npos) << "the chunked answer ends";
  brindel::testsupport::eventually([&] { return f.hub.subscribers() == 0; });
  EXPECT_EQ(f.hub.subscribers(), 0u);
}

TEST(EventStream, EndsWithTheRootContextOrTheClient) {
  StreamFixture f(20s);
  RawConn a(f.ts->port());
  ASSERT_TRUE(a.send("GET /e HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_NE(a.readUntil(": ok\n\n").find(": ok"), std::string::npos);
  RawConn b(f.ts->port());
  ASSERT_TRUE(b.send("GET /e HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_NE(b.readUntil(": ok\n\n").find(": ok"), std::string::npos);
  // Both streams must be counted before b closes, or a count of 1 could mean that one had not
  // subscribed yet.
  brindel::testsupport::eventually([&] { return f.hub.subscribers() >= 2; });
  ASSERT_EQ(f.hub.subscribers(), 2u);
  b.close();  // the client goes away
  brindel::testsupport::eventually([&] { return f.hub.subscribers() <= 1; });
  EXPECT_EQ(f.hub.subscribers(), 1u);
  // This calls the cancel function of the context given to serveEvents; client a is still
  // connected, so only that can end its stream.
  f.root.second();  // the server stops
  brindel::testsupport::eventually([&] { return f.hub.subscribers() == 0; });
  EXPECT_EQ(f.hub.subscribers(), 0u);

  // A stream opened after the hub closed says ": ok" and ends.
  f.hub.close();
  Recorder w;
  auto r = Request::make("GET", "/e");
  // The background context is not cancelled, so it is the closed hub that lets this call return.
  serveEvents(f.hub, base::background(), w, r);
  EXPECT_EQ(w.body, ": ok\n\n");
  EXPECT_TRUE(w.deadline.has_value()) << "each write sets a deadline";
}

TEST(EventStream, RefusesAWriterThatCannotFlush) {
  struct NoFlush : Recorder {
    bool flushable() const override { return false; }
  } w;
  Hub hub;
  auto r = Request::make("GET", "/e");
  serveEvents(hub, base::background(), w, r);
  EXPECT_EQ(w.status, 500);
  EXPECT_EQ(w.body, "streaming not supported\n");
}
