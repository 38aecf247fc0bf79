#include "norm/pass.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utime.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/atomicfile.h"
#include "base/jsonvalue.h"
#include "base/text.h"
#include "ff/tools.h"
#include "fixtures.h"
#include "media.h"
#include "norm/verify.h"
#include "platform/process.h"
#include "server/child.h"
#include "support/eventually.h"

namespace norm = brindel::norm;
namespace ff = brindel::ff;
namespace base = brindel::base;
namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

namespace passtest {

// A stand-in ffmpeg and ffprobe first on the PATH: each call is logged, then the real program
// runs. A call whose arguments hold the text of the file "slow" reads its input at its own
// pace (-re), so that a test can stop a run in its middle.
struct Forwarder {
  std::string dir;
  std::string oldPath;
  explicit Forwarder(std::string d) : dir(std::move(d)) {
    fs::create_directories(dir + "/bin");
    fftest::fakeTool(dir + "/bin", "ffmpeg",
                     "printf '%s\\n' \"$*\" >> '" + dir + "/ffmpeg.log'\n"
                     "if [ -s '" + dir + "/slow' ]; then pat=$(cat '" + dir + "/slow'); case \"$*\" in *\"$pat\"*) exec '" +
                         fftest::realFFmpeg() + "' -re \"$@\";; esac; fi\n"
                     "exec '" + fftest::realFFmpeg() + "' \"$@\"\n");
    fftest::fakeTool(dir + "/bin", "ffprobe", "exec '" + fftest::realFFprobe() + "' \"$@\"\n");
    const char* p = std::getenv("PATH");
    oldPath = p ? p : "";
    use();
  }
  ~Forwarder() { ::setenv("PATH", oldPath.c_str(), 1); }
  // Runs outside any App find the programs by their bare names on the PATH.
  void use() const {
    ::setenv("PATH", (dir + "/bin:" + oldPath).c_str(), 1);
    auto r = brindel::platform::lookPath("ffmpeg");
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, dir + "/bin/ffmpeg");
  }
  std::vector<std::string> calls() const {
    auto t = base::readFile(dir + "/ffmpeg.log");
    std::vector<std::string> out;
    if (!t) return out;
    for (auto& l : base::split(*t, "\n"))
      if (!l.empty()) out.push_back(l);
    return out;
  }
};

// Balanced, with pass 0 making only the full stereo and also copying the original tracks: one
// pass runs all three stages.
norm::Profile everyStage() {
  norm::Profile p = norm::presets()[0].profile;
  return norm::withPass(p, 0, {}, {p.sound.rungs().front()}, true, true);
}

// The source's probe, read from "<source>.probe.json" when a test wrote it there (each ffprobe
// start costs time on a loaded machine), else from ffprobe.
ff::Probe probeOf(const std::string& source) {
  if (auto stored = base::readFile(source + ".probe.json")) {
    auto p = ff::parseProbe(*stored);
    EXPECT_TRUE(p) << p.error().message();
    return p ? *p : ff::Probe{};
  }
  auto probed = ff::probeFile(base::background(), source);
  EXPECT_TRUE(probed) << probed.error().message();
  if (!probed) return {};
  fftest::writeFile(source + ".probe.json", probed->json);
  return probed->probe;
}

norm::PassInput inputFor(const std::string& source, const std::string& work, norm::Profile profile) {
  norm::PassInput in;
  in.source = source;
  in.probe = probeOf(source);
  in.profile = std::move(profile);
  in.dir = work;
  in.caps = norm::Capabilities{};
  in.caps->ffmpeg = "5.1-test";
  return in;
}

std::vector<std::string> names(const std::vector<norm::AudioTarget>& a) {
  std::vector<std::string> out;
  for (auto& t : a) out.push_back(fs::path(t.file).filename().string());
  return out;
}

// Calls that write a file whose name holds the text.
int writing(const std::vector<std::string>& calls, const std::string& text) {
  int n = 0;
  for (auto& c : calls) n += c.find(text) != std::string::npos;
  return n;
}

