#include "server/direct/info.h"

#include <algorithm>

#include "base/jsonvalue.h"

namespace brindel::server {

namespace {

base::Json directTrackJSON(const directTrack& t) {
  base::Json j = base::Json::object();
  j["stream"] = t.Stream;
  base::putOmitEmpty(j, "track", t.Track);
  j["codec"] = t.Codec;
  base::putOmitEmpty(j, "w", t.W);
  base::putOmitEmpty(j, "h", t.H);
  base::putOmitEmpty(j, "dynamic", t.Dynamic);
  j["kbps"] = t.Kbps;
  base::putOmitEmpty(j, "lang", t.Lang);
  base::putOmitEmpty(j, "title", t.Title);
  base::putOmitEmpty(j, "channels", t.Channels);
  base::putOmitEmpty(j, "default", t.Default);
  base::putOmitEmpty(j, "hevc", t.HEVC);
  base::putOmitEmpty(j, "fill", t.Fill);
  base::putOmitEmpty(j, "unsought", t.Unsought);
  base::putOmitEmpty(j, "live", t.Live);
  base::putOmitEmpty(j, "source", t.Source);
  base::putOmitEmpty(j, "dv", t.DV);
  return j;
}

directTrack directTrackFrom(const base::Json& j) {
  directTrack t;
  base::readMember(j, "stream", t.Stream);
  base::readMember(j, "track", t.Track);
  base::readMember(j, "codec", t.Codec);
  base::readMember(j, "w", t.W);
  base::readMember(j, "h", t.H);
  base::readMember(j, "dynamic", t.Dynamic);
  base::readMember(j, "kbps", t.Kbps);
  base::readMember(j, "lang", t.Lang);
  base::readMember(j, "title", t.Title);
  base::readMember(j, "channels", t.Channels);
  base::readMember(j, "default", t.Default);
  base::readMember(j, "hevc", t.HEVC);
  base::readMember(j, "fill", t.Fill);
  base::readMember(j, "unsought", t.Unsought);
  base::readMember(j, "live", t.Live);
  base::readMember(j, "source", t.Source);
  base::readMember(j, "dv", t.DV);
  return t;
}

}  // namespace

base::Json directJSON(const directInfo& d) {
  base::Json j = base::Json::object();
  j["version"] = d.Version;
  j["starts"] = d.Starts;
  j["duration"] = d.Duration;
  base::putOmitEmpty(j, "offset", d.Offset);
  base::putOmitEmpty(j, "delay", d.Delay);
  base::putOmitEmpty(j, "fps", d.FPS);
  base::putOmitEmpty(j, "scan", d.Scan);
  base::putOmitEmpty(j, "peak", d.Peak);
  j["video"] = directTrackJSON(d.Video);
  base::Json audio = base::Json::array();
  for (const auto& a : d.Audio) audio.push_back(directTrackJSON(a));
  j["audio"] = std::move(audio);
  return j;
}

std::string directText(const directInfo& d) { return base::dumpJSON(directJSON(d)); }

base::Result<directInfo> parseDirect(std::string_view text) {
  auto j = base::parseJSON(text);
  if (!j) return base::fail(j.error());
  if (!j->is_object()) return base::fail(base::Error("a description is a JSON object"));
  directInfo d;
  d.Version = 0;
  base::readMember(*j, "version", d.Version);
  base::readEach(*j, "starts", d.Starts);
  base::readMember(*j, "duration", d.Duration);
  base::readMember(*j, "offset", d.Offset);
  base::readMember(*j, "delay", d.Delay);
  base::readMember(*j, "fps", d.FPS);
  base::readMember(*j, "scan", d.Scan);
  base::readMember(*j, "peak", d.Peak);
  if (const base::Json* v = base::findMember(*j, "video"); v && v->is_object()) d.Video = directTrackFrom(*v);
  if (const base::Json* a = base::findMember(*j, "audio"); a && a->is_array()) {
    for (const auto& t : *a) {
      if (t.is_object()) d.Audio.push_back(directTrackFrom(t));
    }
  }
  return d;
}

std::string dtsCodec(std::string_view profile) {
  if (profile.find("MA") != std::string_view::npos) return "dtsl";
  if (profile.find("HD") == std::string_view::npos) return "dtsc";
  return "dtsh";
}

double segmentStart(const directInfo& d, size_t n) { return n < d.Starts.size() ? d.Starts[n] : d.Duration; }

size_t segmentAt(const directInfo& d, double position) {
  auto it = std::upper_bound(d.Starts.begin(), d.Starts.end(), position);
  if (it == d.Starts.begin()) return 0;
  return static_cast<size_t>(it - d.Starts.begin() - 1);
}

}  // namespace brindel::server
