// Tracked titles: the one way a title from TMDB enters the acquisitions (addWanted), the watch
// matches kept in step when the administrator wants or drops titles, and the sheet of a
// tracked title (its copies, its grabs, its searches and what its releases are worth).
//
// Threads: any. addWanted runs on request tasks, the want job's lane and the pass's watch
// step at once; the imports serialise work on one title by identification's key locks, and
// the tracking marks are single statements, so two additions of one title leave it tracked
// once. The sheet's reads log a failed read and give empty parts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/context.h"
#include "base/error.h"
#include "base/jsonvalue.h"
#include "db/read.h"
#include "server/indexers/criteria.h"
#include "server/indexers/measure.h"

namespace brindel::server {

class App;
struct User;

// Adds a TMDB title to the acquisitions: a series ("tv" or "series") imported and followed
// (one brought by a watch rule by taste gets its seasons after the first set aside), any
// other kind a film imported and wanted unless a slot of its cuts holds a copy already. Its
// search entry is rewritten and an acquisition pass starts. 409 "the TMDB key is missing"
// without a TMDB key; an import's failure or a failed tracking update is returned, the title
// then left imported but not tracked. Writes no journal entry: the callers do.
base::Result<int64_t> addWanted(const base::Context& ctx, App& app, std::string_view kind, int64_t tmdbID);

// Moves the watch matches of the titles wanted by the administrator (proposed, waiting or
// ignored) to wanted, not counted against their rules' caps. Best effort.
void wantedFound(App& app, const std::vector<int64_t>& works);
// Moves the watch matches in state wanted of the titles the administrator dropped to ignored.
// Best effort.
void unwantedFound(App& app, const std::vector<int64_t>& works);

// One copy of a film.
struct FilmCopy {
  std::string version;             // version: "cut — version", or whichever is named
  bool main = false;               // main, left out when false: in the main version of the main cut
  std::string file;                // file: the last element of the copy's path
  int64_t size = 0;                // size: bytes of every source file placed as this copy
  std::optional<Measured> measure; // measure, left out when unknown
  bool serves = false;             // serves, left out when false: the copy its slot plays
};
void to_json(nlohmann::ordered_json& j, const FilmCopy& c);

// One grab as the sheet shows it.
struct GrabItem {
  int64_t id = 0;                 // id
  int64_t work = 0;               // work_id
  std::string label;              // label: the label of the grab's title
  int64_t season = 0;             // season, left out when 0
  std::vector<int> episodes;      // episodes: empty for a whole season or a film
  std::string reason;             // reason
  std::string release;            // release: the release's name
  std::string indexer;            // indexer, left out when empty (the indexer is gone)
  int64_t size = 0;               // size
  bool automatic = false;         // auto, left out when false
  std::string state;              // state
  std::string detail;             // detail, left out when empty: the grab's detail, else its hand
  int64_t at = 0;                 // at: added_at
  std::string torrent;            // torrent, left out when empty
  std::optional<base::Json> quality;  // quality, left out when stored empty or "{}"
  double progress = 0;            // progress, left out when 0: only while downloading
};
void to_json(nlohmann::ordered_json& j, const GrabItem& g);

// A layout of a series' TMDB cut as the sheet offers it.
struct LayoutName {
  std::string id;        // id
  std::string name;      // name
  int64_t episodes = 0;  // episodes: how many episodes it numbers
  bool complete = false; // complete
};
// The numbering a series' releases are searched in and the layouts it may choose from.
struct SearchLayouts {
  std::string chosen;               // chosen: "aired" or a layout's id
  std::vector<LayoutName> options;  // options: layouts holding at least one episode
};
void to_json(nlohmann::ordered_json& j, const SearchLayouts& s);

// The sheet of one title.
struct TrackedTitle {
  int64_t id = 0;
  std::string kind;
  int64_t tmdb = 0;      // tmdb_id
  std::string title;
  int64_t year = 0;
  int64_t poster = 0;
  bool followed = false;
  bool wanted = false;
  bool locked = false;   // quality_locked
  int64_t profile = 0;   // quality_profile
  std::vector<FilmCopy> copies;
  int64_t missing = 0;
  std::vector<GrabItem> grabs;
  int64_t lastAt = 0;    // last_search
  int64_t nextAt = 0;    // next_search
  int64_t found = 0;
  int64_t fits = 0;
  std::optional<Refusal> why;
  int64_t whyN = 0;      // why_n
  std::optional<SearchLayouts> search;  // left out for films
};
void to_json(nlohmann::ordered_json& j, const TrackedTitle& t);

// The sheets of the titles that are rows of works (whatever their tracking marks), sorted by
// title in the server's collation, the read order kept among equal titles.
std::vector<TrackedTitle> trackedTitles(App& app, const User& user, const std::vector<int64_t>& works);

// A film's copies, main cut and main version first, each measured when it can be.
std::vector<FilmCopy> filmCopies(App& app, int64_t film);
// The grabs meeting the condition on the grabs' table `g`, newest first, at most 100, with
// their titles' labels and the progress of those downloading.
std::vector<GrabItem> loadGrabs(App& app, const db::Clause& where);
// A series' search numbering and the layouts of its TMDB cut that number any episode.
SearchLayouts searchLayouts(App& app, int64_t series);

}  // namespace brindel::server
