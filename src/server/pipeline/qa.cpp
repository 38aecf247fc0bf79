/*
 * Scores encoded video stems against their source with VMAF, and puts media back into the
 * normalize queue. The quality job resolves the source, takes the stems that can be compared with
 * it, and writes up to two scores per stem as it goes, so the scores of a job that stops halfway
 * stay. The other two functions take lists of media ids, handle each media separately and return
 * how many were queued.
 */
#include "server/pipeline/detail/qa.h"

#include <filesystem>

#include "console/console.h"
#include "db/read.h"
#include "db/tx.h"
#include "norm/vmaf.h"
#include "server/core/app.h"
#include "server/core/banner.h"
#include "server/jobs/queue.h"
#include "server/jobs/runner.h"
#include "server/library/sources.h"
#include "server/library/stores.h"
#include "server/pipeline/media.h"
#include "server/pipeline/normalize.h"
#include "server/pipeline/encodeprofiles.h"
#include "server/playback/stems.h"

namespace brindel::server {

// The limit itself belongs to the shorter group: 1800 seconds gives 3 samples, 1801 gives 5.
int qaSamples(double duration) { return duration > 1800 ? 5 : 3; }

base::Result<void> jobQA(App& app, const base::Context& ctx, Job& job) {
  auto caps = app.caps.load();
  // Without VMAF support the job succeeds with nothing measured, as it does below for a media
  // without an analysis.
  if (!caps || !caps->vmaf) return {};
  auto m = jobMedia(app, job);
  if (!m) return base::fail(m.error());
  if (!m->analysis) return {};
  auto source = resolvePath(app, m->fp);
  if (!source) {
    // A source that still has listed paths may come back, so the job is put off for six hours. One
    // with no listed path leaves nothing to compare with, and the job ends without an error.
    int64_t listed = 0;
    (void)app.db->queryRow("SELECT COUNT(*) FROM source_paths WHERE fp = ?", m->fp).scan(listed);
    if (listed > 0) return base::fail(errLater("source unavailable for quality control", std::chrono::hours(6)));
    return {};
  }
  auto probe = mediaProbe(app, m->fp);
  if (!probe) return base::fail(probe.error());

  std::vector<StemRow> videos;
  // Only stems marked sdr, or with no dynamic range recorded, are measured; the others keep
  // whatever score they have.
  for (const StemRow& s : queryStems(app, "WHERE media_id = ? ORDER BY pass, stems.id", m->id))
    if (s.kind == "video" && (s.dynamic == "sdr" || s.dynamic.empty())) videos.push_back(s);

  const std::string luts = (std::filesystem::path(app.cfg.dataDir) / "luts").string();
  const std::string tmp = (std::filesystem::path(app.cfg.dataDir) / "tmp").string();
  const int samples = qaSamples(m->duration);
  const std::string tag = mediaTag(app, m->id);
  for (size_t j = 0; j < videos.size(); ++j) {
    const StemRow& s = videos[j];
    auto path = stemPath(app, s.storeID, s.path);
    if (!path) continue;
    // The fraction counts finished stems: with four videos the job reports 0, 0.25, 0.5 and 0.75.
    jobs::progress(*app.jobs, job, fmt::format("vmaf:{}p", s.H), double(j) / double(videos.size()));

    // A failure here costs only this score, and the second measurement still runs, unless the
    // context has ended, which ends the job.
    auto display = norm::vmafDisplay(ctx, *source, *probe, *m->analysis, *path, samples, 5, s.dynamic, luts, tmp);
    if (display) {
      db::bestEffort(app.db->exec("UPDATE stems SET vmaf_display = ? WHERE id = ?", *display, s.id));
    } else if (ctx.done()) {
      return base::fail(*ctx.err());
    }

    auto own = norm::vmaf(ctx, *source, *probe, *m->analysis, *path, s.W, 5, s.H, s.dynamic, luts, tmp, samples);
    if (!own) {
      // Cancellation must end the job with the context's error. Any other failure is logged and
      // the loop goes on, so one stem that cannot be measured does not keep the rest from being
      // scored.
      if (ctx.done()) return base::fail(*ctx.err());
      pipelineLog().warnf("Quality check of {} {}p could not run: {}", tag, s.H, firstLine(own.error().message()));
      continue;
    }
    db::bestEffort(app.db->exec("UPDATE stems SET vmaf = ? WHERE id = ?", *own, s.id));
    if (*own < kQualityThreshold)
      pipelineLog().warnf("Insufficient quality: {} {}p scored VMAF {:.1f} {}", tag, s.H, *own,
                          "\033[2m" + fmt::format("(threshold {}, see Administration → Library → Maintenance)",
                                                  kQualityThreshold) +
                              "\033[0m");
  }
  return {};
}

int64_t renormalize(App& app, const std::vector<int64_t>& media) {
  int64_t n = 0;
  for (int64_t id : media) {
    std::string kind;
    (void)app.db->queryRow("SELECT kind_guess FROM media WHERE id = ?", id).scan(kind);
    // The pass total is brought in line with the current profile before the job is queued. When no
    // profile resolves, the old total stays and the media is queued all the same.
    if (auto p = resolveProfile(app, id, kind)) {
      db::bestEffort(app.db->exec("UPDATE media SET passes_total = ? WHERE id = ?",
                                  static_cast<int64_t>(norm::passes(*p).size()), id));
    }
    if (enqueue(app, "normalize", id, "0", 150)) ++n;
  }
  return n;
}

int64_t retryEncode(App& app, const std::vector<int64_t>& media) {
  int64_t n = 0;
  for (int64_t id : media) {
    // A media with an active normalize job is passed over and not counted.
    if (activeJobs(app, "normalize", id) > 0) continue;
    // MAX over no rows yields NULL, which leaves this empty and leads to a new job below.
    std::optional<int64_t> last;
    (void)app.db
        ->queryRow("SELECT MAX(id) FROM jobs WHERE kind = 'normalize' AND ref = ? AND state IN ('failed', 'cancelled')",
                   id)
        .scan(last);
    // Clearing the error and reviving or adding the job commit together, so a failure cannot leave
    // the media with its error gone and no job queued.
    auto tx = inTx(app, [&](db::Tx& tx) -> base::Result<void> {
      if (auto r = tx.exec("UPDATE media SET norm_error = NULL WHERE id = ? AND norm_error IS NOT NULL", id); !r)
        return base::fail(r.error());
      if (last) {
        // The newest failed or cancelled job is reused with its attempts, delay, error and lease
        // reset, so it starts like a fresh one.
        auto moved = moveJobs(tx, "queued", "('failed', 'cancelled')",
                              ", attempts = 0, not_before = 0, error = NULL, finished_at = NULL, worker = NULL, "
                              "lease_until = NULL",
                              "id = ?", *last);
        if (!moved) return base::fail(moved.error());
        return {};
      }
      if (auto r = enqueueIn(tx, "normalize", id, "0+", 150); !r) return base::fail(r.error());
      return {};
    });
    if (!tx) {
      pipelineLog().errorf("{} not tried again: {}", mediaTag(app, id), tx.error().message());
      continue;
    }
    ++n;
  }
  return n;
}

}  // namespace brindel::server
