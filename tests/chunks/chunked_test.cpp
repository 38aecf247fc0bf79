// Passes encoded in chunks with real ffmpeg runs: a 250 s source cut in three chunks and
// joined, resumed passes that keep or discard earlier chunks, pieces that come out short, the
// wait for a machine, progress, and a server killed while it encodes chunks.
#include <signal.h>
#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "base/jsonvalue.h"
#include "db/settings.h"
#include "db/read.h"
#include "ff/probe.h"
#include "ff/fixtures.h"
#include "norm/analysis.h"
#include "server/assembly/assembly.h"
#include "server/pipeline/detail/chunked.h"
#include "server/jobs/chunks.h"
#include "server/jobs/claims.h"
#include "server/pipeline/passin.h"
#include "server/jobs/runner.h"
#include "server/pipeline/media.h"
#include "chunks/fixture.h"
#include "server/child.h"

namespace chunks_test {

namespace {

// A 250 s H.264 source at 25 frames per second, made once per test run.
const std::string& source250() {
  // A static local is initialised on the first call only, so however many tests ask for the
  // source, it is encoded once per process.
  static const std::string path = []() -> std::string {
    // A killed server's child test reads its parent's (the last field of its argument).
    if (const char* arg = std::getenv("BRINDEL_CHUNK_CHILD")) {
      // The child returns here, before the clean-up is registered, so it neither encodes a second
      // source nor deletes the parent's file when it ends.
      std::string a = arg;
      return a.substr(a.rfind('|') + 1);
    }
    // The process id in the name keeps test programs running side by side from overwriting each
    // other's source.
    std::string p = (fs::temp_directory_path() / fmt::format("brindel-chunked-{}.mp4", ::getpid())).string();
    // At 25 frames a second, 250 frames between key frames is one every 10 s. The stream copies
    // cut at 120 s and 240 s further down rely on a key frame being there.
    fftest::ffmpegOrDie({"-f", "lavfi", "-i", "testsrc2=size=160x90:rate=25:duration=250", "-c:v", "libx264", "-preset",
                         "ultrafast", "-g", "250", "-pix_fmt", "yuv420p", p});
    // atexit takes a plain function, so the lambda cannot capture the path and builds it again;
    // both spellings of the name must stay the same. The error code keeps a failed removal from
    // throwing during exit.
    std::atexit([] {
      std::error_code ec;
      fs::remove(fs::temp_directory_path() / fmt::format("brindel-chunked-{}.mp4", ::getpid()), ec);
    });
    return p;
  }();
  return path;
}

// Runs ffprobe and gives its standard output.
std::string probeOut(const std::vector<std::string>& args) {
  // The command goes through a shell. Single quotes keep blanks in an argument together, so an
  // argument must not contain a single quote itself.
  std::string cmd = fftest::realFFprobe() + " -v error";
  for (const auto& a : args) cmd += " '" + a + "'";
  std::string out;
  if (FILE* f = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    ::pclose(f);
  }
  // Empty when ffprobe could not be started, which playThrough then shows as no packets and a
  // duration of zero.
  return out;
}

// The file's video duration and whether every packet starts where the one before ends.
struct Played {
  // The duration the container states, in seconds, not the sum of the packets; the two other
  // figures come from the first video stream.
  double seconds = 0;
  int64_t packets = 0;
  // Neighbouring packets whose times do not meet exactly. An overlap counts as well as a hole.
  int64_t gaps = 0;
};
// Times are read in the stream's own integer units, so the end of one packet can be compared with
// the start of the next without rounding.
Played playThrough(const std::string& file) {
  Played p;
  std::istringstream in(probeOut({"-select_streams", "v:0", "-show_entries", "packet=dts,duration", "-of", "csv=p=0", file}));
  std::vector<std::pair<int64_t, int64_t>> pk;
  std::string line;
  while (std::getline(in, line)) {
    int64_t dts = 0, dur = 0;
    // A line without two numbers, such as one with no known duration, is left out and so lowers
    // the packet count.
    if (std::sscanf(line.c_str(), "%ld,%ld", &dts, &dur) == 2) pk.emplace_back(dts, dur);
  }
  std::sort(pk.begin(), pk.end());
  p.packets = int64_t(pk.size());
  // Starts at the second packet, so a file with none or one reports no gaps. Tests therefore check
  // the number of packets as well.
  for (size_t i = 1; i < pk.size(); ++i)
    if (pk[i].first != pk[i - 1].first + pk[i - 1].second) ++p.gaps;
  std::string d = probeOut({"-show_entries", "format=duration", "-of", "csv=p=0", file});
  p.seconds = std::atof(d.c_str());
  return p;
}

}  // namespace

// Fixture with one media row whose analysis and duration come from a real probe of the source, so
// that planning works on figures the encodes can meet. Tests add a job, build a plan with planFor
// and pass both to run, often more than once with the same plan to see what a resumed pass keeps.
class Chunked : public ChunkApp {
 protected:
  int64_t media = 1;
  ff::Probe probe;
  // Work folder of the job; SetUp only names it and does not create it.
  std::string work;

