#include "server/accounts/screentime.h"

#include <date/tz.h>
#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <ctime>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "base/jsonfields.h"
#include "db/db.h"
#include "http/api.h"
#include "http/body.h"
#include "server/accounts/userprofiles.h"
#include "server/accounts/users.h"
#include "server/accounts/seams.h"
#include "server/accounts/detail/screentime.h"
#include "server/core/app.h"
#include "server/web/http.h"

namespace brindel::server {

namespace {

constexpr auto kFreshFor = std::chrono::seconds(30);  // a meter reads its user again after this
constexpr auto kGapCounted = std::chrono::seconds(10);  // longer gaps between requests count nothing
constexpr double kNoLimit = 1e9;                        // `left` of a meter without a limit
constexpr double kFinishMost = 1800;                    // the longest title that may finish, seconds

}  // namespace

// The meter of one user's media requests (made on its first request, kept for the life of
// the App). `reading` is held by the one request that refreshes it; `mu` guards the rest.
struct ServedMeter {
  std::mutex reading;
  std::mutex mu;
  bool limited = false;
  bool known = false;  // a refresh has read the user once
  const date::time_zone* zone = nullptr;  // the user's zone at the last refresh (nullptr: local)
  base::SysTime checked{};                // the last refresh; the zero instant: stale
  std::string day;                        // the meter's day in that zone
  base::SysTime dayStart{}, dayEnd{};
  double secs = 0;                        // metered on that day
  std::unordered_map<int64_t, base::SysTime> last;  // play session → its last request
  double left = kNoLimit;                 // the day's `left` at the last refresh
  double atSecs = 0;                      // secs at the last refresh
  // While a meter without a limit is fresh: from its refresh (or the day's start, if later)
  // to the end of that freshness (the day's end or kFreshFor after it, whichever comes first), in nanoseconds
  // since the epoch; written under mu, `freeUntil` first to 0. 0: no such window. A request
  // in the window needs neither lock of the meter: the refresh would return at once and the
  // guard would let it pass.
  std::atomic<int64_t> freeFrom{0}, freeUntil{0};
};

namespace {

ScreenState& state(App& app) { return *app.screen; }

std::optional<int64_t> finishingOf(ScreenState& st, int64_t user) {
  std::shared_lock lk(st.finishMu);
  auto it = st.finishing.find(user);
  if (it == st.finishing.end()) return std::nullopt;
  return it->second;
}
void dropFinishing(ScreenState& st, int64_t user) {
  if (st.finishingCount.load() == 0) return;
  {
    std::shared_lock lk(st.finishMu);
    if (!st.finishing.contains(user)) return;
  }
  std::unique_lock lk(st.finishMu);
  st.finishing.erase(user);
  st.finishingCount.store(st.finishing.size());
}

// Meters stay as long as the App, so a request holds its meter without a count of its own.
ServedMeter* meterOf(ScreenState& st, int64_t user, bool make) {
  {
    std::shared_lock lk(st.metersMu);
    if (auto it = st.meters.find(user); it != st.meters.end()) return it->second.get();
  }
  if (!make) return nullptr;
  std::unique_lock lk(st.metersMu);
  // Two requests racing keep the meter stored first.
  auto [it, fresh] = st.meters.try_emplace(user, nullptr);
  if (fresh) it->second = std::make_shared<ServedMeter>();
  return it->second.get();
}

int64_t nanosOf(base::SysTime t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// Under the meter's lock, after any change of what the window follows from.
void setFreeWindow(ServedMeter& m) {
  m.freeUntil.store(0);
  if (m.limited || m.checked == base::SysTime{}) return;
  m.freeFrom.store(std::max(nanosOf(m.checked), nanosOf(m.dayStart)));
  m.freeUntil.store(std::min(nanosOf(m.dayEnd), nanosOf(m.checked + kFreshFor) + 1));
}

bool inFreeWindow(const ServedMeter& m, base::SysTime now) {
  const int64_t until = m.freeUntil.load();
  if (until == 0) return false;
  const int64_t t = nanosOf(now);
  return t < until && t >= m.freeFrom.load();
}

std::string ymd(const date::year_month_day& d) {
  return fmt::format("{:04}-{:02}-{:02}", int(d.year()), unsigned(d.month()), unsigned(d.day()));
}

// The seconds stored for the user and day in one of the per-day tables; a failed read counts 0.
double storedSeconds(App& app, const char* table, int64_t user, std::string_view day) {
  double s = 0;
  if (!app.db->queryRow(fmt::format("SELECT seconds FROM {} WHERE user_id = ? AND day = ?", table), user, day).scan(s))
    return 0;
  return s;
}

double mediaDuration(App& app, int64_t media) {
  double d = 0;
  if (!app.db->queryRow("SELECT duration FROM media WHERE id = ?", media).scan(d)) return 0;
  return d;
}

bool meterFresh(const ServedMeter& m, base::SysTime now) {
  return m.checked != base::SysTime{} && now >= m.dayStart && now < m.dayEnd && now - m.checked <= kFreshFor;
}

// Reads the user again when the meter is stale, of another day or 30 s old. A meter of the
// same day is refreshed by one request only (the others go on with its values); a meter of a
// new day, a stale or a new one makes the others wait for it.
void refresh(App& app, ServedMeter& m, int64_t userID, base::SysTime now) {
  bool sameDay;
  {
    std::lock_guard lk(m.mu);
    if (meterFresh(m, now)) return;
    sameDay = m.checked != base::SysTime{} && now >= m.dayStart && now < m.dayEnd;
  }
  std::unique_lock rd(m.reading, std::defer_lock);
  if (sameDay) {
    if (!rd.try_lock()) return;
  } else {
    rd.lock();
    std::lock_guard lk(m.mu);
    if (meterFresh(m, now)) return;
  }
  auto u = getUser(app, userID);
  if (!u) {
    // The user could not be read: the last known limit stands until the next refresh (a
    // meter that never read its user stays stale, so the next request tries again).
    std::lock_guard lk(m.mu);
    if (m.known) m.checked = now;
    setFreeWindow(m);
    return;
  }
  const bool limited = screenLimited(*u);
  std::optional<ScreenDay> today;
  if (limited) today = screenDay(app, &*u, now);  // reads servedOn: mu is not held here
  const date::time_zone* z = userLoc(app, &*u);
  const CalendarDay cd = calendarDay(now, z);
  std::lock_guard lk(m.mu);
  if (cd.day != m.day) {
    if (!m.day.empty()) dropFinishing(state(app), userID);
    m.day = cd.day;
    m.secs = 0;
    m.last.clear();
  }
  m.dayStart = cd.start;
  m.dayEnd = cd.end;
  m.zone = z;
  m.known = true;
  m.checked = now;
  m.limited = limited;
  m.atSecs = m.secs;
  m.left = today ? today->left : kNoLimit;
  setFreeWindow(m);
}

// Meters the request and decides, under the meter's lock.
bool guardRefuses(ScreenState& st, ServedMeter& m, int64_t user, int64_t media, int64_t session,
                  std::string_view kind, base::SysTime now) {
  std::unique_lock lk(m.mu);
  if (!m.limited) return false;
  if (kind == "d") return true;
  if (auto it = m.last.find(session); it != m.last.end()) {
    const auto gap = now - it->second;
    if (gap >= base::Duration::zero() && gap <= kGapCounted) m.secs += std::chrono::duration<double>(gap).count();
  }
  m.last[session] = now;
  if (m.left - (m.secs - m.atSecs) > 0) return false;
  lk.unlock();
  const auto entry = finishingOf(st, user);
  return !(entry && *entry != 0 && *entry == media);
}

constexpr base::Fields kScreenDay{
    base::field("limit", &ScreenDay::limit),
    base::field("used", &ScreenDay::used),
    base::field("left", &ScreenDay::left),
    base::field("extra", &ScreenDay::extra),
    base::field("day", &ScreenDay::day)};
}  // namespace

void to_json(base::Json& j, const ScreenDay& d) { kScreenDay.write(j, d); }

base::Result<void> ScreenTime::validate() const {
  for (const auto& d : days)
    if (d && (*d < 0 || *d > 1440)) return base::fail(http::errStatus(400, "a day's limit is between 0 and 24 hours"));
  if (!tz.empty() && !knownZone(tz)) return base::fail(http::errStatus(400, "unknown time zone"));
  return {};
}

bool screenLimited(const User& u) { return u.profile && u.screen && u.screen->anyDay(); }

const date::time_zone* zone(App& app, std::string_view name) {
  ScreenState& st = state(app);
  const std::string key(name);
  {
    std::shared_lock lk(st.zonesMu);
    if (auto it = st.zones.find(key); it != st.zones.end()) return it->second;
  }
  if (!knownZone(name)) return nullptr;  // not cached: the zone files may come later
  const date::time_zone* z = nullptr;
  try {
    z = date::locate_zone(key);
  } catch (const std::exception&) {
    return nullptr;
  }
  std::unique_lock lk(st.zonesMu);
  st.zones.emplace(key, z);
  return z;
}

const date::time_zone* userLoc(App& app, const User* u) {
  if (!u || !u->screen || u->screen->tz.empty()) return nullptr;
  return zone(app, u->screen->tz);
}

std::string userZoneName(App& app, const User* u) { return userLoc(app, u) ? u->screen->tz : std::string(); }

CalendarDay calendarDay(base::SysTime t, const date::time_zone* z) {
  using namespace std::chrono;
  const auto secs = floor<seconds>(t);
  CalendarDay out;
  if (z) {
    const auto local = z->to_local(secs);
    const auto midnight = date::floor<date::days>(local);
    const date::year_month_day d{midnight};
    out.day = ymd(d);
    out.weekday = int((date::weekday{midnight}.c_encoding() + 6) % 7);
    // A midnight that does not exist (a change of offset at 00:00) begins the day at the
    // first instant after the gap.
    out.start = z->to_sys(date::local_seconds(midnight), date::choose::earliest);
    out.end = z->to_sys(date::local_seconds(midnight + date::days(1)), date::choose::earliest);
    if (out.start > t) out.start = t;
    if (out.end <= t) out.end = t + seconds(1);
    return out;
  }
  const std::time_t tt = std::time_t(secs.time_since_epoch().count());
  std::tm tm{};
  ::localtime_r(&tt, &tm);
  out.day = fmt::format("{:04}-{:02}-{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
  out.weekday = (tm.tm_wday + 6) % 7;
  std::tm start = tm;
  start.tm_hour = start.tm_min = start.tm_sec = 0;
  start.tm_isdst = -1;
  std::tm next = start;
  next.tm_mday += 1;
  out.start = system_clock::from_time_t(std::mktime(&start));
  out.end = system_clock::from_time_t(std::mktime(&next));
  if (out.start > t) out.start = t;
  if (out.end <= t) out.end = t + seconds(1);
  return out;
}

std::string dayOf(App& app, const User& u, base::SysTime t) { return calendarDay(t, userLoc(app, &u)).day; }

std::optional<ScreenDay> screenDay(App& app, const User* u, base::SysTime t) {
  if (!u || !screenLimited(*u)) return std::nullopt;
  const CalendarDay cd = calendarDay(t, userLoc(app, u));
  const std::optional<int> minutes = u->screen->days[size_t(cd.weekday)];
  if (!minutes) return std::nullopt;
  ScreenDay d;
  d.day = cd.day;
  d.extra = storedSeconds(app, "screen_extra", u->id, cd.day);
  d.limit = *minutes * 60.0 + d.extra;
  d.used = watchedOn(app, u->id, cd.day);
  d.left = std::max(d.limit - d.used, 0.0);
  return d;
}

bool knownZone(std::string_view name) {
  static const RE2 shape(R"(^[A-Za-z][A-Za-z0-9_+-]*(/[A-Za-z0-9_+-]+){0,2}$)");
  if (name.empty() || name.size() > 64 || name == "Local") return false;
  if (!RE2::FullMatch(name, shape)) return false;
  try {
    // The date library loads the database once and keeps every zone it has found.
    return date::locate_zone(name) != nullptr;
  } catch (const std::exception&) {
    return false;
  }
}

namespace {

// The viewer's watch time on the day not stored yet (held by the catalog's progress buffers).
double unwritten(App& app, int64_t user, std::string_view day) {
  AccountSeams* s = accountSeams(app);
  return s && s->unwrittenWatch ? s->unwrittenWatch(app, user, day) : 0;
}

}  // namespace

double watchedOn(App& app, int64_t user, std::string_view day) {
  const double watched = storedSeconds(app, "watch_days", user, day) + unwritten(app, user, day);
  return std::max(watched, servedOn(app, user, day));
}

void screenSeen(App& app, const User& u, std::string_view tz) {
  if (!u.profile || tz.empty() || tz == u.tzSeen || !zone(app, tz)) return;
  ScreenState& st = state(app);
  {
    std::lock_guard lk(st.seenMu);
    if (auto it = st.tzSeen.find(u.id); it != st.tzSeen.end() && it->second == tz) return;
  }
  if (!app.db->exec("UPDATE users SET tz_seen = ? WHERE id = ?", tz, u.id)) return;  // tried again next report
  std::lock_guard lk(st.seenMu);
  st.tzSeen[u.id] = std::string(tz);
}

base::Result<void> screenStart(App& app, const User& u, int64_t media) {
  ScreenState& st = state(app);
  const auto today = screenDay(app, &u, app.clock->now());
  if (!today || today->left > 0) {
    dropFinishing(st, u.id);
    return {};
  }
  {
    std::unique_lock lk(st.finishMu);
    auto [it, fresh] = st.finishing.try_emplace(u.id, 0);
    st.finishingCount.store(st.finishing.size());
    if (!fresh && media != 0 && it->second == media) return {};
  }
  return base::fail(http::errStatus(423, "time is up for today"));
}

base::Json screenReport(App& app, const User& u, int64_t media, bool playback, bool end) {
  if (!u.profile) return nullptr;
  ScreenState& st = state(app);
  const auto today = screenDay(app, &u, app.clock->now());
  if (!today) {
    dropFinishing(st, u.id);
    return nullptr;
  }
  if (today->left > 0) {
    dropFinishing(st, u.id);
    return base::Json{{"screen_left", today->left}};
  }
  // The title's length is read before the decision's lock is taken.
  const bool mayAsk = playback && u.screen && u.screen->finish && media != 0;
  const double duration = mayAsk ? mediaDuration(app, media) : 0;
  bool may;
  {
    std::unique_lock lk(st.finishMu);
    auto it = st.finishing.find(u.id);
    if (it != st.finishing.end())
      may = media != 0 && it->second == media;
    else
      may = mayAsk && duration > 0 && duration <= kFinishMost;
    st.finishing[u.id] = may && !end ? media : 0;
    st.finishingCount.store(st.finishing.size());
  }
  return base::Json{{"screen_left", 0}, {"finishing", may && !end}};
}

bool screenBlocked(App& app, int64_t user, int64_t media, int64_t session, std::string_view kind) {
  ScreenState& st = state(app);
  ServedMeter* const m = meterOf(st, user, true);
  const base::SysTime now = app.clock->now();
  // Most households limit no one: a fresh meter without a limit and no decision standing
  // answer without a lock of the meter's, which every request of the user would take.
  if (inFreeWindow(*m, now) && st.finishingCount.load() == 0) return false;
  refresh(app, *m, user, now);
  if (auto entry = finishingOf(st, user); entry && *entry != media) return true;
  return guardRefuses(st, *m, user, media, session, kind, now);
}

void screenInvalidate(App& app, int64_t user) {
  ScreenState& st = state(app);
  dropFinishing(st, user);
  if (auto* m = meterOf(st, user, false)) {
    std::lock_guard lk(m->mu);
    m->checked = base::SysTime{};
    setFreeWindow(*m);
  }
}

double servedOn(App& app, int64_t user, std::string_view day) {
  auto m = meterOf(state(app), user, false);
  if (!m) return 0;
  std::lock_guard lk(m->mu);
  return m->day == day ? m->secs : 0;
}

namespace {

base::Result<base::Json> giveExtra(App& app, http::Request& r) {
  auto body = http::readJSON(r);
  if (!body) return base::fail(body.error());
  int64_t minutes = 0;
  std::string pin;
  if (auto m = http::memberInto(*body, "minutes", "a whole number", minutes); !m) return base::fail(m.error());
  if (auto p = http::memberInto(*body, "pin", "a text", pin); !p) return base::fail(p.error());
  if (minutes < 1 || minutes > 240) return base::fail(http::errStatus(400, "between 1 minute and 4 hours"));
  auto target = ownProfile(app, r, http::pathID(r, "id"));
  if (!target) return base::fail(target.error());
  if (!screenLimited(*target)) return base::fail(http::errStatus(400, "this profile has no time limit"));
  if (auto c = checkPINAs(app, "extra:" + std::to_string(target->account), target->account, pin); !c)
    return base::fail(c.error());
  const base::SysTime now = app.clock->now();
  const std::string day = dayOf(app, *target, now);
  if (auto w = app.db->exec("INSERT INTO screen_extra(user_id, day, seconds) VALUES (?, ?, ?) "
                            "ON CONFLICT(user_id, day) DO UPDATE SET seconds = seconds + excluded.seconds",
                            target->id, day, double(minutes) * 60);
      !w)
    return base::fail(w.error());
  screenInvalidate(app, target->id);
  const auto today = screenDay(app, &*target, now);
  return base::Json{{"day", today ? base::Json(*today) : base::Json()}};
}

}  // namespace

void apiScreenTime(App& app, http::Mux& mux) {
  App* a = &app;
  mux.route("GET /api/me/screen", requireUser(http::handler([a](http::Request& r) -> base::Result<base::Json> {
              const auto today = screenDay(*a, currentUser(r).get(), a->clock->now());
              return base::Json{{"day", today ? base::Json(*today) : base::Json()}};
            })));
  mux.route("POST /api/profiles/{id}/extra",
            requireUser(http::handler([a](http::Request& r) { return giveExtra(*a, r); })));
}

}  // namespace brindel::server
