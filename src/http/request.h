// A request as a handler sees it: the parsed head, the decoded path and query, the body
// as a stream, and values that layers of the chain attach for inner layers.
#pragma once

#include <any>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "http/headers.h"

namespace brindel::http {

// The message of readAll's refusal of a body past its limit (kind Invalid), for callers that
// answer it in words of their own.
inline constexpr std::string_view kBodyTooLarge = "http: request body too large";

using base::Result;

// Where a request's body comes from (the connection, or text for calls made in-process).
class BodySource {
 public:
  virtual ~BodySource() = default;
  // Up to n bytes; 0 at the end of the body.
  virtual Result<size_t> read(char* buf, size_t n) = 0;
};

// Made by the server for one request and valid until its handler returns; used by the
// handler's thread (its context may be watched from anywhere).
class Request {
 public:
  std::string method;     // "GET"
  std::string target;     // as received: "/a%20b/c?x=1"
  std::string rawPath;    // the target's path, still escaped
  std::string path;       // the path with %-escapes decoded
  std::string rawQuery;   // after "?", without it
  int versionMajor = 1, versionMinor = 1;
  Headers headers;
  std::string remoteAddr;  // "127.0.0.1:54321", "[::1]:54321"
  bool tls = false;        // arrived over TLS, or marked so by a trusted proxy
  int64_t contentLength = 0;  // -1 when unknown (chunked)
  base::Context ctx;       // ends when the client goes away or the handler returns

  // A request for in-process use and tests.
  static Request make(std::string method, std::string target, std::string body = {});

  std::string_view header(std::string_view name) const { return headers.get(name); }

  // Query parameters (decoded), in their order.
  const std::vector<std::pair<std::string, std::string>>& queryPairs() const;
  // The first value of the parameter, or none.
  std::optional<std::string> query(std::string_view name) const;
  std::vector<std::string> queryValues(std::string_view name) const;

  // The text of a route wildcard `{name}` that matched, or empty text.
  std::string_view pathValue(std::string_view name) const;
  void setPathValue(std::string name, std::string value);
  std::string_view pattern;  // the route pattern that matched (the router's own text)
  // Whether the client is local, once http::clientLocal has worked it out (-1 until then).
  mutable int8_t localClient = -1;

  // The body, streamed; blocks the handler's thread while the client sends it.
  Result<size_t> read(char* buf, size_t n);
  // At most limit bytes of the body; more is an error of kind Invalid.
  Result<std::string> readAll(size_t limit);
  void setBody(std::unique_ptr<BodySource> b) { body_ = std::move(b); }
  // The body from now on is this text (a layer that read the body hands it on this way).
  void setBodyText(std::string text);

  // Values that layers attach for inner layers (the acting user, the profiler's record).
  void setValue(const std::string& key, std::any v) { values_[key] = std::move(v); }
  const std::any* value(const std::string& key) const;

 private:
  std::unique_ptr<BodySource> body_;
  std::vector<std::pair<std::string, std::string>> pathValues_;
  mutable std::optional<std::vector<std::pair<std::string, std::string>>> query_;
  std::map<std::string, std::any, std::less<>> values_;
};

// Splits a request target into its escaped path and its query (an absolute target
// "http://host/p?q" gives "/p" and "q").
void splitTarget(std::string_view target, std::string& rawPath, std::string& rawQuery);

}  // namespace brindel::http
