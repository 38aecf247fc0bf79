// A title taken again from TMDB as if it were new, then described again by the media-database
// service: the job kind "retake" (ref the title; arg "force" clears the by-hand marks first).
#pragma once

#include <cstdint>

#include "base/context.h"
#include "base/error.h"

namespace brindel::server {

class App;
struct Job;

base::Result<void> jobRetake(App& app, const base::Context& ctx, Job& job);
// Films and series with a TMDB id only; anything else (an episode, a collection, a title gone
// or stripped of its id) succeeds without change. Fails 409 "the TMDB key is missing" when
// the import is due and no TMDB key is set.
base::Result<void> retake(const base::Context& ctx, App& app, int64_t titleId, bool force);

}  // namespace brindel::server
