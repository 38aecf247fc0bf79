// The grabs' states and their guarded moves. Every change of a grab's state goes through
// grabTo or torrentGrabsAgain, each one UPDATE guarded by the state it may be reached from, so
// that of two writers racing on one grab only one moves it; the database refuses any other
// state word (the triggers "grabs: no such state").
//
// Threads: any; no lock is taken here.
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

}  // namespace brindel::server
