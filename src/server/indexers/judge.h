// Judging a release an indexer offers against a wanted target and the title's quality
// profile: the refusals, whether a required language is only possibly there, the episode
// numbering its name matched and its rank vector; the ranking of the candidates of one target
// and the comparison of a release with the copies the title already has.
//
// Every function here is pure and safe to call from any number of tasks at once: release
// names, sizes, seeders and dates come from indexers on the internet and never make it fail.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json_fwd.h"
#include "release/parse.h"
#include "server/indexers/criteria.h"
#include "server/indexers/measure.h"
#include "server/indexers/quality.h"
#include "server/indexers/torznab.h"
#include "server/indexers/wanted.h"

namespace brindel::server {

// Every refusal code, in the order judge adds them.
inline constexpr std::string_view kRefusalCodes[] = {
    "title", "series", "episode", "season", "not_pack", "bad",  "3d",   "blocked", "dead",     "res_low", "res_unknown",
    "res_high", "source", "codec", "hdr", "sdr",    "sound", "group", "word",    "language", "size"};

// A release found for a wanted target, judged. Its JSON: id (left out when 0), the item's own
// members, indexer_name, release, then refused, unsure, best and numbering, each left out when
// empty; the rank vector and the bitrate are never sent, nor the item's link and magnet.
struct Candidate {
  int64_t id = 0;               // the kept release's id; 0 for a fresh search result
  TorznabItem item;
  std::string indexerName;      // set by the caller
  release::Release release;
  std::vector<Refusal> refused; // empty: acceptable
  bool unsure = false;          // a required language is only possibly there
  bool best = false;            // the first of its ranked list, and not refused
  std::string order;            // "aired", "absolute" or another numbering's id
  std::vector<int64_t> rank;
  int64_t kbps = 0;             // from size and running time; 0 when unknown
};
void to_json(base::Json& j, const Candidate& c);

// The blocklist as judge reads it: a release key (guid or info hash) to its reason.
using BlockedMap = std::map<std::string, std::string>;

Candidate judge(const BlockedMap& blocked, const TorznabItem& item, const Wanted& w, const QualityProfile& p);
// How a series release numbers the wanted season or episode: the numbering's name and
// whether it matched.
std::pair<std::string, bool> seriesMatch(const release::Release& r, const Wanted& w);
// alive, the parts of rankTraits, the proper count (at most 3), the seeders' weight.
std::vector<int64_t> rankOf(std::string_view original, int64_t kbps, const release::Release& r, const TorznabItem& item,
                            const QualityProfile& p);
// Whether the release holds the language, and whether that is sure. "original" stands for the
// title's original language; an empty language is always held.
std::pair<bool, bool> releaseHas(std::string_view lang, std::string_view original, std::string_view indexerLang,
                                 const release::Release& r);
// Sorts stably (unrefused first, then greater rank first) and marks the first Best when it
// has no refusal; no other flag changes.
void rankCandidates(std::vector<Candidate>& cs);
// Whether rank vector a is greater than b, element by element; the longer is greater when one
// is a prefix of the other.
bool rankGreater(const std::vector<int64_t>& a, const std::vector<int64_t>& b);
// The candidate's parts under the title's profile, comparable with the copy's (copyRank).
std::vector<RankPart> releaseRank(const Candidate& c, const CopyWants& wants, const Measured& copy);
bool candidateBetter(const Candidate& c, const Measured& copy, const CopyWants& wants);
// False without copies and for another cut of the title; else better than every copy.
bool betterThanAll(const std::vector<Measured>& copies, const Candidate& c, const CopyWants& wants);
// The part on which the release beats the best copy ("video" for a picture part of the same
// nominal resolution), or empty.
std::string betterOn(const std::vector<Measured>& copies, const Candidate& c, const CopyWants& wants);
// Whether the release's edition names a cut of its own.
bool otherCut(const release::Release& r);

}  // namespace brindel::server
