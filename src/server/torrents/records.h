// The server's downloads: one row of `torrents` per download of the engine, its nine state
// words and the moves allowed between them, the guarded move every state change goes through,
// and the three settings of the torrent side ("torrents", "torrent_totals", "torrent_ports").
//
// Threads: any. A move is one guarded UPDATE, so of two writers racing on one row only one
// moves it; the database refuses any other state word ("torrents: no such state"). Longer
// sequences of moves run under the torrents lock (torrents/detail/state.h).
#pragma once

#include <array>
#include <cstdint>
#include <source_location>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/jsonvalue.h"  // TorrentSettings holds its VPN part as a value
#include "db/sqlite.h"

namespace brindel::db {
class Execer;
}

namespace brindel::server {

class App;

// A download's state: one of the nine words of kTorrentStates.
using TorrentState = std::string_view;
inline constexpr std::array<TorrentState, 9> kTorrentStates = {"vpn",    "metadata", "waiting", "queued", "downloading",
                                                               "moving", "seeding",  "done",    "failed"};

// A target state and the states it may be reached from (unused places are empty).
struct TorrentMove {
  TorrentState target;
  std::array<TorrentState, 6> from;
};
// The allowed moves; no move leaves "done", and a row is inserted only as "metadata" or "vpn".
inline constexpr std::array<TorrentMove, 8> torrentMoves = {{
    {"metadata", {"vpn", "failed"}},
    {"waiting", {"metadata", "queued"}},
    {"queued", {"metadata", "downloading", "failed"}},
    {"downloading", {"metadata", "waiting", "queued"}},
    {"moving", {"downloading"}},
    {"seeding", {"moving"}},
    {"done", {"moving", "seeding"}},
    {"failed", {"vpn", "metadata", "waiting", "queued", "downloading", "moving"}},
}};

// Moves the row `id` to the target when its current state is an allowed source, setting also
// the assignments of `extra` (plain "?" placeholders, bound to args in order), in one UPDATE
// on the handle or open transaction. True when the row moved; a failed write is logged and
// gives false.
bool torrentToArgs(db::Execer& ex, std::string_view id, TorrentState target, std::string_view extra, db::Args args,
                   std::source_location loc = std::source_location::current());
template <class... A>
bool torrentTo(db::Execer& ex, std::string_view id, TorrentState target, std::string_view extra, const A&... args) {
  const db::Value v[] = {db::Value(args)..., db::Value()};
  return torrentToArgs(ex, id, target, extra, db::Args(v, sizeof...(A)));
}

// Ends a download ("done" or "failed"): `error` = the reason (NULL when empty), `done_at` the
// first end kept. When the row moved: a failure is logged under "torrents" with the download's
// name and told to its grabs; then the files kept only for its sharing are discarded. Nothing
// happens when the row did not move.
void setTorrent(App& app, std::string_view id, TorrentState target, std::string_view reason);

// The number of downloads in the state (0 when the read fails).
int64_t countState(App& app, TorrentState state);

// The reason stored for an engine error: "file_denied:" and the download's path for a
// permission error when the row has a path, else the error's own text.
std::string failWhy(const base::Error& e, std::string_view path);

// The setting "torrents"; every key is always written.
struct TorrentSettings {
  std::vector<std::string> folders;  // destination folders, absolute, in the order tried
  std::string seed = "stop";         // "stop", "ratio" or "always"
  double ratio = 1.0;                // the ratio of the rule "ratio"
  double downMbps = 0;               // the download limit in Mbit/s; 0: none
  int64_t upShare = 0;               // the torrents' share of the upload in %: 10, 25 or 50; 0 counts as 25
  int64_t maxActive = 0;             // downloads running at once; 0: no limit
  int64_t maxSeeding = 5;            // downloads sharing at once; 0: no limit
  base::Json vpn;                    // the VPN part, kept as stored (an object)
  // The DHT's first nodes, "host:port" each; none: the engine's built-in routers. An empty
  // list starts the DHT from what it meets alone (a network that must not reach them).
  std::optional<std::vector<std::string>> dhtNodes;
  TorrentSettings();
};
void to_json(base::Json& j, const TorrentSettings& s);
void from_json(const base::Json& j, TorrentSettings& s);

// Whether the settings' VPN part names a kind (the torrents are to go through a VPN).
bool vpnKindSet(const TorrentSettings& s);

// The stored settings over the defaults; a stored value that does not decode leaves the
// defaults.
TorrentSettings torrentSettings(App& app);
// Checks and stores the settings an administrator sends (a refusal is a 400 and stores
// nothing); new folders outside every library source become "direct" sources once every
// check passed. The VPN part stays as stored. The engine restarts (restartTorrents) only
// when the download limit or the effective upload share changed. The settings as stored.
base::Result<TorrentSettings> saveTorrentSettings(App& app, TorrentSettings s);

// The setting "torrent_totals": the sums of the downloads taken off the list (four counters
// always written; the rest left out at 0, filled only for display).
struct TorrentTotals {
  int64_t downloaded = 0;
  int64_t uploaded = 0;
  int64_t downSecs = 0;
  int64_t upSecs = 0;
  int64_t down = 0;
  int64_t up = 0;
  int64_t peers = 0;
  int64_t active = 0;
  int64_t since = 0;  // the earliest adding among them
};
void to_json(base::Json& j, const TorrentTotals& t);
void from_json(const base::Json& j, TorrentTotals& t);

// The setting "torrent_ports": the port the router last opened for torrents; 0 when none yet.
int64_t torrentPorts(App& app);
base::Result<void> saveTorrentPorts(App& app, int64_t port);

}  // namespace brindel::server