  // A fatal failure in here keeps the test body from running, so the tests use the probe and the
  // media row without checking them again.
  void SetUp() override {
    ChunkApp::SetUp();
    auto probed = ff::probeFile(base::background(), source250());
    ASSERT_TRUE(probed) << probed.error().message();
    probe = probed->probe;
    auto an = norm::describe(probe);
    ASSERT_TRUE(an) << an.error().message();
    exec("INSERT INTO source_files (fp, size, first_seen) VALUES ('fp1', 1, 0)");
    ASSERT_TRUE(D().exec("INSERT INTO media (id, fp, rel_path, duration, analysis, created_at, updated_at) "
                         "VALUES (1, 'fp1', 'Films/Test.mp4', ?, ?, 0, 0)",
                         probe.duration(), norm::analysisJSON(*an)));
    ASSERT_TRUE(D().exec("INSERT INTO source_probes (fp, zprobe) VALUES ('fp1', zprobe(?))", probed->json));
    // The one rung is H.264, so this is what lets the local machine take the chunks. A test that
    // wants it to stand aside puts another encoder here.
    setLocal(capsWith({"libx264"}));
    work = (dir / "work" / "job").string();
  }

  // One very small rung keeps the real encodes quick, and makes targets[0] the only file of a
  // plan.
  static std::vector<norm::Rung> rungs() {
    return {{.height = 90, .codec = "h264", .bits = 8, .crf = 30, .maxKbps = 300}};
  }

  // Expects rather than asserts, since gtest's ASSERT macros return without a value and cannot be
  // used in a function that gives one.
  server::MediaRow row() {
    auto m = server::loadMedia(*app, media);
    EXPECT_TRUE(m);
    return *m;
  }

  // Signature and ranges are taken from the same cut, as they have to describe the same chunks.
  // The cut is made at the time of the call: a test that changes the chunk length must store the
  // setting first and plan afterwards.
  base::Result<server::ChunkPlan> planFor(const server::MediaRow& m) {
    auto cut = server::chunksOf(*app, m.duration, m.analysis, probe, "speed", rungs());
    if (!cut) return base::fail(cut.error());
    server::ChunkPlan p;
    p.rungs = rungs();
    p.mode = "speed";
    p.signature = cut->signature;
    p.ranges = cut->ranges;
    p.dir = work;
    p.source = source250();
    p.probe = probe;
    return p;
  }

  // The media row is read anew for every run, while the plan stays the caller's and can be handed
  // in again.
  base::Result<server::ChunkedVideo> run(server::Job& job, server::ChunkPlan& plan, int64_t trick = 0,
                                         const base::Context& ctx = base::background()) {
    return server::runChunked(*app, ctx, job, row(), "Pass 1", 0, trick, plan);
  }

  server::Job jobOf(int64_t id) {
    server::Job j;
    j.id = id;
    j.kind = "normalize";
    j.ref = media;
    return j;
  }

