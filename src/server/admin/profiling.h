// Request profiling: the switch an administrator turns, the outermost layer of the handler
// chain that measures every request while it is on, the statement report that counts each
// request's database statements, the requests in flight per play session, and the profiling
// database (profiling.db) that keeps the served-request log and the per-day route statistics.
// docs/profiling.md describes the paths and their invariants.
//
// Threads: every function may be called from any thread. profileHTTP's layer runs on the
// request's handler thread; the statement report runs on the thread that ran the statement.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "base/json.h"
#include "http/writer.h"

namespace brindel::db {
struct StatementTiming;
}

namespace brindel::server {

class App;

// The setting "profiling"; absent means off.
struct ProfilingSettings {
  bool on = false;
};

// Makes the profiling state, puts the layer into the chain, the switch into the playback
// seam and the pruning into the hourly sweep (after installHourly and installPlayback).
// Applies the stored setting.
void installProfiling(App& app);
// Starts the loop "profiling days" (the route statistics merged into the database every 60 s).
void startProfiling(App& app);
// At shutdown, after the loops ended: the route statistics written.
void flushProfiling(App& app);
// At shutdown, after the main database: profiling.db closed when it was opened. Later users
// of the kept handle fail cleanly.
void closeProfiling(App& app);

// Profiling is on now (one atomic load).
bool profilingOn(App& app);
// Reads the setting (missing or unreadable: off) into the switch and the database's
// statement timing at once.
void applyProfiling(App& app);

// A statement timing whose report counts the statement for the request the reporting thread
// is serving under the profiler. New gives it to the main database; off until applyProfiling.
std::shared_ptr<db::StatementTiming> profilerTiming();

// The profiler's layer around next: with profiling off, one atomic load and the same writer.
http::Handler profileHTTP(App& app, http::Handler next);

// The requests of each listed play session: picture and sound, each with the requests in
// flight (`going`) and the last one finished (`last`); a session without requests seen gets
// no key. Meant for the Status page while profiling is on.
std::map<int64_t, base::Json> askedOfSessions(App& app, const std::vector<int64_t>& sessions);

}  // namespace brindel::server
