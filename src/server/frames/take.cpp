/*
 * Chooses the file to take a still picture of a media from, pulls the frame out through a caller's
 * extractor, and maps pictures to file names and back. A take runs from bestFrameSource, which
 * prefers the source file over an encoded stem, through readFrames, which works out the crop, the
 * size and the time, to a writer that produces the picture. The string naming what a picture was
 * taken from can be ranked by takenRank and set against frameSourceRank, to see whether a better
 * source is there now. Stems are read from a small cut of their fragments first and from the whole
 * file if that fails.
 */
#include "server/frames/detail/take.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <limits>

#include <fmt/format.h>

#include "base/text.h"
#include "db/db.h"
#include "http/api.h"
#include "norm/verify.h"
#include "norm/videorun.h"
#include "server/core/app.h"
#include "server/core/encodercaps.h"
#include "server/frames/detail/trick.h"
#include "server/library/sources.h"
#include "server/library/stores.h"
#include "server/pipeline/media.h"

namespace brindel::server {

namespace fs = std::filesystem;

// Matches the work itself when it is an episode, or an episode in the main cut of the title. A
// series id matches nothing, since its main cut holds many episodes. The main version comes first,
// then position and id decide; 0 means that no slot has a copy.
int64_t mainMedia(App& app, int64_t work) {
  int64_t copy = 0;
  auto r = app.db->queryRow(
      "SELECT s.copy FROM slots s JOIN works e ON e.id = s.episode_id AND e.kind = 'episode' "
      "JOIN versions v ON v.id = s.version_id JOIN cuts c ON c.id = v.cut_id "
      "WHERE s.copy IS NOT NULL AND (e.id = ?1 OR (c.main = 1 AND c.title_id = ?1 AND "
      "COALESCE((SELECT kind FROM works WHERE id = ?1), '') != 'series')) "
      "ORDER BY v.main DESC, v.position, v.id LIMIT 1",
      work).scan(copy);
  return r ? copy : 0;
}

// The media named in the picture's file name leads to its slot, and the copy in that slot is the
// answer, the lowest part first. When the name leads nowhere, mainMedia decides from the work
// alone.
int64_t frameCopy(App& app, int64_t work, std::string_view path) {
  int64_t copy = 0;
  if (app.db->queryRow("SELECT s.copy FROM placements p JOIN slots s ON s.id = p.slot_id WHERE p.media_id = ? AND "
                       "s.copy IS NOT NULL ORDER BY p.part LIMIT 1",
                       frameMedia(path))
          .scan(copy))
    return copy;
  std::string kind;
  if (app.db->queryRow("SELECT kind FROM works WHERE id = ?", work).scan(kind) && kind == "series") return 0;
  return mainMedia(app, work);
}

namespace {

// The whole string must be one number: "12a", an empty string and a number too large for 64 bits
// all give 0, so a caller cannot tell these from a real 0.
int64_t decimal(std::string_view s) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && end == s.data() + s.size() ? v : 0;
}

// The file name less its extension, cut at its first "-".
std::pair<std::string_view, std::string_view> nameParts(std::string_view path) {
  // The returned views point into path, which must outlive them. Cutting at the first dash keeps a
  // negative time whole: "7--500.png" gives "7" and "-500".
  std::string_view name = path.substr(path.find_last_of('/') == std::string_view::npos ? 0 : path.find_last_of('/') + 1);
  if (auto dot = name.find_last_of('.'); dot != std::string_view::npos) name = name.substr(0, dot);
  const size_t dash = name.find('-');
  if (dash == std::string_view::npos) return {name, {}};
  return {name.substr(0, dash), name.substr(dash + 1)};
}

bool finiteAtLeast0(double x) { return std::isfinite(x) && x >= 0; }

}  // namespace

// Media 12 of work 5 at 83.5 s becomes frames/5/12-83500.png under the data directory; frameMedia
// and frameAt read the two numbers back, so the three must change together. The clamp keeps the
// milliseconds within what llround can return.
std::string framePath(App& app, int64_t work, int64_t media, double t) {
  // Times are checked by the takes; a time that is not one names millisecond 0.
  const double ms = std::isfinite(t) ? std::clamp(t * 1000, -9e15, 9e15) : 0;
  return (fs::path(app.cfg.dataDir) / "frames" / std::to_string(work) / fmt::format("{}-{}.png", media, std::llround(ms)))
      .string();
}

int64_t frameMedia(std::string_view path) { return decimal(nameParts(path).first); }

