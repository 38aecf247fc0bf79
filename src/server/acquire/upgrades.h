// The films worth upgrading: every film whose playing copy falls short of its quality profile,
// what it lacks and the kept releases that would do better; the list kept per user in the memo
// cache, its pages with the state of searches and grabs, the "upsearch" job that searches the
// indexers again for one film, and the administrator's three routes.
//
// Threads: any. The list is built by whichever reader finds it missing or stale, under the
// memo cache's per-key lock; "upsearch" jobs run two at a time in the lane "search", each
// writing only its own film's rows (releases, tracking_searches, the journal).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json_fwd.h"
#include "http/mux.h"
#include "server/indexers/measure.h"
#include "server/indexers/releases.h"

namespace brindel::server {

class App;
struct Job;
struct User;

// The main copy of every playable, unlocked film, in title order: title id, media, year, profile,
// original language, file size. upgradeRows reads its films with it (the bench compares with it).
inline constexpr const char* kFilmCopiesQuery =
    "SELECT c.title_id, s.copy, COALESCE(t.year, 0), t.quality_profile, "
    "COALESCE(t.original_lang, ''), COALESCE(f.size, 0) FROM slots s "
    "JOIN versions v ON v.id = s.version_id AND v.main = 1 "
    "JOIN cuts c ON c.id = v.cut_id AND c.origin = 'tmdb' "
    "JOIN works t ON t.id = c.title_id "
    "LEFT JOIN media m ON m.id = s.copy LEFT JOIN source_files f ON f.fp = m.fp "
    "WHERE s.copy IS NOT NULL AND t.kind = 'movie' AND t.playable = 1 "
    "AND COALESCE(t.quality_locked, 0) = 0 ORDER BY c.title_id, s.id";

// One film worth upgrading. JSON: id, title, year (left out when 0), poster (left out when 0),
// media, copy, size, lacks, search, error (both left out when empty), searched (left out when
// 0), grab (left out when empty), releases (always a list); better is not sent.
struct UpgradeRow {
  int64_t id = 0;
  std::string title;
  int64_t year = 0;
  int64_t poster = 0;
  int64_t media = 0;                 // the copy that plays
  Measured copy;
  int64_t size = 0;                  // its source file's size in bytes, 0 when unknown
  std::vector<std::string> lacks;    // cutoffLacks' codes, never empty
  // Filled for the rows of a page only (upgradePage).
  std::string search;                // the latest "upsearch" job when queued, running or failed
  std::string error;                 // that job's error text
  int64_t searched = 0;              // the film's latest tracking_searches.last_at
  std::string grab;                  // its latest grab downloading, checking or in review
  std::vector<ReleaseRow> releases;  // upgradeReleases
  bool better = false;               // a kept release better than the copy, unrefused, ungrabbed
};
void to_json(base::Json& j, const UpgradeRow& r);

// The most films one "Search again" queues.
constexpr size_t kMostUpgradeSearches = 100;

// Builds the list for the user (posters in the user's languages), without the page fields:
// the main-version copies of the TMDB cuts of playable, unlocked films, measured at once and
// held against each film's profile; the films with a better release first, then by title
// under the UNICODE collation. A fixed number of queries whatever the library's size.
std::vector<UpgradeRow> upgradeRows(App& app, const User& user);
// upgradeRows through the memo cache under "upgrades <user id>", 5 minutes. Shared: never
// change what you get.
std::shared_ptr<const std::vector<UpgradeRow>> upgradeList(App& app, const User& user);
// The rows with their page fields filled (a few queries per row).
std::vector<UpgradeRow> upgradePage(App& app, std::vector<UpgradeRow> rows);
// The film's kept releases that could upgrade it, as its page lists them, without the refused,
// excluded, in-library and grabbed ones and those of another cut; the first better one alone
// is marked best.
std::vector<ReleaseRow> upgradeReleases(App& app, int64_t title);
// For each listed film among the ids, in list order, the id of its release marked best.
std::vector<int64_t> upgradeBest(App& app, const std::vector<UpgradeRow>& list, const std::vector<int64_t>& ids);

// The handler of the kind "upsearch" (ref: the title id): one search of the enabled indexers
// for the film, its candidates kept and journalled, the search time noted without moving the
// automatic schedule. Fails for good with "its title is gone", and without asking anything
// while the acquisitions are off; fails (to be retried) with
// "<indexer>: <error>" when nothing was found and an indexer failed.
base::Result<void> jobUpsearch(App& app, const base::Context& ctx, Job& job);

// GET /api/admin/upgrades, POST /api/admin/upgrades/best and POST /api/admin/upgrades/search
// (administrators).
void apiUpgrades(App& app, http::Mux& mux);

// Registers the kind "upsearch" and fills the Maintenance page's count of upgrades.
void installUpgrades(App& app);

}  // namespace brindel::server
