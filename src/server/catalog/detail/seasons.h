// The seasons, episodes and extras of a title page. seasonsOf lists one cut of a series as
// the viewer sees it: the versions each episode plays in and by which file, how far the
// viewer got, the aired episodes the library lacks and the next one on air, in the viewer's
// episode numbering. bonusesOf lists a title's extras; viewerEpisodeLabel is the player's
// one-line label of an episode.
//
// Every list costs a fixed set of reads whatever the size of the series (ids as one JSON
// list); a failed read is logged and gives nothing.
//
// Threads: any task.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace brindel::server {

class App;
struct User;

// One episode on the page. The version key of slots and files is "" for the cut's main
// version, else the version's name.
struct Episode {
  int64_t id = 0;
  int number = 0;
  std::string title;
  std::string overview;
  int64_t still = 0;
  std::string airDate;
  std::map<std::string, int64_t> slots;
  std::map<std::string, int64_t> files;
  double duration = 0;
  double progress = 0;
  bool watched = false;
  bool missing = false;
  bool upcoming = false;
};
// {"id", "number", "title", "overview", "still" (left out when 0), "air_date" (left out when
//  empty), "slots", "files", "duration", "progress" (left out when 0), "watched", "missing"
//  and "upcoming" (left out when false)}
void to_json(nlohmann::ordered_json& j, const Episode& e);

// One season on the page: 0 for specials, -1 for what a complete layout does not place; ID 0
// for a season made by the viewer's layout.
struct SeasonInfo {
  int64_t id = 0;
  int number = 0;
  std::string title;
  int64_t poster = 0;
  std::vector<Episode> episodes;
};
// {"id", "number", "title", "poster" (left out when 0), "episodes"}
void to_json(nlohmann::ordered_json& j, const SeasonInfo& s);

// One extra of a title.
struct Extra {
  int64_t id = 0;
  std::string kind;  // works.bonus_kind, "other" when unset
  std::string title;
  int64_t slot = 0;
  int64_t mediaID = 0;
  double duration = 0;
  int season = 0;
  std::string lang;
};
// {"id", "kind", "title", "slot", "media_id", "duration", "season" (left out when 0), "lang"
//  (left out when empty)}
void to_json(nlohmann::ordered_json& j, const Extra& x);

// The cut's seasons as the viewer sees them, and the version keys that have a listed slot.
// today is the local date "YYYY-MM-DD" that air dates are compared with.
std::pair<std::vector<SeasonInfo>, std::set<std::string>> seasonsOf(App& app, int64_t cut, const User* u,
                                                                    const std::string& today);

// Fills the episodes' titles, overviews, stills and watched marks in the languages.
void episodeTexts(App& app, std::vector<Episode*>& episodes, const std::vector<std::string>& langs, const User* u);

// The title's extras for the cut: one per playable slot of its main cut, by season then title.
// Extras are listed whenever their title's page is: their own age is not checked.
std::vector<Extra> bonusesOf(App& app, int64_t title, int64_t cut, const User* u);

// "S01E03 · Title" in the viewer's numbering of the episode's cut (the numbers alone without a
// title); "" for an episode that is not one of a series.
std::string viewerEpisodeLabel(App& app, int64_t episode, const User* u);

}  // namespace brindel::server
