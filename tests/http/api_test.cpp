/*
 * Checks the JSON layer around the HTTP handlers: writing values and errors, reading bodies,
 * parsing path and query values, and the header rule for requests that change state. Most tests
 * call the functions directly, with a made Request and a Recorder that keeps the status, headers
 * and body; one goes through a real server. A refusal from readJSON travels as an error, which
 * asApiError opens up for the tests and handler turns into an answer. The console sink is shared
 * by the whole process, so the test that replaces it has to put it back.
 */
#include <gtest/gtest.h>

#include <mutex>

#include "base/jsonvalue.h"
#include "base/text.h"
#include "console/console.h"
#include "http/api.h"
#include "http/body.h"
#include "http/mux.h"
#include "testkit.h"

using namespace brindel;
using namespace brindel::http;
using namespace brindel::http::testkit;

TEST(API, WriteJSONSetsTypeCacheAndTrailingNewline) {
  Recorder w;
  w.header().set("Cache-Control", "public");
  writeJSON(w, 201, Json{{"name", "<b>&"}, {"n", 1}});
  EXPECT_EQ(w.status, 201);
  EXPECT_EQ(w.sent.get("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(w.sent.get("Cache-Control"), "no-store");
  EXPECT_EQ(w.sent.values("Cache-Control").size(), 1u);
  EXPECT_EQ(w.body, "{\"name\":\"\\u003cb\\u003e\\u0026\",\"n\":1}\n");
}

TEST(API, WriteErrAnswersByKind) {
  std::vector<console::Record> logged;
  std::mutex mu;
  // The sink captures locals of this test by reference, so it must be removed before they go out
  // of scope. The lock covers records delivered from another thread.
  console::setSink([&](const console::Record& r) {
    std::lock_guard lk(mu);
    logged.push_back(r);
  });
  // A wrapped error keeps its kind, so "loading title" still gives 404, and the added context
  // stays out of the answer. The queued error's 12 seconds appear both in the body and in
  // Retry-After. A canceled request gets no answer, which the Recorder shows as status 0. The
  // unexpected IO error gives a general sentence, so the path in its message doesn't reach the
  // client.
  struct Case {
    Error err;
    int status;
    std::string body;
    std::string retryAfter;
  } cases[] = {
      {errStatus(409, "choose a profile"), 409, "{\"error\":\"choose a profile\"}\n", ""},
      {Error::wrap("loading title", errNotFound()), 404, "{\"error\":\"not found\"}\n", ""},
      {errAccessDenied(), 403, "{\"error\":\"access denied\"}\n", ""},
      {Error::wrap("download", errQueued(12)), 429,
       "{\"error\":\"bandwidth saturated: download queued\",\"queued\":true,\"retry_after\":12}\n", "12"},
      {Error(base::ErrorKind::Canceled, "context canceled"), 0, "", ""},
      {Error(base::ErrorKind::IO, "disk on fire: /secret/path"), 500,
       "{\"error\":\"Something went wrong on the server. Its log says what happened.\"}\n", ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.err.message());
    Recorder w;
    writeErr(w, c.err);
    EXPECT_EQ(w.status, c.status);
    EXPECT_EQ(w.body, c.body);
    EXPECT_EQ(std::string(w.sent.get("Retry-After")), c.retryAfter);
    if (c.status) {
      EXPECT_EQ(w.sent.get("Cache-Control"), "no-store");
    }
  }
  // The order matters: flush lets pending records reach the sink, then the sink is removed, and
  // the lock is taken last. Holding mu during the flush could block it, since the sink takes the
  // same lock.
  console::flush();
  console::setSink(nullptr);
  std::lock_guard lk(mu);
  int internal = 0;
  for (auto& r : logged)
    if (r.msg.find("Internal error: disk on fire") != std::string::npos) {
      ++internal;
      EXPECT_EQ(r.level, "error");
    }
  EXPECT_EQ(internal, 1) << "only the unexpected error is logged, once";
}

TEST(API, HandlerAdapterAnswersValueOkOrError) {
  // One recorder for each outcome: a null Json becomes {"ok":true}, any other value is written as
  // it is, and an error becomes its status and message. The request can be shared because none of
  // the three handlers reads it.
  Recorder a, b, c;
  auto req = Request::make("GET", "/x");
  handler([](Request&) -> Result<Json> { return Json(); })(a, req);
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "{\"ok\":true}\n");
  EXPECT_EQ(a.sent.get("Cache-Control"), "no-store");
  handler([](Request&) -> Result<Json> { return Json::array({1, 2}); })(b, req);
  EXPECT_EQ(b.body, "[1,2]\n");
  handler([](Request&) -> Result<Json> { return std::unexpected(errStatus(400, "bad day")); })(c, req);
  EXPECT_EQ(c.status, 400);
  EXPECT_EQ(c.body, "{\"error\":\"bad day\"}\n");
}

TEST(API, ReadJSONLimitsAndReasons) {
  // Reading stops after the first complete value, so text behind it does no harm. An empty body, a
  // truncated one and a bare word are each refused with 400 and a reason after the fixed prefix.
  struct Case {
    std::string body;
    bool ok;
  } cases[] = {
      {"{\"a\":1} trailing text is never read", true},
      {"  [1,2,3]", true},
      {"", false},
      {"{\"a\":", false},
      {"nope", false},
  };
  for (auto& c : cases) {
    auto r = Request::make("POST", "/x", c.body);
    auto j = readJSON(r);
    EXPECT_EQ(bool(j), c.ok) << c.body;
    if (!j) {
      auto a = asApiError(j.error());
      ASSERT_TRUE(a);
      EXPECT_EQ(a->status, 400);
      EXPECT_TRUE(a->msg.starts_with("invalid request: ")) << a->msg;
      EXPECT_GT(a->msg.size(), std::string("invalid request: ").size());
    }
  }
  // Into a typed target: a wrong type is a 400 too.
  auto r = Request::make("POST", "/x", "{\"n\":\"text\"}");
  std::map<std::string, int> target;
  auto res = readJSON(r, target);
  ASSERT_FALSE(res);
  EXPECT_EQ(asApiError(res.error())->status, 400);
}

namespace {
struct Strict {
  int n = 0;
};
// Throws in two ways the typed cases rely on: at fails when the member is missing or the value is
// no object, and get_to fails when the member is not a number.
void from_json(const Json& j, Strict& s) { j.at("n").get_to(s.n); }
struct Picky {};
// Throws an exception that isn't the JSON library's own, to show that a type's own wording reaches
// the client behind the usual prefix.
void from_json(const Json&, Picky&) { throw std::runtime_error("the colour must be one of red or blue"); }

// Gives an empty string when the body was accepted, so a body that should have been refused fails
// the text checks. The two overloads match the two forms of readJSON.
std::string refusalOf(const Result<void>& r) { return r ? std::string() : asApiError(r.error())->msg; }
std::string refusalOf(const Result<Json>& r) { return r ? std::string() : asApiError(r.error())->msg; }
}  // namespace

// Refusals say what was wrong in plain words and never repeat more than a short piece
// of what the client sent, however large the body.
TEST(API, ReadJSONRefusalsAreShortAndPlain) {
  std::string mib(1 << 20, 'a');
  std::string e100;
  // Each é takes two bytes, so the case that uses this twice has 400 bytes of them before the bad
  // character. An excerpt cut at a byte count could split one, which the UTF-8 check below would
  // catch.
  for (int i = 0; i < 100; ++i) e100 += "\xc3\xa9";  // é
  std::string huge;
  while (huge.size() < (5u << 20)) huge += "12345678,";
  // The last two bodies are valid JSON but exceed the limit of 4 MiB. Cut there, they look like
  // text that ends early, so the cases insist that the reason given is the size.
  struct Case {
    std::string name, body, says;
  } cases[] = {
      {"empty", "", "the body is empty"},
      {"blank", "  \n ", "the body is empty"},
      {"ends early", "{\"a\":[1,2", "ends before its value is complete"},
      {"bad word", "{\"a\": nope}", "near \"{\"a\": nope}\""},
      {"control character in a long string", "[\"" + mib + "\n\"]", "must be escaped"},
      {"cut inside a multi-byte text", "[\"" + e100 + e100 + "\x01\"]", "must be escaped"},
      {"number too large", "[1e999999]", "a number is too large"},
      {"a string over the limit", "\"" + std::string(5 << 20, 'x') + "\"", "larger than 4 MiB"},
      {"an array over the limit", "[" + huge + "0]", "larger than 4 MiB"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Request::make("POST", "/x", c.body);
    std::string msg = refusalOf(readJSON(r));
    EXPECT_TRUE(msg.starts_with("invalid request: ")) << msg.substr(0, 300);
    EXPECT_NE(msg.find(c.says), std::string::npos) << msg.substr(0, 300);
    // This bound holds even for the bodies of a mebibyte and more, so a message can quote a short
    // excerpt at most.
    EXPECT_LE(msg.size(), 300u);
    EXPECT_TRUE(base::isValidUTF8(msg)) << msg;
    // The library starts its own messages with this tag; finding it would mean that raw exception
    // text had reached the client.
    EXPECT_EQ(msg.find("json.exception"), std::string::npos) << msg;
  }

  // Into a typed target: the type's complaint, in words.
  struct Typed {
    std::string body, want;
  } typed[] = {
      {"{\"n\":\"text\"}", "invalid request: a value has the wrong type: a number was expected, not a string"},
      {"{\"m\":1}", "invalid request: the member \"n\" is missing"},
      {"[1]", "invalid request: the body does not have the expected shape"},
  };
  for (auto& c : typed) {
    auto r = Request::make("POST", "/x", c.body);
    Strict target;
    EXPECT_EQ(refusalOf(readJSON(r, target)), c.want) << c.body;
  }
  auto r = Request::make("POST", "/x", "{}");
  Picky p;
  EXPECT_EQ(refusalOf(readJSON(r, p)), "invalid request: the colour must be one of red or blue");
}

TEST(API, OversizedJSONBodyOverHTTPIs400AndTheAnswerArrives) {
  Mux m;
  m.route("POST /api/thing", handler([](Request& r) -> Result<Json> {
            auto j = readJSON(r);
            if (!j) return std::unexpected(j.error());
            return Json{{"size", j->size()}};
          }));
  TestServer ts(m.handler());
  // A 5 MiB JSON text: valid, but cut at 4 MiB.
  std::string big = "[\"" + std::string(5 << 20, 'x') + "\"]";
  Call c;
  c.method = "POST";
  c.path = "/api/thing";
  c.body = big;
  c.headers = {"Content-Type: application/json"};
  // The handler refuses the body after reading no more than its limit, yet the client must still
  // receive the whole 400 answer, not a broken connection.
  auto r = ts.call(c);
  EXPECT_EQ(r.status, 400) << r.error;
  EXPECT_TRUE(r.body.starts_with("{\"error\":\"invalid request: ")) << r.body.substr(0, 200);
  EXPECT_LT(r.body.size(), 400u) << "the answer repeats the body: " << r.body.substr(0, 200);
  // The same route then accepts a small body, so the refusal came from the size and not from the
  // route or the headers.
  c.body = "[1,2,3]";
  r = ts.call(c);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"size\":3}\n");
}

TEST(API, PathIDQueryIntAndEveryAsked) {
  // Text that isn't wholly a number gives 0, even with leading digits as in 12x. A number too
  // large for 64 bits is held at the nearest limit instead.
  struct Case {
    std::string value;
    int64_t id;
  } ids[] = {{"42", 42},
             {"-7", -7},
             {"abc", 0},
             {"", 0},
             {"12x", 0},
             {"99999999999999999999", INT64_MAX},
             {"-99999999999999999999", INT64_MIN}};
  for (auto& c : ids) {
    auto r = Request::make("GET", "/x");
    r.setPathValue("id", c.value);
    EXPECT_EQ(pathID(r, "id"), c.id) << c.value;
  }
  auto r = Request::make("GET", "/x");
  EXPECT_EQ(pathID(r, "missing"), 0);

  // Unlike pathID, queryInt returns the fallback, here 9, when a number overflows. The first of
  // repeated values wins. In a query a bare + decodes to a space, so n=+2 is refused, while %2B2
  // decodes to +2 and gives 2.
  struct QCase {
    std::string query;
    int64_t want;
  } qs[] = {{"n=5", 5},     {"n=-3", -3}, {"n=", 9}, {"n=x", 9}, {"m=1", 9},
            {"n=4&n=8", 4}, {"n=%2B2", 2}, {"n=+2", 9},  {"n=99999999999999999999", 9}};
  for (auto& q : qs) {
    auto rq = Request::make("GET", "/x?" + q.query);
    EXPECT_EQ(queryInt(rq, "n", 9), q.want) << q.query;
  }
  // An empty ids counts the same as none at all.
  EXPECT_FALSE(everyAsked(Request::make("GET", "/x?ids=")));
  EXPECT_TRUE(everyAsked(Request::make("GET", "/x?ids=1,2")));
  EXPECT_FALSE(everyAsked(Request::make("GET", "/x")));
}

TEST(API, CSRFRule) {
  // The three reading methods pass without any header. The others need a non-empty X-Brindel,
  // whatever its value, or an Authorization that starts with "Bearer " in exactly that case. A
  // plain cross-site form can set neither header. Header names match in any case, as x-brindel
  // shows.
  struct Case {
    std::string method;
    std::vector<std::pair<std::string, std::string>> headers;
    bool ok;
  } cases[] = {
      {"GET", {}, true},
      {"HEAD", {}, true},
      {"OPTIONS", {}, true},
      {"POST", {}, false},
      {"DELETE", {}, false},
      {"POST", {{"X-Brindel", "1"}}, true},
      {"PUT", {{"x-brindel", "anything"}}, true},
      {"POST", {{"X-Brindel", ""}}, false},
      {"POST", {{"Authorization", "Bearer abc"}}, true},
      {"POST", {{"Authorization", "bearer abc"}}, false},
      {"POST", {{"Authorization", "Basic abc"}}, false},
  };
  for (auto& c : cases) {
    auto r = Request::make(c.method, "/api/x");
    for (auto& [k, v] : c.headers) r.headers.add(k, v);
    EXPECT_EQ(csrfOK(r), c.ok) << c.method << " " << (c.headers.empty() ? "" : c.headers[0].first);
    Recorder w;
    // The guard must agree with csrfOK: on refusal it answers 403 itself and the wrapped handler
    // doesn't run.
    bool ran = false;
    csrfGuard([&](ResponseWriter&, Request&) { ran = true; })(w, r);
    EXPECT_EQ(ran, c.ok);
    if (!c.ok) {
      EXPECT_EQ(w.status, 403);
      EXPECT_EQ(w.body, "{\"error\":\"missing X-Brindel header\"}\n");
    }
  }
}
