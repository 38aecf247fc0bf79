// Episode layouts: other numberings of a cut's episode rows. A cut numbers its episodes by
// season and episode as aired (the layout "aired"); a stored layout (TMDB's episode groups,
// or the administrator's own) puts each episode at a part (its season in that layout) and a
// position. Layouts decide which seasons viewers see, how files that follow another
// numbering are read, and how episodes are labelled.
//
// A cut's layouts, its default and the ids it offers are kept in the memo cache for 600 s
// under the cut's prefix "layout:<cut>:" (keys "all", "own" and "offered"); every change of
// a cut's layouts forgets that prefix (forgetKept). Reads use the reader pool; a failed read
// gives an empty part of a list, never an error.
#pragma once

#include <compare>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/context.h"
#include "base/error.h"
#include "db/db.h"

namespace brindel::meta {
class TMDB;
}

namespace brindel::server {

class App;

// (season, episode) as aired, or (part, position) in a layout.
using EpNum = std::pair<int, int>;

struct Layout {
  std::string id;  // "aired", else the layout's id as text
  std::string name;
  int type = 0;  // TMDB's group type: 1 aired, 2 absolute, 3 DVD, 4 digital, 5 arc, 6 production, 7 TV
  int parts = 0;
  int episodes = 0;
  bool complete = false;
  // Not sent: aired (season, episode) → (part, position), its reverse, and the parts' names.
  // The aired layout has none of them.
  std::map<EpNum, EpNum> at;
  std::map<EpNum, EpNum> from;
  std::map<int, std::string> names;

