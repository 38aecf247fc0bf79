// The chunk plan of a pass: cut points, the distribution setting, the encoder signature over
// this machine and the remote workers online, chunksOf's failures, and the chunks table's
// state check.
#include <cmath>

#include "base/jsonvalue.h"
#include "db/settings.h"
#include "server/jobs/chunks.h"
#include "server/jobs/model.h"
#include "chunks/fixture.h"

namespace chunks_test {

using server::chunkBounds;

// Groups here last about 3 s, counted in whole frames: 75 at 25 fps, 72 at 23.976, 90 at 29.97.
// Cuts fall on multiples of a group, and the last range ends at the duration plus one chunk
// length, so 250 s ends at 250 + 120 = 370. A tail shorter than a group joins the chunk before it:
// 241 s makes two ranges, 243 s makes three.
TEST(ChunkBounds, CutsOnWholeGroupsAndLetsTheLastChunkReachPastTheEnd) {
  const double ntsc = 24000.0 / 1001, tv = 30000.0 / 1001;
  // Both lengths come to 120.12 s: 2880 frames at 24000/1001 and 3600 frames at 30000/1001. At
  // these rates a cut at exactly 120 s would fall inside a group.
  const double l24 = 40 * 72 / ntsc, l30 = 40 * 90 / tv;
  struct Case {
    const char* name;
    int64_t secs;
    double duration, fps;
    std::vector<norm::Range> want;
  } cases[] = {
      {"250 s at 25", 120, 250, 25, {{0, 120}, {120, 240}, {240, 370}}},
      {"241 s: the last second joins the second chunk", 120, 241, 25, {{0, 120}, {120, 361}}},
      {"exactly two chunks", 120, 240, 25, {{0, 120}, {120, 360}}},
      {"one second past one chunk", 120, 121, 25, {{0, 241}}},
      {"a tail of one whole group gets its own chunk", 120, 243, 25, {{0, 120}, {120, 240}, {240, 363}}},
      {"2 s", 120, 2, 25, {{0, 122}}},
      {"23.976: 40 groups of 72 frames", 120, 300, ntsc, {{0, l24}, {l24, 2 * l24}, {2 * l24, 300 + l24}}},
      {"29.97: 40 groups of 90 frames", 120, 122, tv, {{0, 122 + l30}}},
      {"12 s chunks are four groups", 12, 30, 25, {{0, 12}, {12, 24}, {24, 42}}},
      {"no duration", 120, 0, 25, {}},
      {"a negative duration", 120, -5, 25, {}},
      {"a frame rate of 0 gives nothing instead of an endless walk", 120, 250, 0, {}},
      {"a frame rate that is no number", 120, 250, std::nan(""), {}},
  };
  for (const auto& c : cases) {
    auto got = chunkBounds(c.secs, c.duration, c.fps);
    // A wrong count has to stop the test here, because the loop below indexes want with the
    // positions of got.
    ASSERT_EQ(got.size(), c.want.size()) << c.name;
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_NEAR(got[i].start, c.want[i].start, 1e-9) << c.name << " chunk " << i;
      EXPECT_NEAR(got[i].end, c.want[i].end, 1e-9) << c.name << " chunk " << i;
    }
  }
}

