// Announce addresses (scheme://[user@]host[:port][/path][?query][#fragment]), read by the
// general URL reading of base/url.h and kept in the engine's own form.
#pragma once

#include <string>
#include <string_view>

#include "kelvo/error.h"

namespace kelvo {

struct URL {
  std::string scheme;    // lower case
  std::string host;      // host and port as written ("tracker.example:6969", "[::1]:80")
  std::string path;      // as written, escapes kept
  std::string rawQuery;  // without "?"
  bool forceQuery = false;  // a "?" with nothing after it
  std::string fragment;

  // The host name without port or brackets.
  std::string hostname() const;
  // The port as written, empty when none.
  std::string port() const;
  // Path and query as sent in a request line; "/" when the path is empty.
  std::string requestURI() const;
};

// "parse \"x\": missing protocol scheme" style errors.
Result<URL> parseURL(std::string_view raw);

// A text as one URL path segment as RFC 3986 allows it: letters, digits, "-_.~" and
// "$&+:=@" stay, every other byte (the slash, "?", ";" and "," included) becomes "%XX" with
// upper-case digits. (base's escapePathSegment keeps the unreserved characters only.)
std::string escapePathSegment(std::string_view s);

// The address with everything from its "?" on left out, for messages that must not
// show keys travelling in the query.
std::string withoutQuery(std::string_view raw);

}  // namespace kelvo
