// The model actions inside a running server: a film made by ffmpeg holds a DVD picture
// stream (PGS cues encoded again, as ffmpeg writes no text into DVD pictures) and an untagged
// SubRip stream; the pipeline stores them as a picture pack and a WebVTT stem. The action
// "read_subs" queues "subocr", "recognize" queues "sublang"; the "ai" lane of the real runner
// runs both against one model provider on 127.0.0.1 that reads pictures by their hash and
// names the text track; the "subs" job stores what was read. The estimate route is asked
// over the same film.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>

#include <fmt/format.h>

#include "base/jsonvalue.h"
#include "db/read.h"
#include "db/settings.h"
#include "http/events.h"
#include "server/core/encodercaps.h"
#include "server/library/sources.h"
#include "server/library/scanner.h"
#include "server/library/stores.h"
#include "server/models/detail/bulk.h"
#include "server/models/fixture.h"
#include "server/models/detail/subocr.h"
#include "server/models/visionfake.h"
#include "server/pipeline/normalize.h"
#include "server/subs/external.h"
#include "subs/read.h"
#include "subs/streams.h"
#include "subs/vtt.h"
#include "support/envvar.h"
#include "support/eventually.h"
#include "support/library_e2e.h"
#include "support/sharedcaps.h"

namespace brindel::ocre2e {
namespace {

using brindel::testing::LibraryE2E;
using testsupport::eventually;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

const char* kSRT = "1\n00:00:01,000 --> 00:00:02,000\nBonjour à tous\n\n2\n00:00:04,000 --> 00:00:05,000\nÀ bientôt\n";

// The picture cues: start, end and box on a 720 × 480 frame, each box of its own size.
const std::vector<substreams::TimedBox> kCues = {
    {0.5, 1.5, 100, 400, 200, 30}, {2, 3, 120, 380, 260, 40}, {3.5, 5, 300, 40, 180, 36}};

class ModelActionsE2E : public LibraryE2E {
 protected:
  void beforeStart() override { testsupport::detectEncoders(*app_); }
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

  // Stream 0 video, 1 audio, 2 DVD pictures, 3 SubRip without a language. Made outside the
  // source and moved in; the media's id once the scan has it.
  int64_t dropFilm() {
    const fs::path made = fs::path(work.path) / "made";
    const fs::path folder = made / "film";
    fs::create_directories(folder);
    fftest::writeFile((made / "inner.srt").string(), kSRT);
    fftest::writeFile((made / "cues.sup").string(), substreams::supOf(kCues));
    fftest::ffmpegOrDie({"-fix_sub_duration", "-i", (made / "cues.sup").string(), "-copyts", "-c:s", "dvdsub", "-s",
                         "720x480", (made / "dvd.mkv").string()});
    fftest::ffmpegOrDie({"-f", "lavfi", "-i", "testsrc2=size=320x180:rate=25:duration=6", "-f", "lavfi", "-i",
                         "sine=frequency=440:duration=6", "-i", (made / "dvd.mkv").string(), "-i",
                         (made / "inner.srt").string(), "-map", "0:v", "-map", "1:a", "-map", "2:s", "-map", "3:s",
                         "-c:v", "libx264", "-preset", "ultrafast", "-g", "50", "-c:a", "aac", "-c:s:0", "copy",
                         "-c:s:1", "srt", (folder / "film.mkv").string()});
    fs::rename(folder, source / "film");
    int64_t id = 0;
    EXPECT_TRUE(eventually(
        [&] { return static_cast<bool>(app_->db->queryRow("SELECT id FROM media WHERE rel_path = 'film/film.mkv'").scan(id)); },
        120s));
    return id;
  }
  template <class T = int64_t, class... A>
  T value(std::string_view sql, const A&... args) {
    T v{};
    (void)app_->db->queryRow(sql, args...).scan(v);
    return v;
  }
  bool settled(int64_t media) {
    return eventually(
        [&] {
          return value("SELECT COUNT(*) FROM jobs WHERE ref = ? AND state IN ('queued', 'running') AND kind IN "
                       "('subs', 'normalize', 'probe', 'subsearch', 'subocr', 'sublang')",
                       media) == 0;
        },
        1800s);
  }
  // The end of the media's job of that kind: its state and error.
  std::string ended(const char* kind, int64_t media) {
    std::string state;
    EXPECT_TRUE(eventually(
        [&] {
          state = value<std::string>("SELECT state FROM jobs WHERE kind = ? AND ref = ? ORDER BY id DESC LIMIT 1", kind,
                                     media);
          return state == "done" || state == "failed";
        },
        600s));
    return state + value<std::string>(
                       "SELECT COALESCE(' ' || error, '') FROM jobs WHERE kind = ? AND ref = ? ORDER BY id DESC LIMIT 1",
                       kind, media);
  }
  void models() {
    ASSERT_TRUE(db::setSetting(*app_->db, "ai",
                               base::Json{{"provider", {{"kind", "openai"}, {"url", fake.base() + "/v1"}, {"key", "k"}}},
                                          {"models", {{"ocr", "vision-1"}, {"subtitles", "chat-small"}}}}));
  }

