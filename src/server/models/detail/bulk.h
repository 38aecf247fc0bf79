// Model actions over many media at once (the Maintenance page): an action and a list of media
// become the model jobs that have something to do ("read_subs" → "subocr" per picture track
// of the source, "recognize" → "sublang", "translate" → "subtrans" per wanted language the
// media lacks, "transcribe" → "transcribe" then "sttwrite", "make_chapters" and
// "name_chapters" → "chapnames"); they are queued, or first estimated from what finished jobs
// of the same kinds used, beside today's use, the limits and the stop in force.
//
// Threads: any task may call these; queueing goes through the job queue's own rules.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json_fwd.h"
#include "server/models/guard.h"
#include "server/models/settings.h"

namespace brindel::http {
class Mux;
}

namespace brindel::server {

class App;

// One job of an action.
struct AiTask {
  std::string kind;
  std::string arg;
  int64_t ref = 0;     // the media
  bool after = false;  // queued later by the job it follows, not by the action
  bool operator==(const AiTask&) const = default;
};

// The priority an action queues a kind at (lower runs first); 0 for a kind it never queues.
int aiTaskPriority(std::string_view kind);

// The jobs of the action over the media, the media in the order given and each one's jobs in
// the action's order. A use that is not ready refuses the whole action with its 400; an action
// that calls no model is 400 "not an action calling a model".
base::Result<std::vector<AiTask>> aiTasks(App& app, std::string_view action, const std::vector<int64_t>& media);
// The same with an argument named by the administrator: "translate" makes one "subtrans" per
// media into the argument's base language and "transcribe" one "transcribe" (and "sttwrite")
// of that track, whatever the media hold; other actions leave the argument aside.
base::Result<std::vector<AiTask>> aiTaskAsked(App& app, std::string_view action, const std::vector<int64_t>& media,
                                              std::string_view arg);

// How many media got a job, and the error that stopped the queueing (the spending guard's 409
// while models are stopped); the media counted are those that got a job before it.
struct AIQueued {
  int64_t media = 0;
  std::optional<base::Error> error;
};
// Queues the action's jobs (those marked after are left to the jobs they follow), each at its
// kind's priority; a job already queued or running for the media and argument adds nothing.
AIQueued queueAI(App& app, std::string_view action, const std::vector<int64_t>& media);

// What an action would cost. JSON "jobs", "media", "tokens", "audio", "unknown", "models",
// "today", "limit", "stop" (null without one).
struct AIEstimate {
  int64_t jobs = 0;    // following jobs included
  int64_t media = 0;   // distinct
  Tokens tokens;       // expected
  double audio = 0;    // seconds expected
  int64_t unknown = 0; // jobs of kinds without a finished job with its usage, not in tokens
  std::vector<std::string> models;  // each once, in the order of the model job kinds
  Tokens today;
  Tokens limit;
  std::optional<AIStop> stop;
};
void to_json(base::Json& j, const AIEstimate& e);

// The estimate of the action's jobs (aiTaskAsked with an argument, else aiTasks): per kind, the
// count times the averages of the finished jobs of that kind with a recorded usage (one query
// per kind), each product cut toward zero. Queues nothing.
base::Result<AIEstimate> aiEstimate(App& app, std::string_view action, const std::vector<int64_t>& media,
                                    std::string_view arg);

// POST /api/admin/ai/estimate {"action", "ids", "arg"}.
void apiAIEstimate(App& app, http::Mux& mux);

}  // namespace brindel::server
