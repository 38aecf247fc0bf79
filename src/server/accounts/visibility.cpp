/*
 * Decides which works, slots, cuts and images a user may see, by audience, age limit and world.
 * The same rules come as SQL conditions for queries over many works and as direct yes or no
 * answers for single items. List queries use the narrower audience rule of audienceClause, while a
 * title asked for by itself goes through the wider explicitAudience and namedScope. World
 * membership comes from groups read through a replaceable source and is kept for a short time, as
 * are the image answers; forgetWorlds drops both.
 */
#include "server/accounts/visibility.h"

#include <fmt/format.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <unordered_set>

#include "base/clock.h"
#include "base/json.h"
#include "db/db.h"
#include "db/tx.h"
#include "http/api.h"
#include "server/accounts/sessions.h"
#include "server/accounts/users.h"
#include "server/accounts/detail/visibility.h"
#include "server/core/app.h"
#include "server/core/memo.h"
#include "server/library/hooks.h"

namespace brindel::server {

namespace {

constexpr auto kImageKept = std::chrono::seconds(120);
constexpr auto kWorldsKept = std::chrono::seconds(30);

// The lookup of a work by the caller's column, on which the audience conditions stand.
std::string workWith(std::string_view col, std::string_view cond) {
  // Both texts go into the SQL unescaped, so they must be column expressions and conditions from
  // the code, with values bound through placeholders. A column that matches no work makes the
  // condition false.
  return fmt::format("EXISTS (SELECT 1 FROM works vis_w WHERE vis_w.id = {} AND {})", col, cond);
}

// The whole list is bound as one JSON text, so the statement stays the same whatever the number of
// ids.
std::string jsonIn(std::string_view col) { return fmt::format("{} IN (SELECT value FROM json_each(?))", col); }
std::string jsonNotIn(std::string_view col) { return fmt::format("{} NOT IN (SELECT value FROM json_each(?))", col); }

// The world's list in the set: "[]" when the set does not know the world (it holds nothing).
std::string worldList(const WorldSet& ws, int64_t world) {
  auto it = ws.titles.find(world);
  return it == ws.titles.end() ? std::string("[]") : it->second;
}

}  // namespace

std::optional<int> effectiveAge(const User* u) {
  if (!u) return std::nullopt;
  // A set limit goes before the age, even when it is the looser one: limit 12 at age 40 gives 12,
  // limit 18 at age 10 gives no limit, and no limit at age 10 gives 10.
  std::optional<int> a = u->limits.ageAllowed >= 1 ? std::optional<int>(u->limits.ageAllowed) : u->age;
  if (!a || *a > 17) return std::nullopt;
  return a;
}

// The first matching case decides: junior mode, then Kids, then everyone else. Junior mode ignores
// the user's own age and takes 'all' titles only at age 0. A Kids profile of 9 gets an 'all' title
// rated 6 but not one rated 12. A NULL age_any fails each comparison, so unrated titles stay
// hidden wherever an age is compared.
db::Clause audienceClause(App&, const User* u, std::string_view col) {
  if (!u) return {"1=1", {}};
  if (u->junior && !u->kids)
    return {workWith(col, "(vis_w.audience = 'kids' OR (vis_w.audience = 'all' AND vis_w.age_any <= 0))"), {}};
  const std::optional<int> age = effectiveAge(u);
  if (u->kids) {
    if (age) return {workWith(col, "vis_w.audience IN ('kids', 'all') AND vis_w.age_any <= ?"), {int64_t{*age}}};
    return {workWith(col, "vis_w.audience IN ('kids', 'all')"), {}};
  }
  // The negated form also lets through works without an audience and ids that match no work.
  if (!age) return {"NOT " + workWith(col, "vis_w.audience = 'kids'"), {}};
  return {workWith(col, "(vis_w.audience IS NULL OR vis_w.audience != 'kids') AND vis_w.age_any <= ?"),
          {int64_t{*age}}};
}

// The rule of audienceClause for values already read; the two must change together. A missing age
// is refused wherever an age is compared, as NULL is in the SQL.
bool audienceAllows(const User* u, const std::optional<std::string>& audience, std::optional<int64_t> ageAny) {
  if (!u) return true;
  const bool kids = audience == "kids", all = audience == "all";
  auto within = [&ageAny](int64_t age) { return ageAny && *ageAny <= age; };
  if (u->junior && !u->kids) return kids || (all && within(0));
  const std::optional<int> age = effectiveAge(u);
  if (u->kids) return (kids || all) && (!age || within(*age));
  if (!age) return !kids;
  return !kids && within(*age);
}

// Differs from audienceClause only for users outside Kids and junior mode, who also get 'kids'
// titles here. With a limit of 12, a 'kids' title rated 6 passes, one rated 16 does not.
db::Clause explicitAudience(App& app, const User* u, std::string_view col) {
  if (!u || u->kids || u->junior) return audienceClause(app, u, col);
  const std::optional<int> age = effectiveAge(u);
  if (!age) return {"1=1", {}};
  return {workWith(col, "vis_w.age_any <= ?"), {int64_t{*age}}};
}

db::Clause worldScope(App& app, const User* u, std::string_view col) {
  if (!u) return {};
  auto ws = worldsOf(app);
  // Inside a world only its own titles pass, and an unknown world holds "[]", so nothing does.
  // Outside, only the titles of worlds set apart are taken away.
  if (u->world) return {jsonIn(col), {worldList(*ws, u->world->id)}};
  if (!ws->apart.empty()) return {jsonNotIn(col), {ws->apart}};
  return {};
}

// The choice of worldScope, made once and loaded into a set, so that many ids can be tested
// without a query for each. inside_ tells whether the ids are the ones admitted or the ones
// hidden.
WorldTest worldTest(App& app, const User* u) {
  WorldTest t;
  if (!u || !app.db) return t;
  auto ws = worldsOf(app);
  std::string list;
  if (u->world) {
    list = worldList(*ws, u->world->id);
    t.inside_ = true;
  } else if (!ws->apart.empty()) {
    list = ws->apart;
  } else {
    return t;
  }
  t.every_ = false;
  // The list as json_each reads it in the SQL condition: its members' values.
  for (int64_t id : db::queryCol<int64_t>(*app.db, "SELECT value FROM json_each(?)", list)) t.ids_.insert(id);
  return t;
}

db::Clause namedScope(App& app, const User* u, std::string_view col) {
  if (!u || !u->world) return worldScope(app, u, col);
  auto ws = worldsOf(app);
  if (ws->apart.empty()) return {};
  // Besides the world's own titles, those that no apart world holds pass too. If this world holds
  // 5 and another, apart, holds 7, then 5 passes, 9 from no world passes and 7 is refused. The
  // values stand in the order of the two placeholders.
  return {"(" + jsonIn(col) + " OR " + jsonNotIn(col) + ")", {worldList(*ws, u->world->id), ws->apart}};
}

db::Clause visibleClause(App& app, const User* u, std::string_view col) {
  return audienceClause(app, u, col) && worldScope(app, u, col);
}

db::Clause explicitClause(App& app, const User* u, std::string_view col) {
  return explicitAudience(app, u, col) && worldScope(app, u, col);
}

bool workVisible(App& app, int64_t work, const User* u) {
  if (!app.db) return false;
  std::optional<User> adult;
  if (u && u->junior) {
    // Junior mode narrows what is listed but does not block a title asked for directly. The shared
    // user is const, so the mode is switched off in a copy, which must live as long as u points to
    // it.
    adult = *u;
    adult->junior = false;
    u = &*adult;
  }
  // The root title is bound as the first parameter (r.root), so that the statement's text is
  // the same for every work and is prepared once.
  const db::Clause cond = explicitAudience(app, u, "w.id") && namedScope(app, u, "r.root");
  // The order follows the placeholders in the text: root, work, then those of the condition, which
  // must stay at the end of the statement.
  std::vector<db::Value> args{db::Value(rootWork(app, work)), db::Value(work)};
  cond.appendTo(args);
  int64_t n = 0;
  db::Row row(app.db->queryArgs(
      "SELECT COUNT(*) FROM (SELECT ? AS root) r, works w WHERE w.id = ? AND w.playable = 1 AND " + sqlOf(cond),
      db::Args(args)));
  return row.scan(n) && n == 1;
}

base::Error workHidden(App& app, int64_t work, const User*) {
  int64_t n = 0;
  // A playable work that exists gets 403, telling the user that the profile is the reason; an
  // unknown or unplayable one, or a failed read, gets 404.
  if (app.db && app.db->queryRow("SELECT COUNT(*) FROM works WHERE id = ? AND playable = 1", work).scan(n) && n > 0)
    return http::errStatus(403, "This title is not shown to this profile.");
  return http::errNotFound();
}

bool allowedFor(const User* u, std::optional<int> minAge, std::string_view audience) {
  if (!u) return true;
  if (u->kids && audience != "kids" && audience != "all") return false;
  const std::optional<int> age = effectiveAge(u);
  if (!age) return true;
  // A title without a known age is refused once a limit applies: with a limit of 12, 12 passes,
  // while 13 and no age do not.
  return minAge && *minAge <= *age;
}

namespace {

// allowedFor over the (age, audience) row that the query reads for the id; refused when the
// row is missing or the read fails.
bool allowedByRow(App& app, std::string_view sql, int64_t id, const User* u) {
  // Without a user nothing is restricted, so the row is not read at all.
  if (!u) return true;
  if (!app.db) return false;
  std::optional<int64_t> age;
  std::string audience;
  if (!app.db->queryRow(sql, id).scan(age, audience)) return false;
  return allowedFor(u, age ? std::optional<int>(static_cast<int>(*age)) : std::nullopt, audience);
}

}  // namespace

// Judged by the episode the slot belongs to. A NULL audience becomes '', which allowedFor refuses
// for Kids profiles.
bool slotAllowed(App& app, int64_t slot, const User* u) {
  return allowedByRow(app,
                      "SELECT e.eff_age, COALESCE(e.audience, '') FROM slots s JOIN works e ON e.id = s.episode_id "
                      "WHERE s.id = ?",
                      slot, u);
}

// The cut's own minimum age replaces the title's, in either direction: a cut for 12 of a title for
// 16 is judged at 12. The audience still comes from the title.
bool cutAllowed(App& app, int64_t cut, const User* u) {
  return allowedByRow(app,
                      "SELECT COALESCE(c.min_age, t.eff_age), COALESCE(t.audience, '') FROM cuts c "
                      "JOIN works t ON t.id = c.title_id WHERE c.id = ?",
                      cut, u);
}

bool mediaAllowed(App& app, int64_t media, const User* u) {
  if (!app.db) return false;
  // One permitted slot is enough, as the same media can be placed in several. Media without a
  // placement is refused for everyone.
  for (int64_t slot : db::queryCol<int64_t>(*app.db, "SELECT DISTINCT slot_id FROM placements WHERE media_id = ?", media))
    if (slotAllowed(app, slot, u)) return true;
  return false;
}

int64_t versionCut(App& app, int64_t version) {
  int64_t cut = 0;
  if (!app.db || !app.db->queryRow("SELECT cut_id FROM versions WHERE id = ?", version).scan(cut)) return 0;
  return cut;
}

bool imageAllowedNow(App& app, int64_t artwork, const User* u) {
  if (!app.db) return false;
  std::string owner;
  int64_t id = 0;
  if (!app.db->queryRow("SELECT owner, owner_id FROM artwork WHERE id = ?", artwork).scan(owner, id)) return false;
  // Images of works are judged by their root title, so one of a work below it follows the same
  // answer.
  if (owner == "work") return workVisible(app, rootWork(app, id), u);
  if (owner == "cut") return cutAllowed(app, id, u);
  if (owner == "version") return cutAllowed(app, versionCut(app, id), u);
  if (owner == "media") return mediaAllowed(app, id, u);
  // Images of other owners have no age or audience to check here.
  return true;
}

bool imageAllowed(App& app, int64_t artwork, const User* u) {
  const std::optional<int> age = effectiveAge(u);
  const bool kids = u && u->kids;
  // Only an age limit or a Kids profile restricts images. Past this line u is not null, which the
  // key below relies on.
  if (!age && !kids) return true;
  VisibilityState* st = app.visibility.get();
  if (!st || !app.db) return imageAllowedNow(app, artwork, u);
  // The key holds no user id, so users with the same limit, Kids flag and world share an answer.
  // -1 keeps "no limit" apart from a limit of 0.
  const ArtAnswerKey key{app.db->id(), age.value_or(-1), kids, u->world ? u->world->id : 0, artwork};
  const base::MonoTime now = app.clock->monoCoarse();
  if (auto kept = st->images.load(key, now, kImageKept)) return *kept;
  // Taken before the answer is worked out and passed to store, so that an answer begun before a
  // clear can be told from one begun after it.
  const uint64_t gen = st->images.generation();
  const bool ok = imageAllowedNow(app, artwork, u);
  st->images.store(key, ok, now, gen);
  return ok;
}

std::vector<int64_t> groupHeld(App& app, const Group& g) {
  auto src = groupSourceOf(app);
  if (!src || !app.db) return {};
  auto held = src->held(app, g);
  if (!held) return {};
  std::vector<db::Value> args;
  held->appendTo(args);
  // The group's condition must name the work as w. The parentheses keep an OR inside it from
  // bypassing the test of the kind.
  return db::queryCol<int64_t>(
      *app.db, "SELECT w.id FROM works w WHERE w.kind IN ('movie', 'series') AND (" + held->sql + ")", db::Args(args));
}

std::shared_ptr<const WorldSet> worldsOf(App& app) {
  // Each world keeps its own list, while those set apart are also merged without duplicates: apart
  // worlds holding 6, 7 and 7, 8 give [6,7,8].
  return keptFor<WorldSet>(app, "worlds", kWorldsKept, [&app] {
    WorldSet ws;
    std::vector<int64_t> apart;
    std::unordered_set<int64_t> seen;
    for (const Group& g : loadGroups(app, "WHERE world = 1")) {
      const std::vector<int64_t> ids = groupHeld(app, g);
      ws.titles[g.id] = db::jsonString(ids);
      if (g.apart)
        for (int64_t id : ids)
          if (seen.insert(id).second) apart.push_back(id);
    }
    // Left unset when no title is apart, because the scopes test it with empty() to leave out the
    // condition altogether.
    if (!apart.empty()) ws.apart = db::jsonString(apart);
    return ws;
  });
}

void forgetWorlds(App& app) {
  if (app.memo) forgetKept(app, {"worlds"});
  if (app.visibility) app.visibility->images.clear();
  // Cached users carry a copy of their world's name and style, so they must go too.
  invalidateUserCache(app);
}

void setGroupSource(App& app, std::shared_ptr<GroupSource> src) {
  if (!app.visibility) return;
  {
    std::lock_guard lk(app.visibility->srcMu);
    app.visibility->groups = std::move(src);
  }
  // Dropped after the new source is in place, so that the next rebuild reads from it.
  if (app.memo) forgetKept(app, {"worlds"});
}

std::shared_ptr<GroupSource> groupSourceOf(App& app) {
  if (!app.visibility) return nullptr;
  // The caller gets its own reference under the lock, so a source replaced meanwhile stays alive
  // until the caller is done with it.
  std::lock_guard lk(app.visibility->srcMu);
  return app.visibility->groups;
}

std::vector<Group> loadGroups(App& app, std::string_view suffix, const std::vector<db::Value>& args) {
  auto src = groupSourceOf(app);
  // Without a source there are no groups, and worldsOf then builds an empty set.
  if (!src) return {};
  return src->loadGroups(app, suffix, args);
}

}  // namespace brindel::server
