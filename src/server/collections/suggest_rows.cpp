/*
 * Plans one viewer's suggestions: the hero, then the rows below it. The library, the viewer model
 * and the fixed parts are combined into one scored list, and everything is chosen from that list,
 * except the heroes left part-way, scored apart, and the fallback hero, drawn from the visible
 * library by quality. The choices run in a fixed order, and a set of taken ids carries each choice
 * forward so that a title appears once. Draws depend on the visit's seed and the title ids, not on
 * a running generator, so the same input gives the same picks again.
 */
#include "server/collections/suggest_rows.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <unordered_set>

#include "base/clock.h"
#include "base/jsonvalue.h"
#include "base/pcg.h"
#include "db/settings.h"
#include "db/read.h"
#include "http/api.h"
#include "http/body.h"
#include "server/accounts/ages.h"
#include "server/accounts/users.h"
#include "server/accounts/visibility.h"
#include "server/collections/install.h"
#include "server/core/app.h"
#include "server/core/memo.h"
#include "server/web/http.h"

namespace brindel::server {

namespace {

constexpr int64_t kNewFor = 5184000;  // 60 days
// Used by bestHeroCands, where the penalty starts at 3 points: 1.5 after one week, 0.75 after two.
constexpr double kHeroPenaltyHalfLife = 604800;  // a former hero's penalty halves each week
constexpr size_t kGroupCands = 40;
constexpr size_t kForYouPool = 60;
constexpr size_t kRowLength = 30;
constexpr size_t kRecentHeroes = 5;
constexpr int kEnoughBanners = 3;
constexpr size_t kMaxShown = 500;
// The first three are mixed into the visit's seed so that the hero, "for you" and discover draws
// are independent though they share it. kTurnSalt is used as the generator's second argument
// instead. Changing one changes the picks of visits already under way.
constexpr uint64_t kHeroSalt = 1, kForYouSalt = 2, kDiscoverSalt = 3, kTurnSalt = 7;

int64_t planNow(App& app) { return base::unixSeconds(app.clock->now()); }

// The list above for every viewer outside worlds, kept with the library model (forgotten with
// it when titles change; readLibrary stores the one its own pass read) for the ages' revision
// it was read at, so that a recomputation of ages or audiences is seen by the next planning.
std::shared_ptr<const ShownTitles> shownTitles(App& app) {
  // Taken before the titles are read: if the ages are written in between, the list carries the
  // older revision and the next planning reads it again, instead of old audiences passing for new
  // ones.
  const int64_t rev = agesRevision(app);
  const std::string key = kShownKey;
  auto read = [&app, rev] { return ShownTitles{.rev = rev, .titles = readShownTitles(app, {})}; };
  auto kept = keptFor<ShownTitles>(app, key, std::chrono::minutes(5), read);
  // A negative revision never counts as a match, so the list is then read again at each call.
  if (kept->rev != rev || rev < 0) kept = keptRemake<ShownTitles>(app, key, std::chrono::minutes(5), read);
  return kept;
}

// The ids of the films and series the user may see that are playable, in id order. The
// audience condition is tested here on the kept columns rather than joined to a query: a
// lookup per title in SQL cost more than the rest of the planning.
std::vector<int64_t> visibleTitles(App& app, const User& u) {
  const db::Clause world = worldScope(app, &u, "w.id");
  std::shared_ptr<const ShownTitles> kept;
  std::vector<ShownTitle> read;
  // Only the list without a world condition can be shared between viewers; a world's list is read
  // for this call alone.
  if (world.empty()) kept = shownTitles(app);
  else read = readShownTitles(app, world);
  // Binds to one of the two lists without copying; `kept` holds the shared one alive through the
  // loop.
  const std::vector<ShownTitle>& titles = kept ? kept->titles : read;
  std::vector<int64_t> out;
  out.reserve(titles.size());
  for (const ShownTitle& t : titles)
    if (audienceAllows(&u, t.audience, t.ageAny)) out.push_back(t.id);
  return out;
}

// The titles of the list that are not taken and that the filter keeps, copied in list order.
template <class Keep>
std::vector<Scored> untaken(const std::vector<Scored>& list, const std::unordered_set<int64_t>& taken, Keep keep) {
  std::vector<Scored> out;
  for (const Scored& s : list)
    if (keep(s) && !taken.contains(s.id)) out.push_back(s);
  return out;
}

// Must follow each choice and come before the next one, or the next row could repeat its titles.
void takeAll(std::unordered_set<int64_t>& taken, const std::vector<Scored>& list) {
  for (const Scored& s : list) taken.insert(s.id);
}

// The first n untaken titles of the list in byKey's order, without sorting the rest.
std::vector<Scored> firstBy(const std::vector<Scored>& list, const std::unordered_set<int64_t>& taken,
                            double (*order)(const Scored&), size_t n) {
  std::vector<std::pair<double, size_t>> keyed;
  keyed.reserve(list.size());
  for (size_t i = 0; i < list.size(); ++i)
    if (!taken.contains(list[i].id)) keyed.emplace_back(order(list[i]), i);
  const size_t k = std::min(n, keyed.size());
  // Equal keys fall to the earlier place in the list, so the result is what a stable sort of the
  // whole list would begin with, at the cost of ordering only k entries.
  std::partial_sort(keyed.begin(), keyed.begin() + static_cast<std::ptrdiff_t>(k), keyed.end(),
                    [](const auto& a, const auto& b) { return a.first != b.first ? a.first > b.first : a.second < b.second; });
  std::vector<Scored> out;
  out.reserve(k);
  for (size_t i = 0; i < k; ++i) out.push_back(list[keyed[i].second]);
  return out;
}

// Both bounds are strict: an arrival exactly at lib.base still belongs to the first filling, and
// one exactly 60 days old is no longer new. A time of 0, as for a title never improved, fails
// whenever base is not negative.
bool newSince(int64_t at, const Library& lib, int64_t now) { return at > lib.base && now - at < kNewFor; }

// A fresh row: the untaken titles new by `at`, latest first, cut to 30, in newOrder.
FreshRow freshOf(std::string id, std::string title, const std::vector<Scored>& list,
                 const std::unordered_set<int64_t>& taken, const Library& lib, int64_t now, int64_t Scored::*at) {
  FreshRow row{.id = std::move(id), .title = std::move(title), .items = {}};
  row.items = untaken(list, taken, [&](const Scored& s) { return newSince(s.*at, lib, now); });
  // Recency decides which titles stay and newOrder only how they are laid out. With 45 new titles
  // the 15 oldest are dropped even if the viewer would like them better, so the cut must come
  // between the two sorts.
  std::stable_sort(row.items.begin(), row.items.end(), [at](const Scored& a, const Scored& b) { return a.*at > b.*at; });
  if (row.items.size() > kRowLength) row.items.resize(kRowLength);
  byKey(row.items, newOrder);
  return row;
}

// Whether the setting "home" turns the row "Improved quality" on.
bool improvedRow(App& app) {
  // The row stays off when the setting is missing, is not an object, or holds anything but a
  // boolean true.
  base::Json j;
  if (!db::getSetting(*app.db, "home", j) || !j.is_object()) return false;
  const base::Json* v = base::findMember(j, "improved");
  return v && v->is_boolean() && v->get<bool>();
}

// The cards of the ids not yet held, added to the plan's.
void loadHeld(App& app, const User& u, const std::vector<int64_t>& ids, std::map<int64_t, HeldCard>& cards) {
  // Without this seam no card is ever added, and candidates tested against the plan's cards then
  // count as having no backdrop.
  auto& seam = suggestOf(app).seams.heldCards;
  if (!seam) return;
  std::vector<int64_t> missing;
  // A title can stand in several groups at once, such as news and best; it is asked for once.
  std::unordered_set<int64_t> asked;
  for (int64_t id : ids)
    if (!cards.contains(id) && asked.insert(id).second) missing.push_back(id);
  if (missing.empty()) return;
  for (auto& [id, c] : seam(app, missing, u)) cards.emplace(id, std::move(c));
}

std::vector<int64_t> scoredIDs(std::initializer_list<const std::vector<Scored>*> lists) {
  std::vector<int64_t> out;
  for (const auto* l : lists)
    for (const Scored& s : *l) out.push_back(s.id);
  return out;
}

// The hero groups of step 3: seasons, news, left and the best.
struct HeroGroups {
  std::vector<Scored> seasons, news, left, best;
};

HeroGroups groupsOf(const ScoredTitles& sc, int64_t now) {
  HeroGroups g;
  const Library& lib = *sc.library;
  const Viewer& v = sc.viewer;
  for (const Scored& s : sc.list) {
    if (!newSince(s.news, lib, now)) continue;
    // A season counts for this group only when it came after the viewer's latest watched mark, and
    // then whatever its quality. Any other new title, including one watched since its season came,
    // must reach the library's mean quality to be news.
    auto w = v.watched.find(s.id);
    if (w != v.watched.end() && s.season && s.news > w->second) g.seasons.push_back(s);
    else if (s.quality >= lib.mean) g.news.push_back(s);
  }
  // The map has no order of its own, so the films are sorted by latest progress, then by lower id,
  // to keep the group the same from one planning to the next.
  std::vector<std::pair<int64_t, int64_t>> left(v.left.begin(), v.left.end());
  std::sort(left.begin(), left.end(), [](const auto& a, const auto& b) {
    return a.second != b.second ? a.second > b.second : a.first < b.first;
  });
  // Scored with points rather than taken from sc.list, which leaves out titles in progress. A film
  // watched within the year is still refused.
  for (const auto& [id, at] : left) {
    auto t = lib.titles.find(id);
    Scored s;
    if (t != lib.titles.end() && points(t->second, lib, v, now, s)) g.left.push_back(s);
  }
  // sc.list is already sorted by score, so its first 40 are the 40 best.
  g.best.assign(sc.list.begin(), sc.list.begin() + std::min(sc.list.size(), kGroupCands));
  return g;
}

// The first 40 titles of a group that may be drawn whatever their card.
std::vector<Scored> drawable(const std::vector<Scored>& list, const std::string& kind, const Viewer& v, int64_t start) {
  // The backdrop test passes everything here, so only the viewer's own history rules titles out.
  // This bounds the cards loaded for the group to 40; heroCands runs again afterwards with the
  // real backdrops.
  std::vector<Scored> out;
  for (const HeroCand& c :
       heroCands(list, kind, [](const Scored& s) { return s.news; }, v, [](int64_t) { return true; }, start)) {
    if (!c.why.empty()) continue;
    out.push_back(c.s);
    if (out.size() >= kGroupCands) break;
  }
  return out;
}

// Calls f(title, its fixed parts) for each title of the visible ids (in id order) that the
// library has, walking both lists once.
template <class F>
void eachVisible(const std::vector<int64_t>& visible, const FixedScores& fixed, F f) {
  // Both lists must be in ascending id order, or matches are missed. With visible 3, 5, 9 and rows
  // 2, 5, 9, id 3 moves the row on to 5 without a match, then 5 and 9 match.
  auto row = fixed.rows.begin();
  for (int64_t id : visible) {
    while (row != fixed.rows.end() && row->first->id < id) ++row;
    if (row == fixed.rows.end()) return;
    if (row->first->id == id) f(*row->first, row->second);
  }
}

// The fifth group: every title of the library the user may see, by its quality alone. Which
// titles have a backdrop comes from the catalog's kept list when it has one: only the titles
// with one are candidates then (a title without could never be drawn, so the draw is the same)
// and only the drawn hero's card is loaded (by the caller), not the library's.
std::vector<HeroCand> libraryCands(App& app, const User& u, SuggestPlan& plan, const ScoredTitles& sc, int64_t start,
                                   int64_t seed) {
  std::shared_ptr<const std::unordered_set<int64_t>> only;
  // Both seams are needed: one tells which titles have a backdrop, the other loads the drawn
  // hero's card later. With only one of them, the cards of all the visible titles are loaded
  // instead.
  const bool kept = suggestOf(app).seams.backdropTitles && suggestOf(app).seams.heldCards;
  if (kept) only = suggestOf(app).seams.backdropTitles(app);
  std::vector<Scored> all;
  // When the kept list is in use but absent or empty, there are no candidates and so no hero from
  // the library.
  if (!kept || (only && !only->empty()))
    eachVisible(sc.visible, *sc.fixed, [&](const LibTitle& t, const FixedParts& f) {
      // The score is the quality alone and the personal parts stay 0. `kind` is a view into the
      // library's title, so the library must outlive the candidates; the plan holds it.
      if (!only || only->contains(t.id))
        all.push_back(Scored{.id = t.id, .score = f.quality, .quality = f.quality, .kind = t.kind});
    });
  HasBackdrop backdrop;
  if (kept) {
    backdrop = [](int64_t) { return true; };
  } else {
    loadHeld(app, u, scoredIDs({&all}), plan.cards);
    backdrop = [&plan](int64_t id) {
      auto c = plan.cards.find(id);
      return c != plan.cards.end() && c->second.backdrop;
    };
  }
  // Reads plan.viewer, not sc.viewer: the caller has already moved the viewer into the plan.
  std::vector<HeroCand> cands = bestHeroCands(all, plan.viewer, backdrop, start);
  // In a small library the five latest heroes may be all there is to draw. They are then allowed
  // again, still with their score penalties, while titles without a backdrop stay out.
  if (heroDrawn(cands, seed) == 0)
    for (HeroCand& c : cands)
      if (c.why == "recent") c.why.clear();
  // Relabelled from "best" so that the plan's heroFrom names the group the hero really came from.
  for (HeroCand& c : cands) c.kind = "library";
  return cands;
}

}  // namespace

// The playable films and series, in id order, with their audiences and ages; the world's
// condition (when the user has one) joined to the query.
std::vector<ShownTitle> readShownTitles(App& app, const db::Clause& world) {
  std::vector<db::Value> args;
  world.appendTo(args);
  std::vector<ShownTitle> out;
  for (db::Rows& r : db::rowsOf(*app.db,
                                "SELECT w.id, w.audience, w.age_any FROM works w WHERE w.kind IN ('movie', 'series') "
                                "AND w.playable = 1" +
                                    (world.empty() ? std::string() : " AND " + world.sql),
                                db::Args(args))) {
    ShownTitle t;
    // A row with a column that cannot be read is left out, so its title is not shown, rather than
    // shown with an unknown audience.
    if (r.get(0, t.id) && r.get(1, t.audience) && r.get(2, t.ageAny)) out.push_back(std::move(t));
  }
  // The query asks for no order; the id order made here is what visibleTitles passes on and
  // eachVisible relies on.
  std::sort(out.begin(), out.end(), [](const ShownTitle& a, const ShownTitle& b) { return a.id < b.id; });
  return out;
}

// ---- state ----

SuggestState& suggestOf(App& app) { return *app.collections->suggest; }

// ---- the scored titles ----

namespace {

// The viewer's fixed parts for the library: kept per user while the library and the taste half
// are the ones they were computed from, computed afresh for a viewer without a kept taste.
std::shared_ptr<const FixedScores> fixedScoresOf(App& app, int64_t user, const std::shared_ptr<const Library>& lib,
                                                 const Viewer& v) {
  auto make = [&] {
    auto f = std::make_shared<FixedScores>();
    f->library = lib;
    f->taste = v.tasteHalf;
    f->rows.reserve(lib->titles.size());
    // The rows point into the library's own titles and FixedScores does not keep the library
    // alive, so whoever uses them must hold it, as ScoredTitles does.
    for (const auto& [id, t] : lib->titles) f->rows.emplace_back(&t, fixedParts(t, *lib, v));
    std::sort(f->rows.begin(), f->rows.end(), [](const auto& a, const auto& b) { return a.first->id < b.first->id; });
    return std::shared_ptr<const FixedScores>(std::move(f));
  };
  if (!v.tasteHalf || !app.collections || !app.collections->suggest) return make();
  auto& kept = suggestOf(app).fixed;
  // The entry's links are weak: once the old library or taste is gone, lock() gives null and
  // cannot match the current one, even if a new object took the same address.
  if (auto k = kept.load(user); k && (*k)->library.lock() == lib && (*k)->taste.lock() == v.tasteHalf) return *k;
  auto made = make();
  kept.store(user, made);
  return made;
}

}  // namespace

ScoredTitles scoredSuggestions(App& app, const User& u, int64_t now, int64_t start) {
  ScoredTitles out;
  // The order matters: the taste half is computed from this library and the fixed parts from both,
  // so one library must serve the whole planning even if a newer one is stored meanwhile.
  out.library = libraryOf(app);
  out.viewer = viewerOf(app, u, out.library, now, start);
  out.fixed = fixedScoresOf(app, u.id, out.library, out.viewer);
  out.visible = visibleTitles(app, u);
  out.list.reserve(out.visible.size());
  // score(): a title in progress is left out, the rest scored at this time.
  eachVisible(out.visible, *out.fixed, [&](const LibTitle& t, const FixedParts& f) {
    Scored s;
    if (!out.viewer.going.contains(t.id) && timedPoints(t, f, out.viewer, now, s)) out.list.push_back(std::move(s));
  });
  // Sorted through their places, so that each title moves once.
  std::vector<std::pair<double, size_t>> order;
  order.reserve(out.list.size());
  for (size_t i = 0; i < out.list.size(); ++i) order.emplace_back(out.list[i].score, i);
  // Equal scores fall by place, which is by lower id since the list was filled in id order.
  // groupsOf and the rows rely on this descending order.
  std::sort(order.begin(), order.end(),
            [](const auto& a, const auto& b) { return a.first != b.first ? a.first > b.first : a.second < b.second; });
  std::vector<Scored> sorted;
  sorted.reserve(order.size());
  for (const auto& [score, i] : order) sorted.push_back(std::move(out.list[i]));
  out.list = std::move(sorted);
  return out;
}

// ---- draws ----

std::vector<Scored> pickDrawn(const std::vector<Scored>& list, size_t n, int64_t seed, uint64_t salt,
                              double temperature) {
  if (list.empty()) return {};
  // Measuring scores from the top keeps every weight at 1 or less, so exp cannot overflow however
  // large the scores are.
  double top = list.front().score;
  for (const Scored& s : list) top = std::max(top, s.score);
  std::vector<std::pair<double, size_t>> keyed;
  keyed.reserve(list.size());
  for (size_t i = 0; i < list.size(); ++i) {
    // The temperature sets how far luck may overturn the scores. A title one point below the top
    // weighs 0.37 at temperature 1 and 0.26 at 0.75; between two such titles at temperature 1, the
    // better one comes first about 73% of the time.
    const double w = std::exp((list[i].score - top) / temperature);
    // Each title has its own generator, made from the seed and its id, so its luck does not depend
    // on its place or on which other titles are in the list.
    base::Pcg g(static_cast<uint64_t>(seed) ^ salt, static_cast<uint64_t>(list[i].id));
    // Sorting by log(u) / w, highest first, draws without replacement with chances in proportion
    // to the weights: a small weight pushes the negative key further down. The 1e-12 keeps the
    // logarithm finite when u is 0.
    keyed.emplace_back(std::log(g.unit() + 1e-12) / w, i);
  }
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<Scored> out;
  for (size_t i = 0; i < std::min(n, keyed.size()); ++i) out.push_back(list[keyed[i].second]);
  return out;
}

std::vector<HeroCand> heroCands(const std::vector<Scored>& list, const std::string& kind,
                                const std::function<int64_t(const Scored&)>& since, const Viewer& v,
                                const HasBackdrop& backdrop, int64_t start) {
  // Finds the hero shown last before this visit. Showings since `start` are ignored, so planning
  // again within the visit does not rule out the hero it has just shown. Equal times fall to the
  // lower id, as the map has no order.
  int64_t last = 0, lastAt = 0;
  for (const auto& [id, imp] : v.seen)
    if (imp.heroAt > 0 && imp.heroAt < start && (imp.heroAt > lastAt || (imp.heroAt == lastAt && id < last)))
      last = id, lastAt = imp.heroAt;
  std::vector<HeroCand> out;
  out.reserve(list.size());
  for (const Scored& s : list) {
    const Impression& imp = v.impressionOf(s.id);
    HeroCand c{.s = s, .kind = kind, .since = since(s), .why = ""};
    // The first reason that applies is kept, and an empty `why` means the title may be drawn.
    // "enough" lasts only until something happens: with three showings, the latest at 1000, a
    // title new since 900 is held back, but a season arriving at 1100 frees it.
    if (!backdrop(s.id)) c.why = "backdrop";
    else if (last != 0 && s.id == last) c.why = "last";
    else if (kind == "news" && imp.opened) c.why = "opened";
    else if (imp.heroes >= kEnoughBanners && imp.heroAt < start && imp.heroAt >= c.since) c.why = "enough";
    out.push_back(std::move(c));
  }
  return out;
}

std::vector<HeroCand> bestHeroCands(const std::vector<Scored>& list, const Viewer& v, const HasBackdrop& backdrop,
                                    int64_t start) {
  std::vector<std::pair<int64_t, int64_t>> past;  // (heroAt, id)
  for (const auto& [id, imp] : v.seen)
    if (imp.heroAt > 0 && imp.heroAt < start) past.emplace_back(imp.heroAt, id);
  std::sort(past.begin(), past.end(), [](const auto& a, const auto& b) {
    return a.first != b.first ? a.first > b.first : a.second < b.second;
  });
  // The five latest heroes from before this visit are barred outright; older ones only lose points
  // below.
  std::unordered_set<int64_t> recent;
  for (size_t i = 0; i < std::min(past.size(), kRecentHeroes); ++i) recent.insert(past[i].second);
  std::vector<HeroCand> out;
  out.reserve(list.size());
  for (const Scored& s : list) {
    const Impression& imp = v.impressionOf(s.id);
    HeroCand c{.s = s, .kind = "best", .since = 0, .why = ""};
    if (!backdrop(s.id)) c.why = "backdrop";
    else if (recent.contains(s.id)) c.why = "recent";
    // Lowers the candidate's own copy of the score, which heroDrawn draws by; the title's score in
    // the scored list is unchanged.
    if (imp.heroAt > 0 && imp.heroAt < start)
      c.s.score -= 3 * std::pow(0.5, static_cast<double>(start - imp.heroAt) / kHeroPenaltyHalfLife);
    // Four unopened showings cost 1.2 points, and the cost stops at 2 from about seven on. Time is
    // taken at the visit's start, not now, so the penalty does not drift during a visit and change
    // the hero.
    c.s.score -= std::min(0.3 * pastUnopened(imp, start, start), 2.0);
    out.push_back(std::move(c));
  }
  return out;
}

// Returns 0 when no candidate is free. The same candidates and seed give the same id, so
// libraryCands can test a draw that planSuggestions then repeats.
int64_t heroDrawn(const std::vector<HeroCand>& cands, int64_t seed) {
  std::vector<Scored> free;
  for (const HeroCand& c : cands)
    if (c.why.empty()) free.push_back(c.s);
  auto drawn = pickDrawn(free, 1, seed, kHeroSalt, 1.0);
  return drawn.empty() ? 0 : drawn.front().id;
}

// ---- orders ----

std::vector<Scored> mostAlike(std::vector<Scored> list) {
  std::erase_if(list, [](const Scored& s) { return s.like == 0; });
  // The likeness counts in full and all the rest at a tenth: taste 2 with score 5 gives 2.3, ahead
  // of taste 1 with score 9, which gives 1.8. The list is a copy, so the caller's scores stay as
  // they were.
  for (Scored& s : list) s.score = s.taste + 0.1 * (s.score - s.taste);
  std::stable_sort(list.begin(), list.end(), [](const Scored& a, const Scored& b) { return a.score > b.score; });
  return list;
}

void bySeed(std::vector<Scored>& list, const Viewer& v) {
  auto weight = [&v](int64_t seed) {
    auto it = v.seeds.find(seed);
    return it == v.seeds.end() ? 0.0 : it->second;
  };
  // Titles from the same watched title stand together, the most watched seed first. The last test
  // on the id keeps two seeds of equal weight from mixing their titles.
  std::stable_sort(list.begin(), list.end(), [&weight](const Scored& a, const Scored& b) {
    if (a.like == b.like) return a.taste > b.taste;
    const double wa = weight(a.like), wb = weight(b.like);
    if (wa != wb) return wa > wb;
    return a.like < b.like;
  });
}

double newOrder(const Scored& s) { return s.affinity() + s.fresh; }
double bestChoice(const Scored& s) { return s.quality + s.boost; }
double bestOrder(const Scored& s) { return s.boost + s.quality + 0.5 * s.affinity(); }
double rareOrder(const Scored& s) { return 0.5 * s.affinity() + s.quality; }

void byKey(std::vector<Scored>& list, double (*order)(const Scored&)) {
  std::stable_sort(list.begin(), list.end(), [order](const Scored& a, const Scored& b) { return order(a) > order(b); });
}

// ---- the plan ----

std::optional<SuggestPlan> planSuggestions(App& app, const User& u, bool peek) {
  const int64_t now = planNow(app);
  SuggestPlan plan;
  // Comes first because its start and seed govern every later step: which showings count as past,
  // and what each draw gives.
  plan.visit = visitOf(app, u.id, now, peek);
  const int64_t start = plan.visit.start, seed = plan.visit.seed;
  ScoredTitles sc = scoredSuggestions(app, u, now, start);
  if (sc.library->titles.empty()) return std::nullopt;
  // Held by the plan because its titles' `kind` views point into this library and outlive `sc`.
  plan.library = sc.library;
  const Library& lib = *plan.library;

  HeroGroups g = groupsOf(sc, now);
  // A peek keeps the groups whole, so that titles ruled out remain listed with their reasons.
  if (!peek) {
    g.seasons = drawable(g.seasons, "season", sc.viewer, start);
    g.news = drawable(g.news, "news", sc.viewer, start);
  }
  loadHeld(app, u, scoredIDs({&g.seasons, &g.news, &g.left, &g.best}), plan.cards);
  auto backdrop = [&plan](int64_t id) {
    auto c = plan.cards.find(id);
    return c != plan.cards.end() && c->second.backdrop;
  };
  auto news = [](const Scored& s) { return s.news; };
  plan.heroSeasons = heroCands(g.seasons, "season", news, sc.viewer, backdrop, start);
  plan.heroNews = heroCands(g.news, "news", news, sc.viewer, backdrop, start);
  const auto& left = sc.viewer.left;
  plan.heroLeft = heroCands(
      g.left, "left",
      [&left](const Scored& s) {
        auto it = left.find(s.id);
        return it == left.end() ? int64_t{0} : it->second;
      },
      sc.viewer, backdrop, start);
  plan.heroBest = bestHeroCands(g.best, sc.viewer, backdrop, start);

  // In about one visit in five, films left part-way are tried before news. The seed decides it, so
  // it stays the same for the whole visit.
  plan.leftTurn = base::Pcg(static_cast<uint64_t>(seed), kTurnSalt).unit() < 0.2;
  std::vector<const std::vector<HeroCand>*> order = {&plan.heroSeasons, &plan.heroNews, &plan.heroLeft, &plan.heroBest};
  if (plan.leftTurn) std::swap(order[1], order[2]);
  // Moved only after the last use of `left`, which refers into sc.viewer. From here on the viewer
  // is read through the plan.
  plan.viewer = std::move(sc.viewer);

  std::unordered_set<int64_t> taken;
  const HeroCand* drawn = nullptr;
  // `drawn` points into one of the plan's candidate lists, so that list must not be changed while
  // the pointer is in use.
  auto tryGroup = [&](const std::vector<HeroCand>& cands) {
    if (int64_t id = heroDrawn(cands, seed); id != 0)
      for (const HeroCand& c : cands)
        if (c.s.id == id) return drawn = &c, true;
    return false;
  };
  bool found = false;
  // Groups are tried in order and the first with a free candidate gives the hero; scores are never
  // compared between groups.
  for (const auto* cands : order)
    if ((found = tryGroup(*cands))) break;
  if (!found) {
    plan.heroLibrary = libraryCands(app, u, plan, sc, start, seed);
    if (tryGroup(plan.heroLibrary)) loadHeld(app, u, {drawn->s.id}, plan.cards);
  }
  if (drawn) {
    plan.hero = drawn->s.id;
    plan.heroFrom = drawn->kind;
    taken.insert(plan.hero);
    // The hero is marked once per visit: after the first marking its heroAt is no longer before
    // `start`. A peek marks nothing.
    if (!peek && plan.viewer.impressionOf(plan.hero).heroAt < start)
      markHero(app, u.id, plan.hero, now, start, drawn->since);
  }

  // Rows are filled from the most personal on, each taking its titles away from those after it, so
  // reordering these blocks changes what every later row can hold.
  std::vector<Scored> pool = mostAlike(untaken(sc.list, taken, [](const Scored& s) { return s.like != 0; }));
  if (pool.size() > kForYouPool) pool.resize(kForYouPool);
  plan.forYou = pickDrawn(pool, kRowLength, seed, kForYouSalt, 0.75);
  takeAll(taken, plan.forYou);
  // Only arranges the 30 drawn titles; done before the draw it would change nothing but the order
  // of the input.
  bySeed(plan.forYou, plan.viewer);

  plan.news.push_back(freshOf("new", "Recently added", sc.list, taken, lib, now, &Scored::news));
  takeAll(taken, plan.news.back().items);
  if (improvedRow(app)) {
    plan.news.push_back(freshOf("improved", "Improved quality", sc.list, taken, lib, now, &Scored::improved));
    takeAll(taken, plan.news.back().items);
  }

  plan.best = firstBy(sc.list, taken, bestChoice, kRowLength);
  takeAll(taken, plan.best);
  byKey(plan.best, bestOrder);

  // Discover keeps titles of at least mean quality that the viewer has hardly been shown. Two
  // unopened showings two weeks old still count as 1 and keep a title out; soon after, it may
  // return.
  std::vector<Scored> rare = untaken(sc.list, taken, [&](const Scored& s) {
    return s.quality >= lib.mean && pastUnopened(plan.viewer.impressionOf(s.id), start, now) < 1;
  });
  // The draw then goes by quality alone; taste only enters the layout, through rareOrder.
  for (Scored& s : rare) s.score = s.quality;
  plan.discover = pickDrawn(rare, kRowLength, seed, kDiscoverSalt, 0.75);
  byKey(plan.discover, rareOrder);
  return plan;
}

// ---- routes ----

void apiSuggest(App& app, http::Mux& mux) {
  // The handlers run after this function returns, so they capture a pointer to the app, which must
  // outlive the mux.
  App* a = &app;
  mux.route("POST /api/impressions", requireUser(http::handler([a](http::Request& r) -> base::Result<base::Json> {
              const auto u = currentUser(r);
              auto body = http::readJSON(r);
              if (!body) return base::fail(body.error());
              auto ids = http::memberOf<std::vector<int64_t>>(*body, "ids", "a list of title ids");
              if (!ids) return base::fail(ids.error());
              // A body without "ids" counts as an empty list, not an error.
              std::vector<int64_t> list = ids->value_or(std::vector<int64_t>{});
              // Ids past the first 500 are dropped silently and the answer is still ok.
              if (list.size() > kMaxShown) list.resize(kMaxShown);
              const int64_t now = planNow(*a);
              // The same `now` dates the showings and finds the visit's start, so the two cannot
              // disagree at the edge of a visit.
              if (auto w = markShown(*a, u->id, list, now, visitStart(*a, u->id, now)); !w) return base::fail(w.error());
              return base::Json{{"ok", true}};
            })));
  adminRoute(mux, "GET /api/admin/profile/suggestions", [a](http::Request& r) { return suggestView(*a, r); });
}

}  // namespace brindel::server
