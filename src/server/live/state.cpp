/*
 * Gives access to the App's live state and starts its upkeep, a sweep of sound runs and then video
 * runs every second.
 */
#include "server/live/state.h"

#include <filesystem>

#include "base/jsonvalue.h"
#include "http/api.h"
#include "server/admin/seams.h"
#include "server/catalog/reports.h"
#include "server/core/app.h"
#include "server/core/loops.h"
#include "server/direct/prepare.h"
#include "server/direct/serve.h"
#include "server/jobs/runner.h"
#include "server/live/detail/audio.h"
#include "server/live/places.h"
#include "server/live/detail/serve.h"
#include "server/live/delivery.h"
#include "server/direct/ladder.h"
#include "server/live/detail/sound.h"
#include "server/live/detail/video.h"
#include "server/playback/plays.h"
#include "server/playback/seams.h"

namespace brindel::server {

LiveState& liveOf(App& app) { return *app.live; }

void startLive(App& app) {
  App* a = &app;
  std::error_code ec;
  // Has to come before the first sound run, whose file would be deleted with the folder; launch
  // makes the folder again when needed. An error here is ignored.
  std::filesystem::remove_all(soundDir(app), ec);
  every(app, std::chrono::seconds(1), "sound", [a] {
    soundSweep(*a);
    videoSweep(*a);
  });
}

}  // namespace brindel::server