// Builds the arguments of chunksOf and jobSignature by hand, so that the plan is tested without a
// film or a real encoder.
class ChunkPlan : public ChunkApp {
 protected:
  // The text may be any JSON value, not just an object, so a test can store a malformed setting. A
  // failed ASSERT leaves this helper but not the test that called it.
  void setDist(const std::string& json) {
    auto j = base::parseJSON(json);
    ASSERT_TRUE(j);
    ASSERT_TRUE(db::setSetting(D(), "distribution", *j));
  }
  // The encoder keys the tests look at are made of codec and depth, such as "hevc/8", so one fixed
  // height serves them all.
  static norm::Rung rung(std::string codec, int64_t bits, bool hdr = false) {
    norm::Rung r;
    r.height = 720;
    r.codec = std::move(codec);
    r.bits = bits;
    r.hdr = hdr;
    return r;
  }
  // The cover comes first and claims a duration of 1 s: code that took the first video stream
  // would plan for 1 s instead of the film. With streamSeconds at 0 the real stream has no
  // duration, and the plan falls back to the media's.
  static ff::Probe probe(double streamSeconds = 0) {
    ff::Probe p;
    ff::Stream cover;
    cover.codecType = "video";
    cover.disposition["attached_pic"] = 1;
    cover.duration = "1.0";
    ff::Stream v;
    v.codecType = "video";
    if (streamSeconds > 0) v.duration = fmt::format("{}", streamSeconds);
    p.streams = {cover, v};
    return p;
  }
  // The rate stays text, as chunksOf takes it, so that a test can pass "24/0" or an empty one.
  static norm::Analysis analysis(std::string fps, std::string dynamic = "sdr") {
    norm::Analysis a;
    a.fps = std::move(fps);
    a.dynamic = std::move(dynamic);
    return a;
  }
};

TEST_F(ChunkPlan, DistributionSetting) {
  // Read before this test stores anything, so these are the defaults.
  auto d = server::distSettings(*app);
  EXPECT_TRUE(d.enabled);
  EXPECT_EQ(d.chunkSeconds, 120);
  struct Case {
    const char* stored;
    bool enabled;
    int64_t secs;
  } cases[] = {
      {R"({"enabled":false,"chunk_seconds":300})", false, 300},
      {R"({"chunk_seconds":5})", true, 12},
      {R"({"chunk_seconds":0})", true, 12},
      {R"({"chunk_seconds":"x","enabled":1})", true, 120},
      {R"("not a record")", true, 120},
  };
  // A number below 12 is raised to 12, a value of the wrong type leaves that field at its default,
  // and a setting that is not an object leaves both at theirs.
  for (const auto& c : cases) {
    setDist(c.stored);
    d = server::distSettings(*app);
    EXPECT_EQ(d.enabled, c.enabled) << c.stored;
    EXPECT_EQ(d.chunkSeconds, c.secs) << c.stored;
  }
  setDist(R"({"chunk_seconds":5})");
  setLocal(capsWith({"libx264"}));
  // With 12 s chunks, 30 s is cut at 12 and 24. The 6 s left over are two whole groups, enough for
  // a third range.
  auto cut = server::chunksOf(*app, 30, analysis("25"), probe(), "quality", {rung("h264", 8)});
  ASSERT_TRUE(cut) << cut.error().message();
  ASSERT_EQ(cut->ranges.size(), 3u) << "5 s is read as 12 s: four groups of 3 s";
  EXPECT_EQ(cut->ranges[1].start, 12);
}

TEST_F(ChunkPlan, TheEncoderMostMachinesOfferWinsAndTheModeOnlyBreaksTies) {
  // This machine and two workers offer libx265; only the two workers have NVENC.
  setLocal(capsWith({"libx265", "libx264"}));
  addWorker("a", capsWith({"libx265", "hevc_nvenc"}));
  addWorker("b", capsWith({"libx265", "hevc_nvenc"}));
  // The count decides before the mode does, so both modes must give the same encoder here.
  for (const char* mode : {"speed", "quality"}) {
    auto s = server::jobSignature(*app, mode, {rung("hevc", 8)});
    ASSERT_TRUE(s);
    EXPECT_EQ(s->encoders.at("hevc/8"), "libx265") << mode << ": three machines against two";
    EXPECT_EQ(s->mode, mode);
    EXPECT_EQ(s->ffmpeg, "5.1.6");
  }
  // Now three machines offer libx265 and three offer hevc_nvenc. Only on such a tie does the mode
  // choose: NVENC for speed, libx265 for quality.
  setLocal(capsWith({"libx265", "hevc_nvenc", "libx264"}));
  EXPECT_EQ(server::jobSignature(*app, "speed", {rung("hevc", 8)})->encoders.at("hevc/8"), "hevc_nvenc");
  EXPECT_EQ(server::jobSignature(*app, "quality", {rung("hevc", 8)})->encoders.at("hevc/8"), "libx265");
}

