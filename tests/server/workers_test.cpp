// Remote encode workers against the real server on 127.0.0.1 with a fake clock: registration and
// the administration routes, the worker protocol spoken by the test worker (hello, plain and
// long-polling claims, signed source reads, progress, bounded uploads, done and fail), chunks of
// silent or removed workers back in the queue, the workers page and the distribution settings.
// The records below are written with designated initializers that leave the rest at its default.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <unistd.h>

#include <fstream>
#include <future>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "base/base64.h"
#include "base/clock.h"
#include "base/digest.h"
#include "base/jsonvalue.h"
#include "console/console.h"
#include "db/settings.h"
#include "http/testkit.h"
#include "norm/caps.h"
#include "server/assembly/server.h"
#include "server/accounts/passwords.h"
#include "server/core/app.h"
#include "server/core/banner.h"
#include "server/jobs/chunks.h"
#include "server/jobs/claims.h"
#include "server/jobs/model.h"
#include "server/jobs/workers.h"
#include "server/library/sources.h"
#include "server/e2e.h"
#include "server/logcapture.h"
#include "server/workerclient.h"
#include "support/eventually.h"
#include "wproto/messages.h"

namespace brindel::testing {
namespace {

// Plays both sides of the worker protocol over HTTP and compares each answer with the chunk row,
// the worker row, the log lines and the files it should have left. A case usually registers a
// worker, sends a hello with capabilities built here, inserts chunk rows by SQL, lets the worker
// claim one and then reports on it. The fixture's media, job and clock are shared by the whole
// case, and time stands still until the case advances the clock, so times can be compared exactly.
// Long polls run in a second thread and must be seen waiting before the clock moves.
norm::Capabilities capsWith(std::initializer_list<const char*> eight) {
  norm::Capabilities c;
  c.ffmpeg = "5.1.6";
  c.os = "linux";
  c.arch = "amd64";
  c.cpus = 8;
  for (auto e : eight) c.encoders[e] = true;
  return c;
}

using brindel::testsupport::eventually;

// SetUp leaves one source file, one media row and one running job; chunk() hangs its rows on them.
// Nothing is queued at the start, so a claim made before chunk() finds no work.
class Workers : public ServerE2E {
 protected:
  // Starts on a whole second and moves only by advance(), which is why stored times can be checked
  // with equality instead of a tolerance.
  base::FakeClock clock{base::fromUnixSeconds(1800000000)};
  std::optional<libtest::LogCapture> log;  // after New, which sets the console up
  // Written twice for each chunk, into the signature column and into the task kept as its spec, so
  // both agree.
  wproto::Signature x264;
  int64_t media = 0, job = 0;
  std::string sourceFile;
  std::string sourceBytes;

  // Swaps the clock in before the server starts, so that long polls and the chunk loop set their
  // timers on the fake clock. Set later, a timer could already be running on real time, where
  // advance() does not reach it.
  void beforeStart() override { app_->clock = &clock; }

  void SetUp() override {
    // Has to come first: everything below writes through app_->db or under dir_.
    ServerE2E::SetUp();
    log.emplace();
    // Names the same encoder that greeted() announces, so a worker greeted that way can take the
    // fixture's chunks.
    x264.encoders = {{"h264/8", "libx264"}};
    // A source file of known bytes, found by its fingerprint, and the job its chunks belong to.
    fs::create_directories(dir_ / "films");
    sourceFile = (dir_ / "films" / "film.mkv").string();
    // The four leading bytes have to stay in front: the source test expects a content type guessed
    // from the start of the file. The test also compares ranges with this string, so the file must
    // hold exactly these bytes.
    sourceBytes = "\x1a\x45\xdf\xa3" + http::testkit::randomBytes(100000, 7);
    std::ofstream(sourceFile, std::ios::binary) << sourceBytes;
    // Turned off, so that the scanner leaves the folder alone; the path is still found.
    int64_t src = exec("INSERT INTO sources (path, mode, enabled, created_at) VALUES (?, 'watch', 0, 0)",
                       (dir_ / "films").string());
    // The fingerprint 'fp1' ties three rows together: the file with its size, the path where it
    // lies, and the media below. A source link starts from a media id and reaches the file on disk
    // through it.
    exec("INSERT INTO source_files (fp, size, first_seen) VALUES ('fp1', ?, 0)", int64_t(sourceBytes.size()));
    exec("INSERT INTO source_paths (source_id, path, fp, size, mtime, seen_at) VALUES (?, ?, 'fp1', ?, 0, 0)", src,
         sourceFile, int64_t(sourceBytes.size()));
    media = exec("INSERT INTO media (fp, duration, created_at, updated_at) VALUES ('fp1', 250, 0, 0)");
    // The values come back on the workers page, whose test expects ref to be the media id, arg "0"
    // and created_at 0 for the job of a running chunk.
    job = exec("INSERT INTO jobs (kind, ref, arg, state, created_at) VALUES ('workertest', ?, '0', 'running', 0)", media);
  }

  // Gives the id of the inserted row, which callers use as a foreign key; updates ignore it. A
  // failing statement is recorded as a test failure and gives 0, and the case goes on. r.error()
  // is read only when the check fails, since the streamed message is not evaluated otherwise.
  template <class... A>
  int64_t exec(const std::string& sql, const A&... args) {
    auto r = app_->db->exec(sql, args...);
    EXPECT_TRUE(r) << sql << ": " << r.error().message();
    return r ? r->lastInsertId : 0;
  }
  // Reads one column of one row. The type defaults to int64_t, so text and real columns need it
  // spelled out, as in value<std::string>(...). A failing query records a failure and returns the
  // type's empty value.
  template <class T = int64_t, class... A>
  T value(const std::string& sql, const A&... args) {
    T v{};
    auto r = app_->db->queryRow(sql, args...).scan(v);
    EXPECT_TRUE(r) << sql << ": " << r.error().message();
    return v;
  }
  // Seconds since the epoch as the server's job code sees them. They follow the fake clock: after
  // advance(5s) the result is 5 higher.
  int64_t now() { return server::jobNow(*app_); }

  // Sends both the administrator's user and the X-Brindel header, because a request that changes
  // something is refused with 403 when the header is missing.
  http::testkit::Reply admin(const std::string& method, const std::string& path, std::optional<std::string> body = {}) {
    return call(mk(method, path, {"X-Test-User: admin", "X-Brindel: 1"}, std::move(body)));
  }
  struct Registered {
    int64_t id = 0;
    std::string token;
    base::Json answer;
  };
  // Goes through the route rather than inserting a row, because the plain token exists only in
  // this answer; the table holds its hash. The whole answer is kept for the checks of the start
  // command.
  Registered add(const std::string& name) {
    auto r = admin("POST", "/api/admin/workers", base::dumpJSON(base::Json{{"name", name}}));
    EXPECT_EQ(r.status, 200) << r.body;
    Registered w;
    w.answer = base::Json::parse(r.body);
    w.id = w.answer["id"].get<int64_t>();
    w.token = w.answer["token"].get<std::string>();
    return w;
  }
  // Makes a new client at each call. Cases that poll in a second thread call it there, since a
  // TestWorker must not be shared between threads.
  TestWorker worker(const std::string& token) { return TestWorker(base_, token); }
  // A worker registered and greeted with libx264.
  std::pair<Registered, TestWorker> greeted(const std::string& name, int64_t slots = 1) {
    // Only the reported slot count is set by the hello; the administrator's own count stays unset,
    // so `slots` here is the number in force until a case edits it.
    auto w = add(name);
    TestWorker t = worker(w.token);
    auto r = t.hello({.name = name + "-host", .version = "1.0", .slots = slots, .caps = capsWith({"libx264"})});
    EXPECT_EQ(r.status, 200) << r.body;
    return {w, std::move(t)};
  }

