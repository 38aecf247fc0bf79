// Re-planning when a profile changes: which stored renditions still give a pass (needsOf),
// the upgrade that keeps what fits and deletes the rest (never a rendition of another
// subsystem), the obsolete marks, the pass totals that follow the profiles, and the two ways
// of asking for an encode again.
#include <gtest/gtest.h>

#include <filesystem>

#include "base/jsonvalue.h"
#include "db/settings.h"
#include "db/read.h"
#include "ff/probe.h"
#include "norm/caps.h"
#include "norm/profile.h"
#include "pipeline/fixture.h"
#include "server/core/app.h"
#include "server/logcapture.h"
#include "server/pipeline/media.h"
#include "server/pipeline/normalize.h"
#include "server/pipeline/passtotals.h"
#include "server/pipeline/encodeprofiles.h"
#include "server/pipeline/detail/qa.h"
#include "server/pipeline/detail/replan.h"
#include "server/library/sources.h"
#include "server/library/storednames.h"
#include "server/playback/stems.h"
#include "db/tx.h"

namespace replantest {

using namespace brindel;
namespace fs = std::filesystem;
using pipetest::Pipeline;

// The two video rungs differ in height and bitrate cap, so a test that needs a different encode
// copies one and changes a single field. Both fit under the 180-line test source, so neither would
// need upscaling.
const norm::Rung k180{.height = 180, .codec = "h264", .bits = 8, .crf = 23, .maxKbps = 900};
const norm::Rung k90{.height = 90, .codec = "h264", .bits = 8, .crf = 23, .maxKbps = 300};
const norm::AudioRung kStereo{.codec = "aac", .channels = 2, .kbps = 160};

// The fixture holds one imported media whose probe is stored and whose analysis is written by
// hand, so no probe or analysis job has to run. Tests of needsOf build their rows in memory with
// video, audio and other. Tests of calls that read the database insert rows with stored, which
// also writes a file.
class Replan : public Pipeline {
 protected:
  void SetUp() override {
    // The base fixture has to be set up first, because make, imported, exec and app are all used
    // from here on.
    Pipeline::SetUp();
    // Two stereo tracks.
    make("f.mkv", {"-f", "lavfi", "-i", "testsrc2=size=320x180:rate=25:duration=2", "-f", "lavfi", "-i",
                   "sine=frequency=440:duration=2", "-f", "lavfi", "-i", "sine=frequency=220:duration=2", "-map", "0",
                   "-map", "1", "-map", "2", "-ac", "2", "-c:v", "libx264", "-preset", "ultrafast", "-c:a", "aac"});
    mediaId = imported("f.mkv");
    // Jobs left from the import would show up in queued() and could change what the calls under
    // test decide, so each test starts with an empty queue.
    exec("DELETE FROM jobs");
    fp = value<std::string>("SELECT fp FROM media WHERE id = ?", mediaId);
    probe = storeProbe(mediaId, "f.mkv");
    // The planner reads these facts from the row instead of measuring the file: progressive, SDR,
    // 25 fps and 320x180. The duration matches the two seconds generated above, and passes_total
    // matches the two passes of the profile built below.
    exec("UPDATE media SET analysis = ?, duration = 2, passes_total = 2 WHERE id = ?",
         R"({"scan":"progressive","fps":"25","disp_w":320,"disp_h":180,"dynamic":"sdr"})", mediaId);
    // Software H.264 and a hardware one.
    norm::Capabilities caps;
    // The capabilities are fixed here so that the choice of encoder does not depend on the machine
    // running the test. The hardware encoder is offered for 8 bits only; for 10 bits libx264 is
    // the one choice.
    caps.encoders = {{"libx264", true}, {"h264_vaapi", true}};
    caps.encoders10 = {{"libx264", true}};
    caps.filters = {{"scale", true}};
    caps.scaler = "swscale";
    app->caps = std::make_shared<const norm::Capabilities>(caps);
    // Pass 0 gets an exact list of targets: 180p and 90p video and one stereo audio rung. The
    // needsOf tests ask about pass 0, so what they report as missing can be compared with these
    // constants.
    profile = norm::withPass(server::defaultProfile(), 0, {k180, k90}, {kStereo}, true, false);
    profile.trick = 10;
  }
  // The row is read again at each call, so changes a test made with SQL are seen. If loading
  // fails, the test is marked as failed and an empty row is returned, which avoids dereferencing
  // an empty result.
  server::MediaRow media() {
    auto m = server::loadMedia(*app, mediaId);
    EXPECT_TRUE(m);
    return m ? *m : server::MediaRow{};
  }
  // The rung and encoder in info describe how the row was made, and the cases vary them. The
  // profile label stays empty, so a test that depends on labels has to set it itself.
  server::StemRow video(int64_t id, const norm::Rung& r, const std::string& encoder, int pass = 0) {
    server::StemRow s;
    s.id = id;
    s.kind = "video";
    s.pass = pass;
    s.H = static_cast<int>(r.height);
    s.dynamic = "sdr";
    s.codec = "avc1.64000d";
    s.origin = "source";
    s.info.rung = r;
    s.info.encoder = encoder;
    return s;
  }
  // The track number lets a test cover one or both of the source's audio tracks with the same
  // rung. The night flag is the one difference between a normal row and a night variant.
  server::StemRow audio(int64_t id, int track, bool night = false) {
    server::StemRow s;
    s.id = id;
    s.kind = "audio";
    s.origin = "source";
    s.info.audio = kStereo;
    s.info.track = track;
    s.info.night = night;
    return s;
  }
  server::StemRow other(int64_t id, const std::string& kind) {
    server::StemRow s;
    s.id = id;
    s.kind = kind;
    s.origin = "source";
    return s;
  }
  // A stem row with its file in the store.
  int64_t stored(const std::string& kind, int pass, int height, const std::string& info, const std::string& origin,
                 const std::string& label) {
    // The counter gives each row a path of its own, so deleting one rendition with its file cannot
    // take away the file of another. The file is one byte long, which agrees with the size of 1 in
    // the row.
    const std::string rel = "media/" + fp + "/s" + std::to_string(++files) + ".mp4";
    fs::create_directories(fs::path(storeDir + "/" + rel).parent_path());
    fftest::writeFile(storeDir + "/" + rel, "x");
    // The insert returns the new row's id, which the tests keep to look the row up after an
    // upgrade. An empty label is stored as given, not as NULL.
    return exec("INSERT INTO stems(media_id, kind, pass, store_id, path, size, codec, height, dynamic, info, origin, "
                "profile, created_at) VALUES (?, ?, ?, ?, ?, 1, 'avc1.64000d', ?, 'sdr', ?, ?, ?, 0)",
                mediaId, kind, pass, storeId, rel, height, info, origin, label);
  }
  bool exists(int64_t id) { return value("SELECT COUNT(*) FROM stems WHERE id = ?", id) == 1; }

