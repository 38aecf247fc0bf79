#include "server/catalog/detail/seasons.h"

#include <algorithm>
#include <unordered_map>

#include "base/jsonvalue.h"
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

void to_json(nlohmann::ordered_json& j, const Episode& e) {
  j = nlohmann::ordered_json{{"id", e.ID}, {"number", e.Number}, {"title", e.Title}, {"overview", e.Overview}};
  base::putOmitEmpty(j, "still", e.Still);
  base::putOmitEmpty(j, "air_date", e.AirDate);
  j["slots"] = nlohmann::ordered_json::object();
  for (const auto& [k, v] : e.Slots) j["slots"][k] = v;
  j["files"] = nlohmann::ordered_json::object();
  for (const auto& [k, v] : e.Files) j["files"][k] = v;
  j["duration"] = e.Duration;
  base::putOmitEmpty(j, "progress", e.Progress);
  j["watched"] = e.Watched;
  base::putOmitEmpty(j, "missing", e.Missing);
  base::putOmitEmpty(j, "upcoming", e.Upcoming);
}

void to_json(nlohmann::ordered_json& j, const SeasonInfo& s) {
  j = nlohmann::ordered_json{{"id", s.ID}, {"number", s.Number}, {"title", s.Title}};
  base::putOmitEmpty(j, "poster", s.Poster);
  j["episodes"] = nlohmann::ordered_json::array();
  for (const Episode& e : s.Episodes) j["episodes"].push_back(e);
}

void to_json(nlohmann::ordered_json& j, const Extra& x) {
  j = nlohmann::ordered_json{{"id", x.ID},       {"kind", x.Kind},         {"title", x.Title},
                             {"slot", x.Slot},   {"media_id", x.MediaID},  {"duration", x.Duration}};
  base::putOmitEmpty(j, "season", x.Season);
  base::putOmitEmpty(j, "lang", x.Lang);
}

void episodeTexts(App& app, std::vector<Episode*>& episodes, const std::vector<std::string>& langs, const User* u) {
  if (episodes.empty()) return;
  std::vector<int64_t> ids;
  ids.reserve(episodes.size());
  for (const Episode* e : episodes) ids.push_back(e->ID);
  const auto texts = localized(app, ids, "overview");
  const auto arts = artsOf(app, ids);
  std::set<int64_t> seen;
  if (u)
    for (int64_t w : db::queryCol<int64_t>(*app.DB,
                                           "SELECT work_id FROM watched WHERE user_id = ? AND work_id IN "
                                           "(SELECT value FROM json_each(?))",
                                           u->ID, db::jsonString(ids)))
      seen.insert(w);
  for (Episode* e : episodes) {
    if (auto it = texts.find(e->ID); it != texts.end()) {
      e->Title = localTitle(it->second, langs);
      e->Overview = pickTexts(it->second, langs).second;
      if (e->Overview.empty())
        for (const locRow& r : it->second)
          if (!r.overview.empty()) {
            e->Overview = r.overview;
            break;
          }
    }
    if (auto it = arts.find(e->ID); it != arts.end()) e->Still = pickArt(it->second, "still", langs).first;
    e->Watched = seen.contains(e->ID);
  }
}

