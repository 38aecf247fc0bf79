// The spending guard on an App with a fake clock: the gate against the daily limits, the
// life of a daily stop, which stop wins, the refusals of queueing, the cancelled work and its
// log line, one stop per App, the day's usage, and a provider without token counts that still
// reaches the limit.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "db/settings.h"
#include "http/api.h"
#include "llm/client.h"
#include "server/jobs/queue.h"
#include "server/logcapture.h"
#include "server/models/guard.h"
#include "server/models/settings.h"
#include "server/models/fixture.h"
#include "support/tempapp.h"

namespace brindel::models_testing {
namespace {

using namespace std::chrono_literals;
using server::aiGate;
using server::aiStop;
using server::spent;
using server::stopAI;
using testing::TempApp;

// Saves the whole "ai" setting, so whatever an earlier call stored is replaced. As the gate's
// cases show, -1 means no limit, 0 means the default (2000000 in, 400000 out) and a positive
// number is the limit itself. The ASSERT returns from this helper only; the calling test still
// goes on.
void limits(TempApp& t, int64_t in, int64_t out) {
  ASSERT_TRUE(db::setSetting(*t.app->db, "ai", base::Json{{"provider", {{"kind", "openai"}}}, {"daily_in", in}, {"daily_out", out}}));
}

// Reads the row itself, so a test sees what was stored and not what a call reported. EXPECT is
// used because ASSERT needs a function that returns void.
std::string stateOf(TempApp& t, int64_t id) {
  std::string s;
  EXPECT_TRUE(t.app->db->queryRow("SELECT state FROM jobs WHERE id = ?", id).scan(s));
  return s;
}

TEST(AIGuard, GateAgainstTheDailyLimits) {
  struct C {
    const char* name;
    int64_t in, out;          // the stored limits
    int64_t usedIn, usedOut;  // today's use
    const char* detail;       // of the daily stop recorded; empty: allowed
  } cases[] = {
      {"negative limits never stop", -1, -1, 50'000'000, 9'000'000, ""},
      {"the default input limit, one under", 0, 0, 1'999'999, 0, ""},
      {"the default input limit, reached", 0, 0, 2'000'000, 0, "2000000 input tokens used today, the limit is 2000000"},
      {"the default output limit, reached", 0, 0, 0, 400'000, "400000 output tokens used today, the limit is 400000"},
      {"exactly at the limit", 100, -1, 100, 0, "100 input tokens used today, the limit is 100"},
      {"one token under it", 100, -1, 99, 10'000'000, ""},
      {"over the output limit", -1, 50, 10'000'000, 51, "51 output tokens used today, the limit is 50"},
  };
  for (const C& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own app: usage adds up over a day and a recorded stop stays stored, so a
    // shared one would carry both into the next case.
    TempApp t("ai-gate");
    limits(t, c.in, c.out);
    // Books the usage directly, without a model call. The last argument is seconds of speech,
    // which these limits do not count.
    spent(*t.app, c.usedIn, c.usedOut, 0);
    auto g = aiGate(*t.app);
    // An empty detail marks an allowed case. The limit itself is already too much: with a limit of
    // 100, 99 used tokens pass and 100 are refused.
    if (!*c.detail) {
      EXPECT_TRUE(g);
      EXPECT_FALSE(aiStop(*t.app));
      continue;
    }
    ASSERT_FALSE(g);
    EXPECT_TRUE(g.error().is(server::errModelsStopped()));
    // The caller gets the general words; the numbers are kept in the detail of the recorded stop.
    EXPECT_EQ(g.error().message(), "language models stopped: the day's limit of tokens is reached");
    auto s = aiStop(*t.app);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->reason, "daily");
    EXPECT_EQ(s->detail, c.detail);
    // The day comes from the app's fake clock, and it is what lets the stop lapse when the date
    // changes.
    EXPECT_EQ(s->day, base::localDay(t.clock.now()));
    // Refused again while in force, without recording anything new.
    EXPECT_FALSE(aiGate(*t.app));
  }
}

TEST(AIGuard, DailyStopLapsesAtTheNextDayAndWhenTheLimitIsRaised) {
  TempApp t("ai-lapse");
  limits(t, 100, -1);
  spent(*t.app, 100, 0, 0);
  // This call is needed for more than its answer: the gate's refusal records the daily stop. Usage
  // at the limit does not do so by itself.
  ASSERT_FALSE(aiGate(*t.app));
  ASSERT_TRUE(aiStop(*t.app));

  // Only the limit changes here, not the stored stop. Whether a daily stop is in force is worked
  // out again at each question: 100 used against 1000 lifts it, 100 used against 100 brings it
  // back.
  limits(t, 1000, -1);
  EXPECT_FALSE(aiStop(*t.app)) << "raising the limit lifts the stop at once";
  EXPECT_TRUE(aiGate(*t.app));
  limits(t, 100, -1);
  EXPECT_TRUE(aiStop(*t.app)) << "the stored stop of today is in force again";

  // A new day changes two things at once: the stored stop carries another date, and the usage
  // counted for today starts again from zero.
  t.clock.advance(24h);
  EXPECT_FALSE(aiStop(*t.app)) << "yesterday's stop";
  server::AIStop stored;
  ASSERT_TRUE(db::getSetting(*t.app->db, "ai_stop", stored));
  EXPECT_EQ(stored.reason, "daily");  // the setting is not touched
  EXPECT_EQ(server::tokensToday(*t.app), (server::Tokens{0, 0}));
  EXPECT_TRUE(aiGate(*t.app));
}

TEST(AIGuard, WhichStopWins) {
  struct C {
    const char* name;
    std::vector<const char*> reasons;  // stopAI in this order
    const char* inForce;
    // A line is logged when a stop is newly recorded or replaced by a stronger one, so daily then
    // billing gives two lines, and billing then daily gives one.
    size_t logged;
  } cases[] = {
      {"billing replaces daily", {"daily", "billing"}, "billing", 2},
      {"daily never replaces billing", {"billing", "daily"}, "billing", 1},
      {"the same reason again logs nothing", {"daily", "daily"}, "daily", 1},
      {"billing twice", {"billing", "billing"}, "billing", 1},
  };
  for (const C& c : cases) {
    SCOPED_TRACE(c.name);
    TempApp t("ai-wins");
    limits(t, 10, -1);
    spent(*t.app, 10, 0, 0);  // a daily stop is in force only at the limit
    libtest::LogCapture log;
    // The detail differs by reason, so comparing it below shows that the reason and the words in
    // force come from the same call.
    for (const char* r : c.reasons) stopAI(*t.app, r, std::string("because of ") + r);
    auto s = aiStop(*t.app);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->reason, c.inForce);
    EXPECT_EQ(s->detail, std::string("because of ") + c.inForce);
    EXPECT_EQ(log.with("Language models stopped").size(), c.logged);
  }
}

TEST(AIGuard, QueueingWhileStopped) {
  const std::string billing =
      "language models are stopped: the provider refused the account (resume them in Settings once it is seen to)";
  const std::string daily = "language models are stopped: the day's limit of tokens is reached";
  // The kind alone does not always decide: "scenes" is refused with the argument "chapnames" but
  // allowed with an empty one, while "sttprep" is refused with either argument tried.
  struct C {
    const char* kind;
    const char* arg;
    bool refused;
  } cases[] = {
      {"subtrans", "", true},   {"subocr", "3", true},        {"chapnames", "", true}, {"sublang", "", true},
      {"transcribe", "", true}, {"sttwrite", "", true},       {"sttprep", "", true},   {"sttprep", "anything", true},
      {"scenes", "chapnames", true}, {"scenes", "", false},   {"probe", "", false},    {"normalize", "", false},
  };
  TempApp t("ai-queue");
  limits(t, 10, -1);
  // Shows that all these kinds can be queued at first, so the refusals below come from the stop
  // alone.
  for (const C& c : cases) EXPECT_TRUE(server::checkAIQueue(*t.app, c.kind, c.arg)) << c.kind << " before any stop";
  spent(*t.app, 10, 0, 0);
  // The queue check looks for a recorded stop and does not compare usage with the limit, so 10 of
  // 10 used tokens still let a job in until the gate has refused a request.
  EXPECT_TRUE(server::checkAIQueue(*t.app, "subtrans", "")) << "at the limit, but no request refused yet";
  // Daily has to come first: billing replaces it, but daily would not replace billing, and the
  // second round would then see the wrong text. The 10 tokens booked above keep the daily stop in
  // force.
  for (const auto& [reason, text] : {std::pair{"daily", daily}, std::pair{"billing", billing}}) {
    stopAI(*t.app, reason, "x");
    for (const C& c : cases) {
      SCOPED_TRACE(std::string(reason) + " " + c.kind + " " + c.arg);
      auto q = server::checkAIQueue(*t.app, c.kind, c.arg);
      EXPECT_EQ(!q, c.refused);
      if (q) continue;
      // The refusal must carry an HTTP status and a text that a route can answer with, not just be
      // some error.
      auto api = http::asApiError(q.error());
      ASSERT_TRUE(api);
      EXPECT_EQ(api->status, 409);
      EXPECT_EQ(api->msg, text);
    }
  }
  // Through the queue itself.
  auto id = server::enqueue(*t.app, "subtrans", 7, "", 100);
  // The billing stop from the loop's last round is still in force, so the real queue refuses
  // "subtrans" and, below, still takes "probe".
  ASSERT_FALSE(id);
  EXPECT_EQ(http::asApiError(id.error())->status, 409);
  EXPECT_TRUE(server::enqueue(*t.app, "probe", 7, "", 100));
}

TEST(AIGuard, StopCancelsQueuedModelWorkAndCountsIt) {
  struct C {
    int queued;
    const char* words;
  } cases[] = {{0, "; 0 queued jobs cancelled."}, {1, "; 1 queued job cancelled."}, {3, "; 3 queued jobs cancelled."}};
  for (const C& c : cases) {
    SCOPED_TRACE(c.queued);
    TempApp t("ai-cancel");
    std::vector<int64_t> model;
    const char* kinds[] = {"subtrans", "sttprep", "transcribe"};
    // Takes one kind for each job, so a case may queue at most three, the length of kinds.
    for (int i = 0; i < c.queued; ++i) model.push_back(*server::enqueueIn(*t.app->db, kinds[i], 1, "", 100));
    int64_t scenes = *server::enqueueIn(*t.app->db, "scenes", 1, "", 100);
    int64_t probe = *server::enqueueIn(*t.app->db, "probe", 1, "", 100);
    libtest::LogCapture log;
    // The detail has two lines on purpose: only the first may reach the log line checked below.
    stopAI(*t.app, "billing", "language model service: no credit (HTTP 402)\nsecond line");
    for (int64_t id : model) EXPECT_EQ(stateOf(t, id), "cancelled");
    // With an empty argument "scenes" is not model work, so the stop leaves it queued and out of
    // the count.
    EXPECT_EQ(stateOf(t, scenes), "queued");
    EXPECT_EQ(stateOf(t, probe), "queued");
    auto lines = log.with("Language models stopped");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], std::string("error ai Language models stopped: the provider refused the account (language model "
                                    "service: no credit (HTTP 402))") +
                            c.words + " Nothing is asked of them until resumed in Settings.");
    // No usage was booked in this app, so once the billing stop is cleared nothing else holds the
    // gate shut.
    ASSERT_TRUE(server::resumeAI(*t.app));
    EXPECT_FALSE(aiStop(*t.app));
    EXPECT_TRUE(aiGate(*t.app));
  }
}

