/*
 * Runs the subtitle conversion with real ffmpeg on small films and sidecar files made in a
 * temporary folder, then reads back the files it wrote. Embedded tracks go from a probe through
 * the choice of one track per slot into one ffmpeg run, which gives WebVTT, ASS and picture packs
 * on the video's time line. Sidecars take a separate path that needs no probe and turns an
 * unreadable file into a warning. The work folder must exist before a conversion, so the tests
 * create it first.
 */
#include "norm/substage.h"

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/atomicfile.h"
#include "base/jsonvalue.h"
#include "base/text.h"
#include "ff/tools.h"
#include "fixtures.h"
#include "media.h"
#include "pack/pack.h"
#include "subs/streams.h"
#include "subs/vtt.h"

namespace norm = brindel::norm;
namespace ff = brindel::ff;
namespace base = brindel::base;
namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

namespace substagetest {

// A failed probe is recorded as a test failure and an empty probe is returned, since the fatal
// ASSERT macros can't be used in a function that returns a value.
ff::Probe probeOf(const std::string& path) {
  auto p = ff::probeFile(base::background(), path);
  EXPECT_TRUE(p) << p.error().message();
  return p ? p->probe : ff::Probe{};
}

// A file that can't be read gives an empty text, so the checks on its content fail instead of the
// test crashing.
std::string text(const std::string& path) {
  auto t = base::readFile(path);
  return t ? *t : std::string();
}

// Three PGS cues on a 720 × 480 frame at 1 s, 5 s and 7.25 s of the subtitle stream.
std::string threeCues() {
  using namespace substreams;
  std::vector<TimedSet> sets;
  // Counts from 0 to 5 over the show and clear sets together: the first picture gets 0 and its
  // clearing, one second later, gets 1.
  unsigned n = 0;
  for (double t : {1.0, 5.0, 7.25}) {
    sets.push_back({t, showRect(720, 480, 100, 400, 200, 30, n++)});
    sets.push_back({t + 1, clearSet(720, 480, n++)});
  }
  return supFile(sets);
}

// Start and end of the first Dialogue line of an ASS text.
std::pair<double, double> firstDialogue(const std::string& ass) {
  auto at = ass.find("Dialogue: ");
  if (at == std::string::npos) return {-1, -1};
  // On a last line without a line break the length is huge, and substr stops at the end of the
  // text. Field 0 is "Dialogue: " with the layer, so start and end are fields 1 and 2. The -1 pair
  // returned on failure can't pass for a cue time.
  auto fields = base::split(ass.substr(at, ass.find('\n', at) - at), ",");
  if (fields.size() < 3) return {-1, -1};
  return {brindel::subs::parseASS(fields[1]), brindel::subs::parseASS(fields[2])};
}

std::vector<std::string> describe(const std::vector<norm::SubTarget>& subs) {
  std::vector<std::string> out;
  // One line per result, such as "3 en vtt sub_0.vtt". The folder is left out because the
  // temporary path differs from run to run.
  for (auto& s : subs) out.push_back(fmt::format("{} {} {} {}", s.stream, s.lang, s.kind, fs::path(s.file).filename().string()));
  return out;
}

}  // namespace substagetest

