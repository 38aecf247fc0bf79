/*
 * Works out which existing stems still serve a profile, and re-plans a media around them. The
 * central step compares one pass of the profile with a list of stems and gives back the ids to
 * keep and the part of the pass still to be made. An upgrade runs it for each pass in turn,
 * rewrites the stem rows and queues the encode in one transaction, and touches files only after
 * the commit. Separately, stems whose recorded profile label differs from the one their media
 * follows are flagged obsolete, without deleting them.
 */
#include "server/pipeline/detail/replan.h"

#include <filesystem>

#include "db/read.h"
#include "db/tx.h"
#include "norm/audio.h"
#include "norm/caps.h"
#include "norm/videoplan.h"
#include "server/core/app.h"
#include "server/jobs/queue.h"
#include "server/jobs/runner.h"
#include "server/library/sources.h"
#include "server/library/storednames.h"
#include "server/library/stores.h"
#include "server/pipeline/media.h"
#include "server/pipeline/normalize.h"
#include "server/pipeline/encodeprofiles.h"
#include "server/pipeline/superseded.h"
#include "server/playback/stems.h"

namespace brindel::server {

namespace fs = std::filesystem;

// An unknown encoder name counts as not hardware, the same as a software one.
bool hardwareEncoder(std::string_view name) {
  const norm::Encoder* e = norm::encoderByName(name);
  return e && e->family != "software";
}

namespace replan_impl {

// A recorded rung gives the target's when they agree in what the encode is made with; the
// height and the HDR flag are the output's, compared apart.
bool sameEncode(const norm::Rung& have, const norm::Rung& want) {
  return have.codec == want.codec && have.bits == want.bits && have.crf == want.crf && have.maxKbps == want.maxKbps &&
         have.effort == want.effort;
}

// Whether a planned target was made for the pass's rung: equal in every member, the bit
// depth as the plan raised it for an HDR source.
bool plannedFor(const norm::Rung& target, const norm::Rung& rung, std::string_view sourceDynamic) {
  norm::Rung r = rung;
  r.bits = norm::encodeBits(rung, sourceDynamic);
  return target == rung || target == r;
}

}  // namespace replan_impl

// The second result is a partial pass holding only what the rows do not supply, in the profile's
// own rungs. Nothing is written here, so a caller can ask about any subset of a media's stems;
// what is left out of the rows is treated as not existing.
std::pair<std::set<int64_t>, norm::Pass> needsOf(App& app, const MediaRow& m, const norm::Profile& p, int n,
                                                 const ff::Probe& probe, const std::vector<StemRow>& rows) {
  using namespace replan_impl;
  std::set<int64_t> keep;
  norm::Pass missing;
  const auto passes = norm::passes(p);
  // A pass number outside the profile gives two empty results, the same answer as a pass with
  // nothing to do.
  if (n < 0 || n >= static_cast<int>(passes.size())) return {keep, missing};
  const norm::Pass& pass = passes[n];
  const std::string label = profileLabel(p);

  // Video.
  if (!pass.video.empty()) {
    auto caps = app.caps.load();
    const std::string luts = (fs::path(app.cfg.dataDir) / "luts").string();
    std::optional<norm::VideoPlan> plan;
    if (m.analysis) {
      auto planned = norm::planVideo("", probe, *m.analysis, pass.video, caps.get(), p.mode, luts,
                                     fs::temp_directory_path().string(), 0, std::nullopt, {}, {}, "");
      if (planned) plan = std::move(*planned);
    }
    // Without an analysis or a usable plan there are no targets to match stems against, so the
    // whole video part is reported missing and no video stem is kept.
    if (!plan) {
      missing.video = pass.video;
    } else {
      const std::string dyn = m.analysis->dynamic;
      std::vector<norm::Rung> lacking;  // the rungs of the targets nothing gives
      for (const norm::VideoTarget& t : plan->targets) {
        const bool hw = hardwareEncoder(t.encoder.name);
        bool given = false;
        for (const StemRow& s : rows) {
          // A stem already kept cannot serve a second target. The first match in row order wins,
          // so the caller's ordering decides between equal stems.
          if (s.kind != "video" || !s.info.rung || keep.count(s.id) || s.H != t.H || s.dynamic != t.dynamic) continue;
          if (!sameEncode(*s.info.rung, t.rung) || hardwareEncoder(s.info.encoder) != hw) continue;
          keep.insert(s.id);
          given = true;
          break;
        }
        if (!given) {
          // With no exact match, a later pass's source stem of the same profile, height, dynamic
          // range and codec family also satisfies the target, whatever its bitrate or effort. For
          // n = 0, such a stem of pass 1 means the rung is not asked for again. It is not added to
          // the kept ids, because it belongs to the later pass.
          for (const StemRow& s : rows) {
            if (s.kind == "video" && s.origin == "source" && s.pass > n && s.profile == label && s.H == t.H &&
                s.dynamic == t.dynamic && codecFamily(s.codec) == codecFamily(t.rung.codec)) {
              given = true;
              break;
            }
          }
        }
        if (!given) lacking.push_back(t.rung);
      }
      // The lacking targets are turned back into rungs of the pass. The outer loop runs over the
      // pass, which keeps its order and adds a rung once even when several targets came from it.
      for (const norm::Rung& r : pass.video) {
        for (const norm::Rung& t : lacking) {
          if (plannedFor(t, r, dyn)) {
            missing.video.push_back(r);
            break;
          }
        }
      }
    }
  }

  // Audio.
  if (!pass.audio.empty()) {
    norm::AudioInput in;
    in.probe = probe;
    in.audioRungs = pass.audio;
    const std::vector<norm::AudioTarget> targets = norm::planAudio(in);
    for (const norm::AudioRung& r : pass.audio) {
      norm::AudioRung want = r;
      if (want.light) want.channels = 2;  // the plan gives light targets two channels
      // A rung is missing only if the plan has targets for it and at least one has no stem. With
      // three planned tracks and two found, both stems are kept and the whole rung is still
      // returned; with none planned, nothing is asked for.
      int planned = 0;
      bool given = true;
      for (const norm::AudioTarget& t : targets) {
        if (!(t.rung == want)) continue;
        ++planned;
        bool found = false;
        for (const StemRow& s : rows) {
          // The recorded rung must be equal in full and belong to the same track, and night
          // variants never stand in for a normal one.
          if (s.kind == "audio" && s.info.audio && *s.info.audio == t.rung && s.info.track == t.track &&
              !s.info.night) {
            keep.insert(s.id);
            found = true;
            break;
          }
        }
        given = given && found;
      }
      if (planned > 0 && !given) missing.audio.push_back(r);
    }
  }

  // Extras.
  if (pass.extras) {
    std::vector<int64_t> subs, tricks;
    for (const StemRow& s : rows) {
      if (s.kind == "sub") subs.push_back(s.id);
      if (s.kind == "trick") tricks.push_back(s.id);
    }
    // Subtitles and trick stems are kept or remade together. Trick stems suffice by themselves;
    // subtitles alone suffice only when the profile has p.trick at 0. Otherwise subtitles that
    // exist are not kept either, because the extras are reported missing as a whole.
    if (!tricks.empty() || (p.trick == 0 && !subs.empty())) {
      keep.insert(subs.begin(), subs.end());
      keep.insert(tricks.begin(), tricks.end());
    } else {
      missing.extras = true;
    }
  }

  // Original.
  if (pass.original) {
    bool any = false;
    for (const StemRow& s : rows) {
      if (s.kind == "original") keep.insert(s.id), any = true;
    }
    missing.original = !any;
  }
  return {keep, missing};
}

// Returns false when nothing was changed: a normalize job is active, the analysis is missing or
// the source cannot be reached. True means the stems were reassigned and a job was queued.
base::Result<bool> upgradeMedia(App& app, int64_t media) {
  if (activeJobs(app, "normalize", media) > 0) return false;
  auto m = loadMedia(app, media);
  if (!m) return base::fail(m.error());
  if (!m->analysis) return false;
  // The source must be reachable before any stem is given up, since what is deleted below can only
  // be encoded again from it.
  if (!resolvePath(app, m->fp)) return false;
  auto p = resolveProfile(app, media, m->kindGuess);
  if (!p) return base::fail(p.error());
  auto probe = mediaProbe(app, m->fp);
  if (!probe) return base::fail(probe.error());
  const std::string label = profileLabel(*p);

  // Renditions that other subsystems add and own are neither reused nor deleted.
  std::vector<StemRow> rows;
  for (StemRow& s : queryStems(app, "WHERE media_id = ? ORDER BY pass, stems.id", media))
    if (s.origin != "external" && s.origin != "offline") rows.push_back(std::move(s));

  const int passes = static_cast<int>(norm::passes(*p).size());
  std::map<int64_t, int> assigned;  // stem → the pass that keeps it
  // Each pass sees only the stems no earlier pass claimed, so a stem that fits passes 0 and 1 goes
  // to pass 0. Only the kept ids are used here, not the missing part.
  for (int j = 0; j < passes; ++j) {
    std::vector<StemRow> open;
    for (const StemRow& s : rows)
      if (!assigned.count(s.id)) open.push_back(s);
    for (int64_t id : needsOf(app, *m, *p, j, *probe, open).first) assigned.emplace(id, j);
  }

  bool changed = false;
  std::vector<StemRow> deleted;
  auto tx = inTx(app, [&](db::Tx& tx) -> base::Result<void> {
    // Both captured results are reset on entry, so that they describe only this run of the body.
    changed = false;
    deleted.clear();
    // Asked again inside the transaction, because a job may have been queued while the source was
    // probed and the passes were planned. Returning here leaves changed false, so no file is
    // touched afterwards.
    int64_t pending = 0;
    if (auto r = tx.queryRow("SELECT COUNT(*) FROM jobs WHERE kind = 'normalize' AND ref = ? AND state IN ('queued', "
                             "'running')",
                             media)
                     .scan(pending);
        !r)
      return base::fail(r.error());
    if (pending > 0) return {};
    for (const StemRow& s : rows) {
      if (auto it = assigned.find(s.id); it != assigned.end()) {
        // A kept stem takes the pass that claimed it and the current label, which also clears its
        // obsolete mark.
        if (auto r = tx.exec("UPDATE stems SET pass = ?, profile = ?, obsolete = 0 WHERE id = ?", it->second, label, s.id);
            !r)
          return base::fail(r.error());
        continue;
      }
      if (auto r = tx.exec("DELETE FROM stems WHERE id = ?", s.id); !r) return base::fail(r.error());
      deleted.push_back(s);
    }
    // The count of finished passes restarts at 0 even when stems were kept, since the passes may
    // now be divided differently.
    if (auto r = tx.exec("UPDATE media SET passes_total = ?, passes_done = 0, norm_error = NULL, profile = ?, "
                         "updated_at = ? WHERE id = ?",
                         passes, label, db::now(), media);
        !r)
      return base::fail(r.error());
    if (auto r = enqueueIn(tx, "normalize", media, "0+", 150); !r) return base::fail(r.error());
    changed = true;
    return {};
  });
  if (!tx) return base::fail(tx.error());
  if (!changed) return false;

  // Files go only after the commit: had the transaction failed, the rows would still be there and
  // must still find their files. Removal errors are ignored, as the rows are already gone.
  forgetStems(app);
  for (const StemRow& s : deleted) {
    auto path = stemPath(app, s.storeID, s.path);
    if (!path) continue;
    std::error_code ec;
    fs::remove(*path, ec);
    fs::remove(fs::path(*path).parent_path(), ec);  // only when that leaves it empty
  }
  canonicalize(app, media);
  if (app.jobs) app.jobs->poke();
  return true;
}

// Stems record a profile label while media follow a profile name, so the media are first grouped
// by name and then by label, and each label needs one update.
void markObsolete(App& app) {
  // The profile each media with renditions follows.
  std::map<std::string, std::vector<int64_t>> byName;
  std::vector<int64_t> direct;
  for (db::Rows& r : db::rowsOf(*app.db, "SELECT m.id, m.delivery = 'direct', " + followedSQL("m") +
                                             " FROM media m WHERE EXISTS (SELECT 1 FROM stems s WHERE s.media_id = "
                                             "m.id) ORDER BY m.id")) {
    int64_t id = 0, isDirect = 0;
    std::string name;
    if (!r.scan(id, isDirect, name)) continue;
    if (isDirect)
      direct.push_back(id);
    else
      byName[name].push_back(id);
  }
  std::map<std::string, std::vector<int64_t>> byLabel;
  if (!direct.empty()) byLabel[profileLabel(directProfile())] = direct;
  for (auto& [name, ids] : byName) {
    auto p = loadProfile(app, name);
    if (!p) continue;  // its media are left alone
    // Different names can lead to the same label, and the direct media may already be in this
    // list, hence the append.
    auto& list = byLabel[profileLabel(*p)];
    list.insert(list.end(), ids.begin(), ids.end());
  }
  if (byLabel.empty()) return;
  db::bestEffort(inTx(app, [&](db::Tx& tx) -> base::Result<void> {
    for (const auto& [label, ids] : byLabel) {
      // The last condition limits the write to rows whose flag would change. A stem labelled A
      // under a media that now follows B goes from 0 to 1 once and is skipped on later runs; when
      // the media returns to A, the flag goes back to 0.
      if (auto r = tx.exec("UPDATE stems SET obsolete = (profile <> ?) WHERE media_id IN (SELECT value FROM "
                           "json_each(?)) AND origin = 'source' AND kind <> 'original' AND obsolete <> (profile <> ?)",
                           label, db::jsonString(ids), label);
          !r)
        return base::fail(r.error());
    }
    return {};
  }));
}

}  // namespace brindel::server
