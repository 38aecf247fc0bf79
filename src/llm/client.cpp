/*
 * Sends a conversation to a language model service and gathers the streamed answer with its token
 * counts. complete() picks one of two request styles; each builds its JSON body and hands stream()
 * two handlers, one for server-sent events and one for a whole JSON document, which fill the same
 * Response. A handler ends a finished stream by failing with a private sentinel that stream()
 * turns back into success. The Client's shared state written here is what endpoints have refused,
 * kept under a mutex so that later calls leave the refused members out.
 */
#include "llm/client.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdlib>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "base/base64.h"
#include "base/httpclient.h"
#include "base/jsonfields.h"
#include "base/text.h"
#include "llm/detail/chunk.h"
#include "llm/detail/wire.h"
#include "llm/sse.h"

namespace brindel::llm {

namespace {

constexpr std::string_view kOpenAIPublic = "https://api.openai.com/v1";
constexpr std::string_view kAnthropicPublic = "https://api.anthropic.com/v1";
// Unlike the two addresses above, this one carries no version path.
constexpr std::string_view kXAIPublic = "https://api.x.ai";
constexpr int kDefaultMaxTokens = 8192;
// What an answer is read from its connection in: a long stream arrives faster than 16 KiB
// reads take it in.
constexpr size_t kReadBuffer = size_t(256) << 10;

// A variable that is set but empty counts as unset. The environment is read at every call, so a
// changed value takes effect with the next one.
std::string fromEnv(const char* name, std::string_view fallback) {
  const char* v = std::getenv(name);
  if (v && *v) return v;
  return std::string(fallback);
}

// Ends a stream without error from inside an event handler; never returned to callers.
const base::Error& endOfAnswer() {
  static const base::Error e = base::Error::sentinel(base::ErrorKind::Other, "end of the answer");
  return e;
}
// Ends the reading of a body that is long enough for what is kept of it.
const base::Error& enoughOfBody() {
  static const base::Error e = base::Error::sentinel(base::ErrorKind::Other, "enough of the body");
  return e;
}

base::Error plain(std::string text) { return base::Error(base::ErrorKind::Other, std::move(text)); }

// The chat/completions token record.
void readOpenAIUsage(const base::Json& u, Response& r) {
  int64_t prompt = 0, completion = 0, cached = 0, reasoning = 0;
  base::readMember(u, "prompt_tokens", prompt);
  base::readMember(u, "completion_tokens", completion);
  if (auto* d = base::findMember(u, "prompt_tokens_details")) base::readMember(*d, "cached_tokens", cached);
  if (auto* d = base::findMember(u, "completion_tokens_details")) base::readMember(*d, "reasoning_tokens", reasoning);
  // The cached tokens are already part of the prompt count here, so they are not added to it,
  // unlike the separate counts of the messages style.
  r.in = prompt;
  r.cached = cached;
  r.reasoning = reasoning;
  // Providers differ on whether the completion count includes the reasoning.
  r.out = reasoning > completion ? completion + reasoning : completion;
}

// The messages token record: the inputs are the sum of the three counts; a record with only
// output tokens (the last delta) leaves the inputs of the start in place.
void readAnthropicUsage(const base::Json& u, Response& r) {
  int64_t in = 0, created = 0, read = 0, out = 0;
  base::readMember(u, "input_tokens", in);
  base::readMember(u, "cache_creation_input_tokens", created);
  base::readMember(u, "cache_read_input_tokens", read);
  base::readMember(u, "output_tokens", out);
  // With 100 input, 0 created and 900 read tokens, the input is 1000, of which 900 are cached. A
  // later record with only output tokens sums to 0 and skips this block.
  if (int64_t sum = in + created + read; sum > 0) {
    r.in = sum;
    r.cached = read;
  }
  // Output counts are running totals, so a later record replaces the earlier one and is not added
  // to it.
  if (out > 0) r.out = out;
}

// A null object gives an empty text, so the result of findMember() can be passed in unchecked.
std::string stringAt(const base::Json* obj, std::string_view key) {
  std::string s;
  if (obj) base::readMember(*obj, key, s);
  return s;
}

// The answer's text never holds more than its body's bytes: room for them at once, so that a
// long answer is not copied and faulted in again at each doubling.
Client::OnLength reserveText(Response& r) {
  // The length comes from the service, so the cap keeps a huge stated one from reserving more than
  // an answer may hold. The hook refers to the Response and must not outlive it.
  return [&r](size_t bytes) { r.text.reserve(std::min(bytes, Client::kMaxDocument)); };
}

// Appends a piece of answer text, within the cap on the joined text.
base::Result<void> appendText(Response& r, Trace& trace, base::Clock& clock, std::string_view piece) {
  if (piece.empty()) return {};
  // The check comes before the append: a piece that would pass the cap is dropped whole, and the
  // text gathered so far stays in the Response.
  if (r.text.size() + piece.size() > Client::kMaxDocument) return base::fail(wire_detail::tooLongError());
  trace.sawText(clock.mono());
  r.text.append(piece);
  return {};
}

}  // namespace

namespace wire_detail {

const base::Error& tooLongError() {
  static const base::Error e(base::ErrorKind::Invalid, "language model service: the answer is too long");
  return e;
}

// Counts the open brackets in one flat pass before the real parser sees the text, so deep nesting
// is refused without parsing it. With a maxDepth of 2, "[[1]]" goes on to the parser and "[[["
// fails at its third bracket. The pass checks nothing else; malformed text is left to parseJSON().
base::Result<base::Json> parseWithin(std::string_view text, size_t maxDepth) {
  size_t depth = 0;
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (inString) {
      // Skips the escaped character too, so that an escaped quote does not end the string.
      // Brackets inside strings must not count towards the depth.
      if (c == '\\') ++i;
      else if (c == '"') inString = false;
      continue;
    }
    if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > maxDepth) return base::failf(base::ErrorKind::Invalid, "JSON nested deeper than {} levels", maxDepth);
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return base::parseJSON(text);
}

// For callers that treat unreadable text as one case: the reason for the failure is dropped.
std::optional<base::Json> readAnswer(std::string_view text) {
  auto j = parseWithin(text);
  if (!j) return std::nullopt;
  return std::move(*j);
}

// Services may quote the key in their error text; complete() passes every failed exchange through
// here before it reaches the caller.
base::Error withoutKey(const base::Error& e, const std::string& key) {
  // An empty key would be found at every position, and the replacing below would never end.
  if (key.empty()) return e;
  std::string text = e.message();
  if (text.find(key) == std::string::npos) return e;
  auto scrub = [&](std::string s) {
    // The ellipsis takes three bytes in UTF-8, so the search goes on just behind it.
    for (size_t at = s.find(key); at != std::string::npos; at = s.find(key, at + 3)) s.replace(at, key.size(), "…");
    return s;
  };
  // A provider error is built anew with its status, so that callers can still get at it with
  // as<Error>(). Any other error keeps its kind.
  if (auto* pe = e.as<Error>()) return providerError(pe->status, scrub(pe->message));
  return base::Error(e.kind(), scrub(text));
}

bool chunkFields(std::string_view data, ChunkFields& out) {
  // Most chunks are read straight from the text; anything unusual takes the full reader.
  if (scanChunk(data, out)) {
    // The quick scan only marks where the usage object lies in data; it is parsed here, so that
    // chunks without a token record pay nothing for it.
    if (!out.usageText.empty()) {
      auto u = readAnswer(out.usageText);
      if (u && u->is_object()) out.usage = std::move(*u);
    }
    return true;
  }
  auto j = readAnswer(data);
  if (!j || !j->is_object()) return false;
  if (const base::Json* choices = base::findMember(*j, "choices"); choices && choices->is_array()) {
    out.hasChoices = true;
    for (const auto& c : *choices)
      out.choices.push_back({stringAt(base::findMember(c, "delta"), "content"), stringAt(&c, "finish_reason")});
  }
  if (const base::Json* u = base::findMember(*j, "usage"); u && u->is_object()) out.usage = *u;
  return true;
}

}  // namespace wire_detail

