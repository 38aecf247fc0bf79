/*
 * Keeps viewers' favourites and puts the catalog's viewer routes on the mux. The handlers written
 * here run behind requireUser, so they use currentUser(r) without a null test. Adding a favourite
 * passes two checks, what the viewer may see in the route and whether the title exists in
 * setFavorite; listing applies the visibility clause in SQL and then turns the ids into cards.
 * Progress reports come in here too, and the loop started beside the routes flushes what they
 * buffer.
 */
#include "server/catalog/routes.h"

#include <chrono>
#include <string>

#include "base/jsonvalue.h"
#include "db/read.h"
#include "db/tx.h"
#include "http/api.h"
#include "http/mux.h"
#include "server/accounts/users.h"
#include "server/accounts/visibility.h"
#include "server/catalog/detail/browse.h"
#include "server/catalog/cards.h"
#include "server/catalog/home.h"
#include "server/catalog/progress.h"
#include "server/catalog/reports.h"
#include "server/catalog/detail/state.h"
#include "server/catalog/detail/title.h"
#include "server/core/app.h"
#include "server/core/loops.h"
#include "server/core/memo.h"
#include "server/playback/incidents.h"
#include "server/web/http.h"

namespace brindel::server {

namespace {

base::Error titleNotFound() { return http::errStatus(404, "title not found"); }

}  // namespace

// Only an addition looks the title up first; removing a favourite that is not there deletes no row
// and still succeeds. What the viewer may see is not checked here, so a caller that adds must do
// it before.
base::Result<void> setFavorite(App& app, int64_t user, int64_t title, bool on) {
  int64_t one = 0;
  if (on && !app.db->queryRow("SELECT 1 FROM works WHERE id = ?", title).scan(one)) return base::fail(titleNotFound());
  auto r = on ? app.db->exec("INSERT OR IGNORE INTO favorites(user_id, work_id, at) VALUES (?, ?, ?)", user, title,
                             db::now())
              : app.db->exec("DELETE FROM favorites WHERE user_id = ? AND work_id = ?", user, title);
  // Done before the write's result is looked at: user 7 loses the kept entry "taste:7" even when
  // the statement failed.
  forgetKept(app, {"taste:" + std::to_string(user)});
  return db::asVoid(r);
}

std::vector<int64_t> favoritesOf(App& app, const User& u, int64_t limit, int64_t offset) {
  const db::Clause seen = visibleClause(app, &u, "f.work_id");
  // The values must follow the order of the ? marks: the user, those of the visibility clause, the
  // limit, the offset.
  std::vector<db::Value> args{db::Value(u.id)};
  seen.appendTo(args);
  args.emplace_back(limit);
  args.emplace_back(std::max<int64_t>(0, offset));
  std::vector<int64_t> out;
  // Favourites added at the same time are ordered by id, so that successive pages neither repeat
  // nor skip one while the list is unchanged.
  auto rows = app.db->queryArgs("SELECT f.work_id FROM favorites f JOIN works w ON w.id = f.work_id "
                                "WHERE f.user_id = ? AND w.playable = 1 AND " + seen.sql +
                                    " ORDER BY f.at DESC, f.work_id DESC LIMIT ? OFFSET ?",
                                db::Args(args));
  // A failed read gives an empty list, which the caller cannot tell from a viewer without
  // favourites.
  if (!rows) {
    db::readFailed(rows.error(), std::source_location::current());
    return out;
  }
  while (rows->next()) out.push_back(rows->int64(0));
  return out;
}

void apiCatalog(App& app, http::Mux& mux) {
  App* a = &app;
  every(app, std::chrono::seconds(20), "progress", [a] { flushProgress(*a); });
  mux.route("GET /api/works/{id}", requireUser(http::handler([a](http::Request& r) -> base::Result<base::Json> {
              const auto u = currentUser(r);
              const int64_t id = http::pathID(r, "id");
              auto d = titleDetail(*a, id, http::queryInt(r, "cut", 0), u.get(), localDay(a->clock->now(), ""));
              // Returns before the opening is noted, so a title whose detail fails does not count
              // as opened.
              if (!d) return base::fail(d.error());
              // A page fetched ahead of the viewer, or an administrator's preview, is not an opening.
              if (auto& seams = *a->catalog; seams.markOpened && r.header("X-Brindel-Ahead").empty() &&
                                             !adminPreview(r, *u))
                seams.markOpened(*a, u->id, id);
              return base::Json(*d);
            })));
  mux.route("PUT /api/works/{id}/favorite", requireUser(http::handler([a](http::Request& r) -> base::Result<base::Json> {
              const auto u = currentUser(r);
              const int64_t id = http::pathID(r, "id");
              // A title the viewer may not see is answered as one that does not exist.
              if (!workVisible(*a, id, u.get())) return base::fail(titleNotFound());
              if (auto ok = setFavorite(*a, u->id, id, true); !ok) return base::fail(ok.error());
              return base::Json();
            })));
  mux.route("DELETE /api/works/{id}/favorite",
            requireUser(http::handler([a](http::Request& r) -> base::Result<base::Json> {
              // Removal makes no visibility check, so a viewer can still drop a favourite that has
              // since been hidden from it.
              if (auto ok = setFavorite(*a, currentUser(r)->id, http::pathID(r, "id"), false); !ok)
                return base::fail(ok.error());
              return base::Json();
            })));
  mux.route("GET /api/favorites", requireUser(http::handler([a](http::Request& r) -> base::Result<base::Json> {
              const auto u = currentUser(r);
              const auto ids = favoritesOf(*a, *u, http::queryInt(r, "limit", 10000), http::queryInt(r, "offset", 0));
              base::Json out = base::Json::array();
              for (const Card& c : loadCards(*a, ids, u.get())) out.push_back(c);
              return out;
            })));
  // A report's answer may be JSON null (no screen-time limit): written as it is.
  auto report = [a](auto fn) {
    return requireUser([a, fn](http::ResponseWriter& w, http::Request& r) {
      auto v = fn(*a, r);
      if (!v) return http::writeErr(w, v.error());
      http::writeJSON(w, 200, *v);
    });
  };
  mux.route("POST /api/progress", report(progressReport));
  mux.route("POST /api/progress/offline", report(offlineReport));
  apiHome(app, mux);
  apiBrowse(app, mux);
}

}  // namespace brindel::server
