/*
 * Turns one pass of a media's profile into committed files. jobNormalize first settles the cases
 * that need no encoding, then narrows a fill to what is missing and hands over to encodePass,
 * which prepares the pass and calls runInStore. That picks a store, runs the pass runner in a work
 * folder there, commits the result and moves to another store when one fills up. Work folders are
 * named by the job's id, which is how a later run of the same job finds its unfinished work. Only
 * after the commit is the pass recorded and the follow-up work started, so a stop in between can
 * be made good by recording alone.
 */
#include "server/pipeline/normalize.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <filesystem>

#include "base/jsonvalue.h"
#include "console/console.h"
#include "db/read.h"
#include "db/tx.h"
#include "http/events.h"
#include "norm/chapters.h"
#include "norm/verify.h"
#include "server/core/app.h"
#include "server/core/banner.h"
#include "server/ident/identstate.h"
#include "server/pipeline/detail/chunked.h"
#include "server/jobs/queue.h"
#include "server/jobs/runner.h"
#include "server/library/sources.h"
#include "server/pipeline/commit.h"
#include "server/pipeline/encodeprofiles.h"
#include "server/playback/stems.h"

namespace brindel::server {

namespace fs = std::filesystem;

namespace normalize_impl {

// Half away from zero.
int64_t rounded(double x) { return static_cast<int64_t>(std::llround(x)); }

// The runner of passes when no stand-in is set: the chunked video beside the other stages.
base::Result<PassRun> defaultRunner(App&, const base::Context&, Job&, const MediaRow&, const norm::Profile&, int,
                                    int64_t, double, const PassRecord&) {
  return base::fail("this server has no encoder of passes");
}

}  // namespace normalize_impl

void setPassRunner(App& app, PassRunner run) { app.pipeline->runPass = std::move(run); }

// ---- Work folders, stores and estimates ----------------------------------------------------------

std::string jobWorkDir(const Store& s, int64_t jobId) {
  // Job 42 in a store at /media/a works in /media/a/.brindel-tmp/job-42. dropWorkDirs and
  // cleanWorkDirs spell out the same pattern themselves, so a change here must be made there too.
  return (fs::path(s.path) / ".brindel-tmp" / ("job-" + std::to_string(jobId))).string();
}

std::optional<Store> resumeStore(App& app, int64_t jobId, const std::set<int64_t>& exclude) {
  auto stores = listStores(app);
  if (!stores) return std::nullopt;
  for (const Store& s : *stores) {
    // A store that is disabled, offline or retiring is passed over even if it holds the job's
    // folder; exclude names the stores that filled up during this run.
    if (!s.enabled || !s.online || s.retiring || exclude.count(s.id)) continue;
    std::error_code ec;
    // With the error code given, a path that cannot be examined counts as no folder instead of
    // throwing.
    if (fs::is_directory(jobWorkDir(s, jobId), ec)) return s;
  }
  return std::nullopt;
}

// Goes by the text of the message, not by the kind of error, so a full disk is noticed whether the
// encoder, the commit or the making of the folder reports it. Code that wraps such an error must
// keep its wording.
bool isNoSpace(const base::Error& e) {
  std::string t = e.message();
  // The lambda takes unsigned char because tolower is undefined for negative values, which bytes
  // of UTF-8 text can be where char is signed.
  std::transform(t.begin(), t.end(), t.begin(), [](unsigned char c) { return std::tolower(c); });
  for (const char* w : {"no space left", "enospc", "disk full", "not enough space"})
    if (t.find(w) != std::string::npos) return true;
  return false;
}

int64_t estimatePass(const norm::Profile& p, int pass, const MediaRow& m, const ff::Probe& probe) {
  auto passes = norm::passes(p);
  // A pass outside the profile needs no space.
  if (pass < 0 || pass >= static_cast<int>(passes.size())) return 0;
  const norm::Pass& one = passes[pass];
  // Starts at stereo, and at least one track is assumed below. A source with one 5.1 and two
  // stereo tracks is estimated with 3 tracks and 6 channels.
  int64_t tracks = 0, channels = 2;
  for (const auto& s : probe.streams) {
    if (s.codecType != "audio") continue;
    ++tracks;
    channels = std::max(channels, s.channels);
  }
  tracks = std::max<int64_t>(tracks, 1);
  int64_t size = 0;
  struct stat st {};
  // The size stays 0 when the probe names no file or the file cannot be examined.
  if (!probe.format.filename.empty() && ::stat(probe.format.filename.c_str(), &st) == 0) size = st.st_size;
  const int64_t w = m.analysis ? m.analysis->dispW : 0, h = m.analysis ? m.analysis->dispH : 0;
  // Adds a margin of 30 percent in whole numbers: an estimate of 1000000 becomes 1300000. It
  // multiplies before dividing so that the fraction is not lost.
  return norm::estimatePasses({one}, w, h, tracks, channels, one.original, size, m.duration) * 13 / 10;
}

void dropWorkDirs(App& app, int64_t jobId) {
  // Goes through every store in the table, whatever its state, because a job that changed stores
  // may have left a folder in more than one. Errors are ignored.
  for (const std::string& root : db::queryCol<std::string>(*app.db, "SELECT path FROM stores")) {
    std::error_code ec;
    fs::remove_all(fs::path(root) / ".brindel-tmp" / ("job-" + std::to_string(jobId)), ec);
  }
}

void cleanWorkDirs(App& app) {
  for (const std::string& root : db::queryCol<std::string>(*app.db, "SELECT path FROM stores")) {
    std::error_code ec;
    fs::directory_iterator it(fs::path(root) / ".brindel-tmp", ec);
    // A store without a work folder, or one that cannot be read, is skipped and the sweep goes on
    // with the next.
    if (ec) continue;
    // Collected first and removed after the loop: whether a directory iterator sees entries
    // removed during the walk is unspecified.
    std::vector<fs::path> gone;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      const std::string name = it->path().filename().string();
      // Only "job-" followed by nothing but digits is taken for a job's folder; anything else in
      // there is left alone.
      if (!name.starts_with("job-") || name.size() == 4) continue;
      if (!std::all_of(name.begin() + 4, name.end(), [](unsigned char c) { return std::isdigit(c); })) continue;
      std::error_code e2;
      if (!it->is_directory(e2)) continue;
      int64_t id = 0;
      try {
        id = std::stoll(name.substr(4));
      } catch (...) {
        // The name is all digits here, so this catches a number too large for the type.
        continue;
      }
      std::string kind, state;
      auto r = app.db->queryRow("SELECT kind, state FROM jobs WHERE id = ?", id).scan(kind, state);
      if (!r) {
        // Only a job known to be missing gives up its folder. When the query itself failed the
        // folder stays, as its job may still need it.
        if (db::isNoRows(r.error())) gone.push_back(it->path());
        continue;
      }
      if (state == jobstate::kQueued || state == jobstate::kRunning) continue;
      // A normalize job that failed or was cancelled keeps its folder, so that resumeStore can
      // find the work if the same job runs again. Folders of other kinds go once their job is
      // over.
      if (kind == "normalize" && (state == jobstate::kFailed || state == jobstate::kCancelled)) continue;
      gone.push_back(it->path());
    }
    for (const auto& p : gone) fs::remove_all(p, ec);
  }
}

