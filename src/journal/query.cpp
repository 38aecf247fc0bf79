// The reading side of the journal: the query of a request, the filter that rejects
// most lines before decoding them, the search over memory and files, the page and
// the text export.
#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <ctime>
#include <iterator>

#include <unistd.h>

#include <unicode/uchar.h>

#include <fmt/format.h>

#include "base/atomicfile.h"
#include "base/jsonvalue.h"
#include "base/text.h"
#include "journal/filter.h"

namespace brindel::journal {

namespace query {

constexpr std::array<std::string_view, 4> kLevels = {"debug", "info", "warn", "error"};
constexpr int kDefaultLimit = 300;
constexpr int kMaxLimit = 1000;
constexpr int64_t kNoneSeen = int64_t(1) << 62;
constexpr size_t kExportBuffer = 64 * 1024;
constexpr size_t kMaxLine = 64u << 20;

std::string lower(std::string_view s) {
  std::string out(s);
  size_t i = 0;
  for (; i < out.size(); ++i) {
    auto b = static_cast<unsigned char>(out[i]);
    if (b >= 0x80) break;
    if (b >= 'A' && b <= 'Z') out[i] = char(b - 'A' + 'a');
  }
  if (i == out.size()) return out;
  out.resize(i);
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      out += (b >= 'A' && b <= 'Z') ? char(b - 'A' + 'a') : char(b);
      ++i;
      continue;
    }
    size_t start = i;
    char32_t r = base::decodeRune(s, i);
    if (r == 0xFFFD && i - start == 1) {
      out += s[start];
      continue;
    }
    base::appendRune(out, char32_t(u_tolower(UChar32(r))));
  }
  return out;
}

bool containsAny(std::string_view s, const std::vector<std::string>& patterns) {
  for (auto& p : patterns)
    if (s.find(p) != std::string_view::npos) return true;
  return false;
}

// Whether a search text appears in a journal line exactly as in the message: true when
// the line's JSON escaping leaves every one of its characters as it is.
bool rawSearchable(std::string_view text) {
  for (unsigned char c : text)
    if (c < 0x20 || c == '<' || c == '>' || c == '&' || c == '"' || c == '\\') return false;
  if (!base::isValidUTF8(text)) return false;
  if (text.find("\xe2\x80\xa8") != std::string_view::npos || text.find("\xe2\x80\xa9") != std::string_view::npos)
    return false;
  if (text.find("\xef\xbf\xbd") != std::string_view::npos) return false;  // may stand for a bad byte
  return true;
}

Filter newFilter(const Query& q) {
  Filter f;
  f.q = q;
  auto it = std::find(kLevels.begin(), kLevels.end(), q.level);
  if (it == kLevels.end()) it = kLevels.begin();
  for (; it != kLevels.end(); ++it) {
    f.level.emplace_back(*it);
    std::string p = "\"l\":";
    base::appendJSONString(p, *it);
    f.levels.push_back(std::move(p));
  }
  for (auto& s : q.systems) {
    f.system.push_back(s);
    std::string p = "\"s\":";
    base::appendJSONString(p, s);
    f.systems.push_back(std::move(p));
  }
  f.lowerQuery = lower(q.text);
  if (rawSearchable(f.lowerQuery)) f.rawText = f.lowerQuery;
  return f;
}

// The marks are removed as console::Plain removes them from the text, read through the
// line's JSON escapes: the six characters of an escaped ESC that follow an escaped
// backslash are no ESC, and a hyperlink ends at the next ESC only when a backslash
// follows that ESC.
std::string plainJSON(std::string_view line) {
  constexpr std::string_view kEsc = "\\u001b";
  if (line.find(kEsc) == std::string_view::npos) return std::string(line);
  auto escAt = [&](size_t i) { return line.compare(i, kEsc.size(), kEsc) == 0; };
  // The length of the escape at i: six characters for a code point, else two.
  auto escLen = [&](size_t i) -> size_t {
    size_t n = i + 1 < line.size() && line[i + 1] == 'u' ? 6 : 2;
    return std::min(n, line.size() - i);
  };
  std::string out;
  out.reserve(line.size());
  size_t i = 0;
  while (i < line.size()) {
    if (line[i] != '\\') {
      out += line[i++];
      continue;
    }
    if (!escAt(i)) {
      size_t n = escLen(i);
      out.append(line.substr(i, n));
      i += n;
      continue;
    }
    size_t after = i + kEsc.size();
    if (line.compare(after, 4, "]8;;") == 0) {
      size_t j = after + 4;
      while (j < line.size() && !(line[j] == '\\' && escAt(j))) j += line[j] == '\\' ? escLen(j) : 1;
      if (j < line.size() && line.compare(j + kEsc.size(), 2, "\\\\") == 0) {
        i = j + kEsc.size() + 2;
        continue;
      }
    }
    if (after < line.size() && line[after] == '[') {
      size_t j = after + 1;
      while (j < line.size() && ((line[j] >= '0' && line[j] <= '9') || line[j] == ';')) ++j;
      if (j < line.size() && line[j] == 'm') {
        i = j + 1;
        continue;
      }
    }
    out.append(kEsc);
    i = after;
  }
  return out;
}

