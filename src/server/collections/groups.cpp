/*
 * Reads collections, lists their titles for a viewer, and saves them. A read turns rows into
 * records with scanGroup, then attaches the hand-held titles of the whole batch with one more
 * query. A save runs in three stages: checked normalizes and validates the record before any
 * write, writeGroup stores it in one transaction, and only after the commit are caches dropped,
 * the event published and the record read back. ensureCollectionGroup goes past those checks and
 * writes its fixed kind of row itself, under its own lock.
 */
#include "server/collections/detail/groups.h"

#include <algorithm>
#include <array>
#include <memory>
#include <optional>

#include <fmt/format.h>

#include "base/jsonvalue.h"
#include "base/text.h"
#include "db/read.h"
#include "db/tx.h"
#include "http/events.h"
#include "lang/lang.h"
#include "server/accounts/users.h"
#include "server/collections/group.h"
#include "server/collections/install.h"
#include "server/collections/detail/rules.h"
#include "server/collections/similar.h"
#include "server/core/app.h"
#include "server/jobs/queue.h"
#include "server/playback/context.h"

namespace brindel::server {

namespace {

base::Error badGroup(std::string msg) { return base::Error(base::ErrorKind::Invalid, std::move(msg)); }
base::Error noGroup() { return base::Error(base::ErrorKind::NotFound, "not found"); }
// A statement of a save that failed (a parent naming nothing breaks its reference): the
// server's fault as far as the caller can tell, never a refusal of its input.
base::Error writeFailed(const base::Error& e) { return base::Error::wrap("saving the collection", e, base::ErrorKind::Other); }

// The empty first entry lets a collection without a style pass the check.
constexpr std::array<std::string_view, 12> kStyles = {
    "", "rainbow", "classic", "scifi", "western", "noir", "action", "romance", "anime", "horror", "fairytale", "toon"};
constexpr std::array<std::string_view, 3> kAudiences = {"all", "adults", "kids"};
// Steps of a parent chain walked before it counts as a cycle.
constexpr int kParentSteps = 50;

template <size_t N>
bool anyOf(const std::array<std::string_view, N>& set, std::string_view v) {
  return std::find(set.begin(), set.end(), v) != set.end();
}

// Files each hand-held row of the collections read under its collection.
void fileHandHeld(App& app, std::vector<Group>& groups) {
  if (groups.empty()) return;
  std::vector<int64_t> ids;
  // The pointers lead into groups, so the vector must not grow or move while this map is in use.
  std::map<int64_t, Group*> byId;
  for (Group& g : groups) {
    ids.push_back(g.id);
    byId[g.id] = &g;
  }
  // The ids travel as one JSON array, so a single placeholder serves any number of collections.
  // Sorting by position here is what gives the added and removed lists their stored order.
  for (db::Rows& r : db::rowsOf(*app.db,
                                "SELECT group_id, item_id, removed FROM group_items WHERE item_type = 'work' AND "
                                "group_id IN (SELECT value FROM json_each(?)) ORDER BY group_id, position, item_id",
                                db::jsonString(ids))) {
    auto it = byId.find(r.int64(0));
    if (it == byId.end()) continue;
    (r.int64(2) ? it->second->removed : it->second->added).push_back(r.int64(1));
  }
}

// The order of a collection's titles, and its one argument (none for "year", "added" and
// "rating").
struct WorksOrder {
  std::string sql;
  std::optional<db::Value> arg;
};
WorksOrder orderOf(App& app, const Group& g, const User* u) {
  // Titles held by the rules alone have no position and take the largest 64-bit integer, which
  // puts them behind the placed ones. With positions 0 and 1 set by hand, rule-held titles of 1990
  // and 2005 follow as third and fourth. The id at the end of this and the other orders settles
  // ties, so pages stay stable.
  if (g.sort == "manual")
    return {" ORDER BY COALESCE((SELECT gi.position FROM group_items gi WHERE gi.group_id = ? AND gi.item_type = "
            "'work' AND gi.item_id = w.id AND gi.removed = 0), 9223372036854775807), w.year, w.id",
            db::Value(g.id)};
  // Sorts by the title in the viewer's first language; a film without a non-empty title there
  // falls back to the key of its own row, as does every title when the viewer's list of languages
  // is empty and no row is stored under "".
  if (g.sort == "title") {
    const std::vector<std::string> langs = uiLangs(app, u);
    // The stored sort keys order as the UNICODE collation does, without collating here.
    return {" ORDER BY COALESCE((SELECT l.sort_key FROM localized l WHERE l.work_id = w.id AND l.lang = ? AND "
            "l.title != ''), w.sort_key), w.id",
            db::Value(langs.empty() ? std::string() : lang::base(langs.front()))};
  }
  if (g.sort == "added") return {" ORDER BY w.created_at DESC, w.id", std::nullopt};
  if (g.sort == "rating") return {" ORDER BY COALESCE(w.rating, 0) DESC, w.id", std::nullopt};
  return {" ORDER BY w.year, w.id", std::nullopt};
}

// The checks of a save before its transaction (steps 1 to 12), the record made ready to write.
struct SaveReady {
  Group g;
  std::string rulesText;
};
base::Result<SaveReady> checked(App& app, Group g) {
  g.name = std::string(base::trimSpace(g.name));
  if (g.name.empty()) return base::fail(badGroup("name required"));
  if (!g.rules) g.rules = Rules{};
  // Without conditions the rules hold nothing, so there is nothing for a removal to take away; a
  // leftover entry could only cancel a title added by hand.
  if (g.rules->all.empty()) g.removed.clear();
  if (!anyOf(kStyles, g.style)) return base::fail(badGroup("unknown style"));
  // For an existing row the stored world flag and position replace what the caller sent, so a save
  // cannot turn a collection into a world or back. This has to come before the checks below, which
  // branch on g.world.
  if (g.id != 0) {
    int64_t world = 0, pos = 0;
    auto row = app.db->queryRow("SELECT world, world_pos FROM groups WHERE id = ?", g.id).scan(world, pos);
    if (!row) return base::fail(db::isNoRows(row.error()) ? noGroup() : row.error());
    g.world = world != 0;
    g.worldPos = pos;
  }
  // A world has no place on the home rows and no parent, so these are cleared silently rather than
  // refused.
  if (g.world) {
    g.pinned = false;
    g.landingPos = 0;
    g.parentId.reset();
  } else if (g.parentId) {
    // A parent that cannot be read passes here; the write that follows is where a reference to
    // nothing fails.
    int64_t parentWorld = 0;
    if (app.db->queryRow("SELECT world FROM groups WHERE id = ?", *g.parentId).scan(parentWorld) && parentWorld)
      return base::fail(badGroup("a collection cannot be inside a universe"));
  }
  if (!g.world) g.apart = false;
  if (g.world && !g.audience.empty() && !anyOf(kAudiences, g.audience)) return base::fail(badGroup("unknown audience"));
  // The column holds "all" for a plain collection, while scanGroup hands it back as empty.
  if (!g.world || g.audience.empty()) g.audience = "all";
  if (g.sort.empty()) g.sort = "year";
  // Tested ahead of compile so that the caller gets this explanation and not the compiler's error.
  for (const Cond& c : g.rules->all)
    if (c.field == "genre")
      return base::fail(
          badGroup("TMDB's genres are gone: a collection by genre holds titles added by hand, or similar ones"));
  // The compiled condition is thrown away: this run serves to refuse rules that groupWorks could
  // not use later, where a compile error just gives an empty list.
  if (auto c = compile(app, g.rules); !c) return base::fail(c.error());
  for (const Cond& c : g.rules->all)
    if (c.field == "similar" && similarOf(c.value).in.empty())
      return base::fail(badGroup("a similar condition needs a title of reference"));
  SaveReady out{std::move(g), ""};
  // g has been moved from by now, so the text is made from the copy in out.
  out.rulesText = db::jsonString(*out.g.rules);
  return out;
}

// Whether the collection stands inside one of its own sub-collections: its parent chain,
// read through the transaction, meets it again or runs past kParentSteps.
base::Result<bool> insideItself(db::Dbtx& tx, int64_t id, int64_t parent) {
  // The walk begins at the new parent itself, so a collection named as its own parent is caught at
  // once. Saving 5 under 8 when 8 already stands under 5 visits 8, then 5, and answers true.
  int64_t at = parent;
  for (int step = 0; step <= kParentSteps; ++step) {
    if (at == id) return true;
    std::optional<int64_t> up;
    auto r = tx.queryRow("SELECT parent_id FROM groups WHERE id = ?", at).scan(up);
    if (!r) {
      if (db::isNoRows(r.error())) return false;
      return base::fail(r.error());
    }
    if (!up) return false;
    at = *up;
  }
  // Reached when the chain is too deep or loops without passing through id; both count as a cycle,
  // which keeps the walk finite.
  return true;
}

// The record's row and its hand-held titles, in the open transaction; the id of the row.
base::Result<int64_t> writeGroup(App& app, db::Tx& tx, const SaveReady& s) {
  const Group& g = s.g;
  int64_t id = g.id;
  if (id != 0) {
    // A row about to be inserted has no sub-collections yet, so the cycle test is needed for
    // updates alone.
    if (g.parentId) {
      auto inside = insideItself(tx, id, *g.parentId);
      if (!inside) return base::fail(writeFailed(inside.error()));
      if (*inside) return base::fail(badGroup("a collection cannot be inside one of its sub-collections"));
    }
    // The world flag, world_pos, tmdb_collection and created_at are not in this list, so a save
    // leaves them as stored.
    auto u = tx.exec(
        "UPDATE groups SET name = ?, description = ?, rules = ?, sort = ?, parent_id = ?, pinned = ?, landing_pos = ?, "
        "world_style = ?, apart = ?, world_audience = ? WHERE id = ?",
        g.name, g.description, s.rulesText, g.sort, g.parentId, g.pinned, g.landingPos, g.style, g.apart, g.audience,
        id);
    if (!u) return base::fail(writeFailed(u.error()));
  } else {
    int64_t worldPos = g.worldPos;
    // A new world goes last: after positions 0, 1 and 2 it gets 3. With no world yet, MAX is NULL
    // and COALESCE gives 0.
    if (g.world) {
      auto r = tx.queryRow("SELECT COALESCE(MAX(world_pos) + 1, 0) FROM groups WHERE world = 1").scan(worldPos);
      if (!r) return base::fail(writeFailed(r.error()));
    }
    auto ins = tx.exec(
        "INSERT INTO groups(name, description, rules, sort, parent_id, pinned, landing_pos, world, world_style, apart, "
        "world_pos, world_audience, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        g.name, g.description, s.rulesText, g.sort, g.parentId, g.pinned, g.landingPos, g.world, g.style, g.apart,
        worldPos, g.audience, base::unixSeconds(app.clock->now()));
    if (!ins) return base::fail(writeFailed(ins.error()));
    id = ins->lastInsertId;
  }
  // The hand-held lists are replaced as a whole, so the record must carry every title that is to
  // stay. Being in the same transaction, a failed insert below brings the old rows back.
  if (auto d = tx.exec("DELETE FROM group_items WHERE group_id = ? AND item_type = 'work'", id); !d)
    return base::fail(writeFailed(d.error()));
  // A title's position is its index in its list. OR IGNORE passes over a row that clashes with one
  // already there, so a repeated title does not fail the save.
  auto put = [&](const std::vector<int64_t>& titles, bool removed) -> base::Result<void> {
    for (size_t i = 0; i < titles.size(); ++i) {
      auto r = tx.exec(
          "INSERT OR IGNORE INTO group_items(group_id, item_type, item_id, position, removed) VALUES (?, 'work', ?, ?, ?)",
          id, titles[i], static_cast<int64_t>(i), removed);
      if (!r) return base::fail(writeFailed(r.error()));
    }
    return {};
  };
  // Added titles go in first, so on a clash between the two lists the added row is the one that
  // stays.
  if (auto r = put(g.added, false); !r) return base::fail(r.error());
  if (auto r = put(g.removed, true); !r) return base::fail(r.error());
  return id;
}

}  // namespace

std::vector<Group> StoredGroups::loadGroups(App& app, std::string_view suffix, const std::vector<db::Value>& args) {
  return readGroups(app, suffix, args);
}
// The qualification matters: a plain held would name this method and call itself without end.
base::Result<db::Clause> StoredGroups::held(App& app, const Group& g) { return server::held(app, g); }

base::Result<Group> scanGroup(const db::Rows& r) {
  Group g;
  std::optional<std::string> description, rules;
  std::optional<int64_t> parent, collection;
  int64_t pinned = 0, world = 0, apart = 0;
  // The fields are filled by position, so this list must change together with kGroupColumns. The
  // columns that may be NULL go through optionals.
  auto ok = r.scan(g.id, g.name, description, rules, g.sort, parent, pinned, g.landingPos, collection, world, g.style,
                   apart, g.worldPos, g.audience);
  if (!ok) return base::fail(ok.error());
  g.description = description.value_or("");
  g.rules = rulesOf(rules.value_or(""));
  for (Cond& c : g.rules->all)
    if (c.field == "similar") c.value = base::Json(similarOf(c.value));
  g.parentId = parent;
  g.collection = collection;
  g.pinned = pinned != 0;
  g.world = world != 0;
  g.apart = apart != 0;
  if (!g.world) g.audience.clear();
  return g;
}

std::vector<Group> readGroups(App& app, std::string_view suffix, const std::vector<db::Value>& args) {
  std::vector<Group> out;
  if (!app.db) return out;
  // The suffix becomes part of the statement as it is; values belong in args, behind its
  // placeholders.
  std::string sql = fmt::format("SELECT {} FROM groups {}", kGroupColumns, suffix);
  for (db::Rows& r : db::rowsOf(*app.db, sql, db::Args(args))) {
    auto g = scanGroup(r);
    if (g) out.push_back(std::move(*g));
    else db::readFailed(g.error(), std::source_location::current());
  }
  fileHandHeld(app, out);
  return out;
}

base::Result<Group> loadGroup(App& app, int64_t id) {
  std::vector<Group> one = readGroups(app, "WHERE id = ?", {db::Value(id)});
  if (one.empty()) return base::fail(noGroup());
  return std::move(one.front());
}

std::vector<int64_t> groupWorks(App& app, const Group& g, const User* u, int limit, bool ordered) {
  if (!app.db) return {};
  const db::Clause seen = visibleClause(app, u, "w.id");
  auto cond = held(app, g);
  if (!cond) return {};
  // Arguments must be appended in the order their placeholders stand in the statement: the
  // collection's condition, the visibility clause, then the sort. The parentheses around the
  // condition keep an OR inside it from escaping the tests on kind, playability and visibility.
  std::vector<db::Value> args;
  cond->appendTo(args);
  seen.appendTo(args);
  std::string sql = "SELECT w.id FROM works w WHERE w.kind IN ('movie', 'series') AND (" + cond->sql +
                    ") AND w.playable = 1 AND " + sqlOf(seen);
  if (ordered) {
    WorksOrder o = orderOf(app, g, u);
    sql += o.sql;
    if (o.arg) args.push_back(*o.arg);
  }
  if (limit > 0) sql += fmt::format(" LIMIT {}", limit);
  return db::queryCol<int64_t>(*app.db, sql, db::Args(args));
}

base::Result<Group> saveGroup(App& app, Group g) {
  auto ready = checked(app, std::move(g));
  if (!ready) return base::fail(ready.error());
  int64_t id = 0;
  // The lambda hands the row's id out through the captured variable; an error it returns makes
  // inTx fail, and nothing after it runs.
  auto w = inTx(app, [&](db::Tx& tx) -> base::Result<void> {
    auto r = writeGroup(app, tx, *ready);
    if (!r) return base::fail(r.error());
    id = *r;
    return {};
  });
  if (!w) return base::fail(w.error());
  // These steps wait for the commit, so whoever reacts to them by reading the collection finds the
  // new state.
  forgetWorlds(app);
  if (app.events) app.events->publish("catalog", base::Json{{"group", id}});
  wakeFans(app);
  return loadGroup(app, id);
}

void ensureCollectionGroup(App& app, int64_t collection, std::string_view name, int64_t title) {
  // Two films of one collection may be imported together; without the lock both could find no row
  // and both insert one.
  auto held = app.collections->collectionLocks.lock("collection:" + std::to_string(collection));
  int64_t id = 0;
  auto found = app.db->queryRow("SELECT id FROM groups WHERE tmdb_collection = ?", collection).scan(id);
  // A missing row is the normal first case. Any other error leaves it unknown whether the
  // collection exists, so nothing is created.
  if (!found && !db::isNoRows(found.error())) {
    db::bestEffort(found.error());
    return;
  }
  if (!found) {
    // The collection and its job are written together: if queueing fails, the row goes too, and a
    // later import finds none and tries both again.
    auto made = inTx(app, [&](db::Tx& tx) -> base::Result<void> {
      auto ins = tx.exec(
          "INSERT INTO groups(name, rules, sort, tmdb_collection, created_at) VALUES (?, '{\"all\":[]}', 'year', ?, ?)",
          name, collection, base::unixSeconds(app.clock->now()));
      if (!ins) return base::fail(ins.error());
      id = ins->lastInsertId;
      auto job = enqueueIn(tx, "collparts", id, "", 30);
      if (!job) return base::fail(job.error());
      return {};
    });
    if (!made) {
      db::bestEffort(made.error());
      return;
    }
  }
  // The new position is one past the largest, removed rows included: after 0 and 1 it is 2, and in
  // an empty collection 1. The aggregate yields one row even when nothing matches, so the first
  // title is inserted as well. OR IGNORE leaves a title's existing row alone, so importing again
  // does not bring back one removed by hand.
  db::bestEffort(app.db->exec(
      "INSERT OR IGNORE INTO group_items(group_id, item_type, item_id, position, removed) "
      "SELECT ?, 'work', ?, COALESCE(MAX(position), 0) + 1, 0 FROM group_items WHERE group_id = ? AND item_type = 'work'",
      id, title, id));
  wakeFans(app);
}

}  // namespace brindel::server
