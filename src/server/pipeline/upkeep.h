// The upkeep of the pipeline's results: the job kinds "trash" and "hash" (trash.h), "levels"
// (levels.h) and "qa" (qa.h), the dropping of superseded renditions (superseded.h) at each
// commit, at the runner's start and in the invariants sweep, and the pass totals and
// re-planning that follow the profiles (passtotals.h, replan.h).
#pragma once

namespace brindel::server {

class App;

// Registers the kinds and sets the seams of the pipeline, the job runner, the invariants
// sweep, the profiles and the stores (after installPipeline and installReconcile).
void installUpkeep(App& app);

}  // namespace brindel::server
