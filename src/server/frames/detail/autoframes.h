// Automatic frames: the seek-thumbnail tiles of a film's first half scored for exposure,
// contrast, colour, sharpness, a calm lower-left quarter and no burnt-in text; up to 9 picks
// spread through the film and unlike each other taken at full size; the 6 sharpest of them
// kept as the title's frames in film order. The pieces are shared with the series' variant
// and the episodes' stills.
//
// Threads: any task; a TileScratch belongs to one scoring.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "norm/colors.h"
#include "norm/trick.h"

namespace brindel::server {

class App;
struct Job;
struct Trick;

// The measures of one tile.
struct TileScore {
  double at = 0;
  double luma = 0, contrast = 0, clip = 0, sharp = 0, color = 0;
  double zoneEdges = 0, zoneBright = 0, text = 0;
  uint64_t hash = 0;
  double score = 0;
};

// What one scoring reuses from tile to tile: the luma of every pixel and per-row sums (and
// per-row counts of nearly black or white pixels).
struct TileScratch {
  std::vector<float> y;
  std::vector<double> sy, syy, srg, srgrg, syb, sybyb, clipped;
};

// The measures of an RGBA picture; false when it is rejected (too small, too dark or bright,
// too flat, too clipped, its picture rows under a third of its height).
bool measureTile(const norm::Image& img, TileScratch& scratch, TileScore& out);
// The 64-bit difference hash of luma rows [top, bottom) of a picture w columns wide.
uint64_t dHash(const std::vector<float>& y, int64_t w, int64_t top, int64_t bottom);
// Gives every tile its score against the others of the list.
void scoreTiles(std::vector<TileScore>& tiles);
// The picture scaled to w × h by Catmull-Rom resampling (each side at least 1).
norm::Image catmullRom(const norm::Image& img, int64_t w, int64_t h);
// The tiles of the pack whose time lies in [from × d, to × d], measured (scaled to 320 across
// when wider) and scored, in tile order.
base::Result<std::vector<TileScore>> scoreTrick(App& app, const Trick& t, double d, double from, double to);
// Up to n tiles by score, spread over the film and unlike each other.
std::vector<TileScore> pickFrames(const std::vector<TileScore>& tiles, int n, double d);
// The media's duration, or the pack's count × interval when it has none.
double trickDuration(App& app, int64_t media, const norm::TrickMeta& m);

// A frame taken at full size.
struct FullFrame {
  int64_t mid = 0;
  double at = 0, score = 0, sharp = 0;
  std::string file, from;
};
// The i-th pick taken at full size from its best source into <folder>/<i>.png within 120 s.
base::Result<FullFrame> takeFull(const base::Context& ctx, App& app, const std::string& folder, int i, int64_t media,
                                 const TileScore& tile);
// ln(1 + 1000 × variance of the luma Laplacian) of the picture scaled to 960 across; 0 when
// the file does not decode.
double fileSharpness(const std::string& path);
// Sorts the frames by 0.8 × standardised sharpness + score, highest first (stable).
void sharpestFirst(std::vector<FullFrame>& frames);
// Replaces the title's frames of no season or season 1 with the frames given (moved from
// their temporary files), in that order, and turns its splash to the frames.
base::Result<void> keepFrames(App& app, int64_t work, const std::vector<FullFrame>& frames);
void removeFrames(App& app, int64_t work);

// <data>/tmp/<prefix>-<job id>, made (0777 with parents) and removed with everything in it
// when the holder goes.
struct JobFolder {
  std::string path;
  JobFolder() = default;
  JobFolder(const JobFolder&) = delete;
  JobFolder& operator=(const JobFolder&) = delete;
  ~JobFolder();
};
base::Result<void> makeJobFolder(App& app, const std::string& prefix, int64_t job, JobFolder& out);

// The job "autoframes" (a series hands over to autoSeriesFrames).
base::Result<void> jobAutoFrames(App& app, const base::Context& ctx, Job& job);

// The tiles of 10 %–50 % of the media's pack by score, highest first, with the duration.
struct BestTilesOf {
  std::vector<TileScore> tiles;
  double duration = 0;
};
base::Result<BestTilesOf> bestTiles(App& app, int64_t media);
// The job "autoframes" for a series: the best tile of each first-season episode.
base::Result<void> autoSeriesFrames(App& app, const base::Context& ctx, Job& job);
// The job "autostill" of an episode.
base::Result<void> jobAutoStill(App& app, const base::Context& ctx, Job& job);
// Records a still of the episode at t (the file given moved into place, else taken now) and
// pins it for the language; the artwork id.
base::Result<int64_t> addStill(const base::Context& ctx, App& app, int64_t episode, const std::string& file,
                               const std::string& from, double t, const std::string& lang);

}  // namespace brindel::server