  // The defaults describe a queued chunk that nobody has held. For one already in a worker's
  // hands, set state and worker together.
  struct ChunkSpec {
    int64_t idx = 0;
    std::string state = "queued";
    // The worker's id written as text, as the column stores it; left unset it becomes NULL.
    std::optional<std::string> worker;
    double progress = 0;
    int64_t attempts = 0;
    int64_t maxKbps = 8;  // the upload budget: 2 × 1 s × 8 kb/s + 64 MiB
  };
  fs::path chunkDir(int64_t idx) { return dir_ / "work" / fmt::format("chunk-{:04d}", idx); }
  // Inserts the row directly, with the folder an upload needs and a one-second range: index 2
  // covers 2 to 3. Heartbeat and moved_at are set to now, so a chunk inserted as running is not
  // stale from the start. Nothing wakes a waiting poll here; a case that needs that fires
  // chunkWake itself.
  int64_t chunk(const ChunkSpec& c) {
    wproto::Task t;
    t.jobID = job;
    t.mediaID = media;
    t.index = c.idx;
    // A fixed number, whatever the case inserts. The workers page does not take its piece count
    // from here: with two rows inserted its test expects 2 pieces.
    t.count = 4;
    t.title = "Film";
    t.range = {double(c.idx), double(c.idx + 1)};
    t.rungs = {{.height = 180, .codec = "h264", .crf = 23, .maxKbps = int(c.maxKbps)}};
    t.mode = "quality";
    t.signature = x264;
    fs::create_directories(chunkDir(c.idx));
    return exec("INSERT INTO chunks (job_id, media_id, pass, idx, start, \"end\", state, worker, signature, spec, dir, "
                "attempts, progress, heartbeat, moved_at, created_at) VALUES (?, ?, 0, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 0)",
                job, media, c.idx, t.range.start, t.range.end, c.state, c.worker, wproto::marshal(x264), wproto::marshal(t),
                chunkDir(c.idx).string(), c.attempts, c.progress, now(), now());
  }
  struct ChunkRow {
    std::string state;
    std::optional<std::string> worker, error;
    int64_t attempts = 0;
    double progress = 0;
    std::optional<int64_t> heartbeat, moved;
  };
  // Reads the row afresh, so call it again after each request. Worker and error are optional
  // because both may be NULL: a chunk put back in the queue has no worker.
  ChunkRow row(int64_t id) {
    ChunkRow r;
    auto s = app_->db->queryRow("SELECT state, worker, error, attempts, progress, heartbeat, moved_at FROM chunks WHERE id = ?", id)
                 .scan(r.state, r.worker, r.error, r.attempts, r.progress, r.heartbeat, r.moved);
    EXPECT_TRUE(s) << s.error().message();
    return r;
  }
  // The worker's claim of the first queued chunk; the task.
  wproto::Task claimed(TestWorker& t) {
    // A plain claim answers with the bare task, while a long poll wraps it in a Claim record,
    // hence the different decoding. If there is no task the failure is recorded and an empty one
    // returned, whose chunk id then fails the caller's own comparison.
    auto r = t.claim();
    EXPECT_EQ(r.status, 200) << r.body;
    auto task = wproto::unmarshal<wproto::Task>(r.body);
    EXPECT_TRUE(task) << r.body;
    return task ? *task : wproto::Task{};
  }
  // Searches the plain form of each captured line, so that console styling in the middle of a
  // phrase cannot hide a match. Callers check the size of the result to prove that a line was
  // written exactly once.
  std::vector<std::string> logged(std::string_view part) {
    std::vector<std::string> out;
    for (auto& l : log->with(""))
      if (console::plain(l).find(part) != std::string::npos) out.push_back(console::plain(l));
    return out;
  }
  // Blocks until the fake clock holds `more` timers beyond `base` (a long poll waiting adds two).
  void waitForTimers(size_t base, size_t more) {
    // The caller has to count the timers before starting the poll, otherwise the poll's own timers
    // may already be in `base`. The result is dropped because the assertion below shows the number
    // reached; that assertion leaves only this helper, not the case that called it.
    brindel::testsupport::eventually([&] { return clock.pendingTimers() >= base + more; });
    ASSERT_GE(clock.pendingTimers(), base + more);
  }
  // A source token signed as the server signs them, for any expiry.
  std::string tokenUntil(int64_t worker, int64_t chunk, int64_t expiry) {
    std::string payload = fmt::format("{}.{}.{}", worker, chunk, expiry);
    // The word "source." goes into the signature but not into the token, so a signature over the
    // same numbers made for another use would not match.
    auto sum = base::hmacSHA256(app_->secret, "source." + payload);
    // Takes 18 of the digest's 32 bytes, which make exactly 24 base64 characters with no padding.
    return payload + "." + base::base64Raw(std::string_view(reinterpret_cast<const char*>(sum.data()), 18), true);
  }
  // A sparse file that takes the chunk folder's 64 MiB, leaving its 2000 bytes of budget.
  void fillBudget(int64_t idx) {
    { std::ofstream(chunkDir(idx) / "big.bin"); }
    fs::resize_file(chunkDir(idx) / "big.bin", 64 << 20);
  }
  // Looks through the folders of all chunks for unfinished uploads. Cases that refuse or cut an
  // upload expect the list to be empty afterwards.
  std::vector<std::string> partFiles() {
    std::vector<std::string> out;
    for (auto& e : fs::recursive_directory_iterator(dir_ / "work"))
      if (e.path().extension() == ".part") out.push_back(e.path().string());
    return out;
  }
};

// ---- Registration and administration --------------------------------------------------------------

TEST_F(Workers, RegistrationShowsTheTokenOnceAndStoresOnlyItsHash) {
  auto w = add(" A ");
  EXPECT_EQ(w.token.size(), 32u);
  EXPECT_EQ(w.answer["command"], "./brindel-worker -server " + base_ + " -token " + w.token);
  EXPECT_EQ(value<std::string>("SELECT name FROM workers WHERE id = ?", w.id), " A ") << "stored as sent";
  EXPECT_EQ(value<std::string>("SELECT token FROM workers WHERE id = ?", w.id), server::tokenHash(w.token));
  EXPECT_EQ(value<std::string>("SELECT state FROM workers WHERE id = ?", w.id), "idle");
  // Blanks, a missing field and null all count as no name. The row count below then shows that
  // none of the three left a worker behind.
  for (const char* nameless : {R"({"name":"   "})", "{}", R"({"name":null})"}) {
    auto r = admin("POST", "/api/admin/workers", nameless);
    EXPECT_EQ(r.status, 400) << nameless;
    EXPECT_EQ(r.body, "{\"error\":\"the name cannot be empty\"}\n") << nameless;
  }
  EXPECT_EQ(value<int64_t>("SELECT COUNT(*) FROM workers"), 1);
  // The token authenticates the worker; the list never shows it again.
  auto t = worker(w.token);
  EXPECT_EQ(t.hello({.name = "attic"}).status, 200);
  // One character too many is enough to be refused, since the hash of the whole token has to
  // match.
  EXPECT_EQ(worker(w.token + "x").hello({}).status, 401);
  auto list = admin("GET", "/api/admin/workers");
  EXPECT_EQ(list.body.find(w.token), std::string::npos);
  // The log must not hold the token either. This runs after the hellos, so lines about registering
  // and about greeting are both covered.
  for (auto& l : log->with("")) EXPECT_EQ(l.find(w.token), std::string::npos) << l;

  // With a public address configured, the start command uses it instead of the address the server
  // was reached at, and its trailing slash is dropped.
  ASSERT_TRUE(db::setSetting(*app_->db, "network", base::Json{{"public_url", "https://films.example.org/"}}));
  EXPECT_TRUE(add("b").answer["command"].get<std::string>().starts_with(
      "./brindel-worker -server https://films.example.org -token "));
}

// The rows run in order on a single worker, and the last two columns are what the table must hold
// after each, so a row depends on those before it. A refused name or slot count leaves its own
// column unchanged. In the row with "B" and 40 the name is stored although the slots are refused,
// which is why "B" stands in the rows that follow.
TEST_F(Workers, EditingRenamesTrimmedAndChecksTheSlots) {
  auto w = add("attic");
  const std::string path = "/api/admin/workers/" + std::to_string(w.id);
  struct Case {
    const char* body;
    int status;
    const char* answer;
    const char* name;
    std::optional<int64_t> slots;
  } cases[] = {
      {R"({"name":" A "})", 200, R"({"ok":true})", "A", std::nullopt},
      {R"({"name":"  "})", 400, R"({"error":"the name cannot be empty"})", "A", std::nullopt},
      {R"({"slots":0})", 400, R"({"error":"between 1 and 16 encodes at once"})", "A", std::nullopt},
      {R"({"slots":17})", 400, R"({"error":"between 1 and 16 encodes at once"})", "A", std::nullopt},
      {R"({"slots":-1})", 400, R"({"error":"between 1 and 16 encodes at once"})", "A", std::nullopt},
      {R"({"slots":16})", 200, R"({"ok":true})", "A", 16},
      {R"({"slots":1})", 200, R"({"ok":true})", "A", 1},
      {R"({"name":"B","slots":40})", 400, R"({"error":"between 1 and 16 encodes at once"})", "B", 1},
      {R"({})", 200, R"({"ok":true})", "B", 1},
      {R"({"slots":"x"})", 400, R"({"error":"invalid request: slots must be a number"})", "B", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = admin("PUT", path, c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, std::string(c.answer) + "\n");
    EXPECT_EQ(value<std::string>("SELECT name FROM workers WHERE id = ?", w.id), c.name);
    // Optional because the column is NULL until an administrator sets a number; the first five
    // rows check that it stays so.
    std::optional<int64_t> slots;
    ASSERT_TRUE(app_->db->queryRow("SELECT slots FROM workers WHERE id = ?", w.id).scan(slots));
    EXPECT_EQ(slots, c.slots);
  }
  EXPECT_EQ(admin("PUT", "/api/admin/workers/999", R"({"name":"x"})").body, "{\"error\":\"not found\"}\n");
  // The body is decoded before the worker is looked up, so text that is not JSON gives 400 even
  // for an id that does not exist.
  EXPECT_EQ(admin("PUT", "/api/admin/workers/999", "not json").status, 400);
}

// The administrator's number wins over the reported one, and whichever applies is raised to at
// least 1. So 2 against a reported 3 gives 2, NULL against 3 gives 3, and 0 against 3 gives 1,
// because a stored 0 is a number and not "unset".
TEST_F(Workers, TheSlotsInForceCountAStoredNumberBelowOneAsOne) {
  auto w = add("attic");
  struct Case {
    std::optional<int64_t> slots, reported;
    int64_t want;
  } cases[] = {
      {std::nullopt, std::nullopt, 1}, {std::nullopt, 3, 3}, {2, 3, 2},          {0, 3, 1},
      {-2, 3, 1},                      {std::nullopt, 0, 1}, {std::nullopt, -1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("slots {} reported {}", c.slots ? std::to_string(*c.slots) : "null",
                             c.reported ? std::to_string(*c.reported) : "null"));
    // Written by SQL because the editing route refuses numbers below 1, so such rows cannot be
    // made through it.
    exec("UPDATE workers SET slots = ?, reported_slots = ? WHERE id = ?", c.slots, c.reported, w.id);
    EXPECT_EQ(server::workerSlots(*app_, w.id), c.want);
  }
  EXPECT_EQ(server::workerSlots(*app_, 999), 1) << "an unknown worker";
}

// Sends every administration route as each kind of caller, then the worker routes with missing or
// wrong tokens. The administrator comes last because those requests really take effect, deletion
// included; drain stands before resume in the list, so the worker can claim again in the checks
// that follow.
TEST_F(Workers, EveryRouteRefusesWhoMayNotUseIt) {
  auto w = add("attic");
  const std::string id = std::to_string(w.id);
  const std::string gone = std::to_string(add("gone").id);  // deleted by the administrator, last
  struct Route {
    const char* method;
    std::string path;
    const char* body;
  } routes[] = {
      {"GET", "/api/admin/workers", nullptr},
      {"POST", "/api/admin/workers", R"({"name":"x"})"},
      {"PUT", "/api/admin/workers/" + id, R"({"slots":2})"},
      {"POST", "/api/admin/workers/" + id + "/drain", nullptr},
      {"POST", "/api/admin/workers/" + id + "/resume", nullptr},
      {"PUT", "/api/admin/distribution", R"({"enabled":true})"},
      {"DELETE", "/api/admin/workers/" + gone, nullptr},
  };
  // A worker's token opens no administration route. An administrator without X-Brindel may still
  // read, so that row has 200 for GET and 403 for the rest.
  struct Who {
    const char* label;
    std::vector<std::string> headers;
    int status;  // for a route that changes something; GET passes the cross-site rule
    int getStatus;
  } whos[] = {
      {"nobody", {"X-Brindel: 1"}, 401, 401},
      {"a viewer", {"X-Test-User: viewer", "X-Brindel: 1"}, 403, 403},
      {"an administrator without X-Brindel", {"X-Test-User: admin"}, 403, 200},
      {"a worker's token", {"Authorization: Bearer " + w.token}, 401, 401},
      {"an administrator", {"X-Test-User: admin", "X-Brindel: 1"}, 200, 200},
  };
  for (const auto& who : whos)
    for (const auto& r : routes) {
      SCOPED_TRACE(std::string(who.label) + ": " + r.method + " " + r.path);
      auto got = call(mk(r.method, r.path, who.headers, r.body ? std::optional<std::string>(r.body) : std::nullopt));
      EXPECT_EQ(got.status, std::string(r.method) == "GET" ? who.getStatus : who.status) << got.body;
    }

  // The worker routes go by the bearer token alone: no X-Brindel needed, no token refused.
  auto plain = call(mk("POST", "/api/worker/claim", {"Authorization: Bearer " + w.token}, std::string()));
  // 204 means the token was accepted and no chunk was waiting; a token that is not known gives
  // 401.
  EXPECT_EQ(plain.status, 204);
  plain = call(mk("POST", "/api/worker/claim", {"Authorization: " + w.token}, std::string()));
  EXPECT_EQ(plain.status, 204) << "a header without the word is the token itself";
  // An administrator's session does not stand in for a token. An empty token is refused, and so is
  // one after two spaces, because the second space counts as part of it.
  struct Refused {
    const char* method;
    std::string path;
    std::vector<std::string> headers;
  } refused[] = {
      {"POST", "/api/worker/hello", {"X-Brindel: 1"}},
      {"POST", "/api/worker/claim", {"X-Test-User: admin", "X-Brindel: 1"}},
      {"POST", "/api/worker/claim", {"Authorization: Bearer "}},
      {"POST", "/api/worker/claim", {"Authorization: Bearer  " + w.token}},
      {"POST", "/api/worker/chunk/1/progress", {"Authorization: Bearer nope"}},
      {"PUT", "/api/worker/chunk/1/file?name=a", {}},
      {"POST", "/api/worker/chunk/1/done", {}},
      {"POST", "/api/worker/chunk/1/fail", {}},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(std::string(r.method) + " " + r.path);
    // No chunk 1 exists here, yet the answer is 401 and not 409: the caller is identified before
    // the chunk is looked at.
    auto got = call(mk(r.method, r.path, r.headers, std::string("{}")));
    EXPECT_EQ(got.status, 401);
    EXPECT_EQ(got.body, "{\"error\":\"unknown worker\"}\n");
  }
}

// ---- The protocol ------------------------------------------------------------------------------------------

TEST_F(Workers, HelloStoresTheGreetingAndAFirstOneTakesItsChunksBack) {
  auto w = add("attic");
  TestWorker t = worker(w.token);
  const std::string name = std::to_string(w.id);
  // Inserted as already held, before any hello, as if the worker had been encoding when it
  // contacted the server again.
  int64_t held = chunk({.idx = 0, .state = "running", .worker = name, .attempts = 1});

  auto caps = capsWith({"libx264", "h264_nvenc", "hevc_vaapi"});
  // `refresh` marks a repeated hello from a worker that is still running. It updates what is
  // stored and leaves its chunks alone; the hello further down without it gives them back.
  auto r = t.hello({.name = "box", .version = "2.1", .slots = 3, .caps = caps, .refresh = true});
  ASSERT_EQ(r.status, 200) << r.body;
  auto answer = base::Json::parse(r.body);
  EXPECT_EQ(answer["id"], w.id);
  EXPECT_EQ(answer["slots"], 3);
  EXPECT_FALSE(answer["server"].get<std::string>().empty());
  EXPECT_EQ(row(held).state, "running") << "a repeated hello keeps the chunks";
  // The summary names the hardware families only; libx264 was announced too but does not appear.
  EXPECT_EQ(logged("Worker attic tested again (box · linux/amd64 · FFmpeg 5.1.6 · NVENC · VAAPI · 3 slots)").size(), 1u);

  r = t.hello({.name = "box", .version = "2.2", .slots = 1, .caps = std::nullopt});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(row(held).state, "queued") << "a worker that greets anew has lost its chunks";
  EXPECT_FALSE(row(held).worker);
  // Giving a chunk back this way leaves its attempts as they were; the count rises when a chunk is
  // claimed.
  EXPECT_EQ(row(held).attempts, 1);
  EXPECT_EQ(logged("Worker attic connected (box · 1 slot)").size(), 1u);
  // Joins the columns into one text to compare them together. Missing capabilities have to be
  // stored as the text "null": an SQL NULL would turn the whole joined value into NULL.
  EXPECT_EQ(value<std::string>("SELECT host || ' ' || version || ' ' || reported_slots || ' ' || caps || ' ' || last_seen "
                               "FROM workers WHERE id = ?",
                               w.id),
            fmt::format("box 2.2 1 null {}", now()));

  r = t.call("POST", "/api/worker/hello", "{not json");
  EXPECT_EQ(r.status, 400);
  EXPECT_TRUE(r.body.starts_with("{\"error\":\"invalid request: ")) << r.body;
}

// Slots count the chunks being encoded, not all chunks held. Of two running chunks, the one at
// progress 1 is left out, so one of the two slots is free and the third chunk can be claimed;
// after that the slots are full and a fourth stays queued.
TEST_F(Workers, PlainClaimsGiveATaskOrNoContentAndRespectTheSlots) {
  auto [w, t] = greeted("attic", 2);
  auto r = t.claim();
  EXPECT_EQ(r.status, 204) << r.error;
  EXPECT_EQ(r.header("x-brindel-slots"), "2");

  chunk({.idx = 0, .state = "running", .worker = std::to_string(w.id), .progress = 0.5});
  chunk({.idx = 1, .state = "running", .worker = std::to_string(w.id), .progress = 1});  // only uploading
  int64_t next = chunk({.idx = 2});
  r = t.claim();
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.header("x-brindel-slots"), "2");
  auto task = wproto::unmarshal<wproto::Task>(r.body);
  ASSERT_TRUE(task);
  EXPECT_EQ(task->chunkID, next) << "a chunk at progress 1 no longer takes a slot";
  // The token in the link begins with the worker's id and the chunk's id, so each link belongs to
  // one pair.
  EXPECT_TRUE(task->source.starts_with(fmt::format("/api/worker/source/{}?t={}.{}.", next, w.id, next))) << task->source;
  EXPECT_TRUE(task->hwDecode) << "the setting's default";
  EXPECT_EQ(row(next).state, "running");
  EXPECT_EQ(row(next).attempts, 1);

  chunk({.idx = 3});
  r = t.claim();
  EXPECT_EQ(r.status, 204) << "two chunks encoding fill two slots";

  // While draining, the answer carries the drain header in place of the slot count; resuming
  // brings the count back.
  ASSERT_EQ(admin("POST", fmt::format("/api/admin/workers/{}/drain", w.id)).status, 200);
  r = t.claim();
  EXPECT_EQ(r.status, 204);
  EXPECT_EQ(r.header("x-brindel-drain"), "1");
  EXPECT_FALSE(r.has("x-brindel-slots"));
  EXPECT_EQ(logged("Worker attic asked to drain from the administration").size(), 1u);
  ASSERT_EQ(admin("POST", fmt::format("/api/admin/workers/{}/resume", w.id)).status, 200);
  EXPECT_EQ(t.claim().header("x-brindel-slots"), "2");
}

TEST_F(Workers, LongPollsAnswerAtOnceWakeOnWorkAndEndAfterAtMostThirtySeconds) {
  auto [w, t] = greeted("attic");
  // Zero, a negative number and text that is no number all mean "do not wait". A claim with `wait`
  // answers 200 with an empty record where the plain claim gives 204.
  for (const char* wait : {"0", "-3", "abc"}) {
    auto r = t.claim(std::string(wait));
    EXPECT_EQ(r.status, 200) << wait;
    EXPECT_EQ(r.body, "{\"slots\":1}\n") << wait;
  }

  // A wait of 300 is cut to 30 s of the server's clock.
  size_t timers = clock.pendingTimers();
  auto waiting = std::async(std::launch::async, [&] { return worker(w.token).claim("300"); });
  waitForTimers(timers, 2);
  clock.advance(29s);
  // The 50 ms are real time, which the fake clock does not affect: they give an early answer the
  // chance to arrive and fail the check.
  EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout);
  clock.advance(1s);
  auto r = waiting.get();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"slots\":1}\n");