// ---- Reading the source through ---------------------------------------------------------------

bool readsWhole(double seconds, double duration) {
  // Without a known duration there is nothing to compare with, so the reading counts as whole.
  if (duration <= 0) return true;
  // The tolerance is 3 seconds or 1 percent, whichever is more; they meet at 300 seconds. A source
  // of 100 seconds must be read to 97, one of 7200 seconds to 7128.
  return seconds >= duration - std::max(3.0, duration * 0.01);
}

// Keeps the damage in the media row, logs it and builds the final error, so the job is not tried
// again by itself. The appended detail goes only into the log line, not into the error's text.
base::Error sourceDamaged(App& app, const MediaRow& m, std::string_view appended, double readable) {
  db::bestEffort(app.db->exec("UPDATE media SET source_damage = ? WHERE id = ?",
                              db::jsonString(base::Json{{"readable", readable}, {"duration", m.duration}}), m.id));
  const std::string at = norm::clock(readable), of = norm::clock(m.duration);
  pipelineLog().warnf("{}: the source file is damaged or incomplete, it can be read up to {} of {}{}",
                      mediaTag(app, m.id), at, of, appended);
  std::string text = fmt::format(
      "the source file is damaged or incomplete: it can be read up to {} of {}. Replace the file, then encode it again",
      at, of);
  // The text is passed as an argument to "{}" and not as the format, so braces in it cannot be
  // taken for placeholders. The two times go along as whole seconds.
  return reason(jobs::final("{}", text), text, "source_damaged", normalize_impl::rounded(readable),
                normalize_impl::rounded(m.duration));
}

