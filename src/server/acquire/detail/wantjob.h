// Wanting titles from TMDB in the background: one job "want" per title (ref: its TMDB id; arg:
// a WantArg), queued by the batch action "want" with `queue` set, each importing its title
// as addWanted does, marking its watch matches wanted and journalling it.
//
// Threads: any. wantLater queues in one transaction; the jobs run in the lane "identify", two
// at a time, never two of the same title and payload at once.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json_fwd.h"

namespace brindel::server {

class App;
struct Job;

// A title named by TMDB. JSON: kind ("tv" or "series" for a series, anything else a film),
// id (its TMDB id), title (left out when empty).
struct TMDBTitle {
  std::string kind;
  int64_t id = 0;
  std::string title;
};
void to_json(base::Json& j, const TMDBTitle& t);
void from_json(const base::Json& j, TMDBTitle& t);

// The payload of a "want" job. JSON: kind, title and by (those two left out when empty).
struct WantArg {
  std::string kind;
  std::string title;
  std::string by;  // the account that asked, for the journal
};
void to_json(base::Json& j, const WantArg& a);
void from_json(const base::Json& j, WantArg& a);

// Queues one "want" job per title (priority 1; a twin queued or running with the same payload
// stands for it) in one transaction, then wakes the lane; the first error, with nothing queued.
base::Result<void> wantLater(App& app, std::string_view by, const std::vector<TMDBTitle>& titles);

// The handler of "want": "invalid want job" (final) for a payload that does not decode; the
// import's error as it is (the runner retries it); else the title is wanted or followed, its
// watch matches wanted and the journal's "wanted" entry written by the asker.
base::Result<void> jobWant(App& app, const base::Context& ctx, Job& job);

// Registers the kind "want".
void installWantJob(App& app);

}  // namespace brindel::server
