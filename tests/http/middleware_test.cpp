/*
 * Checks the wrappers put around handlers: compression, security headers and the request log, and
 * the dispatcher that chooses between the route table and the web client. Compression is tested
 * through a running server, because its effect shows in the headers and chunks on the wire. The
 * other wrappers are called directly with a recorder, which lets a test set the TLS flag or a fake
 * clock by hand.
 */
#include <gtest/gtest.h>

#include <mutex>

#include "base/clock.h"
#include "base/jsonvalue.h"
#include "console/console.h"
#include "http/api.h"
#include "http/files.h"
#include "http/middleware.h"
#include "http/mux.h"
#include "testkit.h"

using namespace brindel;
using namespace brindel::http;
using namespace brindel::http::testkit;
using namespace std::chrono_literals;

namespace {

// A table of answers of every kind the compression layer decides on.
std::unique_ptr<Mux> kindsMux() {
  auto m = std::make_unique<Mux>();
  m->route("GET /api/json", handler([](Request&) -> Result<Json> {
             Json big = Json::array();
             // 2000 similar entries make a body that shrinks well, so the test can ask for less
             // than a quarter of the plain size.
             for (int i = 0; i < 2000; ++i) big.push_back(Json{{"id", i}, {"name", "title number " + std::to_string(i)}});
             return big;
           }));
  m->route("GET /api/withlen", [](ResponseWriter& w, Request&) {
    w.header().set("Content-Type", "application/json");
    w.header().set("Content-Length", "5000");
    (void)w.write(std::string(5000, 'a'));
  });
  // The API wrapper turns an empty Json into the body {"ok":true} and a line break, which the test
  // expects after decompression.
  m->route("GET /api/small", handler([](Request&) -> Result<Json> { return Json(); }));
  m->route("GET /hls/list.m3u8", [](ResponseWriter& w, Request&) {
    w.header().set("Content-Type", "application/vnd.apple.mpegurl");
    w.header().set("Vary", "Origin");
    (void)w.write("#EXTM3U\n#EXT-X-VERSION:7\n");
  });
  m->route("GET /api/html", [](ResponseWriter& w, Request&) {
    w.header().set("Content-Type", "text/html; charset=utf-8");
    (void)w.write("<p>hello</p>");
  });
  m->route("GET /api/stream", [](ResponseWriter& w, Request&) {
    w.header().set("Content-Type", "text/event-stream");
    (void)w.write(": ok\n\n");
  });
  m->route("GET /api/encoded", [](ResponseWriter& w, Request&) {
    w.header().set("Content-Type", "application/json");
    // Only the label matters here: with an encoding already named, the layer must leave the bytes
    // alone, so they needn't be real brotli.
    w.header().set("Content-Encoding", "br");
    (void)w.write("pretend-brotli");
  });
  m->route("GET /api/range", [](ResponseWriter& w, Request& r) {
    static const std::string text(10000, 'j');
    w.header().set("Content-Type", "application/json");
    w.header().set("ETag", "\"v1\"");
    MemoryContent c(text);
    // One route gives both a 206 and a 304, depending on whether the request brings a Range or a
    // matching If-None-Match.
    serveContent(w, r, "x.json", base::SysTime{}, c);
  });
  return m;
}

}  // namespace

TEST(Compress, GzipsJSONAndPlaylistsOnlyWhereAllowed) {
  auto m = kindsMux();
  // m is declared before ts and is therefore destroyed after it, so the routes outlive the server
  // that runs them.
  TestServer ts(compress(m->handler()));
  auto gz = std::vector<std::string>{"Accept-Encoding: gzip, br"};

  // Fetched without Accept-Encoding, this is the reference for both the size and the decompressed
  // text.
  auto plain = ts.get("/api/json");
  auto r = ts.get("/api/json", gz);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("content-encoding"), "gzip");
  // The length, when the server knows it before sending, is the compressed one.
  if (r.has("content-length")) {
    EXPECT_EQ(r.header("content-length"), std::to_string(r.body.size()));
  }
  EXPECT_EQ(r.header("vary"), "Accept-Encoding");
  EXPECT_LT(r.body.size(), plain.body.size() / 4);
  EXPECT_EQ(gunzip(r.body), plain.body);

  // A length the handler declared for the plain bytes must not survive compression.
  r = ts.get("/api/withlen", gz);
  EXPECT_EQ(r.header("content-encoding"), "gzip");
  EXPECT_EQ(gunzip(r.body), std::string(5000, 'a'));

  r = ts.get("/api/small", gz);
  EXPECT_EQ(gunzip(r.body), "{\"ok\":true}\n");

  r = ts.get("/hls/list.m3u8", gz);
  EXPECT_EQ(r.header("content-encoding"), "gzip");
  EXPECT_EQ(r.header("vary"), "Origin, Accept-Encoding") << "earlier Vary values are kept";
  EXPECT_EQ(gunzip(r.body), "#EXTM3U\n#EXT-X-VERSION:7\n");

  // Requests whose answer the layer must pass on unchanged. Neither gzip nor an added Vary value
  // may show, since these answers don't depend on Accept-Encoding.
  struct Plain {
    std::string path;
    std::vector<std::string> headers;
    std::string method = "GET";
  } plains[] = {
      {"/api/json", {}},                                  // no Accept-Encoding
      {"/api/json", {"Accept-Encoding: br"}},             // no gzip
      {"/api/json", gz, "HEAD"},                          // HEAD
      {"/api/html", gz},                                  // type not compressed
      {"/api/stream", gz},                                // event stream
      {"/api/encoded", gz},                               // already encoded
      {"/api/range", {"Accept-Encoding: gzip", "Range: bytes=0-9"}},      // 206
      {"/api/range", {"Accept-Encoding: gzip", "If-None-Match: \"v1\""}}, // 304
  };
  for (auto& p : plains) {
    Call c;
    c.path = p.path;
    c.headers = p.headers;
    c.method = p.method;
    auto got = ts.call(c);
    // The last header is the one that sets a case apart, so it is the one named when a check
    // fails.
    SCOPED_TRACE(p.method + " " + p.path + (p.headers.empty() ? "" : " " + p.headers.back()));
    // The check is for "not gzip" rather than for an empty value because /api/encoded keeps its
    // own "br".
    EXPECT_NE(got.header("content-encoding"), "gzip");
    EXPECT_FALSE(hasToken(got.header("vary"), "Accept-Encoding"));
  }
}

