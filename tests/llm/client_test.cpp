// The chat client against fake providers speaking both wire styles.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/base64.h"
#include "base/jsonvalue.h"
#include "base/text.h"
#include "console/console.h"
#include "http/writer.h"
#include "llm/client.h"
#include "llm/models.h"
#include "fixture.h"
#include "support/eventually.h"

namespace brindel::llm {
namespace {

using testing::chunk;
using testing::eventStream;
using testing::sse;
using testing::usageChunk;
using ::testing::HasSubstr;
using ::testing::Not;

// The route keys, method and path, under which a test sets the fake's answer and later looks up
// what was received. Both styles can be set at once on the one fake without touching each other.
constexpr const char* kChat = "POST /v1/chat/completions";
constexpr const char* kMessages = "POST /anthropic/v1/messages";

// Google Test builds a new fixture object for each test, so what a test sets on its client or
// records in usage starts afresh in the next.
class ChatTest : public testing::LlmTest {};

TEST(ProviderBase, TrimsTheAddressAndFallsBackToThePublicOnes) {
  // The two variables and the rows' own addresses use different ports, so the expected text tells
  // which source was taken: 7 is the provider's own, 9 and 8 are the fallbacks.
  testsupport::EnvVar o("BRINDEL_OPENAI_BASE", "http://127.0.0.1:9/v1");
  testsupport::EnvVar a("BRINDEL_ANTHROPIC_BASE", "http://127.0.0.1:8/v1");
  struct Case {
    Provider p;
    std::string base;
  } cases[] = {
      {{"openai", "http://127.0.0.1:7/v1", ""}, "http://127.0.0.1:7/v1"},
      {{"openai", "  http://127.0.0.1:7/v1//  ", ""}, "http://127.0.0.1:7/v1"},
      {{"openai", "", ""}, "http://127.0.0.1:9/v1"},
      {{"openai", " / ", ""}, "http://127.0.0.1:9/v1"},
      {{"vllm", "http://127.0.0.1:7", ""}, "http://127.0.0.1:7"},
      {{"anthropic", "http://127.0.0.1:7/v1", ""}, "http://127.0.0.1:8/v1"},
  };
  // The " / " row trims down to nothing and then counts as no address, hence port 9. The anthropic
  // row gives port 7 but gets 8: that kind does not use its own url, while vllm keeps the one it
  // has.
  for (const auto& c : cases) EXPECT_EQ(c.p.base(), c.base) << c.p.kind << " " << c.p.url;
}

TEST(ProviderJSON, KeepsItsThreeMembers) {
  Provider p{"openai", "http://127.0.0.1:7", "k"};
  base::Json j = p;
  // Comparing the text also fixes the member order kind, url, key, which is not alphabetical; the
  // read back then shows that nothing is lost on the way.
  EXPECT_EQ(base::dumpJSON(j), R"({"kind":"openai","url":"http://127.0.0.1:7","key":"k"})");
  EXPECT_EQ(j.get<Provider>(), p);
}

// One row per stream shape of the chat/completions style.
TEST_F(ChatTest, OpenAIStreamShapes) {
  struct Case {
    const char* name;
    std::string body;
    std::string error;  // empty: success
    std::string text;
    bool cut = false;
    // Expected token counts. Reasoning tokens are added when they exceed the completion count, as
    // they can't be part of it: 3 and 40 give 43. With 50 and 40 they are taken as included, and
    // the count stays 50.
    int64_t in = 0, out = 0;
  } cases[] = {
      {"pieces joined", sse({chunk("Hel"), chunk("lo"), chunk("", "stop"), usageChunk(10, 4), "[DONE]"}), "", "Hello",
       false, 10, 4},
      {"length without text", sse({chunk("", "length"), usageChunk(2, 0), "[DONE]"}), "", "", true, 2, 0},
      {"no text and not cut", sse({chunk("", "stop"), usageChunk(5, 0), "[DONE]"}), "language model service: empty answer"},
      {"reasoning above completion", sse({chunk("x", "stop"), usageChunk(7, 3, 40), "[DONE]"}), "", "x", false, 7, 43},
      {"reasoning within completion", sse({chunk("x", "stop"), usageChunk(7, 50, 40), "[DONE]"}), "", "x", false, 7, 50},
      {"finish reason without [DONE]", sse({chunk("ok", "stop"), usageChunk(1, 1)}), "", "ok", false, 1, 1},
      {"unreadable chunks skipped", sse({"not json", "[1,2]", chunk("a", "stop"), usageChunk(1, 1), "[DONE]"}), "", "a",
       false, 1, 1},
      {"comment lines ignored", ": keep-alive\n\n" + sse({chunk("a", "stop"), usageChunk(1, 1), "[DONE]"}), "", "a", false,
       1, 1},
      {"no end mark", sse({chunk("par"), usageChunk(9, 2)}), "language model service: the answer stopped midway", "", false,
       9, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake.on(kChat, eventStream(c.body));
    // The rows share the fixture's usage records. Without this the second row would find the first
    // row's call as well, and the size check below would fail.
    usage.clear();
    auto r = client.complete(base::background(), openaiProvider(), ask());
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r->text, c.text);
      EXPECT_EQ(r->cut, c.cut);
      EXPECT_EQ(r->in, c.in);
      EXPECT_EQ(r->out, c.out);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.error);
      // The failure lies in the stream's content and not in a refusing HTTP status, so the error
      // must not carry an Error with a status that callers could act on.
      EXPECT_EQ(r.error().as<Error>(), nullptr);
    }
    // Tokens of a failed stream are counted too.
    if (c.in + c.out > 0) {
      // One call makes one record, whether it succeeded or broke off. Rows that expect no tokens
      // skip this check.
      ASSERT_EQ(counted().size(), 1u);
      EXPECT_EQ(counted()[0].in, c.in);
      EXPECT_EQ(counted()[0].out, c.out);
    }
  }
}

TEST_F(ChatTest, OpenAIRequestCarriesSystemFirstAndTheOptionalMembers) {
  fake.on(kChat, eventStream(sse({chunk("ok", "stop"), usageChunk(1, 1), "[DONE]"})));
  Request req = ask();
  req.system = "be brief";
  req.effort = "low";
  // This limit has no place in the chat/completions body compared below, which has no member for
  // it; the other wire style does send it as max_tokens.
  req.maxTokens = 100;
  std::vector<int64_t> progress;
  // The hook gets the length of the text so far, not of the new piece: "ok" gives 2, and the
  // second call gives 2 again rather than a sum of 4.
  req.onText = [&](int64_t n) { progress.push_back(n); };
  ASSERT_TRUE(client.complete(base::background(), openaiProvider("sk-1"), req));
  auto seen = fake.last(kChat);
  ASSERT_TRUE(seen);
  // The body is compared as text, so member order counts too: the system message has to come
  // before the user's, and a change in how the request is built shows up here.
  EXPECT_EQ(seen->body,
            R"({"model":"m1","messages":[{"role":"system","content":"be brief"},{"role":"user","content":"hello"}],)"
            R"("stream":true,"stream_options":{"include_usage":true},"reasoning_effort":"low"})");
  EXPECT_EQ(seen->header("Authorization"), "Bearer sk-1");
  EXPECT_EQ(seen->header("Accept"), "text/event-stream");
  EXPECT_EQ(seen->header("Content-Type"), "application/json");
  EXPECT_EQ(progress, (std::vector<int64_t>{2, 2}));

  // Without a key no Authorization header at all.
  ASSERT_TRUE(client.complete(base::background(), openaiProvider(""), ask()));
  EXPECT_FALSE(fake.last(kChat)->headers.has("Authorization"));
}

TEST_F(ChatTest, PartsOnTheWireInBothStyles) {
  // The explicit length of 10 is needed because the data holds a zero byte; built from the pointer
  // alone the string would end before it.
  const std::string png("\x89PNG\r\n\x1a\n\x00\x01", 10);
  // Once a message has parts its plain content is left out. Both arrays below therefore have two
  // entries, and "ignored" is in neither.
  Message m{"user", "ignored", {Part{"look", ""}, Part{"", png}}};
  Request req = ask();
  req.messages = {m};
  fake.on(kChat, eventStream(sse({chunk("ok", "stop"), "[DONE]"})));
  // In this style message_stop alone completes the call, even with no text before it.
  fake.on(kMessages, eventStream(sse({R"({"type":"message_stop"})"})));
  ASSERT_TRUE(client.complete(base::background(), openaiProvider(), req));
  ASSERT_TRUE(client.complete(base::background(), anthropicProvider(), req));

  const base::Json openaiParts = fake.last(kChat)->json()["messages"][0]["content"];
  ASSERT_EQ(openaiParts.size(), 2u);
  EXPECT_EQ(openaiParts[0], (base::Json{{"type", "text"}, {"text", "look"}}));
  EXPECT_EQ(openaiParts[1]["type"], "image_url");
  std::string url = openaiParts[1]["image_url"]["url"];
  ASSERT_TRUE(url.starts_with("data:image/png;base64,"));
  // 22 is the length of the prefix checked above. Ten bytes encode to 16 characters ending in two
  // equals signs, which the loop strips before the unpadded decoder reads the rest.
  std::string b64 = url.substr(22), back;
  while (!b64.empty() && b64.back() == '=') b64.pop_back();
  ASSERT_TRUE(base::unbase64Raw(b64, false, back));
  EXPECT_EQ(back, png);

  const base::Json anthropicParts = fake.last(kMessages)->json()["messages"][0]["content"];
  ASSERT_EQ(anthropicParts.size(), 2u);
  EXPECT_EQ(anthropicParts[0], (base::Json{{"type", "text"}, {"text", "look"}}));
  EXPECT_EQ(anthropicParts[1]["type"], "image");
  EXPECT_EQ(anthropicParts[1]["source"]["type"], "base64");
  EXPECT_EQ(anthropicParts[1]["source"]["media_type"], "image/png");
  // This style carries the same picture as padded base64 in a member of its own, with the media
  // type beside it instead of in a data URL.
  EXPECT_EQ(anthropicParts[1]["source"]["data"], base::base64Padded(png));
}

TEST_F(ChatTest, StreamOptionsRefusedOnceForTheAddress) {
  // Atomic because the handler runs on a thread of the fake service while the test's own thread is
  // inside complete.
  std::atomic<int> calls{0};
  fake.on(kChat, [&](const testsupport::Seen& s) {
    ++calls;
    // Refuses for as long as the member is present, so the call can succeed only if the client
    // leaves it out and tries again.
    if (s.json().contains("stream_options"))
      return testsupport::Answer::json({{"error", {{"message", "Unrecognized request argument: stream_options"}}}}, 400);
    return eventStream(sse({chunk("ok", "stop"), "[DONE]"}));
  });
  auto r = client.complete(base::background(), openaiProvider(), ask("m1"));
  ASSERT_TRUE(r) << r.error().message();
  // One refused request and one repeat, within a single call of complete; the caller sees just the
  // success.
  EXPECT_EQ(calls.load(), 2);
  // Later calls to the address never send it again, whatever the model.
  ASSERT_TRUE(client.complete(base::background(), openaiProvider(), ask("m2")));
  EXPECT_EQ(calls.load(), 3);
  EXPECT_FALSE(fake.last(kChat)->json().contains("stream_options"));

  // No usage record came: the calls are counted by an estimate, never as free.
  auto u = counted();
  // Three requests reached the provider but two calls succeeded: the refused one leaves no record.
  ASSERT_EQ(u.size(), 2u);
  const auto sent = fake.last(kChat)->body.size();
  // Four bytes count as one token, rounded up: a body of 101 bytes gives (101 + 3) / 4 = 26. The
  // last body seen is that of the second call, so it belongs to u[1].
  EXPECT_EQ(u[1].in, static_cast<int64_t>((sent + 3) / 4));
  EXPECT_EQ(u[1].out, 1);  // "ok": 2 bytes → 1
  EXPECT_TRUE(r->estimated);

  // Another client (another App) has refusals of its own.
  Client other;
  // The new client has not learned of the refusal: it sends the member, is refused and repeats
  // without it, which takes the count from 3 to 5.
  ASSERT_TRUE(other.complete(base::background(), openaiProvider(), ask("m1")));
  EXPECT_EQ(calls.load(), 5);
}

TEST_F(ChatTest, ReasoningEffortRefusedPerAddressAndModel) {
  std::atomic<int> calls{0};
  fake.on(kChat, [&](const testsupport::Seen& s) {
    ++calls;
    auto j = s.json();
    // Only "plain" refuses the effort, and only while it is sent, so the test can tell a memory
    // kept per model from one kept for the whole address.
    if (j.contains("reasoning_effort") && j["model"] == "plain")
      return testsupport::Answer::json({{"error", "This model does not support Reasoning effort"}}, 400);
    return eventStream(sse({chunk("ok", "stop"), usageChunk(1, 1), "[DONE]"}));
  });
  Request req = ask("plain");
  req.effort = "low";
  ASSERT_TRUE(client.complete(base::background(), openaiProvider(), req));
  EXPECT_EQ(calls.load(), 2);
  ASSERT_TRUE(client.complete(base::background(), openaiProvider(), req));
  // A single new request: the refusal was remembered from the first call, so no second attempt was
  // needed.
  EXPECT_EQ(calls.load(), 3);
  EXPECT_FALSE(fake.last(kChat)->json().contains("reasoning_effort"));
  // Another model at the same address still sends it.
  req.model = "thinker";
  ASSERT_TRUE(client.complete(base::background(), openaiProvider(), req));
  EXPECT_EQ(fake.last(kChat)->json()["reasoning_effort"], "low");
  // A 400 about reasoning for a request without an effort is an error like any other.
  Request noEffort = ask("plain");
  // Replaces the handler with one that refuses whatever it gets. The request has no effort to
  // drop, so a repeat would be the same request again, and the refusal goes to the caller with its
  // text.
  fake.on(kChat, testsupport::Answer::json({{"error", "reasoning is broken"}}, 400));
  auto r = client.complete(base::background(), openaiProvider(), noEffort);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "language model service: reasoning is broken (HTTP 400)");
}

