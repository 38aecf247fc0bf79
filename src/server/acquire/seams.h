// What the acquisitions let other rooms fill in: the grabs' answers to the torrent side, the
// pause of the torrents when acquisitions are turned off, the adding of a taken release's
// download, and the pass started when they are turned on.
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

// One file of a torrent as the engine lists it.
struct GrabFile {
  std::string path;
  int64_t size = 0;
};

struct AcqSeams {
  // Checks a torrent's file list against its grab in state downloading: the paths of the
  // files wanted (none: every file), or the refusal. Empty: every file is wanted.
  std::function<base::Result<std::vector<std::string>>(App&, std::string_view torrentID,
                                                       const std::vector<GrabFile>& files)>
      grabFiles;
  // Applies a torrent's outcome ("dead", "moved", "failed", "removed") with its reason to the
  // torrent's grabs in state downloading. Empty: nothing happens.
  std::function<void(App&, std::string_view torrentID, std::string_view outcome, std::string_view reason)>
      grabTorrentState;
  // Pauses the torrents when acquisitions are turned off: under the torrents lock, closes the
  // engine. Run in a counted task of its own; empty: nothing to pause.
  std::function<void(App&)> pauseTorrents;
  // Adds a download from a .torrent file's bytes, else a magnet link, running the step with
  // the new download's id under the torrents lock (its failure takes the download back out);
  // the new id. Empty: every take fails with "torrents: not available".
  std::function<base::Result<std::string>(App&, const std::optional<std::string>& file, std::string_view magnet,
                                          const std::function<base::Result<void>(std::string_view id)>& added)>
      addTorrent;
  // Starts an acquisition pass at once when acquisitions are turned on. Empty: none starts.
  std::function<void(App&)> trackingSoon;
  // The completed fraction (0 to 1) of a download by its torrent id, 0 when unknown. Empty:
  // every grab shows no progress.
  std::function<double(App&, std::string_view torrentID)> torrentProgress;
};

AcqSeams& acqSeams(App& app);

}  // namespace brindel::server
