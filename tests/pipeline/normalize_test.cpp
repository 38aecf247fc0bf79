// The normalize job: what it refuses or skips, the read-through of a new source and its
// verdicts, the store loop of a pass (a full disk moves it on, a work folder left by an
// earlier attempt brings it back), the pass recorded with what follows, and the sweeps of
// work folders. The video and the other stages are a stand-in runner that writes finished
// outputs into the work folder.
#include <unistd.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>

#include "base/jsonvalue.h"
#include "db/tx.h"
#include "db/zdoc.h"
#include "ff/probe.h"
#include "norm/chapters.h"
#include "norm/verify.h"
#include "console/console.h"
#include "server/assembly/assembly.h"
#include "server/child.h"
#include "server/core/app.h"
#include "server/core/banner.h"
#include "server/library/storednames.h"
#include "server/ident/identstate.h"
#include "server/jobs/model.h"
#include "server/logcapture.h"
#include "server/pipeline/commit.h"
#include "server/pipeline/media.h"
#include "server/pipeline/normalize.h"
#include "server/pipeline/encodeprofiles.h"
#include "pipeline/fixture.h"
#include "server/playback/stems.h"
#include "support/eventually.h"

namespace normtest {

using namespace brindel;
namespace fs = std::filesystem;
using pipetest::Pipeline;

// ---- Rules without a server --------------------------------------------------------------

TEST(NormalizeRules, ASourceIsWholeWithinItsTolerance) {
  // A row gives the seconds read, the seconds the source claims to last, and whether that counts
  // as whole.
  struct Case {
    double read, duration;
    bool whole;
  };
  // Short sources are allowed 3 s: 197 of 200 passes, 196.9 does not. Long ones are allowed 1 %:
  // for 7200 s that is 72 s, so 7128 passes and 7120, 80 s short, does not. A duration of zero or
  // less leaves nothing to compare with and counts as whole.
  for (const Case& c : {Case{197, 200, true}, Case{196.9, 200, false}, Case{7140, 7200, true},
                        Case{7128, 7200, true}, Case{7120, 7200, false}, Case{0, 0, true}, Case{0, -1, true}}) {
    SCOPED_TRACE(::testing::Message() << c.read << " of " << c.duration);
    EXPECT_EQ(server::readsWhole(c.read, c.duration), c.whole);
  }
}

// The verdict comes from the error's text, so the phrases cover several wordings and both letter
// cases.
TEST(NormalizeRules, AFullDiskIsToldByItsWords) {
  for (const char* t : {"write: No space left on device", "ENOSPC", "Disk full", "not enough space on the volume"})
    EXPECT_TRUE(server::isNoSpace(base::Error(t))) << t;
  // Wrapping must not hide the cause: an error that gained a prefix on its way up still has to be
  // recognised.
  EXPECT_TRUE(server::isNoSpace(base::Error::wrap("encode", base::Error("no space left"))));
  // One word of a phrase is not enough. A false match would send the pass to another store for a
  // failure that has nothing to do with space.
  for (const char* t : {"permission denied", "space", "disk"}) EXPECT_FALSE(server::isNoSpace(base::Error(t))) << t;
}

// The expected figure is the plain estimate of pass 0 multiplied by 13 and then divided by 10 in
// whole numbers, a margin of 30 %. Multiplying first matters: 13 / 10 on its own would be 1.
TEST(NormalizeRules, APassIsEstimatedWithAMargin) {
  norm::Profile p = server::defaultProfile();
  server::MediaRow m;
  m.duration = 3600;
  m.analysis = norm::Analysis{};
  m.analysis->dispW = 1920;
  m.analysis->dispH = 1080;
  const auto passes = norm::passes(p);
  ASSERT_GE(passes.size(), 1u);
  // A source without audio counts one stereo stream.
  ff::Probe silent;
  EXPECT_EQ(server::estimatePass(p, 0, m, silent),
            norm::estimatePasses({passes[0]}, 1920, 1080, 1, 2, passes[0].original, 0, 3600) * 13 / 10);
  ff::Probe surround;
  // Two streams of 2 and 6 channels are expected to count as 2 streams and 6 channels, not as the
  // sum of 8.
  for (int ch : {2, 6}) {
    ff::Stream s;
    s.codecType = "audio";
    s.channels = ch;
    surround.streams.push_back(s);
  }
  EXPECT_EQ(server::estimatePass(p, 0, m, surround),
            norm::estimatePasses({passes[0]}, 1920, 1080, 2, 6, passes[0].original, 0, 3600) * 13 / 10);
  // A pass index beyond the profile's passes gives 0 instead of reading past the end of the list.
  EXPECT_EQ(server::estimatePass(p, 99, m, silent), 0);
}

// ---- With a server ----------------------------------------------------------------------------

class Normalize : public Pipeline {
 protected:
  void SetUp() override {
    Pipeline::SetUp();
    film("f.mkv");
    mediaId = imported("f.mkv");
    exec("DELETE FROM jobs");
    analysed(mediaId, source + "/f.mkv");
    standIn();
  }
  // The stand-in runner: notes each run, fails as the test asks, else finished outputs.
  void standIn() {
    // The lambda reads the fixture's fields when it is called, so a test can change failIn,
    // failAll, failWith or warnings between two runs without installing it again. It belongs to
    // one app: a test that opens a new app has to call standIn again.
    server::setPassRunner(*app, [this](server::App&, const base::Context&, server::Job&, const server::MediaRow&,
                                       const norm::Profile&, int pass, int64_t, double,
                                       const server::PassRecord& rec) -> base::Result<server::PassRun> {
      std::string err;
      {
        std::lock_guard lk(mu);
        // Noted before any failure is decided, so refused attempts count in seen() too.
        runs.push_back({pass, rec.dir, rec.keep});
        // failIn is a path prefix. Set to a store's folder, it fails the runs whose work folder
        // lies in that store and lets the others through; empty, it matches nothing.
        if (!failIn.empty() && rec.dir.starts_with(failIn)) err = failWith;
        if (failAll) err = failWith;
      }
      if (!err.empty()) {
        // A failed run leaves a file behind, so a test can tell a work folder that was kept from
        // one that was dropped or made anew.
        fftest::writeFile(rec.dir + "/partial.mp4", "x");
        return base::fail(err);
      }
      server::PassRun out{pipetest::passResult(rec.dir), false};
      out.result.warnings = warnings;
      return out;
    });
  }
  // The media analysed and its probe stored, as the probe job leaves it (without the job).
  void analysed(int64_t id, const std::string& path) {
    // A failed ASSERT leaves this helper only, not the test that called it.
    auto p = ff::probeFile(base::background(), path);
    ASSERT_TRUE(p) << p.error().message();
    std::string fp = value<std::string>("SELECT fp FROM media WHERE id = ?", id);
    // The upsert lets a test call this again for the same media, to put back an analysis it has
    // removed.
    exec("INSERT INTO source_probes(fp, zprobe) VALUES (?, zprobe(?)) ON CONFLICT(fp) DO UPDATE SET zprobe = "
         "excluded.zprobe",
         fp, p->json);
    exec("UPDATE media SET analysis = ?, duration = 2, passes_total = 2 WHERE id = ?",
         R"({"scan":"progressive","fps":"25","disp_w":320,"disp_h":180,"dynamic":"sdr"})", id);
  }
  // The fixture's own store has position 0, so a store added with a higher position comes after it
  // when the job chooses where to write.
  int64_t addStore(const std::string& name, int position) {
    std::string p = tmp.file(name);
    fs::create_directories(p + "/media");
    return exec("INSERT INTO stores(path, position, created_at) VALUES (?, ?, 0)", p, position);
  }
  struct RunSeen {
    int pass;
    std::string dir;
    std::set<int64_t> keep;
  };
  // Returns a copy taken under the lock, so the caller can index it freely.
  std::vector<RunSeen> seen() {
    std::lock_guard lk(mu);
    return runs;
  }

