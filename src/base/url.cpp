/*
 * Takes addresses, queries, paths and URLs apart and puts them together again. parseAny does the
 * splitting for parseURL and parseReference, parseHostURL adds tests of host and port on top, and
 * resolveReference applies a parsed reference to a base. A parsed Url holds its parts still
 * percent-encoded; the escape and unescape functions are separate steps left to the caller.
 */
#include "base/url.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

namespace brindel::base {

namespace {

std::unexpected<Error> invalid(std::string why) { return fail(ErrorKind::Invalid, std::move(why)); }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool unreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}

// c is unsigned so that c >> 4 stays between 0 and 15 for bytes from 0x80 up: 0xE9 gives "%E9".
void appendEscape(std::string& out, unsigned char c) {
  static const char* hex = "0123456789ABCDEF";
  out += '%';
  out += hex[c >> 4];
  out += hex[c & 15];
}

// True for an empty text as well, which lets parseAny accept a URL without a port.
bool digits(std::string_view s) {
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace

// ---- host and port ----

Result<HostPort> splitHostPort(std::string_view addr) {
  // The last colon starts the port, and a host with colons of its own must stand in brackets:
  // "[::1]:80" gives "::1" and "80", while a bare "::1" fails. The port is not checked; it may be
  // empty or a word.
  size_t i = addr.rfind(':');
  if (i == std::string_view::npos) return invalid("missing port in address");
  std::string_view host;
  size_t j = 0, k = 0;  // no '[' may stand from j on, no ']' from k on
  if (addr.front() == '[') {
    size_t end = addr.find(']');
    if (end == std::string_view::npos) return invalid("missing ']' in address");
    if (end + 1 == addr.size()) return invalid("missing port in address");
    // The test before this one makes addr[end + 1] readable. In "[::1]80" the last colon lies
    // inside the brackets and '8' follows them, so the port is missing; in "[::1]:80:1" there is a
    // colon too many.
    if (end + 1 != i) {
      // ']' is not followed by the last colon.
      return invalid(addr[end + 1] == ':' ? "too many colons in address" : "missing port in address");
    }
    host = addr.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    host = addr.substr(0, i);
    if (host.find(':') != std::string_view::npos) return invalid("too many colons in address");
  }
  if (addr.find('[', j) != std::string_view::npos) return invalid("unexpected '[' in address");
  if (addr.find(']', k) != std::string_view::npos) return invalid("unexpected ']' in address");
  return HostPort{std::string(host), std::string(addr.substr(i + 1))};
}

// Unlike splitHostPort this cannot fail: a text without a clear port comes back whole. "a:80"
// gives "a", "[::1]" and "[::1]:80" both give "::1", and a bare "::1" has more than one colon and
// stays as it is.
std::string_view hostOf(std::string_view addr) {
  if (!addr.empty() && addr.front() == '[') {
    size_t close = addr.find(']');
    if (close != std::string_view::npos && (close + 1 == addr.size() || addr[close + 1] == ':'))
      return addr.substr(1, close - 1);
    return addr;
  }
  size_t c = addr.find(':');
  if (c != std::string_view::npos && addr.find(':', c + 1) == std::string_view::npos) return addr.substr(0, c);
  return addr;
}

std::string joinHostPort(std::string_view host, std::string_view port) {
  std::string out;
  out.reserve(host.size() + port.size() + 3);
  // A colon in the host means IPv6, and the brackets keep its colons apart from the port's. The
  // host must come without brackets, or it would get a second pair.
  if (host.find(':') != std::string_view::npos) {
    out += '[';
    out += host;
    out += ']';
  } else {
    out += host;
  }
  out += ':';
  out += port;
  return out;
}

bool isIPAddress(std::string_view host) {
  // inet_pton wants text that ends in a zero byte, which a view does not promise, so the host is
  // copied. The limit of 64 leaves room for that byte.
  if (host.empty() || host.size() > 64) return false;
  char text[65];
  std::memcpy(text, host.data(), host.size());
  text[host.size()] = 0;
  unsigned char buf[16];
  return inet_pton(AF_INET, text, buf) == 1 || inet_pton(AF_INET6, text, buf) == 1;
}

std::optional<IPAddress> parseIP(std::string_view host) {
  if (host.empty() || host.size() > 64) return std::nullopt;
  char text[65];
  std::memcpy(text, host.data(), host.size());
  text[host.size()] = 0;
  unsigned char buf[16];
  IPAddress ip;
  if (inet_pton(AF_INET, text, buf) == 1) {
    ip.bytes.assign(buf, buf + 4);
  } else if (inet_pton(AF_INET6, text, buf) == 1) {
    static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    // An IPv4 address written in the mapped IPv6 form is stored as its four bytes, so both
    // spellings compare equal and the range tests below treat them as IPv4.
    if (std::memcmp(buf, mapped, 12) == 0) ip.bytes.assign(buf + 12, buf + 16);
    else ip.bytes.assign(buf, buf + 16);
  } else {
    return std::nullopt;
  }
  return ip;
}

std::string IPAddress::str() const {
  // Zeroed at the start, so an address of neither 4 nor 16 bytes gives an empty text.
  char text[INET6_ADDRSTRLEN] = {};
  if (bytes.size() == 4) inet_ntop(AF_INET, bytes.data(), text, sizeof text);
  else if (bytes.size() == 16) inet_ntop(AF_INET6, bytes.data(), text, sizeof text);
  return text;
}

// Private addresses count as global unicast here; a caller that wants to leave them out asks
// privateRange() as well.
bool IPAddress::globalUnicast() const {
  const auto& b = bytes;
  if (b.size() == 4) {
    if (b[0] == 0 && b[1] == 0 && b[2] == 0 && b[3] == 0) return false;          // unspecified
    if (b[0] == 127) return false;                                               // loopback
    if (b[0] == 169 && b[1] == 254) return false;                                // link-local
    if (b[0] >= 224 && b[0] <= 239) return false;                                // multicast
    if (b[0] == 255 && b[1] == 255 && b[2] == 255 && b[3] == 255) return false;  // broadcast
    return true;
  }
  if (b.size() != 16) return false;
  bool zero = true;
  for (size_t i = 0; i < 15; ++i) zero = zero && b[i] == 0;
  if (zero) return false;                                       // :: and ::1
  if (b[0] == 0xff) return false;                               // multicast
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return false;      // fe80::/10 link-local
  return true;
}

// The mask 0xf0 lets second bytes 16 to 31 through after 172. For IPv6 the mask 0xfe takes first
// bytes 0xfc and 0xfd alike.
bool IPAddress::privateRange() const {
  const auto& b = bytes;
  if (b.size() == 4)
    return b[0] == 10 || (b[0] == 172 && (b[1] & 0xf0) == 16) || (b[0] == 192 && b[1] == 168);
  return b.size() == 16 && (b[0] & 0xfe) == 0xfc;
}

bool IPAddress::linkLocalUnicast() const {
  const auto& b = bytes;
  if (b.size() == 4) return b[0] == 169 && b[1] == 254;
  return b.size() == 16 && b[0] == 0xfe && (b[1] & 0xc0) == 0x80;
}

// ---- queries ----

std::string escapeQuery(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    // A space becomes '+' and a real '+' becomes "%2B", so unescapeQuery can tell them apart: "a
    // +b" gives "a+%2Bb".
    if (unreserved(c)) out += char(c);
    else if (c == ' ') out += '+';
    else appendEscape(out, c);
  }
  return out;
}

// A '%' without two hex digits after it is kept as text, so this cannot fail, unlike unescapePath:
// "100%" stays as it is, and "%41" gives "A".
std::string unescapeQuery(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < s.size() && hexValue(s[i + 1]) >= 0 && hexValue(s[i + 2]) >= 0) {
      out += char(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

QueryPairs parseQuery(std::string_view raw) {
  QueryPairs out;
  size_t i = 0;
  // At the last part amp is raw.size(), so i ends one past it and the loop stops. Empty parts are
  // passed over: "a=1&&b" gives a with "1" and b with an empty value.
  while (i <= raw.size()) {
    size_t amp = raw.find('&', i);
    if (amp == std::string_view::npos) amp = raw.size();
    std::string_view part = raw.substr(i, amp - i);
    if (!part.empty()) {
      // The first '=' divides, so "a=b=c" gives the value "b=c". Unescaping comes after the split,
      // so that "%26" or "%3D" in a value does not divide anything.
      size_t eq = part.find('=');
      if (eq == std::string_view::npos) out.emplace_back(unescapeQuery(part), "");
      else out.emplace_back(unescapeQuery(part.substr(0, eq)), unescapeQuery(part.substr(eq + 1)));
    }
    i = amp + 1;
  }
  return out;
}

std::string encodeQuery(const QueryPairs& pairs) {
  std::string out;
  for (const auto& [k, v] : pairs) {
    // Every pair leaves at least its '=' in out, so out is empty only before the first. A bare "b"
    // read by parseQuery is written back as "b=".
    if (!out.empty()) out += '&';
    out += escapeQuery(k);
    out += '=';
    out += escapeQuery(v);
  }
  return out;
}

// ---- paths ----

std::string escapePath(std::string_view p) {
  // '/' is kept, so the segments stay apart, while '?', '#' and '%' are escaped. p must therefore
  // be plain text: an escape already in it would be escaped again, "%20" to "%2520".
  static constexpr std::string_view kept = "-._~!$&'()*+,;=:@/";
  std::string out;
  out.reserve(p.size());
  for (unsigned char c : p) {
    if (unreserved(c) || kept.find(char(c)) != std::string_view::npos) out += char(c);
    else appendEscape(out, c);
  }
  return out;
}

// '/' is escaped here, so a name that holds one stays a single segment: "a/b" gives "a%2Fb".
std::string escapePathSegment(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (unreserved(c)) out += char(c);
    else appendEscape(out, c);
  }
  return out;
}

std::optional<std::string> unescapePath(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      // The run up to the next escape at once.
      const size_t next = std::min(s.find('%', i), s.size());
      out.append(s.substr(i, next - i));
      // The loop's own ++i then lands on the '%' or on the end.
      i = next - 1;
      continue;
    }
    // A broken escape fails the whole text instead of being kept. A '+' is not touched, as it
    // stands for a space only in queries.
    if (i + 2 >= s.size()) return std::nullopt;
    int h = hexValue(s[i + 1]), l = hexValue(s[i + 2]);
    if (h < 0 || l < 0) return std::nullopt;
    out += char(h * 16 + l);
    i += 2;
  }
  return out;
}

