/*
 * Builds a cut's seasons with their episodes, a title's bonus videos, and the label of a single
 * episode. seasonsOf reads seasons, episodes and slots in separate queries, joins them in memory
 * by id, and has episodeTexts fill in texts, stills and watched marks for the whole batch. Each
 * episode then ends as playable, missing, upcoming or left out, and only after that does the
 * viewer's layout regroup the list. Indexes and pointers into the vectors link these steps, so the
 * vectors must not be reordered in between.
 */
#include "server/catalog/detail/seasons.h"

#include <algorithm>
#include <unordered_map>

#include "base/jsonfields.h"
#include "db/read.h"
#include "db/tx.h"
#include "server/accounts/users.h"
#include "server/accounts/visibility.h"
#include "server/catalog/cards.h"
#include "server/catalog/progress.h"
#include "server/catalog/detail/viewercuts.h"
#include "server/core/app.h"
#include "server/library/hooks.h"
#include "server/library/layouts.h"
#include "server/library/titlerows.h"
#include "server/playback/context.h"

namespace brindel::server {

namespace {

// The length of slot <s>'s playing copy: over its placements, the span's end (else the
// file's length) minus its start (else 0).
constexpr const char* kSlotLength =
    "COALESCE((SELECT SUM(COALESCE(p.to_s, pm.duration) - COALESCE(p.from_s, 0)) FROM placements p "
    "JOIN media pm ON pm.id = p.media_id WHERE p.slot_id = s.id AND p.copy = s.copy), 0)";

}  // namespace

// slots and files are keyed by version, with the empty key for the main one: a main slot 12 and a
// version named "Extended" with slot 15 give {"":12,"Extended":15}.
void to_json(nlohmann::ordered_json& j, const Episode& e) {
  j = nlohmann::ordered_json{{"id", e.id}, {"number", e.number}, {"title", e.title}, {"overview", e.overview}};
  base::putOmitEmpty(j, "still", e.still);
  base::putOmitEmpty(j, "air_date", e.airDate);
  // Set to an object first, so that an episode without slots gives {} instead of lacking the
  // member.
  j["slots"] = nlohmann::ordered_json::object();
  for (const auto& [k, v] : e.slots) j["slots"][k] = v;
  j["files"] = nlohmann::ordered_json::object();
  for (const auto& [k, v] : e.files) j["files"][k] = v;
  j["duration"] = e.duration;
  base::putOmitEmpty(j, "progress", e.progress);
  j["watched"] = e.watched;
  base::putOmitEmpty(j, "missing", e.missing);
  base::putOmitEmpty(j, "upcoming", e.upcoming);
}

namespace {
constexpr base::Fields kSeasonInfo{
    base::field("id", &SeasonInfo::id),
    base::field("number", &SeasonInfo::number),
    base::field("title", &SeasonInfo::title),
    base::omitEmpty("poster", &SeasonInfo::poster),
    base::field("episodes", &SeasonInfo::episodes)};
}  // namespace

void to_json(nlohmann::ordered_json& j, const SeasonInfo& s) { kSeasonInfo.write(j, s); }

namespace {
constexpr base::Fields kExtra{
    base::field("id", &Extra::id),
    base::field("kind", &Extra::kind),
    base::field("title", &Extra::title),
    base::field("slot", &Extra::slot),
    base::field("media_id", &Extra::mediaID),
    base::field("duration", &Extra::duration),
    base::omitEmpty("season", &Extra::season),
    base::omitEmpty("lang", &Extra::lang)};
}  // namespace

void to_json(nlohmann::ordered_json& j, const Extra& x) { kExtra.write(j, x); }

// Fills the episodes in place, with one lookup per kind of data for the whole batch. Without texts
// the title and overview stay as they were passed, while watched is overwritten in any case, with
// false when there is no viewer.
void episodeTexts(App& app, std::vector<Episode*>& episodes, const std::vector<std::string>& langs, const User* u) {
  if (episodes.empty()) return;
  std::vector<int64_t> ids;
  ids.reserve(episodes.size());
  for (const Episode* e : episodes) ids.push_back(e->id);
  const auto texts = localized(app, ids, "overview");
  const auto arts = artsOf(app, ids);
  std::set<int64_t> seen;
  if (u)
    for (int64_t w : db::queryCol<int64_t>(*app.db,
                                           "SELECT work_id FROM watched WHERE user_id = ? AND work_id IN "
                                           "(SELECT value FROM json_each(?))",
                                           u->id, db::jsonString(ids)))
      seen.insert(w);
  for (Episode* e : episodes) {
    if (auto it = texts.find(e->id); it != texts.end()) {
      e->title = localTitle(it->second, langs);
      e->overview = pickTexts(it->second, langs).second;
      // When pickTexts gives no overview, the first row that has one serves, whatever its
      // language.
      if (e->overview.empty())
        for (const LocRow& r : it->second)
          if (!r.overview.empty()) {
            e->overview = r.overview;
            break;
          }
    }
    if (auto it = arts.find(e->id); it != arts.end()) e->still = pickArt(it->second, "still", langs).first;
    e->watched = seen.contains(e->id);
  }
}

// Returns the seasons and the keys of the versions that play at least one listed episode, the
// empty key standing for the main version. today is compared with air dates as text, so both must
// be written year first with the same padding.
std::pair<std::vector<SeasonInfo>, std::set<std::string>> seasonsOf(App& app, int64_t cut, const User* u,
                                                                    const std::string& today) {
  std::pair<std::vector<SeasonInfo>, std::set<std::string>> out;
  const std::vector<std::string> langs = uiLangs(app, u);
  // Seasons: specials last, and only when something in them plays.
  std::vector<SeasonInfo> seasons;
  std::unordered_map<int64_t, size_t> seasonAt;
  // A missing season number counts as 0, the specials. The first sort term is 1 for those and 0
  // for the others, so seasons 0, 1, 2 come out as 1, 2, 0.
  for (db::Rows& r : db::rowsOf(*app.db,
                                "SELECT id, COALESCE(season, 0) FROM works WHERE cut_id = ? AND kind = 'season' AND "
                                "(playable = 1 OR COALESCE(season, 0) > 0) ORDER BY COALESCE(season, 0) = 0, "
                                "COALESCE(season, 0), id",
                                cut)) {
    SeasonInfo s;
    if (!r.scan(s.id, s.number)) continue;
    seasonAt[s.id] = seasons.size();
    seasons.push_back(std::move(s));
  }
  if (seasons.empty()) return out;
  {
    std::vector<int64_t> ids;
    for (const SeasonInfo& s : seasons) ids.push_back(s.id);
    const auto texts = localized(app, ids, "");
    const auto arts = artsOf(app, ids);
    for (SeasonInfo& s : seasons) {
      if (auto it = texts.find(s.id); it != texts.end()) s.title = localTitle(it->second, langs);
      if (auto it = arts.find(s.id); it != arts.end()) s.poster = pickArt(it->second, "poster", langs).first;
    }
  }
  // Episodes, filed under their seasons in number order.
  struct EpRow {
    Episode e;
    int64_t season = 0;
    bool playable = false;
  };
  std::vector<EpRow> eps;
  std::unordered_map<int64_t, size_t> epAt;
  for (db::Rows& r : db::rowsOf(*app.db,
                                "SELECT id, COALESCE(parent_id, 0), COALESCE(episode, 0), COALESCE(air_date, ''), "
                                "playable FROM works WHERE cut_id = ? AND kind = 'episode' ORDER BY parent_id, "
                                "episode, id",
                                cut)) {
    EpRow x;
    if (!r.scan(x.e.id, x.season, x.e.number, x.e.airDate, x.playable)) continue;
    // Drops the episodes of a season left out above. Without this, seasonAt[x.season] further down
    // would insert index 0 and file them under the first season.
    if (!seasonAt.contains(x.season)) continue;
    epAt[x.e.id] = eps.size();
    eps.push_back(std::move(x));
  }
  // The slots that play, by episode, main version first; those above the viewer's age left out.
  struct SlotRow {
    std::string key;
    int64_t slot = 0, file = 0;
    double length = 0;
  };
  std::unordered_map<int64_t, std::vector<SlotRow>> slots;
  const std::optional<int> limit = effectiveAge(u);
  // The cut's min_age, when set, replaces the episode's own age. For the length, a copy placed
  // from 60 to the end of a file of 1800, followed by a whole file of 1200, counts 1740 + 1200 =
  // 2940.
  for (db::Rows& r : db::rowsOf(*app.db,
                                std::string("SELECT s.episode_id, CASE WHEN v.main = 1 THEN '' ELSE v.name END, s.id, "
                                            "s.copy, COALESCE(c.min_age, e.eff_age), ") +
                                    kSlotLength +
                                    " FROM works e JOIN slots s ON s.episode_id = e.id JOIN versions v ON v.id = "
                                    "s.version_id JOIN cuts c ON c.id = e.cut_id JOIN media m ON m.id = s.copy "
                                    "WHERE e.cut_id = ? AND e.kind = 'episode' AND m.passes_done >= 1 AND "
                                    "m.ident_state IN ('matched', 'manual') ORDER BY s.episode_id, v.main DESC, "
                                    "v.position, v.id",
                                cut)) {
    int64_t episode = 0;
    std::optional<int> age;
    SlotRow s;
    if (!r.scan(episode, s.key, s.slot, s.file, age, s.length)) continue;
    // An unknown age is treated as too high once the viewer has a limit: with limit 12, slots of
    // age 6 and 12 stay, while 16 and null go.
    if (limit && (!age || *age > *limit)) continue;
    slots[episode].push_back(std::move(s));
  }
  {
    std::vector<Episode*> all;
    // Pointers into eps: nothing may be added to it from here on.
    for (EpRow& x : eps) all.push_back(&x.e);
    episodeTexts(app, all, langs, u);
  }
  std::map<int64_t, ProgressVal> progress;
  if (u) {
    std::vector<int64_t> ids;
    for (const EpRow& x : eps) ids.push_back(x.e.id);
    progress = progressesOf(app, u->id, ids);
  }
  bool upcoming = false;
  std::vector<std::vector<Episode>> listed(seasons.size());
  // Season order decides which episode is the one upcoming.
  std::vector<std::vector<EpRow*>> bySeason(seasons.size());
  for (EpRow& x : eps) bySeason[seasonAt[x.season]].push_back(&x);
  for (size_t i = 0; i < seasons.size(); ++i) {
    for (EpRow* x : bySeason[i]) {
      Episode& e = x->e;
      auto sl = slots.find(e.id);
      if (x->playable && sl != slots.end() && !sl->second.empty()) {
        for (const SlotRow& s : sl->second) {
          out.second.insert(s.key);
          e.slots.try_emplace(s.key, s.slot);
          e.files.try_emplace(s.key, s.file);
          // The first known length in version order is taken: lengths 0, 2700, 2690 give 2700.
          if (e.duration == 0 && s.length > 0) e.duration = s.length;
        }
        // The share watched, 600 of 2400 giving 0.25; without a known duration there is nothing to
        // divide by and progress stays unset.
        if (auto p = progress.find(e.id); p != progress.end() && p->second.duration > 0)
          e.progress = p->second.position / p->second.duration;
        listed[i].push_back(std::move(e));
        continue;
      }
      // An episode that does not play is left out when it has no air date or is a special.
      if (e.airDate.empty() || seasons[i].number == 0) continue;
      if (e.airDate <= today) {
        e.missing = true;
      } else {
        // Goes on rather than stopping, since later episodes may still be playable or already
        // aired.
        if (upcoming) continue;
        e.upcoming = upcoming = true;
      }
      listed[i].push_back(std::move(e));
    }
    seasons[i].episodes = std::move(listed[i]);
  }
  std::shared_ptr<const Layout> layout = viewerLayout(app, u, cut);
  // Applied once the states are settled, so the one upcoming episode is chosen in the cut's own
  // order, not the layout's.
  seasons = projectSeasons(layout.get(), std::move(seasons));
  // Numbered seasons are read even when nothing in them plays, so one left with no listed episode
  // is removed here.
  std::erase_if(seasons, [](const SeasonInfo& s) { return s.episodes.empty(); });
  out.first = std::move(seasons);
  return out;
}

// A bonus is a work of its own, whose main cut and main version hold the episode that plays. One
// with no bonus_cut goes with every cut of the title. The viewer decides only the language of the
// titles; the order follows the original titles, even where a localized one is shown.
std::vector<Extra> bonusesOf(App& app, int64_t title, int64_t cut, const User* u) {
  std::vector<Extra> out;
  for (db::Rows& r : db::rowsOf(
           *app.db,
           std::string("SELECT b.id, COALESCE(b.bonus_kind, 'other'), b.original_title, s.id, pl.media_id, "
                       "COALESCE(b.bonus_season, 0), COALESCE(b.bonus_lang, ''), ") +
               kSlotLength +
               " FROM works b JOIN cuts c ON c.title_id = b.id AND c.main = 1 JOIN versions v ON v.cut_id = c.id "
               "AND v.main = 1 JOIN works e ON e.cut_id = c.id AND e.kind = 'episode' JOIN slots s ON s.version_id = "
               "v.id AND s.episode_id = e.id JOIN playable pl ON pl.slot_id = s.id WHERE b.kind = 'bonus' AND "
               "b.parent_id = ? AND (b.bonus_cut IS NULL OR b.bonus_cut = ?) ORDER BY COALESCE(b.bonus_season, 0), "
               "b.original_title COLLATE UNICODE, b.id",
           title, cut)) {
    Extra x;
    if (r.scan(x.id, x.kind, x.title, x.slot, x.mediaID, x.season, x.lang, x.duration)) out.push_back(std::move(x));
  }
  if (out.empty()) return out;
  std::vector<int64_t> ids;
  for (const Extra& x : out) ids.push_back(x.id);
  const auto texts = localized(app, ids, "");
  const std::vector<std::string> langs = uiLangs(app, u);
  // The original title read above stays when there is no localized one.
  for (Extra& x : out)
    if (auto it = texts.find(x.id); it != texts.end())
      if (std::string t = localTitle(it->second, langs); !t.empty()) x.title = std::move(t);
  return out;
}

// Gives an empty label when the episode is not found or its title is not a series. The numbers
// come from the viewer's layout, so one episode can be labelled differently for two viewers.
std::string viewerEpisodeLabel(App& app, int64_t episode, const User* u) {
  int season = 0, number = 0;
  int64_t cut = 0;
  bool series = false;
  if (!app.db
           ->queryRow("SELECT COALESCE(e.season, 0), COALESCE(e.episode, 0), e.cut_id, t.kind = 'series' FROM works e "
                      "JOIN cuts c ON c.id = e.cut_id JOIN works t ON t.id = c.title_id WHERE e.id = ?",
                      episode)
           .scan(season, number, cut, series) ||
      !series)
    return "";
  std::shared_ptr<const Layout> layout = viewerLayout(app, u, cut);
  std::string label = episodeNumbers(layout.get(), season, number);
  const auto texts = localized(app, {episode}, "");
  if (auto it = texts.find(episode); it != texts.end())
    if (std::string t = localTitle(it->second, uiLangs(app, u)); !t.empty()) label += " \u00b7 " + t;
  return label;
}

}  // namespace brindel::server
