// A translation through a running server: queued by enqueueSubTrans, claimed by the model
// lane of the real job runner, answered by a translating provider on 127.0.0.1, registered
// and stored by the "subs" job (real ffmpeg) as a track of a machine translation; from stems
// written by the test, and from a film ffmpeg made and the pipeline encoded.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>
#include <optional>

#include "base/atomicfile.h"
#include "base/jsonvalue.h"
#include "db/settings.h"
#include "server/models/fixture.h"
#include "server/models/subtrans.h"
#include "server/models/transfake.h"
#include "server/pipeline/normalize.h"
#include "server/subs/external.h"
#include "subs/vtt.h"
#include "support/envvar.h"
#include "support/eventually.h"
#include "support/library_e2e.h"
#include "support/sharedcaps.h"

namespace brindel::transtest {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The same value is the key of the source_files and media rows, the folder name under media/ in
// the store and the start of the result's file name, so the seeded rows and paths have to agree on
// it.
constexpr const char* kFilmFP = "cd00000000000000000000000000000000000002";

// Writes the film's rows and subtitle files straight into the database and the store before the
// server starts, so the test needs no encoding and goes straight to the translation.
class TranslationE2E : public models_testing::ModelsServer {
 protected:
  void beforeStart() override {
    ModelsServer::beforeStart();
    // The provider's address is the local fake's, and the name under "subtitles" comes back later
    // as the release of the stored track and in the log line.
    store("ai", base::Json{{"provider", {{"kind", "openai"}, {"url", compatible()}, {"key", "k"}}},
                           {"models", {{"subtitles", "chat-small"}}}});
    const std::string storeDir = (dir_ / "store").string();
    fs::create_directories(fs::path(storeDir) / "media" / kFilmFP);
    // The store's row comes before the stems because they refer to it by id, and their paths are
    // relative to the folder recorded here.
    storeID = exec("INSERT INTO stores(path, position, created_at) VALUES (?, 0, 0)", storeDir);
    exec("INSERT INTO source_files(fp, size, first_seen) VALUES (?, 1000, 0)", kFilmFP);
    media = exec("INSERT INTO media(fp, rel_path, passes_done, passes_total, created_at, updated_at) "
                 "VALUES (?, 'film.mkv', 1, 1, 0, 0)",
                 kFilmFP);
    std::string vtt = "WEBVTT\n\n";
    // Cue i lasts from second i to i + 0.5 and says "Line i", so a cue's number can be read off
    // both its time and its text: the last one, 249, runs from 249 to 249.5.
    for (int i = 0; i < 250; ++i) vtt += subs::timing(i, i + 0.5) + "\nLine " + std::to_string(i) + "\n\n";
    const std::string rel = std::string("media/") + kFilmFP + "/sub.en.vtt";
    ASSERT_TRUE(base::writeFileAtomic(storeDir + "/" + rel, vtt));
    exec("INSERT INTO stems(media_id, kind, pass, store_id, path, size, codec, lang, info, origin, created_at) "
         "VALUES (?, 'sub', 0, ?, ?, 10, 'vtt', 'en', '{\"track\":2,\"sub_kind\":\"vtt\"}', 'source', 0)",
         media, storeID, rel);
    // A forced English track beside it, never the source.
    const std::string forced = std::string("media/") + kFilmFP + "/sub.en.forced.vtt";
    // A single cue makes a wrong choice of source visible: the result would hold 1 cue instead of
    // 250.
    ASSERT_TRUE(base::writeFileAtomic(storeDir + "/" + forced, "WEBVTT\n\n00:01.000 --> 00:02.000\nSign\n"));
    exec("INSERT INTO stems(media_id, kind, pass, store_id, path, size, codec, lang, info, origin, created_at) "
         "VALUES (?, 'sub', 0, ?, ?, 10, 'vtt', 'en', '{\"track\":3,\"forced\":true,\"sub_kind\":\"vtt\"}', 'source', 0)",
         media, storeID, forced);
  }
  // Returns the new row's id. A failing statement marks the test as failed but does not stop it,
  // and gives 0, which the rows written after it would then carry.
  template <class... A>
  int64_t exec(std::string_view sql, const A&... args) {
    auto r = app_->db->exec(sql, args...);
    EXPECT_TRUE(r) << sql << ": " << (r ? "" : r.error().message());
    return r ? r->lastInsertId : 0;
  }
  // A job that cannot be read gives an empty string, which is neither "done" nor "failed", so a
  // caller that polls goes on waiting until its time is up.
  std::string jobState(int64_t id) {
    std::string s;
    (void)app_->db->queryRow("SELECT state FROM jobs WHERE id = ?", id).scan(s);
    return s;
  }

