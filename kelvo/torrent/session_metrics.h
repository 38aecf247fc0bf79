// The session's metrics: named gauges computed when read, counters and rate meters, and the
// snapshot SessionStats that reads each of them once, in its field order.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "kelvo/meter.h"

namespace kelvo {

struct SessionStats {
  std::chrono::seconds uptime{0};
  int64_t torrents = 0, peers = 0, portsAvailable = 0, blockListRules = 0;
  std::chrono::seconds blockListRecency{0};  // -1 s when the blocklist never loaded
  int64_t readCacheObjects = 0, readCacheSize = 0, readCacheUtilization = 0, readsPerSecond = 0, readsActive = 0,
          readsPending = 0;
  int64_t writeCacheObjects = 0, writeCacheSize = 0, writeCachePendingKeys = 0, writesPerSecond = 0,
          writesActive = 0, writesPending = 0;
  int64_t speedDownload = 0, speedUpload = 0, speedRead = 0, speedWrite = 0;
  int64_t bytesDownloaded = 0, bytesUploaded = 0, bytesRead = 0, bytesWritten = 0;
};

// The few figures of SessionStats a page shows beside its torrents, read without asking the
// memory manager (Session::activity).
struct SessionActivity {
  int64_t torrents = 0, peers = 0, speedDownload = 0, speedUpload = 0;
};

// The registry: each metric under its name. Gauges are computed at each read (under the lock
// of what they count); "peers" is a counter; the meters are the session's own four and the
// read cache's two, registered here.
class SessionMetrics {
 public:
  using Gauge = std::function<int64_t()>;

  void gauge(std::string name, Gauge g) { gauges_[std::move(name)] = std::move(g); }
  void meter(std::string name, const detail::Meter* m) { meters_[std::move(name)] = m; }
  int64_t read(const std::string& gaugeName) const;
  const detail::Meter& meterOf(const std::string& name) const { return *meters_.at(name); }

  std::atomic<int64_t> peers{0};
  // Made by the session; stopped by close.
  detail::MeterPtr writesPerSecond, speedDownload, speedUpload, speedWrite;
  void close();

 private:
  std::map<std::string, Gauge> gauges_;
  std::map<std::string, const detail::Meter*> meters_;
};

}  // namespace kelvo
