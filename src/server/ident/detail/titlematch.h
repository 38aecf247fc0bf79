// Episode titles and title matching: a series' episode titles in the languages its files may
// be named in (fetched from TMDB season by season into tmdb_titles, with tmdb_title_langs
// remembering when), word tokens that work across scripts (runs of characters of scripts
// written without spaces give bigrams), the Dice coefficient of two token multisets, and a
// matcher that names the episode whose title a file name carries, refusing when no title is
// close enough or two are about as close.
//
// Threads: any task. fetchTitles runs in the caller's task, one short write transaction per
// season; showTitleMatcher makes a matcher under the memo cache's lock of its key, so callers
// for the same cut and languages wait for one fetch.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "meta/tmdb.h"
#include "server/library/layouts.h"

namespace brindel::server {

class App;

// Token text → count (each at least 1).
using TokenSet = std::map<std::string, int>;

// The tokens of a text: NFKC, then the comparison fold; words of letters, digits and marks;
// apostrophes skipped; runs of unspaced characters as their neighbouring pairs (a single one
// as itself).
TokenSet titleTokens(std::string_view text);
// Whether the character is of Han, Hiragana, Katakana, Thai, Lao, Khmer, Myanmar or Tibetan.
bool unspaced(char32_t c);
// The Dice coefficient of two multisets: 0 when either is empty.
double dice(const TokenSet& a, const TokenSet& b);
// dice of the two texts' tokens.
double titleSim(std::string_view a, std::string_view b);
// The base languages the first character of a telling script suggests (empty, one or two).
std::vector<std::string> scriptLangs(std::string_view text);
// The languages to look for the series' episode titles in: its original language, the
// metadata languages, "en", then those the names' scripts suggest; bases, each once.
std::vector<std::string> titleLangs(App& app, int64_t series, const std::vector<std::string>& names);

// Fetches the episode titles of every season of the series' TMDB cut in each language whose
// last fetch is missing or 30 days old; a season TMDB refuses is passed over, a failed write
// logged.
void fetchTitles(const base::Context& ctx, App& app, meta::TMDB& tmdb, int64_t series, int64_t tmdbID,
                 const std::vector<std::string>& langs);

// (season, episode) → the titles known for it, localized ones first, then TMDB's stored ones.
using EpisodeTitles = std::map<EpNum, std::vector<std::string>>;
EpisodeTitles episodeTitleSet(App& app, int64_t cut);

// The candidate titles of a file name (a relative path with "/"): the parser's episode title,
// the cleaned last element, and what follows each leading number; at least one.
std::vector<std::string> nameTitles(std::string_view name);

struct TitleMatcher {
  std::map<EpNum, std::vector<TokenSet>> titles;
  // The episode whose title the name carries, or "no episode has a title like this name" /
  // "several episodes have a title like this name".
  base::Result<EpNum> episode(std::string_view name) const;
};
// The matcher of the cut for these file names, kept 60 s under "episode titles <cut> <langs>";
// made after fetching the missing titles when the series comes from TMDB and a key is set.
std::shared_ptr<const TitleMatcher> showTitleMatcher(const base::Context& ctx, App& app, int64_t series, int64_t cut,
                                                     const std::vector<std::string>& names);

}  // namespace brindel::server