using namespace wire_detail;

std::string openAIBase() { return fromEnv("BRINDEL_OPENAI_BASE", kOpenAIPublic); }
std::string anthropicBase() { return fromEnv("BRINDEL_ANTHROPIC_BASE", kAnthropicPublic); }
std::string xaiBase() { return fromEnv("BRINDEL_XAI_BASE", kXAIPublic); }

// The url counts only for kinds other than "anthropic". Trailing slashes go because the callers
// append paths such as "/chat/completions"; a url that is blank or only slashes falls back to the
// default address.
std::string Provider::base() const {
  if (kind == "anthropic") return anthropicBase();
  std::string_view u = base::trimSpace(url);
  while (!u.empty() && u.back() == '/') u.remove_suffix(1);
  if (u.empty()) return openAIBase();
  return std::string(u);
}

namespace {
// Reading and writing share this one table, so the JSON names cannot drift apart between them.
constexpr base::Fields kProvider{
    base::field("kind", &Provider::kind),
    base::field("url", &Provider::url),
    base::field("key", &Provider::key)};
}  // namespace

void to_json(base::Json& j, const Provider& p) { kProvider.write(j, p); }

void from_json(const base::Json& j, Provider& p) { kProvider.read(j, p); }

base::Json Message::wire(bool messagesStyle) const {
  base::Json m = base::Json::object();
  m["role"] = role;
  // A message with parts sends only those; its content member is used just when there are none.
  if (parts.empty()) {
    m["content"] = content;
    return m;
  }
  base::Json list = base::Json::array();
  for (const auto& part : parts) {
    base::Json o = base::Json::object();
    // Both styles write text parts alike but differ in pictures: the messages style wants the bare
    // base64 data with its media type beside it, the other a data URL. Either way the bytes are
    // declared as PNG.
    if (!part.picture()) {
      o["type"] = "text";
      o["text"] = part.text;
    } else if (messagesStyle) {
      o["type"] = "image";
      o["source"] = {{"type", "base64"}, {"media_type", "image/png"}, {"data", base::base64Padded(part.png)}};
    } else {
      o["type"] = "image_url";
      o["image_url"] = {{"url", "data:image/png;base64," + base::base64Padded(part.png)}};
    }
    list.push_back(std::move(o));
  }
  m["content"] = std::move(list);
  return m;
}