  // Starts at -1, so a query that fails is not mistaken for one that found no rows. The condition
  // is put into the SQL as it stands.
  int64_t rows(std::string_view cond = "1") {
    int64_t n = -1;
    (void)D().queryRow(fmt::format("SELECT COUNT(*) FROM chunks WHERE {}", cond)).scan(n);
    return n;
  }
};

TEST_F(Chunked, A250SecondSourceInThreeChunksJoinsIntoOneFile) {
  int64_t id = addJob(media);
  auto job = jobOf(id);
  auto m = row();
  auto plan = planFor(m);
  ASSERT_TRUE(plan) << plan.error().message();
  // Two chunks of 120 s leave 10 s of the source. The last range nevertheless ends at 370, far
  // beyond the 250 s, so the length of the last piece cannot be judged by its range.
  ASSERT_EQ(plan->ranges, (std::vector<norm::Range>{{0, 120}, {120, 240}, {240, 370}}));
  std::vector<std::string> stages;
  // Only the stage names are kept: how often progress is reported depends on the speed of the
  // machine, but the first and last stage do not.
  plan->progress = [&](std::string_view stage, double) { stages.emplace_back(stage); };

  auto v = run(job, *plan, 10);
  ASSERT_TRUE(v) << v.error().message();
  ASSERT_EQ(v->plan.targets.size(), 1u);
  ASSERT_EQ(v->dirs.size(), 3u);
  EXPECT_EQ(v->dirs[2], work + "/chunk-0002");
  const std::string joined = v->plan.targets[0].file;
  EXPECT_EQ(fs::path(joined).parent_path(), fs::path(work));
  EXPECT_TRUE(fs::exists(joined + ".assembled"));
  EXPECT_TRUE(server::assembled(joined));
  for (const auto& d : v->dirs) {
    EXPECT_FALSE(fs::exists(fs::path(d) / fs::path(joined).filename())) << "the pieces go once joined";
    EXPECT_FALSE(fs::is_empty(fs::path(d) / "trick")) << "each chunk keeps its seek-thumbnail frames";
  }
  auto p = playThrough(joined);
  EXPECT_NEAR(p.seconds, 250, 0.1);
  // 250 s at 25 frames a second. A frame lost at a bound would give fewer, one encoded in two
  // chunks would give more.
  EXPECT_EQ(p.packets, 6250);
  EXPECT_EQ(p.gaps, 0) << "packet times continue across the chunk bounds";
  EXPECT_EQ(rows("state = 'done' AND worker = 'local' AND attempts = 1"), 3);
  EXPECT_EQ(stages.front(), "video:1/3");
  EXPECT_EQ(stages.back(), "assembly:1/1");

  // A run again finds everything joined and encodes nothing.
  auto again = run(job, *plan);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(rows("attempts = 1"), 3);

  server::dropWork(*app, id, work);  // what the commit of the pass does
  EXPECT_EQ(rows(), 0);
  EXPECT_FALSE(fs::exists(work));
}

// Runs the same job under two cuts: first over rows left by an earlier run with equal bounds, then
// with another chunk length, where nothing of the earlier cut may survive.
TEST_F(Chunked, AResumedPassKeepsItsDoneChunksUnlessTheCutChanged) {
  int64_t id = addJob(media);
  auto job = jobOf(id);
  auto m = row();
  auto plan = planFor(m);
  ASSERT_TRUE(plan);
  // Chunk 0 done by a worker, chunk 1 failed, chunk 2 held by a remote worker: an earlier run.
  for (int i = 0; i < 3; ++i) {
    std::string state = i == 0 ? "done" : i == 1 ? "failed" : "running";
    // Every row starts with 2 attempts, a number that a chunk encoded in this test for the first
    // time cannot have. That is how kept rows are told from new ones below.
    ASSERT_TRUE(D().exec("INSERT INTO chunks (job_id, media_id, pass, idx, start, \"end\", state, worker, attempts, "
                         "signature, spec, dir, created_at) VALUES (?, 1, 0, ?, ?, ?, ?, ?, 2, '{}', '{}', ?, 0)",
                         id, i, plan->ranges[i].start + (i == 1 ? 0.0005 : 0), plan->ranges[i].end, state,
                         i == 1 ? "" : "7", fmt::format("{}/chunk-{:04d}", work, i)));
  }
  for (int i = 0; i < 3; ++i) {
    fs::create_directories(fmt::format("{}/chunk-{:04d}", work, i));
    // A marker in each chunk folder: it is still there if the folder was kept and gone if the
    // folder was cleared.
    fftest::writeFile(fmt::format("{}/chunk-{:04d}/old", work, i), "");
  }
  fftest::writeFile(work + "/checkpoint.json", "{}");
  fftest::writeFile(work + "/audio_1_aac_2ch.mp4", "audio");

  // The same cut (0.5 ms off counts as the same): the done and running rows stay as they are,
  // the failed one is made anew without attempts. The worker's chunk never ends, so the run is
  // stopped once the rows are written.
  auto [ctx, cancel] = base::withCancel(base::background());
  // The cancel comes whether or not the wait succeeded, so a run that never finishes chunk 1 still
  // ends after 60 s and the test fails instead of hanging.
  std::thread stopper([&, c = cancel] {
    eventually([&] { return rows("idx = 1 AND state = 'done'") == 1; }, std::chrono::seconds(60));
    c();
  });
  auto v = run(job, *plan, 0, ctx);
  // Joined before any check, because an assertion that returned early would destroy a running
  // thread and end the whole process.
  stopper.join();
  EXPECT_FALSE(v);
  EXPECT_EQ(rows("idx = 0 AND state = 'done' AND worker = '7' AND attempts = 2"), 1);
  EXPECT_EQ(rows("idx = 2 AND state = 'running' AND worker = '7' AND attempts = 2"), 1);
  EXPECT_EQ(rows("idx = 1 AND state = 'done' AND attempts = 1"), 1) << "made anew, then encoded here";
  EXPECT_TRUE(fs::exists(work + "/chunk-0000/old")) << "a kept chunk keeps its folder";

  // Another chunk length: every row goes, and the work folder loses what the chunks made only.
  ASSERT_TRUE(db::setSetting(D(), "distribution", base::Json::parse(R"({"chunk_seconds":60})")));
  auto other = planFor(m);
  ASSERT_TRUE(other);
  // Bounds at 60, 120, 180 and 240 s make five ranges, the last with 10 s of video.
  ASSERT_EQ(other->ranges.size(), 5u);
  // A finished join under the name the new cut will use as well. If its marker stayed, the old
  // file would pass for the new result.
  fftest::writeFile(work + "/video_90p_h264_8b_sdr.mp4", "old join");
  fftest::writeFile(work + "/video_90p_h264_8b_sdr.mp4.assembled", "");
  auto [ctx2, cancel2] = base::withCancel(base::background());
  std::thread stopper2([&, c = cancel2] {
    eventually([&] { return rows("state = 'done'") >= 1; });
    c();
  });
  (void)run(job, *other, 0, ctx2);
  stopper2.join();
  // The done chunk goes too, not only the running one: its bounds no longer match a chunk of the
  // new cut.
  EXPECT_EQ(rows("worker = '7'"), 0);
  EXPECT_EQ(rows("idx = 4"), 1);
  EXPECT_TRUE(fs::exists(work + "/checkpoint.json")) << "the other stages' files stay";
  EXPECT_TRUE(fs::exists(work + "/audio_1_aac_2ch.mp4"));
  EXPECT_FALSE(fs::exists(work + "/video_90p_h264_8b_sdr.mp4.assembled")) << "the old join goes";
  for (int i = 0; i < 3; ++i)
    EXPECT_FALSE(fs::exists(fmt::format("{}/chunk-{:04d}/old", work, i))) << "chunk folders of the old cut go";
}

// Lets a pass finish, then swaps its pieces for copies of chosen lengths, so that the length check
// can be tested without an encoder that really stops early.
TEST_F(Chunked, ShortPiecesAreEncodedAgainTwiceThenFailThePass) {
  int64_t id = addJob(media);
  auto job = jobOf(id);
  auto m = row();
  auto plan = planFor(m);
  ASSERT_TRUE(plan);
  auto v = run(job, *plan);
  ASSERT_TRUE(v) << v.error().message();
  const auto& target = v->plan.targets[0];
  const std::string name = fs::path(target.file).filename().string();

  // Pieces of an earlier encode: chunk 1's piece holds only 30 s of its 120.
  fs::remove(target.file + ".assembled");
  // File and marker both go, or the next run would find the pass joined already and never look at
  // the pieces.
  fs::remove(target.file);
  for (int i = 0; i < 3; ++i) fs::create_directories(v->dirs[i]);
  // Puts a piece of the given length where the encode of chunk i would have left it. Copying the
  // stream takes no encoding time, but a copy can begin only at a key frame, so the start has to
  // be a multiple of 10 s.
  auto piece = [&](int i, double from, double secs) {
    fftest::ffmpegOrDie({"-ss", fmt::format("{}", from), "-t", fmt::format("{}", secs), "-i", source250(), "-c", "copy",
                         "-movflags", "+frag_keyframe+empty_moov+default_base_moof", v->dirs[i] + "/" + name});
  };
  piece(0, 0, 120);
  piece(1, 120, 30);
  piece(2, 240, 10);
  // Chunk 1 has 30 s of the 120 its range asks for. Chunk 2 has only 10 s of a range of 130 and
  // still passes, because it is the last one.
  auto shorts = server::shortChunks(*app, id, v->plan, m);
  ASSERT_EQ(shorts.size(), 1u);
  EXPECT_EQ(shorts[0].idx, 1);
  EXPECT_EQ(shorts[0].file, name);
  EXPECT_NEAR(shorts[0].got, 30, 0.5);
  EXPECT_DOUBLE_EQ(shorts[0].want, 120);
  EXPECT_FALSE(fs::exists(v->dirs[1] + "/" + name)) << "a short piece is deleted";
  EXPECT_TRUE(fs::exists(v->dirs[2] + "/" + name)) << "the last piece counts with any length";

  // A chunk at its third encode that still comes out short fails, and the pass with it.
  exec(fmt::format("UPDATE chunks SET attempts = 3 WHERE job_id = {} AND idx = 1", id));
  // Written once more because shortChunks deleted the first short piece. With 3 attempts on the
  // row, the same finding is now final.
  piece(1, 120, 30);
  auto failed = run(job, *plan);
  ASSERT_FALSE(failed);
  // Messages count chunks from one, so the row with idx 1 is called chunk 2.
  EXPECT_EQ(failed.error().message(),
            fmt::format("chunk failed: chunk 2 still short after 3 encodes: {} lasts 30.0 s of 120.0 s", name));
}

// The last chunk needs only some length above zero. The others may fall a little short, by an
// amount that grows with the chunk: 2 s of 120 may be missing but not 4, and 9.5 s of 1000 but not
// 10.1. A wanted length of zero or less counts as complete.
TEST(PartComplete, Bounds) {
  struct Case {
    bool last;
    double got, want;
    bool complete;
  } cases[] = {
      {true, 0.04, 120, true},  {true, 0, 120, false},     {false, 118, 120, true}, {false, 116, 120, false},
      {false, 0, 0, true},      {false, 0, -1, true},      {false, 990.5, 1000, true}, {false, 989.9, 1000, false},
  };
  for (const auto& c : cases) EXPECT_EQ(server::chunkComplete(c.last, c.got, c.want), c.complete) << c.got << " of " << c.want;
}

// Half the video stands at 0.4 of the bar and half the audio at 0.9. A stage without a part of its
// own, like "chapters" here, gives its fraction unchanged.
TEST(PassShare, StagesFillTheirPartOfTheBar) {
  EXPECT_DOUBLE_EQ(server::passShare("audio", 0.5), 0.9);
  EXPECT_DOUBLE_EQ(server::passShare("subs", 0), 0.95);
  EXPECT_DOUBLE_EQ(server::passShare("original", 1), 0.85);
  EXPECT_DOUBLE_EQ(server::passShare("video", 0.5), 0.4);
  EXPECT_DOUBLE_EQ(server::passShare("chapters", 0.3), 0.3);
}

class ChunkedNoWorker : public Chunked {
  bool noWorker() const override { return true; }
};

// The local machine still lists libx264 from SetUp, yet the chunks must stay in the queue: this
// fixture has noWorker() on, and the one remote worker has gone silent.
TEST_F(ChunkedNoWorker, WithNoMachineAbleToEncodeTheJobWaits) {
  int64_t id = addJob(media);
  auto job = jobOf(id);
  auto m = row();
  // Planned while a worker was there; it has been silent for a minute since.
  addWorker("gone", capsWith({"libx264"}));
  auto plan = planFor(m);
  ASSERT_TRUE(plan) << plan.error().message();
  // The clock belongs to the test, so the minute of silence passes at once.
  clock.advance(61s);
  auto v = run(job, *plan);
  ASSERT_FALSE(v);
  // Reads a postponement out of the error, as a reason and a delay. A real failure would give
  // nothing here, so this tells waiting from failing.
  auto later = server::laterOf(v.error());
  ASSERT_TRUE(later) << v.error().message();
  EXPECT_EQ(later->first, "waiting for a machine able to encode its chunks");
  EXPECT_EQ(later->second, std::chrono::seconds(60));
  EXPECT_EQ(rows("state = 'queued'"), 3) << "the chunks wait in the queue";
}

}  // namespace chunks_test