  // The n-th episode (from 1) in part and position order, counting parts above 0 only, as
  // its aired (season, episode); none when n < 1 or past the last.
  std::optional<EpNum> nth(int n) const;
};
// {"id", "name", "type", "parts", "episodes", "complete"}
void to_json(nlohmann::ordered_json& j, const Layout& l);

// The part after every real part of a layout: its episodes keep their aired order.
inline constexpr int kAfterParts = 0x100000;

// Where an episode falls in a layout, compared value by value.
struct LayoutPlace {
  int part = 0;
  int pos = 0;
  int third = 0;
  auto operator<=>(const LayoutPlace&) const = default;
};

// One entry read with its episode: the layout's id as text, part, position, aired season
// (0 when NULL) and episode.
struct LayoutEp {
  std::string layout;
  int part = 0;
  int pos = 0;
  int season = 0;
  int episode = 0;
};

using LayoutList = std::vector<Layout>;

// The list of a cut: "aired" first (from the episode counts of its seasons above 0, in any
// order), then the stored layouts in the order given, filled from the entries.
LayoutList buildLayouts(const std::vector<int>& airedCounts, LayoutList stored, const std::vector<LayoutEp>& entries);
// A Layout of a stored row read from columns first.. of (id, name, type, parts JSON).
Layout scanLayout(const db::Rows& row, int first = 0);

// The cut's layouts: "aired" first, then the stored ones by type, then name.
std::shared_ptr<const LayoutList> cutLayouts(App& app, int64_t cut);
// Fills the memo cache for many cuts with four reads in all. A cut is due when its offered
// key is missing or 600 s old (a key only forgotten meanwhile is left to the single reads);
// a cut forgotten while its reads run stores nothing.
void warmLayouts(App& app, const std::vector<int64_t>& cuts);
// The largest number of episodes of one season above 0 of the cut; 0 when none.
int longestSeason(App& app, int64_t cut);
// The cut's default as pickLayout chooses it from cuts.layout, the series' ep_order (for
// its TMDB cut only) and the longest season; never null.
std::shared_ptr<const Layout> ownLayout(App& app, int64_t cut);
// The cut's default: the layout whose id is kept under the cut's own key, else "aired".
std::shared_ptr<const Layout> cutLayout(App& app, int64_t cut);
// The layouts a viewer may choose: the default first, then each id of cuts.layouts_offered
// that names another layout of the cut, in that order.
std::vector<std::shared_ptr<const Layout>> offeredLayouts(App& app, int64_t cut);

// The ids of a cuts.layouts_offered JSON array as text; anything else gives none.
std::vector<std::string> offeredIDs(std::string_view text);

// The default among the list (own: cuts.layout; reading: the numbering the series' files
// follow; longest: the longest season's episode count); null only for an empty list.
const Layout* pickLayout(const LayoutList& layouts, std::string_view own, std::string_view reading, int longest);
// The best TMDB group that is complete with at least two parts (types 1, 7, 4, 6 in that
// order of preference, then more parts), else the first layout (aired).
const Layout* autoLayout(const LayoutList& layouts);

// Where the layout puts the aired episode; none when the layout does not rank it. No layout,
// or one without entries, ranks every episode at its aired numbers.
std::optional<LayoutPlace> layoutRank(const Layout* layout, int season, int episode);
// The layout's name of a part, or '' when it gives none or only a season word and number.
std::string partTitle(const Layout& layout, int part);
// "S%02dE%02d" of the episode's place in a real part of the layout, else of its aired numbers.
std::string episodeNumbers(const Layout* layout, int season, int episode);

// The cut's episodes the layout ranks, in rank order, with each one's place.
std::pair<std::vector<int64_t>, std::map<int64_t, LayoutPlace>> layoutOrder(App& app, const Layout* layout,
                                                                            int64_t cut);

// The seasons regrouped by the layout's parts. Season is the catalog's season record:
// ID, Number, Title, Poster and Episodes, whose records have a Number. Episodes the layout
// does not rank are left out; a part's record takes the poster of the season its first
// episode came from and no id; the part after every real one is numbered -1, has no title
// and keeps its episodes' aired numbers; part 0 of a layout without a part 0 takes that
// season's title. Parts ascend (-1 last); each part's episodes are sorted stably by number.
template <class Season>
std::vector<Season> projectSeasons(const Layout* layout, std::vector<Season> seasons) {
  if (!layout || layout->at.empty()) return seasons;
  std::map<int, Season> parts;
  for (auto& s : seasons) {
    for (auto& ep : s.episodes) {
      auto place = layoutRank(layout, s.number, ep.number);
      if (!place) continue;
      auto it = parts.find(place->part);
      if (it == parts.end()) {
        Season p{};
        p.id = 0;
        p.number = place->part == kAfterParts ? -1 : place->part;
        p.poster = s.poster;
        if (place->part == 0 && !layout->names.contains(0)) p.title = s.title;
        else if (place->part != kAfterParts) p.title = partTitle(*layout, place->part);
        it = parts.emplace(place->part, std::move(p)).first;
      }
      auto e = ep;
      if (place->part != kAfterParts) e.number = place->pos;
      it->second.episodes.push_back(std::move(e));
    }
  }
  std::vector<Season> out;
  out.reserve(parts.size());
  for (auto& [part, s] : parts) {  // ascending; kAfterParts (numbered -1) sorts last
    std::stable_sort(s.episodes.begin(), s.episodes.end(),
                     [](const auto& a, const auto& b) { return a.number < b.number; });
    out.push_back(std::move(s));
  }
  return out;
}

// Imports the series' TMDB episode groups into layouts of origin 'tmdb' of the title's TMDB
// cut (404 "not found" without one), in one transaction that also sets works.layouts_at, then
// forgets the cut's memo prefix whatever the outcome. A group TMDB no longer has (its detail
// not found) is skipped and, like a group gone from the list, its layout deleted; layouts of
// origin 'own' are never touched. An episode the cut lacks gives no entry, so the season
// imports store the groups again when they add episode rows.
base::Result<void> storeLayouts(const base::Context& ctx, App& app, meta::TMDB& tmdb, int64_t title, int64_t tmdbID);

// The memo key prefix of a cut's layouts: "layout:<cut>:".
std::string layoutPrefix(int64_t cut);

}  // namespace brindel::server
