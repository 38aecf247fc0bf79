/*
 * Groups a viewer's plannings into visits held in memory, and keeps in the database a fading count
 * of showings without an opening. The two meet in the visit's start: markShown compares it with a
 * row's shown_at, so repeated reports within a visit raise a title once. markHero writes the
 * banner fields, then goes through markShown; markOpened resets the count that markShown raises.
 */
#include "server/collections/visits.h"

#include <cmath>
#include <cstring>
#include <shared_mutex>
#include <unordered_set>

#include "base/clock.h"
#include "base/digest.h"
#include "base/jsonvalue.h"
#include "db/read.h"
#include "db/tx.h"
#include "server/collections/suggest_models.h"
#include "server/collections/suggest_rows.h"
#include "server/core/app.h"

namespace brindel::server {

namespace {

// In seconds, the limit included: a planning 1800 s after the last extends the visit, one at 1801
// s starts another.
constexpr int64_t kVisitGap = 1800;
constexpr double kShowingHalfLife = 1209600;
constexpr int64_t kPruneEvery = 86400;
constexpr int64_t kForgottenAfter = 10368000;  // 120 days

// A random non-negative 63-bit number from the process's random source.
int64_t newSeed() {
  const std::string bytes = base::secureRandom(sizeof(uint64_t));
  uint64_t v = 0;
  std::memcpy(&v, bytes.data(), sizeof v);
  // Clearing the top bit keeps the converted number from being negative.
  return static_cast<int64_t>(v & ~(uint64_t{1} << 63));
}

}  // namespace

Visit visitOf(App& app, int64_t user, int64_t now, bool peek) {
  VisitBook& book = suggestOf(app).visits;
  {
    // Every home page plans: most find their visit already extended to this second.
    std::shared_lock lk(book.mu);
    auto it = book.visits.find(user);
    const bool going = it != book.visits.end() && now - it->second.last <= kVisitGap;
    if (going && (peek || it->second.last == now)) return it->second;
    if (!going && peek) {
      lk.unlock();
      return Visit{.seed = newSeed(), .start = now, .last = now};
    }
  }
  // Between the two locks another task may have started or extended this visit, so the lookup is
  // repeated; otherwise two plannings at once could return different seeds.
  std::lock_guard lk(book.mu);
  auto it = book.visits.find(user);
  if (it == book.visits.end() || now - it->second.last > kVisitGap) {
    Visit fresh{.seed = newSeed(), .start = now, .last = now};
    if (peek) return fresh;
    it = book.visits.insert_or_assign(user, fresh).first;
  }
  if (!peek) it->second.last = now;
  return it->second;
}

int64_t visitStart(App& app, int64_t user, int64_t now) {
  VisitBook& book = suggestOf(app).visits;
  std::shared_lock lk(book.mu);
  auto it = book.visits.find(user);
  if (it != book.visits.end() && now - it->second.last <= kVisitGap) return it->second.start;
  return now;
}

base::Result<void> markShown(App& app, int64_t user, const std::vector<int64_t>& ids, int64_t now, int64_t start) {
  const auto lib = libraryOf(app);
  std::vector<int64_t> kept;
  std::unordered_set<int64_t> taken;
  for (int64_t id : ids)
    if (taken.insert(id).second && lib->titles.contains(id)) kept.push_back(id);
  if (kept.empty()) return {};

  struct Stored {
    double unopened = 0;
    int64_t shownAt = 0;
  };
  std::unordered_map<int64_t, Stored> rows;
  for (db::Rows& r : db::rowsOf(*app.db,
                                "SELECT work_id, unopened, shown_at FROM impressions WHERE user_id = ? "
                                "AND work_id IN (SELECT value FROM json_each(?))",
                                user, db::jsonString(kept))) {
    int64_t id = 0;
    Stored s;
    if (!r.get(0, id)) continue;
    r.get(1, s.unopened);
    r.get(2, s.shownAt);
    rows[id] = s;
  }
  base::Json changed = base::Json::array();
  for (int64_t id : kept) {
    const Stored s = rows.contains(id) ? rows[id] : Stored{};
    // A title without a row has shownAt 0; the second test keeps it from passing as counted when
    // start is 0.
    if (s.shownAt >= start && s.shownAt >= 1) continue;  // counted in this visit already
    // A count of 3 last raised 14 days ago becomes 3 * 0.5 + 1 = 2.5. A shownAt later than now
    // counts as no time passed, so the count is not inflated.
    const double decay = std::pow(0.5, static_cast<double>(std::max<int64_t>(0, now - s.shownAt)) / kShowingHalfLife);
    changed.push_back(base::Json::array({id, s.unopened * decay + 1}));
  }
  if (changed.empty()) return {};
  // SQLite needs the WHERE true to read ON CONFLICT as the upsert and not as a join condition. An
  // existing row keeps its hero_at, heroes and opened.
  auto w = app.db->exec(
      "INSERT INTO impressions(user_id, work_id, unopened, shown_at) SELECT ?, json_extract(value, '$[0]'), "
      "json_extract(value, '$[1]'), ? FROM json_each(?) WHERE true ON CONFLICT(user_id, work_id) DO UPDATE SET "
      "unopened = excluded.unopened, shown_at = excluded.shown_at",
      user, now, base::dumpJSON(changed));
  if (!w) return base::fail(w.error());
  return {};
}

void markHero(App& app, int64_t user, int64_t title, int64_t now, int64_t start, int64_t since) {
  // The CASE sees the stored hero_at, not the new one: with heroes 3 and hero_at 100, since 200
  // gives 1 and since 50 gives 4.
  db::bestEffort(app.db->exec(
      "INSERT INTO impressions(user_id, work_id, hero_at, heroes) VALUES (?, ?, ?, 1) "
      "ON CONFLICT(user_id, work_id) DO UPDATE SET heroes = CASE WHEN hero_at < ? THEN 1 ELSE heroes + 1 END, "
      "hero_at = excluded.hero_at",
      user, title, now, since));
  db::bestEffort(markShown(app, user, {title}, now, start));
}

void markOpened(App& app, int64_t user, int64_t title) {
  double unopened = 0;
  bool opened = false;
  if (app.db->queryRow("SELECT unopened, opened FROM impressions WHERE user_id = ? AND work_id = ?", user, title)
          .scan(unopened, opened) &&
      unopened == 0 && opened)
    return;
  // A new row takes the present as shown_at, which keeps it from pruneImpressions for now; an
  // existing row keeps its own, so a showing already counted in this visit is not counted again.
  db::bestEffort(app.db->exec(
      "INSERT INTO impressions(user_id, work_id, opened, shown_at) VALUES (?, ?, 1, ?) "
      "ON CONFLICT(user_id, work_id) DO UPDATE SET unopened = 0, opened = 1",
      user, title, base::unixSeconds(app.clock->now())));
}

void pruneImpressions(App& app) {
  std::atomic<int64_t>& pruned = suggestOf(app).visits.pruned;
  const int64_t now = base::unixSeconds(app.clock->now());
  int64_t last = pruned.load();
  if (last != 0 && now - last < kPruneEvery) return;
  // Of several tasks that read the same last, one wins the exchange and deletes. The time is
  // claimed before the delete, so a failed one waits a day too.
  if (!pruned.compare_exchange_strong(last, now)) return;
  db::bestEffort(app.db->exec("DELETE FROM impressions WHERE shown_at < ? AND hero_at < ?", now - kForgottenAfter,
                              now - kForgottenAfter));
}

}  // namespace brindel::server