  // A chunk queued meanwhile wakes the poll at once.
  timers = clock.pendingTimers();
  waiting = std::async(std::launch::async, [&] { return worker(w.token).claim("30"); });
  waitForTimers(timers, 2);
  int64_t id = chunk({.idx = 0});
  // Inserting the row by SQL tells nobody, so the signal that ends the wait has to be given here.
  // The clock stays still, which proves that the answer does not come from the time limit.
  server::chunkWake(*app_).fire();
  r = waiting.get();
  ASSERT_EQ(r.status, 200);
  auto c = wproto::unmarshal<wproto::Claim>(r.body);
  ASSERT_TRUE(c && c->task) << r.body;
  EXPECT_EQ(c->task->chunkID, id);
  EXPECT_EQ(c->slots, 1);

  // Draining: the poll answers at once with the mark; deleted meanwhile: unknown.
  ASSERT_EQ(admin("POST", fmt::format("/api/admin/workers/{}/drain", w.id)).status, 200);
  // Needs no second thread: a draining worker is answered without waiting, with 0 slots and no
  // task.
  EXPECT_EQ(t.claim("30").body, "{\"slots\":0,\"drain\":true}\n");
  ASSERT_EQ(admin("POST", fmt::format("/api/admin/workers/{}/resume", w.id)).status, 200);
  timers = clock.pendingTimers();
  // The worker still holds the chunk claimed above. Deleting it has to end this waiting poll and
  // also put that chunk back in the queue.
  waiting = std::async(std::launch::async, [&] { return worker(w.token).claim("30"); });
  waitForTimers(timers, 2);
  ASSERT_EQ(admin("DELETE", fmt::format("/api/admin/workers/{}", w.id)).status, 200);
  r = waiting.get();
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.body, "{\"error\":\"unknown worker\"}\n");
  EXPECT_EQ(row(id).state, "queued") << "its chunk went back before the row";
}

