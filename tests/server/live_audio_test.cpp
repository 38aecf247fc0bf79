// Converted sound for real: a file with AC-3 5.1 sound is prepared for direct play, and its
// sound pieces are asked for as a player asks for them. ffmpeg makes the runs and the
// remuxes; ffprobe reads the pieces joined with their init segment.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <span>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/context.h"
#include "direct_fixture.h"
#include "ff/cmd.h"
#include "ff/fixtures.h"
#include "http/recorder.h"
#include "http/request.h"
#include "mp4/index.h"
#include "mp4/reader.h"
#include "server/core/app.h"
#include "server/direct/prepare.h"
#include "server/direct/serve.h"
#include "server/live/detail/audio.h"
#include "server/live/detail/sound.h"
#include "server/live/state.h"
#include "support/eventually.h"
#include "support/tempapp.h"

namespace brindel::server {
namespace {

namespace fs = std::filesystem;

struct Packet {
  int64_t pts = 0;
  int64_t duration = -1;  // -1 where ffprobe gives none (N/A)
};

// The audio packets of a file, by ffprobe.
std::vector<Packet> packetsOf(const std::string& path) {
  ff::Cmd c(base::background(), fftest::realFFprobe(),
            {"-v", "error", "-select_streams", "a:0", "-show_entries", "packet=pts,duration", "-of", "csv=p=0", path});
  auto out = c.output();
  EXPECT_TRUE(out.status) << out.text;
  std::vector<Packet> ps;
  std::istringstream in(out.text);
  std::string line;
  while (std::getline(in, line)) {
    Packet p;
    if (std::sscanf(line.c_str(), "%ld,%ld", &p.pts, &p.duration) >= 1) ps.push_back(p);
  }
  return ps;
}

class LiveAudio : public ::testing::Test {
 protected:
  // A 20 s H.264 file with keyframes every 2 s and AC-3 sound of the given channels and
  // length, prepared for direct play; its media id.
  int64_t film(const std::string& name, int channels, int soundSeconds, const std::string& fp) {
    const int64_t m = fx.add(name,
                             {"-f", "lavfi", "-i", "testsrc2=size=320x180:rate=25:duration=20", "-f", "lavfi", "-i",
                              fmt::format("sine=frequency=440:duration={}", soundSeconds), "-map", "0", "-map", "1",
                              "-c:v", "libx264", "-preset", "ultrafast", "-g", "50", "-c:a", "ac3", "-ac",
                              std::to_string(channels), "-metadata:s:a:0", "language=eng"},
                             fp);
    auto r = fx.run("direct", m, jobDirect);
    EXPECT_TRUE(r) << r.error().message();
    return m;
  }
  struct Answer {
    int status = 0;
    std::string body;
    std::string type;
  };
  Answer piece(int64_t media, int64_t stem, const std::string& name) {
    http::Recorder w;
    auto r = http::Request::make("GET", fmt::format("/s/t/{}/{}", stem, name));
    serveLiveAudio(*t.app, w, r, media, stem, name, nullptr);
    w.finish();
    return {w.status, w.body, std::string(w.get("Content-Type"))};
  }