std::string Error::text() const {
  if (message.empty()) return fmt::format("language model service: HTTP {}", status);
  return fmt::format("language model service: {} (HTTP {})", message, status);
}

// The readable text goes into the base error and the status and raw message travel along as its
// detail. completeOpenAI() relies on that detail to decide whether to send a request again.
base::Error providerError(int status, std::string message) {
  auto detail = std::make_shared<const Error>(status, std::move(message));
  return base::Error(base::ErrorKind::Other, detail->text()).with(detail);
}

// Accepts both an error object with a message and an error that is itself a text. Anything else
// gives an empty text, and Error::text() then shows the status alone.
std::string errorMessage(std::string_view body) {
  auto j = readAnswer(body);
  if (!j) return {};
  const base::Json* e = base::findMember(*j, "error");
  if (!e) return {};
  if (const base::Json* m = base::findMember(*e, "message"); m && m->is_string() && !m->get_ref<const std::string&>().empty())
    return m->get<std::string>();
  if (e->is_string()) return e->get<std::string>();
  return {};
}

Client::Client(base::Clock& clock) : clock_(clock) {}

// The lock covers only the lookup, not the request that follows. Two calls may therefore both be
// refused and both record the same endpoint, which changes nothing the second time.
bool Client::refusedStreamOptions(const std::string& endpoint) const {
  std::lock_guard lk(mu_);
  return noStreamOptions_.contains(endpoint);
}

bool Client::refusedEffort(const std::string& endpointAndModel) const {
  std::lock_guard lk(mu_);
  return noReasoningEffort_.contains(endpointAndModel);
}

// The order matters: the model check and the gate come before any request, the token counts are
// settled before usage_ hears of them, and the key is scrubbed from an error as the last step
// before it is returned.
base::Result<Response> Client::complete(const base::Context& ctx, const Provider& p, const Request& req) {
  if (req.model.empty()) return base::fail(base::ErrorKind::Invalid, "no model chosen");
  if (auto g = gate(); !g) return base::fail(g.error());
  Trace trace;
  trace.start = clock_.mono();
  Outcome o = completeByKind(ctx, trace, p, req);
  // An answer without any token record still cost something: a quarter of the bytes each
  // way, so that a provider that streams no counts is held by the daily limits too.
  if (o.answered && !o.sawUsage) {
    o.resp.in = static_cast<int64_t>((o.sent + 3) / 4);
    o.resp.out = static_cast<int64_t>((o.resp.text.size() + 3) / 4);
    o.resp.estimated = true;
  }
  // A failed call is reported too once it has used tokens, as when a stream breaks off after part
  // of the text.
  if (usage_ && (!o.err || o.resp.in + o.resp.out > 0)) usage_(o.resp.in, o.resp.out, 0);
  if (o.err) return base::fail(withoutKey(*o.err, p.key));
  auto total = clock_.mono() - trace.start;
  // Only successful calls get this far, so slow failures are not reported here.
  if (slow_ && total > slowThreshold_) slow_(req.model, total, trace.firstByte, trace.firstTxt, o.resp);
  return std::move(o.resp);
}