TEST_F(ChatTest, ErrorAnswersAndTheirTexts) {
  struct Case {
    int status;
    std::string body;
    // The text comes from error.message or from error itself when that is a string. If neither
    // gives one, the status stands alone, as in the 503 and 502 rows. The last row is 3 MiB of
    // open brackets: nesting that deep must end in the plain status too, not in exhausted stack.
    std::string text;
  } cases[] = {
      {500, R"({"error":{"message":"boom","type":"server_error"}})", "language model service: boom (HTTP 500)"},
      {429, R"({"error":"slow down"})", "language model service: slow down (HTTP 429)"},
      {503, R"({"error":{}})", "language model service: HTTP 503"},
      {401, R"({"error":{"message":""}})", "language model service: HTTP 401"},
      {502, "<html>bad gateway</html>", "language model service: HTTP 502"},
      {500, std::string(3 << 20, '['), "language model service: HTTP 500"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 40));
    fake.on(kChat, testsupport::Answer::text(c.status, c.body));
    auto r = client.complete(base::background(), openaiProvider(), ask());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.text);
    // Here the provider did answer with a status, so unlike a broken stream the error carries an
    // Error from which callers can read it.
    ASSERT_NE(r.error().as<Error>(), nullptr);
    EXPECT_EQ(r.error().as<Error>()->status, c.status);
  }
  EXPECT_TRUE(counted().empty());  // a refused request counts nothing
}

