// What viewers see of collections: which collections a viewer is shown (a collection must
// show that viewer titles), in which order, with which sub-collections, as which tiles of the
// collections page, as which home rows, and which collections a title page names. Everything
// here only reads; the titles are the viewer's (visibleClause: ages, Kids profiles, junior
// mode, the world the session is in).
//
// A tree costs two queries for the collections and their hand-held rows, one for every
// hand-held title the viewer sees, and for the collections with conditions the facts of the
// playable titles (kept while no write has ended since they were read), on which the
// conditions of years, ratings, kinds, languages and similar titles are worked out; any other
// condition is one statement. The collections without conditions are ordered in memory.
//
// Threads: any task, all at once, without a lock; a tree lives for one computation.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_fwd.h"
#include "server/accounts/users.h"
#include "server/accounts/visibility.h"

namespace brindel::server {

class App;
struct User;

// The collections of one loading for one viewer.
struct GroupTree {
  std::map<int64_t, Group> groups;
  // Parent id → its sub-collections' ids in name order.
  std::map<int64_t, std::vector<int64_t>> children;
  // Collection id → the titles it shows the viewer itself, in its order: every one for a
  // collection held by hand alone, the first 40 for one with rules.
  std::map<int64_t, std::vector<int64_t>> works;
  // Collection id → the number of titles it shows the viewer itself.
  std::map<int64_t, int64_t> counts;
  // Collection id → whether it shows anything, itself or through its sub-collections; filled
  // by notEmpty.
  std::map<int64_t, bool> full;

  // Whether the collection shows a title, itself or down its sub-collections, these looked at
  // while depth is at most 4 (so five levels below where the question started, whatever
  // cycles older rows hold). The answer is remembered for the tree's life.
  bool notEmpty(int64_t id, int depth);
  // Its sub-collections that show something, in name order.
  std::vector<int64_t> shownChildren(int64_t id);
  // The top-level collections worth showing (2 titles or more of their own, or a shown
  // sub-collection), in groupOrder.
  std::vector<Group> listed();
};

// The collections the suffix selects (a WHERE and ORDER BY on groups, without arguments) with
// the titles each shows the viewer (none: every title).
GroupTree loadGroupTree(App& app, const User* u, std::string_view suffix);

// Pinned ones first, then landing_pos, then the name (UNICODE collation).
int groupOrder(const Group& a, const Group& b);

// A tile of the collections page.
struct CollTile {
  int64_t id = 0;
  std::string name;
  std::string description;        // left out when empty
  int64_t count = 0;              // titles the collection itself shows
  int64_t children = 0;           // shown sub-collections
  std::string color;              // left out when empty
  std::vector<int64_t> posters;   // 0 to 8 picture ids; [] when none
  std::map<int64_t, std::string> hashes;  // left out when empty
  std::string fanHash;            // "fan_hash", left out when empty
};
void to_json(base::Json& j, const CollTile& t);

// The collections page of the viewer. Kept per viewer while no write through the database
// handle has ended since it was made (CollectionsState::tiles), for the same user record and
// world set; the fans' placeholders are read afresh at every call.
std::vector<CollTile> collectionTiles(App& app, const User* u);

// A viewer's collections page as collectionTiles keeps it.
struct KeptTiles {
  std::optional<User> user;                // absent: made for no viewer
  std::shared_ptr<const WorldSet> worlds;  // the world set it was made with
  std::vector<CollTile> tiles;             // without fan_hash
  std::vector<std::string> fans;           // each tile's fan file base; "" when it has none
};

// Every collection, worlds included, with the count of every playable title it shows; a TMDB
// collection showing fewer than 2 titles is left out unless a sub-collection shows something.
std::vector<Group> adminGroups(App& app);

// A pinned collection and the first 40 titles it shows the viewer, for the home page's row.
struct PinnedGroup {
  int64_t id = 0;
  std::string name;
  std::vector<int64_t> works;
};
// The pinned collections by landing_pos then id, each with its titles (possibly none: the
// home page gives no row without a card).
std::vector<PinnedGroup> pinnedGroupWorks(App& app, const User& u);

// The collections a title page names: not worlds, holding the title (by conditions or by
// hand) and showing the viewer at least 2 titles, in name order.
std::vector<GroupRef> groupsOfWork(App& app, int64_t title, const User* u);

// The sub-collections shown on a collection's page, in name order.
std::vector<GroupRef> childGroups(App& app, const Group& g, const User* u);
// Whether the collection shows the viewer a title, itself or down its sub-collections (looked
// at while depth is at most 4).
bool groupNotEmpty(App& app, const Group& g, const User* u, int depth);

// Whether the menu offers "collections": the viewer's tree outside worlds lists one.
bool listsGroups(App& app, const User& u);

}  // namespace brindel::server
