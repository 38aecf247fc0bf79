#include "http/api.h"

#include <charconv>
#include <limits>
#include <span>
#include <spanstream>
#include <utility>

#include <fmt/format.h>

#include "base/jsonvalue.h"
#include "base/text.h"
#include "console/console.h"

namespace brindel::http {

using base::ErrorKind;

namespace {
// Kinds past the named ones carry an HTTP status or a queue's retry time.
constexpr int kStatusKindBase = 1000;
constexpr int kQueuedKindBase = 100000;

std::optional<int> kindNumber(const Error& e, int base, int span) {
  int k = static_cast<int>(e.kind());
  if (k >= base && k < base + span) return k - base;
  return std::nullopt;
}
}  // namespace

Error errStatus(int status, std::string msg) {
  return Error(static_cast<ErrorKind>(kStatusKindBase + status), std::move(msg));
}

std::optional<ApiError> asApiError(const Error& e) {
  // Wrappers inherit the kind of their cause: the refusal itself is the deepest one.
  std::optional<ApiError> found;
  for (const Error* c = &e; c; c = c->cause())
    if (auto s = kindNumber(*c, kStatusKindBase, 1000)) found = ApiError{*s, c->own()};
  return found;
}

const Error& errNotFound() {
  static const Error* e = new Error(errStatus(404, "not found"));
  return *e;
}

const Error& errAccessDenied() {
  static const Error* e = new Error(errStatus(403, "access denied"));
  return *e;
}

Error errQueued(int retrySeconds) {
  if (retrySeconds < 0) retrySeconds = 0;
  if (retrySeconds > 86400) retrySeconds = 86400;
  return Error(static_cast<ErrorKind>(kQueuedKindBase + retrySeconds), "bandwidth saturated: download queued");
}

std::optional<int> queuedRetry(const Error& e) {
  for (const Error* c = &e; c; c = c->cause())
    if (auto s = kindNumber(*c, kQueuedKindBase, 86401)) return *s;
  return std::nullopt;
}

namespace {
void jsonHeaders(ResponseWriter& w) {
  w.header().set("Content-Type", "application/json; charset=utf-8");
  w.header().set("Cache-Control", "no-store");
}
}  // namespace

void writeJSON(ResponseWriter& w, int status, const Json& v) {
  std::string body;
  try {
    body = base::dumpJSON(v);
  } catch (...) {
    jsonHeaders(w);
    w.writeHeader(status);
    return;
  }
  writeJSONText(w, status, std::move(body));
}

void writeJSONText(ResponseWriter& w, int status, std::string text) {
  jsonHeaders(w);
  w.writeHeader(status);
  text += '\n';
  (void)w.write(text);
}

void writeErr(ResponseWriter& w, const Error& e) {
  if (auto retry = queuedRetry(e)) {
    w.header().set("Retry-After", std::to_string(*retry));
    Json j;
    j["error"] = "bandwidth saturated: download queued";
    j["queued"] = true;
    j["retry_after"] = *retry;
    writeJSON(w, 429, j);
    return;
  }
  if (auto a = asApiError(e)) {
    Json j;
    j["error"] = a->msg;
    writeJSON(w, a->status, j);
    return;
  }
  if (e.is(ErrorKind::Canceled)) return;
  console::errorf("Internal error: {}", e.message());
  Json j;
  j["error"] = "Something went wrong on the server. Its log says what happened.";
  writeJSON(w, 500, j);
}

namespace {
// The most of the client's text an error repeats.
constexpr size_t kExcerpt = 40;
// The most an error's own words may take.
constexpr size_t kReason = 200;

// At most max bytes of s, cut before a character that would not fit, "…" when cut.
std::string shortened(std::string_view s, size_t max) {
  if (s.size() <= max) return std::string(s);
  size_t n = max;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return std::string(s.substr(0, n)) + "…";
}

// A quoted piece of the body from byte `at`, to show where the trouble is.
std::string near(std::string_view body, size_t at) {
  if (at >= body.size()) return {};
  // Start on a character's first byte.
  while (at > 0 && (static_cast<unsigned char>(body[at]) & 0xC0) == 0x80) --at;
  std::string piece = base::validUTF8(shortened(body.substr(at, kExcerpt + 4), kExcerpt));
  for (auto& c : piece)
    if (c == '\n' || c == '\r' || c == '\t') c = ' ';
  return " near \"" + piece + "\"";
}

// The article and name of a JSON type as nlohmann writes it ("string", "number", …).
std::string aType(std::string_view t) {
  if (t == "string") return "a string";
  if (t == "number") return "a number";
  if (t == "boolean") return "true or false";
  if (t == "object") return "an object";
  if (t == "array") return "a list";
  if (t == "null") return "null";
  return "a " + std::string(t);
}

// nlohmann's text without its "[json.exception.x.n] " prefix.
std::string_view withoutPrefix(std::string_view what) {
  if (auto p = what.find("] "); what.starts_with("[json.exception") && p != std::string_view::npos)
    what.remove_prefix(p + 2);
  return what;
}

// A syntax error in plain words: what was wrong, where, and a short piece of the body
// from a little before that place.
std::string syntaxReason(const nlohmann::json::parse_error& e, std::string_view body) {
  if (body.find_first_not_of(" \t\r\n") == std::string_view::npos) return "the body is empty; a JSON value was expected";
  if (e.byte > body.size()) return "the JSON text ends before its value is complete";
  // "parse error at line 1, column 2: syntax error while parsing value - invalid literal;
  // last read: 'no'; expected …": the words after " - " say what was wrong; what was last
  // read is the client's text, of any length, and is left out.
  std::string_view what = withoutPrefix(e.what());
  std::string why = "unexpected text";
  if (auto p = what.find(" - "); p != std::string_view::npos) {
    std::string_view rest = what.substr(p + 3);
    auto last = rest.find("; last read: ");
    why = std::string(rest.substr(0, last));
    if (last != std::string_view::npos)
      if (auto ex = rest.rfind("; expected "); ex != std::string_view::npos && ex > last) why += rest.substr(ex);
  }
  size_t at = e.byte > 0 ? e.byte - 1 : 0;
  return fmt::format("the body is not valid JSON: {} (byte {}){}", shortened(why, kReason), e.byte,
                     near(body, at >= 10 ? at - 10 : 0));
}
}  // namespace

Error jsonRefusal(const std::exception& e) {
  std::string why;
  std::string_view what = withoutPrefix(e.what());
  if (auto* te = dynamic_cast<const nlohmann::json::type_error*>(&e); te && te->id == 302) {
    // "type must be string, but is number"
    std::string_view t = what;
    t.remove_prefix(std::min(t.size(), std::string_view("type must be ").size()));
    auto p = t.find(", but is ");
    if (p != std::string_view::npos)
      why = fmt::format("a value has the wrong type: {} was expected, not {}", aType(t.substr(0, p)),
                        aType(t.substr(p + 9)));
    else
      why = "a value has the wrong type";
  } else if (auto* oe = dynamic_cast<const nlohmann::json::out_of_range*>(&e); oe && oe->id == 403) {
    // "key 'name' not found"
    std::string_view k = what;
    if (auto a = k.find('\''), b = k.rfind('\''); a != std::string_view::npos && b > a) k = k.substr(a + 1, b - a - 1);
    why = fmt::format("the member \"{}\" is missing", shortened(k, kExcerpt));
  } else if (oe && oe->id == 406) {
    why = "a number is too large";
  } else if (dynamic_cast<const nlohmann::json::exception*>(&e)) {
    why = "the body does not have the expected shape";
  } else {
    why = shortened(what, kReason);
  }
  return errStatus(400, "invalid request: " + why);
}

Result<Json> readJSON(Request& r) {
  std::string body;
  char buf[65536];
  while (body.size() < kMaxJSONBody) {
    auto n = r.read(buf, std::min(sizeof buf, kMaxJSONBody - body.size()));
    if (!n) return std::unexpected(errStatus(400, "invalid request: " + shortened(n.error().message(), kReason)));
    if (*n == 0) break;
    body.append(buf, *n);
  }
  // Whether the body goes on past the limit; asked only when the value did not decode,
  // since what follows a complete value is never read.
  auto cut = [&] {
    if (body.size() < kMaxJSONBody) return false;
    char one;
    auto n = r.read(&one, 1);
    return n && *n > 0;
  };
  auto tooLarge = [] {
    return errStatus(400, fmt::format("invalid request: the body is larger than {} MiB, the most a JSON body may be",
                                      kMaxJSONBody >> 20));
  };
  try {
    std::ispanstream in(std::span<const char>(body.data(), body.size()));
    Json j;
    in >> j;
    return j;
  } catch (const nlohmann::json::parse_error& e) {
    if (cut()) return std::unexpected(tooLarge());
    return std::unexpected(errStatus(400, "invalid request: " + syntaxReason(e, body)));
  } catch (const std::exception& e) {
    if (cut()) return std::unexpected(tooLarge());
    return std::unexpected(jsonRefusal(e));
  }
}

namespace {
// A signed decimal number, clamped to the 64-bit range; none when it is not one.
std::optional<int64_t> parseInt64(std::string_view s, bool clamp) {
  if (s.empty()) return std::nullopt;
  bool neg = false;
  size_t i = 0;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    i = 1;
  }
  if (i == s.size()) return std::nullopt;
  __int128 v = 0;
  bool over = false;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    if (!over) {
      v = v * 10 + (s[i] - '0');
      if (v > (__int128)std::numeric_limits<int64_t>::max() + 1) over = true;
    }
  }
  if (neg) v = -v;
  if (over || v > std::numeric_limits<int64_t>::max() || v < std::numeric_limits<int64_t>::min()) {
    if (!clamp) return std::nullopt;
    return neg ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  }
  return int64_t(v);
}
}  // namespace