// The Done-when source: SubRip (eng) and ASS (fra) become sub_0.vtt, sub_1.vtt and sub_1.ass.
TEST(RunSubtitles, TextAndASSTracks) {
  fftest::TempDir dir;
  const std::string src = dir.file("film.mkv");
  normtest::makeFilm(src, 2);
  ff::Probe p = substagetest::probeOf(src);
  const std::string work = dir.file("work");
  fs::create_directories(work);

  // No lead, no dropped or taken tracks and no extra outputs: the plain case that the later calls
  // in this test vary one part at a time.
  auto r = norm::subtitlesWith(base::background(), src, p, std::nullopt, 0, work, {}, {}, {});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->warnings.empty());
  EXPECT_TRUE(r->ran);
  // File numbers count the chosen tracks, not the streams: stream 3 is number 0 and stream 4 is
  // number 1. The ASS track yields two files with one number, plain text and the styled original.
  EXPECT_THAT(substagetest::describe(r->subs),
              ElementsAre("3 en vtt sub_0.vtt", "4 fr vtt sub_1.vtt", "4 fr ass sub_1.ass"));
  EXPECT_EQ(r->subs[0].codec, "subrip");
  EXPECT_EQ(r->subs[2].codec, "ass");
  auto vtt = brindel::subs::parseVTTText(substagetest::text(work + "/sub_0.vtt"));
  ASSERT_EQ(vtt.cues.size(), 2u);
  EXPECT_EQ(vtt.cues[0].text, "Hello");
  // The encoder's priming may move the file's tracks a little; the cues keep their spacing.
  const auto [s0, e0] = vtt.cues[0].times();
  const double s1 = vtt.cues[1].times().first;
  EXPECT_NEAR(s0, 0.2, 0.05);
  EXPECT_NEAR(e0 - s0, 0.8, 1e-3);
  EXPECT_THAT(substagetest::text(work + "/sub_1.vtt"), HasSubstr("Bonjour"));
  const auto [a0, b0] = substagetest::firstDialogue(substagetest::text(work + "/sub_1.ass"));
  EXPECT_NEAR(a0, 0.3, 0.05);
  // ASS times have hundredths of a second, so the tolerance is just above 0.01, where WebVTT with
  // its milliseconds allows 0.001.
  EXPECT_NEAR(b0 - a0, 0.8, 0.011);

  // The video lead moves every text time earlier; a cue that would start before 0 starts at 0.
  auto led = norm::subtitlesWith(base::background(), src, p, std::nullopt, 0.5, work, {}, {}, {});
  ASSERT_TRUE(led);
  vtt = brindel::subs::parseVTTText(substagetest::text(work + "/sub_0.vtt"));
  ASSERT_EQ(vtt.cues.size(), 2u);
  EXPECT_EQ(vtt.cues[0].times().first, 0);
  // Moving the start up to 0 shortens the cue and doesn't shift it: 0.2 to 1.0 becomes 0 to 0.5,
  // with the end still exactly the lead earlier.
  EXPECT_NEAR(vtt.cues[0].times().second, e0 - 0.5, 1e-3);
  EXPECT_NEAR(vtt.cues[1].times().first, s1 - 0.5, 1e-3);
  const auto [a1, b1] = substagetest::firstDialogue(substagetest::text(work + "/sub_1.ass"));
  EXPECT_EQ(a1, 0);
  EXPECT_NEAR(b1, b0 - 0.5, 0.011);

  // The caller's extra outputs ride on the same run; a dropped track and a taken slot are left out.
  norm::SubChoice choice{{3}, {{"fr", false, 0}}};
  // Stream 3 is dropped and the French slot is taken, so no track is left. The work folder doesn't
  // exist either, which is harmless as long as nothing runs.
  auto extra = norm::subtitlesWith(base::background(), src, p, std::nullopt, 0, dir.file("none"), choice, {},
                                   {"-map", "0:a:0", "-t", "0.5", "-f", "wav", dir.file("extra.wav")});
  ASSERT_TRUE(extra);
  EXPECT_TRUE(extra->subs.empty());
  EXPECT_FALSE(extra->ran) << "nothing to convert, so no run";
  EXPECT_FALSE(fs::exists(dir.file("extra.wav")));
  choice.taken.clear();
  // With the slot free again the French track is converted, and the extra output is made by the
  // same run.
  extra = norm::subtitlesWith(base::background(), src, p, std::nullopt, 0, work, choice, {},
                              {"-map", "0:a:0", "-t", "0.5", "-f", "wav", dir.file("extra.wav")});
  ASSERT_TRUE(extra) << extra.error().message();
  EXPECT_TRUE(extra->ran);
  EXPECT_GT(fs::file_size(dir.file("extra.wav")), 0u);
  // The numbering starts at 0 for the tracks kept in this call, so stream 4 is now sub_0 where it
  // was sub_1 before.
  EXPECT_THAT(substagetest::describe(extra->subs), ElementsAre("4 fr vtt sub_0.vtt", "4 fr ass sub_0.ass"));

  // A failed text run fails the stage.
  auto failed = norm::subtitlesWith(base::background(), src, p, std::nullopt, 0, dir.file("missing/folder"), {},
                                    {}, {});
  ASSERT_FALSE(failed);
  // The message names the stage and then the tool, so the caller can show it as it is.
  EXPECT_THAT(failed.error().message(), HasSubstr("subtitles: ffmpeg: "));

  auto [ctx, cancel] = base::withCancel(base::background());
  cancel();
  auto stopped = norm::subtitlesWith(ctx, src, p, std::nullopt, 0, work, {}, {}, {});
  ASSERT_FALSE(stopped);
  // A cancelled context must come back as its own kind of error, so that a stop isn't taken for a
  // failed conversion.
  EXPECT_TRUE(stopped.error().is(base::ErrorKind::Canceled));
}

