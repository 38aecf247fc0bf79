// The developer tool on sources made by ffmpeg: what it prints and what it writes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "../ff/fixtures.h"
#include "base/jsonvalue.h"
#include "fakeff.h"
#include "ff/cmd.h"
#include "media.h"
#include "mp4/index.h"

using namespace brindel;
using base::Json;
using ::testing::HasSubstr;

namespace {

// doc keeps its default value when the tool fails or prints something that is not JSON, so tests
// check ok before they read it.
struct Ran {
  Json doc;
  bool ok = false;
};

// Success is judged by the exit status alone. Output that does not parse is recorded as a test
// failure here, but ok stays true.
Ran normctl(std::vector<std::string> args) {
  ff::Cmd cmd(base::background(), NORMCTL, std::move(args));
  auto out = cmd.output();
  Ran r;
  r.ok = out.status.has_value();
  if (!r.ok) return r;  // a failure prints its reason on standard error only
  auto j = base::parseJSON(out.text);
  EXPECT_TRUE(j) << out.text;
  if (j) r.doc = *j;
  return r;
}

}  // namespace

TEST(Normctl, AnalysePrintsTheCropAndTheRate) {
  const auto& src = fftest::sources();
  auto barred = normctl({"analyse", src.barred});
  ASSERT_TRUE(barred.ok);
  // The crop keeps the full width and starts 140 lines down; with equal bars, 140 + 800 + 140
  // makes a 1080-line frame.
  EXPECT_EQ(barred.doc["analysis"]["crop"], Json::parse(R"({"W":1920,"H":800,"X":0,"Y":140})"));
  EXPECT_EQ(barred.doc["analysis"]["disp_w"], 1920);
  EXPECT_EQ(barred.doc["analysis"]["disp_h"], 800);
  auto interlaced = normctl({"analyse", src.interlaced});
  ASSERT_TRUE(interlaced.ok);
  EXPECT_EQ(interlaced.doc["analysis"]["fps"], "50");
  EXPECT_EQ(interlaced.doc["analysis"]["scan"], "interlaced");

  auto missing = normctl({"analyse", "/no/such/file.mkv"});
  EXPECT_FALSE(missing.ok);
}

TEST(Normctl, PlanAndVideoOfATwoRungLadder) {
  const auto& src = fftest::sources();
  normtest::TempDir dir;
  std::string profile =
      R"({"name":"test","ladder":[{"height":480,"kbps":1200},{"height":240,"kbps":400}],"codecs":["h264"],)"
      R"("mode":"speed","trickplay":1})";
  auto plan = normctl({"plan", src.hd, "--describe", "--profile", profile});
  ASSERT_TRUE(plan.ok) << plan.doc.dump();
  // The commands of all passes are joined, so the checks hold whichever pass carries the text. A
  // pass without a command adds an empty line.
  std::string commands;
  for (auto& p : plan.doc["passes"]) commands += p.value("command", "") + "\n";
  EXPECT_THAT(commands, HasSubstr("-filter_complex"));
  EXPECT_THAT(commands, HasSubstr("video_480p_h264_8b_sdr.mp4"));

  auto video = normctl({"video", src.hd, "--describe", "--out", dir.path, "--profile", profile});
  ASSERT_TRUE(video.ok) << video.doc.dump();
  struct Want {
    const char* file;
    int w, h;
  };
  // Widths follow a 16:9 picture and land on the nearest even number, as 4:2:0 video needs: 480
  // lines give 853.3, so 854, and 240 lines give 426.7, so 426.
  for (auto want : {Want{"video_480p_h264_8b_sdr.mp4", 854, 480}, Want{"video_240p_h264_8b_sdr.mp4", 426, 240}}) {
    SCOPED_TRACE(want.file);
    auto idx = mp4::indexFile(dir.path + "/" + want.file);
    ASSERT_TRUE(idx) << idx.error().message();
    EXPECT_EQ(idx->width, want.w);
    EXPECT_EQ(idx->height, want.h);
    EXPECT_FALSE(idx->segments.empty());
  }
  EXPECT_TRUE(std::filesystem::exists(dir.path + "/trick/000001.png"));
  EXPECT_TRUE(std::filesystem::exists(dir.path + "/trick/000002.png"));

  // The same call without --out has to fail, since there is nowhere to write the files.
  auto noOut = normctl({"video", src.hd, "--describe", "--profile", profile});
  EXPECT_FALSE(noOut.ok);
}

// The stages of pass 0 beside its video: audio, subtitles and chapters, then the same answer
// from the checkpoint.
TEST(Normctl, PassMakesTheStagesBesideTheVideo) {
  normtest::TempDir dir;
  const std::string film = dir.path + "/film.mkv";
  normtest::makeFilm(film, 1.5);
  const std::string work = dir.path + "/work";
  auto first = normctl({"pass", film, "--work", work, "--describe"});
  ASSERT_TRUE(first.ok);
  // A reference into first.doc, so first must stay alive and unchanged until the second run is
  // compared with it.
  const Json& r = first.doc["result"];
  // The 5.1 track gives three files (stereo, six channels, light) and the stereo track two
  // (stereo, light). Entry 1 is therefore the six-channel file of track 0.
  ASSERT_EQ(r["Audio"].size(), 5u);
  EXPECT_EQ(r["Audio"][1]["file"], work + "/audio_0_aac_6ch.mp4");
  // Two subtitle tracks give three files, because the ASS track is also kept in its own format,
  // which comes last.
  ASSERT_EQ(r["Subs"].size(), 3u);
  EXPECT_EQ(r["Subs"][2]["kind"], "ass");
  EXPECT_EQ(r["Chapters"].size(), 2u);
  EXPECT_TRUE(r["AudioFailed"].empty());
  EXPECT_TRUE(std::filesystem::exists(work + "/checkpoint.json"));
  auto second = normctl({"pass", film, "--work", work, "--describe"});
  ASSERT_TRUE(second.ok);
  // The whole result is compared, so a field that the checkpoint loses or changes on its way
  // through JSON fails here.
  EXPECT_EQ(second.doc["result"], r);

  EXPECT_FALSE(normctl({"pass", film, "--describe"}).ok) << "a pass needs its work folder";
  // The work folder is the good one from above, so the pass number alone makes this call fail.
  EXPECT_FALSE(normctl({"pass", film, "--work", work, "--describe", "--pass", "7"}).ok);
}
