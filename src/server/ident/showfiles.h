// The files of a series ("show"), placed or not, and the maintenance lists about episodes:
// series whose placed files disagree with their episodes by title or by length, and series
// with files given to them that sit on no episode; also the number that follows the show's
// name in a file's reading. (The sort key of file names the way people number them is
// library/titleedits.h's naturalKey; the title key, the TMDB identity of a series and an
// episode made on demand are in detail/episodemap.h.)
//
// Threads: any task; episodeIssues computes behind the memo cache, at most once at a time.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "meta/parse.h"

namespace brindel::server {

class App;
struct MaintItem;

// The number that follows the series' own name in the parsed Show (else Title): the first
// word that is a whole integer, 1..9999, after words whose key is the series' original or a
// localized title; 0 otherwise. "Show Name 12" under "Show Name" gives 12.
int64_t afterShowName(App& app, int64_t series, const meta::Parsed& p);

// The stored Parsed JSON of a file, or its relative path read again when the JSON is empty or
// does not decode.
meta::Parsed parsedOf(const std::string& json, const std::string& rel);

// The series' files: those placed on an episode of any of its cuts, in the order read, then
// the unplaced files given to it (series_hint), lying in the same top folder of the same
// source as a placed one, or whose parsed show is one of its names (show years within 1).
std::vector<int64_t> showFiles(App& app, int64_t series);

// The series whose placed files disagree with their episodes: "title" (only for a series whose
// names mostly carry their episodes' titles) and "length", largest sum first.
std::vector<MaintItem> findEpisodeIssues(App& app);
// findEpisodeIssues kept 300 s under "maintenance episodes", refreshed in the background.
std::vector<MaintItem> episodeIssues(App& app);
// The series with files given to them and placed nowhere: {"files": count}, largest first.
std::vector<MaintItem> unplacedEpisodes(App& app);

}  // namespace brindel::server
