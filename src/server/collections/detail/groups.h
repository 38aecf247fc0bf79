// Collections as stored: the rows of `groups` with their hand-held titles in `group_items`,
// the titles a collection shows a viewer in its order, saving a collection with its checks,
// and the collection each TMDB collection gets when one of its films is imported.
//
// Reading never fails: an unreadable row or a failed read gives fewer collections or titles
// (failed reads are logged). The worlds and the session code read collections through the
// App's GroupSource (accounts/groups.h), which installCollections sets to these.
//
// Threads: any task. saveGroup is one write transaction whose parent walk runs inside it, so
// two saves cannot make a cycle between them; ensureCollectionGroup holds the key lock
// "collection:" + the TMDB id of the room's own KeyLocks for its whole run.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "db/db.h"
#include "server/accounts/visibility.h"

namespace brindel::server {

class App;
struct User;

// The columns every read of `groups` selects, in scanGroup's order.
inline constexpr std::string_view kGroupColumns =
    "id, name, description, rules, sort, parent_id, pinned, landing_pos, tmdb_collection, world, world_style, "
    "apart, world_pos, world_audience";

// One row of kGroupColumns as a record: a NULL description reads as empty, NULL or
// undecodable rules as an empty list, each "similar" value as its similar rule; the audience
// is empty for a collection that is not a world.
base::Result<Group> scanGroup(const db::Rows& r);

// The collections the suffix ("WHERE …", "ORDER BY …"; its "?" take the arguments) selects,
// in its order, each with its added and removed titles (one more query for all of them).
std::vector<Group> readGroups(App& app, std::string_view suffix, const std::vector<db::Value>& args = {});

// One collection; 404 "not found" when there is none.
base::Result<Group> loadGroup(App& app, int64_t id);

// The films and series the collection shows the viewer (none: every title): held by it,
// playable and visible. limit 0: all; ordered: in the collection's sort ("manual", "year",
// "title", "added", "rating"; any other as "year"). None when its rules do not compile.
std::vector<int64_t> groupWorks(App& app, const Group& g, const User* u, int limit, bool ordered);

// Creates (id 0) or updates a collection after its checks (400 with the check's message,
// 404 "not found" for an id without row); a failed write returns its error and writes
// nothing. Returns the collection as read back.
base::Result<Group> saveGroup(App& app, Group g);

// Makes sure the collection of the TMDB collection exists (sort "year", one "collparts" job
// when made) and holds the title at the end of its order. Failures are logged, never
// returned.
void ensureCollectionGroup(App& app, int64_t collection, std::string_view name, int64_t title);

// The collections of the library as the worlds and sessions read them (readGroups and the
// rules' held titles).
class StoredGroups : public GroupSource {
 public:
  std::vector<Group> loadGroups(App& app, std::string_view suffix, const std::vector<db::Value>& args) override;
  base::Result<db::Clause> held(App& app, const Group& g) override;
};

// Sets the App's collection source and the sessions' world loader to the stored collections.
void installGroups(App& app);

}  // namespace brindel::server
