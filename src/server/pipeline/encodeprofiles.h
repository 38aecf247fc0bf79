// The stored encoding profiles: versions by name in the table `profiles`, the overrides by
// media kind and by media in `ladder_overrides`, and the administrator routes of the profile
// editor. Which profile applies to a media and the label ("name@version") written on
// renditions are read through core/encodings.h, which the rooms below the pipeline use.
//
// Saving rewrites the newest version in place when nothing about the renditions would change
// (only the live ladder differs), else adds a version and marks the renditions made under the
// name's other versions obsolete. The tables have no lock of their own: a save counts and
// writes its version in one transaction, so two saves of one name follow each other.
//
// Threads: every function may be called from any task.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "norm/profile.h"
#include "server/core/encodings.h"

namespace brindel::http {
class Mux;
}
namespace brindel::db {
class Dbtx;
}

namespace brindel::server {

class App;

// What the profile routes need of the pass totals, the stores and the media detail; each is
// called when set, and does nothing (or answers the profile members of the detail) when not.
struct ProfileSeams {
  // The media's pass totals brought in step with the profiles and their kind overrides.
  std::function<void(App&)> refreshPassTotals;
  // One media's totals and obsolete marks after its own override changed.
  std::function<void(App&, int64_t media)> refreshMediaPasses;
  // The administrator's media detail record.
  std::function<base::Result<nlohmann::ordered_json>(App&, int64_t media)> mediaDetail;
  // The room left in the stores that are enabled and online, in bytes.
  std::function<int64_t(App&)> storesRoom;
};

struct ProfilesState {
  ProfileSeams seams;
};
ProfileSeams& profileSeams(App& app);
// Makes the profiles' state.
void installProfiles(App& app);

// When `profiles` has no row at all, stores the default profile as version 1; a database
// with other names but no "default" is left as it is. The insert's error stops the start.
base::Result<void> ensureDefaults(App& app);

// Whether two profiles make the same renditions: equal JSON once the version and the live
// ladder are set aside (the live codecs count).
bool sameEncodes(const norm::Profile& a, const norm::Profile& b);
// Checks and stores an edited profile; gives it back with the version it was stored under.
// Refusals are 400 with the message shown to the administrator.
base::Result<norm::Profile> saveProfile(App& app, norm::Profile p);
// Marks obsolete the renditions of every other version of the profile's name (best effort).
void markStale(App& app, const norm::Profile& p);

// A profile with how it splits into passes: every member of its JSON and `passes`.
nlohmann::ordered_json encodingView(const norm::Profile& p);

// The profile editor's routes (encodings, presets, overrides, deletion, the size estimate).
void apiProfiles(App& app, http::Mux& mux);

}  // namespace brindel::server
