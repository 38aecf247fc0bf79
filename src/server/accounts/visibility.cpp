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
#include "server/core/app.h"
#include "server/core/memo.h"
#include "server/library/hooks.h"

namespace brindel::server {

namespace {

// The key of an image answer. The world belongs in it: a viewer's world changes what
// namedScope lets it open, so viewers of one age and kind in different worlds get
// different answers.
struct ArtAnswerKey {
  uint64_t db = 0;
  int age = -1;  // −1: no limit
  bool kids = false;
  int64_t world = 0;  // 0: no world
  int64_t art = 0;
  bool operator==(const ArtAnswerKey&) const = default;
};

// The picture answers, read without a lock: each key has a set of kWays slots (chosen by its
// hash's low bits) and may sit in any of them, so keys whose hashes meet keep their answers
// side by side. A slot's sequence number is odd while a store writes it, so a reader that sees
// it change (or odd) takes the answer as missing. A store goes to the slot its key holds, else
// to a slot of an older generation, else to the slot written longest ago; a kept answer is
// only ever a shortcut. The store that takes the count past the bound forgets every answer (a
// new generation) and restarts the count at 1.
class ArtAnswers {
 public:
  explicit ArtAnswers(size_t bound) : bound_(bound) {}

  std::optional<bool> load(const ArtAnswerKey& k, base::MonoTime now, base::Duration maxAge) const {
    const Slot* set = &slots_[setOf(k)];
    const uint64_t who = whoOf(k), gen = gen_.load(std::memory_order_relaxed);
    for (size_t i = 0; i < kWays; ++i) {
      const Slot& s = set[i];
      const uint64_t seq = s.seq.load(std::memory_order_acquire);
      if (seq & 1) continue;
      const uint64_t art = s.art.load(std::memory_order_relaxed), world = s.world.load(std::memory_order_relaxed),
                     sw = s.who.load(std::memory_order_relaxed), sg = s.gen.load(std::memory_order_relaxed);
      const int64_t at = s.at.load(std::memory_order_relaxed);
      const bool ok = s.ok.load(std::memory_order_relaxed);
      std::atomic_thread_fence(std::memory_order_acquire);
      if (s.seq.load(std::memory_order_relaxed) != seq) continue;
      if (sg != gen || art != static_cast<uint64_t>(k.art) || world != static_cast<uint64_t>(k.world) || sw != who)
        continue;
      if (now - base::MonoTime(base::MonoTime::duration(at)) >= maxAge) return std::nullopt;
      return ok;
    }
    return std::nullopt;
  }

  // The generation an answer about to be computed belongs to: read before the computation,
  // so that an answer computed across a clear is not kept as if computed after it.
  uint64_t generation() const { return gen_.load(std::memory_order_acquire); }

  void store(const ArtAnswerKey& k, bool ok, base::MonoTime at, uint64_t gen) {
    if (gen != gen_.load(std::memory_order_acquire)) return;
    if (stores_.fetch_add(1, std::memory_order_relaxed) + 1 > bound_) {
      gen = gen_.fetch_add(1, std::memory_order_acq_rel) + 1;
      stores_.store(1, std::memory_order_relaxed);
    }
    Slot& s = slots_[setOf(k) + wayFor(k, gen)];
    uint64_t seq = s.seq.load(std::memory_order_relaxed);
    // Another store is writing this slot: this answer is simply not kept.
    if ((seq & 1) || !s.seq.compare_exchange_strong(seq, seq + 1, std::memory_order_relaxed)) return;
    std::atomic_thread_fence(std::memory_order_release);
    s.art.store(static_cast<uint64_t>(k.art), std::memory_order_relaxed);
    s.world.store(static_cast<uint64_t>(k.world), std::memory_order_relaxed);
    s.who.store(whoOf(k), std::memory_order_relaxed);
    s.gen.store(gen, std::memory_order_relaxed);
    s.at.store(at.time_since_epoch().count(), std::memory_order_relaxed);
    s.ok.store(ok, std::memory_order_relaxed);
    s.seq.store(seq + 2, std::memory_order_release);
  }

  void clear() {
    gen_.fetch_add(1, std::memory_order_acq_rel);
    stores_.store(0, std::memory_order_relaxed);
  }

