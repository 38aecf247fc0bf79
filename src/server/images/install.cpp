/*
 * Creates the image state and connects the image job, the fans and the hourly prune to the App.
 * The state must exist before installFans, which stores the fans' own state inside it.
 */
#include <cstdlib>
#include <memory>
#include <string_view>

#include "db/tx.h"
#include "ff/tools.h"
#include "server/core/app.h"
#include "server/core/hourly.h"
#include "server/images/artadmin.h"
#include "server/images/chapters.h"
#include "server/images/detail/fans.h"
#include "server/images/detail/job.h"
#include "server/images/detail/serve.h"
#include "server/images/fans.h"
#include "server/images/job.h"
#include "server/jobs/runner.h"
#include "server/library/copies.h"

namespace brindel::server {

void installImages(App& app) {
  app.images = std::make_shared<ImagesState>();
  const char* tmdb = std::getenv("BRINDEL_TMDB_BASE");
  app.images->anyAddress = tmdb && *tmdb;
  app.images->hasEncoder = [ctx = app.ctx](std::string_view name) { return ff::hasEncoder(ctx, name); };
  app.images->rename = images_detail::renameFile;
  app.images->listings = std::make_shared<ImageListings>();
  jobs::handle(app, "images", jobImages);
  jobs::onStop(app, "images", [](App& a, const Job& job, const base::Error&) {
    // Only a pending row becomes failed; one that is ready or stale still has a picture to show.
    db::bestEffort(a.db->exec("UPDATE artwork SET state = 'failed' WHERE id = ? AND state = 'pending'", job.ref));
  });
  installFans(app);
  app.recropPhotos = recropPhotos;
  app.pruneChapterPictures = pruneChapterPictures;
  if (app.copies) copiesOf(app).seams.deleteChapterPictures = deleteChapterPictures;
}

void installFans(App& app) {
  auto st = std::make_shared<FansState>(app.clock);
  // Looks the encoder check up at each call, so replacing the one in the image state changes the
  // fans' too.
  st->hasEncoder = [&app](std::string_view name) { return imagesOf(app).hasEncoder(name); };
  imagesOf(app).fans = st;
  if (app.upkeep) hourlySeams(app).pruneFans = [](App& a) { pruneFans(a); };
}

}  // namespace brindel::server
