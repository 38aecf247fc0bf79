/*
 * Reads a provider's JSON over HTTP and picks usable data out of model replies and errors. The
 * model listing goes through get and then filters and sorts the ids. Decoding a reply strips
 * thoughts, then a fence, then cuts at the outer braces before parsing. Both routes parse with
 * parseWithin, so nesting depth is bounded, and both assign their destination only after success.
 * Nothing is kept between calls.
 */
#include "llm/models.h"

#include <algorithm>
#include <array>

#include "base/httpclient.h"
#include "base/jsonvalue.h"
#include "base/text.h"
#include "llm/detail/wire.h"

namespace brindel::llm {

namespace {

// Each fragment is matched anywhere in the id and without regard to case, so "image" also drops
// "gpt-image-1". A short new entry can hit inside longer words.
constexpr std::array<std::string_view, 11> kNotChat = {"embed",     "tts",    "whisper",  "dall-e", "moderation", "image",
                                                       "audio",     "transcri", "realtime", "search", "sora"};
// Entries must be in lower case, because billing lowers the message before it searches.
constexpr std::array<std::string_view, 7> kMoneyWords = {"credit",  "spending limit",     "quota",
                                                         "billing", "payment",            "insufficient_quota",
                                                         "insufficient balance"};

bool chatModel(const std::string& id) {
  if (id.empty()) return false;
  return std::none_of(kNotChat.begin(), kNotChat.end(), [&](std::string_view w) { return base::containsFold(id, w); });
}

// The answer without its complete thought blocks; a view into scratch, or the answer itself
// when it has none.
std::string_view withoutThoughts(std::string_view answer, std::string& scratch) {
  // "a<think>b</think>c" becomes "ac": the block opens at 1, its close at 9 moves from to 17, and
  // the tail "c" is appended after the loop.
  constexpr std::string_view open = "<think>", close = "</think>";
  size_t at = answer.find(open);
  if (at == std::string_view::npos) return answer;
  size_t end = answer.find(close, at + open.size());
  // An unclosed block is left in place, and scratch has not been touched yet.
  if (end == std::string_view::npos) return answer;
  scratch.clear();
  size_t from = 0;
  while (at != std::string_view::npos) {
    end = answer.find(close, at + open.size());
    // A later block that never closes ends the loop; from still marks the end of the last complete
    // block, so the rest is kept whole.
    if (end == std::string_view::npos) break;
    scratch.append(answer.substr(from, at - from));
    from = end + close.size();
    at = answer.find(open, from);
  }
  scratch.append(answer.substr(from));
  return scratch;
}

// The inside of the first fenced block ("```", an optional "json", optional white space, then
// the shortest run up to the next "```"), or the text itself without one.
std::string_view insideFence(std::string_view text) {
  // For "```json\n{}\n```" the start moves from 3 past "json" to 7 and past the newline to 8; the
  // close is at 11, giving "{}\n". Another language tag stays in the result, where
  // jsonObjectText's brace search skips it.
  constexpr std::string_view fence = "```";
  size_t open = text.find(fence);
  if (open == std::string_view::npos) return text;
  size_t at = open + fence.size();
  if (text.substr(at).starts_with("json")) at += 4;
  while (at < text.size() && (text[at] == ' ' || text[at] == '\t' || text[at] == '\n' || text[at] == '\r' || text[at] == '\f'))
    ++at;
  size_t close = text.find(fence, at);
  if (close == std::string_view::npos) return text;
  return text.substr(at, close - at);
}

}  // namespace

base::Result<void> get(const base::Context& ctx, const std::string& url, const std::vector<std::string>& headers,
                       base::Json& dest) {
  base::HttpRequest r;
  r.url = url;
  r.headers = headers;
  r.timeout = base::Duration::zero();  // the caller's context bounds it
  r.ctx = ctx;
  r.maxBody = Client::kMaxDocument;
  r.cutBody = true;
  auto res = base::httpDo(r);
  if (!res) return base::fail(res.error());
  // The status is tested before the body is parsed, so a refusal whose body is not JSON still
  // reaches the caller as an Error with its status, which billing needs.
  if (res->status < 200 || res->status > 299)
    return base::fail(providerError(static_cast<int>(res->status), errorMessage(res->body)));
  auto j = wire_detail::parseWithin(res->body);
  if (!j) return base::fail(base::Error::wrap("language model service: unreadable answer", j.error()));
  dest = std::move(*j);
  return {};
}

base::Result<std::vector<std::string>> models(const base::Context& ctx, const Provider& p) {
  std::string url = p.base() + "/models";
  std::vector<std::string> headers;
  if (p.kind == "anthropic") {
    headers = {p.key.empty() ? "x-api-key;" : "x-api-key: " + p.key, "anthropic-version: 2023-06-01"};
    url += "?limit=1000";
  } else if (!p.key.empty()) {
    headers.push_back("Authorization: Bearer " + p.key);
  }
  base::Json answer;
  // get passes on the provider's words as they came, so the key is masked here, where it is known.
  if (auto r = get(ctx, url, headers, answer); !r) return base::fail(wire_detail::withoutKey(r.error(), p.key));
  std::vector<std::string> names;
  // An answer without a "data" array gives an empty list, not an error.
  if (const base::Json* data = base::findMember(answer, "data"); data && data->is_array()) {
    for (const auto& m : *data) {
      std::string id;
      base::readMember(m, "id", id);
      if (chatModel(id)) names.push_back(std::move(id));
    }
  }
  std::sort(names.begin(), names.end());
  return names;
}

base::Result<std::string_view> jsonObjectText(std::string_view answer, std::string& scratch) {
  std::string_view text = insideFence(withoutThoughts(answer, scratch));
  // Text around the object is dropped: in `Sure: {"a":{"b":1}} ok` the braces at 6 and 18 give 13
  // characters. Only their order is checked here; whether the text between is valid JSON is left
  // to the parser.
  size_t first = text.find('{');
  size_t last = text.rfind('}');
  if (first == std::string_view::npos || last == std::string_view::npos || last < first)
    return base::fail(base::ErrorKind::Invalid, "no JSON object in the answer");
  return text.substr(first, last - first + 1);
}

base::Result<void> json(std::string_view answer, base::Json& dest) {
  // Must live until the parse is done, since the view in text may point into it.
  std::string scratch;
  auto text = jsonObjectText(answer, scratch);
  if (!text) return base::fail(text.error());
  auto j = wire_detail::parseWithin(*text);
  if (!j) return base::fail(j.error());
  dest = std::move(*j);
  return {};
}

bool billing(const base::Error& e) {
  const Error* pe = e.as<Error>();
  if (!pe) return false;
  if (pe->status == 402) return true;
  const std::string m = base::toLower(pe->message);
  // Tested before the money words, because a throttling message may contain them: "quota of 10
  // requests per minute" is not billing. A 402 has already returned true whatever its words.
  if (m.find("per minute") != std::string::npos || m.find("rate limit") != std::string::npos) return false;
  return std::any_of(kMoneyWords.begin(), kMoneyWords.end(),
                     [&](std::string_view w) { return m.find(w) != std::string::npos; });
}

}  // namespace brindel::llm