// Two English text tracks keep only the better one; a PGS track becomes an image pack, listed
// first, from the same run; an unsupported track is a warning.
TEST(RunSubtitles, PicturesAndTheBetterTrackOfASlot) {
  fftest::TempDir dir;
  fftest::writeFile(dir.file("cues.sup"), substagetest::threeCues());
  fftest::writeFile(dir.file("a.srt"), "1\n00:00:00,500 --> 00:00:01,000\nSDH line\n");
  fftest::writeFile(dir.file("b.srt"), "1\n00:00:00,500 --> 00:00:01,000\nPlain line\n");
  const std::string src = dir.file("film.mkv");
  // Every input keeps its times and starts 1 s later: the video and the file start at 1 s, the
  // pictures at 2, 6 and 8.25 s.
  fftest::ffmpegOrDie({"-copyts", "-itsoffset", "1", "-f", "lavfi", "-i", "testsrc2=s=720x480:r=5:d=2", "-itsoffset", "1", "-i",
                       dir.file("a.srt"), "-itsoffset", "1", "-i", dir.file("b.srt"), "-itsoffset", "1", "-i",
                       dir.file("cues.sup"), "-map", "0", "-map", "1", "-map", "2", "-map", "3", "-c:v", "libx264",
                       "-preset", "ultrafast", "-c:s:0", "srt", "-c:s:1", "srt", "-c:s:2", "copy",
                       "-metadata:s:s:0", "language=eng", "-metadata:s:s:0", "title=English SDH",
                       "-metadata:s:s:1", "language=eng", "-metadata:s:s:2", "language=fre", src});
  ff::Probe p = substagetest::probeOf(src);
  ASSERT_EQ(p.streams.size(), 4u);
  ASSERT_EQ(p.streams[3].codecName, "hdmv_pgs_subtitle");
  // This track exists in the probe but not in the file, so asking ffmpeg for stream 7 would fail
  // the run. The success below shows that unsupported tracks are left out beforehand.
  ff::Stream odd = p.streams[1];
  odd.index = 7;
  odd.codecName = "eia_608";
  p.streams.push_back(odd);

  const std::string work = dir.file("work");
  fs::create_directories(work);
  auto r = norm::subtitlesWith(base::background(), src, p, std::nullopt, 0, work, {}, {}, {});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_THAT(r->warnings, ElementsAre("subtitles 7: unsupported codec eia_608"));
  // Stream 1 loses the English slot to stream 2 because of its SDH title. Numbers follow the
  // source order of the kept tracks, so the pictures have number 1 although they are listed first.
  EXPECT_THAT(substagetest::describe(r->subs), ElementsAre("3 fr img sub_1.pack", "2 en vtt sub_0.vtt"));
  EXPECT_THAT(substagetest::text(work + "/sub_0.vtt"), HasSubstr("Plain line"));
  EXPECT_FALSE(r->subs[1].sdh);
  EXPECT_EQ(r->subs[0].events, 3);
  for (auto& e : fs::directory_iterator(work)) {
    EXPECT_NE(e.path().extension(), ".bin") << "packet copies never outlive the stage";
    EXPECT_NE(e.path().extension(), ".crc");
  }

  // The pack: its meta, one PNG per picture, each with its event on the video's time line.
  auto f = brindel::pack::FileReader::open(r->subs[0].file);
  ASSERT_TRUE(f);
  auto h = brindel::pack::readHeader(*f);
  ASSERT_TRUE(h) << h.error().message();
  EXPECT_EQ(h->meta, R"({"kind":"subimg","count":3})");
  ASSERT_EQ(h->items.size(), 3u);
  // The pictures lie at 2, 6 and 8.25 s in the file and the video starts at 1 s; the events count
  // from the video's start.
  const double starts[] = {1, 5, 7.25};
  for (size_t i = 0; i < 3; ++i) {
    auto x = base::parseJSON(h->items[i].extra);
    ASSERT_TRUE(x);
    EXPECT_NEAR((*x)["start"].get<double>(), starts[i], 1e-3) << i;
    // Sizes are fractions of the frame, so the player can scale them: 200 of 720 pixels is about
    // 0.278.
    EXPECT_NEAR((*x)["w"].get<double>(), 200.0 / 720, 1e-6);
    // The event describes the picture's place and time; the PNG bytes are in the pack's part of
    // the same index.
    EXPECT_FALSE(x->contains("png"));
    auto png = brindel::pack::readPart(*f, *h, int64_t(i));
    ASSERT_TRUE(png);
    // A PNG file begins with one non-text byte and then the letters PNG, so the comparison starts
    // at offset 1.
    EXPECT_EQ(png->substr(1, 3), "PNG");
  }
}

