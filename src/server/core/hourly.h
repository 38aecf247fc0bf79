// The hourly sweep's seams and the core's own step: the steps owned by subsystems outside the
// server core are seams they set from their install functions (an unset one is skipped); the
// sweep itself, its steps in their order, is assembly's (assembly/detail/hourly.h).
//
// Threads: hourly runs in the loop's task; the seams are set before Start and only read.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace brindel::server {

class App;

// The steps other subsystems give the sweep; each gets the sweep's "now" (Unix seconds)
// where it needs one.
struct HourlySeams {
  std::function<void(App&)> refreshEpisodeLists;              // acquisition: episode lists and collection parts due
  std::function<void(App&)> pruneTraces;                      // administration: old playback traces
  std::function<void(App&)> pruneFans;                        // images: old collection pictures
  std::function<void(App&)> pruneIncidents;                   // playback: incidents past their keep
  std::function<void(App&, int64_t now)> dropPairings;        // accounts: television pairings expired while pending or confirmed
  std::function<void(App&, int64_t now)> purgeInvitations;    // accounts: unused invitations long expired
  std::function<void(App&)> dropDevices;                      // accounts: paired devices no sign-in refers to
  std::function<void(App&)> scheduledBackup;                  // administration: the database backup when due
  std::function<void(App&)> sweepDownloads;                   // conversion: remuxed downloads nobody uses
  std::function<void(App&)> sweepOffline;                     // conversion: offline qualities unused too long
  std::function<void(App&)> lookLatest;                       // administration: the check for a newer release
};

struct HourlyState {
  HourlySeams seams;
};
// Makes the sweep's state (its seams).
void installHourly(App& app);
HourlySeams& hourlySeams(App& app);

// The former trash folder: each file of a row whose purge_after has come is deleted, and the
// rows whose file was deleted or was already gone go together; a file that cannot be deleted
// keeps its row for the next hour.
void purgeTrash(App& app, int64_t now);

}  // namespace brindel::server
