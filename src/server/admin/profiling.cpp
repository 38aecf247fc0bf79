// The request profiler: the switch, the chain's outermost layer, the statement report, the
// in-memory store and the routes of the Profiling page.
#include "server/admin/profiling.h"

#include <algorithm>
#include <cmath>
#include <spanstream>

#include "base/crash.h"
#include "base/jsonfields.h"
#include "db/db.h"
#include "db/settings.h"
#include "http/api.h"
#include "http/body.h"
#include "http/middleware.h"
#include "http/mux.h"
#include "http/origin.h"
#include "server/accounts/users.h"
#include "server/admin/detail/admin.h"
#include "server/admin/detail/profiling.h"
#include "server/core/app.h"
#include "server/core/hourly.h"
#include "server/core/loops.h"
#include "server/playback/seams.h"
#include "server/web/http.h"

namespace brindel::server {

namespace {

// The counters of the request this thread is serving under the profiler; set around the
// blocking handler and put back on every way out.
thread_local ProfReq* tServing = nullptr;

struct ServingMark {
  // Keeps the earlier pointer rather than assuming null, so a request served inside another on the
  // same thread hands the counting back to the outer one.
  ProfReq* before;
  explicit ServingMark(ProfReq* r) : before(tServing) { tServing = r; }
  ~ServingMark() { tServing = before; }
  ServingMark(const ServingMark&) = delete;
  ServingMark& operator=(const ServingMark&) = delete;
};

void countStatement(std::string_view, std::chrono::nanoseconds took) {
  // Statements run by a thread that is serving no profiled request find null here and are not
  // counted. Relaxed order is enough, since the counters are plain sums that publish no other
  // data.
  if (ProfReq* r = tServing) {
    r->queries.fetch_add(1, std::memory_order_relaxed);
    r->dbNs.fetch_add(took.count(), std::memory_order_relaxed);
  }
}

bool playbackPath(std::string_view p) { return p.starts_with("/hls/") || p.starts_with("/s/"); }

// The method is the client's text. Folding unknown ones into "OTHER" keeps the number of route
// names bounded, and returning k gives a view of a literal instead of the caller's buffer.
std::string_view methodName(std::string_view m) {
  for (std::string_view k : {"GET", "HEAD", "POST", "PUT", "PATCH", "DELETE", "OPTIONS"})
    if (m == k) return k;
  return "OTHER";
}

}  // namespace

// ---- The writer -----------------------------------------------------------------------------

void ProfWriter::writeHeader(int code) {
  // Zero means that no status was sent yet. The first one is what gets recorded, while each call
  // is still passed on.
  if (status == 0) status = code;
  in_.writeHeader(code);
}

void ProfWriter::beginWrite(base::MonoTime now) {
  // A body written without a status is a 200 in HTTP.
  if (status == 0) status = 200;
  if (!first) {
    first = now;
    // Copied once, at the first write, and then published with release order. contentType, called
    // from another thread, thus sees either nothing or the whole string, which holds only as long
    // as ctText_ is never written again.
    ctText_ = std::string(in_.header().get("Content-Type"));
    ct_.store(&ctText_, std::memory_order_release);
  }
}

void ProfWriter::wrote(int64_t n, base::MonoTime began) {
  bytes += n;
  // Atomic, so that the bytes sent so far can be read while the response is still going out.
  sent.fetch_add(n, std::memory_order_relaxed);
  // The longest single write, not their sum: writes of 5, 40 and 10 ms leave 40.
  blocked = std::max<base::Duration>(blocked, std::chrono::steady_clock::now() - began);
}

base::Result<void> ProfWriter::write(std::string_view data) {
  auto began = std::chrono::steady_clock::now();
  beginWrite(began);
  auto r = in_.write(data);
  // A failed write adds no bytes, though the status and the first-write time set by beginWrite
  // remain.
  if (r) wrote(int64_t(data.size()), began);
  return r;
}

base::Result<void> ProfWriter::sendFile(int fd, int64_t offset, int64_t len) {
  auto began = std::chrono::steady_clock::now();
  beginWrite(began);
  auto r = in_.sendFile(fd, offset, len);
  if (r) wrote(len, began);
  return r;
}

std::string_view ProfWriter::contentType() const {
  const std::string* s = ct_.load(std::memory_order_acquire);
  return s ? std::string_view(*s) : std::string_view();
}

// ---- Names and figures -----------------------------------------------------------------------

std::string routeName(std::string_view method, std::string_view path, std::string_view pattern) {
  std::string m(methodName(method));
  if (path.starts_with("/assets/")) return m + " /assets/…";
  bool routed = path.starts_with("/api/") || path.starts_with("/hls/") || path.starts_with("/s/") ||
                path.starts_with("/dl/");
  if (!routed || pattern.empty()) return m + " app";
  // A pattern names its method unless it serves every method; HEAD keeps the GET pattern.
  if (pattern.starts_with("/")) return m + " " + std::string(pattern);
  // Such a pattern already holds its method, so a HEAD request served by "GET /api/status" is
  // counted under that name.
  return std::string(pattern);
}

bool unrecorded(std::string_view route) {
  // The page's own readings and the clients' reports would otherwise show up in the figures they
  // fetch. The prefix also covers the settings and the days, but not the PUT of the settings or
  // the POST of the reset.
  return route.starts_with("GET /api/admin/profile") || route.starts_with("POST /api/profile/") ||
         route == "GET /api/admin/events";
}

double msOf(base::Duration d) {
  // Cut to whole microseconds first: 1234567 ns gives 1.234.
  return double(std::chrono::duration_cast<std::chrono::microseconds>(d).count()) / 1000.0;
}

double pct(std::vector<base::Duration> durs, double p) {
  if (durs.empty()) return 0;
  std::sort(durs.begin(), durs.end());
  // Of 10 durations, 0.5 picks index 5, the sixth smallest, and 0.95 index 9, the largest. The
  // bound matters for p = 1, which would point one past the end.
  size_t i = std::min(size_t(p * double(durs.size())), durs.size() - 1);
  return msOf(durs[i]);
}

// Replaces the values of pin and secret and keeps the rest in place: "/a?pin=1234&x=1#t" becomes
// "/a?pin=…&x=1#t". Text without a question mark comes back unchanged.
std::string scrubQuery(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t q = text.find('?');
  if (q == std::string_view::npos) return std::string(text);
  out.append(text.substr(0, q + 1));
  size_t i = q + 1;
  while (i <= text.size()) {
    size_t end = text.find_first_of("&#", i);
    if (end == std::string_view::npos) end = text.size();
    std::string_view pair = text.substr(i, end - i);
    size_t eq = pair.find('=');
    std::string_view key = pair.substr(0, eq);
    // A bare "pin" without an equals sign has no value to hide and is copied as it is.
    if (eq != std::string_view::npos && (key == "pin" || key == "secret")) {
      out.append(key);
      out.append("=…");
    } else {
      out.append(pair);
    }
    if (end >= text.size()) break;
    // The fragment ends the query, so the remainder is copied in one piece.
    if (text[end] == '#') {
      out.append(text.substr(end));
      break;
    }
    out.push_back('&');
    i = end + 1;
  }
  return out;
}

namespace {
constexpr base::Fields kProfEntry{
    base::field("at", &ProfEntry::at),
    base::field("route", &ProfEntry::route),
    base::field("path", &ProfEntry::path),
    base::field("status", &ProfEntry::status),
    base::field("ms", &ProfEntry::ms),
    base::field("kb", &ProfEntry::kb),
    base::field("queries", &ProfEntry::queries),
    base::field("db_ms", &ProfEntry::dbMs),
    base::field("remote", &ProfEntry::remote)};
}  // namespace

void to_json(base::Json& j, const ProfEntry& e) { kProfEntry.write(j, e); }

// ---- The switch ------------------------------------------------------------------------------

ProfilingState& profilingOf(App& app) { return *adminOf(app).profiling; }

bool profilingOn(App& app) {
  auto& st = adminOf(app).profiling;
  // Answers false while there is no profiling state, where profilingOf would dereference null.
  return st && st->on.load(std::memory_order_relaxed);
}

std::shared_ptr<db::StatementTiming> profilerTiming() { return std::make_shared<db::StatementTiming>(countStatement); }

// The timing New made with profilerTiming (made mutable there), or none for a Config's own.
std::shared_ptr<db::StatementTiming> ownTiming(const std::shared_ptr<const db::StatementTiming>& t) {
  using Report = void (*)(std::string_view, std::chrono::nanoseconds);
  // target gives null unless the report is a plain function of exactly this type. Comparing it
  // with countStatement then tells the profiler's own timing from one that a Config brought along.
  auto* f = t ? t->report.target<Report>() : nullptr;
  if (!f || *f != &countStatement) return nullptr;
  // Casting const away is allowed because profilerTiming made the object non-const.
  return std::const_pointer_cast<db::StatementTiming>(t);
}

namespace {

ProfilingSettings storedSettings(App& app) {
  ProfilingSettings s;
  base::Json j;
  // No database, no stored value, something other than an object or an unreadable "on" all leave
  // the default of ProfilingSettings.
  if (app.db && db::getSetting(*app.db, "profiling", j) && j.is_object()) {
    bool on = false;
    if (base::readMember(j, "on", on)) s.on = on;
  }
  return s;
}

}  // namespace

void applyProfiling(App& app) {
  // Read back from the database, not passed in, so the switch follows what was really stored.
  bool on = storedSettings(app).on;
  auto& st = profilingOf(app);
  st.on.store(on, std::memory_order_relaxed);
  // Two switches move together: one for the request layer, one for the timing of statements. The
  // second is absent when the Config supplied its own timing.
  if (st.timing) st.timing->on.store(on, std::memory_order_relaxed);
}

// ---- The layer -------------------------------------------------------------------------------

namespace {

// The playback request's entry among the requests in flight, ended on every way out.
struct AskedMark {
  // The members are references into the request being served. profiled declares its mark after the
  // writer, so the mark is destroyed first and the destructor can still read w.
  App& app;
  const http::Request& r;
  const ProfWriter& w;
  base::SysTime start;
  std::chrono::steady_clock::time_point t0;
  bool open = true;
  AskedMark(App& a, const http::Request& req, const ProfWriter& pw, base::SysTime s,
            std::chrono::steady_clock::time_point t)
      : app(a), r(req), w(pw), start(s), t0(t) {
    askStart(app, r, w, start);
  }
  ~AskedMark() {
    // Reached with open still true only when the handler threw. The normal way out ends the entry
    // itself and clears the flag.
    if (open) askEnd(app, r, w, start, std::chrono::steady_clock::now() - t0);
  }
  AskedMark(const AskedMark&) = delete;
  AskedMark& operator=(const AskedMark&) = delete;
};

void storeEntry(ProfStore& s, const ProfEntry& e, base::Duration took, int64_t bytes, base::Duration dbTime) {
  std::lock_guard lk(s.mu);
  auto it = s.routes.find(e.route);
  if (it == s.routes.end()) it = s.routes.emplace(e.route, ProfRoute{}).first;
  ProfRoute& pr = it->second;
  // The count and totals cover the whole time since the last clearing, while durs keeps only the
  // newest kRouteDurations. On a busy route the percentiles therefore describe recent requests and
  // the averages all of them.
  pr.n++;
  pr.total += took;
  pr.bytes += bytes;
  pr.queries += e.queries;
  pr.db += dbTime;
  pr.max = std::max(pr.max, took);
  pr.durs.push_back(took);
  while (pr.durs.size() > kRouteDurations) pr.durs.pop_front();
  s.recent.push_back(e);
  while (s.recent.size() > kRecentEntries) s.recent.pop_front();
}

void profiled(App& app, const http::Handler& next, http::ResponseWriter& w, http::Request& r) {
  auto& st = profilingOf(app);
  ProfReq counters;
  // The steady clock measures the duration, so a change of the system time cannot distort it. The
  // wall clock below only dates the request.
  auto t0 = std::chrono::steady_clock::now();
  ProfWriter pw(w, t0);
  base::SysTime start = app.clock->now();
  bool playback = playbackPath(r.path);
  std::optional<AskedMark> asked;
  if (playback) asked.emplace(app, r, pw, start, t0);
  {
    ServingMark mark(&counters);
    // Runs inside the mark's scope, so every statement the handler makes on this thread is added
    // to counters.
    next(pw, r);
  }
  base::Duration took = std::chrono::steady_clock::now() - t0;
  if (playback) {
    recordServed(app, r, pw, start, took);
    // Cleared before the call, so the destructor does not end the same entry a second time.
    asked->open = false;
    askEnd(app, r, pw, start, took);
  }
  // Built only after the handler, because the matched pattern is filled in by the routing beneath
  // this layer.
  std::string route = routeName(r.method, r.path, r.pattern);
  // Playback has already been recorded by now. This skips just the route figures and the list of
  // recent requests.
  if (unrecorded(route)) return;
  base::Duration dbTime{counters.dbNs.load(std::memory_order_relaxed)};
  ProfEntry e;
  e.at = base::unixSeconds(start);
  e.route = std::move(route);
  // A play token in the path is a credential: the record shows its first characters only.
  e.path = http::addressShown(r.path);
  e.status = pw.status;
  e.ms = msOf(took);
  e.kb = double(pw.bytes) / 1024.0;
  e.queries = int(counters.queries.load(std::memory_order_relaxed));
  e.dbMs = msOf(dbTime);
  e.remote = !http::isLocal(http::clientIP(r, app.origin->proxies), *app.origin->own);
  // The days and the store have a lock each, taken one after the other and never nested.
  profDayAdd(app, e.route, e.queries, e.ms, e.kb, e.dbMs);
  storeEntry(st.store, e, took, pw.bytes, dbTime);
}

}  // namespace

http::Handler profileHTTP(App& app, http::Handler next) {
  App* a = &app;
  // The handler shares ownership of the state, so it stays valid for as long as the handler does.
  std::shared_ptr<ProfilingState> st = adminOf(app).profiling;
  return [a, st, next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
    // Looked at once, when the request begins. One that started with the profiler on is recorded
    // in full even if it is switched off meanwhile.
    if (!st->on.load(std::memory_order_relaxed)) return next(w, r);
    profiled(*a, next, w, r);
  };
}

// ---- The store's answers -----------------------------------------------------------------------

namespace {

base::Json routeJSON(const std::string& name, const ProfRoute& pr) {
  // At least 1, so the averages never divide by zero.
  double n = double(std::max<int64_t>(pr.n, 1));
  std::vector<base::Duration> durs(pr.durs.begin(), pr.durs.end());
  return base::Json{{"route", name},
                    {"n", pr.n},
                    {"total_ms", msOf(pr.total)},
                    {"p50", pct(durs, 0.5)},
                    {"p95", pct(durs, 0.95)},
                    {"max", msOf(pr.max)},
                    {"kb", double(pr.bytes) / 1024.0 / n},
                    {"queries", double(pr.queries) / n},
                    {"db_ms", msOf(pr.db) / n}};
}

base::Json profileAnswer(App& app) {
  auto& s = profilingOf(app).store;
  bool on = profilingOn(app);
  std::lock_guard lk(s.mu);
  std::vector<std::pair<base::Duration, base::Json>> rows;
  // The total is kept beside the JSON as a duration, so the sort compares exact values and not
  // members of a JSON object.
  for (auto& [name, pr] : s.routes) rows.emplace_back(pr.total, routeJSON(name, pr));
  std::stable_sort(rows.begin(), rows.end(), [](auto& a, auto& b) { return a.first > b.first; });
  base::Json routes = base::Json::array();
  for (auto& [t, j] : rows) routes.push_back(std::move(j));
  // Empty lists are answered as null, not as empty arrays; routes is an array in either case.
  base::Json recent = nullptr, clients = nullptr;
  if (!s.recent.empty()) {
    recent = base::Json::array();
    for (auto& e : s.recent) recent.push_back(e);
  }
  if (!s.clients.empty()) {
    clients = base::Json::array();
    for (auto& [c, n] : s.clients) clients.push_back(c);
  }
  return base::Json{{"on", on}, {"since", base::unixSeconds(s.since)}, {"routes", std::move(routes)},
                    {"recent", std::move(recent)}, {"clients", std::move(clients)}};
}

// Restarts the figures from now. Switching the profiler on passes clients = false and keeps the
// clients' reports; the reset route passes true and drops them too.
void clearStore(ProfStore& s, base::SysTime now, bool clients) {
  std::lock_guard lk(s.mu);
  s.since = now;
  s.routes.clear();
  s.recent.clear();
  if (clients) {
    s.clients.clear();
    // Must return to zero with the list, since storeClient's size limit relies on it being the sum
    // of the sizes kept.
    s.clientBytes = 0;
  }
}

// Every text of the report with the values of pin and secret scrubbed.
void scrubReport(base::Json& j) {
  if (j.is_string()) {
    const std::string& s = j.get_ref<const std::string&>();
    // scrubQuery returns a new string before j is assigned, so s, which refers into j, is no
    // longer read when it is replaced.
    if (s.find('?') != std::string::npos) j = scrubQuery(s);
  } else if (j.is_structured()) {
    // Goes down through arrays and the values of objects. The names of members are left as they
    // are.
    for (auto& v : j) scrubReport(v);
  }
}

void storeClient(ProfStore& s, base::Json report) {
  // Measured before the lock is taken, and kept beside the report so that removing it later
  // subtracts exactly what was added.
  size_t size = base::dumpJSON(report).size();
  std::string id;
  if (auto* v = base::findMember(report, "id"); v && v->is_string()) id = v->get<std::string>();
  std::lock_guard lk(s.mu);
  if (!id.empty()) {
    auto same = std::find_if(s.clients.begin(), s.clients.end(), [&](auto& c) {
      auto* v = base::findMember(c.first, "id");
      return v && v->is_string() && v->template get_ref<const std::string&>() == id;
    });
    // A report with a known id replaces the earlier one and moves to the end, so a page that
    // reports repeatedly takes one place and counts as the newest.
    if (same != s.clients.end()) {
      s.clientBytes -= same->second;
      s.clients.erase(same);
    }
  }
  s.clients.emplace_back(std::move(report), size);
  s.clientBytes += size;
  // The oldest go first. The size limit never removes the last report, so a single one larger than
  // the limit is still kept.
  while (s.clients.size() > kClientReports || (s.clientBytes > kClientReportBytes && s.clients.size() > 1)) {
    s.clientBytes -= s.clients.front().second;
    s.clients.pop_front();
  }
}

// The body's first JSON value from at most its first 256 KiB; none when it does not decode.
std::optional<base::Json> reportOf(http::Request& r) {
  std::string body;
  char buf[65536];
  while (body.size() < kClientReportMax) {
    // Each read asks for no more than what is left of the limit, so the body cannot grow past it.
    auto n = r.read(buf, std::min(sizeof buf, kClientReportMax - body.size()));
    if (!n) return std::nullopt;
    if (*n == 0) break;
    body.append(buf, *n);
  }
  try {
    // Extraction from a stream stops after the first value, so text behind it is ignored. A body
    // cut at the limit in the middle of its value throws and gives none.
    std::ispanstream in(std::span<const char>(body.data(), body.size()));
    base::Json j;
    in >> j;
    if (!j.is_object()) return std::nullopt;
    return j;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

base::Result<base::Json> clientReport(App& app, http::Request& r) {
  if (!profilingOn(app)) return base::fail(http::errStatus(409, "profiling is off"));
  auto report = reportOf(r);
  if (!report) return base::fail(http::errStatus(400, "invalid report"));
  auto u = currentUser(r);
  // Runs before the report is stored or any member is added. The four members set next overwrite
  // whatever the client sent under the same names.
  scrubReport(*report);
  (*report)["at"] = base::unixSeconds(app.clock->now());
  (*report)["user"] = u ? u->name : std::string();
  (*report)["remote"] = !http::isLocal(http::clientIP(r, app.origin->proxies), *app.origin->own);
  (*report)["agent"] = std::string(r.header("User-Agent"));
  // Looked up after the last member is added, so no insertion can move what these pointers refer
  // to.
  auto* kind = base::findMember(*report, "kind");
  auto* end = base::findMember(*report, "end");
  // Only page loads and navigations with a positive time count in the per-day figures. Other
  // reports are just kept.
  if (kind && kind->is_string() && (*kind == "load" || *kind == "nav") && end && end->is_number() &&
      end->get<double>() > 0) {
    auto* path = base::findMember(*report, "path");
    // A missing path becomes empty text, which pageRoute names "load /" or "nav /".
    std::string p = path && path->is_string() ? path->get<std::string>() : std::string();
    profPageAdd(app, kind->get<std::string>(), p, end->get<double>());
  }
  // The move comes last, because kind and end point into the report.
  storeClient(profilingOf(app).store, std::move(*report));
  return base::Json{{"ok", true}};
}

base::Result<base::Json> putSettings(App& app, http::Request& r) {
  auto body = http::readJSON(r);
  if (!body) return base::fail(body.error());
  ProfilingSettings s;
  auto on = http::memberOf<bool>(*body, "on", "true or false");
  if (!on) return base::fail(on.error());
  // A body without "on" switches the profiler off.
  s.on = on->value_or(false);
  if (auto w = db::setSetting(*app.db, "profiling", base::Json{{"on", s.on}}); !w) return base::fail(w.error());
  // Must come before applyProfiling, while profilingOn still gives the old state: only a change
  // from off to on starts the figures afresh, and repeating "on" keeps them.
  if (s.on && !profilingOn(app)) clearStore(profilingOf(app).store, app.clock->now(), false);
  applyProfiling(app);
  return base::Json{{"on", storedSettings(app).on}};
}

}  // namespace

void apiProfiling(App& app, http::Mux& mux) {
  using Out = base::Result<base::Json>;
  // The handlers keep this plain pointer, so the App must outlive the mux.
  App* a = &app;
  adminRoute(mux, "GET /api/admin/profile/settings",
             [a](http::Request&) -> Out { return base::Json{{"on", storedSettings(*a).on}}; });
  adminRoute(mux, "PUT /api/admin/profile/settings", [a](http::Request& r) -> Out { return putSettings(*a, r); });
  adminRoute(mux, "GET /api/admin/profile", [a](http::Request&) -> Out { return profileAnswer(*a); });
  adminRoute(mux, "POST /api/admin/profile/reset", [a](http::Request&) -> Out {
    clearStore(profilingOf(*a).store, a->clock->now(), true);
    return base::Json{{"ok", true}};
  });
  // Open to every signed-in user, not just administrators, since the reports come from the clients
  // themselves.
  mux.route("POST /api/profile/client",
            requireUser(http::handler([a](http::Request& r) -> Out { return clientReport(*a, r); })));
}

// ---- Install, start and close -------------------------------------------------------------------

void startProfiling(App& app) {
  // Bounds what a sudden stop can lose to about the last minute of counts.
  every(app, std::chrono::seconds(60), "profiling days", [&app] { flushProfDays(app); });
}

void flushProfiling(App& app) {
  // The final write of what is still in memory. It belongs before closeProfiling, which closes the
  // database it goes to.
  if (adminOf(app).profiling) flushProfDays(app);
}

}  // namespace brindel::server
