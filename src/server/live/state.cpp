#include "server/live/state.h"

#include <filesystem>

#include "server/catalog/reports.h"
#include "server/core/app.h"
#include "server/core/loops.h"
#include "server/jobs/runner.h"
#include "server/live/places.h"
#include "server/live/detail/sound.h"
#include "server/live/video.h"
#include "server/playback/plays.h"
#include "server/playback/seams.h"

namespace brindel::server {

liveState& liveOf(App& app) { return *app.live; }

void installLive(App& app) {
  app.live = std::make_shared<liveState>();
  App* a = &app;
  jobs::seams(app).liveConverting = [a] { return liveConverting(*a); };
  // Admission takes a place for a playback whose only video is converted.
  admitting(app).liveTake = [](App& x, int64_t session) { return liveTake(x, session, true); };
  app.play->endPlayer = [](App& x, int64_t id) { endPlayer(x, id); };
  // A progress report keeps the place of a paused playback that has only converted video.
  reporting(app).liveKeep = [](App& x, int64_t id) { liveKeep(x, id); };
}

void startLive(App& app) {
  App* a = &app;
  std::error_code ec;
  std::filesystem::remove_all(soundDir(app), ec);
  every(app, std::chrono::seconds(1), "sound", [a] {
    soundSweep(*a);
    videoSweep(*a);
  });
}

}  // namespace brindel::server
