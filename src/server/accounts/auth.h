// Password sign-in and sign-out, the in-memory limiter of sign-in attempts, the creation of
// an account row and the record of every sign-in.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "http/server.h"

namespace brindel::db {
class DB;
}

namespace brindel::server {

class App;

// At most `max` attempts under `key` within `window`. With `onlyWith` set, the rule refuses
// only while that key also has an attempt within the same window (a family whose count slows
// down those who have failed already, without refusing a newcomer).
struct AttemptRule {
  std::string key;
  int max = 0;
  base::Duration window{};
  std::string onlyWith;
};

// Attempts per key, in memory only. One lock (mu_, guarding hits_, warned_ and clock_)
// covers each operation, so concurrent attempts cannot pass a full key together; safe from
// any thread.
class limiter {
 public:
  explicit limiter(base::Clock* clock = nullptr) : clock_(clock) {}

  // Records one attempt under every key when none of them is full; false, recording
  // nothing, when one is.
  bool take(const std::vector<AttemptRule>& rules);
  // Takes back the most recent attempt of each key.
  void give(const std::vector<std::string>& keys);
  // Forgets every attempt of the key.
  void reset(const std::string& key);
  // True when a block of this key has not been logged in the last 15 minutes (and
  // remembers now).
  bool firstBlock(const std::string& key);

  // The attempts of the key within the window, as take would count them.
  int attempts(const std::string& key, base::Duration window);
  size_t keys();
  // Forgets everything (a new start of the server; tests).
  void clear();
  // The clock whose monotonic time the windows are measured in (nullptr: the real one).
  void setClock(base::Clock* clock);

 private:
  int count(const std::string& key, base::Duration window, base::MonoTime now);  // lock held
  base::MonoTime now() const;

  std::mutex mu_;
  base::Clock* clock_;
  std::map<std::string, std::vector<base::MonoTime>, std::less<>> hits_;
  std::map<std::string, base::MonoTime, std::less<>> warned_;
};

// Makes the App's sign-in state (its limiter).
void installAuth(App& app);
// The App's limiter of every sign-in route. The password sign-in counts under "ip:" + address,
// "u:" + lower-cased name (failures from anywhere) and signInPairKey (failures of one name from
// one address).
limiter& signInLimiter(App& app);
// The key of one name's attempts from one client address: "ua:" + address + " " + lower-cased
// name (an address holds no space, so no two pairs share a key).
std::string signInPairKey(std::string_view ip, std::string_view lowerName);

// "POST /api/auth/login" and "POST /api/auth/logout" (each inside csrfGuard).
void apiLogin(App& app, http::ResponseWriter& w, http::Request& r);
void apiLogout(App& app, http::ResponseWriter& w, http::Request& r);

// What a new account may carry besides its name, role and password.
struct NewUserDetails {
  std::string birthdate;  // YYYY-MM-DD, or empty
  std::vector<std::string> audioLangs, subLangs;
  std::string uiLang;  // "en" when empty
};
// Makes an account row and gives its id. The name is trimmed (2 to 128 bytes); an empty
// password leaves the account without one, any other needs 8 characters.
base::Result<int64_t> createUser(App& app, std::string_view username, std::string_view name, std::string_view role,
                                 std::string_view password, const NewUserDetails& details = {});

// Records a sign-in of the account ("password", "passkey", "device", "invite", "setup",
// "visit") and drops its records older than a year; failures are logged, never returned.
void logLogin(App& app, int64_t account, std::string_view how, std::string_view ip, std::string_view agent);
void logLoginAt(db::DB& d, int64_t account, std::string_view how, std::string_view ip, std::string_view agent,
                int64_t now);

}  // namespace brindel::server