namespace chunks_test {

// The server killed while it encodes chunks: after the restart the chunk it held is back in
// the queue, the pass resumes from the chunks done and the joined file plays without a gap.
class ChunkKill : public Chunked {
 protected:
  // A server on the data folder again, as a restart makes it.
  void openAgain(const std::string& data) {
    // The old server is closed before another one opens the same data folder.
    if (app) server::close(*app);
    app.reset();
    server::Config cfg;
    cfg.dataDir = data;
    auto a = server::makeNew(cfg);
    ASSERT_TRUE(a) << a.error().message();
    app = std::move(*a);
    // Clock and encoder list belonged to the server object that is gone, so the new one has to be
    // given both again.
    app->clock = &clock;
    setLocal(capsWith({"libx264"}));
  }
};

// A test of its own so that the parent can start this program again for it alone and kill that
// process without harm to the others.
TEST_F(ChunkKill, Child) {
  const char* arg = std::getenv("BRINDEL_CHUNK_CHILD");
  if (!arg) GTEST_SKIP() << "runs only as the child of ChunkKill.StaleChunksGoBackAndThePassResumes";
  // "<job>|<data folder>|<work folder>|<source>" of the parent.
  std::vector<std::string> f;
  std::string a = arg;
  // Splits at every bar and keeps empty fields. A path with a bar in it would give more than four
  // fields and stop at the assertion below.
  for (size_t from = 0;;) {
    size_t bar = a.find('|', from);
    f.push_back(a.substr(from, bar == std::string::npos ? std::string::npos : bar - from));
    if (bar == std::string::npos) break;
    from = bar + 1;
  }
  ASSERT_EQ(f.size(), 4u);
  // This fixture's own folders, which the parent removes once it has killed this process.
  fftest::writeFile(f[1] + "/child-folders", temp.dir.string() + "\n" + scratch.path + "\n");
  // Leaves the server this process's SetUp made and opens the parent's data, so row() and the plan
  // below read the parent's rows.
  openAgain(f[1]);
  work = f[2];
  auto j = jobOf(std::atoll(f[0].c_str()));
  auto plan = planFor(row());
  ASSERT_TRUE(plan) << plan.error().message();
  (void)run(j, *plan);  // killed long before its end
  // Written only if the run came back by itself. The parent takes this file as proof that its kill
  // came too late.
  fftest::writeFile(work + "/child-done", "");
}

TEST_F(ChunkKill, StaleChunksGoBackAndThePassResumes) {
  // Chunks of 12 s make 21 of them, which leaves plenty still to encode when the kill comes after
  // the third.
  ASSERT_TRUE(db::setSetting(D(), "distribution", base::Json::parse(R"({"chunk_seconds":12})")));
  int64_t id = addJob(media);
  // Copied first, since the configuration goes away together with the server.
  const std::string data = app->cfg.dataDir;
  server::close(*app);
  app.reset();

  // The source has to come last: source250() in the child takes whatever follows the last bar.
  pid_t pid = brindel::testing::startSelf("ChunkKill.Child", "BRINDEL_CHUNK_CHILD",
                                          fmt::format("{}|{}|{}|{}", id, data, work, source250()));
  ASSERT_GT(pid, 0);
  // Killed once a few chunks are done and this machine is encoding the next one.
  std::shared_ptr<db::DB> peek;
  // The connection is opened on the first poll that can and kept for the later ones. A failed open
  // or query only means another try, until two minutes are over.
  bool caught = eventually(
      [&] {
        if (!peek) {
          if (!fs::exists(data + "/brindel.db")) return false;
          auto d = db::open(data + "/brindel.db");
          if (!d) return false;
          peek = *d;
        }
        int64_t done = 0, running = 0;
        // SUM over no rows is NULL, so COALESCE turns the time before the first chunk is queued
        // into plain zeros.
        if (!peek->queryRow("SELECT COALESCE(SUM(state = 'done'), 0), COALESCE(SUM(state = 'running' AND worker = 'local'), 0) "
                            "FROM chunks WHERE job_id = ?",
                            id)
                 .scan(done, running))
          return false;
        // Both halves are needed: done chunks, to see that they are kept, and one caught in the
        // middle, to see that it is given back.
        return done >= 3 && running == 1;
      },
      std::chrono::seconds(120));
  ::kill(pid, SIGKILL);
  // waitpid returns once the child is really gone, so it cannot still be writing to the data
  // folder that is opened again below.
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (peek) (void)peek->close();
  // The child's own fixture folders, which it had no time to remove.
  {
    // Done ahead of the assertions, so the folders are cleaned up even when the child was not
    // caught in time.
    std::ifstream kept(data + "/child-folders");
    // The paths come from a file and are deleted with all they hold, so only those that begin like
    // this program's temporary folders are accepted.
    for (std::string p; std::getline(kept, p);)
      if (p.starts_with((fs::temp_directory_path() / "brindel-").string())) fs::remove_all(p);
  }
  ASSERT_TRUE(caught) << "the child never encoded chunks";
  ASSERT_FALSE(fs::exists(work + "/child-done")) << "killed too late";

  openAgain(data);
  std::vector<int64_t> doneBefore;
  for (db::Rows& r : db::rowsOf(D(), "SELECT idx FROM chunks WHERE job_id = ? AND state = 'done' ORDER BY idx", id))
    doneBefore.push_back(r.int64(0));
  // The killed process could not give its chunk back, so the row still says running. If no such
  // row is found, -1 stays and the next check stops the test.
  int64_t running = -1;
  (void)D().queryRow("SELECT idx FROM chunks WHERE job_id = ? AND state = 'running'", id).scan(running);
  ASSERT_GE(running, 0);

  // The restart's job runner gives back what this machine held; the job's own run then
  // resumes the pass (the handler waits, so that only this test's run encodes).
  server::jobs::handle(*app, "normalize", [](server::App&, const base::Context& ctx, server::Job&) -> base::Result<void> {
    ctx.wait();
    return base::fail(*ctx.err());
  });
  // The check that follows does not wait, so the chunk has to be back in the queue by the time
  // start() returns. The handler is set before that, or the job could start without it.
  server::jobs::start(*app->jobs);
  EXPECT_EQ(rows(fmt::format("job_id = {} AND idx = {} AND state = 'queued' AND worker IS NULL", id, running)), 1);

  auto j = jobOf(id);
  auto plan = planFor(row());
  ASSERT_TRUE(plan);
  auto v = run(j, *plan);
  ASSERT_TRUE(v) << v.error().message();
  for (int64_t i : doneBefore)
    EXPECT_EQ(rows(fmt::format("job_id = {} AND idx = {} AND attempts = 1", id, i)), 1) << "chunk " << i << " kept";
  // Twenty full chunks cover 240 s, and one more holds the last 10 s.
  EXPECT_EQ(rows(fmt::format("job_id = {} AND state = 'done'", id)), 21) << "250 s in chunks of 12 s";
  auto p = playThrough(v->plan.targets[0].file);
  EXPECT_NEAR(p.seconds, 250, 0.1);
  EXPECT_EQ(p.packets, 6250);
  EXPECT_EQ(p.gaps, 0);
}

}  // namespace chunks_test

