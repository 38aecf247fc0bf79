// What higher rooms give the administration room, set from their install functions.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <vector>

#include "base/jsonvalue.h"

namespace brindel::server {

class App;

// Conversion on the fly as the Status page shows it, each part read under its own lock.
struct statusLive {
  std::set<int64_t> live;  // of the streams asked, those whose place was used within 45 s
  int64_t running = 0;     // places held (liveCount), counted under the same lock
  int64_t max = 0;         // member max of the setting "live" through its cache
  int64_t sound = 0;       // sound runs registered, over all their lists
  base::Json runs = base::Json::array();  // liveRuns
};

struct AdminSeams {
  // Asks for a series' episode layouts again after its retake (a job "episodes" with the arg
  // "layouts" and priority 1, failures only logged); set by the room that runs "episodes"
  // jobs, and skipped while none does.
  std::function<void(App&, int64_t series)> episodeLayouts;
  // Conversion on the fly for the play sessions of kind "stream" given (in id order); set by
  // the room of conversion on the fly. Unset: nothing converts.
  std::function<statusLive(App&, const std::vector<int64_t>& streams)> liveGlance;
  // The video of a media played as it is, as a conversion's side {codec, height, dynamic,
  // kbps}; none when its description cannot be read. Set by the room of conversion on the fly.
  std::function<std::optional<base::Json>(App&, int64_t media)> directSource;
};
AdminSeams& adminSeams(App& app);

}  // namespace brindel::server