TEST(AIGuard, OneStopPerApp) {
  TempApp one("ai-one"), two("ai-two");
  libtest::LogCapture log;
  std::vector<std::jthread> failing;
  // Eight threads report the same refusal at about the same time; finding the stop absent and
  // recording it must act as one step, or more than one line would be logged.
  for (int i = 0; i < 8; ++i) failing.emplace_back([&] { stopAI(*one.app, "billing", "refused"); });
  // Destroying a jthread joins it, so all eight calls have returned before the log is counted.
  failing.clear();
  EXPECT_EQ(log.with("Language models stopped").size(), 1u);
  EXPECT_TRUE(aiStop(*one.app));
  // The stop belongs to one App, not to the process: the second app runs beside the first and is
  // still allowed.
  EXPECT_FALSE(aiStop(*two.app));
  EXPECT_TRUE(aiGate(*two.app));
}

TEST(AIGuard, UsageAddsUpByDay) {
  TempApp t("ai-usage");
  spent(*t.app, 3, 4, 0);
  spent(*t.app, 5, 1, 0);
  spent(*t.app, 0, 0, 12.5);  // speech: seconds only
  // The three calls add up to 3 + 5 + 0 tokens read and 4 + 1 + 0 written.
  EXPECT_EQ(server::tokensToday(*t.app), (server::Tokens{8, 5}));
  t.clock.advance(24h);
  spent(*t.app, 1, 1, 0);
  EXPECT_EQ(server::tokensToday(*t.app), (server::Tokens{1, 1}));
  // Usage is kept as one row a day: the first three calls share a row and the call after the clock
  // moved opens the second.
  EXPECT_EQ(t.count("SELECT COUNT(*) FROM ai_usage"), 2);
  double audio = 0;
  // Ordered by day, the first row is the one from before the clock moved, which holds the seconds
  // of speech.
  ASSERT_TRUE(t.app->db->queryRow("SELECT audio FROM ai_usage ORDER BY day LIMIT 1").scan(audio));
  EXPECT_EQ(audio, 12.5);
}

