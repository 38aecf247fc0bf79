/*
 * Turns wanted targets into indexer queries, sends them out in parallel and shares the answers
 * among the targets. In searchRouted only the first target's queries are asked; routeReleases then
 * gives each item to the first target it fits, so the order of targets matters throughout.
 * routedFound hands one target's candidates on to be kept and perhaps taken. The remaining
 * functions shape target lists before a search: which compete for the answers, which are asked for
 * themselves, and how many fit the query limit.
 */
#include <algorithm>
#include <chrono>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "base/taskgroup.h"
#include "server/acquire/acquire.h"
#include "server/acquire/detail/state.h"
#include "server/core/app.h"
#include "server/acquire/detail/searchnumbering.h"
#include "server/indexers/quality.h"
#include "server/indexers/releases.h"

namespace brindel::server {

namespace {

// "name", or "name · via" for an endpoint of a Prowlarr.
std::string labelOf(const Indexer& ep) { return ep.via.empty() ? ep.name : ep.name + " \u00b7 " + ep.via; }

// What one endpoint gave for all the queries: its items, and its last error of a query that
// failed without items.
struct EndpointAnswer {
  // Both may be set: a later query can fail after an earlier one gave items, and askIndexers then
  // lets the items win.
  std::vector<TorznabItem> items;
  std::optional<std::string> lastError;
};

EndpointAnswer askEndpoint(App& app, const base::Context& parent, const Indexer& ep,
                           const std::vector<TorznabQuery>& queries) {
  // One time limit covers all the queries of this endpoint together, so a slow first query leaves
  // less for the rest.
  auto [ctx, cancel] = base::withTimeout(parent, acquireOf(app).answerLimit.load());
  EndpointAnswer out;
  for (const auto& q : queries) {
    std::vector<TorznabItem> got;
    std::optional<base::Error> err;
    auto first = indexerSearch(app, ctx, ep, q);
    if (first) got = std::move(*first);
    else err = first.error();
    // A query by id is followed by the same one without its ids, and the items of both are joined.
    // An error of either is reported only when neither gave an item.
    if (byID(ep, q.kind, q.tmdb, q.imdb)) {
      TorznabQuery text = q;
      text.tmdb = 0;
      text.imdb.clear();
      auto second = indexerSearch(app, ctx, ep, text);
      if (second) got.insert(got.end(), std::make_move_iterator(second->begin()), std::make_move_iterator(second->end()));
      else if (!err) err = second.error();
    }
    if (!err || !got.empty()) {
      out.items.insert(out.items.end(), std::make_move_iterator(got.begin()), std::make_move_iterator(got.end()));
    } else {
      out.lastError = err->message();
    }
  }
  cancel();
  return out;
}

}  // namespace

// Endpoints are asked side by side, each in a task of its own. Those of an indexer listed in
// silent are not asked: its stored message becomes their error.
IndexerAnswers askIndexers(App& app, const base::Context& ctx, const std::vector<TorznabQuery>& queries,
                           const SilentIndexers* silent) {
  IndexerAnswers out;
  std::vector<Indexer> eps;
  for (const auto& ix : loadIndexers(app, true)) {
    out.names[ix.id] = ix.name;
    const auto quiet = silent ? silent->find(ix.id) : SilentIndexers::const_iterator{};
    for (auto& ep : endpoints(ix)) {
      if (silent && quiet != silent->end()) out.errors[labelOf(ep)] = quiet->second;
      else eps.push_back(std::move(ep));
    }
  }
  std::mutex mu;  // the common list and the errors
  base::TaskGroup tasks;
  for (const auto& ep : eps)
    tasks.go("indexer search", [&, ep] {
      auto got = askEndpoint(app, ctx, ep, queries);
      // The lock covers only the merging, so a slow endpoint does not hold up the others.
      std::lock_guard lk(mu);
      if (!got.items.empty() || !got.lastError) {
        out.items.insert(out.items.end(), std::make_move_iterator(got.items.begin()),
                         std::make_move_iterator(got.items.end()));
      } else {
        out.errors[labelOf(ep)] = withoutName(ep.name, *got.lastError);
      }
    });
  // The tasks refer to this function's locals, so it must not return before the last has ended. A
  // wait that runs out simply starts again.
  while (!tasks.waitFor(std::chrono::hours(1))) {
  }
  out.items = oneEach(std::move(out.items));
  return out;
}

// Keeps one item per info hash, or per guid when there is no hash: the one with most seeders, in
// the place of the first. With 5, 12 and 12 seeders the second stays, since a tie does not
// replace.
std::vector<TorznabItem> oneEach(std::vector<TorznabItem> items) {
  std::vector<TorznabItem> out;
  std::map<std::string, size_t> place;
  for (auto& it : items) {
    const std::string key = !it.infoHash.empty() ? it.infoHash : it.guid;
    auto [at, fresh] = place.try_emplace(key, out.size());
    if (fresh) out.push_back(std::move(it));
    else if (it.seeders > out[at->second].seeders) out[at->second] = std::move(it);
  }
  return out;
}

std::vector<TorznabQuery> releaseQueries(const Wanted& w) {
  TorznabQuery base{.kind = w.kind == "series" ? "tv" : "movie",
                    .tmdb = w.tmdb,
                    .imdb = w.imdb,
                    .title = w.names.empty() ? "" : w.names.front(),
                    .year = w.year,
                    .season = w.season,
                    .episode = w.episode};
  if (!w.order.empty()) base.season = w.packSeason;
  std::vector<TorznabQuery> out;
  // A target not aired in this numbering is asked by its other numberings only; if none matches
  // the searched order, the plain query is used after all so the list is never empty.
  if (!w.notAired) out.push_back(base);
  for (const auto& alt : w.alts) {
    if (alt.order != w.searched) continue;
    TorznabQuery q = base;
    q.season = alt.season;
    q.episode = alt.episode;
    out.push_back(std::move(q));
  }
  if (out.empty()) out.push_back(base);
  // Adds a text query with the absolute number for an episode that has exactly one: episode 3 with
  // absolute number 27 adds "Name 27", and number 7 would read "Name 07". When both numbers are
  // equal nothing is added.
  if (w.episode > 0 && w.abs.size() == 1 && w.abs.front() != w.episode) {
    out.push_back({.kind = base.kind, .title = fmt::format("{} {:02}", base.title, w.abs.front()), .year = base.year});
  }
  return out;
}

std::vector<TorznabQuery> queries(const Target& t) { return t.query.empty() ? releaseQueries(t.w) : t.query; }

// The result is keyed by index into targets, with no entry for a target that got nothing. The
// quality profile comes from the first target's title and is used for all of them.
RoutedCandidates routeReleases(App& app, const std::vector<Target>& targets, const std::vector<TorznabItem>& items,
                               const std::map<int64_t, std::string>& names, const BlockedMap& blocked) {
  RoutedCandidates out;
  if (targets.empty()) return out;
  const QualityProfile profile = workProfile(app, targets.front().w.work);
  for (const auto& item : items) {
    const release::Release r = release::parse(item.title);
    size_t at = targets.size();
    for (size_t i = 0; i < targets.size(); ++i) {
      const Wanted& w = targets[i].w;
      // A target that is not a series accepts every item here, so any target after it gets none.
      if (w.kind != "series" || seriesMatch(r, w).second) {
        at = i;
        break;
      }
    }
    if (at == targets.size()) continue;
    Candidate c = judge(blocked, item, targets[at].w, profile);
    auto name = names.find(item.indexer);
    c.indexerName = name == names.end() ? "" : name->second;
    if (!item.via.empty()) c.indexerName += " \u00b7 " + item.via;
    out[at].push_back(std::move(c));
  }
  for (auto& [at, cs] : out) rankCandidates(cs);
  return out;
}

RoutedSearch searchRouted(App& app, const base::Context& ctx, const std::vector<Target>& targets,
                          const SilentIndexers* silent) {
  RoutedSearch out;
  if (targets.empty()) return out;
  auto answers = askIndexers(app, ctx, queries(targets.front()), silent);
  out.candidates = routeReleases(app, targets, answers.items, answers.names, blocklist(app));
  out.errors = std::move(answers.errors);
  return out;
}

// The fresh count, unless the caller gives it, is taken before keepReleases is called, so it
// describes the state before this search's candidates are handed over.
std::string routedFound(App& app, const std::vector<Candidate>& cs, std::string_view kind, const TakeAction& take,
                        const Target& t, std::optional<int64_t> fresh) {
  if (!fresh) fresh = unseen(app, cs, t.w);
  keepReleases(app, t.reason, cs, {}, t.w);
  return acqSearched(app, t.reason, kind, cs, {}, t.w, *fresh > 0, take);
}

// Puts t first so that it wins an item that several targets fit. The rest are the same title's
// targets under other keys, so t is not repeated.
std::vector<Target> routeFor(const std::vector<Target>& targets, const Target& t) {
  std::vector<Target> out{t};
  const std::string key = releaseTarget(t.w);
  for (const auto& other : targets)
    if (other.w.work == t.w.work && releaseTarget(other.w) != key) out.push_back(other);
  return out;
}

// Adds what else is missing from each series among the targets, so that a release answering for
// another episode finds its target. The given ones stay in front, and a series is looked up once
// however many of its targets are present.
std::vector<Target> withLacking(App& app, const std::vector<Target>& targets) {
  std::vector<Target> out = targets;
  std::set<std::string> keys;
  for (const auto& t : targets) keys.insert(releaseTarget(t.w));
  std::set<int64_t> seen;
  for (const auto& t : targets) {
    if (t.w.kind != "series" || !seen.insert(t.w.work).second) continue;
    for (auto& more : missingTargets(app, t.w.work, {}))
      if (keys.insert(releaseTarget(more.w)).second) out.push_back(std::move(more));
  }
  return out;
}

// Routed targets live on the answers to another target's queries, so they are not searched
// themselves.
std::vector<Target> searched(const std::vector<Target>& targets) {
  std::vector<Target> out;
  for (const auto& t : targets)
    if (!t.routed) out.push_back(t);
  return out;
}

std::vector<std::string> searchTexts(const std::vector<Target>& targets) {
  std::vector<std::string> out;
  for (const auto& t : targets) {
    for (const auto& q : queries(t)) {
      auto text = queryText(q);
      if (!text.empty() && std::find(out.begin(), out.end(), text) == out.end()) out.push_back(std::move(text));
    }
  }
  return out;
}

// Takes targets from the front until the next would pass the limit, and does not look further for
// a smaller one. The first is kept even if it passes the limit alone, so a non-empty list always
// moves forward.
std::vector<Target> fewQueries(const std::vector<Target>& targets) {
  std::vector<Target> out;
  size_t count = 0;
  for (const auto& t : targets) {
    count += queries(t).size();
    if (!out.empty() && count > kMostQueries) break;
    out.push_back(t);
  }
  return out;
}

}  // namespace brindel::server
