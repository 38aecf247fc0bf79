/*
 * Turns subtitle tracks into WebVTT, ASS and picture pack files in a work folder. For a source,
 * the chosen tracks become output targets first, then one ffmpeg run carries as many of them as it
 * can, and only afterwards are pictures decoded and text times shifted. When the combined run
 * fails, the text outputs get a second run without the pictures, which are then read straight from
 * the source. Files beside a source are handled one at a time instead, each failure leaving a
 * warning and the loop going on.
 */
#include "norm/substage.h"

#include <algorithm>
#include <filesystem>
#include <set>

#include <fmt/format.h>

#include "base/atomicfile.h"
#include "base/jsonfields.h"
#include "base/text.h"
#include "ff/tools.h"
#include "lang/lang.h"
#include "norm/analysis.h"
#include "pack/pack.h"
#include "subs/text.h"
#include "subs/vtt.h"

namespace brindel::norm {

namespace {
constexpr base::Fields kSubTarget{
    base::field("stream", &SubTarget::stream),
    base::field("lang", &SubTarget::lang),
    base::field("title", &SubTarget::title),
    base::field("forced", &SubTarget::forced),
    base::field("sdh", &SubTarget::sdh),
    base::field("default", &SubTarget::isDefault),
    base::field("kind", &SubTarget::kind),
    base::field("codec", &SubTarget::codec),
    base::field("file", &SubTarget::file),
    base::omitEmpty("events", &SubTarget::events)};
}  // namespace

void to_json(base::Json& j, const SubTarget& t) { kSubTarget.write(j, t); }

void from_json(const base::Json& j, SubTarget& t) {
  if (!j.is_object()) throw std::invalid_argument("subtitle target: not an object");
  kSubTarget.read(j, t);
}

base::Result<void> writeImagePack(const std::string& path, const std::vector<subs::ImageEvent>& events) {
  std::vector<std::string> parts;
  std::vector<base::Json> extras;
  parts.reserve(events.size());
  extras.reserve(events.size());
  // Both vectors grow together, so the PNG and the JSON at one index describe the same event.
  for (const auto& e : events) {
    parts.push_back(e.png);
    extras.push_back(e);
  }
  base::Json meta = base::Json::object();
  meta["kind"] = "subimg";
  meta["count"] = static_cast<int64_t>(events.size());
  return pack::write(path, meta, parts, extras);
}

namespace substage_impl {

// A text or ASS output of the run and the shift its times get afterwards.
struct TextOut {
  SubTarget target;
  std::vector<std::string> args;
  // Handed to shiftVTT or shiftASS once ffmpeg has written the file.
  double shift = 0;
};

struct PictureOut {
  SubTarget target;
  // Stem of the intermediate ".bin" and ".crc" files, which are deleted once the pictures have
  // been read.
  std::string base;  // the file path without ".pack"
  ff::Stream stream;
};

void removeFile(const std::string& path) {
  // The error code overload keeps a missing file from throwing, so this may be called whether or
  // not the run produced the file.
  std::error_code ec;
  std::filesystem::remove(path, ec);
}

void append(std::vector<std::string>& to, const std::vector<std::string>& more) {
  to.insert(to.end(), more.begin(), more.end());
}

}  // namespace substage_impl

// Works in a fixed order: choose the tracks, build the targets, run ffmpeg, decode the pictures,
// then shift the texts. A target enters the result only after its final file is written, so the
// list never names a file whose conversion failed.
base::Result<SubResult> subtitlesWith(const base::Context& ctx, const std::string& source, const ff::Probe& probe,
                                      const std::optional<subs::Crop>& crop, double videoLead,
                                      const std::string& dir, const SubChoice& choice,
                                      const std::vector<std::string>& extraIn,
                                      const std::vector<std::string>& extraOut) {
  using namespace std::string_literals;
  namespace fs = std::filesystem;
  SubResult res;
  const ff::Stream* video = probe.mainVideo();
  const int vw = video ? int(video->width) : 0, vh = video ? int(video->height) : 0;
  const double vstart = video ? ff::atof(video->startTime) : 0;

  std::vector<ff::Stream> all;
  for (const ff::Stream& s : probe.streams) {
    if (s.codecType != "subtitle") continue;
    if (subFamily(s.codecName) == SubFamily::None)
      res.warnings.push_back(fmt::format("subtitles {}: unsupported codec {}", s.index, s.codecName));
    // Unsupported streams are passed on too; chooseSubs leaves them out because their family is
    // None.
    all.push_back(s);
  }
  const std::set<int64_t> dropped(choice.dropped.begin(), choice.dropped.end());
  const std::vector<ff::Stream> chosen = chooseSubs(all, dropped, choice.taken);

  std::vector<substage_impl::TextOut> texts;
  std::vector<substage_impl::PictureOut> pictures;
  // Output names use the position k among the chosen tracks, not the stream index; the VTT and ASS
  // files of one track share k and differ by extension.
  for (size_t k = 0; k < chosen.size(); ++k) {
    const ff::Stream& s = chosen[k];
    SubTarget t;
    t.stream = s.index;
    t.lang = lang::normalize(s.lang(), s.title());
    t.title = s.title();
    t.forced = isForced(s);
    t.sdh = isSDH(s);
    t.isDefault = s.isDefault();
    t.codec = s.codecName;
    // Input 0 must be the source. That holds because extraIn is appended after "-i source", so
    // inputs it adds are numbered from 1.
    const std::string map = fmt::format("0:{}", s.index);
    const SubFamily f = subFamily(s.codecName);
    if (f == SubFamily::Text || f == SubFamily::ASS) {
      SubTarget v = t;
      v.kind = "vtt";
      v.file = (fs::path(dir) / fmt::format("sub_{}.vtt", k)).string();
      texts.push_back({v, {"-map", map, "-c:s", "webvtt", "-f", "webvtt", v.file}, -videoLead});
      // An ASS track yields two targets from the same stream: the WebVTT conversion above and this
      // unconverted copy.
      if (f == SubFamily::ASS) {
        SubTarget a = t;
        a.kind = "ass";
        a.file = (fs::path(dir) / fmt::format("sub_{}.ass", k)).string();
        texts.push_back({a, {"-map", map, "-c:s", "copy", "-f", "ass", a.file}, -videoLead});
      }
    } else if (f == SubFamily::Picture) {
      if (!video) {
        // Pictures are placed on the video's frame and time line: without a video there is
        // nothing to place them on.
        res.warnings.push_back(fmt::format("subtitles {}: no video track to place pictures on", s.index));
        continue;
      }
      SubTarget p = t;
      p.kind = "img";
      p.file = (fs::path(dir) / fmt::format("sub_{}.pack", k)).string();
      // Cuts the five characters of ".pack", so "sub_2.pack" gives the stem "sub_2".
      pictures.push_back({p, p.file.substr(0, p.file.size() - 5), s});
    }
  }

  // Tells whether the combined run left picture packets on disk. It picks both whether the texts
  // need a run of their own and how the pictures are read below.
  bool packetsReady = false;
  if (!pictures.empty()) {
    std::vector<std::string> args{"-i", source};
    substage_impl::append(args, extraIn);
    for (const auto& t : texts) substage_impl::append(args, t.args);
    for (const auto& p : pictures) substage_impl::append(args, subs::bitmapOutputs(int(p.stream.index), p.base));
    substage_impl::append(args, extraOut);
    // A failure here is not final and leaves no warning: one bad picture track must not cost the
    // text tracks, so they are tried again without it.
    packetsReady = bool(ff::run(ctx, args));
    if (packetsReady) res.ran = true;
  }
  // A cancelled context also makes the run fail; checking it here keeps the fallback from starting
  // after a cancel.
  if (ctx.done()) return std::unexpected(*ctx.err());
  // This is the only run when there are no pictures, and the second attempt when the combined one
  // failed. With no text outputs it is skipped, so extraOut may go unwritten; res.ran then stays
  // false, which is how the caller can tell.
  if (!packetsReady && !texts.empty()) {
    std::vector<std::string> args{"-i", source};
    substage_impl::append(args, extraIn);
    for (const auto& t : texts) substage_impl::append(args, t.args);
    substage_impl::append(args, extraOut);
    auto r = ff::run(ctx, args);
    if (!r) {
      if (ctx.done()) return std::unexpected(*ctx.err());
      return std::unexpected(base::Error::wrap("subtitles", r.error()));
    }
    res.ran = true;
  }

  // The copies the run made carry times from the file's start (ffmpeg moves the input's start
  // to 0); read from the file itself they carry the file's own times.
  const double copiedStart = vstart - ff::atof(probe.format.startTime);
  for (auto& p : pictures) {
    auto events = packetsReady
                      ? subs::imagesFrom(ctx, p.base, source, vw, vh, crop, copiedStart, p.stream)
                      : subs::extractImages(ctx, source, vw, vh, crop, vstart, p.stream);
    // Removed before the result is looked at, so a failed decode leaves nothing behind, nor does a
    // combined run that broke off partway.
    substage_impl::removeFile(p.base + ".bin");
    substage_impl::removeFile(p.base + ".crc");
    if (!events) {
      // Cancelling ends the stage, whereas a track that merely fails to decode costs only that
      // track. A pack that cannot be written ends the stage as well.
      if (ctx.done()) return std::unexpected(*ctx.err());
      res.warnings.push_back(fmt::format("subtitles {}: {}", p.stream.index, events.error().message()));
      continue;
    }
    p.target.events = static_cast<int64_t>(events->size());
    if (auto w = writeImagePack(p.target.file, *events); !w) return std::unexpected(w.error());
    res.subs.push_back(p.target);
  }
  for (auto& t : texts) {
    auto text = base::readFile(t.target.file);
    if (!text) continue;
    std::string shifted = t.target.kind == "vtt" ? subs::shiftVTT(*text, t.shift) : subs::shiftASS(*text, t.shift);
    // The shifted text replaces ffmpeg's output under the same name, so the path already stored in
    // the target stays valid.
    if (auto w = base::writeFileAtomic(t.target.file, shifted, 0666); !w) return std::unexpected(w.error());
    res.subs.push_back(t.target);
  }
  return res;
}

base::Result<SubResult> runSubtitles(const base::Context& ctx, const std::string& source, const ff::Probe& probe,
                                     const Analysis* analysis, const std::string& dir, const SubChoice& choice,
                                     const std::vector<std::string>& extraIn,
                                     const std::vector<std::string>& extraOut) {
  // Without an analysis there is no crop and the lead is 0, so text times get no shift.
  std::optional<subs::Crop> crop;
  double lead = 0;
  if (analysis) {
    if (analysis->crop) {
      const Rect& r = *analysis->crop;
      crop = subs::Crop{int(r.W), int(r.H), int(r.X), int(r.Y)};
    }
    lead = analysis->videoLead;
  }
  return subtitlesWith(ctx, source, probe, crop, lead, dir, choice, extraIn, extraOut);
}

// The position i in the list names the outputs and is stored as the stream number, so two files
// with the same name in different folders do not overwrite each other.
ExternalResult externalSubtitles(const base::Context& ctx, const std::vector<Sidecar>& files, int videoWidth,
                                 int videoHeight, const std::string& dir) {
  namespace fs = std::filesystem;
  ExternalResult res;
  for (size_t i = 0; i < files.size(); ++i) {
    const Sidecar& sc = files[i];
    const std::string name = fs::path(sc.path).filename().string();
    const bool srtName = base::equalFold(fs::path(sc.path).extension().string(), ".srt");
    std::optional<ff::Stream> stream;
    if (auto probed = ff::probeFile(ctx, sc.path)) {
      // Only the first subtitle stream counts; a file that probes well but holds none is treated
      // like one that could not be probed.
      for (const ff::Stream& s : probed->probe.streams) {
        if (s.codecType == "subtitle") {
          stream = s;
          break;
        }
      }
    }
    // An .srt name, in any letter case, is enough to go on when probing finds no subtitles: the
    // made-up stream takes the text branch, where ffmpeg is told the format outright.
    if (!stream && srtName) {
      stream = ff::Stream{};
      stream->codecType = "subtitle";
      stream->codecName = "subrip";
    }
    if (!stream) {
      res.warnings.push_back(fmt::format("external subtitles {} unreadable", name));
      continue;
    }
    SubTarget t;
    t.stream = static_cast<int64_t>(i);
    t.lang = sc.lang;
    t.title = name;
    t.forced = sc.forced;
    t.sdh = sc.sdh;
    t.codec = stream->codecName;
    const std::string vtt = (fs::path(dir) / fmt::format("external_{}.vtt", i)).string();
    const SubFamily f = subFamily(t.codec);
    // Must come before the family test, since "webvtt" also belongs to the text family. The file
    // is copied without ffmpeg, so its cues and styling stay as they were.
    if (t.codec == "webvtt") {
      auto text = base::readFile(sc.path);
      if (!text) {
        res.warnings.push_back(fmt::format("external subtitles {}: {}", name, text.error().message()));
        continue;
      }
      std::string_view body = *text;
      // Drops a UTF-8 byte order mark. The view points into text, which has to outlive the write.
      if (body.starts_with("\xEF\xBB\xBF")) body.remove_prefix(3);
      if (auto w = base::writeFileAtomic(vtt, body, 0666); !w) {
        res.warnings.push_back(fmt::format("external subtitles {}: {}", name, w.error().message()));
        continue;
      }
      t.kind = "vtt";
      t.file = vtt;
      res.subs.push_back(t);
    } else if (f == SubFamily::Text || f == SubFamily::ASS) {
      std::vector<std::string> args;
      // The character set and the forced format are input options, so ffmpeg needs them ahead of
      // the "-i" they apply to. An empty charset leaves the choice to ffmpeg.
      if (auto cs = subs::charset(sc.path, sc.lang); !cs.empty()) args.insert(args.end(), {"-sub_charenc", cs});
      if (srtName && t.codec == "subrip") args.insert(args.end(), {"-f", "srt"});
      args.insert(args.end(), {"-i", sc.path, "-map", "0:0", "-c:s", "webvtt", "-f", "webvtt", vtt});
      const std::string ass = (fs::path(dir) / fmt::format("external_{}.ass", i)).string();
      if (f == SubFamily::ASS) args.insert(args.end(), {"-map", "0:0", "-c:s", "copy", "-f", "ass", ass});
      if (auto r = ff::run(ctx, args); !r) {
        res.warnings.push_back(fmt::format("external subtitles {}: {}", name, r.error().message()));
        continue;
      }
      std::error_code ec;
      // A run that ended well is not taken as proof of output: each file is listed only if it
      // exists.
      if (fs::exists(vtt, ec)) {
        SubTarget v = t;
        v.kind = "vtt";
        v.file = vtt;
        res.subs.push_back(v);
      }
      if (f == SubFamily::ASS && fs::exists(ass, ec)) {
        SubTarget a = t;
        a.kind = "ass";
        a.file = ass;
        res.subs.push_back(a);
      }
    } else if (f == SubFamily::Picture) {
      // There is no analysis for a file beside the source, so pictures are read with no crop and a
      // start of 0, against the frame size the caller gives.
      auto events = subs::extractImages(ctx, sc.path, videoWidth, videoHeight, std::nullopt, 0, *stream);
      if (!events) {
        res.warnings.push_back(events.error().message());
        continue;
      }
      t.kind = "img";
      t.file = (fs::path(dir) / fmt::format("external_{}.pack", i)).string();
      t.events = static_cast<int64_t>(events->size());
      if (auto w = writeImagePack(t.file, *events); !w) {
        res.warnings.push_back(w.error().message());
        continue;
      }
      res.subs.push_back(t);
    } else {
      // Reached when probing found a subtitle stream whose codec belongs to no family.
      res.warnings.push_back(fmt::format("external subtitles {}: unsupported format {}", name, t.codec));
    }
  }
  return res;
}

}  // namespace brindel::norm
