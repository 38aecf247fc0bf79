// What a copy was worth: a media file's measured quality compared with the copy it competes
// with on its slot under the title's quality profile, and the verdict a download keeps in its
// grab row (grabs.verdict, '' for none). The duplicates plan, the title files view and the
// acquisitions ask for many files at once; the torrents list shows the stored verdict as it is.
//
// Threads: any. copyVerdicts and judged only read; setVerdict is one write through the writer.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_fwd.h"
#include "server/indexers/measure.h"

namespace brindel::server {

class App;

// One copy judged against another. JSON: is; version and on left out when empty; got and had
// left out when absent ("better", "same" and "worse" carry both, "first" and "version"
// neither). The measures are shared, never changed (copyVerdicts hands out the kept ones);
// two verdicts are equal when their measures are.
struct Verdict {
  std::string is;                        // is: "better", "same", "worse", "first" or "version"
  std::string version;                   // version: for "version", "cut — version" or whichever is named
  std::string on;                        // on: the rank part that told the copies apart
  std::shared_ptr<const Measured> got;   // got: the copy judged
  std::shared_ptr<const Measured> had;   // had: the copy it was judged against
  bool operator==(const Verdict& o) const;
};
void to_json(nlohmann::ordered_json& j, const Verdict& v);
void from_json(const nlohmann::ordered_json& j, Verdict& v);

// Where one media file stands: its slot, the first file of its copy, the slot's playing copy
// (0: none) and the slot's episode, cut and title.
struct FileSlot {
  int64_t slot = 0;
  int64_t copy = 0;
  int64_t served = 0;
  int64_t episode = 0;
  int64_t cut = 0;
  int64_t title = 0;
  std::optional<int64_t> season;
  std::optional<int64_t> number;
  std::string kind;
};

// What is known of a slot: its cut's and version's names, whether both are the main ones
// and whether its title is a film.
struct SlotFacts {
  std::string cut;
  std::string version;
  bool main = false;
  bool film = false;
};

// The verdict of got against had under the title's wants: at the first rank part whose
// values differ, "better" or "worse" on that part ("video" for a "picture" difference at one
// resolution); "same" when none differs. Pure.
Verdict judged(const Measured& got, const Measured& had, const CopyWants& w);

// The verdict of each placed media file (a file without a placement is absent), judged on its
// first placement: against the slot's playing copy when that is another copy, else against the
// best other copy that can still play, else "first" (or "version" for a film's other cut or
// version). Two queries whatever the number of ids, which read the media rows measuring needs
// with the placements (RowMeasures), and one more for the probes of copies whose kept measure
// no longer stands; a copy that has no measure is judged as all zero.
std::map<int64_t, Verdict> copyVerdicts(App& app, const std::vector<int64_t>& media);

// A grab as the verdicts read it.
struct GrabRow {
  int64_t id = 0;
  int64_t work = 0;
  std::string kind;               // the title's kind: "movie" or "series"
  std::vector<int64_t> episodes;  // the episodes it holds ([] for a film or a whole season)
  std::string state;
  std::string root;               // the grab's folder, '' while unknown
  // What the acquisitions read of a grab besides (acquire/detail/hints.h); readers fill only the
  // fields they need.
  int season = 0;                 // 0 for a film (and for a NULL season)
  std::string reason;             // "new", "missing" or "upgrade"
  std::string title;              // the release's name
  std::string guid;
  std::string infohash;
  int64_t tmdb = 0;               // the title's TMDB id, 0 when none
  std::string numbering;          // of the release's names: '' or "aired", "absolute", a layout id
  std::string hand;
};

// Stores the verdict in the grab's row, unless the grab is of a series and does not hold
// exactly one episode. A failed write is logged.
void setVerdict(App& app, const GrabRow& grab, const Verdict& v);

// Finds the library file the download placed at or under path (the lowest media id, the first
// file of its copy, on a film's or an episode's slot, not an extra's) and stores its verdict
// on the grab; nothing when there is no such file or it has no verdict.
void grabVerdict(App& app, const GrabRow& grab, std::string_view path);

// The start-up catch-up "downloads' verdicts": every settled grab of a film or of one episode
// without a verdict gets one, from its folder; marked done ("past_verdicts") only when the
// server was still running at its end.
void pastVerdicts(App& app);

// Fills the copies' verdict seam and the catch-up.
void installVerdicts(App& app);

}  // namespace brindel::server
