// The work on a media's chapters that reads its video, against what ffmpeg costs alone:
// 1. The scene marks of a long smallest rendition with a default audio rendition (the stems
//    read, the run, its output parsed and stored) against the plain ffmpeg command with the
//    same scene, black and silence filters, printing at the same level.
// 2. The pictures of a 12-chapter media (the job "chapframes": each frame taken from the
//    fragments around its time, the rows and image jobs written) against 12 plain
//    `ffmpeg -ss <t> -i <rendition> -frames:v 1` runs on the same file.
//
// BRINDEL_BENCH_MINUTES sets the length of the rendition (default 5: the six scene runs read
// it whole, and at 30 minutes they took some eight minutes on a busy machine, for a ratio much
// like the one at 5). Prints times and ratios (ours over the baseline); asserts nothing.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/jsonvalue.h"
#include "ff/cmd.h"
#include "ff/tools.h"
#include "mp4/index.h"
#include "mp4/indexjson.h"
#include "norm/scenes.h"
#include "server/frames/detail/chapters.h"
#include "server/images/chapters.h"
#include "server/jobs/model.h"
#include "server/playback/stems.h"
#include "support/benchkit.h"
#include "support/turns.h"

using namespace brindel;
namespace fs = std::filesystem;

namespace {

void ffmpegOrDie(const base::Context& ctx, std::vector<std::string> args) {
  if (auto r = ff::run(ctx, std::move(args)); !r) {
    std::fprintf(stderr, "ffmpeg: %s\n", r.error().message().c_str());
    std::exit(1);
  }
}

// A fragmented MP4 rendition of `secs` seconds at 320 × 180 with a tone that pauses for 2 s
// every minute, a fragment every 2 s; kept between runs under the temporary folder.
void rendition(const base::Context& ctx, const std::string& out, int secs) {
  std::error_code ec;
  if (fs::file_size(out, ec) > 0 && !ec) return;
  fs::create_directories(fs::path(out).parent_path());
  const std::string part = out + ".part.mp4";
  ffmpegOrDie(ctx, {"-f", "lavfi", "-i", fmt::format("testsrc2=size=320x180:rate=25:duration={}", secs), "-f", "lavfi",
                    "-i", fmt::format("sine=f=440:d={},volume=enable='lt(mod(t,60),2)':volume=0", secs), "-c:v",
                    "libx264", "-preset", "ultrafast", "-crf", "30", "-g", "50", "-keyint_min", "50", "-sc_threshold",
                    "0", "-c:a", "aac", "-movflags", "frag_keyframe+empty_moov+default_base_moof", part});
  fs::rename(part, out);
}

using benchkit::mustExec;

server::Job jobOf(server::App& app, const char* kind, int64_t media) {
  server::Job j;
  j.id = mustExec(app, "INSERT INTO jobs(kind, ref, arg, state, priority, created_at) VALUES (?, ?, '', 'running', 60, 0)",
                  kind, media);
  j.kind = kind;
  j.ref = media;
  return j;
}

}  // namespace

int main() {
  const char* minutesText = std::getenv("BRINDEL_BENCH_MINUTES");
  const int minutes = minutesText && std::atoi(minutesText) > 0 ? std::atoi(minutesText) : 5;
  benchkit::NewApp made("chapters-bench");
  server::App& app = *made.app;
  app.detectCaps = nullptr;
  const base::Context ctx = app.ctx;
  const std::string root = (made.dir / "store").string();
  fs::create_directories(root);
  const int64_t store = mustExec(app, "INSERT INTO stores(path, position, created_at) VALUES (?, 0, 0)", root);
  const fs::path kept = fs::temp_directory_path() / "brindel-chapters-bench";

  std::printf("making a %d-minute 320x180 rendition...\n", minutes);
  std::fflush(stdout);
  const std::string file = (kept / fmt::format("small-{}.mp4", minutes)).string();
  rendition(ctx, file, minutes * 60);
  const double duration = minutes * 60.0;
  mustExec(app, "INSERT INTO source_files(fp, size, first_seen) VALUES ('bench', 1, 0)");
  const int64_t m = mustExec(app,
                             "INSERT INTO media(fp, rel_path, duration, passes_done, created_at, updated_at) "
                             "VALUES ('bench', 'bench.mkv', ?, 1, 0, 0)",
                             duration);
  fs::copy_file(file, fs::path(root) / "video.mp4", fs::copy_options::overwrite_existing);
  const int64_t size = int64_t(fs::file_size(file));
  const int64_t video = mustExec(app,
                                 "INSERT INTO stems(media_id, kind, pass, store_id, path, size, codec, width, height, "
                                 "created_at) VALUES (?, 'video', 0, ?, 'video.mp4', ?, 'avc1.640015', 320, 180, 0)",
                                 m, store, size);
  mustExec(app,
           "INSERT INTO stems(media_id, kind, pass, store_id, path, size, codec, info, created_at) "
           "VALUES (?, 'audio', 0, ?, 'video.mp4', ?, 'mp4a.40.2', '{\"default\":true}', 0)",
           m, store, size);
  auto idx = mp4::indexFile(file);
  if (!idx || !server::setStemIdx(*app.db, video, mp4::indexJSON(*idx))) return 1;

  // 1. The scene marks.
  const auto [a, b] = benchkit::bestInTurn(
      1,
      [&] {
        auto j = jobOf(app, "scenes", m);
        if (!server::measureScenesNow(app, ctx, j, m)) std::exit(1);
      },
      [&] {
        // As a person would run it: the detections printed at the information level (which
        // the filters only format when it is shown), read by nobody.
        std::vector<std::string> args = {"-hide_banner", "-nostdin", "-y", "-loglevel", "level+info"};
        for (auto& a : norm::sceneArgs(file, file)) args.push_back(std::move(a));
        ff::Cmd cmd = ff::command(ctx, ff::ffmpegPath(ctx), std::move(args));
        cmd.standardErr = [](std::string_view) {};
        if (!cmd.run()) std::exit(1);
      },
      3);
  std::printf("scene marks of %d minutes: measure %.3f s, plain ffmpeg %.3f s, ratio %.3f (aim <= 1.05)\n", minutes, a,
              b, a / b);

  // 2. Twelve chapter pictures.
  std::vector<norm::Chapter> chapters;
  for (int i = 0; i < 12; ++i) chapters.push_back({duration * i / 12, duration * (i + 1) / 12, ""});
  mustExec(app, "UPDATE media SET chapters = ? WHERE id = ?", base::dumpJSON(base::Json(chapters)), m);
  const std::string plainDir = (made.dir / "plain").string();
  fs::create_directories(plainDir);
  const auto [c, d] = benchkit::bestInTurn(
      1,
      [&] {
        mustExec(app, "DELETE FROM artwork");
        auto j = jobOf(app, "chapframes", m);
        if (!server::jobChapFrames(app, ctx, j)) std::exit(1);
      },
      [&] {
        for (int i = 0; i < 12; ++i)
          ffmpegOrDie(ctx, {"-y", "-ss", fmt::format("{:.3f}", server::chapterFrameAt(chapters[i])), "-i", file,
                            "-frames:v", "1", fmt::format("{}/{}.png", plainDir, i)});
      },
      3);
  std::printf("pictures of 12 chapters: job %.3f s, 12 plain ffmpeg runs %.3f s, ratio %.3f (aim <= 1.1)\n", c, d, c / d);
  return 0;
}
