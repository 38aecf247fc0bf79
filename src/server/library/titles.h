// The title model: titles (films, series, bonuses) with their cuts, each cut with its
// seasons and episodes and its versions ("masters" to the administrator); a slot is one
// episode of a cut in one version of it, and the files placed in a slot (placements) form
// its copies. A copy is one file, a chain of parts (part 1 is the copy's head, whose id the
// copy carries), or a span of a file that holds several episodes.
//
// The operations here take a db::Dbtx so that they run inside the caller's write
// transaction (inTx) or straight on the database; the triggers of the schema keep
// works.playable and works.arrived_at in the same transaction. Which copy of a slot plays
// (slots.copy) is written only by the copies logic; nothing here touches it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "db/db.h"

namespace brindel::server {

class App;

// A cuts row. Overrides is the JSON text of the cut's overrides ('' when NULL); MinAge is
// absent when the title's age applies.
struct Cut {
  int64_t id = 0;
  int64_t title = 0;
  std::string origin;  // "tmdb" or "own"
  bool main = false;
  std::string name;
  std::string overrides;
  std::optional<int> minAge;
  int position = 0;
  std::string layout;  // '' the server's choice, "aired", or a layout id as text
};
// {"id", "origin", "main", "name", "min_age" (left out when absent), "position", "layout"}
void to_json(nlohmann::ordered_json& j, const Cut& c);

// A versions row.
struct CutVersion {
  int64_t id = 0;
  int64_t cut = 0;
  bool main = false;
  std::string name;
  std::string overrides;
  int position = 0;
};
// {"id", "cut", "main", "name", "position"}
void to_json(nlohmann::ordered_json& j, const CutVersion& v);

// A placements row (no JSON form). From and To are absent for the file's start and end.
struct Placement {
  int64_t media = 0;
  int64_t slot = 0;
  int64_t copy = 0;
  int part = 1;
  std::optional<double> from = std::nullopt;
  std::optional<double> to = std::nullopt;
  bool operator==(const Placement&) const = default;
};

// The cut and the main version newCut made.
struct NewCut {
  int64_t cut = 0;
  int64_t version = 0;
};

// Makes a cut of the title (origin "tmdb" or "own"), positioned after the title's other
// cuts, with its main version; a film's or a bonus's cut also gets its single episode row
// (no season, episode 1) carrying the title's runtime, dates and ages. A series' cut gets
// its seasons and episodes from whoever made it. A missing title, a row that is not a
// title, or the first failing statement is the error.
base::Result<NewCut> newCut(db::Dbtx& tx, int64_t title, std::string_view origin, bool main, std::string_view name);

// Single values; 0 when there is none or the read fails.
int64_t mainCut(db::Dbtx& tx, int64_t title);
int64_t tmdbCut(db::Dbtx& tx, int64_t title);
int64_t mainVersion(db::Dbtx& tx, int64_t cut);
// The cut's first episode row: rows without a season first, then by season and episode.
int64_t cutEpisode(db::Dbtx& tx, int64_t cut);
// The cut's episode row with that season and number; a row without a season is never
// found (the single episode of a film's or a bonus's cut).
int64_t cutEpisodeAt(db::Dbtx& tx, int64_t cut, int64_t season, int64_t episode);
// The cut a series' episodes are identified into by default: its cut of origin 'tmdb', else
// its main cut, else any.
int64_t seriesCut(db::Dbtx& tx, int64_t title);
// A season row made by hand in the cut (meta_source 'manual', parent the title).
base::Result<int64_t> cutSeason(db::Dbtx& tx, int64_t title, int64_t cut, int64_t season);

struct CutAndTitle {
  int64_t cut = 0;
  int64_t title = 0;
};
// The cut of a season or episode row and that cut's title; zeros when it has none.
CutAndTitle cutOf(db::Dbtx& tx, int64_t work);

// The slot of the version and episode, made when missing. An episode of another cut than
// the version's is refused with 400 "an episode goes in a master of its own cut"; a
// version or episode that does not exist gives the read's error.
base::Result<int64_t> ensureSlot(db::Dbtx& tx, int64_t version, int64_t episode);

// Places a file anew: takes it out of every slot (leaveCopies), then writes one placement
// per entry. An entry whose Copy is 0 makes the file a copy by itself (copy = the file,
// part 1); otherwise Copy, Part, From and To are written as given. Stops at the first
// error. An empty list only takes the file out.
base::Result<void> placeFile(db::Dbtx& tx, int64_t media, const std::vector<Placement>& placements);

// Takes the file out of one slot (every slot when slot is 0); the other files of each copy
// it was in are numbered again 1, 2, … in their order and the first of them heads the copy.
// slots.copy is left for the caller to settle.
base::Result<void> leaveCopies(db::Dbtx& tx, int64_t media, int64_t slot);

// The slots the files are placed in or head a copy of, and those whose playing copy is one
// of them; each once. An empty list gives none without a query. Read through the readers.
std::vector<int64_t> slotsOfMedia(App& app, const std::vector<int64_t>& media);

// Consecutive spans [from, to] in seconds, one per weight and proportional to it, the last
// ending at duration; when any weight is 0 every weight counts 1.
std::vector<std::pair<double, double>> spanShares(const std::vector<double>& weights, double duration);

// Sets the order of one owner's cuts (table "cuts", column "title_id") or versions
// ("versions", "cut_id"): the first id becomes the main row, each gets its index as
// position. Answers false without writing unless the ids are the owner's rows, each once;
// false after writing when an id is not the owner's, and the caller then fails its
// transaction. Any other table or column is refused.
base::Result<bool> orderMains(db::Dbtx& tx, std::string_view table, std::string_view column, int64_t owner,
                              const std::vector<int64_t>& ids);

// The slot of the media's bonus title under the owner: the bonus title it sits on (moved
// under the owner with the kind unless keep holds and it is already the owner's), else a new
// bonus title of that kind and title.
base::Result<int64_t> bonusFor(App& app, db::Dbtx& tx, int64_t media, int64_t owner, std::string_view kind,
                               std::string_view title, bool keep);

// The title of the cut of the master of the slot; 0 when there is none.
int64_t slotTitle(db::Dbtx& tx, int64_t slot);

// Puts the file on the slots and only those: the bonus titles it alone filled (and that are
// not the title of a given slot) go; over several slots its duration, when known, is shared
// out as spans by the episodes' runtimes.
base::Result<void> placeMedia(db::Dbtx& tx, int64_t media, const std::vector<int64_t>& slots);

}  // namespace brindel::server
