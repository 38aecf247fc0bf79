// The start-up catch-up "files played as they are": prepares again the files whose
// description is of an older version, lost, or failed because their video could not be
// played as it is; remakes packs of an older form; and runs three one-time repairs, each
// under its once-marker, set only when its queueing succeeded (also when nothing was found),
// so that a failed repair runs again at the next start.
#pragma once

namespace brindel::server {

class App;

void redoDirect(App& app);

}  // namespace brindel::server
