// A media's chapters as every reader sees them: the file's own joined with stored names or
// replaced by made ones, the tests of wanting chapters, the stored scene marks, the view of
// which chapter pictures a playback gets and when it asks for more, the deletion and the
// start-up prune of pictures, and the administrator's routes that show the chapters and forget
// the names.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "base/jsonvalue.h"
#include "db/db.h"
#include "frames/fixture.h"
#include "server/e2e.h"
#include "server/frames/detail/chapters.h"
#include "server/images/chapters.h"
#include "server/jobs/model.h"
#include "support/catalog_seed.h"
#include "support/tempapp.h"

namespace {

using namespace brindel;
namespace fs = std::filesystem;
using norm::Chapter;

// Builds chapters that touch: each ends where the next one starts and the last ends at `duration`,
// so {0, 300.4, 600} with 900 gives 0–300.4, 300.4–600 and 600–900. The titles are the generic
// "Chapter N", counted from 1, which `GenericTitlesAreUnnamed` relies on.
std::vector<Chapter> fileChapters(std::initializer_list<double> starts, double duration) {
  std::vector<Chapter> out;
  std::vector<double> s(starts);
  for (size_t i = 0; i < s.size(); ++i)
    out.push_back({s[i], i + 1 < s.size() ? s[i + 1] : duration, fmt::format("Chapter {}", i + 1)});
  return out;
}

using NamesByLang = std::map<std::string, std::vector<std::string>>;

// Goes through the same JSON conversion as the real record, so the stored text in these tests
// follows the type when its fields change. The model is fixed to "m1", which the route test looks
// for.
std::string record(bool made, const std::vector<double>& starts, const NamesByLang& names) {
  return base::dumpJSON(base::Json(server::ChapterNames{"m1", made, starts, names}));
}

// A record that names the file's own chapters holds only while its starts still fit them. The
// counts must be equal and the starts close: 300 against 300.4 passes, 299.8 against 300.4 does
// not.
TEST(ChaptersJoin, NamesApplyOnlyToTheChaptersTheyNamed) {
  const auto file = fileChapters({0, 300.4, 600}, 900);
  const NamesByLang three{{"en", {"A", "B", "C"}}};
  struct Row {
    const char* what;
    std::string stored;
    bool applies;
  } rows[] = {
      {"each start within 0.4 s", record(false, {0, 300, 600.3}, three), true},
      {"one start 0.6 s off", record(false, {0, 299.8, 600.6}, three), false},
      {"one start fewer", record(false, {0, 300}, three), false},
      {"not JSON", "{\"model\":", false},
      {"not an object", "[1,2]", false},
      {"no record", "", false},
  };
  // The chapters are compared in each row, also where the names apply, because the join hands
  // names over beside the chapters and leaves the file's titles alone. Unreadable stored text
  // counts as no record and raises no error.
  for (const Row& r : rows) {
    auto set = server::joinChapterNames(file, r.stored, 900);
    EXPECT_EQ(set.chapters, file) << r.what << ": the file's chapters stay";
    EXPECT_EQ(set.names.has_value(), r.applies) << r.what;
  }
}

TEST(ChaptersJoin, MadeChaptersReplaceAFileWithoutChapters) {
  const std::vector<double> starts{0, 400, 900};
  // One chapter spanning the whole file counts as having none, so the made starts take over. The
  // record holds starts only; the ends come from the next start, and the last one from the
  // duration of 1500.
  auto en = server::joinChapterNames(fileChapters({0}, 1500),
                                     record(true, starts, {{"fr", {"Un", "Deux", "Trois"}}, {"en", {"One", "Two", "Three"}}}),
                                     1500);
  ASSERT_TRUE(en.names);
  EXPECT_EQ(en.chapters, (std::vector<Chapter>{{0, 400, "One"}, {400, 900, "Two"}, {900, 1500, "Three"}}));

  // Here "de" sorts before "fr" and is taken although its list is the shorter one. Its two titles
  // meet three starts, and the third chapter is kept with an empty title.
  auto de = server::joinChapterNames({}, record(true, starts, {{"fr", {"Un", "Deux", "Trois"}}, {"de", {"Eins", "Zwei"}}}),
                                     1500);
  EXPECT_EQ(de.chapters, (std::vector<Chapter>{{0, 400, "Eins"}, {400, 900, "Zwei"}, {900, 1500, ""}}))
      << "without English the language sorting first, a short list leaving titles empty";

  const auto two = fileChapters({0, 700}, 1500);
  auto own = server::joinChapterNames(two, record(true, starts, {{"en", {"One", "Two", "Three"}}}), 1500);
  EXPECT_EQ(own.chapters, two) << "the file's own chapters win once it has two";
  EXPECT_FALSE(own.names);

  // A made record without starts must not yield an engaged but empty set of names.
  auto empty = server::joinChapterNames({}, record(true, {}, {}), 1500);
  EXPECT_TRUE(empty.chapters.empty());
  EXPECT_FALSE(empty.names);
}

// Pins the stored text as well as the round trip, since records already in the database have to
// stay readable. The languages come out sorted, "en" before "fr", because they are held in a
// `std::map`.
TEST(ChaptersJoin, TheRecordAndItsView) {
  server::ChapterNames named{"m1", false, {0, 12.5}, {{"fr", {"a", "b"}}, {"en", {"c", "d"}}}};
  EXPECT_EQ(base::dumpJSON(base::Json(named)),
            R"({"model":"m1","starts":[0,12.5],"names":{"en":["c","d"],"fr":["a","b"]}})")
      << "made is left out when false";
  auto back = base::parseJSON(base::dumpJSON(base::Json(named)))->get<server::ChapterNames>();
  EXPECT_EQ(back, named);
  EXPECT_EQ(base::dumpJSON(base::Json(server::chapterNamesView(named))), R"({"model":"m1","langs":["en","fr"]})");
  // In the view `made` is a number, not the record's flag. Here it is 2, with two starts and two
  // titles in each language.
  named.made = true;
  EXPECT_EQ(base::dumpJSON(base::Json(server::chapterNamesView(named))), R"({"model":"m1","langs":["en","fr"],"made":2})");
}

TEST(ChaptersJoin, GenericTitlesAreUnnamed) {
  EXPECT_TRUE(server::unnamedChapters(fileChapters({0, 60, 120, 180, 240}, 300), std::nullopt));
  EXPECT_FALSE(server::unnamedChapters(fileChapters({0, 60, 120}, 300), server::ChapterNames{"m", false, {0, 60, 120}, {}}))
      << "a record names them";
  EXPECT_FALSE(server::unnamedChapters({{0, 60, "The Arrival"}, {60, 120, "A Storm"}, {120, 300, "Home"}}, std::nullopt));
}

// Sets up media, picture files and jobs directly in a temporary app, so each test can create
// states such as a stale picture or an old failure without running the jobs behind them.
class ChaptersRows : public ::testing::Test {
 protected:
  ChaptersRows() : lib(*t.app) {}
  server::App& app() { return *t.app; }
  // An empty `chapters` argument is stored as NULL, not as an empty string, so the default is a
  // media without any chapter text.
  int64_t media(double duration, const std::string& chapters = "") {
    const int64_t m = lib.media();
    lib.exec("UPDATE media SET duration = ?, chapters = ? WHERE id = ?", duration,
             chapters.empty() ? std::optional<std::string>() : std::optional<std::string>(chapters), m);
    return m;
  }
  // Creates both halves of a picture, the file and its artwork row, and returns the row's id. The
  // path comes from `chapterPicPath`, so `position` and `at` have to be those of the chapter meant
  // to match. The file is written whatever the state is, even for "pending".
  int64_t picture(int64_t media, int64_t position, double at, const std::string& state) {
    const std::string src = server::chapterPicPath(app(), media, position, at);
    fs::create_directories(fs::path(src).parent_path());
    std::ofstream(src) << "png";
    return lib.exec("INSERT INTO artwork(owner, owner_id, kind, src, state, position, created_at) "
                    "VALUES ('media', ?, 'chapter', ?, ?, ?, 0)",
                    media, src, state, position);
  }
  // Counts only jobs still queued for this media, so the failed job planted by
  // `NoNewAskForADayAfterAFailure` is left out.
  int64_t queued(int64_t media) {
    return t.count(fmt::format("SELECT COUNT(*) FROM jobs WHERE kind = 'chapframes' AND ref = {} AND state = 'queued'",
                               media)
                       .c_str());
  }
  // Must stay declared before `lib`: members are built in this order, and `lib` is constructed
  // from `*t.app`. Destruction runs the other way, so the app also outlives `lib`.
  brindel::testing::TempApp t{"chapters"};
  framestest::Library lib;
};

// The limit of 900 seconds is inclusive: 899 is refused and 900 accepted.
TEST_F(ChaptersRows, AMediaWantsChaptersFrom900SecondsUnlessItIsABonus) {
  EXPECT_FALSE(server::wantsChapters(app(), media(899)));
  const int64_t film = media(900);
  EXPECT_TRUE(server::wantsChapters(app(), film));

  cattest::Seed s(*app().db);
  const int64_t movie = s.title("movie");
  const int64_t bonus = s.title("bonus", std::nullopt, std::nullopt, "", movie);
  const int64_t extra = s.episode(bonus, s.cut(bonus), 1);
  // At 3600 seconds the length alone would qualify, so only the place under the bonus title can
  // turn the answer to false.
  const int64_t long_extra = media(3600);
  s.slot(s.mainVersion(s.cut(movie)), extra, long_extra);
  EXPECT_FALSE(server::wantsChapters(app(), long_extra)) << "placed under a bonus";
  EXPECT_FALSE(server::wantsChapters(app(), 999999)) << "no such media";
}

TEST_F(ChaptersRows, MediaChaptersReadTheRow) {
  // The stored starts 0.2 and 450.3 differ a little from the file's 0 and 450, so this also shows
  // that reading the row goes through the tolerant join.
  const int64_t m = media(900, R"([{"start":0,"end":450,"title":"Chapter 1"},{"start":450,"end":900,"title":"Chapter 2"}])");
  lib.exec("UPDATE media SET chapter_names = ? WHERE id = ?", record(false, {0.2, 450.3}, {{"en", {"Dawn", "Dusk"}}}), m);
  auto set = server::mediaChapters(app(), m);
  ASSERT_EQ(set.chapters.size(), 2u);
  ASSERT_TRUE(set.names);
  EXPECT_EQ(set.names->names.at("en"), (std::vector<std::string>{"Dawn", "Dusk"}));

  // Unreadable chapter text and an unknown media both read as an empty list, so callers need no
  // separate error path.
  lib.exec("UPDATE media SET chapters = 'not json' WHERE id = ?", m);
  EXPECT_TRUE(server::mediaChapters(app(), m).chapters.empty());
  EXPECT_TRUE(server::mediaChapters(app(), 999999).chapters.empty());
}

// Marks count only with version 2. An older version, a missing version, broken text and NULL all
// read as no marks at all.
TEST_F(ChaptersRows, OnlyMarksOfTheCurrentVersionAreRead) {
  const int64_t m = media(900);
  struct Row {
    const char* stored;
    bool read;
  } rows[] = {
      {R"({"version":2,"cuts":[[12.5,40.1]],"blacks":[],"silences":[[1,3]]})", true},
      {R"({"version":1,"cuts":[[12.5,40.1]],"blacks":[],"silences":[]})", false},
      {R"({"cuts":[]})", false},
      {"garbage", false},
  };
  for (const Row& r : rows) {
    lib.exec("UPDATE media SET scene_marks = ? WHERE id = ?", std::string(r.stored), m);
    auto marks = server::storedSceneMarks(app(), m);
    EXPECT_EQ(marks.has_value(), r.read) << r.stored;
    if (marks) { EXPECT_EQ(marks->cuts, (std::vector<norm::Pair>{{12.5, 40.1}})); }
  }
  lib.exec("UPDATE media SET scene_marks = NULL WHERE id = ?", m);
  EXPECT_FALSE(server::storedSceneMarks(app(), m));
}

// The rows fit a picture taken 2 s into the chapter, or halfway when that comes sooner: 100–101
// gives 100.5, 100–500 gives 102. The file name is the position and the time in whole
// milliseconds, rounded, so 2.0005 s becomes 2001.
TEST_F(ChaptersRows, PictureTimesAndFileNames) {
  struct Row {
    Chapter c;
    double at;
    const char* name;
  } rows[] = {{{100, 101, ""}, 100.5, "3-100500.png"},
              {{100, 500, ""}, 102, "3-102000.png"},
              {{10, 9, ""}, 10, "3-10000.png"},  // an end before the start: at the start
              {{0.0005, 9, ""}, 2.0005, "3-2001.png"}};
  for (const Row& r : rows) {
    EXPECT_DOUBLE_EQ(server::chapterFrameAt(r.c), r.at) << r.c.start;
    EXPECT_EQ(fs::path(server::chapterPicPath(app(), 7, 3, r.at)).filename().string(), r.name);
  }
  EXPECT_EQ(server::chapterPicPath(app(), 7, 3, 1), (t.dir / "frames" / "media" / "7" / "3-1000.png").string());
}

TEST_F(ChaptersRows, APlaybackGetsTheMatchingPicturesAndAsksForTheRest) {
  const int64_t m = media(1000);
  // Pictures at 2, 100.5 and 103 s: the times of chapters 0–100, 100–101 and 101–1000.
  const int64_t a = picture(m, 0, 2, "ready");
  // A stale picture is still handed out and not reported as missing.
  const int64_t b = picture(m, 1, 100.5, "stale");
  picture(m, 2, 103, "pending");
  struct Row {
    const char* what;
    double shift;  // of the second chapter
    std::vector<int64_t> ids;
    bool missing;
  } rows[] = {
      {"in place", 0, {a, b, 0}, false},  // a pending picture is neither shown nor missing
      {"0.04 s later", 0.04, {a, b, 0}, false},
      {"0.06 s later", 0.06, {a, 0, 0}, true},
      {"0.06 s earlier", -0.06, {a, 0, 0}, true},
  };
  // The second chapter moves as a whole, so its length and the halfway rule stay the same. With a
  // shift of 0.06 its picture belongs at 100.56 while the stored one is at 100.5, which is too
  // far; 0.04 still matches. The first chapter keeps its picture at 2 s throughout.
  for (const Row& r : rows) {
    const std::vector<Chapter> three{{0, 100 + r.shift, ""}, {100 + r.shift, 101 + r.shift, ""}, {101 + r.shift, 1000, ""}};
    auto got = server::chapterPictures(app(), m, three);
    EXPECT_EQ(got.ids, r.ids) << r.what;
    EXPECT_EQ(got.missing, r.missing) << r.what;
  }
  // Both chapters have a matching picture here, at 2 and 100.5 s. The third row, left from a
  // longer list, is what makes the set count as missing.
  const std::vector<Chapter> two{{0, 100, ""}, {100, 101, ""}};
  EXPECT_TRUE(server::chapterPictures(app(), m, two).missing) << "more pictures than chapters";
  // The stored picture at 2 s would fit this chapter's time, yet the id is 0: a single chapter
  // gets no picture even when one exists.
  auto one = server::chapterPictures(app(), m, {{0, 1000, ""}});
  EXPECT_EQ(one.ids, (std::vector<int64_t>{0}));
  EXPECT_FALSE(one.missing) << "one chapter wants no picture";
  EXPECT_TRUE(server::chapterPictures(app(), media(1000), two).missing) << "none taken yet";
}

TEST_F(ChaptersRows, NoNewAskForADayAfterAFailure) {
  const int64_t m = media(1000);
  // Taken from the server's own job clock, so the ages below are measured on the same scale as the
  // check under test.
  const int64_t now = server::jobNow(app());
  struct Row {
    int64_t failedAgo;  // 0: no failed job
    bool asks;
  } rows[] = {{0, true}, {23 * 3600, false}, {25 * 3600, true}};
  for (const Row& r : rows) {
    // Clears the job queued by the previous row, which would otherwise be counted again.
    lib.exec("DELETE FROM jobs");
    if (r.failedAgo)
      lib.exec("INSERT INTO jobs(kind, ref, arg, state, priority, created_at, finished_at) "
               "VALUES ('chapframes', ?, '', 'failed', 60, 0, ?)",
               m, now - r.failedAgo);
    // Asked twice on purpose: a second ask while a job is queued must not add another, so the
    // count is 1 and not 2. A failure 23 hours old blocks both asks, one 25 hours old blocks
    // neither.
    server::askChapterPictures(app(), m);
    server::askChapterPictures(app(), m);
    EXPECT_EQ(queued(m), r.asks ? 1 : 0) << r.failedAgo;
  }
}

TEST_F(ChaptersRows, DeletingAndPruningPictures) {
  const int64_t kept = media(1000), gone = media(1000);
  picture(kept, 0, 2, "ready");
  // The id is kept because the cache folder is named after the artwork row, not after the media.
  const int64_t g0 = picture(gone, 0, 2, "ready");
  picture(gone, 1, 102, "ready");
  // The cache folder of a picture: <data>/images/<id mod 100>/<id>.
  const fs::path cache = t.dir / "images" / std::to_string(g0 % 100) / std::to_string(g0);
  fs::create_directories(cache);
  std::ofstream(cache / "320.jpg") << "x";
  fs::create_directories(t.dir / "frames" / "media" / "notanid");

  // Removes the media row by plain SQL and not through `deleteChapterPictures`, so the picture
  // files stay behind for the prune to find.
  lib.exec("DELETE FROM media WHERE id = ?", gone);
  server::pruneChapterPictures(app());
  EXPECT_EQ(t.count("SELECT COUNT(*) FROM artwork WHERE kind = 'chapter'"), 1);
  EXPECT_FALSE(fs::exists(server::chapterPicDir(app(), gone)));
  EXPECT_FALSE(fs::exists(cache));
  EXPECT_TRUE(fs::exists(server::chapterPicPath(app(), kept, 0, 2)));
  EXPECT_TRUE(fs::exists(t.dir / "frames" / "media" / "notanid")) << "only folders of media ids go";

  // The direct deletion works while the media row still exists, and takes the rows and the folder
  // together.
  server::deleteChapterPictures(app(), kept);
  EXPECT_EQ(t.count("SELECT COUNT(*) FROM artwork WHERE kind = 'chapter'"), 0);
  EXPECT_FALSE(fs::exists(server::chapterPicDir(app(), kept)));
}

// The route on a running server.
class ChapterNamesRoute : public brindel::testing::ServerE2E {};

// Walks one media through the routes: chapters shown with names, the names forgotten by an
// administrator, then the chapters shown again. Forgetting has to reach both the database column
// and the `source.json` beside the stems.
TEST_F(ChapterNamesRoute, ForgettingTheNamesRewritesSourceJson) {
  framestest::Library lib(*app_);
  const std::string fp = "0123456789abcdef0123456789abcdef01234567";
  lib.exec("INSERT INTO source_files(fp, size, first_seen) VALUES (?, 1, 0)", fp);
  const int64_t m = lib.exec(
      "INSERT INTO media(fp, rel_path, duration, passes_done, chapters, chapter_names, created_at, updated_at) "
      "VALUES (?, 'A.mkv', 900, 1, ?, ?, 0, 0)",
      fp, std::string(R"([{"start":0,"end":450,"title":"Chapter 1"},{"start":450,"end":900,"title":"Chapter 2"}])"),
      record(false, {0, 450}, {{"en", {"Dawn", "Dusk"}}}));
  const std::string rel = "media/" + fp + "/";
  fs::create_directories(lib.path(rel));
  std::ofstream(lib.path(rel + "v.mp4")) << "v";
  lib.stem(m, "video", rel + "v.mp4", "avc1.64000d", 320, 180);
  // The text "old" does not start with "{", so the check on the first character further down can
  // pass only if the file was really rewritten.
  std::ofstream(lib.path(rel + "source.json")) << "old";

  // Position 0 at 2 s is where the picture of the chapter 0–450 belongs, so the route can match
  // it. The second chapter gets none on purpose.
  const std::string pic = server::chapterPicPath(*app_, m, 0, 2);
  fs::create_directories(fs::path(pic).parent_path());
  std::ofstream(pic) << "png";
  const int64_t picture = lib.exec(
      "INSERT INTO artwork(owner, owner_id, kind, src, state, position, created_at) "
      "VALUES ('media', ?, 'chapter', ?, 'ready', 0, 0)",
      m, pic);

  const std::vector<std::string> admin{"X-Test-User: admin", "X-Brindel: 1"};
  // A body that does not parse becomes an empty value, so a bad reply shows up as failed
  // expectations and an empty optional is never dereferenced.
  auto chapters = [&] {
    auto got = call(brindel::testing::mk("GET", fmt::format("/api/admin/media/{}/chapters", m), admin));
    EXPECT_EQ(got.status, 200) << got.body;
    return base::parseJSON(got.body).value_or(base::Json());
  };
  const auto named = chapters();
  ASSERT_EQ(named["chapters"].size(), 2u) << named.dump();
  EXPECT_EQ(named["chapters"][0]["title"], "Chapter 1") << "the file's own title";
  EXPECT_EQ(named["chapters"][0]["picture"], picture);
  EXPECT_FALSE(named["chapters"][1].contains("picture")) << "not taken yet";
  EXPECT_EQ(named["names"]["en"], (base::Json{"Dawn", "Dusk"}));
  EXPECT_EQ(named["chapter_names"]["model"], "m1");
  EXPECT_FALSE(named.contains("unnamed_chapters"));
  // The viewer sends the same X-Brindel header as the administrator, so the user alone decides the
  // 403.
  EXPECT_EQ(call(brindel::testing::mk("GET", fmt::format("/api/admin/media/{}/chapters", m),
                                      {"X-Test-User: viewer", "X-Brindel: 1"}))
                .status,
            403);

  auto viewer = call(brindel::testing::mk("DELETE", fmt::format("/api/admin/media/{}/chapter-names", m),
                                          {"X-Test-User: viewer", "X-Brindel: 1"}));
  EXPECT_EQ(viewer.status, 403);
  auto r = call(brindel::testing::mk("DELETE", fmt::format("/api/admin/media/{}/chapter-names", m), admin));
  ASSERT_EQ(r.status, 200) << r.body;
  // These 11 characters are already a complete object, so only what trails it, such as a line
  // break, is ignored.
  EXPECT_EQ(r.body.substr(0, 11), R"({"ok":true})");
  // Starts out filled, so the check below passes only if the scan reads NULL and clears it.
  std::optional<std::string> names = "x";
  ASSERT_TRUE(app_->db->queryRow("SELECT chapter_names FROM media WHERE id = ?", m).scan(names));
  EXPECT_FALSE(names);
  std::ifstream in(lib.path(rel + "source.json"));
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str().substr(0, 1), "{") << "rewritten beside the stems";
  EXPECT_EQ(text.str().find("chapter_names"), std::string::npos);

  // Without the record the generic titles count as unnamed again. The picture stays, since it is
  // matched by time and not by name.
  const auto generic = chapters();
  EXPECT_EQ(generic["chapters"].size(), 2u);
  EXPECT_EQ(generic["chapters"][0]["picture"], picture);
  EXPECT_FALSE(generic.contains("names"));
  EXPECT_FALSE(generic.contains("chapter_names"));
  EXPECT_EQ(generic["unnamed_chapters"], true);

  EXPECT_EQ(call(brindel::testing::mk("DELETE", "/api/admin/media/999999/chapter-names", admin)).status, 404);
  EXPECT_EQ(call(brindel::testing::mk("GET", "/api/admin/media/999999/chapters", admin)).status, 404);
}

}  // namespace