// The films the pass tests work on, made once: one of 3 s, a shorter one for the kill tests.
const std::string& film(bool shorter = false) {
  static fftest::TempDir* dir = new fftest::TempDir;
  static const std::string path = [] {
    std::string p = dir->file("film.mkv");
    normtest::makeFilm(p, 3);
    return p;
  }();
  static const std::string brief = [] {
    std::string p = dir->file("brief.mkv");
    normtest::makeFilm(p, 1.5);
    return p;
  }();
  return shorter ? brief : path;
}

}  // namespace passtest

// The Done-when pass: 5.1 AC-3 gives the three audio files, the stereo one at −23 LUFS; the
// subtitle files and chapters; a checkpoint; then a second run that starts no ffmpeg.
TEST(RunPass, MakesItsStagesThenResumesFromTheCheckpoint) {
  fftest::TempDir dir;
  passtest::Forwarder fwd(dir.file("fwd"));
  const std::string work = dir.file("work");
  norm::Profile profile = norm::presets()[0].profile;
  auto in = passtest::inputFor(passtest::film(), work, profile);
  std::vector<std::string> reports;
  in.progress = [&](const std::string& stage, double f, double) { reports.push_back(fmt::format("{} {:.2f}", stage, f)); };
  const size_t probes = fwd.calls().size();

  auto r = norm::runPass(base::background(), in);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_THAT(passtest::names(r->audio), ElementsAre("audio_0_aac_2ch.mp4", "audio_0_aac_6ch.mp4",
                                                     "audio_0_aac_light.mp4", "audio_1_aac_2ch.mp4",
                                                     "audio_1_aac_light.mp4"));
  EXPECT_THAT(r->audioFailed, IsEmpty());
  for (auto& a : r->audio) EXPECT_TRUE(norm::indexWhole(a.file, in.probe.duration())) << a.file;
  EXPECT_NEAR(normtest::integratedLoudness(work + "/audio_0_aac_2ch.mp4"), -23, 1.0);
  ASSERT_EQ(r->subs.size(), 3u);
  EXPECT_EQ(fs::path(r->subs[0].file).filename(), "sub_0.vtt");
  EXPECT_EQ(r->subs[0].lang, "en");
  EXPECT_EQ(fs::path(r->subs[2].file).filename(), "sub_1.ass");
  ASSERT_EQ(r->chapters.size(), 2u);
  EXPECT_EQ(r->chapters[1].title, "Two");
  EXPECT_THAT(r->original, IsEmpty()) << "pass 0 of this profile copies no original tracks";
  EXPECT_EQ(reports.front(), "audio 0.00");
  EXPECT_THAT(reports, ::testing::Contains("subs 0.00"));
  EXPECT_EQ(reports.back(), "subs 1.00");
  for (auto& rep : reports) {
    double f = std::stod(rep.substr(rep.find(' ') + 1));
    EXPECT_GE(f, 0);
    EXPECT_LE(f, 1);
  }

  auto cp = base::readFile(work + "/checkpoint.json");
  ASSERT_TRUE(cp);
  auto j = base::parseJSON(*cp);
  ASSERT_TRUE(j);
  EXPECT_EQ((*j)["key"], norm::passKey(in));
  EXPECT_EQ((*j)["key"].get<std::string>().size(), 64u);
  std::vector<std::string> stages;
  for (auto& [k, v] : (*j)["stages"].items()) stages.push_back(k);
  EXPECT_THAT(stages, ElementsAre("audio-0", "audio-1", "subs"));
  EXPECT_EQ((*j)["files"]["audio-1"].size(), 2u);

  // Again: nothing runs, the same result comes back, and only the ends of the stages are told.
  const size_t before = fwd.calls().size();
  EXPECT_GT(before, probes);
  reports.clear();
  auto again = norm::runPass(base::background(), in);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(fwd.calls().size(), before) << "a second run starts no ffmpeg";
  EXPECT_EQ(again->audio, r->audio);
  EXPECT_EQ(again->subs, r->subs);
  EXPECT_EQ(again->chapters, r->chapters);
  EXPECT_THAT(reports, ElementsAre("audio 1.00", "subs 1.00"));

  // One file of track 1 gone: only that track runs again (its measurement and its encode).
  fs::remove(work + "/audio_1_aac_light.mp4");
  auto third = norm::runPass(base::background(), in);
  ASSERT_TRUE(third) << third.error().message();
  auto calls = fwd.calls();
  std::vector<std::string> fresh(calls.begin() + long(before), calls.end());
  ASSERT_EQ(fresh.size(), 2u);
  EXPECT_THAT(fresh[0], HasSubstr("loudnorm=I=-23:TP=-1:LRA=11:print_format=json"));
  EXPECT_EQ(passtest::writing(fresh, "audio_1_aac_light.mp4"), 1);
  EXPECT_EQ(passtest::writing(fresh, "audio_0_"), 0);
  EXPECT_EQ(third->audio, r->audio);
  EXPECT_GT(fs::file_size(work + "/audio_1_aac_light.mp4"), 0u);
}