// Accurate to the millisecond that framePath rounded to; a name without a readable time gives 0.
double frameAt(std::string_view path) { return double(decimal(nameParts(path).second)) / 1000; }

// Reads the codec string by its dot-separated parts: "av01.0.08M.10" carries the bit depth in its
// fourth part, and "hvc1.2.4.L120" the profile in its second, where 2 is Main 10. An unknown codec
// gives an empty name and 8 bits.
std::pair<std::string, int> stemVideo(std::string_view codec) {
  const auto parts = base::split(codec, ".");
  // A string with fewer parts yields empty views here instead of an index past the end.
  auto part = [&](size_t i) { return i < parts.size() ? std::string_view(parts[i]) : std::string_view(); };
  const std::string_view first = part(0);
  if (first == "av01") return {"av1", part(3) == "10" ? 10 : 8};
  if (first == "avc1" || first == "avc3") return {"h264", 8};
  if (first == "hev1" || first == "hvc1") return {"hevc", part(1) == "2" ? 10 : 8};
  return {"", 8};
}

// Setting f.stem is what sends readFrames down the fragment branch; a source file leaves it unset.
// The size in taken, such as "1920x1080", is the form that takenRank parses.
base::Result<FrameFrom> stemFrameFrom(App& app, const StemRow& s, double peak) {
  auto path = stemPath(app, s.storeID, s.path);
  if (!path) return std::unexpected(path.error());
  FrameFrom f;
  f.file = *path;
  f.taken = fmt::format("{}x{}", s.W, s.H);
  f.dynamic = s.dynamic;
  f.peak = peak;
  f.stem = s;
  std::tie(f.codec, f.bits) = stemVideo(s.codec);
  return f;
}

namespace {

// The order by pass and id matters: pickStem keeps the first of equals, so it makes the choice
// repeatable.
std::vector<StemRow> videoStems(App& app, int64_t media) {
  std::vector<StemRow> out;
  for (StemRow& s : queryStems(app, "WHERE media_id = ? ORDER BY pass, stems.id", media))
    if (s.kind == "video") out.push_back(std::move(s));
  return out;
}

int64_t area(const StemRow& s) { return int64_t(s.W) * int64_t(s.H); }

// The first of the largest (or smallest) video stems.
const StemRow* pickStem(const std::vector<StemRow>& stems, bool largest) {
  // The result points into the caller's vector, which must stay alive and unchanged while it is
  // used. The strict comparisons keep the earlier stem on a tie; an empty list gives null.
  const StemRow* best = nullptr;
  for (const StemRow& s : stems)
    if (!best || (largest ? area(s) > area(*best) : area(s) < area(*best))) best = &s;
  return best;
}

// The source's first video stream that is not a cover picture.
const ff::Stream* pictureStream(const ff::Probe& p) {
  for (const ff::Stream& s : p.streams) {
    if (s.codecType != "video") continue;
    // Cover art is listed as a video stream too, marked by the attached_pic disposition, and would
    // otherwise be taken for the film.
    auto cover = s.disposition.find("attached_pic");
    if (cover != s.disposition.end() && cover->second == 1) continue;
    return &s;
  }
  return nullptr;
}

// The source file as a frame source, when it is present, analysed and probed.
std::optional<FrameFrom> sourceFrom(App& app, const MediaRow& m, const std::string& dynamic, double peak) {
  // Each nullopt below is no error: bestFrameSource then falls back to the stems.
  if (!m.analysis) return std::nullopt;
  auto path = resolvePath(app, m.fp);
  std::error_code ec;
  // With the error code, a file system failure counts as a missing file instead of throwing.
  if (!path || !fs::is_regular_file(*path, ec)) return std::nullopt;
  auto probe = mediaProbe(app, m.fp);
  if (!probe) return std::nullopt;
  const ff::Stream* v = pictureStream(*probe);
  if (!v) return std::nullopt;
  FrameFrom f;
  f.file = *path;
  f.taken = "source";
  // The stream need not start at 0; readFrames adds this shift to the time asked for.
  f.shift = ff::atof(v->startTime);
  f.prep = norm::prepFilters(*m.analysis, *v, "", std::nullopt);
  f.w = m.analysis->dispW;
  f.h = m.analysis->dispH;
  f.dynamic = dynamic;
  f.peak = peak;
  f.codec = v->codecName;
  f.bits = v->bits();
  return f;
}

}  // namespace