bool raw(const Filter& f, std::string_view line) {
  if (f.level.size() < kLevels.size() && !containsAny(line, f.levels)) return false;
  if (!f.systems.empty() && !containsAny(line, f.systems)) return false;
  if (f.rawText.empty()) return true;
  if (line.find("\\u001b") == std::string_view::npos) return lower(line).find(f.rawText) != std::string::npos;
  return lower(plainJSON(line)).find(f.rawText) != std::string::npos;
}

bool has(const Filter& f, const std::string& text) {
  if (text.find('\x1b') != std::string::npos) return lower(console::plain(text)).find(f.lowerQuery) != std::string::npos;
  return lower(text).find(f.lowerQuery) != std::string::npos;
}

bool match(const Filter& f, const Record& r) {
  if (std::find(f.level.begin(), f.level.end(), r.level) == f.level.end()) return false;
  if (!f.system.empty() && std::find(f.system.begin(), f.system.end(), r.system) == f.system.end()) return false;
  if (f.lowerQuery.empty()) return true;
  if (has(f, r.msg)) return true;
  return std::any_of(r.more.begin(), r.more.end(), [&](const std::string& m) { return has(f, m); });
}

// One search's state: records are taken newest first, each only when its number is below
// every number seen, which removes repeats between memory and files and across rotations.
struct Search {
  explicit Search(const Filter& filter) : f(filter) {}
  const Filter& f;
  int64_t lowest = kNoneSeen;
  std::vector<Record> out;
  bool more = false;

  // False when the search ends.
  bool take(Record&& r) {
    if (r.N >= lowest) return true;
    lowest = r.N;
    if ((f.q.after > 0 && r.N <= f.q.after) || (f.q.since > 0 && r.T < f.q.since)) return false;
    if (f.q.before > 0 && r.N >= f.q.before) return true;
    if (!match(f, r)) return true;
    if (int(out.size()) >= f.q.limit) {
      more = true;
      return false;
    }
    out.push_back(std::move(r));
    return true;
  }
};

std::string firstBytes(const std::filesystem::path& p, size_t n, bool& opened) {
  std::string buf(n, '\0');
  FILE* fp = std::fopen(p.c_str(), "rbe");
  opened = fp != nullptr;
  if (!fp) return {};
  size_t got = std::fread(buf.data(), 1, n, fp);
  std::fclose(fp);
  buf.resize(got);
  return buf;
}

// Searches one file from its last line to its first; false when the search ends.
bool scan(const std::filesystem::path& p, Search& s) {
  bool opened = false;
  std::string first = firstBytes(p, 128, opened);
  if (!opened) return true;
  if (auto h = head(std::string_view(first).substr(0, first.find('\n')))) {
    if (h->n >= s.lowest || (s.f.q.before > 0 && h->n >= s.f.q.before)) return true;
  }
  auto data = base::readFile(p);
  if (!data) return true;
  std::string_view text = *data;
  while (!text.empty()) {
    size_t nl = text.rfind('\n');
    std::string_view line = nl == std::string_view::npos ? text : text.substr(nl + 1);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(0, nl);
    auto h = head(line);
    if (!h || h->n >= s.lowest) continue;
    if (s.f.q.before > 0 && h->n >= s.f.q.before) continue;
    if ((s.f.q.after > 0 && h->n <= s.f.q.after) || (s.f.q.since > 0 && h->t < s.f.q.since)) return false;
    if (!raw(s.f, line)) {
      s.lowest = h->n;
      continue;
    }
    auto r = decodeRecord(line);
    if (!r) continue;
    if (!s.take(std::move(*r))) return false;
  }
  return true;
}

bool parseWhole(std::string_view s, int64_t& v) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && p == s.data() + s.size();
}

// Local times to the millisecond, the conversion of the last second kept: an export's lines
// come in time order, many to a second.
class Stamps {
 public:
  void append(std::string& out, int64_t ms) {
    const int64_t secs = ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000);
    const int64_t frac = ms - secs * 1000;
    if (secs != secs_ || second_.empty()) {
      time_t t = time_t(secs);
      struct tm tm {};
      localtime_r(&t, &tm);
      second_ = fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}.", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                            tm.tm_hour, tm.tm_min, tm.tm_sec);
      secs_ = secs;
    }
    out += second_;
    out += static_cast<char>('0' + frac / 100);
    out += static_cast<char>('0' + frac / 10 % 10);
    out += static_cast<char>('0' + frac % 10);
  }

 private:
  int64_t secs_ = 0;
  std::string second_;
};

// The text left-aligned in a field of `width`, as "{:<N}" pads it (fmt counts a text that is
// not ASCII by its display width).
void appendPadded(std::string& out, std::string_view text, size_t width) {
  if (!std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    fmt::format_to(std::back_inserter(out), "{:<{}}", text, width);
    return;
  }
  out += text;
  if (text.size() < width) out.append(width - text.size(), ' ');
}

