// The indexers' state in the App: the pacing turns of the indexer addresses, the settings of
// the indexer client, the seams the acquisitions fill, and the measures of copies.
#pragma once

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include <boost/unordered/unordered_flat_map.hpp>

#include "base/clock.h"
#include "base/httpclient.h"
#include "server/indexers/measure.h"
#include "server/indexers/seams.h"

namespace brindel::server {

class App;

// The pacing of one indexer address: busy while a request to it runs; last, when the previous
// one ended (its answer read). Both under mu; freed is signalled when the turn is given back.
struct IndexerTurn {
  std::mutex mu;
  std::condition_variable freed;
  bool busy = false;
  std::optional<base::MonoTime> last;
  int waiting = 0;  // the requests waiting for the turn to be free (a test sees one queue)
};

// A measure with the facts of the media row and source file it was made from; it stands while
// they all still hold.
struct MeasureOf {
  static constexpr uint64_t kNever = UINT64_MAX;
  std::string rel;
  int64_t w = 0, h = 0;
  double dur = 0;
  int64_t size = 0;
  // The count of the writes to source_files (sourceWrites) read before a read of the file's
  // size that found `size`: while the count has not moved, the size holds without being read
  // again. The one member set after the entry is made (by any reader that read the size anew);
  // kNever until then. Beside the facts, so that a look-up reads no other line.
  mutable std::atomic<uint64_t> sizeSeen = kNever;
  Measured m;
};

// The measures by fingerprint. Each entry is replaced whole (never changed in place); two
// tasks measuring one file both store, the later wins. forgets counts forgetMeasures calls: a
// measure whose probe was read before a forget is not kept (it may be older than the probe
// the forget stands for).
struct MeasuresState {
  // Fingerprints are looked up as the views a row holds, without a string made of each.
  struct FPHash {
    using is_transparent = void;
    size_t operator()(std::string_view fp) const { return std::hash<std::string_view>{}(fp); }
  };
  std::shared_mutex mu;
  // Open addressing: a look-up reads the group's tags and the entry beside them, no node.
  boost::unordered_flat_map<std::string, std::shared_ptr<const MeasureOf>, FPHash, std::equal_to<>> byFP;
  uint64_t forgets = 0;
};

struct IndexersState {
  // The turns by address (the URL as stored), made on first use and kept for the App's life.
  std::mutex turnsMu;
  std::map<std::string, std::shared_ptr<IndexerTurn>> turns;
  // What every Torznab and Prowlarr request starts from: 30 s overall, four redirects
  // followed at most, redirects to other schemes answered as they stand.
  base::HttpRequest client;
  IndexerSeams seams;
  ReplaceSeams replace;
  MeasuresState measures;
  // rejudgeAll's single flight: the run's lock, taken without waiting, and the flag a call
  // sets to ask for one more run.
  std::mutex rejudgeMu;
  std::atomic<bool> rejudgeAgain{false};
};

IndexersState& indexersOf(App& app);

}  // namespace brindel::server
