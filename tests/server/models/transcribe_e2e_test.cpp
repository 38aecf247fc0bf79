// A transcription through a running server: queued by the administrator's route, its three
// jobs claimed by the extras and model lanes of the real runner, the voices extracted from a
// real source file by ffmpeg, the pieces heard by a speech model on 127.0.0.1 and the cues
// rewritten by a chat model beside it; and the route's refusals.
#include <gtest/gtest.h>

#include <filesystem>

#include "base/jsonvalue.h"
#include "ff/fixtures.h"
#include "server/models/fixture.h"
#include "server/models/sttfake.h"
#include "server/models/transcribe.h"
#include "server/models/transfake.h"
#include "server/subs/external.h"
#include "support/eventually.h"

namespace brindel::stttest {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kVoicedFP = "ef00000000000000000000000000000000000003";
constexpr const char* kMuteFP = "ef00000000000000000000000000000000000004";

// Seeds two media that differ in the language of their one audio track, and one real sound file.
// The server's own job lanes do the work, and the tests follow it through the jobs table.
class TranscriptionE2E : public models_testing::ModelsServer {
 protected:
  void beforeStart() override {
    ModelsServer::beforeStart();
    store("ai", base::Json{{"provider", {{"kind", "openai"}, {"url", compatible()}, {"key", "k"}}},
                           {"models", {{"speech", "grok-stt"}, {"subtitles", "chat-small"}}}});
    const std::string file = lib.file("film.mka");
    // A plain tone of 400 seconds, long enough to be cut into two pieces. What is "heard" comes
    // from the fake listener, so the sound needs no speech.
    fftest::ffmpegOrDie({"-f", "lavfi", "-i", "sine=f=500:sample_rate=16000:d=400", "-ac", "1", "-c:a", "flac", file});
    const int64_t source = exec("INSERT INTO sources(path, mode, enabled, created_at) VALUES (?, 'watch', 0, 0)", lib.path);
    voiced = mediaOf(kVoicedFP, "eng", 400);
    // Links the fingerprint to a file on disk, which the extraction needs. The second media gets
    // no such row, as its request is refused.
    exec("INSERT INTO source_paths(source_id, path, fp, size, mtime, seen_at) VALUES (?, ?, ?, ?, 0, 0)", source, file,
         kVoicedFP, static_cast<int64_t>(fs::file_size(file)));
    mute = mediaOf(kMuteFP, "zxx", 400);
  }
  // Writes a media and the probe of its source with a single mono audio stream, and returns the
  // media's id.
  int64_t mediaOf(const char* fp, const char* language, double duration) {
    exec("INSERT INTO source_files(fp, size, first_seen) VALUES (?, 1000, 0)", fp);
    const int64_t id = exec("INSERT INTO media(fp, rel_path, duration, passes_done, passes_total, created_at, updated_at) "
                            "VALUES (?, ?, ?, 1, 1, 0, 0)",
                            fp, std::string(fp) + ".mka", duration);
    // The language tag decides what the tests see: "eng" can be listened to, while "zxx" is the
    // ISO 639-2 code for no linguistic content.
    const base::Json streams = base::Json::array({base::Json{{"index", 0},
                                                             {"codec_type", "audio"},
                                                             {"codec_name", "flac"},
                                                             {"channels", 1},
                                                             {"channel_layout", "mono"},
                                                             {"tags", {{"language", language}}}}});
    exec("INSERT INTO source_probes(fp, zprobe) VALUES (?, zprobe(?))", fp, base::dumpJSON(base::Json{{"streams", streams}}));
    return id;
  }
  template <class... A>
  int64_t exec(std::string_view sql, const A&... args) {
    auto r = app_->db->exec(sql, args...);
    EXPECT_TRUE(r) << sql << ": " << (r ? "" : r.error().message());
    return r ? r->lastInsertId : 0;
  }
  // Lists the media's speech jobs as "kind state" in the order they were queued. A failed query
  // gives an empty list, which keeps a waiting caller waiting.
  std::vector<std::string> chain(int64_t media) {
    std::vector<std::string> out;
    auto rows = app_->db->query(
        "SELECT kind, state FROM jobs WHERE ref = ? AND kind IN ('sttprep', 'transcribe', 'sttwrite') ORDER BY id", media);
    if (!rows) return out;
    while (rows->next()) {
      std::string kind, state;
      if (rows->scan(kind, state)) out.push_back(kind + " " + state);
    }
    return out;
  }

