// A title's splash as the catalog sends it to viewers: whether TMDB's backdrop leads, the
// frames of its slideshow (its own, or a series' first season's), the frames of a series' other
// seasons with their episodes, and where a narrow upright screen shows each frame from; the
// series' episodes in the order of its main cut's layout; and the files of kept frames under
// <data>/frames, which only an exact prefix of that folder and the platform's separator
// recognises.
//
// Threads: any task; every read answers what the database holds at that moment.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace brindel::server {

class App;

// A splash frame of a series tied to a season other than the first, with the episode ids of
// that season in layout order (an empty list when the season has none).
struct SeasonFrame {
  int64_t id = 0;
  std::vector<int64_t> episodes;
};

// works.splash_lead of the title; false when it is unknown.
bool splashLead(App& app, int64_t title);
// The ready (or stale) frames of the title's slideshow whose season is none or 1, in position
// then id order; none unless works.splash is "frames".
std::vector<int64_t> splashFrames(App& app, int64_t title);
// frame_x of those of the artwork ids that have one (one read; none for an empty list).
std::map<int64_t, double> frameXs(App& app, const std::vector<int64_t>& ids);
// The series' ready (or stale) frames of seasons other than 1, while it shows its frames.
std::vector<SeasonFrame> seasonFrames(App& app, int64_t series);

// An episode of a series' main cut that its layout ranks and a copy plays.
struct LayoutEpisode {
  int64_t id = 0;
  int64_t media = 0;
  int season = 0, number = 0;  // its place in the layout; aired numbers for one put after every part
  std::string label;           // "S%02dE%02d" as the layout numbers it
};
// The series' episodes in layout order (stable by the layout's three numbers); the media of
// each is the copy of its first slot with one, the main version's first.
std::vector<LayoutEpisode> episodesInLayout(App& app, int64_t series);

// <data>/frames followed by the platform's separator.
std::string framesFolder(App& app);
// Whether the path lies inside <data>/frames (an exact prefix, no pattern).
bool inFramesFolder(App& app, std::string_view path);
// Removes a deleted picture's folder in the image cache and, when src lies inside
// <data>/frames, its file; pictures from elsewhere are left. Failures are not reported.
void dropFrameFiles(App& app, int64_t artwork, const std::string& src);

}  // namespace brindel::server
