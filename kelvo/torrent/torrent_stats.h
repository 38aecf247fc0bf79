// What a torrent reports about itself: the TorrentStats record, its tracker, peer and web-seed lists,
// and the arithmetic behind them (the ETA and its rounding). The records are built inside the
// torrent's loop (TorrentRecord::stats and the get* lists) and handed out by value.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "kelvo/announcer.h"
#include "kelvo/error.h"
#include "kelvo/netx.h"
#include "kelvo/peersource.h"
#include "kelvo/torrent/torrent_status.h"

namespace kelvo {

using brindel::base::Duration;
using brindel::base::SysTime;

// 20 bytes; string() gives 40 lower-case hexadecimal digits, high half first.
struct InfoHash {
  std::array<uint8_t, 20> bytes{};
  std::string string() const;
  friend auto operator<=>(const InfoHash&, const InfoHash&) = default;
};

struct TorrentStats {
  InfoHash infoHash;
  int port = 0;
  TorrentStatus status = TorrentStatus::stopped;
  Error error;
  struct {
    uint32_t checked = 0, have = 0, missing = 0, available = 0, total = 0;
  } pieces;
  struct {
    int64_t completed = 0, incomplete = 0, total = 0, downloaded = 0, uploaded = 0, wasted = 0, allocated = 0;
  } bytes;
  struct {
    int total = 0, incoming = 0, outgoing = 0;
  } peers, handshakes;
  struct {
    int total = 0, tracker = 0, dht = 0, pex = 0;
  } addresses;
  struct {
    int total = 0, snubbed = 0, choked = 0, running = 0;
  } downloads;
  struct {
    int total = 0, snubbed = 0, running = 0;
  } metadataDownloads;
  std::string name;
  bool isPrivate = false;
  int fileCount = 0;
  uint32_t pieceLength = 0;
  Duration seededFor{0};
  struct {
    int64_t download = 0, upload = 0;
  } speed;
  std::optional<Duration> eta;
};

// The public order of peer sources (the engine's own order puts "added by hand" before
// "incoming").
enum class PeerSource : int { tracker = 0, dht = 1, pex = 2, incoming = 3, manual = 4 };
PeerSource publicSource(detail::AddrSource s);

struct TrackerStats {
  std::string url;
  AnnouncerStatus status = AnnouncerStatus::NotContacted;
  int leechers = 0, seeders = 0;
  Error error;  // an AnnounceError, or none
  std::string warning;
  SysTime lastAnnounce{}, nextAnnounce{};
};

struct PeerStats {
  std::array<uint8_t, 20> id{};
  std::string client;
  TCPAddr addr;
  PeerSource source = PeerSource::tracker;
  SysTime connectedAt{};
  bool downloading = false, clientInterested = false, clientChoking = false, peerInterested = false,
       peerChoking = false, optimisticUnchoked = false, snubbed = false, encryptedHandshake = false,
       encryptedStream = false;
  int64_t downloadSpeed = 0, uploadSpeed = 0;
};

struct WebseedStats {
  std::string url;
  Error error;
  int64_t downloadSpeed = 0;
};

// What a listing reads of one torrent in one turn of its loop: its TorrentStats and, when
// asked for, its tracker list.
struct TorrentReading {
  TorrentStats stats;
  std::vector<TrackerStats> trackers;
};

// The time to fetch incomplete bytes at speed bytes a second (whole seconds, rounded by the
// size of the ETA); none at speed 0 and none above one year (a few bytes a second with many
// gigabytes missing would not fit a duration, and says nothing to a person anyway).
std::optional<Duration> eta(int64_t incomplete, int64_t speed);
// The rounding of an ETA by its size: above 8 h to the hour, above 4 h to 30 min, ... above
// 1 min to 5 s; nearest multiple, halves away from zero.
Duration roundETA(Duration d);

}  // namespace kelvo
