// The colour checks against what libvips or ffmpeg costs alone:
// 1. The job "colorstats" over a pack of 1000 tiles (320 × 180 on JPEG sheets of 10 × 10; it
//    measures 60 of them, 15 apart, so every sheet is decoded) against decoding the sheets that
//    hold those 60 tiles with libvips alone (aim ≤ 1.3×).
// 2. The colour preview route (w = 1280, a fix given) of a 1080p source against the same
//    ffmpeg command line run by hand (aim ≤ 1.1×).
//
// Prints times and ratios; asserts nothing.
#include <vips/vips.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "base/jsonvalue.h"
#include "ff/tools.h"
#include "http/mux.h"
#include "http/recorder.h"
#include "norm/frames.h"
#include "pack/pack.h"
#include "server/accounts/users.h"
#include "server/pipeline/colors.h"
#include "server/playback/stems.h"
#include "support/benchkit.h"
#include "support/turns.h"

using namespace brindel;
namespace fs = std::filesystem;

namespace {

using benchkit::mustExec;

// Ends the whole program when ffmpeg fails, so no ratio is printed from a failed run.
void ffmpegOrDie(const base::Context& ctx, std::vector<std::string> args) {
  if (auto r = ff::run(ctx, std::move(args)); !r) {
    std::fprintf(stderr, "ffmpeg: %s\n", r.error().message().c_str());
    std::exit(1);
  }
}

// A sheet of 10 × 10 tiles of 320 × 180: a ramp under coloured noise, each tile its own.
std::string sheetJPEG(int sheet) {
  const int W = 3200, H = 1800;
  std::vector<uint8_t> px(size_t(W) * H * 3);
  // The seed depends on the sheet number alone, so every run of the benchmark gets the same
  // pixels.
  std::mt19937 rng(uint32_t(sheet) + 1);
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) {
      uint8_t* p = &px[(size_t(y) * W + x) * 3];
      // Tiles count row by row: x = 700, y = 200 gives 1 × 10 + 2 = tile 12.
      const int tile = (y / 180) * 10 + x / 320;
      // The ramp reaches at most 219 and the noise 29, so the sum of 248 fits a byte without
      // wrapping. The same bound holds for the other two channels.
      p[0] = uint8_t((x % 320) * 220 / 320 + rng() % 30);
      p[1] = uint8_t((y % 180) * 220 / 180 + rng() % 30);
      p[2] = uint8_t((tile * 37 + sheet * 11) % 220 + rng() % 30);
    }
  // libvips does not copy this memory, so px has to outlive img.
  VipsImage* img = vips_image_new_from_memory(px.data(), px.size(), W, H, 3, VIPS_FORMAT_UCHAR);
  void* buf = nullptr;
  size_t len = 0;
  if (!img || vips_jpegsave_buffer(img, &buf, &len, "Q", 80, nullptr) != 0) std::exit(1);
  std::string out(static_cast<const char*>(buf), len);
  g_free(buf);
  g_object_unref(img);
  return out;
}

void vipsDecode(const std::string& bytes) {
  // Opening reads little more than the header, since libvips decodes on demand. Writing the image
  // to memory below is what forces every pixel to be decoded.
  VipsImage* img = vips_image_new_from_buffer(bytes.data(), bytes.size(), "", "access", VIPS_ACCESS_SEQUENTIAL, nullptr);
  if (!img) std::exit(1);
  size_t len = 0;
  void* mem = vips_image_write_to_memory(img, &len);
  if (!mem) std::exit(1);
  g_free(mem);
  g_object_unref(img);
}

// Enters a file as three rows joined by the same fp: the file, its path under the source, and the
// media, whose id is returned. The fixed duration of 60 matches the film that main makes.
int64_t mediaWithFile(server::App& app, int64_t source, const std::string& path, const std::string& fp) {
  mustExec(app, "INSERT INTO source_files(fp, size, first_seen) VALUES (?, ?, 0)", fp, int64_t(fs::file_size(path)));
  mustExec(app, "INSERT INTO source_paths(source_id, path, fp, size, mtime, seen_at) VALUES (?, ?, ?, ?, 0, 0)", source,
           path, fp, int64_t(fs::file_size(path)));
  return mustExec(app,
                  "INSERT INTO media(fp, source_id, rel_path, duration, created_at, updated_at) VALUES (?, ?, ?, 60, 0, 0)",
                  fp, source, fs::path(path).filename().string());
}

}  // namespace

