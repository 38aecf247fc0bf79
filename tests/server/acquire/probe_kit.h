// A real probe that the acquisitions' tests store for a library copy, so that its measure and
// verdict come from what ffprobe says of an actual file.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "ff/fixtures.h"
#include "ff/probe.h"

namespace brindel::testsupport {

// One 1280×720 H.264 file with an English sound track, made once per test program, and its
// real probe ("" when the probe failed, which the test then reports).
inline const std::string& probe720() {
  static const std::string* json = [] {
    static fftest::TempDir dir;
    const std::string file = dir.file("Film.2020.720p.WEB-DL.x264-GRP.mkv");
    fftest::ffmpegOrDie({"-f", "lavfi", "-i", "testsrc2=s=1280x720:r=5:d=0.4", "-f", "lavfi", "-i", "sine=d=0.4",
                         "-c:v", "libx264", "-preset", "ultrafast", "-c:a", "aac", "-metadata:s:a:0", "language=eng",
                         file});
    fftest::OwnTools own;
    auto p = ff::probeFile(own.ctx, file);
    EXPECT_TRUE(p.has_value()) << (p ? "" : p.error().message());
    return new std::string(p ? p->json : "");
  }();
  return *json;
}

}  // namespace brindel::testsupport