  testing::TempApp t{"live-audio"};
  testing::DirectMedia fx{*t.app};
};

TEST_F(LiveAudio, PiecesLineUpFrameExactly) {
  const int64_t m = film("Film.mkv", 6, 20, "a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1");
  auto info = readPieces(*t.app, m);
  ASSERT_TRUE(info) << info.error().message();
  const DirectInfo& d = *(*info)->d;
  ASSERT_EQ(d.audio.size(), 1u);
  ASSERT_TRUE(d.audio[0].live) << "AC-3 is offered converted";
  ASSERT_GE(d.starts.size(), 3u);

  struct Case {
    int64_t stem;
    int frame;
    int channels;
  };
  for (const Case c : {Case{-3000, 1024, 6}, Case{-5000, 1536, 6}, Case{-4000, 1024, 2}}) {
    SCOPED_TRACE(c.stem);
    auto init = piece(m, c.stem, "init");
    ASSERT_EQ(init.status, 200) << init.body;
    EXPECT_EQ(init.type, "audio/mp4");
    // The pieces are written for a track at 48 kHz: the init must say so.
    mp4::BytesReader ir(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(init.body.data()), init.body.size()));
    auto initIndex = mp4::indexReader(ir, static_cast<int64_t>(init.body.size()));
    ASSERT_TRUE(initIndex) << initIndex.error().message();
    EXPECT_EQ(initIndex->timescale, 48000u);
    std::string joined = init.body;
    std::vector<int64_t> firsts;
    for (size_t n = 0; n < d.starts.size(); ++n) {
      auto p = piece(m, c.stem, std::to_string(n));
      ASSERT_EQ(p.status, 200) << n << ": " << p.body;
      joined += p.body;
      firsts.push_back(pieceFrames(d, n, c.frame / 48000.0).first);
    }
    const std::string path = fx.dir.file(fmt::format("joined{}.mp4", -c.stem));
    std::ofstream(path, std::ios::binary) << joined;
    const auto ps = packetsOf(path);
    const int64_t end = pieceFrames(d, d.starts.size() - 1, c.frame / 48000.0).second;
    // The pieces end with the sound (20 s), short of the cut's end when the video is longer;
    // the encoder's delay may carry it into one more frame.
    const int64_t count = static_cast<int64_t>(ps.size());
    EXPECT_LE(count, end);
    EXPECT_GE(count * c.frame, 20 * 48000) << "the whole sound";
    EXPECT_LT(count * c.frame, 20 * 48000 + 2 * c.frame) << "and nothing after it";
    const int64_t delay = std::llround(d.delay * 48000);
    for (size_t i = 0; i < ps.size(); ++i) {
      ASSERT_EQ(ps[i].pts, static_cast<int64_t>(i) * c.frame + delay) << "packet " << i;
      if (ps[i].duration >= 0) { ASSERT_EQ(ps[i].duration, c.frame) << "packet " << i; }
    }
    for (size_t n = 1; n < firsts.size(); ++n)
      EXPECT_GE(firsts[n] * c.frame, std::llround(d.starts[n] * 48000)) << "piece " << n << " starts in its segment";
  }
}

TEST_F(LiveAudio, StemsPieceNamesAndTheSharedInit) {
  const int64_t stereoFilm = film("Stereo.mkv", 2, 20, "b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2");
  const int64_t other = film("Other.mkv", 2, 20, "c3c3c3c3c3c3c3c3c3c3c3c3c3c3c3c3c3c3c3c3");
  auto info = readPieces(*t.app, stereoFilm);
  ASSERT_TRUE(info);
  const size_t segments = (*info)->d->starts.size();
  struct Case {
    int64_t stem;
    std::string name;
    int status;
  };
  const Case cases[] = {
      {-5000, "init", 404},                          // E-AC-3 only for more than 2 channels
      {-3001, "init", 404},                          // no track 1
      {-3000, std::to_string(segments), 404},        // an index equal to the number of segments
      {-3000, "-1", 404},
      {-3000, "01x", 404},
      {-3000, "init", 200},
  };
  for (const auto& c : cases) {
    auto a = piece(stereoFilm, c.stem, c.name);
    EXPECT_EQ(a.status, c.status) << c.stem << " " << c.name << ": " << a.body;
    if (c.status == 404) {
      EXPECT_EQ(a.body.substr(0, 18), "404 page not found");
    }
  }
  auto& cache = *directOfApp(*t.app).pieces;
  EXPECT_TRUE(cache.liveHas("aac-init/2/160")) << "2-channel AAC at 160 kb/s";
  const size_t held = cache.size();
  EXPECT_EQ(piece(other, -3000, "init").status, 200);
  EXPECT_EQ(cache.size(), held) << "another media's init is the same piece";

  // A piece made for a player, then the next made in the background from the same run.
  auto p0 = piece(stereoFilm, -3000, "0");
  ASSERT_EQ(p0.status, 200);
  DirectTrack tr = (*info)->d->audio[0];
  tr.sound = (*info)->sound;
  EXPECT_TRUE(cache.liveHas(audioPieceKey(stereoFilm, -3000, codec(tr), 0)));
}

TEST_F(LiveAudio, ASoundThatEndsEarly) {
  const int64_t m = film("Short.mkv", 2, 7, "d4d4d4d4d4d4d4d4d4d4d4d4d4d4d4d4d4d4d4d4");
  auto info = readPieces(*t.app, m);
  ASSERT_TRUE(info);
  const DirectInfo& d = *(*info)->d;
  const double s = 1024 / 48000.0;
  const size_t holding = segmentAt(d, 6.5);
  ASSERT_LT(holding + 1, d.starts.size()) << "the sound ends before the last segment";
  DirectTrack tr = d.audio[0];
  tr.sound = (*info)->sound;
  const auto [first, end] = pieceFrames(d, holding, s);
  auto raw = soundFrames(base::background(), *t.app, 0, true, (*info)->src, m, first, tr, end);
  ASSERT_TRUE(raw) << raw.error().message();
  int64_t count = 0;
  for (size_t at = 0; at + 7 <= raw->size(); ++count) at += aacSound().size(reinterpret_cast<const unsigned char*>(raw->data() + at));
  EXPECT_GT(count, 0);
  EXPECT_LT(count, end - first) << "the range that holds the end is shorter";
  const auto [after, afterEnd] = pieceFrames(d, d.starts.size() - 1, s);
  auto past = soundFrames(base::background(), *t.app, 0, true, (*info)->src, m, after, tr, afterEnd);
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error().message(), "no sound in this piece");
  EXPECT_EQ(piece(m, -3000, std::to_string(d.starts.size() - 1)).status, 500);

  // The sweep drops the runs once nobody reads them, and their files with them.
  t.clock.advance(std::chrono::seconds(16));
  soundSweep(*t.app);
  t.clock.advance(std::chrono::seconds(1));
  soundSweep(*t.app);
  EXPECT_TRUE(liveOf(*t.app).soundRuns.empty());
  EXPECT_TRUE(brindel::testsupport::eventually(
      [&] { return !fs::exists(soundDir(*t.app)) || fs::is_empty(soundDir(*t.app)); }));
}

}  // namespace
}  // namespace brindel::server
