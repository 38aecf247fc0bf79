/*
 * Builds a torrent's record and answers what other tasks ask of it, with the piece arithmetic
 * behind those answers. make checks the input and constructs the record, and startLoop then runs
 * it on its strand. Questions from outside are served from copies taken under a lock or from
 * published snapshots, so they need not go through the loop. The arithmetic helpers keep no state:
 * they work from the metadata and a bitfield, which the caller must hold steady.
 */
#include "kelvo/torrent/torrent.h"

#include <openssl/rand.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <algorithm>
#include <array>
#include <set>

#include "base/text.h"
#include "kelvo/magnet.h"
#include "kelvo/mse.h"
#include "kelvo/torrent/session.h"

namespace kelvo {

// ---- the pieces' arithmetic ----

namespace {

// The last piece may be short: with 100 bytes in pieces of 32, piece 3 begins at 96 and has 4
// bytes. i must be below the number of pieces, or the result is not a size.
int64_t pieceSize(const detail::Info& info, uint32_t i) {
  int64_t begin = int64_t(i) * info.pieceLength;
  return std::min<int64_t>(info.pieceLength, info.length - begin);
}

}  // namespace

int64_t completedBytes(const detail::Info& info, const detail::Bitfield& have) {
  if (have.len() == 0) return 0;
  // Every set piece is first counted at full length, then the last one is corrected: all 4 pieces
  // of a 100-byte torrent with pieces of 32 give 128, plus 4 - 32, so 100.
  int64_t n = int64_t(have.count()) * info.pieceLength;
  uint32_t last = have.len() - 1;
  if (have.test(last)) n += pieceSize(info, last) - int64_t(info.pieceLength);
  return n;
}

// Returns the bytes wanted and how many of them are there. Whole pieces are counted, so the total
// can exceed the chosen files' lengths where they share pieces with others. Without a bitfield the
// second figure is 0.
std::pair<int64_t, int64_t> wantedBytes(const detail::Info& info, const detail::Bitfield& wanted,
                                        const std::optional<detail::Bitfield>& have) {
  int64_t total = 0, got = 0;
  for (uint32_t i = 0; i < wanted.len(); ++i) {
    if (!wanted.test(i)) continue;
    int64_t n = pieceSize(info, i);
    total += n;
    if (have && i < have->len() && have->test(i)) got += n;
  }
  return {total, got};
}

detail::Bitfield wantedPieces(const detail::Info& info, const std::vector<std::string>& paths) {
  std::set<std::string_view> want(paths.begin(), paths.end());
  auto marks = detail::makeBitfield(info.numPieces);
  int64_t offset = 0;
  for (const auto& f : info.files) {
    // An empty file has no last byte; without the length test it could mark the piece its offset
    // falls in. For a file of 10 bytes at offset 30 and pieces of 32, first is 0 and last is 39 /
    // 32 = 1, so both are marked.
    if (!f.padding && f.length > 0 && want.contains(f.path)) {
      auto first = uint32_t(offset / info.pieceLength), last = uint32_t((offset + f.length - 1) / info.pieceLength);
      for (uint32_t i = first; i <= last && i < info.numPieces; ++i) marks.set(i);
    }
    // Skipped files and padding move the offset too, as they take up room in the pieces.
    offset += f.length;
  }
  return marks;
}

std::map<std::string, int64_t> completedByFile(const detail::Info& info, const detail::Bitfield& have) {
  std::map<std::string, int64_t> sums;
  // The files in order with their offsets; each set piece is cut along them.
  size_t fi = 0;
  int64_t fileBegin = 0;
  for (uint32_t i = 0; i < have.len() && i < info.numPieces; ++i) {
    if (!have.test(i)) continue;
    int64_t begin = int64_t(i) * info.pieceLength, end = begin + pieceSize(info, i);
    // Passes the files that end at or before this piece. Pieces come in rising order, so fi never
    // has to go back.
    while (fi < info.files.size() && fileBegin + info.files[fi].length <= begin) {
      fileBegin += info.files[fi].length;
      ++fi;
    }
    int64_t at = fileBegin;
    // Walks on with its own index and offset, as the next piece may begin in the same file. With
    // files of 40 and 60 bytes and pieces of 32, piece 1 spans 32 to 64 and gives 8 bytes to the
    // first file and 24 to the second.
    for (size_t j = fi; j < info.files.size() && at < end; ++j) {
      const auto& f = info.files[j];
      int64_t lo = std::max(begin, at), hi = std::min(end, at + f.length);
      if (hi > lo && !f.padding) sums[f.path] += hi - lo;
      at += f.length;
    }
  }
  return sums;
}

// ---- construction ----

namespace {

// The secure random source drawn a few KiB at a time and handed out in slices: one draw per
// record cost more than the record's other fields together when a session opens a thousand.
// Each thread keeps its own slice of bytes, never handed out twice.
bool secureBytes(uint8_t* out, size_t n) {
  constexpr size_t kDraw = 4096;
  thread_local std::array<uint8_t, kDraw> pool;
  thread_local size_t left = 0;
  if (n > kDraw) return RAND_bytes(out, int(n)) == 1;
  // A remainder too short for the request is dropped and the pool drawn afresh, so a slice never
  // spans two draws.
  if (left < n) {
    if (RAND_bytes(pool.data(), int(kDraw)) != 1) return false;
    left = kDraw;
  }
  uint8_t* from = pool.data() + (kDraw - left);
  std::copy(from, from + n, out);
  // Wiped once handed out, so that the pool keeps no copy of it.
  std::fill(from, from + n, uint8_t(0));
  left -= n;
  return true;
}

}  // namespace

Result<std::shared_ptr<TorrentRecord>> TorrentRecord::create(Session& session, std::string id, SysTime addedAt,
                                                                 std::string_view infoHash, NewTorrentOptions o) {
  auto t = make(session, std::move(id), addedAt, infoHash, std::move(o));
  if (t) (*t)->startLoop();
  return t;
}

Result<std::shared_ptr<TorrentRecord>> TorrentRecord::make(Session& session, std::string id, SysTime addedAt,
                                                               std::string_view infoHash, NewTorrentOptions o) {
  if (infoHash.size() != 20) return fail(Error("invalid infoHash (must be 20 bytes)"));
  Identity me{std::move(id), addedAt, {}, std::move(o.name)};
  std::copy(infoHash.begin(), infoHash.end(), me.infoHash.bytes.begin());
  auto hk = detail::hashSKey(me.infoHash.bytes);
  std::copy(hk.begin(), hk.end(), me.sKeyHash.begin());
  // Our peer id: the prefix by privacy, the rest from the secure random source.
  const SessionConfig& c = session.config();
  const bool isPrivate = o.info && o.info->isPrivate;
  std::string prefix = isPrivate ? c.privatePeerIDPrefix : std::string(detail::kPeerIDPrefix);
  // Cut to the 20 bytes of a peer id, so the copy cannot overrun it. A prefix of 8 leaves 12
  // random bytes; one of 20 leaves none, and nothing is drawn.
  prefix.resize(std::min<size_t>(prefix.size(), 20));
  std::copy(prefix.begin(), prefix.end(), me.peerID.begin());
  if (prefix.size() < 20 && !secureBytes(me.peerID.data() + prefix.size(), 20 - prefix.size())) {
    return fail(Error("cannot read the secure random source"));
  }
  // The constructor takes o by reference and moves parts out of it, so o must not be relied on
  // after this.
  auto t = std::make_shared<TorrentRecord>(Private{}, session, std::move(me), o);
  // Armed by the loop as it starts (run), on the I/O threads: a session's open makes a thousand
  // records on one thread.
  t->seedDurationTicker_ = SessionTicker::make(session.clock(), std::chrono::seconds(1));
  t->unchokeTicker_ = SessionTicker::make(session.clock(), std::chrono::seconds(10));
  return t;
}

// The coroutine owns a reference, so the record lives at least until run returns. It needs a
// shared_ptr to exist already, so the constructor cannot call this.
void TorrentRecord::startLoop() {
  asio::co_spawn(strand_, [t = shared_from_this()]() -> Awaitable<void> { co_await t->run(); }, asio::detached);
}

// The logger is named from identity and not from me, which has been moved from by then; identity
// must therefore stay declared before log, as members are initialised in the order of their
// declaration.
TorrentRecord::TorrentRecord(Private, Session& s, Identity me, NewTorrentOptions& o)
    : ioContext(s.ioContext()),
      session(s),
      identity(std::move(me)),
      storage(std::move(o.storage)),
      log(s.logger("torrent " + identity.id)),
      random(s.random()),
      logHandler(s.logHandler()),
      stopAfterDownload(o.stopAfterDownload),
      stopAfterMetadata(o.stopAfterMetadata),
      strand_(asio::make_strand(s.executor())),
      port_(o.port),
      fixedPeers_(std::move(o.fixedPeers)),
      memoryGrants_(std::make_shared<Chan<std::shared_ptr<detail::Peer>>>()) {
  const SessionConfig& c = s.config();
  sources.trackers = std::move(o.trackers);
  pieces.bitfield = std::move(o.bitfield);
  info_.store(o.info);
  rawTrackers_ = std::move(o.rawTrackers);
  rawWebseeds_ = std::move(o.rawWebseeds);
  completeCmdRun.store(o.completeCmdRun);
  // Null meters while stopped; the counters from the resume record.
  downloadSpeed_ = std::make_shared<detail::Meter>();
  uploadSpeed_ = std::make_shared<detail::Meter>();
  state.bytesDownloaded += o.bytesDownloaded;
  state.bytesUploaded += o.bytesUploaded;
  state.bytesWasted += o.bytesWasted;
  state.seededForNanos += o.seededFor.count();
  // A negative limit counts as 0; cast straight to size_t it would become a huge number and keep
  // every source. rawWebseeds_ still holds the full list.
  size_t keep = std::min(o.webseedURLs.size(), size_t(std::max(0, c.webseedMaxSources)));
  for (size_t k = 0; k < keep; ++k) {
    sources.webseeds.push_back(std::make_shared<detail::WebseedSource>(o.webseedURLs[k]));
  }
  if (auto ip = s.externalIPs().addresses(); !ip.empty()) sources.externalIP = ip.front();
  sources.addrList = std::make_unique<detail::AddrList>(
      c.maxPeerAddresses, uint16_t(o.port), &sources.externalIP,
      c.blocklistEnabledForOutgoingConnections ? &s.blocklist() : nullptr, &s.externalIPs(), log);
  // Without metadata the piece length is unknown, so there is no pool yet.
  if (o.info) pieces.pool = std::make_unique<detail::BufferPool>(o.info->pieceLength);
  peers.unchoker = std::make_unique<detail::Unchoker>(c.unchokedPeers, c.optimisticUnchokedPeers, drawsOf(random));
  wanted_ = std::move(o.wanted);
  computeWanted();
  publishTrackers();
  // Published from the sources kept above, so the list respects the limit too.
  auto urls = std::make_shared<std::vector<std::string>>();
  for (const auto& w : sources.webseeds) urls->push_back(w->url);
  webseedURLs_.store(std::move(urls));
}

TorrentRecord::~TorrentRecord() {
  if (seedDurationTicker_) seedDurationTicker_->stop();
  if (unchokeTicker_) unchokeTicker_->stop();
}

// ---- what other tasks read directly ----

std::vector<std::vector<std::string>> TorrentRecord::getTieredTrackers() const {
  std::vector<std::vector<std::string>> out;
  out.reserve(sources.trackers.size());
  for (const auto& t : sources.trackers) {
    // A lone tracker becomes a tier of one, so readers see a single shape.
    if (auto tier = std::dynamic_pointer_cast<detail::TrackerTier>(t)) {
      std::vector<std::string> urls;
      for (const auto& member : tier->trackers) urls.push_back(member->url());
      out.push_back(std::move(urls));
    } else {
      out.push_back({t->url()});
    }
  }
  return out;
}

// Has to be called again whenever sources.trackers changes, or readers go on seeing the old list.
// A new list is stored each time and none is edited, so a reader that holds the former one can
// finish with it.
void TorrentRecord::publishTrackers() {
  trackerURLs_.store(std::make_shared<const std::vector<std::vector<std::string>>>(getTieredTrackers()));
}

Result<std::vector<TorrentFile>> TorrentRecord::files() const {
  auto in = info();
  if (!in) return fail(Error("torrent metadata not ready"));
  std::shared_lock lk(mWanted);
  std::set<std::string_view> want;
  // No list at all means that every file is wanted, while an empty list means none. The set holds
  // views into wanted_, so the lock stays until the rows are made.
  if (wanted_) want.insert(wanted_->begin(), wanted_->end());
  std::vector<TorrentFile> out;
  out.reserve(in->files.size());
  for (const auto& f : in->files) {
    if (f.padding) continue;
    out.push_back(TorrentFile{f.path, f.length, !wanted_ || want.contains(f.path)});
  }
  return out;
}

Result<std::vector<FileStats>> TorrentRecord::fileStats() const {
  if (!hasPieces()) return fail(Error("torrent not running so file stats unavailable"));
  // files takes and releases mWanted before mBitfield is taken below, so the two locks are never
  // held together here.
  auto fs = files();
  if (!fs) return fail(fs.error());
  std::map<std::string, int64_t> sums;
  {
    std::shared_lock lk(mBitfield);
    if (pieces.bitfield) sums = completedByFile(*info(), *pieces.bitfield);
  }
  std::vector<FileStats> out;
  out.reserve(fs->size());
  for (auto& f : *fs) {
    // Looked up before f is moved into its row. A file without a byte in a finished piece is
    // missing from the sums and gets 0.
    auto it = sums.find(f.path);
    out.push_back(FileStats{std::move(f), it == sums.end() ? 0 : it->second});
  }
  return out;
}

// The length goes with the bytes because these are rounded up: 10 pieces take 2 bytes, and the
// last 6 bits mean nothing.
std::pair<std::vector<uint8_t>, uint32_t> TorrentRecord::pieceBits() const {
  std::shared_lock lk(mBitfield);
  if (!pieces.bitfield) return {{}, 0};
  return {pieces.bitfield->bytes(), pieces.bitfield->len()};
}

Result<std::string> TorrentRecord::magnet() const {
  if (auto in = info(); in && in->isPrivate) return fail(Error("torrent is private"));
  Magnet m;
  m.infoHash = identity.infoHash.bytes;
  m.name = identity.name;
  m.trackers = *trackerURLs();
  m.peers = fixedPeers_;
  return m.string();
}

Result<std::string> TorrentRecord::torrentFile() const {
  auto in = info();
  if (!in) return fail(Error("torrent metadata not ready"));
  return detail::makeTorrentFile(in->bytes, *trackerURLs(), *webseedURLs(), "");
}

std::vector<std::vector<std::string>> TorrentRecord::rawTrackers() const {
  std::lock_guard lk(mRaw_);
  return rawTrackers_;
}

std::vector<std::string> TorrentRecord::rawWebseeds() const {
  std::lock_guard lk(mRaw_);
  return rawWebseeds_;
}

// Adds the tracker as a tier of its own to the raw list, the one compactDatabase saves. The
// trackers in use and their published list are not touched.
void TorrentRecord::appendRawTracker(std::string url) {
  std::lock_guard lk(mRaw_);
  rawTrackers_.push_back({std::move(url)});
}

// The signal is handed out as a shared pointer, so the caller can wait on it after the lock is
// gone.
std::shared_ptr<Signal> TorrentRecord::completion() const {
  std::lock_guard lk(state.mComplete);
  return state.completion;
}

// The order matters: the error is stored before the flag, and the flag set before closing_ wakes
// anyone, so whoever sees the torrent as hung also finds its error.
void TorrentRecord::markHung(Error err) {
  {
    std::lock_guard lk(mHung_);
    hungError_ = std::move(err);
  }
  hung_.store(true);
  closing_.fire();
}

Error TorrentRecord::hungError() const {
  std::lock_guard lk(mHung_);
  return hungError_;
}

}  // namespace kelvo
