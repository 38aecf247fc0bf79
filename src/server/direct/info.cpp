/*
 * Turns the description of a file played as it is into JSON text and back, and answers which
 * segment covers a given time. directText writes through directJSON, and parseDirect reads the
 * same member names, so a member added on one side only is lost on the way. The segment helpers
 * rely on starts being in ascending order.
 */
#include "server/direct/info.h"

#include <algorithm>

#include "base/jsonvalue.h"

namespace brindel::server {

namespace {

// The members set on a copy at request time (dv, light, eac3, sound) are not written: the key "dv"
// holds dvCodec, not the bool of that name. stream, codec and kbps are written even when zero or
// empty.
base::Json directTrackJSON(const DirectTrack& t) {
  base::Json j = base::Json::object();
  j["stream"] = t.stream;
  base::putOmitEmpty(j, "track", t.track);
  j["codec"] = t.codec;
  base::putOmitEmpty(j, "w", t.W);
  base::putOmitEmpty(j, "h", t.H);
  base::putOmitEmpty(j, "dynamic", t.dynamic);
  j["kbps"] = t.kbps;
  base::putOmitEmpty(j, "lang", t.lang);
  base::putOmitEmpty(j, "title", t.title);
  base::putOmitEmpty(j, "channels", t.channels);
  base::putOmitEmpty(j, "default", t.isDefault);
  base::putOmitEmpty(j, "hevc", t.hevc);
  base::putOmitEmpty(j, "fill", t.fill);
  base::putOmitEmpty(j, "unsought", t.unsought);
  base::putOmitEmpty(j, "live", t.live);
  base::putOmitEmpty(j, "source", t.source);
  base::putOmitEmpty(j, "dv", t.dvCodec);
  return j;
}

DirectTrack directTrackFrom(const base::Json& j) {
  DirectTrack t;
  base::readMember(j, "stream", t.stream);
  base::readMember(j, "track", t.track);
  base::readMember(j, "codec", t.codec);
  base::readMember(j, "w", t.W);
  base::readMember(j, "h", t.H);
  base::readMember(j, "dynamic", t.dynamic);
  base::readMember(j, "kbps", t.kbps);
  base::readMember(j, "lang", t.lang);
  base::readMember(j, "title", t.title);
  base::readMember(j, "channels", t.channels);
  base::readMember(j, "default", t.isDefault);
  base::readMember(j, "hevc", t.hevc);
  base::readMember(j, "fill", t.fill);
  base::readMember(j, "unsought", t.unsought);
  base::readMember(j, "live", t.live);
  base::readMember(j, "source", t.source);
  base::readMember(j, "dv", t.dvCodec);
  return t;
}

}  // namespace

base::Json directJSON(const DirectInfo& d) {
  base::Json j = base::Json::object();
  j["version"] = d.version;
  j["starts"] = d.starts;
  j["duration"] = d.duration;
  base::putOmitEmpty(j, "offset", d.offset);
  base::putOmitEmpty(j, "delay", d.delay);
  base::putOmitEmpty(j, "fps", d.fps);
  base::putOmitEmpty(j, "scan", d.scan);
  base::putOmitEmpty(j, "peak", d.peak);
  j["video"] = directTrackJSON(d.video);
  base::Json audio = base::Json::array();
  for (const auto& a : d.audio) audio.push_back(directTrackJSON(a));
  j["audio"] = std::move(audio);
  return j;
}

std::string directText(const DirectInfo& d) { return base::dumpJSON(directJSON(d)); }

base::Result<DirectInfo> parseDirect(std::string_view text) {
  auto j = base::parseJSON(text);
  if (!j) return base::fail(j.error());
  if (!j->is_object()) return base::fail(base::Error("a description is a JSON object"));
  DirectInfo d;
  // Replaces the struct's default of 3, so that a text naming no version does not pass the version
  // check in directOf.
  d.version = 0;
  base::readMember(*j, "version", d.version);
  base::readEach(*j, "starts", d.starts);
  base::readMember(*j, "duration", d.duration);
  base::readMember(*j, "offset", d.offset);
  base::readMember(*j, "delay", d.delay);
  base::readMember(*j, "fps", d.fps);
  base::readMember(*j, "scan", d.scan);
  base::readMember(*j, "peak", d.peak);
  if (const base::Json* v = base::findMember(*j, "video"); v && v->is_object()) d.video = directTrackFrom(*v);
  if (const base::Json* a = base::findMember(*j, "audio"); a && a->is_array()) {
    for (const auto& t : *a) {
      if (t.is_object()) d.audio.push_back(directTrackFrom(t));
    }
  }
  return d;
}

std::string dtsCodec(std::string_view profile) {
  // MA is tested before HD because "DTS-HD MA" holds both: it gives "dtsl", "DTS-HD HRA" gives
  // "dtsh" and plain "DTS" gives "dtsc".
  if (profile.find("MA") != std::string_view::npos) return "dtsl";
  if (profile.find("HD") == std::string_view::npos) return "dtsc";
  return "dtsh";
}

double segmentStart(const DirectInfo& d, size_t n) { return n < d.starts.size() ? d.starts[n] : d.duration; }

size_t segmentAt(const DirectInfo& d, double position) {
  // Finds the first start after the position and steps back one. With starts 0, 5 and 9, position
  // 5 finds 9 and gives 1. A position past the end gives the last segment; one before the first
  // start, or an empty list, gives 0.
  auto it = std::upper_bound(d.starts.begin(), d.starts.end(), position);
  if (it == d.starts.begin()) return 0;
  return static_cast<size_t>(it - d.starts.begin() - 1);
}

}  // namespace brindel::server