// Track 0 comes out shorter than the probe says the source lasts, and track 2 reads a stream
// the file does not have: both are reported and their files removed, the others are kept, and
// nothing is saved for them.
TEST(RunPass, AFailedAudioTrackIsReportedAndTriedAgain) {
  fftest::TempDir dir;
  const std::string work = dir.file("work");
  norm::Profile p = norm::presets()[0].profile;
  norm::Profile audioOnly = norm::withPass(p, 0, {}, p.sound.rungs(), false, false);
  auto in = passtest::inputFor(passtest::film(), work, audioOnly);
  for (auto& s : in.probe.streams) {
    s.duration = "20.000000";
    s.tags.erase("DURATION");
  }
  ff::Stream ghost;
  ghost.index = 9;
  ghost.codecType = "audio";
  ghost.codecName = "aac";
  ghost.channels = 2;
  ghost.tags = {{"language", "eng"}, {"title", "Commentary"}};
  in.probe.streams.push_back(ghost);
  in.skip = [](const norm::AudioTarget& t) { return t.track == 1; };

  auto r = norm::runPass(base::background(), in);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_THAT(r->audio, IsEmpty());
  ASSERT_EQ(r->audioFailed.size(), 2u);
  EXPECT_EQ(r->audioFailed[0].track, 0);
  EXPECT_EQ(r->audioFailed[0].message, "audio track 1 (en): audio_0_aac_2ch.mp4 lasts 0:03, the source 0:20");
  EXPECT_EQ(r->audioFailed[0].code, "audio_track:1:en:audio_0_aac_2ch.mp4 lasts 0:03, the source 0:20");
  EXPECT_EQ(r->audioFailed[1].track, 2);
  EXPECT_THAT(r->audioFailed[1].message, StartsWith("audio track 3 (en, Commentary): loudness measurement: ffmpeg: "));
  EXPECT_THAT(r->audioFailed[1].code, StartsWith("audio_track:3:en:loudness measurement: ffmpeg: "));
  for (auto& e : fs::directory_iterator(work))
    EXPECT_FALSE(e.path().filename().string().starts_with("audio_")) << e.path() << " is left behind";
  base::Json stages;
  EXPECT_FALSE(norm::loadStage(norm::openCheckpoint(in), "audio-0", stages));
  EXPECT_FALSE(norm::loadStage(norm::openCheckpoint(in), "audio-2", stages));

  base::Json j = r->audioFailed[0];
  EXPECT_EQ(base::dumpJSON(j), R"({"track":0,"message":")" + r->audioFailed[0].message + R"(","code":")" +
                                   r->audioFailed[0].code + R"("})");
}

TEST(RunPass, WhatFailsTheWholeRun) {
  fftest::TempDir dir;
  norm::PassInput in;
  in.source = dir.file("nothing.mkv");
  in.profile = norm::presets()[0].profile;
  in.dir = dir.file("work");
  in.pass = 2;
  auto r = norm::runPass(base::background(), in);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "pass 3 does not exist");
  in.pass = -1;
  EXPECT_EQ(norm::runPass(base::background(), in).error().message(), "pass 0 does not exist");
  EXPECT_FALSE(fs::exists(in.dir)) << "an unknown pass opens no checkpoint";

  // Pass 1 of a ladder profile: video only, so nothing runs; the folder is made.
  in.pass = 1;
  auto empty = norm::runPass(base::background(), in);
  ASSERT_TRUE(empty) << empty.error().message();
  EXPECT_THAT(empty->audio, IsEmpty());
  EXPECT_THAT(empty->subs, IsEmpty());
  EXPECT_TRUE(fs::is_directory(in.dir));

  // A work folder that cannot be made.
  fftest::writeFile(dir.file("file"), "x");
  in.dir = dir.file("file/work");
  auto bad = norm::runPass(base::background(), in);
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().message(), HasSubstr("file/work"));
}