TEST_F(Workers, AWorkerThatHangsUpEndsItsPollAndRequestsKeepItSeen) {
  auto [w, t] = greeted("attic");
  // The client gives up long before the poll's end: the request ends with it, unanswered.
  auto gone = worker(w.token).claim("30", 300);
  // Status 0 means that no answer arrived before the client's 300 ms ran out. The fake clock has
  // not moved, so the 30 s limit cannot be what ends the request on the server.
  EXPECT_EQ(gone.status, 0);
  ASSERT_TRUE(eventually([&] { return srv_->activeRequests() == 0; })) << "the poll still waits";

  // last_seen follows the requests, written at most once per 5 s.
  const int64_t hello = now();
  EXPECT_EQ(value("SELECT last_seen FROM workers WHERE id = ?", w.id), hello);
  clock.advance(4s);
  t.claim();
  EXPECT_EQ(value("SELECT last_seen FROM workers WHERE id = ?", w.id), hello);
  clock.advance(1s);
  t.claim();
  EXPECT_EQ(value("SELECT last_seen FROM workers WHERE id = ?", w.id), hello + 5);
}

// The clock is never advanced, so the poll cannot end by its own limit. A 200 with an empty claim
// shows that it noticed the shutdown and answered, where a cut connection would give no status.
TEST_F(Workers, AShutdownEndsAWaitingClaimAtOnce) {
  auto [w, t] = greeted("attic");
  size_t timers = clock.pendingTimers();
  auto waiting = std::async(std::launch::async, [&] { return worker(w.token).claim("30"); });
  waitForTimers(timers, 2);
  server::shutdown(*app_, *srv_);
  serving_.join();
  srv_.reset();
  // Answered by the claim itself, not cut by the server's limit of 3 s.
  auto r = waiting.get();
  EXPECT_EQ(r.status, 200) << r.error;
  EXPECT_EQ(r.body, "{\"slots\":1}\n");
}

