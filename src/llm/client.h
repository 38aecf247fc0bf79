// The server's one road to language-model providers: chat completions streamed from a
// provider of the OpenAI Chat Completions style (the OpenAI API and servers compatible with
// it) or of the Anthropic Messages style, with their token counts, progress and errors.
// The speech side is in llm/stt.h, the model list and the reading of answers in llm/models.h.
//
// Nothing here logs: callers log what they need, and no error text carries a provider's key
// (the key travels only in the "Authorization" or "x-api-key" header).
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json_fwd.h"

namespace brindel::llm {

// The public addresses of the providers; each is replaced by its environment variable when
// that is set and not empty (BRINDEL_OPENAI_BASE, BRINDEL_ANTHROPIC_BASE, BRINDEL_XAI_BASE),
// read on every call.
std::string openAIBase();     // with its "/v1" path
std::string anthropicBase();  // with its "/v1" path
std::string xaiBase();        // the listening provider: scheme and host

// Where and how to ask. JSON: "kind", "url", "key".
struct Provider {
  std::string kind;  // "anthropic": the messages style; anything else: chat/completions
  std::string url;   // a compatible server's address; empty: the OpenAI API
  std::string key;   // may be empty for a server that needs none

  // The address every path is appended to: the Anthropic API for "anthropic"; otherwise the
  // url trimmed of white space and of every trailing "/", or the OpenAI API when that leaves
  // nothing.
  std::string base() const;
  bool operator==(const Provider&) const = default;
};
void to_json(base::Json& j, const Provider& p);
void from_json(const base::Json& j, Provider& p);

// One piece of a message: a picture when png is not empty, else text.
struct Part {
  std::string text;
  std::string png;  // the bytes of a PNG picture
  bool picture() const { return !png.empty(); }
};

// One chat message. With parts it is sent as them and content is ignored.
struct Message {
  std::string role;  // "user"; "system" only as the chat/completions style adds it
  std::string content;
  std::vector<Part> parts;

  // The JSON object sent for the message in the messages style or the chat/completions one.
  base::Json wire(bool messagesStyle) const;
};

struct Request {
  std::string model;  // required
  std::string system;
  std::vector<Message> messages;  // oldest first
  int maxTokens = 0;              // 0 or less: 8192; sent in the messages style only
  // Progress: the bytes of answer text received so far. Called on the calling task.
  std::function<void(int64_t)> onText;
  std::string effort;  // reasoning effort as given; empty: none; chat/completions only
};

struct Response {
  std::string text;
  int64_t in = 0;         // input tokens, cached ones included
  int64_t out = 0;        // output tokens, reasoning included
  int64_t cached = 0;     // input tokens read from the provider's cache
  int64_t reasoning = 0;  // chat/completions style only
  bool cut = false;       // stopped at the token limit
  // The answer carried no token count: in and out are estimated from the bytes sent and
  // received (a quarter of each, rounded up).
  bool estimated = false;
};

// What a provider answered when it refused: the HTTP status (or 500 and 529 for an error
// reported inside a stream) and its own words. Attached to the base::Error of such a failure
// (found with as<llm::Error>()), whose text is "language model service: %s (HTTP %d)", or
// "language model service: HTTP %d" without words.
class Error : public base::ErrorDetail {
 public:
  Error(int status, std::string message) : status(status), message(std::move(message)) {}
  int status = 0;
  std::string message;
  std::string text() const;
};
// A failure carrying an Error.
base::Error providerError(int status, std::string message);

// The provider's message in an error body: the "message" of an "error" object, or "error"
// itself when it is a string; empty otherwise.
std::string errorMessage(std::string_view body);

// The timing of one call, on the client's clock: firstByte and firstTxt stay zero until seen.
struct Trace {
  base::MonoTime start{};
  base::Duration firstByte{};
  base::Duration firstTxt{};
  void sawByte(base::MonoTime now) {
    if (firstByte == base::Duration::zero()) firstByte = std::max(now - start, base::Duration(1));
  }
  void sawText(base::MonoTime now) {
    if (firstTxt == base::Duration::zero()) firstTxt = std::max(now - start, base::Duration(1));
  }
};

// The model client of one App: its hooks, the addresses that refused optional members, and
// the limits of its calls. complete and transcribe may be called from many tasks at once;
// the hooks are set before the first call and only read afterwards (without a lock).
class Client {
 public:
  // Called before every request; an error refuses the call and is returned unchanged.
  using GateHook = std::function<base::Result<void>()>;
  // Called after every request that counted something: input and output tokens, seconds of
  // audio.
  using UsageHook = std::function<void(int64_t in, int64_t out, double audioSeconds)>;
  // Called for answers slower than the slow threshold: the model, the whole time, the times
  // to the first byte and to the first text, the answer.
  using SlowAnswerHook = std::function<void(const std::string& model, base::Duration total, base::Duration firstByte,
                                            base::Duration firstTxt, const Response&)>;