Client::Outcome Client::completeByKind(const base::Context& ctx, Trace& trace, const Provider& p, const Request& req) {
  if (p.kind == "anthropic") return completeAnthropic(ctx, trace, p, req);
  // Every kind other than "anthropic" is spoken to in the chat/completions style.
  return completeOpenAI(ctx, trace, p, req);
}

// Sends the request, and sends it again without an optional member when the service refuses that
// member by name. Each repeat first records the refusal, which switches the member off in the next
// round, so a call makes at most three attempts. Body and Outcome are built afresh each time, so
// nothing of a refused attempt carries over.
Client::Outcome Client::completeOpenAI(const base::Context& ctx, Trace& trace, const Provider& p, const Request& req) {
  const std::string endpoint = p.base() + "/chat/completions";
  // Stream options are refused by an endpoint as a whole, the reasoning effort by a single model,
  // so this key includes the model's name.
  const std::string effortKey = endpoint + " " + req.model;
  for (;;) {
    const bool withOptions = !refusedStreamOptions(endpoint);
    const bool withEffort = !req.effort.empty() && !refusedEffort(effortKey);
    base::Json body = base::Json::object();
    body["model"] = req.model;
    base::Json messages = base::Json::array();
    if (!req.system.empty()) messages.push_back({{"role", "system"}, {"content", req.system}});
    for (const auto& m : req.messages) messages.push_back(m.wire(false));
    body["messages"] = std::move(messages);
    body["stream"] = true;
    // Without this option a chat/completions stream carries no token record, and complete() has to
    // estimate.
    if (withOptions) body["stream_options"] = {{"include_usage", true}};
    if (withEffort) body["reasoning_effort"] = req.effort;
    const std::string sent = base::dumpJSON(body);
    std::vector<std::string> headers;
    if (!p.key.empty()) headers.push_back("Authorization: Bearer " + p.key);

    Outcome o;
    o.sent = sent.size();
    Response& r = o.resp;
    bool done = false;
    // Failing with endOfAnswer() is the way to stop the transfer from in here; stream() reports it
    // as success. Any other failure becomes the error of the call.
    auto onEvent = [&](std::string_view, std::string_view data) -> base::Result<void> {
      if (data == "[DONE]") {
        done = true;
        return base::fail(endOfAnswer());
      }
      ChunkFields f;
      if (!chunkFields(data, f)) return {};  // not a chunk we can read: skipped
      for (const auto& c : f.choices) {
        if (auto ok = appendText(r, trace, clock_, c.content); !ok) return ok;
        // A finish reason completes the answer, but reading goes on: the token record comes in a
        // later chunk, whose choices are empty.
        if (!c.finish.empty()) done = true;
        if (c.finish == "length") r.cut = true;
      }
      if (f.usage) {
        readOpenAIUsage(*f.usage, r);
        o.sawUsage = true;
      }
      // Reports the bytes of text so far, not the new piece, after every readable chunk, even one
      // that added no text.
      if (req.onText) req.onText(static_cast<int64_t>(r.text.size()));
      return {};
    };
    // Serves a service that ignores "stream" and answers with one JSON document. Only the first
    // choice is read.
    auto onDocument = [&](std::string_view doc) -> base::Result<void> {
      auto j = readAnswer(doc);
      const base::Json* choices = j ? base::findMember(*j, "choices") : nullptr;
      // The test for an empty list must come before the first element is taken.
      if (!choices || !choices->is_array() || choices->empty()) return base::fail(plain("language model service: unreadable answer"));
      const base::Json& first = (*choices)[0];
      r.text = stringAt(base::findMember(first, "message"), "content");
      if (!r.text.empty()) trace.sawText(clock_.mono());
      if (stringAt(&first, "finish_reason") == "length") r.cut = true;
      if (const base::Json* u = base::findMember(*j, "usage"); u && u->is_object()) {
        readOpenAIUsage(*u, r);
        o.sawUsage = true;
      }
      done = true;
      return {};
    };
    auto res = stream(ctx, trace, endpoint, std::move(headers), sent, onEvent, onDocument, o.answered, reserveText(r));
    if (!res) {
      const Error* pe = res.error().as<Error>();
      // All the conditions are needed: the member must have been in this very request, or the same
      // refusal would repeat without end. The lock is released before the loop starts again.
      if (pe && pe->status == 400 && withOptions && pe->message.find("stream_options") != std::string::npos) {
        std::lock_guard lk(mu_);
        noStreamOptions_.insert(endpoint);
        continue;
      }
      // Services word this refusal differently, so any mention of "reasoning" in any case is
      // enough.
      if (pe && pe->status == 400 && withEffort && base::toLower(pe->message).find("reasoning") != std::string::npos) {
        std::lock_guard lk(mu_);
        noReasoningEffort_.insert(effortKey);
        continue;
      }
      o.err = res.error();
      return o;
    }
    // The connection closed without a finish reason or "[DONE]". The partial text stays in the
    // Outcome, so complete() can still count its cost.
    if (!done) {
      o.err = plain("language model service: the answer stopped midway");
    } else if (r.text.empty() && !r.cut) {
      o.err = plain("language model service: empty answer");
    }
    return o;
  }
}

