// The subtitle list of a media, the estimate of a bulk model action and the preparation of
// picture subtitles for a vision model, against what each stands on, as ratios:
// - subtitleViews on a media of 40 subtitle tracks (source, files, OpenSubtitles and made
//   ones) with 3 jobs under way ÷ subTracksOf of the same media (aim: at most 1.5);
// - aiEstimate "translate" over 1,000 media with 300 finished jobs on record ÷ aiTasks of the
//   same action alone (aim: at most 1.2: the history is one query per kind);
// - one batch of 24 pictures read from their pack with positioned reads and made readable
//   (packPicture) ÷ libvips decoding the same PNGs from memory and encoding them again
//   (aim: at most 1.2); and the floor of that batch (decoded, and encoded at the readable
//   size without blending) against the same round trip, which the margin alone keeps above 1.
#include <benchmark/benchmark.h>
#include <vips/vips.h>

#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/jsonvalue.h"
#include "db/settings.h"
#include "db/tx.h"
#include "norm/substage.h"
#include "server/core/app.h"
#include "server/library/storednames.h"
#include "server/models/detail/bulk.h"
#include "server/models/detail/subocr.h"
#include "server/subs/sublist.h"
#include "server/subs/tracks.h"
#include "subs/bitmap.h"
#include "support/benchkit.h"

using namespace brindel;