TEST_F(Workers, SourcesAreReadThroughSignedLinksWithByteRanges) {
  auto [w, t] = greeted("attic");
  int64_t id = chunk({.idx = 0});
  auto task = claimed(t);
  ASSERT_EQ(task.chunkID, id);
  // Moves time away from the claim, so that the heartbeat checked below can only come from reading
  // the source.
  clock.advance(10s);
  // Both ends of a byte range are included: 10-19 is ten bytes, the same as substr(10, 10).
  auto r = t.source(task.source, {"Range: bytes=10-19"});
  ASSERT_EQ(r.status, 206) << r.body;
  EXPECT_EQ(r.body, sourceBytes.substr(10, 10));
  EXPECT_EQ(r.header("content-range"), fmt::format("bytes 10-19/{}", sourceBytes.size()));
  EXPECT_TRUE(r.has("last-modified"));
  EXPECT_EQ(r.header("content-type"), "video/webm") << "guessed from the first bytes";
  EXPECT_EQ(row(id).heartbeat, now()) << "reading its source is a sign of life";
  r = t.source(task.source);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, sourceBytes);

  // Not the source of a chunk that is no longer the worker's, nor of a file gone.
  fs::rename(sourceFile, sourceFile + ".away");
  // The file was renamed behind the server's back, so the paths it has already resolved are
  // dropped before it is asked again.
  server::forgetResolved(*app_);
  r = t.source(task.source);
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "{\"error\":\"source unavailable\"}\n");
  // The file is still away, yet the answer changes from 404 to 409: whether the chunk belongs to
  // the worker is checked before the file is looked for.
  exec("UPDATE chunks SET state = 'queued', worker = NULL WHERE id = ?", id);
  r = t.source(task.source);
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.body, "{\"error\":\"chunk withdrawn\"}\n");
}

