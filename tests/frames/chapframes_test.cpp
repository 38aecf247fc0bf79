// The job "chapframes": one picture per chapter taken with ffmpeg from a real rendition,
// kept while its time matches, taken again when it moves, dropped beyond the chapters, and
// a take past the end of the video that fails the job with the chapter's number.
#include <gtest/gtest.h>

#include <fstream>

#include <fmt/format.h>

#include "base/jsonvalue.h"
#include "db/db.h"
#include "ff/fixtures.h"
#include "frames/fixture.h"
#include "mp4/index.h"
#include "mp4/indexjson.h"
#include "server/frames/detail/chapters.h"
#include "server/images/chapters.h"
#include "server/jobs/model.h"
#include "support/tempapp.h"

namespace {

using namespace brindel;
namespace fs = std::filesystem;
using framestest::rendition;

std::string chaptersJSON(const std::vector<norm::Chapter>& c) { return base::dumpJSON(base::Json(c)); }

// One artwork row of a chapter's picture, with the fields that the tests compare.
struct PictureRow {
  int64_t id = 0;
  int64_t position = 0;
  std::string name;  // the file name of its src
  std::string state;
  // The picture's size as text, such as "320x180"; NULL is read as an empty string.
  std::string taken;
};

class ChapFrames : public ::testing::Test {
 protected:
  ChapFrames() : lib(*t.app) {}
  server::App& app() { return *t.app; }
  // Makes a media of 10 s with a real video behind it: the rendition is copied under the media's
  // id, and its index is stored on the stem. The index is read from the source file, which has the
  // same bytes as the copy.
  int64_t media(const std::vector<norm::Chapter>& chapters) {
    const int64_t m = lib.media();
    lib.exec("UPDATE media SET duration = 10, chapters = ? WHERE id = ?", chaptersJSON(chapters), m);
    fs::create_directories(lib.path("r"));
    fs::copy_file(rendition(), lib.path(fmt::format("r/{}.mp4", m)));
    const int64_t s = lib.stem(m, "video", fmt::format("r/{}.mp4", m), "avc1.640015", 320, 180);
    auto idx = mp4::indexFile(rendition());
    EXPECT_TRUE(idx);
    EXPECT_TRUE(server::setStemIdx(*app().db, s, mp4::indexJSON(*idx)));
    return m;
  }
  // Changes the chapters only. The pictures and their rows stay as they were, so the next run has
  // to find out which no longer match.
  void setChapters(int64_t m, const std::vector<norm::Chapter>& chapters) {
    lib.exec("UPDATE media SET chapters = ? WHERE id = ?", chaptersJSON(chapters), m);
  }
  base::Result<void> run(int64_t m) {
    auto j = lib.job("chapframes", m);
    return server::jobChapFrames(app(), app().ctx, j);
  }
  // Reads the rows in order of position, so the index in the result is the chapter's index as long
  // as no chapter lacks a picture.
  std::vector<PictureRow> pictures(int64_t m) {
    std::vector<PictureRow> out;
    auto rows = app().db->query(
        "SELECT id, position, src, state, COALESCE(taken, '') FROM artwork WHERE owner = 'media' AND owner_id = ? "
        "AND kind = 'chapter' ORDER BY position",
        m);
    EXPECT_TRUE(rows);
    // EXPECT_TRUE lets the test go on after a failed query, so the loop checks rows again before
    // it uses them.
    while (rows && rows->next())
      out.push_back({rows->int64(0), rows->int64(1), fs::path(rows->str(2)).filename().string(), rows->str(3), rows->str(4)});
    return out;
  }
  std::vector<std::string> names(int64_t m) {
    std::vector<std::string> out;
    for (const auto& p : pictures(m)) out.push_back(p.name);
    return out;
  }
  int64_t imageJobs() { return t.count("SELECT COUNT(*) FROM jobs WHERE kind = 'images' AND priority = 60"); }
  // Lists what is on disk, apart from the rows. The error code turns a missing directory into an
  // empty list, and the sort is needed because directory order is not defined.
  std::vector<std::string> files(int64_t m) {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto& e : fs::directory_iterator(server::chapterPicDir(app(), m), ec)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  // lib is built from t's app in the constructor, so t must be declared first.
  brindel::testing::TempApp t{"chapframes"};
  framestest::Library lib;
};

TEST_F(ChapFrames, TakesOnePicturePerChapterAndOnlyWhatMoved) {
  const int64_t m = media({{0, 4, "Chapter 1"}, {4, 5, "Chapter 2"}, {5, 10, "Chapter 3"}});
  ASSERT_TRUE(run(m));
  auto got = pictures(m);
  ASSERT_EQ(got.size(), 3u);
  // A name is the position and the time in milliseconds. The time is the start plus 2 s, or plus
  // half the chapter when that is shorter: 4 to 5 gives 4500, while 5 to 10 gives 7000.
  EXPECT_EQ(names(m), (std::vector<std::string>{"0-2000.png", "1-4500.png", "2-7000.png"}));
  for (const auto& p : got) {
    EXPECT_EQ(p.state, "pending");
    EXPECT_EQ(p.taken, "320x180");
  }
  EXPECT_EQ(imageJobs(), 3) << "each picture's sizes are queued with it";
  EXPECT_EQ(files(m), (std::vector<std::string>{"0-2000.png", "1-4500.png", "2-7000.png"})) << "no temporary file left";

  // Their sizes made.
  lib.exec("UPDATE artwork SET state = 'ready' WHERE owner_id = ?", m);
  // Without the old jobs, the counts after each later run show only what that run queued.
  lib.exec("DELETE FROM jobs WHERE kind = 'images'");
  const int64_t third = got[2].id;
  ASSERT_TRUE(run(m));
  EXPECT_EQ(imageJobs(), 0) << "pictures that match are left alone";

  // 0.04 s later: the same pictures; 0.06 s later: chapter 3's is taken again.
  setChapters(m, {{0, 4, ""}, {4.04, 5, ""}, {5.06, 10, ""}});
  ASSERT_TRUE(run(m));
  got = pictures(m);
  EXPECT_EQ(names(m), (std::vector<std::string>{"0-2000.png", "1-4500.png", "2-7060.png"}));
  EXPECT_EQ(got[2].state, "stale") << "a ready picture stays servable while its sizes are made again";
  EXPECT_EQ(got[2].id, third) << "the row is moved, not made again";
  EXPECT_EQ(files(m), (std::vector<std::string>{"0-2000.png", "1-4500.png", "2-7060.png"})) << "the old file went";
  EXPECT_EQ(imageJobs(), 1);
  auto shown = server::chapterPictures(app(), m, server::mediaChapters(app(), m).chapters);
  // The ids come in chapter order, and the stale picture is among them.
  EXPECT_EQ(shown.ids, (std::vector<int64_t>{got[0].id, got[1].id, third}));
  EXPECT_FALSE(shown.missing);
}

TEST_F(ChapFrames, SurplusAndFailedPictures) {
  const int64_t m = media({{0, 4, ""}, {4, 5, ""}, {5, 10, ""}});
  ASSERT_TRUE(run(m));
  // Two pictures beyond the chapters, and a failed one at a matching time.
  for (int64_t pos : {3, 4}) {
    const std::string src = server::chapterPicPath(app(), m, pos, 9);
    std::ofstream(src) << "x";
    lib.exec("INSERT INTO artwork(owner, owner_id, kind, src, state, position, created_at) "
             "VALUES ('media', ?, 'chapter', ?, 'ready', ?, 0)",
             m, src, pos);
  }
  // Its time still matches, so the state alone must make the job take it again.
  lib.exec("UPDATE artwork SET state = 'failed' WHERE owner_id = ? AND position = 1", m);
  EXPECT_TRUE(server::chapterPictures(app(), m, server::mediaChapters(app(), m).chapters).missing);
  lib.exec("DELETE FROM jobs WHERE kind = 'images'");
  ASSERT_TRUE(run(m));
  EXPECT_EQ(names(m), (std::vector<std::string>{"0-2000.png", "1-4500.png", "2-7000.png"}));
  EXPECT_EQ(pictures(m)[1].state, "pending") << "a failed picture is taken again";
  // Only the picture taken again needs its sizes; the other two and the removed ones queue
  // nothing.
  EXPECT_EQ(imageJobs(), 1);
  EXPECT_EQ(files(m).size(), 3u);

  setChapters(m, {{0, 10, "Only"}});
  ASSERT_TRUE(run(m));
  EXPECT_TRUE(pictures(m).empty()) << "one chapter keeps no picture";
  EXPECT_TRUE(files(m).empty());
}

TEST_F(ChapFrames, ATakePastTheEndFailsTheJob) {
  // Chapter 2's picture falls at 12 + 2 = 14 s, beyond the last frame, while chapter 1's at 2 s
  // can be taken.
  const int64_t m = media({{0, 4, ""}, {12, 20, ""}});  // the video ends at 10 s
  auto r = run(m);
  ASSERT_FALSE(r);
  // rfind with position 0 checks the start of the message only, so the text after the time may
  // vary.
  EXPECT_EQ(r.error().message().rfind("chapter 2 picture at 0:14", 0), 0u) << r.error().message();
  EXPECT_FALSE(r.error().is(base::ErrorKind::Final)) << "the job system tries it again";
  // Pictures are stored as they are taken, so an error in a later chapter does not undo the
  // earlier ones.
  EXPECT_EQ(names(m), (std::vector<std::string>{"0-2000.png"})) << "the pictures taken stay";

  // With the media's row gone another try could not succeed, so this error is final, unlike the
  // one above.
  lib.exec("DELETE FROM media WHERE id = ?", m);
  auto gone = run(m);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().is(base::ErrorKind::Final));
}

}  // namespace
