// Which episode order a series' files follow. A file name's numbers may be TMDB's aired
// order, a DVD or absolute order, or any episode group of the series (the layouts of its
// TMDB cut). Two facts that do not depend on the numbering judge a reading: the episode
// title written in a file name against the titles of the episode its numbers point to, and
// the file's duration against that episode's runtime.
//
// The job "reading" (ref: the series) looks at a series whose files failed identification
// and, for each folder, sends the files back to identification with the hint "order:<id>"
// when a layout clearly reads them better than the aired order. adminReading is the order
// identification reads a file's numbers in while the administrator chose none.
//
// Threads: any task. The App's ReadingState holds the two process-wide maps (the last ask
// per series, the last proposal per series and folder), each under its own lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "meta/parse.h"
#include "server/ident/reading.h"
#include "server/library/layouts.h"

namespace brindel::server {

class App;

// One file of a series as the readings see it.
struct SeriesFile {
  int64_t id = 0;
  std::string rel;
  meta::Parsed p;  // the name read, the series' file-name pattern applied
  double duration = 0;
  std::string state;  // identification state
};

// The facts of a series' episodes: the title sets of its identification cut; the runtimes
// (minutes, above 0) and the listing of its TMDB cut. Seasons are 0 where a row has none.
struct EpFacts {
  std::map<EpNum, std::vector<std::string>> titles;
  std::map<EpNum, int64_t> runtime;
  std::map<EpNum, bool> listed;
};

// The two votes of a file against an episode: −1 disagrees, 0 cannot tell, +1 agrees.
struct EpVotes {
  int title = 0;
  int length = 0;
  double sim = 0;
};

// The series' files (showFiles) with their names read, in the order read.
std::vector<SeriesFile> seriesFiles(App& app, int64_t series);
// The series' episode facts.
EpFacts seriesEpFacts(App& app, int64_t series);
// How the file agrees with episode (s, e), through last when it spans several.
EpVotes agree(const EpFacts& facts, int64_t s, int64_t e, int64_t last, const SeriesFile& f);

// (files counted, score) of reading the files in the layout (none or "aired": as they are).
std::pair<int, double> readingScore(const std::vector<SeriesFile>& files, const EpFacts& facts, const Layout* layout);

struct ReadingBest {
  std::string id = "aired";
  double best = 0;
  double aired = 0;
};
// The layout the files follow best among the layouts ("aired" first): a layout counts when
// it is complete or reads at least as many files as "aired"; ties keep the earlier one,
// except that "aired" wins a tie.
ReadingBest bestReading(const std::vector<SeriesFile>& files, const EpFacts& facts, const LayoutList& layouts);
// The files whose title agrees with their episode in the best layout.
int titlesAgreeing(const std::vector<SeriesFile>& files, const EpFacts& facts, const LayoutList& layouts);

// Queues the job "reading" for the series (priority 30), at most once a minute per series.
void askReading(App& app, int64_t series);
// The series' ep_order when set, else the best reading of its files (kept 60 s under
// "reading <id>").
std::string adminReading(App& app, int64_t series);

// The App's state of the readings.
struct ReadingState {
  std::mutex mu;
  std::map<int64_t, base::MonoTime> asked;                           // the last ask per series
  std::map<std::pair<int64_t, std::string>, std::string> proposed;  // (series, folder) → layout and failed ids
};

// Makes the state, the job kind "reading" and identification's reading seams.
void installReading(App& app);

}  // namespace brindel::server
