// images_bench: what making a picture's sizes costs against libvips' plain thumbnail calls,
// and what the picture route's answer costs against the static-file answer of the same file.
//
// 1. A 3840 × 2160 backdrop and a 2000 × 3000 poster (JPEG): decode once, resample every
//    width from the source (Catmull-Rom) and write its JPEG, against vips_thumbnail_buffer to
//    the same sizes with jpegsave at the same qualities. The AVIF and WebP encodes by ffmpeg
//    are timed apart.
// 2. A cached 504 JPEG through the picture route against the static-file answer of the same
//    file: serveImage against serveFile in process, and the App's GET /api/img against a plain
//    server's file route over loopback HTTP.
//
// Prints times and ratios (throughput of ours over the baseline); asserts nothing.
// usage: images_bench [sizes] [encodes] [answer] [http] (no argument: all four)
#include <unistd.h>
#include <vips/vips.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/context.h"
#include "base/jsonvalue.h"
#include "http/files.h"
#include "http/middleware.h"
#include "http/mux.h"
#include "http/recorder.h"
#include "http/request.h"
#include "http/testkit.h"
#include "norm/colors.h"
#include "server/assembly/server.h"
#include "server/images/detail/cache.h"
#include "server/images/detail/make.h"
#include "server/images/detail/serve.h"
#include "server/web/http.h"
#include "support/benchkit.h"
#include "support/turns.h"

using namespace brindel;
namespace fs = std::filesystem;
using Clk = std::chrono::steady_clock;