base::Result<FrameFrom> bestFrameSource(App& app, int64_t media) {
  auto m = loadMedia(app, media);
  if (!m) return std::unexpected(m.error());
  // A media without analysis, or whose analysis names no dynamic range, is treated as "sdr" with a
  // peak of 0.
  const std::string dynamic = m->analysis && !m->analysis->dynamic.empty() ? m->analysis->dynamic : "sdr";
  const double peak = m->analysis ? m->analysis->peakNits : 0;
  if (auto f = sourceFrom(app, *m, dynamic, peak)) return std::move(*f);
  const auto stems = videoStems(app, media);
  if (const StemRow* s = pickStem(stems, true)) return stemFrameFrom(app, *s, peak);
  return base::fail(http::errStatus(404, "nothing encoded to take a picture from"));
}

// Takes the smallest stem, which is the least to decode, and turns to bestFrameSource only when
// there is no video stem at all.
base::Result<FrameFrom> quickFrameSource(App& app, int64_t media) {
  const auto stems = videoStems(app, media);
  const StemRow* s = pickStem(stems, false);
  if (!s) return bestFrameSource(app, media);
  auto m = loadMedia(app, media);
  // A media row that fails to load costs only the peak here, not the picture.
  return stemFrameFrom(app, *s, m && m->analysis ? m->analysis->peakNits : 0);
}

// Turns a taken string into a number to compare: "source" beats every size, "1920x1080" gives
// 2073600, and anything unreadable gives 0.
int64_t takenRank(std::string_view taken) {
  if (taken == "source") return std::numeric_limits<int64_t>::max();
  const size_t x = taken.find('x');
  if (x == std::string_view::npos) return 0;
  const int64_t w = decimal(taken.substr(0, x)), h = decimal(taken.substr(x + 1));
  // Sides beyond any picture would overflow the product; they rank as nothing.
  if (w <= 0 || h <= 0 || w > (int64_t(1) << 31) || h > (int64_t(1) << 31)) return 0;
  return w * h;
}

// On the same scale as takenRank, so that the two can be compared directly. It asks only whether
// the media is analysed and its file present, without probing it. A media without a row or without
// anything to read gives -1, below every taken picture.
int64_t frameSourceRank(App& app, int64_t media) {
  std::string fp;
  int64_t analysed = 0;
  if (!app.db->queryRow("SELECT fp, analysis IS NOT NULL FROM media WHERE id = ?", media).scan(fp, analysed)) return -1;
  if (analysed) {
    std::error_code ec;
    if (auto p = resolvePath(app, fp); p && fs::is_regular_file(*p, ec)) return takenRank("source");
  }
  const auto stems = videoStems(app, media);
  const StemRow* s = pickStem(stems, true);
  return s ? area(*s) : -1;
}

// Returns a half-open range, from the last fragment starting at or before t to one past the last
// that the span touches. With starts 0, 4, 8, 12, t = 5 and span 0 it is {1, 3}: fragment 1 and
// its successor. A t before the first start gives the first two. The segments must be in rising
// order, and the caller must rule out an empty index, for which the range is still {0, 1}.
std::pair<size_t, size_t> fragmentsAround(const mp4::Index& idx, double t, double span) {
  const auto& segs = idx.segments;
  size_t first = 0, last = 0;
  bool any = false;
  for (size_t i = 0; i < segs.size(); ++i) {
    const double start = idx.seconds(segs[i].start);
    if (start <= t) first = i;
    if (start <= t + span) {
      last = i;
      any = true;
    }
  }
  const size_t end = any ? std::min(last + 2, segs.size()) : std::min<size_t>(2, segs.size());
  return {first, std::max(end, first + 1)};
}

// The initial bytes hold what a decoder needs before any fragment, so they are copied first; the
// fragments follow back to back. On failure the partial target is removed.
base::Result<void> cutFragments(const std::string& source, const std::string& target, int64_t initSize,
                                std::span<const mp4::Segment> fragments) {
  const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return base::fail(base::errnoError("open " + source, errno));
  const int out = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (out < 0) {
    // close may overwrite errno, so it is saved first.
    const int e = errno;
    ::close(in);
    return base::fail(base::errnoError("create " + target, e));
  }
  std::vector<char> buf(1 << 20);
  auto copy = [&](int64_t off, int64_t size) -> base::Result<void> {
    while (size > 0) {
      const ssize_t n = ::pread(in, buf.data(), size_t(std::min<int64_t>(size, int64_t(buf.size()))), off);
      if (n < 0) return base::fail(base::errnoError("read " + source, errno));
      // Without this check a source shorter than its index says would loop forever, as size would
      // never shrink.
      if (n == 0) return base::fail("read " + source + ": the fragment ends past the file");
      // write may take fewer bytes than offered, so the rest is offered again.
      for (ssize_t done = 0; done < n;) {
        const ssize_t w = ::write(out, buf.data() + done, size_t(n - done));
        if (w < 0) return base::fail(base::errnoError("write " + target, errno));
        done += w;
      }
      off += n;
      size -= n;
    }
    return {};
  };
  base::Result<void> r = copy(0, initSize);
  for (size_t i = 0; r && i < fragments.size(); ++i) r = copy(fragments[i].offset, fragments[i].size);
  ::close(in);
  // A delayed write error can surface only at close; it must not replace an earlier error.
  if (::close(out) != 0 && r) r = base::fail(base::errnoError("close " + target, errno));
  if (!r) {
    std::error_code ec;
    fs::remove(target, ec);
  }
  return r;
}

