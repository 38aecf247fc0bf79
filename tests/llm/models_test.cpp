// The model list, the JSON object of an answer, and refused accounts.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/httpclient.h"
#include "base/jsonvalue.h"
#include "fixture.h"
#include "llm/models.h"

namespace brindel::llm {
namespace {

// Checks how model names are fetched from a fake provider and filtered, how a JSON object is cut
// out of an answer's prose, how a refusal for money is told from other errors, and how an error
// body yields its message. The listing tests leave the provider's url empty, so the address comes
// from the environment variables that the fixture points at the fake. The remaining tests need no
// server and mostly run over tables, printing the row's name, status or body when it fails.
class ModelsTest : public testing::LlmTest {};

// Of the sixteen entries three survive: the empty id and the entry without one are dropped along
// with the speech, image, embedding and similar models, "Audio-Preview" included in spite of its
// capitals. Byte order puts "Zeta" first, because 'Z' (0x5A) sorts before 'a' (0x61).
TEST_F(ModelsTest, ListsChatModelsOnlyInByteOrder) {
  base::Json data = base::Json::array();
  for (const char* id : {"gpt-4o", "text-embedding-3-small", "tts-1", "whisper-1", "Audio-Preview", "", "dall-e-3",
                         "omni-moderation", "gpt-image-1", "gpt-4o-transcribe", "gpt-realtime", "gpt-search", "sora-2",
                         "Zeta", "alpha"})
    data.push_back({{"id", id}, {"object", "model"}});
  data.push_back({{"object", "model"}});  // no id
  fake.on("GET /v1/models", testsupport::Answer::json({{"data", data}}));
  auto names = models(base::background(), openaiProvider("sk-1"));
  ASSERT_TRUE(names) << names.error().message();
  EXPECT_EQ(*names, (std::vector<std::string>{"Zeta", "alpha", "gpt-4o"}));
  EXPECT_EQ(fake.last("GET /v1/models")->header("Authorization"), "Bearer sk-1");

  // The innermost pair becomes an object and the braces around it an array of one, the same shape
  // as the list built above.
  fake.on("GET /anthropic/v1/models", testsupport::Answer::json({{"data", {{{"id", "claude-x"}}}}}));
  names = models(base::background(), anthropicProvider(""));
  ASSERT_TRUE(names) << names.error().message();
  EXPECT_EQ(*names, std::vector<std::string>{"claude-x"});
  auto seen = fake.last("GET /anthropic/v1/models");
  EXPECT_EQ(seen->rawQuery, "limit=1000");
  // The key is empty in this call, and the header must be sent all the same, so its presence is
  // checked and not its value.
  EXPECT_TRUE(seen->headers.has("x-api-key"));
  EXPECT_EQ(seen->header("anthropic-version"), "2023-06-01");
}

// Three ways to fail: an error status with a message, a 200 whose body is not JSON, and no server
// at all. Setting a route again replaces its answer; stopping the fake comes last because nothing
// can be served after it.
TEST_F(ModelsTest, ListFailures) {
  fake.on("GET /v1/models", testsupport::Answer::json({{"error", {{"message", "bad key"}}}}, 401));
  auto r = models(base::background(), openaiProvider());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "language model service: bad key (HTTP 401)");

  fake.on("GET /v1/models", testsupport::Answer::text(200, "<html>"));
  r = models(base::background(), openaiProvider());
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), ::testing::StartsWith("language model service: unreadable answer: "));

  fake.stop();
  r = models(base::background(), openaiProvider());
  ASSERT_FALSE(r);
  // A failure to connect must not carry the provider's Error type, so callers can tell it from an
  // answer that refused them.
  EXPECT_EQ(r.error().as<Error>(), nullptr);
}

