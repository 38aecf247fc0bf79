#include "server/playback/detail/master.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/jsonvalue.h"
#include "hls/playlist.h"

namespace brindel::server {

void to_json(nlohmann::ordered_json& j, const SoundLevel& s) {
  j = nlohmann::ordered_json{{"group", s.Group}, {"name", s.Name}, {"track", s.Track}};
  if (s.LUFS != 0) j["lufs"] = s.LUFS;
}

namespace master_detail {

std::string videoRange(std::string_view dynamic) {
  if (dynamic.empty() || dynamic == "sdr") return "SDR";
  if (dynamic == "pq") return "PQ";
  if (dynamic == "hlg") return "HLG";
  return "";
}

}  // namespace master_detail

std::string master(const playPlan& p, std::string_view token, int capKbps, bool light, double fps) {
  std::string group = p.group;
  const std::vector<stemRow>* audios = &p.audios;
  const std::vector<AudioTrack>* names = &p.audioInfo;
  if (light && !p.light.empty()) {
    group += "-light";
    audios = &p.light;
    names = &p.lightInfo;
  }
  int64_t audioPeak = 0;
  for (const stemRow& a : p.audios) audioPeak = std::max(audioPeak, a.Peak);

  std::vector<hls::Video> videos;
  for (const stemRow& v : p.videos) {
    if (!(capKbps < 1 || (audioPeak + v.Peak) / 1000 <= capKbps || videos.empty())) continue;
    hls::Video e;
    e.URI = fmt::format("/hls/{}/v/{}.m3u8", token, v.ID);
    e.Codec = v.Codec;
    e.W = v.W;
    e.H = v.H;
    e.FPS = fps;
    e.Peak = v.Peak;
    e.Avg = v.Avg;
    e.Range = master_detail::videoRange(v.Dynamic);
    e.Audio = group;
    videos.push_back(std::move(e));
  }
  std::vector<hls::Audio> sound;
  for (size_t i = 0; i < audios->size(); i++) {
    const stemRow& a = (*audios)[i];
    hls::Audio e;
    e.URI = fmt::format("/hls/{}/v/{}.m3u8", token, a.ID);
    e.Codec = a.Codec;
    e.Group = group;
    e.Lang = a.Lang;
    if (i < names->size()) {
      e.Name = (*names)[i].Name;
      e.Default = (*names)[i].Default;
    }
    e.Channels = a.Channels;
    e.Peak = a.Peak;
    sound.push_back(std::move(e));
  }
  std::vector<hls::Sub> subs;
  for (const SubTrack& s : p.subInfo) {
    if (s.Kind != "vtt") continue;
    hls::Sub e;
    e.URI = fmt::format("/hls/{}/t/{}.m3u8", token, s.StemID);
    e.Lang = s.Lang;
    e.Name = s.Name;
    e.Forced = s.Forced;
    e.SDH = s.SDH;
    e.Default = s.Default;
    subs.push_back(std::move(e));
  }
  return hls::Master(std::move(videos), sound, subs);
}

std::vector<SoundLevel> sounds(const playPlan& p, const std::map<int, double>& loudness, int target) {
  std::vector<SoundLevel> out;
  auto add = [&](const std::string& group, const std::vector<stemRow>& list, const std::vector<AudioTrack>& names) {
    for (size_t i = 0; i < list.size(); i++) {
      const stemRow& r = list[i];
      SoundLevel s;
      s.Group = group;
      if (i < names.size()) s.Name = names[i].Name;
      s.Track = r.Info.Track;
      if (auto m = loudness.find(s.Track); m != loudness.end())
        s.LUFS = r.ID > 0 && r.Kind == "audio" && r.Channels == 2 ? target : m->second;
      out.push_back(std::move(s));
    }
  };
  add(p.group, p.audios, p.audioInfo);
  add(p.group + "-light", p.light, p.lightInfo);
  return out;
}

}  // namespace brindel::server
