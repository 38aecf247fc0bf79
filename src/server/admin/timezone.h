// The server's time zone: the IANA zone everything counted by local time follows. The
// setting "timezone" names it (none: the machine's zone); a stored zone becomes the
// process's local zone at the next start (applyZone), so a change shows as set at once and
// as applied after a restart.
//
// Threads: every function may be called from any task. The process's zone is changed only
// by applyZone, which New calls before any task runs.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace brindel::http {
class Mux;
}

namespace brindel::server {

class App;

// Which names are zones is knownZone (accounts/screentime.h).

// The machine's zone from what TZ holds (one leading ":" dropped) and the target of the
// /etc/localtime link (its part after "zoneinfo/", without a leading "posix/" or "right/"):
// the first that is a known zone, else empty.
std::string systemZoneFrom(std::string_view tzEnv, std::string_view localtimeTarget);
// systemZoneFrom with the environment's TZ and the link's target.
std::string systemZone();

// The setting "timezone" when it names a known zone, else systemZone.
std::string serverZone(App& app);
// The process's local zone: the zone TZ names when it is known, else systemZone.
std::string appliedZone();
// Stores a known zone under "timezone"; anything else is 400 "unknown time zone". The
// process's zone is not changed.
base::Result<void> setServerZone(App& app, std::string_view name);
// Makes a known zone the process's local one (TZ and tzset); false for any other name.
bool applyZone(const std::string& zone);

// GET and PUT /api/admin/timezone: {zone, applied, system}.
void apiTimezone(App& app, http::Mux& mux);

}  // namespace brindel::server
