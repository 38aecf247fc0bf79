/*
 * Cuts init and media segments out of source files that are played as they are, and keeps a
 * short-lived record of what it learned about a media. A caller gets the description and source
 * path from readPieces, then asks directInitOf or directSegmentOf for bytes; both go through the
 * piece cache, whose production runs the cut under a copy place. The caches, places and limits
 * live in the App's DirectState, so makeDirectState has to run before the functions that reach it.
 * liveForget drops what is kept for one media.
 */
#include "server/direct/serve.h"

#include <algorithm>
#include <charconv>
#include <filesystem>

#include <fmt/format.h>

#include "console/console.h"
#include "http/server.h"
#include "http/writer.h"
#include "server/direct/prepare.h"
#include "server/direct/detail/cut.h"
#include "server/core/app.h"
#include "server/jobs/model.h"
#include "server/library/sources.h"
#include "server/direct/ladder.h"
#include "server/playback/plan.h"

namespace brindel::server {

const console::Logger& directLog() {
  static const console::Logger l{"playback"};
  return l;
}

DirectState& directOfApp(App& app) { return *app.direct; }

// The spawn function keeps a plain pointer to the App's task group, so the group must outlive the
// piece cache. The bound serves twice: it sizes the cache and replaces the default cap on the
// bytes of a single cut.
void makeDirectState(App& app, int64_t bound) {
  base::TaskGroup* wg = &app.wg;
  app.direct = std::make_shared<DirectState>(app.ctx, app.clock, bound, [wg](std::function<void()> fn) {
    wg->go("piece", std::move(fn));
  }, app.wg);
  app.direct->limits.tmpDir = (std::filesystem::path(app.cfg.dataDir) / "tmp").string();
  app.direct->limits.maxBytes = bound;
}

namespace {

// Cuts a piece holding a copy place for as long as ffmpeg runs.
base::Result<DirectCut> cutPlaced(DirectState& st, const base::Context& ctx, const std::string& src,
                                  const DirectInfo& d, double from, double to, const DirectTrack& t) {
  auto place = st.places.directCopying(ctx);
  if (!place) return base::fail(place.error());
  // The result waits in c while the place is given back, so a failed cut frees its place just as a
  // good one does.
  auto c = directPiece(ctx, src, d, from, to, t, st.limits);
  (*place)();
  return c;
}

}  // namespace

base::Result<PieceBytes> directInitOf(App& app, const base::Context& ctx, const std::string& src,
                                      const DirectInfo& d, const std::string& initKey, const DirectTrack& t) {
  auto& st = directOfApp(app);
  if (auto b = st.inits.load(initKey)) return *b;
  DirectState* sp = &st;
  // The lambda copies src, d and t because a production can go on after the request that started
  // it has left. It also cuts under the context the cache hands it, not under the caller's.
  auto got = st.pieces->livePieceOf(ctx, "direct/" + initKey + "/init",
                                    [sp, src, d, t](const base::Context& c) -> base::Result<std::string> {
                                      // A file shorter than 4 s is cut up to its end: a duration
                                      // of 2.5 gives 0 to 2.5.
                                      auto cut = cutPlaced(*sp, c, src, d, 0, std::min(4.0, d.duration), t);
                                      if (!cut) return base::fail(cut.error());
                                      return std::move(cut->init);
                                    });
  if (!got) return got;
  st.inits.store(initKey, *got);
  return got;
}

base::Result<PieceBytes> directSegmentOf(App& app, const base::Context& ctx, const std::string& src,
                                         const DirectInfo& d, const std::string& trackKey, size_t n,
                                         const DirectTrack& t) {
  auto& st = directOfApp(app);
  DirectState* sp = &st;
  // With segments starting at 0, 6 and 12 in a 15 s file, n = 1 is cut from 6 to 12 and n = 2 from
  // 12 to 15.
  const double from = segmentStart(d, n);
  const double to = segmentStart(d, n + 1);
  return st.pieces->livePieceOf(ctx, fmt::format("direct/{}/{}", trackKey, n),
                                [sp, src, d, t, from, to](const base::Context& c) -> base::Result<std::string> {
                                  auto cut = cutPlaced(*sp, c, src, d, from, to, t);
                                  if (!cut) return base::fail(cut.error());
                                  return std::move(cut->media);
                                });
}

base::Result<std::shared_ptr<const PieceInfo>> readPieces(App& app, int64_t media) {
  auto& st = directOfApp(app);
  const auto now = app.clock->now();
  {
    // The lock covers the lookup and later the store, but not the slow reads between them. Two
    // callers may therefore build the same record at once; the later store wins and both results
    // stay usable.
    std::lock_guard lk(st.infosMu);
    if (auto it = st.infos.find(media); it != st.infos.end() && now - it->second->at < std::chrono::seconds(10))
      return it->second;
  }
  auto d = directOf(app, media);
  if (!d) return base::fail(base::ErrorKind::NotFound, "not played as it is");
  auto fp = mediaFP(app, media);
  // An empty fingerprint is turned into a failed result so that it ends in the same "file
  // unavailable" answer as a path that cannot be resolved.
  auto src = fp.empty() ? base::Result<std::string>(base::fail("no fingerprint")) : resolvePath(app, fp);
  if (!src) return base::fail(base::ErrorKind::NotFound, "file unavailable");
  auto info = std::make_shared<PieceInfo>();
  info->d = d;
  info->live = std::make_shared<const DirectInfo>(liveCut(*d));
  info->ladder = liveLadder(app, media);
  info->sound = mediaProfile(app, media).sound;
  info->src = *src;
  info->label = mediaLabel(app, media);
  // The age counts from before the reads, so slow reads shorten the time the record is reused.
  info->at = now;
  std::shared_ptr<const PieceInfo> out = info;
  std::lock_guard lk(st.infosMu);
  // A full map is emptied whole instead of evicting by age. Records already handed out survive
  // through their shared pointers.
  if (st.infos.size() >= 64) st.infos.clear();
  st.infos[media] = out;
  return out;
}

std::optional<size_t> segmentOf(std::string_view piece, size_t count) {
  size_t n = 0;
  // "12" gives 12, while "12.m4s" stops before its end, "-1" does not parse as unsigned and a
  // number too large for size_t sets ec; those three give none.
  auto [p, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), n);
  if (piece.empty() || ec != std::errc() || p != piece.data() + piece.size() || n >= count) return std::nullopt;
  return n;
}

std::shared_ptr<const PieceInfo> piecesOf(App& app, http::ResponseWriter& w, http::Request&, int64_t media) {
  auto p = readPieces(app, media);
  if (!p) {
    http::writeText(w, 404, p.error().message());
    return nullptr;
  }
  return *p;
}

void liveForget(App& app, int64_t media) {
  auto& st = directOfApp(app);
  // The slash ends the id, so forgetting media 12 leaves the keys of media 123 alone.
  const std::string prefix = fmt::format("{}/", media);
  st.inits.deleteIf([&](const std::string& k) { return std::string_view(k).starts_with(prefix); });
  st.pieces->forgetPrefixes({prefix, "direct/" + prefix});
  std::lock_guard lk(st.infosMu);
  st.infos.erase(media);
}

}  // namespace brindel::server
