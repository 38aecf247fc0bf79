#include "norm/substage.h"

#include <algorithm>
#include <filesystem>
#include <set>

#include <fmt/format.h>

#include "base/atomicfile.h"
#include "base/jsonvalue.h"
#include "base/text.h"
#include "ff/tools.h"
#include "lang/lang.h"
#include "norm/analysis.h"
#include "pack/pack.h"
#include "subs/text.h"
#include "subs/vtt.h"

namespace brindel::norm {

void to_json(base::Json& j, const SubTarget& t) {
  j = base::Json::object();
  j["stream"] = t.Stream;
  j["lang"] = t.Lang;
  j["title"] = t.Title;
  j["forced"] = t.Forced;
  j["sdh"] = t.SDH;
  j["default"] = t.Default;
  j["kind"] = t.Kind;
  j["codec"] = t.Codec;
  j["file"] = t.File;
  if (t.Events != 0) j["events"] = t.Events;
}

void from_json(const base::Json& j, SubTarget& t) {
  if (!j.is_object()) throw std::invalid_argument("subtitle target: not an object");
  base::readMember(j, "stream", t.Stream);
  base::readMember(j, "lang", t.Lang);
  base::readMember(j, "title", t.Title);
  base::readMember(j, "forced", t.Forced);
  base::readMember(j, "sdh", t.SDH);
  base::readMember(j, "default", t.Default);
  base::readMember(j, "kind", t.Kind);
  base::readMember(j, "codec", t.Codec);
  base::readMember(j, "file", t.File);
  base::readMember(j, "events", t.Events);
}

base::Result<void> writeImagePack(const std::string& path, const std::vector<subs::ImageEvent>& events) {
  std::vector<std::string> parts;
  std::vector<base::Json> extras;
  parts.reserve(events.size());
  extras.reserve(events.size());
  for (const auto& e : events) {
    parts.push_back(e.PNG);
    extras.push_back(e);
  }
  base::Json meta = base::Json::object();
  meta["kind"] = "subimg";
  meta["count"] = static_cast<int64_t>(events.size());
  return pack::Write(path, meta, parts, extras);
}

namespace substage_impl {

// A text or ASS output of the run and the shift its times get afterwards.
struct textOut {
  SubTarget target;
  std::vector<std::string> args;
  double shift = 0;
};

struct pictureOut {
  SubTarget target;
  std::string base;  // the file path without ".pack"
  ff::Stream stream;
};

void removeFile(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove(path, ec);
}

void append(std::vector<std::string>& to, const std::vector<std::string>& more) {
  to.insert(to.end(), more.begin(), more.end());
}

}  // namespace substage_impl

base::Result<SubResult> subtitlesWith(const base::Context& ctx, const std::string& source, const ff::Probe& probe,
                                      const std::optional<subs::Crop>& crop, double videoLead,
                                      const std::string& dir, const SubChoice& choice,
                                      const std::vector<std::string>& extraIn,
                                      const std::vector<std::string>& extraOut) {
  using namespace std::string_literals;
  namespace fs = std::filesystem;
  SubResult res;
  const ff::Stream* video = probe.MainVideo();
  const int vw = video ? int(video->Width) : 0, vh = video ? int(video->Height) : 0;
  const double vstart = video ? ff::atof(video->StartTime) : 0;

  std::vector<ff::Stream> all;
  for (const ff::Stream& s : probe.Streams) {
    if (s.CodecType != "subtitle") continue;
    if (subFamily(s.CodecName) == SubFamily::None)
      res.Warnings.push_back(fmt::format("subtitles {}: unsupported codec {}", s.Index, s.CodecName));
    all.push_back(s);
  }
  const std::set<int64_t> dropped(choice.Dropped.begin(), choice.Dropped.end());
  const std::vector<ff::Stream> chosen = ChooseSubs(all, dropped, choice.Taken);

  std::vector<substage_impl::textOut> texts;
  std::vector<substage_impl::pictureOut> pictures;
  for (size_t k = 0; k < chosen.size(); ++k) {
    const ff::Stream& s = chosen[k];
    SubTarget t;
    t.Stream = s.Index;
    t.Lang = lang::Normalize(s.Lang(), s.Title());
    t.Title = s.Title();
    t.Forced = isForced(s);
    t.SDH = isSDH(s);
    t.Default = s.IsDefault();
    t.Codec = s.CodecName;
    const std::string map = fmt::format("0:{}", s.Index);
    const SubFamily f = subFamily(s.CodecName);
    if (f == SubFamily::Text || f == SubFamily::ASS) {
      SubTarget v = t;
      v.Kind = "vtt";
      v.File = (fs::path(dir) / fmt::format("sub_{}.vtt", k)).string();
      texts.push_back({v, {"-map", map, "-c:s", "webvtt", "-f", "webvtt", v.File}, -videoLead});
      if (f == SubFamily::ASS) {
        SubTarget a = t;
        a.Kind = "ass";
        a.File = (fs::path(dir) / fmt::format("sub_{}.ass", k)).string();
        texts.push_back({a, {"-map", map, "-c:s", "copy", "-f", "ass", a.File}, -videoLead});
      }
    } else if (f == SubFamily::Picture) {
      if (!video) {
        // Pictures are placed on the video's frame and time line: without a video there is
        // nothing to place them on.
        res.Warnings.push_back(fmt::format("subtitles {}: no video track to place pictures on", s.Index));
        continue;
      }
      SubTarget p = t;
      p.Kind = "img";
      p.File = (fs::path(dir) / fmt::format("sub_{}.pack", k)).string();
      pictures.push_back({p, p.File.substr(0, p.File.size() - 5), s});
    }
  }

  bool packetsReady = false;
  if (!pictures.empty()) {
    std::vector<std::string> args{"-i", source};
    substage_impl::append(args, extraIn);
    for (const auto& t : texts) substage_impl::append(args, t.args);
    for (const auto& p : pictures) substage_impl::append(args, subs::BitmapOutputs(int(p.stream.Index), p.base));
    substage_impl::append(args, extraOut);
    packetsReady = bool(ff::Run(ctx, args));
    if (packetsReady) res.ran = true;
  }
  if (ctx.done()) return std::unexpected(*ctx.err());
  if (!packetsReady && !texts.empty()) {
    std::vector<std::string> args{"-i", source};
    substage_impl::append(args, extraIn);
    for (const auto& t : texts) substage_impl::append(args, t.args);
    substage_impl::append(args, extraOut);
    auto r = ff::Run(ctx, args);
    if (!r) {
      if (ctx.done()) return std::unexpected(*ctx.err());
      return std::unexpected(base::Error::wrap("subtitles", r.error()));
    }
    res.ran = true;
  }

  // The copies the run made carry times from the file's start (ffmpeg moves the input's start
  // to 0); read from the file itself they carry the file's own times.
  const double copiedStart = vstart - ff::atof(probe.Format.StartTime);
  for (auto& p : pictures) {
    auto events = packetsReady
                      ? subs::ImagesFrom(ctx, p.base, source, vw, vh, crop, copiedStart, p.stream)
                      : subs::ExtractImages(ctx, source, vw, vh, crop, vstart, p.stream);
    substage_impl::removeFile(p.base + ".bin");
    substage_impl::removeFile(p.base + ".crc");
    if (!events) {
      if (ctx.done()) return std::unexpected(*ctx.err());
      res.Warnings.push_back(fmt::format("subtitles {}: {}", p.stream.Index, events.error().message()));
      continue;
    }
    p.target.Events = static_cast<int64_t>(events->size());
    if (auto w = writeImagePack(p.target.File, *events); !w) return std::unexpected(w.error());
    res.Subs.push_back(p.target);
  }
  for (auto& t : texts) {
    auto text = base::readFile(t.target.File);
    if (!text) continue;
    std::string shifted = t.target.Kind == "vtt" ? subs::ShiftVTT(*text, t.shift) : subs::ShiftASS(*text, t.shift);
    if (auto w = base::writeFileAtomic(t.target.File, shifted, 0666); !w) return std::unexpected(w.error());
    res.Subs.push_back(t.target);
  }
  return res;
}

base::Result<SubResult> RunSubtitles(const base::Context& ctx, const std::string& source, const ff::Probe& probe,
                                     const Analysis* analysis, const std::string& dir, const SubChoice& choice,
                                     const std::vector<std::string>& extraIn,
                                     const std::vector<std::string>& extraOut) {
  std::optional<subs::Crop> crop;
  double lead = 0;
  if (analysis) {
    if (analysis->Crop) {
      const Rect& r = *analysis->Crop;
      crop = subs::Crop{int(r.W), int(r.H), int(r.X), int(r.Y)};
    }
    lead = analysis->VideoLead;
  }
  return subtitlesWith(ctx, source, probe, crop, lead, dir, choice, extraIn, extraOut);
}

ExternalResult ExternalSubtitles(const base::Context& ctx, const std::vector<Sidecar>& files, int videoWidth,
                                 int videoHeight, const std::string& dir) {
  namespace fs = std::filesystem;
  ExternalResult res;
  for (size_t i = 0; i < files.size(); ++i) {
    const Sidecar& sc = files[i];
    const std::string name = fs::path(sc.Path).filename().string();
    const bool srtName = base::equalFold(fs::path(sc.Path).extension().string(), ".srt");
    std::optional<ff::Stream> stream;
    if (auto probed = ff::ProbeFile(ctx, sc.Path)) {
      for (const ff::Stream& s : probed->probe.Streams) {
        if (s.CodecType == "subtitle") {
          stream = s;
          break;
        }
      }
    }
    if (!stream && srtName) {
      stream = ff::Stream{};
      stream->CodecType = "subtitle";
      stream->CodecName = "subrip";
    }
    if (!stream) {
      res.Warnings.push_back(fmt::format("external subtitles {} unreadable", name));
      continue;
    }
    SubTarget t;
    t.Stream = static_cast<int64_t>(i);
    t.Lang = sc.Lang;
    t.Title = name;
    t.Forced = sc.Forced;
    t.SDH = sc.SDH;
    t.Codec = stream->CodecName;
    const std::string vtt = (fs::path(dir) / fmt::format("external_{}.vtt", i)).string();
    const SubFamily f = subFamily(t.Codec);
    if (t.Codec == "webvtt") {
      auto text = base::readFile(sc.Path);
      if (!text) {
        res.Warnings.push_back(fmt::format("external subtitles {}: {}", name, text.error().message()));
        continue;
      }
      std::string_view body = *text;
      if (body.starts_with("\xEF\xBB\xBF")) body.remove_prefix(3);
      if (auto w = base::writeFileAtomic(vtt, body, 0666); !w) {
        res.Warnings.push_back(fmt::format("external subtitles {}: {}", name, w.error().message()));
        continue;
      }
      t.Kind = "vtt";
      t.File = vtt;
      res.Subs.push_back(t);
    } else if (f == SubFamily::Text || f == SubFamily::ASS) {
      std::vector<std::string> args;
      if (auto cs = subs::Charset(sc.Path, sc.Lang); !cs.empty()) args.insert(args.end(), {"-sub_charenc", cs});
      if (srtName && t.Codec == "subrip") args.insert(args.end(), {"-f", "srt"});
      args.insert(args.end(), {"-i", sc.Path, "-map", "0:0", "-c:s", "webvtt", "-f", "webvtt", vtt});
      const std::string ass = (fs::path(dir) / fmt::format("external_{}.ass", i)).string();
      if (f == SubFamily::ASS) args.insert(args.end(), {"-map", "0:0", "-c:s", "copy", "-f", "ass", ass});
      if (auto r = ff::Run(ctx, args); !r) {
        res.Warnings.push_back(fmt::format("external subtitles {}: {}", name, r.error().message()));
        continue;
      }
      std::error_code ec;
      if (fs::exists(vtt, ec)) {
        SubTarget v = t;
        v.Kind = "vtt";
        v.File = vtt;
        res.Subs.push_back(v);
      }
      if (f == SubFamily::ASS && fs::exists(ass, ec)) {
        SubTarget a = t;
        a.Kind = "ass";
        a.File = ass;
        res.Subs.push_back(a);
      }
    } else if (f == SubFamily::Picture) {
      auto events = subs::ExtractImages(ctx, sc.Path, videoWidth, videoHeight, std::nullopt, 0, *stream);
      if (!events) {
        res.Warnings.push_back(events.error().message());
        continue;
      }
      t.Kind = "img";
      t.File = (fs::path(dir) / fmt::format("external_{}.pack", i)).string();
      t.Events = static_cast<int64_t>(events->size());
      if (auto w = writeImagePack(t.File, *events); !w) {
        res.Warnings.push_back(w.error().message());
        continue;
      }
      res.Subs.push_back(t);
    } else {
      res.Warnings.push_back(fmt::format("external subtitles {}: unsupported format {}", name, t.Codec));
    }
  }
  return res;
}

}  // namespace brindel::norm