  int64_t mediaId = 0;
  std::string fp;
  ff::Probe probe;
  norm::Profile profile;
  int files = 0;
};

// A stored row gives a target when its encode settings match and its encoder is of the kind the
// plan would use now. needsOf answers with two things at once: the ids to keep and the targets
// that still have to be made.
TEST_F(Replan, AStoredVideoGivesATargetOfTheSameEncodeOnTheSameKindOfEncoder) {
  norm::Rung otherCRF = k180;
  otherCRF.crf = 20;
  norm::Rung otherBits = k180;
  otherBits.bits = 10;
  struct Case {
    const char* name;
    std::string mode;  // "speed" picks the hardware encoder first
    std::vector<server::StemRow> rows;
    std::set<int64_t> keep;
    std::vector<norm::Rung> missing;
  };
  // In the second case "speed" plans h264_vaapi, but both rows came from libx264, so nothing is
  // kept and both rungs are missing. In the third, row 1 came from h264_vaapi and is kept, while
  // 90p has no row and stays missing. The missing rungs are listed in the order of the profile,
  // 180p before 90p.
  const std::vector<Case> cases = {
      {"both made in software", "quality", {video(1, k180, "libx264"), video(2, k90, "libx264")}, {1, 2}, {}},
      {"made in software, now planned on the chip", "speed", {video(1, k180, "libx264"), video(2, k90, "libx264")},
       {}, {k180, k90}},
      {"made on the chip, planned on the chip", "speed", {video(1, k180, "h264_vaapi")}, {1}, {k90}},
      {"an encoder the table does not list counts as software", "quality", {video(1, k180, "x264-custom")}, {1}, {k90}},
      {"another quality number", "quality", {video(1, otherCRF, "libx264")}, {}, {k180, k90}},
      {"another bit depth", "quality", {video(1, otherBits, "libx264")}, {}, {k180, k90}},
      // The 90p one is 180p high: it cannot give the 90p target, and one row gives one target.
      {"one row never gives two targets", "quality", {video(1, k180, "libx264"), video(2, k180, "libx264")}, {1},
       {k90}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The mode is set on a copy, so a case that asks for "speed" does not change the plan of the
    // next one.
    norm::Profile p = profile;
    p.mode = c.mode;
    auto [keep, missing] = server::needsOf(*app, media(), p, 0, probe, c.rows);
    std::set<int64_t> videoKeep;
    for (int64_t id : keep)
      if (id <= 2) videoKeep.insert(id);
    EXPECT_EQ(videoKeep, c.keep);
    EXPECT_EQ(missing.video, c.missing);
  }
}

// A rendition can be absent from the keep set and still not be missing, when a later pass of the
// same profile is going to make that rung.
TEST_F(Replan, ALaterPassThatMakesTheSameRenditionCountsAsGiving) {
  // The label joins the profile's name and version. needsOf uses it to tell whether a row of a
  // later pass belongs to the plan being followed, so it has to come from this very profile.
  const std::string label = server::profileLabel(profile);
  server::StemRow later = video(5, k180, "libx264", 1);
  later.info.rung->crf = 30;  // not the same encode: it is not kept, but pass 1 makes it again
  later.profile = label;
  auto [keep, missing] = server::needsOf(*app, media(), profile, 0, probe, {later});
  EXPECT_TRUE(keep.empty());
  EXPECT_EQ(missing.video, std::vector<norm::Rung>{k90});
  // Under another profile's label the row says nothing about what pass 1 of this profile will
  // make. The 180p target is therefore missing again, next to 90p, which never had a row.
  later.profile = "films@3";
  EXPECT_EQ(server::needsOf(*app, media(), profile, 0, probe, {later}).second.video, (std::vector<norm::Rung>{k180, k90}));
}

// The source has two audio tracks, so one rung stands for two renditions. A row that fits is kept
// even while the rung is still missing: with track 0 alone, row 1 stays and the rung is reported
// for the sake of track 1.
TEST_F(Replan, AnAudioRungIsGivenOnlyWhenEveryTrackHasIt) {
  struct Case {
    const char* name;
    std::vector<server::StemRow> rows;
    std::set<int64_t> keep;
    bool missing;
  };
  const std::vector<Case> cases = {
      {"both tracks", {audio(1, 0), audio(2, 1)}, {1, 2}, false},
      {"only one track", {audio(1, 0)}, {1}, true},
      {"a night variant does not count", {audio(1, 0), audio(2, 1, true)}, {1}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [keep, missing] = server::needsOf(*app, media(), profile, 0, probe, c.rows);
    EXPECT_EQ(keep, c.keep);
    EXPECT_EQ(missing.audio.empty(), !c.missing);
  }
}

// A trick pack settles the extras by itself. Subtitles settle them only when the profile has trick
// 0; with trick 10 the thumbnails are still owed, so the pass has to make its extras again.
TEST_F(Replan, ExtrasAreGivenByAPackOrBySubtitlesWithoutThumbnails) {
  struct Case {
    const char* name;
    int64_t trick;
    std::vector<server::StemRow> rows;
    bool missing;
  };
  const std::vector<Case> cases = {
      {"a stored pack", 10, {other(1, "trick")}, false},
      {"subtitles and a profile without thumbnails", 0, {other(1, "sub")}, false},
      {"subtitles but thumbnails every 10 s", 10, {other(1, "sub")}, true},
      {"nothing", 0, {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    norm::Profile p = profile;
    p.trick = c.trick;
    auto [keep, missing] = server::needsOf(*app, media(), p, 0, probe, c.rows);
    EXPECT_EQ(missing.extras, c.missing);
    // Row 1 is kept exactly when it settles the extras. In the case without rows there is nothing
    // to keep, and the count is 0 as well.
    EXPECT_EQ(keep.count(1), c.missing ? 0u : 1u);
  }
}

// The stored rows carry the label of version 1 while version 2 is the current one. Each row
// differs in what should decide its fate: its encode settings for the first two, its origin for
// the others.
TEST_F(Replan, AnUpgradeKeepsWhatFitsAndLeavesOtherSubsystemsRenditionsAlone) {
  // The default profile now: a ladder of 180p and 90p H.264.
  norm::Profile now = server::defaultProfile();
  now.ladder = {{180, 900}, {90, 300}};
  now.codecs = {"h264"};
  now.version = 2;
  // Inserting a higher version under the same name makes it the one that loadProfile returns, and
  // it changes the label from default@1 to default@2. That difference is what makes the media out
  // of date.
  exec("INSERT INTO profiles(name, version, body, created_at) VALUES ('default', 2, ?, 0)", norm::json(now));
  auto p = server::loadProfile(*app, "default");
  ASSERT_TRUE(p);
  const auto passes = norm::passes(*p);
  ASSERT_FALSE(passes.empty());
  ASSERT_FALSE(passes[0].video.empty());
  // Taking the rung from the computed plan, not writing it out by hand, guarantees that the
  // fitting row matches a real target in all its fields, including those the ladder entries do not
  // name.
  const norm::Rung r = passes[0].video.back();  // the smallest: made in pass 0
  server::StemInfo fitting;
  fitting.rung = r;
  fitting.encoder = "libx264";
  // At 720 lines and with a crf five higher, this encode matches neither the 180p nor the 90p
  // target, so it cannot be kept by chance.
  server::StemInfo tall = fitting;
  tall.rung->height = 720;
  tall.rung->crf += 5;

  const std::string old = "default@1";
  // The row is stored under pass 1 although the new plan makes this rung in pass 0. The upgrade
  // has to renumber it as well as relabel it.
  const int64_t fits = stored("video", 1, static_cast<int>(r.height), db::jsonString(fitting), "source", old);
  const int64_t stale = stored("video", 0, 720, db::jsonString(tall), "source", old);
  const int64_t ext = stored("sub", 0, 0, "{}", "external", old);
  // This row has the same encode and label as the stale one. Only its origin differs, so its
  // survival shows that the origin decides and not the fit.
  const int64_t offline = stored("video", 0, 720, db::jsonString(tall), "offline", old);
  exec("UPDATE media SET passes_done = 2, profile = ? WHERE id = ?", old, mediaId);

  // A queued normalize: nothing changes.
  exec("INSERT INTO jobs(kind, ref, arg, created_at) VALUES ('normalize', ?, '1', 0)", mediaId);
  // The result has two levels: the outer one tells whether the call worked, the inner one whether
  // anything was upgraded. With an encode already queued it works but answers false, and even the
  // stale row is left in place.
  auto up = server::upgradeMedia(*app, mediaId);
  ASSERT_TRUE(up) << up.error().message();
  EXPECT_FALSE(*up);
  EXPECT_TRUE(exists(stale));
  exec("DELETE FROM jobs");

  const std::string label = server::profileLabel(*p);
  // With the queue empty the same call goes through. It deletes the stale row, keeps and relabels
  // the fitting one, and puts the media back to the start of the new plan.
  up = server::upgradeMedia(*app, mediaId);
  ASSERT_TRUE(up) << up.error().message();
  EXPECT_TRUE(*up);
  EXPECT_FALSE(exists(stale));
  ASSERT_TRUE(exists(fits));
  EXPECT_EQ(value("SELECT pass FROM stems WHERE id = ?", fits), 0) << "numbered by the pass that gives it";
  EXPECT_EQ(value<std::string>("SELECT profile FROM stems WHERE id = ?", ext), old) << "external: untouched";
  ASSERT_TRUE(exists(offline)) << "an offline copy is never deleted";
  EXPECT_EQ(value<std::string>("SELECT profile FROM stems WHERE id = ?", offline), old);
  // One count covers both rules for the remaining source rows: none may carry an old label and
  // none may still be marked obsolete.
  EXPECT_EQ(value("SELECT COUNT(*) FROM stems WHERE media_id = ? AND origin = 'source' AND (profile <> ? OR obsolete)",
                  mediaId, label),
            0);
  // The old count of 2 referred to the passes of version 1, so counting starts again from 0. The
  // queued job carries 0+, a fill from pass 0, which lets the kept rendition stay while the
  // missing ones are made.
  EXPECT_EQ(value("SELECT passes_done FROM media WHERE id = ?", mediaId), 0);
  EXPECT_EQ(value<std::string>("SELECT profile FROM media WHERE id = ?", mediaId), label);
  EXPECT_EQ(queued(mediaId), std::vector<std::string>{"normalize 0+ 150"});
}

// A row is obsolete when its label differs from the one its media follows now. Three rows with
// empty info are enough, because the encode settings play no part in the mark.
TEST_F(Replan, ObsoleteMarksFollowTheProfileEachMediaFollows) {
  const int64_t current = stored("video", 0, 180, "{}", "source", "default@1");
  const int64_t older = stored("video", 1, 180, "{}", "source", "default@0");
  const int64_t original = stored("original", 0, 0, "{}", "source", "default@0");
  server::markObsolete(*app);
  EXPECT_EQ(value("SELECT obsolete FROM stems WHERE id = ?", current), 0);
  EXPECT_EQ(value("SELECT obsolete FROM stems WHERE id = ?", older), 1);
  EXPECT_EQ(value("SELECT obsolete FROM stems WHERE id = ?", original), 0) << "originals are never obsolete";

  // Played as it is: direct@1 is current.
  exec("UPDATE media SET delivery = 'direct' WHERE id = ?", mediaId);
  exec("UPDATE stems SET profile = 'direct@1' WHERE id = ?", older);
  server::markObsolete(*app);
  EXPECT_EQ(value("SELECT obsolete FROM stems WHERE id = ?", current), 1);
  EXPECT_EQ(value("SELECT obsolete FROM stems WHERE id = ?", older), 0);
}

// ---- Pass totals --------------------------------------------------------------------------------

TEST_F(Replan, PassTotalsFollowTheProfile) {
  norm::Profile three = profile;
  three.original = true;  // an original-copy pass of its own
  // The expected totals and jobs in the table rest on these profiles having three and two passes.
  // If the defaults change, the test stops here and not in the middle of the cases.
  ASSERT_EQ(norm::passes(three).size(), 3u);
  norm::Profile two = server::defaultProfile();
  ASSERT_EQ(norm::passes(two).size(), 2u);
  struct Case {
    const char* name;
    int done, total;
    const norm::Profile* p;
    std::string renditionLabel;  // of a stored rendition; empty for none
    int wantDone, wantTotal;
    std::vector<std::string> queued;
  };
  // Passes count from 0, so with two done and a third added the job queued is for pass 2. When the
  // profile shrinks from three to two, done is cut to 2, the media is complete, and the closing qa
  // and trash jobs are queued. With nothing made yet only the total changes.
  const std::vector<Case> cases = {
      {"a pass more", 2, 2, &three, "", 2, 3, {"normalize 2 300"}},
      {"a pass fewer", 3, 3, &two, "", 2, 2, {"qa  900", "trash  900"}},
      {"nothing made yet", 0, 3, &two, "", 0, 2, {}},
      {"already in step", 1, 2, &two, "", 1, 2, {}},
      {"renditions of another profile", 2, 2, &three, "films@4", 2, 2, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    exec("DELETE FROM jobs");
    // Renditions of an earlier case must go, since a row under a foreign label stops settlePasses
    // from changing the totals at all.
    exec("DELETE FROM stems");
    if (!c.renditionLabel.empty()) stored("video", 0, 180, "{}", "source", c.renditionLabel);
    // The row gets the same numbers that are passed as arguments below, as it would have when a
    // caller had just read them.
    exec("UPDATE media SET passes_done = ?, passes_total = ? WHERE id = ?", c.done, c.total, mediaId);
    server::settlePasses(*app, mediaId, c.done, c.total, *c.p);
    EXPECT_EQ(value("SELECT passes_done FROM media WHERE id = ?", mediaId), c.wantDone);
    EXPECT_EQ(value("SELECT passes_total FROM media WHERE id = ?", mediaId), c.wantTotal);
    EXPECT_EQ(queued(mediaId), c.queued);
  }
}

// A total of 7 fits no profile used here, so it works as a marker: if it turns into 2 the refresh
// ran, and if it stays the refresh was skipped.
TEST_F(Replan, TheTotalsRunOncePerStateOfTheProfiles) {
  exec("UPDATE media SET passes_done = 0, passes_total = 7 WHERE id = ?", mediaId);
  server::refreshPassTotals(*app);
  EXPECT_EQ(value("SELECT passes_total FROM media WHERE id = ?", mediaId), 2);
  std::string sig;
  ASSERT_TRUE(db::getSetting(*app->db, "pass_totals_for", sig));
  EXPECT_EQ(sig, server::passTotalsSignature(*app));
  // The profile with its version stands before the bar and the overrides after it, so a new
  // version or a new override gives a different text and makes the next refresh run.
  EXPECT_EQ(sig, "default@1|");

  // The same profile set: no run.
  exec("UPDATE media SET passes_total = 7 WHERE id = ?", mediaId);
  server::refreshPassTotals(*app);
  EXPECT_EQ(value("SELECT passes_total FROM media WHERE id = ?", mediaId), 7);

  // A media override is not part of the signature; a kind override is.
  exec("INSERT INTO ladder_overrides(scope, key, profile) VALUES ('media', ?, 'default')", std::to_string(mediaId));
  EXPECT_EQ(server::passTotalsSignature(*app), sig);
  exec("INSERT INTO ladder_overrides(scope, key, profile) VALUES ('type', 'movie', 'default')");
  EXPECT_EQ(server::passTotalsSignature(*app), "default@1|type:movie=default");
  server::refreshPassTotals(*app);
  EXPECT_EQ(value("SELECT passes_total FROM media WHERE id = ?", mediaId), 2);
}

// ---- Asking for encodes again -------------------------------------------------------------------

TEST_F(Replan, ARetryPutsTheFailedJobItselfBack) {
  const int64_t failed = exec(
      "INSERT INTO jobs(kind, ref, arg, state, attempts, error, finished_at, created_at) VALUES ('normalize', ?, '1', "
      "'failed', 3, 'boom', 5, 0)",
      mediaId);
  exec("UPDATE media SET norm_error = 'boom' WHERE id = ?", mediaId);
  EXPECT_EQ(server::retryEncode(*app, {mediaId}), 1);
  EXPECT_EQ(value<std::string>("SELECT state FROM jobs WHERE id = ?", failed), "queued");
  EXPECT_EQ(value("SELECT attempts FROM jobs WHERE id = ?", failed), 0);
  EXPECT_EQ(value("SELECT error IS NULL AND finished_at IS NULL FROM jobs WHERE id = ?", failed), 1);
  EXPECT_EQ(value("SELECT norm_error IS NULL FROM media WHERE id = ?", mediaId), 1);
  // The argument is still 1, so the work resumes at the pass that failed instead of starting over.
  EXPECT_EQ(queued(mediaId), std::vector<std::string>{"normalize 1 100"});

  // Now that one is queued, a second retry skips the media.
  EXPECT_EQ(server::retryEncode(*app, {mediaId}), 0);

  // No failed job: a fill from pass 0.
  exec("DELETE FROM jobs");
  EXPECT_EQ(server::retryEncode(*app, {mediaId}), 1);
  EXPECT_EQ(queued(mediaId), std::vector<std::string>{"normalize 0+ 150"});
}

// The return value counts the media that have their encode queued, not the jobs added: the second
// call returns 1 although the queue still holds a single job. The total is brought from 9 to the
// profile's 2 along the way.
TEST_F(Replan, ARenormalizeJoinsTheQueuedTwinAndCountsIt) {
  exec("UPDATE media SET passes_total = 9 WHERE id = ?", mediaId);
  EXPECT_EQ(server::renormalize(*app, {mediaId}), 1);
  EXPECT_EQ(server::renormalize(*app, {mediaId}), 1);
  EXPECT_EQ(queued(mediaId), std::vector<std::string>{"normalize 0 150"});
  EXPECT_EQ(value("SELECT passes_total FROM media WHERE id = ?", mediaId), 2);
}

// ---- The quality check --------------------------------------------------------------------------

TEST_F(Replan, TheQualityCheckScoresOnlySDRRenditions) {
  stored("video", 0, 180, "{}", "source", "default@1");
  const int64_t pq = stored("video", 1, 90, "{}", "source", "default@1");
  exec("UPDATE stems SET dynamic = 'pq' WHERE id = ?", pq);
  // The capabilities are shared as a constant object, so a change means copying them, editing the
  // copy and storing it as a whole.
  norm::Capabilities caps = *app->caps.load();
  caps.vmaf = true;  // this ffmpeg has no libvmaf: every measurement fails, and is logged
  app->caps = std::make_shared<const norm::Capabilities>(caps);
  libtest::LogCapture log;
  auto r = run("qa", mediaId);
  ASSERT_TRUE(r) << r.error().message();
  auto lines = log.with("Quality check of");
  // A failed measurement does not fail the job. It ends normally and leaves one log line for the
  // media, which names the height that could not be scored.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("180p could not run"), std::string::npos) << lines[0];

  // Source gone but still listed: six hours later.
  fs::remove(source + "/f.mkv");
  // Without this the run could still use the path it had resolved before the file was removed.
  server::forgetResolved(*app);
  r = run("qa", mediaId);
  // The run reports an error, but one that laterOf can read as a request to wait, with a reason
  // and a delay. A plain failure would give an empty result there.
  ASSERT_FALSE(r);
  auto later = server::laterOf(r.error());
  ASSERT_TRUE(later);
  EXPECT_EQ(later->first, "source unavailable for quality control");
  EXPECT_EQ(later->second, std::chrono::hours(6));
  // No longer listed anywhere: nothing to score.
  exec("DELETE FROM source_paths WHERE fp = ?", fp);
  EXPECT_TRUE(run("qa", mediaId));
}

}  // namespace replantest
