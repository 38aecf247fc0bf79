// The job administration, tasks and the invariants sweep on a real database, with the App's
// clock faked and the routes served in memory as an administrator (the runner is not started:
// the rows stay as the test writes them).
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>

#include "base/jsonvalue.h"
#include "console/console.h"
#include "db/db.h"
#include "db/read.h"
#include "http/api.h"
#include "http/events.h"
#include "http/mux.h"
#include "http/recorder.h"
#include "server/accounts/users.h"
#include "server/core/app.h"
#include "server/core/loops.h"
#include "server/jobs/jobsadmin.h"
#include "server/jobs/queue.h"
#include "server/jobs/reconcile.h"
#include "server/jobs/runner.h"
#include "server/jobs/sweeps.h"
#include "server/jobs/tasks.h"
#include "server/library/titles.h"
#include "server/pipeline/encodeprofiles.h"
#include "norm/profile.h"
#include "support/eventually.h"
#include "support/tempapp.h"

using namespace brindel;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace jobsadmin_test {

// A copy of one console record, so the text can still be checked after the sink call that
// delivered it has returned.
struct Line {
  std::string level, msg;
};

// The fixture owns a temporary App and its database through temp; app and clock are references
// into temp, so temp has to be declared before them. Routes are registered on a local mux and
// called directly. No test here starts the runner, so a row changes state only through a route, a
// direct call or the test's own SQL.
class JobsAdmin : public ::testing::Test {
 protected:
  brindel::testing::TempApp temp{"jobsadmin", {.clockAt = base::fromUnixSeconds(1800000000)}};
  std::unique_ptr<server::App>& app = temp.app;
  base::FakeClock& clock = temp.clock;
  // Guards lines: self-run tasks and periodic loops log from their own threads while the test
  // thread counts messages.
  std::mutex linesMu;
  std::vector<Line> lines;
  http::Mux mux;

  // The sink captures this, so it is valid only while the fixture lives; TearDown has to take it
  // away again.
  void SetUp() override {
    ASSERT_TRUE(app);
    console::setSink([this](const console::Record& r) {
      std::lock_guard lk(linesMu);
      lines.push_back({r.level, r.msg});
    });
    server::apiJobs(*app, mux);
    server::apiTasks(*app, mux);
  }
  // The sink goes first, so whatever the App logs while it is being closed no longer reaches the
  // fixture's vector.
  void TearDown() override {
    console::setSink(nullptr);
    temp.close();
  }

  db::DB& D() { return *app->db; }
  // Seconds on the App's faked clock. It stands at 1800000000 until a test advances it, so ages
  // such as now() - 59 are exact and do not depend on how fast the test runs.
  int64_t now() { return server::jobNow(*app); }

  // A job row as the test wants it (queued rows are never due unless asked).
  int64_t job(std::string_view kind, std::string_view state, int64_t ref = 1, int priority = 100,
              std::optional<int64_t> finished = std::nullopt, std::string_view arg = "", std::string_view error = "") {
    // An empty error is stored as NULL through NULLIF, while an empty arg stays an empty string.
    // The not_before of 9999999999 lies far beyond the clock's 1800000000, which is what keeps the
    // queued rows from being due.
    auto r = D().exec(
        "INSERT INTO jobs (kind, ref, arg, priority, state, error, created_at, finished_at, not_before) "
        "VALUES (?, ?, ?, ?, ?, NULLIF(?, ''), ?, ?, ?)",
        kind, ref, arg, priority, state, error, now() - 1000, finished, int64_t(9999999999));
    EXPECT_TRUE(r) << r.error().message();
    return r ? r->lastInsertId : 0;
  }
  std::string stateOf(int64_t id) {
    // The scan leaves s untouched when no row is found, so a deleted job reads as "gone" and can
    // be compared like any other state.
    std::string s = "gone";
    (void)D().queryRow("SELECT state FROM jobs WHERE id = ?", id).scan(s);
    return s;
  }
  int64_t integer(const std::string& sql) {
    // The -1 survives a query that fails or finds nothing, so broken SQL cannot pass for a count
    // of 0.
    int64_t v = -1;
    (void)D().queryRow(sql).scan(v);
    return v;
  }

  // Runs one request through the mux on the calling thread. The administrator is attached straight
  // to the request, so no session or login is involved, and finish() is called before the recorder
  // is handed back for reading.
  http::Recorder serve(const std::string& method, const std::string& target, const std::string& body = "") {
    auto r = http::Request::make(method, target, body);
    r.headers.set("X-Brindel", "1");
    auto u = std::make_shared<server::User>();
    u->id = 1;
    u->role = "admin";
    server::setRequestUser(r, {u, u, false});
    http::Recorder w;
    mux.serve(w, r);
    w.finish();
    return w;
  }
  // A body that does not parse fails the test and prints the body; the null value returned then
  // lets the caller go on to its own checks.
  base::Json json(const http::Recorder& w) {
    auto j = base::parseJSON(w.body);
    EXPECT_TRUE(j) << w.body;
    return j ? *j : base::Json();
  }
  // Keeps the order of the answer, so comparing with a vector checks the sorting as well as the
  // selection.
  std::vector<int64_t> ids(const base::Json& list) {
    std::vector<int64_t> out;
    for (const auto& row : list["items"]) out.push_back(row["id"].get<int64_t>());
    return out;
  }
  // Looks for a part of the message, not the whole, and takes the lock because other threads may
  // still be logging.
  size_t linesWith(std::string_view part) {
    std::lock_guard lk(linesMu);
    return std::count_if(lines.begin(), lines.end(), [&](const Line& l) { return l.msg.find(part) != std::string::npos; });
  }
};

// ---- The listing ---------------------------------------------------------------------------

TEST_F(JobsAdmin, DefaultViewListsRunningThenQueuedByPriorityAndId) {
  // A lower priority number goes first: q2 with 10 precedes q1 and q3, which tie at 50 and fall
  // back to the lower id. The running row comes before all of them although it was inserted later
  // and has priority 100.
  int64_t q1 = job("hash", "queued", 1, 50);
  int64_t q2 = job("hash", "queued", 2, 10);
  int64_t q3 = job("hash", "queued", 3, 50);
  int64_t run = job("hash", "running", 4);
  job("hash", "done", 5, 100, now());
  // Leaving the state out has to mean the same as state=active, so both targets are held to one
  // expectation.
  for (const char* target : {"/api/admin/jobs", "/api/admin/jobs?state=active"}) {
    auto w = serve("GET", target);
    ASSERT_EQ(w.status, 200) << w.body;
    base::Json l = json(w);
    EXPECT_EQ(ids(l), (std::vector<int64_t>{run, q2, q1, q3})) << target;
    EXPECT_EQ(l["total"], 4);
    // The done row is outside the view and outside total, yet counts still reports it. The kinds
    // figure follows the view instead: four hash rows, not five.
    EXPECT_EQ(l["counts"]["done"], 1);
    EXPECT_EQ(l["kinds"]["hash"], 4);
  }
}

TEST_F(JobsAdmin, AllPutsActiveFirstThenNewestFinishWithTiesByHigherId) {
  // The row that finished 50 seconds ago comes last. The other two both finished 10 seconds ago,
  // so the higher id, c, precedes b. Active rows ignore finish times: running r first, then queued
  // q.
  int64_t a = job("hash", "done", 1, 100, now() - 50);
  int64_t b = job("probe", "failed", 2, 100, now() - 10, "", "boom");
  int64_t c = job("hash", "cancelled", 3, 100, now() - 10);
  int64_t q = job("hash", "queued", 4);
  int64_t r = job("hash", "running", 5);
  base::Json l = json(serve("GET", "/api/admin/jobs?state=all"));
  EXPECT_EQ(ids(l), (std::vector<int64_t>{r, q, c, b, a}));
  EXPECT_EQ(l["total"], 5);
  // Paging through "all" keeps that order.
  EXPECT_EQ(ids(json(serve("GET", "/api/admin/jobs?state=all&offset=2&limit=2"))), (std::vector<int64_t>{c, b}));
  // A finished state alone: newest finish first.
  EXPECT_EQ(ids(json(serve("GET", "/api/admin/jobs?state=done"))), (std::vector<int64_t>{a}));
}

TEST_F(JobsAdmin, LimitsAndOffsetsAreClamped) {
  // 600 rows exceed both the default page of 200 and the largest page of 500, so each of the two
  // limits shows in the number of items.
  for (int i = 0; i < 600; ++i) job("hash", "queued", i + 1);
  struct Case {
    const char* query;
    size_t items;
  } cases[] = {
      {"limit=0", 1}, {"limit=-3", 1}, {"limit=10000", 500}, {"", 200}, {"offset=-5&limit=3", 3}, {"offset=598", 2},
      {"offset=600", 0}, {"offset=5000&limit=10", 0},
  };
  // A limit below 1 becomes 1 and one above 500 becomes 500. An offset of 598 leaves 600 - 598 = 2
  // rows, and an offset at or past the end gives no items while total still says 600.
  for (const auto& c : cases) {
    base::Json l = json(serve("GET", std::string("/api/admin/jobs?") + c.query));
    EXPECT_EQ(l["items"].size(), c.items) << c.query;
    EXPECT_EQ(l["total"], 600) << c.query;
    // A page without rows must still be a JSON array, so a client can loop over it without a null
    // check.
    EXPECT_TRUE(l["items"].is_array()) << c.query;
  }
  // The rows share one priority, so the first is the one with the lowest id, which the loop above
  // gave ref 1.
  auto first = json(serve("GET", "/api/admin/jobs?offset=-5&limit=1"));
  EXPECT_EQ(first["items"][0]["ref"], 1);  // a negative offset counts as 0
}

TEST_F(JobsAdmin, IdsAnswerEveryMatchUnpagedOrNull) {
  int64_t f1 = job("hash", "failed", 1, 100, now());
  int64_t f2 = job("probe", "failed", 2, 100, now());
  job("hash", "done", 3, 100, now());
  // The limit of 1 is sent along to show that paging does not apply to the ids form: both failures
  // come back.
  auto w = serve("GET", "/api/admin/jobs?state=failed&ids=1&limit=1");
  ASSERT_EQ(w.status, 200);
  auto got = json(w).get<std::vector<int64_t>>();
  // The order of the ids is not part of what is checked here, so they are sorted before the
  // comparison.
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<int64_t>{f1, f2}));
  auto none = serve("GET", "/api/admin/jobs?state=cancelled&ids=1");
  EXPECT_EQ(none.status, 200);
  // With no match the body is a bare null and a newline, not an empty array; a caller of the ids
  // form has to accept both shapes.
  EXPECT_EQ(none.body, "null\n");
  // The value of ids need not be 1: "x" selects the id list too, and the kind filter still narrows
  // it to the probe failure.
  EXPECT_EQ(json(serve("GET", "/api/admin/jobs?state=failed&kind=probe&ids=x")), base::Json::parse("[" + std::to_string(f2) + "]"));
}

