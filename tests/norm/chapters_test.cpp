#include "norm/chapters.h"

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/jsonvalue.h"
#include "ff/tools.h"
#include "fixtures.h"
#include "mp4/index.h"

namespace norm = brindel::norm;
namespace ff = brindel::ff;
namespace base = brindel::base;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

namespace chapterstest {

ff::Chapter chapter(std::string start, std::string end, std::string title = "") {
  ff::Chapter c;
  c.StartTime = std::move(start);
  c.EndTime = std::move(end);
  if (!title.empty()) c.Tags["title"] = std::move(title);
  return c;
}

ff::Stream stream(int64_t index, std::string type, std::string codec) {
  ff::Stream s;
  s.Index = index;
  s.CodecType = std::move(type);
  s.CodecName = std::move(codec);
  return s;
}

}  // namespace chapterstest

TEST(Chapters, MovedToTheVideoStart) {
  using chapterstest::chapter;
  ff::Probe p;
  ff::Stream cover = chapterstest::stream(0, "video", "mjpeg");
  cover.Disposition["attached_pic"] = 1;
  cover.StartTime = "0.000000";
  ff::Stream video = chapterstest::stream(1, "video", "h264");
  video.StartTime = "1.500000";
  p.Streams = {cover, video};
  p.Chapters = {chapter("0.000000", "1.000000", "Logo"), chapter("1.000000", "300.000000", "Opening"),
                chapter("300/1", "1200/2"), chapter("1.2", "1.5")};
  EXPECT_THAT(norm::Chapters(p), ElementsAre(norm::Chapter{0, 298.5, "Opening"}, norm::Chapter{298.5, 598.5, ""}));

  // Without a video the base is 0; unreadable times read as 0 (and such a chapter ends at 0).
  p.Streams = {chapterstest::stream(0, "audio", "aac")};
  p.Chapters = {chapter("0", "10", "A"), chapter("x", "y", "B"), chapter("10", "20")};
  EXPECT_THAT(norm::Chapters(p), ElementsAre(norm::Chapter{0, 10, "A"}, norm::Chapter{10, 20, ""}));

  base::Json j = norm::Chapter{1.5, 2, "T"};
  EXPECT_EQ(base::dumpJSON(j), R"({"start":1.5,"end":2,"title":"T"})");
  EXPECT_EQ(j.get<norm::Chapter>(), (norm::Chapter{1.5, 2, "T"}));
}

TEST(OriginalArgs, ByContainerAndKind) {
  norm::OriginalTarget a{3, "audio", "aac", "en", "", "mp4", "/w/orig_3.mp4"};
  EXPECT_THAT(norm::originalArgs(a),
              ElementsAre("-map", "0:3", "-c", "copy", "-strict", "-2", "-map_metadata", "-1", "-map_chapters", "-1",
                          "-f", "mp4", "-movflags", "+frag_keyframe+empty_moov+default_base_moof", "-frag_duration",
                          "3000000", "/w/orig_3.mp4"));
  norm::OriginalTarget v{0, "video", "h264", "und", "", "mp4", "/w/orig_0.mp4"};
  auto va = norm::originalArgs(v);
  EXPECT_THAT(std::vector<std::string>(va.end() - 3, va.end()),
              ElementsAre("-min_frag_duration", "2900000", "/w/orig_0.mp4"));
  norm::OriginalTarget s{4, "subtitle", "subrip", "en", "", "mkv", "/w/orig_4.mkv"};
  EXPECT_THAT(norm::originalArgs(s),
              ElementsAre("-map", "0:4", "-c", "copy", "-map_chapters", "-1", "-f", "matroska", "/w/orig_4.mkv"));
}

