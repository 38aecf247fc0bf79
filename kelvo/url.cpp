#include "kelvo/url.h"

#include <cctype>

namespace kelvo {

namespace urlimpl {

Error parseError(std::string_view raw, std::string why) {
  return newError("parse \"" + withoutQuery(raw) + "\": " + why);
}

bool validPort(std::string_view p) {
  for (char c : p) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace urlimpl

std::string withoutQuery(std::string_view raw) {
  auto q = raw.find('?');
  return std::string(q == std::string_view::npos ? raw : raw.substr(0, q));
}

Result<URL> parseURL(std::string_view raw) {
  using namespace urlimpl;
  for (char c : raw) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return fail(parseError(raw, "invalid control character in URL"));
  }
  URL u;
  std::string_view rest = raw;
  if (auto h = rest.find('#'); h != std::string_view::npos) {
    u.Fragment = std::string(rest.substr(h + 1));
    rest = rest.substr(0, h);
  }
  // scheme
  size_t i = 0;
  for (; i < rest.size(); ++i) {
    char c = rest[i];
    if (std::isalpha(static_cast<unsigned char>(c))) continue;
    if (i > 0 && (std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.')) continue;
    break;
  }
  if (i == 0 || i >= rest.size() || rest[i] != ':') {
    if (i < rest.size() && rest[i] == ':' && i == 0) return fail(parseError(raw, "missing protocol scheme"));
    return fail(parseError(raw, "missing protocol scheme"));
  }
  u.Scheme = std::string(rest.substr(0, i));
  for (auto& c : u.Scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  rest = rest.substr(i + 1);
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    u.RawQuery = std::string(rest.substr(q + 1));
    u.ForceQuery = u.RawQuery.empty();
    rest = rest.substr(0, q);
  }
  if (rest.starts_with("//")) {
    rest = rest.substr(2);
    auto slash = rest.find('/');
    std::string_view auth = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    if (auto at = auth.rfind('@'); at != std::string_view::npos) auth = auth.substr(at + 1);
    // host[:port] or [v6][:port]
    std::string_view port;
    if (auth.starts_with("[")) {
      auto end = auth.find(']');
      if (end == std::string_view::npos) return fail(parseError(raw, "missing ']' in host"));
      std::string_view after = auth.substr(end + 1);
      if (!after.empty()) {
        if (after[0] != ':') return fail(parseError(raw, "invalid port \"" + std::string(after) + "\" after host"));
        port = after.substr(1);
      }
    } else if (auto c = auth.rfind(':'); c != std::string_view::npos) {
      port = auth.substr(c + 1);
    }
    if (!validPort(port)) return fail(parseError(raw, "invalid port \":" + std::string(port) + "\" after host"));
    u.Host = std::string(auth);
  }
  u.Path = std::string(rest);
  return u;
}

std::string URL::Hostname() const {
  std::string_view h = Host;
  if (h.starts_with("[")) {
    auto end = h.find(']');
    return std::string(h.substr(1, end == std::string_view::npos ? std::string_view::npos : end - 1));
  }
  auto c = h.rfind(':');
  return std::string(c == std::string_view::npos ? h : h.substr(0, c));
}

std::string URL::Port() const {
  std::string_view h = Host;
  if (h.starts_with("[")) {
    auto end = h.find(']');
    if (end == std::string_view::npos || end + 1 >= h.size() || h[end + 1] != ':') return "";
    return std::string(h.substr(end + 2));
  }
  auto c = h.rfind(':');
  return c == std::string_view::npos ? "" : std::string(h.substr(c + 1));
}

std::string URL::RequestURI() const {
  std::string r = Path.empty() ? "/" : Path;
  if (ForceQuery || !RawQuery.empty()) r += "?" + RawQuery;
  return r;
}

}  // namespace kelvo
