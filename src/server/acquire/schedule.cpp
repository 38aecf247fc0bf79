/*
 * Keeps one row per searched target in tracking_searches and works out when it is due again.
 * scheduleSearch turns a target into its key and writes the row its mode calls for, taking the
 * wait from backoffSeconds; nextSearches reads the due times back, and dueUntaken brings some of
 * them forward to now. Times are seconds of the App's clock, and failed writes end in bestEffort.
 */
#include "server/acquire/detail/schedule.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "db/db.h"
#include "db/read.h"
#include "db/tx.h"
#include "server/core/app.h"
#include "server/indexers/quality.h"
#include "server/indexers/releases.h"
#include "server/jobs/model.h"

namespace brindel::server {

namespace {

constexpr int64_t kHour = 3600;
constexpr std::array<int64_t, 6> kSteps = {1, 3, 12, 24, 72, 168};

// Inserts the first try or adds one to the count in the same statement, so the count needs no
// earlier read. The wait runs from now, not from the previous due time.
void searchedOnce(App& app, const SearchKey& k, int64_t now, int64_t delay) {
  auto r = app.db->exec(
      "INSERT INTO tracking_searches(work_id, season, episode, tries, last_at, next_at) VALUES (?, ?, ?, 1, ?, ?) "
      "ON CONFLICT(work_id, season, episode) DO UPDATE SET tries = tries + 1, last_at = excluded.last_at, "
      "next_at = excluded.next_at",
      k.work, k.season, k.episode, now, now + delay);
  if (!r) db::bestEffort(r.error());
}

}  // namespace

SearchKey searchKeyOf(const Wanted& w) {
  auto [s, e] = targetOf(w);
  return {.work = w.work, .season = s, .episode = e};
}

int64_t backoffSeconds(int64_t tries, int searchDays) {
  // With search_days 2 the cap is 48 h: tries 3 gives 24 h, while tries 4 would give 72 h and is
  // cut to 48 h.
  auto step = kSteps[static_cast<size_t>(std::clamp<int64_t>(tries, 0, 5))] * kHour;
  return std::min(step, std::max(searchDays, 1) * 24 * kHour);
}

void scheduleSearch(App& app, int mode, const Wanted& w) {
  auto k = searchKeyOf(w);
  auto now = jobNow(app);
  switch (static_cast<SearchMode>(mode)) {
    case SearchMode::kSearched: {
      // Reads the tries before this one is added: the first search waits 1 h, the second 3 h. A
      // target without a row counts as 0.
      int64_t tries = 0;
      if (!app.db->queryRow("SELECT tries FROM tracking_searches WHERE work_id = ? AND season = ? AND episode = ?",
                            k.work, k.season, k.episode)
               .scan(tries))
        tries = 0;
      searchedOnce(app, k, now, backoffSeconds(tries, trackingSettings(app).searchDays));
      return;
    }
    case SearchMode::kAskedNow:
      searchedOnce(app, k, now, kSteps[0] * kHour);
      return;
    case SearchMode::kReset: {
      // Matches by title alone, so the season and episode in the key play no part.
      auto r = app.db->exec("UPDATE tracking_searches SET tries = 0, next_at = ? WHERE work_id = ?", now, k.work);
      if (!r) db::bestEffort(r.error());
      return;
    }
    case SearchMode::kUpgrade: {
      auto r = app.db->exec(
          "INSERT INTO tracking_searches(work_id, season, episode, tries, last_at, next_at) VALUES (?, ?, ?, 0, ?, ?) "
          "ON CONFLICT(work_id, season, episode) DO UPDATE SET last_at = excluded.last_at",
          k.work, k.season, k.episode, now, now);
      if (!r) db::bestEffort(r.error());
      return;
    }
  }
}

int64_t dueUntaken(App& app) {
  const int64_t now = jobNow(app);
  // Touches only rows due later than now, so the count returned is of searches really brought
  // forward.
  auto r = app.db->exec(fmt::format("UPDATE tracking_searches SET next_at = ?1 WHERE next_at > ?1 AND {}", kUntakenFit),
                        now);
  if (!r) {
    db::bestEffort(r.error());
    return 0;
  }
  return r->rowsAffected;
}

std::map<SearchKey, int64_t> nextSearches(App& app) {
  std::map<SearchKey, int64_t> out;
  for (db::Rows& r : db::rowsOf(*app.db, "SELECT work_id, season, episode, next_at FROM tracking_searches"))
    out[{r.int64(0), r.int64(1), r.int64(2)}] = r.int64(3);
  return out;
}

}  // namespace brindel::server
