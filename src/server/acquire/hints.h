// A grab as the judging of its torrent's files, identification and the settling of grabs see it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "server/acquire/grabs.h"

namespace brindel::server {

class App;

// One grab; readers fill only the fields they need.
struct grabRow {
  int64_t id = 0;
  int64_t work = 0;
  int season = 0;               // 0 for a film (and for a NULL season)
  std::vector<int> episodes;    // listed episodes; empty: the whole season, or a film
  std::string reason;           // "new", "missing" or "upgrade"
  std::string title;            // the release's name
  std::string guid;
  std::string infohash;
  std::string kind;             // the title's kind, "movie" or "series"
  int64_t tmdb = 0;             // the title's TMDB id, 0 when none
  std::string numbering;        // of the release's names: '' or "aired", "absolute", a layout id
  GrabState state;
  std::string root;             // the grab's folder, '' while unknown
  std::string hand;
};

}  // namespace brindel::server
