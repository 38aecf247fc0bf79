// Track corrections inside a running server: a film with three audio streams (untagged,
// English, an English director's commentary), an untagged SubRip stream and a DVD picture
// stream is encoded by the pipeline; the administrator then names and flags its tracks over
// HTTP, and the stems, their file names, the jobs, the previews and the play plan follow.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>

#include "base/jsonvalue.h"
#include "db/read.h"
#include "server/core/encodercaps.h"
#include "server/library/sources.h"
#include "server/library/stores.h"
#include "server/pipeline/normalize.h"
#include "server/playback/playercaps.h"
#include "server/playback/plan.h"
#include "server/playback/plays.h"
#include "server/subs/external.h"
#include "subs/streams.h"
#include "support/envvar.h"
#include "support/eventually.h"
#include "support/library_e2e.h"
#include "support/sharedcaps.h"

namespace tracklang_e2e {

using namespace brindel;
using brindel::testing::LibraryE2E;
using brindel::testsupport::eventually;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Takes one film through a running server and checks each correction where it takes effect: in the
// tables, the store, the HTTP answers and the play plan. The fixture sets its environment before
// the server starts, builds the film with ffmpeg outside the source, moves it in and polls the
// database until the work is done. The single test is one long sequence whose steps build on each
// other. Job counts are compared with an earlier count, so the pipeline has to be settled before
// the first is taken, and again before the plan is built.
const char* kSRT = "1\n00:00:01,000 --> 00:00:02,000\n<i>Hello</i> &amp; welcome\n\n2\n00:00:04,000 --> "
                   "00:00:05,000\nBye\n";

class TrackLangE2E : public LibraryE2E {
 protected:
  void beforeStart() override { testsupport::detectEncoders(*app_); }
  void SetUp() override {
    // Set before the base SetUp, so that the variable is already in place for whatever is started
    // there.
    stable_.emplace("BRINDEL_STABLE_SECONDS", "1");
    LibraryE2E::SetUp();
    // Without an encoder the audio stems awaited below would not appear and the test would sit out
    // its 1800 seconds. TearDown still runs after a skip.
    if (!app_->pipeline->runPass) GTEST_SKIP() << "this server has no encoder of passes";
    watchSource();
  }
  // The reverse of SetUp: the variable stays in force until the base has shut down.
  void TearDown() override {
    LibraryE2E::TearDown();
    stable_.reset();
  }

  // Stream 0 video; 1, 2, 3 audio; 4 SubRip; 5 DVD pictures. Made outside the source and moved in.
  int64_t dropFilm() {
    const fs::path made = fs::path(work.path) / "made";
    const fs::path folder = made / "film";
    fs::create_directories(folder);
    fftest::writeFile((made / "inner.srt").string(), kSRT);
    fftest::writeFile((made / "cues.sup").string(), substreams::supOf({{1, 3.5, 100, 400, 200, 30}}));
    // ffmpeg encodes no text into DVD pictures: the stream is the PGS cues encoded again.
    fftest::ffmpegOrDie({"-fix_sub_duration", "-i", (made / "cues.sup").string(), "-copyts", "-c:s", "dvdsub", "-s",
                         "720x480", (made / "dvd.mkv").string()});
    auto tone = [](int hz) { return "sine=frequency=" + std::to_string(hz) + ":duration=6"; };
    // Inputs 0 to 5 are the picture, three tones, the SubRip file and the DVD pictures, and the
    // order of the maps gives them the stream indexes that the keys s1 to s5 rely on. Metadata
    // counts within the audio streams from 0, so a:2, the commentary, is stream 3 and a:0 stays
    // untagged.
    fftest::ffmpegOrDie({"-f", "lavfi", "-i", "testsrc2=size=320x180:rate=25:duration=6", "-f", "lavfi", "-i",
                         tone(440), "-f", "lavfi", "-i", tone(550), "-f", "lavfi", "-i", tone(660), "-i",
                         (made / "inner.srt").string(), "-i", (made / "dvd.mkv").string(), "-map", "0:v", "-map",
                         "1:a", "-map", "2:a", "-map", "3:a", "-map", "4:s", "-map", "5:s", "-c:v", "libx264",
                         "-preset", "ultrafast", "-g", "50", "-c:a", "aac", "-c:s:0", "srt", "-c:s:1", "copy",
                         "-metadata:s:a:1", "language=eng", "-metadata:s:a:2", "language=eng", "-metadata:s:a:2",
                         "title=Director's Commentary", (folder / "film.mkv").string()});
    // The finished folder is moved in with one rename, so the watcher cannot meet a half-written
    // film. Both folders have to be on one file system, or the rename fails.
    fs::rename(folder, source / "film");
    // Stays 0 when the film is not listed within 120 seconds, which the test checks before it goes
    // on.
    int64_t id = 0;
    EXPECT_TRUE(eventually(
        [&] {
          return static_cast<bool>(
              app_->db->queryRow("SELECT id FROM media WHERE rel_path = 'film/film.mkv'").scan(id));
        },
        120s));
    return id;
  }
  // The scan's error is dropped and the result starts out empty, so a query without a row gives 0
  // or an empty string.
  template <class T = int64_t, class... A>
  T value(std::string_view sql, const A&... args) {
    T v{};
    (void)app_->db->queryRow(sql, args...).scan(v);
    return v;
  }
  // Waits for jobs of these four kinds that are queued or running; one that ended in failure
  // counts as settled too. Gives false after 1800 seconds.
  bool settled(int64_t media) {
    return eventually(
        [&] {
          return value("SELECT COUNT(*) FROM jobs WHERE ref = ? AND state IN ('queued', 'running') AND kind IN "
                       "('subs', 'normalize', 'probe', 'subsearch')",
                       media) == 0;
        },
        1800s);
  }
  // The media's "subs" jobs in any state.
  int64_t subsJobs(int64_t media) { return value("SELECT COUNT(*) FROM jobs WHERE kind = 'subs' AND ref = ?", media); }

