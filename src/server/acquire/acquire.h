// The acquisitions' shared services: the journal (journal.h), the release blocklist, and the
// asking of every enabled indexer at once.
//
// Threads: any. Journal and blocklist writes are single statements on the App's writer;
// askIndexers runs one task per endpoint and returns when all of them ended.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/jsonvalue.h"
#include "server/acquire/journal.h"
#include "server/indexers/indexers.h"
#include "server/indexers/judge.h"
#include "server/indexers/wanted.h"

namespace brindel::server {

class App;

struct User;

// The artwork id of each title's poster in the user's interface languages (0: none), for the
// acquisitions' lists of titles.
std::map<int64_t, int64_t> cardPosters(App& app, const std::vector<int64_t>& titles, const User& user);

// Blocklists a release under its guid and its info hash, each only when not empty; a key
// blocked again takes the new name, reason and time. Failed writes are logged.
void block(App& app, std::string_view guid, std::string_view infohash, std::string_view name, std::string_view reason);
// Every blocklist key with its origin: "you" when its reason holds "by the administrator",
// else "brindel".
std::map<std::string, std::string> blocklist(App& app);

// What one search of every enabled indexer gave: one item per release, the indexers' names by
// id, and the error of every endpoint that gave nothing, by its label ("name · via").
struct IndexerAnswers {
  std::vector<TorznabItem> items;
  std::map<int64_t, std::string> names;
  std::map<std::string, std::string> errors;
};
// Asks every endpoint of the enabled indexers the queries, each endpoint in a task of its own
// within the indexers' answer time (45 s); a query an endpoint can ask by id is asked once
// more by text. The indexers of `silent` (id → why) are not asked: their endpoints' errors say
// why (an acquisition pass whose read of an indexer's feed found no answer spares its searches
// the wait for one: each would hold every other indexer's results for its whole time-out).
using SilentIndexers = std::map<int64_t, std::string>;
IndexerAnswers askIndexers(App& app, const base::Context& ctx, const std::vector<TorznabQuery>& queries,
                           const SilentIndexers* silent = nullptr);
// One item per info hash (else per GUID): the first one's place, the most seeders' item.
std::vector<TorznabItem> oneEach(std::vector<TorznabItem> items);

// The queries of a target: the base query (by TMDB and IMDb id, the first name, the year,
// season and episode; a pack's season in another numbering asks that numbering's part) unless
// it is not aired, the same with each alternate of its searched numbering, the base query when
// nothing else is left, and "name 07" of a single absolute number other than its episode.
std::vector<TorznabQuery> releaseQueries(const Wanted& w);
// The target's own queries when it carries any, else releaseQueries of its Wanted.
std::vector<TorznabQuery> queries(const Target& t);

// The ranked candidates of each routed target by its position (0: the target searched).
using RoutedCandidates = std::map<size_t, std::vector<Candidate>>;
// Places each item on the first target that is a film or whose season or episode the
// release covers (items placed nowhere are dropped), judges it there under the first
// target's title profile and the blocklist, and ranks each position's list.
RoutedCandidates routeReleases(App& app, const std::vector<Target>& targets, const std::vector<TorznabItem>& items,
                               const std::map<int64_t, std::string>& names, const BlockedMap& blocked);
// Asks every indexer the first target's queries and routes the answers over the targets
// (at least one); the endpoints' errors by label with them. `silent` goes to askIndexers.
struct RoutedSearch {
  RoutedCandidates candidates;
  std::map<std::string, std::string> errors;
};
RoutedSearch searchRouted(App& app, const base::Context& ctx, const std::vector<Target>& targets,
                          const SilentIndexers* silent = nullptr);

// What a routed target received: the candidates not yet kept for its key counted first, then
// kept for it (its reason, no measured copies) and journalled by the kind ("feed", "search" or
// "now") with the take action, the entry kept without a take only when something was new. The
// title taken, or "". `fresh`: that count (unseen) when the caller made it already.
std::string routedFound(App& app, const std::vector<Candidate>& cs, std::string_view kind, const TakeAction& take,
                        const Target& t, std::optional<int64_t> fresh = std::nullopt);
// The targets one search of t serves: t first, then every target of t's title whose search key
// differs from t's, in list order.
std::vector<Target> routeFor(const std::vector<Target>& targets, const Target& t);
// The targets, then for the first series target of each title its missing episodes' targets
// (missingTargets) whose search key is not listed yet.
std::vector<Target> withLacking(App& app, const std::vector<Target>& targets);

// The targets whose routed mark is not set, in their order.
std::vector<Target> searched(const std::vector<Target>& targets);
// The distinct texts a search of the targets sends (queryText of each of their queries, in
// first-seen order, empty ones left out).
std::vector<std::string> searchTexts(const std::vector<Target>& targets);
// The most queries one search sends.
constexpr size_t kMostQueries = 12;
// The longest leading part of the targets whose queries add up to at most kMostQueries; the
// first target is always kept.
std::vector<Target> fewQueries(const std::vector<Target>& targets);

}  // namespace brindel::server