  int64_t mediaId = 0;
  std::mutex mu;
  std::vector<RunSeen> runs;
  // The default text is one that isNoSpace recognises, so a failure reads as a full store unless
  // the test sets other words.
  std::string failIn, failWith = "write video_0.mp4: No space left on device";
  bool failAll = false;
  std::vector<std::string> warnings;  // of the original and subtitle stages
};

TEST_F(Normalize, APassIsEncodedCommittedAndRecorded) {
  // Made before the run, so that the lines the job logs are captured.
  libtest::LogCapture log;
  auto r = run("normalize", mediaId, "0");
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(seen().size(), 1u);
  // The folder is named after the job's id, which is what lets a later attempt of the same job
  // find it again.
  EXPECT_EQ(seen()[0].dir, storeDir + "/.brindel-tmp/job-" + std::to_string(lastJob));
  EXPECT_FALSE(fs::exists(seen()[0].dir)) << "the work folder goes once committed";
  // The six are one video, one audio, one subtitle, the seek-thumbnail pack and two original
  // tracks. The chapters of the result add no stem.
  EXPECT_EQ(value("SELECT COUNT(*) FROM stems WHERE media_id = ? AND store_id = ?", mediaId, storeId), 6);
  EXPECT_EQ(value("SELECT passes_done FROM media WHERE id = ?", mediaId), 1);
  // Pass 0 also queues the attachment of subtitle files beside the source.
  EXPECT_EQ(queued(mediaId), (std::vector<std::string>{"normalize 1 200", "subs  15"}));
  // The job row takes the media's duration, 2 s.
  EXPECT_DOUBLE_EQ(value<double>("SELECT duration FROM jobs WHERE id = ?", lastJob), 2);
  EXPECT_EQ(value("SELECT source_damage IS NULL FROM media WHERE id = ?", mediaId), 1);
  auto done = log.with("Pass 1/2 of");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_NE(done[0].find("now playable"), std::string::npos) << done[0];
  // rfind from position 0 finds the text at the very start or not at all, so this checks the level
  // and topic the line begins with.
  EXPECT_EQ(done[0].rfind("info encode ", 0), 0u) << done[0];
  // Passes are numbered from 0 in the job's argument, but the event after pass 0 says 1, as
  // passes_done does. One of two passes leaves the media partial.
  EXPECT_EQ(mediaEvents().back(), std::to_string(mediaId) + " partial pass 1");
}

// Four ways for the handler to succeed without calling the runner. The cases share one media and
// run in order, so what one arranges stays for the next unless the loop restores it.
TEST_F(Normalize, WhatNeedsNoEncodeEndsAtOnce) {
  struct Case {
    // The arrange step changes the database or a seam before the run; queued lists the jobs
    // expected afterwards, as "kind arg priority". An empty argument shows as two spaces.
    const char* name;
    std::function<void()> arrange;
    std::string arg;
    std::vector<std::string> queued;
  };
  const std::vector<Case> cases = {
      {"a pass beyond the profile", [] {}, "7", {}},
      {"a media never analysed", [&] { exec("UPDATE media SET analysis = NULL WHERE id = ?", mediaId); }, "0",
       {"probe  10"}},
      // Left to the upgrade from Maintenance.
      {"a later pass of a media of another profile",
       [&] {
         // A video stem of pass 0 that carries another profile's tag is what marks the media as
         // encoded under that profile.
         exec("INSERT INTO stems(media_id, kind, pass, store_id, path, size, profile, created_at) VALUES (?, 'video', "
              "0, ?, 'x', 1, 'old@1', 0)",
              mediaId, storeId);
       },
       "1",
       {}},
      // The fill finds the pass complete: recorded at once, what follows queued.
      {"a fill with nothing missing",
       [&] {
         // The seam replaces the check of what a fill still needs; an empty set with an empty pass
         // means nothing is left to make. It is not put back, so this case has to stay last.
         server::pipelineSeams(*app).needsOf = [](server::App&, const server::MediaRow&, const norm::Profile&, int,
                                                  const ff::Probe&, const std::vector<server::StemRow>&) {
           return std::pair<std::set<int64_t>, norm::Pass>{{}, norm::Pass{}};
         };
         // An old error of pass 0, there so that the check after the loop can show that recording
         // the pass clears it.
         exec("UPDATE media SET track_errors = '{\"0\":[\"x\"]}' WHERE id = ?", mediaId);
       },
       "0+",
       {"normalize 1+ 200", "subs  15"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Drops what the previous case queued and ran, so the comparison below sees this case alone.
    exec("DELETE FROM jobs");
    c.arrange();
    auto r = run("normalize", mediaId, c.arg);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_TRUE(seen().empty());
    EXPECT_EQ(queued(mediaId), c.queued);
    // Restores the analysis that the second case sets to NULL; without it the later cases would
    // end in a probe job too.
    analysed(mediaId, source + "/f.mkv");
  }
  EXPECT_EQ(value("SELECT track_errors IS NULL FROM media WHERE id = ?", mediaId), 1);
  // Comes from the last case: the fill recorded pass 0 as done though nothing was encoded.
  EXPECT_EQ(value("SELECT passes_done FROM media WHERE id = ?", mediaId), 1);
}

// The film itself is ordinary. The test edits its stored probe, which is what the job reads, so no
// real Dolby Vision file is needed.
TEST_F(Normalize, DolbyVisionWithoutABaseLayerIsRefused) {
  auto p = server::mediaProbe(*app, value<std::string>("SELECT fp FROM media WHERE id = ?", mediaId));
  ASSERT_TRUE(p);
  ff::SideData dv;
  // Profile 5 with a compatibility id of 0 is the refused pair. Further down the id alone changes
  // to 1, with the profile still 5, and the pass is accepted.
  dv.set("side_data_type", std::string("DOVI configuration record"));
  dv.set("dv_profile", 5.0);
  dv.set("dv_bl_signal_compatibility_id", 0.0);
  p->mainVideo()->sideDataList.push_back(dv);
  // No WHERE is needed: the one film of this test has the one stored probe.
  exec("UPDATE source_probes SET zprobe = zprobe(?)", ff::probeJSON(*p));
  auto r = run("normalize", mediaId, "0");
  ASSERT_FALSE(r);
  // Final marks a failure that another attempt cannot change.
  EXPECT_TRUE(r.error().is(base::ErrorKind::Final));
  EXPECT_EQ(r.error().message(),
            "Dolby Vision profile 5 (no HDR10 base layer): it cannot be encoded, play it as it is");
  // A base layer another player shows lets it go on.
  p->mainVideo()->sideDataList.back().set("dv_bl_signal_compatibility_id", 1.0);
  exec("UPDATE source_probes SET zprobe = zprobe(?)", ff::probeJSON(*p));
  EXPECT_TRUE(run("normalize", mediaId, "0"));
}

TEST_F(Normalize, ADamagedSourceFailsForGoodBeforePassZeroOnly) {
  // The first 60 % of a 20 s file: its header still says 20 s.
  film("long.mkv", 20);
  int64_t id = imported("long.mkv");
  analysed(id, source + "/long.mkv");
  // The helper above set 2 s. Against that, the cut file would still read as whole, so the true 20
  // s is put back.
  exec("UPDATE media SET duration = 20 WHERE id = ?", id);
  const std::string path = source + "/long.mkv";
  // Cutting by bytes does not stop the picture at an exact second, so the checks below accept 10
  // to 19 s in the texts and anything under 15 s in the stored figure.
  fs::resize_file(path, fs::file_size(path) * 6 / 10);
  // The recorded size follows the cut, so the test is about a damaged file and not about one whose
  // size differs from its row.
  exec("UPDATE source_paths SET size = ? WHERE path = ?", static_cast<int64_t>(fs::file_size(path)), path);
  server::forgetResolved(*app);

  libtest::LogCapture log;
  auto r = run("normalize", id, "0");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(base::ErrorKind::Final));
  const std::string code = server::reasonCode(r.error());
  // The code holds whole seconds, readable then total: a file readable for 12 s would give
  // source_damaged:12:20, and the message would say 0:12 of 0:20.
  EXPECT_TRUE(code.starts_with("source_damaged:1")) << code;
  EXPECT_TRUE(code.ends_with(":20")) << code;
  EXPECT_TRUE(r.error().message().starts_with("the source file is damaged or incomplete: it can be read up to 0:1"))
      << r.error().message();
  EXPECT_TRUE(r.error().message().ends_with(" of 0:20. Replace the file, then encode it again"))
      << r.error().message();
  // The verdict comes before the runner is called, so no encoding time is spent on a broken
  // source.
  EXPECT_TRUE(seen().empty());
  auto damage = base::parseJSON(value<std::string>("SELECT source_damage FROM media WHERE id = ?", id));
  ASSERT_TRUE(damage);
  EXPECT_EQ((*damage)["duration"], 20);
  EXPECT_LT((*damage)["readable"].get<double>(), 15);
  EXPECT_EQ(log.with("the source file is damaged or incomplete, it can be read up to").size(), 1u);
  // The stop hook keeps the reason on the media.
  server::Job j;
  j.kind = "normalize";
  j.ref = id;
  // The hook is called by hand because the jobs' runner is not at work in these tests. It is
  // expected to store the short reason code, not the long message.
  app->jobs->stopHook("normalize")(*app, j, r.error());
  EXPECT_EQ(value<std::string>("SELECT norm_error FROM media WHERE id = ?", id), code);

  // A later pass never reads the source through.
  exec("UPDATE media SET duration = 2 WHERE id = ?", id);
  EXPECT_TRUE(run("normalize", id, "1"));
  EXPECT_EQ(seen().size(), 1u);
}

// When an output is too short, shortVerdict decides by the source: one that reads to its end
// leaves the blame with the encoder, and one that stops early is damaged.
TEST_F(Normalize, AnOutputTooShortBlamesTheEncoderOrTheSource) {
  auto m = server::loadMedia(*app, mediaId);
  ASSERT_TRUE(m);
  const base::Error other("something else");
  // An error that is not about a short output comes back with its message unchanged.
  EXPECT_EQ(server::shortVerdict(*app, base::background(), source + "/f.mkv", *m, other).message(), "something else");

  // Wrapped as a commit would return it, so the verdict has to look beneath the outer message.
  const base::Error shortErr = base::Error::wrap("commit", norm::shortError("video_0.mp4", 1.2, 2.0));
  auto sound = server::shortVerdict(*app, base::background(), source + "/f.mkv", *m, shortErr);
  // Not final: the source is sound, so another attempt may still succeed.
  EXPECT_FALSE(sound.is(base::ErrorKind::Final));
  EXPECT_TRUE(sound.message().starts_with("an encoded file is shorter than the source: ")) << sound.message();
  // The code gives whole seconds: 1.2 of 2.0 becomes 1:2, followed by the file's name.
  EXPECT_EQ(server::reasonCode(sound), "short_encode:1:2:video_0.mp4");
  // The typed error stays reachable inside the new one, so callers can still ask for it.
  EXPECT_TRUE(sound.as<norm::ShortError>());

  // The same against a source that stops early.
  film("cut.mkv", 20);
  fs::resize_file(source + "/cut.mkv", fs::file_size(source + "/cut.mkv") / 2);
  m->duration = 20;
  // The error is the same as before; the cut file and the 20 s set on the loaded row alone turn
  // the verdict. The database row is not changed.
  auto damaged = server::shortVerdict(*app, base::background(), source + "/cut.mkv", *m, shortErr);
  EXPECT_TRUE(damaged.is(base::ErrorKind::Final));
  EXPECT_TRUE(server::reasonCode(damaged).starts_with("source_damaged:")) << server::reasonCode(damaged);
}

TEST_F(Normalize, AFullStoreSendsThePassToTheNext) {
  libtest::LogCapture log;
  int64_t second = addStore("second", 1);
  // Only the first store refuses. The default failWith reads as a full disk, which is what makes
  // the job try the next store instead of failing.
  failIn = storeDir;
  auto r = run("normalize", mediaId, "1");
  ASSERT_TRUE(r) << r.error().message();
  // Both attempts belong to one call of the handler: the move to the next store needs no new try
  // of the job.
  ASSERT_EQ(seen().size(), 2u);
  EXPECT_TRUE(seen()[0].dir.starts_with(storeDir));
  EXPECT_TRUE(seen()[1].dir.starts_with(tmp.file("second")));
  EXPECT_FALSE(fs::exists(seen()[0].dir)) << "the full store's work folder is dropped";
  // The whole set of six lands in the second store; the pass is not split between the two.
  EXPECT_EQ(value("SELECT COUNT(*) FROM stems WHERE store_id = ?", second), 6);
  EXPECT_EQ(log.with("filled up while writing: switching to the next one").size(), 1u);
}

TEST_F(Normalize, AnAttemptResumesInTheStoreThatHoldsItsWorkFolder) {
  int64_t second = addStore("second", 1);
  // An earlier attempt failed in the second store: its folder stays for the next.
  failAll = true;
  // These words do not read as a full disk, so the job fails where it is and keeps its work
  // folder.
  failWith = "encoder crashed";
  failIn.clear();
  // With the first store disabled, the first attempt has to go to the second one.
  exec("UPDATE stores SET enabled = 0 WHERE id = ?", storeId);
  auto r = run("normalize", mediaId, "1");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "encoder crashed");
  const std::string kept = seen().back().dir;
  EXPECT_TRUE(fs::exists(kept + "/partial.mp4"));
  // The first store, ahead by position, is available again. Without the kept folder the next
  // attempt would have no reason to prefer the second.
  exec("UPDATE stores SET enabled = 1 WHERE id = ?", storeId);
  failAll = false;
  // run() looks for a queued row of the same kind, media and argument. Queueing this one again
  // keeps its id, and with it the folder's name; otherwise a new row would get a new folder.
  exec("UPDATE jobs SET state = 'queued' WHERE id = ?", lastJob);
  ASSERT_TRUE(run("normalize", mediaId, "1"));
  EXPECT_EQ(seen().back().dir, kept);
  EXPECT_EQ(value("SELECT COUNT(*) FROM stems WHERE store_id = ?", second), 6);
}

TEST_F(Normalize, NineFullStoresAreTheMost) {
  // Ten more stores make eleven, two beyond the number the job tries.
  for (int i = 1; i < 11; ++i) addStore("s" + std::to_string(i), i);
  failAll = true;
  auto r = run("normalize", mediaId, "1");
  ASSERT_FALSE(r);
  // After the last try, the error the caller gets still reads as a full disk.
  EXPECT_TRUE(server::isNoSpace(r.error()));
  EXPECT_EQ(seen().size(), 9u);
  // A wait for later is never a full disk.
  runs.clear();
  failWith = "no space left";
  server::setPassRunner(*app, [](server::App&, const base::Context&, server::Job&, const server::MediaRow&,
                                 const norm::Profile&, int, int64_t, double,
                                 const server::PassRecord&) -> base::Result<server::PassRun> {
    // The text contains words that isNoSpace matches, but the error asks for a wait of 60 s. The
    // wait has to win, or the job would wander through the stores instead of coming back later.
    return base::fail(server::errLater("no space left for the chunks", std::chrono::seconds(60)));
  });
  r = run("normalize", mediaId, "1");
  ASSERT_FALSE(r);
  EXPECT_TRUE(server::laterOf(r.error()));
}

// A real store on a tmpfs of its own (mounted in a mount namespace): full when the pass is
// tried, made larger by a remount, and the next try of the job finishes the pass on it.
TEST_F(Normalize, APassRefusedByAFullStoreGoesOnOnceTheStoreIsFreed) {
  // The test starts itself again inside a mount namespace and there takes the path below. The
  // outer run only reads the exit status: negative when no namespace could be made, 42 when the
  // mount was refused, 0 when the inner test passed.
  if (!brindel::testing::inMountNamespace()) {
    int status = brindel::testing::runInMountNamespace("Normalize.APassRefusedByAFullStoreGoesOnOnceTheStoreIsFreed");
    if (status < 0) GTEST_SKIP() << "no mount namespace here";
    if (status == 42) GTEST_SKIP() << "tmpfs mounts are refused inside the namespace";
    EXPECT_EQ(status, 0) << "the test inside the mount namespace failed";
    return;
  }
  // 4 GiB is under the 5 GiB every store keeps free; tmpfs takes no memory until written.
  if (::mount("tmpfs", storeDir.c_str(), "tmpfs", 0, "size=4g") != 0) ::_exit(42);
  // The new mount hides the folder SetUp made in the store, so media has to be created again on
  // the tmpfs.
  fs::create_directories(storeDir + "/media");
  auto r = run("normalize", mediaId, "1");
  ASSERT_FALSE(r);
  auto later = server::laterOf(r.error());
  // The lack of space is reported as a wait, not as a failure, so the job can be tried again once
  // there is room.
  ASSERT_TRUE(later) << r.error().message();
  EXPECT_TRUE(later->first.starts_with("no store has enough free space")) << later->first;
  EXPECT_TRUE(seen().empty());

  // A remount changes the size limit and keeps the contents. 20 GiB leaves room above the 5 GiB
  // reserve.
  ASSERT_EQ(::mount("tmpfs", storeDir.c_str(), "tmpfs", MS_REMOUNT, "size=20g"), 0) << std::strerror(errno);
  exec("UPDATE jobs SET state = 'queued' WHERE id = ?", lastJob);
  r = run("normalize", mediaId, "1");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(seen().size(), 1u);
  EXPECT_EQ(value("SELECT COUNT(*) FROM stems WHERE store_id = ? AND pass = 1", storeId), 6);
  // Only pass 1 ran here, yet the count is 2: it follows the number of the pass, not how many runs
  // there were.
  EXPECT_EQ(value("SELECT passes_done FROM media WHERE id = ?", mediaId), 2);
  ::umount(storeDir.c_str());
}

// ---- Killed between a pass's commit and its record ---------------------------------------

constexpr const char* kCommittedChild = "BRINDEL_PASS_COMMITTED_CHILD";

// The child: a server on the parent's data folder runs the parent's normalize job of pass 2
// with finished outputs and stops dead once the commit's transaction is written.
TEST(PassCommittedKill, Child) {
  // In an ordinary run of the suite the variable is not set and this test skips itself; it works
  // only as the child of the test below.
  const char* spec = std::getenv(kCommittedChild);
  if (!spec) GTEST_SKIP() << "started by Normalize.APassCommittedBeforeAKillIsRecordedNotEncodedAgain";
  auto parts = base::Json::parse(spec);
  server::Config cfg;
  cfg.dataDir = parts["data"].get<std::string>();
  auto a = server::makeNew(cfg);
  ASSERT_TRUE(a);
  server::App& app = **a;
  const std::string mark = parts["mark"].get<std::string>();
  // The probe is called at named points of the commit. At "written" the transaction is in the
  // database but the handler has not gone on to record the pass.
  server::setCommitProbe(app, [mark](std::string_view at) {
    if (at != "written") return;
    // The parent waits for this file before it kills the process, so the mark must not appear
    // earlier than the commit.
    fftest::writeFile(mark, "");
    for (;;) ::pause();  // until the test kills this process
  });
  server::setPassRunner(app, [](server::App&, const base::Context&, server::Job&, const server::MediaRow&,
                                const norm::Profile&, int, int64_t, double,
                                const server::PassRecord& rec) -> base::Result<server::PassRun> {
    auto result = pipetest::passResult(rec.dir);
    // A failed track that exists only in this process's result. The parent checks later that its
    // reason outlived the kill, so it has to be saved with the commit.
    result.audioFailed = {{1, "track 2 cannot be read", "unreadable"}};
    return server::PassRun{std::move(result), false};
  });
  server::Job j;
  // The parent's own row is used, not a new one, because the test is about that same job being run
  // again.
  j.id = parts["job"].get<int64_t>();
  j.kind = "normalize";
  j.ref = parts["media"].get<int64_t>();
  j.arg = "1";
  j.state = "running";
  (void)app.jobs->handler("normalize")(app, base::background(), j);
}

// A kill after the commit's transaction and before the pass is recorded: the job's next run
// records the pass and queues what follows without running the encoder again.
TEST_F(Normalize, APassCommittedBeforeAKillIsRecordedNotEncodedAgain) {
  // Inserted as already running, with one attempt counted, because the child process calls the
  // handler and not run().
  int64_t job = exec("INSERT INTO jobs(kind, ref, arg, state, attempts, started_at, created_at) "
                     "VALUES ('normalize', ?, '1', 'running', 1, 0, 0)",
                     mediaId);
  // Both are copies: the data folder's path has to outlive the app that is closed next.
  const std::string mark = tmp.file("stopped"), data = app->cfg.dataDir;
  // The app is closed and destroyed before the child starts, so the two processes do not work on
  // the same data folder at once.
  server::close(*app);
  app.reset();
  base::Json spec = {{"data", data}, {"mark", mark}, {"job", job}, {"media", mediaId}};
  // The filter must name the child test exactly and the variable must be the one it reads;
  // otherwise the child skips itself and the mark never comes.
  pid_t pid = brindel::testing::startSelf("PassCommittedKill.Child", kCommittedChild, spec.dump());
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(brindel::testsupport::eventually([&] { return fs::exists(mark); }, std::chrono::seconds(60),
                                               std::chrono::milliseconds(50)))
      << "the child never committed";
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);

