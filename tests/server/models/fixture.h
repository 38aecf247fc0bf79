// The language models' test ground: a fake provider on 127.0.0.1 that both public provider
// addresses point at, and a real server on port 0 whose console lines are kept (and still go
// to its journal) so that a test can look for what must never be written.
#pragma once

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "base/jsonvalue.h"
#include "console/console.h"
#include "journal/journal.h"
#include "server/e2e.h"
#include "support/envvar.h"
#include "support/fakeservice.h"
#include "db/settings.h"

namespace brindel::models_testing {

using testsupport::Answer;

// The provider's model list: one chat model beside an embedding and a speech model.
inline base::Json modelList() {
  return base::Json{{"data", base::Json::array({base::Json{{"id", "chat-small"}}, base::Json{{"id", "text-embedding-3-small"}},
                                                base::Json{{"id", "whisper-1"}}})}};
}

// A whole chat/completions answer with its token counts.
inline Answer chatAnswer(const std::string& text, int prompt, int completion, int reasoning = 0) {
  return Answer::json(base::Json{
      {"choices", base::Json::array({base::Json{{"index", 0},
                                                {"message", {{"role", "assistant"}, {"content", text}}},
                                                {"finish_reason", "stop"}}})},
      {"usage",
       {{"prompt_tokens", prompt},
        {"completion_tokens", completion},
        {"completion_tokens_details", {{"reasoning_tokens", reasoning}}}}}});
}

// A provider's refusal whose words quote the key, as some providers do.
inline Answer refusal(int status, const std::string& words) {
  return Answer::json(base::Json{{"error", {{"message", words}}}}, status);
}

// The console's lines, kept while the fixture lives and passed on to the journal.
class ConsoleLines {
 public:
  void start(std::shared_ptr<journal::Journal> j) {
    console::setSink([this, j](const console::Record& r) {
      {
        std::lock_guard lk(mu_);
        lines_.push_back(r.level + " " + r.system + " " + r.msg);
        for (const auto& m : r.more) lines_.back() += "\n" + m;
      }
      if (j) j->add(r);
    });
  }
  ~ConsoleLines() { console::setSink(nullptr); }
  std::vector<std::string> with(std::string_view text) const {
    std::lock_guard lk(mu_);
    std::vector<std::string> out;
    for (const auto& l : lines_)
      if (l.find(text) != std::string::npos) out.push_back(l);
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

class ModelsServer : public testing::ServerE2E {
 protected:
  ModelsServer() {
    fake.on("GET /v1/models", Answer::json(modelList()));
    fake.on("GET /anthropic/v1/models", Answer::json(base::Json{{"data", base::Json::array({base::Json{{"id", "claude-x"}}})}}));
    fake.on("POST /v1/chat/completions", chatAnswer("fine", 5, 7));
  }
  void beforeStart() override { lines.start(app_->journal); }

  // The fake as a compatible server's address.
  std::string compatible() const { return fake.base() + "/v1"; }

  http::testkit::Reply admin(std::string method, std::string path, std::optional<std::string> body = std::nullopt) {
    return call(testing::mk(std::move(method), std::move(path),
                            {"X-Test-User: admin", "X-Brindel: 1", "Content-Type: application/json"}, std::move(body)));
  }
  static base::Json json(const http::testkit::Reply& r) {
    auto j = base::parseJSON(r.body);
    return j ? *j : base::Json();
  }
  static std::string errorOf(const http::testkit::Reply& r) {
    base::Json j = json(r);
    return j.is_object() && j.contains("error") ? j["error"].get<std::string>() : "";
  }
  void store(const char* key, const base::Json& v) { ASSERT_TRUE(db::setSetting(*app_->db, key, v)); }

  // Where a secret must never show: the console's lines, the journal and the jobs' errors.
  void neverWritten(const std::string& secret) {
    EXPECT_TRUE(lines.with(secret).empty()) << lines.with(secret).front();
    journal::Query q;
    q.text = secret;
    if (app_->journal) {
      EXPECT_TRUE(app_->journal->find(q).records.empty());
    }
    int64_t n = -1;
    ASSERT_TRUE(app_->db->queryRow("SELECT COUNT(*) FROM jobs WHERE instr(COALESCE(error, ''), ?) > 0", secret).scan(n));
    EXPECT_EQ(n, 0);
  }

  testsupport::FakeService fake;
  testsupport::EnvVar openai{"BRINDEL_OPENAI_BASE", fake.base() + "/v1"};
  testsupport::EnvVar anthropic{"BRINDEL_ANTHROPIC_BASE", fake.base() + "/anthropic/v1"};
  ConsoleLines lines;
};

}  // namespace brindel::models_testing
