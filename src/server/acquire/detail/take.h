// Taking a release: the one road from an indexer's item to a torrent with its grab, for the
// administrator's picks and every automatic take; the busy targets a take checks, the missing
// episodes of followed series, and the small questions around it (why a title is wanted,
// which copy plays, how a title is labelled, whether a release is under way or in the library).
//
// Threads: any. Every take holds the acquisitions' takeLock from its busy check to the
// insertion of its grab, the fetch of the .torrent included (bounded by the fetch limit of
// the acquisitions' state, 60 s); the grab is inserted inside the torrent side's own lock,
// so a take leaves a torrent and its grab, or neither.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "server/indexers/indexers.h"
#include "server/indexers/judge.h"
#include "server/indexers/measure.h"
#include "server/indexers/wanted.h"

namespace brindel::server {

class App;

// The targets that have a grab under way: keys "title/season/episode" in decimal (12/2/3 is
// episode 3 of season 2 of title 12; episode 0 a whole season, or a film with season 0).
struct BusySet {
  std::set<std::string> keys;

  void add(int64_t work, int season, int episode);
  // The target's own key; its title and season with episode 0; for a season target (episode
  // 0 or below) any episode of that season listed in `only`, or any at all when it is empty.
  bool has(const Wanted& w) const;
};
// The episode numbers of a grab's JSON list (grabs.episodes); none when it does not read.
std::vector<int> episodeList(std::string_view text);
// Every grab in "downloading", "checking" or "review": a key per listed episode, or one with
// episode 0 when its list is empty or unreadable.
BusySet busyTargets(App& app);

// One season of a series that lacks aired episodes.
struct SeasonMissing {
  std::vector<int> list;  // aired episodes without a copy, ascending
  int aired = 0;          // episodes of the season aired
  bool done = false;      // every episode of the season has aired
};
struct MissingEpisodes {
  std::map<int64_t, std::map<int, SeasonMissing>> seasons;  // series → season → missing
  std::map<int64_t, int> aired;                             // series → episodes aired
};
// The aired episodes of the series' TMDB cuts (seasons above 0) that no slot holds, that are
// not ignored (by episode, season or series) and whose series has no copy in a cut of its
// own; aired = dated on or before today in the server's zone. Only seasons with something
// missing are listed.
MissingEpisodes missingOf(App& app, const std::vector<int64_t>& series);

// Why the target is wanted: "missing" for a season or pack of a series; "upgrade" with the
// measure of the copy that plays; else "new" for a film, "missing" for an episode.
std::string reasonFor(App& app, const Wanted& w, std::vector<Measured>* copies = nullptr);
// The media of the copy that plays in the main version of the title's TMDB cut at (season,
// episode), or its first episode row when episode < 1; 0 when none.
int64_t copyOf(App& app, int64_t work, int season, int episode);
// The title's label, a space and seCode(season, episode) when that is not empty.
std::string workLabel(App& app, int64_t work, int season, int episode);
// A grab in "downloading", "checking" or "review" has the non-empty guid or infohash.
bool releaseUnderWay(App& app, std::string_view guid, std::string_view infohash);
// A grab of the title in "done" has the guid (both empty included) or the non-empty infohash.
bool releaseInLibrary(App& app, int64_t work, std::string_view guid, std::string_view infohash);

// The shared refusal of an automatic take whose target already has a grab under way
// (409 "a release of it is already downloading"), recognised by identity (Error::is).
const base::Error& errTargetBusy();

// What a take returns, behind the refusal's own words, when the release's .torrent file was
// refused (a path leading out of its folder): the release is blocked, a "grab_end" entry in
// "rejected" tells why, and no grab is made. Recognised by identity (Error::is).
const base::Error& errTorrentRefused();

// Takes the release for the target: "torrents: not available" at once without a torrent side
// (AcqSeams::addTorrent); 404 "its indexer is gone"; errTargetBusy for an automatic take of a
// busy target; 409 "this release is already downloading"; 409 "the library has this release
// already"; errTorrentRefused for a .torrent file that is refused; the fetch's or the torrent
// side's error unchanged, nothing written. Then links the
// kept release, logs the take and journals a "grab" entry. The new grab's id. The context
// bounds only the fetch. The candidate's indexer is looked for in `known` first (an
// acquisition pass hands the indexers it read, so that its takes do not read them again),
// then among every indexer of the database.
base::Result<int64_t> grabRelease(const base::Context& ctx, App& app, std::string_view reason, bool automatic,
                                  const Wanted& w, const Candidate& c, const std::vector<Indexer>* known = nullptr);

// Takes the first acceptable candidate (ranked best first) for the target: refused, unsure,
// keyless (neither guid nor infohash) and, for an upgrade, not-better-than-every-copy ones
// passed over; stops on errTargetBusy. Adds the target's key to the busy set. The title
// taken, or "". `known` goes to grabRelease.
std::string takeBest(const base::Context& ctx, App& app, const std::vector<Candidate>& cs, BusySet& busy,
                     const Target& t, const std::vector<Indexer>* known = nullptr);

// A name as a log line may show it: invalid UTF-8 and control characters as U+FFFD.
std::string logShown(std::string_view name);

}  // namespace brindel::server
