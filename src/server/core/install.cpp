/*
 * Creates the App's memo store and hourly state, and sets up its encoder detection.
 */
#include <memory>

#include "server/core/app.h"
#include "server/core/detail/encodercaps.h"
#include "server/core/detail/memo.h"
#include "server/core/encodercaps.h"
#include "server/core/hourly.h"
#include "server/core/memo.h"

namespace brindel::server {

void installMemo(App& app) { app.memo = std::make_shared<memo::Store>(); }

void installCaps(App& app) {
  // Recalling the stored version first can spare later ff::version calls a run of ffmpeg.
  caps_state::recallVersion(app);
  app.detectCaps = [](App& a) { detectCaps(a, false); };
}

void installHourly(App& app) { app.upkeep = std::make_shared<HourlyState>(); }

}  // namespace brindel::server
