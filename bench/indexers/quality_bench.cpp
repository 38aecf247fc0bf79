// The quality judging's hot paths, each against what it stands on:
// - releaseTraits + rankTraits of 100,000 varied release names already parsed, against
//   release::parse of the same names, which judging pays anyway (aim: at most 0.3×);
// - measureFiles of 5,000 media with stored probes: cold against reading and unpacking the
//   same probes alone (unz), warm against the query of the media rows alone (aim: at most
//   1.5× each); the cold measure also against the work it cannot leave out (the inflation, the
//   media rows and the file names' source and group, then with the probes decoded as well,
//   whole or only the facts a measure reads).
// Prints the times and the ratios; never asserts.
#include <algorithm>
#include <cstdio>
#include <ctime>
#include <random>
#include <string>
#include <vector>

#include "base/jsonvalue.h"
#include "db/db.h"
#include "db/read.h"
#include "db/tx.h"
#include "db/zdoc.h"
#include "ff/probe.h"
#include "release/parse.h"
#include "server/indexers/criteria.h"
#include "server/indexers/detail/state.h"
#include "server/indexers/measure.h"
#include "support/benchkit.h"

using namespace brindel;

namespace {

const char* kTitles[] = {"Silent Harbor", "The Long Road", "Night Ferry", "Amélie", "Blade Runner 2049",
                         "Тихий Дом",     "東京物語",      "S.W.A.T.",    "Doctor Who", "Star Wars Episode IV"};
const char* kRes[] = {"2160p", "1080p", "720p", "480p", "UHD", "", "576p", "3840x2160"};
const char* kSource[] = {"BluRay", "WEB-DL", "WEBRip", "HDTV", "REMUX", "BDRip", "DVDRip", "HDCAM", ""};
const char* kCodec[] = {"x264", "x265", "HEVC", "H.264", "AV1", "XviD", "", "10bit.x265"};
const char* kAudio[] = {"DDP5.1", "TrueHD.7.1.Atmos", "DTS-HD.MA.5.1", "AAC2.0", "AC3", "FLAC", "", "DTS"};
const char* kExtra[] = {"", "", "MULTi", "FRENCH", "German.DL", "PROPER", "REPACK2", "HDR10", "DV.HDR10+"};
const char* kGroup[] = {"-GROUP", "-SPARKS", "-NTb", "", "-FLUX", "-GRP", "-EVO"};

std::vector<std::string> releaseNames(size_t n) {
  std::mt19937 rng(7);
  auto pick = [&](const auto& a) { return std::string(a[rng() % std::size(a)]); };
  std::vector<std::string> out;
  for (size_t i = 0; i < n; ++i) {
    std::string t = pick(kTitles);
    std::replace(t.begin(), t.end(), ' ', '.');
    std::string name = t + (rng() % 2 ? "." + std::to_string(1950 + rng() % 75) : ".S0" + std::to_string(1 + rng() % 9) + "E1" + std::to_string(rng() % 9));
    for (const auto& part : {pick(kRes), pick(kSource), pick(kCodec), pick(kAudio), pick(kExtra)})
      if (!part.empty()) name += "." + part;
    out.push_back(name + pick(kGroup));
  }
  return out;
}

// A stored probe as the pipeline keeps it: one video stream, three audio and three subtitle
// streams with their tags and dispositions.
std::string probeFor(int i) {
  std::string disp = R"("disposition":{"default":1,"dub":0,"original":0,"comment":0,"lyrics":0,"karaoke":0,"forced":0,"hearing_impaired":0,"visual_impaired":0,"clean_effects":0,"attached_pic":0,"timed_thumbnails":0})";
  std::string s = R"({"streams":[{"index":0,"codec_name":"hevc","codec_long_name":"H.265 / HEVC","profile":"Main 10","codec_type":"video","codec_tag_string":"[0][0][0][0]","width":3840,"height":1600,"pix_fmt":"yuv420p10le","color_range":"tv","color_space":"bt2020nc","color_transfer":"smpte2084","color_primaries":"bt2020","field_order":"progressive","r_frame_rate":"24000/1001","avg_frame_rate":"24000/1001","sample_aspect_ratio":"1:1","display_aspect_ratio":"12:5","start_time":"0.000000","bits_per_raw_sample":"10",)" + disp +
                  R"(,"tags":{"BPS":"18000000","DURATION":"02:01:00.000000000"},"side_data_list":[{"side_data_type":"Mastering display metadata","red_x":"34000/50000","red_y":"16000/50000","max_luminance":"10000000/10000","min_luminance":"50/10000"},{"side_data_type":"Content light level metadata","max_content":1000,"max_average":400}]})";
  const char* langs[] = {"eng", "fre", "ger"};
  const char* codecs[] = {"truehd", "eac3", "ac3"};
  for (int a = 0; a < 3; ++a)
    s += R"(,{"index":)" + std::to_string(1 + a) + R"(,"codec_name":")" + codecs[a] + R"(","codec_type":"audio","profile":"","channels":)" + std::to_string(a ? 6 : 8) + R"(,"channel_layout":"7.1","sample_rate":"48000","start_time":"0.000000",)" + disp + R"(,"tags":{"language":")" + langs[a] + R"(","title":"Surround )" + std::to_string(i) + R"(","DURATION":"02:01:00.000000000"}})";
  for (int t = 0; t < 3; ++t)
    s += R"(,{"index":)" + std::to_string(4 + t) + R"(,"codec_name":"hdmv_pgs_subtitle","codec_type":"subtitle","start_time":"0.000000",)" + disp + R"(,"tags":{"language":")" + langs[t] + R"("}})";
  s += R"(],"format":{"filename":"/films/Film.)" + std::to_string(i) + R"(.mkv","format_name":"matroska,webm","duration":"7260.000000","start_time":"0.000000","size":"16000000000","bit_rate":"17630000","tags":{"encoder":"libebml"}},"chapters":[]})";
  return s;
}

}  // namespace

