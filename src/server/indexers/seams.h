// What the indexers let higher rooms fill in: the acquisitions' journal of an indexer's
// answers, and the judging again of an indexer's kept releases.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "base/error.h"

namespace brindel::server {

class App;
struct Indexer;

struct IndexerSeams {
  // Records the indexer's answer (none: it answered) in the record and journals a change
  // between answering and failing. Empty: the record's error is set alone.
  std::function<void(App&, Indexer&, const std::optional<base::Error>&)> answered;
  // Judges again the kept releases of every title that has releases from the indexer.
  // Empty until the release judging sets it.
  std::function<void(App&, int64_t indexerID)> rejudge;
};

IndexerSeams& indexerSeams(App& app);

}  // namespace brindel::server
