// Visits and impressions: what the suggestions already offered each viewer.
//
// A visit is a stretch of use of the home page that ends after half an hour without a
// planning; it carries the seed of every draw of the suggestions, so one visit sees one hero
// and one set of drawn rows. The visits live in memory only (lost at a restart), one per user
// id, in the App's SuggestState under one lock held for the lookup only (shared by the
// lookups that change nothing: most of a busy home page's, extended already in that second).
//
// The impressions (table impressions) count per viewer and title the showings without an
// opening (halving every two weeks), the latest showing, the latest banner and the banners
// since the title last became a hero candidate, and whether its page was opened. They are
// written by the planning (markHero), by the web client (POST /api/impressions, markShown),
// by the title page (markOpened), and forgotten after 120 days by pruneImpressions.
//
// Threads: any task. The writes go through the App's database one statement at a time.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "base/readmostly.h"

namespace brindel::server {

class App;

struct Visit {
  int64_t seed = 0;   // a random non-negative 63-bit number: the seed of the visit's draws
  int64_t start = 0;  // when the visit started
  int64_t last = 0;   // its latest planning
};

// The visits of every viewer and the time of the latest pruning (in the App's SuggestState).
struct VisitBook {
  base::ReadMostlyMutex mu;
  std::unordered_map<int64_t, Visit> visits;  // user id → visit; replaced, never removed
  std::atomic<int64_t> pruned{0};             // the latest pruning, 0 before the first
};

// The user's current visit, started (with a new seed) after more than 1800 s without a
// planning; the planning extends it. With peek set nothing is stored: a new visit is only
// returned.
Visit visitOf(App& app, int64_t user, int64_t now, bool peek);
// When the current visit started, or now when there is none. Changes nothing.
int64_t visitStart(App& app, int64_t user, int64_t now);

// Records that the titles were shown: each library title once, raised at most once per visit
// (begun at start). Two statements: one read, one write; the write's error is returned.
base::Result<void> markShown(App& app, int64_t user, const std::vector<int64_t>& ids, int64_t now, int64_t start);
// Records that the title was the hero: banners restart at 1 when the stored banner is older
// than since (the title became a candidate again). Failures are logged.
void markHero(App& app, int64_t user, int64_t title, int64_t now, int64_t start, int64_t since);
// Records that the viewer opened the title's page: unopened 0, opened 1. Reads first, so a
// page already marked writes nothing. Failures are logged.
void markOpened(App& app, int64_t user, int64_t title);
// Forgets the impressions neither shown nor the hero for 120 days, at most once a day.
// Failures are logged.
void pruneImpressions(App& app);

}  // namespace brindel::server