// ---- URLs ----

std::string urlHostname(std::string_view h) {
  if (h.starts_with('[')) {
    size_t end = h.find(']');
    // The length is end - 1 because the part begins after the '['. Without a ']' all the rest is
    // taken.
    return std::string(h.substr(1, end == std::string_view::npos ? std::string_view::npos : end - 1));
  }
  size_t c = h.rfind(':');
  return std::string(c == std::string_view::npos ? h : h.substr(0, c));
}

std::string urlPort(std::string_view h) {
  if (h.starts_with('[')) {
    size_t end = h.find(']');
    // After a bracketed host only a colon right behind the ']' starts a port, so "[::1]" has none
    // in spite of its colons.
    if (end == std::string_view::npos || end + 1 >= h.size() || h[end + 1] != ':') return "";
    return std::string(h.substr(end + 2));
  }
  size_t c = h.rfind(':');
  return c == std::string_view::npos ? "" : std::string(h.substr(c + 1));
}

std::string urlHost(std::string_view host, std::string_view port) {
  if (!port.empty()) return joinHostPort(host, port);
  if (host.find(':') != std::string_view::npos) return "[" + std::string(host) + "]";
  return std::string(host);
}

std::string Url::hostname() const { return urlHostname(host); }
std::string Url::port() const { return urlPort(host); }

