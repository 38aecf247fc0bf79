// The inside of request profiling: the profiler's writer and per-request counters, the
// in-memory store of the Profiling page, the per-day route statistics, the served-request
// log, the requests in flight per play session and the profiling database's handle. Each
// part has one mutex of its own, never held while another part is called.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/json.h"
#include "http/request.h"
#include "http/writer.h"

namespace brindel::db {
class DB;
struct StatementTiming;
}  // namespace brindel::db
namespace brindel::http {
class Mux;
}

namespace brindel::server {

class App;

// ---- The profiler ----------------------------------------------------------------------

// The statements one request ran on its own thread and their summed time; the statement
// report adds to them from inside the database layer.
struct ProfReq {
  std::atomic<uint32_t> queries{0};
  std::atomic<int64_t> dbNs{0};
};

// The writer the profiler hands to the rest of the chain. Its plain members are read only
// after the request ended; `sent` and the Content-Type are read by the Status page's thread
// while the request runs.
class ProfWriter final : public http::ResponseWriter {
 public:
  ProfWriter(http::ResponseWriter& in, base::MonoTime begun) : begun(begun), in_(in) {}
  http::Headers& header() override { return in_.header(); }
  void writeHeader(int code) override;
  bool wroteHeader() const override { return in_.wroteHeader(); }
  base::Result<void> write(std::string_view data) override;
  base::Result<void> flush() override { return in_.flushable() ? in_.flush() : base::Result<void>{}; }
  bool flushable() const override { return in_.flushable(); }
  base::Result<void> setWriteDeadline(std::optional<base::MonoTime> t) override { return in_.setWriteDeadline(t); }
  base::Result<void> sendFile(int fd, int64_t offset, int64_t len) override;
  http::ResponseWriter* unwrap() override { return &in_; }

  // The Content-Type as it stood at the first body write; empty before it.
  std::string_view contentType() const;
  // A header of the answer as it stands now.
  std::string_view answerHeader(std::string_view name) const { return in_.header().get(name); }

  const base::MonoTime begun;           // when the request reached the profiler
  int status = 0;       // the first status written; 200 at a body without one; 0: nothing
  int64_t bytes = 0;    // body bytes written
  std::optional<base::MonoTime> first;  // the first body write
  base::Duration blocked{0};            // the longest single write
  std::atomic<int64_t> sent{0};         // body bytes so far

 private:
  // Before a body write: the status and, at the first, its time and the Content-Type.
  void beginWrite(base::MonoTime now);
  void wrote(int64_t n, base::MonoTime began);

  http::ResponseWriter& in_;
  std::string ctText_;
  std::atomic<const std::string*> ct_{nullptr};
};

// The name a request is recorded under: the method (or "OTHER") and the route pattern it
// reached, " /assets/…" for the web client's files, " app" for its pages and for routed
// paths no route serves.
std::string routeName(std::string_view method, std::string_view path, std::string_view pattern);
// The profiler's own routes, the client reports and the event stream are never recorded.
bool unrecorded(std::string_view route);
// The duration as float milliseconds, to the microsecond.
double msOf(base::Duration d);
// The p-quantile of the durations in milliseconds (0 for none).
double pct(std::vector<base::Duration> durs, double p);
// The text with the values of the query parameters pin and secret (profile codes and pairing
// secrets) replaced by "…": a record of a request never holds them.
std::string scrubQuery(std::string_view text);

// One recorded request.
struct ProfEntry {
  int64_t at = 0;  // start, Unix seconds
  std::string route, path;
  int status = 0;
  double ms = 0, kb = 0;
  int queries = 0;
  double dbMs = 0;
  bool remote = false;
};
void to_json(base::Json& j, const ProfEntry& e);

// The aggregate of one route name.
struct ProfRoute {
  int64_t n = 0;
  base::Duration total{0}, max{0};
  std::deque<base::Duration> durs;  // the last kRouteDurations, oldest first
  int64_t bytes = 0;
  int64_t queries = 0;
  base::Duration db{0};
};

constexpr size_t kRouteDurations = 500;
constexpr size_t kRecentEntries = 400;
constexpr size_t kClientReports = 400;
// Client reports held together at most (their JSON text): 400 reports of 256 KiB would
// otherwise hold 100 MiB that any signed-in user could fill.
constexpr size_t kClientReportBytes = 8 << 20;
constexpr size_t kClientReportMax = 262144;

// What the Profiling page shows, in memory only.
struct ProfStore {
  std::mutex mu;
  base::SysTime since;
  std::map<std::string, ProfRoute, std::less<>> routes;
  std::deque<ProfEntry> recent;
  std::deque<std::pair<base::Json, size_t>> clients;  // each with its size in bytes
  size_t clientBytes = 0;
};

// ---- Per-day route statistics -----------------------------------------------------------

// The aggregate of one route on one day, with a histogram of five buckets per doubling.
struct DayAgg {
  int64_t n = 0, queries = 0;
  double total = 0, max = 0, kb = 0, db = 0;
  std::map<int, int64_t> hist;

