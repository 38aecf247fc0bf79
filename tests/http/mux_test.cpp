/*
 * Checks the route table: which pattern wins for a request, what its wildcards hold, and when the
 * answer is 404, 405 or a redirect. Most tests share one table of overlapping patterns. Some call
 * match directly, which skips the path cleaning that serve does first, and the last one goes
 * through a running server to see the finished answers.
 */
#include <gtest/gtest.h>

#include "base/jsonvalue.h"
#include "base/text.h"
#include "http/mux.h"
#include "testkit.h"

using namespace brindel;
using namespace brindel::http;
using namespace brindel::http::testkit;

namespace {

// A table whose handlers answer their own pattern.
std::unique_ptr<Mux> sampleMux() {
  auto m = std::make_unique<Mux>();
  // The patterns overlap on purpose: fixed text against a wildcard, a rest wildcard against a
  // longer fixed prefix, two wildcard names at the same place, and HEAD beside GET.
  for (const char* p : {
           "GET /api/jobs",
           "POST /api/jobs",
           "GET /api/jobs/{id}",
           "DELETE /api/jobs/{id}",
           "GET /api/jobs/active",
           "POST /api/jobs/{jobID}/retry",
           "GET /api/files/{path...}",
           "GET /api/files/special/{name}",
           "GET /s/{tok}/{id}",
           "GET /s/{tok}/{id}/levels",
           "GET /s/{tok}/{id}/{piece}",
           "PUT /api/any/",
           "/api/open",
           "HEAD /api/head",
           "GET /api/head",
       }) {
    std::string pat = p;
    // The pattern is captured by value because the handler outlives this turn of the loop.
    m->route(pat, [pat](ResponseWriter& w, Request&) { (void)w.write(pat); });
  }
  return m;
}

}  // namespace

TEST(Mux, MostSpecificPatternWinsAndWildcardsAreRead) {
  auto m = sampleMux();
  // The path is split before it is unescaped, so "b%2Fc" is one segment and reads as "b/c".
  // /api/files/special/x/y is too long for special/{name} and falls back to {path...}, which may
  // also be empty. HEAD uses a GET route unless it has its own. A path known only under other
  // methods gives 405. An empty segment doesn't fill a wildcard, so /api/jobs//retry is a 404.
  struct Case {
    std::string method, path;
    std::string pattern;  // empty: no handler
    int status;
    std::string values;   // "name=value;..."
  } cases[] = {
      {"GET", "/api/jobs", "GET /api/jobs", 200, ""},
      {"POST", "/api/jobs", "POST /api/jobs", 200, ""},
      {"GET", "/api/jobs/42", "GET /api/jobs/{id}", 200, "id=42"},
      {"GET", "/api/jobs/active", "GET /api/jobs/active", 200, ""},
      {"DELETE", "/api/jobs/7", "DELETE /api/jobs/{id}", 200, "id=7"},
      {"POST", "/api/jobs/7/retry", "POST /api/jobs/{jobID}/retry", 200, "jobID=7"},
      {"HEAD", "/api/jobs/9", "GET /api/jobs/{id}", 200, "id=9"},
      {"HEAD", "/api/head", "HEAD /api/head", 200, ""},
      {"GET", "/api/files/a/b%2Fc/d", "GET /api/files/{path...}", 200, "path=a/b/c/d"},
      {"GET", "/api/files/special/x", "GET /api/files/special/{name}", 200, "name=x"},
      {"GET", "/api/files/special/x/y", "GET /api/files/{path...}", 200, "path=special/x/y"},
      {"GET", "/api/files/", "GET /api/files/{path...}", 200, "path="},
      {"GET", "/s/t0k/5/levels", "GET /s/{tok}/{id}/levels", 200, "tok=t0k;id=5"},
      {"GET", "/s/t0k/5/17", "GET /s/{tok}/{id}/{piece}", 200, "tok=t0k;id=5;piece=17"},
      {"GET", "/s/t%20k/5", "GET /s/{tok}/{id}", 200, "tok=t k;id=5"},
      {"PUT", "/api/any/deep/er", "PUT /api/any/", 200, ""},
      {"PATCH", "/api/open", "/api/open", 200, ""},
      {"PUT", "/api/jobs", "", 405, ""},
      {"POST", "/api/jobs/7", "", 405, ""},
      {"GET", "/api/jobs/7/retry", "", 405, ""},
      {"GET", "/api/nothing", "", 404, ""},
      {"GET", "/api/jobs/7/8", "", 404, ""},
      {"GET", "/api/jobs//retry", "", 404, ""},
      {"GET", "/", "", 404, ""},
  };
  for (auto& c : cases) {
    auto r = Request::make(c.method, c.path);
    // match stores the wildcard values in r, so they can be read only after this call.
    auto got = m->match(r);
    SCOPED_TRACE(c.method + " " + c.path);
    EXPECT_EQ(got.pattern, c.pattern);
    EXPECT_EQ(got.status, c.status);
    if (!c.values.empty()) {
      for (auto& kv : base::split(c.values, ";")) {
        auto eq = kv.find('=');
        EXPECT_EQ(r.pathValue(kv.substr(0, eq)), kv.substr(eq + 1)) << kv;
      }
    }
  }
}

