// The administration room's install and start: the job kinds "backup" (the database copy) and
// "retake" (a title taken again from TMDB), the hourly steps "backup" and "newer release", and
// the release check's state; at start, one release check in a counted task.
#pragma once

namespace brindel::server {

class App;

// After installHourly (it sets the hourly seams).
void installAdmin(App& app);
// Makes the usage reports' state (admin/usage.h).
void installUsage(App& app);
// Runs lookLatest once in the counted task "release check".
void startReleaseCheck(App& app);

}  // namespace brindel::server
