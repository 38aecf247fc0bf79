// The cut administration's small services that the title files and identification share:
// the cut of a version, the own cut of a series, an episode added to an own cut by hand, the
// pruning of an own cut that stands beside a TMDB cut, and the parts of one of a cut's
// layouts.
//
// Threads: any task. The functions taking a db::Dbtx run inside the caller's transaction;
// pruneOwnCut opens one of its own.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "db/db.h"

namespace brindel::server {

class App;

// The cut of a version; 0 when there is none.
int64_t versionCut(db::Dbtx& tx, int64_t version);

// The title of an own cut of a series: 404 "not found" without such a cut; 400 "seasons and
// episodes are arranged in an own cut of a series (TMDB's are TMDB's)" for a TMDB cut or a
// cut of a title that is not a series.
base::Result<int64_t> ownSeriesCut(db::Dbtx& tx, int64_t cut);

// The title of a new episode made for a file: the last element of the path without its
// extension, "." and "_" as spaces, runs of spaces as one; empty when the release-name
// parser finds a resolution, source, codec or group in it; a leading name of the show (any
// of names, compared without case) is cut off with the spaces and dashes after it.
std::string episodeNameOf(std::string_view relPath, const std::vector<std::string>& names);

// A new episode of the own cut for a file, made by hand: in the season numbered season when
// above 0 (404 "this cut has no such season" when the cut lacks it), else in the cut's
// highest season, else in a new season 1; numbered one after the season's last episode;
// titled from the path (episodeNameOf) in the base of the first metadata language.
base::Result<int64_t> newCutEpisode(App& app, db::Dbtx& tx, int64_t cut, int64_t season, std::string_view relPath);

// For an own cut of a title that also has a TMDB cut: in one transaction, each season's
// episodes that hold no placement are deleted and the others numbered again from 1 in their
// order; then the cut's layout keys are forgotten. Any other cut is left alone.
base::Result<void> pruneOwnCut(App& app, int64_t cut);

// One part of a layout: its number (−1 for the episodes outside the layout, 0 for specials),
// its episodes in order and the layout's name for it ('' when it gives none or only a season
// word with a number).
struct LayoutPart {
  int number = 0;
  std::vector<int64_t> episodes;
  std::string title;
  bool operator==(const LayoutPart&) const = default;
};
// {"number", "title" (left out when empty), "episodes"}
void to_json(nlohmann::ordered_json& j, const LayoutPart& p);
// The parts of the cut's layout with that id, in order; 404 "not found" when the cut has
// no such layout.
base::Result<std::vector<LayoutPart>> layoutParts(App& app, int64_t cut, std::string_view layout);

}  // namespace brindel::server
