// Bringing the saved torrents back at start, and the two upkeep operations on the resume file.
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <future>
#include <mutex>

#include "kelvo/torrent/session.h"

namespace kelvo {

Result<detail::Info> parseInfo(std::string_view bytes, int version, const detail::InfoHash* known, std::string* owner) {
  switch (version) {
    case 1: return detail::parseInfoDict(bytes, false, false, known, owner);
    case 2: return detail::parseInfoDict(bytes, true, false, known, owner);
    case 3: return detail::parseInfoDict(bytes, true, true, known, owner);
  }
  return fail(errorf("unknown resume data version: {}", version));
}

void Session::loadExistingTorrents(const std::vector<std::string>& ids) {
  // Every record in one read transaction, and each torrent made from its record on a thread of
  // its own meanwhile: reading the store and making the records take about as long as each
  // other, and one after the other they doubled the open. The records go over in batches (a
  // wake for each would cost more than making it); one maker keeps the load order, and logs
  // each record's outcome in that order as it goes (after the reads, a thousand lines took a
  // few milliseconds of the open's own). A record the read failed goes over without its spec.
  struct Outcome {
    std::optional<std::pair<Torrent, bool>> loaded;
    Error error;
    bool logged = false;
  };
  std::vector<Outcome> out(ids.size());
  using Batch = std::vector<std::pair<size_t, std::optional<detail::ResumeSpec>>>;
  constexpr size_t kBatch = 16;
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Batch> queued;
  bool read = false;
  auto maker = std::async(std::launch::async, [&] {
    for (;;) {
      Batch b;
      {
        std::unique_lock lk(mu);
        cv.wait(lk, [&] { return !queued.empty() || read; });
        if (queued.empty()) return;
        b = std::move(queued.front());
        queued.pop_front();
      }
      for (auto& [i, spec] : b) {
        if (spec) {
          try {
            auto r = loadTorrent(ids[i], *spec, false);
            if (r) out[i].loaded = std::move(*r);
            else out[i].error = r.error();
          } catch (const std::exception& e) {
            out[i].error = Error(e.what());
          }
        }
        if (out[i].loaded) log_->debugf("loaded existing torrent: #{} {}", ids[i], out[i].loaded->first.name());
        else log_->error(out[i].error);
        out[i].logged = true;
      }
    }
  });
  Batch batch;
  auto handOver = [&] {
    if (batch.empty()) return;
    {
      std::lock_guard lk(mu);
      queued.push_back(std::move(batch));
    }
    cv.notify_one();
    batch = {};
  };
  {
    // Whatever ends the read, the maker ends with it.
    auto ended = std::shared_ptr<void>(nullptr, [&](void*) {
      handOver();
      {
        std::lock_guard lk(mu);
        read = true;
      }
      cv.notify_one();
      maker.wait();
    });
    size_t next = 0;
    resumer_->readEach(ids, [&](const std::string&, Result<detail::ResumeSpec>& spec) {
      const size_t i = next++;
      if (spec) {
        batch.emplace_back(i, std::move(*spec));
      } else {
        out[i].error = spec.error();
        batch.emplace_back(i, std::nullopt);
      }
      if (batch.size() == kBatch) handOver();
    });
  }
  std::vector<Torrent> started, loaded;
  loaded.reserve(ids.size());
  for (size_t i = 0; i < ids.size(); ++i) {
    if (!out[i].loaded) {
      if (!out[i].logged) log_->error(out[i].error);  // a record the read did not reach
      invalidTorrentIDs_.push_back(ids[i]);
      continue;
    }
    const auto& [t, wasStarted] = *out[i].loaded;
    loaded.push_back(t);
    if (wasStarted) started.push_back(t);
  }
  // The loops start once every record is read: each loop's first wait runs on the I/O
  // threads, and a thousand of them starting beside the reads slowed the reads down. They and
  // their health checks are started by one job on an I/O thread, after the open: spawning
  // them from here (two coroutines, a strand and a thread's wake each) was a tenth of the
  // open. Until its loop runs, what is sent to a torrent (a command, a question, a peer handed
  // over by the shared port) waits on its queue; the close waits for the job first.
  const size_t count = loaded.size();
  auto starts = std::make_shared<std::packaged_task<void()>>([this, loaded = std::move(loaded)] {
    for (const auto& t : loaded) {
      t.record()->startLoop();
      startHealthCheck(t.record());
    }
  });
  loadedStarted_ = starts->get_future().share();
  asio::post(io_, [starts] { (*starts)(); });
  log_->infof("loaded {} existing torrents", count);
  if (!config_.resumeOnStartup) return;
  for (auto& t : started) blockOn(executor(), t.record()->sendStart());
}

Result<std::pair<Torrent, bool>> Session::loadExistingTorrent(const std::string& id, bool run) {
  auto spec = resumer_->read(id);
  if (!spec) return fail(spec.error());
  return loadTorrent(id, *spec, run);
}

Result<std::pair<Torrent, bool>> Session::loadTorrent(const std::string& id, detail::ResumeSpec& spec, bool run) {
  std::shared_ptr<const detail::Info> info;
  if (!spec.info.empty()) {
    // The record's info hash was taken over these bytes when they were stored, and the
    // store checks every value it reads: hashing 20 KB of metadata again for each of a
    // thousand torrents was about a fifth of the open.
    detail::InfoHash saved{};
    const bool known = spec.infoHash.size() == saved.size();
    if (known) std::copy(spec.infoHash.begin(), spec.infoHash.end(), saved.begin());
    auto in = parseInfo(spec.info, spec.version, known ? &saved : nullptr, &spec.info);
    if (!in) return fail(in.error());
    if (in->numPieces > config_.maxPieces) return fail(errorf("too many pieces: {}", in->numPieces));
    info = std::make_shared<const detail::Info>(std::move(*in));
  }
  std::optional<detail::Bitfield> bf;
  if (!spec.bitfield.empty() && info) {
    auto b = detail::bitfieldOver(std::vector<uint8_t>(spec.bitfield.begin(), spec.bitfield.end()), info->numPieces);
    if (!b) return fail(b.error());
    bf = std::move(*b);
  }
  auto st = makeStorage(id);
  if (!st) return fail(st.error());
  const int port = config_.sharedPort ? int(config_.portBegin) : spec.port;
  const bool isPrivate = info && info->isPrivate;
  NewTorrentOptions o;
  o.storage = std::move(*st);
  o.name = spec.name;
  o.port = port;
  o.trackers = parseTrackers(spec.trackers, isPrivate);
  o.fixedPeers = spec.fixedPeers;
  o.info = info;
  o.bitfield = std::move(bf);
  o.bytesDownloaded = spec.bytesDownloaded;
  o.bytesUploaded = spec.bytesUploaded;
  o.bytesWasted = spec.bytesWasted;
  o.seededFor = spec.seededFor;
  o.webseedURLs = spec.urlList;
  o.stopAfterDownload = spec.stopAfterDownload;
  o.stopAfterMetadata = spec.stopAfterMetadata;
  o.completeCmdRun = spec.completeCmdRun;
  o.rawTrackers = spec.trackers;
  o.rawWebseeds = spec.urlList;
  o.wanted = spec.wanted;
  auto t = TorrentRecord::make(*this, id, spec.addedAt, spec.infoHash, std::move(o));
  if (!t) return fail(t.error());
  if (run) {
    (*t)->startLoop();
    startHealthCheck(*t);
  }
  {
    std::unique_lock lk(mPorts_);
    availablePorts_.erase(uint16_t(port));
  }
  return std::pair{insertTorrent(*t), spec.started};
}

std::vector<std::string> Session::invalidTorrentIDs() {
  std::shared_lock lk(mTorrents_);
  return invalidTorrentIDs_;
}

Result<void> Session::cleanDatabase() {
  std::unique_lock lk(mTorrents_);
  auto r = db_->update([&](detail::KvTx& tx) -> Result<void> {
    auto top = tx.bucket(kTorrentsBucket);
    if (!top) return fail(top.error());
    if (!*top) return {};
    for (const auto& id : invalidTorrentIDs_) {
      if (auto d = (*top)->deleteBucket(id); !d) return d;
    }
    return {};
  });
  if (!r) return r;
  invalidTorrentIDs_.clear();
  return {};
}

Result<void> Session::compactDatabase(const std::string& path) {
  detail::KvOptions o;
  o.mode = 0600;
  auto db = detail::openKvDB(path, o);
  if (!db) return fail(db.error());
  auto closeWith = [&](Result<void> r) -> Result<void> {
    auto c = (*db)->close();
    if (!r) return r;
    return c;
  };
  if (auto r = (*db)->update([](detail::KvTx& tx) -> Result<void> {
        auto b = tx.createBucketIfNotExists(kTorrentsBucket);
        if (!b) return fail(b.error());
        return {};
      });
      !r) {
    return closeWith(r);
  }
  auto res = detail::Resumer::makeNew(*db, std::string(kTorrentsBucket));
  if (!res) return closeWith(fail(res.error()));
  std::vector<TorrentRecordPtr> list;
  {
    std::shared_lock lk(mTorrents_);
    for (const auto& [id, t] : torrents_) list.push_back(t);
  }
  for (const auto& t : list) {
    auto info = t->info();
    if (!info) {
      log_->warningf("skipping torrent {}: info is nil", t->identity.id);
      continue;
    }
    detail::ResumeSpec s;
    s.infoHash = std::string(reinterpret_cast<const char*>(t->identity.infoHash.bytes.data()), 20);
    s.port = t->port();
    s.name = t->identity.name;
    s.trackers = t->rawTrackers();
    s.urlList = t->rawWebseeds();
    s.fixedPeers = t->fixedPeers();
    s.info = info->bytes;
    s.addedAt = t->identity.addedAt;
    s.bytesDownloaded = t->state.bytesDownloaded.load();
    s.bytesUploaded = t->state.bytesUploaded.load();
    s.bytesWasted = t->state.bytesWasted.load();
    s.seededFor = Duration(t->state.seededForNanos.load());
    s.started = t->lastStatus() != TorrentStatus::stopped;
    s.stopAfterDownload = t->stopAfterDownload;
    s.stopAfterMetadata = t->stopAfterMetadata;
    s.completeCmdRun = t->completeCmdRun.load();
    {
      std::shared_lock wl(t->mWanted);
      s.wanted = t->wantedLocked();
    }
    std::shared_lock bl(t->mBitfield);
    if (const auto& bf = t->bitfieldLocked()) s.bitfield.assign(bf->bytes().begin(), bf->bytes().end());
    if (auto w = res->write(t->identity.id, s); !w) return closeWith(w);
  }
  return (*db)->close();
}

}  // namespace kelvo
