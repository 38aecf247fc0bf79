// What a file played as it is offers and how: its media playlist, its pseudo-stems with the
// converted forms' channels and rates, the rendition seek thumbnails are taken from, the
// reading of the thumbnail run's log, and the side workers that make pieces ahead.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/taskgroup.h"
#include "norm/profile.h"
#include "server/direct/info.h"
#include "server/direct/detail/playlist.h"
#include "server/direct/serve.h"
#include "server/direct/side.h"
#include "server/direct/detail/thumbs.h"
#include "server/live/detail/audio.h"
#include "server/live/detail/sound.h"
#include "server/playback/stems.h"
#include "support/eventually.h"

namespace brindel::server {
namespace {

using namespace std::chrono_literals;

// Tests the parts that need no App and no ffmpeg: descriptions, stems and log text are written by
// hand and given straight to the functions. The first tests go from a piece's name to its index,
// from the starts to a playlist and to positions, and from a sound track to the stems offered for
// it. The next ones choose a rendition and read a log that arrives in pieces. The last one runs
// real workers and needs a gate to make their timing certain. No state passes from one test to
// another.
TEST(PieceNames, SegmentIndexes) {
  struct Case {
    const char* piece;
    std::optional<size_t> want;
  };
  const auto none = std::nullopt;
  // Five segments: 0 to 4.
  const Case cases[] = {
      {"0", 0},       {"4", 4},     {"004", 4},   {"5", none},    {"", none},
      {"-1", none},   {"+1", none}, {"1x", none}, {" 1", none},   {"init", none},
      {"18446744073709551617", none},  // beyond size_t
  };
  // Leading zeros are accepted, signs and spaces are not. The longest number is 2^64 + 1: a
  // reading that wrapped around would turn it into 1, a valid index.
  for (const Case& c : cases) EXPECT_EQ(segmentOf(c.piece, 5), c.want) << '"' << c.piece << '"';
}

TEST(DirectPlaylist, SegmentsFromTheStartsAndTheDuration) {
  DirectInfo d;
  d.starts = {0, 5.5, 11};
  d.duration = 14;
  // Each length is the next start less its own, and the last one runs to the duration: 5.5, 5.5
  // and 14 - 11 = 3. The target is the longest length rounded up, 5.5 to 6.
  EXPECT_EQ(directPlaylist(d, "/s/tok/-1"),
            "#EXTM3U\n#EXT-X-VERSION:7\n#EXT-X-TARGETDURATION:6\n#EXT-X-MEDIA-SEQUENCE:0\n#EXT-X-PLAYLIST-TYPE:VOD\n"
            "#EXT-X-INDEPENDENT-SEGMENTS\n#EXT-X-MAP:URI=\"/s/tok/-1/init.mp4\"\n"
            "#EXTINF:5.500,\n/s/tok/-1/0.m4s\n#EXTINF:5.500,\n/s/tok/-1/1.m4s\n#EXTINF:3.000,\n/s/tok/-1/2.m4s\n"
            "#EXT-X-ENDLIST\n");
  // A single segment of a whole number of seconds keeps that number as its target.
  d.starts = {0};
  d.duration = 4;
  EXPECT_NE(directPlaylist(d, "/s/t/-101").find("#EXT-X-TARGETDURATION:4\n"), std::string::npos);
}

TEST(DirectSegments, StartsAndTheSegmentOfAPosition) {
  DirectInfo d;
  d.starts = {0, 5.5, 11};
  d.duration = 14;
  EXPECT_EQ(segmentStart(d, 1), 5.5);
  EXPECT_EQ(segmentStart(d, 3), 14) << "the end of the last segment is the duration";
  EXPECT_EQ(segmentStart(d, 9), 14);
  // (position, segment)
  const std::vector<std::pair<double, size_t>> at = {{-1, 0}, {0, 0}, {5.49, 0}, {5.5, 1}, {13.9, 2}, {99, 2}};
  // A segment owns its start but not its end: 5.49 is still in segment 0 and 5.5 is in 1.
  // Positions before the first start or after the end go to the first or last segment.
  for (const auto& [position, want] : at) EXPECT_EQ(segmentAt(d, position), want) << position;
  // The 0 given here does not mean that a segment 0 exists.
  EXPECT_EQ(segmentAt(DirectInfo{}, 3), 0u) << "a description without segments";
}

// (id, codec, channels, kb/s, light)
using StemShape = std::tuple<int64_t, std::string, int, int64_t, bool>;

TEST(DirectStems, CopiedAndConvertedForms) {
  // Only track 0 is marked as default, so the cases with tracks 1 and 2 also cover tracks that are
  // not.
  auto track = [](int t, std::string codec, int channels, int64_t kbps, bool live) {
    DirectTrack a;
    a.track = t;
    a.stream = t + 1;
    a.codec = std::move(codec);
    a.channels = channels;
    a.kbps = kbps;
    a.live = live;
    a.lang = "eng";
    a.title = "Main";
    a.isDefault = t == 0;
    return a;
  };
  struct Case {
    const char* name;
    DirectTrack a;
    norm::Sound sound;
    std::vector<StemShape> want;
  };
  // The ids carry the form and the track: -(100 + track) copied, -(3000 + track) converted, -(4000
  // + track) light, -(5000 + track) E-AC-3; so -5002 is E-AC-3 of track 2. An empty codec means no
  // copied form, and live adds the converted one. Rates left at 0 become 160 and 96 kb/s. Above
  // two channels there is also E-AC-3, and AAC keeps six channels only when multi is set.
  const std::vector<Case> cases = {
      {"stereo AAC that copies, settings all 0", track(0, "mp4a.40.2", 2, 128, false), {},
       {{-100, "mp4a.40.2", 2, 128, false}, {-4000, "mp4a.40.2", 2, 96, true}}},
      {"stereo AC-3, also converted: AAC 160, light 96, no E-AC-3", track(0, "ac-3", 2, 192, true), {},
       {{-100, "ac-3", 2, 192, false}, {-3000, "mp4a.40.2", 2, 160, false}, {-4000, "mp4a.40.2", 2, 96, true}}},
      {"8 channels not copied, multi 384", track(2, "", 8, 4000, true), {.low = 64, .stereo = 128, .multi = 384},
       {{-3002, "mp4a.40.2", 6, 384, false}, {-5002, "ec-3", 6, 448, false}, {-4002, "mp4a.40.2", 2, 64, true}}},
      {"6 channels with no multi rate: stereo AAC", track(1, "", 6, 640, true), {.low = 64, .stereo = 128},
       {{-3001, "mp4a.40.2", 2, 128, false}, {-5001, "ec-3", 6, 448, false}, {-4001, "mp4a.40.2", 2, 64, true}}},
      {"a track without channels counts one", track(0, "", 0, 0, true), {},
       {{-3000, "mp4a.40.2", 1, 160, false}, {-4000, "mp4a.40.2", 1, 96, true}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DirectInfo d;
    d.video.codec = "avc1.64001f";
    d.video.kbps = 5000;
    d.video.W = 1280;
    d.video.H = 720;
    d.video.dynamic = "sdr";
    d.audio = {c.a};
    StemRow v;
    // The sound stems are returned and the video comes out through v. Peaks are in bits a second:
    // 5000 kb/s become 5000000.
    auto stems = directStems(d, c.sound, &v);
    EXPECT_EQ(v.id, -1);
    EXPECT_EQ(v.kind, "video");
    EXPECT_EQ(v.codec, "avc1.64001f");
    EXPECT_EQ(v.peak, 5000000);
    EXPECT_EQ(v.H, 720);
    std::vector<StemShape> got;
    for (const StemRow& s : stems) {
      got.emplace_back(s.id, s.codec, s.channels, s.peak / 1000, s.info.audio && s.info.audio->light);
      EXPECT_EQ(s.kind, "audio");
      EXPECT_EQ(s.lang, "eng");
      EXPECT_EQ(s.info.track, c.a.track);
      EXPECT_EQ(s.info.title, "Main");
      // The light form is never the default track.
      EXPECT_EQ(s.info.isDefault, c.a.isDefault && !(s.info.audio && s.info.audio->light));
    }
    EXPECT_EQ(got, c.want);
    for (const auto& w : c.want) EXPECT_TRUE(directStreamOf(d, std::get<0>(w)));
    // A converted stem is listed as its pieces are made: the same codec, channels and rate.
    for (const StemRow& s : stems) {
      // Copied stems have ids above -3000 and no encoder choice to compare.
      if (s.id > -3000) continue;
      auto t = soundTrackOf(d, s.id);
      ASSERT_TRUE(t) << s.id;
      // The settings must be put on the track before codec(), which chooses the rate from them.
      t->sound = c.sound;
      const SoundChoice made = codec(*t);
      EXPECT_EQ(std::make_tuple(made.codec->hls, made.channels, made.kbps), std::make_tuple(s.codec, s.channels, s.peak / 1000))
          << s.id;
    }
    // This can fail only for a track with an empty codec; for one that copies, the second half is
    // false.
    EXPECT_FALSE(directStreamOf(d, -(100 + c.a.track)) && c.a.codec.empty())
        << "a track that does not copy has no copied stream";
  }
}

// The height is that of a 16:9 picture, cut to a whole number: 854 wide gives 480.
StemRow videoStem(int64_t id, int w, std::string dynamic) {
  StemRow s;
  s.id = id;
  s.kind = "video";
  s.W = w;
  s.H = w * 9 / 16;
  s.dynamic = std::move(dynamic);
  return s;
}

TEST(ThumbsRendition, TheRenditionChosen) {
  StemRow audio;
  audio.id = 9;
  audio.kind = "audio";
  struct Case {
    const char* name;
    std::vector<StemRow> stems;
    int64_t want;  // 0: none
  };
  // The rules apply in order: SDR first, an empty dynamic counting as SDR; then at least 768 wide;
  // then the nearest to that width. In the first case the HDR rendition drops out, 1920 and 854
  // are both wide enough, and 854 wins as the narrower.
  const std::vector<Case> cases = {
      {"SDR over HDR, then 768 wide over narrower",
       {videoStem(1, 1920, "pq"), videoStem(2, 1920, "sdr"), videoStem(3, 854, "sdr")}, 3},
      {"SDR over HDR even when narrower", {videoStem(1, 1920, "pq"), videoStem(2, 640, "")}, 2},
      {"of two wide the narrower", {videoStem(1, 1920, "sdr"), videoStem(2, 1280, "sdr")}, 2},
      {"of two narrow the wider", {videoStem(1, 320, "sdr"), videoStem(2, 640, "sdr")}, 2},
      {"wide over narrow", {videoStem(1, 640, "sdr"), videoStem(2, 3840, "sdr")}, 2},
      {"a tie keeps the earlier", {videoStem(1, 1280, "sdr"), videoStem(2, 1280, "sdr")}, 1},
      {"no video", {audio}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = thumbsRendition(c.stems);
    EXPECT_EQ(r ? r->id : 0, c.want);
  }
}

TEST(TrickLog, FrameTimesOtherLinesAndProgress) {
  std::vector<double> progress;
  TrickLogReader r(30, [&](double p) { progress.push_back(p); });
  // Written in pieces that split lines anywhere.
  const std::string log =
      "Input #0, matroska\n"
      "[Parsed_showinfo_2 @ 0x1] n:   0 pts:      0 pts_time:-0.04 duration: 1\n"
      "[Parsed_showinfo_2 @ 0x1] n:   1 pts:  10000 pts_time:10     duration: 1\n"
      "frame=    2 fps=0.0\n"
      "[Parsed_showinfo_2 @ 0x1] n:   2 pts:  20000 pts_time:20.5\n"
      "one\ntwo\nthree";
  // Seven bytes at a time, so the reader must keep an unfinished line until its end comes. The log
  // ends without a line break, so "three" is complete only at finish().
  for (size_t at = 0; at < log.size(); at += 7) r.write(std::string_view(log).substr(at, 7));
  auto out = r.finish();
  EXPECT_EQ(out.read, 3u);
  EXPECT_EQ(out.times, (std::vector<double>{0, 10, 20.5})) << "a negative time counts as 0";
  EXPECT_EQ(out.tail, (std::vector<std::string>{"one", "two", "three"}));
  ASSERT_EQ(progress.size(), 3u);
  // Progress is the frame's time over the 30 s given to the reader, about 0.68 for the last frame.
  EXPECT_DOUBLE_EQ(progress[2], 20.5 / 30);
}

TEST(TrickLog, AFrameNumberOutsideTheCountDropsTheTimes) {
  TrickLogReader r(0, nullptr);
  // Two frames were read, so their numbers can be 0 and 1 only. With a 5 among them the times
  // cannot be matched to frames, and all are dropped while the count stays 2.
  r.write("n: 0 pts: 0 pts_time:0\nn: 5 pts: 1 pts_time:10\n");
  auto out = r.finish();
  EXPECT_EQ(out.read, 2u);
  EXPECT_TRUE(out.times.empty());
}

TEST(TrickLog, LongLinesAreCutAtOneMebibyte) {
  TrickLogReader r(0, nullptr);
  const std::string chunk(256 * 1024, 'x');
  for (int i = 0; i < 12; i++) r.write(chunk);  // 3 MiB without an end of line
  r.write("\nlast\n");
  auto out = r.finish();
  ASSERT_EQ(out.tail.size(), 2u);
  // What goes beyond the limit is dropped up to the next line break, not kept as further lines;
  // that is why the tail has two entries.
  EXPECT_EQ(out.tail[0].size(), TrickLogReader::kLine);
  EXPECT_EQ(out.tail[1], "last");
}

TEST(SideWork, OneRunPerKeyAtATimeAndAllEndAtTheStop) {
  base::TaskGroup wg;
  auto [root, stop] = base::withCancel(base::background());
  {
    SideTasks side(wg, root);
    std::promise<void> release;
    std::shared_future<void> go = release.get_future().share();
    std::atomic<int> ran{0};
    // Holds its own copy of the shared future, so both keys can wait on the same gate.
    auto job = [&, go] {
      go.wait();
      ran++;
    };
    EXPECT_TRUE(side.post("next 1 5/-1", job));
    // Certain to find the first job unfinished, as the gate is still closed.
    EXPECT_FALSE(side.post("next 1 5/-1", job)) << "the same playback and track is under way";
    EXPECT_TRUE(side.post("next 2 5/-1", job));
    EXPECT_EQ(side.pending(), 2u);
    release.set_value();
    brindel::testsupport::eventually([&] { return side.pending() == 0; });
    EXPECT_EQ(side.pending(), 0u);
    // Two and not three: the refused job was dropped, not kept for later.
    EXPECT_EQ(ran.load(), 2);
    EXPECT_TRUE(side.post("next 1 5/-1", job)) << "free again once run";
    // Counts accepted jobs only: four were posted and one was refused.
    EXPECT_EQ(side.posted(), 3u);
    // The gate is open by now, so the third job cannot hold its worker back. The wait comes before
    // the end of the block because the job uses ran by reference.
    stop();
    EXPECT_TRUE(wg.waitFor(10s)) << "the workers end with the root context";
  }
}

}  // namespace
}  // namespace brindel::server
