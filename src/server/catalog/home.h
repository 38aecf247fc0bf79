// The viewer's home page: one answer with the rows of title tiles in a fixed order (the
// continue row, the suggestions' rows, the pinned collections' rows), each title shown once,
// and the hero above them with its slideshow and the slot its play button starts.
//
// The suggestions, the pinned collections, the library summary, the resume pictures and the
// viewer's tree of collections belong to other subsystems; the home page reads them through
// the App's HomeSeams. Until a subsystem sets its seam the defaults stand: no suggestions, no
// hero, and the others answer nothing. The catalog's install sets the suggestions' seams
// (suggestRows, libraryOf) to the plans of the collections room.
//
// Threads: any request task, all at once. The seams are set before Start and only read after.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "http/mux.h"
#include "server/catalog/cards.h"

namespace brindel::server {

class App;
struct User;

// What the suggestions propose to one viewer.
struct Suggestions {
  std::optional<Card> hero;
  std::vector<Card> forYou;
  std::vector<Row> fresh;  // rows of kind "new": "new" "Recently added", then "improved"
  std::vector<Card> best;
  std::vector<Card> discover;
};

// A place in a file where the viewer stopped, for which a resume picture is asked.
struct ResumeStop {
  int64_t media = 0;
  double at = 0;
  bool operator<(const ResumeStop& o) const { return media != o.media ? media < o.media : at < o.at; }
};
// A resume picture: its address and placeholder hash (both empty when there is none).
struct ResumeStill {
  std::string url;
  std::string hash;
};

// The home page's seams to the subsystems it shows.
struct HomeSeams {
  // The hero and rows planned for the viewer (preview: the administrator's look, which
  // records nothing and leaves the viewer's visit alone).
  std::function<Suggestions(App&, const User&, bool preview)> suggestRows;
  // One Row per pinned collection that shows the viewer a title, in pinned order.
  std::function<std::vector<Row>(App&, const User&)> pinnedGroupRows;
  // Title → its arrival time (the newest arrived_at among its playable works); shared, never
  // changed.
  std::function<std::shared_ptr<const std::map<int64_t, int64_t>>(App&)> libraryOf;
  // The resume picture of each stop asked (stops without a picture may be absent).
  std::function<std::map<ResumeStop, ResumeStill>(App&, const std::vector<ResumeStop>&)> resumeStills;
  // Whether the viewer's tree of collections outside worlds lists a collection.
  std::function<bool(App&, const User&)> listsGroups;
};
// The App's seams (made by installHome with the defaults above).
HomeSeams& homeSeamsOf(App& app);

// The setting "home".
struct HomeSettings {
  bool improved = false;  // the suggestions add the row "Improved quality"
};
void to_json(nlohmann::ordered_json& j, const HomeSettings& s);
HomeSettings homeSettings(App& app);

// The continue row: at most 20 tiles of the viewer's unfinished titles, newest first, each
// with the slot to play, how far the viewer got and, for a series, the episode; a series
// whose newest episode is finished offers its next one. Writes the viewer's pending
// positions first.
std::vector<Card> continueRow(App& app, const User& u);

// The slot the hero's play button starts (0: none); takes the tile's label and progress when
// the hero stands in the continue row, a film's unfinished progress otherwise.
int64_t heroPlay(App& app, const User& u, Card& hero, const std::vector<Card>& continued);

// The first playable slot of the viewer's cut of the title: episodes outside season 0 first,
// by season and episode, the main version first. 0 when none.
int64_t firstSlot(App& app, const User* u, int64_t title);

// {"rows": [Row…], "hero": Card or null}. Never fails.
nlohmann::ordered_json homeRows(App& app, const User& u, bool preview);

// Which sections of the viewer's menu have anything to show, in this order: movies, series,
// collections, favorites (the status's menu: installHome sets the setup's seam).
nlohmann::ordered_json userMenu(App& app, const User& u);

// GET /api/home, GET and PUT /api/admin/home/settings.
void apiHome(App& app, http::Mux& mux);

// Makes the home page's state with the default seams; sets the setup's userMenu seam.
void installHome(App& app);

}  // namespace brindel::server
