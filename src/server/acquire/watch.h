// The watch rules: the rule record and its table, the judging of one title by one rule, and the
// matches the rules take (their states, the one statement that moves them, the caps of
// automatic rules and the daily upkeep of the watch tables).
//
// Threads: any. Rules are read from the database at each use and never cached; every write is
// a statement on the App's writer.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json_fwd.h"
#include "db/db.h"
#include "meta/tmdb.h"

namespace brindel::http {
class Request;
}

namespace brindel::server {

class App;

// How long a title the rules of the feeds judged stays judged (its row of watch_judged), in
// seconds: after 7 days the feeds judge it again and the daily upkeep deletes the row.
inline constexpr int64_t kJudgedKept = 604800;

// The genre counterparts of TMDB's film and series genres: a film genre stands for its like
// among the series genres and back. Every other genre id has none.
inline constexpr std::array<std::pair<int64_t, int64_t>, 5> kFilmToSeriesGenre = {
    {{28, 10759}, {12, 10759}, {878, 10765}, {14, 10765}, {10752, 10768}}};
inline constexpr std::array<std::pair<int64_t, int64_t>, 5> kSeriesToFilmGenre = {
    {{10759, 28}, {10759, 12}, {10765, 878}, {10765, 14}, {10768, 10752}}};

// A watch rule (a row of watch_rules), as the administration shows and sends it. `counts`,
// `used` and `until` are filled only for the administration's list and left out when empty.
struct WatchRule {
  int64_t id = 0;
  std::string name;
  std::string kind;   // "movie", "series" or "both"
  std::string taste;  // '' a rule of the feeds, "all" or "profiles"
  std::vector<int64_t> profiles;
  std::vector<int64_t> genres;
  std::vector<meta::Named> people;
  double minRating = 0;
  int64_t minVotes = 0;
  int64_t yearFrom = 0;
  int64_t yearTo = 0;
  std::vector<std::string> langs;
  std::string mode;  // "propose" or "auto"
  int64_t cap = 0;
  bool enabled = false;
  std::map<std::string, int64_t> counts;  // match state → matches
  int64_t used = 0;                       // the cap's weight in use
  int64_t until = 0;                      // Unix seconds when one more film fits

