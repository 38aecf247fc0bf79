// The cut and the episode layout each viewer sees of a title, and the cuts a viewer may
// switch to. The viewer's own choices are its rows of user_titles (cut_id and layout).
//
// viewerCuts and viewerLayouts take many titles at once and read each table once for all of
// them (the ids as one JSON list), as tiles of home rows and lists ask for dozens per request.
// A failed read is logged and gives what was read (titles left out, default layouts).
//
// Threads: any task.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "server/playback/seams.h"

namespace brindel::server {

class App;
struct User;
struct Layout;

// {"id", "label", "main", "tmdb" (left out when false)}
void to_json(nlohmann::ordered_json& j, const cutChoice& c);

// Title → the cut the viewer sees: within each title, cuts with a playable episode first,
// then the one the viewer chose, then the main cut, then by position and id. No user: no
// choice counts. Titles without a cut are absent; an empty list reads nothing.
std::map<int64_t, int64_t> viewerCuts(App& app, const User* u, const std::vector<int64_t>& titles);

// Title → the layout the viewer sees for the title's cut in the map: the viewer's saved
// layout when the cut still offers it, else the cut's default (offeredLayouts' first). The
// cuts' layouts are prepared all at once (warmLayouts) before they are looked up.
std::map<int64_t, std::shared_ptr<const Layout>> viewerLayouts(App& app, const User* u,
                                                               const std::map<int64_t, int64_t>& cuts);

// The layout the viewer sees for one cut (viewerLayouts on the cut's title); the cut's
// default for a cut that cannot be read. Never null.
std::shared_ptr<const Layout> viewerLayout(App& app, const User* u, int64_t cut);

// The title's cuts with a playable episode: main first, then by position and id; each
// labelled by the name its overrides give in the languages, else its own name.
std::vector<cutChoice> cutChoices(App& app, int64_t title, const std::vector<std::string>& langs);

}  // namespace brindel::server
