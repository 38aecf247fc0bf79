// The lifetime counters: their writes, the seeding and the answer of the Status page.
#include "server/admin/lifetime.h"

#include <charconv>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/clock.h"
#include "base/jsonvalue.h"
#include "db/read.h"
#include "db/tx.h"
#include "http/mux.h"
#include "server/admin/status_log.h"
#include "server/admin/timezone.h"
#include "server/core/app.h"
#include "server/library/titlelabels.h"
#include "server/jobs/queue.h"
#include "server/jobs/runner.h"
#include "server/pipeline/media.h"
#include "server/web/http.h"

namespace brindel::server {

namespace {

// Matched by position with values in lifeMinute and columns in seedLifetime: a new order or a new
// record here needs the same change in both, and in their loop bound of 4. isRecord uses the same
// list to tell records from totals when the table is read back.
constexpr const char* kRecords[] = {"peak_viewers", "peak_live", "peak_up", "peak_jobs"};

// "hour_" and the local hour of day of the Unix time, in two digits.
std::string hourKey(int64_t t) {
  std::time_t tt = std::time_t(t);
  std::tm tm{};
  ::localtime_r(&tt, &tm);
  // The two digits make the stored keys sort in the order of the day.
  return fmt::format("hour_{:02d}", tm.tm_hour);
}

// The hour a key "hour_" + an integer from 0 to 23 names; −1 for any other key.
int hourOf(std::string_view key) {
  if (!key.starts_with("hour_")) return -1;
  key.remove_prefix(5);
  int h = -1;
  auto [p, ec] = std::from_chars(key.data(), key.data() + key.size(), h);
  // The whole rest of the key has to be the number: "hour_7" and "hour_07" both give 7, while
  // "hour_", "hour_7x" and "hour_24" give −1.
  if (key.empty() || ec != std::errc() || p != key.data() + key.size() || h < 0 || h > 23) return -1;
  return h;
}

bool isRecord(std::string_view key) {
  for (const char* k : kRecords)
    if (key == k) return true;
  return false;
}

// Drops the result of a successful statement and keeps the error, so that a write can be returned
// directly from a function or transaction body that yields no value.
base::Result<void> check(const base::Result<db::ExecResult>& r) {
  if (!r) return base::fail(r.error());
  return {};
}

// The server's configured zone if there is one, else the system's abbreviation for the present
// moment, which can differ between summer and winter.
std::string zoneShown(App& app) {
  if (auto z = serverZone(app); !z.empty()) return z;
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  char buf[16];
  // strftime returns 0 when the text does not fit the buffer, and the answer is then an empty
  // string.
  size_t n = std::strftime(buf, sizeof buf, "%Z", &tm);
  return std::string(buf, n);
}

// For statements that yield a single number. No row, or a NULL in it, gives 0; if there were
// several rows the last would win.
double oneReal(App& app, const char* sql) {
  double v = 0;
  for (db::Rows& r : db::rowsOf(*app.db, sql)) v = r.isNull(0) ? 0 : r.real(0);
  return v;
}

// The watched seconds of each root title (the title of the cut of the episode of the media's
// first slot that is not under a bonus), the five largest.
std::vector<std::pair<int64_t, double>> topTitles(App& app) {
  std::vector<std::pair<int64_t, double>> top;
  // The inner query picks one title for each row of watch_media through its LIMIT 1, so a file
  // placed in several slots is counted once. A file with no such placement gets a NULL root and
  // drops out. Equal sums are ordered by the smaller title id.
  for (db::Rows& r : db::rowsOf(*app.db,
                                "SELECT root, SUM(seconds) AS s FROM ("
                                " SELECT wm.seconds AS seconds, ("
                                "  SELECT c.title_id FROM placements p"
                                "  JOIN slots sl ON sl.id = p.slot_id"
                                "  JOIN works e ON e.id = sl.episode_id"
                                "  JOIN cuts c ON c.id = e.cut_id"
                                "  JOIN works t ON t.id = c.title_id"
                                "  WHERE p.media_id = wm.media_id AND t.kind <> 'bonus'"
                                "  ORDER BY p.slot_id, p.part LIMIT 1) AS root"
                                " FROM watch_media wm)"
                                " WHERE root IS NOT NULL GROUP BY root ORDER BY s DESC, root LIMIT 5"))
    top.emplace_back(r.int64(0), r.real(1));
  return top;
}

}  // namespace

// One statement compares and writes, so no separate read is needed. With 7 kept from time 100, an
// offered 7 at time 200 changes nothing, while 9 at time 300 replaces both value and time. This
// also lets the seeding offer its peaks to a table that already holds some.
base::Result<void> lifeRecord(db::Dbtx& tx, std::string_view key, int64_t at, double value) {
  return check(tx.exec(
      "INSERT INTO lifetime (key, value, at) VALUES (?, ?, ?) "
      "ON CONFLICT (key) DO UPDATE SET value = excluded.value, at = excluded.at WHERE excluded.value > lifetime.value",
      key, value, at));
}

// Adds to the stored value inside the statement, so calling it twice with the same amount counts
// it twice.
base::Result<void> lifeAdd(db::Dbtx& tx, std::string_view key, double value) {
  if (value == 0) return {};
  return check(tx.exec(
      "INSERT INTO lifetime (key, value) VALUES (?, ?) ON CONFLICT (key) DO UPDATE SET value = lifetime.value + excluded.value",
      key, value));
}

void lifeMinute(App& app, const StatusPoint& m) {
  db::bestEffort(inTx(app, [&](db::Tx& tx) -> base::Result<void> {
    // In the order of kRecords, as the loop pairs the two by index.
    const double values[] = {double(m.viewers), double(m.live), m.up, double(m.jobs)};
    for (size_t i = 0; i < 4; ++i)
      if (auto r = lifeRecord(tx, kRecords[i], m.t, values[i]); !r) return r;
    // The rate is taken as kilobits per second: times 1000 gives bits, times 0.125 bytes, times 60
    // the whole minute. A rate of 8000 adds 60,000,000 bytes. The seeding does the same sum with
    // the length of its points, so both must keep the same unit.
    if (auto r = lifeAdd(tx, "sent_bytes", m.up * 1000 * 0.125 * 60); !r) return r;
    if (auto r = lifeAdd(tx, "served_seconds", double(m.viewers) * 60); !r) return r;
    if (auto r = lifeAdd(tx, "live_seconds", double(m.live) * 60); !r) return r;
    // The point carries the time of its end: one stamped 18:00:00 local time covers the minute
    // from 17:59 and belongs to hour_17, not hour_18.
    return lifeAdd(tx, hourKey(m.t - 60), double(m.viewers) * 60);
  }));
}

void lifePass(App& app, double seconds) {
  db::bestEffort(inTx(app, [&](db::Tx& tx) -> base::Result<void> {
    // The count and the seconds share a transaction, so that neither total moves on without the
    // other.
    if (auto r = lifeAdd(tx, "passes", 1); !r) return r;
    return lifeAdd(tx, "encoded_seconds", seconds);
  }));
}

// The totals are added to the rows, not set, so a second committed run would count the whole
// history twice. Everything is done in one transaction: a failure at any step returns its error
// from the body, and the false result tells the caller that the seeding is still to be done.
bool seedLifetime(App& app) {
  int64_t now = base::unixSeconds(app.clock->now());
  auto done = inTx(app, [&](db::Tx& tx) -> base::Result<void> {
    // The first day: the earliest time above 0 of the users, the media and the points (a 0 is
    // a time not known).
    int64_t since = 0;
    bool found = false;
    {
      // MIN passes over NULL, so a table without a usable time does not hide the others. The
      // result is NULL only when all three have none, and the present time is then used.
      auto rows = tx.query(
          "SELECT MIN(x) FROM (SELECT (SELECT MIN(created_at) FROM users WHERE created_at > 0) AS x UNION ALL "
          "SELECT (SELECT MIN(created_at) FROM media WHERE created_at > 0) UNION ALL "
          "SELECT (SELECT MIN(t) FROM status_points WHERE t > 0))");
      if (!rows) return base::fail(rows.error());
      if (rows->next() && !rows->isNull(0)) {
        since = rows->int64(0);
        found = true;
      }
      if (auto e = rows->err()) return base::fail(*e);
    }
    // The day is kept in the column at, with the value 0 unused. OR IGNORE leaves a first day that
    // is already stored as it is.
    if (auto r = check(tx.exec("INSERT OR IGNORE INTO lifetime (key, value, at) VALUES ('since', 0, ?)", found ? since : now));
        !r)
      return r;

    // The records: the highest point of each column, the earliest among equals.
    const char* columns[] = {"viewers", "live", "up", "jobs"};
    for (size_t i = 0; i < 4; ++i) {
      // The column names come from the fixed list above; a column name cannot be bound as a
      // parameter, so it is put into the text.
      auto rows = tx.query(fmt::format("SELECT {0}, t FROM status_points ORDER BY {0} DESC, t LIMIT 1", columns[i]));
      if (!rows) return base::fail(rows.error());
      // No row means either an empty table, which leaves the record unwritten, or a failed read,
      // which the other branch tells apart through err().
      if (rows->next()) {
        double v = rows->real(0);
        int64_t t = rows->int64(1);
        // Both values are copied out first, then the reading is closed before the same transaction
        // writes.
        rows->close();
        if (auto r = lifeRecord(tx, kRecords[i], t, v); !r) return r;
      } else if (auto e = rows->err()) {
        return base::fail(*e);
      }
    }

    // The totals of the 10-minute points, and their viewing by the local hour of their start.
    double sent = 0, served = 0, live = 0;
    std::map<std::string, double> hours;
    {
      // Only points of one length are summed, so a stretch of time that also has points of another
      // length is not added twice.
      auto rows = tx.query("SELECT t, res, up, viewers, live FROM status_points WHERE res = 600 ORDER BY t");
      if (!rows) return base::fail(rows.error());
      while (rows->next()) {
        int64_t t = rows->int64(0), res = rows->int64(1);
        double up = rows->real(2), viewers = double(rows->int64(3)), lv = double(rows->int64(4));
        sent += up * 1000 / 8 * double(res);
        served += viewers * double(res);
        live += lv * double(res);
        // Here too t is the end of the point: one stamped 18:00 covers 17:50 to 18:00 and counts
        // for hour_17. Points without viewers are left out, so they create no key.
        if (viewers > 0) hours[hourKey(t - res)] += viewers * double(res);
      }
      if (auto e = rows->err()) return base::fail(*e);
    }
    double passes = 0, encoded = 0;
    {
      // Each finished normalize job stands for one pass, with its duration as the encoded seconds.
      // COALESCE is needed because SUM over no rows is NULL.
      auto rows = tx.query("SELECT COUNT(*), COALESCE(SUM(duration), 0) FROM jobs WHERE kind = 'normalize' AND state = 'done'");
      if (!rows) return base::fail(rows.error());
      if (rows->next()) {
        passes = double(rows->int64(0));
        encoded = rows->real(1);
      }
      if (auto e = rows->err()) return base::fail(*e);
    }
    for (auto [key, v] : std::initializer_list<std::pair<const char*, double>>{
             {"sent_bytes", sent}, {"served_seconds", served}, {"live_seconds", live}})
      if (auto r = lifeAdd(tx, key, v); !r) return r;
    for (const auto& [key, v] : hours)
      if (auto r = lifeAdd(tx, key, v); !r) return r;
    // As with the other totals, a 0 writes no row, so an empty history leaves only the first day
    // behind.
    if (auto r = lifeAdd(tx, "passes", passes); !r) return r;
    return lifeAdd(tx, "encoded_seconds", encoded);
  });
  db::bestEffort(done);
  return bool(done);
}

base::Json lifetimeOf(App& app) {
  base::Json out = base::Json::object();
  int64_t since = 0;
  base::Json records = base::Json::array();
  base::Json totals = base::Json::object();
  // Filled with zeros beforehand, so the answer has 24 entries even when some hours have no row;
  // the index is the hour.
  std::vector<double> hours(24, 0.0);
  // The order by key also fixes the order of the records in the answer: peak_jobs, peak_live,
  // peak_up, peak_viewers.
  for (db::Rows& r : db::rowsOf(*app.db, "SELECT key, value, at FROM lifetime ORDER BY key")) {
    std::string key = r.str(0);
    double value = r.real(1);
    int64_t at = r.int64(2);
    if (key == "since") {
      since = at;
    } else if (isRecord(key)) {
      base::Json rec = base::Json::object();
      rec["key"] = key;
      rec["value"] = value;
      rec["at"] = at;
      records.push_back(std::move(rec));
    } else if (int h = hourOf(key); h >= 0) {
      // Stored in seconds and answered in hours: 7200 becomes 2.
      hours[size_t(h)] = value / 3600;
    } else {
      // A key of no other sort lands here, so a new total written with lifeAdd reaches the answer
      // without a change in this function.
      totals[key] = value;
    }
  }

  // The watching totals and the busy day.
  double watched = 0;
  int64_t viewers = 0, days = 0;
  for (db::Rows& r : db::rowsOf(*app.db, "SELECT COALESCE(SUM(seconds), 0), COUNT(DISTINCT user_id), COUNT(DISTINCT day) FROM watch_days")) {
    watched = r.real(0);
    viewers = r.int64(1);
    days = r.int64(2);
  }
  base::Json busy = base::Json::object();
  // These stay when nothing has been watched, as the query then yields no row.
  busy["day"] = "";
  busy["seconds"] = 0;
  for (db::Rows& r : db::rowsOf(*app.db, "SELECT day, SUM(seconds) AS s FROM watch_days GROUP BY day ORDER BY s DESC LIMIT 1")) {
    busy["day"] = r.str(0);
    busy["seconds"] = r.real(1);
  }
  // The computed totals are set after the stored ones and would replace a stored key of the same
  // name.
  totals["watched_seconds"] = watched;
  totals["viewers"] = viewers;
  totals["watch_days"] = days;

  // The library.
  totals["movies"] = int64_t(oneReal(app, "SELECT COUNT(*) FROM works WHERE kind = 'movie' AND playable"));
  totals["series"] = int64_t(oneReal(app, "SELECT COUNT(*) FROM works WHERE kind = 'series' AND playable"));
  // Only episodes whose cut belongs to a series title count; playable episodes under titles of
  // another kind are left out.
  totals["episodes"] = int64_t(oneReal(app,
                                       "SELECT COUNT(*) FROM works e JOIN cuts c ON c.id = e.cut_id "
                                       "JOIN works t ON t.id = c.title_id AND t.kind = 'series' "
                                       "WHERE e.kind = 'episode' AND e.playable"));
  // A file counts from its first finished pass, and the content seconds below use the same
  // condition.
  totals["files"] = int64_t(oneReal(app, "SELECT COUNT(*) FROM media WHERE passes_done > 0"));
  totals["content_seconds"] = oneReal(app, "SELECT COALESCE(SUM(duration), 0) FROM media WHERE passes_done > 0");
  totals["encoded_bytes"] = oneReal(app,
                                    "SELECT COALESCE(SUM(size), 0) FROM stems WHERE origin = 'source' "
                                    "AND kind IN ('video', 'audio')");

  // The most watched titles.
  auto top = topTitles(app);
  std::vector<int64_t> ids;
  for (const auto& [id, s] : top) ids.push_back(id);
  auto labels = titlesPosters(app, ids);
  base::Json topOut = base::Json::array();
  for (const auto& [id, s] : top) {
    base::Json t = base::Json::object();
    t["id"] = id;
    auto l = labels.find(id);
    // A title without a label keeps its place in the list with an empty name, and the poster
    // member is left out rather than sent as 0.
    t["title"] = l != labels.end() ? l->second.title : "";
    if (l != labels.end() && l->second.poster != 0) t["poster"] = l->second.poster;
    t["seconds"] = s;
    topOut.push_back(std::move(t));
  }

  out["since"] = since;
  out["records"] = std::move(records);
  out["totals"] = std::move(totals);
  out["hours"] = hours;
  out["zone"] = zoneShown(app);
  out["busy_day"] = std::move(busy);
  out["top"] = std::move(topOut);
  return out;
}

void apiLifetime(App& app, http::Mux& mux) {
  App* a = &app;
  adminRoute(mux, "GET /api/admin/status/lifetime", [a](http::Request&) -> base::Result<base::Json> { return lifetimeOf(*a); });
}

}  // namespace brindel::server
