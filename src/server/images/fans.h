// Collection fans: up to eight posters spread like a hand of cards on a transparent canvas of
// 1152 × 864, drawn once per set of posters, stored under <data folder>/images/fans-4 as
// <key>.webp (or <key>.png) with its placeholder <key>.hash, served at GET /api/fan, kept
// fresh by the fans loop and pruned every hour. docs/fans.md describes the key, the files,
// the locks and the drawing.
//
// Threads: any task. A fan's key lock is held for the whole of fanFile, then the App's
// drawing turn (key lock first, then the turn), so one fan is drawn at a time in the App and
// a fan asked twice at once is drawn once.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "http/mux.h"

namespace brindel::server {

class App;
struct User;

// The canvas width every fan is drawn at; its height is 0.75 of it.
inline constexpr int kFanWidth = 1152;

// The collections a user sees, each as the poster ids of its tile in order: what the fans'
// sweep keeps drawn. Set by the collections' install function; unset, the sweep meets none.
struct FanSeams {
  std::function<std::vector<std::vector<int64_t>>(App&, const User&)> collectionPosters;
};
FanSeams& fanSeams(App& app);

// The base path of a fan (<data folder>/images/fans-4/<24 hex digits>, no extension) and
// whether its set can be stored (every poster has an image hash).
struct FanName {
  std::string base;
  bool storable = false;
};
// From the posters' image hashes (library/titlerows.h imageHashes: only usable pictures have
// one); a poster missing from the map gives its id with an empty hash and an unstorable set.
FanName fanBaseOf(App& app, const std::vector<int64_t>& posters, const std::map<int64_t, std::string>& hashes);
FanName fanBase(App& app, const std::vector<int64_t>& posters);

// The stored picture of a base: <base>.webp, else <base>.png, else none.
std::optional<std::string> fanMade(const std::string& base);

// A fan as made: the path stored, or the PNG of a set that is not stored.
struct FanPicture {
  std::string path;
  std::string png;
};
// Makes the fan of the posters unless it is stored already. The WebP encode runs under the
// App's root context, so a caller that leaves meanwhile does not stop the store.
base::Result<FanPicture> fanFile(App& app, const base::Context& ctx, const FanName& name,
                                 const std::vector<int64_t>& posters);

// GET /api/fan behind requireUser; registered beside the picture route, before it.
void apiFans(App& app, http::Mux& mux);

// Wakes the fans' sweep 30 s from now (a burst of wakes gives one sweep); never blocks.
void fanWake(App& app);
// One sweep: the tiles of every user's collections drawn when not stored, refreshed (both
// files) when stored and untouched for a day. Stops when the root context ends.
void sweepFans(App& app);
// The hourly step: older fans-* folders removed; inside fans-4 a fan untouched for 30 days
// loses its picture and its placeholder together, and temporaries older than an hour go.
void pruneFans(App& app);

// Makes the fans' state and sets the hourly step (called by installImages).
void installFans(App& app);
// Starts the fans loop: a sweep 60 s after start, then every 10 min, 30 s after a wake.
void startFans(App& app);

}  // namespace brindel::server
