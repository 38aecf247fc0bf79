// The per-day route statistics: aggregates in memory by local day and route, merged once a
// minute into route_days, read back summed over the last days.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <ctime>

#include <fmt/format.h>

#include "base/jsonvalue.h"
#include "db/db.h"
#include "db/tx.h"
#include "http/api.h"
#include "http/mux.h"
#include "re2/re2.h"
#include "server/admin/detail/profiling.h"
#include "server/admin/profiling.h"
#include "server/core/app.h"
#include "server/web/http.h"

namespace brindel::server {

// ---- The aggregate -----------------------------------------------------------------------------

int bucketOf(double ms) {
  // Written as a negation so that NaN also lands in bucket 0 instead of reaching the cast to int.
  if (!(ms > 0)) return 0;
  // Five buckets for each doubling of 1 + ms: 1 ms falls in bucket 5, 3 ms in 10, 100 ms in 33.
  // The stored histograms hold these numbers and pct inverts them, so the factor cannot change
  // alone.
  return int(std::floor(5.0 * std::log2(1.0 + ms)));
}

void DayAgg::add(int64_t q, double ms, double kbytes, double dbMs) {
  n++;
  total += ms;
  max = std::max(max, ms);
  kb += kbytes;
  queries += q;
  db += dbMs;
  hist[bucketOf(ms)]++;
}

// Sums and a maximum only, so aggregates can be merged in any order. Averages are worked out when
// the answer is made, never stored.
void DayAgg::merge(const DayAgg& o) {
  n += o.n;
  queries += o.queries;
  total += o.total;
  max = std::max(max, o.max);
  kb += o.kb;
  db += o.db;
  for (auto& [k, c] : o.hist) hist[k] += c;
}

double DayAgg::pct(double x) const {
  // The rank of the wanted sample, answered with the middle of its bucket. With 10 samples, nine
  // in bucket 5 and one of 100 ms in bucket 33, pct(0.95) looks for the 10th: 2^(33.5/5) - 1 is
  // about 103, which the cap brings down to the true maximum, 100.
  auto target = int64_t(std::ceil(double(n) * x));
  int64_t sum = 0;
  for (auto& [k, c] : hist) {
    sum += c;
    if (sum >= target) return std::min(std::pow(2.0, (k + 0.5) / 5.0) - 1.0, max);
  }
  // Reached when the histogram holds fewer samples than n, as after a blob that was cut off, or
  // none.
  return max;
}

// ---- The blob ------------------------------------------------------------------------------------

namespace {

// Seven bits a byte, lowest first, the high bit set while more follow: 300 becomes AC 02.
void putVarint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(char((v & 0x7f) | 0x80));
    v >>= 7;
  }
  out.push_back(char(v));
}