base::Result<void> checkSource(App& app, const base::Context& ctx, Job& job, const MediaRow& m,
                               const std::string& source) {
  auto read = norm::sourceReadable(ctx, source, [&](double seconds) {
    if (m.duration <= 0) return;
    // Capped because the position read can lie past the stored duration. The percentage is cut,
    // not rounded: 90 of 7200 seconds shows as 1%.
    const int pct = static_cast<int>(std::min(seconds / m.duration, 1.0) * 100);
    jobs::progress(*app.jobs, job, fmt::format("checking:{}%", pct), 0);
  });
  // Must come before any verdict: a reading stopped by a cancelled job ends early and would
  // otherwise be recorded as a damaged source.
  if (ctx.done()) return base::fail(*ctx.err());
  if (read.err && readsWhole(read.seconds, m.duration)) {
    db::bestEffort(app.db->exec("UPDATE media SET source_damage = NULL WHERE id = ?", m.id));
    return {};
  }
  return base::fail(sourceDamaged(app, m, "", read.seconds));
}

// Finds out who is to blame for an output that is too short, the encode or the source, by reading
// the source through once more. Other errors come back unchanged and cost no reading.
base::Error shortVerdict(App& app, const base::Context& ctx, const std::string& source, const MediaRow& m,
                         const base::Error& err) {
  const auto* sh = err.as<norm::ShortError>();
  if (!sh) return err;
  auto read = norm::sourceReadable(ctx, source);
  if (ctx.done()) return *ctx.err();
  if (read.err && readsWhole(read.seconds, m.duration)) {
    return reason(err, "an encoded file is shorter than the source: " + err.message(), "short_encode",
                  static_cast<int64_t>(sh->got), static_cast<int64_t>(sh->want), sh->file);
  }
  return sourceDamaged(app, m, " (" + err.message() + ")", read.seconds);
}

// ---- The job -------------------------------------------------------------------------------------

namespace normalize_impl {

// Dolby Vision without a base layer another player can show.
bool dolbyOnly(const ff::Probe& probe) {
  const ff::Stream* v = probe.mainVideo();
  if (!v) return false;
  for (const auto& sd : v->sideDataList) {
    if (sd.type() != "DOVI configuration record") continue;
    // The first configuration record decides. An id that is absent or not a number stays 0, which
    // means no compatible base layer; a stream whose colour space starts with bt2020 is let
    // through even then.
    double id = 0;
    if (const auto* val = sd.find("dv_bl_signal_compatibility_id")) {
      if (const auto* d = std::get_if<double>(val)) id = *d;
    }
    return id == 0 && !v->colorSpace.starts_with("bt2020");
  }
  return false;
}

}  // namespace normalize_impl

