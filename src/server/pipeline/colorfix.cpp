// The administrator's colour fixes: stored per fingerprint, set on every probe the
// pipeline reads, and the media made again with them.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <set>

#include <fmt/format.h>

#include "base/jsonvalue.h"
#include "db/tx.h"
#include "ff/color.h"
#include "http/api.h"
#include "http/body.h"
#include "http/files.h"
#include "http/mux.h"
#include "http/writer.h"
#include "norm/frames.h"
#include "server/core/app.h"
#include "server/images/chapters.h"
#include "server/jobs/queue.h"
#include "server/jobs/runner.h"
#include "server/library/hooks.h"
#include "server/library/sources.h"
#include "server/pipeline/colors.h"
#include "server/pipeline/detail/qa.h"
#include "server/pipeline/media.h"
#include "server/pipeline/normalize.h"
#include "server/web/http.h"

namespace brindel::server {

namespace colorfix_impl {

base::Json tagsValue(const ff::ColorTags& t) {
  return base::Json{{"transfer", t.transfer}, {"primaries", t.primaries}, {"matrix", t.matrix}, {"range", t.range}};
}
// The form stored in color_fixes, read back by tagsFrom; the four member names must stay the same
// in both.
std::string tagsJSON(const ff::ColorTags& t) { return base::dumpJSON(tagsValue(t)); }

// Tags from a JSON object whose four members are texts; none for anything else.
std::optional<ff::ColorTags> tagsFrom(const base::Json& j) {
  if (!j.is_object()) return std::nullopt;
  ff::ColorTags t;
  // Each name is paired with the field it fills. The first member that is missing or not a text
  // discards the whole result, so half-filled tags are never returned.
  for (auto [key, dst] : {std::pair{"transfer", &t.transfer}, std::pair{"primaries", &t.primaries},
                          std::pair{"matrix", &t.matrix}, std::pair{"range", &t.range}}) {
    auto it = j.find(key);
    if (it == j.end() || !it->is_string()) return std::nullopt;
    *dst = it->get<std::string>();
  }
  return t;
}

}  // namespace colorfix_impl

using colorfix_impl::tagsFrom;
using colorfix_impl::tagsJSON;
using colorfix_impl::tagsValue;

// A missing row, text that does not parse and tags that are not valid all give the same answer, no
// fix, so a damaged row leaves the file's own tags in force.
std::optional<ff::ColorTags> colorFixOf(App& app, std::string_view fp) {
  std::string text;
  if (!app.db->queryRow("SELECT fix FROM color_fixes WHERE fp = ?", fp).scan(text)) return std::nullopt;
  auto j = base::parseJSON(text);
  if (!j) return std::nullopt;
  auto t = tagsFrom(*j);
  if (!t || !t->valid()) return std::nullopt;
  return t;
}

void applyColorFix(App& app, std::string_view fp, ff::Probe& probe) {
  if (auto fix = colorFixOf(app, fp)) probe.withColors(*fix);
}

// Any transfer other than the two HDR ones counts as SDR, including an empty or unknown name.
std::string dynamicOf(std::string_view transfer) {
  if (transfer == "smpte2084") return "pq";
  if (transfer == "arib-std-b67") return "hlg";
  return "sdr";
}

// Reduces what the stream says to a complete set of known tags, with SDR values for whatever is
// not recognised. The matrix follows the primaries and not the stream's own matrix: a PQ stream
// without stated primaries gives smpte2084, bt709, bt709, tv.
ff::ColorTags colorTagsOf(const ff::Stream& s) {
  ff::ColorTags t;
  const std::string dynamic = s.dynamic();
  t.transfer = dynamic == "pq" ? "smpte2084" : dynamic == "hlg" ? "arib-std-b67" : "bt709";
  t.primaries = s.colorPrimaries == "bt2020" ? "bt2020" : "bt709";
  t.matrix = t.primaries == "bt2020" ? "bt2020nc" : "bt709";
  t.range = s.colorRange == "pc" ? "pc" : "tv";
  return t;
}

// An empty result from tagsBSF means there is no bitstream filter to write these tags into this
// stream.
bool fixable(const ff::Stream& s, const ff::ColorTags& tags) { return !ff::tagsBSF(s, tags).empty(); }

// Maps the reason stored for a media to a proposed fix. Blown or 8-bit HDR pictures are proposed
// as plain SDR, washed ones as PQ, and the two range reasons change only the range. Any other
// reason, the empty one included, proposes the tags the file already has.
ff::ColorTags colorSuggestion(std::string_view reason, const ff::ColorTags& says) {
  if (reason == "blown" || reason == "hdr_8bit") return {"bt709", "bt709", "bt709", "tv"};
  if (reason == "washed") return {"smpte2084", "bt2020", "bt2020nc", "tv"};
  if (reason == "grey_blacks" || reason == "hdr_full_range") return {says.transfer, says.primaries, says.matrix, "tv"};
  return says;
}

// Lists the media directly in the same folder of the same source, without the given one. For
// "Show/S1/e1.mkv" the prefix is "Show/S1/", 8 long: "Show/S1/e2.mkv" matches, while
// "Show/S1/extra/a.mkv" does not, as a "/" follows the prefix.
std::vector<int64_t> colorSiblings(App& app, int64_t media) {
  std::vector<int64_t> out;
  std::string rel;
  std::optional<int64_t> source;
  if (!app.db->queryRow("SELECT rel_path, source_id FROM media WHERE id = ?", media).scan(rel, source)) return out;
  const size_t slash = rel.rfind('/');
  if (slash == std::string::npos || slash == 0) return out;  // at the top of its source
  // Compared as text, so that a folder's "_" or "%" is only itself.
  const std::string prefix = rel.substr(0, slash + 1);
  // IS is used instead of = for the source because it also matches NULL with NULL, so media
  // without a source can be siblings too.
  auto rows = app.db->query(
      "SELECT id FROM media WHERE source_id IS ? AND id <> ? AND length(rel_path) > ? AND substr(rel_path, 1, ?) = ? "
      "AND instr(substr(rel_path, ?), '/') = 0 ORDER BY id",
      source, media, int64_t(prefix.size()), int64_t(prefix.size()), prefix, int64_t(prefix.size()) + 1);
  if (!rows) return out;
  while (rows->next()) out.push_back(rows->int64(0));
  return out;
}

// Gathers what a fix or a preview needs, and turns each obstacle into its own status: 404 for an
// unknown media, 409 while the file is unreachable or not analysed, 400 when it has no picture.
base::Result<MediaSourceOf> mediaSource(App& app, int64_t media) {
  std::string fp;
  if (!app.db->queryRow("SELECT fp FROM media WHERE id = ?", media).scan(fp)) return base::fail(http::errNotFound());
  auto path = resolvePath(app, fp);
  std::error_code ec;
  if (!path || !std::filesystem::is_regular_file(*path, ec))
    return base::fail(http::errStatus(409, "its original file is out of reach"));
  std::optional<std::string> text;
  if (!app.db->queryRow("SELECT probe FROM source_probes WHERE fp = ?", fp).scan(text) || !text)
    return base::fail(http::errStatus(409, "this file is not analysed yet"));
  auto probe = ff::parseProbe(*text);
  if (!probe) return base::fail(probe.error());
  const ff::Stream* v = probe->mainVideo();
  if (!v) return base::fail(http::errStatus(400, "this file has no picture"));
  MediaSourceOf out;
  out.path = *path;
  out.fp = fp;
  // The stream is kept as an index, worked out while the pointer still belongs to this probe; the
  // probe is moved into the result on the next line.
  out.videoAt = size_t(v - probe->streams.data());
  out.probe = std::move(*probe);
  return out;
}

namespace colorfix_impl {

base::Error notCorrectable() { return http::errStatus(400, "the colours of this video format cannot be corrected"); }

// One media's fix stored or removed with its row reset and its jobs queued, in one
// transaction; false when the media was skipped (nothing to remove).
struct FixStep {
  App& app;
  const std::optional<ff::ColorTags>& tags;
  std::set<int64_t> framesQueued;  // the titles whose "frames" this call queued