namespace {

double seconds(Clk::time_point a) { return std::chrono::duration<double>(Clk::now() - a).count(); }

// A picture with detail everywhere (so that the encoders have work), as a JPEG.
std::string sourceJPEG(int w, int h) {
  norm::Image img;
  img.W = w;
  img.H = h;
  img.pix.resize(size_t(w) * size_t(h) * 4);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      uint8_t* p = &img.pix[(size_t(y) * size_t(w) + size_t(x)) * 4];
      p[0] = uint8_t(x * 255 / w);
      p[1] = uint8_t((x ^ y) & 255);
      p[2] = uint8_t(y * 255 / h);
      p[3] = 255;
    }
  VipsImage* in = vips_image_new_from_memory(img.pix.data(), img.pix.size(), w, h, 4, VIPS_FORMAT_UCHAR);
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
  const auto t = Clk::now();
  auto d = norm::decodeImage(jpeg);
  decodeTime += seconds(t);
  if (!d) {
    std::fprintf(stderr, "decode: %s\n", d.error().message().c_str());
    std::exit(1);
  }
  const auto& img = d->image;
  auto t1 = Clk::now();
  auto source = server::prepareSource(img, {0, 0, img.W, img.H}, false);
  drawTime += seconds(t1);
  if (!source) {
    std::fprintf(stderr, "source: %s\n", source.error().message().c_str());
    std::exit(1);
  }
  for (const auto& s : server::sizesOf(kind, img.W, img.H)) {
    t1 = Clk::now();
    auto c = server::drawCanvas(*source, s.w, s.h);
    drawTime += seconds(t1);
    t1 = Clk::now();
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
  const auto t = Clk::now();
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


// A poster's cache folder: its widths in JPEG and AVIF, each file the same 504 JPEG.
void fillFolder(const fs::path& folder) {
  static const std::string body = sourceJPEG(504, 750);
  fs::create_directories(folder);
  for (const char* n : {"184.jpg", "184.avif", "344.jpg", "344.avif", "504.jpg", "504.avif", "784.jpg", "784.avif"})
    std::ofstream(folder / n, std::ios::binary) << body;
  // Made an hour ago, as a picture's folder mostly is when it is asked.
  fs::last_write_time(folder, fs::file_time_type::clock::now() - std::chrono::hours(1));
}

// A cached 504 JPEG of a poster's folder through the picture route against the static-file
// answer of the same file, in process: serveImage against serveFile.
void answers(const fs::path& dir) {
  const fs::path folder = dir / "cache";
  fillFolder(folder);
  server::ImageListings listings;
  const int n = 20000;
  auto once = [&](bool route) {
    auto r = http::Request::make("GET", "/api/img/1/504?v=x");
    r.headers.set("Accept", "image/webp,*/*");
    http::Recorder w;
    if (route) server::serveImage(w, r, listings, folder.string(), "504");
    else http::serveFile(w, r, (folder / "504.jpg").string());
    w.finish();
  };
  const auto [a, b] = benchkit::bestInTurn(n, [&] { once(true); }, [&] { once(false); });
  std::printf("504 JPEG answer in process: serveImage %.0f/s, serveFile %.0f/s, ratio %.2f\n", n / a, n / b, b / a);

  // Through the whole handler chain of the App (its layers, the viewer's check, the route
  // table) against the application-independent layers and one route to serveFile.
  benchkit::NewApp made("images-bench-chain");
  server::App& app = *made.app;
  app.detectCaps = nullptr;
  benchkit::admitTestViewer(app);
  fillFolder(server::imageDir(app, 1));
  const http::Handler chain = server::handler(app);
  http::Mux mux;
  const std::string file = server::imageDir(app, 1) + "/504.jpg";
  mux.route("GET /file.jpg", [&file](http::ResponseWriter& w, http::Request& r) { http::serveFile(w, r, file); });
  const http::Handler plain = http::chain({http::securityHeaders, http::compress}, mux.handler());
  auto through = [](const http::Handler& h, const char* target, bool viewer) {
    auto r = http::Request::make("GET", target);
    r.headers.set("Accept", "image/webp,*/*");
    if (viewer) r.headers.set("X-Test-User", "1");
    http::Recorder w;
    h(w, r);
    w.finish();
    return w.status;
  };
  if (through(chain, "/api/img/1/504?v=x", true) != 200 || through(plain, "/file.jpg", false) != 200) {
    std::fprintf(stderr, "the answers are not 200\n");
    std::exit(1);
  }
  const auto [c, d] = benchkit::bestInTurn(n, [&] { through(chain, "/api/img/1/504?k=key&v=x", true); },
                                 [&] { through(plain, "/file.jpg", false); });
  std::printf("504 JPEG answer through the handler chains: GET /api/img %.0f/s, static file %.0f/s, ratio %.2f\n",
              n / c, n / d, d / c);
}

// The same over HTTP: the whole route of the App's server (its chain of layers, the viewer's
// check, the folder's listing) against a server with the application-independent layers and
// one route to serveFile, each over one keep-alive loopback connection.
void answersOverHTTP() {
  benchkit::NewApp made("images-bench");
  server::App& app = *made.app;
  app.detectCaps = nullptr;
  benchkit::admitTestViewer(app);
  const int64_t id = 1;
  fillFolder(server::imageDir(app, id));
  auto srv = server::httpServer(app);
  if (!srv->listen("127.0.0.1:0")) {
    std::fprintf(stderr, "listen failed\n");
    std::exit(1);
  }
  std::thread serving([&] { (void)srv->serve(); });

  http::IoRuntime io(2);
  http::Mux mux;
  const std::string file = (server::imageDir(app, id) + "/504.jpg");
  mux.route("GET /file.jpg", [&file](http::ResponseWriter& w, http::Request& r) { http::serveFile(w, r, file); });
  http::Server plain(io, http::chain({http::securityHeaders, http::compress}, mux.handler()));
  if (!plain.listen("127.0.0.1:0")) {
    std::fprintf(stderr, "listen failed\n");
    std::exit(1);
  }
  std::thread servingPlain([&] { (void)plain.serve(); });

  const std::string askPicture = fmt::format(
      "GET /api/img/{}/504?k=key&v=x HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Test-User: 1\r\nAccept: image/webp,*/*\r\n\r\n", id);
  const std::string askFile = "GET /file.jpg HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: image/webp,*/*\r\n\r\n";
  http::testkit::RawConn route(srv->port()), still(plain.port());
  if (benchkit::askKeptAlive(route, askPicture) != 200 || benchkit::askKeptAlive(still, askFile) != 200) {
    std::fprintf(stderr, "the answers are not 200\n");
    std::exit(1);
  }
  const int m = 1000;
  // Short rounds, many of them: a loopback exchange is at the mercy of the machine's other
  // work, and the best round of each is the one least disturbed.
  const auto [c, d] = benchkit::bestInTurn(
      m, [&] { (void)benchkit::askKeptAlive(route, askPicture); }, [&] { (void)benchkit::askKeptAlive(still, askFile); },
      15);
  std::printf("504 JPEG answer over HTTP: GET /api/img %.0f/s, static file %.0f/s, ratio %.2f (aim >= 0.9)\n", m / c,
              m / d, d / c);
  (void)plain.shutdown(std::chrono::seconds(2));
  servingPlain.join();
  server::shutdown(app, *srv);
  serving.join();
}

}  // namespace

int main(int argc, char** argv) {
  // With arguments, only the parts named: sizes, encodes, answer, http.
  auto part = [&](std::string_view name) {
    if (argc < 2) return true;
    for (int i = 1; i < argc; ++i)
      if (name == argv[i]) return true;
    return false;
  };
  if (!norm::vipsReady()) return 1;
  const fs::path dir = fs::temp_directory_path() / ("images-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const int rounds = 5;

  struct Source {
    const char* name;
    const char* kind;
    int w, h;
  } sources[] = {{"backdrop 3840x2160", "backdrop", 3840, 2160}, {"poster 2000x3000", "poster", 2000, 3000}};
  for (const auto& s : sources) {
    if (!part("sizes")) break;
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
  if (part("encodes")) {
    auto d = norm::decodeImage(sourceJPEG(2000, 3000));
    auto c = server::drawCanvas(d->image, {0, 0, 2000, 3000}, 344, 512, false);
    const std::string base = (dir / "344").string();
    auto t = Clk::now();
    (void)server::makeSizes(base::background(), base, *c, 344, true, false);
    std::printf("344 wide: JPEG + AVIF (libsvtav1) %.3f s\n", seconds(t));
    t = Clk::now();
    (void)server::makeSizes(base::background(), base, *c, 344, false, true);
    std::printf("344 wide: JPEG + WebP (libwebp)   %.3f s\n", seconds(t));
  }

  // The picture answer against the static file, in process and over HTTP.
  if (part("answer")) answers(dir);
  if (part("http")) answersOverHTTP();
  fs::remove_all(dir);
  return 0;
}
