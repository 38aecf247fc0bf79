/*
 * Creates the downloads' shared state and hooks the download and offline code into the hourly
 * sweeps, the job runner and the planner; without app.upkeep neither sweep is registered, while
 * the rest still is.
 */
#include <algorithm>

#include "server/core/app.h"
#include "server/core/hourly.h"
#include "server/downloads/files.h"
#include "server/downloads/offline.h"
#include "server/jobs/runner.h"
#include "server/playback/plan.h"

namespace brindel::server {

void installDownloads(App& app) {
  app.downloads = std::make_shared<DownloadsState>();
  if (app.upkeep) hourlySeams(app).sweepDownloads = [](App& a) { sweepDownloads(a); };
}

void installOffline(App& app) {
  jobs::handle(app, "offline", jobOffline);
  planning(app).touchOffline = [](App& a, int64_t media) { touchOffline(a, media); };
  if (app.upkeep) hourlySeams(app).sweepOffline = [](App& a) { sweepOffline(a); };
}

}  // namespace brindel::server
