/*
 * Builds the text of HLS playlists in memory and returns it as strings, with no I/O and no state
 * kept between calls. The master playlist lists audio renditions by group, then subtitles, then
 * the variants, which refer back to those groups by id. The media playlist turns an MP4 index into
 * byte ranges of a single file. Caller text goes through one of two filters: quoted attribute
 * values through q, unquoted values and address lines through bare.
 */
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
    // decodeRune moves i past the character it read, which is why the loop header has no
    // increment.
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

std::string master(std::vector<Video> videos, const std::vector<Audio>& audios, const std::vector<Sub>& subs) {
  std::string out = "#EXTM3U\n#EXT-X-VERSION:7\n#EXT-X-INDEPENDENT-SEGMENTS\n";

  // Groups in the order their id first occurs; each group's audios in their order.
  std::vector<std::string> groups;
  for (const Audio& a : audios)
    if (std::find(groups.begin(), groups.end(), a.group) == groups.end()) groups.push_back(a.group);
  for (const std::string& g : groups) {
    bool anyDefault = false;
    for (const Audio& a : audios)
      if (a.group == g && a.isDefault) anyDefault = true;
    int j = 0;
    for (const Audio& a : audios) {
      if (a.group != g) continue;
      // With no default flagged in the group, its first audio becomes the default: three unflagged
      // audios give YES, NO, NO. Flags that are set are all kept, even several in one group.
      const bool def = a.isDefault || (!anyDefault && j == 0);
      const std::string rate = a.peak > 0 ? fmt::format(",X-BRINDEL-BITRATE={}", a.peak) : std::string();
      fmt::format_to(std::back_inserter(out),
                     "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID={},LANGUAGE={},NAME={},DEFAULT={},AUTOSELECT=YES,"
                     "CHANNELS={}{},STABLE-RENDITION-ID={},URI={}\n",
                     q(g), q(a.lang), q(a.name), yesNo(def), q(std::to_string(a.channels)), rate,
                     q(fmt::format("{}.{}", g, j)), q(a.uri));
      j++;
    }
  }

  for (const Sub& s : subs) {
    fmt::format_to(std::back_inserter(out),
                   "#EXT-X-MEDIA:TYPE=SUBTITLES,GROUP-ID=\"subs\",LANGUAGE={},NAME={},DEFAULT={},AUTOSELECT={},"
                   "FORCED={}{},URI={}\n",
                   q(s.lang), q(s.name), yesNo(s.isDefault), yesNo(s.isDefault || s.forced), yesNo(s.forced),
                   s.sdh ? ",CHARACTERISTICS=\"public.accessibility.transcribes-spoken-dialog,"
                           "public.accessibility.describes-music-and-sound\""
                         : "",
                   q(s.uri));
  }

  // videos is the function's own copy, so sorting leaves the caller's list alone; variants of
  // equal peak keep the caller's order.
  std::stable_sort(videos.begin(), videos.end(), [](const Video& a, const Video& b) { return a.peak < b.peak; });
  for (const Video& v : videos) {
    // The group's highest audio peak is added to both bandwidths, since only one of its audios
    // plays at a time. A video of peak 5000000 and average 3000000 with audios of 192000 and
    // 384000 gives 5384000 and 3384000.
    int64_t audioPeak = 0;
    bool haveAudio = false;
    std::vector<std::string> codecs{v.codec};
    for (const Audio& a : audios) {
      if (a.group != v.audio) continue;
      haveAudio = true;
      audioPeak = std::max(audioPeak, a.peak);
      if (std::find(codecs.begin(), codecs.end(), a.codec) == codecs.end()) codecs.push_back(a.codec);
    }
    fmt::format_to(std::back_inserter(out),
                   "#EXT-X-STREAM-INF:BANDWIDTH={},AVERAGE-BANDWIDTH={},CODECS={},RESOLUTION={}x{},"
                   "FRAME-RATE={:.3f},VIDEO-RANGE={}",
                   v.peak + audioPeak, v.avg + audioPeak, q(base::join(codecs, ",")), v.W, v.H, v.fps, bare(v.range));
    // Left out when no audio has this group id, as the attribute would then name a group that no
    // media entry defines.
    if (haveAudio) out += ",AUDIO=" + q(v.audio);
    if (!subs.empty()) out += ",SUBTITLES=\"subs\"";
    out += '\n';
    out += bare(v.uri);
    out += '\n';
  }
  return out;
}

std::string media(const mp4::Index& idx, const std::string& uri) {
  std::vector<mp4::Segment> frags = idx.segments;
  if (frags.size() >= 2) {
    const mp4::Segment& last = frags.back();
    mp4::Segment& prev = frags[frags.size() - 2];
    // Only adjoining bytes can be merged, because an entry holds a single range: 500@1000 followed
    // by 20@1500 becomes 520@1000.
    if (idx.seconds(last.duration) < 0.1 && prev.offset + prev.size == last.offset) {
      prev.size += last.size;
      prev.duration += last.duration;
      frags.pop_back();
    }
  }
  // Measured after the folding, which can lengthen the last entry: 6.0 s plus 0.05 s gives a
  // target of 7. The start value makes the target at least 1, even without fragments, and the cap
  // at 1e15 keeps the cast within int64_t.
  double longest = 1;
  for (const mp4::Segment& s : frags) longest = std::max(longest, idx.seconds(s.duration));
  const int64_t target = static_cast<int64_t>(std::ceil(std::min(longest, 1e15)));

  fmt::memory_buffer out;
  out.reserve(200 + frags.size() * (uri.size() + 48));
  fmt::format_to(fmt::appender(out),
                 "#EXTM3U\n#EXT-X-VERSION:7\n#EXT-X-TARGETDURATION:{}\n#EXT-X-MEDIA-SEQUENCE:0\n"
                 "#EXT-X-PLAYLIST-TYPE:VOD\n#EXT-X-INDEPENDENT-SEGMENTS\n#EXT-X-MAP:URI={},BYTERANGE=\"{}@0\"\n",
                 target, q(uri), idx.initSize);
  const std::string line = bare(uri);
  for (const mp4::Segment& s : frags)
    fmt::format_to(fmt::appender(out), "#EXTINF:{:.6f},\n#EXT-X-BYTERANGE:{}@{}\n{}\n", idx.seconds(s.duration),
                   s.size, s.offset, line);
  static constexpr std::string_view kEnd = "#EXT-X-ENDLIST\n";
  out.append(kEnd.data(), kEnd.data() + kEnd.size());
  return fmt::to_string(out);
}

}  // namespace brindel::hls
