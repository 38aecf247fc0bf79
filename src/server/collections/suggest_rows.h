// The personal part of a viewer's home page: a hero (the title shown large, with its
// backdrop) and the rows "For you", "Recently added", "Improved quality" (when the setting
// "home" turns it on), the best titles and the titles "To discover". No title is planned
// twice: the hero and each row take their titles out of what the next rows may use. Every
// random choice is a draw seeded from the viewer's visit, so the page stays the same within
// a visit and changes with the next one; the hero is recorded once per visit.
//
// The cards belong to the catalog, which sits above this room: the planning asks for them
// through the seam heldCards and keeps them opaque; the catalog's suggestRows turns a plan
// into the cards of the home answer.
//
// Threads: any task. A plan belongs to one request; the visits are locked by visits.h.
#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "db/cache.h"
#include "db/read.h"
#include "server/core/memo.h"
#include "server/collections/suggest_models.h"
#include "server/collections/visits.h"

namespace brindel::http {
class Mux;
class Request;
}

namespace brindel::server {

// A card the catalog loaded for the planning: whether it has a backdrop, and the card itself
// (the catalog's Card, taken back by the catalog).
struct HeldCard {
  bool backdrop = false;
  std::any card;
};

struct SuggestSeams {
  // The catalog's cards of the titles for the viewer; a title without a card is absent.
  // Unset: no title has a card (no hero, no row).
  std::function<std::map<int64_t, HeldCard>(App&, const std::vector<int64_t>&, const User&)> heldCards;
  // The titles whose card has a backdrop, whoever views them, kept while the pictures stand
  // still: the library's hero group asks it rather than loading every title's card. Unset:
  // the cards are loaded.
  std::function<std::shared_ptr<const std::unordered_set<int64_t>>(App&)> backdropTitles;
};

struct KeptAfresh;

// Each title's fixed parts of the score for one viewer, in id order, kept for the library and
// the taste half they were computed from: they stand while both are the ones in use.
struct FixedScores {
  std::weak_ptr<const Library> library;
  std::weak_ptr<const Viewer> taste;
  std::vector<std::pair<const LibTitle*, FixedParts>> rows;  // into the library, by id
};

// What the suggestions keep on the App (App::collections->suggest).
struct SuggestState {
  VisitBook visits;
  SuggestSeams seams;
  // Each viewer's watched marks, progress and impressions as viewerOf read them, kept while no
  // write has ended since (suggest_models.cpp).
  db::WriteKept<int64_t, std::shared_ptr<const KeptAfresh>> afresh{1024};
  // Each viewer's fixed parts (scoredSuggestions), by user id.
  Capped<int64_t, std::shared_ptr<const FixedScores>> fixed{256};
  // Every title's row and arrivals between library models (readLibrary, forgetLibraryOf).
  KeptLibrary kept;
};
SuggestState& suggestOf(App& app);
// Makes the state and sets the invariants sweep's pruning of impressions.
void installSuggest(App& app);

// A hero candidate: its score, its group, when it became a candidate, why it may not be drawn.
struct HeroCand {
  Scored s;            // its Score lowered for the best candidates
  std::string kind;    // "season", "news", "left", "best" or "library"
  int64_t since = 0;   // news for season and news, the latest progress for left, else 0
  std::string why;     // "" when it may be drawn; "backdrop", "last", "opened", "enough", "recent"
};

struct FreshRow {
  std::string id;     // "new" or "improved"
  std::string title;  // "Recently added" or "Improved quality"
  std::vector<Scored> items;
};

struct SuggestPlan {
  int64_t hero = 0;
  std::string heroFrom;  // the hero's group, "" for none
  server::Visit visit;
  std::vector<HeroCand> heroSeasons, heroNews, heroLeft, heroBest, heroLibrary;
  bool leftTurn = false;  // this visit tries the films left part-way before the new titles
  std::vector<Scored> forYou, best, discover;
  std::vector<FreshRow> news;
  std::map<int64_t, HeldCard> cards;  // the cards loaded while planning
  server::Viewer viewer;
  std::shared_ptr<const server::Library> library;
};

// The scored titles: every title the user may see that has a score, best first (equal scores
// in id order), with
// the models they were scored by.
struct ScoredTitles {
  std::vector<Scored> list;
  std::vector<int64_t> visible;  // the titles the user may see, in id order
  std::shared_ptr<const server::Library> library;
  server::Viewer viewer;
  std::shared_ptr<const FixedScores> fixed;  // the library's titles as scored for the viewer
};
ScoredTitles scoredSuggestions(App& app, const User& u, int64_t now, int64_t start);

// The playable films and series, in id order, with their audiences and ages; the world's
// condition (when not empty) joined to the query.
std::vector<ShownTitle> readShownTitles(App& app, const db::Clause& world);

// A weighted draw without putting back of up to n titles, each with a chance following
// e^(score / temperature); the same seed, salt and titles give the same draw.
std::vector<Scored> pickDrawn(const std::vector<Scored>& list, size_t n, int64_t seed, uint64_t salt,
                              double temperature);

using HasBackdrop = std::function<bool(int64_t)>;
// The candidates of a group, in the list's order, each with the first reason that excludes it.
std::vector<HeroCand> heroCands(const std::vector<Scored>& list, const std::string& kind,
                                const std::function<int64_t(const Scored&)>& since, const Viewer& v,
                                const HasBackdrop& backdrop, int64_t start);
// The best candidates: former heroes' scores lowered, the five latest heroes excluded.
std::vector<HeroCand> bestHeroCands(const std::vector<Scored>& list, const Viewer& v, const HasBackdrop& backdrop,
                                    int64_t start);
// The drawn candidate's id (salt 1, temperature 1), 0 when none may be drawn.
int64_t heroDrawn(const std::vector<HeroCand>& cands, int64_t seed);

// The plan of the user's home page, none when the library has no titles. With peek set (the
// administrator's view) the visit is only looked at, the hero is not recorded and the season
// and news candidates are not trimmed.
std::optional<SuggestPlan> planSuggestions(App& app, const User& u, bool peek);

// The titles resembling a watched title, by taste first.
std::vector<Scored> mostAlike(std::vector<Scored> list);
// The display order of "For you": by the watched title each resembles, the most watched first.
void bySeed(std::vector<Scored>& list, const Viewer& v);
// The orders of the rows.
double newOrder(const Scored& s);
double bestChoice(const Scored& s);
double bestOrder(const Scored& s);
double rareOrder(const Scored& s);
// Sorts by the order, highest first, equal titles keeping their places.
void byKey(std::vector<Scored>& list, double (*order)(const Scored&));

// Each candidate's chance of being drawn within its group: e^(score − top) over the sum of the
// drawable candidates' (top their highest score); 0 for an excluded one.
std::vector<double> heroChances(const std::vector<HeroCand>& cands);
// The administrator's view of the user named by the query's `user` (the acting user when
// absent): 409 "Profiling is off." while profiling is off; plans with peek set.
base::Result<base::Json> suggestView(App& app, const http::Request& r);

// POST /api/impressions (signed-in user): {"ids": [title ids]} → {"ok": true}; and
// GET /api/admin/profile/suggestions (administrator): suggestView.
void apiSuggest(App& app, http::Mux& mux);

}  // namespace brindel::server
