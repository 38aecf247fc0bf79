/*
 * Prepares a file to be played as it is, and keeps and reads back the description of how.
 * jobDirect finds the source and its probe, picks segment starts from keyframes, makes short test
 * cuts to learn which tracks can be copied, stores the result, removes renditions it replaces and
 * queues the extras. The description lives in a compressed derived file, with a summary row in
 * media_direct; readers find the file through that row, so writers store the file first. directOf
 * serves parsed descriptions from a cache that checks the file's time and size.
 */
#include "server/direct/prepare.h"
#include "server/direct/detail/cut.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <set>

#include <fmt/format.h>

#include "base/atomicfile.h"
#include "base/filetime.h"
#include "base/text.h"
#include "console/console.h"
#include "db/db.h"
#include "db/tx.h"
#include "db/zdoc.h"
#include "ff/tools.h"
#include "lang/lang.h"
#include "mp4/index.h"
#include "mp4/reader.h"
#include "norm/analysis.h"
#include "norm/caps.h"
#include "server/admin/seams.h"
#include "server/core/app.h"
#include "server/core/loops.h"
#include "server/direct/extras.h"
#include "server/direct/detail/playlist.h"
#include "server/direct/detail/route.h"
#include "server/direct/serve.h"
#include "http/writer.h"
#include "server/jobs/queue.h"
#include "server/jobs/runner.h"
#include "server/library/derived.h"
#include "server/library/sources.h"
#include "server/pipeline/commit.h"
#include "server/pipeline/media.h"
#include "server/pipeline/superseded.h"
#include "server/playback/seams.h"
#include "server/subs/seams.h"

namespace brindel::server {

namespace {

// The upsert of media_direct, used by every writer: the video summary from the description
// (its second argument) and the stored probe's first stream of the video's index. The probe
// is a column unpacked from its packed text each time the statement names it: it is named
// once, its streams joined.
constexpr const char* kUpsert = R"(
INSERT INTO media_direct(media_id, version, video)
SELECT m.id, COALESCE(json_extract(?2, '$.version'), 0),
  json_object(
    'source', COALESCE(json_extract(?2, '$.video.source'), ''),
    'codec', COALESCE(json_extract(?2, '$.video.codec'), ''),
    'h', COALESCE(json_extract(?2, '$.video.h'), 0),
    'dynamic', COALESCE(json_extract(?2, '$.video.dynamic'), ''),
    'pix_fmt', COALESCE(json_extract(s.value, '$.pix_fmt'), ''),
    'bits', COALESCE(CAST(json_extract(s.value, '$.bits_per_raw_sample') AS INTEGER), 0))
FROM media m LEFT JOIN source_probes p ON p.fp = m.fp
LEFT JOIN json_each(p.probe, '$.streams') s ON json_extract(s.value, '$.index') = json_extract(?2, '$.video.stream')
WHERE m.id = ?1 LIMIT 1
ON CONFLICT(media_id) DO UPDATE SET version = excluded.version, video = excluded.video)";

// Takes the whole string or nothing: "640000" gives 640, while an empty text, trailing characters
// or anything under 1000 gives 0, which callers treat as unknown.
int64_t directKbps(std::string_view bitRate) {
  if (bitRate.empty()) return 0;
  char* end = nullptr;
  std::string s(bitRate);
  long long v = std::strtoll(s.c_str(), &end, 10);
  if (!end || *end != '\0') return 0;
  return v / 1000 >= 1 ? v / 1000 : 0;
}

// A job below 100 passes its priority on, so an urgent preparation has urgent follow-ups; one at
// 100 or more queues them at 800.
int directChildPriority(const Job& job) { return job.priority < 100 ? job.priority : 800; }

bool directCopyable(std::string_view codec) {
  return codec == "h264" || codec == "hevc" || codec == "av1" || codec == "vp9";
}

// Reads the codec string back from the cut's init segment. Empty means the segment could not be
// indexed or names no codec, and the callers take either as a track that cannot be copied.
std::string directInitCodec(const DirectCut& c) {
  std::span<const uint8_t> b(reinterpret_cast<const uint8_t*>(c.init.data()), c.init.size());
  mp4::BytesReader r(b);
  auto idx = mp4::indexReader(r, static_cast<int64_t>(c.init.size()));
  if (!idx) return "";
  return idx->codec;
}


}  // namespace

