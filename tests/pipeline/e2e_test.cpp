// The whole road of a film inside a running server: a file dropped into a watched folder is
// imported, probed, identified against the fake TMDB and encoded pass after pass into the
// store, with its renditions, seek thumbnails, fragment indexes and source.json; a damaged
// file and a file without a picture end with their reasons.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <thread>

#include "base/json.h"
#include "db/read.h"
#include "mp4/index.h"
#include "server/core/encodercaps.h"
#include "server/jobs/runner.h"
#include "server/library/scanner.h"
#include "server/library/sources.h"
#include "server/library/stores.h"
#include "server/pipeline/media.h"
#include "server/pipeline/normalize.h"
#include "server/pipeline/encodeprofiles.h"
#include "server/playback/stems.h"
#include "support/envvar.h"
#include "support/eventually.h"
#include "support/library_e2e.h"
#include "support/sharedcaps.h"

namespace pipeline_e2e {

using namespace brindel;
using brindel::testing::LibraryE2E;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

using brindel::testsupport::eventually;

class PipelineE2E : public LibraryE2E {
 protected:
  void beforeStart() override {
    // The encoders of this machine are detected as a server does at start.
    testsupport::detectEncoders(*app_);
  }
  void SetUp() override {
    stable_.emplace("BRINDEL_STABLE_SECONDS", "1");
    LibraryE2E::SetUp();
    // The chunked encode of the job system runs the passes of a server that has it.
    if (!app_->pipeline->runPass) GTEST_SKIP() << "this server has no encoder of passes";
    watchSource();
  }
  void TearDown() override {
    LibraryE2E::TearDown();
    stable_.reset();
  }
  // Makes the file outside the folder, then moves it in whole; the media id once imported.
  int64_t drop(const std::string& rel, const std::vector<std::string>& args, std::optional<double> keep = {}) {
    fs::path made = fs::path(work.path) / ("made-" + fs::path(rel).filename().string());
    std::vector<std::string> all = args;
    all.push_back(made.string());
    fftest::ffmpegOrDie(all);
    if (keep) fs::resize_file(made, static_cast<uintmax_t>(fs::file_size(made) * *keep));
    fs::path to = source / rel;
    fs::create_directories(to.parent_path());
    fs::rename(made, to);
    arrived = std::chrono::steady_clock::now();
    int64_t id = 0;
    EXPECT_TRUE(eventually(
        [&] { return static_cast<bool>(app_->db->queryRow("SELECT id FROM media WHERE rel_path = ?", rel).scan(id)); },
        120s))
        << rel << " was never imported";
    return id;
  }
  // SECONDS of 1280×720 picture at 25 frames per second with 5.1 sound, in Matroska.
  std::vector<std::string> film720(int seconds) {
    const std::string d = std::to_string(seconds);
    return {"-f",      "lavfi",    "-i",   "testsrc=size=1280x720:rate=25:duration=" + d,
            "-f",      "lavfi",    "-i",   "sine=frequency=440:duration=" + d,
            "-ac",     "6",        "-c:v", "libx264",
            "-preset", "veryfast", "-g",   "50",
            "-c:a",    "aac",      "-b:a", "256k"};
  }
  template <class T = int64_t, class... A>
  T value(std::string_view sql, const A&... args) {
    T v{};
    (void)app_->db->queryRow(sql, args...).scan(v);
    return v;
  }
  double seconds() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - arrived).count();
  }

  std::chrono::steady_clock::time_point arrived;

 private:
  std::optional<testsupport::EnvVar> stable_;
};

