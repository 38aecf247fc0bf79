/*
 * Works out which files of one source may be deleted, and deletes those an administrator picks.
 * planCleanup reads the files with their state, splits them into items and skipped ones, and has
 * the titles filled in by a hook. The GET route sends that plan; the POST route makes a new one
 * and hands the picked items in it to removeSourceFile one by one. The absolute path and the
 * fingerprint of an item serve the deletion, while the administrator sees the relative path.
 */
#include "server/library/cleanup.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <set>

#include "base/fspath.h"
#include "base/jsonfields.h"
#include "db/db.h"
#include "db/read.h"
#include "http/api.h"
#include "http/mux.h"
#include "norm/profile.h"
#include "server/core/app.h"
#include "server/library/sidecars.h"
#include "server/library/sources.h"
#include "server/library/storednames.h"
#include "server/core/encodings.h"
#include "server/web/http.h"

namespace brindel::server {

namespace {
constexpr base::Fields kCleanupItem{
    base::field("media_id", &CleanupItem::mediaID),
    base::field("path", &CleanupItem::path),
    base::field("size", &CleanupItem::size),
    base::field("title", &CleanupItem::title)};
}  // namespace

void to_json(base::Json& j, const CleanupItem& i) { kCleanupItem.write(j, i); }

void to_json(base::Json& j, const CleanupPlan& p) {
  j = base::Json::object();
  j["path"] = p.path;
  j["mode"] = p.mode;
  j["keep_original"] = p.keep;
  base::Json items = base::Json::array();
  for (const auto& i : p.items) items.push_back(i);
  j["items"] = std::move(items);
  j["bytes"] = p.bytes;
  j["skipped"] = p.skipped;
  j["skipped_sample"] = base::Json(p.sample);
  if (p.sample.empty()) j["skipped_sample"] = base::Json::array();
}

base::Result<CleanupPlan> planCleanup(App& app, int64_t sourceId) {
  CleanupPlan plan;
  if (auto r = app.db->queryRow("SELECT path, mode FROM sources WHERE id = ?", sourceId).scan(plan.path, plan.mode); !r) {
    if (db::isNoRows(r.error())) return base::fail(http::errNotFound());
    return base::fail(r.error());
  }
  auto& seams = sourcesOf(app).seams;
  // Sent along with the plan; it does not change which files may go. Without a default profile it
  // stays false.
  if (auto profile = loadProfile(app, "default")) plan.keep = norm::keepsOriginal(*profile, plan.mode == "inbox");

  struct Row {
    CleanupItem item;
    int64_t work = 0;
    // True when passes are planned and all done, the identification is matched or manual, the
    // delivery is 'encoded' and none of the four job kinds is queued or running for the media.
    // passes_total 0 therefore keeps the file, though 0 of 0 would look complete.
    bool deletable = false;
  };
  std::vector<Row> rows;
  {
    // The work of a file is that of its first placement: the episode of a series, else the title.
    auto q = app.db->query(
        "SELECT p.path, p.size, p.fp, m.id, COALESCE((SELECT CASE WHEN t.kind = 'series' THEN e.id ELSE t.id END "
        "FROM file_titles f JOIN works e ON e.id = f.episode_id JOIN works t ON t.id = f.title_id "
        "WHERE f.media_id = m.id ORDER BY COALESCE(f.from_s, 0), e.season, e.episode LIMIT 1), 0), "
        "(m.passes_total > 0 AND m.passes_done >= m.passes_total AND m.ident_state IN ('matched', 'manual') "
        "AND m.delivery = 'encoded' AND NOT EXISTS (SELECT 1 FROM jobs j WHERE j.kind IN ('probe', 'identify', "
        "'normalize', 'qa') AND j.ref = m.id AND j.state IN ('queued', 'running'))) "
        "FROM source_paths p JOIN media m ON m.fp = p.fp WHERE p.source_id = ? ORDER BY p.path",
        sourceId);
    if (!q) return base::fail(q.error());
    while (q->next()) {
      Row r;
      if (auto sc = q->scan(r.item.abs, r.item.size, r.item.fp, r.item.mediaID, r.work, r.deletable); !sc)
        return base::fail(sc.error());
      rows.push_back(std::move(r));
    }
    // next() ends the loop on an error too, so without this test a plan cut short would pass for a
    // whole one.
    if (auto e = q->err()) return base::fail(*e);
  }
  // Titles are asked for once, with the distinct works, after the query's scope has closed;
  // without the hook the items go without a title.
  std::map<int64_t, std::string> labels;
  if (seams.workTitles) {
    std::set<int64_t> works;
    for (const auto& r : rows)
      if (r.work) works.insert(r.work);
    if (!works.empty()) labels = seams.workTitles(app, std::vector<int64_t>(works.begin(), works.end()));
  }
  for (auto& r : rows) {
    // With the source /src/tv, /src/tv/a/b.mkv becomes a/b.mkv.
    std::string rel = r.item.abs.starts_with(plan.path) ? r.item.abs.substr(plan.path.size()) : r.item.abs;
    if (rel.starts_with('/')) rel.erase(0, 1);
    if (!r.deletable) {
      ++plan.skipped;
      if (plan.sample.size() < 8) plan.sample.push_back(rel);
      continue;
    }
    r.item.path = std::move(rel);
    if (auto it = labels.find(r.work); it != labels.end()) r.item.title = it->second;
    plan.bytes += r.item.size;
    plan.items.push_back(std::move(r.item));
  }
  return plan;
}

base::Result<void> removeSourceFile(App& app, const std::string& fp, int64_t sourceId, const std::string& folder,
                                    const std::string& path) {
  std::string delivery;
  if (app.db->queryRow("SELECT delivery FROM media WHERE fp = ?", fp).scan(delivery) && delivery == "direct")
    return base::fail(base::ErrorKind::Denied, path + " is played as it is: its source stays");
  // The file goes before its row, so a failed unlink leaves the row, and with it the file in later
  // plans. A file already gone passes, so a run that failed at the row can be repeated.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return base::fail(base::errnoError("remove " + path, errno));
  if (auto r = app.db->exec("DELETE FROM source_paths WHERE source_id = ? AND path = ?", sourceId, path); !r)
    return base::fail(r.error());
  forgetResolved(app);
  std::string dir(path.substr(0, path.rfind('/')));
  std::set<std::string> emptied{dir};
  // Escaping matters because _ and % are wildcards: for the folder /src/a_b the bare pattern would
  // also take subtitles under /src/axb.
  for (const std::string& sub :
       db::queryCol<std::string>(*app.db, "SELECT path FROM external_subs WHERE fp = ? AND origin = 'file' AND path LIKE ? "
                                          "ESCAPE '\\'",
                                 fp, likeEscape(dir + "/") + "%")) {
    // A subtitle that cannot be deleted is passed over without an error, and its folder is not
    // added to those to tidy.
    if (::unlink(sub.c_str()) == 0 || errno == ENOENT) emptied.insert(sub.substr(0, sub.rfind('/')));
  }
  // The deepest folders first, so that a folder emptied by its children's removal goes too.
  for (auto it = emptied.rbegin(); it != emptied.rend(); ++it) removeEmptyDirs(*it, folder);
  return {};
}

void apiSourceCleanup(App& app, http::Mux& mux) {
  using Out = base::Result<base::Json>;
  auto admin = [&mux](const char* pattern, http::JsonFunc fn) {
    mux.route(pattern, requireUser(requireAdmin(http::handler(std::move(fn)))));
  };
  App* a = &app;
  admin("GET /api/admin/sources/{id}/cleanup", [a](http::Request& r) -> Out {
    auto plan = planCleanup(*a, http::pathID(r, "id"));
    if (!plan) return base::fail(plan.error());
    return base::Json(*plan);
  });
  admin("POST /api/admin/sources/{id}/cleanup", [a](http::Request& r) -> Out {
    auto body = http::readJSON(r);
    if (!body) return base::fail(body.error());
    std::set<int64_t> ids;
    // With media_ids absent or null the set stays empty and nothing is deleted; a body that is not
    // an object is taken the same way.
    const base::Json* list = body->is_object() ? base::findMember(*body, "media_ids") : nullptr;
    if (list && !list->is_null()) {
      std::vector<int64_t> v;
      if (!base::readValue(*list, v))
        return base::fail(http::errStatus(400, "invalid request: media_ids must be a list of media ids"));
      ids.insert(v.begin(), v.end());
    }
    const int64_t id = http::pathID(r, "id");
    auto plan = planCleanup(*a, id);
    if (!plan) return base::fail(plan.error());
    int deleted = 0;
    int64_t bytes = 0;
    base::Json errors = base::Json::object();
    for (const auto& item : plan->items) {
      // Ids outside the plan are passed over without an error. A media with two paths in this
      // source has two items, and both are tried.
      if (!ids.count(item.mediaID)) continue;
      // One failure does not stop the rest: its message is kept under the relative path, and
      // deleted and bytes count just the files that went.
      if (auto rm = removeSourceFile(*a, item.fp, id, plan->path, item.abs); !rm) {
        errors[item.path] = rm.error().message();
        continue;
      }
      ++deleted;
      bytes += item.size;
    }
    base::Json out = base::Json::object();
    out["deleted"] = deleted;
    out["bytes"] = bytes;
    if (!errors.empty()) out["errors"] = std::move(errors);
    return out;
  });
}

}  // namespace brindel::server
