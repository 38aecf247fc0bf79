/*
 * Runs requests through the web app's handler in memory and checks the status, headers and body of
 * each recorded answer. The fixture turns a small table of embedded files into a file set and
 * wraps its handler in the security headers. The cases cover the page that answers client routes,
 * the compressed siblings of assets, caching and revalidation, and a build without a page.
 */
#include <gtest/gtest.h>

#include <array>

#include "base/embed.h"
#include "http/middleware.h"
#include "http/recorder.h"
#include "http/server.h"
#include "webapp/webapp.h"

using namespace brindel;

namespace {

using http::Recorder;

// The .br and .gz bodies are plain markers instead of compressed data, so a body alone shows which
// sibling was served. The page has a gzip sibling but no Brotli one. Keep index.html at position
// 3: a test below compares bodies with kFiles[3].
const std::array<base::EmbeddedFile, 8> kFiles{{
    {"assets/index-AbCd1234.js", "console.log(1)"},
    {"assets/index-AbCd1234.js.br", "BR-BYTES"},
    {"assets/index-AbCd1234.js.gz", "GZ-BYTES"},
    {"index.html", "<html><script type=\"module\" src=\"/assets/index-AbCd1234.js\"></script></html>"},
    {"index.html.gz", "GZ-INDEX"},
    {"launch.js", "window.x=1"},
    {"logo.png", "\x89PNG\r\n\x1a\n...."},
    {"manifest.webmanifest", "{\"name\":\"Brindel\"}"},
}};

// Members are initialised in declaration order, and each one is built from the one before it, so
// they can't be reordered.
struct Fixture : ::testing::Test {
  base::EmbeddedFS efs{kFiles};
  std::shared_ptr<webapp::FileSet> fs = webapp::embeddedFiles(efs);
  http::Handler h = http::securityHeaders(webapp::handler(fs));

  Recorder get(std::string target, std::vector<std::pair<std::string, std::string>> headers = {}) {
    auto r = http::Request::make("GET", std::move(target));
    for (auto& [k, v] : headers) r.headers.set(k, v);
    Recorder w;
    h(w, r);
    return w;
  }
};

// A path that names no file, even one under /assets/, gets the page with 200 and not a 404.
TEST_F(Fixture, ClientRoutesAnswerThePageWithOneTag) {
  auto root = get("/");
  auto route = get("/work/42");
  auto missingAsset = get("/assets/gone-12345678.js");
  auto index = get("/index.html");
  for (auto* w : {&root, &route, &missingAsset, &index}) {
    EXPECT_EQ(w->status, 200);
    EXPECT_EQ(w->get("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(w->get("Cache-Control"), "no-cache");
    EXPECT_EQ(w->body, kFiles[3].data);
  }
  EXPECT_EQ(root.get("ETag"), route.get("ETag"));
  EXPECT_EQ(root.get("ETag").size(), 26u);
  // The tag was received for "/" but revalidates another route, which works because both answer
  // the same page.
  auto again = get("/work/42", {{"If-None-Match", std::string(root.get("ETag"))}});
  EXPECT_EQ(again.status, 304);
  // The gzip sibling of the page, with a tag of its own.
  auto gz = get("/", {{"Accept-Encoding", "gzip"}});
  EXPECT_EQ(gz.body, "GZ-INDEX");
  EXPECT_EQ(gz.get("Content-Encoding"), "gzip");
  EXPECT_NE(gz.get("ETag"), root.get("ETag"));
}

TEST_F(Fixture, AssetsPreferBrotliAndCarryNoTag) {
  struct Case {
    const char* accept;
    const char* body;
    const char* encoding;
  } cases[] = {
      {"gzip, deflate, br", "BR-BYTES", "br"},
      {"br;q=0, gzip", "BR-BYTES", "br"},  // searched as text
      {"gzip", "GZ-BYTES", "gzip"},
      {"identity", "console.log(1)", ""},
  };
  for (auto& c : cases) {
    auto w = get("/assets/index-AbCd1234.js", {{"Accept-Encoding", c.accept}});
    EXPECT_EQ(w.status, 200);
    EXPECT_EQ(w.body, c.body) << c.accept;
    EXPECT_EQ(w.get("Content-Encoding"), c.encoding);
    EXPECT_EQ(w.get("Cache-Control"), "public, max-age=31536000, immutable");
    EXPECT_EQ(w.get("ETag"), "");
    EXPECT_NE(w.get("Content-Type").find("javascript"), std::string_view::npos);
    // The identity case makes no claim about Vary; it is checked only where a compressed sibling
    // was chosen.
    if (*c.encoding) {
      EXPECT_EQ(w.get("Vary"), "Accept-Encoding");
    }
  }
}

TEST_F(Fixture, TopLevelFilesCacheRules) {
  auto m = get("/manifest.webmanifest");
  EXPECT_EQ(m.get("Content-Type"), "application/manifest+json");
  EXPECT_EQ(m.get("Cache-Control"), "public, max-age=86400");
  EXPECT_FALSE(m.get("ETag").empty());
  auto l = get("/launch.js");
  EXPECT_EQ(l.get("Cache-Control"), "no-cache");
  // Both ends of a byte range are inclusive, so 0-3 asks for four bytes: 0x89, P, N and G.
  auto range = get("/logo.png", {{"Range", "bytes=0-3"}});
  EXPECT_EQ(range.status, 206);
  EXPECT_EQ(range.body, "\x89PNG");
}

TEST_F(Fixture, SecurityHeadersOnEveryAnswerAndHSTSOnlyOverTLS) {
  auto w = get("/");
  EXPECT_EQ(w.get("Content-Security-Policy"), http::kContentSecurityPolicy);
  EXPECT_EQ(w.get("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(w.get("Referrer-Policy"), "same-origin");
  EXPECT_EQ(w.get("Strict-Transport-Security"), "");
  // Built by hand because get() offers no way to mark a request as having come over TLS.
  auto r = http::Request::make("GET", "/assets/index-AbCd1234.js");
  r.tls = true;
  Recorder t;
  h(t, r);
  EXPECT_EQ(t.get("Strict-Transport-Security"), "max-age=31536000");
}

// With no index.html there is nothing to answer a client route with, so /anything gives 500, while
// a file that exists is still served.
TEST(WebappMissing, NoBuildAnswers500ButFilesStillServe) {
  static const std::array<base::EmbeddedFile, 1> only{{{"logo.png", "PNG"}}};
  base::EmbeddedFS efs{only};
  auto h = webapp::handler(webapp::embeddedFiles(efs));
  auto r = http::Request::make("GET", "/anything");
  Recorder w;
  h(w, r);
  EXPECT_EQ(w.status, 500);
  EXPECT_EQ(w.body, "web UI missing (npm run build)");
  auto r2 = http::Request::make("GET", "/logo.png");
  Recorder w2;
  h(w2, r2);
  EXPECT_EQ(w2.status, 200);
  EXPECT_EQ(w2.body, "PNG");
}

// The result is the bare file name, without the /assets/ folder that the page's script tag
// carries.
TEST_F(Fixture, EntryScriptName) { EXPECT_EQ(webapp::entryScript(*fs), "index-AbCd1234.js"); }

}  // namespace
