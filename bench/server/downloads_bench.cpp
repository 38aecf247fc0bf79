// Downloads and offline copies against the plain tools doing the same work in the same run:
//   BM_Remux: a 10-minute 1080p H.264 rendition, two AAC tracks and a WebVTT subtitle copied
//     into Matroska by remuxDownload, against the plain `ffmpeg -c copy` of the same inputs
//     (the median of three runs each, alternating). Counters: brindel_s, plain_s, ratio.
//   BM_DlThroughput: the prepared file fetched over /dl/ in 8 MiB byte ranges on one
//     keep-alive loopback connection (no upload budget: the bucket is unlimited) for 3 s,
//     against nginx serving the same file. Counters: brindel_Bps, nginx_Bps, ratio.
//   BM_OfflineEncode: the job "offline" h264:720 of a 20 s 1080p film with stereo sound (its
//     pass run in chunks and committed into the store), against the plain run of the same
//     offline pass (the video rung in one ffmpeg run, then the pass's other stages).
//     Counters: brindel_s, plain_s, ratio.
// Nothing is asserted.
//
// Run: build/bench/server/server_bench --benchmark_filter='BM_Remux|BM_DlThroughput|BM_OfflineEncode'
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "base/jsonvalue.h"
#include "console/console.h"
#include "db/db.h"
#include "ff/cmd.h"
#include "ff/probe.h"
#include "ff/tools.h"
#include "http/server.h"
#include "norm/analysis.h"
#include "norm/pass.h"
#include "norm/videoplan.h"
#include "norm/videorun.h"
#include "server/assembly/assembly.h"
#include "server/accounts/users.h"
#include "server/core/app.h"
#include "server/core/encodercaps.h"
#include "server/downloads/files.h"
#include "server/downloads/offline.h"
#include "server/jobs/runner.h"
#include "server/pipeline/encodeprofiles.h"
#include "server/playback/plan.h"
#include "server/web/http.h"
#include "support/benchkit.h"
#include "support/nginx.h"
#include "run_tool.h"
#include "support/catalog_seed.h"
#include "ttfb.h"

using namespace brindel;
namespace fs = std::filesystem;
using Clk = std::chrono::steady_clock;

namespace downloads_bench {

using Client = benchkit::TtfbClient;

// Times remuxing, serving and offline encoding of generated films, each beside a plain tool doing
// comparable work. The remux and throughput benchmarks share one Fixture, which generates the
// media, records it in a database and starts a server over it; the offline benchmark builds its
// own app and home directory. The throughput run asks the API for a download, polls until the file
// is ready, then has nginx serve that same file from disk. Each benchmark runs one iteration and
// does its own timing, so the results are in the counters.
void ffmpegOrThrow(std::vector<std::string> args) {
  // With -y an existing output is overwritten without a prompt, and at this log level the captured
  // text, which becomes the exception's message, is limited to errors.
  std::vector<std::string> all = {"-hide_banner", "-loglevel", "error", "-y"};
  all.insert(all.end(), args.begin(), args.end());
  ff::Cmd make(base::background(), "ffmpeg", all);
  if (auto out = make.combinedOutput(); !out.status) throw std::runtime_error(out.text);
}

double seconds(Clk::duration d) { return std::chrono::duration<double>(d).count(); }

// Takes its own copy, so sorting leaves the caller's order alone. An even count gives the upper
// middle value: {1, 2, 3, 4} picks index 2, which is 3. An empty list gives 0.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// Holds the files, database and servers shared by BM_Remux and BM_DlThroughput. The rows in the
// database must describe the generated files, because sizes are read from disk and paths are
// stored relative to the store directory.
struct Fixture {
  fs::path dir, store;
  std::unique_ptr<server::App> app;
  benchkit::Served served;
  std::string base;
  testsupport::Nginx nginx;
  std::vector<std::string> inputs;  // video, English, French, subtitle (absolute)
  // Row ids in the order of the rows table: video, English, French, subtitle. BM_DlThroughput
  // picks them by index, so that order must stay.
  std::vector<int64_t> stems;

