// Transcription on a long film: a small driver printing its figures.
// - "sttprep" on a 5.1 AAC track (two hours unless a length in seconds is given): the job's
//   wall time ÷ the same ffmpeg command run directly (aim: at most 1.05);
// - the whole chain after it ("transcribe" against a speech model on 127.0.0.1 that answers
//   at once, then "sttwrite" by rule): its real-time factor, seconds of work per second of film.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "base/context.h"
#include "base/jsonvalue.h"
#include "db/settings.h"
#include "ff/cmd.h"
#include "ff/tools.h"
#include "server/core/app.h"
#include "server/jobs/runner.h"
#include "server/models/sttfake.h"
#include "server/models/transcribe.h"
#include "support/benchkit.h"
#include "support/envvar.h"
#include "support/fakeservice.h"

using namespace brindel;
namespace fs = std::filesystem;

namespace {

// One key binds the source_files, media, source_paths and source_probes rows below, so all of them
// describe the same film.
constexpr const char* kFP = "ef00000000000000000000000000000000000007";

double seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// Runs ffmpeg to its end and stops the whole program if it fails, so no figure is printed from a
// broken run. The -y lets the second round of main overwrite direct.ogg, and -nostdin keeps ffmpeg
// from reading the terminal.
void ffmpeg(const std::vector<std::string>& args) {
  std::vector<std::string> full = {"-hide_banner", "-nostdin", "-v", "error", "-y"};
  full.insert(full.end(), args.begin(), args.end());
  ff::Cmd cmd(base::background(), "ffmpeg", full);
  auto out = cmd.combinedOutput();
  if (!out.status) {
    std::fprintf(stderr, "ffmpeg: %s\n%s\n", out.status.error().message().c_str(), out.text.c_str());
    std::exit(1);
  }
}

// The order of the members matters: xai and listener are built from fake, so fake comes first, and
// app comes after xai so that the variable is already set when the App is made.
struct Bench {
  testsupport::FakeService fake;
  testsupport::EnvVar xai{"BRINDEL_XAI_BASE", fake.base() + "/v1"};
  stttest::Listener listener{fake};
  benchkit::NewApp app{"stt-bench"};
  int64_t media = 0;
  std::string film;

  explicit Bench(double length) {
    server::App& a = *app.app;
    (void)db::setSetting(*a.db, "ai",
                         base::Json{{"provider", {{"kind", "openai"}, {"url", fake.base() + "/v1"}, {"key", "k"}}},
                                    {"models", {{"speech", "grok-stt"}}}});
    film = (app.dir / "film.mka").string();
    // Speech-like: a tone that pauses for half a second every 7 s, in the centre; music beside.
    ffmpeg({"-f", "lavfi", "-i", fmt::format("sine=f=300:d={}", length), "-f", "lavfi", "-i",
            fmt::format("anoisesrc=c=pink:a=0.05:d={}", length), "-filter_complex",
            "[0]volume=enable='lt(mod(t,7),0.5)':volume=0[v];[1]asplit=5[n1][n2][n3][n4][n5];"
            "[n1][n2][v][n3][n4][n5]join=inputs=6:channel_layout=5.1[a]",
            "-map", "[a]", "-c:a", "aac", "-b:a", "384k", film});
    const int64_t source = benchkit::mustExec(a, "INSERT INTO sources(path, mode, enabled, created_at) VALUES (?, 'watch', 0, 0)",
                                              app.dir.string());
    benchkit::mustExec(a, "INSERT INTO source_files(fp, size, first_seen) VALUES (?, 1000, 0)", kFP);
    media = benchkit::mustExec(a, "INSERT INTO media(fp, rel_path, duration, passes_done, passes_total, created_at, "
                                  "updated_at) VALUES (?, 'film.mka', ?, 1, 1, 0, 0)",
                               kFP, length);
    // The size is read from the disk, so this row has to come after ffmpeg has written the film.
    benchkit::mustExec(a, "INSERT INTO source_paths(source_id, path, fp, size, mtime, seen_at) VALUES (?, ?, ?, ?, 0, 0)",
                       source, film, kFP, static_cast<int64_t>(fs::file_size(film)));
    // This probe is written by hand and must agree with the ffmpeg command above: one AAC stream
    // of six channels at index 0, the index that job() passes as its arg.
    const base::Json streams = base::Json::array({base::Json{{"index", 0},
                                                             {"codec_type", "audio"},
                                                             {"codec_name", "aac"},
                                                             {"channels", 6},
                                                             {"channel_layout", "5.1"},
                                                             {"tags", {{"language", "eng"}}}}});
    benchkit::mustExec(a, "INSERT INTO source_probes(fp, zprobe) VALUES (?, zprobe(?))", kFP,
                       base::dumpJSON(base::Json{{"streams", streams}}));
  }

