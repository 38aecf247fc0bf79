// Progress reports from players: POST /api/progress from a playing player every few
// seconds (the playback's head, what it shows, its play record, and the viewer's position in
// the episode), and POST /api/progress/offline from a device that played a file kept offline
// (its last position only).
//
// Threads: request tasks. A report touches memory only (the session and the progress
// buffers) unless it ends a playback.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "base/error.h"
#include "base/json_fwd.h"
#include "http/server.h"
#include "server/playback/plays.h"

namespace brindel::server {

class App;
struct User;

// What a report asks of subsystems outside the catalog; each unset seam does nothing
// (screen time: no limit, the answer null; usage reporting off; no conversion to keep).
struct ReportSeams {
  // Keeps the playback's conversion on the fly alive.
  std::function<void(App&, int64_t session)> liveKeep;
  // Usage reporting: whether it is on, and the record of one report of a viewer's playback.
  std::function<bool(App&)> usageOn;
  std::function<void(App&, const PlaySession&, const User&, const base::Json& conditions, bool end)> usagePlay;
  // The viewer's time zone for its days (empty: the server's).
  std::function<std::string(App&, const User&)> userZone;
  // Notes the device's time zone for the viewer.
  std::function<void(App&, const User&, std::string_view tz)> screenSeen;
  // The screen-time answer of a report; unset: null.
  std::function<base::Json(App&, const User&, int64_t media, bool playback, bool end)> screenReport;
};
// The App's report seams (made by installCatalog).
ReportSeams& reporting(App& app);

// The slot, episode and part in whose span a position of a file falls: the first part, in
// part order over the file's slots, played by the file that starts at or before the position
// and ends after it (or at the file's end). None when no slot holds it there.
std::optional<SlotPlay> offlineSlot(App& app, int64_t media, double position);

// POST /api/progress: 400 for a body that is not a JSON object of the right members; a
// report whose token is bad, foreign, expired or of another media answers {"ok":true} and
// records nothing.
base::Result<base::Json> progressReport(App& app, http::Request& r);
// POST /api/progress/offline: 404 "not found" when no slot holds the file at the position.
base::Result<base::Json> offlineReport(App& app, http::Request& r);

}  // namespace brindel::server
