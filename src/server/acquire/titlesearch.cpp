/*
 * Answers an administrator's search for one title with typed texts. titleSearch checks the
 * request, sends the texts to the indexers, and places each answer on a target: the film itself,
 * or what seriesTarget reads from the release name. Answers with the same target form a group,
 * which is ranked, kept and, if the request says so and mayTake agrees, handed to takeBest. The
 * reply carries counts, errors per indexer and the ids of the kept releases.
 */
#include "server/acquire/titlesearch.h"

#include <algorithm>
#include <set>

#include "base/text.h"
#include "http/api.h"
#include "http/request.h"
#include "server/acquire/acquire.h"
#include "server/acquire/detail/take.h"
#include "server/core/app.h"
#include "server/indexers/quality.h"
#include "server/indexers/releases.h"
#include "server/library/layouts.h"
#include "server/library/titles.h"
#include "server/web/http.h"

namespace brindel::server {

namespace {

// The typed texts, trimmed, each once without regard to case.
std::vector<std::string> typedTexts(const base::Json& body) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  if (!body.contains("queries") || !body["queries"].is_array()) return out;
  for (const auto& q : body["queries"]) {
    if (!q.is_string()) continue;
    std::string text(base::trimSpace(q.get<std::string>()));
    // The first spelling wins: "Dune" followed by " dune " leaves just "Dune". Texts are compared
    // in lower case but sent as typed.
    if (text.empty() || !seen.insert(base::toLower(text)).second) continue;
    out.push_back(std::move(text));
  }
  return out;
}

// Whether the pair is among those asked, or its season is asked whole.
bool asked(const std::set<EpNum>& pairs, int season, int episode) {
  return pairs.contains({season, episode}) || pairs.contains({season, 0});
}

base::Result<base::Json> titleSearch(App& app, http::Request& r) {
  auto body = http::readJSON(r);
  if (!body) return std::unexpected(body.error());
  const int64_t id = http::pathID(r, "id");
  // These checks run before the indexers are asked, so a request that can't succeed costs no
  // outside call.
  if (loadIndexers(app, true).empty()) return std::unexpected(http::errStatus(409, "add an indexer first"));
  auto w = wantedOf(app, id, 0, 0);
  if (!w) {
    if (w.error().kind() == base::ErrorKind::NotFound) return std::unexpected(http::errStatus(404, w.error().message()));
    return std::unexpected(w.error());
  }
  auto texts = typedTexts(*body);
  if (texts.empty()) return std::unexpected(http::errStatus(400, "type what to search for"));
  // The limit applies after trimming and removing repeats, so thirteen texts of which two are
  // equal still pass.
  if (texts.size() > kMostTexts)
    return std::unexpected(http::errStatus(400, "search at most " + std::to_string(kMostTexts) + " texts at a time"));
  const bool series = w->kind == "series";
  std::vector<TorznabQuery> qs;
  for (const auto& t : texts) qs.push_back({.kind = series ? "tv" : "movie", .title = t});
  auto answers = askIndexers(app, r.ctx, qs);

  const QualityProfile profile = workProfile(app, id);
  const auto blocked = blocklist(app);
  SeriesNumberings n;
  if (series) n = seriesNames(app, id);

  // One target with the candidates that were placed on it.
  struct Group {
    Wanted w;
    std::vector<Candidate> cs;
  };
  std::vector<Group> groups;
  std::map<std::string, size_t> byKey;
  // Answers whose name fits nothing in the series. They are reported on their own and don't enter
  // found.
  int64_t vague = 0;
  for (const auto& item : answers.items) {
    // A film's items are all judged against the title itself, not a copy of it per item.
    std::optional<Wanted> episodeOrSeason;
    if (series) {
      episodeOrSeason = seriesTarget(app, n, *w, release::parse(item.title));
      if (!episodeOrSeason) {
        ++vague;
        continue;
      }
    }
    const Wanted& at = series ? *episodeOrSeason : *w;
    Candidate c = judge(blocked, item, at, profile);
    auto name = answers.names.find(item.indexer);
    c.indexerName = name == answers.names.end() ? "" : name->second;
    if (!item.via.empty()) c.indexerName += " \u00b7 " + item.via;
    // The value offered is the index the new group will get, so the push below must follow at
    // once. Indexes stay valid when the vector of groups grows, where pointers would not.
    auto [it, fresh] = byKey.try_emplace(releaseTarget(at), groups.size());
    if (fresh) {
      groups.push_back({at, {}});
      if (!series) groups.back().cs.reserve(answers.items.size());  // a film's one group holds them all
    }
    groups[it->second].cs.push_back(std::move(c));
  }

  const bool take = body->value("take", false);
  BusySet busy = busyTargets(app);
  const CopyWants wants = wantsOf(app, id);
  // The asked (season, episode) pairs. Entries that aren't two integers are skipped, and [2, 0]
  // asks for the whole of season 2.
  std::set<EpNum> pairs;
  if (body->contains("episodes") && (*body)["episodes"].is_array())
    for (const auto& p : (*body)["episodes"])
      if (p.is_array() && p.size() == 2 && p[0].is_number_integer() && p[1].is_number_integer())
        pairs.insert({p[0].get<int>(), p[1].get<int>()});

  int64_t found = 0, fits = 0, taken = 0;
  base::Json ids = base::Json::array();
  for (auto& g : groups) {
    // Ranking comes first, as keepReleases and takeBest both receive the list in this order.
    rankCandidates(g.cs);
    std::vector<Measured> copies;
    std::string reason = reasonFor(app, g.w, &copies);
    auto kept = keepReleases(app, reason, g.cs, copies, g.w);
    // A film needs no pairs, since the request already names it; a series target must be covered
    // by them.
    if (take && (!series || mayTake(g.w, n, pairs))) {
      Target t{.w = g.w, .reason = reason, .copies = copies, .wants = wants};
      // The take runs under the background context, so it isn't bound to the lifetime of the
      // request. The same busy set is passed for each group.
      if (!takeBest(base::background(), app, g.cs, busy, t).empty()) ++taken;
    }
    for (const auto& c : g.cs) {
      // found counts the releases that were placed and fits those without a refusal, so a refused
      // release still counts as found.
      ++found;
      if (c.refused.empty()) ++fits;
      if (auto k = kept.find(c.item.guid); k != kept.end()) ids.push_back(k->second);
    }
  }
  base::Json errors = base::Json::object();
  for (const auto& [label, text] : answers.errors) errors[label] = shownIndexerText(text);
  return base::Json{{"found", found}, {"fits", fits}, {"vague", vague},
                    {"errors", errors}, {"ids", ids},   {"taken", taken}};
}

}  // namespace

