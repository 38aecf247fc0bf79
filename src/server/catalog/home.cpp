/*
 * Builds the two answers a viewer's client starts from: the home page's rows with their hero, and
 * the flags of the menu's sections. homeRows asks the suggestions' seam for its plan, takes the
 * continue row and pinned rows from viewerRows, puts them all in order and drops repeated titles
 * before it fills in the hero. The continue row is made in two passes: continueCandidates picks
 * titles from the stored progress, then continueRow loads their cards and adds slot, label,
 * progress and picture. Menus and viewers' rows are kept in app.home under the database's write
 * generation, which is read before the making starts. The seams live in app.home too, so
 * installHome has to run before they are used.
 */
#include "server/catalog/home.h"

#include <algorithm>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "base/jsonfields.h"
#include "db/cache.h"
#include "db/settings.h"
#include "db/read.h"
#include "db/tx.h"
#include "http/api.h"
#include "http/body.h"
#include "server/accounts/users.h"
#include "server/accounts/visibility.h"
#include "server/catalog/detail/editions.h"
#include "server/catalog/detail/home.h"
#include "server/catalog/progress.h"
#include "server/catalog/detail/viewercuts.h"
#include "server/core/app.h"
#include "server/images/splash.h"
#include "server/library/hooks.h"
#include "server/library/layouts.h"
#include "server/library/titlerows.h"
#include "server/playback/context.h"
#include "server/playback/incidents.h"
#include "server/web/http.h"

