/*
 * Buffers playback reports in memory, counts watch time between neighbouring ones and writes both
 * to the database in batches. A report enters through recordWatch or notePosition and waits in
 * pending; a flush moves it to a numbered entry in writing, stores it and removes that entry, or
 * puts back what it must keep. Readers merge pending, writing and the stored rows, so a position
 * stays visible during a write. A flush takes the flushing lock first and the state lock st.mu
 * second, and holds st.mu only while it moves entries, not during database work.
 */
#include "server/catalog/progress.h"

#include <date/tz.h>
#include <fmt/format.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <ctime>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "console/console.h"
#include "db/read.h"
#include "db/tx.h"
#include "server/catalog/detail/progress.h"
#include "server/core/app.h"
#include "server/playback/records.h"

namespace brindel::server {

using namespace progress_detail;

namespace {

constexpr size_t kLastBound = 2000;     // last reports kept before old ones are pruned
constexpr double kWatchGap = 120;       // seconds between reports that still count as watching
// Not below kWatchGap: an entry this old could add no watch time any more, so pruning it loses
// nothing.
constexpr auto kLastAge = std::chrono::seconds(120);

// Dereferences without a check, so installProgress must have run for this App.
ProgressState& state(App& app) { return *app.progress; }

// The day of now in the zone, from the memo when asked in the same quarter hour. Under the lock.
const std::string& dayOf(ProgressState& st, std::string_view tz, base::SysTime now) {
  const int64_t s = base::unixSeconds(now);
  // Rounds down for times before 1970 too: -1 gives -1 and -901 gives -2. Plain division would put
  // -1 and 1 in the same quarter. Zone offsets in use today are multiples of 15 minutes, so local
  // midnight falls on a quarter's edge and the day holds within one.
  const int64_t quarter = s >= 0 ? s / 900 : (s - 899) / 900;
  auto it = st.days.find(tz);
  if (it == st.days.end()) it = st.days.emplace(std::string(tz), ProgressState::DayMemo{}).first;
  if (it->second.quarter != quarter) {
    it->second.day = localDay(now, tz);
    it->second.quarter = quarter;
  }
  return it->second.day;
}

// After a change of pending or writing. Under the lock.
void recount(ProgressState& st) { st.unwritten.store(st.pending.size() + st.writing.size()); }

// Puts back what a flush could not write: a position unless the pair has a report as new or
// newer pending, watch time added to what is pending. Under the lock.
void putBack(ProgressState& st, const std::vector<std::pair<ProgressKey, ProgressVal>>& pos,
             const std::vector<std::pair<WatchKey, double>>& watch) {
  for (const auto& [k, v] : pos) {
    auto [it, fresh] = st.pending.try_emplace(k, v);
    if (!fresh && it->second.at < v.at) it->second = v;
  }
  // Added rather than assigned, because reports may have started a new sum for the same key during
  // the write.
  for (const auto& [k, s] : watch) st.watch[k] += s;
}

}  // namespace

// An unknown name makes locate_zone throw; the catch falls through to localtime_r, the same path
// an empty name takes.
std::string localDay(base::SysTime t, std::string_view tz) {
  const auto secs = std::chrono::floor<std::chrono::seconds>(t);
  if (!tz.empty()) {
    try {
      const date::time_zone* z = date::locate_zone(std::string(tz));
      // Shifted to local time before it is cut to days; the other order would give the UTC date.
      const date::year_month_day ymd{date::floor<date::days>(z->to_local(secs))};
      return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                         static_cast<unsigned>(ymd.day()));
    } catch (...) {
      // An unknown zone counts in the server's.
    }
  }
  const std::time_t tt = static_cast<std::time_t>(secs.time_since_epoch().count());
  std::tm tm{};
  ::localtime_r(&tt, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

bool recordWatch(App& app, int64_t user, int64_t episode, int64_t media, std::string_view tz, double position,
                 double duration) {
  // The finite test is needed besides the sign test: NaN < 0 is false, so NaN would pass the
  // latter and spoil every sum it is added to.
  if (!std::isfinite(position) || !std::isfinite(duration) || position < 0 || duration < 0) return false;
  ProgressState& st = state(app);
  const base::SysTime now = app.clock->now();
  const ProgressKey k{user, episode};
  const ProgressVal v{position, duration, now, media};
  size_t waiting = 0;
  {
    std::lock_guard lk(st.mu);
    // A pair's first report only sets the baseline; time is counted from the second one on.
    auto [it, fresh] = st.last.try_emplace(k, v);
    if (!fresh) {
      const double gap = std::chrono::duration<double>(now - it->second.at).count();
      const double advance = position - it->second.position;
      // Counts the advance, capped at 1.1 times the clock time between the reports. With reports
      // 10 s apart, 100 to 110 adds 10 s, while a jump from 100 to 700 adds 11 s, not 600. A pause
      // or a step back adds nothing.
      if (gap > 0 && gap < kWatchGap && advance > 0)
        st.watch[WatchKey{user, media, dayOf(st, tz, now)}] += std::min(advance, 1.1 * gap);
      // Replaced even when no time was counted, so after a seek the next advance is measured from
      // the new place.
      it->second = v;
    }
    if (st.last.size() > st.pruneAbove) {
      std::erase_if(st.last, [&](const auto& e) { return now - e.second.at > kLastAge; });
      // The bound grows with what survived, so a large live set isn't scanned at each report: 3000
      // left means the next pruning comes above 6000, 500 left means above 2000.
      st.pruneAbove = std::max(kLastBound, 2 * st.last.size());
    }
    st.pending.insert_or_assign(k, v);
    recount(st);
    waiting = st.pending.size() > st.flushAbove ? st.pending.size() : 0;
  }
  // Called after the lock's scope has ended, since flushProgress takes st.mu itself and then
  // writes to the database.
  if (waiting > 0) flushProgress(app);
  return true;
}

// Compares with pending only; offlineReport first checks the stored and in-flight positions
// through progressesOf. st.last stays untouched, so the next live report is still measured against
// the previous live one.
bool notePosition(App& app, int64_t user, int64_t episode, const ProgressVal& v) {
  if (!std::isfinite(v.position) || !std::isfinite(v.duration) || v.position < 0 || v.duration < 0) return false;
  ProgressState& st = state(app);
  std::lock_guard lk(st.mu);
  auto [it, fresh] = st.pending.try_emplace(ProgressKey{user, episode}, v);
  recount(st);
  if (fresh) return true;
  if (it->second.at >= v.at) return false;
  it->second = v;
  return true;
}

std::map<int64_t, ProgressVal> progressesOf(App& app, int64_t user, const std::vector<int64_t>& episodes) {
  std::map<int64_t, ProgressVal> out;
  if (episodes.empty()) return out;
  // Memory first: a flush that takes a position after this look writes it before the read below.
  std::map<int64_t, ProgressVal> held;
  {
    ProgressState& st = state(app);
    std::lock_guard lk(st.mu);
    for (int64_t e : episodes) {
      const ProgressKey k{user, e};
      const ProgressVal* best = nullptr;
      if (auto it = st.pending.find(k); it != st.pending.end()) best = &it->second;
      for (const auto& [n, f] : st.writing)
        if (auto it = f->pos.find(k); it != f->pos.end() && (!best || best->at < it->second.at)) best = &it->second;
      // Copied while the lock is held: best points into maps that a flush or report may change
      // afterwards.
      if (best) held[e] = *best;
    }
  }
  for (db::Rows& r : db::rowsOf(*app.db,
                                "SELECT episode_id, COALESCE(media_id, 0), position, duration, updated_at FROM progress "
                                "WHERE user_id = ? AND episode_id IN (SELECT value FROM json_each(?))",
                                user, db::jsonString(episodes))) {
    int64_t e = 0, at = 0;
    ProgressVal v;
    if (!r.scan(e, v.media, v.position, v.duration, at)) continue;
    v.at = base::fromUnixSeconds(at);
    out[e] = v;
  }
  for (auto& [e, v] : held) {
    auto [it, fresh] = out.try_emplace(e, v);
    // Stored times are whole seconds, so both sides are compared that way and a tie goes to
    // memory. The row wins only when a later second was written after the look into memory.
    if (!fresh && base::unixSeconds(it->second.at) <= base::unixSeconds(v.at)) it->second = v;
  }
  return out;
}

// The upsert overwrites without comparing times, so callers must write a pair's older position
// before its newer one; the flushing lock keeps that order.
base::Result<void> writeProgress(db::Dbtx& tx, int64_t user, int64_t episode, base::SysTime at, int64_t media,
                                 double position, double duration) {
  const int64_t when = base::unixSeconds(at);
  std::optional<int64_t> file;
  if (media != 0) file = media;
  auto r = tx.exec(
      "INSERT INTO progress(user_id, episode_id, media_id, position, duration, updated_at) VALUES (?, ?, ?, ?, ?, ?) "
      "ON CONFLICT(user_id, episode_id) DO UPDATE SET media_id = excluded.media_id, position = excluded.position, "
      "duration = excluded.duration, updated_at = excluded.updated_at",
      user, episode, file, position, duration, when);
  if (!r) return base::fail(r.error());
  // Without the test for a length above 0, position 0 of an unknown length 0 would count as
  // finished. For 2700 s the mark comes from 2484 s on.
  if (duration > 0 && position >= 0.92 * duration) {
    if (auto w = tx.exec("INSERT OR IGNORE INTO watched(user_id, work_id, at) VALUES (?, ?, ?)", user, episode, when);
        !w)
      return base::fail(w.error());
    // Marks the parent only when it is a film or bonus; an episode whose parent is a season leaves
    // the season unmarked.
    if (auto w = tx.exec("INSERT OR IGNORE INTO watched(user_id, work_id, at) SELECT ?, t.id, ? FROM works e "
                         "JOIN works t ON t.id = e.parent_id WHERE e.id = ? AND t.kind IN ('movie', 'bonus')",
                         user, when, episode);
        !w)
      return base::fail(w.error());
  }
  return {};
}

// Adds to both sums, so running it twice for one entry counts the time twice. It needs a
// transaction that undoes the first insert when the second fails.
base::Result<void> writeWatched(db::Dbtx& tx, int64_t user, int64_t media, std::string_view day, double seconds) {
  if (auto r = tx.exec("INSERT INTO watch_days(user_id, day, seconds) VALUES (?, ?, ?) "
                       "ON CONFLICT(user_id, day) DO UPDATE SET seconds = seconds + excluded.seconds",
                       user, day, seconds);
      !r)
    return base::fail(r.error());
  if (auto r = tx.exec("INSERT INTO watch_media(user_id, media_id, seconds) VALUES (?, ?, ?) "
                       "ON CONFLICT(user_id, media_id) DO UPDATE SET seconds = seconds + excluded.seconds",
                       user, media, seconds);
      !r)
    return base::fail(r.error());
  return {};
}

void flushProgressOf(App& app, int64_t user) {
  ProgressState& st = state(app);
  // Nothing pending and no flush under way that the read after this must wait for.
  if (st.unwritten.load() == 0) return;
  // Waits for a running flush even if this viewer turns out to have nothing pending: that flush
  // may hold the viewer's positions, and they are settled once the turn is free.
  std::lock_guard turn(st.flushing);
  std::vector<std::pair<ProgressKey, ProgressVal>> mine;
  uint64_t n = 0;
  {
    std::lock_guard lk(st.mu);
    auto f = std::make_shared<Flight>();
    for (auto it = st.pending.begin(); it != st.pending.end();) {
      if (it->first.user == user) {
        mine.emplace_back(it->first, it->second);
        f->pos.insert(*it);
        it = st.pending.erase(it);
      } else {
        ++it;
      }
    }
    if (mine.empty()) return;
    n = ++st.flights;
    // Registered under the same lock that emptied pending, so progressesOf finds the position in
    // one of the two.
    st.writing.emplace(n, std::move(f));
    recount(st);
  }
  auto r = db::tryTx(*app.db, [&](db::Tx& tx) -> base::Result<void> {
    for (const auto& [k, v] : mine)
      if (auto w = writeProgress(tx, k.user, k.episode, v.at, v.media, v.position, v.duration); !w) return w;
    return {};
  });
  std::lock_guard lk(st.mu);
  // Put back before the flight is erased, within one lock, so no reader sees the position in
  // neither place.
  if (!r) putBack(st, mine, {});
  st.writing.erase(n);
  recount(st);
}

void flushProgress(App& app) {
  flushPlays(app);
  ProgressState& st = state(app);
  std::lock_guard turn(st.flushing);
  auto taken = std::make_shared<Flight>();
  uint64_t n = 0;
  {
    std::lock_guard lk(st.mu);
    taken->pos.swap(st.pending);
    taken->watch.swap(st.watch);
    // Nothing was taken, so no flight is registered and none has to be erased.
    if (taken->pos.empty() && taken->watch.empty()) return;
    n = ++st.flights;
    st.writing.emplace(n, taken);
    recount(st);
  }
  const Flight& f = *taken;
  std::vector<std::pair<ProgressKey, ProgressVal>> keptPos;
  std::vector<std::pair<WatchKey, double>> keptWatch;
  auto keepAll = [&] {
    keptPos.assign(f.pos.begin(), f.pos.end());
    keptWatch.assign(f.watch.begin(), f.watch.end());
  };
  auto tx = app.db->begin();
  if (!tx) {
    keepAll();
  } else {
    base::Result<void> r;
    for (const auto& [k, s] : f.watch)
      if (r = writeWatched(*tx, k.user, k.media, k.day, s); !r) break;
    if (r)
      for (const auto& [k, v] : f.pos)
        if (r = writeProgress(*tx, k.user, k.episode, v.at, v.media, v.position, v.duration); !r) break;
    if (r) r = tx->commit();
    // Reached by a failed commit as well. The rollback comes before the single tries, since watch
    // time is added up and would otherwise count twice.
    if (!r) {
      (void)tx->rollback();
      // Each entry alone. Once the database answers busy, the entries left wait for the next
      // flush untried: each try would wait out the busy timeout again.
      bool busy = false;
      // True means the entry is settled, written or dropped with a warning; false means the caller
      // keeps it for the next flush.
      auto alone = [&](const db::TxWork& work, std::string_view what) -> bool {
        if (busy) return false;
        auto one = db::tryTx(*app.db, work);
        if (one) return true;
        if (one.error().is(base::ErrorKind::Busy)) {
          busy = true;
          return false;
        }
        console::warnf("A {} not written: {}", what, one.error().message());
        return true;
      };
      for (const auto& [k, s] : f.watch)
        if (!alone([&](db::Tx& t) { return writeWatched(t, k.user, k.media, k.day, s); }, "time watched"))
          keptWatch.emplace_back(k, s);
      for (const auto& [k, v] : f.pos)
        if (!alone([&](db::Tx& t) { return writeProgress(t, k.user, k.episode, v.at, v.media, v.position, v.duration); },
                   "position"))
          keptPos.emplace_back(k, v);
    }
  }
  std::lock_guard lk(st.mu);
  // After a full success both lists are empty and this changes nothing; the flight still has to be
  // erased.
  putBack(st, keptPos, keptWatch);
  st.writing.erase(n);
  recount(st);
}

double unwrittenWatch(App& app, int64_t user, std::string_view day) {
  ProgressState& st = state(app);
  double s = 0;
  auto add = [&](const WatchMap& m) {
    // Starts at the viewer's lowest possible key and stops at the next viewer, which relies on the
    // map ordering by user first. Days are spread across the viewer's files, so each entry's day
    // is checked.
    for (auto it = m.lower_bound(WatchKey{user, INT64_MIN, ""}); it != m.end() && it->first.user == user; ++it)
      if (it->first.day == day) s += it->second;
  };
  std::lock_guard lk(st.mu);
  add(st.watch);
  for (const auto& [n, f] : st.writing) add(f->watch);
  return s;
}

void forgetProgressOf(App& app, int64_t user) {
  ProgressState& st = state(app);
  std::lock_guard lk(st.mu);
  std::erase_if(st.pending, [&](const auto& e) { return e.first.user == user; });
  recount(st);
  // With the baseline gone, the viewer's next report counts no time reaching back before the
  // deletion.
  std::erase_if(st.last, [&](const auto& e) { return e.first.user == user; });
  std::erase_if(st.watch, [&](const auto& e) { return e.first.user == user; });
}

// Takes effect at the next recordWatch; lowering it flushes nothing by itself. With 500, the
// report that brings pending to 501 flushes.
void setFlushBound(App& app, size_t n) {
  ProgressState& st = state(app);
  std::lock_guard lk(st.mu);
  st.flushAbove = n;
}

}  // namespace brindel::server