  // The start again: the running job back in the queue (as the runner's start does), the
  // commit folder's files moved to their names.
  server::Config cfg;
  cfg.dataDir = data;
  auto a = server::makeNew(cfg);
  ASSERT_TRUE(a);
  // app is a reference to the one held by temp, so the fixture's helpers and TearDown work on the
  // new server from here on.
  app = std::move(*a);
  libtest::LogCapture log;
  standIn();
  exec("UPDATE jobs SET state = 'queued', worker = NULL, lease_until = NULL WHERE state = 'running'");
  server::settleLayout(*app);
  // The state the kill left: all six stems are in the database while passes_done is still 0.
  // Without both, the run below would not test the recovery.
  ASSERT_EQ(value("SELECT COUNT(*) FROM stems WHERE media_id = ? AND pass = 1", mediaId), 6);
  ASSERT_EQ(value("SELECT passes_done FROM media WHERE id = ?", mediaId), 0) << "not recorded before the kill";

  auto r = run("normalize", mediaId, "1");
  ASSERT_TRUE(r) << r.error().message();
  // Shows that run() took up the queued row. A new job would know nothing of the commit.
  EXPECT_EQ(lastJob, job);
  EXPECT_TRUE(seen().empty()) << "the committed pass was encoded again";
  EXPECT_EQ(value("SELECT passes_done FROM media WHERE id = ?", mediaId), 2);
  EXPECT_EQ(value("SELECT COUNT(*) FROM stems WHERE media_id = ? AND pass = 1", mediaId), 6);
  // Pass 1 is the last of two, so no further normalize job follows.
  EXPECT_EQ(queued(mediaId), (std::vector<std::string>{"trash  900", "qa  900"}));
  EXPECT_EQ(log.with("pass 2: made before the stop, recorded now").size(), 1u);
  EXPECT_EQ(value<std::string>("SELECT track_errors FROM media WHERE id = ?", mediaId), R"({"1":["unreadable"]})")
      << "the pass's failed track was lost with the kill";

