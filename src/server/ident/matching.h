// The Matching page: every media file with its identification state, the files on no title
// yet first, and the operations through which the page and other administration views change
// what a file is: placing files on slots by hand (attachSlots), handing files back to
// automatic identification (reidentifyJobs) and making a title the library has of its own (newOwnWork).
//
// The list is read in two passes: one query over every file that passes the text and title
// filters gives ids, paths, ranks and flags, from which the state filter, the four counts, the
// order and the page are made in memory; then only the page's rows are read in full, in one
// query keyed by a JSON array of ids, with their labels and posters in one call.
//
// Threads: any task. Every write goes through inTx.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/jsonvalue.h"
#include "db/db.h"

namespace brindel::http {
class Mux;
}

namespace brindel::server {

class App;

// ---- The list --------------------------------------------------------------------------------

// SQL fragments over one media row m that the list and the Shows view share.
// m has no placement, did not fail normalisation, is not waiting without an error for a
// queued or running probe or identify job, and was given to no series by hand.
extern const char* const kUnmatchedSQL;
// The series a placement of m belongs to (NULL when none).
extern const char* const kPlacedSeriesSQL;
// An identify job of m is queued or running.
extern const char* const kTryingSQL;

// The text filter: an SQL condition with its arguments. Each word of q (split at white space)
// must be found, as a literal LIKE pattern, in m.rel_path, rt.original_title (rt the root
// title), a localized title of rt or a localized title of ep (the file's episode row). No
// word: "1" without arguments.
struct MatchCond {
  std::string sql;
  std::vector<std::string> args;
};
MatchCond matchText(std::string_view q);

// One file of the first pass.
struct MatchFound {
  int64_t id = 0;
  std::string rel;
  int rank = 0;  // 0 failed, 1 pending, 2 otherwise
  bool shown = false;
};
// Over the files that pass the text and title filters, whatever the state and files filters.
struct MatchCounts {
  int64_t all = 0, unmatched = 0, matched = 0, manual = 0;
};
void to_json(base::Json& j, const MatchCounts& c);

struct MatchPass {
  std::vector<MatchFound> files;  // the shown files, in list order
  MatchCounts counts;
};
// The first pass; state "" counts as "unmatched"; another state than the six answers 400
// "unknown choice" before any query. otherFiles leaves out the unmatched episode files.
base::Result<MatchPass> matchingFiles(App& app, std::string_view state, std::string_view q, int64_t work,
                                      bool otherFiles);

// One row of the list; its to_json writes the members in their fixed order, empty ones left out
// where the list leaves them out.
struct MatchItem {
  int64_t id = 0;
  std::string rel_path, source, kind, state, error;
  base::Json parsed = base::Json::object();
  double duration = 0;
  int64_t work_id = 0;
  std::string work_title, edition;
  int64_t passes_done = 0;
  int64_t root_id = 0;
  std::string root_title;
  int64_t root_year = 0, root_tmdb = 0, poster = 0, season = 0, episode = 0;
  std::string episode_title;
  bool trying = false;
};
void to_json(base::Json& j, const MatchItem& m);

struct MatchList {
  std::vector<MatchItem> items;
  int64_t total = 0;
  MatchCounts counts;
};
void to_json(base::Json& j, const MatchList& l);

// A page of the list: offset clamped to 0 … total, a limit below 1 counts as 1.
base::Result<MatchList> listMatching(App& app, std::string_view state, std::string_view q, int64_t work,
                                     bool otherFiles, int64_t offset, int64_t limit);

// ---- Operations ------------------------------------------------------------------------------

// One instruction of a hand placement: the file and the slots to place it on, in order.
struct FilePlace {
  int64_t media = 0;
  std::vector<int64_t> slots;
};
// In one transaction: each file placed on its slots (the first failure is the answer and
// nothing stays), not_of cleared and series_hint set to the series a placement now belongs to
// (NULL when none), state "manual", queued identify jobs withdrawn; after the commit
// onMediaChanged. An empty list does nothing.
base::Result<void> attachSlots(App& app, const std::vector<FilePlace>& places);

// In one write transaction: identAgain for the media, then one identify job each (priority
// 20, the hint as its argument; a pending twin's id reused). The job ids in the media's order.
base::Result<std::vector<int64_t>> reidentifyJobs(App& app, std::string_view hint, const std::vector<int64_t>& media);

// A title of the library's own (meta_source "manual", no TMDB id) with its text in the base
// language of the first metadata language and its main cut of origin "own"; its search entry
// rewritten after the commit. A blank title answers 400 "title required".
base::Result<int64_t> newOwnWork(App& app, std::string_view kind, std::string_view title, int64_t year,
                                 std::string_view overview);

// GET /api/admin/matching and the page's look-ups (search, brief, tmdb-img, works/search).
void apiMatching(App& app, http::Mux& mux);

}  // namespace brindel::server
