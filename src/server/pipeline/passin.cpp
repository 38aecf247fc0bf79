/*
 * Runs one encode pass as two halves that overlap. The caller's task encodes the video and then
 * packs the seek thumbnails, while a second task runs the remaining stages and hands its result
 * back through a promise. Both work under one child context, so a failure of the video also stops
 * the other half. The two results are joined only once both have ended.
 */
#include "server/pipeline/passin.h"

#include <atomic>
#include <cmath>
#include <filesystem>
#include <future>

#include <fmt/format.h>

#include "console/console.h"
#include "db/read.h"
#include "norm/pass.h"
#include "norm/trick.h"
#include "server/core/app.h"
#include "server/pipeline/detail/chunked.h"
#include "server/jobs/chunks.h"
#include "server/jobs/claims.h"
#include "server/jobs/runner.h"

namespace brindel::server {

namespace fs = std::filesystem;

PassInSeams& passInSeams(App& a) { return *a.chunks->pass; }

// The spans join end to end, so the bar does not jump back between stages: half of the audio (f =
// 0.5) gives 0.85 + 0.05 = 0.9, and subs starts at 0.95.
double passShare(std::string_view stage, double f) {
  if (stage == "video") return 0.8 * f;
  if (stage == "original") return 0.8 + 0.05 * f;
  if (stage == "audio") return 0.85 + 0.1 * f;
  if (stage == "subs") return 0.95 + 0.05 * f;
  return f;
}

namespace passin_impl {

// The seek-thumbnail pack from the chunks' frames, into the result (or a warning).
void trickPack(const base::Context& ctx, const std::vector<std::string>& dirs, int64_t trick, double fps,
               const std::string& workDir, norm::PassResult& res) {
  std::vector<std::string> folders;
  bool older = false;
  for (const auto& d : dirs) {
    fs::path t = fs::path(d) / "trick";
    folders.push_back(t.string());
    // With an error code, a missing trick folder ends the loop instead of throwing; it stays in
    // the list given to buildTrickplay.
    std::error_code ec;
    for (fs::directory_iterator it(t, ec), end; !ec && it != end; it.increment(ec))
      if (it->path().extension() == ".jpg") older = true;
  }
  if (older) {
    res.warnings.push_back("seek thumbnails of pieces made by an earlier version: taken from the encode once it is done");
    return;
  }
  const std::string out = (fs::path(workDir) / "trickplay.pack").string();
  // The interval goes in as whole frames: 10 seconds at 23.976 fps is 239.76, rounded to 240.
  auto meta = norm::buildTrickplay(ctx, folders, std::llround(double(trick) * fps), {}, fps, out);
  if (!meta) {
    res.warnings.push_back("seek thumbnails not made, taken from the encode once it is done: " + meta.error().message());
    return;
  }
  res.trick = std::move(*meta);
  res.trickFile = out;
}

}  // namespace passin_impl

base::Result<PassRun> runPassIn(App& a, const base::Context& ctx, Job& job, const MediaRow& m,
                                const norm::Profile& profile, int pass, int64_t trick, double fps,
                                const PassRecord& rec) {
  auto [child, cancel] = base::withCancel(ctx);
  auto& seams = passInSeams(a);
  auto videoDone = std::make_shared<std::atomic<bool>>(false);

  // The other stages, in a task of their own; their result comes back through the promise.
  norm::PassInput in;
  in.source = rec.source;
  in.probe = rec.probe;
  in.analysis = m.analysis;
  in.profile = profile;
  in.pass = pass;
  if (auto caps = a.caps.load()) in.caps = *caps;
  in.dir = rec.dir;
  if (seams.audioHave) in.skip = seams.audioHave(a, m.id, rec.keep);
  if (seams.subChoiceFor) in.choice = seams.subChoiceFor(a, m);
  // Reports are dropped until the video is done: an audio report (0.85 or more) would push the
  // shared bar past the video's own 0 to 0.8. The job is held by reference, so runPassIn must wait
  // for the task before it returns.
  in.progress = [&a, &job, videoDone](const std::string& stage, double f, double speed) {
    if (!videoDone->load()) return;
    progressSpeed(*a.jobs, job, stage, passShare(stage, f), speed);
  };
  auto others = std::make_shared<std::promise<base::Result<norm::PassResult>>>();
  auto otherResult = others->get_future();
  a.wg.go(fmt::format("pass {} of job {}", pass + 1, job.id), [others, in = std::move(in), child = child] {
    base::Result<norm::PassResult> r = norm::PassResult{};
    auto ran = safely([&]() -> base::Result<void> {
      r = norm::runPass(child, in);
      return {};
    });
    // The promise must get a value on either path: runPassIn holds it too, so an unset one would
    // leave get() waiting for ever.
    others->set_value(ran ? std::move(r) : base::Result<norm::PassResult>(base::fail(ran.error())));
  });
  // May be called once only, since get() empties the future. It waits first and cancels
  // afterwards, when the stages have already ended.
  auto othersEnd = [&]() {
    auto r = otherResult.get();
    cancel();
    return r;
  };
  // Here cancel comes first, so that the other stages can stop early; their result is dropped and
  // the given error returned.
  auto fail = [&](const base::Error& e) -> base::Result<PassRun> {
    cancel();
    (void)othersEnd();
    return base::fail(e);
  };

  PassRun run;
  const std::vector<norm::Rung>& rungs = rec.pass.video;
  if (!rungs.empty()) {
    auto cut = chunksOf(a, m.duration, m.analysis, rec.probe, profile.mode, rungs);
    if (!cut) return fail(cut.error());
    ChunkPlan plan;
    plan.rungs = rungs;
    plan.mode = profile.mode;
    plan.signature = std::move(cut->signature);
    plan.ranges = std::move(cut->ranges);
    plan.dir = rec.dir;
    plan.source = rec.source;
    plan.probe = rec.probe;
    plan.progress = [&a, &job](std::string_view stage, double f) { jobs::progress(*a.jobs, job, stage, 0.8 * f); };
    auto video = runChunked(a, child, job, m, fmt::format("Pass {}", pass + 1), pass, trick, plan);
    if (!video) return fail(video.error());
    int64_t remote = 0;
    (void)a.db->queryRow("SELECT EXISTS (SELECT 1 FROM chunks WHERE job_id = ? AND worker IS NOT NULL AND worker <> 'local')",
                         job.id)
        .scan(remote);
    run.remote = remote != 0;
    run.result.video = video->plan.targets;
    // Must come before othersEnd, which cancels the child context used here.
    if (trick > 0) passin_impl::trickPack(child, video->dirs, trick, fps, rec.dir, run.result);
  }

  videoDone->store(true);
  auto r = othersEnd();
  if (!r) return base::fail(r.error());
  auto& res = run.result;
  res.audio = std::move(r->audio);
  res.subs = std::move(r->subs);
  res.chapters = std::move(r->chapters);
  res.original = std::move(r->original);
  res.audioFailed = std::move(r->audioFailed);
  // Appended, not assigned, because trickPack may already have left a warning.
  res.warnings.insert(res.warnings.end(), r->warnings.begin(), r->warnings.end());
  return run;
}

}  // namespace brindel::server