  void add(int64_t q, double ms, double kbytes, double dbMs);
  // Adds another aggregate (counts and sums, the larger max, the buckets).
  void merge(const DayAgg& o);
  // The x-quantile in ms, from the buckets, never above max.
  double pct(double x) const;
};
// The bucket of a duration: ⌊5·log2(1 + ms)⌋, a negative one counting as 0.
int bucketOf(double ms);
// The histogram as pairs of unsigned LEB128 varints (bucket, count).
std::string histBlob(const std::map<int, int64_t>& hist);
// The histogram of a blob, up to a cut or oversized varint.
std::map<int, int64_t> histOf(std::string_view blob);
// The route of a page report: the kind, a space and the shape of the path.
std::string pageRoute(std::string_view kind, std::string_view path);
// A local date as year × 10000 + month × 100 + day, and one moved by whole days.
int localDay(base::SysTime t);
int addDays(int day, int days);

struct ProfDayKey {
  int day = 0;
  std::string route;
  auto operator<=>(const ProfDayKey&) const = default;
};

constexpr size_t kDayKeys = 2000;
constexpr size_t kPageRoutes = 200;

struct ProfDaysState {
  std::mutex mu;
  std::map<ProfDayKey, DayAgg> pending;  // not yet merged into the database
  std::set<std::string, std::less<>> pages;
  int pagesDay = 0;
  // Today's local date, worked out again once a minute (localtime takes a process-wide lock).
  int64_t dayMinute = INT64_MIN;
  int day = 0;
};

// One request added to today's aggregate of the route.
void profDayAdd(App& app, std::string_view route, int64_t queries, double ms, double kb, double dbMs);
// One page report (kind "load" or "nav"), its time capped at 60000 ms.
void profPageAdd(App& app, std::string_view kind, std::string_view path, double ms);
// Merges the aggregates in memory into route_days.
void flushProfDays(App& app);
// The routes of the last days (today counting as one), summed, largest total first.
base::Result<base::Json> routesSince(App& app, int days);

// ---- The served-request log -------------------------------------------------------------

struct ServedRow {
  int64_t session = 0, at = 0, stem = 0, piece = 0;
  int track = 3, flags = 0, status = 0;
  int64_t ttfb = 0, ms = 0, bytes = 0, blocked = 0;
  int end = 1;
};

constexpr size_t kServedRows = 10000;

struct ServedPending {
  std::mutex mu;
  std::vector<ServedRow> rows;
  bool scheduled = false;
};

// The row of a playback request with a valid play token; none for any other.
std::optional<ServedRow> servedRowOf(App& app, const http::Request& r, const ProfWriter& w, base::SysTime start,
                                     base::Duration elapsed);
// 0 picture, 1 sound, 2 playlist, 3 other.
int servedTrack(int64_t stem, std::string_view contentType);
// Buffers the request's row and schedules the flush.
void recordServed(App& app, const http::Request& r, const ProfWriter& w, base::SysTime start, base::Duration elapsed);
// Writes the waiting rows.
void flushServed(App& app);
// The G records (34 bytes each) of the session's rows from t0 − 5 s to until + 60 s.
std::string servedRecords(db::DB& d, int64_t session, int64_t t0, int64_t until);

// ---- Requests in flight -------------------------------------------------------------------

struct AskedReq {
  int64_t stem = 0, piece = 0, at = 0, ms = 0, bytes = 0;
  bool kept = false, live = false, range = false;
  int status = 0;
  bool gone = false;
};
void to_json(base::Json& j, const AskedReq& a);

struct AskedOf {
  std::shared_ptr<const AskedReq> last[2];  // picture, sound
  std::map<const ProfWriter*, AskedReq> going;
  int64_t seen = 0;  // the start of the latest request, Unix ms
};

struct AskedSessions {
  std::mutex mu;
  std::map<int64_t, AskedOf> sessions;
};

void askStart(App& app, const http::Request& r, const ProfWriter& w, base::SysTime start);
void askEnd(App& app, const http::Request& r, const ProfWriter& w, base::SysTime start, base::Duration elapsed);

// ---- The profiling database -----------------------------------------------------------------

struct TraceStore {
  std::mutex mu;
  std::string path;             // profiling.db in the data folder
  std::shared_ptr<db::DB> db;   // absent until the first successful open
  bool closed = false;          // after shutdown nothing opens the file again
};

// The open handle, opening it first when needed (concurrent first users open it once).
base::Result<std::shared_ptr<db::DB>> traces(App& app);
// The hourly pruning: 30 days of traces and served rows, 730 days of route statistics, 50 MiB
// of traces. Never opens the file.
void pruneTraces(App& app);
// Deletes one trace with its parts.
void deleteTrace(db::DB& d, std::string_view id);
// The traces kept in all by the pruning.
constexpr int64_t kTraceBytes = 52428800;  // 50 MiB
// The pruning's size step: the oldest traces deleted until at most kTraceBytes remain.
void pruneTraceBytes(db::DB& d);

// ---- The whole state ---------------------------------------------------------------------

struct ProfilingState {
  std::atomic<bool> on{false};
  // The main database's statement timing when New made it (profilerTiming); none when the
  // Config brought its own.
  std::shared_ptr<db::StatementTiming> timing;
  ProfStore store;
  ProfDaysState days;
  ServedPending served;
  AskedSessions asked;
  TraceStore traces;
};
ProfilingState& profilingOf(App& app);
// The timing New made with profilerTiming (made mutable there), or none for a Config's own.
std::shared_ptr<db::StatementTiming> ownTiming(const std::shared_ptr<const db::StatementTiming>& t);


}  // namespace brindel::server
