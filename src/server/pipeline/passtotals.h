// What the library would take under a profile: the output of an hour of a 1080p and of a
// 2160p source, and of every media and not yet scanned file, beside the room the stores have.
#pragma once

#include <cstdint>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "norm/profile.h"

namespace brindel::server {

class App;

// Sizes in bytes.
struct Estimate {
  int64_t PerHourHD = 0;   // one hour of a 1920×1080 stereo source
  int64_t PerHourUHD = 0;  // one hour of a 3840×2160 six-channel source
  int64_t Library = 0;     // every media, and the files of sources not yet scanned
  int64_t Media = 0;       // media and files counted
  int64_t SourceBytes = 0;
  int64_t Capacity = 0;  // room left in the stores that are enabled and online
};
// {"per_hour_1080p", "per_hour_2160p", "library", "media", "source_bytes", "capacity"}.
void to_json(nlohmann::ordered_json& j, const Estimate& e);

// The estimate of the profile as given (no defaults, no validation). Fails only when the
// media cannot be read; a source that cannot be counted adds nothing.
base::Result<Estimate> estimateLibrary(App& app, const norm::Profile& p);

}  // namespace brindel::server
