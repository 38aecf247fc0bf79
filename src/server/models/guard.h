// The spending guard: the tokens used each local day (table ai_usage), the stop of all model
// work when the day's limits are reached ("daily") or the provider refuses the account
// ("billing"), kept in the setting "ai_stop" and sent as the event "ai", and the refusals of
// model calls and of the queueing of model work while a stop is in force.
//
// Threads: any task may call these. stopAI runs under the App's own stop lock, so two jobs
// failing at once record and log one stop; the gate reads without a lock, so calls running
// at once may all pass just before a limit is reached (the limit is tested before a call).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json_fwd.h"
#include "server/models/settings.h"

namespace brindel::http {
class Mux;
}

namespace brindel::server {

class App;

// A stop of the language models. JSON "reason", "detail", "at", and "day" left out when empty.
struct AIStop {
  std::string reason;  // "daily" or "billing"; empty: no stop
  std::string detail;  // what happened, in words
  int64_t at = 0;      // Unix seconds
  std::string day;     // the local day of the stop, "YYYY-MM-DD"
};
void to_json(base::Json& j, const AIStop& s);
void from_json(const base::Json& j, AIStop& s);

// "the provider refused the account" or "the day's limit of tokens is reached".
std::string_view aiStopText(std::string_view reason);

// "language models stopped": what every refusal of the gate wraps.
const base::Error& errModelsStopped();

// The stop in force: a daily stop only on its own day and while today's use is at a limit.
std::optional<AIStop> aiStop(App& app);
// Records a stop (unless one of the same reason, or a billing one, is in force), cancels the
// queued model work, logs it and publishes the event "ai".
void stopAI(App& app, std::string_view reason, std::string_view detail);
// Clears the stop and publishes the event "ai".
base::Result<void> resumeAI(App& app);

// Today's tokens (0, 0 when nothing was counted).
Tokens tokensToday(App& app);
// The usage hook: adds to today's row, then has the job runner compute its model lane again.
void spent(App& app, int64_t in, int64_t out, double audioSeconds);
// The gate hook: refuses while a stop is in force, and records the daily stop when today's
// use is at a limit.
base::Result<void> aiGate(App& app);
// Whether a job may be queued or retried now: model work is refused (409) while stopped.
base::Result<void> checkAIQueue(App& app, std::string_view kind, std::string_view arg);

// GET /api/admin/ai/state, POST /api/admin/ai/resume and the bulk estimate (bulk.h).
void apiAIGuard(App& app, http::Mux& mux);

}  // namespace brindel::server