TEST_F(ChatTest, WholeDocumentAnswers) {
  // A provider may answer with one JSON document although a stream was asked for. The text then
  // sits under message instead of delta, and "length" still marks the answer as cut.
  fake.on(kChat, testsupport::Answer::json(
                     {{"choices", {{{"message", {{"content", "whole"}}}, {"finish_reason", "length"}}}},
                      {"usage", {{"prompt_tokens", 3}, {"completion_tokens", 2}}}}));
  auto r = client.complete(base::background(), openaiProvider(), ask());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->text, "whole");
  EXPECT_TRUE(r->cut);
  EXPECT_EQ(r->in, 3);

  fake.on(kMessages,
          testsupport::Answer::json({{"content", {{{"type", "text"}, {"text", "a"}}, {{"type", "tool_use"}}, {{"type", "text"}, {"text", "b"}}}},
                                     {"stop_reason", "max_tokens"},
                                     {"usage", {{"input_tokens", 4}, {"cache_read_input_tokens", 6}, {"output_tokens", 9}}}}));
  r = client.complete(base::background(), anthropicProvider(), ask());
  ASSERT_TRUE(r) << r.error().message();
  // The text blocks are joined in order and the tool_use block between them is passed over.
  EXPECT_EQ(r->text, "ab");
  EXPECT_TRUE(r->cut);
  // Input includes what was read from the cache: 4 + 6 = 10. The cached count of 6 is a share of
  // that sum, not an addition to it.
  EXPECT_EQ(r->in, 10);
  EXPECT_EQ(r->cached, 6);
  EXPECT_EQ(r->out, 9);

  // Valid JSON without a choice, text that is no JSON, and nesting too deep to read all end in the
  // same message, though the status was 200.
  for (const char* bad : {"{\"choices\":[]}", "not json", "[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[["}) {
    fake.on(kChat, testsupport::Answer::text(200, bad));
    r = client.complete(base::background(), openaiProvider(), ask());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "language model service: unreadable answer") << bad;
  }
}