TEST_F(PipelineE2E, AFilmDroppedIntoAWatchedFolderIsEncodedIntoTheStore) {
  const std::string rel = "Glass Harbour (2019)/Glass Harbour (2019).mkv";
  // 8 s go through every pass with several segments, and stay light on a loaded machine.
  int64_t id = drop(rel, film720(8));
  ASSERT_GT(id, 0);
  double firstPass = 0;
  ASSERT_TRUE(eventually(
      [&] {
        if (firstPass == 0 && value("SELECT passes_done FROM media WHERE id = ?", id) >= 1) firstPass = seconds();
        return value("SELECT passes_total FROM media WHERE id = ?", id) > 0 &&
               value("SELECT passes_done >= passes_total FROM media WHERE id = ?", id) == 1;
      },
      1800s))
      << "passes " << value("SELECT passes_done FROM media WHERE id = ?", id) << " of "
      << value("SELECT passes_total FROM media WHERE id = ?", id) << ", error "
      << value<std::string>("SELECT COALESCE(norm_error, '') FROM media WHERE id = ?", id);
  std::printf("[ figures  ] 8 s 720p: first pass committed %.1f s and every pass %.1f s after its arrival\n",
              firstPass, seconds());
  EXPECT_EQ(value("SELECT norm_error IS NULL FROM media WHERE id = ?", id), 1);

  // After the probe: identification at 20, pass 0 at 100, then pass 1 at 200.
  EXPECT_EQ(value("SELECT priority FROM jobs WHERE kind = 'probe' AND ref = ?", id), 10);
  EXPECT_EQ(value("SELECT priority FROM jobs WHERE kind = 'identify' AND ref = ?", id), 20);
  EXPECT_EQ(value("SELECT priority FROM jobs WHERE kind = 'levels' AND ref = ?", id), 850);
  EXPECT_EQ(value("SELECT priority FROM jobs WHERE kind = 'normalize' AND ref = ? AND arg = '0'", id), 100);

  // A rendition of every rung the profile plans, three audio renditions of the 5.1 track
  // (stereo, 5.1, light) and a seek-thumbnail pack, beside source.json.
  auto m = server::loadMedia(*app_, id);
  ASSERT_TRUE(m);
  auto profile = server::resolveProfile(*app_, id, m->kindGuess);
  ASSERT_TRUE(profile);
  // Each pass made video renditions, each of a rung its pass plans, none above the source.
  const auto passes = norm::passes(*profile);
  auto stems = server::queryStems(*app_, "WHERE media_id = ? ORDER BY pass, stems.id", id);
  std::map<std::string, int> kinds;
  std::map<int, int> videosOfPass;
  for (const auto& s : stems) {
    kinds[s.kind]++;
    if (s.kind != "video") continue;
    videosOfPass[s.pass]++;
    EXPECT_LE(s.H, 720) << s.path;
    ASSERT_TRUE(s.info.rung) << s.path;
    ASSERT_LT(s.pass, static_cast<int>(passes.size()));
    const auto& rungs = passes[s.pass].video;
    EXPECT_NE(std::find(rungs.begin(), rungs.end(), *s.info.rung), rungs.end()) << s.path;
  }
  for (size_t n = 0; n < passes.size(); ++n)
    if (!passes[n].video.empty()) { EXPECT_GT(videosOfPass[static_cast<int>(n)], 0) << "pass " << n; }
  EXPECT_EQ(kinds["audio"], 3);
  EXPECT_EQ(kinds["trick"], 1);
  const fs::path folder = store / "media" / m->fp;
  EXPECT_TRUE(fs::is_regular_file(folder / "source.json"));

  // Every stem's fragment index as read back is the index of its file.
  for (const auto& s : stems) {
    EXPECT_EQ(fs::path(s.path).parent_path(), fs::path("media") / m->fp) << s.path;
    if (s.kind != "video" && s.kind != "audio") continue;
    SCOPED_TRACE(s.path);
    auto read = server::stemIndex(*app_, s);
    ASSERT_TRUE(read) << read.error().message();
    auto file = mp4::indexFile((store / s.path).string());
    ASSERT_TRUE(file) << file.error().message();
    EXPECT_EQ((*read)->initSize, file->initSize);
    EXPECT_EQ((*read)->timescale, file->timescale);
    EXPECT_EQ((*read)->duration, file->duration);
    EXPECT_EQ((*read)->codec, file->codec);
    EXPECT_EQ((*read)->width, file->width);
    EXPECT_EQ((*read)->height, file->height);
    EXPECT_EQ((*read)->channels, file->channels);
    EXPECT_EQ((*read)->segments, file->segments);
    EXPECT_EQ(s.size, static_cast<int64_t>(fs::file_size(store / s.path)));
  }
  // The work folders are gone.
  EXPECT_TRUE(fs::is_empty(store / ".brindel-tmp") || !fs::exists(store / ".brindel-tmp"));
}

TEST_F(PipelineE2E, ADamagedFileAndAFileWithoutAPictureEndWithTheirReasons) {
  int64_t cut = drop("Cut (2001)/Cut (2001).mkv", film720(20), 0.6);
  int64_t cover = drop("Cover (2002)/Cover (2002).mp4",
                       {"-f", "lavfi", "-i", "sine=frequency=440:duration=2", "-f", "lavfi", "-i",
                        "color=red:size=64x64:duration=1", "-map", "0", "-map", "1", "-c:a", "aac", "-c:v", "mjpeg",
                        "-frames:v", "1", "-disposition:v", "attached_pic"});
  ASSERT_TRUE(eventually(
      [&] { return !value<std::string>("SELECT COALESCE(norm_error, '') FROM media WHERE id = ?", cut).empty(); },
      600s));
  const std::string code = value<std::string>("SELECT norm_error FROM media WHERE id = ?", cut);
  EXPECT_TRUE(code.starts_with("source_damaged:")) << code;
  EXPECT_TRUE(code.ends_with(":20")) << code;
  const std::string why = value<std::string>("SELECT error FROM jobs WHERE kind = 'normalize' AND ref = ?", cut);
  EXPECT_EQ(why, code) << "the job keeps its reason's code";
  EXPECT_EQ(value<std::string>("SELECT state FROM jobs WHERE kind = 'normalize' AND ref = ?", cut), "failed");
  EXPECT_EQ(value("SELECT COUNT(*) FROM stems WHERE media_id = ?", cut), 0);

  // The probe of the sound file is tried again like any failure, each time with its reason.
  ASSERT_TRUE(eventually(
      [&] {
        return value<std::string>("SELECT COALESCE(error, '') FROM jobs WHERE kind = 'probe' AND ref = ?", cover) ==
               "no video track";
      },
      120s));
}

}  // namespace pipeline_e2e
