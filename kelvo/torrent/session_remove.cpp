// Removing a torrent with its data.
#include <filesystem>

#include "kelvo/torrent/session.h"

namespace kelvo {

namespace fs = std::filesystem;

namespace {

bool plainName(const std::string& s) {
  return !s.empty() && s != "." && s != ".." && s.find('/') == std::string::npos && s.find('\0') == std::string::npos;
}

}  // namespace

Result<void> Session::removeTorrent(const std::string& id) {
  TorrentRecordPtr t;
  bool lastOfHash = false;
  {
    std::unique_lock lk(mTorrents_);
    auto it = torrents_.find(id);
    if (it == torrents_.end()) return {};
    t = it->second;
    t->log->info("removing torrent");
    torrents_.erase(it);
    auto& same = torrentsByInfoHash_[t->identity.infoHash];
    if (auto at = std::find(same.begin(), same.end(), t); at != same.end()) {
      *at = same.back();
      same.pop_back();
    }
    if (same.empty()) {
      torrentsByInfoHash_.erase(t->identity.infoHash);
      lastOfHash = true;
    }
  }
  if (config_.dhtEnabled && dht_ && lastOfHash) {
    std::string ih(reinterpret_cast<const char*>(t->identity.infoHash.bytes.data()), 20);
    blockOn(executor(), dht_->removeInfoHash(ih));
  }
  (void)db_->update([&](detail::KvTx& tx) -> Result<void> {
    auto top = tx.bucket(resumer_->bucket());
    if (!top) return fail(top.error());
    if (!*top) return {};
    return (*top)->deleteBucket(id);
  });
  t->close();
  removeParts(id);
  releasePort(t->port());
  return removeData(t);
}

std::string Session::partsDir(const std::string& id) const {
  return (fs::path(config_.database).parent_path() / "parts" / id).string();
}

void Session::removeParts(const std::string& id) {
  std::error_code ignored;
  fs::remove_all(partsDir(id), ignored);
}

// Only a folder or file strictly inside dataDir goes: the torrent's id, or the first element
// of the files' paths (the cleaned name; the raw name may climb out, "a/../.."). The tree is
// removed without following links: a root that is a link loses the link only.
Result<void> Session::removeData(const TorrentRecordPtr& t) {
  std::string element;
  if (config_.dataDirIncludesTorrentID) {
    element = t->identity.id;
  } else if (auto info = t->info(); info && !info->files.empty()) {
    const std::string& first = info->files.front().path;
    element = first.substr(0, first.find('/'));
  } else {
    return {};
  }
  const fs::path dest = fs::path(config_.dataDir) / element;
  if (!plainName(element)) {
    Error e = errorf("not a name inside the data folder: {}", element);
    log_->errorf("cannot remove torrent data. err: {} dest: {}", e.message(), dest.string());
    return fail(e);
  }
  std::error_code ec;
  fs::remove_all(dest, ec);
  if (ec) {
    Error e = Error(ec.message());
    log_->errorf("cannot remove torrent data. err: {} dest: {}", e.message(), dest.string());
    return fail(e);
  }
  return {};
}

}  // namespace kelvo
