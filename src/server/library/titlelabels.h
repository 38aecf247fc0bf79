// Title labels: every view that names a work (a film, a series, a bonus, a season or an
// episode) names it the same way, one line that tells an episode or a season together with
// its series ("Tidewater — S02E03 The Ferry", "Tidewater — season 2"), and the poster of the
// title the work belongs to. A call costs a fixed number of reads whatever the number of ids.
//
// Threads: any task; nothing is kept between calls (the cut layouts come from the memo cache).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "server/library/titlerows.h"

namespace brindel::server {

class App;

// The works' tree (workTree, WorkTreeMap) is read by library/titlerows.h.
// The labels of the ids over a loaded tree, in the language given first (may be empty), then
// the metadata languages; an id not in the tree has the empty label.
std::map<int64_t, std::string> treeTitles(App& app, const WorkTreeMap& tree, const std::vector<int64_t>& ids,
                                          std::string_view lang);
// A label for every id asked for ('' for an id that does not exist).
std::map<int64_t, std::string> workTitles(App& app, const std::vector<int64_t>& ids, std::string_view lang);

struct TitleRef {
  std::string title;  // the id's own label
  int64_t poster = 0; // the root title's poster, 0 when none
  int64_t root = 0;   // the title the work belongs to (the id itself when it is unknown)
};
// Labels (no language) with the root titles' posters, one entry per id asked for.
std::map<int64_t, TitleRef> titlesPosters(App& app, const std::vector<int64_t>& ids);

}  // namespace brindel::server
