// Committing a pass: the outputs of a work folder become stem files and rows of a store all
// at once, replacing the pass's earlier stems; a failure leaves the store, the rows and the
// work folder as they were; a process killed in the middle leaves a commit whole or absent.
// afterPass records the pass and queues what follows.
#include <unistd.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "base/jsonvalue.h"
#include "mp4/index.h"
#include "mp4/indexjson.h"
#include "norm/trick.h"
#include "server/assembly/assembly.h"
#include "server/child.h"
#include "server/core/app.h"
#include "server/library/derived.h"
#include "server/library/storednames.h"
#include "server/pipeline/commit.h"
#include "server/pipeline/media.h"
#include "server/pipeline/normalize.h"
#include "server/pipeline/encodeprofiles.h"
#include "pipeline/fixture.h"
#include "server/playback/stems.h"
#include "support/eventually.h"

namespace committest {

using namespace brindel;
namespace fs = std::filesystem;
using pipetest::Pipeline;
using pipetest::made;

class Commit : public Pipeline {
 protected:
  void SetUp() override {
    Pipeline::SetUp();
    film("f.mkv");
    mediaId = imported("f.mkv");
    exec("UPDATE media SET duration = 2 WHERE id = ?", mediaId);
    auto m = server::loadMedia(*app, mediaId);
    ASSERT_TRUE(m);
    media = *m;
    auto s = server::getStore(*app, storeId);
    ASSERT_TRUE(s) << s.error().message();
    store = *s;
    auto p = server::loadProfile(*app, "default");
    ASSERT_TRUE(p);
    profile = *p;
    work = storeDir + "/.brindel-tmp/job-1";
    fs::create_directories(work);
  }
  norm::PassResult result() { return pipetest::passResult(work); }
  std::string copy(const std::string& from, const std::string& name) { return pipetest::copyInto(work, from, name); }
  std::vector<server::StemRow> stems() {
    return server::queryStems(*app, "WHERE media_id = ? ORDER BY pass, stems.id", mediaId);
  }
  std::string abs(const server::StemRow& s) { return storeDir + "/" + s.path; }
  // Every stem's file is in the media's folder; every file there (but source.json) is a stem's.
  void expectWholeStore() {
    std::set<std::string> owned;
    for (const auto& s : stems()) {
      EXPECT_TRUE(fs::is_regular_file(abs(s))) << s.path;
      EXPECT_EQ(fs::path(s.path).parent_path().string(), "media/" + media.fp) << s.path;
      EXPECT_EQ(static_cast<int64_t>(fs::file_size(abs(s))), s.size) << s.path;
      owned.insert(fs::path(abs(s)).lexically_normal().string());
    }
    for (const auto& e : fs::recursive_directory_iterator(storeDir + "/media")) {
      if (e.is_directory()) {
        EXPECT_FALSE(e.path().filename().string().starts_with(".p")) << "a commit folder stayed: " << e.path();
        continue;
      }
      if (e.path().filename() == "source.json") continue;
      EXPECT_TRUE(owned.count(e.path().lexically_normal().string())) << "a file nobody owns: " << e.path();
    }
  }