std::string requestURI(std::string_view path, std::string_view rawQuery, bool forceQuery) {
  // A request line needs a path, so an empty one is sent as "/".
  std::string r = path.empty() ? "/" : std::string(path);
  if (forceQuery || !rawQuery.empty()) {
    r += '?';
    r += rawQuery;
  }
  return r;
}

// The qualified name is needed: inside the class the plain one would find this member and not the
// free function.
std::string Url::requestURI() const { return base::requestURI(path, rawQuery, forceQuery); }

std::string Url::str() const {
  std::string s = scheme + ":";
  if (authority) {
    s += "//";
    if (!user.empty()) s += user + "@";
    s += host;
  }
  s += path;
  if (forceQuery || !rawQuery.empty()) s += "?" + rawQuery;
  if (!fragment.empty()) s += "#" + fragment;
  return s;
}

namespace {
Result<Url> parseAny(std::string_view raw, bool relative);
}

Result<Url> parseURL(std::string_view raw) { return parseAny(raw, false); }
Result<Url> parseReference(std::string_view raw) { return parseAny(raw, true); }

namespace {

Result<Url> parseAny(std::string_view raw, bool relative) {
  for (char c : raw)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return invalid("invalid control character in URL");
  Url u;
  std::string_view rest = raw;
  if (size_t h = rest.find('#'); h != std::string_view::npos) {
    u.fragment = std::string(rest.substr(h + 1));
    rest = rest.substr(0, h);
  }
  auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  size_t i = 0;
  while (i < rest.size() &&
         (alpha(rest[i]) || (i > 0 && ((rest[i] >= '0' && rest[i] <= '9') || rest[i] == '+' || rest[i] == '-' ||
                                       rest[i] == '.'))))
    ++i;
  // A scheme begins with a letter and ends at a ':'. In "a/b:c" the scan stops at the '/', so a
  // reference takes it all as a path, whereas "host:80" reads as the scheme "host" with the path
  // "80".
  if (i == 0 || i >= rest.size() || rest[i] != ':') {
    if (!relative) return invalid("missing protocol scheme");
  } else {
    u.scheme.reserve(i);
    for (char c : rest.substr(0, i)) u.scheme += (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
    rest = rest.substr(i + 1);
  }
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    u.rawQuery = std::string(rest.substr(q + 1));
    // Keeps "/a?" apart from "/a", as rawQuery is empty for both.
    u.forceQuery = u.rawQuery.empty();
    rest = rest.substr(0, q);
  }
  if (rest.starts_with("//")) {
    u.authority = true;
    rest = rest.substr(2);
    size_t slash = rest.find('/');
    std::string_view auth = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    // The last '@' ends the user part, so one inside it does no harm to the host: "a@b@h" gives
    // the user "a@b" and the host "h".
    if (size_t at = auth.rfind('@'); at != std::string_view::npos) {
      u.user = std::string(auth.substr(0, at));
      auth = auth.substr(at + 1);
    }
    std::string_view port;
    if (auth.starts_with('[')) {
      size_t end = auth.find(']');
      if (end == std::string_view::npos) return invalid("missing ']' in host");
      std::string_view after = auth.substr(end + 1);
      if (!after.empty()) {
        if (after.front() != ':') return invalid("invalid port \"" + std::string(after) + "\" after host");
        port = after.substr(1);
      }
    } else if (size_t c = auth.rfind(':'); c != std::string_view::npos) {
      port = auth.substr(c + 1);
    }
    if (!digits(port)) return invalid("invalid port \":" + std::string(port) + "\" after host");
    // host keeps its brackets and port as written; hostname() and port() take them apart when
    // asked.
    u.host = std::string(auth);
  }
  u.path = std::string(rest);
  return u;
}

}  // namespace

