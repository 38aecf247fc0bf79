/*
 * Connects direct play to the rest of the server: job kinds go to the runner, and functions go
 * into the seams through which the pipeline, playback, subtitles and administration call it.
 * Nothing is prepared or served here; the work happens when a job runs or a request calls a seam.
 */
#include <algorithm>

#include "server/admin/seams.h"
#include "server/direct/detail/playlist.h"
#include "server/direct/detail/route.h"
#include "server/direct/extras.h"
#include "server/direct/prepare.h"
#include "server/direct/serve.h"
#include "server/jobs/runner.h"
#include "server/pipeline/commit.h"
#include "server/playback/seams.h"
#include "server/subs/seams.h"

namespace brindel::server {

void installDirectExtras(App& app) {
  jobs::handle(app, "directextras", jobDirectExtras);
  jobs::handle(app, "directthumbs", jobDirectThumbs);
}

void installDirect(App& app) {
  // The state comes first, since the handlers and seams registered below read it when they run.
  makeDirectState(app);
  jobs::handle(app, "direct", jobDirect);
  installDirectExtras(app);
  pipelineSeams(app).jobDirect = jobDirect;
  auto& seams = admitting(app);
  seams.mediaDirect = mediaDirect;
  seams.directWarm = directWarm;
  seams.pseudoPlaylist = pseudoPlaylist;
  planning(app).direct = std::make_shared<DirectPlan>();
  auto& subs = subsSeams(app);
  subs.directText = [](App& a, int64_t media) { return readDirect(directFile(a, media)); };
  subs.keepDirect = keepDirect;
  // The administrator's media detail shows the description as stored.
  adminSeams(app).directDescription = [](App& a, int64_t media) -> std::optional<base::Json> {
    auto d = directOf(a, media);
    if (!d) return std::nullopt;
    return directJSON(*d);
  };
  // Stream ids -999 to -1 are the file itself, those below -999 its video and sound converted
  // on the fly.
  seams.servePiece = [](App& a, http::ResponseWriter& w, http::Request& r, int64_t media, int64_t id,
                        std::string_view piece, const std::shared_ptr<PlaySession>& s) {
    if (id >= -999 && id <= -1) return serveDirect(a, w, r, media, id, piece, s);
    // The hook is looked up at each request, so it may be set after this function has run. While
    // it is unset, ids from -1000 down get the 404 below, as do 0 and positive ids.
    if (const auto& live = directOfApp(a).live.servePiece; id <= -1000 && live)
      return live(a, w, r, media, id, piece, s);
    http::writeText(w, 404, "404 page not found");
  };
}

}  // namespace brindel::server