base::Result<void> jobNormalize(App& app, const base::Context& ctx, Job& job) {
  auto [pass, fill] = fillArg(job.arg);
  auto m = jobMedia(app, job);
  if (!m) return base::fail(m.error());
  // The job ends well here: the probe job fills in the analysis and queues normalize again.
  if (!m->analysis) return db::asVoid(enqueue(app, "probe", m->id, "", 10));
  // Checked before the profile is resolved, since a media played as it is follows no encode
  // profile.
  if (mediaDirect(app, m->id)) {
    auto& direct = pipelineSeams(app).jobDirect;
    if (!direct) return base::fail(jobs::final("this server cannot prepare files to be played as they are"));
    return direct(app, ctx, job);
  }
  auto profile = resolveProfile(app, m->id, m->kindGuess);
  if (!profile) return base::fail(profile.error());
  const auto passes = norm::passes(*profile);
  // The profile may have become shorter since the job was queued. With 2 passes, a job for index 2
  // has nothing to do and succeeds.
  if (pass >= static_cast<int>(passes.size())) return {};
  // Stops a chain begun under another profile, so that one media does not get passes of two
  // profiles. Pass 0 and fills are let through.
  if (pass > 0 && !fill && otherProfile(app, m->id, *profile)) {
    pipelineLog().infof("{} follows another profile now: upgrade it from Maintenance", mediaTag(app, m->id));
    return {};
  }
  // An earlier run committed this pass and stopped before recording it: record it, and do
  // what follows a pass (its track errors were kept before the commit).
  if (!fill && passCommitted(app, job.id, m->id, pass)) {
    pipelineLog().infof("{}, pass {}: made before the stop, recorded now", mediaTag(app, m->id), pass + 1);
    if (auto r = afterPass(app, m->id, pass, static_cast<int>(passes.size()), false); !r) return r;
    const int64_t trick = passes[pass].extras ? profile->trick : 0;
    // The runner's result is gone after a restart, so the committed stems tell whether the pass
    // made its trick file.
    int64_t made = 0;
    (void)app.db->queryRow("SELECT COUNT(*) FROM stems WHERE media_id = ? AND pass = ? AND kind = 'trick'", m->id, pass)
        .scan(made);
    afterRecorded(app, ctx, job, *m, passes[pass], trick, made > 0);
    return {};
  }
  auto probe = mediaProbe(app, m->fp);
  if (!probe) return base::fail(probe.error());
  if (normalize_impl::dolbyOnly(*probe))
    return base::fail(
        jobs::final("Dolby Vision profile 5 (no HDR10 base layer): it cannot be encoded, play it as it is"));

  norm::Profile use = *profile;
  std::set<int64_t> keep;
  // A fill makes only what the pass lacks. Without the needsOf seam, missing remains the whole
  // pass and keep stays empty.
  if (fill) {
    auto stems = queryStems(app, "WHERE media_id = ? AND origin <> 'external' ORDER BY pass, stems.id", m->id);
    norm::Pass missing = passes[pass];
    if (auto& needs = pipelineSeams(app).needsOf) std::tie(keep, missing) = needs(app, *m, *profile, pass, *probe, stems);
    // Nothing is missing: old track errors of this pass no longer apply, and the chain goes on
    // without touching the source.
    if (missing.video.empty() && missing.audio.empty() && !missing.extras && !missing.original) {
      setTrackErrors(app, m->id, pass, {});
      return afterPass(app, m->id, pass, static_cast<int>(passes.size()), true);
    }
    // The reduced pass keeps its index in the profile, so encodePass finds it under the same
    // number.
    use = norm::withPass(*profile, pass, missing.video, missing.audio, missing.extras, missing.original);
    if (!missing.extras) use.trick = 0;
  }

  // Resolved only now, so that the cases above also work while the source is offline.
  auto source = resolvePath(app, m->fp);
  if (!source)
    return base::fail(sourceLater(app, m->fp, std::chrono::hours(1),
                                  "source unavailable: the media will be normalized when it comes back"));
  // The source is read through once, before the first pass, and not again for each later one.
  if (pass == 0) {
    if (auto c = checkSource(app, ctx, job, *m, *source); !c) return c;
    restartClock(*app.jobs, job);
  }
  return encodePass(app, ctx, job, *m, use, pass, *source, *probe, keep, fill);
}

// ---- The pass in a store --------------------------------------------------------------------------

