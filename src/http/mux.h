// The route table: patterns of a method, a space and a path ("GET /api/jobs/{id}"),
// where "{name}" matches one segment and a final "{name...}" the rest of the path.
// The most specific pattern wins (a literal segment before a wildcard, a wildcard
// before a rest wildcard, a pattern with a method before one without); a GET pattern
// also answers HEAD; a path known only under other methods answers 405 with Allow,
// an unknown path 404.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "http/server.h"

namespace brindel::http {

// The path with "." and ".." segments resolved and repeated slashes merged; a trailing
// slash is kept.
std::string cleanPath(std::string_view path);
// cleanPath(path) == path, without making the clean path: a path that begins with a slash and
// has no empty, "." or ".." segment (a trailing slash aside).
bool isCleanPath(std::string_view path);

class Mux {
 public:
  Mux();
  ~Mux();
  Mux(const Mux&) = delete;
  Mux& operator=(const Mux&) = delete;

  // Registers a pattern; a malformed pattern or one already registered is an error.
  Result<void> handle(std::string_view pattern, Handler h);
  // As handle, for registrars whose patterns are fixed in the code: a bad one aborts
  // the program at start with the reason.
  void route(std::string_view pattern, Handler h);

  // The handler and pattern that would serve the request (the pattern is empty when the
  // table answers 404 or 405 itself). Sets the request's path values and pattern.
  struct Match {
    const Handler* handler = nullptr;
    std::string_view pattern;  // the matched route's, held by the Mux
    int status = 200;    // 404 or 405 when no handler
    std::string allow;   // for 405
  };
  Match match(Request& r) const;

  // Serves the request: a redirect to the clean path when the path is not clean, the
  // matching handler, or the table's own 404 / 405.
  void serve(ResponseWriter& w, Request& r) const;
  Handler handler() const;
  // Every registered pattern, in the order of registration.
  const std::vector<std::string>& patterns() const { return patterns_; }

  struct Node;

 private:
  std::unique_ptr<Node> root_;
  std::vector<std::string> patterns_;
};

}  // namespace brindel::http