// The stored fraction follows the latest report even when it is lower, from 0.5 down to 0.25. What
// changes only on real progress is moved_at, while the heartbeat is renewed by the lower report
// too. This keeps a worker that is alive but stuck apart from one that has gone silent.
TEST_F(Workers, ProgressMovesOnlyForwardButAlwaysBeats) {
  auto [w, t] = greeted("attic");
  int64_t id = chunk({.idx = 0});
  auto task = claimed(t);
  const int64_t claimedAt = now();
  clock.advance(20s);
  auto r = t.progress(id, 0.5, 2.5);
  EXPECT_EQ(r.body, "{\"ok\":true}\n");
  auto c = row(id);
  EXPECT_EQ(c.progress, 0.5);
  EXPECT_EQ(c.moved, now());
  EXPECT_EQ(value<double>("SELECT speed FROM chunks WHERE id = ?", id), 2.5);
  const int64_t movedAt = now();
  clock.advance(20s);
  t.progress(id, 0.25);
  c = row(id);
  EXPECT_EQ(c.progress, 0.25);
  EXPECT_EQ(c.moved, movedAt) << "no progress made";
  EXPECT_EQ(c.heartbeat, now());
  EXPECT_GT(now(), claimedAt);
  // An undecodable body is still accepted with 200, and the fraction falls back to 0.
  r = t.call("POST", fmt::format("/api/worker/chunk/{}/progress", id), "garbage");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(row(id).progress, 0) << "a body that does not decode reports nothing done";
  (void)task;
}

TEST_F(Workers, UploadsLandInTheChunksFolderWithinItsBudget) {
  auto [w, t] = greeted("attic");
  int64_t id = chunk({.idx = 0});
  claimed(t);
  // Folders inside the name are created below the chunk's own folder.
  auto r = t.upload(id, "a/b/c.mp4", "12345");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "{\"bytes\":5}\n");
  std::ifstream in(chunkDir(0) / "a" / "b" / "c.mp4");
  std::string got((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(got, "12345");

  // The budget: 2 × 1 s × 8 kb/s = 2000 bytes beside 64 MiB, which a sparse file takes here.
  fillBudget(0);
  EXPECT_EQ(t.upload(id, "video.mp4", std::string(1990, 'v')).status, 200);
  r = t.upload(id, "video.mp4", std::string(2000, 'w'));
  EXPECT_EQ(r.status, 413) << "the first upload of the name still counts";
  EXPECT_EQ(r.body, "{\"error\":\"file too large for its chunk\"}\n");
  // Even with the 5 bytes of c.mp4 and the 1990 of the earlier video.mp4 counted, 5 more come to
  // exactly 2000, which still fits.
  EXPECT_EQ(t.upload(id, "video.mp4", std::string(5, 'x')).status, 200);
  EXPECT_EQ(fs::file_size(chunkDir(0) / "video.mp4"), 5u) << "the second upload replaced the first";

  // A body without a declared length that runs past the budget, and one shorter than declared.
  const std::string auth = "Authorization: Bearer " + w.token + "\r\n";
  {
    http::testkit::RawConn c(srv_->port());
    c.send(fmt::format("PUT /api/worker/chunk/{}/file?name=x.mp4 HTTP/1.1\r\nHost: a\r\n{}Transfer-Encoding: chunked\r\n\r\n",
                       id, auth));
    // Chunk sizes are sent in hexadecimal, so 500 goes out as 1f4. Ten of them make 5000 bytes
    // with no length announced, so the limit has to be applied while the body is being read.
    for (int i = 0; i < 10; ++i) c.send(fmt::format("{:x}\r\n{}\r\n", 500, std::string(500, 'c')));
    c.send("0\r\n\r\n");
    EXPECT_NE(c.readUntil("\r\n\r\n").find("413"), std::string::npos);
  }
  {
    http::testkit::RawConn c(srv_->port());
    // Announces 100 bytes, sends 10 and hangs up. With the client gone there is no answer to read,
    // so the check below waits for the log line instead.
    c.send(fmt::format("PUT /api/worker/chunk/{}/file?name=y.mp4 HTTP/1.1\r\nHost: a\r\n{}Content-Length: 100\r\n\r\n"
                       "only ten b",
                       id, auth));
    c.close();
  }
  ASSERT_TRUE(eventually([&] { return logged("truncated upload").size() == 1; })) << "answered 500 and logged";
  // Neither the refused nor the cut upload may leave a partial file or one under its final name,
  // where it could be taken for a finished output.
  EXPECT_TRUE(partFiles().empty());
  EXPECT_FALSE(fs::exists(chunkDir(0) / "x.mp4"));
  EXPECT_FALSE(fs::exists(chunkDir(0) / "y.mp4"));
}

// Every way a worker may reach past what is its own, each with its answer.
TEST_F(Workers, RefusalsOfWhatIsNotTheWorkers) {
  auto [w, t] = greeted("attic");
  auto [other, o] = greeted("cellar");
  int64_t mine = chunk({.idx = 0});
  auto task = claimed(t);
  // Added only after the first claim, so that "attic" is sure to hold index 0 and "cellar" index
  // 1.
  int64_t theirs = chunk({.idx = 1});
  auto theirTask = claimed(o);
  ASSERT_EQ(theirTask.chunkID, theirs);
  const std::string token = task.source.substr(task.source.find("?t=") + 3);
  // A link lasts 12 hours from the claim. The equality holds because the clock has not moved
  // since, and it shows that tokenUntil signs as the server does, so the expired link below is
  // refused for its date and not for a bad signature.
  ASSERT_EQ(tokenUntil(w.id, mine, now() + 12 * 3600), token) << "the link's token as the protocol signs it";
  fillBudget(0);

  // Each call is stored as a function and run in the loop, after the budget has been filled: the
  // upload of 2001 bytes is then a single byte over the 2000 left. The token for another chunk is
  // a genuine one used on the wrong path.
  struct Case {
    const char* what;
    std::function<http::testkit::Reply()> call;
    int status;
    const char* error;
  } cases[] = {
      {"progress on another worker's chunk", [&] { return t.progress(theirs, 0.5); }, 409, "chunk withdrawn"},
      {"an upload into another worker's chunk", [&] { return t.upload(theirs, "v.mp4", "x"); }, 409, "chunk withdrawn"},
      {"done of another worker's chunk", [&] { return t.done(theirs, {}); }, 409, "chunk withdrawn"},
      {"fail of another worker's chunk", [&] { return t.fail(theirs, "no"); }, 409, "chunk withdrawn"},
      {"a link for another chunk", [&] { return t.source(fmt::format("/api/worker/source/{}?t={}", theirs, token)); }, 401,
       "unknown worker"},
      {"an expired link",
       [&] { return t.source(fmt::format("/api/worker/source/{}?t={}", mine, tokenUntil(w.id, mine, now() - 1))); }, 401,
       "unknown worker"},
      {"a link with one more character",
       [&] { return t.source(fmt::format("/api/worker/source/{}?t={}x", mine, server::sourceToken(*app_, w.id, mine))); },
       401, "unknown worker"},
      {"a link with one character less",
       [&] {
         auto s = server::sourceToken(*app_, w.id, mine);
         return t.source(fmt::format("/api/worker/source/{}?t={}", mine, s.substr(0, s.size() - 1)));
       },
       401, "unknown worker"},
      {"no link", [&] { return t.source(fmt::format("/api/worker/source/{}", mine)); }, 401, "unknown worker"},
      {"../x as a file name", [&] { return t.upload(mine, "../x", "x"); }, 400, "invalid file name"},
      {"..hidden as a file name", [&] { return t.upload(mine, "..hidden", "x"); }, 400, "invalid file name"},
      {"C:/x as a file name", [&] { return t.upload(mine, "C:/x", "x"); }, 400, "invalid file name"},
      {"a lone dot as a file name", [&] { return t.upload(mine, ".", "x"); }, 400, "invalid file name"},
      {"no file name", [&] { return t.call("PUT", fmt::format("/api/worker/chunk/{}/file", mine), "x"); }, 400,
       "invalid file name"},
      {"/etc/x in done", [&] { return t.done(mine, {"/etc/x"}); }, 400, "invalid file name"},
      {"an upload over its budget", [&] { return t.upload(mine, "v.mp4", std::string(2001, 'v')); }, 413,
       "file too large for its chunk"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = c.call();
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, fmt::format("{{\"error\":\"{}\"}}\n", c.error));
  }
  EXPECT_EQ(row(mine).state, "running") << "refusals leave the worker's own chunk as it was";
  EXPECT_EQ(row(theirs).state, "running");
  EXPECT_EQ(row(theirs).progress, 0);
  EXPECT_TRUE(partFiles().empty());
  // The place where "../x", taken from the chunk's folder, would have landed.
  EXPECT_FALSE(fs::exists(dir_ / "work" / "x"));
}

// Each claim raises the attempts by one, and a failure puts the chunk back until the third. Here
// the first holder leaves out a listed file, the second and third report errors, and only the last
// makes the state "failed". A done that lists a missing file therefore uses up an attempt just as
// a reported failure does.
TEST_F(Workers, DoneNeedsEveryListedFileAndTheThirdFailureFails) {
  auto [w, t] = greeted("attic");
  int64_t id = chunk({.idx = 0});
  claimed(t);
  ASSERT_EQ(t.upload(id, "video_0.mp4", "v").status, 200);
  auto r = t.done(id, {"video_0.mp4", "video_1.mp4"});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "{\"error\":\"missing file: video_1.mp4\"}\n");
  EXPECT_EQ(row(id).state, "queued");
  EXPECT_EQ(row(id).error, "missing file: video_1.mp4");
  // Index 0 is logged as chunk 1; people see the pieces counted from one.
  EXPECT_EQ(logged("Chunk 1 of").size(), 1u);

  claimed(t);
  EXPECT_EQ(t.fail(id, "ffmpeg died\nwith details").body, "{\"ok\":true}\n");
  EXPECT_EQ(row(id).state, "queued");
  claimed(t);
  EXPECT_EQ(row(id).attempts, 3);
  EXPECT_EQ(t.fail(id, "ffmpeg died again").status, 200);
  EXPECT_EQ(row(id).state, "failed") << "its third holder failed it";
  EXPECT_EQ(row(id).error, "ffmpeg died again");
  EXPECT_EQ(logged("failed, after 3 attempts: ffmpeg died again").size(), 1u);
  EXPECT_EQ(logged("failed, it will be retried: ffmpeg died").size(), 1u);
  // A failed chunk has no holder any more, so a late report on it is refused like one on somebody
  // else's chunk.
  EXPECT_EQ(t.fail(id, "once more").status, 409);

  int64_t next = chunk({.idx = 1});
  claimed(t);
  // Only files that are listed are checked, so an empty list passes even with an empty folder.
  r = t.done(next, {});
  EXPECT_EQ(r.body, "{\"ok\":true}\n") << "the missing output is found at assembly";
  EXPECT_EQ(row(next).state, "done");
  EXPECT_EQ(row(next).progress, 1);
}

