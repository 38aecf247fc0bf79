// A grab as the judging of its torrent's files, identification and the settling of grabs see it
// (GrabRow, indexers/verdict.h), and the hints it gives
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
#include "server/indexers/verdict.h"

namespace brindel::server {

class App;

// Where a whole-season pack's file stands: its season and episode, when found.
struct PackPlace {
  int season = 0;
  int episode = 0;
  bool found = false;
};

// Fills, in place, the identity the grab knows of a file's parsed name: the title's kind and
// TMDB id; a film's season and episode cleared; in the aired numbering, an episode's season
// and its single listed episode where the name leaves them out. An extra, or a grab of a
// title without TMDB id, changes nothing.
void hint(const GrabRow& grab, meta::Parsed& p);
// The (season, episode) of the fingerprint's file by its place among a whole-season pack's
// counted videos: found only when the pack holds as many videos as the season's TMDB
// episodes, each numbered, the numbers a run without gap or repeat.
PackPlace inPack(App& app, const GrabRow& grab, std::string_view fingerprint);

// The grabs whose folder holds a source path of the fingerprint, newest first, for the first
// of its paths (in the database's order) that has any; with the title's kind and TMDB id.
std::vector<GrabRow> grabsOf(App& app, std::string_view fingerprint);

// One grab with every field; none when it is gone or does not read.
std::optional<GrabRow> grabRowOf(App& app, int64_t grabID);

// The episode number a file's base name carries (parsed episode, else absolute number, else
// "ep" and up to four digits); 0 when none.
int fileNumber(std::string_view baseName);

// Fills identification's seams: the newest grab of a file, its hint and a pack's episode.
void installGrabHints(App& app);

}  // namespace brindel::server
