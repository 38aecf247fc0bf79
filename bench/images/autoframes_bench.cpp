// Automatic frames and the splash page's previews, against what libvips or ffmpeg costs alone:
// 1. Scoring the 720 tiles of a 2-hour film's seek thumbnails (a tile every 10 s, 320 × 180, on
//    JPEG sheets of 10 × 10) against decoding the same sheets with libvips alone (aim ≤ 2×).
// 2. A preview at w = 640 (previewFrame from a 1080p rendition, only the fragments around the
//    time copied out) against a plain `ffmpeg -ss <t> -i <rendition> -frames:v 1` (aim ≤ 1.1×).
//
// Prints times and ratios; asserts nothing.
#include <vips/vips.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/jsonvalue.h"
#include "ff/tools.h"
#include "mp4/index.h"
#include "mp4/indexjson.h"
#include "pack/pack.h"
#include "server/frames/detail/autoframes.h"
#include "server/frames/detail/take.h"
#include "server/frames/detail/trick.h"
#include "server/playback/stems.h"
#include "support/benchkit.h"
#include "support/catalog_seed.h"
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

using benchkit::mustExec;

// A sheet of 10 × 10 tiles of 320 × 180: coloured noise over a ramp, each tile its own.
std::string sheetJPEG(int sheet) {
  const int W = 3200, H = 1800;
  std::vector<uint8_t> px(size_t(W) * H * 3);
  std::mt19937 rng(uint32_t(sheet) + 1);
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) {
      uint8_t* p = &px[(size_t(y) * W + x) * 3];
      const int tile = (y / 180) * 10 + x / 320;
      p[0] = uint8_t((x % 320) * 200 / 320 + rng() % 40);
      p[1] = uint8_t((y % 180) * 200 / 180 + rng() % 40);
      p[2] = uint8_t((tile * 37 + sheet * 11) % 200 + rng() % 40);
    }
  VipsImage* img = vips_image_new_from_memory(px.data(), px.size(), W, H, 3, VIPS_FORMAT_UCHAR);
  void* buf = nullptr;
  size_t len = 0;
  if (!img || vips_jpegsave_buffer(img, &buf, &len, "Q", 80, nullptr) != 0) std::exit(1);
  std::string out(static_cast<const char*>(buf), len);
  g_free(buf);
  g_object_unref(img);
  return out;
}

// Decodes a JPEG to pixels in memory with libvips alone.
void vipsDecode(const std::string& bytes) {
  VipsImage* img = vips_image_new_from_buffer(bytes.data(), bytes.size(), "", "access", VIPS_ACCESS_SEQUENTIAL, nullptr);
  if (!img) std::exit(1);
  size_t len = 0;
  void* mem = vips_image_write_to_memory(img, &len);
  if (!mem) std::exit(1);
  g_free(mem);
  g_object_unref(img);
}

}  // namespace