TEST_F(Workers, ASilentWorkerLosesItsChunkAfterTheStaleTime) {
  auto [w, t] = greeted("attic");
  int64_t id = chunk({.idx = 0});
  claimed(t);
  clock.advance(60s);
  // This report renews the heartbeat at 60 s after the claim, and the stale time is counted from
  // here: at 89 s the chunk is kept, at 91 s it is taken back.
  ASSERT_EQ(t.progress(id, 0.5).status, 200);
  // Then nothing: 90 s without a heartbeat are still allowed, one more and the chunk goes back.
  // (The chunk loop runs the same check every 30 s of this clock.)
  clock.advance(89s);
  server::requeueStale(*app_);
  EXPECT_EQ(row(id).state, "running");
  clock.advance(2s);
  // The chunk loop may have taken the chunk back already during the advance. The result is the
  // same either way, and the log must still show the message once.
  server::requeueStale(*app_);
  ASSERT_EQ(row(id).state, "queued");
  EXPECT_FALSE(row(id).worker);
  EXPECT_EQ(logged("Worker attic stopped responding: its chunks go back to the queue").size(), 1u);
  EXPECT_EQ(t.progress(id, 0.6).status, 409) << "the chunk is no longer the worker's";
}

// ---- The workers page and the distribution settings ---------------------------------------------------------