TEST_F(JobsAdmin, CountsOfRetriableAndDismissable) {
  // Retriable comes to 2 (refs 1 and 5) and dismissable to 2 (refs 5 and 6). The cancelled row is
  // not counted as retriable, although a retry that names it does put it back, as BatchActions
  // shows.
  job("hash", "failed", 1, 100, now());                                  // retriable
  job("subtrans", "failed", 2, 100, now());                              // model work
  job("scenes", "failed", 3, 100, now(), "chapnames");                   // model work
  job("hash", "failed", 4, 100, now());                                  // superseded by the queued twin
  job("hash", "queued", 4);
  job("images", "failed", 5, 100, now());                                // retriable and dismissable
  job("hash", "cancelled", 6, 100, now());                               // dismissable only
  base::Json all = json(serve("GET", "/api/admin/jobs?state=all"));
  EXPECT_EQ(all["retriable"], 2);
  EXPECT_EQ(all["dismissable"], 2);
  // Both counts follow the filter. Among failed hash rows there are refs 1 and 4, so total is 2;
  // ref 4 has a queued twin, which leaves 1 retriable, and neither is a cancelled row or a
  // picture.
  base::Json failed = json(serve("GET", "/api/admin/jobs?state=failed&kind=hash"));
  EXPECT_EQ(failed["retriable"], 1);
  EXPECT_EQ(failed["dismissable"], 0);
  EXPECT_EQ(failed["total"], 2);
}

// ---- Actions -------------------------------------------------------------------------------

TEST_F(JobsAdmin, RetryMovesBackOrRefusesWhenSuperseded) {
  const char* refusal = "the same task is already waiting or under way, or it was tried again since";
  int64_t lone = job("hash", "failed", 1, 100, now(), "", "it broke");
  auto ok = serve("POST", "/api/admin/jobs/" + std::to_string(lone) + "/retry");
  EXPECT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.body, "{\"ok\":true}\n");
  EXPECT_EQ(stateOf(lone), "queued");
  // Going back to the queue wipes the traces of the failure. The row was inserted with a
  // not_before far in the future, so the 0 here proves that the retry reset it and the job is due
  // at once.
  EXPECT_EQ(integer("SELECT COUNT(*) FROM jobs WHERE id = " + std::to_string(lone) +
                    " AND error IS NULL AND finished_at IS NULL AND not_before = 0 AND attempts = 0"),
            1);

  // Two ways to be superseded: a queued row for the same kind and ref, or a newer row for them
  // that has itself failed. In the second case only the newest failure may be retried, so the
  // older id is refused.
  int64_t withQueued = job("hash", "failed", 2, 100, now());
  job("hash", "queued", 2);
  int64_t older = job("hash", "failed", 3, 100, now());
  job("hash", "failed", 3, 100, now());  // tried again since, and failed again
  for (int64_t id : {withQueued, older}) {
    auto w = serve("POST", "/api/admin/jobs/" + std::to_string(id) + "/retry");
    EXPECT_EQ(w.status, 409) << id;
    EXPECT_EQ(json(w)["error"], refusal) << id;
  }
  // An id of 0 and an id with no row get the same 404, which is kept apart from the 409 of a row
  // that exists but may not be retried.
  for (int64_t id : {int64_t(0), int64_t(987654)}) {
    auto w = serve("POST", "/api/admin/jobs/" + std::to_string(id) + "/retry");
    EXPECT_EQ(w.status, 404) << id;
    EXPECT_EQ(json(w)["error"], "not found") << id;
  }
  // A refusal must leave the row as it was.
  EXPECT_EQ(stateOf(withQueued), "failed");
}

