// The release check: once at start and at the end of every hourly pass the maker's manifest
// is read, at most once in 23 hours, and what it said is kept in the setting
// "latest_release" ({version, date, notes, at}); a newer release is logged once under
// "update". A development build ("dev") never asks.
//
// Threads: lookLatest runs in the start's task and in the hourly pass; its turn keeps two
// looks from reading the manifest twice.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "latest/latest.h"

namespace brindel::server {

class App;

// The kept reading of the manifest.
struct KeptRelease {
  latest::Info info;
  int64_t at = 0;  // Unix seconds of the reading
};

// The timed look: nothing for "dev" or within 23 hours of the last reading; a failed reading
// is a debug line and keeps what was stored.
void lookLatest(App& app);
// The kept release when it is newer than this build; none otherwise (never fails).
std::optional<KeptRelease> newerRelease(App& app);

}  // namespace brindel::server