TEST(Compress, FlushReachesTheClientMidStream) {
  // A compressed answer that flushes must deliver what was written before it ends.
  std::mutex mu;
  // The handler captures these locals by reference. They are declared before ts, so they are still
  // there while the server shuts down.
  std::condition_variable cv;
  bool release = false;
  TestServer ts(compress([&](ResponseWriter& w, Request&) {
    w.header().set("Content-Type", "application/json");
    (void)w.write("[\"first\"");
    (void)w.flush();
    std::unique_lock lk(mu);
    // The handler holds the answer open until the test has read the first chunk. The wait of 5 s
    // is longer than the client's 2 s read limit, so a chunk that arrives in time can only come
    // from the flush and not from the end of the answer. The limit also keeps a failed test from
    // hanging.
    cv.wait_for(lk, 5s, [&] { return release; });
    (void)w.write(",\"second\"]");
  }));
  RawConn c(ts.port());
  ASSERT_TRUE(c.send("GET / HTTP/1.1\r\nHost: x\r\nAccept-Encoding: gzip\r\n\r\n"));
  auto head = c.readUntil("\r\n\r\n");
  EXPECT_NE(head.find("Content-Encoding: gzip"), std::string::npos) << head;
  auto firstChunk = c.readUntil("\r\n", 2000);  // a chunk size line arrived before the end
  EXPECT_FALSE(firstChunk.empty());
  {
    // The flag changes under the same mutex as the wait, so the handler can't miss it between its
    // check and its sleep.
    std::lock_guard lk(mu);
    release = true;
    cv.notify_all();
  }
}