// Makes a single attempt, unlike completeOpenAI(), as it sends no member that it would drop after
// a refusal; that is also why it can be const.
Client::Outcome Client::completeAnthropic(const base::Context& ctx, Trace& trace, const Provider& p,
                                          const Request& req) const {
  const std::string endpoint = p.base() + "/messages";
  base::Json body = base::Json::object();
  body["model"] = req.model;
  // The messages interface requires a limit, so zero or a negative number takes the default of
  // 8192.
  body["max_tokens"] = req.maxTokens > 0 ? req.maxTokens : kDefaultMaxTokens;
  base::Json messages = base::Json::array();
  for (const auto& m : req.messages) messages.push_back(m.wire(true));
  body["messages"] = std::move(messages);
  body["stream"] = true;
  if (!req.system.empty()) {
    // The system text goes as a list of one block, since a plain string has no place for the cache
    // mark, which lets the service reuse the prompt in later requests.
    body["system"] = base::Json::array(
        {{{"type", "text"}, {"text", req.system}, {"cache_control", {{"type", "ephemeral"}}}}});
  }
  const std::string sent = base::dumpJSON(body);
  // The key is sent even when empty ("Name;" is how curl sends a header without a value).
  std::vector<std::string> headers = {p.key.empty() ? "x-api-key;" : "x-api-key: " + p.key,
                                      "anthropic-version: 2023-06-01"};

  Outcome o;
  o.sent = sent.size();
  Response& r = o.resp;
  bool done = false;
  // Runs for the record at the start and again for the one near the end; readAnthropicUsage()
  // merges the two. Marking the record as seen keeps complete() from overwriting it with an
  // estimate.
  auto tokens = [&](const base::Json* u) {
    if (!u || !u->is_object()) return;
    readAnthropicUsage(*u, r);
    o.sawUsage = true;
  };
  auto onEvent = [&](std::string_view, std::string_view data) -> base::Result<void> {
    auto j = readAnswer(data);
    // An event that cannot be read is skipped and does not end the answer.
    if (!j || !j->is_object()) return {};
    const std::string type = stringAt(&*j, "type");
    const base::Json* delta = base::findMember(*j, "delta");
    if (type == "message_start") {
      if (const base::Json* m = base::findMember(*j, "message")) tokens(base::findMember(*m, "usage"));
    } else if (type == "content_block_delta") {
      // Other kinds of delta, such as thinking or tool input, are not part of the answer's text.
      if (stringAt(delta, "type") == "text_delta") {
        if (auto ok = appendText(r, trace, clock_, stringAt(delta, "text")); !ok) return ok;
        if (req.onText) req.onText(static_cast<int64_t>(r.text.size()));
      }
    } else if (type == "message_delta") {
      tokens(base::findMember(*j, "usage"));
      std::string stop = stringAt(delta, "stop_reason");
      // The stop reason already completes the answer, so a connection that closes before
      // "message_stop" is no error.
      if (!stop.empty()) done = true;
      if (stop == "max_tokens") r.cut = true;
    } else if (type == "message_stop") {
      done = true;
      return base::fail(endOfAnswer());
    } else if (type == "error") {
      const base::Json* e = base::findMember(*j, "error");
      // The response began with a success status, so a failure in the stream has none of its own.
      // It gets the one the service uses outside streams: 529 for overload, and 500 for everything
      // else.
      return base::fail(providerError(stringAt(e, "type") == "overloaded_error" ? 529 : 500, stringAt(e, "message")));
    }
    return {};
  };
  auto onDocument = [&](std::string_view doc) -> base::Result<void> {
    auto j = readAnswer(doc);
    if (!j || !j->is_object()) return base::fail(plain("language model service: unreadable answer"));
    if (const base::Json* blocks = base::findMember(*j, "content"); blocks && blocks->is_array()) {
      // A document may hold several text blocks; they are joined in order, with nothing between
      // them.
      for (const auto& b : *blocks)
        if (stringAt(&b, "type") == "text") r.text += stringAt(&b, "text");
    }
    if (!r.text.empty()) trace.sawText(clock_.mono());
    tokens(base::findMember(*j, "usage"));
    if (stringAt(&*j, "stop_reason") == "max_tokens") r.cut = true;
    done = true;
    return {};
  };
  auto res = stream(ctx, trace, endpoint, std::move(headers), sent, onEvent, onDocument, o.answered, reserveText(r));
  if (!res) {
    o.err = res.error();
  } else if (!done) {
    o.err = plain("language model service: the answer stopped midway");
  }
  return o;
}