  Translator model{fake};
  int64_t storeID = 0, media = 0;
};

TEST_F(TranslationE2E, TheModelLaneTranslatesAndTheSubsJobStoresAMachineTrack) {
  // Stem 0 names no track and leaves the choice of the source to the server, which has to pass
  // over the forced one.
  auto job = server::enqueueSubTrans(*app_, media, "fr", 0);
  ASSERT_TRUE(job) << job.error().message();
  // Waiting for either end state lets a failed job stop the wait at once. The assertion after it
  // then tells the two apart and prints the job's own error.
  ASSERT_TRUE(testsupport::eventually([&] {
    auto s = jobState(*job);
    return s == "done" || s == "failed";
  }, 120s));
  std::string error;
  (void)app_->db->queryRow("SELECT COALESCE(error, '') FROM jobs WHERE id = ?", *job).scan(error);
  ASSERT_EQ(jobState(*job), "done") << error;

  auto dir = server::subsDir(*app_, kFilmFP);
  ASSERT_TRUE(dir);
  // The name is built from the fingerprint, "-tr-" and the target language.
  const std::string result = *dir + "/" + kFilmFP + "-tr-fr.vtt";
  auto text = base::readFile(result);
  ASSERT_TRUE(text);
  const subs::VTT made = subs::parseVTTText(*text);
  ASSERT_EQ(made.cues.size(), 250u);
  // The last cue shows that times and order held across the batches: a lost or shifted cue would
  // put another time or text at index 249.
  EXPECT_EQ(made.cues[249].timing, subs::timing(249, 249.5));
  EXPECT_EQ(made.cues[249].text, "[fr] Line 249");

  const auto rows = server::externalSubsWhere(*app_, "fp = ?", std::string(kFilmFP));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].origin, "translation");
  std::string release;
  (void)app_->db->queryRow("SELECT release FROM external_subs WHERE id = ?", rows[0].id).scan(release);
  // The release column carries the name of the model that translated.
  EXPECT_EQ(release, "chat-small");
  // The text stops at the open bracket and the cue count because what follows varies from run to
  // run.
  EXPECT_FALSE(lines.with(": subtitles translated from English into French by chat-small (250 cues, ").empty());

  std::string info;
  // The stem is written by the "subs" job, which is separate from the translation job, so "done"
  // above does not mean that the row is there yet.
  ASSERT_TRUE(testsupport::eventually([&] {
    return static_cast<bool>(app_->db->queryRow("SELECT info FROM stems WHERE ext_sub = ? AND codec = 'vtt'", rows[0].id)
                                 .scan(info));
  }, 120s));
  // The default is false, so an info without the "machine" member fails here just as a false one
  // does.
  EXPECT_EQ(base::parseJSON(info)->value("machine", false), true) << info;
}

// The same road on a film ffmpeg made and the pipeline encoded: its English SubRip track of 250
// cues and a forced English track become stems, the batches translate the full track (never
// the forced one) and the "subs" job stores the machine track.
class TranslationOfAnEncodedFilm : public testing::LibraryE2E {
 protected:
  void beforeStart() override { testsupport::detectEncoders(*app_); }
  // The order matters: the environment variable has to be in place when the base class brings the
  // server up, and the source is watched last, once the provider is set.
  void SetUp() override {
    stable_.emplace("BRINDEL_STABLE_SECONDS", "1");
    LibraryE2E::SetUp();
    // Skipping returns from SetUp here, so neither the setting nor the watch is made and the test
    // body does not run. TearDown still does.
    if (!app_->pipeline->runPass) GTEST_SKIP() << "this server has no encoder of passes";
    ASSERT_TRUE(db::setSetting(*app_->db, "ai",
                               base::Json{{"provider", {{"kind", "openai"}, {"url", fake.base() + "/v1"}, {"key", "k"}}},
                                          {"models", {{"subtitles", "chat-small"}}}}));
    watchSource();
  }
  // Undoes SetUp in reverse: the variable is released after the base class has taken the server
  // down, so it does not change under a running server.
  void TearDown() override {
    LibraryE2E::TearDown();
    stable_.reset();
  }
  // Made outside the source and moved in: video, a tone, the 250 cues, a forced cue.
  int64_t dropFilm() {
    // Building the film in a folder of its own keeps the half-written file out of the watcher's
    // sight.
    const fs::path made = fs::path(work.path) / "made";
    const fs::path folder = made / "film";
    fs::create_directories(folder);
    std::string srt;
    for (int i = 0; i < 250; ++i) {
      // Writes milliseconds as a SubRip time with hours and minutes fixed at zero, so it holds for
      // times below one minute. The largest one here is 249 * 20 + 15 = 4995, written
      // 00:00:04,995.
      auto at = [](int ms) {
        return fmt::format("00:00:{:02d},{:03d}", ms / 1000, ms % 1000);
      };
      srt += fmt::format("{}\n{} --> {}\nLine {}\n\n", i + 1, at(i * 20), at(i * 20 + 15), i);
    }
    fftest::writeFile((made / "full.srt").string(), srt);
    fftest::writeFile((made / "forced.srt").string(), "1\n00:00:01,000 --> 00:00:02,000\nSign\n\n");
    // The four inputs are mapped in order, so subtitle stream 0 is the full track and stream 1 the
    // forced one. Both are tagged English, which leaves the forced disposition as the mark between
    // them.
    fftest::ffmpegOrDie({"-f", "lavfi", "-i", "testsrc2=size=320x180:rate=25:duration=6", "-f", "lavfi", "-i",
                         "sine=frequency=440:duration=6", "-i", (made / "full.srt").string(), "-i",
                         (made / "forced.srt").string(), "-map", "0:v", "-map", "1:a", "-map", "2:s", "-map", "3:s",
                         "-c:v", "libx264", "-preset", "ultrafast", "-g", "50", "-c:a", "aac", "-c:s", "srt",
                         "-metadata:s:s:0", "language=eng", "-metadata:s:s:1", "language=eng", "-disposition:s:1",
                         "forced", (folder / "film.mkv").string()});
    // The finished folder appears in the source in one step. A rename works within one file
    // system, so both places have to be on the same one.
    fs::rename(folder, source / "film");
    int64_t id = 0;
    // The function returns a value, so it cannot use ASSERT. If the row never appears the id stays
    // 0, which the caller checks.
    EXPECT_TRUE(testsupport::eventually(
        [&] { return static_cast<bool>(app_->db->queryRow("SELECT id FROM media WHERE rel_path = 'film/film.mkv'").scan(id)); },
        120s));
    return id;
  }

