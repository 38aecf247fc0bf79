// The seek thumbnails of a media as pictures: the usable pack of a media (trickOf), a walk
// over its tiles (eachTrickTile), the tile at a time (tileAt) and the picture area at a time
// (frameCrop), measured once per pack over all its tiles.
//
// Threads: any task. eachTrickTile keeps nothing between walks; frameCrop's measurements
// live in the App's FramesState.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/error.h"
#include "norm/bars.h"
#include "norm/colors.h"
#include "norm/trick.h"
#include "server/playback/stems.h"

namespace brindel::server {

class App;

// One seek-thumbnail stem as the frames room keeps it.
struct Trick {
  int64_t stem = 0;
  int64_t size = 0;  // the stem file's size in bytes
  int64_t store = 0;
  std::string path;  // inside its store
  norm::TrickMeta meta;
};
Trick trickFrom(const StemRow& s, norm::TrickMeta meta);

// The pack's meta from the stem's index JSON; none when the text does not decode.
std::optional<norm::TrickMeta> trickMeta(std::string_view idx);

// The media's first trick stem in pass, id order whose index decodes with a positive count,
// cols, w and h; a stem whose index fails that is passed over. None without one.
struct TrickStem {
  StemRow row;
  norm::TrickMeta meta;
};
std::optional<TrickStem> trickOf(App& app, int64_t media);

// Walks the pack's tiles in increasing order: want(k) says whether tile k is wanted (it may
// be asked more than once and must answer alike); use(k, tile) gets each wanted tile as an
// RGBA picture of w × h. The tile picture is one buffer filled again for every tile: use
// copies what it keeps. A sheet is read and decoded only when one of its tiles is wanted; a
// sheet that does not read or decode and a tile outside its sheet are skipped, a sheet
// missing from the header ends the walk. The errors of stemPath, of opening the file and of
// reading the header (then nothing was delivered), and "seek thumbnails: tiles too large"
// for a meta whose tile would pass the largest picture decoded.
using TileWant = std::function<bool(int64_t k)>;
using TileUse = std::function<void(int64_t k, const norm::Image& tile)>;
base::Result<void> eachTrickTile(App& app, const Trick& t, const TileWant& want, const TileUse& use);

// The tile shown at t seconds: with times the last whose time is at most t + 0.001 (0 when
// even the first is later), else the whole part of t ÷ interval within [0, count − 1]
// (a quotient that is not a finite number counts as below 0).
int64_t tileAt(const norm::TrickMeta& m, double t);
// Tile k's time: times[k], else k × interval.
double tileTime(const norm::TrickMeta& m, int64_t k);

// The black bars (fractions of the full frame) at t seconds into the media, ready to be cut
// away: none without a trick stem, the pack's own crop when its tiles cannot be read, else
// the bars measured on the tiles around t folded with the pack's crop.
norm::Crop frameCrop(App& app, int64_t media, double t);

// Gives the pipeline's colour checks the packs, their tiles, the picture area and the
// preview runs (their ColorSeams); called by installFrames.
void installColorSeams(App& app);

}  // namespace brindel::server
