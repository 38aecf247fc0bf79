// The transcription's test ground: an App made by New on a temporary folder, a speech model
// and a chat model on 127.0.0.1 (the listening address pointed at them), media whose stored
// probe lists the audio streams a test gives and whose source file a test may make with
// ffmpeg, and the jobs run by calling their handler in the test's thread.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/jsonvalue.h"
#include "db/settings.h"
#include "db/read.h"
#include "ff/fixtures.h"
#include "server/core/app.h"
#include "server/jobs/runner.h"
#include "server/models/sttfake.h"
#include "server/models/transfake.h"
#include "support/envvar.h"
#include "support/fakeservice.h"
#include "support/tempapp.h"

namespace brindel::stttest {

namespace fs = std::filesystem;

constexpr const char* kSpeechModel = "grok-stt";
constexpr const char* kChatModel = "chat-small";

// One audio stream of a probe.
struct Audio {
  int index = 1;
  std::string lang;  // the "language" tag; empty: none
  std::string title;
  bool isDefault = false;
  int channels = 2;
  std::string layout = "stereo";
};

class STTApp {
 public:
  STTApp() : temp("stt") {
    app = temp.app.get();
    if (app) setModels(true, false);
  }

  void setModels(bool speech, bool chat) {
    base::Json ai{{"provider", {{"kind", "openai"}, {"url", fake.base() + "/v1"}, {"key", "k"}}},
                  {"models", base::Json::object()}};
    if (speech) ai["models"]["speech"] = kSpeechModel;
    if (chat) ai["models"]["subtitles"] = kChatModel;
    ASSERT_TRUE(db::setSetting(*app->db, "ai", ai));
  }

  // A media of that duration with a video stream 0 and the audio streams; its id.
  int64_t media(const std::vector<Audio>& audio, double duration = 600) {
    ++n_;
    const std::string fp = fmt::format("{:02d}{:038d}", n_, n_);
    exec("INSERT INTO source_files(fp, size, first_seen) VALUES (?, 1000, 0)", fp);
    const int64_t id = exec("INSERT INTO media(fp, rel_path, duration, passes_done, passes_total, created_at, updated_at) "
                            "VALUES (?, ?, ?, 1, 1, 0, 0)",
                            fp, "film" + std::to_string(n_) + ".mkv", duration);
    base::Json streams = base::Json::array({base::Json{{"index", 0}, {"codec_type", "video"}, {"codec_name", "h264"}}});
    for (const Audio& a : audio) {
      base::Json s{{"index", a.index}, {"codec_type", "audio"},      {"codec_name", "flac"},
                   {"channels", a.channels}, {"channel_layout", a.layout}, {"disposition", {{"default", a.isDefault ? 1 : 0}}}};
      if (!a.lang.empty()) s["tags"]["language"] = a.lang;
      if (!a.title.empty()) s["tags"]["title"] = a.title;
      streams.push_back(std::move(s));
    }
    exec("INSERT INTO source_probes(fp, zprobe) VALUES (?, zprobe(?))", fp, base::dumpJSON(base::Json{{"streams", streams}}));
    return id;
  }
  std::string fpOf(int64_t media) { return value<std::string>("SELECT fp FROM media WHERE id = ?", media); }

  // Makes the file the media's source, found by resolvePath.
  void source(int64_t media, const std::string& path) {
    if (source_ == 0) source_ = exec("INSERT INTO sources(path, mode, enabled, created_at) VALUES (?, 'watch', 0, 0)", tmp.path);
    exec("INSERT INTO source_paths(source_id, path, fp, size, mtime, seen_at) VALUES (?, ?, ?, ?, 0, 0)", source_, path,
         fpOf(media), static_cast<int64_t>(fs::file_size(path)));
  }

  // Runs a job of the kind as the runner would, with the App's context (or the one given).
  base::Result<void> run(const std::string& kind, int64_t media, const std::string& arg,
                         const base::Context* ctx = nullptr) {
    server::Job j;
    j.id = exec("INSERT INTO jobs(kind, ref, arg, state, attempts, created_at) VALUES (?, ?, ?, 'running', 1, 0)", kind,
                media, arg);
    j.kind = kind;
    j.ref = media;
    j.arg = arg;
    j.state = "running";
    auto h = app->jobs->handler(kind);
    if (!h) return base::fail("no handler of " + kind);
    return h(*app, ctx ? *ctx : app->ctx, j);
  }
  // The queued jobs of a kind for the media.
  int64_t queued(const std::string& kind, int64_t media) {
    return value("SELECT COUNT(*) FROM jobs WHERE kind = ? AND ref = ? AND state = 'queued'", kind, media);
  }

  // The files of the data folder's "tmp" whose names begin with the prefix.
  std::vector<std::string> tmpFiles(const std::string& prefix = "") const {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(temp.dir / "tmp", ec))
      if (e.path().filename().string().starts_with(prefix)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  std::string tmpFile(const std::string& name) const { return (temp.dir / "tmp" / name).string(); }
  // The files of the media's subtitles folder.
  std::vector<std::string> subsFiles(int64_t media) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(temp.dir / "subtitles" / fpOf(media).substr(0, 2), ec))
      out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  template <class... A>
  int64_t exec(std::string_view sql, const A&... args) {
    auto r = app->db->exec(sql, args...);
    EXPECT_TRUE(r.has_value()) << sql << ": " << (r ? "" : r.error().message());
    return r ? r->lastInsertId : 0;
  }
  template <class T = int64_t, class... A>
  T value(std::string_view sql, const A&... args) {
    T v{};
    auto r = app->db->queryRow(sql, args...).scan(v);
    EXPECT_TRUE(r) << sql << ": " << (r ? "" : r.error().message());
    return v;
  }

  testsupport::FakeService fake;
  testsupport::EnvVar xai{"BRINDEL_XAI_BASE", fake.base() + "/v1"};
  Listener listener{fake};
  transtest::Translator chat{fake};
  fftest::TempDir tmp;
  brindel::testing::TempApp temp;
  server::App* app = nullptr;

 private:
  int n_ = 0;
  int64_t source_ = 0;
};

// A mono voice file of that many seconds: a speech-band tone, silent over the spans given.
inline void voiceFile(const std::string& path, double seconds, const std::vector<std::pair<double, double>>& silent = {}) {
  std::string quiet;
  for (const auto& [a, b] : silent) quiet += fmt::format("{}between(t,{},{})", quiet.empty() ? "" : "+", a, b);
  std::vector<std::string> args = {"-f", "lavfi", "-i",
                                   fmt::format("sine=f=700:sample_rate=16000:d={}", seconds)};
  if (!quiet.empty()) args.insert(args.end(), {"-af", fmt::format("volume=enable='{}':volume=0", quiet)});
  args.insert(args.end(), {"-ac", "1", "-c:a", "libopus", "-b:a", "32k", "-application", "voip", path});
  fftest::ffmpegOrDie(args);
}

}  // namespace brindel::stttest