  // Calls the handler directly on this thread, without the queue, so the caller's clock measures
  // the handler's own work. The row goes in as already running, and the Job repeats its id, kind,
  // ref and arg because the handler takes them from the struct.
  void job(const std::string& kind) {
    server::App& a = *app.app;
    server::Job j;
    j.id = benchkit::mustExec(a, "INSERT INTO jobs(kind, ref, arg, state, attempts, created_at) VALUES (?, ?, '0', "
                                 "'running', 1, 0)",
                              kind, media);
    j.kind = kind;
    j.ref = media;
    j.arg = "0";
    auto r = a.jobs->handler(kind)(a, a.ctx, j);
    if (!r) {
      std::fprintf(stderr, "%s: %s\n", kind.c_str(), r.error().message().c_str());
      std::exit(1);
    }
  }

  std::string voice() { return server::sttVoice(*app.app, media, 0); }
};

}  // namespace

int main(int argc, char** argv) {
  const double length = argc > 1 ? std::atof(argv[1]) : 7200;
  std::printf("making a %.0f s 5.1 AAC film...\n", length);
  // Encoding two hours of sound takes a while, and without the flush a redirected output would
  // show nothing until later.
  std::fflush(stdout);
  Bench bench(length);

  // The two alternate, twice, and the best of each counts: the machine is shared.
  double prep = 1e100, direct = 1e100;
  for (int round = 0; round < 2; ++round) {
    auto t0 = std::chrono::steady_clock::now();
    ffmpeg({"-i", bench.film, "-map", "0:0", "-vn", "-sn", "-dn", "-af", "pan=mono|c0=FC", "-ac", "1", "-ar", "16000",
            "-c:a", "libopus", "-b:a", "32k", "-application", "voip", (bench.app.dir / "direct.ogg").string()});
    const double d = seconds(t0);
    direct = std::min(direct, d);
    // Drops the previous round's output so that sttprep starts without it. This lies between the
    // two timed spans, and on a first round with no file yet fs::remove simply returns false.
    fs::remove(bench.voice());
    t0 = std::chrono::steady_clock::now();
    bench.job("sttprep");
    const double p = seconds(t0);
    prep = std::min(prep, p);
    std::printf("round %d: sttprep %.2f s, the same ffmpeg command alone %.2f s\n", round + 1, p, d);
    std::fflush(stdout);
  }
  std::printf("sttprep %.2f s, the same ffmpeg command alone %.2f s (best of 2 each): ratio %.3f (aim <= 1.05)\n", prep,
              direct, prep / direct);

  // These two jobs follow the loop because the removal above happens only before an sttprep, so
  // the output of the last round is still there.
  auto t0 = std::chrono::steady_clock::now();
  bench.job("transcribe");
  const double listen = seconds(t0);
  t0 = std::chrono::steady_clock::now();
  bench.job("sttwrite");
  const double write = seconds(t0);
  // The chain adds the best sttprep to single runs of the other two. For example, 60 s + 8 s + 4 s
  // over a film of 7200 s gives a factor of 0.0100.
  std::printf("transcribe %.2f s (%zu pieces), sttwrite %.2f s; the chain with sttprep %.2f s for %.0f s of film: "
              "real-time factor %.4f\n",
              listen, bench.listener.heard().size(), write, prep + listen + write, length,
              (prep + listen + write) / length);
  return 0;
}