// Always yields an error, even if the context reports none, so that a caller stopping early never
// returns success by accident.
base::Error directEnded(const base::Context& ctx) {
  if (auto e = ctx.err()) return *e;
  return base::Error(base::ErrorKind::Canceled, "context canceled");
}

std::string mediaFP(App& app, int64_t media) {
  std::string fp;
  if (!app.db->queryRow("SELECT fp FROM media WHERE id = ?", media).scan(fp)) return "";
  return fp;
}

// The join makes the media_direct row a condition: a file on disk without its row gives an empty
// path, which readDirect and directOf take as no description.
std::string directFile(App& app, int64_t media) {
  std::string fp;
  if (!app.db->queryRow("SELECT m.fp FROM media_direct d JOIN media m ON m.id = d.media_id WHERE d.media_id = ?",
                        media)
           .scan(fp))
    return "";
  return derivedPath(app, "direct", fp);
}

std::optional<std::string> readDirect(const std::string& path) {
  std::error_code ec;
  if (path.empty()) return std::nullopt;
  auto bytes = base::readFile(path);
  if (!bytes) return std::nullopt;
  auto text = db::unz(*bytes);
  if (!text) return std::nullopt;
  return std::move(*text);
}

std::shared_ptr<const DirectInfo> directOf(App& app, int64_t media) {
  const std::string path = directFile(app, media);
  if (path.empty()) return nullptr;
  struct stat sb {};
  // The file's state is taken before it is read. If it is replaced in between, the new content is
  // cached under the old time and size, and the next call sees the mismatch and reads again.
  if (::stat(path.c_str(), &sb) != 0) return nullptr;
  const auto mod = base::fromTimespec(sb.st_mtim);
  const int64_t size = sb.st_size;
  auto& st = directOfApp(app);
  {
    std::lock_guard lk(st.cachedMu);
    if (auto it = st.cached.find(media); it != st.cached.end() && it->second.mod == mod && it->second.size == size)
      return it->second.info;
  }
  // Read and parsed outside the lock, so a slow disk does not hold up other media. Two callers may
  // do the same work at once; the later one's entry stays.
  auto text = readDirect(path);
  if (!text) return nullptr;
  auto d = parseDirect(*text);
  // A description of another version counts as missing and is not cached.
  if (!d || d->version != kDirectVersion) return nullptr;
  auto info = std::make_shared<const DirectInfo>(std::move(*d));
  std::lock_guard lk(st.cachedMu);
  // The cache is emptied whole at 64 entries instead of tracking use. Callers still holding an
  // info keep it alive through their shared pointer.
  if (st.cached.size() >= 64) st.cached.clear();
  st.cached[media] = DirectCached{mod, size, info};
  return info;
}

base::Result<void> keepDirect(App& app, int64_t media, std::string_view json) {
  const std::string fp = mediaFP(app, media);
  auto z = db::zip(1, json);
  if (!z) return base::fail(z.error());
  // The file goes before the row: if this fails, no row is written that points to a description
  // which was never stored.
  if (auto r = putDerived(app, "direct", fp, *z); !r) return r;
  auto r = app.db->exec(kUpsert, media, std::string(json));
  if (!r) return base::fail(r.error());
  return {};
}

// Always returns an error, which tells the runner what to do: give up for good when the media has
// a failed probe job, otherwise come back in 60 seconds. Failing to queue the probe is only
// logged, since the next attempt tries again.
base::Error waitProbe(App& app, int64_t media) {
  int64_t one = 0;
  if (app.db->queryRow("SELECT 1 FROM jobs WHERE kind = 'probe' AND ref = ? AND state = 'failed' LIMIT 1", media)
          .scan(one))
    return jobs::final("its probe failed");
  if (auto r = enqueue(app, "probe", media, "", 0); !r)
    directLog().warnf("media {}: the probe could not be queued: {}", media, r.error().message());
  return retryLater(std::chrono::seconds(60), "waiting for its probe");
}

