// The invariants sweep: once a minute it finds work that waits with no job to carry it and
// queues the missing job, or records where the work shows it that its last job failed, so
// that nothing waits for ever; then it removes encode pieces whose job is gone. Each check
// is registered by the concern that owns its rows (addInvariant, from its install function)
// and runs in the order given there. A case is repaired at most once per run of the server:
// a later sighting is reported once ("Still … after being repaired") and then left alone.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "db/db.h"

namespace brindel::server {

class App;

// One suspect: the media, picture or store; why the last job of its work ended when it
// failed or was cancelled; a number the check needs.
struct Broken {
  int64_t id = 0;
  std::optional<std::string> fail;
  int64_t n = 0;
};

// A check: given the sweep's start time (Unix seconds), finds and repairs its rows.
using InvariantCheck = std::function<void(App&, int64_t t)>;

// What the sweep needs of other subsystems; each runs when set.
struct ReconcileSeams {
  // Housekeeping before the checks: superseded renditions dropped once free, old impressions pruned.
  std::function<void(App&)> dropPendingSuperseded;
  std::function<void(App&)> pruneImpressions;
  // Queuing the missing step of an encode: the media is delivered as it is; its renditions
  // were made with another profile; the last pass recorded again (index, passes, fill off).
  std::function<bool(App&, int64_t media)> mediaDirect;
  std::function<bool(App&, int64_t media)> otherProfile;
  std::function<base::Result<void>(App&, int64_t media, int pass, int passes)> afterPass;
};

// The App's state of the sweep (App::invariants).
struct ReconcileState {
  struct Entry {
    int order = 0;
    std::string name;
    InvariantCheck fn;
  };
  std::mutex mu;  // memory and checks
  std::map<std::string, bool> memory;  // case key → reported (false: repaired once)
  std::vector<Entry> checks;           // by order, then registration
  ReconcileSeams seams;
};

// Makes the sweep's state and registers the checks of pictures and stores.
void installReconcile(App& a);
ReconcileSeams& reconcileSeams(App& a);
// Registers a check at its place in the sweep (lower orders first).
void addInvariant(App& a, int order, std::string name, InvariantCheck fn);

// One sweep; every failure is logged and the sweep goes on.
void reconcile(App& a);
// True the first time the case key is seen; the second time logs "Still <what> after being
// repaired: left as it is" once; afterwards false quietly.
bool repairOnce(App& a, const std::string& key, const std::string& what);
// A read of three columns (int64, text or NULL, int64); bad rows skipped, a failed read: none.
std::vector<Broken> brokenRows(App& a, std::string_view query, const std::vector<db::Value>& args = {});
// SQL helpers for checks, on the row alias and a list of quoted kinds "('a', 'b')": some job
// of the kinds about the row is queued or running; the last failure of the kinds (or NULL).
std::string carriedSQL(std::string_view idExpr, std::string_view kinds);
std::string lastFailureSQL(std::string_view idExpr, std::string_view kinds);
// Queues the job that the media's encoding lacks (probe first when never analysed).
base::Result<void> requeueEncode(App& a, int64_t media, bool probe);
// Removes encode pieces whose job is neither queued nor running (finished pieces of a failed
// or cancelled encode stay for its retry); the number removed.
int64_t dropOrphanChunks(App& a);

}  // namespace brindel::server