  // A job of the same pass that committed nothing encodes as ever.
  exec("UPDATE jobs SET state = 'queued', stage = '' WHERE id = ?", job);
  // With its stage emptied, the job no longer counts as having committed, even though the six
  // stems are still there, so the runner is called again.
  ASSERT_TRUE(run("normalize", mediaId, "1"));
  EXPECT_EQ(seen().size(), 1u);
}

// The column holds a JSON object from pass number to messages. Setting a pass replaces its own
// list and leaves the others; an empty list removes the key, and removing the last key gives NULL,
// not an empty object.
TEST_F(Normalize, TrackErrorsMergeByPass) {
  server::setTrackErrors(*app, mediaId, 0, {"a"});
  server::setTrackErrors(*app, mediaId, 1, {"b", "c"});
  EXPECT_EQ(value<std::string>("SELECT track_errors FROM media WHERE id = ?", mediaId), R"({"0":["a"],"1":["b","c"]})");
  server::setTrackErrors(*app, mediaId, 0, {});
  EXPECT_EQ(value<std::string>("SELECT track_errors FROM media WHERE id = ?", mediaId), R"({"1":["b","c"]})");
  server::setTrackErrors(*app, mediaId, 1, {});
  EXPECT_EQ(value("SELECT track_errors IS NULL FROM media WHERE id = ?", mediaId), 1);
  // One event for each of the four changes. Reading them also empties the queue, so the next check
  // sees only what the fifth call publishes.
  EXPECT_EQ(mediaEvents().size(), 4u);
  server::setTrackErrors(*app, mediaId, 1, {});  // nothing to remove: no event
  EXPECT_TRUE(mediaEvents().empty());
}

