// Collections as the viewer rules read them: the worlds (collections made worlds, some kept
// apart) and the titles a collection holds. The collections subsystem supplies them through
// one small interface set on the App; while none is set the library has no collection, so
// there is no world and nothing is kept apart.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "db/read.h"

namespace brindel::server {

class App;

// A collection, in the members the worlds use.
struct Group {
  int64_t id = 0;
  std::string name;
  bool world = false;    // the collection is a world
  std::string style;     // the world's style
  bool apart = false;    // the world's titles are seen only inside the worlds that hold them
  std::string audience;  // "all", "adults" or "kids"; empty for a collection that is not a world
  int64_t worldPos = 0;  // the place of the world's tile
};

// What the collections subsystem provides. Called from any request task at once.
class groupSource {
 public:
  virtual ~groupSource() = default;
  // The collections that the SQL suffix over the table groups selects and orders (such as
  // "WHERE world = 1 ORDER BY world_pos, id"), its "?" taking the arguments in order.
  virtual std::vector<Group> loadGroups(App& app, std::string_view suffix, const std::vector<db::Value>& args) = 0;
  // The condition over works `w` of the titles the collection holds: its rules, or-ed with
  // the titles added by hand, minus the titles removed by hand. An error when its rules do
  // not compile.
  virtual base::Result<db::Clause> held(App& app, const Group& g) = 0;
};

// Sets the App's source of collections (before Start; tests set a fake). Safe from any thread.
void setGroupSource(App& app, std::shared_ptr<groupSource> src);
// The App's source; none while no collections subsystem is installed.
std::shared_ptr<groupSource> groupSourceOf(App& app);

// loadGroups of the App's source; no collection without one.
std::vector<Group> loadGroups(App& app, std::string_view suffix, const std::vector<db::Value>& args = {});

}  // namespace brindel::server
