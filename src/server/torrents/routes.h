// The administrator's Torrents page: the listing of every download with its progress, grabs
// and library files, the torrent settings, adding by upload or magnet link, and the batch
// actions (retry, remove, stop sharing, delete, and asking what a removal would lose).
//
// Threads: request tasks. The listing holds the engine owner's lock only to take the session
// pointer; each torrent answers through its own command channel. stopSharing takes torrentsMu
// through followSession.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "http/mux.h"
#include "server/torrents/follow.h"
#include "server/torrents/records.h"

namespace brindel::http {
class Request;
}

namespace brindel::server {

class App;

// One download as the page shows it; keys marked "omitted" are left out when empty, zero or
// false.
struct TorrentItem {
  std::string id, name, state, phase;
  std::string error;  // omitted
  int64_t size = 0, done = 0;
  int64_t down = 0, up = 0;  // bytes/s
  int64_t uploaded = 0;
  int64_t peers = 0;
  int64_t eta = 0;  // seconds; 0: none
  std::string folder;
  double ratio = 0;
  int64_t addedAt = 0, doneAt = 0;
  bool metadata = false;
  std::vector<int> pieces;      // omitted
  std::string forWhat;          // `for`, omitted
  int64_t work = 0;             // `work_id`, omitted
  int64_t release = 0;          // omitted
  std::string outcome, reason;  // omitted
  std::string tasteFor, tasteLike;  // omitted
  bool automatic = false;           // `auto`, omitted
  std::string why;                  // omitted
  std::string verdict;              // raw JSON, omitted
  std::string placed;               // omitted
  int64_t title = 0;                // `title_id`, omitted
  std::string titleOf;              // `title`, omitted
  std::string detail;               // omitted
  int64_t onSeries = 0;             // omitted
  int64_t serves = 0, spares = 0;   // omitted
  int64_t queuedAt = 0;
  int64_t quiet = 0, yielded = 0;  // omitted
  bool waits = false;              // omitted
  std::optional<TrackerSaid> tracker;  // omitted
};
// Appends the item's JSON object to out (the listing writes its items as text).
void appendJSON(std::string& out, const TorrentItem& t);

// The rank of a per-file state ("served" 1, "spare" 2, "pending" 3, "unidentified" 4; else 0).
int placedRank(std::string_view state);

// One destination folder as shown; free and total 0 when the room cannot be read. source: the
// folder is a library source or lies under one.
struct TorrentFolder {
  std::string path;
  int64_t free = 0, total = 0;
  bool source = false;
};
void to_json(base::Json& j, const TorrentFolder& f);

// Every download, newest added first (live: only those neither done nor failed), in a fixed
// number of queries whatever their count.
std::vector<TorrentItem> listTorrents(App& app, bool live);
// At most 120 cells, each the share (0–100) of its pieces present; bits most significant first.
std::vector<int> pieceMap(const std::vector<uint8_t>& bits, uint32_t count);
// The stored sums, the rows' counters added, and while the session is open its speeds, peers
// and torrents.
TorrentTotals torrentTotals(App& app);
// Ends the sharing of a seeding download at once; anything else (an unknown id too) succeeds
// doing nothing. The session's refusal when it cannot be opened.
base::Result<void> stopSharing(App& app, std::string_view id);

// A download handed in: a multipart form's file "file" (its name less a final ".torrent"), or
// the JSON body's `magnet` (trimmed, kept even beside a decoding error). error: 400 "missing
// file", 400 "a .torrent file is 8 MB at most", or the JSON reader's.
struct TorrentGiven {
  std::optional<std::string> data;
  std::string magnet, name;
  base::Result<void> error;
};
inline constexpr size_t kMaxTorrentFile = 8 << 20;
TorrentGiven torrentGiven(http::Request& r);

// GET /api/admin/torrents, PUT /api/admin/torrents/settings, POST /api/admin/torrents and
// POST /api/admin/torrents/batch.
void apiTorrents(App& app, http::Mux& mux);

// Fills the administration's torrent seams (installTorrents).
void installTorrentRoutes(App& app);

}  // namespace brindel::server
