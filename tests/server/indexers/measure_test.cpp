// The measures of copies: measureProbe over stored probes written by hand and over real
// ffprobe answers for files made with ffmpeg's lavfi sources; the record's JSON; the line for
// the log; the cut-offs; measureFiles and its cache; the HDR10+ catch-up; and the copies'
// choice through copyRank on a real App.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/jsonvalue.h"
#include "db/cache.h"
#include "db/read.h"
#include "db/settings.h"
#include "db/zdoc.h"
#include "ff/fixtures.h"
#include "ff/probe.h"
#include "server/assembly/assembly.h"
#include "server/indexers/criteria.h"
#include "server/indexers/detail/state.h"
#include "server/indexers/measure.h"
#include "server/library/copies.h"
#include "server/library/titles.h"
#include "server/titles_fixture.h"
#include "support/tempapp.h"

using namespace brindel;
using server::Measured;

namespace {

using Strings = std::vector<std::string>;

// ---- probes written by hand ----

std::string probeOf(const std::string& streams, const std::string& format = R"({"duration":"100"})") {
  // The streams are pasted in as raw JSON text: several are separated by commas, and an empty
  // string gives an empty list. The default format has a duration but no bit_rate, so a bitrate
  // then needs a size.
  return R"({"format":)" + format + R"(,"streams":[)" + streams + "]}";
}

// The width, height and seconds stand for the media row's values, with 0 for unknown. The default
// path is where the source "bluray" and the group "GRP" come from. A probe that measures nothing
// fails the test but yields an empty record, so the caller can go on without reading an empty
// optional.
Measured measured(const std::string& probe, int64_t w = 1920, int64_t h = 1080, int64_t size = 0, double seconds = 0,
                  std::string_view rel = "films/Film.2020.1080p.BluRay.x264-GRP.mkv") {
  auto m = server::measureProbe(rel, w, h, size, probe, seconds);
  EXPECT_TRUE(m.has_value()) << probe;
  return m.value_or(Measured{});
}

TEST(MeasureProbe, TheVideoStreamGivesSizeCodecAndDynamicRange) {
  struct Case {
    const char* name;
    std::string stream;
    // The levels rise with the format: 0 for SDR, 1 for HLG, 2 for PQ, 3 for HDR10+, 4 for Dolby
    // Vision. The highest that applies wins, so a PQ stream with both HDR10+ and a DOVI record is
    // 4.
    int64_t hdr;
    // The name releases use, not ffprobe's: hevc becomes h265 and mpeg4 becomes xvid. A codec
    // outside the known ones leaves it empty.
    std::string codec;
  } cases[] = {
      {"PQ", R"({"codec_type":"video","codec_name":"hevc","color_transfer":"smpte2084"})", 2, "h265"},
      {"PQ with HDR10+", R"({"codec_type":"video","codec_name":"hevc","color_transfer":"smpte2084","hdr10plus":true})",
       3, "h265"},
      {"PQ with a DOVI record",
       R"({"codec_type":"video","codec_name":"hevc","color_transfer":"smpte2084","hdr10plus":true,
           "side_data_list":[{"side_data_type":"DOVI configuration record","dv_profile":8}]})",
       4, "h265"},
      {"DOVI on SDR", R"({"codec_type":"video","codec_name":"av1","side_data_list":[{"side_data_type":"dovi RPU"}]})", 4,
       "av1"},
      {"HLG", R"({"codec_type":"video","codec_name":"vp9","color_transfer":"arib-std-b67"})", 1, "vp9"},
      {"untagged PQ", R"({"codec_type":"video","codec_name":"hevc","color_transfer":"unknown",
                          "color_primaries":"bt2020","pix_fmt":"yuv420p10le"})",
       2, "h265"},
      {"BT.2020 at 8 bits is SDR", R"({"codec_type":"video","codec_name":"hevc","color_primaries":"bt2020",
                                      "pix_fmt":"yuv420p"})",
       0, "h265"},
      {"mpeg4 is xvid", R"({"codec_type":"video","codec_name":"mpeg4"})", 0, "xvid"},
      {"an unknown codec", R"({"codec_type":"video","codec_name":"prores"})", 0, ""},
      {"the cover is skipped",
       R"({"codec_type":"video","codec_name":"mjpeg","disposition":{"attached_pic":1}},
          {"codec_type":"video","codec_name":"mpeg2video","color_transfer":"smpte2084"})",
       2, "mpeg2"},
      {"no video", R"({"codec_type":"audio","codec_name":"aac"})", 0, ""},
  };
  // An unknown transfer is taken for PQ when the stream is BT.2020 at 10 bits; at 8 bits the same
  // primaries are SDR. The cover is an attached picture, so the codec and range come from the
  // second video stream.
  for (const auto& c : cases) {
    Measured m = measured(probeOf(c.stream));
    EXPECT_EQ(m.hdr, c.hdr) << c.name;
    EXPECT_EQ(m.codec, c.codec) << c.name;
    EXPECT_EQ(m.width, 1920) << c.name << ": a known height keeps the row's size";
  }
  // A cropped picture of 1280 × 534, unlike any row size used below, which shows where each
  // measured size came from.
  const std::string video = R"({"codec_type":"video","codec_name":"h264","width":1280,"height":534})";
  Measured m = measured(probeOf(video), 0, 0);
  EXPECT_EQ(m.width, 1280) << "height 0 takes the stream's";
  EXPECT_EQ(m.height, 534);
  EXPECT_EQ(measured(probeOf(video), 1920, 800).height, 800);
  EXPECT_EQ(measured(probeOf(R"({"codec_type":"audio"})"), 0, 0).width, 0) << "without video, the row's";
}

