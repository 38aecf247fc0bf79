#include "hls/playlist.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "base/text.h"

namespace brindel::hls {

std::string q(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (size_t i = 0; i < s.size();) {
    char32_t r = base::decodeRune(s, i);
    if (r == U'"') r = U'\'';
    else if (r < 0x20 || r == 0x7F) r = U' ';
    base::appendRune(out, r);
  }
  out += '"';
  return out;
}

namespace {
const char* yesNo(bool b) { return b ? "YES" : "NO"; }

// A value written unquoted: a line break in it would start a playlist line of its own.
std::string bare(std::string_view s) {
  std::string out(s);
  std::replace_if(out.begin(), out.end(), [](char c) { return c == '\n' || c == '\r'; }, ' ');
  return out;
}
}  // namespace

std::string Master(std::vector<Video> videos, const std::vector<Audio>& audios, const std::vector<Sub>& subs) {
  std::string out = "#EXTM3U\n#EXT-X-VERSION:7\n#EXT-X-INDEPENDENT-SEGMENTS\n";

  // Groups in the order their id first occurs; each group's audios in their order.
  std::vector<std::string> groups;
  for (const Audio& a : audios)
    if (std::find(groups.begin(), groups.end(), a.Group) == groups.end()) groups.push_back(a.Group);
  for (const std::string& g : groups) {
    bool anyDefault = false;
    for (const Audio& a : audios)
      if (a.Group == g && a.Default) anyDefault = true;
    int j = 0;
    for (const Audio& a : audios) {
      if (a.Group != g) continue;
      const bool def = a.Default || (!anyDefault && j == 0);
      const std::string rate = a.Peak > 0 ? fmt::format(",X-BRINDEL-BITRATE={}", a.Peak) : std::string();
      fmt::format_to(std::back_inserter(out),
                     "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID={},LANGUAGE={},NAME={},DEFAULT={},AUTOSELECT=YES,"
                     "CHANNELS={}{},STABLE-RENDITION-ID={},URI={}\n",
                     q(g), q(a.Lang), q(a.Name), yesNo(def), q(std::to_string(a.Channels)), rate,
                     q(fmt::format("{}.{}", g, j)), q(a.URI));
      j++;
    }
  }

  for (const Sub& s : subs) {
    fmt::format_to(std::back_inserter(out),
                   "#EXT-X-MEDIA:TYPE=SUBTITLES,GROUP-ID=\"subs\",LANGUAGE={},NAME={},DEFAULT={},AUTOSELECT={},"
                   "FORCED={}{},URI={}\n",
                   q(s.Lang), q(s.Name), yesNo(s.Default), yesNo(s.Default || s.Forced), yesNo(s.Forced),
                   s.SDH ? ",CHARACTERISTICS=\"public.accessibility.transcribes-spoken-dialog,"
                           "public.accessibility.describes-music-and-sound\""
                         : "",
                   q(s.URI));
  }

  std::stable_sort(videos.begin(), videos.end(), [](const Video& a, const Video& b) { return a.Peak < b.Peak; });
  for (const Video& v : videos) {
    int64_t audioPeak = 0;
    bool haveAudio = false;
    std::vector<std::string> codecs{v.Codec};
    for (const Audio& a : audios) {
      if (a.Group != v.Audio) continue;
      haveAudio = true;
      audioPeak = std::max(audioPeak, a.Peak);
      if (std::find(codecs.begin(), codecs.end(), a.Codec) == codecs.end()) codecs.push_back(a.Codec);
    }
    fmt::format_to(std::back_inserter(out),
                   "#EXT-X-STREAM-INF:BANDWIDTH={},AVERAGE-BANDWIDTH={},CODECS={},RESOLUTION={}x{},"
                   "FRAME-RATE={:.3f},VIDEO-RANGE={}",
                   v.Peak + audioPeak, v.Avg + audioPeak, q(base::join(codecs, ",")), v.W, v.H, v.FPS, bare(v.Range));
    if (haveAudio) out += ",AUDIO=" + q(v.Audio);
    if (!subs.empty()) out += ",SUBTITLES=\"subs\"";
    out += '\n';
    out += bare(v.URI);
    out += '\n';
  }
  return out;
}

std::string Media(const mp4::Index& idx, const std::string& uri) {
  std::vector<mp4::Segment> frags = idx.Segments;
  if (frags.size() >= 2) {
    const mp4::Segment& last = frags.back();
    mp4::Segment& prev = frags[frags.size() - 2];
    if (idx.Seconds(last.Duration) < 0.1 && prev.Offset + prev.Size == last.Offset) {
      prev.Size += last.Size;
      prev.Duration += last.Duration;
      frags.pop_back();
    }
  }
  double longest = 1;
  for (const mp4::Segment& s : frags) longest = std::max(longest, idx.Seconds(s.Duration));
  const int64_t target = static_cast<int64_t>(std::ceil(std::min(longest, 1e15)));

  fmt::memory_buffer out;
  out.reserve(200 + frags.size() * (uri.size() + 48));
  fmt::format_to(fmt::appender(out),
                 "#EXTM3U\n#EXT-X-VERSION:7\n#EXT-X-TARGETDURATION:{}\n#EXT-X-MEDIA-SEQUENCE:0\n"
                 "#EXT-X-PLAYLIST-TYPE:VOD\n#EXT-X-INDEPENDENT-SEGMENTS\n#EXT-X-MAP:URI={},BYTERANGE=\"{}@0\"\n",
                 target, q(uri), idx.InitSize);
  const std::string line = bare(uri);
  for (const mp4::Segment& s : frags)
    fmt::format_to(fmt::appender(out), "#EXTINF:{:.6f},\n#EXT-X-BYTERANGE:{}@{}\n{}\n", idx.Seconds(s.Duration),
                   s.Size, s.Offset, line);
  static constexpr std::string_view kEnd = "#EXT-X-ENDLIST\n";
  out.append(kEnd.data(), kEnd.data() + kEnd.size());
  return fmt::to_string(out);
}

}  // namespace brindel::hls