int64_t pathID(const Request& r, std::string_view name) {
  return parseInt64(r.pathValue(name), true).value_or(0);
}

int64_t queryInt(const Request& r, std::string_view name, int64_t def) {
  auto v = r.query(name);
  if (!v) return def;
  return parseInt64(*v, false).value_or(def);
}

bool everyAsked(const Request& r) {
  auto v = r.query("ids");
  return v && !v->empty();
}

bool csrfOK(const Request& r) {
  if (r.method == "GET" || r.method == "HEAD" || r.method == "OPTIONS") return true;
  if (!r.header("X-Brindel").empty()) return true;
  return r.header("Authorization").starts_with("Bearer ");
}

Handler csrfGuard(Handler next) {
  return [next = std::move(next)](ResponseWriter& w, Request& r) {
    if (!csrfOK(r)) {
      writeErr(w, errStatus(403, "missing X-Brindel header"));
      return;
    }
    next(w, r);
  };
}

Handler handler(JsonFunc fn) {
  return [fn = std::move(fn)](ResponseWriter& w, Request& r) {
    auto v = fn(r);
    if (!v) {
      writeErr(w, v.error());
      return;
    }
    if (v->is_null()) {
      Json ok;
      ok["ok"] = true;
      writeJSON(w, 200, ok);
      return;
    }
    writeJSON(w, 200, *v);
  };
}

Handler textHandler(JsonTextFunc fn) {
  return [fn = std::move(fn)](ResponseWriter& w, Request& r) {
    auto text = fn(r);
    if (!text) return writeErr(w, text.error());
    writeJSONText(w, 200, std::move(*text));
  };
}

}  // namespace brindel::http
