// Worlds for viewers: the tiles of the worlds offered to a viewer (for the home page), and a
// session entering or leaving a world. A world is a collection the administrator made a world;
// the collections come through the App's group source (none: no world). While a session is in
// a world, the visibility conditions narrow every list to the world's titles.
//
// Threads: any request task. The tiles are kept 120 s in the memo cache under
// "worlds tiles …" (forgetWorlds drops them with the world set).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "http/mux.h"

namespace brindel::server {

class App;
struct User;

// One world's tile: the world, how many of its titles the viewer may see, and up to five
// backdrops from its best-rated films.
struct WorldTile {
  int64_t id = 0;
  std::string name;
  std::string style;               // left out when empty
  int64_t count = 0;
  std::vector<int64_t> backdrops;  // [] when none
  std::map<int64_t, std::string> hashes;  // left out when empty
};
void to_json(nlohmann::ordered_json& j, const WorldTile& t);

// The tiles of the worlds offered to the viewer that show it at least 4 titles, in world
// order (world_pos, then id), computed now.
std::vector<WorldTile> worldTiles(App& app, const User& u);
// The same, kept 120 s per (user, junior flag, Kids flag, effective age).
std::shared_ptr<const std::vector<WorldTile>> keptTiles(App& app, const User& u);

// GET /api/worlds, PUT /api/me/world.
void apiWorlds(App& app, http::Mux& mux);

}  // namespace brindel::server
