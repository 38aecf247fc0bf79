// Films for the splash tests, made with lavfi at test time: fragmented MP4 renditions that
// the frames room takes pictures from, and their seek-thumbnail packs made by buildTrickplay.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "ff/fixtures.h"
#include "frames/fixture.h"
#include "mp4/index.h"
#include "mp4/indexjson.h"
#include "norm/trick.h"
#include "server/playback/stems.h"

namespace splashtest {

namespace fs = std::filesystem;
using namespace brindel;

inline const std::vector<std::string> kFragmented = {
    "-c:v", "libx264", "-preset", "ultrafast", "-g", "25", "-keyint_min", "25", "-sc_threshold", "0",
    "-pix_fmt", "yuv420p", "-movflags", "frag_keyframe+empty_moov+default_base_moof"};

// 60 s at 320 × 180: a test pattern (0–15 s), flat black (15–25 s), a zooming fractal with a
// band of bright bars in its lowest rows (25–35 s), the fractal alone (35–60 s). Hard cuts.
inline std::string film(const fftest::TempDir& dir) {
  const std::string out = dir.file("film.mp4");
  std::string bars;
  for (int i = 0; i < 16; ++i) bars += fmt::format(",drawbox=x={}:y=150:w=6:h=20:c=white:t=fill:enable='between(t,10,20)'", 10 + 19 * i);
  std::vector<std::string> args = {"-f", "lavfi", "-i", "testsrc2=size=320x180:rate=25:duration=15",
                                   "-f", "lavfi", "-i", "color=black:size=320x180:rate=25:duration=10",
                                   "-f", "lavfi", "-i", "mandelbrot=size=320x180:rate=25",
                                   "-filter_complex",
                                   "[2:v]trim=duration=35,setpts=PTS-STARTPTS,hue=H=floor(t/4)*1.3:s=1.5" + bars +
                                       "[m];[0:v][1:v][m]concat=n=3:v=1[v]",
                                   "-map", "[v]"};
  args.insert(args.end(), kFragmented.begin(), kFragmented.end());
  args.push_back(out);
  fftest::ffmpegOrDie(args);
  return out;
}

// The film's seek thumbnails, a 160-pixel-wide tile every `every` seconds.
inline norm::TrickMeta pack(const fftest::TempDir& dir, const std::string& video, int every, const std::string& out) {
  const std::string frames = dir.file("trick-" + std::to_string(every));
  fs::create_directories(frames);
  fftest::ffmpegOrDie({"-i", video, "-vf", fmt::format("fps=1/{},scale=160:90", every), "-start_number", "1",
                       frames + "/%06d.png"});
  auto meta = norm::buildTrickplay(base::background(), {frames}, every, {}, 1, out);
  EXPECT_TRUE(meta) << meta.error().message();
  return meta ? *meta : norm::TrickMeta{};
}

// The video as a rendition of the media (copied into the store at rel, indexed).
inline int64_t rendition(framestest::Library& lib, int64_t media, const std::string& video, const std::string& rel,
                         int w, int h) {
  fs::create_directories(fs::path(lib.path(rel)).parent_path());
  fs::copy_file(video, lib.path(rel), fs::copy_options::overwrite_existing);
  const int64_t s = lib.stem(media, "video", rel, "avc1.64000c", w, h);
  auto idx = mp4::indexFile(video);
  EXPECT_TRUE(idx);
  if (idx) { EXPECT_TRUE(server::setStemIdx(*lib.app.db, s, mp4::indexJSON(*idx))); }
  return s;
}

// The pack as the media's trick stem (copied into the store at rel).
inline int64_t trickStem(framestest::Library& lib, int64_t media, const std::string& packFile, const norm::TrickMeta& m,
                         const std::string& rel) {
  fs::create_directories(fs::path(lib.path(rel)).parent_path());
  fs::copy_file(packFile, lib.path(rel), fs::copy_options::overwrite_existing);
  const int64_t s = lib.stem(media, "trick", rel);
  base::Json j = m;
  EXPECT_TRUE(server::setStemIdx(*lib.app.db, s, j.dump()));
  return s;
}

}  // namespace splashtest