base::Result<PassRun> runInStore(App& app, const base::Context& ctx, Job& job, const MediaRow& m,
                                 const norm::Profile& profile, int planned, int recorded, int64_t trick,
                                 PassRecord rec) {
  // Here planned is the index of the pass in the given profile and recorded the number it is
  // committed under; encodePass gives the same value for both.
  const double fps = m.analysis ? ff::rational(m.analysis->fps) : 0;
  const int64_t need = estimatePass(profile, planned, m, rec.probe);
  // The choice yields a copy, which the reference keeps alive to the end of the function, so a
  // runner set meanwhile does not affect this run.
  const PassRunner& run = app.pipeline->runPass ? app.pipeline->runPass : PassRunner(normalize_impl::defaultRunner);
  std::set<int64_t> exclude;
  for (int attempt = 0;; ++attempt) {
    // A store that already holds this job's folder comes first, without a new check of its space,
    // so that finished work can be used again. Only otherwise is one picked by the estimate.
    std::optional<Store> store = resumeStore(app, job.id, exclude);
    if (!store) {
      auto picked = pickStore(app, need, exclude);
      if (!picked) return base::fail(picked.error());
      store = *picked;
    }
    rec.dir = jobWorkDir(*store, job.id);
    std::error_code ec;
    fs::create_directories(rec.dir, ec);
    // Files a commit cut short left in the store go back to the work folder first.
    recoverCommits(app, m, *store, recorded, rec.dir);

    base::Error err;
    // A folder that cannot be made takes the same way as a failed run, so a store too full even
    // for that leads to the next one.
    auto done = ec ? base::Result<PassRun>(base::fail(base::ErrorKind::IO, "mkdir " + rec.dir + ": " + ec.message()))
                   : run(app, ctx, job, m, profile, planned, trick, fps, rec);
    if (done) {
      for (const auto& w : done->result.warnings)
        pipelineLog().warnf("{}, pass {}: {}", mediaTag(app, m.id), recorded + 1, w);
      // Must come before the commit: a restart that finds the pass committed only records it and
      // does not collect the track errors again.
      if (rec.beforeCommit) rec.beforeCommit(done->result);
      // An empty set is turned into no set at all, the form a plain pass uses, so a fill that
      // keeps nothing commits in the same way.
      auto c = commitPass(app, m, profile, recorded, *store, done->result,
                          rec.keep.empty() ? std::nullopt : std::optional(rec.keep), job.id);
      if (c) {
        dropWork(app, job.id, rec.dir);
        return done;
      }
      // A commit can fail because an output is too short; the verdict then decides which error the
      // job ends with.
      err = shortVerdict(app, ctx, rec.source, m, c.error());
    } else {
      err = done.error();
    }
    // Only a full store is worth another try, and at most nine are made (attempts 0 to 8). The
    // other exits leave the work folder in place for a later run of the job.
    if (ctx.done() || laterOf(err) || !isNoSpace(err) || attempt == 8) return base::fail(err);
    pipelineLog().warnf("Store {} filled up while writing: switching to the next one", console::bold(store->path));
    storeFilled(app, store->path);
    // The partial work in the full store is given up to free its space, and the exclusion keeps
    // both resumeStore and pickStore from returning to it.
    dropWork(app, job.id, rec.dir);
    exclude.insert(store->id);
  }
}

// Replaces the messages of one pass in a JSON object whose keys are pass numbers counted from 0,
// such as {"0": ["..."], "2": ["..."]}. The other passes keep theirs; text that does not parse as
// an object is replaced by a new one.
void setTrackErrors(App& app, int64_t media, int pass, const std::vector<std::string>& messages) {
  std::optional<std::string> text;
  (void)app.db->queryRow("SELECT track_errors FROM media WHERE id = ?", media).scan(text);
  base::Json all = base::Json::object();
  if (text) {
    if (auto j = base::parseJSON(*text); j && j->is_object()) all = *j;
  }
  const std::string key = std::to_string(pass);
  // Nothing stored and nothing to store: neither a write nor an event.
  if (messages.empty() && !all.contains(key)) return;
  if (messages.empty())
    all.erase(key);
  else
    all[key] = messages;
  // With no pass left in the object the column becomes NULL, not "{}".
  std::optional<std::string> out;
  if (!all.empty()) out = base::dumpJSON(all);
  db::bestEffort(app.db->exec("UPDATE media SET track_errors = ? WHERE id = ?", out, media));
  if (app.events) app.events->publish("media", base::Json{{"id", media}, {"state", "tracks"}});
}