  int64_t mediaId = 0;
  server::MediaRow media;
  server::Store store;
  norm::Profile profile;
  std::string work;
};

TEST_F(Commit, EveryOutputBecomesAStemWithItsFactsAndIndex) {
  const norm::PassResult r = result();
  auto c = server::commitPass(*app, media, profile, 0, store, r, std::nullopt);
  ASSERT_TRUE(c) << c.error().message();

  auto rows = stems();
  ASSERT_EQ(rows.size(), 6u);
  std::map<std::string, std::vector<server::StemRow>> by;
  for (auto& s : rows) by[s.kind].push_back(s);
  const std::string label = server::profileLabel(profile);
  for (auto& s : rows) {
    EXPECT_EQ(s.pass, 0);
    EXPECT_EQ(s.storeID, storeId);
    EXPECT_EQ(s.profile, label);
    EXPECT_EQ(s.origin, "source");
  }

  const auto& v = by["video"].at(0);
  auto vi = mp4::indexFile(made().video);
  ASSERT_TRUE(vi);
  EXPECT_EQ(v.codec, vi->codec);
  EXPECT_EQ(v.W, 320);
  EXPECT_EQ(v.H, 180);
  EXPECT_EQ(v.dynamic, "sdr");
  EXPECT_EQ(v.peak, vi->bandwidth().peak);
  EXPECT_EQ(v.avg, vi->bandwidth().avg);
  EXPECT_GT(v.avg, 0);
  ASSERT_TRUE(v.info.rung);
  EXPECT_EQ(v.info.rung->height, 180);
  EXPECT_EQ(v.info.encoder, "libx264");
  EXPECT_TRUE(v.info.signature.starts_with("libx264|software|")) << v.info.signature;
  EXPECT_TRUE(v.hasIdx);
  auto got = server::stemIndex(*app, v);
  ASSERT_TRUE(got);
  EXPECT_EQ((*got)->segments, vi->segments);

  const auto& a = by["audio"].at(0);
  EXPECT_EQ(a.lang, "eng");
  EXPECT_EQ(a.channels, 2);
  EXPECT_TRUE(a.codec.starts_with("mp4a")) << a.codec;
  EXPECT_TRUE(a.hasIdx);
  EXPECT_GT(a.avg, 0);
  EXPECT_EQ(a.info.title, "Stereo");
  EXPECT_TRUE(a.info.isDefault);
  ASSERT_TRUE(a.info.audio);
  EXPECT_EQ(a.info.audio->kbps, 160);

  const auto& s = by["sub"].at(0);
  EXPECT_EQ(s.codec, "vtt");
  EXPECT_EQ(s.lang, "fr");
  EXPECT_FALSE(s.hasIdx);
  EXPECT_TRUE(s.info.forced);
  EXPECT_EQ(s.info.subKind, "vtt");
  EXPECT_EQ(s.info.srcCodec, "subrip");
  EXPECT_EQ(s.info.track, 2);

  const auto& t = by["trick"].at(0);
  EXPECT_EQ(t.codec, "webp");
  ASSERT_FALSE(t.idx.empty());
  EXPECT_EQ(base::parseJSON(t.idx)->at("count"), 1);

  // An original in Matroska has no index and no facts of one; one in MP4 takes its index's.
  ASSERT_EQ(by["original"].size(), 2u);
  const auto& mkv = by["original"][0];
  EXPECT_EQ(mkv.info.container, "mkv");
  EXPECT_EQ(mkv.codec, "aac");
  EXPECT_FALSE(mkv.hasIdx);
  EXPECT_EQ(mkv.peak, 0);
  const auto& mp4 = by["original"][1];
  EXPECT_TRUE(mp4.hasIdx);
  EXPECT_TRUE(mp4.codec.starts_with("mp4a")) << mp4.codec;
  EXPECT_GT(mp4.channels, 0);
  EXPECT_GT(mp4.avg, 0);

  // The media's chapters are the result's; the files sit under their names beside source.json.
  EXPECT_EQ(value<std::string>("SELECT chapters FROM media WHERE id = ?", mediaId),
            R"([{"start":0,"end":1,"title":"One"},{"start":1,"end":2,"title":"Two"}])");
  expectWholeStore();
  EXPECT_TRUE(fs::exists(storeDir + "/media/" + media.fp + "/source.json"));
  for (const auto& f : {r.video[0].file, r.audio[0].file, r.trickFile}) EXPECT_FALSE(fs::exists(f)) << f;
}

TEST_F(Commit, ACommitReplacesItsPassButWhatTheFillKeepsAndTheAudioThatFailed) {
  auto first = result();
  first.audio.push_back(first.audio[0]);
  first.audio[1].track = 1;
  first.audio[1].file = copy(made().audio, "audio_1_aac.mp4");
  ASSERT_TRUE(server::commitPass(*app, media, profile, 0, store, first, std::nullopt));
  // A stem of another pass stays whatever this pass does.
  exec("UPDATE stems SET pass = 1 WHERE media_id = ? AND kind = 'original'", mediaId);
  std::map<std::string, std::vector<int64_t>> was;
  for (auto& s : stems()) was[s.kind + (s.kind == "audio" ? std::to_string(s.info.track) : "")].push_back(s.id);

  // The second run keeps the subtitle (the fill's keep set) and the former audio of track 1,
  // which failed this time.
  auto second = result();
  second.subs.clear();
  second.original.clear();
  second.chapters.clear();
  second.audioFailed = {{1, "track 2 cannot be read", "unreadable"}};
  auto c = server::commitPass(*app, media, profile, 0, store, second, std::set<int64_t>{was["sub"][0]});
  ASSERT_TRUE(c) << c.error().message();

  std::map<std::string, std::vector<int64_t>> now;
  for (auto& s : stems()) now[s.kind + (s.kind == "audio" ? std::to_string(s.info.track) : "")].push_back(s.id);
  EXPECT_EQ(now["sub"], was["sub"]);
  EXPECT_EQ(now["audio1"], was["audio1"]);
  EXPECT_EQ(now["original"], was["original"]);
  EXPECT_NE(now["video"], was["video"]);
  EXPECT_NE(now["audio0"], was["audio0"]);
  EXPECT_NE(now["trick"], was["trick"]);
  EXPECT_EQ(now["video"].size(), 1u);
  EXPECT_EQ(value("SELECT COUNT(*) FROM stem_idx WHERE stem_id NOT IN (SELECT id FROM stems)"), 0);
  // The chapters stay when the result has none.
  EXPECT_NE(value<std::string>("SELECT chapters FROM media WHERE id = ?", mediaId), "[]");
  expectWholeStore();
}

TEST_F(Commit, AFailureLeavesTheStoreTheRowsAndTheWorkFolderAsTheyWere) {
  struct Case {
    const char* name;
    std::function<void(norm::PassResult&)> spoil;
    std::string error;  // its start
  };
  const std::vector<Case> cases = {
      {"a video of the wrong size", [](norm::PassResult& r) { r.video[0].W = 640; },
       "video_0.mp4 is 320x180 instead of 640x180"},
      {"an audio that does not index", [&](norm::PassResult& r) { fftest::writeFile(r.audio[0].file, "junk"); },
       "audio_0_aac.mp4: "},
      // Found only while moving: the files moved before it go back.
      {"an original that is gone", [](norm::PassResult& r) { fs::remove(r.original[1].file); }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = result();
    c.spoil(r);
    auto err = server::commitPass(*app, media, profile, 0, store, r, std::nullopt);
    ASSERT_FALSE(err);
    EXPECT_TRUE(err.error().message().starts_with(c.error)) << err.error().message();
    EXPECT_TRUE(stems().empty());
    for (const auto& f : {r.video[0].file, r.audio[0].file, r.subs[0].file, r.trickFile, r.original[0].file})
      EXPECT_TRUE(fs::exists(f)) << f;
    expectWholeStore();
  }
  // A pack header without its file (or a file without its header) makes no trick stem.
  auto r = result();
  r.trick.reset();
  ASSERT_TRUE(server::commitPass(*app, media, profile, 0, store, r, std::nullopt));
  for (auto& s : stems()) EXPECT_NE(s.kind, "trick");
}

// ---- afterPass ----

TEST_F(Commit, EachPassQueuesTheNextAndTheLastTheCleanUp) {
  struct Step {
    int pass;
    bool fill;
    std::vector<std::string> queued;
    std::string event;
  };
  const std::vector<Step> steps = {
      {0, false, {"normalize 1 200", "subs  15"}, "partial pass 1"},
      {1, true, {"normalize 1 200", "subs  15", "normalize 2+ 300"}, "partial pass 2"},
      {2, false, {"normalize 1 200", "subs  15", "normalize 2+ 300", "trash  900", "qa  900"}, "done pass 3"},
  };
  exec("DELETE FROM jobs");
  exec("INSERT INTO stems(media_id, kind, pass, store_id, path, size, profile, created_at) VALUES (?, 'video', 0, ?, "
       "'x', 1, 'default@7', 0)",
       mediaId, storeId);
  exec("UPDATE media SET norm_error = 'old' WHERE id = ?", mediaId);
  for (const Step& s : steps) {
    SCOPED_TRACE(s.pass);
    ASSERT_TRUE(server::afterPass(*app, mediaId, s.pass, 3, s.fill));
    EXPECT_EQ(queued(mediaId), s.queued);
    EXPECT_EQ(value("SELECT passes_done FROM media WHERE id = ?", mediaId), s.pass + 1);
    EXPECT_EQ(mediaEvents().back(), std::to_string(mediaId) + " " + s.event);
  }
  EXPECT_EQ(value("SELECT norm_error IS NULL FROM media WHERE id = ?", mediaId), 1);
  EXPECT_EQ(value<std::string>("SELECT profile FROM media WHERE id = ?", mediaId), "default@7");
  // passes_done never goes back.
  ASSERT_TRUE(server::afterPass(*app, mediaId, 0, 3, false));
  EXPECT_EQ(value("SELECT passes_done FROM media WHERE id = ?", mediaId), 3);
}

TEST_F(Commit, AFilePlayedAsItIsThatIsEncodedNowLosesItsDirectDescription) {
  exec("INSERT INTO media_direct(media_id) VALUES (?)", mediaId);
  std::string described = server::derivedPath(*app, "direct", media.fp);
  ASSERT_FALSE(described.empty());
  fs::create_directories(fs::path(described).parent_path());
  fftest::writeFile(described, "{}");
  // Without a source video stem it stays.
  ASSERT_TRUE(server::afterPass(*app, mediaId, 0, 1, false));
  EXPECT_EQ(value("SELECT COUNT(*) FROM media_direct"), 1);
  EXPECT_TRUE(fs::exists(described));
  exec("INSERT INTO stems(media_id, kind, pass, store_id, path, size, created_at) VALUES (?, 'video', 0, ?, 'x', 1, 0)",
       mediaId, storeId);
  ASSERT_TRUE(server::afterPass(*app, mediaId, 0, 1, false));
  EXPECT_EQ(value("SELECT COUNT(*) FROM media_direct"), 0);
  EXPECT_FALSE(fs::exists(described));
}

// ---- killed in the middle of a commit ----

constexpr const char* kChild = "BRINDEL_COMMIT_CHILD";

// The child: the server on the parent's data folder commits the pass the parent left in the
// work folder and stops dead at the step named ("moved" or "written").
TEST(CommitKill, Child) {
  const char* spec = std::getenv(kChild);
  if (!spec) GTEST_SKIP() << "started by CommitKilled";
  auto parts = base::Json::parse(spec);
  server::Config cfg;
  cfg.dataDir = parts["data"].get<std::string>();
  auto a = server::makeNew(cfg);
  ASSERT_TRUE(a);
  server::App& app = **a;
  const std::string step = parts["step"].get<std::string>();
  const std::string mark = parts["mark"].get<std::string>();
  server::setCommitProbe(app, [step, mark](std::string_view at) {
    if (at != step) return;
    fftest::writeFile(mark, "");
    for (;;) ::pause();  // until the test kills this process
  });
  auto m = server::loadMedia(app, parts["media"].get<int64_t>());
  ASSERT_TRUE(m);
  auto s = server::getStore(app, parts["store"].get<int64_t>());
  ASSERT_TRUE(s);
  auto p = server::loadProfile(app, "default");
  ASSERT_TRUE(p);
  norm::PassResult r = base::Json::parse(parts["result"].get<std::string>()).get<norm::PassResult>();
  (void)server::commitPass(app, *m, *p, 0, *s, r, std::nullopt);
}

class CommitKilled : public Commit, public ::testing::WithParamInterface<const char*> {};

TEST_P(CommitKilled, TheCommitIsWholeOrAbsentAfterTheRestart) {
  const std::string step = GetParam();
  const norm::PassResult r = result();
  const std::string mark = tmp.file("stopped");
  const std::string data = app->cfg.dataDir;
  server::close(*app);
  app.reset();

  base::Json spec = {{"data", data},
                     {"step", step},
                     {"mark", mark},
                     {"media", mediaId},
                     {"store", storeId},
                     {"result", base::dumpJSON(base::Json(r))}};
  pid_t pid = brindel::testing::startSelf("CommitKill.Child", kChild, spec.dump());
  ASSERT_GT(pid, 0);
  brindel::testsupport::eventually([&] { return fs::exists(mark); });
  ASSERT_TRUE(fs::exists(mark)) << "the child never reached " << step;
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);

  // The server starts again on the same folder and the job runs the pass again.
  server::Config cfg;
  cfg.dataDir = data;
  auto a = server::makeNew(cfg);
  ASSERT_TRUE(a);
  app = std::move(*a);
  server::settleLayout(*app);  // the job runner's start
  auto s = server::getStore(*app, storeId);
  ASSERT_TRUE(s);
  server::recoverCommits(*app, media, *s, 0, work);  // the next attempt of the pass
  if (step == "moved") {
    // Nothing was recorded: the moved file went back to the work folder and the pass commits.
    EXPECT_TRUE(stems().empty());
    for (const auto& f : {r.video[0].file, r.audio[0].file, r.trickFile}) EXPECT_TRUE(fs::exists(f)) << f;
    auto c = server::commitPass(*app, media, profile, 0, *s, r, std::nullopt);
    ASSERT_TRUE(c) << c.error().message();
  }
  EXPECT_EQ(stems().size(), 6u);
  expectWholeStore();
}

INSTANTIATE_TEST_SUITE_P(Steps, CommitKilled, ::testing::Values("moved", "written"));

}  // namespace committest
