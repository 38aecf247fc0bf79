/*
 * Answers the administrator's requests about a title's splash page and serves the pictures it is
 * edited with. The JSON handlers check the body, write to works or artwork, or queue a job, and
 * then answer with the whole state from loadSplash, so the page needs no second request.
 * serveSheet and servePreview write image bytes themselves. Previews share the PreviewRuns table
 * in the app's frames state, where a newer request for a media cancels the one still running.
 */
#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <filesystem>

#include <fmt/format.h>

#include "db/tx.h"
#include "http/api.h"
#include "http/body.h"
#include "http/files.h"
#include "http/writer.h"
#include "norm/frames.h"
#include "pack/pack.h"
#include "server/core/app.h"
#include "server/frames/detail/previews.h"
#include "server/frames/detail/splash.h"
#include "server/frames/detail/state.h"
#include "server/frames/detail/take.h"
#include "server/frames/detail/trick.h"
#include "server/frames/routes.h"
#include "server/ident/tmdbimport.h"
#include "server/images/artadmin.h"
#include "server/images/splash.h"
#include "server/images/tiles.h"
#include "server/jobs/queue.h"
#include "server/library/stores.h"
#include "server/web/http.h"

namespace brindel::server {

namespace fs = std::filesystem;

// Allows one preview per key at a time: starting another cancels the earlier run, whose request
// then sees its context cancelled. The caller must call the returned function when it is finished,
// on failure too, or the entry stays in the table. That function uses this object, which must
// outlive it.
std::pair<base::Context, std::function<void()>> PreviewRuns::start(const base::Context& ctx, int64_t key) {
  auto [run, cancel] = base::withTimeout(ctx, std::chrono::seconds(30));
  auto entry = std::make_shared<PreviewRun>(PreviewRun{cancel});
  {
    std::lock_guard lock(mu);
    if (auto it = at.find(key); it != at.end()) it->second->cancel();
    at[key] = entry;
  }
  return {run, [this, key, entry] {
            entry->cancel();
            std::lock_guard lock(mu);
            // Compared by entry and not only by key: a replaced request that finishes late would
            // otherwise remove the newer run, and a third request could then no longer cancel it.
            if (auto it = at.find(key); it != at.end() && it->second == entry) at.erase(it);
          }};
}

namespace {

base::Error notInFilm() { return http::errStatus(400, "this time is not in the film"); }
base::Error notInPicture() { return http::errStatus(400, "this position is not in the picture"); }

// Covers only what can be told without the film's length; postFrame also checks the upper end
// against the duration.
bool timeOutside(double t) { return !std::isfinite(t) || t < 0; }
// No position at all is accepted, and both edges, 0 and 1, belong to the picture.
bool positionOutside(const std::optional<double>& x) { return x && (!std::isfinite(*x) || *x < 0 || *x > 1); }

base::Json splashAnswer(App& app, int64_t title, int64_t media = 0) { return base::Json(loadSplash(app, title, media)); }

// The artwork when it is a frame owned by the title: its src; none otherwise.
std::optional<std::string> frameOf(App& app, int64_t title, int64_t aid) {
  std::string src;
  // Matching the owner as well as the id keeps a request for one title from changing or deleting
  // another title's frame, or artwork of another kind.
  if (!app.db
           ->queryRow("SELECT src FROM artwork WHERE id = ? AND owner = 'work' AND owner_id = ? AND kind = 'frame'", aid,
                      title)
           .scan(src))
    return std::nullopt;
  return src;
}

// Tells three cases apart: an error for a value of the wrong type, an empty optional for a member
// that was not given, and the value itself. Handlers rely on the middle case to leave a column as
// it is.
template <class T>
base::Result<std::optional<T>> bodyMember(const base::Json& body, const char* key, const char* what) {
  return http::memberOf<T>(body, key, what);
}

base::Result<base::Json> getSplash(App& app, http::Request& r) {
  return splashAnswer(app, http::pathID(r, "id"), http::queryInt(r, "media", 0));
}

// Both members are checked before the first write, so a body with a wrong type changes nothing.
// The mode frames is stored as such, any other text clears the column, and an empty or missing
// mode leaves it alone.
base::Result<base::Json> putSplash(App& app, http::Request& r) {
  const int64_t title = http::pathID(r, "id");
  auto body = http::readJSON(r);
  if (!body) return std::unexpected(body.error());
  auto mode = bodyMember<std::string>(*body, "mode", "a text");
  if (!mode) return std::unexpected(mode.error());
  auto lead = bodyMember<bool>(*body, "lead", "true or false");
  if (!lead) return std::unexpected(lead.error());
  if (*mode && !(*mode)->empty()) {
    auto w = **mode == "frames" ? app.db->exec("UPDATE works SET splash = 'frames' WHERE id = ?", title)
                                : app.db->exec("UPDATE works SET splash = NULL WHERE id = ?", title);
    if (!w) return std::unexpected(w.error());
  }
  if (*lead) {
    if (auto w = app.db->exec("UPDATE works SET splash_lead = ? WHERE id = ?", int64_t(**lead), title); !w)
      return std::unexpected(w.error());
  }
  onWorkArtChanged(app, title);
  return splashAnswer(app, title);
}

void sheetMissing(http::ResponseWriter& w) { http::writeText(w, 404, "404 page not found\n"); }

// The index in the address picks an item of the pack, which holds whole sheets. Each failure on
// the way, from a media without a pack to a part that cannot be read, gets the same 404.
void serveSheet(App& app, http::ResponseWriter& w, http::Request& r) {
  auto ts = trickOf(app, http::pathID(r, "id"));
  if (!ts) return sheetMissing(w);
  auto path = stemPath(app, ts->row.storeID, ts->row.path);
  if (!path) return sheetMissing(w);
  auto file = pack::FileReader::open(*path);
  if (!file) return sheetMissing(w);
  auto h = pack::readHeader(*file);
  if (!h) return sheetMissing(w);
  const int64_t i = http::pathID(r, "i");
  if (i < 0 || i >= int64_t(h->items.size())) return sheetMissing(w);
  auto part = pack::readPart(*file, *h, i);
  if (!part) return sheetMissing(w);
  // The headers come after the part has been read, so the failures above can still answer as plain
  // text with their own status.
  w.header().set("Content-Type", trickType(ts->row.idx));
  w.header().set("Cache-Control", "private, max-age=86400");
  http::MemoryContent content(*part);
  http::serveContent(w, r, "", base::SysTime{}, content);
}

// The query's t: 0 when absent or not a number; none when it is one outside the film.
std::optional<double> queryTime(const http::Request& r) {
  // The whole text must be a number: 12x counts as 0. strtod also accepts inf and nan, and these,
  // like -1, are numbers outside the film and give none, which servePreview answers with 400.
  auto v = r.query("t");
  if (!v || v->empty()) return 0.0;
  char* end = nullptr;
  const double t = std::strtod(v->c_str(), &end);
  if (end != v->c_str() + v->size()) return 0.0;
  if (timeOutside(t)) return std::nullopt;
  return t;
}

// Makes one picture into a temporary file, sends it and removes it. The run is limited to 30 s and
// is replaced by a newer request for the same media, so someone dragging along the film does not
// pile up work.
void servePreview(App& app, http::ResponseWriter& w, http::Request& r) {
  const int64_t media = http::pathID(r, "id");
  const auto t = queryTime(r);
  if (!t) return http::writeText(w, 400, "this time is not in the film\n");
  // A width outside the range is moved to its nearest end instead of refused: 100 becomes 160 and
  // 4000 becomes 1920.
  const int64_t width = std::clamp<int64_t>(http::queryInt(r, "w", 960), 160, 1920);
  const fs::path dir = fs::path(app.cfg.dataDir) / "tmp";
  std::error_code ec;
  fs::create_directories(dir, ec);
  // The time in nanoseconds keeps overlapping requests from writing to one file. The ending is
  // neutral because the image type is known only once previewFrame returns.
  const std::string out =
      (dir / fmt::format("frame-{}.img", std::chrono::duration_cast<std::chrono::nanoseconds>(
                                             std::chrono::system_clock::now().time_since_epoch())
                                             .count()))
          .string();
  // Removes the file on every way out of the function, failures included. The error code form is
  // used because an exception leaving a destructor would end the program.
  struct RemoveAfter {
    std::string path;
    ~RemoveAfter() {
      std::error_code e;
      fs::remove(path, e);
    }
  } gone{out};
  auto [run, done] = framesOf(app).previews.start(r.ctx, media);
  auto [mime, made] = previewFrame(run, app, media, width, out, *t);
  if (!made) {
    // Replaced: cancelled by a newer ask while the request still waits. A run that outlived its
    // 30 s is a failure of its own, not a replacement.
    const auto why = run.err();
    const bool replaced = why && why->kind() == base::ErrorKind::Canceled && !r.ctx.done();
    // Called only after the reason was read, since done cancels the run itself and a plain failure
    // would then look like a replacement.
    done();
    if (replaced) return http::writeText(w, 409, "another picture was asked meanwhile\n");
    // A refusal keeps its status: a media that is not there is 404 "not found", as everywhere.
    if (auto refused = http::asApiError(made.error())) return http::writeText(w, refused->status, refused->msg + "\n");
    return http::writeText(w, 500, made.error().message() + "\n");
  }
  w.header().set("Content-Type", mime);
  w.header().set("Cache-Control", "private, max-age=3600");
  // The file must still exist here; gone removes it when the function returns, after the answer
  // was written.
  http::serveFile(w, r, out);
  done();
}

// Takes a frame at the asked time and adds it as the title's last one. All checks come before the
// slow part, and the row is written only once the picture exists, so a refused or failed request
// adds no frame. For a series the body must name the episode's media.
base::Result<base::Json> postFrame(App& app, http::Request& r) {
  const int64_t title = http::pathID(r, "id");
  auto body = http::readJSON(r);
  if (!body) return std::unexpected(body.error());
  auto at = bodyMember<double>(*body, "at", "a number");
  if (!at) return std::unexpected(at.error());
  auto asked = bodyMember<int64_t>(*body, "media", "a whole number");
  if (!asked) return std::unexpected(asked.error());
  auto x = bodyMember<double>(*body, "x", "a number");
  if (!x) return std::unexpected(x.error());
  auto season = bodyMember<int64_t>(*body, "season", "a whole number");
  if (!season) return std::unexpected(season.error());
  if (positionOutside(*x)) return base::fail(notInPicture());
  const int64_t bodyMedia = asked->value_or(0);
  const int64_t m = pictureMedia(app, title, bodyMedia);
  if (m == 0) return base::fail(http::errStatus(400, "this title has no file to take a picture from"));
  const double t = at->value_or(0);
  double duration = 0;
  (void)app.db->queryRow("SELECT COALESCE(duration, 0) FROM media WHERE id = ?", m).scan(duration);
  // A duration of 0 means it is not known, and then only the lower end is checked. The end itself
  // is outside: with 5400 s, 5399.9 is accepted and 5400 is refused.
  if (timeOutside(t) || (duration > 0 && t >= duration)) return base::fail(notInFilm());
  const std::string path = framePath(app, title, m, t);
  std::error_code ec;
  fs::create_directories(fs::path(path).parent_path(), ec);
  if (ec) return base::fail(base::errnoError("create " + fs::path(path).parent_path().string(), ec.value()));
  // Derived from the request's context, so the work stops when the request is cancelled or after
  // 120 s, whichever comes first.
  auto [ctx, cancel] = base::withTimeout(r.ctx, std::chrono::seconds(120));
  // Taken beside the path and renamed over it once whole: a failed take keeps what was there.
  auto taken = retakeFrame(ctx, app, m, 0, path, t);
  cancel();
  if (!taken) return std::unexpected(taken.error());
  // One past the highest position, not the number of frames: after deletions leave 0, 1 and 4, the
  // new frame gets 5 and still comes last. Without frames MAX is NULL and the result is 0.
  int64_t position = 0;
  (void)app.db
      ->queryRow("SELECT COALESCE(MAX(position) + 1, 0) FROM artwork WHERE owner = 'work' AND owner_id = ? AND "
                 "kind = 'frame'",
                 title)
      .scan(position);
  const int64_t id = askedArtwork(app, "work", title, "frame", "", int(position), path);
  if (id == 0) return base::fail(http::errStatus(500, "the picture could not be recorded"));
  const auto fs = frameSeason(app, title, m, *season);
  // Without x the position is written as NULL, meaning no focus was chosen. The season is the
  // asked one, else that of the media's episode, and NULL for a film.
  auto w = app.db->exec("UPDATE artwork SET taken = ?, frame_x = ?, frame_season = ? WHERE id = ?", *taken, *x, fs, id);
  if (!w) return std::unexpected(w.error());
  // The asked media is passed on so that a series answer still describes the episode being worked
  // on.
  return splashAnswer(app, title, bodyMedia);
}

// Changes only what the body names. The frame's ownership is checked before the first write, and x
// and season are stored by separate statements.
base::Result<base::Json> patchFrame(App& app, http::Request& r) {
  const int64_t title = http::pathID(r, "id"), aid = http::pathID(r, "aid");
  auto body = http::readJSON(r);
  if (!body) return std::unexpected(body.error());
  auto x = bodyMember<double>(*body, "x", "a number");
  if (!x) return std::unexpected(x.error());
  auto center = bodyMember<bool>(*body, "center", "true or false");
  if (!center) return std::unexpected(center.error());
  auto season = bodyMember<int64_t>(*body, "season", "a whole number");
  if (!season) return std::unexpected(season.error());
  if (!frameOf(app, title, aid)) return base::fail(http::errNotFound());
  if (positionOutside(*x)) return base::fail(notInPicture());
  // Asking for the center without an x writes NULL, which removes the chosen position. When both
  // are given, x wins.
  if (*x || center->value_or(false)) {
    if (auto w = app.db->exec("UPDATE artwork SET frame_x = ? WHERE id = ?", *x, aid); !w)
      return std::unexpected(w.error());
  }
  if (*season) {
    // Passing the season through frameSeason stores NULL for a film. Media 0 is never looked up,
    // because a season is given here.
    if (auto w = app.db->exec("UPDATE artwork SET frame_season = ? WHERE id = ?", frameSeason(app, title, 0, *season), aid);
        !w)
      return std::unexpected(w.error());
  }
  onWorkArtChanged(app, title);
  return splashAnswer(app, title);
}

// Only queues the job and does not wait for it; the answer already shows its state under again.
base::Result<base::Json> framesAgain(App& app, http::Request& r) {
  const int64_t title = http::pathID(r, "id");
  if (auto q = enqueue(app, "frames", title, "", 1); !q) return std::unexpected(q.error());
  return splashAnswer(app, title);
}

base::Result<base::Json> framesAuto(App& app, http::Request& r) {
  const int64_t title = http::pathID(r, "id");
  // A film needs its thumbnails first. A series is let through unchecked, because loadSplash
  // without a chosen episode never finds a trick for it.
  if (!isSeries(app, title) && !loadSplash(app, title).trick)
    return base::fail(http::errStatus(400, "its seek thumbnails are not made yet"));
  if (auto q = enqueue(app, "autoframes", title, "", 0); !q) return std::unexpected(q.error());
  return splashAnswer(app, title);
}

// The place in the list becomes the position: ids 12, 7, 9 get 0, 1, 2. Frames left out keep their
// old position, and loadSplash orders equal positions by id. One transaction covers the list, so
// an error leaves the former order whole.
base::Result<base::Json> reorderFrames(App& app, http::Request& r) {
  const int64_t title = http::pathID(r, "id");
  auto body = http::readJSON(r);
  if (!body) return std::unexpected(body.error());
  auto ids = bodyMember<std::vector<int64_t>>(*body, "ids", "a list of whole numbers");
  if (!ids) return std::unexpected(ids.error());
  const std::vector<int64_t> order = ids->value_or(std::vector<int64_t>{});
  auto tx = inTx(app, [&](db::Dbtx& tx) -> base::Result<void> {
    for (size_t k = 0; k < order.size(); ++k) {
      // An id that is not a frame of this title matches no row: it is no error, but its number in
      // the order is used up.
      auto w = tx.exec("UPDATE artwork SET position = ? WHERE id = ? AND owner = 'work' AND owner_id = ? AND "
                       "kind = 'frame'",
                       int64_t(k), order[k], title);
      if (!w) return std::unexpected(w.error());
    }
    return {};
  });
  if (!tx) return std::unexpected(tx.error());
  onWorkArtChanged(app, title);
  return splashAnswer(app, title);
}

// The path is read before the row is deleted, as nothing else here tells which file belonged to
// it. The files go after the row, so a failed delete keeps the frame complete.
base::Result<base::Json> deleteFrame(App& app, http::Request& r) {
  const int64_t title = http::pathID(r, "id"), aid = http::pathID(r, "aid");
  auto src = frameOf(app, title, aid);
  if (!src) return base::fail(http::errNotFound());
  if (auto w = app.db->exec("DELETE FROM artwork WHERE id = ?", aid); !w) return std::unexpected(w.error());
  dropFrameFiles(app, aid, *src);
  onWorkArtChanged(app, title);
  return splashAnswer(app, title);
}

}  // namespace

// The handlers keep a pointer to the app, which must outlive the mux.
void apiSplash(App& app, http::Mux& mux) {
  App* a = &app;
  auto json = [a](base::Result<base::Json> (*fn)(App&, http::Request&)) {
    return [a, fn](http::Request& r) { return fn(*a, r); };
  };
  adminRoute(mux, "GET /api/admin/works/{id}/splash", json(getSplash));
  adminRoute(mux, "PUT /api/admin/works/{id}/splash", json(putSplash));
  // The two picture routes write their own answers, so they bypass the JSON adapter and name the
  // user and administrator checks themselves.
  mux.route("GET /api/admin/media/{id}/trick/{i}",
            requireUser(requireAdmin([a](http::ResponseWriter& w, http::Request& r) { serveSheet(*a, w, r); })));
  mux.route("GET /api/admin/media/{id}/frame",
            requireUser(requireAdmin([a](http::ResponseWriter& w, http::Request& r) { servePreview(*a, w, r); })));
  adminRoute(mux, "POST /api/admin/works/{id}/frames", json(postFrame));
  adminRoute(mux, "PATCH /api/admin/works/{id}/frames/{aid}", json(patchFrame));
  adminRoute(mux, "POST /api/admin/works/{id}/frames/again", json(framesAgain));
  adminRoute(mux, "POST /api/admin/works/{id}/frames/auto", json(framesAuto));
  adminRoute(mux, "PUT /api/admin/works/{id}/frames", json(reorderFrames));
  adminRoute(mux, "DELETE /api/admin/works/{id}/frames/{aid}", json(deleteFrame));
}

}  // namespace brindel::server
