// The road of subtitle files beside a film inside a running server: the film (with a text
// and a DVD picture subtitle stream of its own) and two side-cars arrive in a watched folder,
// the first encode pass queues "subs", which attaches the side-cars as stored tracks; a row
// deleted and recorded again by a rescan is attached again without a conversion; a text
// read from the picture track takes its slot, and the next encode pass leaves the picture out.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>

#include "base/jsonvalue.h"
#include "db/read.h"
#include "http/events.h"
#include "server/core/encodercaps.h"
#include "server/jobs/queue.h"
#include "server/library/scanner.h"
#include "server/library/sources.h"
#include "server/library/stores.h"
#include "server/logcapture.h"
#include "server/pipeline/media.h"
#include "server/pipeline/normalize.h"
#include "server/subs/external.h"
#include "server/subs/tracks.h"
#include "subs/streams.h"
#include "support/envvar.h"
#include "support/eventually.h"
#include "support/library_e2e.h"
#include "support/sharedcaps.h"

namespace subs_e2e {

using namespace brindel;
using brindel::testing::LibraryE2E;
using brindel::testsupport::eventually;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

const char* kInnerSRT = "1\n00:00:01,000 --> 00:00:02,000\nHello\n\n2\n00:00:04,000 --> 00:00:05,000\nBye\n";
const char* kFrenchSRT = "1\n00:00:01,000 --> 00:00:02,500\nBonjour\n\n2\n00:00:06,000 --> 00:00:07,000\nSalut\n";
const char* kGermanASS =
    "[Script Info]\nScriptType: v4.00+\nPlayResX: 384\nPlayResY: 288\n\n[V4+ Styles]\n"
    "Format: Name, Fontname, Fontsize, PrimaryColour, SecondaryColour, OutlineColour, BackColour, Bold, Italic, "
    "Underline, StrikeOut, ScaleX, ScaleY, Spacing, Angle, BorderStyle, Outline, Shadow, Alignment, MarginL, MarginR, "
    "MarginV, Encoding\n"
    "Style: Default,Arial,16,&Hffffff,&Hffffff,&H0,&H0,0,0,0,0,100,100,0,0,1,1,0,2,10,10,10,0\n\n[Events]\n"
    "Format: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text\n"
    "Dialogue: 0,0:00:01.00,0:00:03.00,Default,,0,0,0,,Hallo\n";

class SubsE2E : public LibraryE2E {
 protected:
  void beforeStart() override {
    testsupport::detectEncoders(*app_);
    events_ = app_->events->subscribe();
    // After New, which gives the console's records to the journal.
    log = std::make_unique<libtest::LogCapture>();
  }
  void SetUp() override {
    stable_.emplace("BRINDEL_STABLE_SECONDS", "1");
    LibraryE2E::SetUp();
    if (!app_->pipeline->runPass) GTEST_SKIP() << "this server has no encoder of passes";
    watchSource();
  }
  void TearDown() override {
    LibraryE2E::TearDown();
    stable_.reset();
  }