TEST_F(Normalize, AnOriginalTrackThatCannotBeCopiedIsATrackError) {
  // Such a track exists only in the source: the inbox clean-up must not delete it.
  warnings = {norm::copyFailure(3, "Invalid data found"), "subtitles 4: unsupported codec dvb_teletext"};
  // Two warnings go in and one error is expected: the failed copy of an original track is kept,
  // the subtitle's warning is not. The pass itself still succeeds.
  auto r = run("normalize", mediaId, "1");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(value<std::string>("SELECT track_errors FROM media WHERE id = ?", mediaId),
            R"({"1":["track 3 cannot be copied: Invalid data found"]})");
  // The pass made again with every track clears it.
  warnings.clear();
  // The earlier job is no longer queued, so this is a new job for the same pass, and its clean
  // result replaces the old list.
  ASSERT_TRUE(run("normalize", mediaId, "1"));
  EXPECT_EQ(value("SELECT track_errors IS NULL FROM media WHERE id = ?", mediaId), 1);
}

TEST_F(Normalize, WorkFoldersGoOnceTheirJobIsOver) {
  struct Case {
    const char* kind;
    const char* state;  // empty: no row
    bool kept;
  };
  // A normalize job that failed or was cancelled keeps its folder, since a later attempt can
  // resume from it. Other kinds lose theirs in the same states, and a folder whose job has no row
  // goes as well.
  const std::vector<Case> cases = {
      {"normalize", "done", false},    {"normalize", "", false},         {"normalize", "failed", true},
      {"normalize", "cancelled", true}, {"normalize", "queued", true},   {"normalize", "running", true},
      {"direct", "failed", false},      {"subs", "cancelled", false},
  };
  std::vector<std::pair<std::string, bool>> dirs;
  for (const Case& c : cases) {
    // Ids from 100000 up stand for jobs without a row, far above those the table gives out here.
    int64_t id = std::string(c.state).empty()
                     ? 100000 + static_cast<int64_t>(dirs.size())
                     : exec("INSERT INTO jobs(kind, ref, state, created_at) VALUES (?, 1, ?, 0)", c.kind, c.state);
    std::string d = storeDir + "/.brindel-tmp/job-" + std::to_string(id);
    // The inner folder means the clean-up has to remove a tree, not just an empty directory.
    fs::create_directories(d + "/chunk-0000");
    dirs.emplace_back(d, c.kept);
  }
  // Not a job's folder: left alone.
  fs::create_directories(storeDir + "/.brindel-tmp/job-x");
  // The name fits a job's folder, but it is a plain file, so the sweep has to check the type as
  // well as the name.
  fftest::writeFile(storeDir + "/.brindel-tmp/job-77", "a file");
  server::cleanWorkDirs(*app);
  for (auto& [d, kept] : dirs) EXPECT_EQ(fs::exists(d), kept) << d;
  EXPECT_TRUE(fs::exists(storeDir + "/.brindel-tmp/job-x"));
  EXPECT_TRUE(fs::exists(storeDir + "/.brindel-tmp/job-77"));

  // A done job's folder goes from every store, whatever the store's state.
  int64_t other = addStore("other", 1);
  // A disabled store takes no new passes but may still hold old work, so it must not be passed
  // over.
  exec("UPDATE stores SET enabled = 0 WHERE id = ?", other);
  fs::create_directories(tmp.file("other") + "/.brindel-tmp/job-5");
  fs::create_directories(storeDir + "/.brindel-tmp/job-5");
  server::dropWorkDirs(*app, 5);
  EXPECT_FALSE(fs::exists(tmp.file("other") + "/.brindel-tmp/job-5"));
  EXPECT_FALSE(fs::exists(storeDir + "/.brindel-tmp/job-5"));
}

}  // namespace normtest

