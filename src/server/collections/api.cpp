/*
 * Serves collection pages to viewers and the listing, editing, pinning and ordering of collections
 * to administrators. A page starts as an ordered list of title ids, is cut to the part asked for,
 * and only then are cards loaded for it. The title picker works differently: it turns an unsaved
 * collection into SQL conditions, pages over the works with them and marks each title found. The
 * route handlers at the end read the request and hand it to these functions. Deleting a collection
 * or reordering worlds also drops the kept world set, which would otherwise go on showing the old
 * state.
 */
#include "server/collections/api.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "base/jsonvalue.h"
#include "base/text.h"
#include "db/read.h"
#include "db/tx.h"
#include "http/api.h"
#include "http/body.h"
#include "lang/lang.h"
#include "server/accounts/users.h"
#include "server/collections/group.h"
#include "server/collections/detail/groups.h"
#include "server/collections/install.h"
#include "server/collections/detail/rules.h"
#include "server/collections/tree.h"
#include "server/core/app.h"
#include "server/jobs/queue.h"
#include "server/library/titlerows.h"
#include "server/playback/context.h"
#include "server/web/http.h"

namespace brindel::server {

namespace {

// The titles whose backdrops a collection's page shows.
constexpr size_t kBackdropTitles = 30;
// The largest picker page when a limit applies: a limit of 9000 becomes 5000, and 0 becomes 1.
constexpr int64_t kPickerMost = 5000;

// The catalog's cards of the ids, in their order.
std::vector<base::Json> cardsOf(App& app, const std::vector<int64_t>& ids, const User* u) {
  // No ids or no card source gives an empty list, not an error, so callers have to cope with fewer
  // cards than ids.
  if (ids.empty() || !app.collections || !app.collections->cards) return {};
  return app.collections->cards(app, ids, u);
}

// The cards by title id.
std::map<int64_t, base::Json> byID(std::vector<base::Json> cards) {
  std::map<int64_t, base::Json> out;
  for (base::Json& c : cards) {
    // A card without an id is filed under 0. For a repeated id, emplace keeps the first card.
    const int64_t id = c.value("id", int64_t{0});
    out.emplace(id, std::move(c));
  }
  return out;
}

// Ids without a card are left out, so the result can be shorter than the list of ids. The cards
// are copied, since groupPage reads the same map again for the backdrops.
std::vector<base::Json> inOrder(const std::vector<int64_t>& ids, const std::map<int64_t, base::Json>& cards) {
  std::vector<base::Json> out;
  for (int64_t id : ids)
    if (auto it = cards.find(id); it != cards.end()) out.push_back(it->second);
  return out;
}

// Refusals of the collections' functions as the API answers them.
base::Error answered(const base::Error& e) {
  // Errors already in the API's form pass through first, so their status is not overwritten. Kinds
  // not named here are also returned unchanged.
  if (http::asApiError(e)) return e;
  if (e.is(base::ErrorKind::NotFound)) return http::errNotFound();
  if (e.is(base::ErrorKind::Invalid)) return http::errStatus(400, e.message());
  return e;
}

std::string baseLang(App& app, const User* u) {
  // Only the first interface language counts, reduced to its base; without one the text is empty.
  const std::vector<std::string> langs = uiLangs(app, u);
  return langs.empty() ? std::string() : lang::base(langs.front());
}

// The titles whose backdrops the page shows: the collection's first 30, then each child's
// titles in the child's order, each adding at most what is missing to 30.
std::vector<int64_t> backdropTitles(App& app, const Group& g, const std::vector<int64_t>& own,
                                    const std::vector<GroupRef>& children, const User& u) {
  // With 12 titles of its own, the collection asks the first child for 18; if that gives 10, the
  // next child is asked for 8.
  std::vector<int64_t> out(own.begin(), own.begin() + std::min(own.size(), kBackdropTitles));
  if (out.size() >= kBackdropTitles || children.empty()) return out;
  // The references carry too little for groupWorks, so the full children are loaded with one query
  // and then looked up in the order of the references. A child that is no longer found is skipped.
  std::map<int64_t, Group> below;
  for (Group& c : loadGroups(app, "WHERE parent_id = ?", {db::Value(g.id)})) below.emplace(c.id, std::move(c));
  for (const GroupRef& ref : children) {
    if (out.size() >= kBackdropTitles) break;
    auto it = below.find(ref.id);
    if (it == below.end()) continue;
    const int missing = static_cast<int>(kBackdropTitles - out.size());
    // A title may enter twice, through the collection and a child or through two children.
    // groupPage loads its card once, and backdropsOf drops the repeated picture.
    for (int64_t id : groupWorks(app, it->second, &u, missing, true)) out.push_back(id);
  }
  return out;
}

// The distinct pictures that are not 0 of the cards' backdrops, in the titles' order.
std::vector<int64_t> backdropsOf(const std::vector<int64_t>& titles, const std::map<int64_t, base::Json>& cards) {
  std::vector<int64_t> out;
  for (int64_t id : titles) {
    auto it = cards.find(id);
    if (it == cards.end()) continue;
    // A card without a backdrop member reads as 0 and is skipped with the zeros.
    const int64_t b = it->second.value("backdrop", int64_t{0});
    if (b != 0 && std::find(out.begin(), out.end(), b) == out.end()) out.push_back(b);
  }
  return out;
}

// Each similar condition's titles of reference and excluded ones, in the rules' order.
std::vector<int64_t> similarTitles(const Group& g) {
  std::vector<int64_t> out;
  if (!g.rules) return out;
  // Only conditions in the rules' "all" list are looked at. Values of an unexpected shape are
  // passed over without an error: "in" holding 5 and a text, with "out" holding 9, gives 5, 9.
  for (const Cond& c : g.rules->all) {
    if (c.field != "similar" || !c.value.is_object()) continue;
    for (const char* key : {"in", "out"}) {
      const base::Json* list = base::findMember(c.value, key);
      if (!list || !list->is_array()) continue;
      for (const base::Json& v : *list)
        if (v.is_number_integer()) out.push_back(v.get<int64_t>());
    }
  }
  return out;
}

// The condition made of a clause's text and arguments with the outer text around it.
db::Clause wrapped(std::string_view before, const db::Clause& c, std::string_view after) {
  // The arguments are taken over unchanged, so the text put around the clause must not contain
  // placeholders of its own.
  return db::Clause{std::string(before) + c.sql + std::string(after), c.args};
}

base::Result<PickerAsk> pickerAskOf(const base::Json& body) {
  PickerAsk ask;
  if (!body.is_object()) return base::fail(http::errStatus(400, "invalid request: the body must be a JSON object"));
  // A missing or null group leaves the default one in the request, so the picker can be asked
  // before anything has been filled in.
  if (const base::Json* g = base::findMember(body, "group"); g && !g->is_null()) {
    if (!g->is_object()) return base::fail(http::errStatus(400, "invalid request: group must be an object"));
    // Converting the JSON to a Group can throw; the exception is caught here and becomes a refusal
    // to the client.
    try {
      ask.group = g->get<Group>();
    } catch (const std::exception& e) {
      return base::fail(http::jsonRefusal(e));
    }
  }
  // Both members are read before the loop looks at the results, and the first failure in list
  // order is the one reported.
  for (auto res : {http::memberInto(body, "q", "a text", ask.q), http::memberInto(body, "show", "a text", ask.show)})
    if (!res) return base::fail(res.error());
  for (auto res : {http::memberInto(body, "offset", "an integer", ask.offset),
                   http::memberInto(body, "limit", "an integer", ask.limit)})
    if (!res) return base::fail(res.error());
  if (auto res = http::memberInto(body, "all", "a boolean", ask.all); !res) return base::fail(res.error());
  return ask;
}

base::Result<std::vector<int64_t>> orderOfBody(http::Request& r) {
  auto body = http::readJSON(r);
  if (!body) return base::fail(body.error());
  std::vector<int64_t> order;
  if (auto res = http::memberInto(*body, "order", "a list of collection ids", order); !res) return base::fail(res.error());
  return order;
}

}  // namespace

// Answers in two shapes. An offset above 0 gives just the items and the total, for a client
// loading further titles; otherwise the whole collection comes with its children and backdrops.
base::Result<base::Json> groupPage(App& app, int64_t id, const User& u, int64_t offset, int64_t limit) {
  auto found = loadGroup(app, id);
  // A world has no collection page and answers like an unknown id.
  if (!found || found->world) return base::fail(http::errNotFound());
  Group g = std::move(*found);
  const std::vector<int64_t> ids = groupWorks(app, g, &u, 0, true);
  const int64_t total = static_cast<int64_t>(ids.size());
  int64_t from = 0, to = total;
  // A limit below 1 gives all titles from the start. With 45 titles, offset 40 and limit 20 the
  // page runs from 40 to 45. Taking the minimum with what is left, before adding, also keeps a
  // huge limit from overflowing.
  if (limit >= 1) {
    from = std::clamp<int64_t>(offset, 0, total);
    to = from + std::min(limit, total - from);
  }
  const std::vector<int64_t> page(ids.begin() + from, ids.begin() + to);
  if (offset > 0) {
    base::Json out = base::Json::object();
    out["items"] = cardsOf(app, page, &u);
    out["total"] = total;
    return out;
  }
  g.children = childGroups(app, g, &u);
  const std::vector<int64_t> lead = backdropTitles(app, g, ids, g.children, u);
  // Page and backdrop titles share one card request, each id asked once with the page first: page
  // 1, 2, 3 and lead 2, 3, 4 ask for 1, 2, 3, 4.
  std::vector<int64_t> asked = page;
  std::set<int64_t> once(page.begin(), page.end());
  for (int64_t t : lead)
    if (once.insert(t).second) asked.push_back(t);
  const std::map<int64_t, base::Json> cards = byID(cardsOf(app, asked, &u));
  g.items = inOrder(page, cards);
  // When the viewer gets neither a card nor a child, the collection answers as if it did not
  // exist. This has to wait until the cards are known, because ids alone do not prove there is
  // something to show.
  if (g.items.empty() && g.children.empty()) return base::fail(http::errNotFound());
  g.total = total;
  g.backdrops = backdropsOf(lead, cards);
  if (!g.backdrops.empty()) g.backdrop = g.backdrops.front();
  g.hashes = imageHashes(app, g.backdrops);
  // How the collection is put together is for administrators: rules and hand lists are emptied
  // before the viewer's JSON is made. They must stay until here, since groupWorks gets the same
  // object above.
  g.rules.reset();
  g.added.clear();
  g.removed.clear();
  return base::Json(g);
}

// The administrator's view: no user is passed on, worlds are accepted too, and the rules and hand
// lists stay in the answer.
base::Result<base::Json> groupDetail(App& app, int64_t id) {
  auto found = loadGroup(app, id);
  if (!found) return base::fail(http::errNotFound());
  Group g = std::move(*found);
  g.items = cardsOf(app, groupWorks(app, g, nullptr, 0, true), nullptr);
  // Gathers the titles the definition names itself, so that the editor gets cards even for those
  // not among the items, such as removed ones. Each appears once, at its first place: added 4, 7,
  // removed 9 and similar 7, 2 give 4, 7, 9, 2.
  std::vector<int64_t> named = g.added;
  named.insert(named.end(), g.removed.begin(), g.removed.end());
  for (int64_t t : similarTitles(g)) named.push_back(t);
  std::vector<int64_t> distinct;
  std::set<int64_t> once;
  for (int64_t t : named)
    if (once.insert(t).second) distinct.push_back(t);
  g.hand = cardsOf(app, distinct, nullptr);
  return base::Json(g);
}

// Works on the collection as sent, saved or not. Two conditions come from it: one for the whole
// group and one for its rules alone. The first can filter the list, and both become flags on each
// item, so the editor can tell a title held by rule from one placed or taken out by hand.
base::Result<base::Json> pickTitles(App& app, const PickerAsk& ask, const User* u) {
  const int64_t limit = std::clamp<int64_t>(ask.limit, 1, kPickerMost);
  // Asking for all titles ignores the offset, as the query then has no LIMIT or OFFSET.
  const int64_t offset = ask.all ? 0 : std::max<int64_t>(ask.offset, 0);
  auto holds = held(app, ask.group);
  if (!holds) return base::fail(http::errStatus(400, holds.error().message()));
  auto rules = compile(app, ask.group.rules);
  if (!rules) return base::fail(http::errStatus(400, rules.error().message()));

  db::Clause where{"w.kind IN ('movie', 'series')", {}};
  // A search of blanks alone filters nothing. Otherwise a title matches by its own name or by a
  // person's.
  if (const std::string_view q = base::trimSpace(ask.q); !q.empty()) {
    auto words = match("title", "eq", q);
    auto names = match("person", "eq", q);
    if (!words || !names) return base::fail(!words ? words.error() : names.error());
    // The parentheses keep the OR together when more conditions are joined with AND. The arguments
    // are appended in the order in which the two halves stand in the text.
    db::Clause either{"(" + words->sql + " OR " + names->sql + ")", words->args};
    either.args.insert(either.args.end(), names->args.begin(), names->args.end());
    where = where && either;
  }
  // A condition that is NULL for a title (a fact it lacks) does not hold it.
  if (ask.show == "in") where = where && wrapped("COALESCE((", *holds, "), 0)");
  else if (ask.show == "out") where = where && wrapped("NOT COALESCE((", *holds, "), 0)");

  std::vector<db::Value> args;
  where.appendTo(args);
  const std::string lang = baseLang(app, u);
  // The plain arguments are kept apart because the count query below uses the condition without
  // sorting or paging. The page query adds the language, whose placeholder stands in ORDER BY
  // after the condition, and then the limit and offset.
  std::vector<db::Value> pageArgs = args;
  pageArgs.push_back(db::Value(lang));
  // The page and the count of every title the condition holds in one pass over the works: the
  // count is that of the rows before the page is cut from them.
  std::string sql = "SELECT w.id, COUNT(*) OVER () FROM works w WHERE " + where.sql +
                    " ORDER BY COALESCE((SELECT l.sort_key FROM localized l WHERE l.work_id = w.id AND l.lang = ? AND "
                    "l.title != ''), w.sort_key), w.year, w.id";
  // The sort ends with the id, so titles with the same sort key and year keep a fixed order and do
  // not move between pages.
  if (!ask.all) {
    sql += " LIMIT ? OFFSET ?";
    pageArgs.push_back(db::Value(limit));
    pageArgs.push_back(db::Value(offset));
  }
  std::vector<int64_t> ids;
  int64_t total = 0;
  for (db::Rows& r : db::rowsOf(*app.db, sql, db::Args(pageArgs))) {
    ids.push_back(r.int64(0));
    // Each row carries the same total, so overwriting it is harmless.
    total = r.int64(1);
  }
  // A page past the last title has no row to carry the count.
  if (ids.empty() && offset > 0 && !ask.all)
    if (auto n = db::queryCol<int64_t>(*app.db, "SELECT COUNT(*) FROM works w WHERE " + where.sql, db::Args(args));
        !n.empty())
      total = n.front();

  // For each title of the page: whether the rules hold it, then whether the collection as a whole
  // does.
  std::map<int64_t, std::pair<bool, bool>> marks;
  if (!ids.empty()) {
    std::vector<db::Value> markArgs;
    // The order follows the placeholders: rules, whole group, then the id list. Changing the
    // SELECT columns means changing this order too.
    rules->appendTo(markArgs);
    holds->appendTo(markArgs);
    const std::string list = db::jsonString(ids);
    markArgs.push_back(db::Value(list));
    for (db::Rows& r : db::rowsOf(*app.db,
                                  "SELECT w.id, COALESCE((" + rules->sql + "), 0), COALESCE((" + holds->sql +
                                      "), 0) FROM works w WHERE w.id IN (SELECT value FROM json_each(?))",
                                  db::Args(markArgs)))
      marks[r.int64(0)] = {r.int64(1) != 0, r.int64(2) != 0};
  }
  base::Json items = base::Json::array();
  for (base::Json& c : cardsOf(app, ids, nullptr)) {
    // A card whose id has no mark gets false for both flags. Items can be fewer than the ids
    // found, when some have no card, while the total counts the titles matched.
    const auto m = marks[c.value("id", int64_t{0})];
    c["rule"] = m.first;
    c["in"] = m.second;
    items.push_back(std::move(c));
  }
  base::Json out = base::Json::object();
  out["items"] = std::move(items);
  out["total"] = total;
  return out;
}

// Languages come by how many films and series use them, ties by code: en 40, fr 7 and de 7 give
// en, de, fr. Without a database the list is empty.
std::vector<std::string> groupLangs(App& app) {
  if (!app.db) return {};
  return db::queryCol<std::string>(*app.db,
                                   "SELECT original_lang FROM works WHERE kind IN ('movie', 'series') AND "
                                   "original_lang IS NOT NULL AND original_lang != '' GROUP BY original_lang "
                                   "ORDER BY COUNT(*) DESC, original_lang");
}

base::Result<void> deleteGroup(App& app, int64_t id) {
  // The references do the rest: hand lists cascade, sub-collections and sessions are set free.
  auto r = app.db->exec("DELETE FROM groups WHERE id = ?", id);
  // Runs before the result is checked, so the world set is dropped even after a failed delete,
  // which costs no more than building it again. An id that matches no row is not an error here.
  forgetWorlds(app);
  if (!r) return base::fail(r.error());
  return {};
}

// Pinning puts the collection after the other pinned ones: with others at 0, 1 and 4 it gets 5,
// and with none it gets 0. Its own row is left out of the maximum, so pinning twice does not push
// the position up by itself. The numbered placeholder lets one argument serve both places.
base::Result<void> pinGroup(App& app, int64_t id, bool pinned) {
  auto r = pinned ? app.db->exec("UPDATE groups SET pinned = 1, landing_pos = (SELECT COALESCE(MAX(landing_pos) + 1, 0) "
                                 "FROM groups WHERE pinned = 1 AND id != ?1) WHERE id = ?1 AND world = 0",
                                 id)
                  : app.db->exec("UPDATE groups SET pinned = 0, landing_pos = 0 WHERE id = ? AND world = 0", id);
  if (!r) return base::fail(r.error());
  // No row changed means the id is unknown or belongs to a world, which cannot be pinned.
  if (r->rowsAffected == 0) return base::fail(http::errNotFound());
  return {};
}

// The index in the list becomes the position: 8, 3, 5 are stored as 0, 1, 2. Collections not
// listed keep their old positions, and ids that match no row are skipped silently. One transaction
// covers all updates, so readers do not meet a half-written order.
base::Result<void> orderGroups(App& app, const std::vector<int64_t>& order, bool worlds) {
  auto w = inTx(app, [&](db::Tx& tx) -> base::Result<void> {
    for (size_t i = 0; i < order.size(); ++i) {
      auto r = worlds ? tx.exec("UPDATE groups SET world_pos = ? WHERE id = ? AND world = 1", static_cast<int64_t>(i), order[i])
                      : tx.exec("UPDATE groups SET landing_pos = ? WHERE id = ?", static_cast<int64_t>(i), order[i]);
      if (!r) return base::fail(r.error());
    }
    return {};
  });
  if (!w) return base::fail(w.error());
  // The world tiles are kept a while: their order must show at once.
  if (worlds) forgetWorlds(app);
  return {};
}

void apiGroups(App& app, http::Mux& mux) {
  // The handlers keep this pointer, so the App must outlive the mux.
  App* a = &app;
  mux.route("GET /api/collections", requireUser(http::handler([a](http::Request& r) -> base::Result<base::Json> {
              // The object returned by currentUser lasts until the end of the full expression, so
              // the raw pointer is good for this call but must not be stored.
              return base::Json(collectionTiles(*a, currentUser(r).get()));
            })));
  mux.route("GET /api/groups/{id}", requireUser(http::handler([a](http::Request& r) -> base::Result<base::Json> {
              return groupPage(*a, http::pathID(r, "id"), *currentUser(r), http::queryInt(r, "offset", 0),
                               http::queryInt(r, "limit", 0));
            })));
  adminRoute(mux, "GET /api/admin/groups",
             [a](http::Request&) -> base::Result<base::Json> { return base::Json(adminGroups(*a)); });
  adminRoute(mux, "GET /api/admin/groups/{id}",
             [a](http::Request& r) -> base::Result<base::Json> { return groupDetail(*a, http::pathID(r, "id")); });
  adminRoute(mux, "POST /api/admin/groups/titles", [a](http::Request& r) -> base::Result<base::Json> {
    auto body = http::readJSON(r);
    if (!body) return base::fail(body.error());
    auto ask = pickerAskOf(*body);
    if (!ask) return base::fail(ask.error());
    return pickTitles(*a, *ask, currentUser(r).get());
  });
  adminRoute(mux, "GET /api/admin/groups/langs",
             [a](http::Request&) -> base::Result<base::Json> { return base::Json(groupLangs(*a)); });
  // Shared by creating and replacing. The id from the route overwrites one in the body, so a PUT
  // cannot be steered to another collection by its JSON; creating passes 0.
  auto save = [a](http::Request& r, int64_t id) -> base::Result<base::Json> {
    Group g;
    if (auto res = http::readJSON(r, g); !res) return base::fail(res.error());
    g.id = id;
    auto saved = saveGroup(*a, std::move(g));
    if (!saved) return base::fail(answered(saved.error()));
    return base::Json(*saved);
  };
  // The lambda is captured by value, because the local one is gone when requests arrive.
  adminRoute(mux, "POST /api/admin/groups", [save](http::Request& r) { return save(r, 0); });
  adminRoute(mux, "PUT /api/admin/groups/{id}", [save](http::Request& r) { return save(r, http::pathID(r, "id")); });
  adminRoute(mux, "DELETE /api/admin/groups/{id}", [a](http::Request& r) -> base::Result<base::Json> {
    if (auto res = deleteGroup(*a, http::pathID(r, "id")); !res) return base::fail(res.error());
    return base::Json();
  });
  adminRoute(mux, "PUT /api/admin/groups/{id}/pin", [a](http::Request& r) -> base::Result<base::Json> {
    auto body = http::readJSON(r);
    if (!body) return base::fail(body.error());
    bool pinned = false;
    if (auto res = http::memberInto(*body, "pinned", "a boolean", pinned); !res) return base::fail(res.error());
    if (auto res = pinGroup(*a, http::pathID(r, "id"), pinned); !res) return base::fail(res.error());
    return base::Json();
  });
  // One handler body serves both orders. The flag is captured by value, so each route keeps its
  // own.
  for (const bool worlds : {false, true})
    adminRoute(mux, worlds ? "PUT /api/admin/worlds/order" : "PUT /api/admin/landing",
               [a, worlds](http::Request& r) -> base::Result<base::Json> {
                 auto order = orderOfBody(r);
                 if (!order) return base::fail(order.error());
                 if (auto res = orderGroups(*a, *order, worlds); !res) return base::fail(res.error());
                 return base::Json();
               });
}

}  // namespace brindel::server
