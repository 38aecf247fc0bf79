// The indexers' state in the App: the pacing turns of the indexer addresses, the settings of
// the indexer client, and the seams the acquisitions fill.
#pragma once

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/httpclient.h"
#include "server/indexers/seams.h"

namespace brindel::server {

class App;

// The pacing of one indexer address: busy while a request to it runs; last, when the previous
// one ended (its answer read). Both under mu; freed is signalled when the turn is given back.
struct indexerTurn {
  std::mutex mu;
  std::condition_variable freed;
  bool busy = false;
  std::optional<base::MonoTime> last;
};

struct indexersState {
  // The turns by address (the URL as stored), made on first use and kept for the App's life.
  std::mutex turnsMu;
  std::map<std::string, std::shared_ptr<indexerTurn>> turns;
  // What every Torznab and Prowlarr request starts from: 30 s overall, four redirects
  // followed at most, redirects to other schemes answered as they stand.
  base::HttpRequest client;
  IndexerSeams seams;
};

indexersState& indexersOf(App& app);

}  // namespace brindel::server