namespace {

// A temporary file removed when the holder goes.
struct TempFile {
  // Empty means that nothing is to be removed; retakeFrame clears it once the file has its final
  // name.
  std::string path;
  ~TempFile() {
    if (path.empty()) return;
    std::error_code ec;
    fs::remove(path, ec);
  }
};

base::Result<TempFile> makeTemp(App& app, const std::string& prefix, const std::string& suffix) {
  const fs::path dir = fs::path(app.cfg.dataDir) / "tmp";
  std::error_code ec;
  // A failure here is not checked, because mkstemps then fails in the same directory and reports
  // it.
  fs::create_directories(dir, ec);
  // mkstemps needs the six X directly before the suffix, and fills them in within this string.
  std::string pattern = (dir / (prefix + "XXXXXX" + suffix)).string();
  const int fd = ::mkstemps(pattern.data(), int(suffix.size()));
  if (fd < 0) return base::fail(base::errnoError("temporary file in " + dir.string(), errno));
  ::close(fd);
  return TempFile{pattern};
}

// One call of extract, and a second in software when the first failed on the chip.
base::Result<void> twice(const base::Context& ctx, const FrameExtract& extract, const std::string& file,
                         const std::vector<std::string>& filters, int64_t w, int64_t h, double t,
                         const norm::Decode& decode) {
  auto r = extract(file, filters, w, h, t, decode);
  // Without decode arguments the first call was in software already, and a cancelled context must
  // not start another run.
  if (r || ctx.done() || decode.args.empty()) return r;
  return extract(file, filters, w, h, t, std::nullopt);
}

// Rounds down to an even number: 799.2 becomes 798.
int64_t even(double x) { return (static_cast<int64_t>(x) / 2) * 2; }

}  // namespace

// Hands extract a file, filters, a size and a time within that file. It may call extract up to
// four times: on the cut fragments and then on the whole stem, each with a second try in software.
// So extract must cope with being repeated.
base::Result<void> readFrames(const base::Context& ctx, App& app, int64_t media, const FrameFrom& src, int64_t w,
                              int64_t h, const FrameExtract& extract, double t, double span) {
  if (!finiteAtLeast0(t) || !finiteAtLeast0(span)) return base::failf("frames: no time {:g} in a video", t);
  auto caps = app.caps.load();
  const norm::Decode decode = norm::frameDecode(caps.get(), src.codec, src.bits);
  // The crop is looked up at the middle of the span and holds for all of it.
  const norm::Crop crop = frameCrop(app, media, t + span / 2);
  std::vector<std::string> cropStep;
  if (!crop.none()) cropStep.push_back(crop.filter());

  if (src.stem) {
    if (auto idx = stemIndex(app, *src.stem); idx && !(*idx)->segments.empty()) {
      const mp4::Index& x = **idx;
      const auto [first, end] = fragmentsAround(x, t, span);
      auto tmp = makeTemp(app, "frames-", ".mp4");
      if (!tmp) return std::unexpected(tmp.error());
      const auto frags = std::span(x.segments).subspan(first, end - first);
      // A failed cut, or a failed extraction from it, falls through to the whole file below, where
      // t needs no adjusting.
      if (cutFragments(src.file, tmp->path, x.initSize, frags)) {
        // The cut file begins at its first fragment, so the time is counted from there: t = 5 with
        // a fragment starting at 4 becomes 1.
        auto r = twice(ctx, extract, tmp->path, cropStep, w, h, t - x.seconds(x.segments[first].start), decode);
        if (r || ctx.done()) return r;
      }
    }
    return twice(ctx, extract, src.file, cropStep, w, h, t, decode);
  }

  // The source file: the output keeps the shape of the picture area.
  int64_t tw = src.w, th = src.h;
  if (!cropStep.empty()) {
    // The crop holds shares of the picture: a height of 1080 with 0.13 off the top and bottom
    // leaves 799.2, hence 798.
    tw = even(double(tw) * (1 - crop.L - crop.R));
    th = even(double(th) * (1 - crop.T - crop.B));
  }
  int64_t ow = w, oh = h;
  if (h <= 0) {
    // Without a width the picture area's own size is used. An unknown tw comes here too, which
    // keeps the division below from dividing by 0.
    if (w <= 0 || tw <= 0) {
      ow = tw;
      oh = th;
    } else {
      // Halving before rounding and doubling after gives an even height: a width of 640 for an
      // area of 1920x800 gives 133.33, so 266.
      oh = 2 * std::llround(double(w) * double(th) / double(tw) / 2);
    }
  }
  std::vector<std::string> filters = src.prep;
  // The crop runs last, on the picture that the prep filters leave.
  filters.insert(filters.end(), cropStep.begin(), cropStep.end());
  return twice(ctx, extract, src.file, filters, ow, oh, src.shift + t, decode);
}