  // The film's folder made outside the source and moved in whole: ten seconds of H.264 and
  // AAC with an English SubRip stream (2) and an Italian DVD picture stream (3), beside a
  // French SubRip file and a German ASS file.
  int64_t dropFilm() {
    const fs::path made = fs::path(work.path) / "made";
    const fs::path folder = made / "film";
    fs::create_directories(folder);
    auto file = [&](const fs::path& p, const std::string& body) { fftest::writeFile(p.string(), body); };
    file(made / "inner.srt", kInnerSRT);
    file(made / "cues.sup", substreams::supOf({{1, 3.5, 100, 400, 200, 30}, {5, 6, 300, 50, 120, 20}}));
    // ffmpeg turns text into text and pictures into pictures only: the DVD stream is the
    // PGS cues encoded again.
    fftest::ffmpegOrDie({"-fix_sub_duration", "-i", (made / "cues.sup").string(), "-copyts", "-c:s", "dvdsub", "-s",
                         "720x480", (made / "dvd.mkv").string()});
    fftest::ffmpegOrDie({"-f", "lavfi", "-i", "testsrc2=size=320x180:rate=25:duration=10", "-f", "lavfi", "-i",
                         "sine=frequency=440:duration=10", "-i", (made / "inner.srt").string(), "-i",
                         (made / "dvd.mkv").string(), "-map", "0:v", "-map", "1:a", "-map", "2:s", "-map", "3:s",
                         "-c:v", "libx264", "-preset", "ultrafast", "-g", "50", "-c:a", "aac", "-c:s:0", "srt",
                         "-c:s:1", "copy", "-metadata:s:s:0", "language=eng", "-metadata:s:s:1", "language=ita",
                         (folder / "film.mkv").string()});
    file(folder / "film.fr.srt", kFrenchSRT);
    file(folder / "film.de.ass", kGermanASS);
    fs::rename(folder, source / "film");
    int64_t id = 0;
    EXPECT_TRUE(eventually(
        [&] {
          return static_cast<bool>(
              app_->db->queryRow("SELECT id FROM media WHERE rel_path = 'film/film.mkv'").scan(id));
        },
        120s));
    return id;
  }
  template <class T = int64_t, class... A>
  T value(std::string_view sql, const A&... args) {
    T v{};
    (void)app_->db->queryRow(sql, args...).scan(v);
    return v;
  }
  std::vector<std::string> externalStems(int64_t media) {
    std::vector<std::string> out;
    for (db::Rows& r : db::rowsOf(*app_->db,
                                  "SELECT kind, pass, origin, codec, lang FROM stems WHERE origin = 'external' AND "
                                  "media_id = ? ORDER BY lang, codec",
                                  media)) {
      std::string kind, origin, codec, lang;
      int64_t pass = 0;
      if (r.scan(kind, pass, origin, codec, lang))
        out.push_back(kind + " " + std::to_string(pass) + " " + origin + " " + codec + " " + lang);
    }
    return out;
  }
  // Whether the event stream delivered the event, waiting for it.
  bool delivered(const std::string& event) {
    return eventually(
        [&] {
          while (auto e = events_->next(base::MonoTime{}))
            if (**e == event) return true;
          return false;
        },
        60s);
  }
  // Every job of the media over (none queued or running) and every pass of it made: a pass
  // that failed on a busy machine is queued again later and would replace stems meanwhile.
  bool settled(int64_t media) {
    return eventually(
        [&] {
          return value("SELECT COUNT(*) FROM jobs WHERE ref = ? AND state IN ('queued', 'running') AND kind IN "
                       "('subs', 'normalize', 'probe')",
                       media) == 0 &&
                 value("SELECT passes_total > 0 AND passes_done >= passes_total FROM media WHERE id = ?", media) == 1;
        },
        1800s);
  }

  std::unique_ptr<libtest::LogCapture> log;
  std::shared_ptr<http::EventQueue> events_;

