// The watch on the past: when the administrator asks, a rule of the feeds searches TMDB's
// whole catalogue for the titles that already exist and fit it (discovery by its criteria, or
// for series by people each person's series). What it finds is proposed with the origin
// "past", never wanted by itself, and one "past" entry of the journal sums the search up.
//
// Threads: any task; a search holds its caller for up to ten TMDB pages per kind.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "meta/tmdb.h"

namespace brindel::server {

class App;
struct WatchRule;

// The discovery filters of one kind ("movie" or "series") for the rule's genres (already
// given for the kind), its resolved people (films only: `with_people`) and its other criteria,
// with `today` ("YYYY-MM-DD") as the latest date asked; and that upper date.
struct PastQuery {
  meta::Params filters;
  std::string upper;
};
PastQuery pastQuery(std::string_view kind, const WatchRule& rule, const std::vector<int64_t>& genres,
                    const std::vector<int64_t>& people, std::string_view today);

// Searches the past for each kind of the rule, films first; the number of titles taken. 400
// "a rule by taste finds its titles by itself, every day"; 409 "the TMDB key is missing". A
// TMDB error stops the search (what was taken stays) and is returned; nothing is journalled
// then. `by` is the administrator's name for the journal.
base::Result<int64_t> watchPast(const base::Context& ctx, App& app, std::string_view by, const WatchRule& rule);
// One kind's search; the number of titles taken, or the TMDB error that ended it.
base::Result<int64_t> watchPastOf(const base::Context& ctx, App& app, meta::TMDB& tmdb, std::string_view kind,
                                  const WatchRule& rule);

}  // namespace brindel::server
