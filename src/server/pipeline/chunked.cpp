/*
 * Encodes a video as separate time ranges, tracked as rows of the chunks table, then joins the
 * pieces into one file per target. runChunked writes the rows, and then loops: it reads the
 * counts, encodes chunks on this machine when it may, and leaves others to remote workers. Once
 * every row is done it measures the outputs, queues short chunks again, and otherwise joins them.
 * State lives in the table and in the work folder, where a ".assembled" mark beside a joined file
 * records a finished join, so a later run can continue from what is there.
 */
#include "server/pipeline/detail/chunked.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <optional>

#include <fmt/format.h>
#include <sys/stat.h>

#include "console/console.h"
#include "db/read.h"
#include "db/tx.h"
#include "http/api.h"
#include "mp4/concat.h"
#include "mp4/index.h"
#include "server/core/app.h"
#include "server/core/banner.h"
#include "server/jobs/chunks.h"
#include "server/jobs/claims.h"
#include "server/jobs/queue.h"
#include "server/jobs/runner.h"
#include "server/library/sources.h"

namespace brindel::server {

namespace fs = std::filesystem;

// The tolerance is the larger of 3 s and 1% of the range: a 60 s chunk passes from 57 s, a 600 s
// chunk from 594 s. The last chunk passes with any positive length, since the film's real end may
// come before its stated duration. For other chunks a range of zero or less passes whatever was
// measured.
bool chunkComplete(bool last, double got, double want) {
  if (last) return got > 0;
  if (want <= 0) return true;
  return got >= want - std::max(3.0, 0.01 * want);
}

// A join counts only when both the mark and the joined file exist. A mark whose file is gone is
// removed here, so that asking also cleans up and the target is joined again.
bool assembled(const std::string& joined) {
  const std::string mark = joined + ".assembled";
  std::error_code ec;
  if (!fs::exists(mark, ec)) return false;
  if (fs::exists(joined, ec)) return true;
  fs::remove(mark, ec);
  return false;
}

// Removes chunk folders, joined videos, their marks and the trickplay pack, and leaves everything
// else in the folder. Paths are collected first and removed after the walk, because deleting
// entries while a directory_iterator runs leaves it unspecified what it still visits.
void clearChunkWork(const std::string& dir) {
  std::error_code ec;
  std::vector<fs::path> gone;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // The 10 is the length of ".assembled": the mark's name without it must itself be a video
    // output, so other files with that ending stay.
    const bool joined = norm::isVideoOutput(name) ||
                        (name.ends_with(".assembled") && norm::isVideoOutput(name.substr(0, name.size() - 10)));
    if (name.starts_with("chunk-") || joined || name == "trickplay.pack") gone.push_back(it->path());
  }
  for (const auto& p : gone) fs::remove_all(p, ec);
}

// Folder and rows go together: rows left without their folder would still count as done chunks
// whose outputs are missing. Neither failure is reported to the caller.
void dropWork(App& a, int64_t jobId, const std::string& dir) {
  std::error_code ec;
  fs::remove_all(dir, ec);
  db::bestEffort(a.db->exec("DELETE FROM chunks WHERE job_id = ?", jobId));
}

// Measures each chunk's output for every target not yet joined and returns the chunks that lack
// something, at most one entry per chunk, in index order. It has a side effect: the file found
// short is deleted.
std::vector<ShortChunk> shortChunks(App& a, int64_t jobId, const norm::VideoPlan& plan, const MediaRow& m) {
  struct ChunkRow {
    ShortChunk part;
    std::string dir;
    double start = 0, end = 0;
    bool last = false;
  };
  std::vector<ChunkRow> rows;
  // The last column compares each idx with the job's highest one, which marks the final chunk that
  // chunkComplete judges more leniently.
  for (db::Rows& r : db::rowsOf(*a.db,
                                "SELECT id, idx, attempts, dir, start, \"end\", idx = (SELECT MAX(idx) FROM chunks "
                                "WHERE job_id = ?) FROM chunks WHERE job_id = ? ORDER BY idx",
                                jobId, jobId)) {
    ChunkRow c;
    if (r.scan(c.part.id, c.part.idx, c.part.attempts, c.dir, c.start, c.end, c.last)) rows.push_back(std::move(c));
  }
  // Joined targets are left out because assemble deletes their chunk outputs after the join.
  // Checking them would make every chunk look missing and encode the whole film again.
  std::vector<const norm::VideoTarget*> open;
  for (const auto& t : plan.targets)
    if (!assembled(t.file)) open.push_back(&t);
  std::vector<ShortChunk> out;
  for (auto& c : rows) {
    // A range may run past the film's end: a chunk from 600 to 1200 s of a 900 s film is expected
    // to last 300 s.
    const double want = std::min(c.end, m.duration) - c.start;
    for (const auto* t : open) {
      const std::string name = fs::path(t->file).filename().string();
      const std::string output = (fs::path(c.dir) / name).string();
      double got = 0;
      auto idx = mp4::indexFile(output);
      if (idx && idx->timescale > 0) got = double(idx->duration) / double(idx->timescale);
      // The index must be readable as well: a missing or broken file is short even where
      // chunkComplete would accept a length of 0.
      if (idx && chunkComplete(c.last, got, want)) continue;
      std::error_code ec;
      fs::remove(output, ec);
      c.part.file = name;
      c.part.got = got;
      c.part.want = want;
      // The first short file settles it, because a chunk is queued again as a whole. Its name and
      // lengths are kept for the error text of requeueShortChunks.
      out.push_back(c.part);
      break;
    }
  }
  return out;
}