// Closed thoughts are removed first, then a fence is preferred, then the text from the first '{'
// to the last '}' is taken. That is why {"b":2} wins over both the thought's {"a":0} and the later
// {"c":3}, and why two objects with "and" between them are a parse error. In the last row a parser
// would already stop at the first '[', where a key is due, so the expected message shows that
// depth is measured before parsing.
TEST(AnswerJSON, FindsTheObject) {
  struct Case {
    const char* name;
    std::string answer;
    std::string object;  // the decoded object's text; empty: an error
    std::string error = "";  // the start of the error's text
  } cases[] = {
      {"bare", R"({"a":1})", R"({"a":1})"},
      {"prose around", "Here you go: {\"a\": [1, 2]} — done.", R"({"a":[1,2]})"},
      {"thoughts with braces, then a fence", "<think>maybe {\"a\":0}?\n} no</think>\n```json\n{\"b\":2}\n```\n{\"c\":3}",
       R"({"b":2})"},
      {"a fence without its word", "x ```\n {\"d\":4} ``` y", R"({"d":4})"},
      {"the first of two fences", "```json {\"e\":5}``` and ```json {\"f\":6}```", R"({"e":5})"},
      {"an unclosed thought is kept", "<think> {\"g\":7}", R"({"g":7})"},
      {"two objects with prose", R"({"a":1} and {"b":2})", "", "[json.exception.parse_error"},
      {"closing brace first", "} then {", "", "no JSON object in the answer"},
      {"no brace", "nothing here", "", "no JSON object in the answer"},
      {"only thoughts", "<think>{\"a\":1}</think>", "", "no JSON object in the answer"},
      {"nested past the limit", "{" + std::string(100000, '[') + "}", "", "JSON nested deeper"},
  };
  for (const auto& c : cases) {
    base::Json j;
    auto r = json(c.answer, j);
    // An empty object marks a row that must fail. Such a row has to set its error too, since every
    // message starts with the empty string.
    if (c.object.empty()) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_THAT(r.error().message(), ::testing::StartsWith(c.error)) << c.name;
    } else {
      ASSERT_TRUE(r) << c.name << ": " << r.error().message();
      // The object is dumped again before comparing, so spacing in the answer does not count: [1,
      // 2] comes out as [1,2].
      EXPECT_EQ(base::dumpJSON(j), c.object) << c.name;
    }
  }
}

struct Pair {
  int a = 0;
};
// The JSON library finds this function through its argument's type, so it must stay in the
// namespace of Pair. at() throws on a missing key and get on a wrong type; json() has to turn that
// into an error result.
void from_json(const base::Json& j, Pair& p) { p.a = j.at("a").get<int>(); }

TEST(AnswerJSON, DecodesIntoATypeAndReportsItsErrors) {
  Pair p;
  ASSERT_TRUE(json("ok: {\"a\": 5}", p));
  EXPECT_EQ(p.a, 5);
  auto r = json("{\"a\": \"five\"}", p);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), ::testing::HasSubstr("type must be number"));
}

// Status 402 decides alone, even when the message speaks of a rate limit. For other statuses the
// text decides, without regard to case, and the word "quota" is not enough: "tokens per minute" is
// a limit that passes with time.
TEST(Billing, RefusalsForMoneyOnly) {
  struct Case {
    int status;
    std::string message;
    bool billing;
  } cases[] = {
      {402, "", true},
      {402, "rate limit per minute", true},
      {429, "You exceeded your current quota, please check your plan and billing details.", true},
      {429, "Quota exceeded: tokens per minute", false},
      {429, "Rate limit reached for requests", false},
      {400, "Your credit balance is too low", true},
      {403, "INSUFFICIENT BALANCE", true},
      {400, "You have reached your spending limit", true},
      {400, "payment required", true},
      {500, "internal error", false},
      {401, "", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(billing(providerError(c.status, c.message)), c.billing) << c.status << " " << c.message;
  // Wrapped by a caller, still a refusal; a transport error that speaks of billing is not.
  EXPECT_TRUE(billing(base::Error::wrap("subtrans", providerError(402, ""))));
  EXPECT_FALSE(billing(base::Error(base::ErrorKind::IO, "billing.example: connection refused")));
  EXPECT_FALSE(billing(base::Error(base::ErrorKind::Canceled, "context canceled")));
}

// Whatever holds no message text gives an empty string, be it a number, null or a body that is no
// JSON. The last row, 65536 opening braces, must also come back empty instead of exhausting the
// stack.
TEST(ErrorMessage, Shapes) {
  struct Case {
    std::string body, message;
  } cases[] = {
      {R"({"error":{"message":"m","type":"t"}})", "m"},
      {R"({"error":"plain"})", "plain"},
      {R"({"error":{}})", ""},
      {R"({"error":{"message":""}})", ""},
      {R"({"error":{"message":7}})", ""},
      {R"({"error":null})", ""},
      {R"({"message":"no error member"})", ""},
      {"not json", ""},
      {std::string(1 << 16, '{'), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(errorMessage(c.body), c.message) << c.body.substr(0, 40);
}

}  // namespace
}  // namespace brindel::llm
