// Offline copies: a client keeps a media on its device in a quality it can play (a picture
// height in a codec family). A quality the stored renditions already hold is issued as a
// download at once; a missing one is encoded once by the job "offline" (the normalize lane)
// as pass 9, its stems of origin "offline". Each use of a media's offline encodes is noted in
// offline_use; the hourly sweep deletes the offline encodes of media unused for the days of
// the setting offline_keep (0: kept for ever). docs/downloads.md names the paths.
//
// Threads: every function may be called from any task; they share nothing in memory.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json_fwd.h"
#include "http/mux.h"
#include "norm/profile.h"
#include "server/playback/stems.h"

namespace brindel::server {

class App;
struct Job;
struct User;

// The setting offline_keep: days offline encodes are kept after their last use.
struct OfflineKeep {
  int days = 30;
};
// offline_keep's days: 30 when the setting is missing.
int offlineDays(App& app);

// {"days", "count" (offline video stems), "size" (bytes of all offline stems)}.
struct OfflineEncodes {
  int days = 0;
  int64_t count = 0, size = 0;
};
void to_json(nlohmann::ordered_json& j, const OfflineEncodes& e);
OfflineEncodes offlineEncodes(App& app);

// The first video rung of the profile's passes with that codec and height.
std::optional<norm::Rung> offlineRung(const norm::Profile& p, std::string_view codec, int64_t height);
// A copy of the profile whose pass 0 encodes only that rung (and the sound when asked:
// the light stereo at or below `below`, else stereo and 5.1), without seek thumbnails,
// extras or original tracks; none when the profile has no such rung.
std::optional<norm::Profile> offlineProfile(const norm::Profile& p, std::string_view codec, int64_t height,
                                            bool sound);
// "hevc:1080" → ("hevc", 1080); a height that is not a number is 0.
std::pair<std::string, int64_t> offlineArg(std::string_view arg);

// The handler of "offline".
base::Result<void> jobOffline(App& app, const base::Context& ctx, Job& job);
// Notes a use of the media's offline encodes now (best effort).
void touchOffline(App& app, int64_t media);
// The media's offline stems by id; every offline stem for a media below 1.
std::vector<StemRow> offlineStems(App& app, int64_t media);
// Deletes the offline encodes of media unused for offline_keep days, skipping media open now.
void sweepOffline(App& app);

// The source file of a media and the qualities a client may keep.
struct OfflineOriginal {
  int height = 0;
  std::string dynamic;  // "pq", "hlg" or "sdr"; empty without a video stream
  std::vector<std::string> sounds, codecs;
  int64_t size = 0;
};
struct OfflineQuality {
  int64_t height = 0, shows = 0;
  std::string codec;
  int channels = 2;
  int64_t size = 0;
  bool ready = false, making = false, failed = false;
  double progress = 0;
  bool light = false;  // not in the JSON
};
struct OfflineOptions {
  OfflineOriginal original;
  std::vector<OfflineQuality> qualities;
};
void to_json(nlohmann::ordered_json& j, const OfflineOriginal& o);
void to_json(nlohmann::ordered_json& j, const OfflineQuality& q);
void to_json(nlohmann::ordered_json& j, const OfflineOptions& o);

// The rung heights offered (tallest first) for a picture fitted into 16:9 at `fitted` lines:
// those at most fitted + 8, with the one above the first when that one is below fitted − 8;
// the smallest alone when none is that small.
std::vector<int64_t> offlineHeights(const std::vector<int64_t>& heights, int64_t fitted);
// The stems of a quality: its video stem (none when missing) and its other stems (one
// AAC sound per language, preferring the lightness asked, then more channels; text subtitles).
std::pair<std::optional<StemRow>, std::vector<StemRow>> qualityStems(App& app, int64_t media,
                                                                      const std::vector<std::string>& codecs,
                                                                      int64_t height, bool light);
// The media's offline options for the client's codec families: 404 "not found", 403 "downloads
// are not allowed for this account", 409 "not probed yet".
base::Result<OfflineOptions> offlineOptions(App& app, int64_t media, const User& u,
                                            const std::vector<std::string>& codecs);
// POST /api/offline/{id}: the source file, a ready quality as a download, or the encode of a
// missing one queued ({"making": true, "size"}).
base::Result<base::Json> keepOfflineAsked(App& app, http::Request& r, int64_t media);

// The offline routes (GET, POST, DELETE /api/offline/{id}, POST /api/offline/held) and the
// administrator's (GET, PUT /api/admin/offline, POST /api/admin/offline/delete).
void apiOffline(App& app, http::Mux& mux);
// Registers the job "offline", the play plan's touchOffline and the hourly sweep.
void installOffline(App& app);

}  // namespace brindel::server
