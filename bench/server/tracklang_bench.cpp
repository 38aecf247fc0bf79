// The track corrections' costs against what they stand on, each pair timed alternately and
// reported with the counter 'ratio':
// - mediaProbe of a source with five stored corrections ÷ mediaProbe of one without any
//   (every stored-probe read applies them; aim: at most 1.1);
// - commentariesOf on a media of 40 streams and 20 external rows ÷ one queryStems of that
//   media (every play plan asks; aim: at most 1.0);
// - GET trackpreview on a two-hour WebVTT track, as the server handles it ÷ parsing the same
//   262,144 bytes (aim: at most 1.5).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "db/db.h"
#include "http/mux.h"
#include "http/recorder.h"
#include "http/request.h"
#include "server/accounts/users.h"
#include "server/core/app.h"
#include "server/pipeline/media.h"
#include "server/playback/stems.h"
#include "server/subs/trackapi.h"
#include "server/subs/tracklang.h"
#include "subs/vtt.h"
#include "support/benchkit.h"

using namespace brindel;
namespace fs = std::filesystem;

namespace {

// Fills one library with two media that share the same probe, of which the one under kFP also has
// corrections, external subtitles and stems. The three benchmarks fetch that library through
// benchkit::shared, hand a reader and its yardstick to benchkit::alternate and report both times.
// The first compares the two media, the second stays within the corrected one, and the third sends
// a request through the library's mux. Everything they read, from rows to the WebVTT file and the
// route, is put in place by the constructor.
constexpr const char* kFP = "cd00000000000000000000000000000000000002";
constexpr const char* kBare = "cd00000000000000000000000000000000000003";

// A probe of 40 streams: a video, 15 audio and 24 subtitle streams, with tags and titles.
std::string probeJSON() {
  std::string s = R"({"format":{"duration":"7200","format_name":"matroska,webm"},"streams":[)";
  s += R"({"index":0,"codec_type":"video","codec_name":"h264","width":1920,"height":1080})";
  for (int i = 1; i < 40; ++i) {
    // Streams 1 to 15 are audio and 16 to 39 subtitles. Multiples of 7 carry the comment flag and
    // multiples of 5 the commentary title, so stream 35 has both, 7 just the flag and 5 just the
    // title.
    const bool audio = i <= 15;
    s += ",{\"index\":" + std::to_string(i) + ",\"codec_type\":\"" + (audio ? "audio" : "subtitle") +
         "\",\"codec_name\":\"" + (audio ? "aac" : "subrip") + "\",\"disposition\":{\"default\":0,\"comment\":" +
         (i % 7 == 0 ? "1" : "0") + ",\"forced\":0},\"tags\":{\"language\":\"eng\",\"title\":\"" +
         (i % 5 == 0 ? "Director's commentary" : "Track " + std::to_string(i)) + "\"}}";
  }
  return s + "]}";
}

// Holds the app, its store directory and the ids that the benchmarks ask for. The store row comes
// before the stems, which refer to it by id, and the media row before the stems for the same
// reason.
struct Library : benchkit::NewApp {
  fs::path store;
  int64_t storeId = 0, media = 0, bare = 0;
  http::Mux mux;
  Library() : NewApp("tracklang-bench") {
    store = dir / "store";
    // fopen below creates no directories, so the folder for the long track has to exist first.
    fs::create_directories(store / "media" / kFP);
    auto& d = *app->db;
    storeId = d.exec("INSERT INTO stores(path, position, created_at) VALUES (?, 0, 0)", store.string())->lastInsertId;
    // Both fingerprints get the identical probe, so a difference between their reads comes from
    // the rows stored for kFP alone.
    for (const char* fp : {kFP, kBare}) {
      (void)d.exec("INSERT INTO source_files(fp, size, first_seen) VALUES (?, 1, 0)", fp);
      (void)d.exec("INSERT INTO source_probes(fp, zprobe) VALUES (?, zprobe(?))", fp, probeJSON());
    }
    media = d.exec("INSERT INTO media(fp, rel_path, passes_done, passes_total, created_at, updated_at) "
                   "VALUES (?, 'film.mkv', 1, 1, 0, 0)",
                   kFP)
                ->lastInsertId;
    bare = d.exec("INSERT INTO media(fp, rel_path, passes_done, passes_total, created_at, updated_at) "
                  "VALUES (?, 'other.mkv', 1, 1, 0, 0)",
                  kBare)
               ->lastInsertId;
    // Five corrections: three languages, two forced flags.
    (void)d.exec("INSERT INTO track_langs(fp, stream, lang) VALUES (?, 1, 'fr'), (?, 2, 'de'), (?, 20, 'it')", kFP,
                 kFP, kFP);
    (void)d.exec("INSERT INTO track_forced(fp, stream, forced) VALUES (?, 21, 1), (?, 22, 0)", kFP, kFP);
    (void)d.exec("INSERT INTO track_commentary(fp, stream, commentary) VALUES (?, 3, 1), (?, 5, 0)", kFP, kFP);
    // Every fourth row is 'ocr' with an ext_id from 16 to 32, numbers that are subtitle streams in
    // the probe; the other 15 count from 1000 + r. Every third row names an audio number from 1 to
    // 13 (r = 18 gives 18 % 15 + 1 = 4), and the rest pass an empty value.
    for (int r = 0; r < 20; ++r)
      (void)d.exec("INSERT INTO external_subs(fp, origin, path, lang, ext_id, audio, added_at) VALUES (?, ?, ?, 'en', "
                   "?, ?, 0)",
                   kFP, r % 4 ? "opensubtitles" : "ocr", "/subs/" + std::to_string(r) + ".srt",
                   r % 4 ? std::to_string(1000 + r) : std::to_string(16 + r), r % 3 ? db::Value() : db::Value(r % 15 + 1));
    // The stems of an encoded film: a video ladder, the audio renditions, the subtitle tracks
    // and the long WebVTT track the preview reads.
    for (int s = 0; s < 40; ++s) {
      // Gives 4 video, 15 audio and 21 subtitle rows. The audio rows run from s = 4 to 18, so s %
      // 15 hands them each track from 0 to 14 once. These are rows alone: no file is written at
      // their paths.
      const char* kind = s < 4 ? "video" : s < 19 ? "audio" : "sub";
      (void)d.exec("INSERT INTO stems(media_id, kind, pass, store_id, path, size, codec, lang, info, origin, "
                   "created_at) VALUES (?, ?, 0, ?, ?, 10, ?, 'en', ?, 'source', 0)",
                   media, kind, storeId, "media/" + std::string(kFP) + "/s" + std::to_string(s) + ".x",
                   std::string(kind) == "sub" ? "img" : "avc1", "{\"track\":" + std::to_string(s % 15) + "}");
    }
    std::string vtt = "WEBVTT\n\n";
    // 3,600 cues start 2 seconds apart and last 1.5, so the final one runs from 7,198 to 7,199.5
    // seconds. The italic tags and the &amp; give the parser markup and an entity to handle in
    // each cue.
    for (int i = 0; i < 3600; ++i)
      vtt += subs::timing(i * 2.0, i * 2.0 + 1.5) + "\n<i>Line " + std::to_string(i) +
             " of a two-hour film</i>\nand &amp; its second line\n\n";
    // Kept so that the preview benchmark can parse the same text without reading the file.
    long2h = vtt;
    const std::string rel = "media/" + std::string(kFP) + "/long.vtt";
    // Binary mode writes the bytes unchanged, so the file's length equals the size stored in its
    // row.
    if (std::FILE* f = std::fopen((store / rel).c_str(), "wb")) {
      std::fwrite(vtt.data(), 1, vtt.size(), f);
      std::fclose(f);
    }
    (void)d.exec("INSERT INTO stems(media_id, kind, pass, store_id, path, size, codec, lang, info, origin, "
                 "created_at) VALUES (?, 'sub', 0, ?, ?, ?, 'vtt', 'en', '{\"track\":25}', 'source', 0)",
                 media, storeId, rel, static_cast<int64_t>(vtt.size()));
    // Registers the routes on the mux that the preview benchmark calls directly.
    server::apiTrackLang(*app, mux);
  }
  // Declared after the constructor, yet constructed before its body runs, so the assignment there
  // is sound.
  std::string long2h;
};

void BM_ProbeCorrections(benchmark::State& state) {
  auto& lib = benchkit::shared<Library>();
  // Both sides make the same call and differ in the fingerprint alone.
  auto p = benchkit::alternate(
      state, [&] { return server::mediaProbe(*lib.app, kFP); }, [&] { return server::mediaProbe(*lib.app, kBare); });
  benchkit::report(state, p, "corrected_us", "plain_us", 1e6);
}
BENCHMARK(BM_ProbeCorrections)->Unit(benchmark::kMicrosecond);

void BM_CommentariesOf(benchmark::State& state) {
  auto& lib = benchkit::shared<Library>();
  // The yardstick reads all the stems of the same media, so both sides grow with the same library.
  auto p = benchkit::alternate(
      state, [&] { return server::commentariesOf(*lib.app, lib.media); },
      [&] { return server::queryStems(*lib.app, "WHERE media_id = ? ORDER BY pass, stems.id", lib.media); });
  benchkit::report(state, p, "commentaries_us", "stems_us", 1e6);
}
BENCHMARK(BM_CommentariesOf)->Unit(benchmark::kMicrosecond);

// Calls the mux in this process, so the time covers routing and handling but no network.
void BM_TrackPreview(benchmark::State& state) {
  auto& lib = benchkit::shared<Library>();
  auto u = std::make_shared<server::User>();
  u->id = 1;
  u->role = "admin";
  // s25 goes with the track 25 in the long WebVTT row's info.
  const std::string target = "/api/admin/media/" + std::to_string(lib.media) + "/trackpreview?key=s25";
  // Cut once, outside the timing; substr stops at the end if the text is shorter than
  // kPreviewBytes.
  const std::string head = lib.long2h.substr(0, server::kPreviewBytes);
  // Overwritten just by an answer other than 200, so a single refusal among many calls is still
  // seen after the loop.
  int status = 200;
  auto p = benchkit::alternate(
      state,
      [&] {
        // A new request and recorder for each call keep one answer's state out of the next.
        // Building them is part of the measured time.
        auto r = http::Request::make("GET", target, "");
        server::setRequestUser(r, {u, u, false});
        http::Recorder w;
        lib.mux.serve(w, r);
        // Completes the answer before its status and body are read.
        w.finish();
        if (w.status != 200) status = w.status;
        return w.body.size();
      },
      [&] { return subs::parseVTTText(head); });
  if (status != 200) state.SkipWithError("the preview was refused");
  benchkit::report(state, p, "preview_us", "parse_us", 1e6);
}
BENCHMARK(BM_TrackPreview)->Unit(benchmark::kMicrosecond);

}  // namespace