int main() {
  if (VIPS_INIT("autoframes_bench")) return 1;
  benchkit::NewApp made("autoframes-bench");
  server::App& app = *made.app;
  app.detectCaps = nullptr;
  const base::Context ctx = app.ctx;
  const std::string root = (made.dir / "store").string();
  fs::create_directories(root);
  const int64_t store = mustExec(app, "INSERT INTO stores(path, position, created_at) VALUES (?, 0, 0)", root);
  cattest::Seed seed(*app.db);

  // 1. The pack of a 2-hour film.
  std::vector<std::string> sheets;
  for (int i = 0; i < 8; ++i) sheets.push_back(sheetJPEG(i));
  const int64_t media = seed.film().media;
  mustExec(app, "UPDATE media SET duration = 7200 WHERE id = ?", media);
  const base::Json meta = {{"kind", "trickplay"}, {"interval", 10}, {"w", 320}, {"h", 180}, {"cols", 10},
                           {"rows", 10},          {"count", 720},   {"format", "jpeg"}};
  const std::string rel = "m/trick.pack";
  fs::create_directories(fs::path(root) / "m");
  if (!pack::write(fs::path(root) / rel, meta, sheets)) return 1;
  const int64_t stem = mustExec(app,
                                "INSERT INTO stems(media_id, kind, pass, store_id, path, size, created_at) VALUES (?, "
                                "'trick', 0, ?, ?, ?, 0)",
                                media, store, rel, int64_t(fs::file_size(fs::path(root) / rel)));
  if (!server::setStemIdx(*app.db, stem, meta.dump())) return 1;
  auto ts = server::trickOf(app, media);
  if (!ts) return 1;
  const server::Trick t = server::trickFrom(ts->row, ts->meta);
  size_t scored = 0;
  const auto [score, decode] = benchkit::bestInTurn(
      1,
      [&] {
        auto s = server::scoreTrick(app, t, 7200, 0, 1);
        if (!s) std::exit(1);
        scored = s->size();
      },
      [&] {
        for (const std::string& s : sheets) vipsDecode(s);
      },
      5);
  {
    // What the walk over the sheets (read, decode, cut into tiles) costs without measuring.
    const auto t0 = std::chrono::steady_clock::now();
    if (!server::eachTrickTile(app, t, [](int64_t) { return true; }, [](int64_t, const norm::Image&) {})) return 1;
    std::printf("the walk over the tiles alone: %.3f s\n",
                std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  std::printf("scoring 720 tiles (%zu kept): %.3f s, libvips decoding the 8 sheets alone %.3f s, ratio %.2f (aim <= 2.0)\n",
              scored, score, decode, score / decode);

  // 2. A preview at w = 640 against plain ffmpeg taking one frame.
  const fs::path kept = fs::temp_directory_path() / "brindel-autoframes-bench";
  const std::string film = (kept / "film-10.mp4").string();
  std::error_code ec;
  if (!(fs::file_size(film, ec) > 0 && !ec)) {
    fs::create_directories(kept);
    ffmpegOrDie(ctx, {"-f", "lavfi", "-i", "testsrc2=size=1920x1080:rate=25:duration=600", "-c:v", "libx264", "-preset",
                      "ultrafast", "-crf", "30", "-g", "50", "-keyint_min", "50", "-sc_threshold", "0", "-movflags",
                      "frag_keyframe+empty_moov+default_base_moof", film + ".part.mp4"});
    fs::rename(film + ".part.mp4", film);
  }
  const int64_t m = seed.film().media;
  const std::string vrel = "v/video.mp4";
  fs::create_directories(fs::path(root) / "v");
  fs::copy_file(film, fs::path(root) / vrel, fs::copy_options::overwrite_existing);
  const int64_t v = mustExec(app,
                             "INSERT INTO stems(media_id, kind, pass, store_id, path, size, codec, width, height, created_at) "
                             "VALUES (?, 'video', 0, ?, ?, ?, 'avc1.640028', 1920, 1080, 0)",
                             m, store, vrel, int64_t(fs::file_size(film)));
  auto idx = mp4::indexFile(film);
  if (!idx || !server::setStemIdx(*app.db, v, mp4::indexJSON(*idx))) return 1;
  const std::string ours = (made.dir / "preview.img").string(), plain = (made.dir / "plain.png").string();
  const double at = 300.52;
  const auto [preview, baseline] = benchkit::bestInTurn(
      1,
      [&] {
        if (!server::previewFrame(ctx, app, m, 640, ours, at).second) std::exit(1);
      },
      [&] { ffmpegOrDie(ctx, {"-ss", fmt::format("{:.3f}", at), "-i", film, "-frames:v", "1", "-y", plain}); }, 5);
  std::printf("a preview at w = 640: %.3f s, plain ffmpeg one frame %.3f s, ratio %.2f (aim <= 1.1)\n", preview, baseline,
              preview / baseline);
  vips_shutdown();
  return 0;
}