TEST(Checkpoint, KeyLoadAndSave) {
  fftest::TempDir dir;
  const std::string src = dir.file("src.mkv");
  fftest::writeFile(src, "source bytes");
  norm::PassInput in;
  in.source = src;
  in.profile = norm::presets()[0].profile;
  in.dir = dir.file("a/work");
  const std::string key = norm::passKey(in);
  EXPECT_EQ(key.size(), 64u);
  EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos);

  // Every input of the key changes it.
  auto changed = [&](auto&& change) {
    norm::PassInput other = in;
    change(other);
    return norm::passKey(other) != key;
  };
  EXPECT_TRUE(changed([](norm::PassInput& o) { o.pass = 1; }));
  EXPECT_TRUE(changed([](norm::PassInput& o) { o.profile.loudness = -16; }));
  EXPECT_TRUE(changed([](norm::PassInput& o) { o.analysis = norm::Analysis{}; }));
  EXPECT_TRUE(changed([](norm::PassInput& o) { o.caps = norm::Capabilities{}, o.caps->ffmpeg = "7.0"; }));
  EXPECT_TRUE(changed([&](norm::PassInput& o) { o.source = dir.file("other.mkv"); }));
  EXPECT_FALSE(changed([](norm::PassInput& o) { o.dir = "/elsewhere"; }));
  EXPECT_FALSE(changed([](norm::PassInput& o) { o.caps = norm::Capabilities{}; })) << "no version is no version";

  auto c = norm::openCheckpoint(in);
  EXPECT_TRUE(fs::is_directory(in.dir)) << "opening makes the folder";
  EXPECT_EQ(c.key, key);
  EXPECT_TRUE(c.stages.empty());
  const std::string out = in.dir + "/out.bin";
  fftest::writeFile(out, "data");
  norm::save(c, "audio-0", base::Json::array({1, 2}), {out});
  norm::save(c, "subs", base::Json::object({{"Subs", base::Json::array()}}), {});
  for (auto& e : fs::directory_iterator(in.dir))
    EXPECT_FALSE(base::isAtomicTemp(e.path().filename().string())) << "no temporary file stays";

  auto back = norm::openCheckpoint(in);
  std::vector<int> v;
  EXPECT_TRUE(norm::load(back, "audio-0", v));
  EXPECT_THAT(v, ElementsAre(1, 2));
  EXPECT_FALSE(norm::load(back, "audio-1", v));
  std::string wrongType;
  EXPECT_FALSE(norm::load(back, "audio-0", wrongType)) << "a value that does not decode is not loaded";
  base::Json subs;
  EXPECT_TRUE(norm::loadStage(back, "subs", subs)) << "a stage without files stays loadable";

  // A file emptied or removed makes its stage run again.
  fftest::writeFile(out, "");
  EXPECT_FALSE(norm::load(norm::openCheckpoint(in), "audio-0", v));
  fs::remove(out);
  EXPECT_FALSE(norm::load(norm::openCheckpoint(in), "audio-0", v));

  // A touched source, another key or a damaged file: every stage is forgotten.
  struct utimbuf t {1000, 1000};
  ASSERT_EQ(::utime(src.c_str(), &t), 0);
  EXPECT_NE(norm::passKey(in), key);
  EXPECT_TRUE(norm::openCheckpoint(in).stages.empty());
  fftest::writeFile(in.dir + "/checkpoint.json", "{\"key\": ");
  EXPECT_TRUE(norm::openCheckpoint(in).stages.empty());

  // A checkpoint that cannot be written costs nothing but the record.
  norm::Checkpoint lost;
  lost.path = dir.file("missing/folder/checkpoint.json");
  norm::save(lost, "subs", base::Json::object(), {});
  EXPECT_FALSE(fs::exists(lost.path));
}

// ---- killed in the middle of a stage ----