TEST_F(ChatTest, AnthropicStreamShapes) {
  // The input is the sum of three counts, 10 + 5 + 20 = 35, of which only the 20 read from the
  // cache are reported as cached. The output of 1 holds until a message_delta brings a new count,
  // which replaces it: 12, not 13.
  const std::string start =
      R"({"type":"message_start","message":{"usage":{"input_tokens":10,"cache_creation_input_tokens":5,"cache_read_input_tokens":20,"output_tokens":1}}})";
  // The text is pasted into the JSON as it is, so it must hold no quotes, backslashes or control
  // characters.
  auto text = [](const std::string& t) {
    return R"({"type":"content_block_delta","delta":{"type":"text_delta","text":")" + t + R"("}})";
  };
  const std::string delta = R"({"type":"message_delta","delta":{"stop_reason":"end_turn"},"usage":{"output_tokens":12}})";
  const std::string stop = R"({"type":"message_stop"})";
  struct Case {
    const char* name;
    std::string body;
    std::string error;
    // The status expected inside Error, with 0 for a failure that has none. An error event arrives
    // after the stream has begun, so the status comes from its type: overloaded_error gives 529,
    // api_error gives 500.
    int status = 0;
    std::string text;
    int64_t in = 0, cached = 0, out = 0;
    bool cut = false;
  } cases[] = {
      {"full answer", sse({start, R"({"type":"ping"})", text("Hi "), text("there"), delta, stop}), "", 0, "Hi there", 35, 20, 12},
      {"event lines ignored", "event: message_start\ndata: " + start + "\n\nevent: message_stop\ndata: " + stop + "\n\n", "", 0,
       "", 35, 20, 1},
      {"no text at all", sse({start, delta, stop}), "", 0, "", 35, 20, 12},
      {"cut at max_tokens", sse({start, text("a"), R"({"type":"message_delta","delta":{"stop_reason":"max_tokens"},"usage":{"output_tokens":3}})", stop}),
       "", 0, "a", 35, 20, 3, true},
      {"stop reason without message_stop", sse({start, text("a"), delta}), "", 0, "a", 35, 20, 12},
      {"overloaded", sse({start, R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})"}),
       "language model service: Overloaded (HTTP 529)", 529, "", 35, 20, 1},
      {"other error event", sse({R"({"type":"error","error":{"type":"api_error"}})"}), "language model service: HTTP 500", 500},
      {"no end", sse({start, text("a")}), "language model service: the answer stopped midway", 0, "", 35, 20, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake.on(kMessages, eventStream(c.body));
    usage.clear();
    auto r = client.complete(base::background(), anthropicProvider(), ask());
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r->text, c.text);
      EXPECT_EQ(r->in, c.in);
      EXPECT_EQ(r->cached, c.cached);
      EXPECT_EQ(r->out, c.out);
      EXPECT_EQ(r->cut, c.cut);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.error);
      const Error* pe = r.error().as<Error>();
      EXPECT_EQ(pe ? pe->status : 0, c.status);
    }
    // Tokens from message_start are counted even when the stream then fails, as in the overloaded
    // row and the one without an end.
    if (c.in + c.out > 0) {
      ASSERT_EQ(counted().size(), 1u);
      EXPECT_EQ(counted()[0].in, c.in);
    }
  }
}