namespace chunks_test {

TEST_F(Chunked, APassRunsItsVideoInChunksBesideTheOtherStages) {
  int64_t id = addJob(media);
  auto job = jobOf(id);
  norm::Profile profile;
  profile.mode = "speed";
  profile.extras = true;
  profile = norm::withPass(profile, 0, rungs(), {}, true, false);
  server::PassRecord rec{norm::passes(profile)[0], source250(), probe, {}, work};
  fs::create_directories(work);

  // Asks for 25 pictures, one every 10 s, which covers the 250 s exactly; the checks below expect
  // the same two numbers in the result.
  auto r = server::runPassIn(*app, base::background(), job, row(), profile, 0, 10, 25, rec);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_FALSE(r->remote);
  ASSERT_EQ(r->result.video.size(), 1u);
  EXPECT_TRUE(server::assembled(r->result.video[0].file));
  EXPECT_EQ(r->result.trickFile, work + "/trickplay.pack");
  ASSERT_TRUE(r->result.trick);
  EXPECT_EQ(r->result.trick->count, 25) << "one picture every 10 s of 250 s, from the three chunks' frames";
  EXPECT_DOUBLE_EQ(r->result.trick->interval, 10);
  EXPECT_TRUE(r->result.warnings.empty());
  // The video's part of the bar ends at 0.8, so a finished video stage must have brought the job
  // at least that far.
  EXPECT_GE(job.progress, 0.8);

  // Frames of pieces made by an earlier version: no pack, and a warning.
  fftest::writeFile(work + "/chunk-0001/trick/000001.jpg", "jpeg");
  // The rows stay done, so nothing is encoded again. Naming another worker on just one of them is
  // enough to mark the whole pass as remote.
  exec(fmt::format("UPDATE chunks SET worker = '3' WHERE job_id = {} AND idx = 2", id));
  r = server::runPassIn(*app, base::background(), job, row(), profile, 0, 10, 25, rec);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->remote) << "a chunk a remote worker made";
  // Missing seek thumbnails do not fail the pass: it returns its video and says in a warning where
  // the pictures will come from.
  EXPECT_TRUE(r->result.trickFile.empty());
  EXPECT_FALSE(r->result.trick);
  EXPECT_EQ(r->result.warnings,
            std::vector<std::string>{"seek thumbnails of pieces made by an earlier version: taken from the encode once it is done"});
}

