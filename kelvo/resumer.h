// What the session keeps of each torrent to bring it back after a restart: one bucket per
// torrent (named by its id) inside the top bucket of the resume file, with a fixed set of
// keys, each value text, JSON or raw bytes. This is a file format: what one version wrote,
// the next reads.
//
// Threads: every operation is one transaction of the store (kelvo/kvdb.h) and may be called
// from any task; a write transaction is committed before the operation returns.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "kelvo/error.h"
#include "kelvo/kvdb.h"

namespace kelvo::detail {

using brindel::base::Duration;
using brindel::base::SysTime;

// The record of one torrent in memory.
struct ResumeSpec {
  std::string infoHash;  // 20 bytes
  int port = 0;
  std::string name;
  std::vector<std::vector<std::string>> trackers;
  std::vector<std::string> urlList;
  std::vector<std::string> fixedPeers;
  std::string info;      // the raw info dictionary; empty while the metadata is unknown
  std::string bitfield;  // piece i is bit 7 - i % 8 of byte i / 8
  SysTime addedAt{};
  int64_t bytesDownloaded = 0;
  int64_t bytesUploaded = 0;
  int64_t bytesWasted = 0;
  Duration seededFor{0};
  bool started = false;
  bool stopAfterDownload = false;
  bool stopAfterMetadata = false;
  bool completeCmdRun = false;
  // How "info" is read: 1 plain, 2 UTF-8 names, 3 UTF-8 names and padding files. Write
  // stores 3 for 0.
  int version = 0;
  // The wanted files' paths; none means every file (none and empty differ).
  std::optional<std::vector<std::string>> wanted;

  friend bool operator==(const ResumeSpec&, const ResumeSpec&) = default;
};

// The JSON form of a record (for moving a torrent to another session): members in a fixed
// order, bytes in standard Base64 with padding, "SeededFor" in nanoseconds.
std::string marshalJSON(const ResumeSpec& s);
// Errors: the JSON reader's, the first Base64 decoding error.
Result<ResumeSpec> unmarshalJSON(std::string_view text);

// The value forms of the records.
std::string_view formatBool(bool b);  // "true", "false"
// "1", "t", "T", "TRUE", "true", "True" and "0", "f", "F", "FALSE", "false", "False".
Result<bool> parseBool(std::string_view s);
// Base 10 with an optional sign.
Result<int64_t> parseInt(std::string_view s);

// One torrent's figures for the statistics write.
struct StatsRow {
  std::string id;
  int64_t bytesDownloaded = 0;
  int64_t bytesUploaded = 0;
  int64_t bytesWasted = 0;
  Duration seededFor{0};
  // None: the stored bitfield stays. The bytes must stay unchanged until writeStats returns.
  std::optional<std::string_view> bitfield;
};

// Saves of one record that run on other threads and may end out of order: each takes a
// number when it starts (on the one task that starts them), and a save that ends after a
// newer one was stored stores nothing, so that a record never goes back to an older state.
class SaveOrder {
 public:
  uint64_t begin() { return ++started_; }
  // Runs write under the order's lock unless a save that began later has already stored.
  template <class F>
  Result<void> store(uint64_t seq, F&& write) {
    std::lock_guard lk(mu_);
    if (seq < stored_) return {};
    auto r = std::forward<F>(write)();
    if (r) stored_ = seq;
    return r;
  }
  // A save of progress is under way (at most one is started at a time).
  std::atomic<bool> saving{false};

 private:
  uint64_t started_ = 0;
  std::mutex mu_;
  uint64_t stored_ = 0;
};

class Resumer {
 public:
  // Creates the top bucket when absent (one write transaction).
  static Result<Resumer> makeNew(KvDBPtr db, std::string bucket);

  // The whole record; its bucket is made when absent.
  Result<void> write(const std::string& id, const ResumeSpec& spec);
  // The small writers: each puts its keys, and does nothing (with success) when the
  // torrent has no bucket — a write of the torrent's own tasks racing its removal. The
  // handle's writers (writeStarted, deleteBitfield, addTrackerTier: a Start, Stop, Verify or
  // AddTracker asked of a handle) fail instead with "bucket not found: %q", so that an
  // operation on a removed torrent is not reported done.
  Result<void> writeInfo(const std::string& id, std::string_view info);
  Result<void> writeBitfield(const std::string& id, std::string_view bitfield);
  // With a list, puts it; with none, deletes "wanted" (every file wanted).
  Result<void> writeWanted(const std::string& id, const std::optional<std::vector<std::string>>& wanted);
  // Deletes the stored bitfield (the pieces are checked again at the next start).
  Result<void> deleteBitfield(const std::string& id);
  // Appends a tier holding only url to the stored trackers.
  Result<void> addTrackerTier(const std::string& id, const std::string& url);
  Result<void> writeStarted(const std::string& id, bool started);
  // "started" false, then the flag false.
  Result<void> handleStopAfterDownload(const std::string& id);
  Result<void> handleStopAfterMetadata(const std::string& id);
  Result<void> writeCompleteCmdRun(const std::string& id);

  // The statistics of many torrents in one write transaction; a torrent without a bucket
  // is left out.
  Result<void> writeStats(std::span<const StatsRow> rows);

  // The record. Errors: "bucket not found: %q", "key not found: %q", a value's parser
  // error; a fault of the store (a damaged file) as "cannot read torrent %q from db: %s".
  // A flat list of tracker URLs (older records) reads as one tier each and is written back
  // in the tiered form.
  Result<ResumeSpec> read(const std::string& id);
  // The records of ids read as read reads each, in one read transaction: fn gets each id
  // with its record or its error, in the order given, inside the transaction (fn must not
  // write to the store; it may take what it wants of the record). The flat tracker lists are
  // written back after the transaction.
  void readEach(const std::vector<std::string>& ids,
                const std::function<void(const std::string&, Result<ResumeSpec>&)>& fn);

  const KvDBPtr& db() const { return db_; }
  const std::string& bucket() const { return bucket_; }

 private:
  Resumer(KvDBPtr db, std::string bucket) : db_(std::move(db)), bucket_(std::move(bucket)) {}
  // Runs fn on the torrent's bucket in a write transaction; success without a bucket.
  Result<void> updateExisting(const std::string& id, const std::function<Result<void>(KvBucket&)>& fn,
                              bool required = false);
  Result<ResumeSpec> readTx(KvTx& tx, const std::string& id, bool& flatTrackers);
  // The same within the top bucket already looked up (none: the file holds no torrents).
  Result<ResumeSpec> readIn(const Result<std::optional<KvBucket>>& top, const std::string& id, bool& flatTrackers);

  KvDBPtr db_;
  std::string bucket_;
};

}  // namespace kelvo::detail