  Fixture() {
    // The process id keeps simultaneous runs apart; a directory left behind under the same id is
    // cleared first.
    dir = fs::temp_directory_path() / ("brindel-downloads-bench-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    store = dir / "store";
    fs::create_directories(store / "media/fp");
    fs::create_directories(dir / "www");
    makeInputs();
    app = benchkit::benchApp(dir / "data");
    console::setSink(nullptr);
    // Gives requests a user without a login. The handler captures the raw app pointer, so the app
    // has to outlive the server; the destructor stops the server while the app still exists.
    server::chainHooks(*app).withUser = [a = app.get()](http::Handler next) {
      return [a, next](http::ResponseWriter& w, http::Request& r) {
        // Just the header's presence counts, not its value: a non-empty one gives user 1, and a
        // request without it goes on with no user set here.
        if (!r.header("X-Test-User").empty())
          if (auto u = server::getUser(*a, 1)) {
            auto p = std::make_shared<server::User>(*u);
            server::setRequestUser(r, {p, p, false});
          }
        next(w, r);
      };
    };
    exec("INSERT INTO users(id, username, name, role, created_at) VALUES (1, 'viewer', 'Viewer', 'user', 0)");
    exec("INSERT INTO stores(id, path, position, created_at) VALUES (1, '" + store.string() + "', 0, 0)");
    exec("INSERT INTO source_files(fp, size, first_seen) VALUES ('fp', 1, 0)");
    // The duration of 600 s and the 25 fps match what makeInputs generates; change them together.
    exec("INSERT INTO media(id, fp, duration, passes_done, analysis, created_at, updated_at) VALUES (1, 'fp', 600, 1, "
         "'{\"fps\":\"25\"}', 0, 0)");
    cattest::Seed(*app->db).filmOf(1, "Film");
    struct Row {
      const char *kind, *path, *codec, *lang;
      int h, channels;
    } rows[] = {{"video", "media/fp/video.mp4", "avc1.640028", "", 1080, 0},
                {"audio", "media/fp/en.m4a", "mp4a.40.2", "en", 0, 2},
                {"audio", "media/fp/fr.m4a", "mp4a.40.2", "fr", 0, 2},
                {"sub", "media/fp/en.vtt", "vtt", "en", 0, 0}};
    for (const Row& r : rows) {
      const auto size = fs::file_size(store / r.path);
      // The width comes from the height in integer steps: 1080 * 16 / 9 = 1920, while the audio
      // and subtitle rows keep 0. The average bandwidth is the same fixed figure in all four rows.
      exec(fmt::format("INSERT INTO stems(media_id, kind, pass, store_id, path, size, codec, lang, width, height, "
                       "channels, bw_avg, created_at) VALUES (1, '{}', 0, 1, '{}', {}, '{}', '{}', {}, {}, {}, 6000000, 0)",
                       r.kind, r.path, size, r.codec, r.lang, r.h * 16 / 9, r.h, r.channels));
      int64_t id = 0;
      (void)app->db->queryRow("SELECT MAX(id) FROM stems").scan(id);
      // The highest id is the row just inserted, as the server is not started yet and nothing else
      // adds stems.
      stems.push_back(id);
    }
    // Started last, once the files and rows it will be asked for are in place.
    served.start(*app);
    base = served.base;
  }
  // Both servers stop before the directory they read from is removed. The error_code overload
  // keeps a failed removal from throwing out of a destructor.
  ~Fixture() {
    served.stop();
    nginx.stop();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  void exec(const std::string& sql) {
    if (auto r = app->db->exec(sql); !r) throw std::runtime_error(r.error().message());
  }
  // 20 s of 1080p at 6 Mbit/s looped into 10 minutes without encoding, two 10-minute AAC
  // tracks and a subtitle with a cue every 10 s.
  void makeInputs() {
    const fs::path media = store / "media/fp";
    const std::string part = (dir / "part.mp4").string();
    ffmpegOrThrow({"-f", "lavfi", "-i", "testsrc2=s=1920x1080:r=25:d=20", "-c:v", "libx264", "-preset", "ultrafast",
                   "-g", "50", "-b:v", "6M", part});
    // The loop count is the number of extra plays: 1 + 29 = 30 passes over the 20 s part make 600
    // s.
    ffmpegOrThrow({"-stream_loop", "29", "-i", part, "-c", "copy", (media / "video.mp4").string()});
    fs::remove(part);
    for (const auto& [name, tone] : {std::pair{"en", "440"}, std::pair{"fr", "660"}})
      ffmpegOrThrow({"-f", "lavfi", "-i", std::string("sine=frequency=") + tone + ":duration=600", "-c:a", "aac", "-ac",
                     "2", (media / (std::string(name) + ".m4a")).string()});
    // The stream is flushed and closed when makeInputs returns, which is before the constructor
    // reads the file's size for its row.
    std::ofstream vtt(media / "en.vtt");
    vtt << "WEBVTT\n\n";
    // Starts fall on multiples of ten, so the seconds are at most 50 and adding 2 never passes 59.
    // For s = 130 the cue runs from 00:02:10.000 to 00:02:12.500.
    for (int s = 0; s < 600; s += 10) vtt << fmt::format("00:{:02}:{:02}.000 --> 00:{:02}:{:02}.500\nLine {}\n\n", s / 60, s % 60, s / 60, s % 60 + 2, s);
    inputs = {(media / "video.mp4").string(), (media / "en.m4a").string(), (media / "fr.m4a").string(),
              (media / "en.vtt").string()};
  }
  // Describes the complete film as a Matroska download. The request body in BM_DlThroughput has to
  // name the same stems and container, since the prepared file is looked up through this
  // selection.
  server::DlSelection selection() const {
    server::DlSelection sel;
    sel.user = 1;
    sel.media = 1;
    sel.stems = stems;
    sel.container = "mkv";
    sel.name = "Film - 1080p H.264 - en+fr.mkv";
    return sel;
  }
};

Fixture& fixture() {
  // Built on first use and kept until the process exits, so a run filtered to BM_OfflineEncode
  // alone does not generate these inputs.
  static Fixture f;
  return f;
}

// Takes turns between the two tools so that a slow spell of the machine is less likely to fall on
// one side only.
void BM_Remux(benchmark::State& state) {
  auto& f = fixture();
  const std::string plainOut = (f.dir / "plain.mkv").string();
  std::vector<std::string> plain = {"ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-y"};
  for (const auto& in : f.inputs) plain.insert(plain.end(), {"-i", in});
  // The map numbers follow the order of the -i arguments, one per input. The later -c:s srt
  // overrides the copy for subtitles, so the WebVTT track is converted to SubRip while video and
  // audio are copied.
  plain.insert(plain.end(), {"-map", "0", "-map", "1", "-map", "2", "-map", "3", "-c", "copy", "-c:s", "srt", "-f",
                             "matroska", plainOut});
  for (auto _ : state) {
    std::vector<double> ours, theirs;
    for (int run = 0; run < 3; ++run) {
      server::DlFile file;
      file.path = (f.dir / "data/tmp" / ("bench-" + std::to_string(run) + ".mkv")).string();
      auto t0 = Clk::now();
      auto r = server::remuxDownload(*f.app, file, f.selection());
      // The clock is read before the result is checked and the file removed, so neither counts; a
      // failed remux ends the benchmark before any counter is set.
      ours.push_back(seconds(Clk::now() - t0));
      if (!r) return state.SkipWithError(r.error().message().c_str());
      fs::remove(file.path);
      theirs.push_back(seconds(brindel::benchkit::timeTool(plain)));
      fs::remove(plainOut);
    }
    state.counters["brindel_s"] = median(ours);
    state.counters["plain_s"] = median(theirs);
    // Above 1 means remuxDownload took longer than plain ffmpeg.
    state.counters["ratio"] = median(ours) / median(theirs);
  }
}
// One iteration is enough because the body repeats the work itself. Wall time is used because CPU
// time of this process would miss the ffmpeg child process.
BENCHMARK(BM_Remux)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

void BM_DlThroughput(benchmark::State& state) {
  auto& f = fixture();
  Client c;
  const auto sel = f.selection();
  // Doubled braces are literal ones in fmt. With stem ids 1 to 4 this gives
  // {"video":1,"audio":[2,3],"subs":[4],"container":"mkv"}.
  const std::string body = fmt::format(R"({{"video":{},"audio":[{},{}],"subs":[{}],"container":"mkv"}})", f.stems[0],
                                       f.stems[1], f.stems[2], f.stems[3]);
  // POST through libcurl: the body goes in CURLOPT_POSTFIELDS for this one request.
  curl_easy_setopt(c.h, CURLOPT_POSTFIELDS, body.c_str());
  // libcurl keeps the pointer to the body rather than a copy, so the string must live until this
  // call returns.
  c.get(f.base + "/api/download/1", "", true,
        {"X-Test-User: 1", "X-Brindel: 1", "Content-Type: application/json"});
  curl_easy_setopt(c.h, CURLOPT_POSTFIELDS, nullptr);
  // Options stay on the handle between requests, and setting POSTFIELDS selects POST. This must
  // therefore come after the line above, or the progress polls would not go out as GET.
  curl_easy_setopt(c.h, CURLOPT_HTTPGET, 1L);
  auto issued = base::parseJSON(c.body);
  if (!issued || !issued->contains("url")) return state.SkipWithError(("no download: " + c.body).c_str());
  const std::string url = f.base + (*issued)["url"].get<std::string>();
  const std::string id = std::to_string((*issued)["id"].get<int64_t>());
  for (;;) {
    c.get(f.base + "/api/download/progress/" + id, "", true, {"X-Test-User: 1"});
    auto p = base::parseJSON(c.body).value_or(base::Json());
    if (p.value("ready", false)) break;
    if (p.contains("error")) return state.SkipWithError("the file could not be prepared");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  // The file is found on disk through the selection, not the URL. If it differed from the one
  // prepared by the request, file_size would throw on a missing path.
  const std::string file = server::dlPath(*f.app, sel);
  const double size = static_cast<double>(fs::file_size(file));
  // A link lets nginx read the very same file without a second copy on disk.
  fs::create_symlink(file, f.dir / "www/film.mkv");
  f.nginx.start(f.dir, f.dir / "www", "/film.mkv");
  // 8 MiB byte ranges walking through the file, as a download manager fetches it.
  auto drive = [&](const std::string& u) {
    constexpr int64_t kPiece = int64_t{8} << 20;
    // Integer division keeps whole pieces only, so each range is a full 8 MiB: a 100 MiB file
    // gives 12 pieces and its last 4 MiB is not requested. The file must hold at least one piece,
    // as this is the divisor below.
    const int64_t pieces = static_cast<int64_t>(size) / kPiece;
    Client d;
    int64_t bytes = 0, i = 0;
    auto t0 = Clk::now();
    // The time is checked between requests, so the last one may end after 3 s; its bytes count in
    // full and the division uses the real elapsed time.
    while (Clk::now() - t0 < std::chrono::seconds(3)) {
      // Wraps to the start after the last whole piece. Range ends are inclusive, so the first
      // request is 0-8388607 and the second starts at 8388608.
      const int64_t o = (i++ % pieces) * kPiece;
      d.get(u, std::to_string(o) + "-" + std::to_string(o + kPiece - 1), false);
      // 206 is the status of a partial response. Anything else gives a rate of 0 instead of
      // counting bytes that were not asked for.
      if (d.status != 206) return 0.0;
      bytes += kPiece;
    }
    return static_cast<double>(bytes) / seconds(Clk::now() - t0);
  };
  for (auto _ : state) {
    const double ours = drive(url);
    state.counters["brindel_Bps"] = ours;
    // Without a running nginx only brindel_Bps is reported, with no ratio.
    if (f.nginx) {
      const double theirs = f.nginx.better([&](const std::string& b) { return drive(b + "/film.mkv"); });
      state.counters["nginx_Bps"] = theirs;
      state.counters["ratio"] = ours / theirs;
    }
  }
}
BENCHMARK(BM_DlThroughput)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

// A server of its own, not started: the job's handler is called as the runner calls it, the
// pass encoded by its own chunk loop.
void BM_OfflineEncode(benchmark::State& state) {
  fs::path home = fs::temp_directory_path() / ("brindel-offline-bench-" + std::to_string(::getpid()));
  fs::remove_all(home);
  fs::create_directories(home / "source");
  fs::create_directories(home / "store/media");
  const std::string film = (home / "source/film.mkv").string();
  ffmpegOrThrow({"-f", "lavfi", "-i", "testsrc2=s=1920x1080:r=25:d=20", "-f", "lavfi", "-i",
                 "sine=frequency=440:duration=20", "-ac", "2", "-c:v", "libx264", "-preset", "veryfast", "-g", "50",
                 "-c:a", "aac", film});
  server::Config cfg;
  cfg.dataDir = (home / "data").string();
  auto a = server::makeNew(cfg);
  if (!a) return state.SkipWithError(a.error().message().c_str());
  server::App& app = **a;
  console::setSink(nullptr);
  auto caps = server::detectCaps(app, false);
  auto probed = ff::probeFile(base::background(), film);
  // Analysis needs the probe, so a failed probe leaves a default result here and the check below
  // reports either failure.
  auto analysis = probed ? norm::analyze(base::background(), film, probed->probe) : base::Result<norm::Analysis>();
  if (!caps || !probed || !analysis) return state.SkipWithError("the film cannot be analysed");
  const auto size = static_cast<int64_t>(fs::file_size(film));
  auto run = [&](std::string_view sql, auto&&... args) {
    if (auto r = app.db->exec(sql, args...); !r) throw std::runtime_error(r.error().message());
  };
  // The rows from here to the media row describe one film, tied together by the key 'fp'.
  run("INSERT INTO stores(id, path, position, created_at) VALUES (1, ?, 0, 0)", (home / "store").string());
  run("INSERT INTO sources(id, path, mode, created_at) VALUES (1, ?, 'watch', 0)", (home / "source").string());
  run("INSERT INTO source_files(fp, size, first_seen) VALUES ('fp', ?, 0)", size);
  run("INSERT INTO source_paths(source_id, path, fp, size, mtime, seen_at) VALUES (1, ?, 'fp', ?, 0, 0)", film, size);
  run("INSERT INTO source_probes(fp, zprobe) VALUES ('fp', zprobe(?))", probed->json);
  run("INSERT INTO media(id, fp, source_id, rel_path, duration, analysis, created_at, updated_at) VALUES (1, 'fp', 1, "
      "'film.mkv', ?, ?, 0, 0)",
      probed->probe.duration(), norm::analysisJSON(*analysis));
  // The default profile with a 720p rung between its 1080p and 480p ones.
  norm::Profile edited = server::defaultProfile();
  // Saved first and then read back through mediaProfile, so the plain run starts from the stored
  // profile.
  edited.ladder = {{2160, 32000}, {1080, 8000}, {720, 4000}, {480, 1600}, {240, 300}};
  if (auto saved = server::saveProfile(app, edited); !saved) return state.SkipWithError(saved.error().message().c_str());
  const norm::Profile profile = server::mediaProfile(app, 1);
  // Codec and height must agree with the job's argument "h264:720", or the two sides would encode
  // different things.
  auto op = server::offlineProfile(profile, "h264", 720, true);
  if (!op) return state.SkipWithError("the profile has no 720p in h264");
  for (auto _ : state) {
    // Frees id 1 so that the insert below can use it again in another iteration.
    run("DELETE FROM jobs");
    run("INSERT INTO jobs(id, kind, ref, arg, state, attempts, started_at, created_at) VALUES (1, 'offline', 1, "
        "'h264:720', 'running', 1, 0, 0)");
    // Repeats the row by hand, because the handler is called directly and no runner loads the job.
    server::Job job;
    job.id = 1;
    job.kind = "offline";
    job.ref = 1;
    job.arg = "h264:720";
    job.state = "running";
    auto t0 = Clk::now();
    auto r = app.jobs->handler("offline")(app, base::background(), job);
    const double ours = seconds(Clk::now() - t0);
    if (!r) return state.SkipWithError(r.error().message().c_str());

    const fs::path out = home / "plain";
    // Empties the output of an earlier iteration before the clock starts.
    fs::remove_all(out);
    fs::create_directories(out);
    const auto pass = norm::passes(*op).front();
    auto t1 = Clk::now();
    // Planning is inside the timed span, along with the video run and the remaining stages.
    auto plan = norm::planVideo(film, probed->probe, *analysis, pass.video, caps.get(), op->mode,
                                (home / "luts").string(), out.string(), 0, std::nullopt, {}, {}, "");
    if (!plan || !norm::runVideo(base::background(), *plan, {}, probed->probe.duration()))
      return state.SkipWithError("the plain video run failed");
    norm::PassInput in;
    in.source = film;
    in.probe = probed->probe;
    in.analysis = *analysis;
    in.profile = *op;
    // Index of the pass taken with front() above; the two must name the same one.
    in.pass = 0;
    in.caps = *caps;
    in.dir = out.string();
    if (!norm::runPass(base::background(), in)) return state.SkipWithError("the plain other stages failed");
    const double theirs = seconds(Clk::now() - t1);
    state.counters["brindel_s"] = ours;
    state.counters["plain_s"] = theirs;
    state.counters["ratio"] = ours / theirs;
  }
  // The app is closed before its data directory is removed.
  server::close(app);
  std::error_code ec;
  fs::remove_all(home, ec);
}
BENCHMARK(BM_OfflineEncode)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace downloads_bench
