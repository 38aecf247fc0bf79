// The OpenSubtitles side of the subtitle room against what it stands on, as ratios:
// - missingSubLangs over 5,000 media, each with two audio stems, three subtitle stems and two
//   external rows ÷ the same stems and rows read by queryStems and externalSubsWhere per media
//   without the arithmetic (aim: at most 1.3);
// - GET /api/admin/media/{id}/subtitles with 200 results from the fake service, less the
//   fake's own exchange (the client's search alone) ÷ a plain JSON encoding of the 200
//   results (aim: at most 3).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/jsonvalue.h"
#include "db/settings.h"
#include "db/tx.h"
#include "http/mux.h"
#include "meta/opensubtitles.h"
#include "server/core/app.h"
#include "server/playback/stems.h"
#include "server/subs/external.h"
#include "server/subs/opensubtitles.h"
#include "server/subs/fixture.h"
#include "support/benchkit.h"
#include "support/fakes.h"

using namespace brindel;

namespace {

constexpr int kMedia = 5000;
constexpr int kResults = 200;

// Gives i + 1 as 40 hexadecimal digits padded with zeros, so fpOf(9) ends in 0a. Being computed
// from the index, it lets the benchmark find a media's rows again without storing the keys.
std::string fpOf(int i) { return fmt::format("{:040x}", i + 1); }

server::StemInfo info(int track) {
  server::StemInfo s;
  s.track = track;
  return s;
}

// 5,000 media with their stems and rows; the household wants English, French and German.
struct Lacking : benchkit::NewApp {
  // Ids in the order of insertion, so media[i] belongs to fpOf(i). The plain reads below depend on
  // that pairing.
  std::vector<int64_t> media;
  Lacking() : NewApp("subs-lacking-bench") {
    const int64_t store = benchkit::mustExec(*app, "INSERT INTO stores(path, position, created_at) VALUES (?, 0, 0)",
                                             (dir / "store").string());
    (void)db::setSetting(*app->db, "default_langs",
                         base::Json{{"audio", {"en"}}, {"subs", {"en", "fr", "de"}}, {"sub_mode", "always"}});
    // German is wanted but is not in this list, so every media lacks at least one language. Media
    // 0 gets audio in en and fr, subtitles in es, it and ja, and external rows in es and it.
    const char* langs[] = {"en", "fr", "es", "it", "ja"};
    (void)app->db->exec("BEGIN");
    // Each media takes nine inserts, 45,000 in all. The surrounding BEGIN and COMMIT make them one
    // transaction, where otherwise each insert would commit by itself.
    for (int i = 0; i < kMedia; ++i) {
      const std::string fp = fpOf(i);
      benchkit::mustExec(*app, "INSERT INTO source_files(fp, size, first_seen) VALUES (?, 1, 0)", fp);
      const int64_t m = benchkit::mustExec(
          *app, "INSERT INTO media(fp, rel_path, passes_done, passes_total, created_at, updated_at) VALUES (?, ?, 1, 1, 0, 0)",
          fp, "f" + std::to_string(i) + ".mkv");
      media.push_back(m);
      // Stems 0 and 1 are audio and 2 to 4 are subtitles, with tracks numbered from 1 to 5. The
      // five consecutive values of s give each media every language of the list once.
      for (int s = 0; s < 5; ++s) {
        const bool audio = s < 2;
        benchkit::mustExec(*app,
                           "INSERT INTO stems(media_id, kind, pass, store_id, path, size, codec, lang, info, origin, created_at) "
                           "VALUES (?, ?, 0, ?, ?, 10, ?, ?, ?, 'source', 0)",
                           m, audio ? "audio" : "sub", store, fmt::format("media/{}/s{}", fp, s), audio ? "aac" : "vtt",
                           langs[(i + s) % 5], db::jsonString(info(s + 1)));
      }
      // The value of r is also bound to the forced column, so of the two rows the first is a
      // normal subtitle and the second a forced one.
      for (int r = 0; r < 2; ++r)
        benchkit::mustExec(*app, "INSERT INTO external_subs(fp, origin, path, lang, forced, added_at) VALUES (?, 'file', ?, ?, ?, 0)",
                           fp, fmt::format("/src/{}.{}.srt", fp, r), langs[(i + r + 2) % 5], r);
    }
    (void)app->db->exec("COMMIT");
  }
};

void BM_MissingSubLangs(benchmark::State& state) {
  auto& lib = benchkit::shared<Lacking>();
  server::App& app = *lib.app;
  // Both sides add their result sizes here, and the total is handed to DoNotOptimize, so the
  // compiler cannot drop the calls as unused.
  size_t seen = 0;
  auto missing = [&] {
    for (int64_t m : lib.media) seen += server::missingSubLangs(app, m).size();
  };
  auto plain = [&] {
    for (int i = 0; i < kMedia; ++i) {
      seen += server::queryStems(app, "WHERE media_id = ? ORDER BY pass, stems.id", lib.media[size_t(i)]).size();
      seen += server::externalSubsWhere(app, "fp = ?", fpOf(i)).size();
    }
  };
  auto p = benchkit::alternate(state, missing, plain);
  benchmark::DoNotOptimize(seen);
  benchkit::report(state, p, "missingSubLangs_ms", "reads_ms", 1e3);
}
BENCHMARK(BM_MissingSubLangs)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

// One media with a movie hash, OpenSubtitles set up against the fake answering 200 results.
struct Search : benchkit::NewApp {
  // Built before the constructor's body runs, so its address is known when the environment
  // variable is set there.
  testsupport::FakeOpenSubtitles os;
  http::Mux mux;
  int64_t media = 0;
  std::vector<meta::SubResult> results;
  Search() : NewApp("subs-search-bench") {
    ::setenv("BRINDEL_OPENSUBTITLES_BASE", os.base().c_str(), 1);
    base::Json data = base::Json::array();
    // The attributes vary with i so that the results are not all alike: languages alternate,
    // downloads fall from 1000 to 801, and the first 20 match by hash.
    for (int i = 0; i < kResults; ++i) {
      base::Json a = {{"language", i % 2 ? "en" : "fr"}, {"release", fmt::format("Some.Film.2019.1080p.WEB.{}", i)},
                      {"download_count", 1000 - i},  {"hearing_impaired", i % 7 == 0},
                      {"foreign_parts_only", false},  {"fps", 23.976},
                      {"machine_translated", i % 5 == 0}, {"ai_translated", false},
                      {"from_trusted", i % 3 == 0},   {"moviehash_match", i < 20},
                      {"files", base::Json::array({base::Json{{"file_id", 100000 + i},
                                                              {"file_name", fmt::format("Some.Film.{}.srt", i)}}})}};
      data.push_back(base::Json{{"id", std::to_string(i)}, {"type", "subtitle"}, {"attributes", a}});
    }
    os.svc.on("GET /api/v1/subtitles", testsupport::Answer::json(base::Json{{"total_count", kResults}, {"data", data}}));
    (void)db::setSetting(*app->db, "opensubtitles", server::OSSettings{os.key, "", ""});
    const std::string fp = fpOf(0);
    benchkit::mustExec(*app, "INSERT INTO source_files(fp, size, first_seen, moviehash) VALUES (?, 1, 0, '0123456789abcdef')", fp);
    media = benchkit::mustExec(
        *app, "INSERT INTO media(fp, rel_path, passes_done, passes_total, created_at, updated_at) VALUES (?, 'f.mkv', 1, 1, 0, 0)", fp);
    server::apiOpenSubtitles(*app, mux);
    // A failed search leaves the list empty instead of stopping here. BM_SearchView then sees the
    // wrong size and skips with a message.
    results = server::searchSubs(*app, app->ctx, media, {"en", "fr"}).value_or(std::vector<meta::SubResult>{});
  }
  // Sends the request straight to the mux and returns the size of the answer, which gives the
  // benchmark a value to keep.
  size_t route() { return substest::serveAdmin(mux, "GET", fmt::format("/api/admin/media/{}/subtitles", media)).second.size(); }
};

// Each iteration times three calls with its own clock, so the benchmark's own time is their sum
// and the counters carry the figures that matter.
void BM_SearchView(benchmark::State& state) {
  auto& s = benchkit::shared<Search>();
  if (s.results.size() != size_t(kResults)) {
    state.SkipWithError("the fake's results did not come");
    return;
  }
  // Must ask for the same media and languages as the constructor and the route do, because its
  // time is subtracted from the route's.
  auto search = [&] { return server::searchSubs(*s.app, s.app->ctx, s.media, {"en", "fr"})->size(); };
  auto encode = [&] {
    base::Json list = base::Json::array();
    for (const auto& r : s.results) list.push_back(r);
    return base::Json{{"results", std::move(list)}}.dump().size();
  };
  using Clock = std::chrono::steady_clock;
  // The braces start the sums at zero; a duration declared without them would hold an
  // indeterminate value.
  Clock::duration route{}, asked{}, plain{};
  for (auto _ : state) {
    // The three calls run in turn within each iteration, so a slow spell of the machine tends to
    // touch them all. Neighbouring spans share a time point, which leaves no gap between them.
    auto t0 = Clock::now();
    benchmark::DoNotOptimize(s.route());
    auto t1 = Clock::now();
    benchmark::DoNotOptimize(search());
    auto t2 = Clock::now();
    benchmark::DoNotOptimize(encode());
    auto t3 = Clock::now();
    route += t1 - t0;
    asked += t2 - t1;
    plain += t3 - t2;
  }
  const double n = double(state.iterations());
  // Turns a sum over all iterations into the mean microseconds of one.
  auto us = [&](Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count() / n; };
  state.counters["route_us"] = us(route);
  state.counters["search_us"] = us(asked);
  state.counters["encode_us"] = us(plain);
  // The search is part of the route's time, so subtracting it leaves what the route adds. With a
  // route of 5200, a search of 5000 and an encoding of 100 the ratio is 2.0.
  state.counters["ratio"] = (us(route) - us(asked)) / us(plain);
}
BENCHMARK(BM_SearchView)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

}  // namespace

// Expands to main, so it has to stand outside the unnamed namespace.
BENCHMARK_MAIN();
