// Splash frames: the database's refusal of any mode but the slideshow, the catalog's reads of a
// title's slideshow, the kept frames' folder as an exact prefix, the works whose pictures can
// be taken again, the preview runs, and the splash routes over a real server with a lavfi film
// (frames kept, ordered, focused and deleted with their files; automatic frames through the
// real job runner; the refusals of outside input).
#include <gtest/gtest.h>

#include <cmath>

#include "base/jsonvalue.h"
#include "frames/splashfilm.h"
#include "server/e2e.h"
#include "server/frames/detail/previews.h"
#include "server/frames/detail/splash.h"
#include "server/frames/detail/take.h"
#include "server/images/splash.h"
#include "support/catalog_seed.h"
#include "support/eventually.h"

namespace {

using namespace brindel;
using base::Json;
using brindel::testing::mk;
using framestest::Library;
namespace fs = std::filesystem;

// Checks splash frames at three levels. The data tests write rows straight into a temporary app's
// database and call the server's functions on them; one test drives the preview bookkeeping alone;
// the route tests send requests to a running server that takes pictures from a generated film. The
// levels meet in the artwork table and in the frames folder, where a file's path names the work,
// the media and the time. The route tests share one generated film and thumbnail pack, but each
// gets its own server and rows, so frames made in one are not seen by another.
class SplashData : public ::testing::Test {
 protected:
  template <class... A>
  int64_t exec(std::string_view sql, const A&... a) {
    return seed.exec(sql, a...);
  }
  // Returns the new row's id. The position is the number of rows already there, so frames are
  // ordered as inserted, provided that a test does its inserts before its deletes. An empty src
  // becomes "s1", "s2" and so on, which keeps default rows distinct, and an empty taken is stored
  // as NULL.
  int64_t frame(int64_t owner, const std::string& state, std::optional<int64_t> season = std::nullopt,
                std::optional<double> x = std::nullopt, const std::string& src = "", const std::string& kind = "frame",
                const std::string& taken = "") {
    return exec("INSERT INTO artwork(owner, owner_id, kind, src, state, frame_season, frame_x, taken, position, "
                "created_at) VALUES ('work', ?, ?, ?, ?, ?, ?, NULLIF(?, ''), (SELECT COUNT(*) FROM artwork), 0)",
                owner, kind, src.empty() ? "s" + std::to_string(++n) : src, state, season, x, taken);
  }
  // Kept pictures lie below this folder as work/media-milliseconds.png, and the tests build their
  // paths in that form.
  std::string framesDir() { return (t.dir / "frames").string(); }
  brindel::testing::TempApp t{"splash"};
  cattest::Seed seed{*t.app->db};
  Library lib{*t.app};
  int n = 0;
};

TEST_F(SplashData, OnlyTheSlideshowIsStoredAndTheLastFrameTakesItBack) {
  auto f = seed.film();
  // NULL means no slideshow and is allowed, but an empty string is a value like "x" and is
  // refused.
  struct Row {
    std::optional<std::string> mode;
    bool ok;
  } rows[] = {{"frames", true}, {std::nullopt, true}, {"x", false}, {"", false}, {"tmdb", false}};
  for (const Row& r : rows) {
    auto w = t.app->db->exec("UPDATE works SET splash = ? WHERE id = ?", r.mode, f.title);
    EXPECT_EQ(bool(w), r.ok) << r.mode.value_or("NULL");
    // The message is read only when the write failed. A mode wrongly accepted is already reported
    // by the check above, and there would be no error to read.
    if (!r.ok && !w) {
      EXPECT_NE(w.error().message().find("works.splash: not a slideshow"), std::string::npos);
    }
  }
  const int64_t a = frame(f.title, "ready"), b = frame(f.title, "ready");
  exec("UPDATE works SET splash = 'frames' WHERE id = ?", f.title);
  // Plain SQL deletes a frame while another remains, so the mode must stay. The second delete
  // removes the last one and must set the mode back to NULL.
  exec("DELETE FROM artwork WHERE id = ?", a);
  EXPECT_EQ(t.count(("SELECT COUNT(*) FROM works WHERE splash = 'frames' AND id = " + std::to_string(f.title)).c_str()), 1);
  exec("DELETE FROM artwork WHERE id = ?", b);
  EXPECT_EQ(t.count(("SELECT COUNT(*) FROM works WHERE splash IS NULL AND id = " + std::to_string(f.title)).c_str()), 1);
}

TEST_F(SplashData, TheSlideshowReadsOfTitlesAndSeasons) {
  auto s = seed.series(2, 2);
  // Season 2's episodes numbered against their ids: the layout's order is not the ids'.
  exec("UPDATE works SET episode = 3 - episode WHERE id IN (?, ?)", s.episodes[2], s.episodes[3]);
  // One frame for each case: no season, season 1 but stale, season 2, still pending, and a season
  // the series does not have.
  const int64_t first = frame(s.title, "ready", std::nullopt, 0.25), one = frame(s.title, "stale", 1),
                second = frame(s.title, "ready", 2, 0.0), pending = frame(s.title, "pending", 1),
                third = frame(s.title, "ready", 3);
  (void)pending;
  exec("UPDATE works SET splash_lead = 1 WHERE id = ?", s.title);
  EXPECT_TRUE(server::splashFrames(*t.app, s.title).empty()) << "TMDB's backdrops: no slideshow";
  EXPECT_TRUE(server::seasonFrames(*t.app, s.title).empty());
  exec("UPDATE works SET splash = 'frames' WHERE id = ?", s.title);
  // The title's own slideshow takes frames without a season and those of season 1. A stale frame
  // still counts, a pending one does not, and later seasons come from seasonFrames.
  EXPECT_EQ(server::splashFrames(*t.app, s.title), (std::vector<int64_t>{first, one}));
  const auto seasons = server::seasonFrames(*t.app, s.title);
  ASSERT_EQ(seasons.size(), 2u);
  EXPECT_EQ(seasons[0].id, second);
  // 3 - episode swaps the numbers 1 and 2, so the episode with the higher id now comes first. A
  // list sorted by id would fail here.
  EXPECT_EQ(seasons[0].episodes, (std::vector<int64_t>{s.episodes[3], s.episodes[2]}));
  EXPECT_EQ(seasons[1].id, third);
  EXPECT_TRUE(seasons[1].episodes.empty()) << "a season without episodes: an empty list";
  // A stored position of 0.0 is a real position at the left edge and is kept. The frame whose
  // position is NULL is absent from the map, not reported as 0.
  EXPECT_EQ(server::frameXs(*t.app, {first, one, second}), (std::map<int64_t, double>{{first, 0.25}, {second, 0.0}}));
  EXPECT_TRUE(server::frameXs(*t.app, {}).empty());
  EXPECT_TRUE(server::splashLead(*t.app, s.title));
  EXPECT_FALSE(server::splashLead(*t.app, 999999));

  // The administrator's view: a series' frame without a season shows season 1, its episode
  // by the media in the file name.
  exec("UPDATE artwork SET src = ? WHERE id = ?", framesDir() + "/" + std::to_string(s.title) + "/" +
                                                      std::to_string(s.media[1]) + "-61250.png", first);
  const Json j = server::loadSplash(*t.app, s.title);
  EXPECT_EQ(j["mode"], "frames");
  EXPECT_EQ(j["lead"], true);
  // Unlike the viewer's reads, this view lists the pending frame and the frames of later seasons
  // too, hence all five.
  ASSERT_EQ(j["frames"].size(), 5u);
  // The time comes from the file name: 61250 ms is 61.25 s. The media in that name is the second
  // of season 1, which gives S01E02.
  EXPECT_EQ(j["frames"][0], (Json{{"id", first}, {"state", "ready"}, {"at", 61.25}, {"episode", "S01E02"}, {"x", 0.25}, {"season", 1}}));
  EXPECT_EQ(j["frames"][1]["state"], "ready") << "stale shows as ready";
  EXPECT_EQ(j["episodes"].size(), 4u);
  EXPECT_FALSE(j.contains("media")) << "a series without a media asked";
  // An unknown work is answered like a title without frames, with "tmdb" standing for a mode that
  // is not set.
  const Json film = server::loadSplash(*t.app, 999999);
  EXPECT_EQ(film, (Json{{"mode", "tmdb"}, {"lead", false}, {"frames", Json::array()}}));
}

TEST_F(SplashData, KeptFramesLieUnderAnExactPrefix) {
  const std::string d = t.dir.string();
  // The path must continue after "frames/". Comparing with the bare folder name would let
  // "/frames2" in, and the folder itself is not a kept frame, with or without its last slash.
  struct Row {
    std::string path;
    bool inside;
  } rows[] = {
      {d + "/frames/12/3-1000.png", true},  {d + "/frames\\12\\3-1000.png", false}, {d + "/frames2/3-1000.png", false},
      {d + "/frames", false},               {d + "/frames/", false},                 {"/elsewhere/frames/1.png", false},
      {"https://image.tmdb.org/t/p/original/x.jpg", false},
  };
  for (const Row& r : rows) EXPECT_EQ(server::inFramesFolder(*t.app, r.path), r.inside) << r.path;
}

TEST_F(SplashData, WorksWhosePicturesCanBeTakenAgain) {
  // Every copy has a 1920 × 1080 rendition and no source file.
  auto rendition = [&](int64_t media) { lib.stem(media, "video", "v" + std::to_string(media) + ".mp4", "avc1.64", 1920, 1080); };
  // The media in the file name tells which copy a frame was taken from, which is what the upgraded
  // and unplayed cases below depend on.
  auto path = [&](int64_t work, int64_t media) {
    return framesDir() + "/" + std::to_string(work) + "/" + std::to_string(media) + "-5000.png";
  };
  // These are created in this order, and the result is expected in the same order.
  auto sharpFromSource = seed.film(), small = seed.film(), untold = seed.film(), upgraded = seed.film(),
       searched = seed.film(), elsewhere = seed.film();
  for (auto* f : {&sharpFromSource, &small, &untold, &upgraded, &searched, &elsewhere}) rendition(f->media);
  frame(sharpFromSource.title, "ready", std::nullopt, std::nullopt, path(sharpFromSource.title, sharpFromSource.media),
        "frame", "source");
  // 640x360 is smaller than the 1920x1080 rendition now at hand, so a new picture would be
  // sharper. The next film's frame has no recorded size, and that also makes it worth taking
  // again.
  frame(small.title, "ready", std::nullopt, std::nullopt, path(small.title, small.media), "frame", "640x360");
  frame(untold.title, "ready", std::nullopt, std::nullopt, path(untold.title, untold.media));
  // Upgraded: the old copy is placed on the slot beside the new one that plays it.
  for (auto* f : {&upgraded, &searched}) {
    // The frame is already 1920x1080, the same size as the new copy's rendition. What makes it a
    // candidate is that it came from the old media, which has no rendition here.
    const int64_t old = seed.media();
    seed.place(old, f->slot);
    frame(f->title, "ready", std::nullopt, std::nullopt, path(f->title, old), "frame", "1920x1080");
  }
  // frame_miss names the media that was already searched for this frame without success. As that
  // is still the current copy, the work is left out and is not tried again on each pass.
  exec("UPDATE artwork SET frame_miss = ? WHERE owner_id = ?", searched.media, searched.title);
  // A still of an episode under the frames folder counts; a still from TMDB does not.
  auto s = seed.series(1, 2);
  rendition(s.media[0]);
  rendition(s.media[1]);
  frame(s.episodes[0], "ready", std::nullopt, std::nullopt, path(s.episodes[0], s.media[0]), "still");
  frame(s.episodes[1], "ready", std::nullopt, std::nullopt, "https://image.tmdb.org/t/p/original/x.jpg", "still");
  // The path contains "/frames/" but does not begin with the app's own folder, so it is not a
  // picture the server took.
  frame(elsewhere.title, "ready", std::nullopt, std::nullopt, "/elsewhere/frames/9-1.png", "still");
  // A frame of a series from a media no episode plays.
  frame(s.title, "ready", std::nullopt, std::nullopt, path(s.title, 999999));

  // The series' own title is missing because its frame names media 999999, which none of its
  // episodes plays, so there is nothing to take it from.
  EXPECT_EQ(server::framesToRetakeNow(*t.app),
            (std::vector<int64_t>{small.title, untold.title, upgraded.title, s.episodes[0]}));
  EXPECT_EQ(server::framesToRetake(*t.app), server::framesToRetakeNow(*t.app));
}

// Starting a run returns a context and a function to call when the run is over. A second start
// with the same key ends the first context, so at most one preview per key goes on, while other
// keys are left alone.
TEST(SplashPreviews, TheNewerPreviewOfAKeyEndsTheOlder) {
  server::PreviewRuns runs;
  auto [first, doneFirst] = runs.start(base::background(), 7);
  auto [other, doneOther] = runs.start(base::background(), 8);
  EXPECT_FALSE(first.done());
  auto [second, doneSecond] = runs.start(base::background(), 7);
  EXPECT_TRUE(first.done()) << "replaced";
  EXPECT_FALSE(second.done());
  EXPECT_FALSE(other.done()) << "another media is not disturbed";
  // The replaced run finishes late. Its done function must recognise that the entry for key 7 now
  // belongs to the second run; erasing it would leave a later start with nothing to cancel.
  doneFirst();
  EXPECT_EQ(runs.at.count(7), 1u) << "the older run's done leaves the newer's entry";
  doneSecond();
  EXPECT_EQ(runs.at.count(7), 0u);
  EXPECT_TRUE(second.done());
  doneOther();
  EXPECT_TRUE(runs.at.empty());
}

// The lavfi film as the one copy of a film, with its seek thumbnails every 2 s.
struct Made {
  fftest::TempDir dir;
  std::string film, pack;
  norm::TrickMeta meta;
  // The order matters: the film must exist before thumbnails are cut from it, and the pack's path
  // must be set before it is passed on. The returned meta gives the number of sheets that the
  // tests use as a bound.
  Made() {
    film = splashtest::film(dir);
    pack = dir.file("trick.pack");
    meta = splashtest::pack(dir, film, 2, pack);
  }
};
// Built at the first call and kept until the process ends, so the film is encoded once for all the
// route tests. It is const because they share it.
const Made& made() {
  static Made m;
  return m;
}

class SplashRoutes : public brindel::testing::ServerE2E {
 protected:
  // The base class must run first, since it provides app_. The duration of 60 s is written to the
  // database by hand, and the routes check times against that value. The rendition's 320x180 is
  // the size later found in the frames' taken column.
  void SetUp() override {
    ServerE2E::SetUp();
    seed_.emplace(*app_->db);
    lib_.emplace(*app_);
    film = seed_->film();
    seed_->exec("UPDATE media SET duration = 60, analysis = '{\"fps\":\"25\"}' WHERE id = ?", film.media);
    splashtest::rendition(*lib_, film.media, made().film, "f/video.mp4", 320, 180);
  }
  // Kept out of SetUp so that a test can also run on a film without seek thumbnails.
  void withPack() { splashtest::trickStem(*lib_, film.media, made().pack, made().meta, "f/trick.pack"); }
  // GET and DELETE are sent without a body, and anything passed for them is dropped. The default
  // user is the administrator; a test names another one to check a refusal.
  http::testkit::Reply send(const std::string& method, const std::string& path, const std::string& body = "",
                            const std::string& who = "admin") {
    return call(mk(method, path, {"X-Test-User: " + who, "X-Brindel: 1", "Content-Type: application/json"},
                   method == "GET" || method == "DELETE" ? std::nullopt : std::optional<std::string>(body)));
  }
  // A status other than 200 is reported but does not stop the test, and a body that cannot be
  // parsed becomes an empty Json value.
  Json ok(const std::string& method, const std::string& path, const std::string& body = "") {
    auto r = send(method, path, body);
    EXPECT_EQ(r.status, 200) << method << " " << path << " " << body << ": " << r.body;
    return base::parseJSON(r.body).value_or(Json());
  }
  std::string work(const std::string& rest = "") { return "/api/admin/works/" + std::to_string(film.title) + rest; }
  std::string media(const std::string& rest) { return "/api/admin/media/" + std::to_string(film.media) + rest; }
  // Starts at -1 so that a query that fails cannot be mistaken for a count of 0.
  int64_t count(const std::string& sql) {
    int64_t n = -1;
    EXPECT_TRUE(app_->db->queryRow(sql).scan(n)) << sql;
    return n;
  }
  // Optional because both need app_, which is not there yet when the fixture is constructed.
  std::optional<cattest::Seed> seed_;
  std::optional<Library> lib_;
  cattest::Film film;
};

TEST_F(SplashRoutes, OutsideInputIsRefused) {
  withPack();
  auto series = seed_->series(1, 1);
  const int64_t other = seed_->film().title;
  // This frame exists but belongs to another film. Changing or deleting it through this film's
  // address must give a 404, so the routes have to check the owner and not just the id.
  const int64_t otherFrame = seed_->exec(
      "INSERT INTO artwork(owner, owner_id, kind, src, state, created_at) VALUES ('work', ?, 'frame', 'x', 'ready', 0)",
      other);
  const std::string ep = "/api/admin/works/" + std::to_string(film.episode) + "/still";
  // The still route takes episodes. With this kind the requests to ep get as far as the check of
  // the time, while the same route on the film's title answers 404.
  seed_->exec("UPDATE works SET kind = 'episode' WHERE id = ?", film.episode);
  // Times run from 0 up to but not including the duration, so 60 is refused for a film of 60 s.
  // Sheets are counted from 0, so the number of sheets is itself the first index out of range.
  struct Row {
    std::string method, path, body;
    int status;
    std::string answer;  // the JSON error, or the plain text
  } rows[] = {
      {"POST", work("/frames"), R"({"at":5,"x":1.5})", 400, "this position is not in the picture"},
      {"POST", work("/frames"), R"({"at":5,"x":-0.01})", 400, "this position is not in the picture"},
      {"POST", work("/frames"), R"({"at":60})", 400, "this time is not in the film"},
      {"POST", work("/frames"), R"({"at":-1})", 400, "this time is not in the film"},
      {"POST", work("/frames"), R"({"at":1e999})", 400, "invalid request: a number is too large"},
      {"POST", work("/frames"), R"({"at":"5"})", 400, "invalid request: at must be a number"},
      {"POST", "/api/admin/works/" + std::to_string(series.title) + "/frames", R"({"at":5})", 400,
       "this title has no file to take a picture from"},
      {"PATCH", work("/frames/" + std::to_string(otherFrame)), R"({"x":0.5})", 404, "not found"},
      {"DELETE", work("/frames/" + std::to_string(otherFrame)), "", 404, "not found"},
      {"POST", "/api/admin/works/" + std::to_string(other) + "/frames/auto", "{}", 400,
       "its seek thumbnails are not made yet"},
      {"POST", ep, R"({"at":60})", 400, "this time is not in the film"},
      {"POST", ep, R"({"at":-3})", 400, "this time is not in the film"},
      {"POST", work("/still"), R"({"at":3})", 404, "not found"},
      {"GET", media("/frame?t=nan"), "", 400, "this time is not in the film\n"},
      {"GET", media("/frame?t=inf"), "", 400, "this time is not in the film\n"},
      {"GET", media("/frame?t=-2"), "", 400, "this time is not in the film\n"},
      {"GET", media("/trick/" + std::to_string(made().meta.count)), "", 404, "404 page not found\n"},
      {"GET", media("/trick/-1"), "", 404, "404 page not found\n"},
      {"GET", "/api/admin/media/999999/trick/0", "", 404, "404 page not found\n"},
  };
  for (const Row& r : rows) {
    auto got = send(r.method, r.path, r.body);
    EXPECT_EQ(got.status, r.status) << r.method << " " << r.path << " " << r.body << ": " << got.body;
    // An answer that ends in a newline is compared as plain text. The others are wrapped as
    // {"error": ...} with a newline added, which is how the JSON routes write them.
    const bool plain = r.answer.ends_with("\n");
    const std::string want = plain ? r.answer : Json{{"error", r.answer}}.dump() + "\n";
    EXPECT_EQ(got.body, want) << r.method << " " << r.path << " " << r.body;
  }
  // The one row left is the other film's frame inserted above, which also shows that the refused
  // DELETE did not remove it.
  EXPECT_EQ(count("SELECT COUNT(*) FROM artwork WHERE kind IN ('frame', 'still')"), 1) << "nothing recorded";
  // A viewer is refused every splash route.
  EXPECT_EQ(send("GET", work("/splash"), "", "bob").status, 403);
}

TEST_F(SplashRoutes, APictureTakenPastTheEndIsNeitherRecordedNorPinned) {
  // The duration is unknown: any time at or above 0 is tried, and ffmpeg finds nothing at 500 s.
  seed_->exec("UPDATE media SET duration = 0 WHERE id = ?", film.media);
  seed_->exec("UPDATE works SET kind = 'episode' WHERE id = ?", film.episode);
  // An older still with a pin. If the route moved the pin before it had the new picture, a failed
  // attempt would leave the episode without its choice.
  const int64_t pinned = seed_->exec(
      "INSERT INTO artwork(owner, owner_id, kind, src, state, pin_lang, created_at) VALUES ('work', ?, 'still', 'x', "
      "'ready', '', 0)",
      film.episode);
  for (const auto& [path, body] : std::vector<std::pair<std::string, std::string>>{
           {"/api/admin/works/" + std::to_string(film.episode) + "/still", R"({"at":500,"for":""})"},
           {work("/frames"), R"({"at":500})"}}) {
    auto r = send("POST", path, body);
    EXPECT_EQ(r.status, 500) << path << ": " << r.body;
  }
  // Only the pinned still inserted above is there, so neither failed request left a row behind.
  EXPECT_EQ(count("SELECT COUNT(*) FROM artwork WHERE kind IN ('frame', 'still')"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM artwork WHERE pin_lang = '' AND id = " + std::to_string(pinned)), 1);
}

TEST_F(SplashRoutes, FramesKeptOrderedFocusedAndDeletedWithTheirFiles) {
  withPack();
  Json s = ok("GET", work("/splash"));
  EXPECT_EQ(s["mode"], "tmdb");
  EXPECT_EQ(s["media"], film.media);
  EXPECT_EQ(s["duration"], 60);
  EXPECT_EQ(s["fps"], 25);
  ASSERT_TRUE(s.contains("trick"));
  EXPECT_EQ(s["trick"]["sheets"], made().meta.count);
  EXPECT_EQ(s["trick"]["meta"]["count"], made().meta.count);

  // A sheet of the seek thumbnails and previews of the size asked.
  auto sheet = send("GET", media("/trick/3"));
  EXPECT_EQ(sheet.status, 200);
  EXPECT_EQ(sheet.header("cache-control"), "private, max-age=86400");
  // The width asked is held between 160 and 1920: 100 becomes 160 and 4000 becomes 1920. Without a
  // width the preview is 960 wide, even though the rendition is only 320.
  for (const auto& [w, width] : std::vector<std::pair<std::string, int64_t>>{{"&w=100", 160}, {"&w=4000", 1920}, {"", 960}}) {
    auto p = send("GET", media("/frame?t=7.5" + w));
    ASSERT_EQ(p.status, 200) << w << ": " << p.body;
    EXPECT_EQ(p.header("cache-control"), "private, max-age=3600");
    auto img = norm::imageHeader(p.body);
    ASSERT_TRUE(img) << w;
    EXPECT_EQ(img->W, width) << w;
  }
  EXPECT_TRUE(fs::is_empty(dir_ / "tmp") || !fs::exists(dir_ / "tmp") ||
              std::none_of(fs::directory_iterator(dir_ / "tmp"), fs::directory_iterator(),
                           [](const fs::directory_entry& e) { return e.path().extension() == ".img"; }))
      << "preview files are removed";

  s = ok("POST", work("/frames"), R"({"at":5,"x":0.3})");
  s = ok("POST", work("/frames"), R"({"at":40.5})");
  ASSERT_EQ(s["frames"].size(), 2u);
  const int64_t a = s["frames"][0]["id"], b = s["frames"][1]["id"];
  EXPECT_EQ(s["frames"][0]["at"], 5);
  EXPECT_EQ(s["frames"][0]["x"], 0.3);
  // framePath gives the same path for the same work, media and time, so the test can find the
  // files without reading the src column.
  const std::string fileA = server::framePath(*app_, film.title, film.media, 5),
                    fileB = server::framePath(*app_, film.title, film.media, 40.5);
  EXPECT_TRUE(fs::exists(fileA));
  EXPECT_TRUE(fs::exists(fileB));
  // The same time again finds the same row.
  s = ok("POST", work("/frames"), R"({"at":5})");
  EXPECT_EQ(s["frames"].size(), 2u);
  // The media has no source file here, so the frames were taken from the rendition, and its size
  // is what gets recorded.
  EXPECT_EQ(count("SELECT COUNT(*) FROM artwork WHERE taken = '320x180' AND kind = 'frame'"), 2);

  // The ids give the new order. One that belongs to no frame is passed over and does not fail the
  // request.
  s = ok("PUT", work("/frames"), Json{{"ids", {b, a, 999999}}}.dump());
  EXPECT_EQ(s["frames"][0]["id"], b);
  // With both a position and "center" in one request, the position wins. Sent alone, as in the
  // next request, "center" removes the stored position, so the answer has no "x" at all.
  s = ok("PATCH", work("/frames/" + std::to_string(b)), R"({"x":0.3,"center":true,"season":3})");
  EXPECT_EQ(s["frames"][0]["x"], 0.3);
  EXPECT_FALSE(s["frames"][0].contains("season")) << "a film stores no season";
  s = ok("PATCH", work("/frames/" + std::to_string(b)), R"({"center":true})");
  EXPECT_FALSE(s["frames"][0].contains("x"));
  s = ok("PUT", work("/splash"), R"({"mode":"frames","lead":true})");
  EXPECT_EQ(s["mode"], "frames");
  EXPECT_EQ(s["lead"], true);
  s = ok("PUT", work("/splash"), R"({"mode":"","lead":false})");
  EXPECT_EQ(s["mode"], "frames") << "an empty mode only sets the lead";
  EXPECT_EQ(s["lead"], false);

  // Their sizes are made by the images job; the viewer's page then carries them in order. On a
  // loaded machine the job has taken over a minute to make them.
  ASSERT_TRUE(testsupport::eventually([&] {
    return count("SELECT COUNT(*) FROM artwork WHERE kind = 'frame' AND state = 'ready'") == 2;
  }, std::chrono::minutes(4))) << count("SELECT COUNT(*) FROM artwork WHERE kind = 'frame' AND state = 'failed'") << " failed";
  s = ok("GET", work("/splash"));
  EXPECT_EQ(s["hashes"].size(), 2u);

  // One frame is left after this, so the slideshow stays on. Deleting the second one turns the
  // mode back to "tmdb", and each delete must remove the picture's file along with its row.
  s = ok("DELETE", work("/frames/" + std::to_string(b)));
  EXPECT_FALSE(fs::exists(fileB));
  EXPECT_EQ(s["mode"], "frames");
  s = ok("DELETE", work("/frames/" + std::to_string(a)));
  EXPECT_FALSE(fs::exists(fileA));
  EXPECT_EQ(s["mode"], "tmdb") << "the last frame gone";
  EXPECT_TRUE(s["frames"].empty());
}

TEST_F(SplashRoutes, AutomaticFramesThroughTheJobRunner) {
  withPack();
  Json s = ok("POST", work("/frames/auto"));
  // The runner works on its own, so the job may already have been picked up by the time the answer
  // is written.
  EXPECT_TRUE(s["auto"] == "queued" || s["auto"] == "running") << s.dump();
  // Waits for "failed" as well as "done", so a failing job ends the wait at once and its
  // auto_error is then printed below.
  ASSERT_TRUE(testsupport::eventually([&] {
    return count("SELECT COUNT(*) FROM jobs WHERE kind = 'autoframes' AND state IN ('done', 'failed')") == 1;
  }));
  s = ok("GET", work("/splash"));
  EXPECT_FALSE(s.contains("auto_error")) << s.dump();
  EXPECT_EQ(s["mode"], "frames");
  ASSERT_GE(s["frames"].size(), 1u);
  ASSERT_LE(s["frames"].size(), 6u);
  // Lower than any time in the film, so the first frame passes the order check.
  double last = -1;
  for (const Json& f : s["frames"]) {
    const double at = f["at"];
    EXPECT_GT(at, last) << "kept in film order";
    EXPECT_GE(at, 3);
    EXPECT_LE(at, 30);
    // The other bounds allow 3 to 30 s, which includes the dark part from 15 to 25 s, so it needs
    // a check of its own.
    EXPECT_FALSE(at >= 15 && at < 25) << "never the black stretch";
    last = at;
  }
  // The job's working folder must be gone once the job has ended.
  EXPECT_FALSE(fs::exists(dir_ / "tmp" / "autoframes-1"));
}

}  // namespace