// A job waiting for a later try (queued, not due) is tried now: due at once, its attempts and
// reason kept; a waiting encode so too, without the encode retry (it has no failure to undo).
TEST_F(JobsAdmin, RetryOfAWaitingJobMakesItDueNow) {
  int encodeRetries = 0;
  // The seam stands in for the real encode retry and only counts its calls, so the check at the
  // end can show that a waiting normalize row does not go that way.
  server::jobAdminSeams(*app).retryEncode = [&](server::App&, const std::vector<int64_t>&) {
    ++encodeRetries;
    return int64_t(0);
  };
  for (const char* kind : {"hash", "normalize"}) {
    int64_t id = job(kind, "queued", 7, 100, std::nullopt, "1", "no store has enough free space (1 GB required)");
    // The job helper does not set attempts, so they are written here; a value other than 0 is
    // needed to tell keeping them from resetting them.
    ASSERT_TRUE(D().exec("UPDATE jobs SET attempts = 2 WHERE id = ?", id));
    // Checks the starting point: the row waits and nothing is due. Without this the dueKinds check
    // after the retry would prove nothing.
    ASSERT_TRUE(server::dueKinds(*app).empty()) << kind;
    auto w = serve("POST", "/api/admin/jobs/" + std::to_string(id) + "/retry");
    EXPECT_EQ(w.status, 200) << w.body;
    EXPECT_EQ(w.body, "{\"ok\":true}\n");
    EXPECT_EQ(stateOf(id), "queued");
    EXPECT_EQ(integer("SELECT not_before FROM jobs WHERE id = " + std::to_string(id)), 0) << kind;
    // Unlike the retry of a failed job, which sets attempts back to 0, bringing a waiting job
    // forward keeps the 2 already used.
    EXPECT_EQ(integer("SELECT attempts FROM jobs WHERE id = " + std::to_string(id)), 2) << kind;
    EXPECT_EQ(server::dueKinds(*app), std::vector<std::string>{kind});
    // Clears the table so the next kind starts with nothing due and its dueKinds answer holds that
    // kind alone.
    ASSERT_TRUE(D().exec("DELETE FROM jobs"));
  }
  EXPECT_EQ(encodeRetries, 0);
}

TEST_F(JobsAdmin, RetryOfModelWorkIsRefusedWhileModelsAreStopped) {
  // The replaced check refuses only the kinds that aiJobKind accepts. Its error carries both
  // status and text, and the route has to pass both on unchanged.
  server::jobs::seams(*app).checkAIQueue = [](server::App&, std::string_view kind, std::string_view) -> base::Result<void> {
    if (server::aiJobKind(kind))
      return base::fail(http::errStatus(409, "language models are stopped: the day's limit of tokens is reached"));
    return {};
  };
  int64_t id = job("subtrans", "failed", 1, 100, now());
  auto w = serve("POST", "/api/admin/jobs/" + std::to_string(id) + "/retry");
  EXPECT_EQ(w.status, 409);
  EXPECT_EQ(json(w)["error"], "language models are stopped: the day's limit of tokens is reached");
  // The check comes before any change to the row, so a refused retry leaves the failure in place
  // to be tried later.
  EXPECT_EQ(stateOf(id), "failed");
}

TEST_F(JobsAdmin, NormalizeRetriesGoThroughTheEncodeRetry) {
  std::vector<int64_t> asked;
  // Records which media the route hands over in place of starting a real encode retry.
  server::jobAdminSeams(*app).retryEncode = [&](server::App&, const std::vector<int64_t>& media) {
    asked.insert(asked.end(), media.begin(), media.end());
    return int64_t(0);  // already waiting: nothing put back
  };
  int64_t id = job("normalize", "failed", 42, 100, now(), "0");
  // The seam reports that nothing was put back, and the answer is still 200: an encode that is
  // already waiting counts as success.
  EXPECT_EQ(serve("POST", "/api/admin/jobs/" + std::to_string(id) + "/retry").status, 200);
  // What is passed on is the job's ref, the media 42, and not the id of the job row.
  EXPECT_EQ(asked, (std::vector<int64_t>{42}));
}

TEST_F(JobsAdmin, DeleteKeepsFailuresButDismissesCancelledAndPictureFailures) {
  // One row for each rule: an ordinary failure may not be deleted, a cancelled row may whatever
  // its kind, and a failed images row may although it is a failure.
  int64_t failed = job("hash", "failed", 1, 100, now());
  int64_t cancelled = job("probe", "cancelled", 2, 100, now());
  int64_t picture = job("images", "failed", 3, 100, now());
  auto refused = serve("DELETE", "/api/admin/jobs/" + std::to_string(failed));
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(json(refused)["error"], "this failure stays until its cause is fixed");
  EXPECT_EQ(stateOf(failed), "failed");
  EXPECT_EQ(serve("DELETE", "/api/admin/jobs/" + std::to_string(cancelled)).status, 200);
  EXPECT_EQ(serve("DELETE", "/api/admin/jobs/" + std::to_string(picture)).status, 200);
  EXPECT_EQ(stateOf(cancelled), "gone");
  EXPECT_EQ(stateOf(picture), "gone");
}

TEST_F(JobsAdmin, BatchActions) {
  int64_t f = job("hash", "failed", 1, 100, now());
  int64_t model = job("subocr", "failed", 2, 100, now());
  int64_t twin = job("hash", "failed", 3, 100, now());
  job("hash", "queued", 3);
  int64_t q = job("hash", "queued", 4);
  int64_t c = job("hash", "cancelled", 5, 100, now());
  // Builds the request body; ids are sent as a JSON array and what names the action.
  auto body = [](std::vector<int64_t> ids, const char* what) {
    return base::dumpJSON(base::Json{{"ids", ids}, {"what", what}});
  };
  // Of four ids two go back: the plain failure and the cancelled row. The model work is passed
  // over, and so is the twin, because ref 3 already has a queued row. Skipped ids lower the count
  // but do not fail the request.
  auto retry = serve("POST", "/api/admin/jobs/batch", body({f, model, twin, c}, "retry"));
  ASSERT_EQ(retry.status, 200) << retry.body;
  EXPECT_EQ(json(retry)["done"], 2);
  EXPECT_EQ(stateOf(f), "queued");
  EXPECT_EQ(stateOf(c), "queued");
  EXPECT_EQ(stateOf(model), "failed");
  EXPECT_EQ(stateOf(twin), "failed");

  // Only q is queued. The failed row and the id 999, which has no row, are passed over without an
  // error.
  auto cancel = serve("POST", "/api/admin/jobs/batch", body({q, model, 999}, "cancel"));
  EXPECT_EQ(json(cancel)["done"], 1);
  EXPECT_EQ(stateOf(q), "cancelled");

  // The step before left q cancelled, which is what makes it dismissable now; the failed model row
  // stays, so done is 1.
  auto dismiss = serve("POST", "/api/admin/jobs/batch", body({q, model}, "dismiss"));
  EXPECT_EQ(json(dismiss)["done"], 1);
  EXPECT_EQ(stateOf(q), "gone");

  auto unknown = serve("POST", "/api/admin/jobs/batch", body({f}, "explode"));
  EXPECT_EQ(unknown.status, 400);
  EXPECT_EQ(json(unknown)["error"], "unknown action");
  // An ids value that is a string and not an array is refused as a bad request.
  EXPECT_EQ(serve("POST", "/api/admin/jobs/batch", "{\"ids\": \"x\"}").status, 400);
}