std::pair<std::vector<SeasonInfo>, std::set<std::string>> seasonsOf(App& app, int64_t cut, const User* u,
                                                                    const std::string& today) {
  std::pair<std::vector<SeasonInfo>, std::set<std::string>> out;
  const std::vector<std::string> langs = uiLangs(app, u);
  // Seasons: specials last, and only when something in them plays.
  std::vector<SeasonInfo> seasons;
  std::unordered_map<int64_t, size_t> seasonAt;
  for (db::Rows& r : db::rowsOf(*app.DB,
                                "SELECT id, COALESCE(season, 0) FROM works WHERE cut_id = ? AND kind = 'season' AND "
                                "(playable = 1 OR COALESCE(season, 0) > 0) ORDER BY COALESCE(season, 0) = 0, "
                                "COALESCE(season, 0), id",
                                cut)) {
    SeasonInfo s;
    if (!r.scan(s.ID, s.Number)) continue;
    seasonAt[s.ID] = seasons.size();
    seasons.push_back(std::move(s));
  }
  if (seasons.empty()) return out;
  {
    std::vector<int64_t> ids;
    for (const SeasonInfo& s : seasons) ids.push_back(s.ID);
    const auto texts = localized(app, ids, "");
    const auto arts = artsOf(app, ids);
    for (SeasonInfo& s : seasons) {
      if (auto it = texts.find(s.ID); it != texts.end()) s.Title = localTitle(it->second, langs);
      if (auto it = arts.find(s.ID); it != arts.end()) s.Poster = pickArt(it->second, "poster", langs).first;
    }
  }
  // Episodes, filed under their seasons in number order.
  struct epRow {
    Episode e;
    int64_t season = 0;
    bool playable = false;
  };
  std::vector<epRow> eps;
  std::unordered_map<int64_t, size_t> epAt;
  for (db::Rows& r : db::rowsOf(*app.DB,
                                "SELECT id, COALESCE(parent_id, 0), COALESCE(episode, 0), COALESCE(air_date, ''), "
                                "playable FROM works WHERE cut_id = ? AND kind = 'episode' ORDER BY parent_id, "
                                "episode, id",
                                cut)) {
    epRow x;
    if (!r.scan(x.e.ID, x.season, x.e.Number, x.e.AirDate, x.playable)) continue;
    if (!seasonAt.contains(x.season)) continue;
    epAt[x.e.ID] = eps.size();
    eps.push_back(std::move(x));
  }
  // The slots that play, by episode, main version first; those above the viewer's age left out.
  struct slotRow {
    std::string key;
    int64_t slot = 0, file = 0;
    double length = 0;
  };
  std::unordered_map<int64_t, std::vector<slotRow>> slots;
  const std::optional<int> limit = effectiveAge(u);
  for (db::Rows& r : db::rowsOf(*app.DB,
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
    slotRow s;
    if (!r.scan(episode, s.key, s.slot, s.file, age, s.length)) continue;
    if (limit && (!age || *age > *limit)) continue;
    slots[episode].push_back(std::move(s));
  }
  {
    std::vector<Episode*> all;
    for (epRow& x : eps) all.push_back(&x.e);
    episodeTexts(app, all, langs, u);
  }
  std::map<int64_t, progressVal> progress;
  if (u) {
    std::vector<int64_t> ids;
    for (const epRow& x : eps) ids.push_back(x.e.ID);
    progress = progressesOf(app, u->ID, ids);
  }
  bool upcoming = false;
  std::vector<std::vector<Episode>> listed(seasons.size());
  // Season order decides which episode is the one upcoming.
  std::vector<std::vector<epRow*>> bySeason(seasons.size());
  for (epRow& x : eps) bySeason[seasonAt[x.season]].push_back(&x);
  for (size_t i = 0; i < seasons.size(); ++i) {
    for (epRow* x : bySeason[i]) {
      Episode& e = x->e;
      auto sl = slots.find(e.ID);
      if (x->playable && sl != slots.end() && !sl->second.empty()) {
        for (const slotRow& s : sl->second) {
          out.second.insert(s.key);
          e.Slots.try_emplace(s.key, s.slot);
          e.Files.try_emplace(s.key, s.file);
          if (e.Duration == 0 && s.length > 0) e.Duration = s.length;
        }
        if (auto p = progress.find(e.ID); p != progress.end() && p->second.duration > 0)
          e.Progress = p->second.position / p->second.duration;
        listed[i].push_back(std::move(e));
        continue;
      }
      if (e.AirDate.empty() || seasons[i].Number == 0) continue;
      if (e.AirDate <= today) {
        e.Missing = true;
      } else {
        if (upcoming) continue;
        e.Upcoming = upcoming = true;
      }
      listed[i].push_back(std::move(e));
    }
    seasons[i].Episodes = std::move(listed[i]);
  }
  std::shared_ptr<const Layout> layout = viewerLayout(app, u, cut);
  seasons = projectSeasons(layout.get(), std::move(seasons));
  std::erase_if(seasons, [](const SeasonInfo& s) { return s.Episodes.empty(); });
  out.first = std::move(seasons);
  return out;
}

std::vector<Extra> bonusesOf(App& app, int64_t title, int64_t cut, const User* u) {
  std::vector<Extra> out;
  for (db::Rows& r : db::rowsOf(
           *app.DB,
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
    if (r.scan(x.ID, x.Kind, x.Title, x.Slot, x.MediaID, x.Season, x.Lang, x.Duration)) out.push_back(std::move(x));
  }
  if (out.empty()) return out;
  std::vector<int64_t> ids;
  for (const Extra& x : out) ids.push_back(x.ID);
  const auto texts = localized(app, ids, "");
  const std::vector<std::string> langs = uiLangs(app, u);
  for (Extra& x : out)
    if (auto it = texts.find(x.ID); it != texts.end())
      if (std::string t = localTitle(it->second, langs); !t.empty()) x.Title = std::move(t);
  return out;
}

std::string viewerEpisodeLabel(App& app, int64_t episode, const User* u) {
  int season = 0, number = 0;
  int64_t cut = 0;
  bool series = false;
  if (!app.DB
           ->QueryRow("SELECT COALESCE(e.season, 0), COALESCE(e.episode, 0), e.cut_id, t.kind = 'series' FROM works e "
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