base::Result<void> encodePass(App& app, const base::Context& ctx, Job& job, const MediaRow& m,
                              const norm::Profile& profile, int pass, const std::string& source,
                              const ff::Probe& probe, const std::set<int64_t>& keep, bool fill) {
  const auto passes = norm::passes(profile);
  if (pass < 0 || pass >= static_cast<int>(passes.size())) return base::fail(fmt::format("no pass {}", pass + 1));
  const norm::Pass& p = passes[pass];
  const int64_t trick = p.extras ? profile.trick : 0;
  // The folder is left empty here because it depends on the store; runInStore sets it for each
  // attempt.
  PassRecord rec{p, source, probe, keep, "", nullptr};
  // Captures app and m by reference, which holds because the hook is called inside runInStore,
  // before this function returns.
  rec.beforeCommit = [&app, &m, pass](const norm::PassResult& result) {
    std::vector<std::string> kept;
    for (const auto& f : result.audioFailed) {
      pipelineLog().warnf("{}, pass {}: {}", mediaTag(app, m.id), pass + 1, f.message);
      // The short code is kept when there is one, the message otherwise.
      kept.push_back(f.code.empty() ? f.message : f.code);
    }
    // An original track that could not be copied is missing from the library as much as an
    // audio track that failed: it keeps the source out of the inbox clean-up.
    for (const auto& w : result.warnings) {
      if (!norm::isCopyFailure(w)) continue;
      pipelineLog().warnf("{}, pass {}: {}", mediaTag(app, m.id), pass + 1, w);
      kept.push_back(w);
    }
    setTrackErrors(app, m.id, pass, kept);
  };
  auto done = runInStore(app, ctx, job, m, profile, pass, pass, trick, std::move(rec));
  if (!done) return base::fail(done.error());
  db::bestEffort(app.db->exec("UPDATE jobs SET duration = ? WHERE id = ?", m.duration, job.id));
  logPassDone(app, job, m, pass, static_cast<int>(passes.size()), done->remote);
  auto& seams = pipelineSeams(app);
  if (seams.lifePass) seams.lifePass(app, m.duration);
  // An error here comes after the commit. When a plain pass is run again under the same job,
  // passCommitted recognises it and the files are not encoded twice.
  if (auto r = afterPass(app, m.id, pass, static_cast<int>(passes.size()), fill); !r) return r;
  afterRecorded(app, ctx, job, m, p, trick, !done->result.trickFile.empty());
  return {};
}

void afterRecorded(App& app, const base::Context& ctx, Job& job, const MediaRow& m, const norm::Pass& p,
                   int64_t trick, bool trickMade) {
  auto& seams = pipelineSeams(app);
  if (p.extras && seams.measureScenes) seams.measureScenes(app, ctx, job, m.id);
  // The pass should have made a trick file but did not, so a separate job is queued for it. A
  // trick of 0 means that none was due.
  if (trick > 0 && !trickMade) db::bestEffort(enqueue(app, "directthumbs", m.id, "", 800));
}

std::string passDoneLine(App& app, const Job& job, const MediaRow& m, int pass, int passes, bool remote, int64_t now) {
  // An unset start and a clock that went backwards both give 0 seconds.
  const int64_t elapsed = job.startedAt > 0 ? std::max<int64_t>(now - job.startedAt, 0) : 0;
  std::string line = fmt::format("Pass {}/{} of {} {} in {}", pass + 1, passes, mediaTag(app, m.id),
                                 console::green("done"), console::duration(std::chrono::seconds(elapsed)));
  // The speed is media time over elapsed time: 5400 seconds encoded in 1800 print as 3.0×. At one
  // second or less it is left out, which also avoids a division by zero.
  if (m.duration > 0 && elapsed > 1)
    line += console::dim(fmt::format(" ({:.1f}\u00d7 realtime)", m.duration / static_cast<double>(elapsed)));
  if (remote) line += console::dim(" · remote workers");
  // The first of several passes makes the media playable and the last completes it. With a single
  // pass the first test fails, so the line says "fully normalized".
  if (pass == 0 && passes > 1)
    line += " · " + console::green("now playable");
  else if (pass + 1 == passes)
    line += console::dim(" · fully normalized");
  return line;
}

void logPassDone(App& app, const Job& job, const MediaRow& m, int pass, int passes, bool remote) {
  static const console::Logger log{"encode"};
  log.infof("{}", passDoneLine(app, job, m, pass, passes, remote, jobNow(app)));
}

}  // namespace brindel::server
