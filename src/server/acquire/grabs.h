// The grabs' states and their guarded moves. Every change of a grab's state goes through
// grabTo or torrentGrabsAgain, each one UPDATE guarded by the state it may be reached from, so
// that of two writers racing on one grab only one moves it; the database refuses any other
// state word (the triggers "grabs: no such state").
//
// A grab's folder is read in SQL (grabFolderSQL) and the source paths under it are matched by
// underPath, the range form that the index source_paths_path serves.
//
// Threads: any; no lock is taken here. The settling runs of the grabs hold the acquisitions'
// settleLock (detail/state.h) for their whole run.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace brindel::db {
class Execer;
}

namespace brindel::server {

class App;

// A grab's state: one of the six words of kGrabStates.
using GrabState = std::string_view;
inline constexpr std::array<GrabState, 6> kGrabStates = {"downloading", "checking", "review",
                                                         "done",        "rejected", "failed"};

// A target state and the states it may be reached from (unused places are empty).
struct GrabMove {
  GrabState target;
  std::array<GrabState, 3> from;
};
// The allowed moves: "done" and "rejected" are final; "failed" leaves only when its torrent is
// tried again; "checking" may be reached again from itself.
inline constexpr std::array<GrabMove, 6> grabMoves = {{
    {"downloading", {"failed"}},
    {"checking", {"downloading", "checking", "review"}},
    {"review", {"downloading", "checking"}},
    {"done", {"downloading", "checking", "review"}},
    {"rejected", {"downloading", "checking", "review"}},
    {"failed", {"downloading", "checking", "review"}},
}};

// Moves one grab when its current state allows the target: `detail` stored as NULL when
// empty, `done_at` cleared for "downloading", kept for "checking", now otherwise. An end
// ("review", "done", "rejected", "failed") is journalled as "grab_end". True when the row
// moved; a refused move or a failed write (logged) gives false.
bool grabTo(App& app, int64_t grabID, GrabState target, std::string_view detail);

// The grabs of a torrent tried again go back to "downloading" from "failed", `detail` and
// `done_at` cleared, `hand`, `root`, `verdict` and `why` kept; nothing journalled. Runs on the
// caller's handle or open transaction.
base::Result<void> torrentGrabsAgain(db::Execer& ex, std::string_view torrentID);

// Ends a grab in "failed" or "rejected" for good: its release blocklisted under its guid and
// info hash with the blocklist reason, the grab moved to the target with the detail, and every
// search of the title made due now with its back-off restarted. Each step runs whatever the one
// before did (a grab already ended stays as it is, its release blocked all the same). The
// detail and the reason are stored masked (shownText: an error may name an address with a key).
void refuseGrab(App& app, int64_t grabID, int64_t title, std::string_view guid, std::string_view infohash,
                std::string_view name, GrabState target, std::string_view detail, std::string_view reason);

// The folder of a grab's files as one SQL expression over a grab row `g` LEFT JOINed to its
// torrent row `t` ("FROM grabs g LEFT JOIN torrents t ON t.id = g.torrent_id"): the grab's
// root when the torrent row is gone, the torrent's path, "/" and name when both are set, else ''
// (a torrent not placed yet).
std::string grabFolderSQL(std::string_view g = "g", std::string_view t = "t");
// The folder of one grab; "" when the grab is gone or its torrent is not placed yet.
std::string grabFolder(App& app, int64_t grabID);

// The SQL test that the path column lies in the folder (an SQL expression: a column, or a
// numbered parameter such as ?1, since it is written three times): it is the folder or begins with the folder and "/". Written as a range on the
// column, never with LIKE ("_" and "%" are plain characters of folder names), so that an index
// on the column serves it. An empty folder matches nothing, not the whole library.
std::string underPath(std::string_view column, std::string_view folder);

}  // namespace brindel::server
