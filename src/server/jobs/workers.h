// Remote encode workers: the table `workers`, how a worker proves who it is (its bearer token,
// of which only the hash is stored), the views of the workers page, the administration of the
// workers and of the distribution settings, and the registrar of all their routes: the
// administrator's under "/api/admin/" (here) and the worker protocol under "/api/worker/"
// (workerapi.cpp). The chunk rows themselves, their claims and their wake-up are claims.h's;
// docs/workers.md describes the protocol as a whole.
//
// Threads: every function may be called from any request's task; each change is one statement.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_fwd.h"
#include "norm/caps.h"
#include "server/jobs/model.h"
#include "wproto/messages.h"

namespace brindel::http {
class Mux;
class Request;
}  // namespace brindel::http

namespace brindel::server {

class App;

// A working video encoder of a machine. JSON {"codec","family","shared"}.
struct EncoderInfo {
  std::string codec;
  std::string family;
  bool shared = false;  // this server's machine has it working too (at 8 bits)
};
void to_json(base::Json& j, const EncoderInfo& e);

// A job or chunk a machine holds, for display. JSON {"media_id","title","what","pass",
// "piece" and "pieces" (left out when 0),"progress","speed" (left out when 0)}.
struct WorkItem {
  int64_t mediaID = 0;
  std::string title;  // mediaLabel
  std::string what;   // empty for chunks
  int64_t pass = 0;   // from 1
  int64_t chunk = 0;   // from 1
  int64_t chunks = 0;  // of its job
  double progress = 0;
  double speed = 0;
};
void to_json(base::Json& j, const WorkItem& w);

// One machine that encodes, as the workers page and the dashboard show it. JSON {"id","name",
// "kind","state","signatures" (null when none),"jobs" (never null), then left out when empty:
// "last_seen","cpus","os","ffmpeg","version","encoders","hw_decode","work","host","slots"}.
struct WorkerView {
  int64_t id = 0;
  std::string name;
  std::string kind;   // "local" or "remote"
  std::string state;  // idle, busy, draining, paused, offline, disabled
  std::vector<std::string> signature;  // "encoder|family|ffmpeg|" per working encoder
  std::vector<Job> jobs;
  int64_t lastSeen = 0;
  int64_t cpus = 0;
  std::string os;
  std::string ffmpeg;
  std::string version;
  std::vector<EncoderInfo> encoders;
  std::string hwDecode;
  std::vector<WorkItem> work;
  std::string host;
  int64_t slots = 0;
};
void to_json(base::Json& j, const WorkerView& v);

// The chunks a machine (a worker's id in decimal, or "local") runs now, by job then index: as
// job records (kind "chunk", stage "chunk N") and as work items.
struct ChunkWorkOf {
  std::vector<Job> jobs;
  std::vector<WorkItem> work;
};
ChunkWorkOf chunkWork(App& a, std::string_view worker);

// Every registered worker, ordered by name, with its state as derived at this reading: away for
// more than 60 s → "paused" when draining, else "offline"; idle and holding running chunks →
// "busy". A failed read gives none.
std::vector<WorkerView> remoteWorkerViews(App& a);
// This machine: "built-in", "idle", "disabled" under NoWorker, "busy" while it runs a
// "normalize" or "qa" job, with its capabilities, its jobs and its pieces of work.
WorkerView localWorkerView(App& a);
// This machine first, then the remote workers.
std::vector<WorkerView> workerViews(App& a);

// The worker a request comes from, told by its token: the Authorization header less a leading
// "Bearer " (at most once per 5 s its last_seen is written, a failed write only logged). None
// for no token or an unknown one.
struct WorkerIdentity {
  int64_t id = 0;
  std::optional<norm::Capabilities> caps;  // none before its first hello
  std::string state;                       // as stored: "idle" or "draining"
};
std::optional<WorkerIdentity> workerAuth(App& a, const http::Request& r);

// The bytes a chunk's uploads may take together: twice the chunk's span at the summed peak
// rates of its rungs, plus 64 MiB.
int64_t chunkUploadLimit(const wproto::Task& task);

// Registers the 14 routes of the remote workers: the administration (requireUser,
// requireAdmin, the JSON adapter) and the worker protocol (bearer tokens, signed source links).
void apiWorkers(App& a, http::Mux& mux);
// The worker protocol's routes (workerapi.cpp); apiWorkers calls it.
void workerProtocolRoutes(App& a, http::Mux& mux);

}  // namespace brindel::server