// With wait set, a missing probe becomes a retry or a final failure through waitProbe; without it,
// the caller gets the plain error and no job is queued.
base::Result<DirectSourceOf> directSource(App& app, const MediaRow& m, bool wait) {
  auto path = resolvePath(app, m.fp);
  if (!path) return base::fail(sourceLater(app, m.fp, std::chrono::hours(1), "source unavailable"));
  auto probe = mediaProbe(app, m.fp);
  if (!probe) {
    if (wait) return base::fail(waitProbe(app, m.id));
    return base::fail(probe.error());
  }
  DirectSourceOf s;
  s.path = *path;
  for (const auto& st : probe->streams) {
    if (st.codecType != "video") continue;
    if (auto it = st.disposition.find("attached_pic"); it != st.disposition.end() && it->second == 1) continue;
    s.video = st;
    // The loop is walking the probe that is moved out here, so the return has to follow at once.
    s.probe = std::move(*probe);
    return s;
  }
  return base::fail(jobs::final("no video track"));
}

// Runs ffprobe over the stream's packets and collects the times of those flagged as keyframes,
// less the source's start time. Times come in the order they are read, so startsFrom sorts them.
// extra can limit the reading to intervals, as indexedKeyframes does.
base::Result<std::vector<double>> keyframesOf(const base::Context& ctx, const std::string& path, int64_t stream,
                                              const std::vector<std::string>& extra, double offset) {
  std::vector<std::string> args = {"-v",           "error", "-select_streams", std::to_string(stream), "-show_entries",
                                   "packet=pts_time,dts_time,flags", "-of", "csv=p=0"};
  args.insert(args.end(), extra.begin(), extra.end());
  args.push_back(path);
  ff::Cmd cmd = ff::command(ctx, ff::ffprobePath(ctx), std::move(args));
  std::vector<double> out;
  std::set<double> seen;
  std::string pending;
  auto line = [&](std::string_view l) {
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    auto f = base::split(l, ",");
    if (f.size() < 3) return;
    // A fourth comma belongs to the flags field ("K__,"): the split keeps at most three.
    if (!std::string_view(f[2]).starts_with("K")) return;
    double t = 0;
    bool ok = false;
    // The presentation time is preferred and the decode time is the fallback: "N/A" does not parse
    // as a number, so the second field is tried. A packet with neither is dropped.
    for (int i = 0; i < 2 && !ok; i++) {
      std::string v(base::trimSpace(f[i]));
      if (v.empty()) continue;
      char* end = nullptr;
      t = std::strtod(v.c_str(), &end);
      ok = end && *end == '\0';
    }
    // Neighbouring intervals can land on the same keyframe, so a time already seen is skipped;
    // otherwise the count in directStarts would be too high.
    if (!ok || seen.contains(t)) return;
    seen.insert(t);
    out.push_back(t - offset);
  };
  cmd.standardOut = [&](std::string_view b) {
    // Output arrives in chunks that may end in the middle of a line. Complete lines are handled
    // and the rest waits in pending for the next chunk.
    pending.append(b);
    size_t at = 0;
    for (size_t nl; (nl = pending.find('\n', at)) != std::string::npos; at = nl + 1)
      line(std::string_view(pending).substr(at, nl - at));
    pending.erase(0, at);
  };
  ff::Tail tail;
  cmd.standardErr = tail.writer();
  auto r = cmd.run();
  // A last line without a newline is still in pending once the program ends.
  if (!pending.empty()) line(pending);
  if (!r) {
    std::string t(base::trimSpace(tail.string()));
    if (t.empty()) return base::fail(r.error());
    return base::fail(base::Error(r.error().kind(), fmt::format("{}: {}", r.error().message(), t)));
  }
  return out;
}

