// Following the downloads: one pass every 5 s (the loop "torrents", after an addition and
// after a restart) moves each unfinished download one step: checked, placed or queued,
// started as places free up, yielding its place after 30 minutes without receiving while
// another waits, failed after a week without anything, stopped whole to be moved into place,
// and shared by turns under the sharing rule and limit.
//
// Threads: a pass holds torrentsMu from followSession to its end; torrentProgress and
// trackerSaid take no lock of this side.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace kelvo {
class Torrent;
struct TorrentStats;
struct TrackerStats;
}  // namespace kelvo

namespace brindel::server {

class App;

// One row of a pass; missing times read as 0.
struct TorrentRow {
  std::string id, name, folder, path, state;
  int64_t size = 0;
  bool magnet = false;
  int64_t addedAt = 0, startedAt = 0, receivedAt = 0, idleSecs = 0, sentAt = 0;
  bool waits = false;
};

// What the trackers said: the best working tracker's counts, or the first failure.
struct TrackerSaid {
  int64_t seeders = 0, leechers = 0;
  std::string refused, unreached;  // left out when empty
  bool operator==(const TrackerSaid&) const = default;
};
void to_json(base::Json& j, const TrackerSaid& t);

// One pass; nothing while acquisitions are off, nor with no unfinished row and no VPN to keep.
void followTorrents(App& app);
// Tries a failed download again: 400 "only a failed download is tried again", 400 "this
// download is no longer there: add it again", 409 "another release of this title is on its way:
// remove it first", the engine's or the transaction's error.
base::Result<void> retryTorrent(App& app, std::string_view id);
// The paths to download (none: every file) or the grabs' refusal; no metadata: none.
base::Result<std::vector<std::string>> torrentChecked(App& app, const kelvo::Torrent& t, std::string_view id);
// Ends a download that got nothing for a week: stopped, its grabs told "dead", failed.
void torrentDied(App& app, const kelvo::Torrent& t, std::string_view reason, const TorrentRow& row);
// Adds the whole seconds since the last count to idle_secs of the rows downloading or in
// metadata, the fraction carried; a first count or a hold-up of 20 s or more counts nothing.
void countIdle(App& app);
// Hands the row's peers (white-space separated) to the torrent.
void givePeers(App& app, const kelvo::Torrent& t, std::string_view id);
// The trackers' word; none without trackers.
std::optional<TrackerSaid> trackerSaid(const kelvo::Torrent& t);
// The same word from a tracker list already read.
std::optional<TrackerSaid> trackerSaid(const std::vector<kelvo::TrackerStats>& trackers);
// completed ÷ total from the engine, 0 without an open session or such a torrent (never opens
// the session).
double torrentProgress(App& app, std::string_view id);
// The counters of one 5 s round: one update only when a count grew.
void countTorrent(App& app, std::string_view id, const kelvo::TorrentStats& st);

// Fills the engine's hook (installTorrents).
void installFollow(App& app);

}  // namespace brindel::server
