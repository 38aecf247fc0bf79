// Scene marks of a media measured on its smallest video rendition and its default audio
// rendition: which media the encode measures, what is stored, the job "scenes" and its
// failures (which keep the older marks).
#include <gtest/gtest.h>

#include <fstream>

#include <fmt/format.h>

#include "base/jsonvalue.h"
#include "db/db.h"
#include "ff/fixtures.h"
#include "frames/fixture.h"
#include "server/frames/detail/chapters.h"
#include "server/images/chapters.h"
#include "server/jobs/model.h"
#include "server/library/storednames.h"
#include "support/tempapp.h"

namespace {

using namespace brindel;
namespace fs = std::filesystem;

// Four colour shots of 2 s each, the third black, and a tone that falls silent at 6.8 s.
const std::string& shots() {
  static fftest::TempDir dir;
  static std::string p = [] {
    std::string f = dir.file("shots.mp4");
    fftest::ffmpegOrDie({"-f", "lavfi", "-i",
                         "color=c=white:s=160x90:r=10:d=2[a];color=c=red:s=160x90:r=10:d=2[b];"
                         "color=c=black:s=160x90:r=10:d=2[c];color=c=green:s=160x90:r=10:d=2[d];"
                         "[a][b][c][d]concat=n=4:v=1:a=0",
                         "-f", "lavfi", "-i", "sine=f=440:d=8,volume=enable='gte(t,6.8)':volume=0", "-c:v", "libx264",
                         "-g", "10", "-c:a", "aac", f});
    return f;
  }();
  return p;
}

class SceneMarks : public ::testing::Test {
 protected:
  SceneMarks() : lib(*t.app) {}
  server::App& app() { return *t.app; }
  // A media of that duration whose renditions are the shots: a large video stem whose file
  // is missing (never the one measured), the small one, and a default audio stem.
  int64_t media(double duration, const std::string& chapters = "") {
    const int64_t m = lib.media();
    lib.exec("UPDATE media SET duration = ?, chapters = ? WHERE id = ?", duration,
             chapters.empty() ? std::optional<std::string>() : std::optional<std::string>(chapters), m);
    fs::create_directories(lib.path("r"));
    fs::copy_file(shots(), lib.path(fmt::format("r/{}.mp4", m)), fs::copy_options::overwrite_existing);
    lib.stem(m, "video", fmt::format("r/{}-big.mp4", m), "avc1.640028", 1920, 1080);
    lib.stem(m, "video", fmt::format("r/{}.mp4", m), "avc1.64000d", 160, 90);
    lib.stem(m, "audio", fmt::format("r/{}-other.mp4", m), "mp4a.40.2");
    const int64_t a = lib.stem(m, "audio", fmt::format("r/{}.mp4", m), "mp4a.40.2");
    lib.exec("UPDATE stems SET info = '{\"default\":true}' WHERE id = ?", a);
    return m;
  }
  server::Job job(int64_t media, const std::string& arg = "") { return lib.job("scenes", media, arg); }
  std::optional<std::string> stored(int64_t media) {
    std::optional<std::string> s;
    EXPECT_TRUE(app().db->queryRow("SELECT scene_marks FROM media WHERE id = ?", media).scan(s));
    return s;
  }
  int64_t jobs(const char* kind, int64_t media) {
    return t.count(fmt::format("SELECT COUNT(*) FROM jobs WHERE kind = '{}' AND ref = {} AND state = 'queued'", kind, media)
                       .c_str());
  }
  brindel::testing::TempApp t{"scene-marks"};
  framestest::Library lib;
};

TEST_F(SceneMarks, MeasuredOnTheSmallestRenditionAndStored) {
  const int64_t m = media(8);
  auto j = job(m);
  auto marks = server::measureScenesNow(app(), app().ctx, j, m);
  ASSERT_TRUE(marks) << "the missing 1080p file is not the one measured";
  ASSERT_EQ(marks->cuts.size(), 3u);
  EXPECT_NEAR(marks->cuts[0][0], 2, 0.05);
  ASSERT_EQ(marks->blacks.size(), 1u);
  EXPECT_NEAR(marks->blacks[0][0], 4, 0.11);
  ASSERT_EQ(marks->silences.size(), 1u) << "the default audio rendition was read";
  EXPECT_NEAR(marks->silences[0][0], 6.8, 0.15);
  EXPECT_EQ(server::storedSceneMarks(app(), m), marks);
  EXPECT_EQ(j.stage, "scenes");
}

TEST_F(SceneMarks, WhichMediaTheEncodeMeasures) {
  const std::string two = R"([{"start":0,"end":4,"title":"A"},{"start":4,"end":8,"title":"B"}])";
  const std::string one = R"([{"start":0,"end":8,"title":""}])";
  struct Row {
    const char* what;
    double duration;
    std::string chapters;
    std::string names;
    bool measured;
  } rows[] = {
      {"long, one chapter", 900, one, "", true},
      {"long, two chapters of its own", 900, two, "", false},
      {"too short", 899, "", "", false},
      {"long, chapters made by the model", 900, "",
       R"({"model":"m","made":true,"starts":[0,300,600],"names":{"en":["a","b","c"]}})", true},
  };
  for (const Row& r : rows) {
    const int64_t m = media(r.duration, r.chapters);
    if (!r.names.empty()) lib.exec("UPDATE media SET chapter_names = ? WHERE id = ?", r.names, m);
    auto j = job(m);
    server::measureScenes(app(), app().ctx, j, m);
    EXPECT_EQ(stored(m).has_value(), r.measured) << r.what;
  }
}

TEST_F(SceneMarks, TheScenesJobQueuesTheNamingOrFailsKeepingOlderMarks) {
  const int64_t m = media(900);
  auto plain = job(m);
  ASSERT_TRUE(server::jobScenes(app(), app().ctx, plain));
  EXPECT_EQ(jobs("chapnames", m), 0);
  auto asked = job(m, "chapnames");
  ASSERT_TRUE(server::jobScenes(app(), app().ctx, asked));
  EXPECT_EQ(jobs("chapnames", m), 1);

  // The rendition is broken now: no marks, the older ones stay, and the job is tried again.
  const std::string before = stored(m).value_or("");
  lib.exec("UPDATE stems SET path = 'r/none.mp4' WHERE media_id = ? AND width = 160", m);
  std::ofstream(lib.path("r/none.mp4")) << "not a video";
  auto broken = job(m, "chapnames");
  auto r = server::jobScenes(app(), app().ctx, broken);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "the scene changes could not be measured");
  EXPECT_FALSE(r.error().is(base::ErrorKind::Final));
  EXPECT_EQ(stored(m).value_or(""), before);

  const int64_t bare = lib.media();  // no renditions at all
  auto none = job(bare);
  EXPECT_FALSE(server::jobScenes(app(), app().ctx, none));
  EXPECT_FALSE(stored(bare));
}

}  // namespace