// Seeks to every second second and reads one packet there, instead of reading the whole file. With
// an offset of 1.5 and a duration of 5, the intervals begin at 1.500, 3.500 and 5.500.
base::Result<std::vector<double>> indexedKeyframes(const base::Context& ctx, const std::string& path, int64_t stream,
                                                   double offset, double duration) {
  std::string intervals;
  for (double k = 0; k < duration; k += 2) {
    if (!intervals.empty()) intervals += ",";
    intervals += fmt::format("{:.3f}%+#1", offset + k);
  }
  return keyframesOf(ctx, path, stream, {"-read_intervals", intervals}, offset);
}

std::vector<double> startsFrom(std::vector<double> keyframes, double duration) {
  std::sort(keyframes.begin(), keyframes.end());
  std::vector<double> starts = {0};
  for (double t : keyframes) {
    // A start needs 4 s since the one before it and at least 1 s left to the end. Keyframes 0, 2,
    // 5, 8 and 9.5 in 10 s give 0 and 5: 2 and 8 come too soon, 9.5 too late.
    if (t >= starts.back() + 4 && t <= duration - 1) starts.push_back(t);
  }
  return starts;
}

base::Result<std::vector<double>> directStarts(const base::Context& ctx, const std::string& path, int64_t stream,
                                               double offset, double duration) {
  auto keys = indexedKeyframes(ctx, path, stream, offset, duration);
  const double perMinute = std::floor(duration / 60);
  // Fewer than one keyframe per full minute suggests that seeking did not work, so all packets are
  // read: a 90-minute film needs at least 90. Under a minute the limit is 0, and only an error
  // leads to the full read.
  if (!keys || static_cast<double>(keys->size()) < perMinute) {
    // A cancelled job makes the first read fail too; this check keeps it from starting the long
    // one.
    if (ctx.done()) return base::fail(directEnded(ctx));
    keys = keyframesOf(ctx, path, stream, {}, offset);
    if (!keys) return base::fail(keys.error());
  }
  return startsFrom(std::move(*keys), duration);
}

std::vector<double> convertedStarts(std::string_view codec, std::vector<double> starts, double duration) {
  // A copied piece has to begin at a keyframe, so codecs that may be copied keep their keyframe
  // starts however far apart they are.
  if (directCopyable(codec)) return starts;
  bool longSpan = false;
  for (size_t i = 0; i < starts.size(); i++) {
    const double end = i + 1 < starts.size() ? starts[i + 1] : duration;
    if (end - starts[i] > 12) longSpan = true;
  }
  if (!longSpan) return starts;
  std::vector<double> grid;
  // The last segment takes a remainder shorter than 1 s: 20 s gives 0, 6, 12 and 18, while 18.5 s
  // gives 0, 6 and 12 with a last segment of 6.5 s.
  for (double s = 0; duration - s >= 1; s += 6) grid.push_back(s);
  if (grid.empty()) grid.push_back(0);
  return grid;
}

