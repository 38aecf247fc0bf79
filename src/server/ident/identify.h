// The identify job: one media row (one distinct source file) becomes a file placed on the
// slot of a film, an episode or a bonus title, or the reason why not is recorded. It reads
// what the file's name says (the stored Parsed record), lets the hints that outrank the name
// correct it (a series hint, a grab, a Jellyfin hint), asks films.h or the episodes'
// identification for the title and slot, then records the outcome in one place:
// attachIdentified for a success, notIdentified and markUnidentified for a failure for good,
// anything else handed back to the job runner to retry.
//
// Threads: the job runs in the runner's "identify" lane, two at a time; the Shows page runs
// jobIdentify inside requests too. The state's seams are set before Start and only read
// afterwards; the warned ratings have a lock of their own.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "console/console.h"
#include "meta/parse.h"
#include "meta/tmdb.h"
#include "server/jobs/model.h"

namespace brindel::server {

class App;
struct User;

// The media row as identification reads it.
struct IdentMedia {
  int64_t id = 0;
  std::string fp;
  int64_t sourceID = 0;  // 0 for a media with no source
  std::string relPath;
  std::string kindGuess;
  std::string parsed;  // the JSON text ('' when NULL)
  double duration = 0;
  std::string identState;
  int64_t seriesHint = 0;
  int64_t notOf = 0;
};
// The media row; the database's not-found error when it is gone.
base::Result<IdentMedia> loadIdentMedia(App& app, int64_t mediaId);
// The stored Parsed JSON of a media ('' or text that does not decode gives an empty record;
// what was read before a failure stays).
meta::Parsed decodeParsed(const std::string& text);

// The grab a file was downloaded by, as far as identification uses it.
struct IdentGrab {
  int64_t id = 0;
  std::string state;        // "downloading", "checking", …
  std::string kind;         // "movie" or "series"
  int64_t tmdb = 0;         // the grab's film or series on TMDB
  int64_t season = -1;      // −1: none
  int64_t episode = 0;      // its single episode, 0 for none
  std::string numbering;    // the episode order its release follows ('' for none)
};

// What a Jellyfin hint gave: whether the file had one, its label and the placement's outcome.
struct JellyfinOutcome {
  bool had = false;
  std::string label;
  base::Result<std::vector<int64_t>> slots = std::vector<int64_t>{};
};

// What identification needs of the other subsystems. Each is called when set; unset, the
// step does nothing (or gives the default named).
// The picture of a title's card (IdentSeams::cardPosters).
struct CardPoster {
  int64_t id = 0;
  std::optional<std::string> hash;  // the placeholder key the tiles draw first
};

struct IdentSeams {
  // Episodes: the slots of an episode file in its series (own series, not_of title, grab,
  // the record with the job's tool and order). Unset: episode files wait (retried later).
  std::function<base::Result<std::vector<int64_t>>(const base::Context&, App&, meta::TMDB* tmdb, const IdentMedia&,
                                                   int64_t ownSeries, int64_t notOf, const std::optional<IdentGrab>&,
                                                   const meta::Parsed&, std::string_view tool, std::string_view order)>
      identifyEpisode;
  // Episodes: the season a file's folders name (−1 for none).
  std::function<int64_t(std::string_view relPath)> folderSeason;
  // Reading: the series' reading asked for again (a file of it failed for good).
  std::function<void(App&, int64_t series)> askReading;
  // Reading: the numbering the series' files follow when the administrator chose none.
  std::function<std::string(App&, int64_t series)> adminReading;
  // Acquisition: the (season, episode) a file takes by its place in a whole-season pack.
  std::function<std::optional<std::pair<int64_t, int64_t>>(App&, const IdentGrab&, const IdentMedia&)> inPack;
  // Acquisition: the first grab whose download folder holds one of the file's paths.
  std::function<std::optional<IdentGrab>(App&, std::string_view fp)> grabOf;
  // Acquisition: what the grab knows of the file filled into its parsed name. Unset: the
  // name alone is read.
  std::function<void(App&, const IdentGrab&, meta::Parsed&)> hintGrab;
  // Acquisition: a grab's file was placed; it settles the grab and signals the change itself.
  std::function<void(App&, int64_t media, const IdentGrab&)> grabIdentified;
  // Acquisition: a file failed for good; its grabs are told the reason.
  std::function<void(App&, std::string_view fp, const base::Error&)> grabUnidentified;
  // Jellyfin import: the file's hint consumed and tried (had = false when it has none).
  std::function<JellyfinOutcome(const base::Context&, App&, const IdentMedia&, std::string_view edition)> jellyfin;
  // Accounts: the age a certification means in a country, when known.
  std::function<std::optional<int>(std::string_view country, std::string_view rating)> ratingAge;
  // Accounts: the effective ages of the titles' trees recomputed.
  std::function<void(App&, const std::vector<int64_t>& titles)> refreshAgesOf;
  // Collections: the title joins the collection of its TMDB collection.
  std::function<void(App&, int64_t collection, std::string_view name, int64_t title)> ensureCollectionGroup;
  // Collections: the "similar" condition fitted again over the stored sheets.
  std::function<void(App&)> refitSimilar;
  // Catalog: the watch positions still held in memory written now (before a merge of titles
  // moves the stored rows). Unset: nothing is held.
  std::function<void(App&)> flushProgress;
  // Catalog: the picture of each title's card for the viewer, as its id and the placeholder
  // hash the tiles draw first, when it has one; a title without a picture is absent. Unset:
  // no title has one.
  std::function<std::map<int64_t, CardPoster>(App&, const std::vector<int64_t>& titles, const User* viewer)>
      cardPosters;
};

// The App's state of identification.
struct IdentifyState {
  IdentSeams seams;
  std::mutex warnedMu;
  std::set<std::pair<std::string, std::string>> warned;  // country and rating pairs warned of
  std::mutex refitMu;                                     // one refit at a time (try-lock)
};
IdentifyState& identifyOf(App& app);

// The argument of a job split into its tool ("tool:" and a name) and its order (the rest,
// without a leading "order:"). "tool:" alone is no tool.
struct IdentRead {
  std::string tool;
  std::string order;
  bool operator==(const IdentRead&) const = default;
};
IdentRead readOf(std::string_view arg);

namespace identify_detail {
// The log of identification (system "identify").
const console::Logger& identLog();
}  // namespace identify_detail

// The handler of the kind "identify"; ref the media, arg a hint.
base::Result<void> jobIdentify(App& app, const base::Context& ctx, Job& job);

// Whether the error ends identification for good: errNoMatch, or TMDB's not found.
bool identForGood(const base::Error& e);

// Records a success in one transaction: the state (allowed from pending, matched and failed),
// an extra's bonus slot when no slot is given, the placement; then the log line and the
// change signal. Nothing happens when the media was placed by hand meanwhile or is gone.
base::Result<void> attachIdentified(App& app, const IdentMedia& m, std::vector<int64_t> slots, int64_t owner,
                                    const std::optional<IdentGrab>& grab, std::string_view state,
                                    const meta::Parsed& p);

// A final failure (identForGood) is recorded and answers success; any other error comes back.
base::Result<void> notIdentified(App& app, int64_t mediaId, const base::Error& err);

// Records a final failure: state failed with the reason's code, the file taken off its slots,
// the log line and the event "media". A media in state manual is never touched. With
// keepReason, a file already failed keeps the reason it has.
void markUnidentified(App& app, int64_t mediaId, const base::Error& err, bool keepReason = false);

// Makes the state, registers "identify" with its stop hook, and sets the seams identification
// completes elsewhere (the title hooks' search entry, the sources' re-identification).
void installIdentify(App& app);

}  // namespace brindel::server