TEST_F(ChunkPlan, MachinesThatCountAndDepths) {
  // Without HEVC on this machine, an HEVC signature could come only from a worker, which shows
  // whether one was counted.
  setLocal(capsWith({"libx264"}, {}));
  // Seen too long ago, draining, or without known capabilities: none of them counts.
  addWorker("old", capsWith({"libx264", "libx265"}, {"libx265"}), "idle", 61);
  addWorker("leaving", capsWith({"libx265"}, {"libx265"}), "draining");
  addWorker("unknown", std::nullopt);
  EXPECT_FALSE(server::jobSignature(*app, "quality", {rung("hevc", 8)}));
  // The empty signature asks for no encoder, so a missing encoder cannot be the reason for this 0.
  EXPECT_EQ(server::eligibleRemotes(*app, wproto::Signature{}), 0);

  // Offers libx265 in the 10-bit list alone, the second argument of capsWith.
  int64_t w = addWorker("ten", capsWith({}, {"libx265"}));
  EXPECT_FALSE(server::jobSignature(*app, "quality", {rung("hevc", 8)})) << "8-bit rungs look at the 8-bit encoders only";
  // No single machine has both encoders: libx264 is this machine's and 10-bit libx265 the
  // worker's. The signature needs some machine for each key, and the repeated HEVC rung folds into
  // one key.
  auto s = server::jobSignature(*app, "quality", {rung("h264", 8), rung("hevc", 10), rung("hevc", 10)});
  ASSERT_TRUE(s);
  EXPECT_EQ(s->encoders, (std::map<std::string, std::string>{{"h264/8", "libx264"}, {"hevc/10", "libx265"}}));
  EXPECT_EQ(server::eligibleRemotes(*app, *s), 0) << "the worker lacks libx264";
  wproto::Signature tenOnly;
  tenOnly.encoders = {{"hevc/10", "libx265"}};
  EXPECT_EQ(server::eligibleRemotes(*app, tenOnly), 1);

  // The same worker that counted a moment ago drops out, and with it the only 10-bit HEVC encoder.
  setDist(R"({"enabled":false})");
  EXPECT_EQ(server::eligibleRemotes(*app, tenOnly), 0);
  EXPECT_FALSE(server::jobSignature(*app, "quality", {rung("hevc", 10)})) << "remote workers take no part";
  (void)w;
}

TEST_F(ChunkPlan, ChunksOfAPass) {
  setLocal(capsWith({"libx264", "libx265"}, {"libx265"}));
  // The second rung is marked HDR but says 8 bits: the source's dynamic decides below whether it
  // is keyed "hevc/8" or "hevc/10".
  const std::vector<norm::Rung> rungs{rung("h264", 8), rung("hevc", 8, true)};

  auto cut = server::chunksOf(*app, 250, analysis("25"), probe(), "quality", rungs);
  ASSERT_TRUE(cut) << cut.error().message();
  EXPECT_EQ(cut->ranges, (std::vector<norm::Range>{{0, 120}, {120, 240}, {240, 370}}));
  EXPECT_EQ(cut->signature.encoders, (std::map<std::string, std::string>{{"h264/8", "libx264"}, {"hevc/8", "libx265"}}))
      << "an SDR source encodes the HDR rung at its own depth";

  // An HDR source: the HDR rung is a 10-bit encode and is keyed so.
  cut = server::chunksOf(*app, 250, analysis("25", "pq"), probe(), "quality", rungs);
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->signature.encoders, (std::map<std::string, std::string>{{"h264/8", "libx264"}, {"hevc/10", "libx265"}}));

  // The video stream's own length when the media's duration is longer (the cover is skipped).
  cut = server::chunksOf(*app, 250, analysis("25"), probe(241), "quality", rungs);
  ASSERT_TRUE(cut);
  // Planned from the stream's 241 s, the last second joins the second chunk, which ends at 241 +
  // 120. The media's 250 s would have given three ranges.
  EXPECT_EQ(cut->ranges, (std::vector<norm::Range>{{0, 120}, {120, 361}}));

  struct Failure {
    const char* name;
    double duration;
    const char* fps;
    // Whether the error is of the Final kind, as opposed to an ordinary one that is tried again.
    bool final;
    const char* msg;
  } failures[] = {
      {"a rate a/0", 250, "24/0", true, "the source's frame rate is unknown: probe it again"},
      {"no rate", 250, "", true, "the source's frame rate is unknown: probe it again"},
      {"no duration", 0, "25", true, "the source's duration is unknown: probe it again"},
  };
  for (const auto& f : failures) {
    auto r = server::chunksOf(*app, f.duration, analysis(f.fps), probe(), "quality", rungs);
    ASSERT_FALSE(r) << f.name;
    EXPECT_EQ(r.error().message(), f.msg) << f.name;
    EXPECT_EQ(r.error().is(base::ErrorKind::Final), f.final) << f.name;
  }
  auto noAnalysis = server::chunksOf(*app, 250, std::nullopt, probe(), "quality", rungs);
  ASSERT_FALSE(noAnalysis);
  EXPECT_TRUE(noAnalysis.error().is(base::ErrorKind::Final));
}

