// The viewer's pages of titles outside the home page: all films or all series in one of four
// orders a page at a time, search by words (titles through the full-text index, people by
// name), and a person's titles. Every list holds only playable titles the viewer may see.
//
// The browse lists are kept 15 s per key in the catalog's state: the key joins the database,
// the kind, the order, the base of the viewer's first language and the viewer's visibility
// condition with its arguments, so that viewers who see the same titles share an entry and
// a viewer who sees fewer never reads another's list.
//
// Threads: any request task, all at once. The list cache is read and written under its
// mutex; the database is read outside it. Its clock is the App's.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "http/mux.h"
#include "server/catalog/detail/title.h"

namespace brindel::server {

class App;
struct User;

// The ordered ids of every playable title of the kind the viewer may see. sort: "added"
// (newest first), "rating" (highest first, unrated as 0, then by title), "year" (newest
// first, then by title); anything else by the title shown in the viewer's first language,
// under the UNICODE collation.
std::shared_ptr<const std::vector<int64_t>> browseList(App& app, const User* u, const std::string& kind,
                                                       const std::string& sort);
// One page of that list: empty for an offset below 0 or past the end.
std::vector<int64_t> browseIDs(App& app, const User* u, const std::string& kind, const std::string& sort,
                               int64_t offset, int64_t limit);

// The people whose name contains the text (taken literally) credited on a playable film or
// series the viewer may see; at most 12, with their id, name and photo.
std::vector<Person> searchPeople(App& app, const std::string& text, const User* u);

// The titles whose search entry matches every word of the text: films and series that are
// playable and that the viewer may find (an adult without limit also finds the children's
// titles, which come last), best match first; at most 60.
std::vector<int64_t> searchTitles(App& app, const std::string& text, const User* u);

// {"person", "works", "hashes"}; 404 "not found" for no such person or one with no title the
// viewer may see.
base::Result<nlohmann::ordered_json> personDetail(App& app, int64_t person, const User* u);

// GET /api/browse/{kind}, GET /api/search, GET /api/people/{id}.
void apiBrowse(App& app, http::Mux& mux);

}  // namespace brindel::server
