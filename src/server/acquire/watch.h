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
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "db/db.h"

namespace brindel::server {

class App;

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

}  // namespace brindel::server
