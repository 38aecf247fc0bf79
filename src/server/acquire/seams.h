// What the acquisitions let other rooms fill in: the grabs' answers to the torrent side, the
// pause of the torrents when acquisitions are turned off, the adding of a taken release's
// download, the pass started when they are turned on, and the watch rules' part of the pass
// and of its daily upkeep.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/pcg.h"
#include "server/indexers/torznab.h"

namespace brindel::http {
class Request;
}

namespace brindel::server {

class App;

// One file of a torrent as the engine lists it.
struct GrabFile {
  std::string path;
  int64_t size = 0;
};

// A download handed in by the administrator: a .torrent file's bytes with its name (the file
// name less ".torrent"), else a magnet link.
struct GivenTorrent {
  std::optional<std::string> file;
  std::string magnet;
  std::string name;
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
  // Reads the download a request hands in: a multipart form's file "file", else the JSON
  // body's `magnet`; 400 "missing file", 400 "a .torrent file is 8 MB at most" or the JSON
  // reader's refusal. Empty: every request fails with "torrents: not available".
  std::function<base::Result<GivenTorrent>(http::Request&)> torrentGiven;
  // Starts an acquisition pass at once when acquisitions are turned on. Empty: none starts.
  std::function<void(App&)> trackingSoon;
  // The completed fraction (0 to 1) of a download by its torrent id, 0 when unknown. Empty:
  // every grab shows no progress.
  std::function<double(App&, std::string_view torrentID)> torrentProgress;

  // The watch rules' share of the acquisition pass and its upkeep, filled by the watch rules;
  // each empty one is skipped.
  // Judges the feed items a pass read against the rules of the feeds; called once at the end
  // of every pass that read the feeds, whichever way it ends.
  std::function<void(const base::Context&, App&, const std::vector<TorznabItem>& items)> watchFeed;
  // Whether an enabled rule judges feed releases (one without a taste): such a rule keeps a
  // pass reading the feeds when it has nothing else to look for. Empty: no such rule.
  std::function<bool(App&)> watchFeedRules;
  // The daily upkeep of the watch matches.
  std::function<void(App&)> watchRecheck;
  // The daily run of the rules by taste, drawing from the generator the upkeep seeds from the
  // clock.
  std::function<void(const base::Context&, App&, base::Pcg& random)> watchTaste;
  // What a profile watched lately that the suggestions' library holds with an embedding: per
  // title, the seconds watched with a half-life of 60 days (a favourite counting an hour), at
  // Unix time now. The rules by taste draw their seeds from it. Empty: no profile has seeds.
  std::function<std::unordered_map<int64_t, double>(App&, int64_t user, int64_t now)> tasteWatched;
};

AcqSeams& acqSeams(App& app);

}  // namespace brindel::server