namespace {

std::string fpOf(int i) { return fmt::format("{:040x}", i + 1); }

// A sub stem of the media: of the source stream, or of the external row when ext > 0.
void subStem(server::App& app, int64_t store, int64_t media, int n, const std::string& codec, const std::string& lang,
             int track, int64_t ext) {
  server::StemInfo info;
  info.track = ext > 0 ? -1 : track;
  info.subKind = codec;
  info.title = fmt::format("Track {}", n);
  benchkit::mustExec(app,
                     "INSERT INTO stems(media_id, kind, pass, store_id, path, size, codec, lang, info, origin, ext_sub, "
                     "created_at) VALUES (?, 'sub', 0, ?, ?, 1000, ?, ?, ?, ?, NULLIF(?, 0), 0)",
                     media, store, fmt::format("media/{}/s{}.{}", media, n, codec), codec, lang, db::jsonString(info),
                     ext > 0 ? "external" : "source", ext);
}

// One media of 40 tracks: 16 of the source (text, pictures, ASS), 24 from files of the four
// origins, each with one or two stems; a reading, a translation queued and one running.
struct List : benchkit::NewApp {
  int64_t media = 0;
  std::string fp = fpOf(0);
  List() : NewApp("subs-list-bench") {
    const int64_t store = benchkit::mustExec(*app, "INSERT INTO stores(path, position, created_at) VALUES (?, 0, 0)",
                                             (dir / "store").string());
    benchkit::mustExec(*app, "INSERT INTO source_files(fp, size, first_seen) VALUES (?, 1, 0)", fp);
    media = benchkit::mustExec(
        *app, "INSERT INTO media(fp, rel_path, passes_done, passes_total, created_at, updated_at) VALUES (?, 'f.mkv', 1, 1, 0, 0)",
        fp);
    const char* langs[] = {"en", "fr", "de", "es", "it", "ja", "pt", "nl"};
    const char* codecs[] = {"vtt", "img", "ass", "vtt"};
    int n = 0;
    for (int t = 0; t < 16; ++t) {
      subStem(*app, store, media, ++n, codecs[t % 4], langs[t % 8], t + 2, 0);
      if (t % 4 == 2) subStem(*app, store, media, ++n, "vtt", langs[t % 8], t + 2, 0);
    }
    const char* origins[] = {"file", "opensubtitles", "translation", "ocr"};
    for (int r = 0; r < 24; ++r) {
      const int64_t row = benchkit::mustExec(
          *app,
          "INSERT INTO external_subs(fp, origin, path, lang, ext_id, release, matched, added_at) VALUES (?, ?, ?, ?, ?, "
          "'Some.Release', 'hash', 0)",
          fp, origins[r % 4], fmt::format("/subs/{}.{}.srt", fp, r), langs[r % 8], std::to_string(r));
      subStem(*app, store, media, ++n, "vtt", langs[r % 8], 0, row);
    }
    benchkit::mustExec(*app, "INSERT INTO jobs(kind, ref, arg, state, progress, created_at) VALUES ('subocr', ?, '3', 'queued', 0.2, 0)", media);
    benchkit::mustExec(*app, "INSERT INTO jobs(kind, ref, arg, state, progress, created_at) VALUES ('subtrans', ?, 'ko', 'queued', 0, 0)", media);
    benchkit::mustExec(*app, "INSERT INTO jobs(kind, ref, arg, state, progress, created_at) VALUES ('subtrans', ?, 'zh', 'running', 0.5, 0)", media);
  }
};

void BM_SubtitleViews(benchmark::State& state) {
  auto& l = benchkit::shared<List>();
  size_t seen = 0;
  auto views = [&] { seen += server::subtitleViews(*l.app, l.media, l.fp).size(); };
  auto tracks = [&] { seen += server::subTracksOf(*l.app, l.media).size(); };
  if (server::subtitleViews(*l.app, l.media, l.fp).size() != 40) {
    state.SkipWithError("the media does not have 40 tracks");
    return;
  }
  auto p = benchkit::alternate(state, views, tracks);
  benchmark::DoNotOptimize(seen);
  benchkit::report(state, p, "subtitleViews_us", "subTracksOf_us", 1e6);
}
BENCHMARK(BM_SubtitleViews)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(2);

// 1,000 media each with a French WebVTT track; German and French wanted, so each lacks German.
struct Many : benchkit::NewApp {
  std::vector<int64_t> media;
  Many() : NewApp("subs-estimate-bench") {
    const int64_t store = benchkit::mustExec(*app, "INSERT INTO stores(path, position, created_at) VALUES (?, 0, 0)",
                                             (dir / "store").string());
    (void)db::setSetting(*app->db, "default_langs",
                         base::Json{{"audio", {"en"}}, {"subs", {"fr", "de"}}, {"sub_mode", "always"}});
    (void)db::setSetting(*app->db, "ai",
                         base::Json{{"provider", {{"kind", "openai"}, {"url", "http://127.0.0.1:9/v1"}, {"key", "k"}}},
                                    {"models", {{"subtitles", "chat"}}}});
    (void)app->db->exec("BEGIN");
    for (int i = 0; i < 1000; ++i) {
      const std::string fp = fpOf(i);
      benchkit::mustExec(*app, "INSERT INTO source_files(fp, size, first_seen) VALUES (?, 1, 0)", fp);
      const int64_t m = benchkit::mustExec(
          *app, "INSERT INTO media(fp, rel_path, passes_done, passes_total, created_at, updated_at) VALUES (?, ?, 1, 1, 0, 0)",
          fp, "f" + std::to_string(i) + ".mkv");
      media.push_back(m);
      subStem(*app, store, m, i, "vtt", "fr", 2, 0);
    }
    for (int j = 0; j < 300; ++j)
      benchkit::mustExec(*app, "INSERT INTO jobs(kind, ref, arg, state, usage, created_at) VALUES ('subtrans', 0, 'de', 'done', ?, 0)",
                         fmt::format(R"({{"in":{},"out":{}}})", 1000 + j, 200 + j));
    (void)app->db->exec("COMMIT");
  }
};

void BM_Estimate(benchmark::State& state) {
  auto& m = benchkit::shared<Many>();
  int64_t seen = 0;
  auto estimate = [&] { seen += server::aiEstimate(*m.app, "translate", m.media, "")->jobs; };
  auto tasks = [&] { seen += int64_t(server::aiTasks(*m.app, "translate", m.media)->size()); };
  if (server::aiTasks(*m.app, "translate", m.media)->size() != 1000) {
    state.SkipWithError("the media do not lack one language each");
    return;
  }
  auto p = benchkit::alternate(state, estimate, tasks);
  benchmark::DoNotOptimize(seen);
  benchkit::report(state, p, "aiEstimate_ms", "aiTasks_ms", 1e3);
}
BENCHMARK(BM_Estimate)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);