namespace prepare_detail {

// The facts of one direct preparation that its steps share.
struct DirectRun {
  // The references point at jobDirect's own variables, so a run must not outlive that call.
  App& app;
  const base::Context& ctx;
  Job& job;
  const MediaRow& m;
  const DirectSourceOf& src;
  const CutLimits& lim;
  double test = 0;  // the length of the test cuts, from the start
};

// The segment starts and the video's facts; interlacing is measured when the stream says so.
base::Result<DirectInfo> videoFacts(DirectRun& run) {
  const ff::Probe& probe = run.src.probe;
  const ff::Stream& vs = run.src.video;
  const double offset = ff::rational(probe.format.startTime);
  const double duration = probe.duration();
  auto starts = directStarts(run.ctx, run.src.path, vs.index, offset, duration);
  if (!starts) {
    if (run.ctx.done()) return base::fail(directEnded(run.ctx));
    return base::fail(base::Error::wrap("its keyframes could not be read", starts.error()));
  }
  DirectInfo d;
  d.starts = convertedStarts(vs.codecName, std::move(*starts), duration);
  d.duration = duration;
  d.offset = offset;
  d.video.stream = vs.index;
  d.video.W = static_cast<int>(vs.width);
  d.video.H = static_cast<int>(vs.height);
  // This is the rate of the whole file, sound included, and liveQualities compares its rungs with
  // it.
  d.video.kbps = directKbps(probe.format.bitRate);
  d.video.hevc = vs.codecName == "hevc";
  d.video.source = vs.codecName;
  d.fps = ff::rational(vs.avgFrameRate);
  d.scan = "progressive";
  // These four values mark interlaced video. Any other, an empty one included, is taken as
  // progressive without the cost of measuring.
  if (vs.fieldOrder == "tt" || vs.fieldOrder == "tb" || vs.fieldOrder == "bb" || vs.fieldOrder == "bt") {
    jobs::progress(*run.app.jobs, run.job, "interlacing", 0.3);
    auto scan = norm::detectScan(run.ctx, run.src.path, probe);
    if (!scan) return base::fail(scan.error());
    d.scan = *scan;
  }
  // Replaces the coded size set above with the display size. If the probe cannot be described, the
  // coded size stays and the dynamic range is left empty.
  if (auto a = norm::describe(probe)) {
    d.video.W = static_cast<int>(a->dispW);
    d.video.H = static_cast<int>(a->dispH);
    d.video.dynamic = a->dynamic;
    d.peak = a->peakNits;
  }
  return d;
}

// Whether the video copies as it is: a test cut from the start, again without seeking when
// no packet came, again with parameter sets filled in for HEVC without a codec string. A
// video that does not copy keeps an empty codec.
base::Result<void> testVideoCopy(DirectRun& run, DirectInfo& d) {
  const ff::Stream& vs = run.src.video;
  if (!directCopyable(vs.codecName)) return {};
  auto cut = directPiece(run.ctx, run.src.path, d, 0, run.test, d.video, run.lim);
  if (!cut && cut.error().is(errNoPacket()) && !run.ctx.done()) {
    // Set before the cut because directPiece is handed this track. It is taken back if the second
    // attempt fails, and otherwise stored, so that later cuts of the first piece are made the same
    // way.
    d.video.unsought = true;
    cut = directPiece(run.ctx, run.src.path, d, 0, run.test, d.video, run.lim);
    if (!cut) d.video.unsought = false;
  }
  // The cut worked but its init segment names no codec. The new cut replaces the old one, and its
  // codec is read again below.
  if (cut && d.video.hevc && directInitCodec(*cut).empty() && !run.ctx.done()) {
    d.video.fill = true;
    cut = directPiece(run.ctx, run.src.path, d, 0, run.test, d.video, run.lim);
  }
  // Checked before the result is judged: a cut stopped by cancellation would otherwise look like a
  // video that cannot be copied.
  if (run.ctx.done()) return base::fail(directEnded(run.ctx));
  const std::string codec = cut ? directInitCodec(*cut) : "";
  if (cut && !codec.empty()) {
    d.video.codec = codec;
    d.video.dvCodec = vs.dolbyVision();
    // A first time of -0.08 gives a delay of 0.08, which lifts the earliest time to 0; a first
    // time of 0 or more needs none. The sound tracks are tested after this, with the delay already
    // set.
    d.delay = std::max(0.0, -cut->first);
  } else {
    d.video.fill = false;
  }
  if (d.video.codec.empty()) {
    directLog().warnf("{}: its video cannot be copied ({}): converted on the fly only", mediaTag(run.app, run.m.id),
                      cut ? std::string("no codec string") : cut.error().message());
  }
  return {};
}

// A video that does not copy needs a hardware encoder to be converted on the fly: without one
// the job fails for good.
base::Result<void> checkConvertible(App& app, const ff::Stream& vs, const DirectInfo& d) {
  // Only a video without a codec string needs conversion, so one that copies passes on any
  // machine. Otherwise one working hardware encoder is enough.
  if (!d.video.codec.empty()) return {};
  if (auto caps = app.caps.load()) {
    for (const auto& [name, works] : caps->encoders) {
      const norm::Encoder* e = norm::encoderByName(name);
      if (works && e && norm::isHardware(e->family)) return {};
    }
  }
  return base::fail(jobs::final(
      "its video ({}) plays in no browser as it is, and this machine has no hardware encoder to convert it",
      vs.codecName));
}

// One sound track: copied when a test cut of it gives a codec string, else converted on the fly.
DirectTrack soundTrack(DirectRun& run, const DirectInfo& d, const ff::Stream& as, int track) {
  DirectTrack a;
  a.stream = as.index;
  a.track = track;
  std::string title;
  if (auto it = as.tags.find("title"); it != as.tags.end()) title = it->second;
  std::string language;
  if (auto it = as.tags.find("language"); it != as.tags.end()) language = it->second;
  a.lang = lang::normalize(language, title);
  a.title = title;
  a.channels = static_cast<int>(as.channels);
  if (auto it = as.disposition.find("default"); it != as.disposition.end() && it->second == 1) a.isDefault = true;
  // AAC is offered as it is, while other codecs are also offered converted, even when their copy
  // works.
  a.live = as.codecName != "aac";
  a.source = as.codecName;
  static const std::set<std::string> copied = {"aac", "opus", "ac3", "eac3", "truehd", "dts"};
  if (copied.contains(as.codecName) && a.channels >= 1) {
    auto cut = directPiece(run.ctx, run.src.path, d, 0, run.test, a, run.lim);
    std::string codec = cut ? directInitCodec(*cut) : "";
    if (cut && !codec.empty()) {
      // For DTS the ffprobe profile decides between the variants; the string from the init segment
      // only shows that the cut succeeded.
      a.codec = as.codecName == "dts" ? dtsCodec(as.profile) : codec;
      a.kbps = directKbps(as.bitRate);
      if (a.kbps == 0) {
        if (as.codecName == "truehd" || a.codec == "dtsl") a.kbps = 4000;
        else if (a.channels > 2) a.kbps = 640;
        else a.kbps = 192;
      }
    }
  }
  // Covers AAC that failed its test cut and tracks without channels, which would otherwise be
  // offered in no form.
  if (a.codec.empty()) a.live = true;
  return a;
}

base::Result<void> addSoundTracks(DirectRun& run, DirectInfo& d) {
  int t = 0;
  for (const auto& as : run.src.probe.streams) {
    if (as.codecType != "audio") continue;
    // t counts every audio stream, copyable or not, so the rank matches the order in the source
    // and the stem ids built from it.
    DirectTrack a = soundTrack(run, d, as, t++);
    // Comes before the track is kept, because a cut broken off by cancellation leaves the codec
    // empty as if the track could not be copied.
    if (run.ctx.done()) return base::fail(directEnded(run.ctx));
    d.audio.push_back(std::move(a));
  }
  return {};
}

// Stores the facts as the media's "direct" document and its row; false when the media is no
// longer delivered as it is.
base::Result<bool> storeDirectInfo(App& app, const MediaRow& m, const DirectInfo& d) {
  const std::string text = directText(d);
  auto z = db::zip(1, text);
  if (!z) return base::fail(z.error());
  // Written before the transaction, so that the row never appears ahead of its file. If the media
  // has changed delivery meanwhile, the file remains but no row is written by this call.
  if (auto r = putDerived(app, "direct", m.fp, *z); !r) return base::fail(r.error());
  bool still = false;
  auto tx = inTx(app, [&](db::Tx& tx) -> base::Result<void> {
    still = false;
    // The condition on delivery makes this both the update and the test. A media with 3 passes
    // done drops to 1, one with 0 stays at 0, and an earlier error is cleared.
    auto up = tx.exec(
        "UPDATE media SET passes_total = 1, passes_done = MIN(passes_done, 1), norm_error = NULL WHERE id = ? AND "
        "delivery = 'direct'",
        m.id);
    if (!up) return base::fail(up.error());
    if (up->rowsAffected == 0) return {};
    still = true;
    auto r = tx.exec(kUpsert, m.id, text);
    if (!r) return base::fail(r.error());
    return {};
  });
  if (!tx) return base::fail(tx.error());
  return still;
}

// The renditions of an earlier encoded delivery go; seek thumbnails of the old form are made
// again for the file played as it is.
base::Result<void> dropEncodedRenditions(App& app, const MediaRow& m, const Job& job) {
  bool thumbs = false;
  std::vector<StemRow> old;
  for (const StemRow& s : queryStems(app, "WHERE media_id = ? ORDER BY pass, stems.id", m.id)) {
    // Seek thumbnails whose index has no "times" member are of the old form.
    const bool trick = s.kind == "trick" && s.idx.find("\"times\"") == std::string::npos;
    // Sound marked "offline" stays, as does video whose origin is not "source".
    if ((s.kind == "audio" && s.origin != "offline") || ((s.kind == "video" || s.kind == "original") && s.origin == "source") ||
        trick) {
      old.push_back(s);
      if (trick) thumbs = true;
    }
  }
  if (old.empty()) return {};
  if (auto r = deleteStems(app, old); !r) return r;
  if (thumbs) {
    // Queued only after the old pack is gone. A failure here is a warning, since the film plays
    // without thumbnails.
    if (auto r = enqueue(app, "directthumbs", m.id, "", directChildPriority(job)); !r)
      directLog().warnf("{}: directthumbs not queued: {}", mediaTag(app, m.id), r.error().message());
  }
  return {};
}

}  // namespace prepare_detail

