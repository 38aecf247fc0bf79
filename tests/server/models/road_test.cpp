// The roads of model work to a stop on the real server and the real job runner: a "sublang"
// handler (this test's own) asks the model client; the provider refuses the account, or the
// day's tokens run out; the other queued model jobs are cancelled, queueing is refused, the
// state route shows the stop, resume clears it, and the key shows nowhere.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "db/db.h"
#include "db/tx.h"
#include "llm/client.h"
#include "server/jobs/queue.h"
#include "server/jobs/runner.h"
#include "server/models/guard.h"
#include "server/models/settings.h"
#include "server/models/fixture.h"
#include "support/eventually.h"

namespace brindel::models_testing {
namespace {

// Distinctive enough that a text search for it cannot match ordinary output by chance.
const std::string kSecret = "sk-road-Xq81-distinctive";

class ModelRoads : public ModelsServer {
 protected:
  // The base version goes first, because it begins keeping the console's lines; what is written
  // from then on can be searched for the key. The settings and the handler are in place before the
  // server starts.
  void beforeStart() override {
    ModelsServer::beforeStart();
    // With a concurrency of 1 the first job's refusal comes before a second job is started. With
    // more, several requests could be under way, and the exact counts of requests and cancelled
    // jobs below would not hold.
    store("ai", base::Json{{"provider", {{"kind", "openai"}, {"url", compatible()}, {"key", kSecret}}},
                           {"models", {{"subtitles", "chat-small"}}},
                           {"concurrency", 1}});
    // Passing the model client's error on makes the asking job end as "failed"; jobs still waiting
    // when the stop comes end as "cancelled" instead. The tests tell the two apart by this.
    server::jobs::handle(*app_, "sublang", [](server::App& a, const base::Context& ctx, server::Job&) -> base::Result<void> {
      auto use = server::aiFor(a, "subtitles");
      llm::Request req;
      req.model = use.model;
      req.messages.push_back({"user", "Which language is this?", {}});
      auto r = server::modelClient(a).complete(ctx, use.provider, req);
      if (!r) return base::fail(r.error());
      return {};
    });
  }

  // Queues the jobs at once, so that the lane (one job at a time) finds them all queued.
  std::vector<int64_t> queueAtOnce(int n, int64_t firstRef) {
    // One transaction makes the rows visible together at the commit, and the runner is poked only
    // after it. The references count up from firstRef, so queueAtOnce(3, 1) uses 1, 2 and 3.
    std::vector<int64_t> ids;
    auto tx = app_->db->begin();
    EXPECT_TRUE(tx);
    for (int i = 0; i < n; ++i) ids.push_back(*server::enqueueIn(*tx, "sublang", firstRef + i, "", 100));
    EXPECT_TRUE(tx->commit());
    app_->jobs->poke();
    return ids;
  }
  std::string state(int64_t id) {
    std::string s;
    EXPECT_TRUE(app_->db->queryRow("SELECT state FROM jobs WHERE id = ?", id).scan(s));
    return s;
  }
  // Failed and cancelled jobs count as ended too, so the tests check afterwards which of these
  // states each job reached.
  bool ended(const std::vector<int64_t>& ids) {
    for (int64_t id : ids)
      if (auto s = state(id); s == "queued" || s == "running") return false;
    return true;
  }
  base::Json aiState() { return json(admin("GET", "/api/admin/ai/state")); }

