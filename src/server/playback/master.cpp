/*
 * Writes the HLS master playlist for a play plan and lists the loudness of the plan's sounds.
 * master picks the full or the light audio group, filters the videos by the bitrate cap and turns
 * stems into playlist entries whose addresses carry the play token. sounds walks both audio groups
 * and names them the same way, so its entries can be matched to the playlist's groups.
 */
#include "server/playback/detail/master.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/jsonfields.h"
#include "hls/playlist.h"

namespace brindel::server {

namespace {
// lufs is omitted when empty, so a track without a measurement is listed without a loudness.
constexpr base::Fields kSoundLevel{
    base::field("group", &SoundLevel::group),
    base::field("name", &SoundLevel::name),
    base::field("track", &SoundLevel::track),
    base::omitEmpty("lufs", &SoundLevel::lufs)};
}  // namespace

void to_json(nlohmann::ordered_json& j, const SoundLevel& s) { kSoundLevel.write(j, s); }

namespace master_detail {

std::string videoRange(std::string_view dynamic) {
  if (dynamic.empty() || dynamic == "sdr") return "SDR";
  if (dynamic == "pq") return "PQ";
  if (dynamic == "hlg") return "HLG";
  // An unrecognised range gives an empty string rather than a guess at SDR.
  return "";
}

}  // namespace master_detail

std::string master(const PlayPlan& p, std::string_view token, int capKbps, bool light, double fps) {
  std::string group = p.group;
  const std::vector<StemRow>* audios = &p.audios;
  const std::vector<AudioTrack>* names = &p.audioInfo;
  // A request for light sound falls back to the full group when the plan has no light stems.
  if (light && !p.light.empty()) {
    group += "-light";
    audios = &p.light;
    names = &p.lightInfo;
  }
  // Taken from the full group even when the light one is sent, so the choice of videos does not
  // depend on light.
  int64_t audioPeak = 0;
  for (const StemRow& a : p.audios) audioPeak = std::max(audioPeak, a.peak);

  std::vector<hls::Video> videos;
  for (const StemRow& v : p.videos) {
    // A cap below 1 means no cap. With a cap of 5000 and an audio peak of 640000, a video peaking
    // at 4000000 totals 4640 and stays, while one at 4500000 totals 5140 and goes. The first video
    // is kept whatever it costs, so the playlist is not left without one; since the plan sorts by
    // ascending peak, that is the cheapest.
    if (!(capKbps < 1 || (audioPeak + v.peak) / 1000 <= capKbps || videos.empty())) continue;
    hls::Video e;
    e.uri = fmt::format("/hls/{}/v/{}.m3u8", token, v.id);
    e.codec = v.codec;
    e.W = v.W;
    e.H = v.H;
    e.fps = fps;
    e.peak = v.peak;
    e.avg = v.avg;
    e.range = master_detail::videoRange(v.dynamic);
    e.audio = group;
    videos.push_back(std::move(e));
  }
  std::vector<hls::Audio> sound;
  for (size_t i = 0; i < audios->size(); i++) {
    const StemRow& a = (*audios)[i];
    hls::Audio e;
    e.uri = fmt::format("/hls/{}/v/{}.m3u8", token, a.id);
    e.codec = a.codec;
    e.group = group;
    e.lang = a.lang;
    // The names may be fewer than the stems; an entry beyond them goes out without a name or
    // default mark.
    if (i < names->size()) {
      e.name = (*names)[i].name;
      e.isDefault = (*names)[i].isDefault;
    }
    e.channels = a.channels;
    e.peak = a.peak;
    sound.push_back(std::move(e));
  }
  std::vector<hls::Sub> subs;
  for (const SubTrack& s : p.subInfo) {
    // Subtitles of other kinds get no entry in the playlist.
    if (s.kind != "vtt") continue;
    hls::Sub e;
    e.uri = fmt::format("/hls/{}/t/{}.m3u8", token, s.stemID);
    e.lang = s.lang;
    e.name = s.name;
    e.forced = s.forced;
    e.sdh = s.sdh;
    e.isDefault = s.isDefault;
    subs.push_back(std::move(e));
  }
  return hls::master(std::move(videos), sound, subs);
}

std::vector<SoundLevel> sounds(const PlayPlan& p, const std::map<int, double>& loudness, int target) {
  std::vector<SoundLevel> out;
  auto add = [&](const std::string& group, const std::vector<StemRow>& list, const std::vector<AudioTrack>& names) {
    for (size_t i = 0; i < list.size(); i++) {
      const StemRow& r = list[i];
      SoundLevel s;
      s.group = group;
      if (i < names.size()) s.name = names[i].name;
      s.track = r.info.track;
      // A stored stereo audio stem reports the target, the others the measured value. With a
      // target of -23 and a source at -18, the stored stereo stem says -23 and a 5.1 stem of the
      // same track says -18. Ids of 0 or below, as used for files played as they are, also keep
      // the measurement.
      if (auto m = loudness.find(s.track); m != loudness.end())
        s.lufs = r.id > 0 && r.kind == "audio" && r.channels == 2 ? target : m->second;
      out.push_back(std::move(s));
    }
  };
  add(p.group, p.audios, p.audioInfo);
  // The suffix has to stay the same as the one in master.
  add(p.group + "-light", p.light, p.lightInfo);
  return out;
}

}  // namespace brindel::server