  base::Result<bool> run(int64_t media, const MediaSourceOf& src) {
    // Taken from the stored probe as the file describes itself; it is kept beside the fix and
    // decides the dynamic again when the fix is removed.
    const ff::ColorTags orig = colorTagsOf(src.video());
    if (!tags) {
      int64_t one = 0;
      // With no fix stored there is nothing to undo, so the media is neither reset nor made again.
      if (!app.db->queryRow("SELECT 1 FROM color_fixes WHERE fp = ?", src.fp).scan(one)) return false;
    }
    const std::string dynamic = dynamicOf(tags ? tags->transfer : orig.transfer);
    const int64_t title = mediaWork(app, media);
    const bool direct = mediaDirect(app, media);
    // Several media can belong to one title, and its frames need queuing only once per call; a
    // title of 0 means there is none to queue for.
    const bool queueFrames = title != 0 && !framesQueued.count(title);
    auto tx = inTx(app, [&](db::Tx& t) -> base::Result<void> {
      if (tags) {
        // On a second fix only fix and at are replaced. The orig column keeps the tags recorded
        // with the first one.
        if (auto r = t.exec("INSERT INTO color_fixes(fp, fix, orig, at) VALUES (?, ?, ?, ?) "
                            "ON CONFLICT(fp) DO UPDATE SET fix = excluded.fix, at = excluded.at",
                            src.fp, tagsJSON(*tags), tagsJSON(orig), db::now());
            !r)
          return base::fail(r.error());
      } else if (auto r = t.exec("DELETE FROM color_fixes WHERE fp = ?", src.fp); !r) {
        return base::fail(r.error());
      }
      // The dynamic is held twice, in its column and inside the analysis JSON, and both are set
      // together. An analysis that is NULL stays NULL. The colour verdict is cleared because it
      // was reached under the old tags.
      if (auto r = t.exec("UPDATE media SET analysis = CASE WHEN analysis IS NULL THEN NULL ELSE "
                          "json_set(analysis, '$.dynamic', ?) END, dynamic = ?, colors = NULL, colors_ok = 0, "
                          "updated_at = ? WHERE id = ?",
                          dynamic, dynamic, db::now(), media);
          !r)
        return base::fail(r.error());
      if (direct)
        if (auto r = enqueueIn(t, "directthumbs", media, "", 800); !r) return base::fail(r.error());
      if (queueFrames)
        if (auto r = enqueueIn(t, "frames", title, "", 30); !r) return base::fail(r.error());
      return {};
    });
    if (!tx) return base::fail(tx.error());
    // Noted only after the commit: a title marked in a failed transaction would be passed over
    // although its job was never stored.
    if (queueFrames) framesQueued.insert(title);
    // Files cannot be rolled back, so the pictures go only once the new state is stored.
    deleteChapterPictures(app, media);
    return true;
  }
};

}  // namespace colorfix_impl

// Applies one fix, or removes it when tags is empty, and returns how many media were corrected.
// With a single media each obstacle is returned as an error; with several, those that cannot be
// read or corrected are skipped. A failed transaction stops the call in both cases.
base::Result<int64_t> fixColors(App& app, const std::vector<int64_t>& media, const std::optional<ff::ColorTags>& tags) {
  const bool alone = media.size() == 1;
  colorfix_impl::FixStep step{app, tags, {}};
  std::vector<int64_t> corrected;
  // The media corrected are made again, also those before a failed transaction: their fix
  // is stored, and the renditions they have carry the old tags.
  auto remake = [&] {
    ff::forgetColorFixes(*app.tools);
    const int64_t again = renormalize(app, corrected);
    pipelineLog().infof("colours corrected: {} made again", fmt::format("{} media", again));
  };
  for (int64_t id : media) {
    auto src = mediaSource(app, id);
    if (!src) {
      if (alone) return base::fail(src.error());
      continue;
    }
    if (tags && !fixable(src->video(), *tags)) {
      if (alone) return base::fail(colorfix_impl::notCorrectable());
      continue;
    }
    auto done = step.run(id, *src);
    if (!done) {
      if (!corrected.empty()) remake();
      return base::fail(done.error());
    }
    // Each media commits on its own, so this list is exactly what has been stored so far and what
    // remake must cover.
    if (*done) corrected.push_back(id);
  }
  remake();
  return int64_t(corrected.size());
}

// ---- The routes ----

base::Result<base::Json> colorView(App& app, int64_t media) {
  // Builds the administrator's view: why the colours were flagged, what the file says, the
  // suggested fix and the stored one if there is any.
  auto src = mediaSource(app, media);
  if (!src) return base::fail(src.error());
  std::optional<std::string> reason;
  double duration = 0;
  (void)app.db->queryRow("SELECT colors, duration FROM media WHERE id = ?", media).scan(reason, duration);
  const ff::ColorTags says = colorTagsOf(src->video());
  base::Json out{{"reason", reason.value_or("")},
                 {"says", tagsValue(says)},
                 {"suggest", tagsValue(colorSuggestion(reason.value_or(""), says))}};
  if (auto fix = colorFixOf(app, src->fp)) out["fix"] = tagsValue(*fix);
  // The media row's duration is preferred; the probe's stands in when the row has none.
  out["duration"] = duration > 0 ? duration : src->probe.duration();
  auto& seams = colorSeams(app);
  if (auto pack = seams.trickOf ? seams.trickOf(app, media) : std::nullopt)
    out["trick"] = base::Json{{"meta", base::Json(pack->meta)}, {"v", pack->row.size}};
  out["others"] = int64_t(colorSiblings(app, media).size());
  // Tested with the file's own tags, so it tells whether the format can be rewritten at all and
  // not whether a particular fix will work.
  out["fixable"] = fixable(src->video(), says);
  return out;
}

namespace colorfix_impl {

// The query's "fix": its text split at "," into the four tags (a fourth "," ends the
// reading); none when absent or empty.
std::optional<ff::ColorTags> queryTags(const http::Request& r) {
  // Missing parts stay empty: "bt709,bt709" fills the transfer and primaries only. Nothing is
  // checked here, so the caller must call valid() on the result.
  auto v = r.query("fix");
  if (!v || v->empty()) return std::nullopt;
  ff::ColorTags t;
  std::string* fields[] = {&t.transfer, &t.primaries, &t.matrix, &t.range};
  size_t at = 0;
  for (char c : *v) {
    if (c == ',') {
      if (++at == 4) break;
      continue;
    }
    *fields[at] += c;
  }
  return t;
}

// A decimal query value; the default when absent or not wholly a number.
double queryNumber(const http::Request& r, std::string_view name, double def) {
  auto v = r.query(name);
  if (!v || v->empty()) return def;
  char* end = nullptr;
  const double d = std::strtod(v->c_str(), &end);
  // The whole text must be consumed, so "12abc" gives the default. strtod also accepts "nan" and
  // "inf", which is why the users of the result test for finite values.
  if (end != v->c_str() + v->size()) return def;
  return d;
}

// A still's time held within the film: a time that is no finite number counts as 0, and
// one past the last second is taken a second before the end (a seek to the very end gives
// no picture).
double heldTime(double t, double duration) {
  // For a 100 s film, 99.5 becomes 99. For one of 0.5 s, 0.2 becomes 0, as the end less a second
  // would be negative. With an unknown duration of 0 only negative and non-finite times are
  // changed.
  if (!std::isfinite(t) || t < 0) return 0;
  if (duration > 0 && t > duration - 1) return std::max(0.0, duration - 1);
  return t;
}

// The file exists from the moment makeStillFile creates it, so only its size shows that a picture
// was written. On failure file_size returns a huge value, hence the test of ec as well.
bool wrotePicture(const std::string& path) {
  std::error_code ec;
  return std::filesystem::file_size(path, ec) > 0 && !ec;
}

// A file of the data folder's tmp made for this request alone and removed on every way out.
struct StillFile {
  // Empty until the file has been created, so that a failed creation removes nothing. A copy of
  // this struct would remove the same file twice; it is passed by reference.
  std::string path;
  ~StillFile() {
    if (path.empty()) return;
    std::error_code ec;
    std::filesystem::remove(path, ec);
  }
};
base::Result<void> makeStillFile(App& app, StillFile& f) {
  const std::filesystem::path dir = std::filesystem::path(app.cfg.dataDir) / "tmp";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  for (int attempt = 0; attempt < 8; ++attempt) {
    // The attempt is added to the clock so that a retry gets another name even when the clock has
    // not moved.
    const int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count() +
                       attempt;
    const std::string p = (dir / fmt::format("colors-{}.img", ns)).string();
    // O_EXCL makes the call fail if the name exists, so two requests can never share a file.
    const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
      ::close(fd);
      f.path = p;
      return {};
    }
    // Only a taken name is worth another attempt; other errors, such as a full disk, would come
    // back each time.
    if (errno != EEXIST) return base::fail(base::errnoError("create " + p, errno));
  }
  return base::fail("the still's file is taken");
}

// Draws one still, either with the tags given in the query or with those the file states, so that
// the two can be compared. The request is checked before a file is made or a run is started.
void servePreview(App& app, http::ResponseWriter& w, http::Request& r) {
  const int64_t media = http::pathID(r, "id");
  auto src = mediaSource(app, media);
  if (!src) return http::writeErr(w, src.error());
  const std::optional<ff::ColorTags> asked = queryTags(r);
  const ff::ColorTags tags = asked ? *asked : colorTagsOf(src->video());
  if (asked && !asked->valid()) return http::writeText(w, 400, "unknown colours\n");
  if (asked && !fixable(src->video(), *asked))
    return http::writeText(w, 400, "the colours of this video format cannot be corrected\n");
  double duration = 0;
  (void)app.db->queryRow("SELECT duration FROM media WHERE id = ?", media).scan(duration);
  if (duration <= 0) duration = src->probe.duration();
  const double t = heldTime(queryNumber(r, "t", 0), duration);
  double askedW = queryNumber(r, "w", 1280);
  // Must come before the clamp: clamp lets NaN through, and converting NaN to an integer is
  // undefined. After it, 5000 becomes 1920 and 50 becomes 160.
  if (!std::isfinite(askedW)) askedW = 1280;
  const int64_t width = int64_t(std::clamp(askedW, 160.0, 1920.0));

  // Declared ahead of the run, so the file is removed on every return, and after serveFile when
  // the picture is sent.
  StillFile still;
  if (auto made = makeStillFile(app, still); !made) return http::writeText(w, 500, made.error().message() + "\n");
  auto& seams = colorSeams(app);
  if (!seams.previewRun) return http::writeText(w, 500, "previews are not available\n");
  // Gives each media two numbers of its own: media 7 uses -14 for the file's tags and -15 for the
  // asked ones, and media 8 uses -16 and -17. The two pictures being compared therefore do not
  // share one.
  auto [run, done] = seams.previewRun(app, r.ctx, asked ? -2 * media - 1 : -2 * media);
  norm::FrameSpec spec;
  spec.source = src->path;
  if (seams.frameCrop)
    if (const norm::Crop crop = seams.frameCrop(app, media, t); !crop.none()) spec.filters.push_back(crop.filter());
  spec.width = width;
  spec.time = t;
  spec.peak = src->video().peakNits();
  // Follows the tags in use and not the stream, so a trial fix from PQ to SDR is also drawn as
  // SDR.
  spec.dynamic = dynamicOf(tags.transfer);
  spec.lutDir = (std::filesystem::path(app.cfg.dataDir) / "luts").string();
  norm::Decode decode;
  // Where this ffmpeg takes input filters the tags are also written into the stream (and no
  // stored fix is put ahead of the input); everywhere the filters assume them.
  if (ff::inputFiltersWork(run).value_or(false)) decode.args = ff::tagsBSF(src->video(), tags);
  decode.tags = tags;
  spec.decoding = decode;
  auto [mime, made] = norm::extractPreview(run, spec, still.path);
  // A run that reports success but leaves the file empty is turned into an error, so that no empty
  // picture is served.
  if (made && !wrotePicture(still.path)) made = base::fail(fmt::format("ffmpeg wrote no picture at {:.3f} s", t));
  if (!made) {
    // Replaced: cancelled by a newer ask while the request still waits. A run that outlived its
    // 30 s is a failure of its own, not a replacement.
    const auto why = run.err();
    // Both conditions are needed: if the request itself has ended, the cancellation came from the
    // client leaving and not from a newer picture.
    const bool replaced = why && why->kind() == base::ErrorKind::Canceled && !r.ctx.done();
    done();
    if (replaced) return http::writeText(w, 409, "another picture was asked meanwhile\n");
    return http::writeText(w, 500, made.error().message() + "\n");
  }
  done();
  w.header().set("Content-Type", mime);
  w.header().set("Cache-Control", "private, max-age=3600");
  http::serveFile(w, r, still.path);
}

// Stores or removes a fix for one media and, with "others" true, for the rest of its folder.
base::Result<base::Json> postFix(App& app, http::Request& r) {
  auto body = http::readJSON(r);
  if (!body) return base::fail(body.error());
  if (!body->is_object()) return base::fail(http::errStatus(400, "invalid request: the body must be a JSON object"));
  std::optional<ff::ColorTags> fix;
  // An absent or null "fix" leaves the tags empty, which fixColors takes as removal. A fix that is
  // present must be complete and valid, or nothing is changed.
  if (const base::Json* f = base::findMember(*body, "fix"); f && !f->is_null()) {
    fix = tagsFrom(*f);
    if (!fix || !fix->valid()) return base::fail(http::errStatus(400, "unknown colours"));
  }
  auto others = http::memberOf<bool>(*body, "others", "true or false");
  if (!others) return base::fail(others.error());
  const int64_t media = http::pathID(r, "id");
  // With siblings added the list is longer than one, so fixColors skips media it cannot correct,
  // the asked one included; the caller then learns only the number done.
  std::vector<int64_t> ids{media};
  if (others->value_or(false))
    for (int64_t s : colorSiblings(app, media)) ids.push_back(s);
  auto done = fixColors(app, ids, fix);
  if (!done) return base::fail(done.error());
  return base::Json{{"done", *done}};
}

}  // namespace colorfix_impl

void apiColors(App& app, http::Mux& mux) {
  // The handlers run long after this function returns, so they capture the pointer by value; the
  // App must outlive the mux.
  App* a = &app;
  adminRoute(mux, "GET /api/admin/media/{id}/colors",
             [a](http::Request& r) { return colorView(*a, http::pathID(r, "id")); });
  // Registered directly on the mux because it writes a picture or plain text itself, whereas the
  // adminRoute handlers return JSON. It therefore has to name its user and administrator checks
  // explicitly.
  mux.route("GET /api/admin/media/{id}/colorpreview",
            requireUser(requireAdmin([a](http::ResponseWriter& w, http::Request& r) {
              colorfix_impl::servePreview(*a, w, r);
            })));
  adminRoute(mux, "POST /api/admin/media/{id}/colorfix",
             [a](http::Request& r) { return colorfix_impl::postFix(*a, r); });
}

}  // namespace brindel::server