namespace chunked_impl {

// The sum is the job's progress in chunks: a done chunk adds 1 and any other its own fraction.
// With two done, one at 0.5 and one at 0 it is 2.5, which runChunked divides by 4 to report 0.625.
struct Counts {
  int64_t all = 0, done = 0, failed = 0, running = 0;
  double sum = 0;
};

// SUM over no rows gives NULL in SQL, so each is wrapped in COALESCE and a job without chunks
// reads as all zeros.
base::Result<Counts> countChunks(App& a, int64_t jobId) {
  Counts c;
  auto r = a.db->queryRow(
                   "SELECT COUNT(*), COALESCE(SUM(state = 'done'), 0), COALESCE(SUM(state = 'failed'), 0), "
                   "COALESCE(SUM(state = 'running'), 0), COALESCE(SUM(CASE WHEN state = 'done' THEN 1 ELSE progress END), 0) "
                   "FROM chunks WHERE job_id = ?",
                   jobId)
               .scan(c.all, c.done, c.failed, c.running, c.sum);
  if (!r) return std::unexpected(r.error());
  return c;
}

// Gives a chunk this machine holds back to the queue without spending its attempt.
void giveBack(App& a, int64_t chunkId) {
  // The floor at 0 keeps the attempt count from going negative, and the wake lets a waiting worker
  // take the chunk at once.
  db::bestEffort(chunkOwned(*a.db, chunkId, "local", "state = 'queued', worker = NULL, attempts = MAX(attempts - 1, 0)"));
  chunkWake(a).fire();
}

// Whether the job's chunk rows were cut as planned: every row's index has a range and its
// start and end lie within 1 ms of it.
bool sameCut(App& a, int64_t jobId, const std::vector<norm::Range>& ranges) {
  // Only rows that exist are compared, so an empty or partial table also counts as the same cut;
  // queueChunks then inserts the rows that are absent.
  for (db::Rows& r : db::rowsOf(*a.db, "SELECT idx, start, \"end\" FROM chunks WHERE job_id = ?", jobId)) {
    int64_t idx = 0;
    double start = 0, end = 0;
    if (!r.scan(idx, start, end)) continue;
    if (idx < 0 || idx >= int64_t(ranges.size())) return false;
    if (std::abs(start - ranges[idx].start) > 0.001 || std::abs(end - ranges[idx].end) > 0.001) return false;
  }
  return true;
}

// Index 7 gives "chunk-0007". The "chunk-" prefix is what clearChunkWork looks for, so the two
// must change together.
std::string chunkDir(const std::string& dir, size_t i) { return (fs::path(dir) / fmt::format("chunk-{:04d}", i)).string(); }

// Joins the chunks' outputs of every target not yet joined, in plan order.
base::Result<void> assemble(const ChunkPlan& plan, const norm::VideoPlan& video, const std::vector<std::string>& dirs) {
  std::vector<uint8_t> hdr;
  for (const auto& s : plan.probe.streams) {
    if (s.codecType != "video") continue;
    // Cover art is stored as a video stream too; it is passed over so that the HDR metadata comes
    // from the film's own picture.
    if (auto d = s.disposition.find("attached_pic"); d != s.disposition.end() && d->second == 1) continue;
    auto [mastering, light] = s.masteringDisplay();
    hdr = mp4::hdrBoxes(mastering, light);
    break;
  }
  const size_t n = video.targets.size();
  for (size_t k = 0; k < n; ++k) {
    const auto& t = video.targets[k];
    if (plan.progress) plan.progress(fmt::format("assembly:{}/{}", k + 1, n), 1);
    // A target joined by an earlier run is skipped, since its chunk outputs may already have been
    // deleted.
    if (assembled(t.file)) continue;
    const std::string name = fs::path(t.file).filename().string();
    std::vector<std::string> outputs;
    for (const auto& d : dirs) outputs.push_back((fs::path(d) / name).string());
    std::span<const uint8_t> boxes;
    // The span only refers to hdr, which must therefore outlive the concat call. SDR targets get
    // no boxes, even from an HDR source.
    if (t.dynamic != "sdr") boxes = hdr;
    // A partly written join is removed, and no mark exists yet, so the next run starts this target
    // afresh.
    if (auto r = mp4::concat(t.file, outputs, boxes); !r) {
      std::error_code ec;
      fs::remove(t.file, ec);
      return base::fail(base::Error::wrap(fmt::format("assembly {}", name), r.error()));
    }
    // The order matters: join, mark, then delete the chunk outputs. A stop before the mark leaves
    // the outputs for a new join; a stop after it leaves only files no longer needed. Deleting
    // first could leave an unmarked join with nothing to rebuild it from but new encodes.
    const std::string mark = t.file + ".assembled";
    if (std::ofstream f(mark, std::ios::trunc); !f)
      return base::fail(base::ErrorKind::IO, fmt::format("assembly {}: its mark cannot be written", name));
    ::chmod(mark.c_str(), 0666);
    for (const auto& p : outputs) {
      std::error_code ec;
      fs::remove(p, ec);
    }
  }
  return {};
}

// The job's chunks in the table: a different cut drops the earlier ones (and what they made),
// the queued and failed ones are made again, the done and running ones stay.
base::Result<void> queueChunks(App& a, int64_t jobID, int64_t mediaID, int pass, int64_t trick, const ChunkPlan& plan,
                               const std::vector<std::string>& dirs) {
  const std::string sigText = wproto::marshal(plan.signature);
  const std::string title = mediaLabel(a, mediaID);
  const size_t count = plan.ranges.size();
  // A different cut: nothing of the earlier chunks is reused. Only what the chunks made goes;
  // the other stages of the pass are writing beside them in the same folder.
  if (!sameCut(a, jobID, plan.ranges)) {
    if (auto r = a.db->exec("DELETE FROM chunks WHERE job_id = ?", jobID); !r) return std::unexpected(r.error());
    clearChunkWork(plan.dir);
  }
  if (auto r = a.db->exec("DELETE FROM chunks WHERE job_id = ? AND state IN ('queued', 'failed')", jobID); !r)
    return std::unexpected(r.error());

  auto inserted = inTx(a, [&](db::Tx& tx) -> base::Result<void> {
    const int64_t now = jobNow(a);
    for (size_t i = 0; i < count; ++i) {
      // Each row carries its whole task as the spec, so a chunk can be encoded without the plan
      // held in this process.
      wproto::Task t;
      t.jobID = jobID;
      t.mediaID = mediaID;
      t.pass = pass;
      t.index = int64_t(i);
      t.count = int64_t(count);
      t.title = title;
      t.range = plan.ranges[i];
      t.rungs = plan.rungs;
      t.mode = plan.mode;
      t.trick = trick;
      t.signature = plan.signature;
      auto r = tx.exec(
          "INSERT OR IGNORE INTO chunks (job_id, media_id, pass, idx, start, \"end\", signature, spec, dir, created_at) "
          "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
          jobID, mediaID, pass, int64_t(i), t.range.start, t.range.end, sigText, wproto::marshal(t), dirs[i], now);
      if (!r) return std::unexpected(r.error());
    }
    return {};
  });
  if (!inserted) return std::unexpected(inserted.error());
  // Fired only after the transaction has committed, so that a woken worker finds the new rows.
  chunkWake(a).fire();
  return {};
}

// Chunks that came out shorter than their range are encoded again, up to kChunkAttempts
// times; then the chunk fails with what it lacks.
base::Result<void> requeueShortChunks(App& a, const std::vector<ShortChunk>& shorts) {
  for (const auto& s : shorts) {
    base::Result<db::ExecResult> w;
    if (s.attempts < kChunkAttempts)
      w = a.db->exec("UPDATE chunks SET state = 'queued', worker = NULL, progress = 0 WHERE id = ?", s.id);
    else
      w = a.db->exec("UPDATE chunks SET state = 'failed', worker = NULL, error = ? WHERE id = ?",
                     fmt::format("chunk {} still short after {} encodes: {} lasts {:.1f} s of {:.1f} s", s.idx + 1,
                                 s.attempts, s.file, s.got, s.want),
                     s.id);
    if (!w) return std::unexpected(w.error());
  }
  return {};
}

// Claims a chunk for this machine (of this job first, else of any job) and encodes it; true when
// one ran, false when there was none to take.
base::Result<bool> runLocalChunk(App& a, const base::Context& ctx, int64_t jobID, const std::string& ownSource,
                                 const norm::Capabilities* local) {
  // A claim has three outcomes: an error, an empty result when there is nothing to take, or a
  // task. Only the empty result leads to the wider claim for any job.
  auto task = claimChunk(a, "local", local, jobID);
  if (task && !*task) task = claimChunk(a, "local", local, std::nullopt);
  if (!task) return std::unexpected(task.error());
  if (*task) {
    const wproto::Task& t = **task;
    std::string source = ownSource;
    bool runs = true;
    // The caller's source belongs to its own job. A chunk of another job needs its own media's
    // path, found through that media's fingerprint.
    if (t.jobID != jobID) {
      std::string fp;
      auto r = a.db->queryRow("SELECT fp FROM media WHERE id = ?", t.mediaID).scan(fp);
      auto path = r ? resolvePath(a, fp) : base::Result<std::string>(base::fail(r.error()));
      if (path) source = *path;
      else {
        // The file is not reachable from here, so the chunk goes back and the function returns
        // false. The caller then sleeps a second instead of claiming the same chunk again at once.
        giveBack(a, t.chunkID);
        runs = false;
      }
    }
    if (runs) {
      auto ran = runChunkLocal(a, ctx, t, source);
      base::Result<bool> recorded = true;
      // An encode cut off by the ending context is an interruption and not a failure, so the
      // attempt is returned.
      if (!ran && ctx.done()) {
        giveBack(a, t.chunkID);
      } else if (!ran) {
        auto f = failChunk(a, t.chunkID, "local", ran.error());
        // An API error from failChunk is let pass; any other error means the state was not
        // recorded, which ends the run.
        if (!f && !http::asApiError(f.error())) recorded = std::unexpected(f.error());
      } else {
        recorded = chunkOwned(*a.db, t.chunkID, "local", "state = 'done', progress = 1");
      }
      if (!recorded)
        return base::fail(base::Error::wrap(fmt::format("chunk {}: state not recorded", t.index + 1), recorded.error()));
      // Also true after a failed encode: the caller then reads the table again without sleeping,
      // and sees the failure there.
      return true;
    }
  }
  return false;
}

}  // namespace chunked_impl