  static constexpr base::Duration kSilenceLimit = std::chrono::seconds(240);
  static constexpr base::Duration kSlowAnswer = std::chrono::seconds(20);
  static constexpr base::Duration kSpeechLimit = std::chrono::minutes(30);
  static constexpr size_t kMaxDocument = size_t(32) << 20;  // whole answers and the joined text
  static constexpr size_t kMaxErrorBody = size_t(1) << 20;

  // Times are read and timers set on the clock, which must outlive the client.
  explicit Client(base::Clock& clock = base::realClock());
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  void setGateHook(GateHook h) { gate_ = std::move(h); }
  void setUsageHook(UsageHook h) { usage_ = std::move(h); }
  void setSlowAnswerHook(SlowAnswerHook h) { slow_ = std::move(h); }
  // The longest wait for the next line of an answer, the time past which an answer is slow,
  // the time limit of one speech request (tests shorten them).
  void setSilenceLimit(base::Duration d) { silenceLimit_ = d; }
  void setSlowThreshold(base::Duration d) { slowThreshold_ = d; }
  void setSpeechLimit(base::Duration d) { speechLimit_ = d; }

  // One chat completion; on error no answer.
  base::Result<Response> complete(const base::Context& ctx, const Provider& p, const Request& req);

  // The gate and usage hooks and the clock, for the speech call (llm/stt.h).
  base::Result<void> gate() const { return gate_ ? gate_() : base::Result<void>(); }
  void countUsage(int64_t in, int64_t out, double audioSeconds) const {
    if (usage_) usage_(in, out, audioSeconds);
  }
  base::Clock& clock() const { return clock_; }
  base::Duration speechLimit() const { return speechLimit_; }

  // What one request of a style gave back (inside the client and its tests).
  struct Outcome {
    Response resp;
    std::optional<base::Error> err;
    bool sawUsage = false;  // a token record was read
    bool answered = false;  // the provider accepted the request (a 2xx answer)
    size_t sent = 0;        // bytes of the request body
  };
  // The handlers of one streamed answer: events (name, data) and a whole JSON document.
  using OnEvent = std::function<base::Result<void>(std::string_view event, std::string_view data)>;
  using OnDocument = std::function<base::Result<void>(std::string_view body)>;
  // The length of an accepted event stream's body, when its head gives one (before the first
  // byte).
  using OnLength = std::function<void(size_t bytes)>;
  // Posts the body as JSON to the address and feeds the answer to onEvent when it is an
  // event stream, to onDocument when it is a whole document; a status other than 2xx is an
  // Error. `answered` is set when the provider accepted the request.
  base::Result<void> stream(const base::Context& ctx, Trace& trace, const std::string& url,
                            std::vector<std::string> headers, const std::string& body, const OnEvent& onEvent,
                            const OnDocument& onDocument, bool& answered, const OnLength& onLength = {}) const;

 private:
  Outcome completeByKind(const base::Context& ctx, Trace& trace, const Provider& p, const Request& req);
  Outcome completeOpenAI(const base::Context& ctx, Trace& trace, const Provider& p, const Request& req);
  Outcome completeAnthropic(const base::Context& ctx, Trace& trace, const Provider& p, const Request& req) const;
  bool refusedStreamOptions(const std::string& endpoint) const;
  bool refusedEffort(const std::string& endpointAndModel) const;

  base::Clock& clock_;
  GateHook gate_;
  UsageHook usage_;
  SlowAnswerHook slow_;
  base::Duration silenceLimit_ = kSilenceLimit;
  base::Duration slowThreshold_ = kSlowAnswer;
  base::Duration speechLimit_ = kSpeechLimit;
  // Endpoints (the address ending "/chat/completions") that refused stream_options, and
  // endpoint + " " + model pairs that refused reasoning_effort: filled, never emptied.
  mutable std::mutex mu_;
  std::unordered_set<std::string> noStreamOptions_;
  std::unordered_set<std::string> noReasoningEffort_;
};

}  // namespace brindel::llm