 private:
  static constexpr size_t kSlots = size_t{1} << 15;
  static constexpr size_t kWays = 4;
  struct alignas(64) Slot {
    std::atomic<uint64_t> seq{0};
    std::atomic<uint64_t> art{0}, world{0}, who{0}, gen{0};
    std::atomic<int64_t> at{0};
    std::atomic<bool> ok{false};
  };
  // The database, the age and the Kids flag in one word.
  static uint64_t whoOf(const ArtAnswerKey& k) {
    return (k.db << 8) | (static_cast<uint64_t>(k.age + 1) << 1) | (k.kids ? 1 : 0);
  }
  // The first slot of the key's set.
  static size_t setOf(const ArtAnswerKey& k) {
    uint64_t h = static_cast<uint64_t>(k.art) * 0x9E3779B97F4A7C15ull ^ static_cast<uint64_t>(k.world) * 0xC2B2AE3D27D4EB4Full ^
                 whoOf(k) * 0x165667B19E3779F9ull;
    h ^= h >> 29;
    h *= 0xBF58476D1CE4E5B9ull;
    h ^= h >> 32;
    return static_cast<size_t>(h & (kSlots / kWays - 1)) * kWays;
  }
  // The slot of the set a store of the key takes: the one holding the key, else one of an
  // older generation (or never written), else the one written longest ago.
  size_t wayFor(const ArtAnswerKey& k, uint64_t gen) const {
    const Slot* set = &slots_[setOf(k)];
    const uint64_t who = whoOf(k);
    size_t stale = kWays, oldest = 0;
    int64_t oldestAt = INT64_MAX;
    for (size_t i = 0; i < kWays; ++i) {
      const Slot& s = set[i];
      const uint64_t sg = s.gen.load(std::memory_order_relaxed);
      if (sg == gen && s.art.load(std::memory_order_relaxed) == static_cast<uint64_t>(k.art) &&
          s.world.load(std::memory_order_relaxed) == static_cast<uint64_t>(k.world) &&
          s.who.load(std::memory_order_relaxed) == who)
        return i;
      if (sg != gen && stale == kWays) stale = i;
      if (const int64_t at = s.at.load(std::memory_order_relaxed); at < oldestAt) {
        oldestAt = at;
        oldest = i;
      }
    }
    return stale != kWays ? stale : oldest;
  }

  std::unique_ptr<Slot[]> slots_ = std::make_unique<Slot[]>(kSlots);
  std::atomic<uint64_t> gen_{1};
  std::atomic<size_t> stores_{0};
  const size_t bound_;
};

constexpr size_t kImageBound = 20000;
constexpr auto kImageKept = std::chrono::seconds(120);
constexpr auto kWorldsKept = std::chrono::seconds(30);

}  // namespace

struct VisibilityState {
  ArtAnswers images{kImageBound};
  std::mutex srcMu;
  std::shared_ptr<GroupSource> groups;
};

namespace {

// The lookup of a work by the caller's column, on which the audience conditions stand.
std::string workWith(std::string_view col, std::string_view cond) {
  return fmt::format("EXISTS (SELECT 1 FROM works vis_w WHERE vis_w.id = {} AND {})", col, cond);
}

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
  std::optional<int> a = u->limits.ageAllowed >= 1 ? std::optional<int>(u->limits.ageAllowed) : u->age;
  if (!a || *a > 17) return std::nullopt;
  return a;
}

db::Clause audienceClause(App&, const User* u, std::string_view col) {
  if (!u) return {"1=1", {}};
  if (u->junior && !u->kids)
    return {workWith(col, "(vis_w.audience = 'kids' OR (vis_w.audience = 'all' AND vis_w.age_any <= 0))"), {}};
  const std::optional<int> age = effectiveAge(u);
  if (u->kids) {
    if (age) return {workWith(col, "vis_w.audience IN ('kids', 'all') AND vis_w.age_any <= ?"), {int64_t{*age}}};
    return {workWith(col, "vis_w.audience IN ('kids', 'all')"), {}};
  }
  if (!age) return {"NOT " + workWith(col, "vis_w.audience = 'kids'"), {}};
  return {workWith(col, "(vis_w.audience IS NULL OR vis_w.audience != 'kids') AND vis_w.age_any <= ?"),
          {int64_t{*age}}};
}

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

db::Clause explicitAudience(App& app, const User* u, std::string_view col) {
  if (!u || u->kids || u->junior) return audienceClause(app, u, col);
  const std::optional<int> age = effectiveAge(u);
  if (!age) return {"1=1", {}};
  return {workWith(col, "vis_w.age_any <= ?"), {int64_t{*age}}};
}

db::Clause worldScope(App& app, const User* u, std::string_view col) {
  if (!u) return {};
  auto ws = worldsOf(app);
  if (u->world) return {jsonIn(col), {worldList(*ws, u->world->id)}};
  if (!ws->apart.empty()) return {jsonNotIn(col), {ws->apart}};
  return {};
}

db::Clause namedScope(App& app, const User* u, std::string_view col) {
  if (!u || !u->world) return worldScope(app, u, col);
  auto ws = worldsOf(app);
  if (ws->apart.empty()) return {};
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
    adult = *u;
    adult->junior = false;
    u = &*adult;
  }
  // The root title is bound as the first parameter (r.root), so that the statement's text is
  // the same for every work and is prepared once.
  const db::Clause cond = explicitAudience(app, u, "w.id") && namedScope(app, u, "r.root");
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
  if (app.db && app.db->queryRow("SELECT COUNT(*) FROM works WHERE id = ? AND playable = 1", work).scan(n) && n > 0)
    return http::errStatus(403, "This title is not shown to this profile.");
  return http::errNotFound();
}