TEST_F(JobsAdmin, RetryFailedLeavesModelWorkCancelledAndDamagedEncodesAlone) {
  ASSERT_TRUE(D().exec("INSERT INTO source_files (fp, size, first_seen) VALUES ('fp1', 1, 0)"));
  // The media id 7 has to match the ref of the normalize job below; its source_damage value is
  // what keeps that failure out of a general retry.
  ASSERT_TRUE(D().exec("INSERT INTO media (id, fp, created_at, updated_at, source_damage) VALUES (7, 'fp1', 0, 0, 'cut')"));
  int64_t a = job("hash", "failed", 1, 100, now());
  int64_t b = job("probe", "failed", 2, 100, now());
  int64_t model = job("transcribe", "failed", 3, 100, now());
  int64_t c = job("hash", "cancelled", 4, 100, now());
  int64_t damaged = job("normalize", "failed", 7, 100, now(), "0");
  // The blanks around the kind are trimmed, so this matches hash and leaves the probe failure
  // alone.
  auto w = serve("POST", "/api/admin/jobs/retry-failed", "{\"kind\": \"  hash \"}");
  ASSERT_EQ(w.status, 200) << w.body;
  EXPECT_EQ(json(w)["retried"], 1);
  EXPECT_EQ(stateOf(a), "queued");
  EXPECT_EQ(stateOf(b), "failed");
  // Without a kind the retry covers the other kinds too. The hash failure is already queued, so
  // only the probe row is left to count: model work, cancelled rows and the damaged encode are not
  // touched.
  EXPECT_EQ(json(serve("POST", "/api/admin/jobs/retry-failed", "{}"))["retried"], 1);
  EXPECT_EQ(stateOf(b), "queued");
  EXPECT_EQ(stateOf(model), "failed");
  EXPECT_EQ(stateOf(c), "cancelled");
  EXPECT_EQ(stateOf(damaged), "failed");
  base::Json l = json(serve("GET", "/api/admin/jobs?state=failed&kind=normalize"));
  ASSERT_EQ(l["items"].size(), 1u);
  // The row says why it was left out: it is marked damaged, and its impact is the stronger
  // "unplayable", where a normalize failure for media with a pass done says "playable" in a later
  // test.
  EXPECT_EQ(l["items"][0]["damaged"], true);
  EXPECT_EQ(l["items"][0]["impact"], "unplayable");
}

// ---- Row descriptions ----------------------------------------------------------------------

TEST_F(JobsAdmin, FailedRowsSayWhatTheFailureLeavesUndone) {
  // Inserts a poster for the given owner and returns its id, which an images job then uses as its
  // ref; without a pin the column stays NULL.
  auto art = [&](const char* owner, int64_t oid, const char* state, std::optional<std::string> pin = std::nullopt) {
    auto r = D().exec(
        "INSERT INTO artwork (owner, owner_id, kind, src, state, created_at, pin_lang) VALUES (?, ?, 'poster', 'x', ?, 0, ?)",
        owner, oid, state, pin);
    EXPECT_TRUE(r) << r.error().message();
    return r ? r->lastInsertId : 0;
  };
  // Four situations for a failed picture: pinned to a language, the only one of its owner, one
  // beside a ready picture of the same owner, and one that is itself stale. Only another picture
  // counts as a fallback, so the stale one alone is still "missing".
  int64_t pinned = art("media", 1, "failed", "en");
  int64_t alone = art("media", 2, "failed");
  int64_t withOther = art("media", 3, "failed");
  art("media", 3, "ready");
  int64_t selfReady = art("media", 4, "stale");
  struct Case {
    const char* kind;
    int64_t ref;
    std::optional<std::string> impact;
    std::string title;
  } cases[] = {
      {"images", pinned, "chosen", "media 1"},
      {"images", alone, "missing", "media 2"},
      {"images", withOther, "fallback", "media 3"},
      {"images", selfReady, "missing", "media 4"},
      {"probe", 11, "unreadable", ""},
      {"identify", 12, "unidentified", ""},
      {"normalize", 13, "playable", ""},  // unknown media: its copies may still play
      {"hash", 14, std::nullopt, ""},
  };
  // Rows come back in the listing's order and not in that of the cases, so each is looked up by
  // job id. The pointers lead into the cases array, which outlives the map.
  std::map<int64_t, const Case*> byId;
  for (const auto& c : cases) byId[job(c.kind, "failed", c.ref, 100, now())] = &c;
  base::Json l = json(serve("GET", "/api/admin/jobs?state=failed"));
  ASSERT_EQ(l["items"].size(), std::size(cases));
  for (const auto& row : l["items"]) {
    const Case& c = *byId.at(row["id"].get<int64_t>());
    // A kind with no known impact leaves the key out altogether, while title is present in each
    // row even when it is empty.
    if (c.impact) EXPECT_EQ(row.value("impact", ""), *c.impact) << c.kind << " " << c.ref;
    else EXPECT_FALSE(row.contains("impact")) << c.kind;
    EXPECT_EQ(row["title"], c.title) << c.kind << " " << c.ref;
    EXPECT_FALSE(row.contains("damaged"));
  }
  // A picture is shown once ready or stale, not while it is still pending or failed.
  base::Json stale = json(serve("GET", "/api/admin/jobs?state=failed&kind=images&limit=500"));
  // Only the stale picture's row may carry an image; the failed ones, the pinned one included,
  // have nothing to show.
  for (const auto& row : stale["items"])
    EXPECT_EQ(row.contains("image"), row["ref"].get<int64_t>() == selfReady) << row.dump();
}

TEST_F(JobsAdmin, RowsOfOtherKindsNameWhatTheyAreAbout) {
  ASSERT_TRUE(D().exec("INSERT INTO stores (id, path, position, created_at) VALUES (5, '/disks/five', 0, 0)"));
  ASSERT_TRUE(D().exec("INSERT INTO source_files (fp, size, first_seen) VALUES ('fpa', 1, 0)"));
  ASSERT_TRUE(D().exec(
      "INSERT INTO media (id, fp, rel_path, passes_done, created_at, updated_at) VALUES (9, 'fpa', 'films/Big One.mkv', 1, 0, 0)"));
  job("evacuate", "running", 5);
  // This job points at no record through its ref; its title is read from the JSON in arg. The row
  // after it has an arg that is not JSON and must give an empty title without breaking the whole
  // listing.
  job("want", "queued", 0, 100, std::nullopt, R"({"kind":"movie","title":"Arrival","by":"list"})");
  job("want", "queued", 1, 100, std::nullopt, "not json");
  job("hash", "queued", 9);
  job("normalize", "failed", 9, 100, now(), "1");
  std::map<std::string, std::vector<base::Json>> byKind;
  base::Json all = json(serve("GET", "/api/admin/jobs?state=all"));
  // Grouped by kind so each can be checked alone. The two want rows share state and priority, so
  // they keep id order and index 0 is the one with the JSON arg.
  for (const auto& row : all["items"]) byKind[row["kind"].get<std::string>()].push_back(row);
  for (const char* k : {"evacuate", "want", "hash", "normalize"})
    ASSERT_EQ(byKind[k].size(), std::string_view(k) == "want" ? 2u : 1u) << k;
  EXPECT_EQ(byKind["evacuate"][0]["title"], "/disks/five");
  // The running row names no worker and is shown as "built-in"; the queued hash row must have no
  // worker_name key at all.
  EXPECT_EQ(byKind["evacuate"][0]["worker_name"], "built-in");
  EXPECT_EQ(byKind["want"][0]["title"], "Arrival");
  EXPECT_EQ(byKind["want"][1]["title"], "");
  // This media is tied to no film, so both title and detail fall back to the last part of its
  // path, without the folder.
  EXPECT_EQ(byKind["hash"][0]["title"], "Big One.mkv");
  EXPECT_EQ(byKind["hash"][0]["detail"], "Big One.mkv");
  EXPECT_EQ(byKind["hash"][0]["media_id"], 9);
  // The media has passes_done set to 1, so a failed later encode still leaves a copy that plays.
  EXPECT_EQ(byKind["normalize"][0]["impact"], "playable");
  EXPECT_FALSE(byKind["hash"][0].contains("worker_name"));
}