namespace normtest {

TEST_F(Normalize, TheLineThatEndsAPassSaysWhatTheMediaIsNow) {
  auto m = server::loadMedia(*app, mediaId);
  ASSERT_TRUE(m);
  server::Job job;
  // Start and end are in seconds: from 1000 to 1060 is one minute, and 120 s of media in 60 s
  // gives 2.0×.
  job.startedAt = 1000;
  struct Case {
    int pass, passes;
    bool remote;
    double duration;
    int64_t now;
    std::vector<std::string> has, hasNot;
  };
  // The last pass of the profile says "fully normalized", even when it is also the first, as with
  // 1 of 1; an earlier one says "now playable". A duration of 0 leaves out the speed, which could
  // not be worked out.
  const std::vector<Case> cases = {
      {0, 2, false, 120, 1060, {"Pass 1/2 of ", " done in 1 min 00 s", "(2.0\u00d7 realtime)", "now playable"},
       {"remote", "fully normalized"}},
      {1, 2, true, 120, 1060, {"Pass 2/2 of ", "remote workers", "fully normalized"}, {"now playable"}},
      {0, 1, false, 0, 1001, {"Pass 1/1 of ", " done in 1.0 s", "fully normalized"}, {"realtime", "now playable"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pass);
    m->duration = c.duration;
    const std::string line =
        console::plain(server::passDoneLine(*app, job, *m, c.pass, c.passes, c.remote, c.now));
    for (const auto& t : c.has) EXPECT_NE(line.find(t), std::string::npos) << line << " lacks " << t;
    for (const auto& t : c.hasNot) EXPECT_EQ(line.find(t), std::string::npos) << line << " has " << t;
  }
}

// audioHave turns the ids of the kept stems into a test that says whether an audio target is
// already there and need not be encoded.
TEST_F(Normalize, AFillSkipsTheAudioItKeeps) {
  auto stem = [&](int track, int64_t kbps, bool night) {
    server::StemInfo info;
    info.audio = norm::AudioRung{.codec = "aac", .channels = 2, .kbps = kbps};
    info.track = track;
    info.night = night;
    // The track, the rung and the night flag go into the info column, which is what the targets
    // are compared with.
    return exec("INSERT INTO stems(media_id, kind, pass, store_id, path, size, info, created_at) VALUES (?, 'audio', 0, "
                "?, 'x', 1, ?, 0)",
                mediaId, storeId, db::jsonString(info));
  };
  const int64_t kept = stem(0, 160, false);
  const int64_t night = stem(1, 160, true);
  const int64_t notKept = stem(2, 160, false);
  // With nothing kept, the function returned is empty, so a caller has to check it before calling
  // it.
  EXPECT_FALSE(server::audioHave(*app, mediaId, {}));
  auto have = server::audioHave(*app, mediaId, {kept, night});
  ASSERT_TRUE(have);
  auto target = [](int track, int64_t kbps) {
    norm::AudioTarget t;
    t.track = track;
    t.rung = {.codec = "aac", .channels = 2, .kbps = kbps};
    return t;
  };
  // Track and rung both have to agree: track 0 at 160 kbps is there, the same track at 96 is not.
  EXPECT_TRUE(have(target(0, 160)));
  EXPECT_FALSE(have(target(0, 96))) << "another rung";
  EXPECT_FALSE(have(target(1, 160))) << "a night variant is made again";
  // This stem is in the table with the right track and rung, but its id was not among the kept
  // ones, so it does not count.
  EXPECT_FALSE(have(target(2, 160))) << "not kept";
  (void)notKept;
}

}  // namespace normtest
