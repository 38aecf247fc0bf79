#include <filesystem>

#include "http/api.h"
#include "server/admin/seams.h"
#include "server/catalog/reports.h"
#include "server/core/app.h"
#include "server/direct/ladder.h"
#include "server/direct/prepare.h"
#include "server/direct/serve.h"
#include "server/jobs/runner.h"
#include "server/live/delivery.h"
#include "server/live/detail/audio.h"
#include "server/live/detail/serve.h"
#include "server/live/detail/video.h"
#include "server/playback/seams.h"

namespace brindel::server {

void installLive(App& app) {
  app.live = std::make_shared<LiveState>();
  App* a = &app;
  jobs::seams(app).liveConverting = [a] { return liveConverting(*a); };
  // Admission takes a place for a playback whose only video is converted.
  admitting(app).liveTake = [](App& x, int64_t session) { return liveTake(x, session, true); };
  app.play->endPlayer = [](App& x, int64_t id) { endPlayer(x, id); };
  // A progress report keeps the place of a paused playback that has only converted video.
  reporting(app).liveKeep = [](App& x, int64_t id) { liveKeep(x, id); };
  // The Status page: the places, the sound runs and the runs, each under its own lock in turn;
  // and the video of a file played as it is, as a conversion's source would be shown.
  AdminSeams& status = adminSeams(app);
  status.liveGlance = [](App& x, const std::vector<int64_t>& streams) {
    StatusLive out;
    std::tie(out.live, out.running) = livePlayers(x, streams);
    out.max = liveSettings(x).max;
    {
      auto& st = liveOf(x);
      std::lock_guard lk(st.soundMu);
      for (auto& [key, runs] : st.soundRuns) out.sound += static_cast<int64_t>(runs.size());
    }
    for (auto& r : liveRuns(x)) out.runs.push_back(r);
    return out;
  };
  // The Maintenance page: the files it cannot convert, and the places taken against the setting.
  status.transcodingUnavailable = [](App& x) { return transcodingUnavailable(x); };
  status.livePlaces = [](App& x) { return std::pair<int64_t, int64_t>{liveCountNow(x), liveSettings(x).max}; };
  status.directSource = [](App& x, int64_t media) -> std::optional<base::Json> {
    auto d = directOf(x, media);
    if (!d) return std::nullopt;
    const DirectTrack& v = d->video;
    LiveSide side{v.source.empty() ? v.codec : v.source, v.H, v.dynamic.empty() ? "sdr" : v.dynamic, v.kbps, 0};
    return base::Json(side);
  };
  // Files played as they are: their pieces converted on the fly, the room for a conversion and
  // the refusal of HDR (after installDirect).
  if (app.direct) {
    LiveSeams& direct = directOfApp(app).live;
    direct.servePiece = [](App& x, http::ResponseWriter& w, http::Request& r, int64_t media, int64_t stem,
                           std::string_view piece, const std::shared_ptr<PlaySession>& s) {
      if (stem >= -2999) return serveLive(x, w, r, media, stem, piece, s);
      serveLiveAudio(x, w, r, media, stem, piece, s);
    };
    direct.room = [](App& x, int64_t playback) { return liveRoom(x, playback); };
    direct.hdrRefuse = [](App& x) { return liveSettings(x).hdrRefuse; };
  }
  // The media detail: the qualities the file could be converted to.
  status.liveLadder = [](App& x, int64_t media) { return liveLadder(x, media); };
  // The repair "pre_encode": encoded delivery in place of playing as it is.
  status.preEncode = [](App& x, const std::vector<int64_t>& media) -> base::Result<int64_t> {
    auto out = setDelivery(x, media, "encoded");
    if (out.err) return base::fail(*out.err);
    if (out.changed == 0 && !out.skipped.empty()) return base::fail(http::errStatus(400, out.skipped.front().reason));
    return out.changed;
  };
}

}  // namespace brindel::server