TEST_F(ChatTest, AnthropicRequestForm) {
  fake.on(kMessages, eventStream(sse({R"({"type":"message_stop"})"})));
  Request req = ask("claude");
  req.system = "sys";
  req.effort = "low";
  ASSERT_TRUE(client.complete(base::background(), anthropicProvider(""), req));
  auto seen = fake.last(kMessages);
  ASSERT_TRUE(seen);
  // Without a limit in the request max_tokens is 8192. The system text goes into a list of its own
  // with a cache mark, not among the messages, and the effort set above does not appear at all.
  EXPECT_EQ(seen->body, R"({"model":"claude","max_tokens":8192,"messages":[{"role":"user","content":"hello"}],"stream":true,)"
                        R"("system":[{"type":"text","text":"sys","cache_control":{"type":"ephemeral"}}]})");
  EXPECT_TRUE(seen->headers.has("x-api-key"));  // sent even when empty
  EXPECT_EQ(seen->header("x-api-key"), "");
  EXPECT_EQ(seen->header("anthropic-version"), "2023-06-01");
  EXPECT_FALSE(seen->headers.has("Authorization"));

  // The caller's own limit takes the place of the 8192, and a cleared system text drops the member
  // instead of sending it blank.
  req.maxTokens = 50;
  req.system.clear();
  ASSERT_TRUE(client.complete(base::background(), anthropicProvider("ak-9"), req));
  seen = fake.last(kMessages);
  EXPECT_EQ(seen->json()["max_tokens"], 50);
  EXPECT_FALSE(seen->json().contains("system"));
  EXPECT_EQ(seen->header("x-api-key"), "ak-9");
}

