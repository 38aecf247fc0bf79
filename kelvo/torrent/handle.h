// The public handle of one torrent of the session: a reference to the torrent's record (copies
// refer to the same torrent). Each operation is answered from fields other tasks may read, by
// a command the loop takes, or by a request the loop answers; operations that change what
// survives a restart write the resume file first and then command the loop.
//
// Threads: any thread but the session's own I/O threads (commands block until the loop takes
// them). A handle whose torrent was removed or closed stays usable: commands return at once,
// stats() gives the zero record, lists are empty, notifyStop() gives none, setWanted() gives
// "torrent is closed" (a hung torrent gives the hang's error instead).
#pragma once

#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "kelvo/torrent/torrent.h"
#include "kelvo/torrent/torrent_stats.h"

namespace kelvo {

class Torrent {
 public:
  explicit Torrent(TorrentRecordPtr t) : torrent_(std::move(t)) {}

  const std::string& id() const { return torrent_->identity.id; }
  // The name the torrent was added with (stats() gives the metadata's name once known).
  const std::string& name() const { return torrent_->identity.name; }
  const InfoHash& infoHash() const { return torrent_->identity.infoHash; }
  SysTime addedAt() const { return torrent_->identity.addedAt; }
  int port() const { return torrent_->port(); }
  std::string dir() const { return torrent_->storage->rootDir(); }
  // "torrent metadata not ready" before the metadata; padding files left out.
  Result<std::vector<TorrentFile>> files() const { return torrent_->files(); }
  // "torrent not running so file stats unavailable" while the pieces are not made.
  Result<std::vector<FileStats>> fileStats() const { return torrent_->fileStats(); }
  // The bitfield's bytes and its length in bits; none and 0 before it is known.
  std::pair<std::vector<uint8_t>, uint32_t> pieces() const { return torrent_->pieceBits(); }
  // "torrent is private" for a private torrent.
  Result<std::string> magnet() const { return torrent_->magnet(); }
  // A .torrent file around the metadata; "torrent metadata not ready" before it.
  Result<std::string> torrent() const { return torrent_->torrentFile(); }
  Signal& notifyClose() const { return torrent_->closing(); }
  std::shared_ptr<Signal> notifyComplete() const { return torrent_->completion(); }
  Signal& notifyMetadata() const { return torrent_->metadataCompletion(); }

  TorrentStats stats() const;
  std::vector<TrackerStats> trackers() const;
  std::vector<PeerStats> peers() const;
  std::vector<WebseedStats> webseeds() const;
  // The queue that receives the current run's stop error; none when closed or stopped.
  std::shared_ptr<Chan<Error>> notifyStop() const;

  // "started" in the resume file, then the command; a failed write sends nothing.
  Result<void> start() const;
  Result<void> stop() const;
  // The stored bitfield deleted, then the command.
  Result<void> verify() const;
  void announce() const;
  // The tracker object (its scheme checked), a new tier in the stored trackers, then the
  // command that starts announcing to it.
  Result<void> addTracker(const std::string& url) const;
  // A peer to dial, as "host:port": the text's split and port errors; a host name is
  // resolved later and dropped when it does not resolve.
  Result<void> addPeer(const std::string& hostport) const;
  // none: every file wanted. The loop's answer, or "torrent is closed".
  Result<void> setWanted(std::optional<std::vector<std::string>> paths) const;

  // Hands the torrent over to the session whose remote control is at target ("http://host:port"):
  // stops it, sends its record and a tar of its files to "/move-torrent", and removes it here
  // with its data when the target answers 200 ("http error: %d" otherwise, the torrent stays,
  // stopped). Fails when nothing moves for 60 s.
  Result<void> move(const std::string& target) const;

  const TorrentRecordPtr& record() const { return torrent_; }
  friend bool operator==(const Torrent& a, const Torrent& b) { return a.torrent_ == b.torrent_; }

 private:
  TorrentRecordPtr torrent_;
};

// Reads many torrents at once: every torrent is asked one question on its own strand, all
// together (TorrentRecord::readReading: answered at once between two events of its loop),
// and the answer comes once the last has answered (one wait instead of one per question,
// and the caller is free meanwhile). withTrackers[i] asks torrent i for its trackers
// too (missing: no), answered in the same turn of its loop as the stats. The readings in the order of ts; a closed torrent reads as stats() and trackers() read
// it. The questions are sent by one job on the session's I/O threads. The future is not to be
// waited on from one of the session's own I/O threads.
std::future<std::vector<TorrentReading>> readTorrents(const std::vector<Torrent>& ts, const std::vector<bool>& withTrackers);

// Runs a's steps on a fresh strand of ex and blocks the caller until they are done (not to be
// called on one of ex's own threads).
template <class T>
T blockOn(Executor ex, Awaitable<T> a) {
  return asio::co_spawn(asio::make_strand(ex), std::move(a), asio::use_future).get();
}

}  // namespace kelvo