  // Declared ahead of the two members below because their initialisers use it. Being destroyed in
  // reverse order, they also go before it.
  testsupport::FakeService fake;
  testsupport::EnvVar openai{"BRINDEL_OPENAI_BASE", fake.base() + "/v1"};
  Translator model{fake};

 private:
  // Optional so that SetUp and TearDown decide when the variable is set and released, rather than
  // the fixture's construction and destruction.
  std::optional<testsupport::EnvVar> stable_;
};

TEST_F(TranslationOfAnEncodedFilm, TheFullTrackIsTranslatedInBatchesIntoAMachineTrack) {
  const int64_t media = dropFilm();
  ASSERT_GT(media, 0);
  // Two things have to hold: both subtitle tracks exist as WebVTT stems, and no job that prepares
  // this media is queued or running. The count alone could be met while such a job was still at
  // work on it. The long limit leaves room for the encoding.
  ASSERT_TRUE(testsupport::eventually(
      [&] {
        return value("SELECT COUNT(*) FROM stems WHERE media_id = ? AND kind = 'sub' AND codec = 'vtt'", media) >= 2 &&
               value("SELECT COUNT(*) FROM jobs WHERE ref = ? AND state IN ('queued', 'running') AND kind IN "
                     "('normalize', 'probe', 'subs')",
                     media) == 0;
      },
      1800s))
      << "error " << value<std::string>("SELECT COALESCE(norm_error, '') FROM media WHERE id = ?", media);
  // The server worked out this fingerprint itself, so it is read back from the row to build the
  // result's name.
  const std::string fp = value<std::string>("SELECT fp FROM media WHERE id = ?", media);

  auto job = server::enqueueSubTrans(*app_, media, "fr", 0);
  ASSERT_TRUE(job) << job.error().message();
  ASSERT_TRUE(testsupport::eventually(
      [&] {
        const auto s = value<std::string>("SELECT state FROM jobs WHERE id = ?", *job);
        return s == "done" || s == "failed";
      },
      300s));
  ASSERT_EQ(value<std::string>("SELECT state FROM jobs WHERE id = ?", *job), "done")
      << value<std::string>("SELECT COALESCE(error, '') FROM jobs WHERE id = ?", *job);

  auto dir = server::subsDir(*app_, fp);
  ASSERT_TRUE(dir);
  auto text = base::readFile(*dir + "/" + fp + "-tr-fr.vtt");
  ASSERT_TRUE(text);
  const subs::VTT made = subs::parseVTTText(*text);
  ASSERT_EQ(made.cues.size(), 250u) << "the forced track (one cue) was taken for the source";
  EXPECT_EQ(made.cues[0].text, "[fr] Line 0");
  EXPECT_EQ(made.cues[249].text, "[fr] Line 249");
  EXPECT_GE(model.batches().size(), 2u) << "250 cues go in more than one batch";

  const auto rows = server::externalSubsWhere(*app_, "fp = ?", fp);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].origin, "translation");
  std::string info;
  // As in the test above, the stem comes from a later job and needs a wait of its own.
  ASSERT_TRUE(testsupport::eventually(
      [&] {
        return static_cast<bool>(
            app_->db->queryRow("SELECT info FROM stems WHERE ext_sub = ? AND codec = 'vtt'", rows[0].id).scan(info));
      },
      120s));
  EXPECT_EQ(base::parseJSON(info)->value("machine", false), true) << info;
}

}  // namespace
}  // namespace brindel::transtest
