// The language-model settings on a real server: the view, the twelve steps of a change (the
// refusals, what is kept, when the provider is tried), the model list, the provider's name
// and the slow-answer line.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "db/settings.h"
#include "llm/client.h"
#include "server/models/detail/state.h"
#include "server/models/settings.h"
#include "server/models/fixture.h"

namespace brindel::models_testing {
namespace {

using server::aiFor;
using server::aiSettings;
using server::aiUses;

class AISettingsRoutes : public ModelsServer {};

TEST_F(AISettingsRoutes, ViewWithNothingStored) {
  auto r = admin("GET", "/api/admin/ai");
  ASSERT_EQ(r.status, 200) << r.body;
  // The view fills in the defaults in effect, so a server with nothing stored still shows its
  // concurrency and daily limits.
  EXPECT_EQ(json(r), base::Json::parse(R"({"kind":"openai","url":"","key":"","models":{},
      "uses":["subtitles","speech","ocr","chapters"],"concurrency":2,"max_concurrency":16,
      "daily":{"in":2000000,"out":400000},"today":{"in":0,"out":0}})"));
  // No use has a model yet, and a use without one is not ready.
  for (const auto& use : aiUses()) EXPECT_FALSE(aiFor(*app_, use).ready) << use;
}

TEST_F(AISettingsRoutes, KeyMaskAndReadiness) {
  struct C {
    const char* name;
    // The view shows at most the first six characters of a key, followed by "…": "sk-1234567"
    // becomes "sk-123…".
    base::Json provider;
    const char* shown;  // the key in the view
    // Kind "openai" is ready with a key or with an address, since a compatible server may need no
    // key. Kind "anthropic" needs a key, and an address does not make up for it.
    bool ready;         // of "subtitles", whose model is set
  } cases[] = {
      {"a key of ten characters", {{"kind", "openai"}, {"key", "sk-1234567"}}, "sk-123…", true},
      {"a key of three characters", {{"kind", "openai"}, {"key", "abc"}}, "abc…", true},
      {"a compatible server without a key", {{"kind", "openai"}, {"url", "http://127.0.0.1:9/v1"}}, "", true},
      {"neither key nor address", {{"kind", "openai"}}, "", false},
      {"Anthropic with an address but no key", {{"kind", "anthropic"}, {"url", "http://127.0.0.1:9"}}, "", false},
  };
  for (const C& c : cases) {
    SCOPED_TRACE(c.name);
    store("ai", base::Json{{"provider", c.provider}, {"models", {{"subtitles", "m1"}}}});
    auto view = json(admin("GET", "/api/admin/ai"));
    EXPECT_EQ(view["key"], c.shown);
    EXPECT_EQ(aiFor(*app_, "subtitles").ready, c.ready);
    EXPECT_EQ(aiFor(*app_, "subtitles").model, "m1");
    EXPECT_FALSE(aiFor(*app_, "speech").ready);  // no model: off
  }
}

TEST_F(AISettingsRoutes, Changes) {
  const std::string url = compatible();
  // Each value differs from its default, so a case can tell a kept value from one that fell back:
  // the concurrency is 5 and not 2, the input limit 500 and not 2000000.
  const base::Json known = {{"provider", {{"kind", "openai"}, {"url", url}, {"key", "sk-stored"}}},
                            {"models", {{"ocr", "old"}}},
                            {"concurrency", 5},
                            {"daily_in", 500}};
  // Builds a change that repeats the stored kind and address, so only the extra fields can make a
  // difference; an extra "url" overrides the stored one. For same({}) the argument is null and not
  // an object, so nothing is merged.
  auto same = [&](base::Json extra) {
    base::Json d = {{"kind", "openai"}, {"url", url}};
    if (extra.is_object()) d.update(extra);
    return d;
  };
  struct C {
    const char* name;
    base::Json body;
    int status;
    const char* error;  // the refusal's text, when refused
    // Counts how often the provider was tried. It is 0 when kind, address and key stay as stored,
    // and when a change is refused before the check; a new key gives 1.
    int listed;         // model lists the fake answered
    std::function<void(const server::AISettings&, const base::Json& view)> check;
  } cases[] = {
      {"concurrency 0 keeps the stored value", same({{"concurrency", 0}}), 200, "", 0,
       [](auto& s, auto& v) {
         // A 0 means that nothing was chosen, so the stored 5 stays and the default does not come
         // back.
         EXPECT_EQ(s.concurrency, 5);
         EXPECT_EQ(v["concurrency"], 5);
       }},
      {"concurrency 17", same({{"concurrency", 17}}), 400, "between 1 and 16 jobs at a time", 0, nullptr},
      {"concurrency -1", same({{"concurrency", -1}}), 400, "between 1 and 16 jobs at a time", 0, nullptr},
      {"daily both 0 stores no limit", same({{"daily", {{"in", 0}, {"out", 0}}}}), 200, "", 0,
       [](auto& s, auto& v) {
         // The request and the store use 0 differently: in a request it means no limit, in the
         // store it means the default. So 0 is stored as -1, and the view turns it back into 0.
         EXPECT_EQ(s.dailyIn, -1);
         EXPECT_EQ(s.dailyOut, -1);
         EXPECT_EQ(v["daily"], base::Json::parse(R"({"in":0,"out":0})"));
       }},
      {"daily given", same({{"daily", {{"in", 100}, {"out", 7}}}}), 200, "", 0,
       [](auto& s, auto&) {
         EXPECT_EQ(s.dailyIn, 100);
         EXPECT_EQ(s.dailyOut, 7);
       }},
      {"without daily the limits stay", same({}), 200, "", 0,
       [](auto& s, auto& v) {
         // The output limit was not stored, so the view shows its default beside the stored 500.
         EXPECT_EQ(s.dailyIn, 500);
         EXPECT_EQ(v["daily"], base::Json::parse(R"({"in":500,"out":400000})"));
       }},
      {"a negative limit", same({{"daily", {{"in", 10}, {"out", -1}}}}), 400, "a limit of tokens is 0 (none) or more", 0,
       nullptr},
      {"a limit past 64 bits", same({{"daily", {{"in", 1e30}, {"out", 1}}}}), 400,
       "invalid request: in must be a whole number", 0, nullptr},
      {"models only: stored without listing", same({{"models", {{"subtitles", "chat-small"}}}}), 200, "", 0,
       [](auto& s, auto&) {
         // The models sent replace the stored map and are not merged into it, so the stored "ocr"
         // entry is gone.
         EXPECT_EQ(s.models, (std::map<std::string, std::string>{{"subtitles", "chat-small"}}));
         EXPECT_EQ(s.provider.key, "sk-stored");  // not sent: kept
       }},
      {"unknown uses dropped, blanks off, models trimmed",
       same({{"models", {{"subtitles", "  chat-small "}, {"speech", "   "}, {"karaoke", "m2"}}}}), 200, "", 0,
       [](auto& s, auto& v) {
         EXPECT_EQ(s.models, (std::map<std::string, std::string>{{"subtitles", "chat-small"}}));
         EXPECT_EQ(v["models"], base::Json::parse(R"({"subtitles":"chat-small"})"));
       }},
      {"a new key is tried", same({{"key", " sk-new "}}), 200, "", 1,
       [](auto& s, auto& v) {
         // The blanks around the key are removed before it is stored. The view shows all six
         // characters, as that is the length it shows at most.
         EXPECT_EQ(s.provider.key, "sk-new");
         EXPECT_EQ(v["key"], "sk-new…");
       }},
      {"Anthropic stores no address", {{"kind", "anthropic"}, {"url", url}, {"key", "ak-1"}}, 200, "", 1,
       [](auto& s, auto& v) {
         // The address sent is dropped for this kind. The key is still tried, at the provider's
         // public address, which the fixture points at the fake.
         EXPECT_EQ(s.provider.kind, "anthropic");
         EXPECT_EQ(s.provider.url, "");
         EXPECT_EQ(v["url"], "");
       }},
      {"an unknown provider", {{"kind", "mistral"}}, 400, "unknown provider", 0, nullptr},
      {"an address that does not parse", same({{"url", "http://bad host/v1"}}), 400,
       "invalid request: url must be an http or https address", 0, nullptr},
      {"an address of another scheme", same({{"url", "ftp://127.0.0.1/v1"}}), 400,
       "invalid request: url must be an http or https address", 0, nullptr},
      {"concurrency of another type", same({{"concurrency", "many"}}), 400,
       "invalid request: concurrency must be a whole number", 0, nullptr},
  };
  for (const C& c : cases) {
    SCOPED_TRACE(c.name);
    // An accepted case overwrites the settings, so each one starts again from the known ones, and
    // with an empty log so that only its own requests are counted.
    store("ai", known);
    fake.clearLog();
    auto r = admin("PUT", "/api/admin/ai", c.body.dump());
    EXPECT_EQ(r.status, c.status) << r.body;
    // Adds both providers' routes, so a check sent to the wrong provider would be counted as well.
    EXPECT_EQ(fake.count("GET /v1/models") + fake.count("GET /anthropic/v1/models"), size_t(c.listed));
    server::AISettings s = aiSettings(*app_);
    if (c.status != 200) {
      EXPECT_EQ(errorOf(r), c.error);
      // Compares the whole setting, so a change that was stored in part before the refusal would
      // show.
      EXPECT_EQ(base::Json(s), known);  // nothing stored
      continue;
    }
    if (c.check) c.check(s, json(r));
  }
}

// A provider that refuses the key: the change answers the check's verdict, the old settings
// stay, and the key shows nowhere the server writes to.
TEST_F(AISettingsRoutes, RefusedKeyKeepsTheOldSettings) {
  const std::string secret = "sk-distinctive-Q7w9Z";
  fake.on("GET /v1/models", refusal(401, "Incorrect API key provided: " + secret));
  const base::Json old = {{"provider", {{"kind", "openai"}, {"url", compatible()}, {"key", "sk-old"}}}};
  store("ai", old);
  // Read back through aiSettings, like the value compared with it later, so both sides have gone
  // through the same conversion.
  const base::Json before = base::Json(aiSettings(*app_));
  auto r = admin("PUT", "/api/admin/ai",
                 base::Json{{"kind", "openai"}, {"url", compatible()}, {"key", secret}, {"models", {{"ocr", "m"}}}}.dump());
  EXPECT_EQ(r.status, 400);
  // The answer is a short code with the provider's host; the provider's own words, which quote the
  // key, are not in it.
  EXPECT_EQ(errorOf(r), "check_refused:127.0.0.1");
  EXPECT_EQ(fake.count("GET /v1/models"), 1u);
  // The check has to use the key from the request and not the stored "sk-old".
  EXPECT_EQ(fake.last("GET /v1/models")->header("Authorization"), "Bearer " + secret);
  EXPECT_EQ(base::Json(aiSettings(*app_)), before);
  base::Json checks;
  // The failed check is recorded even though the settings it was made for are not stored.
  ASSERT_TRUE(db::getSetting(*app_->db, "checks", checks));
  EXPECT_EQ(checks["ai"]["ok"], false);
  EXPECT_EQ(checks["ai"]["why"], "check_refused:127.0.0.1");

  // The model list answers the provider's words, without the key.
  r = admin("POST", "/api/admin/ai/models", base::Json{{"kind", "openai"}, {"url", compatible()}, {"key", secret}}.dump());
  EXPECT_EQ(r.status, 400);
  // This route does pass on the provider's words, so here the key must be cut out of them.
  EXPECT_EQ(errorOf(r), "language model service: Incorrect API key provided: … (HTTP 401)");

  // A model call the provider refuses for money.
  fake.on("POST /v1/chat/completions", refusal(402, "No credit left on " + secret));
  llm::Request req;
  req.model = "chat-small";
  req.messages.push_back({"user", "hello", {}});
  // The provider is given with the call, while the settings still hold "sk-old". The key must
  // therefore be removed by what the call used, not by what is stored.
  auto answer = server::modelClient(*app_).complete(base::background(), {"openai", compatible(), secret}, req);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().message().find(secret), std::string::npos);
  // The refusal for money also stops the language models, which writes a log line with the
  // provider's words, one more place where the key could show.
  neverWritten(secret);
  EXPECT_EQ(admin("GET", "/api/admin/ai").body.find(secret), std::string::npos);
}

TEST_F(AISettingsRoutes, ANewProviderIsRecordedAndAnEmptyOneForgotten) {
  auto r = admin("PUT", "/api/admin/ai", base::Json{{"kind", "openai"}, {"url", compatible()}}.dump());
  ASSERT_EQ(r.status, 200) << r.body;
  base::Json checks;
  ASSERT_TRUE(db::getSetting(*app_->db, "checks", checks));
  EXPECT_EQ(checks["ai"]["ok"], true);
  EXPECT_EQ(fake.count("GET /v1/models"), 1u);
  EXPECT_TRUE(fake.last("GET /v1/models")->header("Authorization").empty());  // a server that needs no key

  // With neither address nor key there is no provider to try, so the recorded check is removed and
  // the request count stays at 1.
  r = admin("PUT", "/api/admin/ai", base::Json{{"kind", "openai"}, {"url", ""}, {"key", ""}}.dump());
  ASSERT_EQ(r.status, 200) << r.body;
  // Cleared first, so that the entry from the earlier read cannot be taken for a fresh one.
  checks = base::Json();
  ASSERT_TRUE(db::getSetting(*app_->db, "checks", checks));
  EXPECT_FALSE(checks.contains("ai"));
  EXPECT_EQ(fake.count("GET /v1/models"), 1u);  // nothing to try
}

TEST_F(AISettingsRoutes, ModelList) {
  auto r = admin("POST", "/api/admin/ai/models", base::Json{{"kind", "openai"}, {"url", compatible()}}.dump());
  ASSERT_EQ(r.status, 200) << r.body;
  // The fake lists three models; the embedding and the speech model are left out because they
  // cannot chat.
  EXPECT_EQ(json(r), base::Json::parse(R"(["chat-small"])"));

  // Any kind is asked; the stored key serves a draft without one.
  store("ai", base::Json{{"provider", {{"kind", "anthropic"}, {"key", "ak-stored"}}}});
  r = admin("POST", "/api/admin/ai/models", base::Json{{"kind", "anthropic"}}.dump());
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(json(r), base::Json::parse(R"(["claude-x"])"));
  EXPECT_EQ(fake.last("GET /anthropic/v1/models")->header("x-api-key"), "ak-stored");

  // Cleared so that the empty log below proves both drafts were refused before a request went out.
  fake.clearLog();
  for (const char* body : {R"({"kind":"mistral","url":"http://127.0.0.1:9/v1"})", R"({"kind":"openai","url":"gopher://x"})"}) {
    r = admin("POST", "/api/admin/ai/models", body);
    EXPECT_EQ(r.status, 400) << body;
  }
  EXPECT_EQ(fake.log().size(), 0u);

  // Scripted for one request only; the standing model list stays in place behind it.
  fake.script("GET /v1/models", {Answer::json(base::Json{{"error", {{"message", "boom"}}}}, 500)});
  r = admin("POST", "/api/admin/ai/models", base::Json{{"kind", "openai"}, {"url", compatible()}}.dump());
  // The provider's 500 is answered as a 400, and its own status appears only in the text.
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(errorOf(r), "language model service: boom (HTTP 500)");
}

TEST(AIName, OfProviders) {
  struct C {
    llm::Provider p;
    const char* want;
  } cases[] = {
      {{"anthropic", "http://example.org:8080", ""}, "Anthropic"},
      {{"openai", "", "sk"}, "OpenAI"},
      {{"openai", "https://api.openai.com:443/v1", ""}, "OpenAI"},
      {{"openai", "http://llm.home.lan:8080/v1", ""}, "llm.home.lan"},
      {{"openai", "http://[::1]:11434/v1", ""}, "::1"},
      {{"openai", " http://127.0.0.1:9/v1 ", ""}, "127.0.0.1"},
      {{"openai", "::not a url", ""}, "OpenAI"},
      {{"openai", "relative/path", ""}, "OpenAI"},
  };
  for (const C& c : cases) EXPECT_EQ(server::aiName(c.p), c.want) << c.p.url;
}

TEST(AISlowAnswer, Line) {
  using std::chrono::milliseconds;
  // The reasoning tokens are part of those written, so the line says 20 of the 340 and does not
  // add them.
  llm::Response resp;
  resp.in = 1200;
  resp.out = 340;
  resp.reasoning = 20;
  // Times are rounded to the nearest tenth of a second: 21349 ms becomes 21.3s and 60 ms becomes
  // 100ms. A zero time for the text means there is none to tell, shown as a dash.
  EXPECT_EQ(server::models_detail::slowAnswerLine("m1", milliseconds(21'349), milliseconds(60), base::Duration::zero(), resp),
            "m1 answered in 21.3s (first byte after 100ms, text after —; 1200 tokens read, 340 written, 20 of them "
            "reasoning)");
  // From a minute on the time is split, so 95 s reads 1m35s. Both 1950 ms and 2049 ms round to 2s,
  // written without a decimal, and an empty response gives zero counts.
  EXPECT_EQ(server::models_detail::slowAnswerLine("m2", std::chrono::seconds(95), milliseconds(1950), milliseconds(2049), {}),
            "m2 answered in 1m35s (first byte after 2s, text after 2s; 0 tokens read, 0 written, 0 of them reasoning)");
}

}  // namespace
}  // namespace brindel::models_testing