TEST(SecurityHeaders, EveryAnswerCarriesThemAndHSTSOnlyOverTLS) {
  // A failing inner handler shows that error answers carry the headers too.
  auto inner = [](ResponseWriter& w, Request&) { writeText(w, 404, "nope"); };
  auto h = securityHeaders(inner);
  for (bool tls : {false, true}) {
    Recorder w;
    auto r = Request::make("GET", "/x");
    r.tls = tls;
    h(w, r);
    EXPECT_EQ(w.sent.get("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(w.sent.get("Referrer-Policy"), "same-origin");
    EXPECT_EQ(w.sent.get("Content-Security-Policy"),
              "default-src 'self'; img-src 'self' data: blob:; media-src 'self' blob: data:; worker-src 'self' blob:; "
              "script-src 'self' 'wasm-unsafe-eval'; style-src 'self' 'unsafe-inline'; connect-src 'self'; font-src "
              "'self' data:; frame-ancestors 'none'; base-uri 'self'; form-action 'self'");
    // A missing field reads as empty text, which is what a request without TLS must give.
    EXPECT_EQ(std::string(w.sent.get("Strict-Transport-Security")), tls ? "max-age=31536000" : "");
  }
}

TEST(RequestLog, LogsFailuresAndSlowAnswersOutsideMediaAndAssets) {
  std::vector<std::string> lines;
  std::mutex mu;
  // The sink collects the messages under a lock, and the test takes the same lock before it reads
  // them.
  console::setSink([&](const console::Record& r) {
    std::lock_guard lk(mu);
    lines.push_back(r.msg);
  });
  base::FakeClock clock;
  auto inner = [&clock](ResponseWriter& w, Request& r) {
    if (r.path == "/api/slow") {
      // Moving the fake clock makes the request last 1.1 s without any waiting. That is enough to
      // count as slow and gives the "(1." looked for in the log line.
      clock.advance(1100ms);
      (void)w.write("ok");
      return;
    }
    if (r.path == "/api/ok") {
      (void)w.write("ok");
      return;
    }
    writeText(w, 404, "404 page not found\n");
  };
  // With logging on, four of the seven requests leave a line: /api/missing, /hls/ and /dl/ because
  // they fail, and /api/slow for its time. /s/ and /assets/ fail as well but are left out, and
  // /api/ok is both quick and successful.
  for (bool on : {false, true}) {
    auto h = logRequests(inner, on, clock);
    const std::string tok(43, 'T');
    // The literals are wrapped in std::string because the entries of a braced list in a for loop
    // must share one type.
    for (const std::string& p : {std::string("/api/missing"), "/s/" + tok + "/1", std::string("/assets/x.js"),
                                 "/hls/" + tok + "/master.m3u8", "/dl/" + tok + "/Film.mkv", std::string("/api/ok"),
                                 std::string("/api/slow")}) {
      if (!on && p == "/api/slow") continue;  // one slow request is enough
      Recorder w;
      auto r = Request::make("GET", p);
      h(w, r);
    }
  }
  // The flush must come before the sink is removed, or waiting lines wouldn't reach it. The sink
  // refers to locals of this test, so it is removed before the first assertion that could return
  // early.
  console::flush();
  console::setSink(nullptr);
  std::lock_guard lk(mu);
  ASSERT_EQ(lines.size(), 4u) << "only the switched-on pass logs, and only four of its requests";
  EXPECT_NE(lines[0].find("GET /api/missing"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("→ 404"), std::string::npos) << lines[0];
  // A failed request under a token shows the token's first 8 characters only.
  EXPECT_NE(lines[1].find("GET /hls/TTTTTTTT/master.m3u8 "), std::string::npos) << lines[1];
  EXPECT_NE(lines[2].find("GET /dl/TTTTTTTT/Film.mkv "), std::string::npos) << lines[2];
  EXPECT_NE(lines[3].find("GET /api/slow"), std::string::npos) << lines[3];
  EXPECT_NE(lines[3].find("→ 200 (1."), std::string::npos) << lines[3];
}

TEST(RequestLog, AddressesShowTokensCut) {
  const std::string tok = "abcdefghIJKLMNOPqrstuvwx";
  // The token stands in the segment after /hls/, /s/ or /dl/ and is cut to its first 8 characters,
  // here "abcdefgh". "short" has only 5 and stays whole. The prefix must match as a full segment,
  // so /hlsx/ is left alone.
  const std::pair<std::string, std::string> cases[] = {
      {"/hls/" + tok + "/master.m3u8", "/hls/abcdefgh/master.m3u8"},
      {"/hls/" + tok + "/v/12.m3u8", "/hls/abcdefgh/v/12.m3u8"},
      {"/s/" + tok + "/7/pack/0", "/s/abcdefgh/7/pack/0"},
      {"/dl/" + tok + "/A%20Film.mkv", "/dl/abcdefgh/A%20Film.mkv"},
      {"/dl/" + tok, "/dl/abcdefgh"},
      {"/hls/short/master.m3u8", "/hls/short/master.m3u8"},
      {"/api/works/" + tok, "/api/works/" + tok},  // no token route
      {"/hlsx/" + tok, "/hlsx/" + tok},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(addressShown(in), want) << in;
}

TEST(Dispatcher, RoutedPrefixesGoToTheTableAndTheRestToTheWebClient) {
  Mux m;
  m.route("GET /api/acq/list", [](ResponseWriter& w, Request&) { (void)w.write("acq"); });
  m.route("GET /api/me", [](ResponseWriter& w, Request&) { (void)w.write("me"); });
  m.route("GET /s/{tok}/{id}", [](ResponseWriter& w, Request&) { (void)w.write("media"); });
  auto web = [](ResponseWriter& w, Request&) { (void)w.write("page"); };
  // An error returned here becomes the answer, while nullopt lets the request go on to the table.
  auto refuse = [](const Request& r) -> std::optional<Error> {
    if (r.rawPath.starts_with("/api/acq/")) return errStatus(404, "The acquisitions are turned off in the settings.");
    return std::nullopt;
  };
  auto h = dispatcher(m, web, refuse);
  // The last case has a route, yet gets the refusal: refuse is asked before the table. Its 404 is
  // a JSON error, unlike the table's plain text one. The prefix needs its slash, so /api and /apix
  // go to the web client, while an unknown path under /api/ is a 404 and not a page.
  struct Case {
    std::string path;
    int status;
    std::string body;
  } cases[] = {
      {"/api/me", 200, "me"},
      {"/s/t/1", 200, "media"},
      {"/api/nothing", 404, "404 page not found\n"},
      {"/dl/x", 404, "404 page not found\n"},
      {"/api", 200, "page"},
      {"/apix", 200, "page"},
      {"/", 200, "page"},
      {"/title/42", 200, "page"},
      {"/api/acq/list", 404, "{\"error\":\"The acquisitions are turned off in the settings.\"}\n"},
  };
  for (auto& c : cases) {
    Recorder w;
    auto r = Request::make("GET", c.path);
    h(w, r);
    EXPECT_EQ(w.status, c.status) << c.path;
    EXPECT_EQ(w.body, c.body) << c.path;
  }
}
