/*
 * Runs one pass of an encode with its video cut into chunks while the audio, subtitle and
 * remaining stages go on beside it in a task of their own. The pass runner set at install leads
 * into the run, which starts that task, has the video encoded, packs seek thumbnails from the
 * chunks' frames, then waits for the task and merges both results. The two sides share the job
 * record, a cancellable child context and a flag that holds back the task's progress until the
 * video is over. Each return after the task's start waits for it first, because its progress
 * callback refers to the job.
 */
#include "server/jobs/passin.h"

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
#include "server/jobs/chunked.h"
#include "server/jobs/chunks.h"
#include "server/jobs/claims.h"
#include "server/jobs/runner.h"

namespace brindel::server {

namespace fs = std::filesystem;

// Dereferences the object made by installChunkedPasses, so the install has to come before the
// first call.
PassInSeams& passInSeams(App& a) { return *a.chunks->pass; }

void installChunkedPasses(App& a) {
  // A fresh object replaces whatever was there: hooks that others set through passInSeams must be
  // set after this.
  a.chunks->pass = std::make_shared<PassInSeams>();
  a.chunks->pass->audioHave = audioHave;  // a fill keeps the audio it already has
  setPassRunner(a, [](App& app, const base::Context& ctx, Job& job, const MediaRow& m, const norm::Profile& profile,
                      int pass, int64_t trick, double fps, const passRecord& rec) {
    return runPassIn(app, ctx, job, m, profile, pass, trick, fps, rec);
  });
}

// Maps a stage's own fraction to the whole pass: the video fills 0 to 0.8, then the others follow
// in bands. Audio half done gives 0.85 + 0.1 * 0.5 = 0.9; an unknown stage passes its fraction
// through unscaled.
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
    std::error_code ec;
    // A folder that is missing or cannot be read sets ec and is passed over; a single .jpg in any
    // of the folders rules out the pack for the whole pass.
    for (fs::directory_iterator it(t, ec), end; !ec && it != end; it.increment(ec))
      if (it->path().extension() == ".jpg") older = true;
  }
  if (older) {
    res.Warnings.push_back("seek thumbnails of pieces made by an earlier version: taken from the encode once it is done");
    return;
  }
  const std::string out = (fs::path(workDir) / "trickplay.pack").string();
  // The spacing is handed over in frames: trick 10 at 23.976 fps rounds to 240. A failure here
  // costs only a warning, not the pass.
  auto meta = norm::BuildTrickplay(ctx, folders, std::llround(double(trick) * fps), {}, fps, out);
  if (!meta) {
    res.Warnings.push_back("seek thumbnails not made, taken from the encode once it is done: " + meta.error().message());
    return;
  }
  res.Trick = std::move(*meta);
  res.TrickFile = out;
}

}  // namespace passin_impl

base::Result<passRun> runPassIn(App& a, const base::Context& ctx, Job& job, const MediaRow& m,
                                const norm::Profile& profile, int pass, int64_t trick, double fps,
                                const passRecord& rec) {
  auto [child, cancel] = base::withCancel(ctx);
  auto& seams = passInSeams(a);
  auto videoDone = std::make_shared<std::atomic<bool>>(false);

  // The other stages, in a task of their own; their result comes back through the promise.
  norm::PassInput in;
  in.Source = rec.Source;
  in.Probe = rec.Probe;
  in.Analysis = m.Analysis;
  in.Profile = profile;
  in.Pass = pass;
  if (auto caps = a.caps.load()) in.Caps = *caps;
  in.Dir = rec.Dir;
  if (seams.audioHave) in.Skip = seams.audioHave(a, m.ID, rec.Keep);
  if (seams.subChoiceFor) in.Choice = seams.subChoiceFor(a, m);
  in.Progress = [&a, &job, videoDone](const std::string& stage, double f, double speed) {
    // Until the video is over, these reports are dropped; otherwise an early audio report would
    // put the job at 0.85 or more while the video is still below 0.8.
    if (!videoDone->load()) return;
    progressSpeed(*a.jobs, job, stage, passShare(stage, f), speed);
  };
  auto others = std::make_shared<std::promise<base::Result<norm::PassResult>>>();
  auto otherResult = others->get_future();
  a.wg.go(fmt::format("pass {} of job {}", pass + 1, job.ID), [others, in = std::move(in), child = child] {
    base::Result<norm::PassResult> r = norm::PassResult{};
    auto ran = safely([&]() -> base::Result<void> {
      r = norm::RunPass(child, in);
      return {};
    });
    others->set_value(ran ? std::move(r) : base::Result<norm::PassResult>(base::fail(ran.error())));
  });
  // A future gives its value once, so a run may call this only once: either through fail or at the
  // normal end.
  auto othersEnd = [&]() {
    auto r = otherResult.get();
    cancel();
    return r;
  };
  // Cancels before waiting, so that the other stages stop early; the normal end waits first and
  // lets them finish.
  auto fail = [&](const base::Error& e) -> base::Result<passRun> {
    cancel();
    (void)othersEnd();
    return base::fail(e);
  };

  passRun run;
  const std::vector<norm::Rung>& rungs = rec.Pass.Video;
  // Without rungs there is no video work, and the pass consists of the other stages alone.
  if (!rungs.empty()) {
    auto cut = chunksOf(a, m.Duration, m.Analysis, rec.Probe, profile.Mode, rungs);
    if (!cut) return fail(cut.error());
    chunkPlan plan;
    plan.Rungs = rungs;
    plan.Mode = profile.Mode;
    plan.Signature = std::move(cut->Signature);
    plan.Ranges = std::move(cut->Ranges);
    plan.Dir = rec.Dir;
    plan.Source = rec.Source;
    plan.Probe = rec.Probe;
    plan.Progress = [&a, &job](std::string_view stage, double f) { jobs::progress(*a.jobs, job, stage, 0.8 * f); };
    auto video = runChunked(a, child, job, m, fmt::format("Pass {}", pass + 1), pass, trick, plan);
    if (!video) return fail(video.error());
    // Stays 0 when the read fails, so the run then counts as local.
    int64_t remote = 0;
    (void)a.DB->QueryRow("SELECT EXISTS (SELECT 1 FROM chunks WHERE job_id = ? AND worker IS NOT NULL AND worker <> 'local')",
                         job.ID)
        .scan(remote);
    run.Remote = remote != 0;
    run.Result.Video = video->Plan.Targets;
    if (trick > 0) passin_impl::trickPack(child, video->Dirs, trick, fps, rec.Dir, run.Result);
  }

  videoDone->store(true);
  // An error of the other stages fails the pass even though its video is complete.
  auto r = othersEnd();
  if (!r) return base::fail(r.error());
  auto& res = run.Result;
  res.Audio = std::move(r->Audio);
  res.Subs = std::move(r->Subs);
  res.Chapters = std::move(r->Chapters);
  res.Original = std::move(r->Original);
  res.AudioFailed = std::move(r->AudioFailed);
  // Appended, not assigned, because trickPack may already have left a warning in this result.
  res.Warnings.insert(res.Warnings.end(), r->Warnings.begin(), r->Warnings.end());
  return run;
}

}  // namespace brindel::server
