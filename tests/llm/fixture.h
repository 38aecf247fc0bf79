// The fake providers of the model client's tests: one FakeService on 127.0.0.1 that every
// provider address points at (BRINDEL_OPENAI_BASE, BRINDEL_ANTHROPIC_BASE, BRINDEL_XAI_BASE),
// a client of its own, and what its usage hook was told.
#pragma once

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "base/jsonvalue.h"
#include "llm/client.h"
#include "support/envvar.h"
#include "support/fakeservice.h"

namespace brindel::llm::testing {

struct Usage {
  int64_t in = 0, out = 0;
  double audio = 0;
};

// "data: …\n\n" for each event's data.
inline std::string sse(const std::vector<std::string>& datas) {
  std::string s;
  for (const auto& d : datas) s += "data: " + d + "\n\n";
  return s;
}

// A chat/completions chunk with one choice.
inline std::string chunk(const std::string& content, const std::string& finish = "") {
  base::Json c = {{"index", 0}, {"delta", {{"content", content}}}};
  c["finish_reason"] = finish.empty() ? base::Json() : base::Json(finish);
  return base::dumpJSON(base::Json{{"choices", base::Json::array({c})}});
}

inline std::string usageChunk(int prompt, int completion, int reasoning = 0, int cached = 0) {
  return base::dumpJSON(base::Json{{"choices", base::Json::array()},
                                   {"usage",
                                    {{"prompt_tokens", prompt},
                                     {"completion_tokens", completion},
                                     {"prompt_tokens_details", {{"cached_tokens", cached}}},
                                     {"completion_tokens_details", {{"reasoning_tokens", reasoning}}}}}});
}

inline testsupport::Answer eventStream(std::string body, int status = 200) {
  testsupport::Answer a;
  a.status = status;
  a.body = std::move(body);
  a.contentType = "text/event-stream";
  return a;
}

// A fake clock made before the fixture that runs on it (a first base class).
struct OnFakeClock {
  base::FakeClock fakeClock;
};

class LlmTest : public ::testing::Test {
 protected:
  explicit LlmTest(base::Clock& clock = base::realClock())
      : client(clock),
        openai("BRINDEL_OPENAI_BASE", fake.base() + "/v1"),
        anthropic("BRINDEL_ANTHROPIC_BASE", fake.base() + "/anthropic/v1"),
        xai("BRINDEL_XAI_BASE", fake.base()) {
    client.setUsageHook([this](int64_t in, int64_t out, double audio) {
      std::lock_guard lk(mu);
      usage.push_back({in, out, audio});
    });
  }

  std::vector<Usage> counted() {
    std::lock_guard lk(mu);
    return usage;
  }

  Request ask(std::string model = "m1", std::string text = "hello") {
    Request r;
    r.model = std::move(model);
    r.messages.push_back({"user", std::move(text), {}});
    return r;
  }

  Provider openaiProvider(std::string key = "sk-test") { return Provider{"openai", "", std::move(key)}; }
  Provider anthropicProvider(std::string key = "ak-test") { return Provider{"anthropic", "", std::move(key)}; }

  testsupport::FakeService fake;
  Client client;
  testsupport::EnvVar openai, anthropic, xai;
  std::mutex mu;
  std::vector<Usage> usage;
};

}  // namespace brindel::llm::testing