TEST_F(JobsAdmin, FilmJobsNameTheFilmItsMainCopyAndPoster) {
  // Runs one statement, reports a failure together with its SQL, and returns the insert id or 0.
  // For the UPDATE below the returned id means nothing and is dropped.
  auto exec = [&](std::string_view sql, auto... args) {
    auto r = D().exec(sql, args...);
    EXPECT_TRUE(r) << sql << ": " << (r ? "" : r.error().message());
    return r ? r->lastInsertId : 0;
  };
  int64_t film = exec("INSERT INTO works (kind, original_title, created_at, updated_at) VALUES ('movie', 'Arrival', 0, 0)");
  // The link from film to file is built step by step: the cut and its version, the cut's episode,
  // a slot for that version and episode, and then the media placed in the slot. Each step needs
  // the id made by the one before it.
  auto cut = server::newCut(D(), film, "tmdb", true, "");
  ASSERT_TRUE(cut) << cut.error().message();
  int64_t episode = server::cutEpisode(D(), cut->cut);
  exec("INSERT INTO source_files (fp, size, first_seen) VALUES ('fpf', 1, 0)");
  int64_t m = exec("INSERT INTO media (fp, rel_path, created_at, updated_at) VALUES ('fpf', 'in/arrival.mkv', 0, 0)");
  auto slot = server::ensureSlot(D(), cut->version, episode);
  ASSERT_TRUE(slot);
  // Marks the media as the slot's chosen copy. The autostill job knows only the film, and its
  // media_id is expected to be this file.
  exec("UPDATE slots SET copy = ? WHERE id = ?", m, *slot);
  exec("INSERT INTO placements (media_id, slot_id, copy) VALUES (?, ?, ?)", m, *slot, m);
  int64_t poster = exec(
      "INSERT INTO artwork (owner, owner_id, kind, src, state, created_at) VALUES ('work', ?, 'poster', 'x', 'ready', 0)", film);
  // The four jobs point at different things: two at the film, one at the media and one at the
  // poster's artwork row. All must end up with the film's title.
  int64_t frames = job("frames", "queued", film);
  int64_t still = job("autostill", "queued", film);
  int64_t hash = job("hash", "queued", m);
  int64_t picture = job("images", "queued", poster);
  std::map<int64_t, base::Json> rows;
  base::Json l = json(serve("GET", "/api/admin/jobs"));
  for (const auto& row : l["items"]) rows[row["id"].get<int64_t>()] = row;
  EXPECT_EQ(rows[frames]["title"], "Arrival");
  EXPECT_EQ(rows[frames]["work_id"], film);
  EXPECT_EQ(rows[frames]["image"], poster);
  EXPECT_EQ(rows[still]["title"], "Arrival");
  EXPECT_EQ(rows[still]["media_id"], m);
  EXPECT_EQ(rows[hash]["title"], "Arrival");
  // Once the film is known it takes the title, and the file name moves to detail; compare the
  // unlinked media in the test before, where both are the file name.
  EXPECT_EQ(rows[hash]["detail"], "arrival.mkv");
  EXPECT_EQ(rows[hash]["image"], poster);
  EXPECT_EQ(rows[picture]["title"], "Arrival");
  EXPECT_EQ(rows[picture]["detail"], "poster");
  EXPECT_EQ(rows[picture]["work_id"], film);
  EXPECT_EQ(rows[picture]["image"], poster);
}

TEST_F(JobsAdmin, ARunningJobShowsTheRunnersLiveProgress) {
  int64_t id = job("hash", "running", 1);
  // The row gets old values on purpose, so the answer shows whether the live ones win.
  ASSERT_TRUE(D().exec("UPDATE jobs SET progress = 0.1, stage = 'old' WHERE id = ?", id));
  // A run made up by hand with the same id as the row, since no runner is started to create one.
  auto live = std::make_shared<server::Job>();
  live->id = id;
  live->kind = "hash";
  live->progress = 0.75;
  live->stage = "reading";
  // The values differ, so the 7 read back as "out" shows that the third field was taken and not a
  // neighbour.
  live->usage = server::JobUsage{5, 0, 7, 0, 0};
  // Registers the made-up run as under way, with an empty cancel function because nothing here
  // cancels it.
  app->jobs->began(live, base::CancelFunc(), clock.now());
  base::Json row = json(serve("GET", "/api/admin/jobs"))["items"][0];
  EXPECT_EQ(row["progress"], 0.75);
  EXPECT_EQ(row["stage"], "reading");
  EXPECT_EQ(row["usage"]["out"], 7);
  // Takes the made-up run out again, settled before ended, so it is not left registered when the
  // fixture closes the App.
  app->jobs->settled(id);
  app->jobs->ended(id);
}

// ---- Tasks ---------------------------------------------------------------------------------

TEST_F(JobsAdmin, BatchTaskRollsUpDoneFailedAndStoppedThenEnds) {
  // Subscribed before the task starts, since the announcement of the start is one of the events
  // counted at the end.
  auto events = app->events->subscribe();
  int64_t a = job("hash", "queued", 1), b = job("hash", "queued", 2), c = job("hash", "queued", 3);
  // Job a and ref 2 are each given twice. They must be stored once and in first-seen order, or the
  // total would be 4 instead of 3.
  auto id = server::startTask(*app, "renormalize", 0, {a, b, c, a}, {1, 2, 3, 2});
  ASSERT_TRUE(id && *id > 0);
  EXPECT_EQ(integer("SELECT COUNT(*) FROM tasks WHERE jobs = '[" + std::to_string(a) + "," + std::to_string(b) + "," +
                    std::to_string(c) + "]' AND refs = '[1,2,3]'"),
            1);
  // Half of one running job shows in part as 0.5 and does not touch done, which counts whole jobs
  // only.
  ASSERT_TRUE(D().exec("UPDATE jobs SET state = 'running', progress = 0.5 WHERE id = ?", a));
  auto t = server::tasksNow(*app);
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(t[0].total, 3);
  EXPECT_EQ(t[0].done, 0);
  EXPECT_DOUBLE_EQ(t[0].part, 0.5);
  EXPECT_TRUE(t[0].stoppable);
  EXPECT_EQ(t[0].kinds, (std::vector<std::string>{"hash"}));

  ASSERT_TRUE(D().exec("UPDATE jobs SET state = 'done' WHERE id = ?", a));
  ASSERT_TRUE(D().exec("UPDATE jobs SET state = 'failed', error = 'bad' WHERE id = ?", b));
  server::endJobTasks(*app, b);  // c still queued: the task goes on
  EXPECT_EQ(integer("SELECT COUNT(*) FROM tasks WHERE ended_at IS NULL"), 1);
  // The last open job settles, and only the endJobTasks call after it can close the task; the
  // earlier call for b had to leave it open.
  ASSERT_TRUE(D().exec("UPDATE jobs SET state = 'cancelled' WHERE id = ?", c));
  server::endJobTasks(*app, c);
  auto ended = server::taskRows(*app, "id = ?", {*id});
  ASSERT_EQ(ended.size(), 1u);
  const server::Task& e = ended[0].task;
  EXPECT_TRUE(e.ended);
  EXPECT_EQ(e.total, 3);
  // The done figure includes failures: a done and b failed make 2, and the cancelled c is counted
  // as stopped, so 2 + 1 gives the total of 3.
  EXPECT_EQ(e.done, 2);
  EXPECT_EQ(e.failed, 1);
  EXPECT_EQ(e.stopped, 1);
  EXPECT_EQ(e.error, "");  // more than one ref: no single error
  // "task" was announced at the start and at the end.
  int n = 0;
  // A deadline of now takes what is already waiting and does not block once the queue is empty.
  while (auto ev = events->next(std::chrono::steady_clock::now()))
    if ((*ev)->find("\"task\"") != std::string::npos) ++n;
  // At least two, since further announcements between start and end are allowed.
  EXPECT_GE(n, 2);
}

