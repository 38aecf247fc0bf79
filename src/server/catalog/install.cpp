/*
 * Builds the catalog's states and connects them to the other subsystems by filling tables of
 * functions, the seams, which those subsystems call instead of the catalog itself. installCatalog
 * leads: it makes the progress, catalog and home states first and then runs the join functions,
 * which write into them and into the seams of collections, playback and accounts. The order
 * matters, as installHome puts in defaults that later joins replace; run afterwards, it would wipe
 * them out. Most seams are thin lambdas that turn the catalog's own types into those the caller
 * knows.
 */
#include "server/catalog/install.h"

#include <algorithm>
#include <map>
#include <set>

#include "base/clock.h"
#include "base/jsonvalue.h"
#include "server/accounts/screentime.h"
#include "server/accounts/seams.h"
#include "server/accounts/users.h"
#include "server/admin/onboarding.h"
#include "server/admin/seams.h"
#include "server/admin/usage.h"
#include "server/catalog/admin_works.h"
#include "server/catalog/reports.h"
#include "server/catalog/cards.h"
#include "server/catalog/detail/editions.h"
#include "server/catalog/detail/home.h"
#include "server/catalog/detail/progress.h"
#include "server/catalog/home.h"
#include "server/library/overrides.h"
#include "server/catalog/progress.h"
#include "server/catalog/detail/seasons.h"
#include "server/catalog/detail/state.h"
#include "server/catalog/detail/suggest.h"
#include "server/catalog/detail/viewercuts.h"
#include "server/collections/group.h"
#include "server/collections/install.h"
#include "server/collections/tree.h"
#include "server/core/app.h"
#include "server/ident/identify.h"
#include "server/ident/metasettings.h"
#include "server/library/layouts.h"
#include "server/playback/seams.h"
#include "server/playback/token.h"