bool allowedFor(const User* u, std::optional<int> minAge, std::string_view audience) {
  if (!u) return true;
  if (u->kids && audience != "kids" && audience != "all") return false;
  const std::optional<int> age = effectiveAge(u);
  if (!age) return true;
  return minAge && *minAge <= *age;
}

namespace {

// allowedFor over the (age, audience) row that the query reads for the id; refused when the
// row is missing or the read fails.
bool allowedByRow(App& app, std::string_view sql, int64_t id, const User* u) {
  if (!u) return true;
  if (!app.db) return false;
  std::optional<int64_t> age;
  std::string audience;
  if (!app.db->queryRow(sql, id).scan(age, audience)) return false;
  return allowedFor(u, age ? std::optional<int>(static_cast<int>(*age)) : std::nullopt, audience);
}

}  // namespace

bool slotAllowed(App& app, int64_t slot, const User* u) {
  return allowedByRow(app,
                      "SELECT e.eff_age, COALESCE(e.audience, '') FROM slots s JOIN works e ON e.id = s.episode_id "
                      "WHERE s.id = ?",
                      slot, u);
}

bool cutAllowed(App& app, int64_t cut, const User* u) {
  return allowedByRow(app,
                      "SELECT COALESCE(c.min_age, t.eff_age), COALESCE(t.audience, '') FROM cuts c "
                      "JOIN works t ON t.id = c.title_id WHERE c.id = ?",
                      cut, u);
}

bool mediaAllowed(App& app, int64_t media, const User* u) {
  if (!app.db) return false;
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
  if (owner == "work") return workVisible(app, rootWork(app, id), u);
  if (owner == "cut") return cutAllowed(app, id, u);
  if (owner == "version") return cutAllowed(app, versionCut(app, id), u);
  if (owner == "media") return mediaAllowed(app, id, u);
  return true;
}

bool imageAllowed(App& app, int64_t artwork, const User* u) {
  const std::optional<int> age = effectiveAge(u);
  const bool kids = u && u->kids;
  if (!age && !kids) return true;
  VisibilityState* st = app.visibility.get();
  if (!st || !app.db) return imageAllowedNow(app, artwork, u);
  const ArtAnswerKey key{app.db->id(), age.value_or(-1), kids, u->world ? u->world->id : 0, artwork};
  const base::MonoTime now = app.clock->monoCoarse();
  if (auto kept = st->images.load(key, now, kImageKept)) return *kept;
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
  return db::queryCol<int64_t>(
      *app.db, "SELECT w.id FROM works w WHERE w.kind IN ('movie', 'series') AND (" + held->sql + ")", db::Args(args));
}

std::shared_ptr<const WorldSet> worldsOf(App& app) {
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
    if (!apart.empty()) ws.apart = db::jsonString(apart);
    return ws;
  });
}

void forgetWorlds(App& app) {
  if (app.memo) forgetKept(app, {"worlds"});
  if (app.visibility) app.visibility->images.clear();
  invalidateUserCache(app);
}

void setGroupSource(App& app, std::shared_ptr<GroupSource> src) {
  if (!app.visibility) return;
  {
    std::lock_guard lk(app.visibility->srcMu);
    app.visibility->groups = std::move(src);
  }
  if (app.memo) forgetKept(app, {"worlds"});
}

std::shared_ptr<GroupSource> groupSourceOf(App& app) {
  if (!app.visibility) return nullptr;
  std::lock_guard lk(app.visibility->srcMu);
  return app.visibility->groups;
}

std::vector<Group> loadGroups(App& app, std::string_view suffix, const std::vector<db::Value>& args) {
  auto src = groupSourceOf(app);
  if (!src) return {};
  return src->loadGroups(app, suffix, args);
}

void installVisibility(App& app) {
  app.visibility = std::make_shared<VisibilityState>();
}

}  // namespace brindel::server