TEST_F(Workers, TheWorkersPageShowsEachMachinesStateCapabilitiesAndWork) {
  // Sets what the server itself can encode. The page marks an encoder as shared when the server
  // has it as well, so only libx264 is shared among the three of "a-busy".
  app_->caps.store(std::make_shared<const norm::Capabilities>(capsWith({"libx264"})));
  // Registered before "a-busy" but expected after it, which shows that the page sorts by name and
  // not by id.
  auto fresh = add("b-fresh");
  auto [w, t] = greeted("a-busy");
  ASSERT_EQ(t.hello({.name = "box", .version = "3", .slots = 2, .caps = capsWith({"libx265", "h264_nvenc", "libx264"}),
                     .refresh = true})
                .status,
            200);
  // Makes the running chunk the second of two: index 1 is shown as piece 2 of 2 and as stage
  // "chunk 2". The stored pass 0 is shown as 1 in the same way.
  chunk({.idx = 0, .state = "done"});
  int64_t id = chunk({.idx = 1});
  claimed(t);
  t.progress(id, 0.25, 1.5);

  auto list = base::Json::parse(admin("GET", "/api/admin/workers").body);
  EXPECT_EQ(list["server"]["name"], "built-in");
  EXPECT_EQ(list["server"]["kind"], "local");
  EXPECT_EQ(list["server"]["state"], "idle");
  EXPECT_EQ(list["server"]["signatures"], base::Json::array({"libx264|software|5.1.6|"}));
  // These are the values while nothing has been stored. Once the setting is saved without
  // chunk_seconds it reads as 12, not 120, as the distribution test shows.
  EXPECT_EQ(list["settings"], base::Json::parse(R"({"enabled":true,"chunk_seconds":120})"));
  EXPECT_EQ(list["local_slots"], 1);
  EXPECT_EQ(list["hw_decode"], true);
  ASSERT_EQ(list["workers"].size(), 2u);
  const auto& busy = list["workers"][0];
  // The signatures are expected in alphabetical order although the hello named libx265 first. The
  // job's attempts stay 0 here even though the claim raised the chunk's own count to 1.
  EXPECT_EQ(base::dumpJSON(busy),
            base::dumpJSON(base::Json::parse(fmt::format(
                R"({{"id":{},"name":"a-busy","kind":"remote","state":"busy",)"
                R"("signatures":["h264_nvenc|nvenc|5.1.6|","libx264|software|5.1.6|","libx265|software|5.1.6|"],)"
                R"("jobs":[{{"id":{},"kind":"chunk","ref":{},"arg":"0","priority":0,"state":"running","attempts":0,)"
                R"("max_attempts":0,"progress":0.25,"stage":"chunk 2","speed":1.5,"created_at":0}}],)"
                R"("last_seen":{},"cpus":8,"os":"linux/amd64","ffmpeg":"5.1.6","version":"3",)"
                R"("encoders":[{{"codec":"h264","family":"nvenc","shared":false}},{{"codec":"h264","family":"software","shared":true}},)"
                R"({{"codec":"hevc","family":"software","shared":false}}],)"
                R"("work":[{{"media_id":{},"title":"{}","what":"","pass":1,"piece":2,"pieces":2,"progress":0.25,"speed":1.5}}],)"
                R"("host":"box","slots":2}})",
                w.id, id, media, now(), media, server::mediaLabel(*app_, media)))));
  const auto& never = list["workers"][1];
  EXPECT_EQ(never["state"], "offline") << "registered, never greeted";
  EXPECT_TRUE(never["signatures"].is_null());
  EXPECT_EQ(never["jobs"], base::Json::array());
  // What a worker has not reported yet is left out of the record altogether, unlike its
  // signatures, which are present as null.
  for (const char* key : {"encoders", "os", "last_seen", "cpus", "work"}) EXPECT_FALSE(never.contains(key)) << key;
  (void)fresh;

  // Away for two minutes: an idle worker holding a chunk is offline, a draining one paused.
  exec("UPDATE workers SET last_seen = ? WHERE id = ?", now() - 120, w.id);
  EXPECT_EQ(server::remoteWorkerViews(*app_)[0].state, "offline");
  exec("UPDATE workers SET state = 'draining' WHERE id = ?", w.id);
  EXPECT_EQ(server::remoteWorkerViews(*app_)[0].state, "paused");
  exec("UPDATE workers SET last_seen = ? WHERE id = ?", now(), w.id);
  EXPECT_EQ(server::remoteWorkerViews(*app_)[0].state, "draining");
  // The table accepts idle and draining only. "busy", "offline" and "paused" are worked out for
  // the page from the held chunks and last_seen, so storing one has to fail.
  auto bad = app_->db->exec("UPDATE workers SET state = 'busy' WHERE id = ?", w.id);
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message().find("workers.state: idle or draining"), std::string::npos);
}

// The rows build on one another. A missing `enabled` is stored as false and a missing
// chunk_seconds as 0; values below 12 are stored as sent but read back as 12, so 5 stays 5 in the
// table and shows as 12. local_slots changes only for a positive number: after the 2 of the first
// row, both 0 and -4 leave it at 2.
TEST_F(Workers, DistributionSettingsReadBackWithTheirDefaultsAndMinimum) {
  // Starts from a number other than the first row's 2, so that the row has something to change.
  ASSERT_TRUE(db::setSetting(*app_->db, "encode_slots", 3));
  struct Case {
    const char* body;
    const char* answer;
    const char* stored;
    int64_t slots;
    bool hw;
  } cases[] = {
      {R"({"local_slots":2})", R"({"enabled":false,"chunk_seconds":12})", R"({"enabled":false,"chunk_seconds":0})", 2, true},
      {R"({"local_slots":0,"enabled":true,"chunk_seconds":90})", R"({"enabled":true,"chunk_seconds":90})",
       R"({"enabled":true,"chunk_seconds":90})", 2, true},
      {R"({"hw_decode":false,"chunk_seconds":5,"enabled":true})", R"({"enabled":true,"chunk_seconds":12})",
       R"({"enabled":true,"chunk_seconds":5})", 2, false},
      {R"({"local_slots":-4,"hw_decode":true})", R"({"enabled":false,"chunk_seconds":12})",
       R"({"enabled":false,"chunk_seconds":0})", 2, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = admin("PUT", "/api/admin/distribution", c.body);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, std::string(c.answer) + "\n");
    EXPECT_EQ(db::settingJSON(*app_->db, "distribution"), c.stored);
    auto list = base::Json::parse(admin("GET", "/api/admin/workers").body);
    EXPECT_EQ(list["local_slots"], c.slots);
    EXPECT_EQ(list["hw_decode"], c.hw);
    EXPECT_EQ(base::dumpJSON(list["settings"]), c.answer);
  }
  auto r = admin("PUT", "/api/admin/distribution", R"({"enabled":"yes"})");
  EXPECT_EQ(r.status, 400);
  EXPECT_TRUE(r.body.starts_with("{\"error\":\"invalid request: ")) << r.body;
}

TEST(WorkerLimits, UploadBudgetAndSummary) {
  wproto::Task t;
  t.range = {10, 130};
  t.rungs = {{.maxKbps = 4000}, {.maxKbps = 1500}};
  // The span is 120 s and the rungs add up to 5500 kb/s, which is 82,500,000 bytes; doubled and
  // with 64 MiB on top the limit is 232,108,864.
  EXPECT_EQ(server::chunkUploadLimit(t), 2 * int64_t(120 * 1000 * 5500 * 0.125) + (64 << 20));
  t.range = {10, 10.0001};
  t.rungs = {{.maxKbps = 3}};
  // 0.0001 s at 3 kb/s is 0.0375 bytes, which is cut to 0 before doubling, so only the fixed 64
  // MiB remains.
  EXPECT_EQ(server::chunkUploadLimit(t), (64 << 20)) << "the whole part of the span's bytes";
  t.rungs.clear();
  EXPECT_EQ(server::chunkUploadLimit(t), 64 << 20);

  auto caps = capsWith({"h264_videotoolbox", "hevc_videotoolbox", "h264_qsv", "av1_amf"});
  caps.encoders["h264_vaapi"] = false;  // listed, not working
  // Each hardware family is named once, however many of its encoders work: the two VideoToolbox
  // entries give one name. VAAPI is left out because its only entry is false.
  EXPECT_EQ(server::workerSummary({.name = "mac", .version = "", .slots = 2, .caps = caps, .refresh = false}),
            "(mac · linux/amd64 · FFmpeg 5.1.6 · VideoToolbox · Quick Sync · AMF · 2 slots)");
  // Parts that are empty disappear together with their separators, and zero takes the plural.
  EXPECT_EQ(server::workerSummary(wproto::Hello{}), "(0 slots)");
}

}  // namespace
}  // namespace brindel::testing

#pragma GCC diagnostic pop
