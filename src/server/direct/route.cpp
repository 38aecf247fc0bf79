/*
 * Answers requests for the init piece and the numbered segments of a file played as it is, from
 * the caches when they hold the piece and by making it otherwise. serveDirect turns the requested
 * id into a track, sends the piece and has the following segment made on the side. directWarm
 * makes the first pieces of a planned playback ahead of its requests. Both build their keys as
 * media/id, with "/dv" added for a Dolby Vision init, and the two forms must stay alike for warmed
 * pieces to be found.
 */
#include "server/direct/detail/route.h"

#include <cmath>

#include <fmt/format.h>

#include "console/console.h"
#include "http/files.h"
#include "http/request.h"
#include "http/writer.h"
#include "server/core/app.h"
#include "server/direct/serve.h"
#include "server/jobs/model.h"
#include "server/playback/bandwidth.h"
#include "server/playback/playercaps.h"
#include "server/playback/plan.h"
#include "server/playback/plays.h"

namespace brindel::server {

namespace {

// Time limit of one side task; in directWarm it covers the pieces of all its tracks together.
constexpr auto kAhead = std::chrono::seconds(60);

// Makes segment n + 1 on the side workers, once per playback and track at a time.
void makeAhead(App& app, const std::shared_ptr<const PieceInfo>& info, const std::string& key, size_t n,
               const DirectTrack& t, int64_t session) {
  auto& st = directOfApp(app);
  App* a = &app;
  // The task holds its own reference to the description and takes its context from the App, so it
  // can outlive the request that posted it.
  st.side.post(fmt::format("next {} {}", session, key), [a, info, key, n, t] {
    auto [ctx, cancel] = base::withTimeout(a->ctx, kAhead);
    (void)directSegmentOf(*a, ctx, info->src, *info->d, key, n + 1, t);
    cancel();
  });
}

}  // namespace

// Id -1 is the video; audio track t has the id -t - 100, so -100 is track 0 and -102 is track 2.
// None comes back for an unknown id or an empty codec, which means the track is not copied. The
// result is a copy, so callers may set dv on it without touching the shared description.
std::optional<DirectTrack> directTrackOf(const DirectInfo& d, int64_t id) {
  if (id == -1) {
    if (d.video.codec.empty()) return std::nullopt;
    return d.video;
  }
  const int64_t t = -id - 100;
  for (const auto& a : d.audio) {
    if (a.track == t && !a.codec.empty()) return a;
  }
  return std::nullopt;
}

// Call it before any header is sent. A client that has gone gets no answer and leaves no log line;
// otherwise the cause goes to the log and the client sees a fixed text.
void directFailed(App& app, http::ResponseWriter& w, http::Request& r, int64_t media, std::string_view piece,
                  const base::Error& err) {
  if (r.ctx.done()) return;
  directLog().warnf("{}: {} played as it is: {}", mediaTag(app, media), piece, err.message());
  http::writeText(w, 500, "this piece could not be made");
}

void serveDirect(App& app, http::ResponseWriter& w, http::Request& r, int64_t media, int64_t id,
                 std::string_view piece, const std::shared_ptr<PlaySession>& s) {
  auto info = piecesOf(app, w, r, media);
  if (!info) return;
  const DirectInfo& d = *info->d;
  auto track = directTrackOf(d, id);
  if (!track) return http::writeText(w, 404, "404 page not found");
  const bool video = !track->audio();
  const char* type = video ? "video/mp4" : "audio/mp4";
  const std::string key = fmt::format("{}/{}", media, id);
  auto& st = directOfApp(app);
  // A place is taken only to make a piece, so cached pieces do not wait for one, and done() comes
  // before sending so that a slow client does not hold it.
  PieceTurn turn(st.places, r.ctx, s ? s->id : 0);
  if (piece == "init") {
    std::string initKey = key;
    // The Dolby Vision init has its own key, which keeps it from players that did not report
    // support. Segments use the plain key for both.
    if (video && s && !d.video.dvCodec.empty() && s->caps && s->caps->dolbyVision()) {
      initKey += "/dv";
      track->dv = true;
    }
    PieceBytes bytes;
    if (auto b = st.inits.load(initKey)) {
      bytes = *b;
    } else {
      if (!turn.take()) return;
      auto got = directInitOf(app, r.ctx, info->src, d, initKey, *track);
      turn.done();
      if (!got) return directFailed(app, w, r, media, piece, got.error());
      bytes = *got;
    }
    // Init segments are small and sent at once, outside the session's share of the upload.
    w.header().set("Content-Type", type);
    w.writeHeader(200);
    (void)w.write(*bytes);
    return;
  }
  const auto segment = segmentOf(piece, d.starts.size());
  if (!segment) return http::writeText(w, 404, "404 page not found");
  const size_t n = *segment;
  // Milliseconds plus one: a segment starting at 6.5 s stores 6501, and the first one stores 1
  // rather than 0.
  if (video && s) s->lastAt.store(std::llround(d.starts[n] * 1000) + 1);
  PieceBytes bytes;
  if (auto b = st.pieces->liveGet(fmt::format("direct/{}/{}", key, n))) {
    bytes = *b;
  } else {
    if (!turn.take()) return;
    auto got = directSegmentOf(app, r.ctx, info->src, d, key, n, *track);
    turn.done();
    if (!got) return directFailed(app, w, r, media, piece, got.error());
    bytes = *got;
  }
  // Also runs after a cache hit, so the side work stays one segment ahead of the player; the last
  // segment has no successor.
  if (n + 1 < d.starts.size()) makeAhead(app, info, key, n, *track, s ? s->id : 0);
  w.header().set("Content-Type", type);
  w.header().set("Cache-Control", "no-store");
  {
    auto out = app.bw->wrap(w, r, s);
    http::MemoryContent content(*bytes);
    http::serveContent(*out, r, "", base::SysTime{}, content);
  }
  if (video && s && !r.ctx.done()) {
    // segmentStart is used for the end because starts has no entry after the last segment. With
    // starts 0, 6 and 11, segment 1 counts as 5 s.
    s->serve(d.video.H, segmentStart(d, n + 1) - d.starts[n]);
  }
}

void directWarm(App& app, int64_t media, const PlayPlan& plan, int capKbps, double start) {
  int64_t a = 0;
  for (const StemRow& s : plan.audios) a = std::max(a, s.peak);
  std::vector<const StemRow*> kept;
  for (const StemRow& v : plan.videos) {
    // Peaks are divided by 1000 to compare with the cap. With an audio peak of 192000 and a video
    // peak of 7800000 the sum is 7992, which a cap of 8000 admits and 7000 does not. The first
    // video is kept whatever the cap, and a cap of 0 or less admits all.
    if (capKbps <= 0 || capKbps >= (a + v.peak) / 1000 || kept.empty()) kept.push_back(&v);
  }
  // Warming goes ahead only when a single video is left and it is the copied one; with several,
  // the player's choice is not known here.
  if (kept.size() != 1 || kept[0]->id != -1) return;
  std::vector<int64_t> ids = {-1};
  for (size_t i = 0; i < plan.audios.size() && i < plan.audioInfo.size(); i++) {
    if (plan.audioInfo[i].isDefault) ids.push_back(plan.audios[i].id);
  }
  App* ap = &app;
  const bool dv = plan.dv;
  directOfApp(app).side.post(fmt::format("warm {}", media), [ap, media, ids, dv, start] {
    auto info = readPieces(*ap, media);
    if (!info) return;
    const DirectInfo& d = *(*info)->d;
    auto [ctx, cancel] = base::withTimeout(ap->ctx, kAhead);
    const size_t n = segmentAt(d, start);
    for (int64_t id : ids) {
      auto t = directTrackOf(d, id);
      if (!t) continue;  // a converted form
      const std::string key = fmt::format("{}/{}", media, id);
      std::string initKey = key;
      if (id == -1 && dv) {
        initKey += "/dv";
        t->dv = true;
      }
      // The first failure ends the loop for the remaining tracks too; the video comes first in
      // ids.
      if (!directInitOf(*ap, ctx, (*info)->src, d, initKey, *t)) break;
      if (!directSegmentOf(*ap, ctx, (*info)->src, d, key, n, *t)) break;
    }
    cancel();
  });
}

}  // namespace brindel::server
