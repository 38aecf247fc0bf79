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
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "server/playback/seams.h"

namespace brindel::server {

class App;
struct User;
struct Layout;

// {"id", "label", "main", "tmdb" (left out when false)}
void to_json(nlohmann::ordered_json& j, const CutChoice& c);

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
std::vector<CutChoice> cutChoices(App& app, int64_t title, const std::vector<std::string>& langs);

// Keeps a viewer's choice for a title (one upsert on user_titles): a new row takes the cut
// (NULL when none) and the layout ("" when none); an existing row takes only what is given.
base::Result<void> keepViewerChoice(App& app, int64_t user, int64_t title, std::optional<int64_t> cut,
                                    std::optional<std::string> layout);

// PUT /api/works/{id}/cut {"cut"}: one of the title's cuts with a playable episode, kept with
// an empty layout; else 400 "this cut has nothing to play".
base::Result<void> chooseCut(App& app, const User& u, int64_t title, int64_t cut);
// PUT /api/works/{id}/layout {"layout"}: one of the layouts offered for the cut the viewer
// sees, kept without touching the chosen cut; else 400 "this layout is not offered for this
// series".
base::Result<void> chooseLayout(App& app, const User& u, int64_t title, const std::string& layout);

}  // namespace brindel::server