// Each step feeds the next: the duration from videoFacts sets the test length, and the video test
// sets the delay used when the sound is cut. Nothing is stored until every track has been tested,
// so a job cancelled before then leaves the earlier description in place.
base::Result<void> jobDirect(App& app, const base::Context& ctx, Job& job) {
  using namespace prepare_detail;
  auto m = jobMedia(app, job);
  if (!m) return base::fail(m.error());
  // Not an error: the media may have changed delivery while the job was queued, and then nothing
  // is left to do.
  if (!mediaDirect(app, m->id)) return {};
  auto src = directSource(app, *m, true);
  if (!src) return base::fail(src.error());
  jobs::progress(*app.jobs, job, "keyframes", 0.05);
  DirectRun run{app, ctx, job, *m, *src, directOfApp(app).limits};
  auto d = videoFacts(run);
  if (!d) return base::fail(d.error());
  jobs::progress(*app.jobs, job, "video", 0.5);
  // Test cuts are at most 4 s long, or the whole file when it is shorter.
  run.test = std::min(4.0, d->duration);
  if (auto r = testVideoCopy(run, *d); !r) return r;
  if (auto r = checkConvertible(app, src->video, *d); !r) return r;
  jobs::progress(*app.jobs, job, "audio", 0.7);
  if (auto r = addSoundTracks(run, *d); !r) return r;
  auto still = storeDirectInfo(app, *m, *d);
  if (!still) return base::fail(still.error());
  // Delivery changed during the run, so the encoded renditions must stay and no extras are queued.
  if (!*still) return {};
  if (auto r = dropEncodedRenditions(app, *m, job); !r) return r;
  liveForget(app, m->id);
  if (auto r = afterPass(app, m->id, 0, 1, false); !r) return r;
  // Unlike the thumbnails, this failure fails the job, because the file becomes playable only with
  // the commit that directextras makes.
  if (auto r = enqueue(app, "directextras", m->id, "", directChildPriority(job)); !r) return base::fail(r.error());
  directLog().infof("{}: ready to be played as it is ({} segments)", mediaTag(app, m->id), d->starts.size());
  return {};
}

void startDirect(App& app) {
  // The direct state must exist by now. The timer holds only a weak pointer, so it does not keep
  // the cache alive, and once the cache is gone each tick does nothing.
  std::weak_ptr<LiveCache> cache = app.direct->pieces;
  every(app, std::chrono::seconds(30), "pieces", [cache] {
    if (auto c = cache.lock()) c->livePiecesSweep();
  });
}

}  // namespace brindel::server
