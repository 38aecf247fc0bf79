// images_bench: what making a picture's sizes costs against libvips' plain thumbnail calls,
// and what the picture route's answer costs against the static-file answer of the same file.
//
// 1. A 3840 × 2160 backdrop and a 2000 × 3000 poster (JPEG): decode once, resample every
//    width from the source (Catmull-Rom) and write its JPEG, against vips_thumbnail_buffer to
//    the same sizes with jpegsave at the same qualities. The AVIF and WebP encodes by ffmpeg
//    are timed apart.
// 2. serveImage of a cached 504 JPEG against serveFile of the same file, in process.
//
// Prints times and ratios (throughput of ours over the baseline); asserts nothing.
#include <vips/vips.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/context.h"
#include "http/files.h"
#include "http/recorder.h"
#include "http/request.h"
#include "norm/colors.h"
#include "server/images/make.h"
#include "server/images/serve.h"

using namespace brindel;
namespace fs = std::filesystem;
using clk = std::chrono::steady_clock;

namespace {

double seconds(clk::time_point a) { return std::chrono::duration<double>(clk::now() - a).count(); }

// A picture with detail everywhere (so that the encoders have work), as a JPEG.
std::string sourceJPEG(int w, int h) {
  norm::Image img;
  img.W = w;
  img.H = h;
  img.Pix.resize(size_t(w) * size_t(h) * 4);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      uint8_t* p = &img.Pix[(size_t(y) * size_t(w) + size_t(x)) * 4];
      p[0] = uint8_t(x * 255 / w);
      p[1] = uint8_t((x ^ y) & 255);
      p[2] = uint8_t(y * 255 / h);
      p[3] = 255;
    }
  VipsImage* in = vips_image_new_from_memory(img.Pix.data(), img.Pix.size(), w, h, 4, VIPS_FORMAT_UCHAR);
  VipsImage* rgb = nullptr;
  vips_extract_band(in, &rgb, 0, "n", 3, nullptr);
  void* buf = nullptr;
  size_t len = 0;
  vips_jpegsave_buffer(rgb, &buf, &len, "Q", 90, nullptr);
  std::string out(static_cast<const char*>(buf), len);
  g_free(buf);
  g_object_unref(rgb);
  g_object_unref(in);
  return out;
}

// The parts of ours, summed over the rounds: decode, draw, encode.
double decodeTime = 0, drawTime = 0, encodeTime = 0;

double ours(const std::string& jpeg, const std::string& kind, const fs::path& dir) {
  const auto t = clk::now();
  auto d = norm::DecodeImage(jpeg);
  decodeTime += seconds(t);
  if (!d) {
    std::fprintf(stderr, "decode: %s\n", d.error().message().c_str());
    std::exit(1);
  }
  const auto& img = d->image;
  auto t1 = clk::now();
  auto source = server::prepareSource(img, {0, 0, img.W, img.H}, false);
  drawTime += seconds(t1);
  if (!source) {
    std::fprintf(stderr, "source: %s\n", source.error().message().c_str());
    std::exit(1);
  }
  for (const auto& s : server::sizesOf(kind, img.W, img.H)) {
    t1 = clk::now();
    auto c = server::drawCanvas(*source, s.w, s.h);
    drawTime += seconds(t1);
    t1 = clk::now();
    auto written = c ? server::writeJPEG(*c, (dir / ("o" + std::to_string(s.w) + ".jpg")).string(), s.w >= 1920 ? 95 : 84)
                     : base::Result<void>(std::unexpected(c.error()));
    encodeTime += seconds(t1);
    if (!written) {
      std::fprintf(stderr, "ours failed\n");
      std::exit(1);
    }
  }
  return seconds(t);
}

