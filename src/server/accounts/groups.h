// Collections as the viewer rules read them: the worlds (collections made worlds, some kept
// apart) and the titles a collection holds. The collections subsystem supplies them through
// one small interface set on the App; while none is set the library has no collection, so
// there is no world and nothing is kept apart.
//
// The records of a collection (Group, its Rules and their Cond) are defined here, below the
// collections room, because the worlds read them; their JSON and the rule compiler are the
// collections room's (collections/group.h, collections/detail/rules.h).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/json_fwd.h"
#include "db/read.h"

namespace brindel::server {

class App;

// One condition on titles: which fact (field), the operator and the value, as the
// administrator wrote it. The value is any JSON value: a text, a number, a list, or for the
// field "similar" the object of a similar rule.
struct Cond {
  std::string field;
  std::string op;
  base::Json value;
};

// A collection's conditions, every one of which must hold. No condition holds no title.
struct Rules {
  std::vector<Cond> all;
};

// A collection named by its id and name.
struct GroupRef {
  int64_t id = 0;
  std::string name;
};

// A collection: its titles by rules and by hand, its place among the collections, and when it
// is a world the members the worlds use. Cards (hand, items) are the catalog's title tiles,
// kept as the JSON the catalog wrote.
struct Group {
  int64_t id = 0;
  std::string name;
  std::string description;
  std::optional<Rules> rules;      // absent: no rules
  std::vector<int64_t> added;      // titles added by hand, in their order
  std::vector<int64_t> removed;    // titles removed by hand, in their order
  std::vector<base::Json> hand;    // the cards of the titles named by hand
  bool world = false;    // the collection is a world
  std::string style;     // the world's style
  bool apart = false;    // the world's titles are seen only inside the worlds that hold them
  std::string audience;  // "all", "adults" or "kids"; empty for a collection that is not a world
  int64_t worldPos = 0;  // the place of the world's tile
  std::string sort;      // the order of its titles
  std::optional<int64_t> parentId;  // the collection it shows inside
  bool pinned = false;   // shown as a row of the home page
  int64_t landingPos = 0;
  int64_t count = 0;     // titles shown, in the administrator's list
  std::optional<int64_t> collection;  // the TMDB collection it stands for
  std::vector<base::Json> items;      // its titles' cards, in its order
  int64_t total = 0;                  // titles of a paged answer
  std::vector<GroupRef> children;     // sub-collections that show titles
  int64_t poster = 0;
  int64_t backdrop = 0;
  std::vector<int64_t> backdrops;
  std::map<int64_t, std::string> hashes;  // picture id → placeholder hash
};

// What the collections subsystem provides. Called from any request task at once.
class GroupSource {
 public:
  virtual ~GroupSource() = default;
  // The collections that the SQL suffix over the table groups selects and orders (such as
  // "WHERE world = 1 ORDER BY world_pos, id"), its "?" taking the arguments in order.
  virtual std::vector<Group> loadGroups(App& app, std::string_view suffix, const std::vector<db::Value>& args) = 0;
  // The condition over works `w` of the titles the collection holds: its rules, or-ed with
  // the titles added by hand, minus the titles removed by hand. An error when its rules do
  // not compile.
  virtual base::Result<db::Clause> held(App& app, const Group& g) = 0;
};

// Sets the App's source of collections (before Start; tests set a fake). Safe from any thread.
void setGroupSource(App& app, std::shared_ptr<GroupSource> src);
// The App's source; none while no collections subsystem is installed.
std::shared_ptr<GroupSource> groupSourceOf(App& app);

// loadGroups of the App's source; no collection without one.
std::vector<Group> loadGroups(App& app, std::string_view suffix, const std::vector<db::Value>& args = {});

}  // namespace brindel::server
