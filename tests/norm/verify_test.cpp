/*
 * Checks how an output is judged against the length of its source. The time format, the tolerance
 * and the error for short files are tested on literal numbers first. The same wording and error
 * type then appear when indexWhole judges real ffmpeg files that are whole, cut short, damaged or
 * missing. The last test covers the other side, measuring how many seconds of a source can be
 * read, with progress reports and cancellation.
 */
#include "norm/verify.h"

#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fixtures.h"

namespace norm = brindel::norm;
namespace base = brindel::base;
using ::testing::HasSubstr;
using ::testing::StartsWith;

TEST(Clock, RoundsAndWritesMinutesOrHours) {
  // Rounding comes before the split into units: 3599.5 becomes 3600 and so "1:00:00", not "59:60".
  // Hours are not wrapped at a day.
  const std::pair<double, const char*> cases[] = {
      {0, "0:00"},         {59.4, "0:59"},       {59.5, "1:00"},       {97, "1:37"},
      {3599.4, "59:59"},   {3599.5, "1:00:00"},  {3723, "1:02:03"},    {36000 * 3 + 5, "30:00:05"},
  };
  for (auto [s, want] : cases) EXPECT_EQ(norm::clock(s), want) << s;
}

TEST(LastsAsLong, ToleranceIsThreeSecondsOrOnePercent) {
  struct Case {
    double got, want;
    bool whole;
  };
  // The larger allowance wins: 1 % of 7200 is 72 s, so 7128 passes, while for 100 s the 3 s count.
  // A wanted length of 0 or less passes whatever was got, and so does an output longer than its
  // source.
  const Case cases[] = {
      {97, 100, true},     {96.9, 100, false}, {7128, 7200, true}, {7127, 7200, false},
      {0, 0, true},        {0.5, -1, true},    {297, 300, true},   {296.9, 300, false},
      {0, 2, true},        {250, 200, true},
  };
  for (auto c : cases) EXPECT_EQ(norm::lastsAsLong(c.got, c.want), c.whole) << c.got << " of " << c.want;
}

TEST(ShortError, SaysBothLengthsAndCarriesThem) {
  // 96.9 s is shown as 1:37, but the error carries the unrounded value.
  base::Error e = norm::shortError("audio_0_aac_2ch.mp4", 96.9, 100);
  EXPECT_EQ(e.message(), "audio_0_aac_2ch.mp4 lasts 1:37, the source 1:40");
  const auto* d = e.as<norm::ShortError>();
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->file, "audio_0_aac_2ch.mp4");
  EXPECT_DOUBLE_EQ(d->got, 96.9);
  EXPECT_DOUBLE_EQ(d->want, 100);
  // Still found behind a wrapping error.
  EXPECT_NE(base::Error::wrap("pass", e).as<norm::ShortError>(), nullptr);
}

// Real outputs: a 12 s fragmented MP4 against sources of 12 and 20 s, and one cut short.
TEST(IndexWhole, JudgesRealOutputs) {
  fftest::TempDir dir;
  const std::string out = dir.file("audio_0_aac_2ch.mp4");
  // With an empty moov in front and fragments of 3,000,000 µs (3 s), the file stays indexable
  // after its end is cut off.
  fftest::ffmpegOrDie({"-f", "lavfi", "-i", "sine=f=440:d=12", "-c:a", "aac", "-b:a", "32k", "-f", "mp4", "-movflags",
                       "+frag_keyframe+empty_moov+default_base_moof", "-frag_duration", "3000000", out});
  const auto size = std::filesystem::file_size(out);

  auto whole = norm::indexWhole(out, 12);
  ASSERT_TRUE(whole) << whole.error().message();
  EXPECT_FALSE(whole->segments.empty());
  // A source length of 0 is unknown, so there is nothing to fall short of.
  EXPECT_TRUE(norm::indexWhole(out, 0));

  // 12 s against 20 s is well outside the 3 s allowance.
  auto shorter = norm::indexWhole(out, 20);
  ASSERT_FALSE(shorter);
  EXPECT_EQ(shorter.error().message(), "audio_0_aac_2ch.mp4 lasts 0:12, the source 0:20");
  ASSERT_NE(shorter.error().as<norm::ShortError>(), nullptr);
  // AAC is stored in whole frames of samples, so the length is not exactly 12 s.
  EXPECT_NEAR(shorter.error().as<norm::ShortError>()->got, 12, 0.1);
  EXPECT_EQ(std::filesystem::file_size(out), size) << "the check never changes the file";

  // Cut in the middle of its fragments: what is left is indexed and found short.
  std::filesystem::resize_file(out, size / 2);
  auto cut = norm::indexWhole(out, 12);
  ASSERT_FALSE(cut);
  ASSERT_NE(cut.error().as<norm::ShortError>(), nullptr) << cut.error().message();
  // The prefix "0:0" accepts any length under ten seconds, as the exact cut depends on the
  // encoder.
  EXPECT_THAT(cut.error().message(), StartsWith("audio_0_aac_2ch.mp4 lasts 0:0"));

  // A file that is no MP4 at all is an index error under the file's name, not a short one.
  fftest::writeFile(dir.file("bad.mp4"), "not a movie");
  auto bad = norm::indexWhole(dir.file("bad.mp4"), 12);
  ASSERT_FALSE(bad);
  // The error type is what tells a damaged file from a short one.
  EXPECT_EQ(bad.error().as<norm::ShortError>(), nullptr);
  EXPECT_THAT(bad.error().message(), StartsWith("bad.mp4: "));
  auto gone = norm::indexWhole(dir.file("gone.mp4"), 12);
  ASSERT_FALSE(gone);
  EXPECT_THAT(gone.error().message(), StartsWith("gone.mp4: "));
}

TEST(SourceReadable, TellsHowFarTheSourceReads) {
  fftest::TempDir dir;
  const std::string src = dir.file("src.mkv");
  // A keyframe every 5 frames, 0.2 s at 25 fps, lets a cut file be decoded almost up to the cut.
  fftest::ffmpegOrDie({"-f", "lavfi", "-i", "testsrc2=s=64x36:r=25:d=4", "-c:v", "libx264", "-preset", "ultrafast",
                       "-g", "5", src});
  double last = 0;
  auto full = norm::sourceReadable(base::background(), src, [&](double s) { last = s; });
  // err is true when there was no error.
  EXPECT_TRUE(full.err) << full.err.error().message();
  EXPECT_NEAR(full.seconds, 4, 0.2);
  // The last progress report has to equal the returned total.
  EXPECT_EQ(last, full.seconds);

  std::filesystem::resize_file(src, std::filesystem::file_size(src) / 3);
  auto cut = norm::sourceReadable(base::background(), src);
  // Only the length is checked, since ffmpeg may end a truncated file with or without an error.
  EXPECT_LT(cut.seconds, 3.0);

  auto gone = norm::sourceReadable(base::background(), dir.file("gone.mkv"));
  ASSERT_FALSE(gone.err);
  EXPECT_THAT(gone.err.error().message(), HasSubstr("ffmpeg: "));
  EXPECT_EQ(gone.seconds, 0);

  auto [ctx, cancel] = base::withCancel(base::background());
  // Cancelled before the call, so the result must name the cancellation and not an ffmpeg failure.
  cancel();
  auto stopped = norm::sourceReadable(ctx, src);
  ASSERT_FALSE(stopped.err);
  EXPECT_TRUE(stopped.err.error().is(base::ErrorKind::Canceled));
}
