// The little URL handling the shell needs: absolute http(s) addresses split into scheme,
// host, port, path and query, and written back.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brindel::desktop {

struct Url {
  std::string scheme;  // lower-cased
  std::string host;    // without brackets
  std::string port;    // empty when none
  std::string path;    // as written ("" or "/...")
  std::string rawQuery;
  std::string fragment;
  bool ipv6 = false;

  // host, or [host] for IPv6, then ":port" when there is one.
  std::string hostPort() const;
  std::string str() const;
};

// Parses "scheme://authority/path?query#fragment". Fails on a missing scheme, a bad
// port, an unclosed bracket or characters that cannot be in a host.
std::optional<Url> parseUrl(std::string_view s);

bool isIPAddress(std::string_view host);

// Query pairs, decoded; and their encoding sorted by name (as forms are written).
std::vector<std::pair<std::string, std::string>> parseQuery(std::string_view q);
std::string encodeQuerySorted(std::vector<std::pair<std::string, std::string>> pairs);

}  // namespace brindel::desktop