// A provider that sends no token counts is still counted (the client's estimate), failed
// answers too, and the call after the limit is refused before anything is sent.
TEST(AIGuard, AnswersWithoutCountsReachTheLimit) {
  // Declared before the app, so it is destroyed after it and stays reachable for as long as the
  // app's client exists.
  testsupport::FakeService fake;
  TempApp t("ai-spend");
  // The output side has no limit, so only the estimate of the tokens read can bring the stop.
  ASSERT_TRUE(db::setSetting(*t.app->db, "ai", base::Json{{"provider", {{"kind", "openai"}, {"url", fake.base() + "/v1"}}},
                                                       {"daily_in", 100}, {"daily_out", -1}}));
  base::Json plain = {{"choices", base::Json::array({base::Json{{"index", 0},
                                                                {"message", {{"role", "assistant"}, {"content", "ok"}}},
                                                                {"finish_reason", "stop"}}})}};
  fake.on("POST /v1/chat/completions", Answer::json(plain));
  // The scripted step is used up by the first request, which is cut off; the requests after it get
  // the standing answer set above.
  fake.script("POST /v1/chat/completions", {testsupport::Step::cut()});
  llm::Request req;
  req.model = "m";
  req.messages.push_back({"user", std::string(60, 'x'), {}});
  const llm::Provider p = server::aiSettings(*t.app).provider;
  auto& client = server::modelClient(*t.app);
  EXPECT_FALSE(client.complete(base::background(), p, req));  // an answer cut short
  const int64_t afterFailure = server::tokensToday(*t.app).in;
  EXPECT_GT(afterFailure, 0);
  // The loop's condition stores each result in r, so r holds the refusal when the loop ends. The
  // bound of 100 makes a guard that does not stop fail the test instead of looping on.
  int answered = 0;
  base::Result<llm::Response> r;
  while ((r = client.complete(base::background(), p, req)) && answered < 100) ++answered;
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(server::errModelsStopped())) << r.error().message();
  EXPECT_GE(answered, 1);
  EXPECT_GE(server::tokensToday(*t.app).in, 100);
  // The gate looks before a call and the tokens are booked after it, so the last allowed call may
  // pass the limit. The test therefore leaves room for another 100 tokens above the limit.
  EXPECT_LT(server::tokensToday(*t.app).in - afterFailure, 100 + 100) << "no call passed far beyond the limit";
  // The one added to the answered calls is the first request, which was sent but cut short.
  EXPECT_EQ(fake.count("POST /v1/chat/completions"), size_t(answered + 1));  // the refused one was never sent
}

}  // namespace
}  // namespace brindel::models_testing
