// The subtitle list of a media: each track's view (origin, titles, model, size, text stem,
// picture tracks being read), the files not converted yet, and the translations under way.
#include <gtest/gtest.h>

#include "base/jsonvalue.h"
#include "server/jobs/queue.h"
#include "server/jobs/runner.h"
#include "server/subs/sublist.h"
#include "subs/fixture.h"

namespace substest {
namespace {

// A job of the media with the state, argument and stored progress; its id.
int64_t job(SubsApp& f, const std::string& kind, const std::string& arg, const std::string& state, double progress = 0) {
  return f.exec("INSERT INTO jobs(kind, ref, arg, state, progress, created_at) VALUES (?, ?, ?, ?, ?, 0)", kind, f.media,
                arg, state, progress);
}

// Claims the oldest queued job of the kind as this process's runner would and reports progress.
std::shared_ptr<server::Job> run(SubsApp& f, const std::string& kind, double progress) {
  auto claimed = server::claimJob(*f.app, {kind}, "local");
  EXPECT_TRUE(claimed) << (claimed ? "" : claimed.error().message());
  if (!claimed) return nullptr;
  auto live = std::make_shared<server::Job>(*claimed);
  f.app->jobs->began(live, base::CancelFunc(), f.temp.clock.now());
  server::jobs::progress(*f.app->jobs, *live, "reading", progress);
  return live;
}

std::string json(const std::vector<server::SubView>& v) { return base::Json(v).dump(); }

TEST(SubList, TracksThenPendingFiles) {
  SubsApp f;
  ASSERT_TRUE(f.app);
  // The source: a track of ASS and WebVTT stems in two passes with a title, a PGS track.
  const int64_t ass = f.stem({.codec = "ass", .track = 2});
  const int64_t vtt = f.stem({.codec = "vtt", .track = 2});
  f.exec("UPDATE stems SET info = json_set(info, '$.title', 'Director') WHERE id = ?", ass);
  const int64_t pgs = f.stem({.lang = "en", .codec = "img", .track = 4, .forced = true});
  // A file beside the source, converted; an OpenSubtitles file converted, matched by hash,
  // made for an audio track; a translation whose only WebVTT stem is machine-made.
  const int64_t file = f.row({.path = f.sourceFile("film.fr.srt")});
  const int64_t os = f.row({.origin = "opensubtitles", .extID = "77", .path = f.subsFile("os.srt"), .lang = "en"});
  f.exec("UPDATE external_subs SET release = 'Film.2019.1080p', matched = 'hash', sdh = 1 WHERE id = ?", os);
  const int64_t osTitled = f.row({.origin = "opensubtitles", .path = f.subsFile("os2.srt"), .lang = "de"});
  f.exec("UPDATE external_subs SET release = 'Film.DE', title = 'Commentary' WHERE id = ?", osTitled);
  const int64_t tr = f.row({.origin = "translation", .path = f.subsFile("tr.vtt"), .lang = "es"});
  f.exec("UPDATE external_subs SET release = 'gpt-x' WHERE id = ?", tr);
  const int64_t fileStem = f.stem({.origin = "external", .codec = "vtt", .extSub = file});
  f.stem({.origin = "external", .lang = "en", .codec = "vtt", .sdh = true, .extSub = os});
  f.stem({.origin = "external", .lang = "de", .codec = "vtt", .extSub = osTitled});
  const int64_t trStem = f.stem({.origin = "external", .lang = "es", .codec = "vtt", .extSub = tr});
  f.exec("UPDATE stems SET info = json_set(info, '$.machine', json('true')) WHERE id = ?", trStem);
  // Not converted yet: a reading of pictures and a file.
  const int64_t ocr = f.row({.origin = "ocr", .extID = "4", .path = f.subsFile("ocr.vtt"), .lang = "en", .forced = true});
  f.exec("UPDATE external_subs SET release = 'vision-1' WHERE id = ?", ocr);
  const int64_t later = f.row({.path = f.sourceFile("film.it.srt"), .lang = "it"});

  auto views = server::subtitleViews(*f.app, f.media, kFP);
  const std::string x = "x";
  std::vector<server::SubView> want = {
      {.key = "t2", .langKey = "s2", .pass = 1, .lang = "fr", .origin = "source", .title = "Director", .size = 20,
       .text = vtt},
      {.key = "t4", .langKey = "s4", .pass = 1, .lang = "en", .origin = "source", .image = true, .forced = true,
       .size = 10},
      {.key = x + std::to_string(file), .langKey = x + std::to_string(file), .lang = "fr", .origin = "file",
       .title = "film.fr.srt", .size = 10, .text = fileStem},
      {.key = x + std::to_string(os), .lang = "en", .origin = "opensubtitles", .sdh = true, .title = "Film.2019.1080p",
       .matched = "hash", .size = 10, .text = fileStem + 1},
      {.key = x + std::to_string(osTitled), .lang = "de", .origin = "opensubtitles", .title = "Commentary", .size = 10,
       .text = fileStem + 2},
      {.key = x + std::to_string(tr), .lang = "es", .origin = "translation", .model = "gpt-x", .size = 10},
      {.key = x + std::to_string(ocr), .langKey = x + std::to_string(ocr), .lang = "en", .origin = "ocr",
       .forced = true, .model = "vision-1", .pending = true},
      {.key = x + std::to_string(later), .langKey = x + std::to_string(later), .lang = "it", .origin = "file",
       .title = "film.it.srt", .pending = true},
  };
  EXPECT_EQ(json(views), json(want));
  (void)pgs;

  // The JSON of a pending file: pass and size always there, the empty members left out.
  EXPECT_EQ(base::Json(views.back()).dump(),
            R"({"key":"x)" + std::to_string(later) +
                R"(","lang_key":"x)" + std::to_string(later) +
                R"(","pass":0,"lang":"it","origin":"file","title":"film.it.srt","size":0,"pending":true})");
}

