// What every JSON route uses: errors that carry an HTTP status, JSON answers, the
// JSON body reader, path and query readers, the cross-site request rule, and the
// adapter from a function returning a value or an error to a handler.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "http/server.h"

namespace brindel::http {

using base::Error;
using base::Json;

// A refusal with the status to answer. It travels as a base::Error (through any number
// of wrappings) whose kind encodes the status; apiStatus reads it back.
Error errStatus(int status, std::string msg);
struct ApiError {
  int status = 0;
  std::string msg;
};
// The refusal an error is or wraps, if any.
std::optional<ApiError> asApiError(const Error& e);

// The shared refusals: 404 "not found" and 403 "access denied".
const Error& errNotFound();
const Error& errAccessDenied();

// A download waiting for upload room: answered 429 with Retry-After.
Error errQueued(int retrySeconds);
std::optional<int> queuedRetry(const Error& e);

// Sets Content-Type "application/json; charset=utf-8" and Cache-Control "no-store",
// writes the status and the value as JSON and a newline.
void writeJSON(ResponseWriter& w, int status, const Json& v);
// writeJSON for text the caller wrote in dumpJSON's form (base::JSONObjectText): the same
// headers, then the text and a newline.
void writeJSONText(ResponseWriter& w, int status, std::string text);
// A refusal as {"error": …}; a cancelled request writes nothing; anything else is
// logged and answered 500 with a fixed sentence.
void writeErr(ResponseWriter& w, const Error& e);

// The body's first JSON value, from at most its first 4 MiB (http/body.h reads it into a
// type or by members); failures are 400
// "invalid request: " and the reason in plain words, never repeating more than a short
// piece of the body.
constexpr size_t kMaxJSONBody = 4 << 20;
Result<Json> readJSON(Request& r);
// The 400 "invalid request: " refusal for a value that did not decode into its target
// (a wrong type, a missing member, a from_json's own complaint, shortened).
Error jsonRefusal(const std::exception& e);
// The route's wildcard as a signed 64-bit number (0 when missing or not a number,
// clamped to the 64-bit range).
int64_t pathID(const Request& r, std::string_view name);
// The query parameter's first value as an integer, or the default.
int64_t queryInt(const Request& r, std::string_view name, int64_t def);
// The query has a non-empty `ids`.
bool everyAsked(const Request& r);

// Requests other than GET, HEAD and OPTIONS must carry X-Brindel or a bearer token.
bool csrfOK(const Request& r);
Handler csrfGuard(Handler next);

// The JSON adapter: the function's error goes to writeErr; no value (null) answers
// {"ok":true}; a value answers 200 with it.
using JsonFunc = std::function<Result<Json>(Request&)>;
Handler handler(JsonFunc fn);
// The adapter of a route that writes its JSON text itself (long lists): the function's error
// goes to writeErr; its text answers 200 through writeJSONText.
using JsonTextFunc = std::function<Result<std::string>(Request&)>;
Handler textHandler(JsonTextFunc fn);

}  // namespace brindel::http