TEST(MeasureProbe, AudioAndSubtitleStreams) {
  // Audio languages are listed one per stream with repeats kept: eng becomes en, fr-CA becomes fr,
  // and both a missing tag and "mul" become und. Formats are listed once, so the two pcm streams
  // give a single entry, and wmav2 adds none.
  Measured m = measured(probeOf(
      R"({"codec_type":"audio","codec_name":"truehd","channels":8,"tags":{"language":"eng","title":"Dolby Atmos"}},
         {"codec_type":"audio","codec_name":"dts","profile":"DTS-HD MA","channels":6,"tags":{"language":"eng"}},
         {"codec_type":"audio","codec_name":"pcm_s16le","channels":2,"tags":{"language":"fr-CA"}},
         {"codec_type":"audio","codec_name":"pcm_s24le","channels":2},
         {"codec_type":"audio","codec_name":"wmav2","tags":{"language":"mul"}},
         {"codec_type":"subtitle","codec_name":"subrip","disposition":{"forced":1},"tags":{"language":"eng"}},
         {"codec_type":"subtitle","codec_name":"subrip","tags":{"language":"fre"}},
         {"codec_type":"subtitle","codec_name":"subrip"},
         {"codec_type":"subtitle","codec_name":"subrip","tags":{"language":"und"}},
         {"codec_type":"subtitle","codec_name":"subrip","tags":{"language":"fr-CA"}})"));
  EXPECT_EQ(m.audio, (Strings{"en", "en", "fr", "und", "und"}));
  EXPECT_EQ(m.sounds, (Strings{"atmos", "dtshdma", "pcm"}));
  EXPECT_EQ(m.sound, 10);
  // The highest channel count among the streams, here from the first one. The wmav2 stream gives
  // no count and does not disturb it.
  EXPECT_EQ(m.chans, 8);
  // Five subtitle streams give two entries: the forced English is left out, fre and fr-CA are both
  // fr, and the untagged stream and the one tagged und are both und.
  EXPECT_EQ(m.subs, (Strings{"fr", "und"})) << "the forced one is skipped, und once";

  m = measured(probeOf(R"({"codec_type":"video","codec_name":"h264"})"));
  EXPECT_EQ(m.audio, Strings{}) << "present, empty";
  EXPECT_EQ(m.subs, Strings{});
  EXPECT_FALSE(m.sounds.has_value()) << "absent until a format is found";
  EXPECT_EQ(m.source, "bluray");
  EXPECT_EQ(m.group, "GRP");
  EXPECT_EQ(m.name, "Film.2020.1080p.BluRay.x264-GRP.mkv");
  // Backslashes separate folders as well as slashes do, so the name is what follows the last of
  // either.
  EXPECT_EQ(measured(probeOf(""), 0, 0, 0, 0, R"(a\b\Film.REMUX.mkv)").name, "Film.REMUX.mkv");
}

// The container's bit_rate is used first, and the size is divided by the duration only when that
// is missing or unreadable. 1000000000 bytes over 1000 seconds is 8000 kb/s. The row's duration
// goes before the probe's; without either, the bitrate stays 0 and nothing is divided by zero.
TEST(MeasureProbe, BitrateAndDuration) {
  struct Case {
    const char* name;
    // In the first case size and duration alone would give about 800000 kb/s, so the expected 5000
    // can only be the container's figure.
    std::string format;
    int64_t size;
    double seconds;
    int64_t kbps;
    double wantSeconds;
  } cases[] = {
      {"the container's bit_rate", R"({"bit_rate":"5000000","duration":"10"})", 999999999, 10, 5000, 10},
      {"size over the row's duration", R"({"bit_rate":"N/A"})", 1000000000, 1000, 8000, 1000},
      {"size over the probe's duration", R"({"duration":"1000"})", 1000000000, 0, 8000, 1000},
      {"a bit_rate of 0 is unreadable", R"({"bit_rate":"0","duration":"500"})", 1000000000, 0, 16000, 500},
      {"no duration at all", R"({})", 1000000000, 0, 0, 0},
  };
  for (const auto& c : cases) {
    Measured m = measured(probeOf("", c.format), 1920, 1080, c.size, c.seconds);
    EXPECT_EQ(m.kbps, c.kbps) << c.name;
    EXPECT_EQ(m.seconds, c.wantSeconds) << c.name;
  }
  // Unreadable JSON gives no record, which differs from the valid but empty format above: that one
  // gives a record with zeros.
  EXPECT_FALSE(server::measureProbe("a.mkv", 0, 0, 0, "{not json", 0)) << "an undecodable probe measures nothing";
}

// ---- real files ----

// Small files made once with ffmpeg's lavfi sources, with the real ffprobe's answers.
struct Files {
  fftest::TempDir dir;
  std::string pq, hlg, untagged, tracks;
  // A file whose probe failed has no entry here, so a later at() throws instead of measuring an
  // empty string.
  std::map<std::string, std::string> probes;  // by path
  Files() {
    // Ends in a colon so that a caller can append its transfer function. The colours are given
    // both to x265, for the stream, and to ffmpeg as output options.
    const std::string x265 = "log-level=error:colorprim=bt2020:colormatrix=bt2020nc:";
    // Makes a 10-bit HEVC clip of 128 × 72 with two frames. That small height is what the tests
    // expect when they take the size from the stream.
    auto hevc = [&](const std::string& out, const std::string& params, std::vector<std::string> tags) {
      std::vector<std::string> args = {"-f", "lavfi", "-i", "testsrc2=s=128x72:r=5:d=0.4", "-pix_fmt", "yuv420p10le",
                                       "-c:v", "libx265", "-x265-params", params};
      args.insert(args.end(), tags.begin(), tags.end());
      // The output goes last, because ffmpeg applies options to the output file that follows them.
      args.push_back(out);
      fftest::ffmpegOrDie(args);
    };
    // The name claims 2160p and WEB-DL though the picture is 72 lines high. The source is later
    // read from this name, the height from the probe.
    pq = dir.file("Film.2020.2160p.WEB-DL.HDR.x265-GRP.mkv");
    hevc(pq, x265 + "transfer=smpte2084:hdr10=1:max-cll=1000,400",
         {"-color_primaries", "bt2020", "-color_trc", "smpte2084", "-colorspace", "bt2020nc"});
    hlg = dir.file("hlg.mp4");
    hevc(hlg, x265 + "transfer=arib-std-b67", {"-color_primaries", "bt2020", "-color_trc", "arib-std-b67"});
    untagged = dir.file("untagged.mkv");
    // Sets the primaries alone and passes no colour options to ffmpeg, so the probe lacks the
    // transfer function. This is the real counterpart of the handwritten "untagged PQ" stream.
    hevc(untagged, "log-level=error:colorprim=bt2020", {});
    const std::string srt = dir.file("s.srt");
    // The stream is a temporary that closes at the end of this statement, so the text is on disk
    // before ffmpeg reads it below.
    std::ofstream(srt) << "1\n00:00:00,000 --> 00:00:00,300\nhi\n";
    tracks = dir.file("tracks.mkv");
    // One video stream, then the same tone and the same subtitle mapped three times each. The
    // third of each kind stays untagged and becomes und; the third tone is the one with 6
    // channels, and the first subtitle is forced English.
    fftest::ffmpegOrDie({"-f", "lavfi", "-i", "testsrc2=s=64x36:r=5:d=0.4", "-f", "lavfi", "-i", "sine=d=0.4", "-i",
                         srt, "-map", "0", "-map", "1", "-map", "1", "-map", "1", "-map", "2", "-map", "2", "-map", "2",
                         "-c:v", "libx264", "-preset", "ultrafast", "-c:a", "aac", "-ac:a:2", "6", "-c:s", "srt",
                         "-metadata:s:a:0", "language=eng", "-metadata:s:a:1", "language=eng", "-metadata:s:s:0",
                         "language=eng", "-disposition:s:0", "forced", "-metadata:s:s:1", "language=fr-CA", tracks});
    fftest::OwnTools own;
    // The probes are taken once here, and the tests work on the stored text, as the server does
    // with the probes in its database.
    for (const auto& f : {pq, hlg, untagged, tracks}) {
      auto p = ff::probeFile(own.ctx, f);
      EXPECT_TRUE(p.has_value()) << f << ": " << (p ? "" : p.error().message());
      if (p) probes[f] = p->json;
    }
  }
};
// The files are made on the first call and shared from then on, as encoding them is slow. The
// object is not deleted, so its paths stay valid for whichever test asks later. Callers get it
// const and must not change the files.
const Files& files() {
  static Files* f = new Files;
  return *f;
}

// The stored probe with the main video stream changed.
std::string withVideo(const std::string& json, const std::function<void(ff::Stream&)>& change) {
  // The probe is parsed, changed and written back with the server's own functions, so the result
  // has the form of a probe the server stores. If the text does not parse, the test fails and the
  // text is returned as it was.
  auto p = ff::parseProbe(json);
  EXPECT_TRUE(p.has_value());
  if (!p) return json;
  if (ff::Stream* v = p->mainVideo()) change(*v);
  return ff::probeJSON(*p);
}

TEST(MeasureProbe, RealProbesOfMadeFiles) {
  const Files& f = files();
  struct Case {
    const char* name;
    std::string probe;
    int64_t hdr;
  } cases[] = {
      {"HDR10", f.probes.at(f.pq), 2},
      {"HLG", f.probes.at(f.hlg), 1},
      {"10-bit BT.2020, transfer unknown", f.probes.at(f.untagged), 2},
      // This ffmpeg cannot write HDR10+ or Dolby Vision: the real probe gets what the probe of
      // such a file would hold.
      {"HDR10+", withVideo(f.probes.at(f.pq), [](ff::Stream& v) { v.hdr10Plus = true; }), 3},
      {"Dolby Vision", withVideo(f.probes.at(f.pq), [](ff::Stream& v) {
         // The same two keys as in the handwritten DOVI record, appended after whatever side data
         // the stream already has.
         ff::SideData sd;
         sd.set("side_data_type", std::string("DOVI configuration record"));
         sd.set("dv_profile", 8.0);
         v.sideDataList.push_back(sd);
       }),
       4},
  };
  // Width and height are passed as 0, so the 72 lines must come from the probe's stream. The path
  // given is the PQ file's in each case; the range therefore cannot come from the name.
  for (const auto& c : cases) {
    Measured m = measured(c.probe, 0, 0, 0, 0, std::filesystem::path(f.pq).filename().string());
    EXPECT_EQ(m.hdr, c.hdr) << c.name;
    EXPECT_EQ(m.codec, "h265") << c.name;
    EXPECT_EQ(m.height, 72) << c.name;
  }
  Measured pq = measured(f.probes.at(f.pq), 0, 0, 0, 0, std::filesystem::path(f.pq).filename().string());
  // Read from "WEB-DL" in the file's name; nothing in the probe says where a file came from.
  EXPECT_EQ(pq.source, "webdl");
  // The clip is 0.4 seconds long. A lower bound leaves room for how the container rounds its
  // duration.
  EXPECT_GT(pq.seconds, 0.3);

  Measured t = measured(f.probes.at(f.tracks), 0, 0);
  EXPECT_EQ(t.codec, "h264");
  EXPECT_EQ(t.audio, (Strings{"en", "en", "und"}));
  // Three aac streams give one entry, whereas the languages above keep one for each stream.
  EXPECT_EQ(t.sounds, Strings{"aac"});
  EXPECT_EQ(t.chans, 6);
  EXPECT_EQ(t.subs, (Strings{"fr", "und"})) << "forced English skipped; fr-CA is fr";
  // The size passed is 0, so a bitrate above 0 has to come from the bit_rate in the real ffprobe
  // answer.
  EXPECT_GT(t.kbps, 0);
}

// ---- the record, its line, its cut-offs ----

TEST(MeasuredRecord, ItsJSONKeepsItsOrderLeavesOutEmptyNamesAndTellsAbsentFromEmpty) {
  // Audio is set to an empty list, while sounds and subs are left unset. In the JSON the first
  // must be [] and the others null, so that "no streams" and "not measured" stay apart after
  // reading back.
  Measured m{.height = 800, .width = 1920, .hdr = 2, .codec = "h265", .audio = Strings{}, .kbps = 8000, .seconds = 60.5};
  // The ordered JSON type keeps the keys as they are written, which the comparison by text relies
  // on. The channels are stored under "channels", although the field is chans.
  EXPECT_EQ(base::dumpJSON(nlohmann::ordered_json(m)),
            R"({"height":800,"width":1920,"hdr":2,"codec":"h265","audio":[],"sound":0,"channels":0,"kbps":8000,)"
            R"("sounds":null,"subs":null,"seconds":60.5})");
  m.source = "webdl";
  m.name = "x.mkv";
  auto j = nlohmann::ordered_json(m);
  // Cuts the text from "seconds" on to check the tail alone. The group is still empty and must be
  // missing between source and name.
  EXPECT_EQ(base::dumpJSON(j).substr(base::dumpJSON(j).find("\"seconds\"")),
            R"("seconds":60.5,"source":"webdl","name":"x.mkv"})");
  Measured back;
  from_json(j, back);
  EXPECT_EQ(back, m) << "present-but-empty stays present, absent stays absent";
  Measured copy = back;
  // Changing the copy's list must leave the record it was copied from as it was, which would fail
  // if the lists were shared.
  copy.audio->push_back("en");
  EXPECT_TRUE(back.audio->empty()) << "a copy has lists of its own";
}

TEST(MeasuredRecord, TheLineForTheLog) {
  Measured m{.height = 800, .width = 1920, .hdr = 2, .codec = "h265", .audio = Strings{"en", "fr"}, .sound = 3,
             .chans = 6, .kbps = 8000, .seconds = 5400};
  // 1920 × 800 is written as 1080p: a wide picture is classed by its width too, not by its 800
  // lines alone. The question mark stands in for the unknown source.
  EXPECT_EQ(server::describeMeasured(m), "1080p HDR10 ? h265 8000 kb/s, audio en+fr (sound 3, 6 channels), 90 min");
  // An hdr of 7 is outside the known levels and is written as nothing, hence the two spaces after
  // 2160p. Here the question mark is the codec's, the absent audio list is written empty, and 89
  // seconds are 1 min.
  m = {.height = 2160, .width = 3840, .hdr = 7, .seconds = 89};
  m.source = "remux";
  EXPECT_EQ(server::describeMeasured(m), "2160p  remux ? 0 kb/s, audio  (sound 0, 0 channels), 1 min");
}

TEST(MeasuredRecord, CutoffLacksInItsOrder) {
  server::QualityProfile p;
  server::normalizeProfile(p);
  // Applies the change to a copy of the normalized profile, so that cases do not affect one
  // another. A profile without a change asks for nothing.
  auto with = [&](auto change) {
    server::QualityProfile q = p;
    change(q);
    return q;
  };
  // The base copy is 2160p by size, but its 8000 kb/s of HEVC counts only as 1440; 10000 would be
  // enough. It has no source, no HDR and English audio, and each case changes just what it tests.
  const Measured uhd{.height = 2160, .width = 3840, .codec = "h265", .audio = Strings{"en"}, .kbps = 8000};
  struct Case {
    const char* name;
    Measured m;
    server::QualityProfile p;
    std::string original;
    Strings want;
  } cases[] = {
      {"8000 kb/s HEVC reaches only 1440", uhd, with([](auto& q) { q.enoughRes = 2160; }), "en", {"res:2160"}},
      {"10000 kb/s HEVC is 2160", [&] { Measured m = uhd; m.kbps = 10000; return m; }(),
       with([](auto& q) { q.enoughRes = 2160; }), "en", {}},
      {"an unknown bitrate keeps the class by size", [&] { Measured m = uhd; m.kbps = 0; return m; }(),
       with([](auto& q) { q.enoughRes = 2160; }), "en", {}},
      {"webdl against bluray", [&] { Measured m = uhd; m.source = "webdl"; return m; }(),
       with([](auto& q) { q.enoughSource = "bluray"; }), "en", {"source:bluray"}},
      {"remux against bluray", [&] { Measured m = uhd; m.source = "remux"; return m; }(),
       with([](auto& q) { q.enoughSource = "bluray"; }), "en", {}},
      {"bluray unticked",
       [&] { Measured m = uhd; m.source = "webdl"; return m; }(),
       with([](auto& q) {
         q.enoughSource = "bluray";
         // Switches off the bluray entry of the normalized source list. The wanted source then no
         // longer applies, so the webdl copy that lacks source:bluray two cases earlier lacks
         // nothing here.
         q.sources[1].on = false;
       }),
       "en", {}},
      {"no HDR", uhd, with([](auto& q) { q.enoughHDR = true; }), "en", {"hdr"}},
      {"unknown original", uhd, with([](auto& q) { q.enoughLangs = "original"; }), "", {"langs:original"}},
      {"original by its base", uhd, with([](auto& q) { q.enoughLangs = "original"; }), "en-US", {}},
      {"all lacks fr", uhd, with([](auto& q) {
         q.enoughLangs = "all";
         // "all" asks for the listed languages whether or not they are marked as required: fr is
         // marked false and its absence still counts.
         q.audio = {{"original", true}, {"fr", false}};
       }),
       "en", {"langs:all"}},
      {"an absent audio list checks nothing", Measured{.height = 2160, .width = 3840},
       with([](auto& q) { q.enoughLangs = "all"; }), "en", {}},
      {"everything, in order",
       [&] { Measured m = uhd; m.source = "hdtv"; return m; }(),
       with([](auto& q) {
         // The copy falls short of every cut-off at once, which fixes the order of the answer:
         // resolution, HDR, source, languages.
         q.enoughRes = 2160;
         q.enoughHDR = true;
         q.enoughSource = "remux";
         q.enoughLangs = "original";
       }),
       "de", {"res:2160", "hdr", "source:remux", "langs:original"}},
  };
  for (const auto& c : cases) EXPECT_EQ(server::cutoffLacks(c.m, c.p, c.original), c.want) << c.name;
}

// ---- measureFiles and its cache ----

class Measures : public libtest::Library {
 protected:
  // The base sets up the library first, then this gives the app an indexers state of its own. The
  // measures' cache lives in that state, so each test starts with an empty cache and can count
  // statements from there.
  void SetUp() override {
    Library::SetUp();
    app.indexers = std::make_shared<server::IndexersState>();
  }
  // Adds a file with its three kinds of rows and returns the media's id. The size goes to
  // source_files and not to the media row, and an empty probe stores no probe row. Each call gets
  // a fingerprint of its own, so no two copies share a cache entry.
  int64_t copy(const std::string& rel, int64_t w, int64_t h, double dur, int64_t size, const std::string& probe) {
    const std::string fp = "fp" + std::to_string(++files);
    exec("INSERT INTO source_files(fp, size, first_seen) VALUES (?, ?, 0)", fp, size);
    if (!probe.empty()) exec("INSERT INTO source_probes(fp, zprobe) VALUES (?, ?)", fp, db::Blob{db::zProbe(probe)});
    return exec("INSERT INTO media(fp, rel_path, width, height, duration, created_at, updated_at) "
                "VALUES (?, ?, ?, ?, ?, 0, 0)",
                fp, rel, w, h, dur);
  }
  // The cache is keyed by fingerprint while the tests hold media ids. An id without a media row
  // makes at(0) throw.
  std::string fpOf(int64_t media) {
    return db::queryCol<std::string>(*app.db, "SELECT fp FROM media WHERE id = ?", media).at(0);
  }
};

TEST_F(Measures, TwoQueriesMeasureAnyNumberOfFilesAndTheCacheServesThemAfter) {
  const std::string hevc = probeOf(R"({"codec_type":"video","codec_name":"hevc","color_transfer":"smpte2084"})",
                                   R"({"bit_rate":"8000000"})");
  std::vector<int64_t> ids;
  // The twenty files share name, facts and probe and differ in their fingerprints alone, so twenty
  // entries in the cache show that it goes by fingerprint.
  for (int i = 0; i < 20; ++i) ids.push_back(copy("a/Film.BluRay.mkv", 1920, 1080, 100, 1000, hevc));
  const int64_t bad = copy("bad.mkv", 1920, 1080, 100, 1000, "{not json");
  const int64_t none = copy("none.mkv", 1920, 1080, 100, 1000, "");
  // The last id has no media row. None of the three added here may disturb the others or show up
  // in the result.
  ids.insert(ids.end(), {bad, none, 99999});

  // Collects the statements run on the database; take() returns those since the last take and
  // starts anew. It is called before a measurement to drop what the test itself ran.
  libtest::Statements seen(*this);
  auto got = server::measureFiles(app, ids);
  EXPECT_EQ(seen.take().size(), 2u);
  EXPECT_EQ(got.size(), 20u) << "no probe, a bad one, no media: absent";
  EXPECT_EQ(got.at(ids[0]).kbps, 8000);
  EXPECT_EQ(got.at(ids[0]).hdr, 2);
  EXPECT_EQ(app.indexers->measures.byFP.size(), 20u) << "nothing kept of the bad probe";

  // Measured cold by fingerprint ("fp1", "fp10", …), kept ones as their rows come, a mix of
  // both: every id is found, and the map goes by id.
  const std::vector<int64_t> measured(ids.begin(), ids.begin() + 20);
  // Lists the ids in the map's own order, so comparing with the list of ids also checks that it is
  // sorted by id.
  auto idsOf = [](const server::MeasuredMap& m) {
    std::vector<int64_t> out;
    for (const auto& [id, one] : m) out.push_back(id);
    return out;
  };
  EXPECT_EQ(idsOf(got), measured);
  for (int64_t id : measured) EXPECT_TRUE(got.contains(id)) << id;
  // Two entries from the middle are dropped, so the next call has to join freshly measured files
  // with cached ones without losing or misplacing any.
  server::forgetMeasures(app, fpOf(ids[12]));
  server::forgetMeasures(app, fpOf(ids[3]));
  seen.take();
  got = server::measureFiles(app, ids);
  EXPECT_EQ(seen.take().size(), 2u) << "the bad probe and two forgotten read again, the others come from the cache";
  EXPECT_EQ(got.size(), 20u);
  EXPECT_EQ(idsOf(got), measured);
  for (int64_t id : measured) EXPECT_EQ(got.at(id).kbps, 8000) << id;
  // The list comes from the cache on this second call. If callers shared it with the cache, the
  // next line would find "changed" in it.
  got.at(ids[0]).audio->push_back("changed");
  EXPECT_EQ(server::measureFiles(app, {ids[0]}).at(ids[0]).audio, Strings{}) << "callers get copies";
  seen.take();
  server::measureFiles(app, {ids[0]});
  // The media rows are read even when everything is cached, because the facts in them decide
  // whether a kept measure still holds.
  EXPECT_EQ(seen.take().size(), 1u) << "warm: the media rows only";
  EXPECT_TRUE(server::measureFiles(app, {}).empty());
}

// The shared measures are measureFiles' own, cold and warm, and one held stays as it was
// when the cache replaces it.
TEST_F(Measures, SharedMeasuresAreTheKeptOnesAndOutliveTheirReplacement) {
  const std::string sdr = probeOf(R"({"codec_type":"video","codec_name":"h264"})");
  const std::string pq = probeOf(R"({"codec_type":"video","codec_name":"h264","color_transfer":"smpte2084"})");
  const int64_t a = copy("a/Film.2020.BluRay-GRP.mkv", 1920, 1080, 100, 1000, sdr);
  // A row without size or duration, so its measure is built from the probe's fallbacks, unlike the
  // first file's.
  const int64_t b = copy("b.mkv", 0, 0, 0, 5000, pq);
  const int64_t bad = copy("bad.mkv", 1920, 1080, 100, 1000, "{not json");
  const std::vector<int64_t> ids{a, b, bad, 99999};
  // In the cold round the first call fills the cache and the second reads from it; in the warm
  // round both read from it. The results must agree in both.
  for (const char* round : {"cold", "warm"}) {
    const auto shared = server::sharedMeasures(app, ids);
    const auto copies = server::measureFiles(app, ids);
    ASSERT_EQ(shared.size(), 2u) << round;
    ASSERT_EQ(copies.size(), 2u) << round;
    for (const auto& [id, m] : copies) {
      ASSERT_TRUE(shared.count(id) && shared.at(id)) << round << " " << id;
      EXPECT_EQ(*shared.at(id), m) << round << " " << id;
    }
  }
  // Holds the shared measure itself, not a copy of it, across the two steps that replace it in the
  // cache.
  const auto held = server::sharedMeasures(app, {a}).at(a);
  exec("UPDATE source_probes SET zprobe = ? WHERE fp = ?", db::Blob{db::zProbe(pq)}, fpOf(a));
  // Needed after the probe is rewritten: the cache compares the row's facts and not the probe, so
  // without this the old measure would be served.
  server::forgetMeasures(app, fpOf(a));
  EXPECT_EQ(server::sharedMeasures(app, {a}).at(a)->hdr, 2) << "measured again";
  EXPECT_EQ(held->hdr, 0) << "the one held is untouched";
  EXPECT_EQ(held->group, "GRP");
  EXPECT_TRUE(server::sharedMeasures(app, {}).empty());
}

// Rows read by the caller: kept measures come at once and are the cache's own, the rest (a
// row given twice once) in one query of their probes; a row under changed facts is measured
// again; no probe or a bad one gives none.
TEST_F(Measures, RowsGivenByTheCallerAreMeasuredAsTheCacheKeepsThem) {
  const std::string sdr = probeOf(R"({"codec_type":"video","codec_name":"h264"})");
  const std::string pq = probeOf(R"({"codec_type":"video","codec_name":"h264","color_transfer":"smpte2084"})");
  const int64_t a = copy("a/Film.2020.BluRay-GRP.mkv", 1920, 1080, 100, 1000, sdr);
  const int64_t b = copy("b.mkv", 0, 0, 0, 5000, pq);
  const int64_t bad = copy("bad.mkv", 1920, 1080, 100, 1000, "{not json");
  const int64_t none = copy("none.mkv", 1920, 1080, 100, 1000, "");
  const std::vector<int64_t> ids{a, b, bad, none, a};
  // Each row's facts as a caller's query reads them.
  auto measure = [&](server::RowMeasures& rows) {
    std::vector<size_t> at;
    for (int64_t id : ids) {
      for (db::Rows& r : db::rowsOf(*app.db, "SELECT fp, rel_path, width, height, duration FROM media WHERE id = ?",
                                    id))
        at.push_back(rows.add(r.text(0), r.text(1), r.int64(2), r.int64(3), r.real(4)));
    }
    return at;
  };
  libtest::Statements seen(*this);
  server::RowMeasures cold(app);
  const auto at = measure(cold);
  seen.take();
  ASSERT_EQ(at.size(), ids.size());
  // A repeated row gets an index of its own, so a caller can pair its rows with their indexes one
  // to one.
  for (size_t i = 0; i < at.size(); ++i) EXPECT_EQ(at[i], i);
  cold.finish();
  EXPECT_EQ(seen.take().size(), 2u) << "the sizes, then the probes of all four fingerprints, in one query each";
  // Two for four fingerprints: the unreadable probe and the absent one leave nothing in the cache
  // and will be looked for again next time.
  EXPECT_EQ(app.indexers->measures.byFP.size(), 2u);
  const auto shared = server::sharedMeasures(app, {a, b});
  ASSERT_TRUE(cold[0] && cold[1] && cold[4]);
  // Compares pointers, not values: the caller gets the same object that sharedMeasures() hands
  // out.
  EXPECT_EQ(cold[0], shared.at(a)) << "the kept measure itself";
  EXPECT_EQ(cold[4], cold[0]) << "a row given twice is measured once";
  EXPECT_EQ(cold[1], shared.at(b));
  EXPECT_EQ(cold[1]->hdr, 2);
  EXPECT_FALSE(cold[2]) << "a bad probe";
  EXPECT_FALSE(cold[3]) << "no probe";

  server::RowMeasures warm(app);
  measure(warm);
  seen.take();
  EXPECT_EQ(warm[0], shared.at(a)) << "served before finish";
  warm.finish();
  EXPECT_EQ(seen.take().size(), 2u) << "only the bad and absent probes are read again, with their sizes";
  EXPECT_EQ(warm[1], shared.at(b));

  exec("UPDATE source_probes SET zprobe = ? WHERE fp = ?", db::Blob{db::zProbe(pq)}, fpOf(a));
  // The new width is what makes the kept measure stale. The probe changed above would go unnoticed
  // by itself, but it shows in the hdr of 2 that the file was really measured again.
  exec("UPDATE media SET width = 1280 WHERE id = ?", a);
  server::RowMeasures changed(app);
  measure(changed);
  EXPECT_FALSE(changed[0]) << "its facts changed: measured at finish";
  changed.finish();
  ASSERT_TRUE(changed[0]);
  EXPECT_EQ(changed[0]->hdr, 2);
  EXPECT_EQ(changed[0]->width, 1280);
  EXPECT_EQ(changed[4], changed[0]);
  // The map still holds the old object: replacing a kept measure puts a new one in its place and
  // does not write into the old.
  EXPECT_EQ(shared.at(a)->hdr, 0) << "the one held before is untouched";
  EXPECT_EQ(server::sharedMeasures(app, {a}).at(a), changed[0]) << "and the new one kept";
}

// The source sizes a kept measure was made under are read again only after a write to
// source_files: a measure whose size still holds is then served as it is, one whose size
// changed is measured again; the sizes are not read again while nothing was written.
TEST_F(Measures, KeptSizesAreReadAgainOnlyAfterAWriteToTheSourceFiles) {
  // Without a bit rate the bitrate depends on the size: 1000000 bytes over 100 seconds is 80 kb/s.
  // A wrong or outdated size therefore shows in the result.
  const std::string plain = probeOf(R"({"codec_type":"video","codec_name":"h264"})");  // no bit rate
  const int64_t a = copy("a.mkv", 1920, 1080, 100, 1000000, plain);
  const int64_t b = copy("b.mkv", 1920, 1080, 100, 2000000, plain);
  const int64_t c = copy("c.mkv", 1920, 1080, 100, 3000000, plain);
  // Measures the given media and returns two lists: which were there before finish(), so straight
  // from the cache, and the bitrates after it, with -1 for no measure. It runs one query per id
  // for the rows, which is part of the counts below.
  auto measure = [&](std::vector<int64_t> ids) {
    server::RowMeasures rows(app);
    std::vector<size_t> at;
    for (int64_t id : ids)
      for (db::Rows& r : db::rowsOf(*app.db, "SELECT fp, rel_path, width, height, duration FROM media WHERE id = ?",
                                    id))
        at.push_back(rows.add(r.text(0), r.text(1), r.int64(2), r.int64(3), r.real(4)));
    std::vector<bool> atOnce;
    for (size_t i : at) atOnce.push_back(rows[i] != nullptr);
    rows.finish();
    std::vector<int64_t> kbps;
    for (size_t i : at) kbps.push_back(rows[i] ? rows[i]->kbps : -1);
    return std::pair{atOnce, kbps};
  };
  using Kbps = std::vector<int64_t>;
  using Once = std::vector<bool>;
  libtest::Statements seen(*this);
  EXPECT_EQ(measure({a, b}).second, (Kbps{80, 160}));
  // Two rows read one by one, one query for both sizes and one for both probes.
  EXPECT_EQ(seen.take().size(), 4u) << "the rows, the sizes and the probes";
  // Measured by measureFiles, whose query reads the size with the row: it holds as well.
  EXPECT_EQ(server::measureFiles(app, {c}).at(c).kbps, 240);
  seen.take();
  EXPECT_EQ(measure({a, b, c}), std::pair(Once{true, true, true}, Kbps{80, 160, 240}));
  EXPECT_EQ(seen.take().size(), 3u) << "the rows alone: no size read";

  // Another file's size written: every kept size is read again; those that hold are served.
  exec("UPDATE source_files SET size = 4000000 WHERE fp = ?", fpOf(b));
  seen.take();
  // After a write to source_files none is served at once, not even the two whose sizes stayed the
  // same. In finish() those two pass the check, and only the changed one is measured again:
  // 4000000 bytes over 100 seconds is 320 kb/s.
  EXPECT_EQ(measure({a, b, c}), std::pair(Once{false, false, false}, Kbps{80, 320, 240}));
  // Three rows, one query for the sizes and one for a single probe.
  EXPECT_EQ(seen.take().size(), 5u) << "the rows, the sizes, and the probe of the file whose size changed";
  EXPECT_EQ(measure({a, b, c}), std::pair(Once{true, true, true}, Kbps{80, 320, 240}));
  EXPECT_EQ(seen.take().size(), 3u);
}

TEST_F(Measures, AMeasureStandsWhileItsFactsHoldAndForgetMeasuresDropsIt) {
  const std::string sdr = probeOf(R"({"codec_type":"video","codec_name":"h264"})");
  const std::string pq = probeOf(R"({"codec_type":"video","codec_name":"h264","color_transfer":"smpte2084"})");
  const int64_t id = copy("a.mkv", 1920, 1080, 100, 1000, sdr);
  const std::string fp = fpOf(id);
  // The range tells which probe was used: 0 for the first text, 2 for the second. It goes through
  // the cache on each call.
  auto hdr = [&] { return server::measureFiles(app, {id}).at(id).hdr; };
  ASSERT_EQ(hdr(), 0);
  exec("UPDATE source_probes SET zprobe = ? WHERE fp = ?", db::Blob{db::zProbe(pq)}, fp);
  EXPECT_EQ(hdr(), 0) << "a changed probe alone is not seen";
  // Each statement changes one fact that a kept measure was made under: the path, width, height
  // and duration of the media, and the size of the source file.
  struct Change {
    const char* sql;
  } changes[] = {{"UPDATE media SET rel_path = 'b.mkv' WHERE id = ?"},
                 {"UPDATE media SET width = 1280 WHERE id = ?"},
                 {"UPDATE media SET height = 720 WHERE id = ?"},
                 {"UPDATE media SET duration = 101 WHERE id = ?"},
                 {"UPDATE source_files SET size = 2000 WHERE fp = (SELECT fp FROM media WHERE id = ?)"}};
  for (auto& c : changes) {
    // Each round starts from the first probe and an empty entry, then swaps in the second probe
    // unseen. When the fact changes, an hdr of 2 proves that the file was measured again. The
    // forget is needed, as the cache would otherwise still serve the round before.
    exec("UPDATE source_probes SET zprobe = ? WHERE fp = ?", db::Blob{db::zProbe(sdr)}, fp);
    server::forgetMeasures(app, fp);
    ASSERT_EQ(hdr(), 0) << c.sql;  // measured under the facts as they are now
    exec("UPDATE source_probes SET zprobe = ? WHERE fp = ?", db::Blob{db::zProbe(pq)}, fp);
    ASSERT_EQ(hdr(), 0) << c.sql;
    exec(c.sql, id);
    EXPECT_EQ(hdr(), 2) << c.sql << " makes it measured again";
  }
  exec("UPDATE source_probes SET zprobe = ? WHERE fp = ?", db::Blob{db::zProbe(sdr)}, fp);
  // Still the measure from the last round, although the probe is back to the first text; it takes
  // the forget below to see it.
  EXPECT_EQ(hdr(), 2);
  server::forgetMeasures(app, fp);
  EXPECT_EQ(hdr(), 0);
  // Forgetting an unknown fingerprint does nothing and leaves the one kept entry alone.
  server::forgetMeasures(app, "never measured");
  EXPECT_EQ(app.indexers->measures.byFP.size(), 1u);
}

TEST_F(Measures, AMeasureMadeFromAProbeReadBeforeAForgetIsNotKept) {
  const std::string sdr = probeOf(R"({"codec_type":"video","codec_name":"h264"})");
  const std::string pq = probeOf(R"({"codec_type":"video","codec_name":"h264","color_transfer":"smpte2084"})");
  const int64_t id = copy("a.mkv", 1920, 1080, 100, 1000, sdr);
  const std::string fp = fpOf(id);
  libtest::Statements seen(*this);
  // Makes the re-probe happen once. Without it, later measurements in this test would run it again
  // on their own probe reads.
  bool reprobed = false;
  // A re-probe stores its probe and forgets right after this measuring read the old one.
  seen.also = [&](std::string_view sql) {
    // Waits for the query that reads the probes. At that moment the old text has been read but its
    // measure is not yet in the cache, which is the gap this test is about.
    if (reprobed || sql.find("SELECT fp, probe FROM source_probes") == std::string_view::npos) return;
    reprobed = true;
    exec("UPDATE source_probes SET zprobe = ? WHERE fp = ?", db::Blob{db::zProbe(pq)}, fp);
    // There is no entry to remove yet, so the forget must also keep the measurement under way from
    // storing its result. Otherwise the old probe's measure would stay in the cache.
    server::forgetMeasures(app, fp);
  };
  // The call under way still answers with what it read; just the keeping is prevented.
  EXPECT_EQ(server::measureFiles(app, {id}).at(id).hdr, 0) << "what was read";
  ASSERT_TRUE(reprobed);
  EXPECT_EQ(server::measureFiles(app, {id}).at(id).hdr, 2) << "not served from the cache";
  // The second call measured after the forget, so this third one gives the same answer.
  EXPECT_EQ(server::measureFiles(app, {id}).at(id).hdr, 2);
}

// ---- on a real App ----

struct RealApp : ::testing::Test {
  // Declared before the app, so it is destroyed after it: the app's configuration points to the
  // tools in this folder.
  fftest::TempDir shims;
  // Opening is put off because the folder is still empty at this point; SetUp() writes the tools
  // and then opens the app.
  brindel::testing::TempApp t{"measure", {.configure = [this](server::Config& c) { c.ffmpegDir = shims.path; }, .openLater = true}};
  // Looks the app up on each use, since a test may close and reopen it. Do not keep the reference
  // across a close.
  server::App& app() { return *t.app; }

  // ffmpeg as it is; ffprobe as it is, each call noted, and with HDR10+ dynamic metadata
  // added to its frame answers while the file "inject" exists.
  void SetUp() override {
    fftest::fakeTool(shims.path, "ffmpeg", "exec " + fftest::realFFmpeg() + " \"$@\"");
    // Each call's arguments are noted before the real tool runs. The sed step adds an entry to a
    // side_data_list that is already there, so frames without one stay unchanged, and calls that
    // do not ask for frames go straight to the real ffprobe.
    fftest::fakeTool(shims.path, "ffprobe",
                     "echo \"$@\" >> " + shims.file("calls") + "\n" + "if [ -e " + shims.file("inject") +
                         " ] && echo \"$*\" | grep -q show_frames; then\n  " + fftest::realFFprobe() +
                         " \"$@\" | sed 's/\"side_data_list\": \\[/\"side_data_list\": [{\"side_data_type\": "
                         "\"HDR Dynamic Metadata SMPTE2094-40 (HDR10+)\"},/'\nelse\n  exec " +
                         fftest::realFFprobe() + " \"$@\"\nfi");
    t.open();
    ASSERT_TRUE(t.app);
  }
  // A failed statement fails the test with its text and gives 0; otherwise the new row's id comes
  // back, which is how the rows below are linked.
  int64_t exec(std::string_view sql, const auto&... args) {
    auto r = app().db->exec(sql, args...);
    EXPECT_TRUE(r.has_value()) << sql << ": " << (r ? "" : r.error().message());
    return r ? r->lastInsertId : 0;
  }
  // A media of the file with its source rows and the real probe stored.
  int64_t library(const std::string& path, const std::string& probe, int64_t h, const std::string& fp) {
    // The source row is made by the first call and shared by later ones.
    if (!source) source = exec("INSERT INTO sources(path, mode, created_at) VALUES (?, 'watch', 0)", shims.path);
    const auto size = static_cast<int64_t>(std::filesystem::file_size(path));
    exec("INSERT INTO source_files(fp, size, first_seen) VALUES (?, ?, 0)", fp, size);
    exec("INSERT INTO source_paths(source_id, path, fp, size, mtime, seen_at) VALUES (?, ?, ?, ?, 0, 0)", source, path,
         fp, size);
    exec("INSERT INTO source_probes(fp, zprobe) VALUES (?, ?)", fp, db::Blob{db::zProbe(probe)});
    // The height is the caller's and need not match the file, and the width follows from it at
    // 16:9: 1080 gives 1920, 72 gives 128.
    return exec("INSERT INTO media(fp, rel_path, width, height, duration, ident_state, passes_done, created_at, "
                "updated_at) VALUES (?, ?, ?, ?, 1, 'matched', 1, 0, 0)",
                fp, std::filesystem::path(path).filename().string(), h * 16 / 9, h);
  }
  int64_t source = 0;
  // Counts only the probes of a whole file, recognised by -show_streams, and not the calls for
  // frames. Before the first call the file does not exist, nothing can be read from it and the
  // count is 0.
  int calls() {
    std::ifstream in(shims.file("calls"));
    int n = 0;
    for (std::string l; std::getline(in, l);) n += l.find("-show_streams") != std::string::npos;
    return n;
  }
};

TEST_F(RealApp, TheHDR10PlusCatchUpProbesPQFilesOnceAndOnlyAFinishedSweepCounts) {
  const Files& f = files();
  const int64_t pq = library(f.pq, f.probes.at(f.pq), 72, "pq");
  library(f.tracks, f.probes.at(f.tracks), 36, "sdr");
  // Its existence is what the fake ffprobe tests for; from here on, answers about frames report
  // HDR10+.
  std::ofstream(shims.file("inject")).put('\n');
  // Measuring now also puts the old value in the cache.
  ASSERT_EQ(server::measureFiles(app(), {pq}).at(pq).hdr, 2);

  server::stop(app());  // a server stopping: the sweep ends before its end
  // The sweep finds the server stopping, probes nothing and leaves the setting unset. Had it been
  // written, the next start would take the work as done and the PQ file would stay at 2.
  server::probeHDR10Plus(app());
  EXPECT_EQ(calls(), 0);
  EXPECT_FALSE(db::settingJSON(*app().db, "hdr10plus_checked"));
  t.close();

  t.open();
  // Fills the cache of the reopened app, so that the 3 further down can only come from the sweep
  // having forgotten the entry.
  ASSERT_EQ(server::measureFiles(app(), {pq}).at(pq).hdr, 2);
  server::probeHDR10Plus(app());
  // The SDR file is passed over: its stored probe has no PQ, so there is nothing for HDR10+ to add
  // to.
  EXPECT_EQ(calls(), 1) << "the PQ file only";
  EXPECT_EQ(db::settingJSON(*app().db, "hdr10plus_checked"), "\"1\"");
  EXPECT_EQ(server::measureFiles(app(), {pq}).at(pq).hdr, 3) << "forgotten and measured from the new probe";
  // The probe was stored through the zprobe column and is read back as text through probe.
  auto stored = db::queryCol<std::string>(*app().db, "SELECT probe FROM source_probes WHERE fp = 'pq'");
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_NE(stored[0].find("\"hdr10plus\":true"), std::string::npos);

  // The setting written by the finished sweep makes this second run end without probing.
  server::probeHDR10Plus(app());
  EXPECT_EQ(calls(), 1) << "once";
}

TEST_F(RealApp, TheFirstStartHoldsTheDefaultProfilesAndThe1080pCopyPlays) {
  // The start is what writes the default profiles and the tracking setting checked next; the rest
  // of the test relies on profile 1 for films.
  server::start(app());
  auto names = db::queryMap<int64_t, std::string>(*app().db, "SELECT id, name FROM quality_profiles");
  EXPECT_EQ(names, (std::map<int64_t, std::string>{{1, "4K"}, {2, "HD"}}));
  auto tracking = db::settingJSON(*app().db, "tracking").value_or("");
  EXPECT_NE(tracking.find(R"("movie_profile":1,"series_profile":1)"), std::string::npos) << tracking;

  const int64_t film = exec("INSERT INTO works(kind, original_lang, created_at, updated_at) VALUES ('movie', 'en', 0, 0)");
  auto cut = server::newCut(*app().db, film, "tmdb", true, "");
  ASSERT_TRUE(cut);
  const int64_t episode = server::cutEpisode(*app().db, cut->cut);
  auto slot = server::ensureSlot(*app().db, cut->version, episode);
  ASSERT_TRUE(slot);
  // Both copies get this same probe, with English audio and 9000 kb/s, so the streams cannot tell
  // them apart. It does not describe the files on disk, which serve for their names and sizes.
  const std::string probe = probeOf(
      R"({"codec_type":"video","codec_name":"h264"},{"codec_type":"audio","codec_name":"ac3","channels":6,
          "tags":{"language":"eng"}})",
      R"({"bit_rate":"9000000"})");
  const Files& f = files();
  // The 720p copy comes first and plays; the 1080p of the same source is then the better one.
  const int64_t hd = library(f.tracks, probe, 720, "hd");
  const int64_t fhd = library(f.pq, probe, 1080, "fhd");
  exec("INSERT INTO placements(media_id, slot_id, copy, part) VALUES (?, ?, ?, 1)", hd, *slot, hd);
  exec("INSERT INTO placements(media_id, slot_id, copy, part) VALUES (?, ?, ?, 1)", fhd, *slot, fhd);
  // Makes the 720p copy the playing one, so that a change to the other must come from
  // settleSlots().
  exec("UPDATE slots SET copy = ? WHERE id = ?", hd, *slot);
  server::settleSlots(app(), {*slot}, {});
  int64_t playing = 0;
  ASSERT_TRUE(app().db->queryRow("SELECT copy FROM slots WHERE id = ?", *slot).scan(playing));
  EXPECT_EQ(playing, fhd);

  // Filled by copyRank() under the work's id, and read below to see which profile and original
  // language the ranks were made with.
  server::WantsCache cache;
  // The last id has no media. It must still get a place in the answer, as the ranks come back in
  // the order of the ids.
  auto ranks = server::copiesOf(app()).seams.copyRank(app(), film, cache, {hd, fhd, 424242});
  ASSERT_EQ(ranks.size(), 3u);
  // Ranks compare element by element, and the better copy has the greater one. This is the same
  // preference that made the slot switch above.
  EXPECT_LT(ranks[0], ranks[1]);
  EXPECT_TRUE(ranks[2].empty()) << "a copy without a measure appends nothing";
  // The cache holds values of any type. The pointer form of the cast gives null on another type,
  // which the assertion reports instead of an exception.
  auto wants = std::any_cast<server::CopyWants>(&cache.at(film));
  ASSERT_TRUE(wants);
  EXPECT_EQ(wants->original, "en");
  // Profile 1, the one the tracking setting names for films, as the film chose none of its own.
  EXPECT_EQ(wants->p.name, "4K");
  // The first part is the original language, present in both.
  EXPECT_EQ(ranks[0][0], 2);
}

}  // namespace