Result<Url> parseHostURL(std::string_view raw) {
  auto u = parseURL(raw);
  if (!u) return u;
  if (!u->authority) return invalid("missing \"//\" after the scheme");
  std::string name = u->hostname();
  if (u->host.starts_with('[')) {
    unsigned char buf[16];
    if (inet_pton(AF_INET6, name.c_str(), buf) != 1) return invalid("invalid IPv6 address in host");
  } else {
    // hostname() cuts at the last colon, so one that is still in the name means there were
    // several.
    if (name.find(':') != std::string::npos) return invalid("an IPv6 address in a host needs brackets");
    for (char c : name) {
      // Unsigned, because bytes from 0x80 up can be negative as plain char and would then pass for
      // control characters.
      unsigned char uc = static_cast<unsigned char>(c);
      if (uc <= ' ' || std::string_view("<>\"\\^`{|}%").find(c) != std::string_view::npos)
        return invalid("invalid character in host name");
    }
  }
  std::string port = u->port();
  // The length is tested first and parseAny let only digits through, so stoi gets at most 99999
  // and does not throw. An empty port is accepted.
  if (port.size() > 5 || (!port.empty() && std::stoi(port) > 65535)) return invalid("invalid port");
  return u;
}

namespace {

// RFC 3986 5.2.4: "." and ".." segments taken out of a path.
std::string removeDotSegments(std::string_view in) {
  // Finished segments move from in to out, each with the '/' before it. For "/a/b/../c" out grows
  // to "/a/b", then "/../" drops "/b" and leaves "/c" in in, which gives "/a/c".
  std::string out;
  auto dropLastSegment = [&out] {
    size_t cut = out.rfind('/');
    // With no '/' in out everything goes, so a ".." at the root has no effect: "/../a" gives "/a".
    out.erase(cut == std::string::npos ? 0 : cut);
  };
  while (!in.empty()) {
    if (in.starts_with("../")) {
      in.remove_prefix(3);
    } else if (in.starts_with("./")) {
      in.remove_prefix(2);
    } else if (in.starts_with("/./")) {
      // The second '/' stays in in, since it begins the next segment.
      in.remove_prefix(2);
    } else if (in == "/.") {
      in = "/";
    } else if (in.starts_with("/../")) {
      in.remove_prefix(3);
      dropLastSegment();
    } else if (in == "/..") {
      in = "/";
      dropLastSegment();
    } else if (in == "." || in == "..") {
      in = {};
    } else {
      // The search starts at 1 to pass the segment's own '/'. At least one character moves each
      // time, so the loop ends.
      size_t next = in.find('/', 1);
      if (next == std::string_view::npos) next = in.size();
      out.append(in.substr(0, next));
      in.remove_prefix(next);
    }
  }
  return out;
}

}  // namespace