bool mayTake(const Wanted& w, const SeriesNumberings& n, const std::set<EpNum>& pairs) {
  if (w.episode > 0) return asked(pairs, w.season, w.episode);
  if (!w.only.empty())
    return std::all_of(w.only.begin(), w.only.end(), [&](int e) { return asked(pairs, w.season, e); });
  if (w.season <= 0) return false;
  // Guards against a season with no episode in the numbering: the loop would refuse nothing, and
  // without this flag the season would pass.
  bool any = false;
  for (const auto& [at, abs] : n.abs) {
    if (at.first != w.season) continue;
    any = true;
    if (!asked(pairs, at.first, at.second)) return false;
  }
  return any;
}

// Works in two steps: a full season goes to a whole season or a layout's part, anything else must
// name an episode. A name with several episodes is placed by the first one, so season 1 episodes 3
// and 4 land on episode 3.
std::optional<Wanted> seriesTarget(App& app, const SeriesNumberings& n, const Wanted& series,
                                   const release::Release& r) {
  auto hasSeason = [&](int s) {
    return std::any_of(n.abs.begin(), n.abs.end(), [&](const auto& e) { return e.first.first == s; });
  };
  if (r.fullSeason && r.seasons.size() == 1) {
    const int part = static_cast<int>(r.seasons.front());
    // The layout maps its own season and episode to the aired ones. If part 2 holds episodes that
    // aired as season 1 episodes 13 and 14, the target becomes season 1 with only = 13, 14 and
    // packSeason 2.
    if (n.layout && !n.layout->from.empty()) {
      std::set<int> tmdbSeasons;
      std::vector<int> only;
      for (const auto& [at, aired] : n.layout->from) {
        // Episodes that aired in season 0 are left out before the seasons are counted, so a
        // special inside a part doesn't make it span two seasons.
        if (at.first != part || aired.first == 0) continue;
        tmdbSeasons.insert(aired.first);
        only.push_back(aired.second);
      }
      if (tmdbSeasons.size() != 1) return std::nullopt;
      Wanted w = wantedAt(app, *tmdbSeasons.begin(), 0, series);
      std::sort(only.begin(), only.end());
      w.order = n.layout->id;
      w.packSeason = part;
      w.only = std::move(only);
      return w;
    }
    if (!hasSeason(part)) return std::nullopt;
    return wantedAt(app, part, 0, series);
  }
  // An episode, in the searched numbering: season and episode, or one absolute number.
  EpNum named;
  bool absolute = false;
  if (r.seasons.size() == 1 && !r.episodes.empty()) {
    named = {static_cast<int>(r.seasons.front()), static_cast<int>(r.episodes.front())};
  } else if (r.seasons.empty() && r.absolute.size() == 1) {
    // The zero is just a placeholder; an absolute number is looked up among the values of n.abs,
    // without going through the layout.
    named = {0, static_cast<int>(r.absolute.front())};
    absolute = true;
  } else {
    return std::nullopt;
  }
  std::optional<EpNum> aired;
  if (absolute) {
    for (const auto& [at, abs] : n.abs)
      if (abs == named.second) aired = at;
  } else if (n.layout && !n.layout->from.empty()) {
    // With a layout in use, a number it doesn't hold stays unplaced; it is not tried as an aired
    // number, which could mean a different episode.
    if (auto f = n.layout->from.find(named); f != n.layout->from.end()) aired = f->second;
  } else if (n.abs.contains(named)) {
    aired = named;
  }
  // The layout may point to an episode that the numbering lacks, so the aired pair is checked here
  // for all three ways of finding it.
  if (!aired || !n.abs.contains(*aired)) return std::nullopt;
  Wanted w = wantedAt(app, aired->first, aired->second, series);
  n.name(w);
  return w;
}

void apiTitleSearch(App& app, http::Mux& mux) {
  // The handler keeps this pointer after the function returns, so the App has to outlive the mux.
  App* a = &app;
  adminRoute(mux, "POST /api/admin/tracking/titles/{id}/query",
             [a](http::Request& r) -> base::Result<base::Json> { return titleSearch(*a, r); });
}

}  // namespace brindel::server
