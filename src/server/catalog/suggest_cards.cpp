#include <any>
#include <chrono>
#include <unordered_set>

#include "db/read.h"
#include "server/catalog/cards.h"
#include "server/catalog/detail/state.h"
#include "server/catalog/detail/suggest.h"
#include "server/catalog/home.h"
#include "server/collections/install.h"
#include "server/collections/suggest_models.h"
#include "server/collections/suggest_rows.h"
#include "server/core/app.h"
#include "server/core/memo.h"
#include "server/library/titlerows.h"

namespace brindel::server {

namespace {

constexpr const char* kBackdropsKey = "backdrop titles";

// The cards of a list of scored titles in their order; a title without a card is skipped.
std::vector<Card> cardsOf(const std::vector<Scored>& list, std::map<int64_t, Card>& cards) {
  std::vector<Card> out;
  for (const Scored& s : list)
    if (auto it = cards.find(s.id); it != cards.end()) out.push_back(it->second);
  return out;
}

// The plan as the home page's cards: what the planning did not load is loaded in one call.
Suggestions suggestRows(App& app, const User& u, bool peek) {
  Suggestions out;
  std::optional<SuggestPlan> plan = planSuggestions(app, u, peek);
  if (!plan) return out;
  std::map<int64_t, Card> cards;
  for (auto& [id, held] : plan->cards)
    if (Card* c = std::any_cast<Card>(&held.card)) cards.emplace(id, std::move(*c));
  std::vector<int64_t> missing;
  std::unordered_set<int64_t> asked;
  auto want = [&](const std::vector<Scored>& list) {
    for (const Scored& s : list)
      if (!cards.contains(s.id) && asked.insert(s.id).second) missing.push_back(s.id);
  };
  want(plan->forYou);
  want(plan->best);
  want(plan->discover);
  for (const FreshRow& r : plan->news) want(r.items);
  if (!missing.empty())
    for (Card& c : loadCards(app, missing, &u)) cards.emplace(c.id, std::move(c));

  if (plan->hero != 0)
    if (auto it = cards.find(plan->hero); it != cards.end()) out.hero = it->second;
  for (const FreshRow& r : plan->news)
    out.fresh.push_back(Row{.id = r.id, .title = r.title, .kind = "new", .link = "", .items = cardsOf(r.items, cards)});
  out.forYou = cardsOf(plan->forYou, cards);
  out.best = cardsOf(plan->best, cards);
  out.discover = cardsOf(plan->discover, cards);
  return out;
}

// The titles whose card has a backdrop (as loadCards picks one: a usable backdrop, or a
// frame behind a tile splashed with frames and no lead), kept for the pictures' revision and
// the count of writes to the columns of works it reads (backdropsGeneration) it was read at:
// not with the library model, so that a forget of the model alone does not read them again.
struct BackdropTitles {
  int64_t rev = -1;
  uint64_t gen = 0, db = 0;
  uint64_t mark = 0;   // DB::writeMark before the read
  uint64_t moved = 0;  // backdropsMoved likewise
  std::shared_ptr<const std::unordered_set<int64_t>> ids;
};

// What moves whenever a write through the handle may change which works the list's statement
// joins a picture to, or how (the pictures themselves raise pictureRevision).
uint64_t backdropsGeneration(const db::DB& db) {
  return db.changesOf({"works.id", "works.splash", "works.splash_lead"});
}

// What moves whenever a write may move a picture to another owner or renumber a row: the
// rows written since then no longer tell every title whose list may have changed.
uint64_t backdropsMoved(const db::DB& db) {
  return db.setsOf("works.id") + db.setsOf("artwork.id") + db.setsOf("artwork.owner") + db.setsOf("artwork.owner_id");
}

// The kinds are tested on the owner index's entries first, so that only the backdrops' and
// frames' rows are read (not every poster's); the set drops the repeats. With owners given,
// only their pictures are read.
void readBackdropTitles(App& app, std::unordered_set<int64_t>& ids, const std::vector<int64_t>* owners = nullptr) {
  std::string sql =
      "SELECT a.owner_id FROM artwork a JOIN works w ON w.id = a.owner_id "
      "WHERE a.owner = 'work' AND a.kind IN ('backdrop', 'frame') AND a.state IN ('ready', 'stale') "
      "AND (a.kind = 'backdrop' OR (a.kind = 'frame' AND COALESCE(w.splash, '') = 'frames' AND w.splash_lead = 0))";
  std::vector<db::Value> args;
  if (owners) {
    sql += " AND a.owner_id IN (SELECT value FROM json_each(?))";
    args.emplace_back(db::jsonString(*owners));
  }
  for (db::Rows& r : db::rowsOf(*app.db, sql, db::Args(args))) {
    int64_t id = 0;
    if (r.scan(id)) ids.insert(id);
  }
}

constexpr size_t kBackdropRowsAtMost = 2000;  // rows written since a list that are read alone

// The kept list brought up to date by the owners of the rows written since it was read: the
// works rows written, and the owners of the pictures written (none removed, none moved to
// another owner, every row known); none when those do not tell every owner whose list may
// have changed.
std::optional<std::unordered_set<int64_t>> updatedBackdrops(App& app, const BackdropTitles& kept, int64_t rev,
                                                            uint64_t moved) {
  if (kept.db != app.db->id() || kept.moved != moved || !kept.ids) return std::nullopt;
  auto works = app.db->rowsWrittenSince("works", kept.mark);
  auto arts = app.db->rowsWrittenSince("artwork", kept.mark);
  if (!works || !arts || arts->removed || works->ids.size() + arts->ids.size() > kBackdropRowsAtMost)
    return std::nullopt;
  // The revision moved with no picture written through the handle: written elsewhere.
  if (rev != kept.rev && arts->ids.empty()) return std::nullopt;
  std::vector<int64_t> owners = std::move(works->ids);
  if (!arts->ids.empty())
    for (int64_t o : db::queryCol<int64_t>(*app.db,
                                           "SELECT owner_id FROM artwork WHERE owner = 'work' "
                                           "AND id IN (SELECT value FROM json_each(?))",
                                           db::jsonString(arts->ids)))
      owners.push_back(o);
  std::sort(owners.begin(), owners.end());
  owners.erase(std::unique(owners.begin(), owners.end()), owners.end());
  std::unordered_set<int64_t> ids = *kept.ids;
  for (int64_t o : owners) ids.erase(o);
  if (!owners.empty()) readBackdropTitles(app, ids, &owners);
  return ids;
}

std::shared_ptr<const std::unordered_set<int64_t>> backdropTitles(App& app) {
  // All before the read: a write during it makes the next call look again.
  BackdropTitles now{.rev = -1,
                     .gen = backdropsGeneration(*app.db),
                     .db = app.db->id(),
                     .mark = app.db->writeMark(),
                     .moved = backdropsMoved(*app.db),
                     .ids = nullptr};
  now.rev = pictureRevision(app);
  const std::string key = kBackdropsKey;
  auto read = [&app, now] {
    BackdropTitles b = now;
    auto ids = std::make_shared<std::unordered_set<int64_t>>();
    readBackdropTitles(app, *ids);
    b.ids = std::move(ids);
    return b;
  };
  auto kept = keptFor<BackdropTitles>(app, key, std::chrono::minutes(5), read);
  if (kept->rev == now.rev && now.rev >= 0 && kept->gen == now.gen && kept->db == now.db) return kept->ids;
  // Written since: the owners of the rows written read again, or every picture.
  kept = keptRemake<BackdropTitles>(app, key, std::chrono::minutes(5), [&app, now, kept, read] {
    if (now.rev < 0) return read();
    auto ids = updatedBackdrops(app, *kept, now.rev, now.moved);
    if (!ids) return read();
    BackdropTitles b = now;
    b.ids = std::make_shared<const std::unordered_set<int64_t>>(std::move(*ids));
    return b;
  });
  return kept->ids;
}

}  // namespace

void joinSuggestions(App& app) {
  HomeSeams& home = homeSeamsOf(app);
  home.suggestRows = suggestRows;
  // Kept with the library model: the key begins with "library", forgotten with it.
  home.libraryOf = [](App& a) {
    return keptFor<std::map<int64_t, int64_t>>(a, std::string(kLibraryKey) + " arrivals", std::chrono::minutes(5), [&a] {
      std::map<int64_t, int64_t> arrived;
      for (const auto& [id, t] : libraryOf(a)->titles) arrived.emplace(id, t.arrived);
      return arrived;
    });
  };
  app.catalog->markOpened = [](App& a, int64_t user, int64_t title) { markOpened(a, user, title); };
  if (!app.collections || !app.collections->suggest) return;
  suggestOf(app).seams.backdropTitles = backdropTitles;
  suggestOf(app).seams.heldCards = [](App& a, const std::vector<int64_t>& ids, const User& u) {
    std::map<int64_t, HeldCard> out;
    for (Card& c : loadCards(a, ids, &u)) {
      const bool backdrop = c.backdrop != 0;
      const int64_t id = c.id;
      out.emplace(id, HeldCard{.backdrop = backdrop, .card = std::move(c)});
    }
    return out;
  };
}

}  // namespace brindel::server
