// The subtitle search inside a running server: a film arrives in a watched folder while the
// household wants English and French subtitles and OpenSubtitles (the fake on 127.0.0.1) is
// set up; the first encode pass queues "subsearch", which fetches the English hash match by
// the film's movie hash, and the "subs" job stores it as a track.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>

#include "base/jsonvalue.h"
#include "db/settings.h"
#include "server/core/encodercaps.h"
#include "server/library/sources.h"
#include "server/library/stores.h"
#include "server/logcapture.h"
#include "server/pipeline/media.h"
#include "server/pipeline/normalize.h"
#include "server/subs/opensubtitles.h"
#include "support/envvar.h"
#include "support/eventually.h"
#include "support/library_e2e.h"
#include "support/sharedcaps.h"

namespace subsearch_e2e {

using namespace brindel;
using brindel::testing::LibraryE2E;
using brindel::testsupport::eventually;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The search settings are stored in beforeStart and the source is watched only at the end of
// SetUp, so no film can be found before the wanted languages and the OpenSubtitles key are in
// place.
class SubSearchE2E : public LibraryE2E {
 protected:
  void beforeStart() override {
    testsupport::detectEncoders(*app_);
    log = std::make_unique<libtest::LogCapture>();
    ASSERT_TRUE(db::setSetting(*app_->db, "opensubtitles", server::OSSettings{opensubtitles.key, "", ""}));
    // English and French are both wanted here, which is why the request checked at the end of the
    // test carries "en,fr" although only the English file is fetched.
    ASSERT_TRUE(db::setSetting(*app_->db, "default_langs",
                               base::Json{{"audio", base::Json::array({"en"})},
                                          {"subs", base::Json::array({"en", "fr"})},
                                          {"sub_mode", "always"}}));
  }
  void SetUp() override {
    // Set before the base class's SetUp and reset after its TearDown, so the variable holds for as
    // long as the server under test does.
    stable_.emplace("BRINDEL_STABLE_SECONDS", "1");
    LibraryE2E::SetUp();
    // runPass can be empty. Skipping before watchSource means that no film waits for a pass that
    // cannot come.
    if (!app_->pipeline->runPass) GTEST_SKIP() << "this server has no encoder of passes";
    watchSource();
  }
  void TearDown() override {
    LibraryE2E::TearDown();
    stable_.reset();
  }
  // The outcome of scan is dropped and v starts as T{}, so a query that fails is not reported. In
  // a polling loop a count of 0 simply means another try.
  template <class T = int64_t, class... A>
  T value(std::string_view sql, const A&... args) {
    T v{};
    (void)app_->db->queryRow(sql, args...).scan(v);
    return v;
  }

  std::unique_ptr<libtest::LogCapture> log;

 private:
  std::optional<testsupport::EnvVar> stable_;
};

TEST_F(SubSearchE2E, PassZeroFetchesTheHashMatchAndTheSubsJobStoresIt) {
  // Ten seconds of picture and sound: more than the 128 KiB a movie hash reads.
  const fs::path made = fs::path(work.path) / "made";
  fs::create_directories(made);
  fftest::ffmpegOrDie({"-f", "lavfi", "-i", "testsrc2=size=320x180:rate=25:duration=10", "-f", "lavfi", "-i",
                       "sine=frequency=440:duration=10", "-c:v", "libx264", "-preset", "ultrafast", "-g", "50", "-c:a",
                       "aac", (made / "film.mkv").string()});
  // 131072 is 128 × 1024. A smaller film would make the hash check below meaningless, so the test
  // stops here instead.
  ASSERT_GT(fs::file_size(made / "film.mkv"), 131072u);
  fs::create_directories(source / "film");
  // ffmpeg writes the film outside the watched folder and the rename brings it in complete, so a
  // scan cannot meet a half-written file.
  fs::rename(made / "film.mkv", source / "film" / "film.mkv");
  int64_t id = 0;
  ASSERT_TRUE(eventually(
      [&] { return static_cast<bool>(app_->db->queryRow("SELECT id FROM media WHERE rel_path = 'film/film.mkv'").scan(id)); },
      120s));
  const std::string fp = value<std::string>("SELECT fp FROM media WHERE id = ?", id);

  // The English stem is the last link of the chain: pass, search, then "subs". Waiting for it
  // covers all three, and the message gives the passes made and the state of the search job, to
  // show where a timeout got stuck. MAX over no jobs is NULL, hence the outer COALESCE.
  ASSERT_TRUE(eventually(
      [&] { return value("SELECT COUNT(*) FROM stems WHERE media_id = ? AND origin = 'external' AND lang = 'en'", id) > 0; },
      1800s))
      << "passes " << value("SELECT passes_done FROM media WHERE id = ?", id) << ", subsearch "
      << value<std::string>("SELECT COALESCE(MAX(state || ' ' || COALESCE(error, '')), '') FROM jobs WHERE kind = 'subsearch'");
  const std::string path = value<std::string>("SELECT path FROM external_subs WHERE fp = ? AND origin = 'opensubtitles'", fp);
  EXPECT_EQ(fs::path(path).filename().string(), fp + "-90011.srt");
  EXPECT_EQ(value<std::string>("SELECT matched FROM external_subs WHERE fp = ?", fp), "hash");
  EXPECT_EQ(value("SELECT COUNT(*) FROM external_subs WHERE fp = ?", fp), 1) << "the French file is no hash match";
  auto asked = opensubtitles.svc.last("GET /api/v1/subtitles");
  ASSERT_TRUE(asked);
  // The hash sent must be the one stored for the source file, so the match does not come from a
  // language search alone.
  EXPECT_EQ(asked->param("moviehash"), value<std::string>("SELECT moviehash FROM source_files WHERE fp = ?", fp));
  EXPECT_EQ(asked->param("languages"), "en,fr");
  EXPECT_TRUE(eventually([&] { return log->with(": 1 subtitle file from OpenSubtitles").size() == 1; }, 60s));
  EXPECT_EQ(value("SELECT COUNT(*) FROM jobs WHERE kind = 'subsearch' AND state = 'done' AND ref = ?", id), 1);
}

}  // namespace subsearch_e2e
