// The settling of grabs: a grab ends "done" when its file plays, "rejected" when the copy there
// stays the better one or when it brought nothing new, "failed" when its files are gone, and
// "done" once the administrator placed what identification could not. Identification reports
// a placed file (grabIdentified), the pipeline a file's first encode pass (grabsReady); the
// sweep (grabsSettled) settles what those could not, from the counts of each grab's folder.
// A wanted film that has a copy that plays, from any source, stops being wanted.
//
// Threads: any. grabIdentified, grabsReady and grabsSettled hold the acquisitions' settleLock
// for their whole run, so no two of them meet and a sweep never counts a folder while a grab
// is being settled; grabKept runs only under it. filmsArrived takes no lock (each write is one
// statement on the database's single writer). See docs/acquisitions.md.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "server/indexers/verdict.h"

namespace re2 {
class RE2;
}

namespace brindel::server {

class App;

// ^grab_(length|episode|season|other|pack): — the reason codes that send a season pack's
// files to be placed by hand.
const re2::RE2& packHandCodes();

// Identification placed a file this grab brought (the grab in "downloading" or "checking"):
// when it fits the grab, the change is signalled and, once the file is through its first
// encode pass, the grab is settled against the copy that plays.
void grabIdentified(App& app, int64_t media, const GrabRow& grab);
// A file finished its first encode pass: its placed file's grabs in "checking" without hand
// are settled.
void grabsReady(App& app, int64_t media);
// The grab of a placed file settled against the slot's playing copy: "done" (the title's
// searches of what arrived deleted) when the file plays or nothing plays there; else its
// release blocked and, unless another of its files plays or still waits, "rejected".
// Runs under settleLock.
void grabKept(App& app, int64_t media, const GrabRow& grab);
// Whether some file of the grab's folder is the copy that plays its slot (not in a bonus).
bool grabPlays(App& app, const GrabRow& grab);
// Whether some other file of the grab's folder still waits for identification or, placed
// (not in a bonus), for its first encode pass.
bool grabWaits(App& app, const GrabRow& grab, int64_t media);

// Of the titles, every film still wanted whose cuts hold a copy in a slot: no longer wanted,
// its search rows deleted, logged. Each write is best effort.
void filmsArrived(App& app, const std::vector<int64_t>& titles);

// The sweep: every grab in "checking" or "review" with a folder settled by the first rule its
// folder's counts meet (docs/acquisitions.md). A folder counts as gone only when its parent
// is there and readable, so an unmounted disk fails no grab.
void grabsSettled(App& app);

// The sweep's counts of one folder (the parameter ?1), one per (media file, source path) pair
// under it: all, pending, manual, matched, failed, the greatest rel_path of a failed file, the
// pairs whose file also lies outside the folder, and the smallest media id. Its bench runs the
// same text.
const std::string& folderCountsSQL();

// What a media file serves, for messages: its episode row's label for a series, else its
// title's; the file's base name when it is placed nowhere.
std::string mediaWorkLabel(App& app, int64_t media);

// Fills the library's HookSeams::filmsArrived and grabsSettled, identification's
// grabIdentified and grabUnidentified, and the pipeline's grabsReady.
void installSettle(App& app);

}  // namespace brindel::server
