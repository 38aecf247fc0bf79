#include "http/api.h"

#include <charconv>
#include <limits>
#include <sstream>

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

void writeJSON(ResponseWriter& w, int status, const Json& v) {
  w.header().set("Content-Type", "application/json; charset=utf-8");
  w.header().set("Cache-Control", "no-store");
  std::string body;
  bool ok = true;
  try {
    body = base::dumpJSON(v);
  } catch (...) {
    ok = false;
  }
  w.writeHeader(status);
  if (!ok) return;
  body += '\n';
  (void)w.write(body);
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
    j["error"] = a->Msg;
    writeJSON(w, a->Status, j);
    return;
  }
  if (e.is(ErrorKind::Canceled)) return;
  console::Errorf("Internal error: {}", e.message());
  Json j;
  j["error"] = "Something went wrong on the server. Its log says what happened.";
  writeJSON(w, 500, j);
}

Result<Json> readJSON(Request& r) {
  std::string body;
  char buf[65536];
  while (body.size() < kMaxJSONBody) {
    auto n = r.read(buf, std::min(sizeof buf, kMaxJSONBody - body.size()));
    if (!n) return std::unexpected(errStatus(400, "invalid request: " + n.error().message()));
    if (*n == 0) break;
    body.append(buf, *n);
  }
  try {
    std::istringstream in(body);
    Json j;
    in >> j;
    return j;
  } catch (const std::exception& e) {
    std::string why = e.what();
    // nlohmann's texts begin "[json.exception.parse_error.101] "; the reason is what follows.
    if (auto p = why.find("] "); why.starts_with("[json.exception") && p != std::string::npos) why = why.substr(p + 2);
    return std::unexpected(errStatus(400, "invalid request: " + why));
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

}  // namespace brindel::http