// Returns only when every target is joined, a chunk has failed, no machine can encode, a write
// fails or the context ends. Progress is judged from the table on each turn, because remote
// workers change the rows meanwhile.
base::Result<ChunkedVideo> runChunked(App& a, const base::Context& ctx, Job& job, const MediaRow& m,
                                      std::string_view label, int pass, int64_t trick, const ChunkPlan& plan) {
  using namespace chunked_impl;
  std::error_code ec;
  fs::create_directories(plan.dir, ec);
  if (ec) return base::fail(base::ErrorKind::IO, fmt::format("mkdir {}: {}", plan.dir, ec.message()));
  const size_t count = plan.ranges.size();

  std::vector<std::string> dirs;
  for (size_t i = 0; i < count; ++i) dirs.push_back(chunkDir(plan.dir, i));
  if (auto r = queueChunks(a, job.id, m.id, pass, trick, plan, dirs); !r) return std::unexpected(r.error());

  if (int64_t remotes = eligibleRemotes(a, plan.signature); remotes > 0)
    encodeLog().infof("{} of {} in {} chunks, shared with {} {}", label, mediaTag(a, m.id), count,
                      console::plural(remotes, "worker", "workers"), console::dim(sigLabel(plan.signature)));

  auto local = localWorkerCaps(a);
  const bool mayLocal = local && plan.signature.compatible(local.get());
  std::optional<norm::VideoPlan> video;
  // Made once, and only when all chunks are done. The signature's encoders are added to this
  // machine's capabilities, so that the plan matches the chunks even if other machines encoded
  // them with encoders this one lacks.
  auto joinPlan = [&]() -> base::Result<void> {
    if (video) return {};
    auto mine = a.caps.load();
    norm::Capabilities caps = withEncoders(mine ? *mine : norm::Capabilities{}, plan.signature);
    auto p = norm::planVideo(plan.source, plan.probe, m.analysis.value_or(norm::Analysis{}), plan.rungs, &caps, plan.mode,
                             (fs::path(a.cfg.dataDir) / "luts").string(), plan.dir, 0, std::nullopt,
                             plan.signature.encoders, {}, "");
    if (!p) return std::unexpected(p.error());
    video = std::move(*p);
    return {};
  };
  auto& seams = jobs::seams(a);
  // However the loop ends short of the join (its context, a failed write, a failed chunk),
  // the job's chunks this machine holds go back to the queue: no later run would find them.
  struct LocalBack {
    App& a;
    int64_t job;
    bool armed = true;
    ~LocalBack() {
      // Disarmed only after a successful join; every other return, including the ones on error,
      // puts the rows this machine held back in the queue.
      if (!armed) return;
      db::bestEffort(a.db->exec(
          "UPDATE chunks SET state = 'queued', worker = NULL WHERE job_id = ? AND state = 'running' AND worker = 'local'",
          job));
      chunkWake(a).fire();
    }
  } back{a, job.id};

  while (!ctx.done()) {
    auto c = countChunks(a, job.id);
    if (!c) return std::unexpected(c.error());
    // One failed chunk ends the job without waiting for the rest; the error of the lowest failed
    // index is reported.
    if (c->failed > 0) {
      std::optional<std::string> why;
      (void)a.db->queryRow("SELECT error FROM chunks WHERE job_id = ? AND state = 'failed' ORDER BY idx LIMIT 1", job.id)
          .scan(why);
      return base::fail(fmt::format("chunk failed: {}", why.value_or("")));
    }
    // While a live conversion runs, this machine takes no new chunk, though remote workers may go
    // on.
    const bool yield = mayLocal && seams.liveConverting && seams.liveConverting();
    if (plan.progress) {
      // Shows the chunk being worked on: 3 done of 10 gives "video:4/10", and min keeps 10 done
      // from reading 11/10. "yielding" appears only when no chunk runs anywhere.
      std::string stage = yield && c->running == 0 ? "yielding"
                                                    : fmt::format("video:{}/{}", std::min(c->done + 1, c->all), c->all);
      plan.progress(stage, c->sum / double(std::max<int64_t>(c->all, 1)));
    }

    // Done rows are still measured before the join, and a short one returns to the queue, so this
    // branch may be entered several times. The test for more than 0 keeps an empty table from
    // counting as finished.
    if (c->all > 0 && c->done == c->all) {
      if (auto r = joinPlan(); !r) return std::unexpected(r.error());
      auto shorts = shortChunks(a, job.id, *video, m);
      if (shorts.empty()) {
        if (auto r = assemble(plan, *video, dirs); !r) return std::unexpected(r.error());
        back.armed = false;
        return ChunkedVideo{std::move(*video), dirs};
      }
      if (auto r = requeueShortChunks(a, shorts); !r) return std::unexpected(r.error());
      chunkWake(a).fire();
      continue;
    }

    // Checked on every turn, since the last able worker may go away midway. The chunks already
    // done stay in the table for the retry.
    if (!mayLocal && eligibleRemotes(a, plan.signature) == 0)
      return base::fail(retryLater(std::chrono::seconds(60), "waiting for a machine able to encode its chunks"));

    if (mayLocal && !yield) {
      auto ran = runLocalChunk(a, ctx, job.id, plan.source, local.get());
      if (!ran) return std::unexpected(ran.error());
      // After a chunk the next is claimed at once; the sleep below is only for turns in which this
      // machine had nothing to do.
      if (*ran) continue;
    }
    base::sleep(ctx, std::chrono::seconds(1));
  }

  return base::fail(ctx.err().value_or(base::Error(base::ErrorKind::Canceled, "context canceled")));
}

}  // namespace brindel::server