  testsupport::FakeService fake;
  ocrtest::Vision vision{fake};

 private:
  std::optional<testsupport::EnvVar> stable_;
};

TEST_F(ModelActionsE2E, PicturesAreReadAndAnUntaggedTrackIsNamed) {
  const int64_t id = dropFilm();
  ASSERT_GT(id, 0);
  ASSERT_TRUE(eventually(
      [&] { return value("SELECT COUNT(*) FROM stems WHERE media_id = ? AND kind = 'sub' AND codec = 'img'", id) > 0; },
      1800s))
      << "error " << value<std::string>("SELECT COALESCE(norm_error, '') FROM media WHERE id = ?", id);
  ASSERT_TRUE(settled(id));
  const std::string fp = value<std::string>("SELECT fp FROM media WHERE id = ?", id);
  models();

  // The estimate: a name that is no action, then a translation of the film.
  auto r = admin("POST", "/api/admin/ai/estimate", R"({"action":"foo"})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "{\"error\":\"not an action calling a model\"}\n");
  r = admin("POST", "/api/admin/ai/estimate", fmt::format(R"({{"action":"translate","ids":[{}],"arg":"de"}})", id));
  ASSERT_EQ(r.status, 200) << r.body;
  auto estimate = base::parseJSON(r.body);
  ASSERT_TRUE(estimate && estimate->is_object()) << r.body;
  std::vector<std::string> members;
  for (const auto& [k, v] : estimate->items()) members.push_back(k);
  EXPECT_EQ(members, (std::vector<std::string>{"jobs", "media", "tokens", "audio", "unknown", "models", "today", "limit",
                                               "stop"}))
      << r.body;
  EXPECT_EQ((*estimate)["jobs"], 1) << r.body;
  EXPECT_EQ((*estimate)["unknown"], 1) << "no translation has finished yet: " << r.body;
  EXPECT_EQ(value("SELECT COUNT(*) FROM jobs WHERE kind = 'subtrans'"), 0) << "an estimate queues nothing";

  // The pack the pipeline made: its pictures as the model will see them, each given a text.
  auto rel = db::queryCol<std::string>(*app_->db, "SELECT path FROM stems WHERE media_id = ? AND codec = 'img'", id);
  ASSERT_EQ(rel.size(), 1u);
  auto pack = server::openPicturePack((store / rel[0]).string());
  ASSERT_TRUE(pack) << pack.error().message();
  ASSERT_EQ(pack->header.items.size(), kCues.size());
  std::vector<std::string> timings;
  for (int i = 0; i < int(kCues.size()); ++i) {
    auto seen = server::packPicture(*pack, i);
    ASSERT_TRUE(seen) << seen.error().message();
    vision.read(server::contentHash(*seen), fmt::format("Ligne {}", i));
    auto event = base::parseJSON(pack->header.items[size_t(i)].extra);
    ASSERT_TRUE(event);
    const auto e = event->get<subs::ImageEvent>();
    EXPECT_NEAR(e.start, kCues[size_t(i)].start, 0.05) << i;
    EXPECT_NEAR(e.end, kCues[size_t(i)].end, 0.05) << i;
    timings.push_back(subs::imageTiming(e));
  }

  auto queued = server::queueAI(*app_, "read_subs", {id});
  EXPECT_EQ(queued.media, 1);
  EXPECT_FALSE(queued.error);
  EXPECT_EQ(ended("subocr", id), "done");
  EXPECT_EQ(vision.askedCount(), kCues.size());
  auto dir = server::subsDir(*app_, fp);
  ASSERT_TRUE(dir);
  const std::string result = *dir + "/" + fp + "-ocr-2.vtt";
  const subs::VTT vtt = subs::parseVTTText(fftest::readText(result));
  ASSERT_EQ(vtt.cues.size(), kCues.size()) << fftest::readText(result);
  for (size_t i = 0; i < kCues.size(); ++i) {
    EXPECT_EQ(vtt.cues[i].timing, timings[i]) << i;
    EXPECT_EQ(vtt.cues[i].text, fmt::format("Ligne {}", i));
  }
  const int64_t row = value("SELECT id FROM external_subs WHERE fp = ? AND origin = 'ocr' AND ext_id = '2'", fp);
  ASSERT_GT(row, 0);
  EXPECT_EQ(value<std::string>("SELECT release FROM external_subs WHERE id = ?", row), "vision-1");
  ASSERT_TRUE(eventually([&] { return value("SELECT COUNT(*) FROM stems WHERE ext_sub = ? AND codec = 'vtt'", row) == 1; },
                         600s))
      << "the subs job stores what was read";
  // The same action again: the track has its reading, a queued twin is never added.
  EXPECT_EQ(value("SELECT COUNT(*) FROM jobs WHERE kind = 'subocr' AND ref = ?", id), 1);

  // The untagged text track, named by the chat model.
  vision.otherwise = [](const testsupport::Seen&) {
    return models_testing::chatAnswer(R"([{"key":"s3","lang":"fre","forced":false}])", 210, 12);
  };
  auto events = app_->events->subscribe();
  queued = server::queueAI(*app_, "recognize", {id});
  EXPECT_EQ(queued.media, 1);
  EXPECT_EQ(ended("sublang", id), "done");
  EXPECT_EQ(value<std::string>("SELECT lang FROM track_langs WHERE fp = ? AND stream = 3", fp), "fr");
  EXPECT_EQ(value("SELECT forced FROM track_forced WHERE fp = ? AND stream = 3", fp), 0);
  const std::string want = fmt::format(R"({{"type":"media","data":{{"id":{},"state":"langs"}}}})", id);
  bool published = false;
  while (auto e = events->next(base::MonoTime{})) published = published || **e == want;
  app_->events->unsubscribe(events);
  EXPECT_TRUE(published) << want;
  auto sent = base::parseJSON(fake.last(ocrtest::Vision::kRoute)->body);
  ASSERT_TRUE(sent);
  EXPECT_NE(sent->dump().find("Track s3: 2 lines"), std::string::npos) << sent->dump();
  EXPECT_EQ(sent->dump().find("Track s2"), std::string::npos) << "a picture track is never asked about";

  // A file beside the media that is not converted yet comes last, pending.
  ASSERT_TRUE(settled(id));
  fftest::writeFile(*dir + "/" + fp + ".de.srt", kSRT);
  const int64_t loose = app_->db
                            ->exec("INSERT INTO external_subs(fp, origin, path, lang, added_at) VALUES (?, 'file', ?, "
                                   "'de', 0)",
                                   fp, *dir + "/" + fp + ".de.srt")
                            ->lastInsertId;
  r = admin("GET", "/api/admin/media/" + std::to_string(id));
  ASSERT_EQ(r.status, 200) << r.body;
  auto detail = base::parseJSON(r.body);
  ASSERT_TRUE(detail && (*detail)["subtitles"].is_array() && !(*detail)["subtitles"].empty()) << r.body;
  const base::Json& last = (*detail)["subtitles"].back();
  EXPECT_EQ(last["key"], "x" + std::to_string(loose)) << last.dump();
  EXPECT_EQ(last["pass"], 0);
  EXPECT_EQ(last["size"], 0);
  EXPECT_EQ(last.value("pending", false), true) << last.dump();
  bool ocrListed = false;
  for (const auto& v : (*detail)["subtitles"])
    ocrListed = ocrListed || (v["origin"] == "ocr" && v.value("model", "") == "vision-1");
  EXPECT_TRUE(ocrListed) << r.body;
}

}  // namespace
}  // namespace brindel::ocre2e