TEST_F(ChatTest, GateAndMissingModelSendNothing) {
  fake.on(kChat, eventStream(sse({chunk("ok", "stop"), "[DONE]"})));
  auto r = client.complete(base::background(), openaiProvider(), ask(""));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "no model chosen");
  // The gate's error must reach the caller word for word, without the "language model service"
  // prefix, since the service was not asked.
  client.setGateHook([] { return base::Result<void>(base::fail("models are stopped")); });
  r = client.complete(base::background(), openaiProvider(), ask());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "models are stopped");
  // Covers both calls above: each check has to come before anything is sent, and so nothing is
  // counted either.
  EXPECT_EQ(fake.count(kChat), 0u);
  EXPECT_TRUE(counted().empty());
}

// A provider that sends the head of an event stream and then nothing until the client leaves.
void silent(http::ResponseWriter& w, http::Request& r) {
  w.header().set("Content-Type", "text/event-stream");
  w.writeHeader(200);
  (void)w.flush();
  // Returns as soon as the request's context ends; the 30 s only bound how long the handler can
  // hang if the client stays.
  r.ctx.waitFor(std::chrono::seconds(30));
}

// A stream that writes the pieces with pauses between them, then ends the handler (or cuts
// the connection when cut is set).
http::Handler paced(std::vector<std::string> pieces, base::Duration pause, bool cut = false) {
  return [pieces = std::move(pieces), pause, cut](http::ResponseWriter& w, http::Request& r) {
    w.header().set("Content-Type", "text/event-stream");
    w.writeHeader(200);
    (void)w.flush();
    for (const auto& p : pieces) {
      // Serves as the pause and as the exit: a true result means that the request has ended, and
      // there is no one left to write to.
      if (r.ctx.waitFor(pause)) return;
      if (!w.write(p) || !w.flush()) return;
    }
    if (cut) throw std::runtime_error("connection cut by the test");
  };
}

TEST_F(ChatTest, SilenceEndsTheCallButSlowLinesKeepItAlive) {
  // The two halves of the test share this limit. Nine pieces 100 ms apart take about 900 ms, three
  // times the limit, while each single gap stays at a third of it; a limit on the whole call would
  // fail the second half.
  client.setSilenceLimit(std::chrono::milliseconds(300));
  // A silent server.
  fake.fallback(silent);
  auto r = client.complete(base::background(), openaiProvider(), ask("m", "silent"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "language model service: no answer for several minutes");
  EXPECT_FALSE(billing(r.error()));

  // A line every 100 ms for well past the limit.
  std::vector<std::string> pieces;
  for (int i = 0; i < 8; ++i) pieces.push_back(sse({chunk("x")}));
  pieces.push_back(sse({chunk("", "stop"), "[DONE]"}));
  fake.fallback(paced(pieces, std::chrono::milliseconds(100)));
  r = client.complete(base::background(), openaiProvider(), ask("m", "paced"));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->text, "xxxxxxxx");
}

TEST_F(ChatTest, ACutConnectionIsATransportError) {
  // The usage record arrives whole, then half a data line, then the connection breaks.
  fake.fallback(paced({sse({chunk("a"), usageChunk(3, 1)}), "data: {\"cho"}, std::chrono::milliseconds(1), true));
  auto r = client.complete(base::background(), openaiProvider(), ask());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().as<Error>(), nullptr);
  // That message belongs to a stream which ended in good order but without its end mark; a broken
  // connection must stay distinguishable from it.
  EXPECT_THAT(r.error().message(), Not(HasSubstr("stopped midway")));
  ASSERT_EQ(counted().size(), 1u);
  EXPECT_EQ(counted()[0].in, 3);
}

TEST_F(ChatTest, AnEndedContextStopsTheTransferPromptly) {
  fake.fallback(silent);
  auto [ctx, cancel] = base::withCancel(base::background());
  // Cancelled once the request is under way: the server has it and sends nothing more.
  std::jthread stopper([this, c = cancel] {
    // Without this wait the cancellation could come before the request was sent, and the test
    // would not show that a running transfer is stopped.
    fake.waitForRequests(1, std::chrono::seconds(60));
    c();
  });
  auto began = std::chrono::steady_clock::now();
  auto r = client.complete(ctx, openaiProvider(), ask());
  auto took = std::chrono::steady_clock::now() - began;
  ASSERT_FALSE(r);
  // The kind has to survive the way through the transfer, so that callers can tell their own
  // cancellation from a failure of the service.
  EXPECT_TRUE(r.error().is(base::ErrorKind::Canceled)) << r.error().message();
  EXPECT_EQ(r.error().as<Error>(), nullptr);
  EXPECT_FALSE(billing(r.error()));
  EXPECT_LT(took, std::chrono::seconds(5));  // far below the server's 30 s
}

