#include "server/direct/extras.h"

#include <chrono>
#include <filesystem>

#include <fmt/format.h>

#include "base/jsonvalue.h"
#include "console/console.h"
#include "db/tx.h"
#include "norm/chapters.h"
#include "norm/levels.h"
#include "norm/substage.h"
#include "server/core/app.h"
#include "server/direct/prepare.h"
#include "server/direct/serve.h"
#include "server/direct/detail/thumbs.h"
#include "server/pipeline/passin.h"
#include "server/jobs/queue.h"
#include "server/jobs/runner.h"
#include "server/library/storednames.h"
#include "server/library/stores.h"
#include "server/pipeline/colors.h"
#include "server/pipeline/commit.h"
#include "server/pipeline/levels.h"
#include "server/pipeline/media.h"
#include "server/pipeline/normalize.h"
#include "server/pipeline/encodeprofiles.h"
#include "server/playback/stems.h"
#include "server/web/http.h"

namespace brindel::server {

namespace fs = std::filesystem;

namespace {

constexpr int64_t kRoom = 512LL << 20;
constexpr int64_t kInterval = 10;  // the "direct" profile's seek-thumbnail spacing

// The job's work folder, removed with everything in it when the job's function returns.
struct WorkFolder {
  std::string path;
  explicit WorkFolder(std::string p) : path(std::move(p)) {
    std::error_code ec;
    fs::remove_all(path, ec);
    fs::create_directories(path, ec);
    fs::permissions(path, fs::perms::all, ec);
  }
  ~WorkFolder() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

}  // namespace

base::Result<void> jobDirectExtras(App& app, const base::Context& ctx, Job& job) {
  // The media and its source, without waiting for it.
  auto m = jobMedia(app, job);
  if (!m) return base::fail(m.error());
  auto src = directSource(app, *m, false);
  if (!src) return base::fail(src.error());
  // A store with room for the outputs, and the job's work folder.
  auto store = pickStore(app, kRoom);
  if (!store) return base::fail(store.error());
  WorkFolder work(jobWorkDir(*store, job.id));
  // The chapters.
  norm::PassResult res;
  res.chapters = norm::chapters(src->probe);
  jobs::progress(*app.jobs, job, "subs", 0.05);
  // The sound tracks of the source file whose levels are still to be measured.
  std::vector<int> tracks;
  std::vector<std::string> specs;
  const std::set<int> measured = measuredTracks(app, *m);
  for (const auto& [track, ls] : levelSources(app, *m)) {
    if (ls.file != src->path || measured.contains(track)) continue;
    tracks.push_back(track);
    specs.push_back(ls.stream);
  }
  norm::LevelRun lr = norm::levelOutputs(src->path, specs, 1, work.path);
  // The subtitles, measuring those levels in the same run.
  norm::SubChoice choice;
  if (auto& f = passInSeams(app).subChoiceFor) choice = f(app, *m);
  const norm::Analysis* analysis = m->analysis ? &*m->analysis : nullptr;
  const bool measuring = !tracks.empty();
  auto subs = norm::runSubtitles(ctx, src->path, src->probe, analysis, work.path, choice,
                                 measuring ? lr.inputs : std::vector<std::string>{},
                                 measuring ? lr.outputs : std::vector<std::string>{});
  bool withLevels = measuring && subs && subs->ran;
  // A run that failed while measuring: once more without.
  if (!subs && measuring && !ctx.done()) subs = norm::runSubtitles(ctx, src->path, src->probe, analysis, work.path, choice);
  // The levels measured with the subtitles.
  if (withLevels) {
    if (auto lv = lr.collect(); lv && lv->size() == tracks.size()) {
      if (auto k = keepLevels(app, m->id, tracks, *lv); !k)
        directLog().warnf("{}: levels not kept: {}", mediaTag(app, m->id), k.error().message());
      tracks.clear();
      specs.clear();
    }
  }
  // The subtitles, or their failure as a warning.
  std::vector<std::string> warnings;
  if (!subs) {
    if (ctx.done()) return base::fail(directEnded(ctx));
    warnings.push_back(subs.error().message());
  } else {
    res.subs = subs->subs;
    warnings.insert(warnings.begin(), subs->warnings.begin(), subs->warnings.end());
  }
  // Levels still unmeasured: a run of their own.
  if (!tracks.empty()) {
    auto lv = norm::measureLevels(ctx, src->path, specs);
    if (ctx.done()) return base::fail(directEnded(ctx));
    base::Result<void> kept = lv ? keepLevels(app, m->id, tracks, *lv) : base::Result<void>(base::fail(lv.error()));
    if (!kept) directLog().warnf("{}: audio tracks not measured: {}", mediaTag(app, m->id), kept.error().message());
  }
  // The warnings.
  for (const auto& w : warnings) directLog().warnf("{}: {}", mediaTag(app, m->id), w);
  // The seek thumbnails.
  jobs::progress(*app.jobs, job, "thumbnails", 0.5);
  Job* jp = &job;
  App* ap = &app;
  auto pack = directThumbnails(ctx, app, kInterval, work.path,
                               [ap, jp](double p) { jobs::progress(*ap->jobs, *jp, "thumbnails", 0.5 + 0.5 * p); },
                               trickSourceOf(src->path, src->probe, src->video));
  if (!pack) {
    if (ctx.done()) return base::fail(directEnded(ctx));
    directLog().warnf("{}: no seek thumbnails: {}", mediaTag(app, m->id), pack.error().message());
  } else {
    res.trick = pack->meta;
    res.trickFile = pack->path;
  }
  if (ctx.done()) return base::fail(directEnded(ctx));
  // Everything as the media's pass 0.
  return commitPass(app, *m, directProfile(), 0, *store, res, std::nullopt);
}

base::Result<void> jobDirectThumbs(App& app, const base::Context& ctx, Job& job) {
  // The media and its seek thumbnails, if any.
  auto m = jobMedia(app, job);
  if (!m) return base::fail(m.error());
  const auto stems = queryStems(app, "WHERE media_id = ? ORDER BY pass, stems.id", m->id);
  std::optional<StemRow> old;
  for (const StemRow& s : stems)
    if (s.kind == "trick") old = s;
  // The source of the thumbnails: the file played as it is (only to remake thumbnails it has), else an encoded rendition's video.
  const bool direct = mediaDirect(app, m->id);
  if (direct && !old) return {};
  TrickSource ts;
  std::optional<StemRow> from;
  if (direct) {
    auto src = directSource(app, *m, false);
    if (!src) return base::fail(src.error());
    ts = trickSourceOf(src->path, src->probe, src->video);
  } else {
    from = thumbsRendition(stems);
    if (!from) return base::fail(base::ErrorKind::Final, "no rendition to take its seek thumbnails from");
    auto path = stemPath(app, from->storeID, from->path);
    if (!path) return base::fail(path.error());
    auto probed = ff::probeFile(ctx, *path);
    if (!probed) return base::fail(probed.error());
    const ff::Stream* v = nullptr;
    for (const auto& st : probed->probe.streams) {
      if (st.codecType != "video") continue;
      if (auto it = st.disposition.find("attached_pic"); it != st.disposition.end() && it->second == 1) continue;
      v = &st;
      break;
    }
    if (!v) return base::fail(base::ErrorKind::Final, "its rendition has no video");
    ts = trickSourceOf(*path, probed->probe, *v);
  }
  // The stem: the old one remade in place, or a new one beside the rendition.
  StemRow stem;
  if (old) {
    stem = *old;
  } else {
    stem.media = m->id;
    stem.kind = "trick";
    stem.pass = from->pass;
    stem.storeID = from->storeID;
    stem.profile = from->profile;
    const auto ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(app.clock->now().time_since_epoch()).count();
    stem.path = fmt::format("media/{}/trick-{}.pack", m->fp, ns);
  }
  // The thumbnails, made in the store's work folder.
  auto store = getStore(app, stem.storeID);
  if (!store) return base::fail(store.error());
  WorkFolder work(jobWorkDir(*store, job.id));
  jobs::progress(*app.jobs, job, "thumbnails", 0.1);
  Job* jp = &job;
  App* ap = &app;
  auto pack = directThumbnails(ctx, app, kInterval, work.path,
                               [ap, jp](double p) { jobs::progress(*ap->jobs, *jp, "thumbnails", 0.1 + 0.9 * p); }, ts);
  if (!pack) return base::fail(pack.error());
  if (ctx.done()) return base::fail(directEnded(ctx));
  // The pack moves to the stem's path.
  std::error_code ec;
  const auto size = static_cast<int64_t>(fs::file_size(pack->path, ec));
  if (ec) return base::fail(fmt::format("{}: {}", pack->path, ec.message()));
  const fs::path to = fs::path(store->path) / fs::path(stem.path).make_preferred();
  fs::create_directories(to.parent_path(), ec);
  fs::rename(pack->path, to, ec);
  if (ec) return base::fail(fmt::format("{}: {}", to.string(), ec.message()));
  // The stem's row and index.
  const std::string meta = db::jsonString(pack->meta);
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(app.clock->now().time_since_epoch()).count();
  auto tx = inTx(app, [&](db::Tx& tx) -> base::Result<void> {
    int64_t id = stem.id;
    if (!old) {
      auto ins = tx.exec(
          "INSERT INTO stems(media_id, kind, pass, store_id, path, size, codec, profile, created_at) "
          "VALUES (?, 'trick', ?, ?, ?, ?, ?, ?, ?)",
          m->id, stem.pass, stem.storeID, stem.path, size, pack->meta.format, stem.profile, now);
      if (!ins) return base::fail(ins.error());
      id = ins->lastInsertId;
    } else {
      auto up = tx.exec("UPDATE stems SET size = ?, codec = ? WHERE id = ?", size, pack->meta.format, id);
      if (!up) return base::fail(up.error());
    }
    return setStemIdx(tx, id, meta);
  });
  if (!tx) return base::fail(tx.error());
  forgetStems(app);
  // The picture's colours and the stem's canonical name.
  noteColors(app, m->id, pack->meta.colors);
  if (!old) canonicalize(app, m->id);
  return {};
}

void apiThumbs(App& app, http::Mux& mux) {
  App* a = &app;
  adminRoute(mux, "POST /api/admin/media/{id}/thumbs", [a](http::Request& r) -> base::Result<base::Json> {
    const int64_t id = http::pathID(r, "id");
    if (auto m = loadMedia(*a, id); !m) return base::fail(m.error());
    bool pack = false;
    const auto stems = queryStems(*a, "WHERE media_id = ? ORDER BY pass, stems.id", id);
    for (const StemRow& s : stems)
      if (s.kind == "trick") pack = true;
    if (!pack) {
      auto up = a->db->exec(
          "UPDATE jobs SET priority = 0 WHERE ref = ? AND state = 'queued' AND priority > 0 AND "
          "(kind IN ('direct', 'directextras') OR (kind = 'normalize' AND arg = '0'))",
          id);
      if (!up) return base::fail(up.error());
      if (up->rowsAffected > 0) {
        a->jobs->poke();
      } else if (!mediaDirect(*a, id) && thumbsRendition(stems)) {
        // An encoded media without a pack and nothing being prepared: its pack is made from
        // its best rendition.
        if (auto q = enqueue(*a, "directthumbs", id, "", 1); !q) return base::fail(q.error());
      }
      return base::Json{{"ok", true}};
    }
    if (auto q = enqueue(*a, "directthumbs", id, "", 1); !q) return base::fail(q.error());
    hurry(*a, "directthumbs", id);
    return base::Json{{"ok", true}};
  });
}

}  // namespace brindel::server
