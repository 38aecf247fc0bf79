/*
 * Answers a request for the init piece or one numbered segment of a converted video. The stream id
 * picks the rung, the session takes a conversion place, and the bytes come from the kept pieces or
 * from a video run. The whole piece is in memory before it goes out through the session's
 * bandwidth wrapper. Each segment asked for is noted in the session's lastAt, from which a later
 * init request picks where its run starts.
 */
#include "server/live/detail/serve.h"

#include <cmath>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "console/console.h"
#include "http/files.h"
#include "http/request.h"
#include "http/writer.h"
#include "norm/live.h"
#include "server/core/app.h"
#include "server/direct/serve.h"
#include "server/jobs/model.h"
#include "server/live/detail/output.h"
#include "server/live/places.h"
#include "server/live/detail/video.h"
#include "server/playback/bandwidth.h"
#include "server/playback/plays.h"

namespace brindel::server {

namespace {

constexpr std::string_view kBusy = "the server is converting as many videos as it can";

}  // namespace

void serveLive(App& app, http::ResponseWriter& w, http::Request& r, int64_t media, int64_t stem,
               std::string_view piece, const std::shared_ptr<PlaySession>& s) {
  // The media's ladder and its segment starts.
  auto info = piecesOf(app, w, r, media);
  if (!info) return;
  // The rung the stream id names.
  const bool hdr = stem < -1999;
  const int64_t index = hdr ? -stem - 2000 : -stem - 1000;
  if (index < 0 || index >= static_cast<int64_t>(info->ladder.size()))
    return http::writeText(w, 404, "404 page not found");
  const norm::Rung& rung = info->ladder[static_cast<size_t>(index)];
  const DirectInfo& cut = *info->live;
  // A conversion place for the session, and the piece's number.
  if (s && !liveTake(app, s->id, false)) return http::writeText(w, 503, kBusy);
  std::optional<size_t> n;
  if (piece != "init") {
    n = segmentOf(piece, cut.starts.size());
    if (!n) return http::writeText(w, 404, "404 page not found");
  }
  const int64_t p = s ? s->id : 0;
  const PieceKeyFn keys = livePieceKeys(media, stem, rung);
  PieceTurn turn(directOfApp(app).places, r.ctx, p);
  base::Result<PieceBytes> bytes = base::fail("no piece");
  if (!n) {
    // The run starts where the playback is.
    int64_t from = 0;
    if (s) {
      // A position noted by an earlier segment request beats the session's start; lastAt is in
      // milliseconds, segmentAt takes seconds.
      from = static_cast<int64_t>(segmentAt(cut, s->startAt));
      if (const int64_t last = s->lastAt.load(); last > 0)
        from = static_cast<int64_t>(segmentAt(cut, static_cast<double>(last) / 1000));
    }
    if (!turn.take()) return;
    bytes = videoInit(r.ctx, app, p, info->label, info->src, info->live, rung, hdr, keys, from);
  } else {
    // A segment: kept from the run, else made now.
    if (s) s->lastAt.store(std::llround(cut.starts[*n] * 1000) + 1);
    // A kept segment needs no turn, but its run must still hear of it: touchRun moves the wanted
    // piece on and keeps the run from counting as unread.
    if (auto kept = directOfApp(app).pieces->liveGet(keys(std::to_string(*n)))) {
      touchRun(app, p, keys(""), static_cast<int64_t>(*n));
      w.header().set("X-Brindel-Kept", "1");
      bytes = *kept;
    } else {
      if (!turn.take()) return;
      std::string made;
      // Gathered whole before anything is sent, so that a failure halfway can still be answered
      // with a 500.
      auto wrote = videoSegmentTo(r.ctx, app, p, info->label, info->src, info->live, rung, hdr, keys,
                                  static_cast<int64_t>(*n), [&made](std::string_view b) -> base::Result<void> {
                                    made.append(b);
                                    return {};
                                  });
      if (wrote) bytes = std::make_shared<const std::string>(std::move(made));
      else bytes = base::fail(wrote.error());
    }
  }
  // A piece that could not be made.
  if (!bytes) {
    if (r.ctx.done()) return;
    console::warnf("{}: {} on the fly: {}", mediaTag(app, media), piece, bytes.error().message());
    return http::writeText(w, 500, "this piece could not be made");
  }
  // The piece, throttled by the session's share of the upload.
  turn.done();
  w.header().set("Content-Type", "video/mp4");
  w.header().set("Cache-Control", "no-store");
  {
    auto out = app.bw->wrap(w, r, s);
    http::MemoryContent content(**bytes);
    http::serveContent(*out, r, "", base::SysTime{}, content);
  }
  // A segment served counts as played at its height.
  if (n && s && !r.ctx.done()) {
    // For the last segment *n + 1 is one past the end of starts, which is why its end comes from
    // segmentStart and not from the array.
    const int height = norm::liveSize(rung, cut.video.W, cut.video.H).height;
    s->serve(height, segmentStart(cut, *n + 1) - cut.starts[*n]);
  }
}

}  // namespace brindel::server
