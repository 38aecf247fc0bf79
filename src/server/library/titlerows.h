// The row readers of the title model: a title's cuts, a cut's versions, a file's
// placements, the parts of one copy, the localized texts and the usable pictures of many
// titles, and the placeholder keys of pictures. Each runs one read query through the read
// helpers (a failed read is logged and gives an empty result, never an error); none writes.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "db/db.h"
#include "server/library/titles.h"

namespace brindel::server {

class App;

// One localized text of a work: its language, its title and the further text the caller
// asked for (its overview, its tagline or nothing).
struct LocRow {
  std::string lang;
  std::string title;
  std::string overview;
  bool operator==(const LocRow&) const = default;
};

// One usable picture of a work. pin is the language it is pinned to ('' pins it for every
// language), absent when not pinned; w and h are its size at the source, else as stored.
struct ArtRow {
  int64_t id = 0;
  std::string kind;
  std::string lang;
  std::string color;
  int pos = 0;
  std::optional<std::string> pin;
  int w = 0;
  int h = 0;
  bool operator==(const ArtRow&) const = default;
};

// The picture cache of an application: each work's usable pictures (an empty list too),
// valid while the picture revision (artwork_rev.n, raised by triggers on every write to a
// work's pictures) stays what it was when the cache was started. mu guards the fields and
// is never held during a database read.
struct ArtCache {
  std::mutex mu;
  bool started = false;
  int64_t rev = 0;
  std::unordered_map<int64_t, std::vector<ArtRow>> lists;
};

// The title's cuts: main first, then by position, then by id.
std::vector<Cut> cutsOf(App& app, int64_t title);
// The cut's versions: main first, then by position, then by id.
std::vector<CutVersion> versionsOfCut(App& app, int64_t cut);
// The file's placements, by span start (NULL as 0), then the episode's season, then its
// number. Runs on the handle given, so it sees the writes of an open transaction.
std::vector<Placement> placementsOf(db::Dbtx& tx, int64_t media);
// A Placement from the first six columns of a row: media, slot, copy, part, from, to.
Placement scanPlacement(const db::Rows& row);
// The placements of one copy of a slot, by part.
std::vector<Placement> copyParts(App& app, int64_t slot, int64_t copy);

// The localized rows of the works, by work then language; a work without rows is absent.
// column names the third text: "overview", "tagline" or "" (none).
std::map<int64_t, std::vector<LocRow>> localized(App& app, const std::vector<int64_t>& works,
                                                 std::string_view column);

// The usable pictures of the works (owner 'work', state 'ready' or 'stale'), in position
// order; every work asked for is in the answer, with an empty list when it has none.
// Served from the application's picture cache, which starts over whenever the picture
// revision moves; a fill made from a revision that moved meanwhile, or when the revision
// could not be read, is answered but not kept.
std::map<int64_t, std::vector<ArtRow>> artsOf(App& app, const std::vector<int64_t>& works);
// The pictures' revision (artwork_rev), raised by every change of the artwork rows; -1 when
// the read fails.
int64_t pictureRevision(App& app);

// The placeholder key of each picture in state 'ready' or 'stale': its ThumbHash ('' when
// none), "~", and its made_at (else created_at) in base 36. Ids 0 are skipped; with none
// left no query runs.
std::map<int64_t, std::string> imageHashes(App& app, const std::vector<int64_t>& pictures);

// n in base 36 with lower-case digits ("2s" for 100).
std::string base36(int64_t n);

// One loaded works row.
struct TreeWork {
  std::string kind;
  std::string orig;
  int64_t parent = 0;
  int64_t cut = 0;
  int64_t season = 0;
  int64_t episode = 0;
};
using WorkTreeMap = std::map<int64_t, TreeWork>;

// The works and their ancestors through seasons (an episode, its season, its series), at
// most three levels, one read per level; parents of titles are never followed.
WorkTreeMap workTree(App& app, const std::vector<int64_t>& ids);

}  // namespace brindel::server
