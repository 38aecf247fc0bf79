/*
 * Keeps header fields as pairs of views into character blocks the same object owns, and handles
 * HTTP dates, token lists and status phrases. Text enters a field through keep(), which copies it
 * into a block, while fields_ holds just the views. Lookups are therefore linear scans, and
 * replacing or dropping a field frees no text, so repeated changes to one long-lived object grow
 * its blocks. The date formatter remembers its last result per thread and needs no lock.
 */
#include "http/headers.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "base/text.h"

namespace brindel::http {

// The text is copied again into this object's own blocks, so the copy does not depend on o staying
// alive. Blocks already held stay, and views given out before remain readable.
Headers& Headers::operator=(const Headers& o) {
  if (this == &o) return *this;
  fields_.clear();
  fields_.reserve(o.fields_.size());
  for (const auto& [k, v] : o.fields_) fields_.emplace_back(keep(k), keep(v));
  return *this;
}

// Moving the owning pointers leaves the characters at the same addresses, so the moved views and
// free_ still point into the right blocks. The blocks this object held before are freed, and views
// into them end here.
Headers& Headers::operator=(Headers&& o) noexcept {
  if (this == &o) return *this;
  fields_ = std::move(o.fields_);
  first_ = std::move(o.first_);
  more_ = std::move(o.more_);
  free_ = o.free_;
  left_ = o.left_;
  // The moved-from headers keep nothing: their next text goes into a block of their own.
  o.fields_.clear();
  o.more_.clear();
  // With left_ at zero the next keep() on o allocates; a stale pointer would let o write into a
  // block that now belongs to this object.
  o.free_ = nullptr;
  o.left_ = 0;
  return *this;
}

std::string_view Headers::keep(std::string_view s) {
  if (s.empty()) return {};
  if (s.size() > left_) {
    // With 100 bytes left, a text of 600 gets its own block and the 100 stay usable, while one of
    // 200 starts a new block with 824 left and the old 100 are given up.
    if (s.size() > kBlock / 2) {
      // A long text gets a block of its own; the current block stays in use.
      more_.push_back(std::make_unique_for_overwrite<char[]>(s.size()));
      std::memcpy(more_.back().get(), s.data(), s.size());
      return {more_.back().get(), s.size()};
    }
    auto& b = first_ ? more_.emplace_back() : first_;
    b = std::make_unique_for_overwrite<char[]>(kBlock);
    free_ = b.get();
    left_ = kBlock;
  }
  std::memcpy(free_, s.data(), s.size());
  std::string_view out(free_, s.size());
  free_ += s.size();
  left_ -= s.size();
  return out;
}

// Empty text can mean a missing field or an empty value; has() tells them apart.
std::string_view Headers::get(std::string_view name) const {
  for (const auto& [k, v] : fields_)
    if (base::equalFold(k, name)) return v;
  return {};
}

std::vector<std::string_view> Headers::values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& [k, v] : fields_)
    if (base::equalFold(k, name)) out.push_back(v);
  return out;
}

bool Headers::has(std::string_view name) const {
  for (const auto& f : fields_)
    if (base::equalFold(f.first, name)) return true;
  return false;
}

// The first match keeps its place and its spelling of the name, and later ones are erased: A:1,
// B:2, a:3 after set("a", "9") is A:9, B:2.
void Headers::set(std::string_view name, std::string_view value) {
  bool placed = false;
  for (auto it = fields_.begin(); it != fields_.end();) {
    if (base::equalFold(it->first, name)) {
      if (!placed) {
        it->second = keep(value);
        placed = true;
        ++it;
      } else {
        it = fields_.erase(it);
      }
    } else {
      ++it;
    }
  }
  if (!placed) add(name, value);
}

void Headers::add(std::string_view name, std::string_view value) {
  if (fields_.empty()) fields_.reserve(16);  // an answer's usual dozen fields without a regrowth
  fields_.emplace_back(keep(name), keep(value));
}

void Headers::del(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return base::equalFold(f.first, name); });
}

bool hasToken(std::string_view header, std::string_view token) {
  bool found = false;
  // found is assigned anew for each part, so the search has to stop at a match or the next part
  // would overwrite it.
  base::eachPart(header, ',', [&](std::string_view part) {
    found = base::equalFold(base::trimSpace(part), token);
    return !found;
  });
  return found;
}

std::string formatHTTPDate(base::SysTime t) {
  // By hand rather than through strftime: English names whatever the process's locale, and
  // no time zone lock.
  using namespace std::chrono;
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // floor goes towards the past, so half a second before 1970 becomes -1 s and shows as 23:59:59
  // of the day before; truncation would give 0.
  const auto secs = floor<seconds>(t);
  // A file's answers format its modification time again and again: the last one is kept.
  thread_local int64_t lastSecs = 0;
  thread_local std::string lastText;
  // Empty text marks an unused cache; lastSecs alone could not, since 0 is a valid time.
  if (!lastText.empty() && secs.time_since_epoch().count() == lastSecs) return lastText;
  const auto day = floor<days>(secs);
  const year_month_day ymd{day};
  const hh_mm_ss hms{secs - day};
  char buf[40];
  const int n = std::snprintf(buf, sizeof buf, "%s, %02u %s %04d %02d:%02d:%02d GMT",
                              kDays[weekday(day).c_encoding()], unsigned(ymd.day()), kMonths[unsigned(ymd.month()) - 1],
                              int(ymd.year()), int(hms.hours().count()), int(hms.minutes().count()),
                              int(hms.seconds().count()));
  lastSecs = secs.time_since_epoch().count();
  lastText.assign(buf, size_t(std::max(n, 0)));
  return lastText;
}

std::optional<base::SysTime> parseHTTPDate(std::string_view s) {
  std::string text(base::trimSpace(s));
  static const char* forms[] = {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT", "%a %b %e %H:%M:%S %Y"};
  for (const char* f : forms) {
    // A fresh tm for each form, since a failed try may have filled some fields.
    std::tm tm{};
    const char* end = strptime(text.c_str(), f, &tm);
    // The form must use up the whole text; anything left over makes it a mismatch.
    if (!end || *end != '\0') continue;
    // timegm reads the fields as UTC, where mktime would apply the local zone.
    std::time_t t = timegm(&tm);
    if (t == -1) continue;
    // Dates beyond the clock's range (before 1678 or after 2262) stand at its ends, so that
    // they still compare as the dates they are.
    constexpr std::time_t kEnd = std::chrono::duration_cast<std::chrono::seconds>(base::SysTime::duration::max()).count();
    t = std::clamp<std::time_t>(t, -kEnd, kEnd);
    return base::SysTime(std::chrono::seconds(t));
  }
  return std::nullopt;
}

std::string_view statusText(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 422: return "Unprocessable Entity";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
  }
  return {};
}

}  // namespace brindel::http
