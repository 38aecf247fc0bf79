// The administrator's view of the accounts: what one account did (sign-ins, visits, places,
// devices, what its household watched), its plays page by page, and the batch actions that
// delete, sign out, suspend or resume accounts. The accounts list and the change of an account
// (accounts/accountsadmin.cpp) read lastSeenAll. See docs/pairing.md.
//
// Threads: any request task.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json_fwd.h"
#include "http/mux.h"

namespace brindel::server {

class App;

// One client address of an account's sign-in records.
struct IPPlace {
  std::string ip;
  bool local = false;  // private, loop-back or link-local; left out when false
  int64_t count = 0;   // the address's records
  int64_t first = 0, last = 0;
  std::string agent;   // the agent of the address's latest record; left out when empty
};
void to_json(nlohmann::ordered_json& j, const IPPlace& p);

// What one account did. Times are Unix seconds, durations seconds; the household is the
// account and its profiles.
struct AccountInfo {
  int64_t created = 0;
  int64_t lastSeen = 0;    // last_seen, left out when 0
  int64_t lastSignIn = 0;  // last_sign_in: the latest record that is not a visit; left out when 0
  std::string signInHow;   // sign_in_how, left out when empty
  int64_t visits30 = 0;    // visits_30: records of the last 30 calendar days
  int64_t activeDays30 = 0;  // active_days_30: their distinct local dates
  int64_t sessions = 0;    // unexpired sessions
  int64_t devices = 0;     // paired devices
  int64_t profiles = 0;    // the household's rows, the account counted
  int64_t started = 0;     // progress rows
  int64_t finished = 0;    // watched rows
  double watched30 = 0;    // watched_30: watch_days from the local date 29 days back on
  double watchedAll = 0;   // watched_all
  double perMedia = 0;     // per_media: the average of watch_media
  std::vector<IPPlace> places;  // the most recently used first; [] when none
  std::string lastAgent;   // last_agent: of the latest record that is not a visit
};
void to_json(nlohmann::ordered_json& j, const AccountInfo& a);

// The account's figures; 404 "not found" for a profile or an unknown id. Every read after the
// account's own row fails softly, leaving its member at zero.
base::Result<AccountInfo> accountInfo(App& app, int64_t account);

// Account id → the later of its sessions' latest last_seen and its latest sign-in record.
std::map<int64_t, int64_t> lastSeenAll(App& app);

// The batch actions "delete", "logout", "suspend" and "resume" over the accounts among `ids`
// other than the acting administrator's own (profiles and unknown ids are skipped), in the
// database's order; 400 "unknown action" for any other action. A failed deletion or
// suspension stops the batch and is answered alone; the session cache is emptied on every way
// out. The number of accounts acted on.
base::Result<int64_t> usersBatch(App& app, int64_t admin, std::string_view action, const std::vector<int64_t>& ids);

// GET /api/admin/users/{id}/info, GET /api/admin/users/{id}/plays and POST
// /api/admin/users/batch.
void apiUsersAdmin(App& app, http::Mux& mux);

}  // namespace brindel::server