TEST_F(JobsAdmin, OneRefTaskKeepsItsJobsErrorAndFollowUpsKeepATaskOpen) {
  // With a single ref the job's error can stand for the whole task, so it is copied to it; the
  // batch of three refs above left it empty.
  int64_t j = job("hash", "failed", 1, 100, now(), "", "disk gone");
  auto one = server::startTask(*app, "hash", 0, {j}, {1});
  server::endJobTasks(*app, j);
  EXPECT_EQ(server::taskRows(*app, "id = ?", {*one})[0].task.error, "disk gone");

  // A renormalize task whose pass-0 encode ended while pass 1 waits follows pass 1 and its check.
  int64_t p0 = job("normalize", "done", 8, 100, now(), "0");
  auto t = server::startTask(*app, "renormalize", 0, {p0}, {8});
  // Queued after the task was started, so the task does not know this row yet and has to find it
  // by the media when p0 ends.
  int64_t p1 = job("normalize", "queued", 8, 200, std::nullopt, "1");
  job("normalize", "queued", 99, 200, std::nullopt, "1");  // another media: not followed
  // Job p0 was the task's only job, so without the follow-up the task would end here. Instead p1
  // is added to its list, and the row for media 99 is not.
  server::endJobTasks(*app, p0);
  auto row = server::taskRows(*app, "id = ?", {*t})[0];
  EXPECT_FALSE(row.ended);
  EXPECT_EQ(row.jobs, (std::vector<int64_t>{p0, p1}));
  ASSERT_TRUE(D().exec("UPDATE jobs SET state = 'done' WHERE id = ?", p1));
  // The same happens once more: the check for media 8 is found when p1 ends, becomes the last of
  // the task's jobs and keeps it open.
  int64_t qa = job("qa", "queued", 8);
  server::endJobTasks(*app, p1);
  row = server::taskRows(*app, "id = ?", {*t})[0];
  EXPECT_FALSE(row.ended);
  EXPECT_EQ(row.jobs.back(), qa);
}

TEST_F(JobsAdmin, BatchTaskFollowsNewJobsAndTheirWaitingTwinsOnly) {
  // Queued before the batch, so the second enqueue below meets it and returns its id in place of
  // making a new row.
  int64_t waiting = job("identify", "queued", 2);
  // The callback does the queueing and returns how many things it covered; the batch then follows
  // the jobs involved. Here that is the new job for ref 1 and the row that was already waiting for
  // ref 2, so two in all.
  auto out = server::batchTask(*app, "identify", 0, {1, 2}, [&]() -> base::Result<int64_t> {
    auto a = server::enqueueIn(D(), "identify", 1, "", 20);
    auto b = server::enqueueIn(D(), "identify", 2, "", 20);  // the waiting twin absorbs it
    EXPECT_TRUE(a && b);
    EXPECT_EQ(*b, waiting);
    return 2;
  });
  ASSERT_FALSE(out.err);
  EXPECT_EQ(out.count, 2);
  ASSERT_GT(out.task, 0);
  EXPECT_EQ(server::taskRows(*app, "id = ?", {out.task})[0].jobs.size(), 2u);

  // This run adds no row, only meets the waiting one, and returns 0. No task is opened for it: its
  // id is 0 and the table still holds just the first task.
  auto none = server::batchTask(*app, "identify", 0, {2}, [&]() -> base::Result<int64_t> {
    (void)server::enqueueIn(D(), "identify", 2, "", 20);
    return 0;
  });
  EXPECT_EQ(none.task, 0);
  EXPECT_EQ(integer("SELECT COUNT(*) FROM tasks"), 1);
}

TEST_F(JobsAdmin, StoppingTasks) {
  auto unknown = serve("POST", "/api/admin/tasks/4242/stop");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(json(unknown)["error"], "no such task under way");

  // A batch task: its queued jobs are cancelled at once, and it ends with them.
  int64_t a = job("hash", "queued", 1), b = job("hash", "queued", 2);
  auto t = server::startTask(*app, "retry", 0, {a, b}, {1, 2});
  // No worker holds these rows, so the stop can cancel them directly and the task has ended by the
  // time the route answers.
  EXPECT_EQ(serve("POST", "/api/admin/tasks/" + std::to_string(*t) + "/stop").status, 200);
  EXPECT_EQ(stateOf(a), "cancelled");
  EXPECT_EQ(stateOf(b), "cancelled");
  auto row = server::taskRows(*app, "id = ?", {*t})[0];
  EXPECT_TRUE(row.ended);
  EXPECT_EQ(row.task.stopped, 2);
  // A task that has ended is no longer under way, so a second stop gets the same 404 as an unknown
  // id.
  EXPECT_EQ(serve("POST", "/api/admin/tasks/" + std::to_string(*t) + "/stop").status, 404);

  // A self-run task stopped after 3 of 10 steps; another stopped with every step done.
  for (auto [steps, stopped] : {std::pair{3, 7}, std::pair{10, 1}}) {
    // Written by the task's thread and read by the test's, hence atomic. It is captured by
    // reference, and the wait for the ended row further down keeps it alive until the body has
    // finished with it.
    std::atomic<int> made{0};
    auto id = server::goTask(*app, "titles", 0, 10, [&, steps](const base::Context& ctx, const server::TaskStep& step) {
      for (int i = 0; i < steps; ++i) {
        // The first argument marks a failed step and the second one that got something; only step
        // 0 passes true there, so got ends as 1.
        step(false, i == 0);
        ++made;
      }
      // Keeps the body running until it is told to stop, so the task is still open when the
      // request arrives, even with all its steps made.
      brindel::testsupport::eventually([&] { return ctx.done(); });
    });
    ASSERT_TRUE(id);
    brindel::testsupport::eventually([&] { return made >= steps; });
    auto listed = server::tasksNow(*app);
    ASSERT_FALSE(listed.empty());
    EXPECT_TRUE(listed.back().stoppable);
    EXPECT_EQ(serve("POST", "/api/admin/tasks/" + std::to_string(*id) + "/stop").status, 200);
    // The task's own thread closes the row after its body returns, later than the route's answer,
    // so the table is polled.
    brindel::testsupport::eventually([&] { return integer("SELECT COUNT(*) FROM tasks WHERE ended_at IS NULL") == 0; }, 20s, 1ms);
    auto r = server::taskRows(*app, "id = ?", {*id})[0];
    EXPECT_TRUE(r.ended);
    EXPECT_EQ(r.task.done, steps);
    EXPECT_EQ(r.task.got, 1);
    // The steps left over count as stopped: 10 - 3 = 7. With 10 of 10 made nothing is left over,
    // yet a stopped task still records 1, so it can be told from one that ran to its end.
    EXPECT_EQ(r.task.stopped, stopped);
  }
}