// Takes this machine out of the encoding, whatever encoders setLocal gives it. The override may be
// private, since a virtual call through the base class still reaches it.
class ChunkPlanNoWorker : public ChunkPlan {
  bool noWorker() const override { return true; }
};

TEST_F(ChunkPlanNoWorker, WithoutThisMachineAndWithoutDistributionNothingCanEncode) {
  setLocal(capsWith({"libx264"}));
  setDist(R"({"enabled":false})");
  auto r = server::chunksOf(*app, 250, analysis("25"), probe(), "quality", {rung("h264", 8)});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "no machine can encode these renditions");
  EXPECT_FALSE(r.error().is(base::ErrorKind::Final)) << "an ordinary error, tried again";
  // A setting and one worker are enough to make the same cut succeed, which is why the error above
  // must not be Final.
  setDist(R"({"enabled":true})");
  addWorker("w", capsWith({"libx264"}));
  EXPECT_TRUE(server::chunksOf(*app, 250, analysis("25"), probe(), "quality", {rung("h264", 8)}));
}

TEST_F(ChunkPlan, TheTableRefusesUnknownStates) {
  const std::string msg = "chunks.state: queued, running, done or failed";
  // The refusal must carry the check's own text, so that a failure for another reason, such as a
  // wrong column, does not pass for it.
  auto ins = D().exec(
      "INSERT INTO chunks (job_id, media_id, pass, idx, start, \"end\", state, signature, spec, dir, created_at) "
      "VALUES (1, 1, 0, 0, 0, 120, 'paused', '{}', '{}', '/x', 0)");
  ASSERT_FALSE(ins);
  EXPECT_NE(ins.error().message().find(msg), std::string::npos) << ins.error().message();
  // Leaves out the state, so the column's default has to pass the check too.
  exec("INSERT INTO chunks (job_id, media_id, pass, idx, start, \"end\", signature, spec, dir, created_at) "
       "VALUES (1, 1, 0, 0, 0, 120, '{}', '{}', '/x', 0)");
  // The order runs backwards in places, from failed to queued: the check looks at the value, not
  // at the step from the old one.
  for (const char* s : {"running", "done", "failed", "queued", "done"})
    exec(fmt::format("UPDATE chunks SET state = '{}'", s));
  // The comparison is case-sensitive, so "Done" is as unknown as "paused".
  auto upd = D().exec("UPDATE chunks SET state = 'Done'");
  ASSERT_FALSE(upd);
  EXPECT_NE(upd.error().message().find(msg), std::string::npos);
  // Job 1 and index 0 again with another folder: the different dir does not make it a new chunk.
  auto dup = D().exec(
      "INSERT INTO chunks (job_id, media_id, pass, idx, start, \"end\", signature, spec, dir, created_at) "
      "VALUES (1, 1, 0, 0, 0, 120, '{}', '{}', '/y', 0)");
  EXPECT_FALSE(dup) << "one row per job and index";
}

}  // namespace chunks_test
