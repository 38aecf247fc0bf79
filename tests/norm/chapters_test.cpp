/*
 * Covers moving chapters onto the video's clock and copying the tracks of a source unchanged into
 * files of their own. The first two tests need no media: they feed hand-made probe data and
 * targets and compare chapters and ffmpeg arguments exactly. The last one builds a real Matroska
 * source with ffmpeg, probes it, and passes that probe with the source path and a work directory
 * to the copy. It then checks both the returned targets and the files on disk, and reuses the same
 * source and directory for a track that fails, a source with nothing to copy and a cancelled run.
 */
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

// Times stay text, as in probe data, so tests can pass fractions or unreadable values. An empty
// title adds no tag at all, which is how an untitled chapter looks.
ff::Chapter chapter(std::string start, std::string end, std::string title = "") {
  ff::Chapter c;
  c.startTime = std::move(start);
  c.endTime = std::move(end);
  if (!title.empty()) c.tags["title"] = std::move(title);
  return c;
}

ff::Stream stream(int64_t index, std::string type, std::string codec) {
  ff::Stream s;
  s.index = index;
  s.codecType = std::move(type);
  s.codecName = std::move(codec);
  return s;
}

}  // namespace chapterstest

TEST(Chapters, MovedToTheVideoStart) {
  using chapterstest::chapter;
  ff::Probe p;
  ff::Stream cover = chapterstest::stream(0, "video", "mjpeg");
  // Marks the stream as a cover picture. It comes first and starts at 0, so taking it for the
  // video would leave the chapters unmoved.
  cover.disposition["attached_pic"] = 1;
  cover.startTime = "0.000000";
  ff::Stream video = chapterstest::stream(1, "video", "h264");
  video.startTime = "1.500000";
  p.streams = {cover, video};
  // With the base at 1.5, Logo ends before the video starts and is dropped. Opening begins at 1,
  // which would be -0.5 and is held at 0, and ends at 300 - 1.5 = 298.5. The fractions read as 300
  // and 600, giving 298.5 to 598.5. The last chapter ends exactly at the base, so nothing of it
  // remains and it is dropped too.
  p.chapters = {chapter("0.000000", "1.000000", "Logo"), chapter("1.000000", "300.000000", "Opening"),
                chapter("300/1", "1200/2"), chapter("1.2", "1.5")};
  EXPECT_THAT(norm::chapters(p), ElementsAre(norm::Chapter{0, 298.5, "Opening"}, norm::Chapter{298.5, 598.5, ""}));

  // Without a video the base is 0; unreadable times read as 0 (and such a chapter ends at 0).
  p.streams = {chapterstest::stream(0, "audio", "aac")};
  p.chapters = {chapter("0", "10", "A"), chapter("x", "y", "B"), chapter("10", "20")};
  EXPECT_THAT(norm::chapters(p), ElementsAre(norm::Chapter{0, 10, "A"}, norm::Chapter{10, 20, ""}));

  // Whole numbers are written without a fraction, so the end reads 2 and not 2.0.
  base::Json j = norm::Chapter{1.5, 2, "T"};
  EXPECT_EQ(base::dumpJSON(j), R"({"start":1.5,"end":2,"title":"T"})");
  EXPECT_EQ(j.get<norm::Chapter>(), (norm::Chapter{1.5, 2, "T"}));
}

