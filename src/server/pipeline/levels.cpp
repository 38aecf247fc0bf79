/*
 * Measures the loudness curve of a media's audio tracks, stores the curves and serves them to
 * players. jobLevels takes the tracks from levelSources, leaves out those in measuredTracks,
 * measures the rest file by file and passes the curves to keepLevels. A track counts as measured
 * only with both a track_levels row of the current step and a non-empty curve file. queueLevels
 * looks for media lacking either and queues them. Tracks are numbered by their rank among the
 * audio streams, not by stream index.
 */
#include "server/pipeline/levels.h"

#include <cmath>
#include <filesystem>

#include <fmt/format.h>

#include "console/console.h"
#include "db/cache.h"
#include "db/read.h"
#include "db/tx.h"
#include "http/api.h"
#include "http/request.h"
#include "http/writer.h"
#include "loud/loud.h"
#include "server/core/app.h"
#include "server/jobs/queue.h"
#include "server/jobs/runner.h"
#include "server/library/derived.h"
#include "server/library/sources.h"
#include "server/library/stores.h"
#include "server/pipeline/media.h"
#include "server/playback/access.h"
#include "server/playback/stems.h"

namespace brindel::server {

// Built from fp and rank alone: with fp "abc", the second audio track has the key "abc-1". Writers
// and readers must both use this function to meet on the same file.
std::string levelsKey(std::string_view fp, int64_t track) { return fmt::format("{}-{}", fp, track); }

namespace {

void serveLevels(App& app, http::ResponseWriter& w, http::Request& r) {
  auto h = tokenFrom(app, r);
  if (!h) return http::writeText(w, 403, "invalid token\n");
  // The id in the path is the track's rank; the media comes from the token, so a token reaches
  // only the curves of its own media.
  const int64_t track = http::pathID(r, "id");
  std::string fp;
  if (!app.db->queryRow("SELECT fp FROM media WHERE id = ?", h->tok.media).scan(fp) || fp.empty())
    return http::writeText(w, 404, "404 page not found\n");
  auto blob = getDerived(app, "levels", levelsKey(fp, track));
  if (!blob) return http::writeText(w, 404, "404 page not found\n");
  auto curve = loud::unpack(*blob);
  if (!curve) return http::writeText(w, 500, curve.error().message() + "\n");
  // The body is one byte of step, one byte of usual, then one byte per level: 600 levels make 602
  // bytes.
  std::string body;
  body.reserve(2 + curve->levels.size());
  body.push_back(char(curve->step));
  body.push_back(char(curve->usual));
  body.append(curve->levels.begin(), curve->levels.end());
  w.header().set("Content-Type", "application/octet-stream");
  // The answer depends on a token, so only the player's own cache may keep it, for a day.
  w.header().set("Cache-Control", "private, max-age=86400");
  w.header().set("Content-Length", std::to_string(body.size()));
  w.writeHeader(200);
  // HEAD gets the same headers, Content-Length included, without the body.
  if (r.method != "HEAD") (void)w.write(body);
}

}  // namespace

void apiLevels(App& app, http::Mux& mux) {
  App* a = &app;
  mux.route("GET /s/{tok}/{id}/levels", [a](http::ResponseWriter& w, http::Request& r) { serveLevels(*a, w, r); });
}

// Maps a stream's index in the source to its rank among the audio streams. With video 0, audio 1,
// subtitles 2 and audio 3 the result is {1: 0, 3: 1}. It is empty when the media or its probe
// cannot be read.
std::map<int, int> audioRanks(App& app, int64_t media) {
  std::map<int, int> out;
  std::string fp;
  if (!app.db->queryRow("SELECT fp FROM media WHERE id = ?", media).scan(fp)) return out;
  auto probe = mediaProbe(app, fp);
  if (!probe) return out;
  int rank = 0;
  for (const ff::Stream& s : probe->streams)
    if (s.codecType == "audio") out[static_cast<int>(s.index)] = rank++;
  return out;
}

std::map<int, LevelSource> levelSources(App& app, const MediaRow& m) {
  std::map<int, LevelSource> out;
  // The source is used only when both its path and its probe are there; otherwise the renditions
  // below are tried. A source without audio gives an empty map and does not fall through.
  if (auto path = resolvePath(app, m.fp)) {
    if (auto probe = mediaProbe(app, m.fp)) {
      int track = 0;
      for (const ff::Stream& s : probe->streams)
        if (s.codecType == "audio") out[track++] = {*path, std::to_string(s.index)};
      return out;
    }
  }
  // The renditions stand in for a source out of reach.
  std::map<int, int> ranks;
  // The ranks are read at most once, and only when an original audio rendition turns up.
  bool ranked = false;
  std::map<int, StemRow> chosen;
  for (const StemRow& s : queryStems(app, "WHERE media_id = ? ORDER BY pass, stems.id", m.id)) {
    if (s.info.night) continue;
    int track = 0;
    const bool original = s.kind == "original" && s.info.origKind == "audio";
    if (s.kind == "audio") {
      // An audio rendition already carries the rank, while an original carries the source's stream
      // index and is translated below: index 3 becomes rank 1 in a file whose audio streams are 1
      // and 3. An index not found counts as rank 0.
      track = s.info.track;
    } else if (original) {
      if (!ranked) ranks = audioRanks(app, m.id), ranked = true;
      auto it = ranks.find(s.info.track);
      track = it == ranks.end() ? 0 : it->second;
    } else {
      continue;
    }
    // One rendition is kept per track. An original replaces an encoded one and is never replaced;
    // among encoded ones more channels win, and a tie keeps the earlier row. Stereo in pass 0,
    // then six channels, then an original ends with the original.
    auto it = chosen.find(track);
    if (it == chosen.end()) {
      chosen.emplace(track, s);
    } else if (it->second.kind != "original" && (original || s.channels > it->second.channels)) {
      it->second = s;
    }
  }
  for (const auto& [track, s] : chosen) {
    // A rendition has its audio read as "a:0", the first audio stream of its own file, whatever
    // its rank in the source. A track whose file has no path is left out.
    if (auto p = stemPath(app, s.storeID, s.path)) out[track] = {*p, "a:0"};
  }
  return out;
}

std::set<int> measuredTracks(App& app, const MediaRow& m) {
  std::set<int> out;
  for (int track : db::queryCol<int>(*app.db, "SELECT track FROM track_levels WHERE media_id = ? AND step = ?", m.id,
                                     kLevelsStep)) {
    std::error_code ec;
    const std::string p = derivedPath(app, "levels", levelsKey(m.fp, track));
    // The error_code form makes a missing file an ordinary case: the track is not listed and will
    // be measured again.
    const auto size = std::filesystem::file_size(p, ec);
    if (!ec && size > 0) out.insert(track);
  }
  return out;
}

// Tracks and levels are paired by position, and the shorter list ends the loop. The file is
// written before the row, so a failure between the two leaves a file without a new row. Tracks
// stored before an error stay stored.
base::Result<void> keepLevels(App& app, int64_t media, const std::vector<int>& tracks,
                              const std::vector<norm::Levels>& levels) {
  std::string fp;
  if (auto r = app.db->queryRow("SELECT fp FROM media WHERE id = ?", media).scan(fp); !r) return base::fail(r.error());
  for (size_t i = 0; i < tracks.size() && i < levels.size(); ++i) {
    if (auto r = putDerived(app, "levels", levelsKey(fp, tracks[i]), levels[i].packed()); !r) return r;
    std::optional<double> integrated;
    // A NaN loudness is stored as no value, but the row is still written, so the track counts as
    // measured.
    if (!std::isnan(levels[i].integrated)) integrated = levels[i].integrated;
    if (auto r = app.db->exec("INSERT OR REPLACE INTO track_levels(media_id, track, integrated, step) VALUES (?, ?, ?, ?)",
                              media, tracks[i], integrated, kLevelsStep);
        !r)
      return base::fail(r.error());
  }
  return {};
}

base::Result<void> jobLevels(App& app, const base::Context& ctx, Job& job) {
  auto m = loadMedia(app, job.ref);
  if (!m) return base::fail(m.error());
  const std::set<int> measured = measuredTracks(app, *m);
  const std::map<int, LevelSource> sources = levelSources(app, *m);

  // The tracks still to measure, by file (in the order of their first track).
  std::vector<std::string> files;
  // Grouped so that one measureLevels call covers all the tracks wanted from a file: a source with
  // three audio tracks, the first already measured, takes one call with two streams.
  std::map<std::string, std::vector<std::pair<int, std::string>>> byFile;
  for (const auto& [track, src] : sources) {
    if (measured.count(track)) continue;
    auto [it, fresh] = byFile.try_emplace(src.file);
    if (fresh) files.push_back(src.file);
    it->second.emplace_back(track, src.stream);
  }

  size_t done = 0;
  for (const std::string& file : files) {
    const auto& tracks = byFile[file];
    jobs::progress(*app.jobs, job, "levels", sources.empty() ? 0 : double(done) / double(sources.size()));
    std::vector<std::string> specs;
    std::vector<int> ranks;
    // Filled side by side, so the curve at position i belongs to ranks[i] when keepLevels pairs
    // them.
    for (const auto& [track, stream] : tracks) ranks.push_back(track), specs.push_back(stream);
    auto levels = norm::measureLevels(ctx, file, specs);
    done += tracks.size();
    if (!levels) {
      // A cancelled job ends with its error. Any other failure costs only this file: the job goes
      // on and succeeds, and a track left without a row is found again by the last query of
      // queueLevels.
      if (ctx.done()) return base::fail(*ctx.err());
      pipelineLog().warnf("{}: audio tracks not measured: {}", mediaTag(app, m->id), levels.error().message());
      continue;
    }
    if (auto r = keepLevels(app, m->id, ranks, *levels); !r) return r;
  }
  return {};
}

void queueLevels(App& app) {
  const int priority = 850;
  // Rows whose curve file is missing, once the curves have moved out of the database.
  if (!tableExists(app, "track_levels_moving")) {
    // The files are listed once and looked up by name, instead of asking the disk for each row.
    DerivedListing have = derivedFiles(app, "levels");
    for (const std::string& left : have.leftovers) {
      std::error_code ec;
      std::filesystem::remove(left, ec);
    }
    std::vector<int64_t> missing;
    int64_t last = -1;
    for (db::Rows& r : db::rowsOf(*app.db, "SELECT t.media_id, m.fp, t.track FROM track_levels t JOIN media m ON m.id = "
                                           "t.media_id ORDER BY t.media_id, t.track")) {
      int64_t media = 0;
      std::string fp;
      int track = 0;
      if (!r.scan(media, fp, track) || media == last) continue;
      // Rows come ordered by media, so remembering the last one queued is enough to list each
      // media once, however many of its curves are missing.
      if (!have.names.count(levelsKey(fp, track))) missing.push_back(media), last = media;
    }
    if (!missing.empty()) db::bestEffort(enqueueMany(app, "levels", missing, "", priority));
  }

  // Curves of an older step, once per database.
  db::onceFor(*app.db, "levels_step", std::to_string(kLevelsStep), [&app, priority] {
    auto media = db::queryCol<int64_t>(
        *app.db,
        "SELECT m.id FROM media m WHERE EXISTS (SELECT 1 FROM track_levels t WHERE t.media_id = m.id AND t.step <> ?) "
        "ORDER BY m.id",
        kLevelsStep);
    // Nothing to queue answers true, as a successful enqueue does; only a failed enqueue answers
    // false.
    if (media.empty()) return true;
    auto r = enqueueMany(app, "levels", media, "", priority);
    db::bestEffort(r);
    return r.has_value();
  });

  // Analysed media with an audio track that has no row (not only those with none at all),
  // unless a levels job or the side work of direct play is on it already.
  auto media = db::queryCol<int64_t>(
      *app.db,
      "SELECT m.id FROM media m JOIN source_probes pr ON pr.fp = m.fp WHERE m.analysis IS NOT NULL "
      "AND (SELECT COUNT(*) FROM track_levels t WHERE t.media_id = m.id) < "
      "(SELECT COUNT(*) FROM json_each(pr.probe, '$.streams') s WHERE json_extract(s.value, '$.codec_type') = 'audio') "
      "AND NOT EXISTS (SELECT 1 FROM jobs j WHERE j.ref = m.id AND ((j.kind = 'levels' AND j.state IN ('queued', "
      "'running')) OR (j.kind IN ('direct', 'directextras') AND j.state IN ('queued', 'running')))) ORDER BY m.id");
  // The query compares counts: two rows for three audio streams queue the media, while a media
  // without audio (0 against 0) is left out. jobLevels then skips the tracks already measured.
  if (!media.empty()) db::bestEffort(enqueueMany(app, "levels", media, "", priority));
}

}  // namespace brindel::server