// A pack of 24 subtitle pictures of a usual size (about 700 × 60 pixels, two lines of text).
struct Pictures {
  std::filesystem::path dir = benchkit::freshDir("subs-pictures-bench");
  std::string path = (dir / "pictures.img").string();
  std::vector<std::string> pngs;
  Pictures() {
    std::vector<subs::ImageEvent> events;
    for (int i = 0; i < 24; ++i) {
      subs::Picture p(640 + 3 * i, 56 + i % 8);
      // Letters of a kind: white strokes with a black border over transparency.
      for (int x = 8; x + 10 < p.width(); x += 14) {
        p.fill({x, 8, x + 2, 48}, subs::RGBA{0, 0, 0, 255});
        p.fill({x + 2, 10, x + 8, 46}, subs::RGBA{255, 255, 255, 255});
        p.fill({x + 8, 8 + (x + i) % 20, x + 10, 20 + (x + i) % 20}, subs::RGBA{0, 0, 0, 255});
      }
      subs::ImageEvent e;
      e.start = i;
      e.end = i + 2;
      e.png = subs::encodePNG(p, p.bounds()).value();
      pngs.push_back(e.png);
      events.push_back(std::move(e));
    }
    (void)norm::writeImagePack(path, events);
  }
};

// libvips decoding the PNGs from memory and encoding them again; the bytes written.
size_t roundTrip(const std::vector<std::string>& pngs) {
  size_t bytes = 0;
  for (const std::string& png : pngs) {
    VipsImage* in = vips_image_new_from_buffer(png.data(), png.size(), "", nullptr);
    void* out = nullptr;
    size_t len = 0;
    if (in && vips_pngsave_buffer(in, &out, &len, nullptr) == 0) bytes += len;
    g_free(out);
    if (in) g_object_unref(in);
  }
  return bytes;
}

void BM_PictureBatch(benchmark::State& state) {
  static Pictures pics;
  auto pack = server::openPicturePack(pics.path);
  if (!pack || pack->header.items.size() != 24) {
    state.SkipWithError("the pack was not written");
    return;
  }
  size_t bytes = 0;
  auto prepared = [&] {
    for (int i = 0; i < 24; ++i) bytes += server::packPicture(*pack, i)->size();
  };
  auto direct = [&] { bytes += roundTrip(pics.pngs); };
  auto p = benchkit::alternate(state, prepared, direct);
  benchmark::DoNotOptimize(bytes);
  benchkit::report(state, p, "packPicture_ms", "vips_ms", 1e3);
}
BENCHMARK(BM_PictureBatch)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);

// The least any reading of the pictures does, against the same direct round trip: each PNG
// decoded into memory and a picture of the readable size (16 pixels more on every side)
// encoded, its rows copied and nothing blended. What packPicture costs above it is its own.
void BM_PictureBatchFloor(benchmark::State& state) {
  static Pictures pics;
  size_t bytes = 0;
  auto floor = [&] {
    for (const std::string& png : pics.pngs) {
      auto pic = subs::decodePNG(png);
      if (!pic) continue;
      subs::Picture out(pic->width() + 32, pic->height() + 32);
      for (int y = 0; y < pic->height(); ++y) std::copy_n(pic->row(y), pic->width(), out.row(y + 16) + 16);
      bytes += subs::encodePNG(out, out.bounds())->size();
    }
  };
  auto direct = [&] { bytes += roundTrip(pics.pngs); };
  auto p = benchkit::alternate(state, floor, direct);
  benchmark::DoNotOptimize(bytes);
  benchkit::report(state, p, "floor_ms", "vips_ms", 1e3);
}
BENCHMARK(BM_PictureBatchFloor)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);

}  // namespace

BENCHMARK_MAIN();