// Parts are taken from base, left to right, up to the first one that ref has itself; from there on
// ref supplies them. The fragment of base is not used.
Url resolveReference(const Url& base, const Url& ref) {
  Url t;
  if (!ref.scheme.empty()) {
    t = ref;
    t.path = removeDotSegments(ref.path);
    return t;
  }
  t.scheme = base.scheme;
  t.fragment = ref.fragment;
  if (ref.authority) {
    t.authority = true;
    t.user = ref.user;
    t.host = ref.host;
    t.path = removeDotSegments(ref.path);
    t.rawQuery = ref.rawQuery;
    t.forceQuery = ref.forceQuery;
    return t;
  }
  t.authority = base.authority;
  t.user = base.user;
  t.host = base.host;
  // An empty path keeps the path of base, and its query too unless ref has a '?'. Against "/a?x"
  // an empty reference gives "/a?x", while "?" gives "/a?".
  if (ref.path.empty()) {
    t.path = base.path;
    if (!ref.rawQuery.empty() || ref.forceQuery) {
      t.rawQuery = ref.rawQuery;
      t.forceQuery = ref.forceQuery;
    } else {
      t.rawQuery = base.rawQuery;
      t.forceQuery = base.forceQuery;
    }
    return t;
  }
  if (ref.path.front() == '/') {
    t.path = removeDotSegments(ref.path);
  } else {
    std::string merged;
    if (base.authority && base.path.empty()) merged = "/" + ref.path;
    else {
      size_t slash = base.path.rfind('/');
      // What follows the last '/' of the base path is replaced: "/a/b" with "c" gives "/a/c", but
      // "/a/b/" with "c" gives "/a/b/c".
      merged = (slash == std::string::npos ? std::string() : base.path.substr(0, slash + 1)) + ref.path;
    }
    t.path = removeDotSegments(merged);
  }
  t.rawQuery = ref.rawQuery;
  t.forceQuery = ref.forceQuery;
  return t;
}

}  // namespace brindel::base
