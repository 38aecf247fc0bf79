// What the path of a media file says: film, episode or extra, the title and year,
// the series, season and episode numbers, an edition, the kind of an extra and the
// folder it belongs to, and TMDB or IMDb ids written into the path. Text only: no
// file system, no network; the one outside input is the current year.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace brindel::meta {

// The reading of one path. Stored as JSON in media.parsed; every member but
// kind and title is left out of the JSON when it is zero, empty or false.
struct Parsed {
  std::string kind;       // "movie", "episode" or "extra"
  std::string title;      // film title, an episode's own title, an extra's title
  int64_t year = 0;
  std::string show;       // the series of an episode; the titled folder above an extra's folder
  int64_t showYear = 0;
  int64_t season = 0;     // 0 is the specials season
  bool special = false;
  int64_t episode = 0;
  int64_t episodeEnd = 0;
  int64_t absolute = 0;
  std::string edition;
  std::string extraKind;  // trailer, featurette, making_of, deleted, interview, other
  std::string extraOf;    // relative folder path of the film or series an extra belongs to
  int64_t tmdb = 0;
  std::string imdb;       // lower case "tt" and 7 to 9 digits

  bool operator==(const Parsed&) const = default;
};

void to_json(nlohmann::ordered_json& j, const Parsed& p);
void from_json(const nlohmann::ordered_json& j, Parsed& p);

// Reads a path relative to its library source ("\" and "/" both separate elements).
// Never fails. The one-argument form takes the current calendar year from the clock.
Parsed parse(std::string_view path);
Parsed parse(std::string_view path, int thisYear);

// The last element of path read as an episode: kind "episode" always; a leading
// number stands for the absolute episode when nothing else gave a number.
Parsed parseEpisodeName(std::string_view path);
Parsed parseEpisodeName(std::string_view path, int thisYear);

// The season a folder name stands for: its number, 0 for specials, -1 for none.
int folderSeason(std::string_view name);

// The comparison key of titles, series names and people's names: lower case,
// Latin letters with accents as their base letter, only letters and ASCII digits.
std::string normalize(std::string_view title);

// Helpers of the reading, also used by identification and the tests.
struct TitleYear {
  std::string title;
  int64_t year = 0;
};
TitleYear titleYear(std::string_view text, int thisYear);
std::string cleanTitle(std::string_view text);
TitleYear showFromContext(std::string_view text, const std::vector<std::string>& folders, int thisYear);
std::string findEdition(std::string_view text);
std::string titleCase(std::string_view text);

// The current calendar year (UTC).
int currentYear();

}  // namespace brindel::meta
