// fans_bench: what drawing a collection fan costs against the same composition done with
// libvips, and what answering a stored fan costs against the static-file answer of the file.
//
// 1. Eight 529 × 794 posters on a 1152 × 864 canvas: drawFan (faces, quarter-size shadows
//    blurred by three box blurs, bilinear affine drawing) against libvips doing each poster's
//    face with vips_affine (bilinear), its shadow with vips_affine at a quarter, vips_gaussblur
//    and vips_resize back, and vips_composite2 over, written to memory.
// 2. A stored fan of three posters through the App's handler chain (GET /api/fan?p=…&v=…)
//    against a plain chain with one route to serveFile of the same file, in process.
//
// Prints times and ratios (throughput of ours over the baseline); asserts nothing.
// usage: fans_bench [draw] [answer] (no argument: both)
#include <vips/vips.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "http/files.h"
#include "http/middleware.h"
#include "http/mux.h"
#include "http/recorder.h"
#include "http/request.h"
#include "norm/colors.h"
#include "server/assembly/server.h"
#include "server/core/app.h"
#include "server/images/detail/cache.h"
#include "server/images/detail/fandraw.h"
#include "server/images/detail/make.h"
#include "server/images/fans.h"
#include "server/images/job.h"
#include "server/web/http.h"
#include "support/benchkit.h"
#include "support/turns.h"

using namespace brindel;
namespace fs = std::filesystem;

namespace {


norm::Image poster(int w, int h, int seed) {
  norm::Image img;
  img.W = w;
  img.H = h;
  img.pix.resize(size_t(w) * size_t(h) * 4);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      uint8_t* p = &img.pix[(size_t(y) * size_t(w) + size_t(x)) * 4];
      p[0] = uint8_t((x * 255 / w + seed * 31) & 255);
      p[1] = uint8_t(((x ^ y) + seed) & 255);
      p[2] = uint8_t(y * 255 / h);
      p[3] = 255;
    }
  return img;
}

// The image read as sRGB (images made from memory or by vips_black are "multiband").
void srgb(VipsImage*& img) {
  VipsImage* out = nullptr;
  vips_copy(img, &out, "interpretation", VIPS_INTERPRETATION_sRGB, nullptr);
  g_object_unref(img);
  img = out;
}

// The libvips composition of the same fan: faces made by posterFace (the same work on both
// sides), then libvips' affine, blur, resize and composite.
std::vector<uint8_t> vipsFan(const std::vector<std::optional<norm::Image>>& posters, int W) {
  const int H = int(std::lround(0.75 * W));
  const double s = double(W) / 384;
  VipsImage* canvas = nullptr;
  vips_black(&canvas, W, H, "bands", 4, nullptr);
  srgb(canvas);
  VipsInterpolate* bilinear = vips_interpolate_new("bilinear");
  for (size_t i : server::fanOrder(posters.size())) {
    const auto p = server::fanPlacement(posters.size(), i, W);
    const norm::Image face = server::posterFace(&*posters[i], p.w, p.h, 2, 6 * s, p.dim);
    VipsImage* f =
        vips_image_new_from_memory(face.pix.data(), face.pix.size(), int(face.W), int(face.H), 4, VIPS_FORMAT_UCHAR);
    srgb(f);
    auto place = [&](double scale, double dy, VipsImage** out, int ow, int oh) {
      VipsArrayInt* area = vips_array_int_newv(4, 0, 0, ow, oh);
      vips_affine(f, out, p.t.a * scale, p.t.b * scale, p.t.d * scale, p.t.e * scale, "interpolate", bilinear, "odx",
                  p.t.c * scale, "ody", (p.t.f + dy) * scale, "oarea", area, nullptr);
      vips_area_unref(VIPS_AREA(area));
    };
    VipsImage *small = nullptr, *alpha = nullptr, *blur = nullptr, *big = nullptr, *shadowA = nullptr, *black = nullptr,
              *shadow = nullptr, *over = nullptr, *drawn = nullptr, *done = nullptr;
    place(0.25, 10 * s, &small, (W + 3) / 4, (H + 3) / 4);
    vips_extract_band(small, &alpha, 3, nullptr);
    vips_gaussblur(alpha, &blur, 3.5 * s, nullptr);
    VipsArrayInt* whole = vips_array_int_newv(4, 0, 0, W, H);
    vips_affine(blur, &big, 4, 0, 0, 4, "interpolate", bilinear, "oarea", whole, nullptr);
    vips_area_unref(VIPS_AREA(whole));
    vips_linear1(big, &shadowA, 140.0 / 255, 0, "uchar", TRUE, nullptr);
    vips_black(&black, W, H, "bands", 3, nullptr);
    VipsImage* crop = nullptr;
    vips_bandjoin2(black, shadowA, &shadow, nullptr);
    srgb(shadow);
    vips_composite2(canvas, shadow, &over, VIPS_BLEND_MODE_OVER, nullptr);
    place(1, 0, &drawn, W, H);
    if (!over || !drawn) {
      std::fprintf(stderr, "libvips: %s\n", vips_error_buffer());
      std::exit(1);
    }
    vips_composite2(over, drawn, &done, VIPS_BLEND_MODE_OVER, "premultiplied", TRUE, nullptr);
    VipsImage* u8 = nullptr;
    vips_cast_uchar(done, &u8, nullptr);
    for (VipsImage* x : {small, alpha, blur, big, shadowA, black, crop, shadow, over, drawn, done, f, canvas})
      if (x) g_object_unref(x);
    // Each step reads the last canvas: made in memory here, as drawFan's is.
    VipsImage* mem = vips_image_copy_memory(u8);
    g_object_unref(u8);
    canvas = mem;
    srgb(canvas);
  }
  size_t len = 0;
  void* buf = vips_image_write_to_memory(canvas, &len);
  std::vector<uint8_t> out(static_cast<uint8_t*>(buf), static_cast<uint8_t*>(buf) + len);
  g_free(buf);
  g_object_unref(canvas);
  g_object_unref(bilinear);
  return out;
}

