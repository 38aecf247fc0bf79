/*
 * Offers worlds to a viewer and moves the viewer's session into or out of one. The tiles are
 * computed from the world rows, the titles each world holds and the viewer's audience condition,
 * and both routes read them through a short-lived cache. The PUT route stores the new world in the
 * session row, forgets the session after that, and builds its answer from a changed copy of the
 * user, so one response carries the new status and home rows.
 */
#include "server/catalog/worlds.h"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "base/jsonfields.h"
#include "db/read.h"
#include "http/api.h"
#include "http/body.h"
#include "http/mux.h"
#include "server/accounts/passwords.h"
#include "server/accounts/sessions.h"
#include "server/accounts/users.h"
#include "server/accounts/visibility.h"
#include "server/admin/onboarding.h"
#include "server/catalog/cards.h"
#include "server/catalog/home.h"
#include "server/core/app.h"
#include "server/core/memo.h"
#include "server/library/titlerows.h"
#include "server/playback/incidents.h"
#include "server/web/http.h"

namespace brindel::server {

namespace {

constexpr size_t kTileMinTitles = 4;
// Twice the backdrops wanted, so a tile can still be full when up to five of its ten leading
// titles have no backdrop.
constexpr size_t kTileCards = 10;
constexpr size_t kTileBackdrops = 5;
constexpr auto kTilesKept = std::chrono::seconds(120);

// The worlds, in the order of their tiles (world_pos, then id), whatever order the source keeps.
std::vector<Group> worlds(App& app) {
  auto out = loadGroups(app, "WHERE world = 1 ORDER BY world_pos, id");
  // The flag and the order are applied again to what came back, so the result does not depend on
  // how the source treats the SQL text. Equal positions fall back to the id: ids 7 and 3, both at
  // position 0, come out as 3, 7.
  std::erase_if(out, [](const Group& g) { return !g.world; });
  std::stable_sort(out.begin(), out.end(), [](const Group& a, const Group& b) {
    return a.worldPos != b.worldPos ? a.worldPos < b.worldPos : a.id < b.id;
  });
  return out;
}

constexpr base::Fields kWorldTile{
    base::field("id", &WorldTile::id),
    base::field("name", &WorldTile::name),
    base::omitEmpty("style", &WorldTile::style),
    base::field("count", &WorldTile::count),
    base::field("backdrops", &WorldTile::backdrops),
    base::omitEmpty<base::byIdText>("hashes", &WorldTile::hashes)};

}  // namespace

void to_json(nlohmann::ordered_json& j, const WorldTile& t) { kWorldTile.write(j, t); }

// A world is passed over when its audience does not suit the user, when the world set has no entry
// for it, or when too few playable titles are left under the audience condition.
std::vector<WorldTile> worldTiles(App& app, const User& u) {
  std::vector<WorldTile> out;
  const auto set = worldsOf(app);
  const db::Clause cond = audienceClause(app, &u, "w.id");
  for (const Group& g : worlds(app)) {
    if (!worldSuits(g.audience, u)) continue;
    auto held = set->titles.find(g.id);
    if (held == set->titles.end()) continue;
    // The arguments must follow the placeholders in the query: first the world's title list for
    // json_each, then those of the audience condition.
    std::vector<db::Value> args{db::Value(held->second)};
    cond.appendTo(args);
    // The comparison is 0 for films and 1 for other kinds, so films lead. A missing rating sorts
    // as 0, and the id settles ties. This order decides which titles supply the backdrops.
    auto ids = db::queryCol<int64_t>(*app.db,
                                     "SELECT w.id FROM works w WHERE w.id IN (SELECT value FROM json_each(?)) "
                                     "AND w.playable = 1 AND " +
                                         sqlOf(cond) +
                                         " ORDER BY (w.kind <> 'movie'), COALESCE(w.rating, 0) DESC, w.id",
                                     db::Args(args));
    if (ids.size() < kTileMinTitles) continue;
    // The count is taken before the list is cut: 37 visible titles give a count of 37 but only 10
    // loaded cards.
    WorldTile t{.id = g.id, .name = g.name, .style = g.style, .count = int64_t(ids.size())};
    ids.resize(std::min(ids.size(), kTileCards));
    for (const Card& c : loadCards(app, ids, &u)) {
      if (t.backdrops.size() == kTileBackdrops) break;
      if (c.backdrop) t.backdrops.push_back(c.backdrop);
    }
    t.hashes = imageHashes(app, t.backdrops);
    out.push_back(std::move(t));
  }
  return out;
}

std::shared_ptr<const std::vector<WorldTile>> keptTiles(App& app, const User& u) {
  // An unknown age enters the key as -1. The function handed to the cache holds its own copy of
  // the user, so it does not lean on the caller's reference.
  const auto age = effectiveAge(&u);
  const std::string key = fmt::format("worlds tiles {} {} {} {}", u.id, u.junior, u.kids, age ? *age : -1);
  User copy = u;
  return keptFor<std::vector<WorldTile>>(app, key, kTilesKept, [&app, copy] { return worldTiles(app, copy); });
}

void apiWorlds(App& app, http::Mux& mux) {
  App* a = &app;
  mux.route("GET /api/worlds", requireUser(http::handler([a](http::Request& r) -> base::Result<base::Json> {
              return base::Json(*keptTiles(*a, *currentUser(r)));
            })));
  mux.route("PUT /api/me/world", requireUser(http::handler([a](http::Request& r) -> base::Result<base::Json> {
              auto body = http::readJSON(r);
              if (!body) return base::fail(body.error());
              auto id = http::memberOf<int64_t>(*body, "id", "an integer");
              if (!id) return base::fail(id.error());
              // An id without a value counts as 0, and 0 means leaving the world.
              const int64_t world = id->value_or(0);
              const auto u = currentUser(r);
              User copy = *u;
              copy.world.reset();
              std::optional<WorldRef> entered;
              if (world != 0) {
                // An unknown world and one that does not suit the user get the same 404, so the
                // answer does not tell them apart.
                for (const Group& g : worlds(*a))
                  if (g.id == world && worldSuits(g.audience, *u)) entered = WorldRef{g.id, g.name, g.style};
                if (!entered) return base::fail(http::errStatus(404, "not found"));
              }
              const std::string hash = tokenHash(sessionToken(r));
              // The session row is found by the hash of the token. Leaving stores NULL rather than
              // 0.
              auto w = world ? a->db->exec("UPDATE sessions SET world = ? WHERE token = ?", world, hash)
                             : a->db->exec("UPDATE sessions SET world = NULL WHERE token = ?", hash);
              if (!w) return base::fail(w.error());
              // Must come after the update: a session read again before it could bring the old
              // world back.
              forgetSession(*a, hash);
              copy.world = entered;
              base::Json out = base::Json::object();
              out["world"] = world ? base::Json(world) : base::Json();
              base::Json status = statusOf(*a, r);
              // The user in the status is replaced by the copy, so that the answer and its menu
              // show the world just chosen.
              if (status["user"].is_object()) {
                base::Json user = copy;
                user["menu"] = userMenu(*a, copy);
                status["user"] = std::move(user);
              }
              out["status"] = std::move(status);
              out["home"] = homeRows(*a, copy, adminPreview(r, *u));
              // The tiles are sent only when the session has ended up outside a world.
              if (!copy.world) out["worlds"] = *keptTiles(*a, copy);
              return out;
            })));
}

}  // namespace brindel::server
