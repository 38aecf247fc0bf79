// Pictures from the video, against what ffmpeg or a static file costs alone:
// 1. One PNG frame at the middle of a long 1080p rendition (only the fragments around the time
//    copied out, then decoded) against a plain `ffmpeg -ss <t> -i <rendition> -frames:v 1`.
// 2. The frame matcher's search of one picture in a 10-minute copy (no shift known) against
//    ffmpeg decoding the coarse strip of the same window alone.
// 3. GET /api/media/{id}/still/{k} against the static-file answer of a file of the same size,
//    over one keep-alive loopback connection each.
//
// BRINDEL_BENCH_MINUTES sets the length of the long rendition (default 5; an hour's rendition
// takes some ten minutes and 4 GB to make, once, and is kept for later runs). The first run
// spends most of its time making the renditions (the 1080p one and the 10-minute copy). Prints
// times and ratios (ours over the baseline for times, the baseline's throughput share for
// answers); asserts nothing.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/atomicfile.h"
#include "base/jsonvalue.h"
#include "ff/tools.h"
#include "http/files.h"
#include "http/middleware.h"
#include "http/mux.h"
#include "http/testkit.h"
#include "mp4/index.h"
#include "mp4/indexjson.h"
#include "norm/frames.h"
#include "pack/pack.h"
#include "server/assembly/server.h"
#include "server/accounts/visibility.h"
#include "server/frames/detail/match.h"
#include "server/frames/detail/trick.h"
#include "server/frames/detail/take.h"
#include "server/playback/stems.h"
#include "server/web/http.h"
#include "support/benchkit.h"
#include "support/turns.h"
#include "support/catalog_seed.h"

using namespace brindel;
namespace fs = std::filesystem;

namespace {

void ffmpegOrDie(const base::Context& ctx, std::vector<std::string> args) {
  if (auto r = ff::run(ctx, std::move(args)); !r) {
    std::fprintf(stderr, "ffmpeg: %s\n", r.error().message().c_str());
    std::exit(1);
  }
}

// A fragmented MP4 rendition of `secs` seconds at w × h, a fragment every 2 s; kept between
// runs under the temporary folder, as it takes minutes to make.
void rendition(const base::Context& ctx, const std::string& out, int secs, int w, int h) {
  std::error_code ec;
  if (fs::file_size(out, ec) > 0 && !ec) return;
  fs::create_directories(fs::path(out).parent_path());
  // Made under another name and renamed once whole, so that a run cut short leaves no part.
  const std::string part = out + ".part.mp4";
  ffmpegOrDie(ctx, {"-f", "lavfi", "-i", fmt::format("testsrc2=size={}x{}:rate=25:duration={}", w, h, secs), "-c:v",
                    "libx264", "-preset", "ultrafast", "-crf", "30", "-g", "50", "-keyint_min", "50", "-sc_threshold", "0",
                    "-movflags", "frag_keyframe+empty_moov+default_base_moof", part});
  fs::rename(part, out);
}

using benchkit::mustExec;

// A film the viewer may play whose one video stem is the file (copied into the store).
int64_t filmWith(server::App& app, cattest::Seed& seed, int64_t store, const std::string& root, const std::string& file,
                 int w, int h) {
  const int64_t m = seed.film().media;
  const std::string rel = fmt::format("m{}/video.mp4", m);
  fs::create_directories((fs::path(root) / rel).parent_path());
  fs::copy_file(file, fs::path(root) / rel);
  const int64_t s = mustExec(app,
                             "INSERT INTO stems(media_id, kind, pass, store_id, path, size, codec, width, height, created_at) "
                             "VALUES (?, 'video', 0, ?, ?, ?, 'avc1.640028', ?, ?, 0)",
                             m, store, rel, int64_t(fs::file_size(file)), w, h);
  auto idx = mp4::indexFile(file);
  if (!idx || !server::setStemIdx(*app.db, s, mp4::indexJSON(*idx))) std::exit(1);
  return m;
}

}  // namespace