namespace brindel::server {

// A user's menu as it was made, and for whom: it stands while no write has ended since
// (the menus' WriteKept), for the same user and world set, and for kMenuKept at most (the
// collections' rules may follow the clock).
struct KeptMenu {
  // The account as it stood at the making. It is compared with the asking user on top of the
  // lookup by id, so an account that has changed since does not get the old menu.
  User user;
  std::shared_ptr<const WorldSet> worlds;
  base::MonoTime made;
  nlohmann::ordered_json menu;
};

// A viewer's continue row and pinned collections' rows as they were made, kept as the menu is.
struct KeptRows {
  User user;
  std::shared_ptr<const WorldSet> worlds;
  base::MonoTime made;
  std::vector<Card> continued;
  std::vector<Row> pinned;
};

namespace {

// Fractions of a duration: at a duration of 1000, a title counts as begun above 20 and as finished
// from 920. The queries of continueCandidates and heroPlay spell these limits out as 0.02 and
// 0.92, so a change here has to be made there too.
constexpr double kStarted = 0.02;
constexpr double kFinished = 0.92;
// From this fraction on, a series episode asks for a picture of the place where the viewer
// stopped; films ask for one at any position.
constexpr double kResumeStill = 0.1;
// Bounds progress rows, not titles: thirty episodes of one series use up thirty of them, and a
// title whose newest row lies beyond the limit gets no tile.
constexpr int kProgressRows = 300;
constexpr size_t kContinueTiles = 20;
constexpr auto kMenuKept = std::chrono::seconds(10);

// One candidate of the continue row.
struct Candidate {
  int64_t episode = 0, media = 0, title = 0, cut = 0, slot = 0;
  double position = 0, duration = 0;
  bool series = false;
  int season = 0, number = 0;
  // Set just when the viewed episode is finished. Its presence decides in continueRow whether the
  // tile shows the next episode or the viewed one.
  std::optional<NextUp> next;
  int64_t order = 0;
};

}  // namespace

// Dereferences app.home, which installHome makes; the reference points into that state.
HomeSeams& homeSeamsOf(App& app) { return app.home->seams; }

namespace {
constexpr base::Fields kHomeSettings{base::field("improved", &HomeSettings::improved)};
}  // namespace

void to_json(nlohmann::ordered_json& j, const HomeSettings& s) { kHomeSettings.write(j, s); }

// Falls back to the defaults piece by piece: no database, no stored setting, a value that is no
// object or an "improved" that is no boolean each leave improved at false.
HomeSettings homeSettings(App& app) {
  HomeSettings s;
  base::Json j;
  if (app.db && db::getSetting(*app.db, "home", j) && j.is_object()) {
    if (const base::Json* v = base::findMember(j, "improved"); v && v->is_boolean()) s.improved = v->get<bool>();
  }
  return s;
}

int64_t firstSlot(App& app, const User* u, int64_t title) {
  auto cuts = viewerCuts(app, u, {title});
  auto it = cuts.find(title);
  if (it == cuts.end()) return 0;
  int64_t slot = 0;
  // The first sort key is 1 for season 0 alone, which puts it last; the second is 0 for a missing
  // season, which puts it first. So the order is no season, 1, 2, then 0. The cut is bound twice
  // because both the episode and the slot's version must belong to it.
  db::Row row = app.db->queryRow(
      "SELECT p.slot_id FROM works e JOIN playable p ON p.work_id = e.id JOIN slots s ON s.id = p.slot_id "
      "JOIN versions v ON v.id = s.version_id WHERE e.cut_id = ? AND e.kind = 'episode' AND v.cut_id = ? "
      "ORDER BY (e.season IS NOT NULL AND e.season = 0), e.season IS NOT NULL, e.season, e.episode, v.main DESC, "
      "v.position, v.id LIMIT 1",
      it->second, it->second);
  if (!row.scan(slot)) return 0;
  return slot;
}

namespace continue_row {

// The titles the viewer is in the middle of, newest first: one per title, films and episodes
// begun and not finished, and a series' next episode after a finished one (ordered by the
// later of the viewing and the arrival of new episodes).
std::vector<Candidate> continueCandidates(App& app, const User& u) {
  flushProgressOf(app, u.id);
  const db::Clause cond = audienceClause(app, &u, "e.id") && worldScope(app, &u, "c.title_id");
  // The values follow the order of the placeholders in the query: the user, those of the audience
  // and world conditions, then the limit.
  std::vector<db::Value> args{db::Value(u.id)};
  cond.appendTo(args);
  args.emplace_back(int64_t(kProgressRows));
  const auto arrivals = homeSeamsOf(app).libraryOf(app);

  std::vector<Candidate> kept;
  std::unordered_set<int64_t> seen;
  for (db::Rows& r : db::rowsOf(
           *app.db,
           "SELECT p.episode_id, COALESCE(p.media_id, 0), p.position, p.duration, p.updated_at, c.title_id, c.id, "
           "t.kind, COALESCE(e.season, 0), COALESCE(e.episode, 0) FROM progress p JOIN works e ON e.id = p.episode_id "
           "JOIN cuts c ON c.id = e.cut_id JOIN works t ON t.id = c.title_id WHERE p.user_id = ? "
           "AND p.position > 0.02 * p.duration AND e.playable = 1 AND " + cond.sql +
           " ORDER BY p.updated_at DESC LIMIT ?",
           db::Args(args))) {
    Candidate c;
    int64_t updated = 0;
    std::string kind;
    r.get(0, c.episode);
    r.get(1, c.media);
    r.get(2, c.position);
    r.get(3, c.duration);
    r.get(4, updated);
    r.get(5, c.title);
    r.get(6, c.cut);
    r.get(7, kind);
    r.get(8, c.season);
    r.get(9, c.number);
    c.series = kind == "series";
    // The newest row speaks for its title, even when a check below rejects it. With episode 5 just
    // finished and episode 3 left halfway last week, the series offers what follows 5 and never
    // goes back to 3.
    if (!seen.insert(c.title).second) continue;
    int64_t arrival = 0;
    // An arrival counts only when it is later than the viewing: seen at 100 with an arrival at 150
    // gives 150, with an arrival at 80 it stays 0.
    if (c.series)
      if (auto a = arrivals->find(c.title); a != arrivals->end() && updated < a->second) arrival = a->second;
    // With a duration of 0 the comparison holds, so such a row counts as finished.
    const bool finished = c.position >= kFinished * c.duration;
    // Rows come by falling viewing time, so once the row is full only a finished series with a
    // later arrival can still overtake a kept title. If the oldest kept one stands at 500, a row
    // seen at 300 with an arrival at 900 gets ahead of it, while an unfinished one seen at 300
    // cannot. That is why the loop goes on instead of stopping, yet spares the other rows the slot
    // lookups.
    if (kept.size() >= kContinueTiles && !(arrival > 0 && finished)) continue;
    c.slot = playedSlot(app, c.episode, c.media);
    if (c.slot == 0) continue;
    if (finished) {
      // A finished film has nothing left to offer, nor has a series without a following episode.
      if (!c.series) continue;
      c.next = besideEpisode(app, c.episode, c.slot, u, true);
      if (!c.next) continue;
      c.order = std::max(updated, arrival);
    } else {
      c.order = updated;
    }
    kept.push_back(std::move(c));
  }
  // Stable, so that titles with equal times stay in the order of their viewing.
  std::stable_sort(kept.begin(), kept.end(), [](const Candidate& a, const Candidate& b) { return a.order > b.order; });
  // Late arrivals were let in beyond the limit, so the surplus is cut off once the final order is
  // known.
  if (kept.size() > kContinueTiles) kept.resize(kContinueTiles);
  return kept;
}

// The resume stills of the tiles that asked for one.
void addResumeStills(App& app, std::vector<Card>& cards, const std::map<size_t, ResumeStop>& asked) {
  if (asked.empty()) return;
  // All stops go to the seam in one call. The map's keys are places in cards, which leads each
  // answer back to its tile; a stop without an answer leaves the tile as it was.
  std::vector<ResumeStop> stops;
  for (const auto& [i, s] : asked) stops.push_back(s);
  const auto stills = homeSeamsOf(app).resumeStills(app, stops);
  for (const auto& [i, s] : asked)
    if (auto p = stills.find(s); p != stills.end()) {
      cards[i].still_at = p->second.url;
      cards[i].still_hash = p->second.hash;
    }
}

// The placeholder keys of the tiles' stills.
void addStillHashes(App& app, std::vector<Card>& cards) {
  std::vector<int64_t> stillIDs;
  // A still of 0 means that the tile has none. The found keys are added to the hashes the card
  // already carries.
  for (const Card& t : cards)
    if (t.still) stillIDs.push_back(t.still);
  if (!stillIDs.empty()) {
    const auto hashes = imageHashes(app, stillIDs);
    for (Card& t : cards)
      if (auto h = hashes.find(t.still); t.still && h != hashes.end()) t.hashes[t.still] = h->second;
  }
}

}  // namespace continue_row

std::vector<Card> continueRow(App& app, const User& u) {
  using namespace continue_row;
  std::vector<Candidate> kept = continueCandidates(app, u);

  std::vector<int64_t> titles;
  for (const Candidate& c : kept) titles.push_back(c.title);
  std::vector<Card> cards = loadCards(app, titles, &u);

  // What the tiles of series episodes and next episodes need, read once for all.
  std::vector<int64_t> episodes, nexts;
  // Only tiles that show the viewed episode need its texts, art and layout. A next episode brings
  // its own label and still, and films have no episode label.
  std::map<int64_t, int64_t> seriesCuts;
  for (const Candidate& c : kept) {
    if (c.next) nexts.push_back(c.next->episode);
    else if (c.series) episodes.push_back(c.episode), seriesCuts[c.title] = c.cut;
  }
  const auto texts = episodes.empty() ? std::map<int64_t, std::vector<LocRow>>{} : localized(app, episodes, "");
  const auto arts = episodes.empty() ? std::map<int64_t, std::vector<ArtRow>>{} : artsOf(app, episodes);
  const auto langs = uiLangs(app, &u);
  const auto nextProgress = nexts.empty() ? std::map<int64_t, ProgressVal>{} : progressesOf(app, u.id, nexts);
  const auto layouts = seriesCuts.empty() ? std::map<int64_t, std::shared_ptr<const Layout>>{}
                                          : viewerLayouts(app, &u, seriesCuts);

  std::map<size_t, ResumeStop> asked;
  std::unordered_map<int64_t, const Candidate*> byTitle;
  // These pointers lead into kept, which must not grow or be reordered from here on.
  for (const Candidate& c : kept) byTitle[c.title] = &c;
  for (size_t i = 0; i < cards.size(); ++i) {
    Card& t = cards[i];
    // Cards are matched to candidates by title id, so a title for which no card was loaded cannot
    // shift the others' details.
    auto found = byTitle.find(t.id);
    if (found == byTitle.end()) continue;
    const Candidate& c = *found->second;
    std::optional<std::pair<int64_t, double>> stop;  // (slot, position)
    if (c.next) {
      t.slot = c.next->slot;
      t.sub = c.next->label;
      t.still = c.next->still;
      if (auto p = nextProgress.find(c.next->episode); p != nextProgress.end()) {
        const ProgressVal& v = p->second;
        // The next episode may have been begun earlier. At a duration of 1000, a position of 50
        // gives a progress of 0.05 and no picture request, 400 gives 0.4 and a request, and 950
        // shows no progress.
        if (v.duration > 0 && v.position > kStarted * v.duration && v.position < kFinished * v.duration) {
          t.progress = v.position / v.duration;
          t.duration = v.duration;
          if (v.position >= kResumeStill * v.duration) stop = std::pair{t.slot, v.position};
        }
      }
    } else {
      t.slot = c.slot;
      t.duration = c.duration;
      if (c.duration > 0) t.progress = c.position / c.duration;
      // An episode stopped at 60 of 1200 stays below a tenth and keeps its ordinary still; a film
      // stopped there asks for the picture.
      if (!c.series || c.position >= kResumeStill * c.duration) stop = std::pair{c.slot, c.position};
      if (c.series) {
        if (auto a = arts.find(c.episode); a != arts.end()) t.still = pickArt(a->second, "still", langs).first;
        auto l = layouts.find(c.title);
        t.sub = episodeNumbers(l == layouts.end() ? nullptr : l->second.get(), c.season, c.number);
        if (auto x = texts.find(c.episode); x != texts.end())
          if (std::string name = localTitle(x->second, langs); !name.empty()) t.sub += " · " + name;
      }
    }
    if (stop) {
      // The position within the slot is turned into a file and a place in that file, the form in
      // which pictures are asked for. Without a file there is no request.
      auto [file, at] = slotFileAt(app, stop->first, stop->second);
      if (file != 0) asked[i] = ResumeStop{file, at};
    }
  }
  addResumeStills(app, cards, asked);
  addStillHashes(app, cards);
  return cards;
}

int64_t heroPlay(App& app, const User& u, Card& hero, const std::vector<Card>& continued) {
  // The continue row goes first, so that the hero's button starts the same slot as the tile of
  // that title.
  for (const Card& t : continued)
    if (t.id == hero.id) {
      hero.sub = t.sub;
      hero.progress = t.progress;
      return t.slot;
    }
  // An unfinished film can be missing from the row, for example when twenty newer titles fill it,
  // so its progress is looked up directly.
  if (hero.kind == "movie") {
    int64_t episode = 0, media = 0;
    double position = 0, duration = 0;
    db::Row row = app.db->queryRow(
        "SELECT p.episode_id, COALESCE(p.media_id, 0), p.position, p.duration FROM progress p "
        "JOIN works e ON e.id = p.episode_id JOIN cuts c ON c.id = e.cut_id WHERE p.user_id = ? AND c.title_id = ? "
        "AND p.position > 0.02 * p.duration AND p.position < 0.92 * p.duration ORDER BY p.updated_at DESC LIMIT 1",
        u.id, hero.id);
    if (row.scan(episode, media, position, duration)) {
      // If the viewed file no longer leads to a slot, the film starts from firstSlot and no
      // progress is set.
      if (int64_t slot = playedSlot(app, episode, media); slot != 0) {
        if (duration > 0) hero.progress = position / duration;
        return slot;
      }
    }
  }
  return firstSlot(app, &u, hero.id);
}

namespace {

// The hero's slideshow, overview, focus points and placeholder keys.
void completeHero(App& app, const User& u, Card& hero) {
  auto texts = localized(app, {hero.id}, "overview");
  if (auto t = texts.find(hero.id); t != texts.end()) hero.overview = pickTexts(t->second, uiLangs(app, &u)).second;
  hero.frames = splashFrames(app, hero.id);
  hero.frame_x = frameXs(app, hero.frames);
  hero.splash_lead = splashLead(app, hero.id);
  // A copy, so that poster, backdrop and logo get their placeholder keys without joining the
  // slideshow.
  std::vector<int64_t> pictures = hero.frames;
  for (int64_t p : {hero.poster, hero.backdrop, hero.logo}) pictures.push_back(p);
  hero.hashes = imageHashes(app, pictures);
}

}  // namespace

namespace {

// The viewer's continue row and pinned rows: read again only once a write has ended since
// they were made (the positions the viewer reported and that wait to be written are written
// first), for another user or world set, or after kMenuKept (a collection's rules may follow
// the clock).
std::shared_ptr<const KeptRows> viewerRows(App& app, const User& u) {
  auto make = [&](std::shared_ptr<const WorldSet> worlds, base::MonoTime now) {
    return std::make_shared<const KeptRows>(
        KeptRows{u, std::move(worlds), now, continueRow(app, u), homeSeamsOf(app).pinnedGroupRows(app, u)});
  };
  if (!app.db || !app.home) return make(nullptr, {});
  // Writing the positions can itself move the write generation, so it comes before the generation
  // is read; the other way round, the new rows would be kept under a generation already past.
  flushProgressOf(app, u.id);
  auto& kept = app.home->rows;
  // Taken before the rows are made: if a write ends meanwhile, they are kept under the older
  // number and not served for the new one.
  const uint64_t gen = app.db->writeGeneration();
  auto worlds = worldsOf(app);
  const base::MonoTime now = app.clock->monoCoarse();
  // The age counts from before the making and the limit is exclusive: rows made at second 100
  // still serve at 109 and are made anew at 110.
  if (auto m = kept.find(*app.db, gen, u.id);
      m && (*m)->worlds == worlds && now - (*m)->made < kMenuKept && (*m)->user == u)
    return *m;
  auto made = make(worlds, now);
  kept.keep(*app.db, gen, u.id, made);
  return made;
}

}  // namespace

nlohmann::ordered_json homeRows(App& app, const User& u, bool preview) {
  HomeSeams& seams = homeSeamsOf(app);
  Suggestions s = seams.suggestRows(app, u, preview);
  const std::shared_ptr<const KeptRows> viewer = viewerRows(app, u);
  const std::vector<Card>& continued = viewer->continued;

  std::vector<Row> rows;
  auto add = [&rows](std::string id, std::string title, std::string kind, std::vector<Card> items) {
    rows.push_back(Row{.id = std::move(id), .title = std::move(title), .kind = std::move(kind), .items = std::move(items)});
  };
  // The continued and pinned rows are copied, since the kept ones are shared between requests; the
  // suggestions belong to this call and are moved.
  add("continue", "Continue watching", "continue", continued);
  add("for_you", "For you", "for_you", std::move(s.forYou));
  for (Row& r : s.fresh) {
    r.kind = "new";
    rows.push_back(std::move(r));
  }
  add("best", "Best rated", "best", std::move(s.best));
  for (const Row& r : viewer->pinned) rows.push_back(r);
  add("discover", "To discover", "discover", std::move(s.discover));

  std::unordered_set<int64_t> shown;
  auto j = nlohmann::ordered_json::object();
  j["rows"] = nlohmann::ordered_json::array();
  for (Row& r : rows) {
    // The first row to show a title keeps it, so the order above decides. With 7 and 9 in the
    // continue row, a "for you" of 9 and 12 shrinks to 12, and a "best" of 12 alone disappears.
    // The hero is not counted as shown and may appear in a row as well.
    std::erase_if(r.items, [&shown](const Card& c) { return !shown.insert(c.id).second; });
    if (!r.items.empty()) j["rows"].push_back(r);
  }
  // The plan's hero is checked against the viewer's rights at the time of asking; one the viewer
  // may not see gives null.
  if (s.hero && workVisible(app, s.hero->id, &u)) {
    Card& hero = *s.hero;
    completeHero(app, u, hero);
    hero.slot = heroPlay(app, u, hero, continued);
    j["hero"] = hero;
  } else {
    j["hero"] = nullptr;
  }
  return j;
}

namespace {

nlohmann::ordered_json makeMenu(App& app, const User& u) {
  const db::Clause cond = visibleClause(app, &u, "w.id");
  // The statement passed in must name the works table w and already have a WHERE, because the
  // visibility condition is appended with AND. Its values therefore go after the statement's own.
  auto exists = [&](const std::string& sql, std::vector<db::Value> args) {
    cond.appendTo(args);
    int64_t one = 0;
    return bool(db::Row(app.db->queryArgs(sql + " AND " + cond.sql + " LIMIT 1", db::Args(args))).scan(one));
  };
  auto kind = [&](const char* k) {
    return exists("SELECT 1 FROM works w WHERE w.kind = ? AND w.playable = 1", {db::Value(k)});
  };
  return nlohmann::ordered_json{
      {"movies", kind("movie")},
      {"series", kind("series")},
      {"collections", !u.world && homeSeamsOf(app).listsGroups(app, u)},
      {"favorites", exists("SELECT 1 FROM favorites f JOIN works w ON w.id = f.work_id WHERE f.user_id = ? "
                           "AND w.playable = 1",
                           {db::Value(u.id)})}};
}

}  // namespace

nlohmann::ordered_json userMenu(App& app, const User& u) {
  if (!app.db || !app.home) return makeMenu(app, u);
  auto& kept = app.home->menus;
  // Read before the menu is made, for the same reason as in viewerRows.
  const uint64_t gen = app.db->writeGeneration();
  auto worlds = worldsOf(app);
  const base::MonoTime now = app.clock->monoCoarse();
  if (auto m = kept.find(*app.db, gen, u.id);
      m && (*m)->worlds == worlds && now - (*m)->made < kMenuKept && (*m)->user == u)
    return (*m)->menu;
  auto made = std::make_shared<KeptMenu>(KeptMenu{u, worlds, now, makeMenu(app, u)});
  kept.keep(*app.db, gen, u.id, made);
  // The caller gets a copy and may change it without touching the kept menu.
  return made->menu;
}

void apiHome(App& app, http::Mux& mux) {
  // The handlers run long after this call, so they hold a pointer to the App, which has to outlive
  // the mux.
  App* a = &app;
  mux.route("GET /api/home", requireUser(http::handler([a](http::Request& r) -> base::Result<base::Json> {
              auto u = currentUser(r);
              const bool preview = adminPreview(r, *u);
              return base::Json(homeRows(*a, *u, preview));
            })));
  adminRoute(mux, "GET /api/admin/home/settings",
             [a](http::Request&) -> base::Result<base::Json> { return base::Json(homeSettings(*a)); });
  adminRoute(mux, "PUT /api/admin/home/settings", [a](http::Request& r) -> base::Result<base::Json> {
    auto body = http::readJSON(r);
    if (!body) return base::fail(body.error());
    auto improved = http::memberOf<bool>(*body, "improved", "a boolean");
    if (!improved) return base::fail(improved.error());
    // The setting is replaced as a whole: a body without "improved" turns it off.
    HomeSettings s{.improved = improved->value_or(false)};
    if (auto w = db::setSetting(*a->db, "home", base::Json(s)); !w) return base::fail(w.error());
    return base::Json(s);
  });
}

}  // namespace brindel::server
