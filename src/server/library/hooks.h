// The change hooks every change of a title's files ends with, and the small readers of the
// title model that the catalog, playback and the logs use.
//
// Whatever changes which files a title has (import, identification, encode passes, the
// title-files administration, deletion of files) calls onMediaChanged or onChanged after its
// write transaction ended: multi-part films are found, the playing copies of the touched
// slots settled, the titles' search entries, ages and cached views refreshed, and the web
// client told with one "catalog" event {"media": id} per file. Hooks hold no state and may
// run on several tasks at once.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "console/console.h"
#include "server/library/titlerows.h"

namespace brindel::server {

class App;

// Services of other subsystems the hooks run; each step is skipped while its seam is unset.
struct HookSeams {
  // Tracks: the files' original audio languages set again.
  std::function<void(App&, const std::vector<int64_t>& media)> originalTrackLangs;
  // Search: the title's search entry written again.
  std::function<void(App&, int64_t title)> refreshSearch;
  // Ages: the titles' effective ages recomputed soon (an empty list: every title).
  std::function<void(App&, const std::vector<int64_t>& titles)> scheduleAges;
  // Acquisition: the titles that now have files.
  std::function<void(App&, const std::vector<int64_t>& titles)> filmsArrived;
  // Acquisition: downloads waiting for their files' identification settled against what is
  // placed now (after a hand edit of a title's files).
  std::function<void(App&)> grabsSettled;
  // Catalog: a work's title in the server's languages ('' when unknown).
  std::function<std::string(App&, int64_t title)> workTitle;
  // Subtitles: an encoded media takes in the subtitle files newly found beside its source
  // (its "subs" job). Unset: nothing is queued; the files stay listed in external_subs.
  std::function<void(App&, int64_t media)> takeSidecars;
  // Identification: the metadata languages, most wanted first (its setting "meta").
  std::function<std::vector<std::string>(App&)> metaLangs;
  // Suggestions: the library model forgotten after a change of these titles' files, so that
  // the next one reads again only what changed for them. Unset: the memo key "library" is
  // forgotten.
  std::function<void(App&, const std::vector<int64_t>& titles)> forgetTitles;
};

struct HooksState {
  HookSeams seams;
};
HooksState& hooksOf(App& app);

// The metadata languages, most wanted first, through HookSeams::metaLangs; ["en"] while the
// seam is unset.
std::vector<std::string> metadataLangs(App& app);

// The log of the catalog's changes (system "catalog").
const console::Logger& catalogLog();

// Makes the hooks' and the copies' state and sets what they complete elsewhere: the sources'
// change hook, and the job runner's start-up repair of broken slots and its media labels
// and the one-time search for multi-part films (after installJobs and installSources).
void installTitleFiles(App& app);

// ---- Change hooks --------------------------------------------------------------------------

// After files were placed, taken away, identified, encoded or found gone: partsFound, then
// settleSlots of their slots, then notifyMedia of the files followed by the copies that
// started or stopped playing.
void onMediaChanged(App& app, const std::vector<int64_t>& media);
// The same after a change by hand that also names slots: the slots' playing copies are read
// before anything is settled and told too, so the web client hears of the old copy as well.
void onChanged(App& app, const std::vector<int64_t>& media, const std::vector<int64_t>& slots);
// Each file once (first occurrence kept): their track languages, the search entry of each
// distinct title holding them, the titles' ages and the library model (forgetTitles, only
// when some title holds them), the arrived films, then one "catalog" event per file in order.
void notifyMedia(App& app, const std::vector<int64_t>& media);
// The library model forgotten after a change of the titles' files, their seasons or their
// cuts (HookSeams::forgetTitles): a change the files' titles no longer show (a copy removed
// with nothing in its place, a cut moved to another title) names its titles here, read
// before the change.
void forgetTitles(App& app, const std::vector<int64_t>& titles);

// ---- Readers -------------------------------------------------------------------------------

// The episode row a file plays first: the smallest span start (NULL as 0), then the lowest
// season, then the lowest episode, among the slots it is placed in; 0 when placed nowhere.
int64_t mediaWork(App& app, int64_t media);
// The title a season or episode row belongs to (its cut's title); the id itself for a title
// or when the read fails.
int64_t rootWork(App& app, int64_t work);
// One picture of the kind for a work in the viewer's languages: (id, colour), or (0, "").
// Pinned pictures first (to the first language's base, then to every language); otherwise
// the lowest language score, then the larger backdrop, then the lower position.
std::pair<int64_t, std::string> pickArt(const std::vector<ArtRow>& rows, std::string_view kind,
                                        const std::vector<std::string>& langs);
// The title for the languages: for each language in turn the first non-empty title among the
// rows of its base language, else the first non-empty title, else "".
std::string localTitle(const std::vector<LocRow>& rows, const std::vector<std::string>& langs);
// A label for messages: the title's name, and for an episode of a series a space and its
// numbers in its cut's default layout ("S01E03").
std::string workLabelOf(App& app, int64_t work);

// ---- Integrity -----------------------------------------------------------------------------

// Sets works.playable right where it drifted from work_playable; warns when it had to.
void syncPlayable(App& app);
// Settles the slots whose playing copy cannot serve, and those playing nothing while a placed
// copy could.
void settleBroken(App& app);

}  // namespace brindel::server