int main() {
  const char* minutesText = std::getenv("BRINDEL_BENCH_MINUTES");
  const int minutes = minutesText && std::atoi(minutesText) > 0 ? std::atoi(minutesText) : 5;
  benchkit::NewApp made("frames-bench");
  server::App& app = *made.app;
  app.detectCaps = nullptr;
  benchkit::admitTestViewer(app);
  const base::Context ctx = app.ctx;
  const std::string root = (made.dir / "store").string();
  fs::create_directories(root);
  const int64_t store = mustExec(app, "INSERT INTO stores(path, position, created_at) VALUES (?, 0, 0)", root);
  const std::string work = (made.dir / "work").string();
  fs::create_directories(work);
  const fs::path kept = fs::temp_directory_path() / "brindel-frames-bench";
  cattest::Seed seed(*app.db);

  // 1. One frame at the middle of the long rendition.
  std::printf("making a %d-minute 1080p rendition...\n", minutes);
  std::fflush(stdout);
  const std::string longFile = (kept / fmt::format("long-{}.mp4", minutes)).string();
  rendition(ctx, longFile, minutes * 60, 1920, 1080);
  const int64_t longMedia = filmWith(app, seed, store, root, longFile, 1920, 1080);
  const double middle = minutes * 30.0 + 0.52;
  const std::string ours = work + "/ours.png", plain = work + "/plain.png";
  const auto [a, b] = benchkit::bestInTurn(
      1,
      [&] {
        if (!server::takeFrameAs(ctx, app, longMedia, 0, ours, norm::extractFrame, middle)) std::exit(1);
      },
      [&] {
        ffmpegOrDie(ctx, {"-ss", fmt::format("{:.3f}", middle), "-i", longFile, "-frames:v", "1", plain});
      },
      5);
  std::printf("one PNG frame at %.0f s: take %.3f s, plain ffmpeg %.3f s, ratio %.2f (aim <= 1.0)\n", middle, a, b, a / b);

  // 2. The matcher's search in a 10-minute copy, against the coarse strip alone.
  const std::string copyFile = (kept / "copy-10.mp4").string();
  rendition(ctx, copyFile, 600, 640, 360);
  const int64_t copy = filmWith(app, seed, store, root, copyFile, 640, 360);
  // A probed media knows its frame rate from its analysis.
  mustExec(app, "UPDATE media SET analysis = '{\"fps\":\"25\"}' WHERE id = ?", copy);
  const double at = 300.2;
  const std::string picture = work + "/picture.png";
  ffmpegOrDie(ctx, {"-ss", fmt::format("{:.3f}", at), "-i", copyFile, "-frames:v", "1", picture});
  const double reach = 90 + 0.05 * at;
  const auto [c, d] = benchkit::bestInTurn(
      1,
      [&] {
        auto m = server::FrameMatcher::make(ctx, app, copy);
        if (!m || !*m || !(*m)->find(picture, at)) std::exit(1);
      },
      [&] {
        norm::FrameSpec spec;
        spec.source = copyFile;
        spec.width = 64;
        spec.height = 36;
        spec.time = at - reach;
        if (!norm::extractStrip(ctx, spec, 2 * reach, 4)) std::exit(1);
      },
      3);
  std::printf("matching one picture in a 10-minute copy: matcher %.3f s, ffmpeg strip alone %.3f s, ratio %.2f (aim <= 1.2)\n",
              c, d, c / d);

  {
    // Where the matcher's time goes: its coarse pass and one fine pass.
    auto m = server::FrameMatcher::make(ctx, app, copy);
    auto img = norm::decodeImage(*base::readFile(picture));
    if (!m || !*m || !img) return 1;
    const server::Signature ref = server::pictureSignature(img->image);
    const int64_t h = server::signatureHeight(img->image.W, img->image.H);
    auto t0 = std::chrono::steady_clock::now();
    if (!(*m)->likeliest(ref, 64, h, at)) return 1;
    const double coarse = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    t0 = std::chrono::steady_clock::now();
    if (!(*m)->closest(ref, 64, h, at - 1, 2)) return 1;
    const double fine = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::printf("the matcher's coarse pass %.3f s, one fine pass %.3f s\n", coarse, fine);
  }

  // 3. The still route against a static file of the same size.
  std::vector<std::string> tiles;
  for (int i = 0; i < 400; ++i) tiles.push_back(std::string(6000 + i, char('a' + i % 26)));
  const int64_t stillMedia = seed.film().media;
  const std::string packRel = fmt::format("m{}/trick.pack", stillMedia);
  fs::create_directories((fs::path(root) / packRel).parent_path());
  const base::Json meta = {{"interval", 10}, {"count", 400}, {"cols", 1}, {"w", 320}, {"h", 180}, {"format", "webp"}};
  if (!pack::write(fs::path(root) / packRel, meta, tiles)) return 1;
  const int64_t trick = mustExec(app,
                                 "INSERT INTO stems(media_id, kind, pass, store_id, path, size, created_at) VALUES (?, "
                                 "'trick', 0, ?, ?, ?, 0)",
                                 stillMedia, store, packRel, int64_t(fs::file_size(fs::path(root) / packRel)));
  if (!server::setStemIdx(*app.db, trick, meta.dump())) return 1;
  const std::string same = work + "/tile.webp";
  base::writeFileAtomic(same, tiles[12]);

  // What the answer reads besides the tile: the media's pack and whether it may be shown.
  {
    const int reads = 2000;
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < reads; ++i)
      if (!server::trickOf(app, stillMedia)) return 1;
    const double packRead = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() / reads;
    t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < reads; ++i)
      if (!server::mediaAllowed(app, stillMedia, nullptr)) return 1;
    const double allowed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() / reads;
    std::printf("per still answer: the pack's stem read %.1f us, the visibility test %.1f us\n", packRead * 1e6,
                allowed * 1e6);
  }
  auto srv = server::httpServer(app);
  if (!srv->listen("127.0.0.1:0")) return 1;
  std::thread serving([&] { (void)srv->serve(); });
  http::IoRuntime io(2);
  http::Mux mux;
  mux.route("GET /file.webp", [&same](http::ResponseWriter& w, http::Request& r) { http::serveFile(w, r, same); });
  http::Server files(io, http::chain({http::securityHeaders, http::compress}, mux.handler()));
  if (!files.listen("127.0.0.1:0")) return 1;
  std::thread servingFiles([&] { (void)files.serve(); });
  const std::string askStill = fmt::format(
      "GET /api/media/{}/still/12?v={}-1 HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Test-User: 1\r\nX-Brindel: 1\r\n\r\n", stillMedia,
      trick);
  const std::string askFile = "GET /file.webp HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  http::testkit::RawConn route(srv->port()), file(files.port());
  if (benchkit::askKeptAlive(route, askStill) != 200 || benchkit::askKeptAlive(file, askFile) != 200) {
    std::fprintf(stderr, "the answers are not 200\n");
    return 1;
  }
  const int n = 1000;
  const auto [e, f] = benchkit::bestInTurn(
      n, [&] { (void)benchkit::askKeptAlive(route, askStill); }, [&] { (void)benchkit::askKeptAlive(file, askFile); }, 15);
  std::printf("resume still answer over HTTP: GET /api/media/{id}/still/{k} %.0f/s, static file %.0f/s, ratio %.2f "
              "(aim >= 0.9)\n",
              n / e, n / f, f / e);
  (void)files.shutdown(std::chrono::seconds(2));
  servingFiles.join();
  server::shutdown(app, *srv);
  serving.join();
  return 0;
}