TEST_F(Chunked, ProgressCountsDoneChunksWholeAndRunningOnesByTheirShare) {
  int64_t id = addJob(media);
  auto job = jobOf(id);
  ASSERT_TRUE(db::setSetting(D(), "distribution", base::Json::parse(R"({"chunk_seconds":60})")));
  // This worker can encode H.264, so the run has a machine to wait for and does not put the job
  // off.
  addWorker("w", capsWith({"libx264"}));
  auto plan = planFor(row());
  ASSERT_TRUE(plan);
  // Four ranges instead of five, which makes the expected fraction 0.375, a number a double holds
  // exactly.
  plan->ranges.resize(4);
  // This machine cannot take these chunks; one is done, one half done on the worker.
  setLocal(capsWith({"libx265"}));
  // The two rows stand for work already under way. The fresh heartbeat shows the worker as alive,
  // so its half-done chunk is not taken away.
  for (int i = 0; i < 2; ++i)
    ASSERT_TRUE(D().exec("INSERT INTO chunks (job_id, media_id, pass, idx, start, \"end\", state, worker, progress, "
                         "signature, spec, dir, heartbeat, created_at) VALUES (?, 1, 0, ?, ?, ?, ?, '1', ?, '{}', '{}', '', ?, 0)",
                         id, i, plan->ranges[i].start, plan->ranges[i].end, i == 0 ? "done" : "running", i == 0 ? 1.0 : 0.5,
                         now()));
  auto [ctx, cancel] = base::withCancel(base::background());
  std::vector<std::pair<std::string, double>> seen;
  plan->progress = [&, c = cancel](std::string_view stage, double f) {
    seen.emplace_back(stage, f);
    // The first report cancels the run, which would otherwise wait for a worker that does not
    // exist. A single entry in the list also shows that no report follows the cancel.
    c();
  };
  auto v = run(job, *plan, 0, ctx);
  EXPECT_FALSE(v);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].first, "video:2/4");
  // One whole chunk, half of another and two not begun: (1 + 0.5 + 0 + 0) / 4.
  EXPECT_DOUBLE_EQ(seen[0].second, 1.5 / 4);
  EXPECT_EQ(rows("worker = '1' AND state = 'running'"), 1) << "the worker's chunk stays its own";
}

}  // namespace chunks_test

namespace chunks_test {

TEST_F(Chunked, ACancelledJobGivesItsRunningChunkBackWithoutSpendingAnAttempt) {
  int64_t id = addJob(media);
  auto job = jobOf(id);
  auto plan = planFor(row());
  ASSERT_TRUE(plan);
  auto [ctx, cancel] = base::withCancel(base::background());
  std::thread stopper([&, c = cancel] {
    eventually([&] { return rows("state = 'running' AND worker = 'local'") == 1; }, std::chrono::seconds(60));
    c();
  });
  auto v = run(job, *plan, 0, ctx);
  stopper.join();
  ASSERT_FALSE(v);
  // The kind of the error tells a cancelled pass from a failed one, which a caller could not
  // safely judge by the message.
  EXPECT_TRUE(v.error().is(base::ErrorKind::Canceled)) << v.error().message();
  EXPECT_EQ(rows("state = 'running'"), 0);
  // How many chunks are done by now depends on timing, so the rest is counted as three less the
  // done ones. Attempts of zero on all of them show that the interrupted encode was not charged.
  EXPECT_EQ(rows("state = 'queued' AND worker IS NULL AND attempts = 0"), 3 - rows("state = 'done'"));
}

}  // namespace chunks_test
