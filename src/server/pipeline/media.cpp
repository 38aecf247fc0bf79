/*
 * Reads media rows and stored probes for the pipeline's jobs, and runs the job that probes a
 * source and queues what follows. jobProbe does its slow work on the file first and writes the
 * database only afterwards: the probe by itself, then the media row together with its next jobs in
 * one transaction. Media that already have stems not of origin "external" take a second branch,
 * which fills gaps instead of starting over. The stored probe stays as ffprobe gave it; mediaProbe
 * and storedProbe parse it on each call and lay the corrections over the copy they return.
 */
#include "server/pipeline/media.h"

#include <algorithm>
#include <cctype>
#include <charconv>

#include "base/jsonvalue.h"
#include "console/console.h"
#include "db/db.h"
#include "db/read.h"
#include "db/tx.h"
#include "db/zdoc.h"
#include "ff/color.h"
#include "http/api.h"
#include "http/events.h"
#include "norm/chapters.h"
#include "server/core/app.h"
#include "server/ident/identstate.h"
#include "server/jobs/queue.h"
#include "server/jobs/reconcile.h"
#include "server/jobs/runner.h"
#include "server/library/sources.h"
#include "server/library/storednames.h"
#include "server/pipeline/commit.h"
#include "server/pipeline/normalize.h"
#include "server/pipeline/encodeprofiles.h"
#include "server/playback/stems.h"

