/*
 * Serves the administrator's requests on kept releases. apiReleases binds three routes: one judges
 * the file list of a single release, one lists a title's releases, and one sends a set of ids
 * through batch. A download there runs in two stages: pickReleases reduces the ids to one
 * candidate per target within the request, then grabPicks takes them in a background task that
 * outlives it. Excluding and putting back work through the blocklist, under a release's guid and
 * info hash. For a file list, releaseFiles fetches the .torrent, torrentFiles decodes it, and
 * checkFiles compares it with the count from wantOf.
 */
#include "server/acquire/picks.h"

#include <map>

#include <nlohmann/json.hpp>

#include "base/jsonvalue.h"
#include "console/console.h"
#include "db/read.h"
#include "db/tx.h"
#include "http/api.h"
#include "kelvo/bencode.h"
#include "server/acquire/acquire.h"
#include "server/acquire/detail/log.h"
#include "server/acquire/detail/files.h"
#include "server/acquire/journal.h"
#include "server/acquire/detail/take.h"
#include "server/core/app.h"
#include "server/indexers/indexers.h"
#include "server/indexers/releases.h"
#include "server/indexers/torznab.h"
#include "server/library/layouts.h"
#include "server/library/titles.h"
#include "server/web/http.h"

namespace brindel::server {

namespace {



// The bad answer came from the indexer, not from the caller, so each refusal of the bytes is a 502
// carrying its own reason.
base::Error notATorrent(std::string_view why) {
  return http::errStatus(502, "its indexer did not give a torrent: " + std::string(why));
}

// A path list's components joined by "/"; none when a component is not text.
std::optional<std::string> joinedPath(const kelvo::BencodeValue& parts) {
  if (!parts.isList()) return std::nullopt;
  // Counts one byte for a "/" with each component, so the reserve covers the whole result.
  size_t size = 0;
  for (const kelvo::BencodeValue& p : parts.asList()) {
    if (!p.isString()) return std::nullopt;
    size += p.asString().size() + 1;
  }
  std::string out;
  out.reserve(size);
  for (const kelvo::BencodeValue& p : parts.asList()) {
    if (!out.empty()) out += '/';
    out += p.asString();
  }
  return out;
}

// The episodes a kept release should hold: those its name lists (1 when none); for a season
// target, the positions of its one named season in the layout it is read in, else the
// season's aired episodes.
int wantOf(App& app, const KeptRelease& k) {
  int want = k.c.release.episodes.empty() ? 1 : static_cast<int>(k.c.release.episodes.size());
  // A target with an episode, or without a positive season, is settled by the release's name
  // alone: a name listing episodes 3 and 4 gives 2, one listing none gives 1.
  if (k.episode >= 0 || k.season <= 0) return want;
  // Only a single named season can stand for one part of a layout. A release naming two seasons,
  // or one whose layout is not found or has no positions, falls through to packSize.
  if (auto layouts = cutLayouts(app, tmdbCut(*app.db, k.title)); layouts && k.c.release.seasons.size() == 1)
    for (const Layout& l : *layouts) {
      if (l.id != k.c.order || l.from.empty()) continue;
      const int part = static_cast<int>(k.c.release.seasons[0]);
      int n = 0;
      for (const auto& [place, aired] : l.from)
        if (place.first == part) ++n;
      return n;
    }
  return packSize(app, k.title, k.season, {});
}

}  // namespace

// Keeps for each target key the index of its pick, so a better release replaces the earlier one in
// place and the order of targets stays put. An id that cannot be read adds its message to the
// errors and does not stop the others.
PickedReleases pickReleases(App& app, const std::vector<int64_t>& ids) {
  PickedReleases out;
  std::map<std::string, size_t> byTarget;
  int read = 0;
  for (int64_t id : ids) {
    auto rc = releaseCandidate(app, id);
    if (!rc) {
      out.errors.push_back(rc.error().message());
      continue;
    }
    ++read;
    // Built before rc->w is moved into a pick, since the key is read from it.
    const std::string key = releaseTarget(rc->w);
    auto [it, fresh] = byTarget.try_emplace(key, out.picks.size());
    if (fresh) {
      out.picks.push_back(ReleasePick{std::move(rc->c), std::move(rc->w), std::move(rc->reason)});
    } else if (rc->c.rank > out.picks[it->second].c.rank) {
      out.picks[it->second] = ReleasePick{std::move(rc->c), std::move(rc->w), std::move(rc->reason)};
    }
  }
  // Counts the releases that lost to another of the same target: of 5 ids with 1 unreadable and 2
  // targets, 4 were read and 2 are left. Unreadable ids show in the errors instead.
  out.left = read - static_cast<int>(out.picks.size());
  return out;
}

void grabPicks(const base::Context& ctx, App& app, const std::vector<ReleasePick>& picks, const TaskStep& step) {
  for (const ReleasePick& p : picks) {
    if (ctx.done()) return;
    auto id = grabRelease(ctx, app, p.reason, false, p.w, p.c);
    if (id) {
      step(false, true);
      continue;
    }
    // The case is recognised by its exact text, so this string must change together with the
    // message grabRelease gives; otherwise such a pick would count as failed.
    if (auto api = http::asApiError(id.error()); api && api->msg == "this release is already downloading") {
      step(false, true);
      continue;
    }
    // The step is reported before the refusal test below, so a refused .torrent still counts as
    // failed though nothing more is logged here.
    step(true, false);
    // A refused .torrent file is journalled and logged by the take already.
    if (id.error().is(errTorrentRefused())) continue;
    trackingLog().warnf("{}: {}", logShown(p.c.item.title), logShown(id.error().message()));
    AcqGrabEnd end{acqTitleOf(app, p.w.work, p.w.season, p.w.episode), p.c.item.title, "failed",
                   id.error().message()};
    acqLog(app, "grab_end", p.w.work, false, base::Json(end));
  }
}

void to_json(base::Json& j, const ReleaseFiles& f) {
  j = base::Json::object();
  if (f.magnet) j["magnet"] = true;
  base::Json files = base::Json::array();
  for (const TorrentFile& t : f.files) files.push_back(base::Json{{"path", t.path}, {"size", t.size}});
  j["files"] = std::move(files);
  j["videos"] = f.videos;
  j["want"] = f.want;
  base::putOmitEmpty(j, "why", f.why);
}

base::Result<std::vector<TorrentFile>> torrentFiles(std::string_view bytes) {
  auto v = kelvo::decodeBencode(bytes);
  if (!v) return base::fail(notATorrent(v.error().message()));
  const kelvo::BencodeValue* info = v->get("info");
  if (!info || !info->isDict()) return base::fail(notATorrent("it has no info dictionary"));
  std::vector<TorrentFile> out;
  const kelvo::BencodeValue* files = info->get("files");
  // The presence of "files" decides the form: without it the info dictionary describes one file by
  // its own name and length, with it each entry has a path list.
  if (!files) {
    const kelvo::BencodeValue* name = info->get("name");
    const kelvo::BencodeValue* length = info->get("length");
    if (!name || !name->isString() || !length || !length->isInt())
      return base::fail(notATorrent("its single file has no name or length"));
    out.push_back(TorrentFile{name->asString(), length->asInt()});
    return out;
  }
  if (!files->isList()) return base::fail(notATorrent("its files are not a list"));
  out.reserve(files->asList().size());
  for (const kelvo::BencodeValue& f : files->asList()) {
    const kelvo::BencodeValue* length = f.get("length");
    const kelvo::BencodeValue* path = f.get("path");
    auto joined = path ? joinedPath(*path) : std::nullopt;
    // One malformed entry refuses the whole torrent, so a caller never judges a partial list.
    if (!length || !length->isInt() || !joined) return base::fail(notATorrent("a file has no path or length"));
    out.push_back(TorrentFile{std::move(*joined), length->asInt()});
  }
  return out;
}

// Fetches the torrent anew on each call, from the indexer the release came from, which must still
// be among those loaded.
base::Result<ReleaseFiles> releaseFiles(const base::Context& ctx, App& app, int64_t id) {
  auto k = releaseRow(app, id);
  if (!k) return base::fail(http::errStatus(404, "no such release"));
  std::optional<Indexer> ix;
  for (Indexer& i : loadIndexers(app, false))
    if (i.id == k->c.item.indexer) {
      ix = std::move(i);
      break;
    }
  if (!ix) return base::fail(http::errStatus(404, "its indexer is gone"));
  auto file = releaseTorrent(app, ctx, *ix, k->c.item);
  if (!file) return std::unexpected(file.error());
  ReleaseFiles out;
  // No torrent bytes means a magnet link. It returns before the check and the UPDATE, so want and
  // videos stay 0 and the stored file count is left as it was.
  if (file->torrent.empty()) {
    out.magnet = true;
    return out;
  }
  auto files = torrentFiles(file->torrent);
  if (!files) return std::unexpected(files.error());
  out.files = std::move(*files);
  out.want = wantOf(app, *k);
  const FilesVerdict v = checkFiles(out.files, out.want);
  out.videos = v.videos;
  out.why = v.code;
  // The answer does not depend on this write: its result goes to bestEffort and the list is
  // returned either way.
  db::bestEffort(app.db->exec("UPDATE releases SET files = ? WHERE id = ?", static_cast<int64_t>(out.files.size()), id));
  return out;
}

namespace {

base::Result<base::Json> batch(App& app, http::Request& r) {
  auto body = http::readJSON(r);
  if (!body) return std::unexpected(body.error());
  std::vector<int64_t> ids;
  std::string action;
  // The typed reads below throw when a value has the wrong type, such as a text among the ids; the
  // catch turns that into a refusal. A null counts as left out.
  try {
    if (!body->is_object()) return base::fail(http::errStatus(400, "invalid request: the body must be a JSON object"));
    if (auto it = body->find("ids"); it != body->end() && !it->is_null()) ids = it->get<std::vector<int64_t>>();
    if (auto it = body->find("action"); it != body->end() && !it->is_null()) action = it->get<std::string>();
  } catch (const std::exception& e) {
    return base::fail(http::jsonRefusal(e));
  }
  if (ids.empty()) return base::fail(http::errStatus(400, "choose releases first"));
  if (action == "download") {
    PickedReleases picked = pickReleases(app, ids);
    int64_t task = 0;
    if (!picked.picks.empty()) {
      // Shared with the task's closure, because the task may still run after this request has
      // returned and its locals are gone.
      auto picks = std::make_shared<std::vector<ReleasePick>>(std::move(picked.picks));
      auto started = goTask(app, "download", 0, static_cast<int64_t>(picks->size()),
                            [&app, picks](const base::Context& ctx, const TaskStep& step) { grabPicks(ctx, app, *picks, step); });
      if (!started) return std::unexpected(started.error());
      task = *started;
      return base::Json{{"done", picks->size()}, {"left", picked.left}, {"errors", picked.errors}, {"task", task}};
    }
    return base::Json{{"done", 0}, {"left", picked.left}, {"errors", picked.errors}, {"task", task}};
  }
  if (action == "exclude") {
    for (int64_t id : ids)
      if (auto k = releaseRow(app, id))
        block(app, k->c.item.guid, k->c.item.infoHash, k->c.item.title, "excluded by the administrator");
    return base::Json(nullptr);
  }
  if (action == "unexclude") {
    // Collects both kinds of key, as a release may be blocked by its guid or by its info hash. Ids
    // without a row are skipped, and with no key left there is nothing to delete.
    std::vector<std::string> keys;
    for (int64_t id : ids)
      if (auto k = releaseRow(app, id)) {
        keys.push_back(k->c.item.guid);
        if (!k->c.item.infoHash.empty()) keys.push_back(k->c.item.infoHash);
      }
    if (keys.empty()) return base::Json(nullptr);
    // The keys travel as one JSON array in a single parameter, so the statement stays the same for
    // any number of them.
    auto gone = app.db->exec("DELETE FROM release_blocklist WHERE key IN (SELECT value FROM json_each(?))",
                             db::jsonString(keys));
    if (!gone) return std::unexpected(gone.error());
    return base::Json(nullptr);
  }
  return base::fail(http::errStatus(400, "unknown action"));
}

}  // namespace

void apiReleases(App& app, http::Mux& mux) {
  // The handlers keep this pointer, so the App must outlive the mux.
  App* a = &app;
  adminRoute(mux, "GET /api/admin/releases/{id}/files", [a](http::Request& r) -> base::Result<base::Json> {
    auto f = releaseFiles(r.ctx, *a, http::pathID(r, "id"));
    if (!f) return std::unexpected(f.error());
    return base::Json(*f);
  });
  adminRoute(mux, "GET /api/admin/tracking/titles/{id}/releases", [a](http::Request& r) -> base::Result<base::Json> {
    base::Json list = base::Json::array();
    for (const ReleaseRow& row : titleReleases(*a, http::pathID(r, "id"))) list.push_back(base::Json(row));
    return list;
  });
  adminRoute(mux, "POST /api/admin/releases/batch",
             [a](http::Request& r) -> base::Result<base::Json> { return batch(*a, r); });
}

}  // namespace brindel::server
