#include "server/direct/route.h"

#include <charconv>

#include <fmt/format.h>

#include "console/console.h"
#include "http/files.h"
#include "http/request.h"
#include "http/writer.h"
#include "server/core/app.h"
#include "server/direct/serve.h"
#include "server/jobs/model.h"
#include "server/playback/bandwidth.h"
#include "server/playback/plays.h"

namespace brindel::server {

namespace {

// The track of a stream id; none for an id the file does not have or a track that does not copy.
std::optional<directTrack> directTrackOf(const directInfo& d, int64_t id) {
  if (id == -1) {
    if (d.Video.Codec.empty()) return std::nullopt;
    return d.Video;
  }
  const int64_t t = -id - 100;
  for (const auto& a : d.Audio) {
    if (a.Track == t && !a.Codec.empty()) return a;
  }
  return std::nullopt;
}

void answerPiece(App& app, http::ResponseWriter& w, http::Request& r, const pieceBytes& b, bool audio,
            const std::shared_ptr<playSession>& s) {
  w.header().set("Content-Type", audio ? "audio/mp4" : "video/mp4");
  w.header().set("Cache-Control", "no-store");
  auto out = app.bw->wrap(w, r, s);
  http::MemoryContent content(*b);
  http::serveContent(*out, r, "", base::SysTime{}, content);
}

}  // namespace

void serveDirect(App& app, http::ResponseWriter& w, http::Request& r, int64_t media, int64_t id,
                 std::string_view piece, const std::shared_ptr<playSession>& s) {
  auto info = piecesOf(app, w, r, media);
  if (!info) return;
  const directInfo& d = *info->d;
  auto track = directTrackOf(d, id);
  if (!track) return http::writeText(w, 404, "404 page not found");
  const std::string key = fmt::format("{}/{}", media, id);
  auto& st = directOfApp(app);
  pieceTurn turn(st.places, r.ctx, s ? s->ID : 0);
  pieceBytes bytes;
  if (piece == "init") {
    if (auto b = st.inits.Load(key)) {
      bytes = *b;
    } else {
      if (!turn.take()) return;
      auto got = directInitOf(app, r.ctx, info->src, d, key, *track);
      turn.done();
      if (!got) {
        if (r.ctx.done()) return;
        directLog().Warnf("{}: {} as it is: {}", mediaTag(app, media), piece, got.error().message());
        return http::writeText(w, 500, "this piece could not be made");
      }
      bytes = *got;
    }
    return answerPiece(app, w, r, bytes, track->audio(), s);
  }
  size_t n = 0;
  auto [p, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), n);
  if (ec != std::errc() || p != piece.data() + piece.size() || n >= d.Starts.size())
    return http::writeText(w, 404, "404 page not found");
  const std::string segKey = fmt::format("direct/{}/{}", key, n);
  if (auto b = st.pieces->liveGet(segKey)) {
    bytes = *b;
  } else {
    if (!turn.take()) return;
    auto got = directSegmentOf(app, r.ctx, info->src, d, key, n, *track);
    turn.done();
    if (!got) {
      if (r.ctx.done()) return;
      directLog().Warnf("{}: {} as it is: {}", mediaTag(app, media), piece, got.error().message());
      return http::writeText(w, 500, "this piece could not be made");
    }
    bytes = *got;
  }
  // The next segment, made while this one is sent and played.
  if (n + 1 < d.Starts.size()) {
    auto life = app.life;
    auto src = info->src;
    auto dd = info->d;
    auto t = *track;
    app.wg.go("next piece", [&app, src, dd, key, n, t] {
      auto [ctx, cancel] = base::withTimeout(app.ctx, std::chrono::seconds(60));
      (void)directSegmentOf(app, ctx, src, *dd, key, n + 1, t);
      cancel();
    });
  }
  answerPiece(app, w, r, bytes, track->audio(), s);
}

}  // namespace brindel::server