namespace {

bool wrotePicture(const std::string& out) {
  std::error_code ec;
  // On an error file_size returns the largest value, which passes the test above 0, so ec has to
  // be looked at after it.
  return fs::is_regular_file(out, ec) && fs::file_size(out, ec) > 0 && !ec;
}

}  // namespace

// Returns the taken string of the source used. The file at out is deleted before each attempt, so
// a failed take leaves no older picture there; retakeFrame is the one that keeps it.
base::Result<std::string> takeFrameAs(const base::Context& ctx, App& app, int64_t media, int64_t w,
                                      const std::string& out, const FrameWriter& writer, double t) {
  auto src = bestFrameSource(app, media);
  if (!src) return std::unexpected(src.error());
  const std::string luts = (fs::path(app.cfg.dataDir) / "luts").string();
  auto r = readFrames(ctx, app, media, *src, w, 0,
                      [&](const std::string& file, const std::vector<std::string>& filters, int64_t ow, int64_t oh,
                          double at, const std::optional<norm::Decode>& decode) -> base::Result<void> {
                        std::error_code ec;
                        // A leftover from an earlier attempt would otherwise pass for a new
                        // picture in wrotePicture.
                        fs::remove(out, ec);
                        norm::FrameSpec spec{file, filters, ow, oh, at, src->peak, src->dynamic, luts, decode};
                        if (auto done = writer(ctx, spec, out); !done) return done;
                        // ffmpeg asked past the end of a video exits well and writes nothing.
                        if (!wrotePicture(out)) return base::failf("ffmpeg wrote no picture at {:.3f} s", at);
                        return {};
                      },
                      t, 0);
  if (!r) return std::unexpected(r.error());
  return src->taken;
}

base::Result<std::string> retakeFrame(const base::Context& ctx, App& app, int64_t media, int64_t w,
                                      const std::string& out, double t) {
  // The new picture is made beside the old one, which stays in place until the rename; every early
  // return removes the unfinished file.
  TempFile fresh{out + ".new.png"};
  auto taken = takeFrameAs(ctx, app, media, w, fresh.path, norm::extractFrame, t);
  if (!taken) {
    // A cancelled take returns the context's own error, so that callers can tell it from a failed
    // one.
    if (ctx.done()) return std::unexpected(*ctx.err());
    return base::fail(base::Error::wrap(fmt::format("picture at {}", norm::clock(std::isfinite(t) ? t : 0)), taken.error()));
  }
  std::error_code ec;
  // Both names lie in one directory, so the rename replaces the old picture in one step.
  fs::rename(fresh.path, out, ec);
  if (ec) return base::fail(base::errnoError("rename " + fresh.path, ec.value()));
  fresh.path.clear();
  return taken;
}

// The type is returned even with an error. Each attempt overwrites it, so it belongs to the last
// one that ran.
std::pair<std::string, base::Result<void>> previewFrame(const base::Context& ctx, App& app, int64_t media, int64_t w,
                                                        const std::string& out, double t) {
  std::string mime;
  auto taken = takeFrameAs(
      ctx, app, media, w, out,
      [&mime](const base::Context& c, const norm::FrameSpec& spec, const std::string& path) {
        auto [type, r] = norm::extractPreview(c, spec, path);
        mime = type;
        return r;
      },
      t);
  // The writer may never have run, for instance when no source was found.
  if (mime.empty()) mime = "image/jpeg";
  if (!taken) return {mime, std::unexpected(taken.error())};
  return {mime, {}};
}

}  // namespace brindel::server