// Reads a file line by line, a line at most kMaxLine long; a longer one ends the file.
template <class Fn>
void eachLine(int fd, Fn&& fn) {
  std::string carry;
  std::string chunk(kExportBuffer, '\0');
  for (;;) {
    ssize_t n = ::read(fd, chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::string_view c(chunk.data(), size_t(n));
    while (!c.empty()) {
      size_t nl = c.find('\n');
      if (nl == std::string_view::npos) {
        carry.append(c);
        if (carry.size() > kMaxLine) return;
        break;
      }
      if (carry.empty()) {
        if (!fn(c.substr(0, nl))) return;
      } else {
        carry.append(c.substr(0, nl));
        if (carry.size() > kMaxLine) return;
        if (!fn(std::string_view(carry))) return;
        carry.clear();
      }
      c.remove_prefix(nl + 1);
    }
  }
  if (!carry.empty()) fn(std::string_view(carry));
}

}  // namespace query

Query queryFrom(const Params& param, base::SysTime now) {
  Query q;
  q.level = param("level");
  q.text = std::string(base::trimSpace(param("q")));
  if (auto sys = param("sys"); !sys.empty()) q.systems = base::split(sys, ",");
  if (auto w = param("within"); !w.empty()) {
    double secs = 0;
    auto [p, ec] = std::from_chars(w.data(), w.data() + w.size(), secs);
    // A span that reaches back before 1970 (or is no number) bounds nothing.
    double ms = secs * 1000, nowMs = double(base::unixMillis(now));
    if (ec == std::errc() && p == w.data() + w.size() && secs > 0 && ms < nowMs)
      q.since = base::unixMillis(now) - int64_t(ms);
  }
  int64_t v = 0;
  if (query::parseWhole(param("before"), v)) q.before = v;
  v = 0;
  if (query::parseWhole(param("after"), v)) q.after = v;
  v = 0;
  q.limit = query::parseWhole(param("limit"), v) && v >= 1 && v <= query::kMaxLimit ? int(v) : query::kDefaultLimit;
  return q;
}

Found Journal::find(const Query& in) const {
  Query q = in;
  if (q.limit <= 0) q.limit = query::kDefaultLimit;
  auto f = query::newFilter(q);
  query::Search s(f);

  std::vector<Record> copy;
  bool complete = false;
  {
    std::lock_guard lk(mu_);
    auto from = ring_.begin();
    if (q.after > 0)
      from = std::upper_bound(ring_.begin(), ring_.end(), q.after,
                              [](int64_t n, const Record& r) { return n < r.N; });
    copy.assign(from, ring_.end());
    complete = q.after > 0 && ((!ring_.empty() && q.after >= ring_.front().N - 1) || (ring_.empty() && q.after >= next_ - 1));
  }
  bool going = true;
  for (auto it = copy.rbegin(); it != copy.rend() && going; ++it) going = s.take(std::move(*it));
  if (going && !complete) {
    int files;
    {
      std::lock_guard lk(fmu_);
      files = files_;
    }
    for (int i = 0; i < files && going; ++i) going = query::scan(path(i), s);
  }
  return {std::move(s.out), s.more};
}

base::Json Journal::page(const Query& q) const {
  int64_t last = this->last();
  auto found = find(q);
  base::Json recs = base::Json::array();
  for (auto& r : found.records) recs.push_back(recordJSON(r));
  base::Json page = base::Json::object();
  page["records"] = std::move(recs);
  page["more"] = found.more;
  page["last"] = last;
  page["debug"] = console::debug();
  return page;
}

base::Result<void> Journal::exportTo(const ByteSink& out, const Query& q) const {
  auto f = query::newFilter(q);
  std::string buf;
  buf.reserve(query::kExportBuffer);
  std::optional<base::Error> err;
  auto put = [&](std::string_view s) {
    if (err) return;
    buf.append(s);
    if (buf.size() >= query::kExportBuffer) {
      if (auto r = out(buf); !r) err = r.error();
      buf.clear();
    }
  };

  auto files = openAll();
  int64_t lastWritten = 0;
  query::Stamps stamps;
  std::string level;
  for (auto& file : files) {
    if (!err) {
      query::eachLine(file.fd, [&](std::string_view line) {
        auto h = head(line);
        if (!h || h->n <= lastWritten) return true;
        if (f.q.since > 0 && h->t < f.q.since) return true;
        if (!query::raw(f, line)) return true;
        auto r = decodeRecord(line);
        if (!r || !query::match(f, *r)) return true;
        // "stamp  LEVEL  system     message", each further line of the record indented
        // under the message.
        stamps.append(buf, r->T);
        buf += "  ";
        level.assign(r->level);
        for (char& c : level)
          if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        query::appendPadded(buf, level, 5);
        buf += "  ";
        query::appendPadded(buf, r->system, 9);
        buf += "  ";
        buf += console::plain(r->msg);
        buf += '\n';
        for (auto& m : r->more) {
          buf.append(43, ' ');
          buf += console::plain(m);
          buf += '\n';
        }
        put({});
        lastWritten = r->N;
        return !err;
      });
    }
    ::close(file.fd);
  }
  if (err) return std::unexpected(*err);
  if (!buf.empty())
    if (auto r = out(buf); !r) return r;
  return {};
}

}  // namespace brindel::journal
