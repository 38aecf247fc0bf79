// Media and fake programs for the ffmpeg tests, made at test time.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "ff/tools.h"

namespace fftest {

// Tools of a test's own (the programs found by their bare names on the PATH until located
// elsewhere) and a context that carries them to every run made under it.
struct OwnTools {
  std::shared_ptr<brindel::ff::Tools> tools = std::make_shared<brindel::ff::Tools>();
  brindel::base::Context ctx = brindel::ff::withTools(brindel::base::background(), tools);
};

// A fresh folder under /tmp, removed with everything in it at the end of the scope.
struct TempDir {
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  std::string path;
  std::string file(const std::string& name) const { return path + "/" + name; }
};

// Files made once per test run with ffmpeg's lavfi sources.
struct Media {
  std::string sdr;        // H.264 8-bit untagged, stereo eng + 5.1 fre audio, forced ger subtitle, 2 chapters (mkv)
  std::string pq;         // HEVC 10-bit tagged PQ, HDR10 SEI with max-cll 4000 (mkv)
  std::string hlg;        // HEVC 10-bit tagged HLG (mp4)
  std::string untagged;   // HEVC 10-bit with BT.2020 primaries only: untagged PQ (mkv)
  std::string many;       // 999 audio streams (mkv)
  std::string notMedia;   // a text file
  std::string truncated;  // the first 300 bytes of an mp4
};
const Media& media();

// Video sources for the analysis and video-stage tests, made once per test run.
struct Sources {
  std::string barred;      // 1920×1080 H.264, 1 s at 25 fps, the picture 1920×800 between black rows 140 high
  std::string interlaced;  // 320×240 H.264, 2 s of 25 fps top-field-first interlaced frames
  std::string hd;          // 1280×720 H.264, 2 s at 25 fps, progressive
};
const Sources& sources();

void writeFile(const std::string& path, const std::string& content, int mode = 0644);
std::string readText(const std::string& path);
// A "#!/bin/sh" program in dir.
std::string fakeTool(const std::string& dir, const std::string& name, const std::string& body);
// Runs ffmpeg (the real one, by name) with the arguments; fails the test on an error.
void ffmpegOrDie(const std::vector<std::string>& args);
// A process that is gone or a zombie no longer runs.
bool running(pid_t pid);
// Waits up to 5 s for the process to stop running.
bool stopsRunning(pid_t pid);
// The real programs' paths on the PATH.
std::string realFFmpeg();
std::string realFFprobe();

}  // namespace fftest