TEST_F(ChatTest, AnEndlessAnswerStopsAtTheCap) {
  // Deltas of 1 MiB each, for more than the cap, after a usage record.
  const std::string piece = sse({chunk(std::string(1 << 20, 'a'))});
  std::atomic<int> written{0};
  fake.fallback([&](http::ResponseWriter& w, http::Request&) {
    w.header().set("Content-Type", "text/event-stream");
    w.writeHeader(200);
    // Sent first because the client leaves before the stream's end; the counted record checked at
    // the end can come from nowhere else.
    if (!w.write(sse({usageChunk(100, 7)}))) return;
    for (int i = 0; i < 64; ++i) {
      // Writing fails once the client has gone, which ends the loop. That is why written stays
      // below 64: the client left on reaching the cap instead of reading on and complaining
      // afterwards.
      if (!w.write(piece) || !w.flush()) return;
      ++written;
    }
  });
  int64_t most = 0;
  Request req = ask();
  // Keeps the greatest length reported, to show that the text held did not grow past kMaxDocument
  // before the call was ended.
  req.onText = [&](int64_t n) { most = std::max(most, n); };
  auto r = client.complete(base::background(), openaiProvider(), req);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "language model service: the answer is too long");
  EXPECT_EQ(r.error().as<Error>(), nullptr);
  EXPECT_FALSE(billing(r.error()));
  EXPECT_LE(most, static_cast<int64_t>(Client::kMaxDocument));
  EXPECT_LT(written.load(), 64);
  ASSERT_EQ(counted().size(), 1u);
  EXPECT_EQ(counted()[0].in, 100);
}

TEST_F(ChatTest, TheKeyReachesNoLineOrErrorText) {
  const std::string key = "sk-DISTINCTIVE-7f3a9c";
  std::vector<std::string> lines;
  std::mutex linesMu;
  // Both ways out of the console are gathered, the records with their further lines and the
  // finished output, so a key that slips through either one is found.
  console::setSink([&](const console::Record& rec) {
    std::lock_guard lk(linesMu);
    lines.push_back(rec.msg);
    for (const auto& m : rec.more) lines.push_back(m);
  });
  console::setOutput([&](std::string_view s) {
    std::lock_guard lk(linesMu);
    lines.emplace_back(s);
  });
  client.setSilenceLimit(std::chrono::milliseconds(200));
  std::vector<base::Error> errors;
  // A refusal that quotes the key, a 500, a time-out, and the model list refused.
  fake.on(kChat, testsupport::Answer::json({{"error", {{"message", "Incorrect API key provided: " + key}}}}, 401));
  errors.push_back(client.complete(base::background(), openaiProvider(key), ask()).error());
  fake.on(kChat, testsupport::Answer::text(500, "{\"error\":\"" + key + "\"}"));
  errors.push_back(client.complete(base::background(), openaiProvider(key), ask()).error());
  fake.on("GET /v1/models", testsupport::Answer::json({{"error", {{"message", "bad key " + key}}}}, 403));
  errors.push_back(models(base::background(), openaiProvider(key)).error());
  fake.on(kChat, [](const testsupport::Seen&) {
    // One second against the limit of 200 ms set above, so this fourth call fails by time-out and
    // not by its answer.
    std::this_thread::sleep_for(std::chrono::seconds(1));  // silent for longer than the client's limit
    return testsupport::Answer::text(200, "{}");
  });
  errors.push_back(client.complete(base::background(), openaiProvider(key), ask()).error());
  // The callers log what they got.
  for (const auto& e : errors) console::errorf("model call failed: {}", e);
  // The order matters: flush first, so that the logged lines reach the hooks, then detach them,
  // because they refer to local variables of this test.
  console::flush();
  console::setSink(nullptr);
  console::setOutput(nullptr);
  EXPECT_EQ(fake.last(kChat)->header("Authorization"), "Bearer " + key);  // it was sent
  ASSERT_EQ(errors.size(), 4u);
  // The provider's text is kept, and just the key within it is replaced by an ellipsis.
  EXPECT_EQ(errors[0].message(), "language model service: Incorrect API key provided: … (HTTP 401)");
  std::lock_guard lk(linesMu);
  // Guards the loop below, which would pass without checking anything if no line had been
  // gathered.
  EXPECT_FALSE(lines.empty());
  for (const auto& l : lines) EXPECT_THAT(l, Not(HasSubstr(key)));
}

