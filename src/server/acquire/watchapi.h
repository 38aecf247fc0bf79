// The watch administration API: the nine routes under /api/admin/watch where the administrator
// keeps the watch rules, searches the past with one and sorts their matches. Every route is
// an administrator's, not acting as a profile, and sits behind the acquisitions' gate.
//
// Threads: each request on its own task; the routes meet the other watch paths only in the
// database.
#pragma once

#include <cstdint>
#include <string>


namespace brindel::http {
class Mux;
}

namespace brindel::server {

class App;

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
// The JSON list of the matches in the state, newest first, then by title, rule, kind and TMDB
// id; proposed matches whose title is in the library or asked for are left out. Each match:
// rule, rule_name, kind, tmdb_id, title, year, poster, rating, votes, state, via, release, at,
// work_id (the library's work of the same kind and TMDB id, whatever its state), for (taste:
// the profile it came for) and like (taste: the label, in `lang`, of the title watched it is
// alike to); year, poster, rating, votes, release, work_id, for and like are left out when
// empty, and the seed's work id is never sent. Written straight from the rows into the text.
std::string watchMatchesJSON(App& app, const MatchesAsk& ask, const std::string& lang);

// GET /api/admin/watch and the routes under /api/admin/watch/.
void apiWatch(App& app, http::Mux& mux);

}  // namespace brindel::server
