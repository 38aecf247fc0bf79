// A grab as the judging of its torrent's files, identification and the settling of grabs see it, and the hints it gives
// identification for the files it brought: which grabs brought a file (newest first), what the
// newest one fills in of a parsed name, and a whole-season pack's episode read from a file's
// place among the pack's videos.
//
// Threads: any. Everything here only reads, through the reader pool.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "meta/parse.h"
#include "server/acquire/grabs.h"

namespace brindel::server {

class App;

// One grab; readers fill only the fields they need. grabsOf and grabRowOf fill them all.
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
  std::string state;            // one of kGrabStates
  std::string root;             // the grab's folder, '' while unknown
  std::string hand;

  // Fills, in place, the identity the grab knows of a file's parsed name: the title's kind and
  // TMDB id; a film's season and episode cleared; in the aired numbering, an episode's season
  // and its single listed episode where the name leaves them out. An extra, or a grab of a
  // title without TMDB id, changes nothing.
  void hint(meta::Parsed& p) const;
  // The (season, episode) of the fingerprint's file by its place among a whole-season pack's
  // counted videos: found only when the pack holds as many videos as the season's TMDB
  // episodes, each numbered, the numbers a run without gap or repeat.
  struct packPlace {
    int season = 0;
    int episode = 0;
    bool found = false;
  };
  packPlace inPack(App& app, std::string_view fingerprint) const;
};

// The grabs whose folder holds a source path of the fingerprint, newest first, for the first
// of its paths (in the database's order) that has any; with the title's kind and TMDB id.
std::vector<grabRow> grabsOf(App& app, std::string_view fingerprint);

// One grab with every field; none when it is gone or does not read.
std::optional<grabRow> grabRowOf(App& app, int64_t grabID);

// The episode number a file's base name carries (parsed episode, else absolute number, else
// "ep" and up to four digits); 0 when none.
int fileNumber(std::string_view baseName);

// Fills identification's seams: the newest grab of a file, its hint and a pack's episode.
void installGrabHints(App& app);

}  // namespace brindel::server
