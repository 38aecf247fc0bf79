// What a torrent reports: its TorrentStats record and its tracker, peer and web-seed lists (built in
// its loop), the seeding time, and the ETA's arithmetic.
#include "kelvo/torrent/torrent_stats.h"

#include <cmath>
#include <mutex>

#include "kelvo/stringutil.h"
#include "kelvo/torrent/errors.h"
#include "kelvo/torrent/session.h"
#include "kelvo/torrent/torrent.h"

namespace kelvo {

using namespace std::chrono_literals;

// There is no default case, so compilers that check switches over enums can warn when a status is
// added without a name. The views point at string literals and stay valid for the whole program.
std::string_view toString(TorrentStatus s) {
  switch (s) {
    case TorrentStatus::stopped: return "Stopped";
    case TorrentStatus::downloadingMetadata: return "Downloading Metadata";
    case TorrentStatus::allocating: return "Allocating";
    case TorrentStatus::verifying: return "Verifying";
    case TorrentStatus::downloading: return "Downloading";
    case TorrentStatus::seeding: return "Seeding";
    case TorrentStatus::stopping: return "Stopping";
  }
  return "";
}

// Each byte becomes two lowercase digits, high half first: 0xAF gives 10 and 15, hence "af". The
// output is fixed at 40 characters, so the hash may hold at most 20 bytes.
std::string InfoHash::string() const {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(40, '0');
  for (size_t i = 0; i < bytes.size(); ++i) {
    out[2 * i] = kHex[bytes[i] >> 4];
    out[2 * i + 1] = kHex[bytes[i] & 15];
  }
  return out;
}

PeerSource publicSource(detail::AddrSource s) {
  switch (s) {
    case detail::AddrSource::kTracker: return PeerSource::tracker;
    case detail::AddrSource::kDHT: return PeerSource::dht;
    case detail::AddrSource::kPEX: return PeerSource::pex;
    case detail::AddrSource::kManual: return PeerSource::manual;
    case detail::AddrSource::kIncoming: return PeerSource::incoming;
  }
  return PeerSource::tracker;
}

// Rounds to coarser steps the longer the time is, so a long estimate does not flicker. 3h10min is
// above 2h, so its step is 15min: 190 / 15 is 12 with 10 left, and as twice 10 reaches 15 it goes
// up to 13 steps, 3h15min. One minute or less is returned as it is.
Duration roundETA(Duration d) {
  struct Step {
    Duration above, to;
  };
  // Must stay sorted from longest to shortest, since the first threshold exceeded decides. The
  // comparison is strict: exactly 2h takes the 5min step of the 1h row.
  static constexpr Step kSteps[] = {{8h, 1h}, {4h, 30min}, {2h, 15min}, {1h, 5min},
                                    {30min, 1min}, {15min, 30s}, {5min, 15s}, {1min, 5s}};
  for (const auto& s : kSteps) {
    if (d <= s.above) continue;
    auto n = d.count(), m = Duration(s.to).count();
    auto q = n / m, r = n % m;
    if (r * 2 >= m) ++q;
    return Duration(q * m);
  }
  return d;
}

// No value when nothing is coming in, which also rules out a division by zero, or when the result
// passes a year. 1,000,000,000 bytes at 1,500,000 a second give 666 whole seconds, which the 15s
// step rounds to 660, or 11min.
std::optional<Duration> eta(int64_t incomplete, int64_t speed) {
  if (speed <= 0) return std::nullopt;
  int64_t secs = incomplete / speed;
  constexpr int64_t kYear = int64_t(365) * 24 * 3600;
  if (secs > kYear) return std::nullopt;
  return roundETA(std::chrono::seconds(secs));
}

// ---- built in the loop ----

void TorrentRecord::updateSeedDuration(SysTime now) {
  // Dropping the mark when not seeding keeps the gap out of the total: the first call after
  // seeding resumes only sets a new mark, and time is added from the second on.
  if (status() != TorrentStatus::seeding) {
    seedDurationUpdatedAt_ = SysTime{};
    return;
  }
  // A tick taken after a statistics request carries an older time than the mark: it adds
  // nothing and leaves the mark.
  if (seedDurationUpdatedAt_ != SysTime{}) {
    if (now <= seedDurationUpdatedAt_) return;
    state.seededForNanos += (now - seedDurationUpdatedAt_).count();
  }
  seedDurationUpdatedAt_ = now;
}

// Zero until the metadata, the piece list and the bitfield all exist.
int64_t TorrentRecord::bytesComplete() const {
  auto in = info();
  if (!pieces.bitfield || !pieces.list || pieces.list->empty() || !in) return 0;
  return completedBytes(*in, *pieces.bitfield);
}

// Reads the loop's state without a lock, so it must not run while an action is changing that state
// on another thread.
TorrentStats TorrentRecord::stats() {
  // Comes first so that seededFor below includes the time since the last tick.
  updateSeedDuration(session.clock().now());
  TorrentStats s;
  s.infoHash = identity.infoHash;
  s.port = port();
  s.status = status();
  s.error = state.error;
  s.addresses.total = sources.addrList->len();
  s.addresses.tracker = sources.addrList->lenSource(detail::AddrSource::kTracker);
  s.addresses.dht = sources.addrList->lenSource(detail::AddrSource::kDHT);
  s.addresses.pex = sources.addrList->lenSource(detail::AddrSource::kPEX);
  s.handshakes.incoming = int(peers.incomingHandshakers.size());
  s.handshakes.outgoing = int(peers.outgoingHandshakers.size());
  s.handshakes.total = s.handshakes.incoming + s.handshakes.outgoing;
  s.peers.total = int(peers.all.size());
  s.peers.incoming = int(peers.incoming.size());
  s.peers.outgoing = int(peers.outgoing.size());
  s.downloads.total = int(pieceDownloaders_.size());
  s.downloads.snubbed = int(pieceDownloadersSnubbed_.size());
  s.downloads.choked = int(pieceDownloadersChoked_.size());
  // With 10 downloads, 3 choked and 2 snubbed, 5 are running. The subtraction is right only while
  // a download is in at most one of the two subsets.
  s.downloads.running = s.downloads.total - s.downloads.choked - s.downloads.snubbed;
  s.metadataDownloads.total = int(infoDownloaders_.size());
  s.metadataDownloads.snubbed = int(infoDownloadersSnubbed_.size());
  s.metadataDownloads.running = s.metadataDownloads.total - s.metadataDownloads.snubbed;
  if (pieces.picker) s.pieces.available = pieces.picker->available();
  s.bytes.downloaded = state.bytesDownloaded.load();
  s.bytes.uploaded = state.bytesUploaded.load();
  s.bytes.wasted = state.bytesWasted.load();
  s.seededFor = Duration(state.seededForNanos.load());
  s.bytes.allocated = pieces.bytesAllocated;
  s.pieces.checked = pieces.checked;
  s.speed.download = int64_t(downloadSpeed_->rate1());
  s.speed.upload = int64_t(uploadSpeed_->rate1());
  if (auto in = info()) {
    // With a selection of files, the byte totals cover the wanted pieces alone, and so do the
    // incomplete bytes and the ETA computed from them. The piece counts still cover the whole
    // torrent.
    if (wantedPieces_) {
      auto [total, got] = wantedBytes(*in, *wantedPieces_, pieces.bitfield);
      s.bytes.total = total;
      s.bytes.completed = got;
    } else {
      s.bytes.total = in->length;
      s.bytes.completed = bytesComplete();
    }
    s.bytes.incomplete = s.bytes.total - s.bytes.completed;
    s.name = in->name;
    s.isPrivate = in->isPrivate;
    s.fileCount = int(in->files.size());
    s.pieceLength = in->pieceLength;
    s.pieces.total = in->numPieces;
  } else {
    s.name = identity.name;
  }
  s.name = detail::printable(s.name);
  if (pieces.bitfield) {
    // Needs pieces.total, so this must stay after the metadata block that sets it.
    s.pieces.have = pieces.bitfield->count();
    s.pieces.missing = s.pieces.total - s.pieces.have;
  }
  if (s.status == TorrentStatus::downloading) s.eta = eta(s.bytes.incomplete, s.speed.download);
  return s;
}

namespace {

// Shared by getTrackers() and readParked(), and the latter calls it on an announcer's strand, so
// it should touch nothing of the record.
TrackerStats trackerStatsOf(const PeriodicalAnnouncer& a, const AnnouncerStats& st) {
  TrackerStats t;
  t.url = a.tracker->url();
  t.status = st.status;
  t.leechers = st.leechers;
  t.seeders = st.seeders;
  if (st.error) t.error = makeAnnounceError(*st.error);
  t.warning = st.warning;
  t.lastAnnounce = st.lastAnnounce;
  t.nextAnnounce = st.nextAnnounce;
  return t;
}

}  // namespace

// Asks the announcers one after another, and the loop takes no other event until the last has
// answered. That also keeps the list from being changed by another action while the loop here
// holds references into it.
Awaitable<std::vector<TrackerStats>> TorrentRecord::getTrackers() {
  std::vector<TrackerStats> out;
  out.reserve(sources.announcers.size());
  for (auto& a : sources.announcers) {
    // A closed announcer answers with zero statistics.
    auto st = co_await asyncCallback<AnnouncerStats>(
        asio::use_awaitable, [&a](auto cb) { a->getStats([cb = std::move(cb)](AnnouncerStats s) mutable { cb(std::move(s)); }); });
    out.push_back(trackerStatsOf(*a, st));
  }
  co_return out;
}

void TorrentRecord::readParked(bool trackers, std::move_only_function<void(TorrentReading)> done) {
  TorrentReading r;
  r.stats = stats();
  // With no announcer there would be no last answer to call done, so the reading is handed over at
  // once, on the caller's thread.
  if (!trackers || sources.announcers.empty()) return done(std::move(r));
  // Every announcer asked at once; the last answer (on its own strand) hands the reading on.
  struct Gather {
    TorrentReading r;
    // A copy of the list keeps the announcers alive until they answer and keeps index i tied to
    // the same one, even if the record's list changes meanwhile.
    std::vector<std::shared_ptr<PeriodicalAnnouncer>> announcers;
    // Answers may come on different strands at the same time; this guards the reading and the
    // count.
    std::mutex mu;
    size_t left = 0;
    std::move_only_function<void(TorrentReading)> done;
  };
  auto g = std::make_shared<Gather>();
  g->r = std::move(r);
  g->announcers = sources.announcers;
  // Sized before anyone is asked, so each answer writes to its own place and the result keeps the
  // announcers' order, whichever answers first.
  g->r.trackers.resize(g->announcers.size());
  // Set to the full number before the first request, so an early answer cannot bring it to zero
  // too soon. With three announcers it goes 3, 2, 1, 0, and the third answer calls done.
  g->left = g->announcers.size();
  g->done = std::move(done);
  for (size_t i = 0; i < g->announcers.size(); ++i) {
    g->announcers[i]->getStats([g, i](AnnouncerStats st) {
      std::unique_lock lk(g->mu);
      g->r.trackers[i] = trackerStatsOf(*g->announcers[i], st);
      if (--g->left > 0) return;
      // The handler runs without the mutex held. The reading can be moved out unguarded because
      // every announcer has answered by then.
      lk.unlock();
      g->done(std::move(g->r));
    });
  }
}

std::vector<PeerStats> TorrentRecord::getPeers() const {
  std::vector<PeerStats> out;
  out.reserve(peers.all.size());
  for (const auto& p : peers.all) {
    PeerStats r;
    r.id = p->id;
    r.client = p->client();
    r.addr = p->addr();
    r.source = publicSource(p->source);
    r.connectedAt = p->connectedAt;
    r.downloading = p->downloading;
    r.clientInterested = p->clientInterested;
    r.clientChoking = p->clientChoking;
    r.peerInterested = p->peerInterested;
    r.peerChoking = p->peerChoking;
    r.optimisticUnchoked = p->optimisticUnchoked;
    r.snubbed = p->snubbed;
    // These two can differ: a cipher other than RC4 with a nonzero value means the handshake was
    // encrypted but the stream after it is not.
    r.encryptedHandshake = p->encryptionCipher.value != 0;
    r.encryptedStream = p->encryptionCipher == detail::kRC4;
    r.downloadSpeed = p->downloadSpeed();
    r.uploadSpeed = p->uploadSpeed();
    out.push_back(std::move(r));
  }
  return out;
}

std::vector<WebseedStats> TorrentRecord::getWebseeds() const {
  std::vector<WebseedStats> out;
  out.reserve(sources.webseeds.size());
  for (const auto& w : sources.webseeds) {
    // startWebseedDownloader() makes a new meter and clears the error for each download, so both
    // values belong to the latest one.
    out.push_back(WebseedStats{w->url, w->lastError, int64_t(w->downloadSpeed->rate1())});
  }
  return out;
}

}  // namespace kelvo
