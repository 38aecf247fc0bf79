/*
 * Creates the state each accounts subsystem keeps on the App and plugs its functions into seams
 * other subsystems call: the handler chain, the library hooks, the stores and the hourly
 * housekeeping. Each installer fills its App member first and then wires its callbacks, so a
 * callback finds its state in place. Installing again replaces the state with an empty one.
 */
#include <memory>
#include <utility>
#include <vector>

#include "server/accounts/accounts.h"
#include "server/accounts/ages.h"
#include "server/accounts/auth.h"
#include "server/accounts/detail/ages.h"
#include "server/accounts/detail/auth.h"
#include "server/accounts/detail/invites.h"
#include "server/accounts/detail/pairing.h"
#include "server/accounts/detail/screentime.h"
#include "server/accounts/detail/sessions.h"
#include "server/accounts/detail/visibility.h"
#include "server/accounts/screentime.h"
#include "server/accounts/sessions.h"
#include "server/accounts/visibility.h"
#include "server/core/app.h"
#include "server/core/chain.h"
#include "server/core/hourly.h"
#include "server/library/hooks.h"
#include "server/library/stores.h"

namespace brindel::server {

void installSessions(App& app) {
  app.sessions = std::make_shared<SessionsState>();
  // The hook holds a plain pointer to the App, so the App must outlive the handlers built through
  // it.
  chainHooks(app).withUser = [a = &app](http::Handler next) { return withUser(*a, std::move(next)); };
}

void installAuth(App& app) { app.auth = std::make_shared<AuthState>(); }

void installAges(App& app) {
  app.ages = std::make_shared<AgesState>();
  hooksOf(app).seams.scheduleAges = [](App& a, const std::vector<int64_t>& titles) { scheduleAges(a, titles); };
  storesOf(app).seams.scheduleAges = [](App& a) { scheduleAges(a, {}); };
}

void installAccounts(App& app) {
  app.accounts = std::make_shared<AccountsState>();
  // Without upkeep the accounts state still exists, but the hourly seams stay untouched.
  if (!app.upkeep) return;
  HourlySeams& hourly = hourlySeams(app);
  hourly.purgeInvitations = [](App& a, int64_t now) { purgeInvitations(a, now); };
  hourly.dropPairings = [](App& a, int64_t now) { dropPairings(a, now); };
  hourly.dropDevices = [](App& a) { dropDevices(a); };
}

void installVisibility(App& app) {
  app.visibility = std::make_shared<VisibilityState>();
}

void installScreenTime(App& app) {
  app.screen = std::make_shared<ScreenState>();
}

}  // namespace brindel::server
