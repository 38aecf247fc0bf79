/*
 * Copies the base parser's result field by field into the engine's own URL value, leaves questions
 * about that value to base helpers, and escapes text for use in a path.
 */
#include "kelvo/url.h"

#include "base/url.h"

namespace kelvo {

std::string withoutQuery(std::string_view raw) {
  auto q = raw.find('?');
  return std::string(q == std::string_view::npos ? raw : raw.substr(0, q));
}

Result<URL> parseURL(std::string_view raw) {
  auto u = brindel::base::parseURL(raw);
  // Quotes only the part of the address before its "?".
  if (!u) return fail(Error("parse \"" + withoutQuery(raw) + "\": " + u.error().own()));
  URL out;
  out.scheme = std::move(u->scheme);
  out.host = std::move(u->host);
  out.path = std::move(u->path);
  out.rawQuery = std::move(u->rawQuery);
  out.forceQuery = u->forceQuery;
  out.fragment = std::move(u->fragment);
  return out;
}

std::string URL::hostname() const { return brindel::base::urlHostname(host); }

std::string URL::port() const { return brindel::base::urlPort(host); }

std::string URL::requestURI() const { return brindel::base::requestURI(path, rawQuery, forceQuery); }

std::string escapePathSegment(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  // Unsigned, so that a byte from 0x80 up still gives table indexes from 0 to 15: 0xC3 becomes
  // "%C3". A "%" is escaped too, so a second pass turns "%20" into "%2520".
  for (unsigned char c : s) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                std::string_view("-_.~$&+:=@").find(char(c)) != std::string_view::npos;
    if (keep) {
      out += char(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace kelvo