// Runs one POST and feeds its body to the handler that fits. The response head picks one of three
// modes: events go to onEvent as they arrive, a whole document is kept and given to onDocument at
// the end, and the body of a failure status becomes a provider error. answered is set as soon as a
// success status arrives, so it stays true if the body fails later.
base::Result<void> Client::stream(const base::Context& ctx, Trace& trace, const std::string& url,
                                  std::vector<std::string> headers, const std::string& body, const OnEvent& onEvent,
                                  const OnDocument& onDocument, bool& answered, const OnLength& onLength) const {
  // The silence timer marks the call and cancels its context; it only touches what it
  // shares, so that it may fire while the call returns. A line only notes its time (a timer
  // reset per chunk woke the clock's thread each time): when the timer comes due after a line
  // it is set again for the rest of the limit from that line.
  struct Silence {
    std::mutex mu;
    bool over = false;                // the call has returned
    std::shared_ptr<base::Timer> timer;  // dropped when the call returns (the timer holds us)
    std::atomic<bool> fired{false};
    std::atomic<base::MonoTime::rep> lastLine{0};
    base::CancelFunc cancel;
  };
  // A context of its own lets the silence timer stop this request without cancelling the caller's
  // context.
  auto [sctx, cancel] = base::withCancel(ctx);
  auto silence = std::make_shared<Silence>();
  silence->cancel = cancel;
  // Starting from now makes the limit cover the wait for the first line as well.
  silence->lastLine = clock_.mono().time_since_epoch().count();
  {
    // Held while the timer is assigned: a callback that fires at once waits for the lock and so
    // never sees an empty silence->timer.
    std::lock_guard lk(silence->mu);
    silence->timer = clock_.afterFunc(silenceLimit_, [silence, clock = &clock_, limit = silenceLimit_] {
      std::lock_guard lk(silence->mu);
      if (silence->over) return;
      const auto quiet = clock->mono() - base::MonoTime(base::MonoTime::duration(silence->lastLine.load()));
      // With a limit of 180 s and the last line at second 70, the timer due at second 180 finds
      // 110 s of quiet and is set for the remaining 70.
      if (quiet < limit) {
        silence->timer->reset(limit - quiet);
        return;
      }
      silence->fired = true;
      silence->cancel();
    });
  }
  // Runs on every way out of the function. Setting over under the lock makes a callback that is
  // already waiting return without effect, and dropping the timer breaks the ring in which the
  // timer's callback holds Silence and Silence holds the timer.
  struct StopTimer {
    Silence& s;
    ~StopTimer() {
      std::lock_guard lk(s.mu);
      s.over = true;
      s.timer->stop();
      s.timer.reset();
    }
  } stopTimer{*silence};
  const auto silent = [] { return plain("language model service: no answer for several minutes"); };

  enum class Mode { Events, Document, ErrorBody };
  Mode mode = Mode::Document;
  long status = 0;
  std::string kept;  // a whole document, or the start of an error body
  bool handlerFailed = false;
  EventReader events(onEvent);
  LineReader lines;
  const LineReader::OnLine onLine = [&](std::string_view l) { return events.line(l); };

  base::HttpRequest hr;
  hr.method = "POST";
  hr.url = url;
  hr.headers = std::move(headers);
  hr.headers.push_back("Content-Type: application/json");
  hr.headers.push_back("Accept: text/event-stream");
  hr.body = body;
  hr.timeout = base::Duration::zero();  // bounded by the context and the silence timer
  hr.readBuffer = kReadBuffer;
  hr.ctx = sctx;
  hr.onHead = [&](const base::HttpResponse& head) -> base::Result<void> {
    status = head.status;
    if (status < 200 || status > 299) {
      // The body is still read, up to its own smaller purpose, for the service's message; answered
      // stays false, so no tokens are estimated.
      mode = Mode::ErrorBody;
      return {};
    }
    answered = true;
    auto it = head.headers.find("content-type");
    // Compares only the start, so that a parameter such as "; charset=utf-8" does no harm. A
    // missing content type is read as a document.
    mode = it != head.headers.end() && it->second.starts_with("text/event-stream") ? Mode::Events : Mode::Document;
    if (auto len = head.headers.find("content-length"); onLength && mode == Mode::Events && len != head.headers.end()) {
      size_t n = 0;
      const std::string& v = len->second;
      // The whole value must be a number in range; otherwise the hint is dropped and the text
      // simply grows as it comes.
      if (auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n); ec == std::errc() && end == v.data() + v.size())
        onLength(n);
    }
    return {};
  };
  auto keep = [&](std::string_view chunk, size_t limit) -> base::Result<void> {
    // Reaching the limit keeps exactly that many bytes and stops the transfer. With a limit of 10
    // and 8 bytes kept, a chunk of 5 adds its first 2.
    if (kept.size() + chunk.size() >= limit) {
      kept.append(chunk.substr(0, limit - kept.size()));
      return base::fail(enoughOfBody());
    }
    kept.append(chunk);
    return {};
  };
  hr.bodySink = [&](std::string_view chunk) -> base::Result<void> {
    switch (mode) {
      case Mode::Events: {
        size_t before = lines.lines();
        auto r = lines.feed(chunk, onLine);
        // Only an advance of the line count puts off the silence limit; a chunk that merely adds
        // to an unfinished line does not.
        if (lines.lines() != before) {
          const base::MonoTime now = clock_.mono();
          trace.sawByte(now);
          // Relaxed order is enough, as the time stands alone and no other data is handed over
          // with it.
          silence->lastLine.store(now.time_since_epoch().count(), std::memory_order_relaxed);
        }
        // Remembers that the error came from reading the events, so that it is not replaced by the
        // silence message if the timer fires at the same moment.
        if (!r && !r.error().is(endOfAnswer())) handlerFailed = true;
        return r;
      }
      case Mode::Document:
        return keep(chunk, kMaxDocument);
      case Mode::ErrorBody:
        return keep(chunk, kMaxErrorBody);
    }
    return {};
  };

  auto res = base::httpDo(hr);
  if (!res) {
    const base::Error& e = res.error();
    if (e.is(endOfAnswer())) return {};
    // A body cut at its limit is no failure: what was kept goes on to the switch below. The
    // silence message stands in for the bare cancellation error that the timer causes.
    if (!e.is(enoughOfBody())) {
      if (!handlerFailed && silence->fired) return base::fail(silent());
      return base::fail(e);
    }
  }
  switch (mode) {
    case Mode::ErrorBody:
      return base::fail(providerError(static_cast<int>(status), errorMessage(kept)));
    case Mode::Document:
      return onDocument(kept);
    case Mode::Events: {
      // The body may end without a last line break, so the line reader is finished first: what it
      // still holds must reach the event reader before that one is finished. Either step can still
      // bring the end of the answer, which again counts as success.
      auto r = lines.finish(onLine);
      if (r) r = events.finish();
      if (!r && r.error().is(endOfAnswer())) return {};
      return r;
    }
  }
  return {};
}

}  // namespace brindel::llm
