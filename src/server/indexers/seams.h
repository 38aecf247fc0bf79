// What the indexers let higher rooms fill in: the acquisitions' journal of an indexer's
// answers, the judging again of an indexer's kept releases, the acquisition pass's lock, and
// what the replacement of superseded copies asks of the torrent side.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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
  // Runs the step holding the acquisition pass's lock, waiting for a running pass to end.
  // Empty: the step runs at once.
  std::function<void(App&, const std::function<void()>&)> underPass;
};

// A download holding a media's file: its id and its files path ("path/name").
struct HeldBy {
  std::string id;
  std::string files;
};

// What the replacement of superseded copies asks of the torrent side. Each is called when set;
// unset, the step does what is named.
struct ReplaceSeams {
  // The download whose files path holds a source path of the content. Unset: none.
  std::function<std::optional<HeldBy>(App&, std::string_view fp)> torrentOf;
  // Runs the step holding the torrents lock. Unset: the step runs alone.
  std::function<void(App&, const std::function<void()>&)> torrentsLocked;
  // The download's files path when its files sit in a folder of their own in a destination
  // folder; none for a row missing or placed otherwise. Unset: none.
  std::function<std::optional<std::string>(App&, std::string_view id)> placedFiles;
  // Deletes the download's placed files path with everything in it, no link followed.
  // Unset: an error.
  std::function<base::Result<void>(App&, std::string_view id)> removePlaced;
  // The media with a source path inside the folder and none outside it. Unset: none.
  std::function<std::vector<int64_t>(App&, std::string_view folder)> onlyUnder;
  // Forgets the source paths inside the folder. Unset: nothing.
  std::function<void(App&, std::string_view folder)> forgetUnder;
};

IndexerSeams& indexerSeams(App& app);
ReplaceSeams& replaceSeams(App& app);

}  // namespace brindel::server
