/*
 * Compares the HLS text that master and media produce, and the quoting done by q, with expected
 * strings. The master tests pass lists of variants, audio and subtitles; the media tests pass a
 * segment index built by indexOf. Where a whole playlist is compared, the order of tags and
 * attributes is pinned along with their values, so changing the writer's output means changing
 * those strings too. The tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include "hls/playlist.h"

namespace brindel::hls {
namespace {

// The audio argument names the audio group the variant joins, not a codec. The frame rate
// 24000/1001 is a repeating fraction, which the playlists are expected to show as 23.976.
Video video(std::string uri, int64_t peak, int64_t avg, std::string audio = "aac") {
  return Video{.uri = std::move(uri), .codec = "avc1.640028", .W = 1920, .H = 1080, .fps = 24000.0 / 1001,
               .peak = peak, .avg = avg, .range = "SDR", .audio = std::move(audio)};
}

TEST(Master, FullPlayback) {
  // The input is deliberately out of order: the 1200000 variant comes second but is written first.
  // The two with a peak of 6000000 keep their input order, although their written bandwidths are
  // 6160000 and then 6096000, so the order follows the video's own peak and not the sum with
  // audio.
  std::vector<Video> videos = {
      video("v/1080.m3u8?t=x", 6000000, 4000000),
      video("v/480.m3u8", 1200000, 900000),
      Video{.uri = "v/hdr.m3u8", .codec = "hvc1.2.4.L153.B0", .W = 3840, .H = 2160, .fps = 25, .peak = 6000000,
            .avg = 5000000, .range = "PQ", .audio = "eac3"},
  };
  // The groups are interleaved here but written group by group, with STABLE-RENDITION-ID counting
  // from 0 inside each group. In "aac" the French track is marked default, so the English one gets
  // DEFAULT=NO; in "eac3" none is marked, so the first gets YES. A peak of 0 leaves out the
  // bitrate attribute.
  std::vector<Audio> audios = {
      {.uri = "a/en.m3u8", .codec = "mp4a.40.2", .group = "aac", .lang = "en", .name = "English", .channels = 2,
       .peak = 128000},
      {.uri = "a/e51.m3u8", .codec = "ec-3", .group = "eac3", .lang = "en", .name = "English 5.1", .channels = 6,
       .isDefault = false, .peak = 0},
      {.uri = "a/fr.m3u8", .codec = "mp4a.40.2", .group = "aac", .lang = "fr", .name = "Français", .channels = 2,
       .isDefault = true, .peak = 160000},
      {.uri = "a/e51fr.m3u8", .codec = "mp4a.40.2", .group = "eac3", .lang = "fr", .name = "Stereo", .channels = 2,
       .peak = 96000},
  };
  // The SDH track is expected with AUTOSELECT=NO and the two accessibility characteristics, while
  // the forced one stays selectable and differs by FORCED=YES.
  std::vector<Sub> subs = {
      {.uri = "s/en.m3u8", .lang = "en", .name = "English", .isDefault = true},
      {.uri = "s/en-f.m3u8", .lang = "en", .name = "English (forced)", .forced = true},
      {.uri = "s/en-sdh.m3u8", .lang = "en", .name = "English SDH", .sdh = true},
  };
  // Each variant's bandwidths add the largest audio peak of its group, to the peak and to the
  // average alike: 1200000 + 160000 = 1360000 and 900000 + 160000 = 1060000. CODECS lists each
  // distinct audio codec of the group once, so "aac" adds one entry and "eac3" adds two.
  const std::string want =
      "#EXTM3U\n"
      "#EXT-X-VERSION:7\n"
      "#EXT-X-INDEPENDENT-SEGMENTS\n"
      "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"aac\",LANGUAGE=\"en\",NAME=\"English\",DEFAULT=NO,AUTOSELECT=YES,"
      "CHANNELS=\"2\",X-BRINDEL-BITRATE=128000,STABLE-RENDITION-ID=\"aac.0\",URI=\"a/en.m3u8\"\n"
      "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"aac\",LANGUAGE=\"fr\",NAME=\"Français\",DEFAULT=YES,AUTOSELECT=YES,"
      "CHANNELS=\"2\",X-BRINDEL-BITRATE=160000,STABLE-RENDITION-ID=\"aac.1\",URI=\"a/fr.m3u8\"\n"
      "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"eac3\",LANGUAGE=\"en\",NAME=\"English 5.1\",DEFAULT=YES,AUTOSELECT=YES,"
      "CHANNELS=\"6\",STABLE-RENDITION-ID=\"eac3.0\",URI=\"a/e51.m3u8\"\n"
      "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"eac3\",LANGUAGE=\"fr\",NAME=\"Stereo\",DEFAULT=NO,AUTOSELECT=YES,"
      "CHANNELS=\"2\",X-BRINDEL-BITRATE=96000,STABLE-RENDITION-ID=\"eac3.1\",URI=\"a/e51fr.m3u8\"\n"
      "#EXT-X-MEDIA:TYPE=SUBTITLES,GROUP-ID=\"subs\",LANGUAGE=\"en\",NAME=\"English\",DEFAULT=YES,AUTOSELECT=YES,"
      "FORCED=NO,URI=\"s/en.m3u8\"\n"
      "#EXT-X-MEDIA:TYPE=SUBTITLES,GROUP-ID=\"subs\",LANGUAGE=\"en\",NAME=\"English (forced)\",DEFAULT=NO,"
      "AUTOSELECT=YES,FORCED=YES,URI=\"s/en-f.m3u8\"\n"
      "#EXT-X-MEDIA:TYPE=SUBTITLES,GROUP-ID=\"subs\",LANGUAGE=\"en\",NAME=\"English SDH\",DEFAULT=NO,AUTOSELECT=NO,"
      "FORCED=NO,CHARACTERISTICS=\"public.accessibility.transcribes-spoken-dialog,"
      "public.accessibility.describes-music-and-sound\",URI=\"s/en-sdh.m3u8\"\n"
      "#EXT-X-STREAM-INF:BANDWIDTH=1360000,AVERAGE-BANDWIDTH=1060000,CODECS=\"avc1.640028,mp4a.40.2\","
      "RESOLUTION=1920x1080,FRAME-RATE=23.976,VIDEO-RANGE=SDR,AUDIO=\"aac\",SUBTITLES=\"subs\"\n"
      "v/480.m3u8\n"
      "#EXT-X-STREAM-INF:BANDWIDTH=6160000,AVERAGE-BANDWIDTH=4160000,CODECS=\"avc1.640028,mp4a.40.2\","
      "RESOLUTION=1920x1080,FRAME-RATE=23.976,VIDEO-RANGE=SDR,AUDIO=\"aac\",SUBTITLES=\"subs\"\n"
      "v/1080.m3u8?t=x\n"
      "#EXT-X-STREAM-INF:BANDWIDTH=6096000,AVERAGE-BANDWIDTH=5096000,CODECS=\"hvc1.2.4.L153.B0,ec-3,mp4a.40.2\","
      "RESOLUTION=3840x2160,FRAME-RATE=25.000,VIDEO-RANGE=PQ,AUDIO=\"eac3\",SUBTITLES=\"subs\"\n"
      "v/hdr.m3u8\n";
  EXPECT_EQ(master(videos, audios, subs), want);
}

// With no audio in the group "none", the variant carries neither an AUDIO nor a SUBTITLES
// attribute, and its bandwidths are the video's own figures.
TEST(Master, NoAudioNoSubtitles) {
  Video v = video("v.m3u8", 800000, 500000, "none");
  v.fps = 30;
  const std::string want =
      "#EXTM3U\n#EXT-X-VERSION:7\n#EXT-X-INDEPENDENT-SEGMENTS\n"
      "#EXT-X-STREAM-INF:BANDWIDTH=800000,AVERAGE-BANDWIDTH=500000,CODECS=\"avc1.640028\",RESOLUTION=1920x1080,"
      "FRAME-RATE=30.000,VIDEO-RANGE=SDR\n"
      "v.m3u8\n";
  // An audio of another group is listed but does not join the variant.
  Audio other{.uri = "a.m3u8", .codec = "opus", .group = "x", .lang = "", .name = "", .channels = 0};
  EXPECT_EQ(master({v}, {}, {}), want);
  // The variant part is reused from want by cutting off the header's length, so the unrelated
  // audio must leave the variant's bytes unchanged. Empty language and name, and zero channels,
  // are still written out as attributes.
  const std::string withOther =
      "#EXTM3U\n#EXT-X-VERSION:7\n#EXT-X-INDEPENDENT-SEGMENTS\n"
      "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"x\",LANGUAGE=\"\",NAME=\"\",DEFAULT=YES,AUTOSELECT=YES,CHANNELS=\"0\","
      "STABLE-RENDITION-ID=\"x.0\",URI=\"a.m3u8\"\n" +
      want.substr(std::string("#EXTM3U\n#EXT-X-VERSION:7\n#EXT-X-INDEPENDENT-SEGMENTS\n").size());
  EXPECT_EQ(master({v}, {other}, {}), withOther);
  // Empty lists still give the three header lines.
  EXPECT_EQ(master({}, {}, {}), "#EXTM3U\n#EXT-X-VERSION:7\n#EXT-X-INDEPENDENT-SEGMENTS\n");
}

TEST(Master, EqualPeaksKeepTheirOrder) {
  // The names run against the alphabet, so a sort that broke ties by URI would put a before b and
  // fail. The expected order is c, b, a. Searching with a newline on both sides matches whole URI
  // lines and not letters inside attributes.
  std::string out = master({video("b", 100, 1, ""), video("a", 100, 1, ""), video("c", 50, 1, "")}, {}, {});
  EXPECT_LT(out.find("\nc\n"), out.find("\nb\n"));
  EXPECT_LT(out.find("\nb\n"), out.find("\na\n"));
}

TEST(Quote, Replacements) {
  // A double quote would end an HLS quoted string early, so it becomes a single quote. Tab,
  // newline and DEL each become one space, and an invalid UTF-8 byte becomes U+FFFD, the three
  // bytes EF BF BD. Valid multi-byte text passes through unchanged.
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain", "\"plain\""},
      {"say \"hi\"", "\"say 'hi'\""},
      {"tab\there\nnl\x7f", "\"tab here nl \""},
      {"Ελληνικά 日本語", "\"Ελληνικά 日本語\""},
      {"bad\xff", "\"bad\xEF\xBF\xBD\""},
      {"", "\"\""},
  };
  for (const Case& c : cases) EXPECT_EQ(q(c.in), c.want) << c.in;
}

// The header size of 812 is why the segments in these tests start at offset 812, and why the map
// line reads 812@0. Segment times are in units of timescale per second.
mp4::Index indexOf(uint32_t timescale, std::vector<mp4::Segment> segs) {
  mp4::Index idx;
  idx.initSize = 812;
  idx.timescale = timescale;
  idx.segments = std::move(segs);
  return idx;
}

TEST(Media, ByteRangesOfOneFile) {
  // Each segment gives offset, size, start and duration first. The third begins where the second
  // ends, 5812 + 6000 = 11812, and lasts just 40 ms, so the two are written as one: 6000 + 100 =
  // 6100 bytes and 3200 + 40 = 3240 ms. The target duration is 3.24 s rounded up to 4.
  auto idx = indexOf(1000, {{812, 5000, 0, 2900, 0}, {5812, 6000, 2900, 3200, 0}, {11812, 100, 6100, 40, 0}});
  const std::string want =
      "#EXTM3U\n"
      "#EXT-X-VERSION:7\n"
      "#EXT-X-TARGETDURATION:4\n"
      "#EXT-X-MEDIA-SEQUENCE:0\n"
      "#EXT-X-PLAYLIST-TYPE:VOD\n"
      "#EXT-X-INDEPENDENT-SEGMENTS\n"
      "#EXT-X-MAP:URI=\"/s/tok/v.mp4\",BYTERANGE=\"812@0\"\n"
      "#EXTINF:2.900000,\n"
      "#EXT-X-BYTERANGE:5000@812\n"
      "/s/tok/v.mp4\n"
      "#EXTINF:3.240000,\n"
      "#EXT-X-BYTERANGE:6100@5812\n"
      "/s/tok/v.mp4\n"
      "#EXT-X-ENDLIST\n";
  EXPECT_EQ(media(idx, "/s/tok/v.mp4"), want);
  EXPECT_EQ(idx.segments.size(), 3u);  // the index itself is not changed
}

TEST(Media, ShortLastFragment) {
  // At 12800 units a second, 512 is 0.04 s and 1280 is 0.1 s. In the gap case the first segment
  // ends at 812 + 10 = 822 but the next starts at 830; a byte range names one unbroken run, so the
  // two can't share an entry.
  struct Case {
    const char* name;
    std::vector<mp4::Segment> segs;
    size_t written;
  } cases[] = {
      {"0.04 s directly after: merged", {{812, 10, 0, 12800, 0}, {822, 5, 12800, 512, 0}}, 1},
      {"0.1 s: its own", {{812, 10, 0, 12800, 0}, {822, 5, 12800, 1280, 0}}, 2},
      {"gap before it: its own", {{812, 10, 0, 12800, 0}, {830, 5, 12800, 512, 0}}, 2},
      {"only fragment: its own", {{812, 10, 0, 512, 0}}, 1},
  };
  for (const Case& c : cases) {
    std::string out = media(indexOf(12800, c.segs), "v.mp4");
    size_t n = 0;
    // Stepping one past each match keeps find from returning the same tag forever.
    for (size_t at = 0; (at = out.find("#EXTINF:", at)) != std::string::npos; at++) n++;
    EXPECT_EQ(n, c.written) << c.name;
  }
  // The merged entry covers 10 + 5 = 15 bytes from 812 and lasts (12800 + 512) / 12800 = 1.04 s.
  std::string merged = media(indexOf(12800, cases[0].segs), "v.mp4");
  EXPECT_NE(merged.find("#EXTINF:1.040000,\n#EXT-X-BYTERANGE:15@812\n"), std::string::npos) << merged;
}

TEST(Media, TargetDuration) {
  // The longest segment decides, rounded up to whole seconds: 3200 ms gives 4 and 6006 ms gives 7,
  // while an exact 2000 ms stays 2. With no segments the value is 1, not 0.
  struct Case {
    std::vector<uint64_t> durations;  // ms
    int want;
  } cases[] = {
      {{500, 900, 300}, 1}, {{2900, 3200, 2000}, 4}, {{2000, 2000, 2000}, 2}, {{6006, 1000, 2000}, 7}, {{}, 1},
  };
  for (const Case& c : cases) {
    std::vector<mp4::Segment> segs;
    int64_t off = 812;
    for (uint64_t d : c.durations) {
      segs.push_back({off, 100, 0, d, 0});
      off += 200;  // not contiguous: nothing is merged
    }
    std::string out = media(indexOf(1000, segs), "v.mp4");
    EXPECT_NE(out.find("#EXT-X-TARGETDURATION:" + std::to_string(c.want) + "\n"), std::string::npos) << out;
  }
  EXPECT_EQ(media(indexOf(1000, {}), "v.mp4"),
            "#EXTM3U\n#EXT-X-VERSION:7\n#EXT-X-TARGETDURATION:1\n#EXT-X-MEDIA-SEQUENCE:0\n#EXT-X-PLAYLIST-TYPE:VOD\n"
            "#EXT-X-INDEPENDENT-SEGMENTS\n#EXT-X-MAP:URI=\"v.mp4\",BYTERANGE=\"812@0\"\n#EXT-X-ENDLIST\n");
}

}  // namespace
}  // namespace brindel::hls