// The slow-answer hook on a fake clock that the provider moves while it answers.
class SlowTest : private testing::OnFakeClock, public testing::LlmTest {
 protected:
  // Bases are built in the order they are listed, so the fake clock exists by the time it is
  // handed to LlmTest. Swapping the two bases would pass on a clock not yet built.
  SlowTest() : testing::LlmTest(fakeClock) {}
  // The clock's base is private, so the test classes that TEST_F derives from this one could not
  // reach fakeClock by name; this reference opens it to them.
  base::FakeClock& clock = fakeClock;
};

TEST_F(SlowTest, OnlyAnswersLongerThanTheThresholdAreReported) {
  std::atomic<int64_t> wait{0};
  fake.fallback([&](http::ResponseWriter& w, http::Request&) {
    w.header().set("Content-Type", "text/event-stream");
    w.writeHeader(200);
    (void)w.write(sse({chunk("", "")}));
    (void)w.flush();
    // The client takes in the first chunk, and notes its time, before the clock moves.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Moves the clock between the first chunk and the text, so the whole wait falls after the
    // first byte and before the first text.
    clock.advance(std::chrono::milliseconds(wait.load()));
    (void)w.write(sse({chunk("t", "stop"), usageChunk(2, 1), "[DONE]"}));
  });
  struct Seen {
    base::Duration total, firstByte, firstTxt;
  };
  std::vector<Seen> slow;
  client.setSlowAnswerHook([&](const std::string& model, base::Duration total, base::Duration fb, base::Duration ft,
                               const Response& r) {
    EXPECT_EQ(model, "m1");
    EXPECT_EQ(r.text, "t");
    slow.push_back({total, fb, ft});
  });
  // Exactly 20 s is not yet slow and one millisecond more is: the threshold itself does not count
  // as exceeded.
  wait = 20000;
  ASSERT_TRUE(client.complete(base::background(), openaiProvider(), ask()));
  EXPECT_TRUE(slow.empty());
  wait = 20001;
  ASSERT_TRUE(client.complete(base::background(), openaiProvider(), ask()));
  ASSERT_EQ(slow.size(), 1u);
  EXPECT_EQ(slow[0].total, std::chrono::milliseconds(20001));
  EXPECT_LT(slow[0].firstByte, std::chrono::milliseconds(1));  // the first line came at once
  EXPECT_EQ(slow[0].firstTxt, std::chrono::milliseconds(20001));
}

// The silence is counted from the last line, however many lines came before: lines 8 s apart
// keep a 10 s limit from ending the call, 10 s without one ends it, and no timer outlives a call.
TEST_F(SlowTest, TheSilenceLimitCountsFromTheLastLine) {
  using namespace std::chrono_literals;
  client.setSilenceLimit(10s);
  // Length of the text the client has taken in. Each line adds one letter, so the value is also
  // the number of lines received.
  std::atomic<int64_t> taken{0};
  std::atomic<bool> heldOn{false};
  fake.fallback([&](http::ResponseWriter& w, http::Request& r) {
    w.header().set("Content-Type", "text/event-stream");
    w.writeHeader(200);
    for (int i = 1; i <= 4; ++i) {
      (void)w.write(sse({chunk("x")}));
      (void)w.flush();
      // The clock moves once the client has taken the line in.
      if (!testsupport::eventually([&] { return taken.load() == i; })) return;
      // Three steps of 8 s and one of 9 s make 33 s, far beyond the limit of 10 s, yet no gap
      // between lines reaches it. Moving the clock before the line was taken in would charge the
      // step to the line before: 8 + 8 = 16 s, and the call would end too early.
      clock.advance(i < 4 ? 8s : 9s);
    }
    // 9 s after the last line the call still waits for the next one.
    heldOn = clock.pendingTimers() == 1 && !r.ctx.done();
    clock.advance(1s);
    (void)r.ctx.waitFor(60s);  // the client goes away
  });
  Request req = ask();
  req.onText = [&](int64_t n) { taken = n; };
  auto r = client.complete(base::background(), openaiProvider(), req);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "language model service: no answer for several minutes");
  EXPECT_TRUE(heldOn);
  // The four lines had all arrived, so it was the silence after the last one that ended the call.
  EXPECT_EQ(taken.load(), 4);

  fake.on(kChat, eventStream(sse({chunk("ok", "stop"), usageChunk(1, 1), "[DONE]"})));
  ASSERT_TRUE(client.complete(base::background(), openaiProvider(), ask()));
  // A timer left behind by the failed call or by this successful one would still be pending here.
  EXPECT_EQ(clock.pendingTimers(), 0u);
}

}  // namespace
}  // namespace brindel::llm
