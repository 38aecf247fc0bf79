// Adoption of the media folders found in a store: the library rows of each media are rebuilt
// from its source.json and from the names and indexes of its stem files, so that renditions
// play again without being encoded again; a media already stored elsewhere becomes an extra
// copy of the store, which the administrator may delete once the media plays from online stores.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "server/library/storednames.h"
#include "server/library/stores.h"

namespace brindel::server {

class App;
struct Job;

// A stem file found in a media folder during adoption.
struct FoundStem {
  StemDesc d;
  std::string rel;  // "media/<fp>/<name>"
  int64_t size = 0;
  std::string idx;  // the MP4 fragment index or the pack header's meta as JSON; "" for none
  int w = 0, h = 0;
  std::string codec;
  int64_t peak = 0, avg = 0;  // bits per second
};

// Registers the job kind "adopt" (from installStores).
void installAdopt(App& app);

// Adopts the folder media/<fp> of the store: "known" (its stems are already there), "empty"
// (nothing adoptable), "copy" (an extra copy of a media stored elsewhere), "adopted" or
// "failed" (a database failure; the rest stays for a retry).
std::string adoptMedia(App& app, const Store& store, std::string_view fp);
// The job "adopt" (ref: a store id): every media folder of the store.
base::Result<void> jobAdopt(App& app, const base::Context& ctx, Job& job);

// Whether the media has stems and each lies in an online store and its file is there.
bool playsFrom(App& app, int64_t mediaId, const std::map<int64_t, bool>& online);
// deleteExtraCopies: server/library/stores.h.

}  // namespace brindel::server