TEST_F(JobsAdmin, ASelfRunTaskEndsAfterACrashOrAShutdownWithNothingStopped) {
  // Reports one failed step and then throws. The exception must be caught by the task's wrapper,
  // which logs it and closes the row.
  auto crashed = server::goTask(*app, "download", 0, 5, [](const base::Context&, const server::TaskStep& step) {
    step(true, false);
    throw std::runtime_error("tracker gone");
  });
  ASSERT_TRUE(crashed);
  // A task that ends only when its context does, which here comes from the server stopping and not
  // from a stop request.
  auto waited = server::goTask(*app, "fetch", 0, 5, [](const base::Context& ctx, const server::TaskStep&) {
    brindel::testsupport::eventually([&] { return ctx.done(); });
  });
  ASSERT_TRUE(waited);
  // The waiting task stays open, so one open row is the state to wait for, not none.
  brindel::testsupport::eventually([&] { return integer("SELECT COUNT(*) FROM tasks WHERE ended_at IS NULL") <= 1; }, 20s, 1ms);
  auto c = server::taskRows(*app, "id = ?", {*crashed})[0];
  EXPECT_TRUE(c.ended);
  // Only the step reported before the crash is counted. The steps never made are not called
  // stopped either, as nobody asked for a stop.
  EXPECT_EQ(c.task.failed, 1);
  EXPECT_EQ(c.task.stopped, 0);
  EXPECT_EQ(linesWith("A task (download) crashed: tracker gone"), 1u);
  app->cancel();  // the server stops
  // The body ends and its row is written on another thread; waiting for the group makes sure the
  // row is final before it is read.
  ASSERT_TRUE(app->wg.waitFor(5s));
  auto w = server::taskRows(*app, "id = ?", {*waited})[0];
  EXPECT_TRUE(w.ended);
  EXPECT_EQ(w.task.stopped, 0);
}

TEST_F(JobsAdmin, StartEndsSelfRunTasksOfADeadProcessAndOldTasksGo) {
  // An empty job list marks a task that runs its own work, and a missing end time one that is
  // still open, as a process that died would leave it.
  auto ins = [&](const char* jobs, int64_t total, int64_t done, int stopAsked, std::optional<int64_t> ended) {
    auto r = D().exec(
        "INSERT INTO tasks (kind, jobs, total, done, stop_asked, created_at, ended_at) VALUES ('titles', ?, ?, ?, ?, ?, ?)",
        jobs, total, done, stopAsked, now() - 100000, ended);
    EXPECT_TRUE(r);
    return r ? r->lastInsertId : 0;
  };
  // Two open self-run tasks that differ only in whether a stop was asked. Both are ended, but only
  // the second counts its missing steps as stopped: 10 - 4 = 6.
  int64_t died = ins("[]", 10, 4, 0, std::nullopt);
  int64_t asked = ins("[]", 10, 4, 1, std::nullopt);
  // This one lists a job, so its progress lives in the jobs table and a restart must not end it.
  int64_t batch = ins("[1]", 0, 0, 0, std::nullopt);
  // The end times of 59 and 61 seconds ago lie on either side of the minute for which an ended
  // task is still listed; the third, two days old, is past keeping at all.
  int64_t recent = ins("[]", 1, 1, 0, now() - 59);
  int64_t minute = ins("[]", 1, 1, 0, now() - 61);
  int64_t old = ins("[]", 1, 1, 0, now() - 2 * 86400);
  server::endTasks(*app);
  // Reads the row anew at each use, so the checks see the table as it is at that moment.
  auto ended = [&](int64_t id) { return server::taskRows(*app, "id = ?", {id}); };
  EXPECT_TRUE(ended(died)[0].ended);
  EXPECT_EQ(ended(died)[0].task.stopped, 0);
  EXPECT_EQ(ended(asked)[0].task.stopped, 6);
  EXPECT_FALSE(ended(batch)[0].ended);
  std::vector<int64_t> shown;
  for (const auto& t : server::tasksNow(*app)) shown.push_back(t.id);
  EXPECT_TRUE(std::find(shown.begin(), shown.end(), recent) != shown.end());
  // Listed because it was ended just now, by endTasks, although it was created long ago.
  EXPECT_TRUE(std::find(shown.begin(), shown.end(), died) != shown.end());
  EXPECT_TRUE(std::find(shown.begin(), shown.end(), minute) == shown.end());
  // The two-day-old row is deleted, while the one that ended 61 seconds ago has only left the list
  // and is still in the table.
  EXPECT_TRUE(ended(old).empty());
  EXPECT_FALSE(ended(minute).empty());
  auto w = serve("GET", "/api/admin/tasks");
  EXPECT_EQ(w.status, 200);
  EXPECT_TRUE(json(w).is_array());
}

// ---- The invariants sweep ------------------------------------------------------------------

TEST_F(JobsAdmin, RepairOnceRepairsThenReportsOnceThenStaysQuiet) {
  // The first call for a key allows the repair, the second refuses and reports, and the third
  // refuses in silence. The key decides, not the text: "stale:1" concerns the same picture and
  // starts afresh.
  EXPECT_TRUE(server::repairOnce(*app, "picture:1", "picture 1 coming with no job"));
  EXPECT_FALSE(server::repairOnce(*app, "picture:1", "picture 1 coming with no job"));
  EXPECT_FALSE(server::repairOnce(*app, "picture:1", "picture 1 coming with no job"));
  EXPECT_TRUE(server::repairOnce(*app, "stale:1", "picture 1 replaced with no job"));
  EXPECT_EQ(linesWith("Still picture 1 coming with no job after being repaired: left as it is"), 1u);
}

TEST_F(JobsAdmin, PicturesAndStoresWithoutAJobAreRepairedOnce) {
  auto art = [&](const char* state, int64_t created) {
    auto r = D().exec("INSERT INTO artwork (owner, owner_id, kind, src, state, created_at) VALUES ('work', 1, 'poster', 'x', ?, ?)",
                      state, created);
    return r ? r->lastInsertId : 0;
  };
  // Only 10 seconds old, so it is left alone for now: its job may be about to be queued. The
  // pictures aged 120 seconds are past that grace time.
  int64_t fresh = art("pending", now() - 10);
  int64_t settled = art("pending", now() - 120);
  // Its only job was cancelled, so queueing another is not the cure; the picture itself is marked
  // failed.
  int64_t lastFailed = art("pending", now() - 120);
  job("images", "cancelled", lastFailed, 30, now());
  // A stale picture gets no grace time: created this very second, it is queued in the first sweep.
  int64_t stale = art("stale", now());
  int64_t carried = art("pending", now() - 120);
  // This picture already has a job, so the count must stay at 1 and not become 2.
  job("images", "queued", carried);
  ASSERT_TRUE(D().exec("INSERT INTO stores (id, path, position, created_at, retiring) VALUES (3, '/d/3', 0, 0, 1)"));

  server::reconcile(*app);
  auto jobsOf = [&](const char* kind, int64_t ref) {
    return integer(fmt::format("SELECT COUNT(*) FROM jobs WHERE kind = '{}' AND ref = {} AND state = 'queued'", kind, ref));
  };
  EXPECT_EQ(jobsOf("images", fresh), 0);
  EXPECT_EQ(jobsOf("images", settled), 1);
  EXPECT_EQ(jobsOf("images", stale), 1);
  EXPECT_EQ(jobsOf("images", carried), 1);
  EXPECT_EQ(jobsOf("evacuate", 3), 1);
  EXPECT_EQ(integer("SELECT COUNT(*) FROM artwork WHERE state = 'failed' AND id = " + std::to_string(lastFailed)), 1);
  EXPECT_EQ(linesWith(fmt::format("Invariant: picture {} coming with no job: queued again", settled)), 1u);
  EXPECT_EQ(linesWith(fmt::format("Invariant: picture {} coming with no job (its last one failed): marked failed", lastFailed)),
            1u);
  EXPECT_EQ(linesWith(fmt::format("Picture {}: its new source made again", stale)), 1u);
  EXPECT_EQ(linesWith("Invariant: store 3 being retired with no job: queued again"), 1u);

  // The fresh picture a minute later; a repair that did not cure is reported once.
  clock.advance(61s);
  // Takes away the job the first sweep queued, so the store looks as if its repair had not helped.
  ASSERT_TRUE(D().exec("DELETE FROM jobs WHERE kind = 'evacuate'"));
  // The first of these two sweeps meets the store's problem again and reports it, the second finds
  // it already reported. The line must therefore appear once, with no new evacuate job.
  server::reconcile(*app);
  server::reconcile(*app);
  // The picture is now 10 + 61 = 71 seconds old and gets its job.
  EXPECT_EQ(jobsOf("images", fresh), 1);
  EXPECT_EQ(jobsOf("evacuate", 3), 0);
  EXPECT_EQ(linesWith("Still store 3 being retired with no job after being repaired: left as it is"), 1u);
}

