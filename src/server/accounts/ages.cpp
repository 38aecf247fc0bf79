#include "server/accounts/ages.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <mutex>
#include <set>
#include <unordered_set>

#include "base/chan.h"
#include "base/crash.h"
#include "base/jsonvalue.h"
#include "base/text.h"
#include "db/tx.h"
#include "http/events.h"
#include "server/core/app.h"
#include "server/library/titlerows.h"
#include "server/core/loops.h"
#include "server/library/hooks.h"
#include "server/accounts/detail/ages.h"

namespace brindel::server {

namespace {

AgesState* agesOf(App& app) { return app.ages.get(); }

const std::map<std::string, std::map<std::string, int>, std::less<>> kRatingAges = {
    {"FR", {{"U", 0}, {"TP", 0}, {"10", 10}, {"12", 12}, {"16", 16}, {"18", 18}}},
    {"US",
     {{"G", 0}, {"PG", 8}, {"PG-13", 13}, {"R", 17}, {"NC-17", 18}, {"NR", 18}, {"TV-Y", 0}, {"TV-Y7", 7},
      {"TV-G", 0}, {"TV-PG", 10}, {"TV-14", 14}, {"TV-MA", 17}}},
    {"GB", {{"U", 0}, {"PG", 8}, {"12", 12}, {"12A", 12}, {"15", 15}, {"18", 18}, {"R18", 18}}},
    {"DE", {{"0", 0}, {"6", 6}, {"12", 12}, {"16", 16}, {"18", 18}}},
    {"CA", {{"G", 0}, {"PG", 8}, {"14A", 14}, {"18A", 18}, {"R", 18}}},
    {"BE", {{"AL", 0}, {"KT", 0}, {"6", 6}, {"9", 9}, {"12", 12}, {"14", 14}, {"16", 16}, {"18", 18}}},
    {"NL", {{"AL", 0}, {"6", 6}, {"9", 9}, {"12", 12}, {"14", 14}, {"16", 16}, {"18", 18}}},
    {"CH", {{"0", 0}, {"6", 6}, {"10", 10}, {"12", 12}, {"14", 14}, {"16", 16}, {"18", 18}}},
    {"ES", {{"A", 0}, {"APTA", 0}, {"7", 7}, {"12", 12}, {"16", 16}, {"18", 18}}},
    {"IT", {{"T", 0}, {"6+", 6}, {"14+", 14}, {"18+", 18}}},
    {"JP", {{"G", 0}, {"PG12", 12}, {"R15+", 15}, {"R18+", 18}}},
    {"AU", {{"G", 0}, {"PG", 8}, {"M", 15}, {"MA15+", 15}, {"R18+", 18}}},
    {"BR", {{"L", 0}, {"10", 10}, {"12", 12}, {"14", 14}, {"16", 16}, {"18", 18}}},
    {"KR", {{"ALL", 0}, {"12", 12}, {"15", 15}, {"18", 18}, {"19", 18}}},
    {"SE", {{"BTL", 0}, {"7", 7}, {"11", 11}, {"15", 15}}},
};

// One update of writeAges: `col` of the works `w` of the kinds, set to `value` (an expression
// over `w`, the parent `p` and the cut `c`, each joined when named), on rows whose value
// changes; `scope` is the condition of the kind's rows when a list of roots is given (its
// "?" is that list).
struct AgeStep {
  const char* col;
  const char* kinds;
  const char* value;
  const char* scope;
};

// The scopes by kind; "?1" is the list of root title ids. Each is one IN on an indexed
// column (the row id, or works_parent), so a recomputation of a few trees reads only them.
constexpr const char* kTitles = "w.id IN (SELECT value FROM json_each(?1))";
constexpr const char* kBonuses =
    "w.id IN (SELECT value FROM json_each(?1) UNION "
    "SELECT b.id FROM works b WHERE b.parent_id IN (SELECT value FROM json_each(?1)))";
constexpr const char* kSeasons = "w.parent_id IN (SELECT value FROM json_each(?1))";
constexpr const char* kEpisodes =
    "w.parent_id IN (SELECT value FROM json_each(?1) UNION "
    "SELECT s.id FROM works s WHERE s.parent_id IN (SELECT value FROM json_each(?1)))";

// The smallest age_any of the work's children of the kinds (NULL when none has one).
#define AGES_CHILD_MIN(KINDS) \
  "(SELECT MIN(ch.age_any) FROM works ch WHERE ch.parent_id = w.id AND ch.kind IN (" KINDS "))"

// In this order: a parent's eff_age before its children read it, an episode's age_any before
// its season's, a season's before its title's, a title's audience before its children's.
const AgeStep kSteps[] = {
    {"eff_age", "'movie', 'series'", "w.age", kTitles},
    {"eff_age", "'bonus'", "COALESCE(w.age, p.eff_age)", kBonuses},
    {"eff_age", "'season'", "COALESCE(w.age, c.min_age, p.eff_age)", kSeasons},
    {"eff_age", "'episode'",
     "CASE p.kind WHEN 'season' THEN COALESCE(w.age, p.eff_age) "
     "WHEN 'series' THEN COALESCE(w.age, c.min_age, p.eff_age) "
     "WHEN 'movie' THEN COALESCE(c.min_age, p.eff_age) WHEN 'bonus' THEN COALESCE(c.min_age, p.eff_age) END",
     kEpisodes},
    {"age_any", "'episode'", "w.eff_age", kEpisodes},
    {"age_any", "'season'", AGES_CHILD_MIN("'episode'"), kSeasons},
    {"age_any", "'movie', 'series'", "COALESCE(" AGES_CHILD_MIN("'season', 'episode'") ", w.eff_age)", kTitles},
    {"age_any", "'bonus'", "COALESCE(" AGES_CHILD_MIN("'episode'") ", w.eff_age)", kBonuses},
    {"audience", "'movie', 'series'", "COALESCE(w.audience, 'adults')", kTitles},
    {"audience", "'bonus'", "p.audience", kBonuses},
    {"audience", "'season'", "p.audience", kSeasons},
    {"audience", "'episode'", "p.audience", kEpisodes},
};

#undef AGES_CHILD_MIN

std::string stepSQL(const AgeStep& s, bool scoped) {
  return fmt::format(
      "UPDATE works SET {0} = n.v FROM (SELECT w.id, {2} AS v FROM works w "
      "LEFT JOIN works p ON p.id = w.parent_id LEFT JOIN cuts c ON c.id = w.cut_id "
      "WHERE w.kind IN ({1}){3}) AS n WHERE works.id = n.id AND works.{0} IS NOT n.v",
      s.col, s.kinds, s.value, scoped ? std::string(" AND ") + s.scope : std::string());
}

// ---- every work at once ----
//
// The full recomputation reads the works and the cuts' ages once and applies the twelve steps
// in memory, in their order, writing only the rows whose columns change: the set-based
// updates read every work twelve times, most of a start's time. The list of roots keeps the
// updates (a few trees).

enum class Kind : uint8_t { other, movie, series, bonus, season, episode };

Kind kindOf(std::string_view k) {
  if (k == "movie") return Kind::movie;
  if (k == "series") return Kind::series;
  if (k == "bonus") return Kind::bonus;
  if (k == "season") return Kind::season;
  if (k == "episode") return Kind::episode;
  return Kind::other;
}

using Age = std::optional<int64_t>;
using Audience = std::optional<std::string>;

struct AgeRow {
  int64_t id = 0;
  Kind kind = Kind::other;
  int32_t parent = -1;  // the parent's index, -1 when it has none (or it is gone)
  Age age, cutAge;      // the work's own age, its cut's min_age
  Age eff, any;
  Audience audience;
  Age eff0, any0;  // as read
  Audience audience0;
};

Age firstOf(std::initializer_list<Age> l) {
  for (const Age& a : l)
    if (a) return a;
  return std::nullopt;
}

// The rows of each kind, by index.
using KindLists = std::array<std::vector<uint32_t>, 6>;

// A step over the rows of the kinds: every new value computed from the values before it, then
// set (the updates' FROM is a subquery read before the rows change).
template <class V, class Pick, class Set>
void step(std::vector<AgeRow>& rows, const KindLists& lists, std::initializer_list<Kind> kinds, Pick pick, Set set) {
  std::vector<std::pair<uint32_t, V>> out;
  for (Kind k : kinds)
    for (uint32_t i : lists[static_cast<size_t>(k)]) out.emplace_back(i, pick(rows[i]));
  for (auto& [i, v] : out) set(rows[i], std::move(v));
}

base::Result<void> writeAllAges(db::Tx& tx) {
  std::unordered_map<int64_t, Age> cuts;
  std::vector<AgeRow> rows;
  std::vector<int64_t> parents;
  auto age = [](const db::Rows& r, int i) { return r.isNull(i) ? Age() : Age(r.int64(i)); };
  {
    auto r = tx.query("SELECT id, min_age FROM cuts WHERE min_age IS NOT NULL");
    if (!r) return base::fail(r.error());
    while (r->next()) cuts.emplace(r->int64(0), age(*r, 1));
    if (auto e = r->err()) return base::fail(*e);
  }
  {
    auto r = tx.query("SELECT id, kind, COALESCE(parent_id, 0), COALESCE(cut_id, 0), age, eff_age, age_any, audience "
                      "FROM works ORDER BY id");
    if (!r) return base::fail(r.error());
    while (r->next()) {
      AgeRow w;
      w.id = r->int64(0);
      w.kind = kindOf(r->text(1));
      if (const int64_t cut = r->int64(3); cut != 0)
        if (auto c = cuts.find(cut); c != cuts.end()) w.cutAge = c->second;
      w.age = age(*r, 4);
      w.eff = w.eff0 = age(*r, 5);
      w.any = w.any0 = age(*r, 6);
      if (!r->isNull(7)) w.audience = w.audience0 = r->str(7);
      rows.push_back(std::move(w));
      parents.push_back(r->int64(2));
    }
    if (auto e = r->err()) return base::fail(*e);
  }
  // The rows are in id order: a parent is found by a binary search.
  KindLists lists;
  for (size_t i = 0; i < rows.size(); ++i) {
    lists[static_cast<size_t>(rows[i].kind)].push_back(static_cast<uint32_t>(i));
    if (parents[i] == 0) continue;
    auto it = std::lower_bound(rows.begin(), rows.end(), parents[i], [](const AgeRow& w, int64_t id) { return w.id < id; });
    if (it != rows.end() && it->id == parents[i]) rows[i].parent = static_cast<int32_t>(it - rows.begin());
  }
  auto parentOf = [&rows](const AgeRow& w) -> const AgeRow* { return w.parent < 0 ? nullptr : &rows[w.parent]; };
  auto setEff = [](AgeRow& w, Age v) { w.eff = v; };
  auto setAny = [](AgeRow& w, Age v) { w.any = v; };
  auto setAudience = [](AgeRow& w, Audience v) { w.audience = std::move(v); };
  auto parentEff = [&](const AgeRow& w) {
    const AgeRow* p = parentOf(w);
    return p ? p->eff : Age();
  };

  // eff_age: titles, bonuses, seasons, episodes.
  step<Age>(rows, lists, {Kind::movie, Kind::series}, [](const AgeRow& w) { return w.age; }, setEff);
  step<Age>(rows, lists, {Kind::bonus}, [&](const AgeRow& w) { return firstOf({w.age, parentEff(w)}); }, setEff);
  step<Age>(rows, lists, {Kind::season}, [&](const AgeRow& w) { return firstOf({w.age, w.cutAge, parentEff(w)}); }, setEff);
  step<Age>(rows, lists, {Kind::episode}, [&](const AgeRow& w) -> Age {
    const AgeRow* p = parentOf(w);
    if (!p) return Age();
    switch (p->kind) {
      case Kind::season: return firstOf({w.age, p->eff});
      case Kind::series: return firstOf({w.age, w.cutAge, p->eff});
      case Kind::movie:
      case Kind::bonus: return firstOf({w.cutAge, p->eff});
      default: return Age();
    }
  }, setEff);
  // age_any: episodes, then the smallest of the children's upward.
  step<Age>(rows, lists, {Kind::episode}, [](const AgeRow& w) { return w.eff; }, setAny);
  auto childMin = [&](std::initializer_list<Kind> parentKinds, std::initializer_list<Kind> childKinds) {
    std::vector<Age> least(rows.size());
    for (Kind k : childKinds)
      for (uint32_t i : lists[static_cast<size_t>(k)]) {
        const AgeRow& c = rows[i];
        if (c.parent < 0 || !c.any) continue;
        if (std::find(parentKinds.begin(), parentKinds.end(), rows[c.parent].kind) == parentKinds.end()) continue;
        Age& m = least[c.parent];
        if (!m || *c.any < *m) m = c.any;
      }
    return least;
  };
  auto index = [&rows](const AgeRow& w) { return static_cast<size_t>(&w - rows.data()); };
  {
    auto least = childMin({Kind::season}, {Kind::episode});
    step<Age>(rows, lists, {Kind::season}, [&](const AgeRow& w) { return least[index(w)]; }, setAny);
  }
  {
    auto least = childMin({Kind::movie, Kind::series}, {Kind::season, Kind::episode});
    step<Age>(rows, lists, {Kind::movie, Kind::series}, [&](const AgeRow& w) { return firstOf({least[index(w)], w.eff}); },
              setAny);
  }
  {
    auto least = childMin({Kind::bonus}, {Kind::episode});
    step<Age>(rows, lists, {Kind::bonus}, [&](const AgeRow& w) { return firstOf({least[index(w)], w.eff}); }, setAny);
  }
  // audience: the titles' own (adults when none), copied down.
  step<Audience>(rows, lists, {Kind::movie, Kind::series},
                 [](const AgeRow& w) { return w.audience ? w.audience : Audience("adults"); }, setAudience);
  for (Kind k : {Kind::bonus, Kind::season, Kind::episode})
    step<Audience>(rows, lists, {k}, [&](const AgeRow& w) {
      const AgeRow* p = parentOf(w);
      return p ? p->audience : Audience();
    }, setAudience);

  // The rows that change, each column named only when it changes.
  std::string sql[8];
  for (const AgeRow& w : rows) {
    const int mask = (w.eff != w.eff0 ? 1 : 0) | (w.any != w.any0 ? 2 : 0) | (w.audience != w.audience0 ? 4 : 0);
    if (mask == 0) continue;
    std::string& q = sql[mask];
    if (q.empty()) {
      std::vector<std::string> set;
      if (mask & 1) set.emplace_back("eff_age = ?1");
      if (mask & 2) set.emplace_back("age_any = ?2");
      if (mask & 4) set.emplace_back("audience = ?3");
      q = fmt::format("UPDATE works SET {} WHERE id = ?4", fmt::join(set, ", "));
    }
    auto value = [](const Age& a) { return a ? db::Value(*a) : db::Value(); };
    const db::Value args[] = {value(w.eff), value(w.any), w.audience ? db::Value(*w.audience) : db::Value(), db::Value(w.id)};
    if (auto r = tx.execArgs(q, db::Args(args, 4)); !r) return base::fail(r.error());
  }
  return {};
}

void logFailed(const base::Error& e) { catalogLog().errorf("Ages not recomputed: {}", e.message()); }

}  // namespace

const std::map<std::string, std::map<std::string, int>, std::less<>>& ratingAges() { return kRatingAges; }

std::optional<int> ratingAge(std::string_view country, std::string_view certification) {
  auto c = kRatingAges.find(base::toUpper(base::trimSpace(country)));
  if (c == kRatingAges.end()) return std::nullopt;
  auto r = c->second.find(base::toUpper(base::trimSpace(certification)));
  if (r == c->second.end()) return std::nullopt;
  return r->second;
}

base::Result<void> writeAges(App& app, const std::vector<int64_t>& roots) {
  if (!app.db) return base::fail(base::Error("no database"));
  const bool scoped = !roots.empty();
  const std::string list = scoped ? db::jsonString(roots) : std::string();
  auto done = db::tryTx(*app.db, [&](db::Tx& tx) -> base::Result<void> {
    if (!scoped) return writeAllAges(tx);
    for (const AgeStep& s : kSteps)
      if (auto r = tx.exec(stepSQL(s, true), list); !r) return base::fail(r.error());
    return {};
  });
  if (AgesState* st = agesOf(app); st && done) st->rev.fetch_add(1);
  return done;
}

int64_t agesRevision(App& app) {
  const AgesState* st = agesOf(app);
  return st ? st->rev.load() : -1;
}

void refreshAges(App& app) {
  if (auto r = writeAges(app); !r) logFailed(r.error());
}

void refreshAgesOf(App& app, const std::vector<int64_t>& works) {
  const WorkTreeMap tree = workTree(app, works);
  std::vector<int64_t> roots;
  std::unordered_set<int64_t> seen;
  for (int64_t id : works) {
    if (id == 0) continue;
    for (int i = 0; i < 3; ++i) {
      auto it = tree.find(id);
      if (it == tree.end() || (it->second.kind != "season" && it->second.kind != "episode") || it->second.parent == 0)
        break;
      id = it->second.parent;
    }
    if (seen.insert(id).second) roots.push_back(id);
  }
  if (roots.empty()) return;
  if (auto r = writeAges(app, roots); !r) logFailed(r.error());
}

void scheduleAges(App& app, const std::vector<int64_t>& titles) {
  AgesState* st = agesOf(app);
  if (!st) return;
  {
    std::lock_guard lk(st->mu);
    if (titles.empty())
      st->all = true;
    else
      st->pending.insert(titles.begin(), titles.end());
  }
  (void)st->wake.trySend(1);
}

void agesLoop(App& app) {
  std::shared_ptr<AgesState> st = app.ages;
  if (!st) return;
  app.wg.go("ages", [&app, st] {
    while (true) {
      if (!st->wake.tryRecv()) {
        st->idle = true;
        auto woken = st->wake.recv(app.ctx);
        st->idle = false;
        if (!woken) return;
      }
      // Requests that arrive during the pause join this pass.
      if (!base::sleepOn(*app.clock, app.ctx, std::chrono::milliseconds(500))) return;
      // Their wake signal belongs to this pass: a signal left waiting would run a second,
      // empty pass. Drained before the set is taken, so the ids of any signal drained are
      // in the set; a request after the drain signals the next pass.
      (void)st->wake.tryRecv();
      std::set<int64_t> ids;
      bool all = false;
      {
        std::lock_guard lk(st->mu);
        ids.swap(st->pending);
        all = std::exchange(st->all, false);
      }
      if (!all && ids.empty()) continue;
      auto release = hold(app, "ages");
      try {
        if (all)
          refreshAges(app);
        else
          refreshAgesOf(app, std::vector<int64_t>(ids.begin(), ids.end()));
      } catch (...) {
        base::logCrash("ages");
      }
      release();
      st->passes.fetch_add(1);
      if (app.events) app.events->publish("catalog", base::Json{{"ages", true}});
    }
  });
}

int64_t agesPasses(App& app) { return app.ages ? app.ages->passes.load() : 0; }

bool agesIdle(App& app) { return app.ages && app.ages->idle.load(); }

}  // namespace brindel::server
