// The releases kept per title (table releases): every sighting of a judged release under its
// target (the film, a season or one episode), the list a title's page shows, the judging
// again of kept releases when a profile or an indexer's languages change, their counts and
// verdicts, and the forgetting of stale ones.
//
// Threads: any. keepReleases and rejudgeReleases write in one transaction each through the
// writer; reads go to the reader pool. rejudgeAll runs at most once at a time in an App (a
// try-lock and an again flag in the indexers' state) and never waits; two re-judgings of one
// title may interleave, the last commit winning row by row. Write failures are logged, never
// returned. The stored link and magnet never leave the server.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json_fwd.h"
#include "db/sqlite.h"
#include "server/indexers/judge.h"
#include "server/indexers/wanted.h"
#include "server/library/layouts.h"

namespace brindel::server {

class App;

// The refusal codes that come from the profile and the blocklist: a new judgement replaces
// them, the others stay as the search left them.
inline constexpr std::array<std::string_view, 13> qualityRefusalCodes = {
    "language", "res_low", "res_high", "res_unknown", "source", "size", "group",
    "codec",    "hdr",     "sdr",      "sound",       "word",   "blocked"};
bool qualityRefusal(std::string_view code);

// A kept release as a title's page shows it; the JSON leaves out what the comments say and
// never holds the link, the magnet or the rank vector.
struct ReleaseRow {
  int64_t id = 0;
  int season = 0;            // left out when 0
  int episode = 0;           // left out when 0
  std::string reason;
  std::string title;
  release::Release release;
  int64_t size = 0;
  int seeders = -1;
  int leechers = -1;
  int files = -1;
  std::string indexer;       // its name (empty when gone), then " · " and the via when there is one
  std::string lang;          // left out when empty
  int64_t published = 0;     // left out when 0
  std::vector<Refusal> refused;
  bool unsure = false;       // left out when false, as every flag below
  bool better = false;
  bool excluded = false;     // blocklisted and not taken
  bool inLibrary = false;    // a finished grab of the title took the same release
  std::string grab;          // left out when empty: the state of the grab that took it
  std::string detail;        // left out when empty
  int64_t seenAt = 0;
  bool best = false;
  std::string label;         // left out when empty: S01E02, S01, S01E01–E08
  bool have = false;
  bool missing = false;
  std::vector<int64_t> rank; // not sent
  std::string numbering;     // not sent
};
void to_json(base::Json& j, const ReleaseRow& r);

// The season and episode of a target's key: -1 for "none" (a film: -1, -1; a season: s, -1).
std::pair<int, int> targetOf(const Wanted& w);
// "title/season/episode" of a target: 812/-1/-1 for a film, 77/2/-1 for a season.
std::string releaseTarget(const Wanted& w);

// Stores the judged candidates of one search for one target, in order, in one transaction;
// the ids written by guid. Never fails: a failing row is logged and skipped.
std::map<std::string, int64_t> keepReleases(App& app, std::string_view reason, const std::vector<Candidate>& cs,
                                            const std::vector<Measured>& copies, const Wanted& target);

// One kept release read back: the candidate (without leechers and files) and its target.
struct KeptRelease {
  Candidate c;
  int64_t title = 0;
  int season = -1;
  int episode = -1;
  std::string reason;
};
// The columns scanRelease reads, for "SELECT <releaseColumns()> FROM releases r LEFT JOIN
// indexers i ON i.id = r.indexer_id".
std::string_view releaseColumns();
base::Result<KeptRelease> scanRelease(const db::Rows& row);
// The API error 404 "no such release" for any failure of the read.
base::Result<KeptRelease> releaseRow(App& app, int64_t id);
struct ReleaseCandidateOf {
  Candidate c;
  Wanted w;
  std::string reason;
};
base::Result<ReleaseCandidateOf> releaseCandidate(App& app, int64_t id);

// The title's kept releases for its page (at most the 2000 seen last), each target's rows
// together, acceptable ones first, then by rank; an empty list when there is none.
std::vector<ReleaseRow> titleReleases(App& app, int64_t title);
// S01E05, or the part and position of the layout when it maps them; S03 for a season; "" for
// season 0 without an episode.
std::string episodeLabel(const Layout* layout, int season, int episode);
// The TMDB episodes a season pack read in the layout named by numbering covers, as
// "S01E01–E08" or "S01E10–S02E03" in the search layout's numbering; "" when it cannot say.
std::string packLabel(const LayoutList& cutLayouts, const Layout* search, std::string_view numbering,
                      const release::Release& r);

// Judges the title's kept releases again with its profile and the blocklist as they are now;
// (judged, acceptable); (0, 0) and nothing changed when the title is gone.
std::pair<int, int> rejudgeReleases(App& app, int64_t title);
// Every title with kept releases, judged again; a call during a run asks for one more run and
// returns at once.
void rejudgeAll(App& app);
// Every title with releases from the indexer, judged again.
void rejudgeIndexer(App& app, int64_t indexer);

// The title's kept releases counted, the acceptable ones, and the refusal most of them share
// when none is acceptable (ties: the smaller code, then the smaller arg, in byte order).
struct ReleasesVerdictOf {
  int found = 0;
  int fits = 0;
  std::optional<Refusal> why;
  int whyN = 0;
};
ReleasesVerdictOf releasesVerdict(App& app, int64_t title);
// [kept, acceptable] by title in one grouped read; titles without kept releases are absent.
std::map<int64_t, std::array<int, 2>> releasesFound(App& app, const std::vector<int64_t>& titles);
// Forgets the releases never grabbed and not seen for 30 days.
void pruneReleases(App& app, int64_t now);

// Fills the indexers' re-judging seam and the hourly sweep's pruning step.
void installReleases(App& app);

}  // namespace brindel::server