// The child: runs the pass of every stage on the film in the work folder it is given.
TEST(PassKill, Child) {
  const char* work = std::getenv("BRINDEL_PASS_CHILD");
  if (!work) GTEST_SKIP() << "runs only as the child of PassKill.EachStage";
  const std::string w = work;
  auto in = passtest::inputFor(fs::path(w).parent_path() / "film.mkv", w, passtest::everyStage());
  auto r = norm::runPass(base::background(), in);
  ASSERT_TRUE(r) << r.error().message();
  fftest::writeFile(w + "/child-done", "");
}

TEST(PassKill, EachStage) {
  fftest::TempDir dir;
  passtest::Forwarder fwd(dir.file("fwd"));
  const std::string src = dir.file("film.mkv");
  fs::copy_file(passtest::film(true), src);
  struct Case {
    const char* stage;    // the stage killed
    const char* marker;   // a text of its slow ffmpeg run
    std::vector<std::string> saved;  // stages the checkpoint holds when it is killed
  };
  const Case cases[] = {
      {"original", "orig_0.mp4", {}},
      {"audio", "audio_1_aac_2ch.mp4", {"original", "audio-0"}},
      {"subs", "sub_0.vtt", {"original", "audio-0", "audio-1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stage);
    const std::string work = dir.file(std::string("work-") + c.stage);
    fs::create_directories(work);
    fftest::writeFile(fwd.dir + "/slow", c.marker);
    const size_t start = fwd.calls().size();
    pid_t pid = brindel::testing::startSelf("PassKill.Child", "BRINDEL_PASS_CHILD", work);
    ASSERT_GT(pid, 0);
    // Kill it once the stage's slow run has begun; the run lasts as long as the film.
    bool begun = false;
    brindel::testsupport::eventually(
        [&] {
          auto calls = fwd.calls();
          for (size_t i = start; i < calls.size(); ++i) begun = begun || calls[i].find(c.marker) != std::string::npos;
          return begun;
        },
        std::chrono::seconds(300));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(begun) << "the child never reached the stage";
    ASSERT_TRUE(WIFSIGNALED(status));
    ASSERT_FALSE(fs::exists(work + "/child-done")) << "killed too late";

    // What the checkpoint holds is whole JSON and names only the finished stages.
    std::vector<std::string> saved;
    if (auto text = base::readFile(work + "/checkpoint.json")) {
      auto j = base::parseJSON(*text);
      ASSERT_TRUE(j) << "a checkpoint is never half-written";
      for (auto& [k, v] : (*j)["stages"].items()) saved.push_back(k);
    }
    EXPECT_EQ(saved, c.saved);

    // Run again, at full speed: the finished stages are not run again, the killed one is.
    fs::remove(fwd.dir + "/slow");
    const size_t before = fwd.calls().size();
    auto in = passtest::inputFor(src, work, passtest::everyStage());
    auto r = norm::runPass(base::background(), in);
    ASSERT_TRUE(r) << r.error().message();
    auto calls = fwd.calls();
    std::vector<std::string> again(calls.begin() + long(before), calls.end());
    auto ranAgain = [&](const char* stage, const char* file) {
      const bool wasSaved = std::find(c.saved.begin(), c.saved.end(), stage) != c.saved.end();
      EXPECT_EQ(passtest::writing(again, file) > 0, !wasSaved) << stage;
    };
    ranAgain("original", "orig_0.mp4");
    ranAgain("audio-0", "audio_0_aac_2ch.mp4");
    ranAgain("audio-1", "audio_1_aac_2ch.mp4");
    ranAgain("subs", "sub_0.vtt");
    // Every output of the result is whole, however far the killed run had written it.
    ASSERT_EQ(r->audio.size(), 2u);
    for (auto& a : r->audio) EXPECT_TRUE(norm::indexWhole(a.file, in.probe.duration())) << a.file;
    ASSERT_EQ(r->original.size(), 5u);
    for (auto& o : r->original) EXPECT_GT(fs::file_size(o.file), 0u) << o.file;
    EXPECT_EQ(r->subs.size(), 3u);
    auto vtt = base::readFile(work + "/sub_0.vtt");
    ASSERT_TRUE(vtt);
    EXPECT_THAT(*vtt, HasSubstr("Hello"));
  }
}
