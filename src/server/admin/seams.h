// What higher rooms give the administration room, set from their install functions.
#pragma once

#include <cstdint>
#include <functional>

namespace brindel::server {

class App;

struct AdminSeams {
  // Asks for a series' episode layouts again after its retake (a job "episodes" with the arg
  // "layouts" and priority 1, failures only logged); set by the room that runs "episodes"
  // jobs, and skipped while none does.
  std::function<void(App&, int64_t series)> episodeLayouts;
};
AdminSeams& adminSeams(App& app);

}  // namespace brindel::server
