/*
 * Plans the audio files made from a source and writes them with one ffmpeg command. planAudio
 * pairs each audio stream with the rungs it can feed; runAudio measures the loudness of the
 * streams that have a two-channel output, and audioArgs turns targets and measurements into a
 * filter graph and its outputs. Measurements are keyed by the stream's index in the probe, not by
 * the audio track number, and a silent stream keeps an entry without a value.
 */
#include "norm/audio.h"

#include <algorithm>
#include <cmath>
#include <filesystem>

#include <fmt/format.h>

#include "base/jsonfields.h"
#include "ff/tools.h"
#include "lang/lang.h"

namespace brindel::norm {

namespace {
// Used for writing alone; from_json below names the same members again, so a new field has to be
// added in both places.
constexpr base::Fields kAudioTarget{
    base::field("track", &AudioTarget::track),
    base::field("stream", &AudioTarget::stream),
    base::field("lang", &AudioTarget::lang),
    base::field("title", &AudioTarget::title),
    base::field("rung", &AudioTarget::rung),
    base::field("night", &AudioTarget::night),
    base::field("default", &AudioTarget::isDefault),
    base::field("file", &AudioTarget::file)};
}  // namespace

void to_json(base::Json& j, const AudioTarget& t) { kAudioTarget.write(j, t); }

void from_json(const base::Json& j, AudioTarget& t) {
  if (!j.is_object()) throw std::invalid_argument("audio target: not an object");
  base::readMember(j, "track", t.track);
  base::readMember(j, "stream", t.stream);
  base::readMember(j, "lang", t.lang);
  base::readMember(j, "title", t.title);
  // The rung is an object with its own conversion. When the member is absent, t keeps the rung it
  // had.
  if (const base::Json* r = base::findMember(j, "rung")) t.rung = r->get<AudioRung>();
  base::readMember(j, "night", t.night);
  base::readMember(j, "default", t.isDefault);
  base::readMember(j, "file", t.file);
}

// The names are ffmpeg's layout names, which audioArgs puts into aformat, so a rung has to carry
// 2, 6 or 8 channels to get one.
std::string channelLayout(int64_t channels) {
  switch (channels) {
    case 2: return "stereo";
    case 6: return "5.1";
    case 8: return "7.1";
    default: return "";
  }
}

std::vector<AudioTarget> planAudio(const AudioInput& in) {
  std::vector<AudioTarget> out;
  int64_t track = 0;
  for (const ff::Stream& s : in.probe.streams) {
    if (s.codecType != "audio") continue;
    for (const AudioRung& r : in.audioRungs) {
      // A rung never adds channels, except that mono counts as stereo: 1 channel can feed a
      // 2-channel rung if minSource allows it, while 6 channels feed rungs of 2 and 6 but not of
      // 8.
      if (s.channels < r.minSource || std::max<int64_t>(s.channels, 2) < r.channels) continue;
      AudioTarget t;
      t.track = track;
      t.stream = s.index;
      t.lang = lang::normalize(s.lang(), s.title());
      t.title = s.title();
      t.isDefault = s.isDefault();
      t.rung = r;
      std::string name;
      // A light rung is stereo whatever its channel count says. Its own file suffix keeps it apart
      // from a plain stereo rung of the same codec, as in audio_0_aac_light.mp4 and
      // audio_0_aac_2ch.mp4.
      if (r.light) {
        t.rung.channels = 2;
        name = fmt::format("audio_{}_{}_light.mp4", track, r.codec);
      } else {
        name = fmt::format("audio_{}_{}_{}ch.mp4", track, r.codec, r.channels);
      }
      t.file = (std::filesystem::path(in.dir) / name).string();
      out.push_back(std::move(t));
    }
    // Counts audio streams that no rung accepted as well, so the number remains the stream's
    // position among the audio streams.
    ++track;
  }
  return out;
}

// Three outcomes: an error when no readable object is found, an empty optional for a silent track,
// else the measurement.
base::Result<std::optional<LoudMeasure>> parseLoudness(std::string_view log) {
  // The object loudnorm prints, from its "{" to the nearest "}", whose first member is input_i.
  size_t at = 0;
  while ((at = log.find('{', at)) != std::string_view::npos) {
    size_t k = at + 1;
    while (k < log.size() && std::isspace(static_cast<unsigned char>(log[k]))) ++k;
    // k may have reached the end of the log; substr then gives an empty view and the search goes
    // on to its end.
    if (log.substr(k).starts_with("\"input_i\"")) break;
    ++at;
  }
  // The nearest brace is enough because the object holds no nested ones.
  size_t end = at == std::string_view::npos ? at : log.find('}', at);
  if (end == std::string_view::npos) return base::fail("loudness measurement: unreadable output");
  auto j = base::parseJSON(log.substr(at, end - at + 1));
  if (!j) return std::unexpected(j.error());
  LoudMeasure m;
  const std::pair<const char*, std::string*> members[] = {{"input_i", &m.I},
                                                          {"input_tp", &m.tp},
                                                          {"input_lra", &m.lra},
                                                          {"input_thresh", &m.thresh},
                                                          {"target_offset", &m.offset}};
  for (auto [key, field] : members) {
    const base::Json* v = base::findMember(*j, key);
    // loudnorm prints its numbers as strings. They stay text, so audioArgs hands back the very
    // digits that were measured.
    if (v && !v->is_string()) return base::failf("loudness measurement: {} is not a string", key);
    if (v) *field = v->get<std::string>();
  }
  // A silent track measures "-inf": it has nothing to bring to the target.
  std::string low = m.I;
  std::transform(low.begin(), low.end(), low.begin(), [](unsigned char c) { return std::tolower(c); });
  if (low.find("inf") != std::string::npos) return std::optional<LoudMeasure>{};
  return std::optional<LoudMeasure>{std::move(m)};
}

base::Result<std::optional<LoudMeasure>> measureLoudness(const base::Context& ctx, const std::string& source,
                                                         int64_t stream, int64_t target) {
  // First of loudnorm's two passes. The downmix to stereo comes before the filter because
  // two-channel outputs are normalised after the same downmix, and I, TP and LRA have to match
  // those in audioArgs.
  auto a = ff::output(ctx, {"-i", source, "-map", fmt::format("0:{}", stream), "-vn", "-sn", "-af",
                            fmt::format("aformat=channel_layouts=stereo,loudnorm=I={}:TP=-1:LRA=11:print_format=json",
                                        target),
                            "-f", "null", "-"});
  if (!a.status) {
    // A cancelled context also makes the run fail, so its error is given first instead of a
    // measurement failure.
    if (ctx.done()) return std::unexpected(*ctx.err());
    return std::unexpected(base::Error::wrap("loudness measurement", a.status.error()));
  }
  return parseLoudness(a.text);
}

namespace audio_impl {

// The start of the video the audio is aligned to: its first real video stream's start, 0
// without one.
double videoStart(const ff::Probe& p) {
  const ff::Stream* v = p.mainVideo();
  return v ? ff::atof(v->startTime) : 0;
}

std::vector<std::string> encoderArgs(const AudioRung& r, const std::optional<Capabilities>& caps) {
  std::string rate = fmt::format("{}k", r.kbps);
  if (r.codec == "aac") {
    bool at = false;
    if (caps) {
      auto it = caps->audio.find("aac_at");
      // Without known capabilities, or without aac_at (Apple's AudioToolbox encoder) among them,
      // ffmpeg's own aac encoder is used.
      at = it != caps->audio.end() && it->second;
    }
    if (at) return {"-c:a", "aac_at", "-b:a", rate, "-aac_at_mode", "cvbr"};
    return {"-c:a", "aac", "-b:a", rate};
  }
  if (r.codec == "eac3") return {"-c:a", "eac3", "-b:a", rate};
  if (r.codec == "opus") {
    std::vector<std::string> a{"-c:a", "libopus", "-b:a", rate, "-vbr", "on"};
    // libopus needs mapping family 1 for the surround layouts.
    if (r.channels > 2) a.insert(a.end(), {"-mapping_family", "1"});
    return a;
  }
  return {};
}

}  // namespace audio_impl

std::vector<std::string> audioArgs(const std::vector<AudioTarget>& outs, const AudioInput& in,
                                   const std::map<int64_t, std::optional<LoudMeasure>>& measured) {
  const double vstart = audio_impl::videoStart(in.probe);
  // A filter label can be consumed once, so the number of outputs per stream decides whether its
  // chain has to be split.
  std::map<int64_t, int> readers;
  for (const AudioTarget& t : outs) ++readers[t.stream];

  std::vector<std::string> graph;
  std::map<int64_t, std::vector<std::string>> labels;  // per stream, the labels its outputs take in turn
  int64_t track = 0;
  for (const ff::Stream& s : in.probe.streams) {
    if (s.codecType != "audio") continue;
    // Advanced before unread streams are skipped, so labels are numbered as planAudio numbers
    // tracks.
    const int64_t l = track++;
    auto k = readers.find(s.index);
    if (k == readers.end()) continue;
    std::vector<std::string> chain{"aresample=48000:async=1:first_pts=0", "asetpts=PTS-STARTPTS"};
    // Positive when the audio starts after the video: 0.25 s becomes adelay=250, with all=1 so
    // that every channel is delayed. Negative when it starts before: -0.5 s becomes
    // atrim=start=0.500000 and the timestamps restart at zero. Differences up to a millisecond are
    // left alone.
    const double d = ff::atof(s.startTime) - vstart;
    if (d > 0.001) {
      chain.push_back(fmt::format("adelay={}:all=1", static_cast<int64_t>(std::llround(d * 1000))));
    } else if (d < -0.001) {
      chain.push_back(fmt::format("atrim=start={:.6f}", -d));
      chain.push_back("asetpts=PTS-STARTPTS");
    }
    const std::string label = fmt::format("a{}", l);
    graph.push_back(fmt::format("[0:{}]{}[{}]", s.index, fmt::join(chain, ","), label));
    auto& mine = labels[s.index];
    if (k->second > 1) {
      // Three outputs of the first track give [a0]asplit=3[a0_0][a0_1][a0_2].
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
    auto& mine = labels[t.stream];
    // Outputs take their stream's labels in the order of outs, the same list the readers were
    // counted from, so no label is left over or taken twice.
    size_t& n = used[t.stream];
    // An output whose stream is not an audio stream of the probe reads it directly.
    std::string input = n < mine.size() ? mine[n] : fmt::format("0:{}", t.stream);
    ++n;
    std::vector<std::string> chain{"aformat=channel_layouts=" + channelLayout(t.rung.channels)};
    if (t.rung.channels == 2) {
      auto it = measured.find(t.stream);
      // Silent streams have an empty measurement and skip normalisation.
      if (it != measured.end() && it->second) {
        const LoudMeasure& lm = *it->second;
        chain.push_back(fmt::format(
            "loudnorm=I={}:TP=-1:LRA=11:measured_I={}:measured_TP={}:measured_LRA={}:measured_thresh={}:offset={}"
            ":linear=true",
            in.loudness, lm.I, lm.tp, lm.lra, lm.thresh, lm.offset));
        // loudnorm may deliver 192 kHz when it falls back to its dynamic mode, so the rate is
        // brought back.
        chain.push_back("aresample=48000");
      }
    }
    const std::string label = fmt::format("o{}", m);
    graph.push_back(fmt::format("[{}]{}[{}]", input, fmt::join(chain, ","), label));

    outArgs.insert(outArgs.end(), {"-map", "[" + label + "]"});
    auto enc = audio_impl::encoderArgs(t.rung, in.caps);
    outArgs.insert(outArgs.end(), enc.begin(), enc.end());
    // These options apply to the one file named at their end. The mp4 muxer cannot write the
    // header of an E-AC-3 track before it has seen packets, hence delay_moov there and empty_moov
    // elsewhere. The fragment duration is in microseconds, so 3 s.
    outArgs.insert(outArgs.end(), {"-ar", "48000", "-vn", "-sn", "-dn", "-map_metadata", "-1", "-map_chapters", "-1",
                                   "-f", "mp4", "-movflags",
                                   std::string("+frag_keyframe") +
                                       (t.rung.codec == "eac3" ? "+delay_moov" : "+empty_moov") +
                                       "+default_base_moof+cmaf",
                                   "-frag_duration", "3000000", t.file});
  }

  // One input and one graph serve all the outputs.
  std::vector<std::string> args{"-i", in.source, "-filter_complex", fmt::format("{}", fmt::join(graph, ";"))};
  args.insert(args.end(), outArgs.begin(), outArgs.end());
  return args;
}

base::Result<void> runAudio(const base::Context& ctx, const std::vector<AudioTarget>& outs, const FractionFn& progress,
                            const AudioInput& in) {
  if (outs.empty()) return {};
  std::map<int64_t, std::optional<LoudMeasure>> measured;
  for (const AudioTarget& t : outs) {
    // One measurement per stream is enough, even for several stereo rungs; contains is also true
    // for a silent stream, which is therefore not measured again.
    if (t.rung.channels != 2 || measured.contains(t.stream)) continue;
    auto m = measureLoudness(ctx, in.source, t.stream, in.loudness);
    if (!m) return std::unexpected(m.error());
    measured[t.stream] = std::move(*m);
  }
  ff::ProgressFn fn;
  const double total = in.probe.duration();
  // Without a known duration there is no fraction to report, and fn stays empty.
  if (progress && total > 0) {
    // progress is held by reference, so fn must not be called after this function returns. The cap
    // covers positions past the probed duration.
    fn = [&progress, total](double seconds, double speed) { progress(std::min(seconds / total, 1.0), speed); };
  }
  return ff::run(ctx, audioArgs(outs, in, measured), fn);
}

}  // namespace brindel::norm