  // The rule follows profiles' taste instead of the feeds.
  bool byTaste() const { return !taste.empty(); }
  // The kinds the rule judges: "both" gives "movie" then "series".
  std::vector<std::string> kinds() const;
  // The rule's genre ids with their counterparts for a title judged as kind, ascending,
  // without repeats.
  std::vector<int64_t> genresFor(std::string_view kind) const;
  // Whether a title of that year lies within the rule's years; a year of 0 (unknown) fits
  // only a rule without years.
  bool yearFits(int year) const;
  // The verdict on a title judged as kind: '' when it fits, else the first criterion it fails
  // ("genre", "people", "year", "language", "votes", "rating"). "votes" refuses nothing: the
  // title waits for its rating's votes.
  std::string judge(std::string_view kind, const meta::Facts& f) const;
};
void to_json(base::Json& j, const WatchRule& r);
// Members matched in any letter case; absent or null members keep the field. A member of
// another type throws (a request body answers 400 "invalid request: …").
void from_json(const base::Json& j, WatchRule& r);

// Every rule, or the enabled ones only, by id, their JSON columns decoded. A failed read gives
// none (logged); a row that does not read is skipped.
std::vector<WatchRule> watchRules(App& app, bool enabledOnly);
// Checks and corrects the rule (400 "a rule has a name"), then inserts it (id 0) or updates
// the rule of that id (none such: nothing changes), and empties watch_judged so that the
// feeds' titles are judged again. The rule's id.
base::Result<int64_t> saveWatchRule(App& app, WatchRule r, int64_t id);
// The same for a request whose body is the rule: {"id": …}.
base::Result<base::Json> saveWatchRule(App& app, http::Request& req, int64_t id);

// Whether the credit is the rule's person: by id when the person has one, else by the
// normalised name.
bool isPerson(const meta::Named& person, const meta::Cast& credit);
// The TMDB ids of the people in their order, those known only by name looked up (the first
// result of an equal normalised name); a failed search or no equal name leaves one out.
std::vector<int64_t> personIDs(const base::Context& ctx, meta::TMDB& tmdb, const std::vector<meta::Named>& people,
                               std::string_view lang);
// The SQL condition of a works row (named w) in the library or asked for: playable, wanted or
// followed. inLibrary, listedMatches and the feeds' and taste rules' reads of many titles use it.
inline constexpr const char* kInLibrary = "(w.playable = 1 OR w.wanted = 1 OR w.followed = 1)";
// Whether the title is in the library or asked for: a works row of that kind and TMDB id
// that is playable, wanted or followed.
bool inLibrary(App& app, std::string_view kind, int64_t tmdbID);
// The SQL condition of the watch matches (a watch_matches row named m) listed and counted: a
// proposed match whose title is in the library or asked for is left out (it stays in the table).
const std::string& listedMatches();
// Whether the rule has a match (of any state) for the title.
bool hasMatch(App& app, int64_t rule, std::string_view kind, int64_t tmdbID);
// The TMDB facts of a title: a series' for kind "series", a film's otherwise.
base::Result<meta::Facts> facts(const base::Context& ctx, meta::TMDB& tmdb, std::string_view kind, int64_t tmdbID,
                                std::string_view lang);
// The language of the watch paths' TMDB requests: the first metadata language.
std::string watchLang(App& app);

// A match's state: one of the four words of kMatchStates.
using MatchState = std::string_view;
inline constexpr std::array<MatchState, 4> kMatchStates = {"proposed", "waiting", "wanted", "ignored"};

// Moves every match whose state is one of `from` and that meets the condition `where` (SQL
// whose parameters are numbered from ?5 on, `args` giving them; empty: every such match) to
// `target`, in one UPDATE on ex. A move to "wanted" sets `wanted_at` to now and `by_rule` to
// byRule; any other move keeps `wanted_at` and clears `by_rule`. A match another task moved
// meanwhile out of `from` is left as it is. The number of matches moved.
base::Result<int64_t> matchesTo(db::Execer& ex, int64_t now, MatchState target, bool byRule,
                                std::span<const MatchState> from, std::string_view where, db::Args args);
// The same on the App's writer at the App's time.
base::Result<int64_t> matchesToArgs(App& app, MatchState target, bool byRule, std::span<const MatchState> from,
                                    std::string_view where, db::Args args);
template <class... A>
base::Result<int64_t> matchesTo(App& app, MatchState target, bool byRule, std::initializer_list<MatchState> from,
                                std::string_view where, const A&... args) {
  const db::Value v[] = {db::Value(args)..., db::Value()};
  return matchesToArgs(app, target, byRule, std::span<const MatchState>(from.begin(), from.size()), where,
                       db::Args(v, sizeof...(A)));
}

// ---- matches ----

// The weight an automatic rule's cap gives a title: 4 for a series, 1 for a film.
int64_t capWeight(std::string_view kind);
// A title the cap counts: its weight and when its rule wanted it.
struct Took {
  int64_t weight = 0;
  int64_t at = 0;
};
// What a rule's cap has in use: the weight of the titles its rule wanted within the last 30
// days, and when one more film fits (0: now).
struct CapUse {
  int64_t used = 0;
  int64_t until = 0;
};
CapUse capUse(App& app, const WatchRule& rule);
// Whether the rule has room to want one more title of the kind now.
bool watchUnderCap(App& app, std::string_view kind, const WatchRule& rule);
// Wants the title (addWanted) and marks the rule's proposed match of it wanted by the rule.
// The title's work id; the error of addWanted, else of the move (the title then wanted, its
// match still proposed).
base::Result<int64_t> watchWant(const base::Context& ctx, App& app, std::string_view kind, int64_t tmdbID,
                                const WatchRule& rule);

// How a title came to a rule, for watchTake.
struct WatchFind {
  std::string via;      // "feed", "past" or "taste"
  std::string release;  // the release name that brought it (feed only)
  int64_t user = 0;     // taste: for whom
  int64_t seed = 0;     // taste: alike to which work
  double likeness = 0;  // taste: how much alike
};
// Takes a title for a rule: judges it, records the match (a match there already only gets
// its rating and votes, and its state when it was waiting), publishes "watch", wants it under
// an automatic rule's cap (never for the past) and journals "found" when its state changed
// (never for the past). The match's state ("proposed", "waiting", "wanted"), the verdict of a
// refusal (nothing recorded), or "error" when the record failed.
std::string watchTake(const base::Context& ctx, App& app, std::string_view kind, const meta::Facts& f,
                      const WatchRule& rule, const WatchFind& find);

// The daily upkeep of the watch tables: the feeds' caches pruned; with TMDB, the waiting
// matches over 30 days dropped and the others of enabled rules judged again.
void watchRecheck(App& app);

// Who wanted a title by taste: the shown name of the user (profileName) and the work it was
// found alike to.
struct WatchSeed {
  std::string user;
  int64_t seed = 0;
};
// For each of the works (titles) that a wanted match with a seed explains, its latest such
// match's user and seed.
std::map<int64_t, WatchSeed> watchSeeds(App& app, const std::vector<int64_t>& works);

}  // namespace brindel::server