namespace brindel::server {

const console::Logger& pipelineLog() {
  static const console::Logger l{"pipeline"};
  return l;
}

PipelineSeams& pipelineSeams(App& app) { return app.pipeline->seams; }

// ---- Reading media and probes -------------------------------------------------------------------

base::Result<MediaRow> loadMedia(App& app, int64_t id) {
  MediaRow m;
  // These three columns may be NULL, so they are scanned into optionals and turned into 0 or ""
  // below.
  std::optional<int64_t> source;
  std::optional<std::string> parsed, analysis;
  auto r = app.db
               ->queryRow("SELECT id, fp, source_id, rel_path, kind_guess, parsed, analysis, duration, passes_done, "
                          "passes_total, ident_state FROM media WHERE id = ?",
                          id)
               .scan(m.id, m.fp, source, m.relPath, m.kindGuess, parsed, analysis, m.duration, m.passesDone,
                     m.passesTotal, m.identState);
  if (!r) {
    // Only a missing row becomes the 404. Other database errors pass through unchanged, and
    // jobMedia relies on the difference to fail a job for good only when the media is gone.
    if (db::isNoRows(r.error())) return base::fail(http::errNotFound());
    return base::fail(r.error());
  }
  m.sourceID = source.value_or(0);
  m.parsed = parsed.value_or("");
  if (analysis) {
    // Members decoded before a fault stay: the reader is member by member.
    norm::Analysis a;
    // Text that is no JSON object leaves analysis unset, and jobNormalize then queues a new probe.
    // An object that decodes only in part still counts as an analysis, with defaults in the
    // members not reached.
    if (auto j = base::parseJSON(*analysis); j && j->is_object()) {
      try {
        from_json(*j, a);
      } catch (const std::exception&) {
      }
      m.analysis = a;
    }
  }
  return m;
}

base::Result<MediaRow> jobMedia(App& app, const Job& job) {
  auto m = loadMedia(app, job.ref);
  if (!m) {
    // Other errors are returned as they are, without the final mark, since a failed read does not
    // prove that the media is gone.
    if (auto api = http::asApiError(m.error()); api && api->status == 404) return base::fail(jobs::final("the media is gone"));
  }
  return m;
}

base::Result<ff::Probe> mediaProbe(App& app, std::string_view fp) {
  std::optional<std::string> text;
  // A failed query, a missing row and a NULL probe all give the same error.
  if (!app.db->queryRow("SELECT probe FROM source_probes WHERE fp = ?", fp).scan(text) || !text)
    return base::fail("probe missing");
  auto p = ff::parseProbe(*text);
  if (!p) return base::fail(p.error());
  auto& seams = pipelineSeams(app);
  // Works on the freshly parsed copy, so a changed track choice or colour fix shows on the next
  // call without probing the file again.
  if (seams.applyTrackLangs) seams.applyTrackLangs(app, fp, *p);
  if (seams.applyColorFix) seams.applyColorFix(app, fp, *p);
  return p;
}

std::optional<ff::Probe> storedProbe(App& app, const std::string& path, int64_t size) {
  if (!app.db) return std::nullopt;
  std::string fp;
  std::optional<std::string> text;
  // The size must match too: a file replaced under the same path by one of another size does not
  // get the old probe.
  if (!app.db
           ->queryRow("SELECT pr.fp, pr.probe FROM source_paths p JOIN source_probes pr ON pr.fp = p.fp "
                      "WHERE p.path = ? AND p.size = ? LIMIT 1",
                      path, size)
           .scan(fp, text) ||
      !text)
    return std::nullopt;
  auto p = ff::parseProbe(*text);
  if (!p) return std::nullopt;
  if (auto& fix = pipelineSeams(app).applyColorFix) fix(app, fp, *p);
  return *p;
}

// The order of the cases decides. An error wins over everything; 3 of 3 passes read "done" even
// while a fill job runs; 1 of 3 reads "running" with a job at work and "partial" without. With
// passes_total 0 the state cannot be "done". The alias is pasted into the SQL as it stands, so it
// must be a fixed name from the code.
std::string normStateSQL(std::string_view alias) {
  const std::string m(alias);
  return "CASE WHEN COALESCE(" + m + ".norm_error, '') <> '' THEN 'failed' WHEN " + m + ".passes_total > 0 AND " + m +
         ".passes_done >= " + m + ".passes_total THEN 'done' WHEN EXISTS (SELECT 1 FROM jobs j WHERE j.kind = "
         "'normalize' AND j.ref = " + m + ".id AND j.state = 'running') THEN 'running' WHEN " + m +
         ".passes_done > 0 THEN 'partial' ELSE 'pending' END";
}

bool mediaDirect(App& app, int64_t media) {
  int64_t direct = 0;
  return app.db->queryRow("SELECT delivery = 'direct' FROM media WHERE id = ?", media).scan(direct) && direct != 0;
}

bool otherProfile(App& app, int64_t media, const norm::Profile& p) {
  int64_t one = 0;
  // The scan succeeds only when a row was found, so a failed query also answers false. A stem
  // whose profile is NULL does not count, because the comparison is then NULL.
  return static_cast<bool>(app.db
                               ->queryRow("SELECT 1 FROM stems WHERE media_id = ? AND origin = 'source' AND "
                                          "kind <> 'original' AND profile <> ? LIMIT 1",
                                          media, profileLabel(p))
                               .scan(one));
}

std::pair<int, bool> fillArg(std::string_view arg) {
  int n = 0;
  // Parsing stops at the first character that is no digit, so the "+" needs no removal: "2+" gives
  // {2, true}, "0" gives {0, false}. Empty, negative or overflowing numbers end as pass 0.
  auto [end, ec] = std::from_chars(arg.data(), arg.data() + arg.size(), n);
  if (ec != std::errc() || n < 0) n = 0;
  return {n, arg.ends_with('+')};
}

std::function<bool(const norm::AudioTarget&)> audioHave(App& app, int64_t media, const std::set<int64_t>& keep) {
  // The empty function means "nothing kept"; a caller must test it before calling it.
  if (keep.empty()) return nullptr;
  std::vector<std::pair<int, norm::AudioRung>> kept;
  for (const StemRow& s : queryStems(app, "WHERE media_id = ? AND kind = 'audio' ORDER BY stems.id", media))
    if (keep.count(s.id) && s.info.audio && !s.info.night) kept.emplace_back(s.info.track, *s.info.audio);
  // The list is captured by value, so the test can outlive this call and does not query the
  // database again.
  return [kept](const norm::AudioTarget& t) {
    for (const auto& [track, rung] : kept)
      if (track == t.track && rung == t.rung) return true;
    return false;
  };
}

// ---- The probe job ------------------------------------------------------------------------------

namespace media_impl {

void publishMedia(App& app, int64_t id, std::string_view state) {
  if (app.events) app.events->publish("media", base::Json{{"id", id}, {"state", state}});
}

}  // namespace media_impl

base::Result<void> jobProbe(App& app, const base::Context& ctx, Job& job) {
  using media_impl::publishMedia;
  auto m = jobMedia(app, job);
  if (!m) return base::fail(m.error());
  auto path = resolvePath(app, m->fp);
  if (!path) return base::fail(sourceLater(app, m->fp, std::chrono::hours(1), "source unavailable"));

  jobs::progress(*app.jobs, job, "probe", 0.1);
  auto probed = ff::probeFile(ctx, *path);
  if (!probed) return base::fail(probed.error());
  ff::Probe& probe = probed->probe;
  auto& seams = pipelineSeams(app);
  // The fix comes before the analysis so that the analysis sees the corrected colours. It changes
  // only the parsed probe; the JSON stored below is the raw one.
  if (seams.applyColorFix) seams.applyColorFix(app, m->fp, probe);
  if (!probe.mainVideo()) return base::fail("no video track");

  jobs::progress(*app.jobs, job, "analysis", 0.3);
  const bool direct = mediaDirect(app, m->id);
  // A media played as it is gets only a description taken from the probe; the analysis proper also
  // reads the file.
  auto analysis = direct ? norm::describe(probe) : norm::analyze(ctx, *path, probe);
  if (!analysis) return base::fail(analysis.error());
  auto profile = resolveProfile(app, m->id, m->kindGuess);
  if (!profile) return base::fail(profile.error());
  const int passes = static_cast<int>(norm::passes(*profile).size());

  // The probe goes in first: a failure of the media's transaction leaves it stored, and the
  // retry writes both again.
  if (auto w = app.db->exec("INSERT INTO source_probes(fp, zprobe) VALUES (?, ?) ON CONFLICT(fp) DO UPDATE SET "
                            "zprobe = excluded.zprobe",
                            m->fp, db::Blob{db::zProbe(probed->json)});
      !w)
    return base::fail(w.error());
  // Done as soon as the new probe is stored, even if the transaction below fails, since the old
  // measures belonged to the previous probe.
  if (seams.forgetMeasures) seams.forgetMeasures(app, m->fp);

  const std::string analysisText = norm::analysisJSON(*analysis);
  const std::string chapters = db::jsonString(norm::chapters(probe));
  const double duration = probe.duration();

  // Subtitles or other stems of origin "external" do not make a media count as encoded.
  int encoded = 0;
  for (const StemRow& s : queryStems(app, "WHERE media_id = ? ORDER BY pass, stems.id", m->id))
    if (s.origin != "external") ++encoded;

  if (encoded == 0) {
    // Row and jobs are written together: a media with its new analysis but without its next jobs
    // would stay where it is.
    auto tx = inTx(app, [&](db::Tx& tx) -> base::Result<void> {
      if (auto r = tx.exec("UPDATE media SET analysis = ?, duration = ?, width = ?, height = ?, dynamic = ?, "
                           "chapters = ?, passes_total = ?, norm_error = NULL, updated_at = ? WHERE id = ?",
                           analysisText, duration, analysis->dispW, analysis->dispH, analysis->dynamic, chapters,
                           passes, db::now(), m->id);
          !r)
        return base::fail(r.error());
      if (auto r = enqueueIn(tx, "identify", m->id, "", 20); !r) return base::fail(r.error());
      if (!direct) {
        if (auto r = enqueueIn(tx, "levels", m->id, "", 850); !r) return base::fail(r.error());
      }
      // The argument "0" asks for the whole first pass, without the "+" of a fill.
      if (auto r = direct ? enqueueIn(tx, "direct", m->id, "", 100) : enqueueIn(tx, "normalize", m->id, "0", 100); !r)
        return base::fail(r.error());
      return {};
    });
    if (!tx) return tx;
    publishMedia(app, m->id, "probed");
    return {};
  }

  // Renditions made under another profile label hold back the fill, which would otherwise add
  // renditions of the new profile beside them. The quality check is queued either way.
  const bool other = otherProfile(app, m->id, *profile);
  auto tx = inTx(app, [&](db::Tx& tx) -> base::Result<void> {
    // The total does not drop below the passes already done: with 3 done and a profile of 2 passes
    // it stays 3, so the media still reads as done. Unlike the first branch, this one leaves
    // norm_error as it was.
    if (auto r = tx.exec("UPDATE media SET analysis = ?, duration = ?, width = ?, height = ?, dynamic = ?, "
                         "chapters = ?, passes_total = MAX(passes_done, ?), updated_at = ? WHERE id = ?",
                         analysisText, duration, analysis->dispW, analysis->dispH, analysis->dynamic, chapters, passes,
                         db::now(), m->id);
        !r)
      return base::fail(r.error());
    if (!other) {
      if (auto r = enqueueIn(tx, "normalize", m->id, "0+", 100); !r) return base::fail(r.error());
    }
    if (auto r = enqueueIn(tx, "qa", m->id, "", 900); !r) return base::fail(r.error());
    return {};
  });
  if (!tx) return tx;
  // Runs after the commit, and the event goes out last, so a listener that reads the row finds the
  // new values.
  canonicalize(app, m->id);
  publishMedia(app, m->id, "probed");
  return {};
}

void normFailed(App& app, const Job& job, const base::Error& err) {
  // A failed write is not passed on, and the event is published all the same.
  db::bestEffort(app.db->exec("UPDATE media SET norm_error = ?, updated_at = ? WHERE id = ?", reasonCode(err),
                              db::now(), job.ref));
  media_impl::publishMedia(app, job.ref, "failed");
}

// ---- Installing the pipeline --------------------------------------------------------------------

}  // namespace brindel::server
