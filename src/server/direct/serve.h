// What files played as they are keep in memory for the App, and the pieces they are served
// in: the init cache (init segments by "%d/%d" key, "/dv" appended for the Dolby Vision
// form), the piece cache shared with the conversion on the fly, the piece information of a
// media (kept 10 s), the cache of parsed descriptions, and the per-session and server-wide
// limits on cutting. All of it belongs to the App (its keys hold media ids): two Apps never
// serve each other's pieces.
//
// Threads: every function may be called from any task.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "server/core/memo.h"
#include "server/direct/cache.h"
#include "server/direct/info.h"
#include "server/direct/turns.h"
#include "server/direct/side.h"
#include "norm/encoders.h"
#include "server/playback/stems.h"

namespace brindel::http {
class ResponseWriter;
struct Request;
}  // namespace brindel::http

namespace brindel::console {
struct Logger;
}

namespace brindel::server {

class App;
struct PlaySession;

// The console system of the lines about files played as they are.
const console::Logger& directLog();

// The piece information of a media: its description, its source path and label, its
// conversion cut (segments of at most 3 s) and its live ladder, whose rung i is the quality
// of stem id -1000 - i or -2000 - i.
struct PieceInfo {
  std::shared_ptr<const DirectInfo> d;
  std::shared_ptr<const DirectInfo> live;  // the conversion cut
  std::vector<norm::Rung> ladder;          // the live ladder
  norm::Sound sound;                       // the sound bitrates of its profile
  std::string src;
  std::string label;
  base::SysTime at;
};

// What conversion on the fly lends files played as they are; installLive sets them.
struct LiveSeams {
  // Answers a piece of a converted stream: stem ids -2999 to -1000 the video converted,
  // those below -2999 its sound. Unset: 404.
  std::function<void(App&, http::ResponseWriter&, http::Request&, int64_t media, int64_t stem,
                     std::string_view piece, const std::shared_ptr<PlaySession>&)>
      servePiece;
  // Whether the playback could convert now (live/places.h's liveRoom). Unset: it cannot.
  std::function<bool(App&, int64_t playback)> room;
  // The setting live refuses to send a file's HDR to a player that did not declare it.
  // Unset: it does not.
  std::function<bool(App&)> hdrRefuse;
};

// Where and how large a cut may be: the folder of the frame-checksum file (the data
// folder's "tmp", which the start's clean-up empties) and the most bytes ffmpeg may write
// for one piece before the cut fails naming the size.
struct CutLimits {
  std::string tmpDir;
  int64_t maxBytes = 536870912;
};

// The codec and range pairs whose video-chip attempt failed (warned once each).
struct TrickWarned {
  std::mutex mu;
  std::set<std::string> keys;
  // True the first time the key is seen.
  bool first(const std::string& key);
};

// One entry of the description reader's cache.
struct DirectCached {
  base::SysTime mod;
  int64_t size = 0;
  std::shared_ptr<const DirectInfo> info;
};

struct DirectState {
  DirectState(base::Context root, base::Clock* clock, int64_t bound, LiveCache::Spawn spawn, base::TaskGroup& wg)
      : pieces(std::make_shared<LiveCache>(root, clock, bound, std::move(spawn))), side(wg, root) {}

  std::shared_ptr<LiveCache> pieces;
  Capped<std::string, PieceBytes> inits{4096};
  PiecePlaces places;
  CutLimits limits;

  std::mutex infosMu;
  std::map<int64_t, std::shared_ptr<const PieceInfo>> infos;

  std::mutex cachedMu;
  std::map<int64_t, DirectCached> cached;

  // The next segments and the warm-up at admission.
  SideTasks side;
  // The codec and range pairs whose seek thumbnails the video chip failed to make.
  TrickWarned warned;

  LiveSeams live;
};

DirectState& directOfApp(App& app);
// Makes the App's state (the piece cache bound given; the cache's productions are counted
// tasks of the App under its root context).
void makeDirectState(App& app, int64_t bound = LiveCache::kBound);

// The init segment of a track, from the init cache or cut over the file's first 4 s.
base::Result<PieceBytes> directInitOf(App& app, const base::Context& ctx, const std::string& src,
                                      const DirectInfo& d, const std::string& initKey, const DirectTrack& t);
// The media bytes of segment n (from Starts[n] to Starts[n + 1], or the duration for the
// last); the caller checks that n is a segment of the file.
base::Result<PieceBytes> directSegmentOf(App& app, const base::Context& ctx, const std::string& src,
                                         const DirectInfo& d, const std::string& trackKey, size_t n,
                                         const DirectTrack& t);

// The piece information of a media, made again after 10 s: "not played as it is" without a
// description, "file unavailable" without a readable source.
base::Result<std::shared_ptr<const PieceInfo>> readPieces(App& app, int64_t media);
// readPieces, answering 404 with the error's text on a failure.
std::shared_ptr<const PieceInfo> piecesOf(App& app, http::ResponseWriter& w, http::Request& r, int64_t media);

// The segment index a piece name gives: decimal digits only, below count; none for any other
// name (the piece routes answer it 404).
std::optional<size_t> segmentOf(std::string_view piece, size_t count);

// Forgets what is kept for a media: its init segments, its cached pieces (keys beginning
// "<id>/" or "direct/<id>/") and its piece information. Productions under way go on.
void liveForget(App& app, int64_t media);

}  // namespace brindel::server
