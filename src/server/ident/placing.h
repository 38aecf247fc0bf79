// Placing many files of a series at once when their names carry no usable numbers: by the
// episode titles in their names, or in order on the episodes of a layout by comparing each
// file's duration with the episodes' runtimes (a file may hold several episodes, an episode
// may be cut into several files). Both place into the series' identification cut and master.
//
// Threads: byTitles runs in a task of its own (the context stops it), one short write
// transaction per file; byDurations runs in the request, each placement committed by
// setTitleFiles.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "server/jobs/tasks.h"

namespace brindel::http {
class Mux;
}

namespace brindel::server {

class App;

// Places each given file of the series on the episode whose title its name carries; a file
// whose name names no episode of the target cut is a step with neither flag. A failed
// placement ends the run with its error; a stopped task ends it quietly.
base::Result<void> byTitles(const base::Context& ctx, App& app, int64_t series, const std::vector<int64_t>& media,
                            const TaskStep& step);

// What placing by durations did.
struct DurationsDone {
  int64_t placed = 0;  // placements made (files on episodes, and further parts)
  int64_t left = 0;    // files left when the layout's episodes ran out
  int64_t odd = 0;     // files (or multi-part episodes) whose minutes differ markedly
  std::string first;   // the file name of the first odd one
};
// {"identified", "left", "odd", "first" (left out when empty)}
void to_json(base::Json& j, const DurationsDone& d);

// Places the files, in natural name order, on the episodes of the layout (parts above 0)
// from the start episode on (0: the first), counting into done. The layout's error for a
// layout the cut lacks; 400 "this episode is not one of this layout's" for a start outside
// it; a refused placement ends the walk with its error, done holding the counts so far.
base::Result<void> byDurations(App& app, int64_t series, const std::vector<int64_t>& media, std::string_view layout,
                               int64_t start, DurationsDone& done);

// The registrar of the Files page's routes: GET /api/admin/works/{id}/files and the POSTs
// of one file, of a batch and of the hand-backs to identification.
void apiTitleFiles(App& app, http::Mux& mux);

}  // namespace brindel::server