TEST(SubList, PictureTracksBeingRead) {
  SubsApp f;
  ASSERT_TRUE(f.app);
  f.stem({.codec = "img", .track = 3});
  f.stem({.lang = "en", .codec = "vtt", .track = 5});
  // A reading of the text track, one whose argument is no number: neither shows.
  job(f, "subocr", "5", "queued");
  job(f, "subocr", "three", "queued");
  job(f, "subocr", "3", "queued", 0.25);
  job(f, "subocr", "3", "failed", 0.5);
  auto views = server::subtitleViews(*f.app, f.media, kFP);
  ASSERT_EQ(views.size(), 2u);
  EXPECT_EQ(views[0].reading, "waiting");
  EXPECT_DOUBLE_EQ(views[0].progress, 0.25);
  EXPECT_EQ(views[1].reading, "");
  EXPECT_EQ(server::readingsUnderWay(*f.app, f.media).size(), 2u) << "streams 3 and 5";

  auto live = run(f, "subocr", 0.6);
  ASSERT_TRUE(live);
  ASSERT_EQ(live->arg, "5");
  live = run(f, "subocr", 0.7);  // "three"
  live = run(f, "subocr", 0.8);
  ASSERT_EQ(live->arg, "3");
  views = server::subtitleViews(*f.app, f.media, kFP);
  EXPECT_EQ(views[0].reading, "running");
  EXPECT_DOUBLE_EQ(views[0].progress, 0.8);
}

TEST(SubList, TranslationsUnderWay) {
  SubsApp f;
  ASSERT_TRUE(f.app);
  job(f, "subtrans", "de:12", "queued", 0.3);
  job(f, "subtrans", "es", "done", 1);
  job(f, "subtrans", "it", "queued");
  for (int i = 0; i < 19; ++i) job(f, "subtrans", "pt", "queued");
  auto list = server::translationsUnderWay(*f.app, f.media);
  ASSERT_EQ(list.size(), 20u) << "a 21st is not listed";
  EXPECT_EQ(list[0], (server::Translating{"de", 0.3, false}));
  EXPECT_EQ(list[1], (server::Translating{"it", 0, false}));
  EXPECT_EQ(base::Json(list[0]).dump(), R"({"lang":"de","progress":0.3,"running":false})");

  auto live = run(f, "subtrans", 0.55);
  ASSERT_TRUE(live);
  list = server::translationsUnderWay(*f.app, f.media);
  EXPECT_EQ(list[0], (server::Translating{"de", 0.55, true}));
}

}  // namespace
}  // namespace substest
