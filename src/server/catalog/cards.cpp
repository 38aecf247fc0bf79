/*
 * Builds the tiles shown for titles and writes them and their rows as JSON. loadCards works in
 * batches: it reads the titles once into a map, then fills in season counts, localized texts,
 * pictures and placeholder hashes with queries over whole id lists, and last puts the cards in the
 * order asked. The steps depend on each other, since the hashes need the pictures already picked
 * and the layout counts replace plain season counts.
 */
#include "server/catalog/cards.h"

#include <set>
#include <unordered_map>

#include "base/jsonfields.h"
#include "db/read.h"
#include "db/tx.h"
#include "lang/lang.h"
#include "server/accounts/users.h"
#include "server/catalog/detail/viewercuts.h"
#include "server/core/app.h"
#include "server/library/hooks.h"
#include "server/library/layouts.h"
#include "server/library/titlerows.h"
#include "server/playback/context.h"

namespace brindel::server {

namespace {

constexpr base::Fields kCard{
    base::field("id", &Card::id),
    base::field("kind", &Card::kind),
    base::field("title", &Card::title),
    base::omitEmpty("year", &Card::year),
    base::omitEmpty("poster", &Card::poster),
    base::omitEmpty("backdrop", &Card::backdrop),
    base::omitEmpty("logo", &Card::logo),
    base::omitEmpty("color", &Card::color),
    base::ifSet("rating", &Card::rating),
    base::ifSet("min_age", &Card::min_age),
    base::omitEmpty("progress", &Card::progress),
    base::omitEmpty("duration", &Card::duration),
    base::omitEmpty("sub", &Card::sub),
    base::omitEmpty("slot", &Card::slot),
    base::omitEmpty("still", &Card::still),
    base::omitEmpty("still_at", &Card::still_at),
    base::omitEmpty("still_hash", &Card::still_hash),
    base::omitEmpty("overview", &Card::overview),
    base::omitEmpty("season_count", &Card::season_count),
    base::omitEmpty("kids", &Card::kids),
    base::omitEmpty("frames", &Card::frames),
    base::omitEmpty("splash_lead", &Card::splash_lead),
    base::omitEmpty<base::byIdText>("frame_x", &Card::frame_x),
    base::omitEmpty<base::byIdText>("hashes", &Card::hashes)};

constexpr base::Fields kRow{
    base::field("id", &Row::id),
    base::field("title", &Row::title),
    base::field("kind", &Row::kind),
    base::omitEmpty("link", &Row::link),
    base::field("items", &Row::items)};

}  // namespace

void to_json(nlohmann::ordered_json& j, const Card& c) { kCard.write(j, c); }

void to_json(nlohmann::ordered_json& j, const Row& r) { kRow.write(j, r); }

// Title and overview are filled separately, each from the first language that has it. With langs
// de and en, a German row with a title alone and an English row with both give the German title
// and the English overview. What no language offers comes back empty.
std::pair<std::string, std::string> pickTexts(const std::vector<LocRow>& rows, const std::vector<std::string>& langs) {
  std::string title, overview;
  for (const std::string& l : langs) {
    const std::string b = lang::base(l);
    for (const LocRow& r : rows) {
      if (r.lang != b) continue;
      if (title.empty() && !r.title.empty()) title = r.title;
      if (overview.empty() && !r.overview.empty()) overview = r.overview;
    }
    // Stopping early needs both texts; with one still empty, the later languages are searched for
    // it.
    if (!title.empty() && !overview.empty()) break;
  }
  return {title, overview};
}

std::vector<Card> loadCards(App& app, const std::vector<int64_t>& ids, const User* u) {
  std::vector<Card> out;
  if (ids.empty()) return out;
  const std::vector<std::string> langs = uiLangs(app, u);
  const std::string idList = db::jsonString(ids);

  // The titles, read once each however often they are asked for.
  struct TitleRow {
    Card card;
    bool frames = false;  // pictures from the film without a lead stand behind the tile
  };
  // Keyed by id so that the later steps can reach a title directly; the order asked for is
  // restored at the end.
  std::unordered_map<int64_t, TitleRow> titles;
  std::vector<int64_t> found, series;
  for (db::Rows& r : db::rowsOf(*app.db,
                                "SELECT w.id, w.kind, COALESCE(w.year, 0), w.original_title, w.rating, w.eff_age, "
                                "COALESCE(w.audience, '') = 'kids', COALESCE(w.splash, '') = 'frames' AND "
                                "w.splash_lead = 0 FROM works w WHERE w.id IN (SELECT value FROM json_each(?))",
                                idList)) {
    TitleRow t;
    Card& c = t.card;
    // The original title is read into the card first and stays there unless a localized one is
    // found further down.
    if (!r.scan(c.id, c.kind, c.year, c.title, c.rating, c.min_age, c.kids, t.frames)) continue;
    found.push_back(c.id);
    if (c.kind == "series") series.push_back(c.id);
    titles.emplace(c.id, std::move(t));
  }
  if (titles.empty()) return out;

  // Season counts of series in the cut each viewer sees, then through the viewer's layout.
  if (!series.empty()) {
    const std::map<int64_t, int64_t> cuts = viewerCuts(app, u, series);
    std::vector<int64_t> cutIDs;
    for (const auto& [title, cut] : cuts) cutIDs.push_back(cut);
    std::map<int64_t, int> counts;
    if (!cutIDs.empty())
      counts = db::queryMap<int64_t, int>(*app.db,
                                          "SELECT cut_id, COUNT(*) FROM works WHERE cut_id IN (SELECT value FROM "
                                          "json_each(?)) AND kind = 'season' AND playable = 1 AND season > 0 "
                                          "GROUP BY cut_id",
                                          db::jsonString(cutIDs));
    // Only titles with at least one playable numbered season go on to the layouts; others keep a
    // count of 0.
    std::map<int64_t, int64_t> counted;  // title → cut, for titles with seasons
    for (const auto& [title, cut] : cuts)
      if (auto it = counts.find(cut); it != counts.end() && it->second > 0) {
        titles[title].card.season_count = it->second;
        counted[title] = cut;
      }
    if (!counted.empty()) {
      const auto layouts = viewerLayouts(app, u, counted);
      // The layout pointers are borrowed from layouts, which has to outlive this map. A title
      // without a layout, or with an empty one, is not entered and keeps its plain season count.
      std::map<int64_t, std::pair<int64_t, const Layout*>> mapped;  // cut → (title, layout)
      for (const auto& [title, cut] : counted)
        if (auto it = layouts.find(title); it != layouts.end() && it->second && !it->second->at.empty())
          mapped[cut] = {title, it->second.get()};
      if (!mapped.empty()) {
        std::vector<int64_t> mappedCuts;
        for (const auto& [cut, tl] : mapped) mappedCuts.push_back(cut);
        // Sets, because many episodes land in the same part and each part counts once. If a cut
        // has two seasons and the layout spreads their episodes over parts 1, 2 and 3, the card
        // shows 3.
        std::map<int64_t, std::set<int>> parts;
        for (db::Rows& r : db::rowsOf(*app.db,
                                      "SELECT cut_id, COALESCE(season, 0), COALESCE(episode, 0) FROM works WHERE "
                                      "cut_id IN (SELECT value FROM json_each(?)) AND kind = 'episode' AND "
                                      "playable = 1",
                                      db::jsonString(mappedCuts))) {
          int64_t cut = 0;
          int season = 0, episode = 0;
          if (!r.scan(cut, season, episode)) continue;
          auto it = mapped.find(cut);
          if (it == mapped.end()) continue;
          // An episode the layout has no place for adds nothing to the count.
          if (auto place = layoutRank(it->second.second, season, episode)) parts[cut].insert(place->part);
        }
        // This overwrites the season count set above. A cut with no placed episode has no entry in
        // parts, so operator[] gives an empty set and the count becomes 0.
        for (const auto& [cut, tl] : mapped) titles[tl.first].card.season_count = static_cast<int>(parts[cut].size());
      }
    }
  }

  // Texts and pictures.
  const auto texts = localized(app, found, "");
  const auto arts = artsOf(app, found);
  for (auto& [id, t] : titles) {
    Card& c = t.card;
    // Only the title is taken from pickTexts, and an empty one must not replace the original title
    // already in the card.
    if (auto it = texts.find(id); it != texts.end())
      if (std::string title = pickTexts(it->second, langs).first; !title.empty()) c.title = std::move(title);
    auto a = arts.find(id);
    if (a == arts.end()) continue;
    const std::vector<ArtRow>& rows = a->second;
    // The colour belongs to the poster; the backdrop's is used only when the poster gave none.
    std::tie(c.poster, c.color) = pickArt(rows, "poster", langs);
    auto [backdrop, color] = pickArt(rows, "backdrop", langs);
    c.backdrop = backdrop;
    if (c.color.empty()) c.color = std::move(color);
    // The first frame row takes the place of the picked backdrop, while the colour chosen above
    // stays. A title without a frame keeps its normal backdrop.
    if (t.frames)
      for (const ArtRow& row : rows)
        if (row.kind == "frame") {
          c.backdrop = row.id;
          break;
        }
    c.logo = pickArt(rows, "logo", langs).first;
  }

  // Placeholder keys of the three pictures of every card.
  std::vector<int64_t> pictures;
  // This has to run after the frame step, so that the hash belongs to the backdrop finally shown.
  // Zero stands for no picture and is left out here and below.
  for (const auto& [id, t] : titles)
    for (int64_t p : {t.card.poster, t.card.backdrop, t.card.logo})
      if (p != 0) pictures.push_back(p);
  const auto hashes = imageHashes(app, pictures);
  for (auto& [id, t] : titles)
    for (int64_t p : {t.card.poster, t.card.backdrop, t.card.logo})
      if (auto it = hashes.find(p); p != 0 && it != hashes.end()) t.card.hashes[p] = it->second;

  // Cards are copied and not moved out of the map, because an id asked for twice needs its card
  // twice. Ids that found no title are skipped, so the result can be shorter than ids.
  out.reserve(ids.size());
  for (int64_t id : ids)
    if (auto it = titles.find(id); it != titles.end()) out.push_back(it->second.card);
  return out;
}

}  // namespace brindel::server