  // The speech model and the chat model are both served by the one fake, which the base class owns
  // and which therefore exists before these members.
  testsupport::EnvVar xai{"BRINDEL_XAI_BASE", fake.base() + "/v1"};
  Listener listener{fake};
  transtest::Translator chat{fake};
  fftest::TempDir lib;
  int64_t voiced = 0, mute = 0;
};

TEST_F(TranscriptionE2E, TheChainRunsThroughTheLanesToASubtitleFile) {
  auto r = admin("POST", "/api/admin/media/" + std::to_string(voiced) + "/transcribe", "{}");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(json(r), (base::Json{{"ok", true}}));
  // The whole chain is four rows, since transcribe runs once before sttprep and again after it.
  // Any failed job ends the wait early, and its error is shown below.
  ASSERT_TRUE(testsupport::eventually(
      [&] {
        auto c = chain(voiced);
        return (c.size() == 4 && c.back() == "sttwrite done") ||
               std::any_of(c.begin(), c.end(), [](const std::string& s) { return s.ends_with("failed"); });
      },
      180s));
  // group_concat gives NULL when no job has an error, and COALESCE turns that into an empty
  // string.
  std::string errors;
  (void)app_->db->queryRow("SELECT COALESCE(group_concat(error, '; '), '') FROM jobs WHERE ref = ?", voiced).scan(errors);
  ASSERT_EQ(chain(voiced), (std::vector<std::string>{"transcribe done", "sttprep done", "transcribe done", "sttwrite done"}))
      << errors;

  std::error_code ec;
  // With the error code a missing tmp folder gives an empty loop instead of an exception. The
  // working files of the jobs must be gone once the chain is done.
  for (const auto& e : fs::directory_iterator(dir_ / "tmp", ec)) {
    const std::string name = e.path().filename().string();
    EXPECT_FALSE(name.starts_with("stt-") || name.starts_with("listen-")) << name;
  }
  const std::string vtt = server::sttOut(*app_, kVoicedFP, 0) + ".vtt";
  EXPECT_TRUE(fs::exists(vtt));
  EXPECT_EQ(listener.heard().size(), 2u) << "400 s in two pieces";
  std::string release;
  (void)app_->db->queryRow("SELECT release FROM external_subs WHERE fp = ?", kVoicedFP).scan(release);
  // The release joins the speech model and the chat model with a middle dot, written here as its
  // two UTF-8 bytes.
  EXPECT_EQ(release, "grok-stt \xC2\xB7 chat-small");
  EXPECT_FALSE(lines.with(": English speech heard by grok-stt (").empty());
  EXPECT_FALSE(lines.with(": English subtitles made from speech (").empty());
}

TEST_F(TranscriptionE2E, TheRouteRefusesWhatCannotBeHeard) {
  // The media's one audio track is tagged as having no language content, so even a request that
  // leaves the stream open (-1) finds nothing to hear.
  auto r = admin("POST", "/api/admin/media/" + std::to_string(mute) + "/transcribe", R"({"stream": -1})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(json(r), (base::Json{{"error", "no audio track to listen to"}}));
  // This media can be transcribed, so the refusal is due to the stream being text instead of a
  // number.
  r = admin("POST", "/api/admin/media/" + std::to_string(voiced) + "/transcribe", R"({"stream": "x"})");
  EXPECT_EQ(r.status, 400);
  // Takes away the speech model and keeps the chat model, which alone is not enough for a
  // transcription.
  store("ai", base::Json{{"provider", {{"kind", "openai"}, {"url", compatible()}, {"key", "k"}}},
                         {"models", {{"subtitles", "chat-small"}}}});
  r = admin("POST", "/api/admin/media/" + std::to_string(voiced) + "/transcribe");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(json(r), (base::Json{{"error", "speech recognition is not set up"}})) << "a request without a body too";
}

}  // namespace
}  // namespace brindel::stttest