int main() {
  // ---- traits and rank vectors ----
  const auto names = releaseNames(100000);
  std::vector<release::Release> parsed;
  parsed.reserve(names.size());
  const double parseMs = benchkit::bestCPU(3, [&] {
    parsed.clear();
    for (const auto& n : names) parsed.push_back(release::parse(n));
  });
  server::QualityProfile p;
  p.audio = {{"original", true}, {"fr", false}};
  p.subs = {"en"};
  p.preferred = {"SPARKS", "FLUX"};
  p.words = {"proper", "repack"};
  server::normalizeProfile(p);
  int64_t sink = 0;
  const double rankMs = benchkit::bestCPU(3, [&] {
    for (size_t i = 0; i < names.size(); ++i) {
      auto t = server::releaseTraits(names[i], "en", "", static_cast<int64_t>(i % 20000), false, parsed[i], p);
      auto v = server::rankTraits("en", t, p);
      sink += v.front().v;
    }
  });
  std::printf("releaseTraits+rankTraits of %zu names: %.1f ms; release::parse: %.1f ms; ratio %.3f (aim <= 0.3)\n",
              names.size(), rankMs, parseMs, rankMs / parseMs);

  // ---- measureFiles ----
  benchkit::TempApp b("quality");
  server::App& app = b.app;
  app.indexers = std::make_shared<server::IndexersState>();
  std::vector<int64_t> ids;
  (void)db::inTx(*app.db, [&](db::Tx& tx) -> base::Result<void> {
    ids.clear();
    for (int i = 0; i < 5000; ++i) {
      const std::string fp = "fp" + std::to_string(i);
      (void)tx.exec("INSERT INTO source_files(fp, size, first_seen) VALUES (?, 16000000000, 0)", fp);
      (void)tx.exec("INSERT INTO source_probes(fp, zprobe) VALUES (?, ?)", fp, db::Blob{db::zProbe(probeFor(i))});
      auto r = tx.exec("INSERT INTO media(fp, rel_path, width, height, duration, created_at, updated_at) VALUES "
                       "(?, ?, 3840, 1600, 7260, 0, 0)",
                       fp, "films/Film." + std::to_string(i) + ".2160p.UHD.BluRay.REMUX.HDR.HEVC.Atmos-GRP.mkv");
      if (r) ids.push_back(r->lastInsertId);
    }
    return {};
  });
  const std::string idList = db::jsonString(ids);
  std::vector<std::string> fps;
  for (int i = 0; i < 5000; ++i) fps.push_back("fp" + std::to_string(i));
  const std::string fpList = db::jsonString(fps);

  size_t bytes = 0;
  const double unzMs = benchkit::bestCPU(5, [&] {
    bytes = 0;
    for (db::Rows& r : db::rowsOf(*app.db, "SELECT fp, probe FROM source_probes WHERE fp IN (SELECT value FROM json_each(?))", fpList)) {
      std::string fp, probe;
      if (r.scan(fp, probe)) bytes += probe.size();
    }
  });
  std::vector<std::string> texts, rels;
  for (db::Rows& r : db::rowsOf(*app.db, "SELECT p.probe, m.rel_path FROM source_probes p JOIN media m ON m.fp = p.fp")) {
    std::string probe, rel;
    if (r.scan(probe, rel)) texts.push_back(std::move(probe)), rels.push_back(std::move(rel));
  }
  const double decodeMs = benchkit::bestCPU(3, [&] {
    for (const auto& t : texts) (void)ff::parseProbe(t);
  });
  // The facts a measure reads, in one pass over each probe (no records made).
  const double factsMs = benchkit::bestCPU(3, [&] {
    for (const auto& t : texts) (void)ff::probeFacts(t);
  });
  const double wholeNamesMs = benchkit::bestCPU(3, [&] {
    for (const auto& n : rels) (void)release::parse(n);
  });
  // What a measure reads of a file name: its source and its group.
  const double namesMs = benchkit::bestCPU(3, [&] {
    for (const auto& n : rels) (void)release::sourceAndGroup(n);
  });
  size_t got = 0;
  const double coldMs = benchkit::bestCPU(5, [&] {
    app.indexers->measures.byFP.clear();
    got = server::measureFiles(app, ids).size();
  });
  // The same with the last round's measures freed before the clock starts: a cold call of a
  // server frees no earlier cache.
  double coldOnlyMs = 1e100;
  for (int i = 0; i < 5; ++i) {
    app.indexers->measures.byFP.clear();
    const double t0 = benchkit::threadCPUMillis();
    got = server::measureFiles(app, ids).size();
    coldOnlyMs = std::min(coldOnlyMs, benchkit::threadCPUMillis() - t0);
  }
  const double rowsMs = benchkit::bestCPU(5, [&] {
    size_t n = 0;
    for (db::Rows& r : db::rowsOf(*app.db,
                                  "SELECT m.id, m.fp, m.rel_path, m.width, m.height, m.duration, COALESCE(f.size, 0) "
                                  "FROM media m LEFT JOIN source_files f ON f.fp = m.fp "
                                  "WHERE m.id IN (SELECT value FROM json_each(?))",
                                  idList)) {
      int64_t id = 0, w = 0, h = 0, size = 0;
      std::string fp, rel;
      double dur = 0;
      if (r.scan(id, fp, rel, w, h, dur, size)) ++n;
    }
  });
  const double warmMs = benchkit::bestCPU(5, [&] { got = server::measureFiles(app, ids).size(); });
  std::printf("measureFiles of %zu media (probes %zu bytes each): cold %.1f ms against unz alone %.1f ms, ratio %.2f "
              "(aim <= 1.5); warm %.1f ms against the media rows alone %.1f ms, ratio %.2f (aim <= 1.5)\n",
              got, bytes / std::max<size_t>(1, got), coldMs, unzMs, coldMs / unzMs, warmMs, rowsMs, warmMs / rowsMs);
  std::printf("cold with the last round's measures freed untimed %.1f ms: ratio %.2f against unz alone\n", coldOnlyMs,
              coldOnlyMs / unzMs);
  std::printf("of the cold measure: decoding the probes %.1f ms (their measure's facts alone in one pass %.1f ms), "
              "reading the file names' source and group %.1f ms (parsing them whole %.1f ms)\n",
              decodeMs, factsMs, namesMs, wholeNamesMs);
  // What a cold measure cannot leave out whatever its reader: the probes' inflation, the media
  // rows and the file names' source and group; and with the probes read into records as well.
  const double floorMs = unzMs + rowsMs + namesMs;
  std::printf("cold against unz + media rows + file names %.1f ms: ratio %.2f; with the probes decoded too %.1f ms: "
              "ratio %.2f (freed untimed: %.2f); with their facts read in one pass %.1f ms: ratio %.2f\n",
              floorMs, coldMs / floorMs, floorMs + decodeMs, coldMs / (floorMs + decodeMs),
              coldOnlyMs / (floorMs + decodeMs), floorMs + factsMs, coldMs / (floorMs + factsMs));
  return sink == 42 ? 1 : 0;
}