TEST(RunSubtitles, NothingToConvert) {
  fftest::TempDir dir;
  ff::Probe p;
  ff::Stream v;
  v.index = 0;
  v.codecType = "video";
  ff::Stream odd;
  odd.index = 1;
  odd.codecType = "subtitle";
  odd.codecName = "dvb_teletext";
  p.streams = {v, odd};
  // The source does not exist: any run would fail.
  auto r = norm::subtitlesWith(base::background(), dir.file("missing.mkv"), p, std::nullopt, 0, dir.path, {}, {},
                               {"-f", "null", "-"});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->subs.empty());
  // The extra output arguments alone are no reason to start ffmpeg; a chosen subtitle track is.
  EXPECT_FALSE(r->ran);
  EXPECT_THAT(r->warnings, ElementsAre("subtitles 1: unsupported codec dvb_teletext"));
}

TEST(ExternalSubtitles, SidecarsOfEachKind) {
  fftest::TempDir dir;
  fftest::writeFile(dir.file("bom.vtt"), "\xEF\xBB\xBFWEBVTT\n\n00:00:01.000 --> 00:00:02.000\nHi\n");
  // The upper-case extension must still be recognised. A lone E9 byte is not valid UTF-8, which
  // forces the fallback to another encoding.
  fftest::writeFile(dir.file("caps.SRT"), "1\n00:00:01,000 --> 00:00:02,000\nCaf\xE9\n");
  fftest::writeFile(dir.file("noise.txt"), "nothing here\n");
  fftest::writeFile(dir.file("styled.ass"),
                    "[Script Info]\nScriptType: v4.00+\n\n[Events]\n"
                    "Format: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text\n"
                    "Dialogue: 0,0:00:01.00,0:00:02.00,Default,,0,0,0,,Salut\n");
  const std::string work = dir.file("work");
  fs::create_directories(work);
  // After the path and the language come the forced flag, set for caps.SRT, and the SDH flag, set
  // for styled.ass.
  std::vector<norm::Sidecar> files{{dir.file("bom.vtt"), "en", false, false},
                                   {dir.file("caps.SRT"), "fr", true, false},
                                   {dir.file("noise.txt"), "de", false, false},
                                   {dir.file("styled.ass"), "fr", false, true}};
  auto r = norm::externalSubtitles(base::background(), files, 640, 360, work);
  // One bad sidecar costs a warning and the others are still converted. The warning gives the file
  // name without its folder.
  EXPECT_THAT(r.warnings, ElementsAre("external subtitles noise.txt unreadable"));
  // Stream and file numbers are the position in the given list, so the unreadable third file
  // leaves a gap and 3 follows 1.
  EXPECT_THAT(substagetest::describe(r.subs), ElementsAre("0 en vtt external_0.vtt", "1 fr vtt external_1.vtt",
                                                          "3 fr vtt external_3.vtt", "3 fr ass external_3.ass"));
  // The whole file is compared, so the byte order mark must be gone from its start.
  EXPECT_EQ(substagetest::text(work + "/external_0.vtt"), "WEBVTT\n\n00:00:01.000 --> 00:00:02.000\nHi\n");
  // A sidecar has no title tag, so its file name serves as the title, with its upper-case
  // extension kept.
  EXPECT_EQ(r.subs[1].title, "caps.SRT");
  EXPECT_TRUE(r.subs[1].forced);
  EXPECT_EQ(r.subs[1].codec, "subrip");
  EXPECT_THAT(substagetest::text(work + "/external_1.vtt"), HasSubstr("Caf\xC3\xA9")) << "read as CP1252";
  EXPECT_TRUE(r.subs[3].sdh);
  EXPECT_FALSE(r.subs[3].isDefault);
}
