// The refresh loop of remote access (docs/network.md, "The refresh loop"): every 10 minutes of
// the App's clock, and at once when asked, the names queued for giving back, the router ports
// no longer needed, and a pass over the router, the published addresses, the certificate and,
// on a full pass, the probe from outside.
//
// Threads: the loop is one task; a pass holds the refresh lock, and the status lock only
// inside update, never around a call to the router, the service or the database.
#pragma once

#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"

namespace brindel::server {

class App;

inline constexpr base::Duration kRefreshEvery = std::chrono::minutes(10);
inline constexpr base::Duration kFullEvery = std::chrono::hours(6);
// A certificate with less than this left is renewed.
inline constexpr base::Duration kRenewBefore = std::chrono::hours(24 * 30);

// Runs until the root context ends: the first turn at once and full.
void connectLoop(App& app);
// One pass while remote access is on; full adds the probe.
void refresh(App& app, const base::Context& ctx, bool full);
// The router step's outcome in the live status.
void setRouter(App& app, const std::string& state, const std::vector<int>& tried, const base::Error* err);
// The certificate step: renewed when less than kRenewBefore is left and the back-off allows;
// false when the pass is to end (cancelled).
bool certificateStep(App& app, const base::Context& ctx, const std::string& token, const std::string& fqdn);
// The back-off after a failure that followed one of `previous`: doubled, within 1 and 24 hours.
base::Duration nextBackoff(base::Duration previous);

}  // namespace brindel::server
