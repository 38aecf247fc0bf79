// The measuring pieces that run over every thumbnail of a film or every mark of a film:
// colour statistics, picture decoding, break candidates and chapter snapping.
#include <benchmark/benchmark.h>

#include <vips/vips.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "norm/colors.h"
#include "norm/scenes.h"

using namespace brindel;

namespace {

// 60 thumbnails of 320×180 with a gradient that changes from frame to frame.
std::vector<norm::Image> thumbnails() {
  std::vector<norm::Image> out(60);
  for (size_t f = 0; f < out.size(); ++f) {
    auto& im = out[f];
    im.W = 320;
    im.H = 180;
    im.pix.resize(size_t(im.W * im.H * 4));
    for (size_t i = 0; i < im.pix.size(); ++i) im.pix[i] = uint8_t((i / 4) % 320 * 255 / 320 + f + (i % 4) * 9);
  }
  return out;
}

void BM_Colors60Thumbnails(benchmark::State& state) {
  auto frames = thumbnails();
  norm::EachFrame each = [&](const norm::FrameVisitor& visit) -> base::Result<void> {
    for (auto& f : frames) visit(f.frame());
    return {};
  };
  for (auto _ : state) {
    norm::ColorStats st;
    auto ok = norm::colors(each, 0.1, 0.1, 0, 0, st);
    benchmark::DoNotOptimize(ok);
    benchmark::DoNotOptimize(st);
  }
}
BENCHMARK(BM_Colors60Thumbnails)->Unit(benchmark::kMillisecond);

std::string encoded(const char* format) {
  auto frames = thumbnails();
  VipsImage* im = vips_image_new_from_memory(frames[0].pix.data(), frames[0].pix.size(), 320, 180, 4, VIPS_FORMAT_UCHAR);
  void* buf = nullptr;
  size_t len = 0;
  std::string f = format;
  if (f == "webp") vips_webpsave_buffer(im, &buf, &len, "Q", 82, nullptr);
  if (f == "png") vips_pngsave_buffer(im, &buf, &len, nullptr);
  if (f == "jpeg") vips_jpegsave_buffer(im, &buf, &len, nullptr);
  std::string out(static_cast<const char*>(buf), len);
  g_free(buf);
  g_object_unref(im);
  return out;
}

void BM_DecodeImage(benchmark::State& state, const char* format) {
  (void)norm::imageSize("");  // starts the image library
  const std::string bytes = encoded(format);
  for (auto _ : state) {
    auto d = norm::decodeImage(bytes);
    if (!d) state.SkipWithError(d.error().message().c_str());
    benchmark::DoNotOptimize(d);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes.size()));
}
BENCHMARK_CAPTURE(BM_DecodeImage, webp_320x180, "webp");
BENCHMARK_CAPTURE(BM_DecodeImage, png_320x180, "png");
BENCHMARK_CAPTURE(BM_DecodeImage, jpeg_320x180, "jpeg");

// A two-hour film: a cut every 3 s, a black stretch every 5 minutes, a silence every
// minute, and a line of dialogue every 4 s.
struct Film {
  norm::SceneMarks marks;
  norm::Spans speech;
  double duration = 7200;
  Film() {
    for (double t = 3; t < duration; t += 3) marks.cuts.push_back({t, 5 + std::fmod(t * 7, 60)});
    for (double t = 300; t < duration; t += 300) marks.blacks.push_back({t - 1, t});
    for (double t = 60; t < duration; t += 60) marks.silences.push_back({t - 2, t});
    for (double t = 1; t < duration; t += 4) speech.push_back({t, t + 2.5});
  }
};

void BM_SceneBreaksTwoHours(benchmark::State& state) {
  Film film;
  for (auto _ : state) benchmark::DoNotOptimize(norm::sceneBreaks(film.marks, film.speech, film.duration));
}
BENCHMARK(BM_SceneBreaksTwoHours)->Unit(benchmark::kMillisecond);

void BM_SnapChapterTwoHours(benchmark::State& state) {
  Film film;
  double t = 0;
  for (auto _ : state) {
    t = t + 617 > film.duration ? 100 : t + 617;
    benchmark::DoNotOptimize(norm::snapChapter(film.marks, film.speech, t, t - 300));
  }
}
BENCHMARK(BM_SnapChapterTwoHours)->Unit(benchmark::kMillisecond);

}  // namespace