namespace brindel::server {

namespace {

// The home rows of the pinned collections: the cards of each one's titles, loaded in one call;
// a collection none of whose titles has a card gives no row.
std::vector<Row> pinnedGroupRows(App& app, const User& u) {
  const std::vector<PinnedGroup> pinned = pinnedGroupWorks(app, u);
  std::vector<int64_t> ids;
  // A title pinned in several collections is loaded once: with works 3, 5 and 5, 8 the call asks
  // for 3, 5 and 8.
  std::set<int64_t> seen;
  for (const PinnedGroup& p : pinned)
    for (int64_t id : p.works)
      if (seen.insert(id).second) ids.push_back(id);
  std::map<int64_t, Card> cards;
  if (!ids.empty())
    for (Card& c : loadCards(app, ids, &u)) cards.emplace(c.id, std::move(c));
  std::vector<Row> rows;
  for (const PinnedGroup& p : pinned) {
    Row r{.id = "group-" + std::to_string(p.id), .title = p.name, .kind = "group",
          .link = "/collection/" + std::to_string(p.id), .items = {}};
    // Cards are copied, not moved, because another collection may need the same one. The title
    // then stands in both rows here; homeRows leaves it only in the first that shows it.
    for (int64_t id : p.works)
      if (auto it = cards.find(id); it != cards.end()) r.items.push_back(it->second);
    if (!r.items.empty()) rows.push_back(std::move(r));
  }
  return rows;
}

// The catalog's seams to the collections, and the collections' cards.
void joinCollections(App& app) {
  // Needs the home state and app.catalog to exist already, and replaces two of the defaults set by
  // installHome.
  HomeSeams& home = homeSeamsOf(app);
  home.pinnedGroupRows = pinnedGroupRows;
  home.listsGroups = [](App& a, const User& u) { return listsGroups(a, u); };
  app.catalog->groupsOfWork = [](App& a, int64_t title, const User* u) {
    base::Json out = base::Json::array();
    for (const GroupRef& g : groupsOfWork(a, title, u)) out.push_back(g);
    return out;
  };
  // The two card seams below are stored in the collections' own state, so without it there is
  // nowhere to put them.
  if (!app.collections) return;
  // Passes on just the id, poster, color and placeholder keys; the cards seam below gives whole
  // cards as JSON.
  app.collections->tileCards = [](App& a, const std::vector<int64_t>& ids, const User* u) {
    std::vector<TileCard> out;
    for (Card& c : loadCards(a, ids, u))
      out.push_back(TileCard{.id = c.id, .poster = c.poster, .color = std::move(c.color), .hashes = std::move(c.hashes)});
    return out;
  };
  app.collections->cards = [](App& a, const std::vector<int64_t>& ids, const User* u) {
    std::vector<base::Json> out;
    for (const Card& c : loadCards(a, ids, u)) out.emplace_back(c);
    return out;
  };
}

// The progress report's usage seams: the switch and the record of a viewer's playback.
void joinUsage(App& app) {
  ReportSeams& r = reporting(app);
  r.usageOn = [](App& a) { return usageSettings(a).on; };
  r.usagePlay = [](App& a, const PlaySession& s, const User& u, const base::Json& cond, bool end) {
    // The player's numbers, any of which may be missing or no number.
    auto number = [&](const char* key) {
      double v = 0;
      const base::Json* m = base::findMember(cond, key);
      if (!m || !base::readValue(*m, v) || !(v > -1e15 && v < 1e15)) return int64_t{0};
      return static_cast<int64_t>(v);
    };
    usagePlay(a, s, u,
              UsageReport{.device = static_cast<int>(std::clamp<int64_t>(number("dev"), 0, 255)),
                          .app = static_cast<int>(std::clamp<int64_t>(number("app"), 0, 255)),
                          .link = number("link"),
                          .first = number("first"),
                          .rtt = number("rtt"),
                          .ended = end});
  };
}

// Screen time: admission asks it before and during a play, the progress reports count the
// time watched in the viewer's zone, and the meters read the watch time not stored yet.
void joinScreenTime(App& app) {
  // The admission and report seams belong to playback, so installPlayback must have made them
  // before this runs.
  AdmitSeams& admit = admitting(app);
  admit.screenStart = [](App& x, const User& u, int64_t media) { return screenStart(x, u, media); };
  // A play under way is judged by what its token carries, whereas the start is judged by the full
  // user.
  admit.screenBlocked = [](App& x, const PlayToken& t) {
    return screenBlocked(x, t.user, t.media, t.session, t.kind);
  };
  ReportSeams& report = reporting(app);
  report.userZone = [](App& x, const User& u) { return userZoneName(x, &u); };
  report.screenSeen = [](App& x, const User& u, std::string_view tz) { screenSeen(x, u, tz); };
  report.screenReport = [](App& x, const User& u, int64_t media, bool playback, bool end) {
    return screenReport(x, u, media, playback, end);
  };
}

// The accounts' seams: the viewers' progress held here, and the metadata language of an
// invitation whose inviter chose none.
void joinAccounts(App& app) {
  AccountSeams* s = accountSeams(app);
  // Without the accounts' seams there is nothing to connect, and the rest of the installation goes
  // on.
  if (!s) return;
  s->forgetProgress = [](App& a, int64_t user) { forgetProgressOf(a, user); };
  s->unwrittenWatch = [](App& a, int64_t user, std::string_view day) { return unwrittenWatch(a, user, day); };
  s->mainLang = [](App& a) { return mainLang(a); };
}

}  // namespace

void installProgress(App& app) { app.progress = std::make_shared<ProgressState>(); }

void installHome(App& app) {
  app.home = std::make_shared<HomeState>();
  // Each seam gets a callable default because the home page calls them without testing, and
  // calling an empty std::function throws.
  HomeSeams& s = app.home->seams;
  s.suggestRows = [](App&, const User&, bool) { return Suggestions{}; };
  s.pinnedGroupRows = [](App&, const User&) { return std::vector<Row>{}; };
  // An empty map, not a null pointer: continueCandidates looks titles up in it without a check.
  s.libraryOf = [](App&) { return std::make_shared<const std::map<int64_t, int64_t>>(); };
  s.resumeStills = [](App&, const std::vector<ResumeStop>&) { return std::map<ResumeStop, ResumeStill>{}; };
  s.listsGroups = [](App&, const User&) { return false; };
  setupOf(app).seams.userMenu = userMenu;
}

void installCatalog(App& app) {
  installProgress(app);
  app.catalog = std::make_shared<CatalogState>();
  adminSeams(app).filedIn = [](App& x) { return filedIn(x); };
  // Has to precede joinCollections and joinSuggestions, since it makes a new HomeState in which
  // their seams would be missing.
  installHome(app);
  joinCollections(app);
  joinSuggestions(app);
  joinUsage(app);
  joinScreenTime(app);
  joinAccounts(app);
  // The identification is optional; its seams are set only when its state exists.
  if (app.identify) {
    IdentSeams& ident = identifyOf(app).seams;
    ident.flushProgress = [](App& a) { flushProgress(a); };
    ident.cardPosters = [](App& a, const std::vector<int64_t>& titles, const User* viewer) {
      std::map<int64_t, CardPoster> out;
      // Titles without a poster are left out of the answer, so the caller finds an entry only
      // where there is a picture. The hash stays unset when the card carries no key for that
      // poster.
      for (Card& c : loadCards(a, titles, viewer))
        if (c.poster != 0) {
          CardPoster& p = out[c.id];
          p.id = c.poster;
          if (auto k = c.hashes.find(c.poster); k != c.hashes.end()) p.hash = std::move(k->second);
        }
      return out;
    };
  }
  AdmitSeams& s = admitting(app);
  s.playParts = [](App& a, int64_t slot) { return playParts(a, slot); };
  s.cutChoices = [](App& a, int64_t title, const std::vector<std::string>& langs) {
    return cutChoices(a, title, langs);
  };
  s.versionsView = [](App& a, int64_t cut, const User& u, bool film) {
    std::vector<VersionView> out;
    for (const Edition& e : versionsView(a, cut, &u, film))
      out.push_back(VersionView{.id = e.id,
                                .main = e.canonical,
                                .label = e.label,
                                .slot = e.slot,
                                .duration = e.media.empty() ? 0 : e.media.front().duration});
    return out;
  };
  s.applyOverrides = [](std::string_view doc, const std::vector<std::string>& langs) {
    // The overrides are laid on blank texts instead of the work's own, and only the resulting name
    // is handed back.
    OwnTexts shown;
    applyOverrides(shown, doc, langs);
    return shown.name;
  };
  s.progressesOf = [](App& a, int64_t user, const std::vector<int64_t>& episodes) {
    std::map<int64_t, SavedProgress> out;
    // Playback gets the time of a saved position as Unix seconds, converted here from the
    // catalog's own time type.
    for (const auto& [e, v] : progressesOf(a, user, episodes))
      out[e] = SavedProgress{.position = v.position,
                             .duration = v.duration,
                             .at = base::unixSeconds(v.at),
                             .media = v.media};
    return out;
  };
  // These two seams take the viewer by reference, while the catalog's functions take a pointer.
  s.viewerLayout = [](App& a, const User& u, int64_t cut) { return viewerLayout(a, &u, cut); };
  s.viewerEpisodeLabel = [](App& a, int64_t episode, const User& u) { return viewerEpisodeLabel(a, episode, &u); };
}

}  // namespace brindel::server