TEST(OriginalArgs, ByContainerAndKind) {
  // The fields are stream index, kind, codec, language, title, container and output path. The
  // index is the one in the source and goes straight into -map 0:3. The fragment length is in
  // microseconds, so audio is cut every 3 seconds.
  norm::OriginalTarget a{3, "audio", "aac", "en", "", "mp4", "/w/orig_3.mp4"};
  EXPECT_THAT(norm::originalArgs(a),
              ElementsAre("-map", "0:3", "-c", "copy", "-strict", "-2", "-map_metadata", "-1", "-map_chapters", "-1",
                          "-f", "mp4", "-movflags", "+frag_keyframe+empty_moov+default_base_moof", "-frag_duration",
                          "3000000", "/w/orig_3.mp4"));
  norm::OriginalTarget v{0, "video", "h264", "und", "", "mp4", "/w/orig_0.mp4"};
  // Only the tail is compared, because that is where video differs: it gets a minimum fragment
  // length of 2.9 seconds instead of a fixed one. Fragments start at keyframes, and the minimum
  // keeps close keyframes from making very short ones.
  auto va = norm::originalArgs(v);
  EXPECT_THAT(std::vector<std::string>(va.end() - 3, va.end()),
              ElementsAre("-min_frag_duration", "2900000", "/w/orig_0.mp4"));
  // Matroska needs neither the fragment flags nor -strict, and here the source metadata is not
  // stripped.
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
  // The order of the -map options fixes the stream indexes used below: 0 video, 1 PCM, 2 AAC, 3
  // SubRip. The attached cover follows as 4.
  fftest::ffmpegOrDie({"-f", "lavfi", "-i", "testsrc2=s=64x36:r=25:d=2", "-f", "lavfi", "-i", "sine=d=2", "-i",
                       dir.file("a.srt"), "-map", "0", "-map", "1", "-map", "1", "-map", "2", "-c:v", "libx264",
                       "-preset", "ultrafast", "-c:a:0", "pcm_s16le", "-c:a:1", "aac", "-c:s", "srt",
                       "-metadata:s:a:1", "language=fre", "-metadata:s:a:1", "title=VFQ", "-attach",
                       dir.file("cover.png"), "-metadata:s:t", "mimetype=image/png", src});
  auto probed = ff::probeFile(base::background(), src);
  ASSERT_TRUE(probed) << probed.error().message();
  const std::string work = dir.file("work");
  std::filesystem::create_directories(work);

  auto r = norm::runOriginal(base::background(), src, probed->probe, work);
  ASSERT_TRUE(r) << r.error().message();
  // The message reads warnings[0], but gtest evaluates it only when the expectation fails, that is
  // when there is at least one warning.
  EXPECT_TRUE(r->warnings.empty()) << r->warnings[0];
  ASSERT_EQ(r->targets.size(), 4u) << "the cover is not copied";
  EXPECT_EQ(r->targets[0], (norm::OriginalTarget{0, "video", "h264", "und", "", "mp4", work + "/orig_0.mp4"}));
  EXPECT_EQ(r->targets[1].container, "mkv");
  EXPECT_EQ(r->targets[1].file, work + "/orig_1.mkv");
  // The probed language is fre; together with the title VFQ it becomes fr-CA, so the title takes
  // part in choosing the language.
  EXPECT_EQ(r->targets[2], (norm::OriginalTarget{2, "audio", "aac", "fr-CA", "VFQ", "mp4", work + "/orig_2.mp4"}));
  EXPECT_EQ(r->targets[3].container, "mkv");
  EXPECT_EQ(r->targets[3].kind, "subtitle");
  for (auto& t : r->targets) EXPECT_GT(std::filesystem::file_size(t.file), 0u) << t.file;
  EXPECT_FALSE(std::filesystem::exists(work + "/orig_1.mp4")) << "the refused MP4 attempt is removed";
  EXPECT_FALSE(std::filesystem::exists(work + "/orig_4.mp4"));
  auto idx = brindel::mp4::indexFile(work + "/orig_2.mp4");
  ASSERT_TRUE(idx) << idx.error().message();
  EXPECT_FALSE(idx->segments.empty()) << "the copy is fragmented";

  // A track that cannot be copied at all becomes a warning and leaves no file.
  ff::Probe ghost = probed->probe;
  // The source has no stream 9, so both the MP4 and the Matroska attempt fail. The four real
  // tracks must still come out, and the result as a whole is a success.
  ghost.streams.push_back(chapterstest::stream(9, "audio", "aac"));
  auto g = norm::runOriginal(base::background(), src, ghost, work);
  ASSERT_TRUE(g) << g.error().message();
  EXPECT_EQ(g->targets.size(), 4u);
  ASSERT_EQ(g->warnings.size(), 1u);
  EXPECT_THAT(g->warnings[0], HasSubstr("track 9 cannot be copied: ffmpeg: "));
  EXPECT_FALSE(std::filesystem::exists(work + "/orig_9.mp4"));
  EXPECT_FALSE(std::filesystem::exists(work + "/orig_9.mkv"));

  // Nothing to copy: no run at all (a source that does not exist would otherwise fail).
  ff::Probe empty;
  empty.streams = {chapterstest::stream(0, "data", "bin_data")};
  auto none = norm::runOriginal(base::background(), dir.file("missing.mkv"), empty, work);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->targets.empty());

  // Cancelling before the call shows that a stopped run is returned as an error of its own kind,
  // not turned into one warning per track.
  auto [ctx, cancel] = base::withCancel(base::background());
  cancel();
  auto stopped = norm::runOriginal(ctx, src, probed->probe, work);
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(stopped.error().is(base::ErrorKind::Canceled));
}