 private:
  std::optional<testsupport::EnvVar> stable_;
};

TEST_F(SubsE2E, SideCarsBecomeTracksComeBackByKeyAndAReadPictureTrackReplacesItsSource) {
  const int64_t id = dropFilm();
  ASSERT_GT(id, 0);
  ASSERT_TRUE(eventually([&] { return externalStems(id).size() == 3; }, 1800s))
      << "passes " << value("SELECT passes_done FROM media WHERE id = ?", id) << ", error "
      << value<std::string>("SELECT COALESCE(norm_error, '') FROM media WHERE id = ?", id);
  EXPECT_EQ(externalStems(id), (std::vector<std::string>{"sub -1 external ass de", "sub -1 external vtt de",
                                                         "sub -1 external vtt fr"}));
  const std::string event = base::Json{{"type", "media"}, {"data", {{"id", id}, {"state", "subs"}}}}.dump();
  EXPECT_TRUE(delivered(event));
  EXPECT_TRUE(eventually([&] { return log->with(": 2 subtitle files added").size() == 1; }, 60s));
  ASSERT_TRUE(settled(id));
  const std::string fp = value<std::string>("SELECT fp FROM media WHERE id = ?", id);
  EXPECT_EQ(value("SELECT COUNT(*) FROM stems WHERE media_id = ? AND kind = 'sub' AND codec = 'img'", id), 1)
      << "the source's picture track was extracted";

  // The French row deleted and recorded again by a scan: its stem comes back to the new row.
  const int64_t stems = value("SELECT COUNT(*) FROM stems WHERE media_id = ?", id);
  const int64_t frStem = value("SELECT id FROM stems WHERE origin = 'external' AND lang = 'fr' AND media_id = ?", id);
  ASSERT_TRUE(app_->db->exec("DELETE FROM external_subs WHERE fp = ? AND lang = 'fr'", fp));
  server::trigger(*app_);
  ASSERT_TRUE(eventually(
      [&] {
        return value("SELECT COUNT(*) FROM stems s JOIN external_subs e ON e.id = s.ext_sub WHERE s.id = ?", frStem) ==
               1;
      },
      600s));
  ASSERT_TRUE(settled(id));
  EXPECT_EQ(value("SELECT COUNT(*) FROM stems WHERE media_id = ?", id), stems);

  // The Italian picture track read into text: the text takes its slot, the pictures go.
  auto dir = server::subsDir(*app_, fp);
  ASSERT_TRUE(dir) << dir.error().message();
  const std::string ocr = *dir + "/" + fp + "-ocr-3.vtt";
  fftest::writeFile(ocr, "WEBVTT\n\n00:01.000 --> 00:03.500\nCiao\n");
  const std::vector<std::string> pictures = db::queryCol<std::string>(
      *app_->db, "SELECT path FROM stems WHERE media_id = ? AND codec = 'img'", id);
  ASSERT_EQ(pictures.size(), 1u);
  ASSERT_TRUE(app_->db->exec("INSERT INTO external_subs(fp, origin, path, lang, ext_id, added_at) "
                             "VALUES (?, 'ocr', ?, 'it', '3', 0)",
                             fp, ocr));
  server::enqueueSubs(*app_, id);
  // The picture stems go and the drop is recorded; a pass made meanwhile can take the stems
  // away before the subtitle job has written the drop.
  ASSERT_TRUE(eventually(
      [&] {
        return value("SELECT COUNT(*) FROM stems WHERE media_id = ? AND codec = 'img'", id) == 0 &&
               value("SELECT COUNT(*) FROM subs_dropped WHERE fp = ?", fp) > 0;
      },
      600s));
  EXPECT_FALSE(fs::exists(store / pictures[0]));
  EXPECT_EQ(db::queryCol<std::string>(*app_->db, "SELECT key FROM subs_dropped WHERE fp = ?", fp),
            std::vector<std::string>{"t3"});
  ASSERT_TRUE(settled(id));

  // The next encode pass extracts no such stream.
  auto m = server::loadMedia(*app_, id);
  ASSERT_TRUE(m);
  EXPECT_EQ(server::subChoiceFor(*app_, *m).dropped, std::vector<int64_t>{3});
  ASSERT_TRUE(server::enqueue(*app_, "normalize", id, "0", 100));
  ASSERT_TRUE(eventually(
      [&] { return value("SELECT COUNT(*) FROM jobs WHERE kind = 'normalize' AND ref = ? AND arg = '0' AND state = 'done'", id) >= 1 &&
                   value("SELECT COUNT(*) FROM jobs WHERE kind = 'normalize' AND ref = ? AND state IN ('queued', 'running')", id) == 0; },
      1800s));
  EXPECT_EQ(value("SELECT COUNT(*) FROM stems WHERE media_id = ? AND codec = 'img'", id), 0);
  EXPECT_EQ(value("SELECT COUNT(*) FROM stems WHERE media_id = ? AND origin = 'external' AND lang = 'it'", id), 1);
}

}  // namespace subs_e2e
