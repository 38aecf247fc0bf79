/*
 * Works out which cut and which episode layout a viewer sees of a title, and stores the viewer's
 * choices. The reading functions take the saved row of user_titles as a wish that counts only
 * while the cut is playable or the layout still offered, and fall back to defaults otherwise. The
 * choosing functions test a new choice against the same lists before keepViewerChoice writes it,
 * so what is offered and what is accepted stay in step.
 */
#include "server/catalog/detail/viewercuts.h"

#include <algorithm>
#include <set>

#include "base/jsonfields.h"
#include "db/read.h"
#include "db/tx.h"
#include "http/api.h"
#include "server/accounts/users.h"
#include "server/accounts/visibility.h"
#include "server/library/overrides.h"
#include "server/core/app.h"
#include "server/library/layouts.h"
#include "server/playback/context.h"

namespace brindel::server {

namespace {
constexpr base::Fields kCutChoice{
    base::field("id", &CutChoice::id),
    base::field("label", &CutChoice::label),
    base::field("main", &CutChoice::main),
    base::omitEmpty("tmdb", &CutChoice::tmdb)};
}  // namespace

void to_json(nlohmann::ordered_json& j, const CutChoice& c) { kCutChoice.write(j, c); }

std::map<int64_t, int64_t> viewerCuts(App& app, const User* u, const std::vector<int64_t>& titles) {
  std::map<int64_t, int64_t> out;
  if (titles.empty()) return out;
  const int64_t user = u ? u->id : 0;
  // The sorting does the choosing. If title 7 has main cut 1 with nothing playable, and playable
  // cuts 2 and 3 of which the viewer chose 3, the rows come as 3, 2, 1. IS is used because it
  // gives 0, not NULL, when no choice is saved.
  for (db::Rows& r : db::rowsOf(*app.db,
                                "SELECT c.title_id, c.id FROM cuts c "
                                "LEFT JOIN user_titles ut ON ut.user_id = ? AND ut.title_id = c.title_id "
                                "WHERE c.title_id IN (SELECT value FROM json_each(?)) "
                                "ORDER BY c.title_id, EXISTS (SELECT 1 FROM works e WHERE e.cut_id = c.id "
                                "AND e.kind = 'episode' AND e.playable = 1) DESC, "
                                "(ut.cut_id IS c.id) DESC, c.main DESC, c.position, c.id",
                                user, db::jsonString(titles))) {
    int64_t title = 0, cut = 0;
    // try_emplace keeps the first row of each title, which is the best one, and ignores the rest.
    if (r.scan(title, cut)) out.try_emplace(title, cut);
  }
  return out;
}

std::map<int64_t, std::shared_ptr<const Layout>> viewerLayouts(App& app, const User* u,
                                                               const std::map<int64_t, int64_t>& cuts) {
  std::map<int64_t, std::shared_ptr<const Layout>> out;
  if (cuts.empty()) return out;
  std::vector<int64_t> titles, cutIDs;
  std::set<int64_t> seen;
  for (const auto& [title, cut] : cuts) {
    titles.push_back(title);
    // Titles sharing a cut have it prepared once.
    if (seen.insert(cut).second) cutIDs.push_back(cut);
  }
  std::map<int64_t, std::string> saved;
  if (u)
    saved = db::queryMap<int64_t, std::string>(
        *app.db,
        "SELECT title_id, layout FROM user_titles WHERE user_id = ? AND title_id IN (SELECT value FROM json_each(?))",
        u->id, db::jsonString(titles));
  warmLayouts(app, cutIDs);
  for (const auto& [title, cut] : cuts) {
    std::vector<std::shared_ptr<const Layout>> offered = offeredLayouts(app, cut);
    // The fallback for a cut that offers no layouts is its own cutLayout.
    std::shared_ptr<const Layout> pick = offered.empty() ? cutLayout(app, cut) : offered.front();
    // An empty saved layout means no choice. A saved id the cut no longer offers matches nothing,
    // so the default stays.
    if (auto it = saved.find(title); it != saved.end() && !it->second.empty())
      for (const auto& l : offered)
        if (l && l->id == it->second) {
          pick = l;
          break;
        }
    out[title] = std::move(pick);
  }
  return out;
}

// Looks up the cut's title because saved layouts are kept by title, not by cut.
std::shared_ptr<const Layout> viewerLayout(App& app, const User* u, int64_t cut) {
  int64_t title = 0;
  if (!app.db->queryRow("SELECT title_id FROM cuts WHERE id = ?", cut).scan(title)) return cutLayout(app, cut);
  auto layouts = viewerLayouts(app, u, {{title, cut}});
  auto it = layouts.find(title);
  return it != layouts.end() && it->second ? it->second : cutLayout(app, cut);
}

std::vector<CutChoice> cutChoices(App& app, int64_t title, const std::vector<std::string>& langs) {
  std::vector<CutChoice> out;
  // Cuts without a playable episode are left out, so a title whose episodes are all unplayable
  // gives an empty list.
  for (db::Rows& r : db::rowsOf(*app.db,
                                "SELECT c.id, c.main, c.origin = 'tmdb', c.name, COALESCE(c.overrides, '') FROM cuts c "
                                "WHERE c.title_id = ? AND EXISTS (SELECT 1 FROM works e WHERE e.cut_id = c.id "
                                "AND e.kind = 'episode' AND e.playable = 1) ORDER BY c.main DESC, c.position, c.id",
                                title)) {
    CutChoice c;
    std::string name, doc;
    if (!r.scan(c.id, c.main, c.tmdb, name, doc)) continue;
    OwnTexts shown;
    // Fills in the texts the overrides document gives for these languages; an empty name there
    // falls back to the cut's own.
    applyOverrides(shown, doc, langs);
    c.label = shown.name.empty() ? name : shown.name;
    out.push_back(std::move(c));
  }
  return out;
}

base::Result<void> keepViewerChoice(App& app, int64_t user, int64_t title, std::optional<int64_t> cut,
                                    std::optional<std::string> layout) {
  // A null argument keeps the stored value, while an empty layout replaces it. The cut and layout
  // are bound twice: the first pair for a new row, the second for the update of an existing one.
  auto r = app.db->exec(
      "INSERT INTO user_titles(user_id, title_id, cut_id, layout) VALUES (?, ?, ?, COALESCE(?, '')) "
      "ON CONFLICT(user_id, title_id) DO UPDATE SET cut_id = COALESCE(?, cut_id), layout = COALESCE(?, layout)",
      user, title, cut, layout, cut, layout);
  if (!r) return base::fail(r.error());
  return {};
}

base::Result<void> chooseCut(App& app, const User& u, int64_t title, int64_t cut) {
  // A title or cut the viewer may not see is answered as one that has nothing to play.
  if (cut == 0 || !workVisible(app, title, &u) || !cutAllowed(app, cut, &u))
    return base::fail(http::errStatus(400, "this cut has nothing to play"));
  const auto choices = cutChoices(app, title, uiLangs(app, &u));
  if (std::none_of(choices.begin(), choices.end(), [cut](const CutChoice& c) { return c.id == cut; }))
    return base::fail(http::errStatus(400, "this cut has nothing to play"));
  // The empty layout clears the saved one, as it was chosen among the layouts of the previous cut.
  return keepViewerChoice(app, u.id, title, cut, std::string());
}

base::Result<void> chooseLayout(App& app, const User& u, int64_t title, const std::string& layout) {
  // A title the viewer may not see offers it nothing.
  if (!workVisible(app, title, &u)) return base::fail(http::errStatus(400, "this layout is not offered for this series"));
  // The layout is tested against the cut the viewer sees now, which can differ from the saved cut
  // when that one has nothing playable.
  const auto cuts = viewerCuts(app, &u, {title});
  auto it = cuts.find(title);
  bool offered = false;
  if (it != cuts.end())
    for (const auto& l : offeredLayouts(app, it->second)) offered = offered || (l && l->id == layout);
  if (!offered) return base::fail(http::errStatus(400, "this layout is not offered for this series"));
  // The null cut leaves the saved cut untouched; in a new row it stays NULL, so the usual order
  // still picks the cut.
  return keepViewerChoice(app, u.id, title, std::nullopt, layout);
}

}  // namespace brindel::server