// The varint at pos; none when it is cut off or does not fit in 64 bits.
std::optional<uint64_t> getVarint(std::string_view b, size_t& pos) {
  uint64_t v = 0;
  for (int shift = 0; pos < b.size(); shift += 7) {
    auto byte = uint8_t(b[pos++]);
    // The tenth byte has room for a single bit. Anything larger, a continuation bit included,
    // would not fit in 64 bits.
    if (shift == 63 && byte > 1) return std::nullopt;
    v |= uint64_t(byte & 0x7f) << shift;
    if (!(byte & 0x80)) return v;
    if (shift >= 63) return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

// Pairs of bucket and count in ascending order of bucket: 300 samples in bucket 5 give 05 AC 02.
// The casts lose nothing, since bucketOf never goes below zero and counts only grow.
std::string histBlob(const std::map<int, int64_t>& hist) {
  std::string out;
  for (auto& [k, c] : hist) {
    putVarint(out, uint64_t(k));
    putVarint(out, uint64_t(c));
  }
  return out;
}

std::map<int, int64_t> histOf(std::string_view blob) {
  std::map<int, int64_t> h;
  size_t pos = 0;
  while (pos < blob.size()) {
    auto k = getVarint(blob, pos);
    // A damaged tail ends the reading, and the pairs before it are kept.
    if (!k) break;
    auto c = getVarint(blob, pos);
    if (!c) break;
    h[int(*k)] += int64_t(*c);
  }
  return h;
}

// ---- Days and page routes ------------------------------------------------------------------------

int localDay(base::SysTime t) {
  std::time_t s = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  ::localtime_r(&s, &tm);
  // 9 March 2024 gives 20240309. Such numbers sort as dates do, which the comparisons on
  // route_days.day rely on.
  return (tm.tm_year + 1900) * 10000 + (tm.tm_mon + 1) * 100 + tm.tm_mday;
}

int addDays(int day, int days) {
  using namespace std::chrono;
  // Goes through real calendar days, as plain subtraction would leave the calendar: 20240301 less
  // one day is 20240229.
  year_month_day ymd{year(day / 10000), month(unsigned(day / 100 % 100)), std::chrono::day(unsigned(day % 100))};
  year_month_day moved{sys_days(ymd) + std::chrono::days(days)};
  return int(moved.year()) * 10000 + int(unsigned(moved.month())) * 100 + int(unsigned(moved.day()));
}

// Folds a page address into a route name with few variants: "nav" and "/media/42" give "nav
// /media/{id}". A segment is kept only when it is a short lowercase word.
std::string pageRoute(std::string_view kind, std::string_view path) {
  static const re2::RE2 word("^[a-z][a-z-]{0,31}$");
  std::vector<std::string_view> segs;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    // Empty segments are dropped, so doubled and trailing slashes do not make a new route.
    if (j > i) segs.push_back(path.substr(i, j - i));
    i = j + 1;
  }
  std::string out(kind);
  out.push_back(' ');
  if (segs.empty()) return out + "/";
  for (size_t k = 0; k < segs.size() && k < 3; ++k) {
    out.push_back('/');
    if (re2::RE2::FullMatch(re2::StringPiece(segs[k].data(), segs[k].size()), word)) out.append(segs[k]);
    else out.append("{id}");
  }
  if (segs.size() > 3) out.append("/…");
  return out;
}

// ---- Adding and flushing ------------------------------------------------------------------------

namespace {

// Today's local date, with d.mu held. Local midnight falls on a whole minute in every zone.
int today(ProfDaysState& d, base::SysTime now) {
  int64_t minute = base::unixSeconds(now);
  // Rounds down before 1970 too: second -1 belongs to minute -1, where plain division would give
  // 0.
  minute = minute >= 0 ? minute / 60 : (minute - 59) / 60;
  // The conversion to local time runs once a minute at most, not for every request.
  if (minute != d.dayMinute) {
    d.dayMinute = minute;
    d.day = localDay(now);
  }
  return d.day;
}

}  // namespace

void profDayAdd(App& app, std::string_view route, int64_t queries, double ms, double kb, double dbMs) {
  auto& d = profilingOf(app).days;
  base::SysTime now = app.clock->now();
  ProfDayKey key{0, std::string(route)};
  std::lock_guard lk(d.mu);
  key.day = today(d, now);
  auto it = d.pending.find(key);
  if (it == d.pending.end()) {
    // When the map is full, new keys are dropped until the next flush empties it. Keys already
    // present go on counting.
    if (d.pending.size() >= kDayKeys) return;
    it = d.pending.emplace(std::move(key), DayAgg{}).first;
  }
  it->second.add(queries, ms, kb, dbMs);
}

void profPageAdd(App& app, std::string_view kind, std::string_view path, double ms) {
  std::string route = pageRoute(kind, path);
  base::SysTime now = app.clock->now();
  auto& d = profilingOf(app).days;
  {
    // The lock ends with this block, because profDayAdd takes d.mu itself.
    std::lock_guard lk(d.mu);
    if (int day = today(d, now); d.pagesDay != day) {
      d.pages.clear();
      d.pagesDay = day;
    }
    if (!d.pages.contains(route)) {
      // The page's path comes from the client, so the distinct routes of a day are capped. One
      // past the cap is not counted at all.
      if (d.pages.size() >= kPageRoutes) return;
      d.pages.insert(route);
    }
  }
  // The time is the client's word. The cap keeps one absurd value from swamping the total, and the
  // bucket at 79 or below.
  profDayAdd(app, route, 0, std::min(ms, 60000.0), 0, 0);
}

namespace {

constexpr const char* kRowColumns = "n, total, max, kb, queries, db, hist";

void mergeRow(db::Tx& tx, const ProfDayKey& key, const DayAgg& add) {
  // No row, or one that cannot be read, starts from zero.
  DayAgg row;
  std::string blob;
  // Read, add and replace run in the caller's transaction, so the counts already stored for that
  // day survive a flush.
  if (tx.queryRow(fmt::format("SELECT {} FROM route_days WHERE day = ? AND route = ?", kRowColumns), int64_t(key.day),
                  key.route)
          .scan(row.n, row.total, row.max, row.kb, row.queries, row.db, blob))
    row.hist = histOf(blob);
  else
    row = DayAgg{};
  row.merge(add);
  db::bestEffort(tx.exec("INSERT OR REPLACE INTO route_days (day, route, n, total, max, kb, queries, db, hist) "
                         "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
                         int64_t(key.day), key.route, row.n, row.total, row.max, row.kb, row.queries, row.db,
                         db::Blob{histBlob(row.hist)}));
}

}  // namespace

void flushProfDays(App& app) {
  auto& d = profilingOf(app).days;
  std::map<ProfDayKey, DayAgg> taken;
  {
    std::lock_guard lk(d.mu);
    // Only the swap happens under the lock, so requests do not wait for the database. What was
    // taken is not put back when the database fails to open.
    taken.swap(d.pending);
  }
  if (taken.empty()) return;
  auto h = traces(app);
  if (!h) return;
  auto tx = (*h)->begin();
  if (!tx) return;
  for (auto& [key, agg] : taken) mergeRow(*tx, key, agg);
  db::bestEffort(tx->commit());
}

base::Result<base::Json> routesSince(App& app, int days) {
  // Brings in the counts of the current minute, which are still in memory.
  flushProfDays(app);
  auto h = traces(app);
  if (!h) return base::fail(h.error());
  // Today counts as one of the days: 1 starts at today, 7 at six days ago.
  int from = addDays(localDay(app.clock->now()), -(days - 1));
  auto rows = (*h)->query(fmt::format("SELECT route, {} FROM route_days WHERE day >= ?", kRowColumns), int64_t(from));
  if (!rows) return base::fail(rows.error());
  std::map<std::string, DayAgg> sums;
  while (rows->next()) {
    std::string route;
    DayAgg a;
    std::string blob;
    if (!rows->scan(route, a.n, a.total, a.max, a.kb, a.queries, a.db, blob)) continue;
    a.hist = histOf(blob);
    sums[route].merge(a);
  }
  if (auto e = rows->err()) return base::fail(*e);
  std::vector<std::pair<std::string, DayAgg>> list(sums.begin(), sums.end());
  // Stable, so routes with equal totals stay in the order of their names.
  std::stable_sort(list.begin(), list.end(), [](auto& a, auto& b) { return a.second.total > b.second.total; });
  base::Json out = base::Json::array();
  for (auto& [route, a] : list) {
    double n = double(std::max<int64_t>(a.n, 1));
    out.push_back(base::Json{{"route", route},
                             {"n", a.n},
                             {"total_ms", a.total},
                             {"p50", a.pct(0.5)},
                             {"p95", a.pct(0.95)},
                             {"max", a.max},
                             {"kb", a.kb / n},
                             {"queries", double(a.queries) / n},
                             {"db_ms", a.db / n}});
  }
  return out;
}

void apiProfDays(App& app, http::Mux& mux) {
  App* a = &app;
  adminRoute(mux, "GET /api/admin/profile/days", [a](http::Request& r) -> base::Result<base::Json> {
    int64_t days = http::queryInt(r, "days", 1);
    // Clamped while still 64 bits wide, so the cast to int cannot overflow.
    return routesSince(*a, int(std::clamp<int64_t>(days, 1, 730)));
  });
}

}  // namespace brindel::server