TEST(Mux, Allow405ListsTheMethodsOfThePath) {
  auto m = sampleMux();
  auto r = Request::make("PUT", "/api/jobs");
  // The methods come in alphabetical order, and HEAD is listed because a GET route answers it.
  EXPECT_EQ(m->match(r).allow, "GET, HEAD, POST");
  r = Request::make("POST", "/api/jobs/1");
  EXPECT_EQ(m->match(r).allow, "DELETE, GET, HEAD");
}

TEST(Mux, RejectsBadOrRepeatedPatterns) {
  Mux m;
  auto h = [](ResponseWriter&, Request&) {};
  EXPECT_TRUE(m.handle("GET /a/{id}", h));
  EXPECT_EQ(m.handle("GET /a/{id}", h).error().kind(), base::ErrorKind::Exists);
  EXPECT_EQ(m.handle("GET /a/{other}", h).error().kind(), base::ErrorKind::Exists)
      << "the same pattern under another wildcard name";
  // In order: no leading slash, a lower-case method, a wildcard without a name, a name used twice,
  // a rest wildcard that isn't last, and a wildcard that fills only part of a segment.
  for (const char* bad : {"GET a", "get /a", "GET /a/{}", "GET /a/{x}/{x}", "GET /a/{rest...}/b", "GET /a/b{c}"})
    EXPECT_FALSE(m.handle(bad, h)) << bad;
}

TEST(Mux, UncleanPathsAreRedirectedBeforeMatching) {
  auto m = sampleMux();
  // Escaped dots count as dots, so the second target climbs two levels to /etc/passwd; it has no
  // route, yet is redirected, because cleaning comes before matching. The query and other escapes
  // such as %20 are kept, and ".." at the root stays at the root.
  struct Case {
    std::string target, location;
  } cases[] = {
      {"/api/files/../jobs", "/api/jobs"},
      {"/api/files/%2e%2e/%2E%2E/etc/passwd", "/etc/passwd"},
      {"/api//jobs?x=1", "/api/jobs?x=1"},
      {"/api/files/./a%20b/", "/api/files/a%20b/"},
      {"/..", "/"},
  };
  for (auto& c : cases) {
    Recorder w;
    auto r = Request::make("GET", c.target);
    m->serve(w, r);
    EXPECT_EQ(w.status, 301) << c.target;
    EXPECT_EQ(w.sent.get("Location"), c.location) << c.target;
  }
  EXPECT_EQ(cleanPath("/a/b/"), "/a/b/");
  EXPECT_EQ(cleanPath(""), "/");
  // The quick test that spares a clean path its copy says what the copy would.
  for (std::string_view p : {"", "/", "//", "/a", "/a/", "/a//", "a/b", "/.", "/..", "/a/.", "/a/..", "/a/./b",
                             "/.a/..b/...", "/a/b/c/", "/s/tok/1", "/%2e%2e/x"})
    EXPECT_EQ(isCleanPath(p), cleanPath(p) == p) << p;
}

TEST(Mux, ServesItsOwn404And405OverHTTP) {
  auto m = sampleMux();
  TestServer ts(m->handler());
  auto r = ts.get("/api/jobs/12");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "GET /api/jobs/{id}");
  r = ts.get("/api/unknown");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "404 page not found\n");
  EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
  Call c;
  c.method = "PUT";
  c.path = "/api/jobs";
  r = ts.call(c);
  EXPECT_EQ(r.status, 405);
  EXPECT_EQ(r.header("allow"), "GET, HEAD, POST");
  c.method = "HEAD";
  c.path = "/api/jobs/3";
  r = ts.call(c);
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(r.body.empty());
  // The GET handler's 18 bytes are counted for the length but not sent.
  EXPECT_EQ(r.header("content-length"), std::to_string(std::string("GET /api/jobs/{id}").size()));
}