void draw() {
  std::vector<std::optional<norm::Image>> posters;
  for (int i = 0; i < 8; ++i) posters.push_back(poster(529, 794, i));
  const int n = 3;
  const auto [a, b] =
      benchkit::bestInTurn(n, [&] { (void)server::drawFan(posters, 1152); }, [&] { (void)vipsFan(posters, 1152); });
  std::printf("8-poster fan at 1152 x 864: drawFan %.1f/s, libvips %.1f/s, ratio %.2f (aim >= 0.5)\n", n / a, n / b,
              b / a);
}

void answer() {
  benchkit::NewApp made("fans-bench");
  server::App& app = *made.app;
  app.detectCaps = nullptr;
  benchkit::admitTestViewer(app);
  server::imagesOf(app).hasEncoder = [](std::string_view) { return false; };
  std::vector<int64_t> ids;
  for (int i = 0; i < 3; ++i) {
    auto r = app.db->exec("INSERT INTO artwork(owner, owner_id, kind, src, state, hash, made_at, created_at) "
                          "VALUES ('work', 1, 'poster', 'bench', 'ready', 'h', 1, 0)");
    ids.push_back(r ? r->lastInsertId : 0);
    const fs::path dir = server::imageDir(app, ids.back());
    fs::create_directories(dir);
    auto jpeg = server::drawCanvas(poster(529, 794, i), server::ImageRect{0, 0, 529, 794}, 529, 794, false);
    if (jpeg) (void)server::writeJPEG(*jpeg, (dir / "529.jpg").string(), 84);
  }
  const std::string target = "/api/fan?p=" + std::to_string(ids[0]) + "," + std::to_string(ids[1]) + "," +
                             std::to_string(ids[2]) + "&v=x";
  const http::Handler chain = server::handler(app);
  auto through = [](const http::Handler& h, const std::string& t, bool viewer) {
    auto r = http::Request::make("GET", t);
    if (viewer) r.headers.set("X-Test-User", "1");
    http::Recorder w;
    h(w, r);
    w.finish();
    return w.status;
  };
  if (through(chain, target, true) != 200) {
    std::fprintf(stderr, "the fan is not made\n");
    std::exit(1);
  }
  const std::string file = *server::fanMade(server::fanBase(app, ids).base);
  http::Mux mux;
  mux.route("GET /file.png", [&file](http::ResponseWriter& w, http::Request& r) { http::serveFile(w, r, file); });
  const http::Handler plain = http::chain({http::securityHeaders, http::compress}, mux.handler());
  const int n = 2000;
  const auto [c, d] =
      benchkit::bestInTurn(n, [&] { through(chain, target, true); }, [&] { through(plain, "/file.png", false); });
  std::printf("stored fan answer through the handler chains: GET /api/fan %.0f/s, static file %.0f/s, ratio %.2f "
              "(aim >= 0.8)\n",
              n / c, n / d, d / c);
}

}  // namespace

int main(int argc, char** argv) {
  if (!norm::vipsReady()) return 1;
  auto part = [&](const char* name) {
    if (argc < 2) return true;
    for (int i = 1; i < argc; ++i)
      if (std::strcmp(argv[i], name) == 0) return true;
    return false;
  };
  if (part("draw")) draw();
  if (part("answer")) answer();
  return 0;
}
