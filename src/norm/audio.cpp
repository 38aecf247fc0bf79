#include "norm/audio.h"

#include <algorithm>
#include <cmath>
#include <filesystem>

#include <fmt/format.h>

#include "base/jsonvalue.h"
#include "ff/tools.h"
#include "lang/lang.h"

namespace brindel::norm {

void to_json(base::Json& j, const AudioTarget& t) {
  j = base::Json::object();
  j["track"] = t.Track;
  j["stream"] = t.Stream;
  j["lang"] = t.Lang;
  j["title"] = t.Title;
  j["rung"] = t.Rung;
  j["night"] = t.Night;
  j["default"] = t.Default;
  j["file"] = t.File;
}

void from_json(const base::Json& j, AudioTarget& t) {
  if (!j.is_object()) throw std::invalid_argument("audio target: not an object");
  base::readMember(j, "track", t.Track);
  base::readMember(j, "stream", t.Stream);
  base::readMember(j, "lang", t.Lang);
  base::readMember(j, "title", t.Title);
  if (const base::Json* r = base::findMember(j, "rung")) t.Rung = r->get<AudioRung>();
  base::readMember(j, "night", t.Night);
  base::readMember(j, "default", t.Default);
  base::readMember(j, "file", t.File);
}

std::string channelLayout(int64_t channels) {
  switch (channels) {
    case 2: return "stereo";
    case 6: return "5.1";
    case 8: return "7.1";
    default: return "";
  }
}

std::vector<AudioTarget> PlanAudio(const AudioInput& in) {
  std::vector<AudioTarget> out;
  int64_t track = 0;
  for (const ff::Stream& s : in.Probe.Streams) {
    if (s.CodecType != "audio") continue;
    for (const AudioRung& r : in.AudioRungs) {
      if (s.Channels < r.MinSource || std::max<int64_t>(s.Channels, 2) < r.Channels) continue;
      AudioTarget t;
      t.Track = track;
      t.Stream = s.Index;
      t.Lang = lang::Normalize(s.Lang(), s.Title());
      t.Title = s.Title();
      t.Default = s.IsDefault();
      t.Rung = r;
      std::string name;
      if (r.Light) {
        t.Rung.Channels = 2;
        name = fmt::format("audio_{}_{}_light.mp4", track, r.Codec);
      } else {
        name = fmt::format("audio_{}_{}_{}ch.mp4", track, r.Codec, r.Channels);
      }
      t.File = (std::filesystem::path(in.Dir) / name).string();
      out.push_back(std::move(t));
    }
    ++track;
  }
  return out;
}

base::Result<std::optional<loudMeasure>> parseLoudness(std::string_view log) {
  // The object loudnorm prints, from its "{" to the nearest "}", whose first member is input_i.
  size_t at = 0;
  while ((at = log.find('{', at)) != std::string_view::npos) {
    size_t k = at + 1;
    while (k < log.size() && std::isspace(static_cast<unsigned char>(log[k]))) ++k;
    if (log.substr(k).starts_with("\"input_i\"")) break;
    ++at;
  }
  size_t end = at == std::string_view::npos ? at : log.find('}', at);
  if (end == std::string_view::npos) return base::fail("loudness measurement: unreadable output");
  auto j = base::parseJSON(log.substr(at, end - at + 1));
  if (!j) return std::unexpected(j.error());
  loudMeasure m;
  const std::pair<const char*, std::string*> members[] = {{"input_i", &m.I},
                                                          {"input_tp", &m.TP},
                                                          {"input_lra", &m.LRA},
                                                          {"input_thresh", &m.Thresh},
                                                          {"target_offset", &m.Offset}};
  for (auto [key, field] : members) {
    const base::Json* v = base::findMember(*j, key);
    if (v && !v->is_string()) return base::failf("loudness measurement: {} is not a string", key);
    if (v) *field = v->get<std::string>();
  }
  // A silent track measures "-inf": it has nothing to bring to the target.
  std::string low = m.I;
  std::transform(low.begin(), low.end(), low.begin(), [](unsigned char c) { return std::tolower(c); });
  if (low.find("inf") != std::string::npos) return std::optional<loudMeasure>{};
  return std::optional<loudMeasure>{std::move(m)};
}

base::Result<std::optional<loudMeasure>> measureLoudness(const base::Context& ctx, const std::string& source,
                                                         int64_t stream, int64_t target) {
  auto a = ff::Output(ctx, {"-i", source, "-map", fmt::format("0:{}", stream), "-vn", "-sn", "-af",
                            fmt::format("aformat=channel_layouts=stereo,loudnorm=I={}:TP=-1:LRA=11:print_format=json",
                                        target),
                            "-f", "null", "-"});
  if (!a.status) {
    if (ctx.done()) return std::unexpected(*ctx.err());
    return std::unexpected(base::Error::wrap("loudness measurement", a.status.error()));
  }
  return parseLoudness(a.text);
}

namespace audio_impl {

// The start of the video the audio is aligned to: its first real video stream's start, 0
// without one.
double videoStart(const ff::Probe& p) {
  const ff::Stream* v = p.MainVideo();
  return v ? ff::atof(v->StartTime) : 0;
}

std::vector<std::string> encoderArgs(const AudioRung& r, const std::optional<Capabilities>& caps) {
  std::string rate = fmt::format("{}k", r.Kbps);
  if (r.Codec == "aac") {
    bool at = false;
    if (caps) {
      auto it = caps->Audio.find("aac_at");
      at = it != caps->Audio.end() && it->second;
    }
    if (at) return {"-c:a", "aac_at", "-b:a", rate, "-aac_at_mode", "cvbr"};
    return {"-c:a", "aac", "-b:a", rate};
  }
  if (r.Codec == "eac3") return {"-c:a", "eac3", "-b:a", rate};
  if (r.Codec == "opus") {
    std::vector<std::string> a{"-c:a", "libopus", "-b:a", rate, "-vbr", "on"};
    if (r.Channels > 2) a.insert(a.end(), {"-mapping_family", "1"});
    return a;
  }
  return {};
}

}  // namespace audio_impl

std::vector<std::string> audioArgs(const std::vector<AudioTarget>& outs, const AudioInput& in,
                                   const std::map<int64_t, std::optional<loudMeasure>>& measured) {
  const double vstart = audio_impl::videoStart(in.Probe);
  std::map<int64_t, int> readers;
  for (const AudioTarget& t : outs) ++readers[t.Stream];

  std::vector<std::string> graph;
  std::map<int64_t, std::vector<std::string>> labels;  // per stream, the labels its outputs take in turn
  int64_t track = 0;
  for (const ff::Stream& s : in.Probe.Streams) {
    if (s.CodecType != "audio") continue;
    const int64_t l = track++;
    auto k = readers.find(s.Index);
    if (k == readers.end()) continue;
    std::vector<std::string> chain{"aresample=48000:async=1:first_pts=0", "asetpts=PTS-STARTPTS"};
    const double d = ff::atof(s.StartTime) - vstart;
    if (d > 0.001) {
      chain.push_back(fmt::format("adelay={}:all=1", static_cast<int64_t>(std::llround(d * 1000))));
    } else if (d < -0.001) {
      chain.push_back(fmt::format("atrim=start={:.6f}", -d));
      chain.push_back("asetpts=PTS-STARTPTS");
    }
    const std::string label = fmt::format("a{}", l);
    graph.push_back(fmt::format("[0:{}]{}[{}]", s.Index, fmt::join(chain, ","), label));
    auto& mine = labels[s.Index];
    if (k->second > 1) {
      std::string split = fmt::format("[{}]asplit={}", label, k->second);
      for (int i = 0; i < k->second; ++i) {
        mine.push_back(fmt::format("{}_{}", label, i));
        split += "[" + mine.back() + "]";
      }
      graph.push_back(std::move(split));
    } else {
      mine.push_back(label);
    }
  }

  std::vector<std::string> outArgs;
  std::map<int64_t, size_t> used;
  for (size_t m = 0; m < outs.size(); ++m) {
    const AudioTarget& t = outs[m];
    auto& mine = labels[t.Stream];
    size_t& n = used[t.Stream];
    // An output whose stream is not an audio stream of the probe reads it directly.
    std::string input = n < mine.size() ? mine[n] : fmt::format("0:{}", t.Stream);
    ++n;
    std::vector<std::string> chain{"aformat=channel_layouts=" + channelLayout(t.Rung.Channels)};
    if (t.Rung.Channels == 2) {
      auto it = measured.find(t.Stream);
      if (it != measured.end() && it->second) {
        const loudMeasure& lm = *it->second;
        chain.push_back(fmt::format(
            "loudnorm=I={}:TP=-1:LRA=11:measured_I={}:measured_TP={}:measured_LRA={}:measured_thresh={}:offset={}"
            ":linear=true",
            in.Loudness, lm.I, lm.TP, lm.LRA, lm.Thresh, lm.Offset));
        chain.push_back("aresample=48000");
      }
    }
    const std::string label = fmt::format("o{}", m);
    graph.push_back(fmt::format("[{}]{}[{}]", input, fmt::join(chain, ","), label));

    outArgs.insert(outArgs.end(), {"-map", "[" + label + "]"});
    auto enc = audio_impl::encoderArgs(t.Rung, in.Caps);
    outArgs.insert(outArgs.end(), enc.begin(), enc.end());
    outArgs.insert(outArgs.end(), {"-ar", "48000", "-vn", "-sn", "-dn", "-map_metadata", "-1", "-map_chapters", "-1",
                                   "-f", "mp4", "-movflags",
                                   std::string("+frag_keyframe") +
                                       (t.Rung.Codec == "eac3" ? "+delay_moov" : "+empty_moov") +
                                       "+default_base_moof+cmaf",
                                   "-frag_duration", "3000000", t.File});
  }

  std::vector<std::string> args{"-i", in.Source, "-filter_complex", fmt::format("{}", fmt::join(graph, ";"))};
  args.insert(args.end(), outArgs.begin(), outArgs.end());
  return args;
}

base::Result<void> RunAudio(const base::Context& ctx, const std::vector<AudioTarget>& outs, const FractionFn& progress,
                            const AudioInput& in) {
  if (outs.empty()) return {};
  std::map<int64_t, std::optional<loudMeasure>> measured;
  for (const AudioTarget& t : outs) {
    if (t.Rung.Channels != 2 || measured.contains(t.Stream)) continue;
    auto m = measureLoudness(ctx, in.Source, t.Stream, in.Loudness);
    if (!m) return std::unexpected(m.error());
    measured[t.Stream] = std::move(*m);
  }
  ff::ProgressFn fn;
  const double total = in.Probe.Duration();
  if (progress && total > 0) {
    fn = [&progress, total](double seconds, double speed) { progress(std::min(seconds / total, 1.0), speed); };
  }
  return ff::Run(ctx, audioArgs(outs, in, measured), fn);
}

}  // namespace brindel::norm
