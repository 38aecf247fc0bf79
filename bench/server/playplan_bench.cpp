// The play plan: buildPlan plus master for a media of 40 stems (8 video, 24 audio, 8
// subtitle) against the queryStems read of the same stems alone, on the same database, and
// the ratio of the two.
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include "db/db.h"
#include "server/accounts/users.h"
#include "server/core/app.h"
#include "server/pipeline/encodeprofiles.h"
#include "server/playback/detail/master.h"
#include "server/playback/plan.h"
#include "server/playback/plays.h"
#include "support/benchkit.h"

using namespace brindel;

namespace playplan_bench {

// Holds one media with its 40 stems and an in-memory viewer. Both measures read this same data, so
// the ratio compares work on identical rows.
struct Data : benchkit::TempApp {
  server::User user;
  server::ClientCaps caps = server::parseCaps(R"({"video":["avc1","hvc1"],"audio":["mp4a","ec-3"],"surround":true})");
  const int64_t media = 1;
  Data() : TempApp("playplan-bench") {
    app.secret = std::string(32, 's');
    server::installProfiles(app);
    server::installPlayback(app);
    if (auto r = server::ensureDefaults(app); !r) throw std::runtime_error(r.error().message());
    // A failed statement throws, so the constructor never finishes with rows missing and no
    // benchmark runs on a smaller media.
    auto run = [&](const std::string& sql) {
      if (auto r = app.db->exec(sql); !r) throw std::runtime_error(r.error().message());
    };
    run("INSERT INTO source_files(fp, size, first_seen) VALUES ('fp1', 1, 0)");
    run("INSERT INTO media(id, fp, kind_guess, created_at, updated_at) VALUES (1, 'fp1', 'movie', 0, 0)");
    run("INSERT INTO stores(id, path, position, created_at) VALUES (1, '/store', 0, 0)");
    const char* langs[] = {"en", "fr", "de", "es", "it", "ja", "pt-BR", "nl"};
    // The probe lists one video stream followed by eight audio streams. The text goes in as a
    // format argument, so its own braces need no doubling, unlike those of the surrounding
    // statement.
    std::string streams = R"({"codec_type":"video","codec_name":"hevc"})";
    for (int t = 0; t < 8; t++) streams += R"(,{"codec_type":"audio","codec_name":"eac3","profile":"","tags":{"title":"Atmos"}})";
    run(fmt::format("INSERT INTO source_probes(fp, zprobe) VALUES ('fp1', zprobe('{{\"streams\":[{}]}}'))", streams));
    // Writes one stem of media 1 in store 1. The average rate is 70 % of the peak in whole
    // numbers: a peak of 800000 gives 560000.
    auto stem = [&](std::string kind, std::string codec, std::string lang, int w, int h, int ch, int64_t peak,
                    std::string info) {
      run(fmt::format("INSERT INTO stems(media_id, kind, pass, store_id, path, size, codec, lang, width, height, "
                      "channels, dynamic, bw_peak, bw_avg, info, profile, created_at) VALUES (1, '{}', 0, 1, 'f', 1, "
                      "'{}', '{}', {}, {}, {}, 'sdr', {}, {}, '{}', 'default@1', 0)",
                      kind, codec, lang, w, h, ch, peak, peak * 7 / 10, info));
      // last_insert_rowid() must still mean the stem inserted just above, so no other insert may
      // come between the two statements. Subtitle stems get no index row.
      if (kind != "sub") run("INSERT INTO stem_idx(stem_id, zidx) VALUES (last_insert_rowid(), z('{\"init_size\":1}'))");
    };
    // Each height gives an avc1 and an hvc1 stem. The multiplication comes first, so the widths
    // are exact: 360 * 16 / 9 = 640 and 1080 * 16 / 9 = 1920. The avc1 peaks climb from 800000 to
    // 3200000, the hvc1 peaks from 600000 to 2400000.
    const int heights[] = {360, 540, 720, 1080};
    for (int i = 0; i < 4; i++) {
      stem("video", "avc1.640028", "", heights[i] * 16 / 9, heights[i], 0, 800000 * (i + 1), R"({"track":0})");
      stem("video", "hvc1.2.4.L120", "", heights[i] * 16 / 9, heights[i], 0, 600000 * (i + 1), R"({"track":0})");
    }
    // Three stems per language, sharing one track number: stereo, six channels and a light stereo,
    // which makes 24.
    for (int t = 0; t < 8; t++) {
      stem("audio", "mp4a.40.2", langs[t], 0, 0, 2, 160000, fmt::format(R"({{"audio":{{"codec":"aac","channels":2}},"track":{}}})", t));
      stem("audio", "mp4a.40.2", langs[t], 0, 0, 6, 384000, fmt::format(R"({{"audio":{{"codec":"aac","channels":6}},"track":{}}})", t));
      stem("audio", "mp4a.40.2", langs[t], 0, 0, 2, 64000,
           fmt::format(R"({{"audio":{{"codec":"aac","channels":2,"light":true}},"track":{}}})", t));
    }
    // The vtt and the ass stem of a language share a track number, 9 to 12.
    for (int s = 0; s < 4; s++) {
      stem("sub", "vtt", langs[s], 0, 0, 0, 0, fmt::format(R"({{"track":{}}})", 9 + s));
      stem("sub", "ass", langs[s], 0, 0, 0, 0, fmt::format(R"({{"track":{}}})", 9 + s));
    }
    // The user is only filled in memory and handed to buildPlan by pointer; this constructor
    // inserts no users row for it.
    user.id = 1;
    user.audioLangs = {"fr", "en"};
    user.subLangs = {"en"};
    user.subMode = "always";
    user.uiLang = "en";
  }
};

// The plan is built anew on each call and passed on to master. The sum returned depends on both
// results, so neither step can be dropped as unused.
size_t planAndMaster(Data& d) {
  auto p = server::buildPlan(d.app, d.media, &d.user, "TOKEN", d.caps);
  return server::master(p, "TOKEN", 8000, false, 24).size() + p.videos.size();
}

size_t readAlone(Data& d) {
  return server::queryStems(d.app, "WHERE media_id = ? ORDER BY pass, stems.id", d.media).size();
}

void BM_PlanAndMaster(benchmark::State& st) {
  // Fetched before the loop, so filling the database stays out of the timed part.
  auto& d = benchkit::shared<Data>();
  for (auto _ : st) benchmark::DoNotOptimize(planAndMaster(d));
}
BENCHMARK(BM_PlanAndMaster)->Unit(benchmark::kMicrosecond);

void BM_QueryStemsAlone(benchmark::State& st) {
  auto& d = benchkit::shared<Data>();
  for (auto _ : st) benchmark::DoNotOptimize(readAlone(d));
}
BENCHMARK(BM_QueryStemsAlone)->Unit(benchmark::kMicrosecond);

// Both in turn, 200 rounds each per iteration; the counter "ratio" is plan / read.
void BM_PlanOverRead(benchmark::State& st) {
  auto& d = benchkit::shared<Data>();
  const auto t = benchkit::alternate(
      st, [&] { for (int i = 0; i < 200; i++) benchmark::DoNotOptimize(planAndMaster(d)); },
      [&] { for (int i = 0; i < 200; i++) benchmark::DoNotOptimize(readAlone(d)); });
  // Each time covers 200 calls, so it is divided down to one call before the factor 1e6 turns it
  // into microseconds: 0.1 s for a batch is 500 us a call.
  benchkit::report(st, {t.first / 200, t.second / 200}, "plan_us", "read_us", 1e6);
}
BENCHMARK(BM_PlanOverRead)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace playplan_bench