// A source with a cover, an audio codec MP4 refuses (PCM), an AAC track and SubRip: the
// combined run fails, so every track is copied on its own and the PCM one as Matroska.
TEST(RunOriginal, CopiesEveryTrackTheWayItFits) {
  fftest::TempDir dir;
  fftest::ffmpegOrDie({"-f", "lavfi", "-i", "color=red:s=32x32:d=1", "-frames:v", "1", dir.file("cover.png")});
  fftest::writeFile(dir.file("a.srt"), "1\n00:00:00,200 --> 00:00:01,000\nHi\n");
  const std::string src = dir.file("src.mkv");
  fftest::ffmpegOrDie({"-f", "lavfi", "-i", "testsrc2=s=64x36:r=25:d=2", "-f", "lavfi", "-i", "sine=d=2", "-i",
                       dir.file("a.srt"), "-map", "0", "-map", "1", "-map", "1", "-map", "2", "-c:v", "libx264",
                       "-preset", "ultrafast", "-c:a:0", "pcm_s16le", "-c:a:1", "aac", "-c:s", "srt",
                       "-metadata:s:a:1", "language=fre", "-metadata:s:a:1", "title=VFQ", "-attach",
                       dir.file("cover.png"), "-metadata:s:t", "mimetype=image/png", src});
  auto probed = ff::ProbeFile(base::background(), src);
  ASSERT_TRUE(probed) << probed.error().message();
  const std::string work = dir.file("work");
  std::filesystem::create_directories(work);

  auto r = norm::RunOriginal(base::background(), src, probed->probe, work);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->Warnings.empty()) << r->Warnings[0];
  ASSERT_EQ(r->Targets.size(), 4u) << "the cover is not copied";
  EXPECT_EQ(r->Targets[0], (norm::OriginalTarget{0, "video", "h264", "und", "", "mp4", work + "/orig_0.mp4"}));
  EXPECT_EQ(r->Targets[1].Container, "mkv");
  EXPECT_EQ(r->Targets[1].File, work + "/orig_1.mkv");
  EXPECT_EQ(r->Targets[2], (norm::OriginalTarget{2, "audio", "aac", "fr-CA", "VFQ", "mp4", work + "/orig_2.mp4"}));
  EXPECT_EQ(r->Targets[3].Container, "mkv");
  EXPECT_EQ(r->Targets[3].Kind, "subtitle");
  for (auto& t : r->Targets) EXPECT_GT(std::filesystem::file_size(t.File), 0u) << t.File;
  EXPECT_FALSE(std::filesystem::exists(work + "/orig_1.mp4")) << "the refused MP4 attempt is removed";
  EXPECT_FALSE(std::filesystem::exists(work + "/orig_4.mp4"));
  auto idx = brindel::mp4::IndexFile(work + "/orig_2.mp4");
  ASSERT_TRUE(idx) << idx.error().message();
  EXPECT_FALSE(idx->Segments.empty()) << "the copy is fragmented";

  // A track that cannot be copied at all becomes a warning and leaves no file.
  ff::Probe ghost = probed->probe;
  ghost.Streams.push_back(chapterstest::stream(9, "audio", "aac"));
  auto g = norm::RunOriginal(base::background(), src, ghost, work);
  ASSERT_TRUE(g) << g.error().message();
  EXPECT_EQ(g->Targets.size(), 4u);
  ASSERT_EQ(g->Warnings.size(), 1u);
  EXPECT_THAT(g->Warnings[0], HasSubstr("track 9 cannot be copied: ffmpeg: "));
  EXPECT_FALSE(std::filesystem::exists(work + "/orig_9.mp4"));
  EXPECT_FALSE(std::filesystem::exists(work + "/orig_9.mkv"));

  // Nothing to copy: no run at all (a source that does not exist would otherwise fail).
  ff::Probe empty;
  empty.Streams = {chapterstest::stream(0, "data", "bin_data")};
  auto none = norm::RunOriginal(base::background(), dir.file("missing.mkv"), empty, work);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->Targets.empty());

  auto [ctx, cancel] = base::withCancel(base::background());
  cancel();
  auto stopped = norm::RunOriginal(ctx, src, probed->probe, work);
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(stopped.error().is(base::ErrorKind::Canceled));
}
