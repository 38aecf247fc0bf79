// The colours of each media: one issue word per media (media.colors) judged from the
// statistics of its seek-thumbnail tiles against what its video stream says, the job
// "colorstats" that measures a pack made without statistics, the Maintenance page's group
// "colors", and the administrator's colour fixes: corrected tags stored per source
// fingerprint (color_fixes), carried by every stored probe the server reads, previewed as
// stills, and the corrected media made again. docs/colors.md describes the road of a fix.
//
// Threads: every function may be called from any task. The seams are set before Start and
// only read afterwards.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "ff/probe.h"
#include "norm/bars.h"
#include "norm/colors.h"
#include "norm/trick.h"
#include "server/jobs/model.h"
#include "server/playback/stems.h"

namespace brindel::http {
class Mux;
}

namespace brindel::server {

class App;
struct MaintItem;

// A media's seek-thumbnail pack as the colour checks read it: its stem and decoded header.
struct ColorPack {
  StemRow row;
  norm::TrickMeta meta;
};

// What the colour checks take from the frames room above them, set by its install. Unset:
// no media has a pack, the walk and the preview runs fail, the picture area is the whole
// frame.
struct ColorSeams {
  // The media's first usable pack (trickOf).
  std::function<std::optional<ColorPack>(App&, int64_t media)> trickOf;
  // The walk over the pack's tiles (eachTrickTile): want(k) picks, use(k, tile) gets each
  // picked tile in increasing order, the picture reused between calls.
  std::function<base::Result<void>(App&, const ColorPack&, const std::function<bool(int64_t)>& want,
                                   const std::function<void(int64_t, const norm::Image&)>& use)>
      eachTrickTile;
  // The picture area at t seconds (frameCrop).
  std::function<norm::Crop(App&, int64_t media, double t)> frameCrop;
  // A preview run under the key (PreviewRuns): its context (the request's, limited to 30 s,
  // cancelled by a newer run under the key) and its end, which the caller calls once.
  std::function<std::pair<base::Context, std::function<void()>>(App&, const base::Context&, int64_t key)> previewRun;
};
ColorSeams& colorSeams(App& app);

// Registers "colorstats" and sets the colour fix on the pipeline's probe readers (their
// seam applyColorFix); called by installPipeline.
void installColors(App& app);

// ---- Colour issues ----

// Computes and stores media.colors from the statistics of its pack: the issue word that
// suspicious gives for them and the facts of the media's main video in its stored probe
// (with its colour fix), '' for none; NULL without statistics. Nothing is written when the
// media or its probe cannot be read; a failed write is logged, never returned.
void noteColors(App& app, int64_t media, const std::optional<norm::ColorStats>& stats);

// The handler of "colorstats" (ref: the media): the statistics of a pack that has a format
// and none yet, measured over colorTiles of its tiles, written into its header
// (stem_idx), then noteColors.
base::Result<void> jobColorStats(App& app, const base::Context& ctx, Job& job);
// The tiles measured of a pack of `count`: every tile up to 60 after 5 % are kept off each
// end, else 60 spread evenly over what remains.
std::vector<int64_t> colorTiles(int64_t count);

// The Maintenance page's group "colors": each media with an issue word not accepted
// (colors_ok 0), in id order, with media_id, rel_path, detail (the word), thumbs (its
// pack's count) and thumbs_v (its pack's size in bytes).
std::vector<MaintItem> colorIssues(App& app);

// ---- Colour fixes ----

// The fix stored for the fingerprint; none unless its row exists, decodes and is valid.
std::optional<ff::ColorTags> colorFixOf(App& app, std::string_view fp);
// Sets a valid fix of the fingerprint on the probe's main video (withColors, recorded as
// its "brindel_fix"); nothing without one.
void applyColorFix(App& app, std::string_view fp, ff::Probe& probe);

// What a video stream says of its colours, normalised to the four tags a fix holds.
ff::ColorTags colorTagsOf(const ff::Stream& s);
// The dynamic range a transfer gives: "pq", "hlg" or "sdr".
std::string dynamicOf(std::string_view transfer);
// Whether tags can be written into this stream's video (its codec has the bitstream
// filter: H.264, HEVC, AV1).
bool fixable(const ff::Stream& s, const ff::ColorTags& tags);

// The other media of the same source directly in the same folder, by id; none for a media
// at the top of its source.
std::vector<int64_t> colorSiblings(App& app, int64_t media);

// A media's source as the colour fixes read it: the file, its fingerprint, its stored probe
// without any fix, and the index of its main video in that probe.
struct MediaSourceOf {
  std::string path;
  std::string fp;
  ff::Probe probe;
  const ff::Stream& video() const { return probe.streams[videoAt]; }
  size_t videoAt = 0;
};
// The errors: 404 "not found", 409 "its original file is out of reach", 409 "this file is
// not analysed yet", 400 "this file has no picture", or the probe's parse error.
base::Result<MediaSourceOf> mediaSource(App& app, int64_t media);

// Stores (tags) or removes (none) the fix of each media and has the corrected media made
// again; the number corrected. With one id its refusals are answered, with several the
// media that cannot take the fix are skipped.
base::Result<int64_t> fixColors(App& app, const std::vector<int64_t>& media, const std::optional<ff::ColorTags>& tags);

// The tags proposed for an issue word, from what the stream says.
ff::ColorTags colorSuggestion(std::string_view reason, const ff::ColorTags& says);

// The colour view of a media (GET …/colors): reason, says, suggest, fix (when stored),
// duration, trick (its pack's meta and size, when it has one), others and fixable; the
// errors of mediaSource.
base::Result<base::Json> colorView(App& app, int64_t media);

// The administrator's routes: GET /api/admin/media/{id}/colors, GET …/colorpreview (a still
// as it is or with other tags) and POST …/colorfix.
void apiColors(App& app, http::Mux& mux);

}  // namespace brindel::server
