// The watch administration API: the nine routes under /api/admin/watch where the administrator
// keeps the watch rules, searches the past with one and sorts their matches. Every route is
// an administrator's, not acting as a profile, and sits behind the acquisitions' gate.
//
// Threads: each request on its own task; the routes meet the other watch paths only in the
// database.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json_fwd.h"

namespace brindel::http {
class Mux;
}

namespace brindel::server {

class App;

// One match as listed. `year`, `poster`, `rating`, `votes`, `release`, `work_id`, `for` and
// `like` are left out when empty; the seed's work id is never sent.
struct WatchMatch {
  int64_t rule = 0;
  std::string ruleN;
  std::string kind;
  int64_t tmdb = 0;
  std::string title;
  int64_t year = 0;
  std::string poster;
  double rating = 0;
  int64_t votes = 0;
  std::string state;
  std::string via;
  std::string release;
  int64_t at = 0;
  int64_t work = 0;   // the library's work of the same kind and TMDB id, whatever its state
  std::string forName;  // taste: the profile it came for (`for`)
  std::string like;   // taste: the label of the title watched it is alike to
  int64_t seed = 0;
};
void to_json(base::Json& j, const WatchMatch& m);

// What the list of matches is asked for: one state, one rule (0: every rule), and a page (all:
// no limit nor offset).
struct MatchesAsk {
  std::string state = "proposed";
  int64_t rule = 0;
  int64_t offset = 0;
  int64_t limit = 100;
  bool all = false;
};
// The list's one statement: ?1 the state, ?2 the rule (0: every rule), ?3 the limit (-1: none)
// and ?4 the offset.
const std::string& watchMatchesSQL();
// The matches in the state, newest first, then by title, rule, kind and TMDB id; proposed
// matches whose title is in the library or asked for are left out. `lang` names the seeds.
std::vector<WatchMatch> watchMatches(App& app, const MatchesAsk& ask, const std::string& lang);

// GET /api/admin/watch and the routes under /api/admin/watch/.
void apiWatch(App& app, http::Mux& mux);

}  // namespace brindel::server
