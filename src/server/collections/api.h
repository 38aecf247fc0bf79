// The routes of collections: the collections page and a collection's page for viewers, and the
// administration of collections and worlds (list, detail, title picker, languages, create,
// update, delete, pin, the order of the home rows and of the worlds). The "similar"
// condition's editor has its own routes (similar.h).
//
// Cards come from the catalog through CollectionsState::cards (install.h): without the
// catalog installed, every list of cards is empty.
//
// Threads: each request on its own task, nothing held here. The writes are one statement or
// one transaction each; an order is applied whole or not at all.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json_fwd.h"
#include "http/mux.h"
#include "server/accounts/visibility.h"

namespace brindel::server {

class App;
struct User;

// The collection's page for the viewer: its titles from offset (below 0: 0; beyond the end:
// the end) over at most limit of them, every title when limit is below 1. With an offset
// above 0 only {"items", "total"}; else the collection without its rules and hand lists, with
// items, total, children, backdrop(s) and hashes. 404 "not found" for a world, a missing
// collection, or a first page without card and without shown sub-collection.
base::Result<base::Json> groupPage(App& app, int64_t id, const User& u, int64_t offset, int64_t limit);

// The administrator's view of one collection (worlds too): its rules and hand lists, the
// cards of all its titles for no viewer, and in `hand` the cards of the titles named by hand
// (added, removed, then each similar condition's titles of reference and excluded ones).
base::Result<base::Json> groupDetail(App& app, int64_t id);

// What the title picker is asked.
struct PickerAsk {
  Group group;        // its rules, added and removed count
  std::string q;      // words of the title or part of a credited name
  std::string show;   // "in", "out", anything else: all
  int64_t offset = 0;
  int64_t limit = 0;  // 1 to 5000
  bool all = false;   // every title from the first
};
// {"items": the page's cards for no viewer with "rule" and "in", "total"}; 400 with the
// compiler's message when the rules do not compile. Ordered by the title in the viewer's
// first language (UNICODE collation), then year, then id.
base::Result<base::Json> pickTitles(App& app, const PickerAsk& ask, const User* u);

// The original languages of the films and series, the most frequent first, ties by code.
std::vector<std::string> groupLangs(App& app);

// Deletes the collection (its hand lists go with it, its sub-collections become top-level,
// sessions inside it leave it) and forgets the cached worlds, whatever the outcome; nothing
// to delete is no error.
base::Result<void> deleteGroup(App& app, int64_t id);

// Pinned: the last home row (one more than the largest landing_pos of the other pinned
// ones); not: landing_pos 0. 404 "not found" for a world or a missing collection.
base::Result<void> pinGroup(App& app, int64_t id, bool pinned);

// Each listed collection gets its index as landing_pos, or with worlds as world_pos (worlds
// only), in one transaction. Ids naming nothing change nothing.
base::Result<void> orderGroups(App& app, const std::vector<int64_t>& order, bool worlds);

// Registers the routes above in the order of the route table.
void apiGroups(App& app, http::Mux& mux);

}  // namespace brindel::server
