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
  std::shared_ptr<const std::unordered_set<int64_t>> ids;
};

// What moves whenever a write through the handle may change which works the list's statement
// joins a picture to, or how (the pictures themselves raise pictureRevision).
uint64_t backdropsGeneration(const db::DB& db) {
  return db.changesOf({"works.id", "works.splash", "works.splash_lead"});
}

// The kinds are tested on the owner index's entries first, so that only the backdrops' and
// frames' rows are read (not every poster's); the set drops the repeats.
BackdropTitles readBackdropTitles(App& app, int64_t rev, uint64_t gen) {
  auto ids = std::make_shared<std::unordered_set<int64_t>>();
  for (db::Rows& r : db::rowsOf(*app.db,
                                "SELECT a.owner_id FROM artwork a JOIN works w ON w.id = a.owner_id "
                                "WHERE a.owner = 'work' AND a.kind IN ('backdrop', 'frame') AND a.state IN ('ready', 'stale') "
                                "AND (a.kind = 'backdrop' "
                                "OR (a.kind = 'frame' AND COALESCE(w.splash, '') = 'frames' AND w.splash_lead = 0))")) {
    int64_t id = 0;
    if (r.scan(id)) ids->insert(id);
  }
  return BackdropTitles{.rev = rev, .gen = gen, .db = app.db->id(), .ids = std::move(ids)};
}

std::shared_ptr<const std::unordered_set<int64_t>> backdropTitles(App& app) {
  // Both before the read: a write during it makes the next call read again.
  const uint64_t gen = backdropsGeneration(*app.db);
  const int64_t rev = pictureRevision(app);
  const std::string key = kBackdropsKey;
  auto read = [&app, rev, gen] { return readBackdropTitles(app, rev, gen); };
  auto kept = keptFor<BackdropTitles>(app, key, std::chrono::minutes(5), read);
  if (kept->rev != rev || rev < 0 || kept->gen != gen || kept->db != app.db->id())
    kept = keptRemake<BackdropTitles>(app, key, std::chrono::minutes(5), read);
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
