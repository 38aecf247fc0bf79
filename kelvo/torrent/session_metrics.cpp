// The session's metrics: made by initMetrics, read by stats, closed by closeMetrics.
#include "kelvo/torrent/session_metrics.h"

#include "kelvo/torrent/session.h"

namespace kelvo {

// The gauge's function runs here, on the caller's thread, with whatever locks or waiting it
// brings. An unregistered name reads as 0, while meterOf throws for one (map::at), so the names
// used in stats must match those of initMetrics letter for letter.
int64_t SessionMetrics::read(const std::string& name) const {
  auto it = gauges_.find(name);
  return it == gauges_.end() ? 0 : it->second();
}

// Stops the session's own four meters; the read cache's two are registered by pointer but belong
// to the cache. A meter that was never made is skipped.
void SessionMetrics::close() {
  for (auto* m : {&writesPerSecond, &speedDownload, &speedUpload, &speedWrite}) {
    if (*m) (*m)->stop();
  }
}

// The piece cache must exist before this runs, as its two meters are reached through it at once;
// the other parts are first touched when a gauge is read. The registry is built aside and stored
// in metrics_ last, complete.
void Session::initMetrics() {
  auto m = std::make_unique<SessionMetrics>();
  m->writesPerSecond = ticker_.makeMeter();
  m->speedDownload = ticker_.makeMeter();
  m->speedUpload = ticker_.makeMeter();
  m->speedWrite = ticker_.makeMeter();
  m->gauge("uptime", [this] {
    return int64_t(std::chrono::duration_cast<std::chrono::seconds>(clock().now() - createdAt_).count());
  });
  // Takes mTorrents_ itself, so stats and activity must not be called by a thread that already
  // holds that lock.
  m->gauge("torrents", [this] {
    std::shared_lock lk(mTorrents_);
    return int64_t(torrents_.size());
  });
  m->gauge("ports_available", [this] { return int64_t(availablePortCount()); });
  m->gauge("blocklist_rules", [this] { return int64_t(blocklist_.len()); });
  m->gauge("blocklist_recency", [this] {
    std::shared_lock lk(mBlocklist_);
    // A timestamp still at its default means no load yet; without this test the age would be
    // counted from the zero time point and look like a real, huge one.
    if (blocklistTimestamp_ == SysTime{}) return int64_t(-1);
    return int64_t(std::chrono::duration_cast<std::chrono::seconds>(clock().now() - blocklistTimestamp_).count());
  });
  m->gauge("read_cache_objects", [this] { return int64_t(pieceCache_->len()); });
  m->gauge("read_cache_size", [this] { return pieceCache_->size(); });
  m->gauge("read_cache_utilization", [this] { return int64_t(pieceCache_->utilization()); });
  m->gauge("reads_active", [this] { return int64_t(pieceCache_->loadsActive()); });
  m->gauge("reads_pending", [this] { return int64_t(pieceCache_->loadsWaiting()); });
  m->meter("reads_per_seconds", &pieceCache_->numLoad());
  m->meter("speed_read", &pieceCache_->numLoadedBytes());
  // The memory manager answers through its queue; a closed one gives zeros.
  auto ramStats = [this] { return blockOn(executor(), ram_->stats()); };
  // Each of these three gauges asks the memory manager anew, so one stats call waits for three
  // answers, and the three figures may come from different moments.
  m->gauge("write_cache_objects", [ramStats] { return int64_t(ramStats().allocatedObjects); });
  m->gauge("write_cache_size", [ramStats] { return ramStats().allocatedSize; });
  m->gauge("write_cache_pending_keys", [ramStats] { return int64_t(ramStats().pendingKeys); });
  // The registry keeps bare pointers to meters that the same object owns. They stay good after the
  // move into metrics_, which moves the owning pointer and not the object.
  m->meter("writes_per_second", m->writesPerSecond.get());
  m->gauge("writes_active", [this] { return int64_t(semWrite_->len()); });
  m->gauge("writes_pending", [this] { return int64_t(semWrite_->waiting()); });
  m->meter("speed_download", m->speedDownload.get());
  m->meter("speed_upload", m->speedUpload.get());
  m->meter("speed_write", m->speedWrite.get());
  metrics_ = std::move(m);
}

void Session::closeMetrics() {
  if (metrics_) metrics_->close();
}

SessionActivity Session::activity() {
  const SessionMetrics& m = *metrics_;
  SessionActivity a;
  a.torrents = m.read("torrents");
  a.peers = m.peers.load();
  a.speedDownload = int64_t(m.meterOf("speed_download").rate1());
  a.speedUpload = int64_t(m.meterOf("speed_upload").rate1());
  return a;
}

// The fields are read one after another, so they need not agree to the instant. A meter serves two
// fields: "speed_download" gives its rate to speedDownload and its count to bytesDownloaded.
// initMetrics must have run, as metrics_ is used unchecked.
SessionStats Session::stats() {
  const SessionMetrics& m = *metrics_;
  auto rate = [&](const char* name) { return int64_t(m.meterOf(name).rate1()); };
  auto total = [&](const char* name) { return m.meterOf(name).count(); };
  SessionStats s;
  s.uptime = std::chrono::seconds(m.read("uptime"));
  s.torrents = m.read("torrents");
  s.peers = m.peers.load();
  s.portsAvailable = m.read("ports_available");
  s.blockListRules = m.read("blocklist_rules");
  s.blockListRecency = std::chrono::seconds(m.read("blocklist_recency"));
  s.readCacheObjects = m.read("read_cache_objects");
  s.readCacheSize = m.read("read_cache_size");
  s.readCacheUtilization = m.read("read_cache_utilization");
  s.readsPerSecond = rate("reads_per_seconds");
  s.readsActive = m.read("reads_active");
  s.readsPending = m.read("reads_pending");
  s.writeCacheObjects = m.read("write_cache_objects");
  s.writeCacheSize = m.read("write_cache_size");
  s.writeCachePendingKeys = m.read("write_cache_pending_keys");
  s.writesPerSecond = rate("writes_per_second");
  s.writesActive = m.read("writes_active");
  s.writesPending = m.read("writes_pending");
  s.speedDownload = rate("speed_download");
  s.speedUpload = rate("speed_upload");
  s.speedRead = rate("speed_read");
  s.speedWrite = rate("speed_write");
  s.bytesDownloaded = total("speed_download");
  s.bytesUploaded = total("speed_upload");
  s.bytesRead = total("speed_read");
  s.bytesWritten = total("speed_write");
  return s;
}

// ---- the statistics task ----

void Session::startStatsLoop() {
  statsRunning_ = true;
  // The coroutine holds a bare this, so the session must stay alive until statsEnded_ fires.
  asio::co_spawn(asio::make_strand(executor()), [this]() -> Awaitable<void> { co_await updateStatsLoop(); },
                 asio::detached);
}

// The interval is the pause between saves, not their period: with 30 s and a save that takes 2 s,
// saves begin 32 s apart. The timer's callback shares ownership of the signal, so a late firing
// never touches a dead one.
Awaitable<void> Session::updateStatsLoop() {
  for (;;) {
    auto tick = std::make_shared<Signal>();
    auto timer = clock().afterFunc(config_.resumeWriteInterval, [tick] { tick->fire(); });
    Select sel;
    sel.signal(*tick);
    sel.signal(statsStopping_);
    size_t i = co_await sel.wait();
    timer->stop();
    // The index follows the order of the sel.signal calls: 0 is the tick, 1 the stop. A stop
    // leaves without a last save.
    if (i == 1) break;
    updateStats();
  }
  statsEnded_.fire();
}

// The lock is held until the rows are written. removeTorrent needs it exclusively before it
// deletes a record, so no row is written for a torrent whose record has gone meanwhile.
void Session::updateStats() {
  std::shared_lock lk(mTorrents_);
  std::vector<detail::StatsRow> rows;
  rows.reserve(torrents_.size());
  for (const auto& [id, t] : torrents_) {
    detail::StatsRow r;
    r.id = id;
    r.bytesDownloaded = t->state.bytesDownloaded.load();
    r.bytesUploaded = t->state.bytesUploaded.load();
    r.bytesWasted = t->state.bytesWasted.load();
    r.seededFor = Duration(t->state.seededForNanos.load());
    // The bitfield is left to the torrent's own saves, which sync its files first: the bits
    // of the loop may run ahead of bytes still in the page cache.
    rows.push_back(std::move(r));
  }
  // A failed write is only logged: the rows carry totals, not differences, so the next successful
  // one makes up for it.
  if (auto w = resumer_->writeStats(rows); !w) log_->errorln("cannot update stats:", w.error());
}

}  // namespace kelvo