 private:
  // An optional, so that SetUp and TearDown decide when the variable is set and dropped, around
  // the base's own steps.
  std::optional<testsupport::EnvVar> stable_;
};

TEST_F(TrackLangE2E, TheAdministratorNamesAndFlagsTracks) {
  const int64_t id = dropFilm();
  ASSERT_GT(id, 0);
  ASSERT_TRUE(eventually(
      [&] { return value("SELECT COUNT(*) FROM stems WHERE media_id = ? AND kind = 'audio'", id) >= 3; }, 1800s))
      << "error " << value<std::string>("SELECT COALESCE(norm_error, '') FROM media WHERE id = ?", id);
  // Jobs still at work could add subs jobs or rename stems and upset the counts and names compared
  // below.
  ASSERT_TRUE(settled(id));
  const std::string fp = value<std::string>("SELECT fp FROM media WHERE id = ?", id);
  // The text read from the picture stream, as the reading job would record it.
  auto dir = server::subsDir(*app_, fp);
  ASSERT_TRUE(dir) << dir.error().message();
  fftest::writeFile(*dir + "/" + fp + "-ocr-5.vtt", "WEBVTT\n\n00:01.000 --> 00:03.500\nSalut\n");
  // The ext_id 5 is the stream index of the DVD pictures and ties this row to them; the naming of
  // the row below relies on it.
  const int64_t ocr = app_->db
                          ->exec("INSERT INTO external_subs(fp, origin, path, lang, ext_id, added_at) VALUES (?, "
                                 "'ocr', ?, '', '5', 0)",
                                 fp, *dir + "/" + fp + "-ocr-5.vtt")
                          ->lastInsertId;
  const std::string m = "/api/admin/media/" + std::to_string(id);

  auto r = admin("PUT", m + "/tracklang", R"({"key":"s2","lang":"mul"})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "{\"error\":\"unknown language\"}\n");

  // The pipeline may have queued subs jobs of its own, so the later checks compare with this count
  // and not with fixed numbers.
  const int64_t jobs = subsJobs(id);
  r = admin("PUT", m + "/tracklang", R"({"key":"s1","lang":"fr"})");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "{\"ok\":true}\n");
  EXPECT_EQ(value<std::string>("SELECT lang FROM track_langs WHERE fp = ? AND stream = 1", fp), "fr");
  EXPECT_EQ(subsJobs(id), jobs) << "an audio track's language queues no subs job";
  // In a stem's info an audio track is a position, so track 0 is stream 1, the key s1. Each result
  // is the language, a blank and the path.
  const auto audio = db::queryCol<std::string>(
      *app_->db, "SELECT lang || ' ' || path FROM stems WHERE media_id = ? AND kind = 'audio' AND "
                 "json_extract(info, '$.track') = 0",
      id);
  ASSERT_FALSE(audio.empty());
  for (const auto& a : audio) {
    EXPECT_TRUE(a.starts_with("fr ")) << a;
    EXPECT_NE(a.find(".t0.fr."), std::string::npos) << "the file name carries the language: " << a;
    // Cutting three characters removes the language and the blank and leaves the path inside the
    // store, which shows that the file was renamed along with its row.
    EXPECT_TRUE(fs::exists(store / a.substr(3))) << a;
  }

  r = admin("PUT", m + "/tracklang", R"({"key":"s4","lang":"fr"})");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(subsJobs(id), jobs + 1) << "a subtitle's language queues the subs job";
  r = admin("PUT", m + "/tracklang", R"({"key":"x)" + std::to_string(ocr) + R"(","lang":"de"})");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(value<std::string>("SELECT lang FROM track_langs WHERE fp = ? AND stream = 5", fp), "de")
      << "the picture stream the text was read from is named with it";
  // The language followed by lang_named, which is 1 because the row itself was named.
  EXPECT_EQ(value<std::string>("SELECT lang || lang_named FROM external_subs WHERE id = ?", ocr), "de1");

  r = admin("PUT", m + "/trackforced", R"({"key":"s1","forced":true})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "{\"error\":\"invalid track\"}\n");
  r = admin("GET", m + "/trackpreview?key=t3");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "{\"error\":\"invalid track\"}\n");
  r = admin("GET", m + "/trackpreview?key=s4");
  EXPECT_EQ(r.status, 200) << r.body;
  // The cues start at seconds 1 and 4. The italic tags are dropped and the reference is decoded to
  // an ampersand, which the JSON then writes as a unicode escape.
  EXPECT_EQ(r.body, "[{\"at\":1,\"text\":\"Hello \\u0026 welcome\"},{\"at\":4,\"text\":\"Bye\"}]\n");

  r = admin("POST", "/api/admin/tracklang", R"({"ids":[)" + std::to_string(id) + R"(],"kind":"video","lang":"fr"})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "{\"error\":\"invalid track kind\"}\n");
  // Counted before the dry run, so that the check after it shows no stem was renamed to it.
  const int64_t before = value("SELECT COUNT(*) FROM stems WHERE media_id = ? AND lang = 'it'", id);
  r = admin("POST", "/api/admin/tracklang",
            R"({"ids":[)" + std::to_string(id) + R"(],"kind":"audio","lang":"it","dry":true})");
  EXPECT_EQ(r.status, 200) << r.body;
  auto done = base::parseJSON(r.body);
  ASSERT_TRUE(done && done->contains("done")) << r.body;
  EXPECT_EQ(value("SELECT COUNT(*) FROM stems WHERE media_id = ? AND lang = 'it'", id), before);

  // The play plan marks the commentary audio by its title.
  ASSERT_TRUE(settled(id));
  // Built after the jobs queued by the subtitle namings have ended, since they may still change
  // the stems that the plan reads.
  server::PlayPlan plan = server::buildPlan(*app_, id, nullptr, "token", server::ClientCaps{});
  std::vector<std::string> tracks;
  for (const auto& a : plan.audioInfo) tracks.push_back(std::to_string(a.track) + (a.commentary ? " commentary" : ""));
  EXPECT_EQ(tracks, (std::vector<std::string>{"0", "1", "2 commentary"}));
  // The title in the film still says commentary; the stored answer overrules it, and the plan has
  // to be built again to show that.
  r = admin("PUT", m + "/trackcommentary", R"({"key":"s3","commentary":false})");
  EXPECT_EQ(r.status, 200) << r.body;
  plan = server::buildPlan(*app_, id, nullptr, "token", server::ClientCaps{});
  for (const auto& a : plan.audioInfo) EXPECT_FALSE(a.commentary) << a.track;
}

}  // namespace tracklang_e2e