double thumbnails(const std::string& jpeg, const std::string& kind, int64_t W, int64_t H, const fs::path& dir) {
  const auto t = clk::now();
  for (const auto& s : server::sizesOf(kind, W, H)) {
    VipsImage* out = nullptr;
    if (vips_thumbnail_buffer(const_cast<char*>(jpeg.data()), jpeg.size(), &out, int(s.w), "height", int(s.h), "size",
                              VIPS_SIZE_FORCE, nullptr) != 0 ||
        vips_jpegsave(out, (dir / ("t" + std::to_string(s.w) + ".jpg")).string().c_str(), "Q", s.w >= 1920 ? 95 : 84,
                      "subsample_mode", VIPS_FOREIGN_SUBSAMPLE_ON, "strip", TRUE, nullptr) != 0) {
      std::fprintf(stderr, "thumbnail: %s\n", vips_error_buffer());
      std::exit(1);
    }
    g_object_unref(out);
  }
  return seconds(t);
}

}  // namespace

int main() {
  if (!norm::VipsReady()) return 1;
  const fs::path dir = fs::temp_directory_path() / ("images-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const int rounds = 5;

  struct source {
    const char* name;
    const char* kind;
    int w, h;
  } sources[] = {{"backdrop 3840x2160", "backdrop", 3840, 2160}, {"poster 2000x3000", "poster", 2000, 3000}};
  for (const auto& s : sources) {
    const std::string jpeg = sourceJPEG(s.w, s.h);
    double a = 1e9, b = 1e9;
    decodeTime = drawTime = encodeTime = 0;
    for (int i = 0; i < rounds; ++i) {
      a = std::min(a, ours(jpeg, s.kind, dir));
      b = std::min(b, thumbnails(jpeg, s.kind, s.w, s.h, dir));
    }
    std::printf("%-20s sizes + JPEG: ours %.3f s, vips_thumbnail_buffer %.3f s, throughput ratio %.2f\n", s.name, a, b,
                b / a);
    std::printf("%-20s ours per round: decode %.3f s, draw %.3f s, encode %.3f s\n", "", decodeTime / rounds,
                drawTime / rounds, encodeTime / rounds);
  }

  // The ffmpeg encodes of one width, apart.
  {
    auto d = norm::DecodeImage(sourceJPEG(2000, 3000));
    auto c = server::drawCanvas(d->image, {0, 0, 2000, 3000}, 344, 512, false);
    const std::string base = (dir / "344").string();
    auto t = clk::now();
    (void)server::makeSizes(base::background(), base, *c, 344, true, false);
    std::printf("344 wide: JPEG + AVIF (libsvtav1) %.3f s\n", seconds(t));
    t = clk::now();
    (void)server::makeSizes(base::background(), base, *c, 344, false, true);
    std::printf("344 wide: JPEG + WebP (libwebp)   %.3f s\n", seconds(t));
  }

  // The picture answer against the static file.
  {
    const fs::path folder = dir / "cache";
    fs::create_directories(folder);
    const std::string body = sourceJPEG(504, 750);
    for (const char* n : {"184.jpg", "184.avif", "344.jpg", "344.avif", "504.jpg", "504.avif", "784.jpg", "784.avif"})
      std::ofstream(folder / n, std::ios::binary) << body;
    const int n = 20000;
    auto once = [&](bool route) {
      auto r = http::Request::make("GET", "/api/img/1/504?v=x");
      r.headers.set("Accept", "image/webp,*/*");
      http::Recorder w;
      if (route) server::serveImage(w, r, folder.string(), "504");
      else http::serveFile(w, r, (folder / "504.jpg").string());
      w.finish();
    };
    double a = 1e9, b = 1e9;
    for (int round = 0; round < 3; ++round) {
      auto t = clk::now();
      for (int i = 0; i < n; ++i) once(true);
      a = std::min(a, seconds(t));
      t = clk::now();
      for (int i = 0; i < n; ++i) once(false);
      b = std::min(b, seconds(t));
    }
    std::printf("504 JPEG answer: picture route %.0f/s, static file %.0f/s, ratio %.2f\n", n / a, n / b, b / a);
  }
  fs::remove_all(dir);
  return 0;
}