TEST_F(JobsAdmin, ChecksRegisteredByOtherConcernsRunInTheirPlace) {
  std::vector<std::string> ran;
  // Registered in the order 5, 1, 2, 7 and expected to run by number. Number 2 throws, which must
  // not keep 5 and 7 from running.
  server::addInvariant(*app, 5, "identify", [&](server::App&, int64_t) { ran.push_back("5"); });
  server::addInvariant(*app, 1, "passes", [&](server::App&, int64_t) { ran.push_back("1"); });
  server::addInvariant(*app, 2, "encode", [&](server::App&, int64_t) { throw std::runtime_error("broken check"); });
  server::addInvariant(*app, 7, "last", [&](server::App&, int64_t t) {
    // The time handed to a check is the App's faked one, so checks in one sweep can compare ages
    // against it.
    EXPECT_EQ(t, now());
    ran.push_back("7");
  });
  server::reconcile(*app);
  EXPECT_EQ(ran, (std::vector<std::string>{"1", "5", "7"}));
}

TEST_F(JobsAdmin, RequeueEncodeQueuesTheStepTheMediaLacks) {
  auto media = [&](int64_t id, int64_t done) {
    std::string fp = "fp" + std::to_string(id);
    ASSERT_TRUE(D().exec("INSERT INTO source_files (fp, size, first_seen) VALUES (?, 1, 0)", fp));
    ASSERT_TRUE(D().exec("INSERT INTO media (id, fp, passes_done, created_at, updated_at) VALUES (?, ?, ?, 0, 0)", id, fp, done));
  };
  auto profile = server::resolveProfile(*app, 0, "");
  ASSERT_TRUE(profile) << profile.error().message();
  // The number of passes comes from the resolved profile, so the test holds for a profile of any
  // length from two up.
  int64_t passes = static_cast<int64_t>(norm::passes(*profile).size());
  // Media 3 has one pass done and must still lack another, which needs at least two.
  ASSERT_GE(passes, 2);
  std::vector<std::pair<int, int>> after;
  auto& seams = server::reconcileSeams(*app);
  // The seams decide by media id: 2 is served directly, 5 belongs to another profile, and a call
  // after the last pass is recorded instead of carried out.
  seams.mediaDirect = [](server::App&, int64_t m) { return m == 2; };
  seams.otherProfile = [](server::App&, int64_t m) { return m == 5; };
  seams.afterPass = [&](server::App&, int64_t, int pass, int n) -> base::Result<void> {
    after.push_back({pass, n});
    return {};
  };
  media(1, 0);
  media(2, 0);
  media(3, 1);
  media(4, passes);
  media(5, 1);
  ASSERT_TRUE(server::requeueEncode(*app, 1, true));
  ASSERT_TRUE(server::requeueEncode(*app, 2, false));
  ASSERT_TRUE(server::requeueEncode(*app, 3, false));
  ASSERT_TRUE(server::requeueEncode(*app, 4, false));
  ASSERT_TRUE(server::requeueEncode(*app, 5, false));
  // Writes the jobs of one media as a single text in id order, so an extra job or a wrong arg or
  // priority shows in one comparison.
  auto queued = [&](int64_t ref) {
    std::string out;
    for (db::Rows& r : db::rowsOf(D(), "SELECT kind, arg, priority FROM jobs WHERE ref = ? ORDER BY id", ref)) {
      std::string k, a;
      int64_t p = 0;
      if (r.scan(k, a, p)) out += fmt::format("{} '{}' {};", k, a, p);
    }
    return out;
  };
  EXPECT_EQ(queued(1), "probe '' 10;");
  EXPECT_EQ(queued(2), "direct '' 100;");
  // One pass done means that pass 1, counted from 0, is next, and so the arg is '1'.
  EXPECT_EQ(queued(3), "normalize '1' 200;");
  // With its passes complete the media needs no job; what may be missing is the work after the
  // last pass, so that is run instead. With two passes the recorded pair would be {1, 2}.
  EXPECT_EQ(queued(4), "");
  EXPECT_EQ(queued(5), "");  // re-planned elsewhere
  EXPECT_EQ(after, (std::vector<std::pair<int, int>>{{static_cast<int>(passes - 1), static_cast<int>(passes)}}));
}

TEST_F(JobsAdmin, ALostEncodeIsQueuedAgainWithinAMinute) {
  // A normalize row left running by nobody: no run of this process, its lease long gone.
  ASSERT_TRUE(D().exec(
      "INSERT INTO jobs (kind, ref, arg, state, created_at, started_at, worker, lease_until, attempts) "
      "VALUES ('normalize', 5, '0', 'running', ?, ?, 'local', ?, 1)",
      now() - 600, now() - 300, now() + 30));
  // The table holds only the row just inserted, so the highest id is its id. Its lease ends 30
  // seconds ahead of the clock, and the steps below move the clock 60 seconds, past that end.
  int64_t id = integer("SELECT MAX(id) FROM jobs");
  // Raised on the loop's thread and read here, as the sign that a sweep has run to its end.
  std::atomic<int> sweeps{0};
  server::every(*app, 15s, "jobs", [&] {
    server::sweepJobs(*app);
    ++sweeps;
  });
  server::every(*app, 60s, "invariants", [&] { server::reconcile(*app); });
  // Both loops must have set their timers before the clock moves; an advance made earlier would
  // not be seen by a loop that is not yet waiting.
  brindel::testsupport::eventually([&] { return clock.pendingTimers() >= 2; });
  // Four steps of 15 seconds make the minute, so the 60-second invariants loop comes due as well.
  // Waiting for a sweep after each step gives the jobs loop its turn before the clock moves on.
  for (int s = 0; s < 4; ++s) {
    int before = sweeps;
    clock.advance(15s);
    brindel::testsupport::eventually([&] { return sweeps != before; });
  }
  EXPECT_EQ(stateOf(id), "queued");
  // The row started with 1 attempt and is back at 0: a run lost with its process does not count
  // against the job.
  EXPECT_EQ(integer("SELECT attempts FROM jobs WHERE id = " + std::to_string(id)), 0);
  // Several sweeps have run by now, but the row was put back only once, so the line may appear
  // only once.
  EXPECT_EQ(linesWith("1 job marked running with nothing running them: back in the queue"), 1u);
}

}  // namespace jobsadmin_test
