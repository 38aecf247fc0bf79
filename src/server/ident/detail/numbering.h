// Episode numbering: the numbers a file name gives, read in the episode order the series'
// files follow (TMDB's aired seasons, the DVD group, an absolute count over the seasons, or
// one of the cut's layouts), mapped to the aired (season, episode) of the series' TMDB cut.
// Also the administrator's file-name pattern of a series and the season a folder names.
//
// Threads: any task. A numbering is made for one mapping and not shared; its absolute list
// is loaded on first need, from the cut's rows or from one TMDB request.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <re2/re2.h>

#include "base/context.h"
#include "base/error.h"
#include "meta/parse.h"
#include "meta/tmdb.h"
#include "server/library/layouts.h"

namespace brindel::server {

class App;

struct Numbering {
  meta::TMDB* tmdb = nullptr;  // none: the absolute list comes from the cut alone
  App* app = nullptr;
  int64_t series = 0;
  int64_t cut = 0;  // the series' TMDB cut
  int64_t tmdbID = 0;
  std::string order;
  // Seasons 1 and up in absolute order; fromTMDB once TMDB's own count was read.
  std::optional<std::vector<EpNum>> list;
  bool fromTMDB = false;

  // The aired (season, episode) of a record read from a file name.
  base::Result<EpNum> episode(const base::Context& ctx, const meta::Parsed& p);
  // The n-th episode over seasons 1 and up; no_absolute beyond them.
  base::Result<EpNum> absolute(const base::Context& ctx, int64_t n);
  // The list from the cut's rows when they run from season 1 without a gap, else from TMDB's
  // episode counts of the series.
  base::Result<void> loadEpisodes(const base::Context& ctx);
  base::Result<void> loadFromTMDB(const base::Context& ctx);
};

// The record's aired (season, episode) in the series' TMDB cut, read in the order.
base::Result<EpNum> mapEpisodeOrderIn(const base::Context& ctx, App& app, meta::TMDB* tmdb, int64_t series,
                                      int64_t tmdbID, std::string_view order, const meta::Parsed& p);

// The special a titled season-0 record stands for: its own number unless another special's
// title fits the record's title clearly better (words of the show's name left out).
int64_t specialByTitle(App& app, int64_t series, const meta::Parsed& p);

// The administrator's pattern compiled: "{s}" a season of 1 to 3 digits, "{e}" an episode of
// 1 to 4 digits (exactly once), "*" any text (as little as possible), spaces a run of
// separators, the rest literal; case-insensitive. Refusals are 400s.
base::Result<std::shared_ptr<const RE2>> episodePattern(std::string_view pattern);
// Reads the first match in the relative path into the record; false (record unchanged) when
// the pattern does not match.
bool readPattern(const RE2& re, std::string_view relPath, meta::Parsed& p);
// The season the innermost folder that names one gives; −1 for none.
int64_t folderSeason(std::string_view relPath);

}  // namespace brindel::server