  // Works after either kind of stop. In the daily test 150 of 100 tokens are still used, yet the
  // job is accepted, because queueing asks for a recorded stop and not for the usage.
  void resumes() {
    auto r = admin("POST", "/api/admin/ai/resume", "{}");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(json(r), base::Json::parse(R"({"ok":true})"));
    EXPECT_TRUE(aiState()["stop"].is_null());
    EXPECT_TRUE(server::enqueue(*app_, "sublang", 99, "", 100));
  }
};

TEST_F(ModelRoads, TheProviderRefusesTheAccount) {
  // The refusal quotes the key, so the provider's words can carry it into the stop's detail, the
  // log and the job's error.
  fake.on("POST /v1/chat/completions", refusal(402, "You exceeded your current quota for key " + kSecret));
  auto ids = queueAtOnce(3, 1);
  ASSERT_TRUE(testsupport::eventually([&] { return ended(ids); }));
  // Only the first job asked; the other two were cancelled before their turn.
  EXPECT_EQ(fake.count("POST /v1/chat/completions"), 1u);
  EXPECT_EQ(state(ids[0]), "failed");
  EXPECT_EQ(state(ids[1]), "cancelled");
  EXPECT_EQ(state(ids[2]), "cancelled");

  base::Json s = aiState();
  ASSERT_TRUE(s["stop"].is_object()) << s.dump();
  EXPECT_EQ(s["stop"]["reason"], "billing");
  // The provider's words are kept, with the key replaced by "…" and the HTTP status added.
  EXPECT_EQ(s["stop"]["detail"], "language model service: You exceeded your current quota for key … (HTTP 402)");
  // The job that met the refusal was already running, so it is not among the two counted.
  EXPECT_EQ(lines.with("; 2 queued jobs cancelled.").size(), 1u);

  auto q = server::enqueue(*app_, "sublang", 50, "", 100);
  ASSERT_FALSE(q);
  EXPECT_EQ(q.error().message(),
            "language models are stopped: the provider refused the account (resume them in Settings once it is seen to)");
  // A retry is a second way into the queue and must meet the same refusal.
  auto retry = admin("POST", "/api/admin/jobs/" + std::to_string(ids[0]) + "/retry", "{}");
  EXPECT_EQ(retry.status, 409) << retry.body;

  neverWritten(kSecret);
  resumes();
}

TEST_F(ModelRoads, TheDaysTokensRunOut) {
  // Replaces the setting stored before the start, now with an input limit. The output limit is
  // left out, so its default of 400000 shows in the state below.
  store("ai", base::Json{{"provider", {{"kind", "openai"}, {"url", compatible()}, {"key", kSecret}}},
                         {"models", {{"subtitles", "chat-small"}}},
                         {"concurrency", 1},
                         {"daily_in", 100}});
  // One answer is enough to pass the limit: nothing is used when the first call is checked, and
  // 150 tokens are booked after it.
  fake.on("POST /v1/chat/completions", chatAnswer("French", 150, 3));
  auto first = queueAtOnce(1, 1);
  ASSERT_TRUE(testsupport::eventually([&] { return ended(first); }));
  EXPECT_EQ(state(first[0]), "done");
  EXPECT_EQ(aiState()["today"], base::Json::parse(R"({"in":150,"out":3})"));
  EXPECT_TRUE(aiState()["stop"].is_null()) << "no request refused yet";

  // These can still be queued, since no stop is recorded yet. The first one's call is refused by
  // the gate, which records the stop and so cancels the second.
  auto next = queueAtOnce(2, 10);
  ASSERT_TRUE(testsupport::eventually([&] { return ended(next); }));
  EXPECT_EQ(fake.count("POST /v1/chat/completions"), 1u) << "the call past the limit is never sent";
  EXPECT_EQ(state(next[0]), "failed");
  EXPECT_EQ(state(next[1]), "cancelled");
  base::Json s = aiState();
  ASSERT_TRUE(s["stop"].is_object()) << s.dump();
  EXPECT_EQ(s["stop"]["reason"], "daily");
  EXPECT_EQ(s["stop"]["detail"], "150 input tokens used today, the limit is 100");
  EXPECT_EQ(s["limit"], base::Json::parse(R"({"in":100,"out":400000})"));

  auto q = server::enqueue(*app_, "sublang", 50, "", 100);
  ASSERT_FALSE(q);
  EXPECT_EQ(q.error().message(), "language models are stopped: the day's limit of tokens is reached");
  resumes();
}

}  // namespace
}  // namespace brindel::models_testing
