/*
 * Takes addresses and query strings apart and writes them back. parseUrl fills a Url from the text
 * or gives nothing when a part is malformed; hostPort and str join the parts again. Query text
 * stays encoded in rawQuery until parseQuery decodes it into pairs, and encodeQuerySorted turns
 * such pairs back into text. The functions share no state.
 */
#include "url.h"

#include <arpa/inet.h>

#include <algorithm>

#include "base/text.h"

namespace brindel::desktop {

// host is stored without brackets; an IPv6 address needs them here, or its colons would run into
// the port's.
std::string Url::hostPort() const {
  std::string h = ipv6 ? "[" + host + "]" : host;
  if (!port.empty()) h += ":" + port;
  return h;
}

std::string Url::str() const {
  std::string s = scheme + "://" + hostPort() + path;
  if (!rawQuery.empty()) s += "?" + rawQuery;
  if (!fragment.empty()) s += "#" + fragment;
  return s;
}

// inet_pton needs a null-terminated text, hence the copy; 16 bytes hold either kind of address. An
// address in brackets is not accepted.
bool isIPAddress(std::string_view host) {
  std::string h(host);
  unsigned char buf[16];
  return inet_pton(AF_INET, h.c_str(), buf) == 1 || inet_pton(AF_INET6, h.c_str(), buf) == 1;
}

std::optional<Url> parseUrl(std::string_view s) {
  Url u;
  auto sep = s.find("://");
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;
  u.scheme = base::toLower(s.substr(0, sep));
  for (char c : u.scheme)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.')) return std::nullopt;
  std::string_view rest = s.substr(sep + 3);
  if (auto h = rest.find('#'); h != std::string_view::npos) {
    u.fragment = std::string(rest.substr(h + 1));
    rest = rest.substr(0, h);
  }
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    u.rawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  auto slash = rest.find('/');
  std::string_view auth = rest.substr(0, slash);
  if (slash != std::string_view::npos) u.path = std::string(rest.substr(slash));
  if (auto at = auth.rfind('@'); at != std::string_view::npos) auth = auth.substr(at + 1);  // user info
  std::string_view portPart;
  if (!auth.empty() && auth.front() == '[') {
    auto close = auth.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    u.host = std::string(auth.substr(1, close - 1));
    u.ipv6 = true;
    auto after = auth.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      portPart = after.substr(1);
    }
    // "[::1]:80" gives the host "::1" and the port "80"; brackets around anything but an IPv6
    // address are refused.
    unsigned char buf[16];
    if (inet_pton(AF_INET6, u.host.c_str(), buf) != 1) return std::nullopt;
  } else {
    auto colon = auth.rfind(':');
    if (colon != std::string_view::npos) {
      if (auth.find(':') != colon) return std::nullopt;  // an IPv6 address needs brackets
      portPart = auth.substr(colon + 1);
      auth = auth.substr(0, colon);
    }
    u.host = std::string(auth);
    for (char c : u.host) {
      unsigned char uc = static_cast<unsigned char>(c);
      if (uc <= ' ' || c == '<' || c == '>' || c == '"' || c == '\\' || c == '^' || c == '`' || c == '{' ||
          c == '|' || c == '}' || c == '%')
        return std::nullopt;
    }
  }
  for (char c : portPart)
    if (c < '0' || c > '9') return std::nullopt;
  // The length is tested first, which keeps stoi within range. "70000" is refused, while "h:"
  // passes as having no port.
  if (portPart.size() > 5 || (!portPart.empty() && std::stoi(std::string(portPart)) > 65535)) return std::nullopt;
  u.port = std::string(portPart);
  return u;
}

namespace url_detail {
int hexv(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
// Decodes "a%2Bb+c" to "a+b c". A "%" without two hex digits after it is kept as it stands, so
// "100%" survives.
std::string unq(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && hexv(s[i + 1]) >= 0 && hexv(s[i + 2]) >= 0) {
      out += static_cast<char>(hexv(s[i + 1]) * 16 + hexv(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}
// The bytes are read as unsigned, or those above 127 would give a negative index into hex. The
// UTF-8 letter "é" becomes "%C3%A9".
std::string qesc(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}
}  // namespace url_detail

// Splits before decoding, so an encoded "&" or "=" stays inside its value. "a=1&&b&c=x=y" gives a
// with "1", b with an empty value and c with "x=y".
std::vector<std::pair<std::string, std::string>> parseQuery(std::string_view q) {
  std::vector<std::pair<std::string, std::string>> out;
  for (auto& part : base::split(q, "&")) {
    if (part.empty()) continue;
    auto eq = part.find('=');
    if (eq == std::string::npos) {
      out.emplace_back(url_detail::unq(part), "");
    } else {
      out.emplace_back(url_detail::unq(std::string_view(part).substr(0, eq)),
                       url_detail::unq(std::string_view(part).substr(eq + 1)));
    }
  }
  return out;
}

// The stable sort keeps repeated names in their given order: b=2, a=1, b=1 becomes "a=1&b=2&b=1".
// A name without a value is written with its "=".
std::string encodeQuerySorted(std::vector<std::pair<std::string, std::string>> pairs) {
  std::stable_sort(pairs.begin(), pairs.end(), [](auto& a, auto& b) { return a.first < b.first; });
  std::string out;
  for (auto& [k, v] : pairs) {
    if (!out.empty()) out += '&';
    out += url_detail::qesc(k) + "=" + url_detail::qesc(v);
  }
  return out;
}

}  // namespace brindel::desktop
