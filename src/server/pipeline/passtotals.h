// Pass totals: each analysed media's passes_total follows the profile it follows. When the
// profiles or their kind overrides change, refreshPassTotals brings every media in step once
// per distinct state of the profile set (the setting pass_totals_for holds the signature of
// the last complete run): a profile that gained a pass gets the missing pass queued, one
// that lost passes gets its closing work ("qa", "trash") queued; a media whose renditions
// carry another label keeps its totals until it is upgraded. This file also answers how much
// room the library would take under a profile: the output of an hour of a 1080p and of a
// 2160p source, and of every media and not yet scanned file, beside the room the stores have.
//
// Threads: refreshPassTotals runs in the caller's task (the request or setup that changed the
// profiles), one media after the other, and stops when the root context ends.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "norm/profile.h"

namespace brindel::server {

class App;

// Sizes in bytes.
struct Estimate {
  int64_t perHourHD = 0;   // one hour of a 1920×1080 stereo source
  int64_t perHourUHD = 0;  // one hour of a 3840×2160 six-channel source
  int64_t library = 0;     // every media, and the files of sources not yet scanned
  int64_t media = 0;       // media and files counted
  int64_t sourceBytes = 0;
  int64_t capacity = 0;  // room left in the stores that are enabled and online
};
// {"per_hour_1080p", "per_hour_2160p", "library", "media", "source_bytes", "capacity"}.
void to_json(nlohmann::ordered_json& j, const Estimate& e);

// "default@2,films@1|type:movie=films": every profile name with its highest version, then
// every override that is not a media's, by scope and key.
std::string passTotalsSignature(App& app);
// Runs refreshPassTotalsNow when the signature differs from the stored one; stores it only
// when the root context was not cancelled by the end of the run.
void refreshPassTotals(App& app);
// Brings every analysed media in step with its profile, then markObsolete.
void refreshPassTotalsNow(App& app);
// Brings one media in step after its own override changed, and its obsolete flags.
void refreshMediaPasses(App& app, int64_t media);
// The step for one media: passes_total becomes the profile's count (passes_done at most
// that), queuing the next pass or the closing jobs; nothing when the count is already right
// or the media has renditions of another label. Failures are logged, never returned.
void settlePasses(App& app, int64_t media, int done, int total, const norm::Profile& p);

// The estimate of the profile as given (no defaults, no validation). Fails only when the
// media cannot be read; a source that cannot be counted adds nothing.
base::Result<Estimate> estimateLibrary(App& app, const norm::Profile& p);

}  // namespace brindel::server
