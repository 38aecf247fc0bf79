// A grab's file held against what the grab was taken for, once identification placed it: the
// right title, season and episode, a plausible length, and for a film the right cut. A file
// that does not fit is given up again with a reason code the Identification page shows (each
// one a final failure over errNoMatch), and its grab goes to review, or, for a season pack,
// to hand placement; a film that proves to be another cut of the title gets a cut of its own.
//
// Threads: any. grabPlaced runs under the acquisitions' settleLock (settle.h); it takes the
// title's key lock "cuts:" + id (App::titleLocks) around the one transaction that makes a cut.
// grabUnidentified runs inside identification's failure path and takes no lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "server/indexers/verdict.h"

namespace brindel::server {

class App;

// The reasons a placed file does not fit its grab. Code: the name and each argument after ":".
base::Error grabOtherReason(std::string_view grabLabel, std::string_view foundLabel);  // grab_other:<grab label>
base::Error grabEpisodeReason(std::string_view asked, std::string_view found);         // grab_episode:<asked>:<found>
base::Error grabSeasonReason(int asked, int found);                                    // grab_season:<asked>:<found>
base::Error grabLengthReason(double fileSeconds, int tmdbMinutes);                     // grab_length:<min>:<tmdb>
base::Error grabPackReason(int season, int counted, int listed);                       // grab_pack:S:counted:listed
// "grab_pack_hand": a file of a pack placed by hand, made once.
const base::Error& errPackHand();

// Where the file is placed: its first placement by span start (none as 0), then the episode
// row's season and number; none when it is placed nowhere. season is 0 for a NULL season and
// number is set only for a series' episode; kind is the title's kind.
std::optional<FileSlot> slotOfFile(App& app, int64_t media);

// Whether the placed file fits the grab, so that the grab may be settled. A file placed in
// another title, season or episode, or of an implausible length, is handed to grabMismatch;
// a file of a pack placed by hand is given up again; a film of another edition or length is
// moved to a cut of its own (true). Placed nowhere or in a bonus: false, nothing written.
// The grab's hand must have been read again just before.
bool grabPlaced(App& app, int64_t media, const GrabRow& grab);

// The file given up with the reason: a season pack's grab goes to hand placement, any other
// to "review" with the reason's code and its release blocked.
void grabMismatch(App& app, int64_t media, const GrabRow& grab, const base::Error& why);

// A season pack whose files are to be placed by hand: the grab back to "checking" with hand
// "pack_hand:" + code and its release blocked; every matched file of the folder is given up
// with errPackHand. A grab that is already final is left alone.
void packByHand(App& app, int64_t grabID, std::string_view guid, std::string_view infohash, std::string_view name,
                std::string_view folder, std::string_view code);

// A file of the fingerprint failed identification for good: each of its grabs (newest first)
// of a series gives the file its series hint, and each without hand goes to "review" with
// the reason's code, its release blocked when it moved.
void grabUnidentified(App& app, std::string_view fingerprint, const base::Error& why);

}  // namespace brindel::server