int main() {
  if (VIPS_INIT("colors_bench")) return 1;
  benchkit::NewApp made("colors-bench");
  server::App& app = *made.app;
  app.detectCaps = nullptr;
  const base::Context ctx = app.ctx;
  const std::string root = (made.dir / "store").string(), films = (made.dir / "films").string();
  fs::create_directories(root);
  fs::create_directories(films);
  const int64_t store = mustExec(app, "INSERT INTO stores(path, position, created_at) VALUES (?, 0, 0)", root);
  const int64_t source =
      mustExec(app, "INSERT INTO sources(path, mode, direct, created_at) VALUES (?, 'watch', 0, 0)", films);

  // 1. The job over a pack of 1000 tiles, stripped of its statistics before each run.
  std::vector<std::string> sheets;
  for (int i = 0; i < 10; ++i) sheets.push_back(sheetJPEG(i));
  const int64_t media = mustExec(app, "INSERT INTO source_files(fp, size, first_seen) VALUES ('pack', 1, 0)");
  (void)media;
  const int64_t m = mustExec(app, "INSERT INTO media(fp, rel_path, created_at, updated_at) VALUES ('pack', 'p.mkv', 0, 0)");
  // The description has to agree with sheetJPEG: 10 × 10 tiles a sheet and 10 sheets make the
  // count of 1000.
  const base::Json meta = {{"kind", "trickplay"}, {"interval", 10}, {"w", 320}, {"h", 180}, {"cols", 10},
                           {"rows", 10},          {"count", 1000},  {"format", "jpeg"}};
  const std::string rel = "m/trick.pack";
  fs::create_directories(fs::path(root) / "m");
  if (!pack::write(fs::path(root) / rel, meta, sheets)) return 1;
  const int64_t stem = mustExec(app,
                                "INSERT INTO stems(media_id, kind, pass, store_id, path, size, created_at) VALUES (?, "
                                "'trick', 0, ?, ?, ?, 0)",
                                m, store, rel, int64_t(fs::file_size(fs::path(root) / rel)));
  std::set<int64_t> holding;
  // A sheet holds 100 tiles, so tile 250 is on sheet 2. The set keeps each sheet once, and the
  // baseline decodes no sheet twice in a turn.
  for (int64_t k : server::colorTiles(1000)) holding.insert(k / 100);
  server::Job job;
  job.kind = "colorstats";
  job.ref = m;
  const auto [measure, decode] = benchkit::bestInTurn(
      1,
      [&] {
        // Puts the bare description back in the row and then drops what the app holds of the stem,
        // in that order, so that a turn does not start from the results of the one before.
        if (!server::setStemIdx(*app.db, stem, meta.dump())) std::exit(1);
        server::forgetStem(app, stem);
        if (!server::jobColorStats(app, ctx, job)) std::exit(1);
      },
      [&] {
        for (int64_t s : holding) vipsDecode(sheets[size_t(s)]);
      },
      5);
  std::printf("colorstats over 1000 tiles (60 measured on %zu sheets): %.3f s, libvips decoding those sheets alone %.3f s, "
              "ratio %.2f (aim <= 1.3)\n",
              holding.size(), measure, decode, measure / decode);

  // 2. The preview route against its ffmpeg command run by hand.
  const std::string film = films + "/film.mkv";
  // At 25 frames a second, -g 50 puts key frames at most 2 s apart, which bounds what a seek has
  // to decode. The colour tags are written out so that the source is plainly bt709.
  ffmpegOrDie(ctx, {"-f", "lavfi", "-i", "testsrc2=size=1920x1080:rate=25:duration=60", "-c:v", "libx264", "-preset",
                    "ultrafast", "-crf", "30", "-g", "50", "-color_primaries", "bt709", "-color_trc", "bt709",
                    "-colorspace", "bt709", film});
  const int64_t f = mediaWithFile(app, source, film, "film");
  auto probed = ff::probeFile(ctx, film);
  if (!probed) return 1;
  // Stores the probe under the film's fp, the same key that its media row carries.
  mustExec(app, "INSERT INTO source_probes(fp, zprobe) VALUES ('film', zprobe(?))", probed->json);
  http::Mux mux;
  server::apiColors(app, mux);
  auto u = std::make_shared<server::User>();
  u->id = 1;
  u->role = "admin";
  // Must stay equal to t in the path below, just as the width and the four colour tags of the spec
  // repeat w and fix. If one side changes alone, the two runs no longer make the same still.
  const double at = 30.52;
  const std::string path = "/api/admin/media/" + std::to_string(f) + "/colorpreview?t=30.52&w=1280&fix=bt709,bt709,bt709,pc";
  // The same still by hand: the route's own spec, the arguments it gives ffmpeg.
  norm::FrameSpec spec;
  spec.source = film;
  spec.width = 1280;
  spec.time = at;
  spec.dynamic = "sdr";
  spec.lutDir = (made.dir / "luts").string();
  spec.decoding = norm::Decode{{}, "", ff::ColorTags{"bt709", "bt709", "bt709", "pc"}};
  const std::string plain = (made.dir / "plain.img").string();
  // The encoder depends on whether this ffmpeg has libwebp, so the output is named plain.img, with
  // no format in its extension.
  auto [enc, mime] = norm::previewEncoder(ff::hasEncoder(ctx, "libwebp"));
  auto args = norm::frameArgs(spec, "yuvj420p", enc, plain);
  if (!args) return 1;
  const auto [route, baseline] = benchkit::bestInTurn(
      1,
      [&] {
        // The request goes straight into the mux and its answer into a recorder, so no socket or
        // network time is counted. A fresh request is built each turn, with the admin user
        // attached by hand in place of a login.
        auto r = http::Request::make("GET", path, "");
        r.ctx = ctx;
        server::setRequestUser(r, {u, u, false});
        http::Recorder w;
        mux.serve(w, r);
        w.finish();
        // Any other status ends the program, because a quick error answer would otherwise count as
        // a fast preview.
        if (w.status != 200) {
          std::fprintf(stderr, "preview: %d %s\n", w.status, w.body.c_str());
          std::exit(1);
        }
      },
      [&] {
        std::error_code ec;
        // Each turn writes its still anew. On the first turn there is nothing to remove, which is
        // no error, and ec keeps other failures from throwing.
        fs::remove(plain, ec);
        ffmpegOrDie(ctx, *args);
      },
      5);
  std::printf("the colour preview at w = 1280: %.3f s, its ffmpeg command by hand %.3f s, ratio %.2f (aim <= 1.1)\n", route,
              baseline, route / baseline);
  vips_shutdown();
  return 0;
}
