// Password sign-in and sign-out, the in-memory limiter of sign-in attempts, the creation of
// an account row and the record of every sign-in.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <boost/container/small_vector.hpp>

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
// down those who have failed already, without refusing a newcomer). The keys are views of the
// caller's strings, read during the call only.
struct AttemptRule {
  std::string_view key;
  int max = 0;
  base::Duration window{};
  std::string_view onlyWith;
};

// Attempts per key, in memory only. One lock (mu_, guarding hits_, warned_ and clock_)
// covers each operation, so concurrent attempts cannot pass a full key together; safe from
// any thread.
class Limiter {
 public:
  explicit Limiter(base::Clock* clock = nullptr) : clock_(clock) {}

  // Records one attempt under every key when none of them is full; false, recording
  // nothing, when one is.
  bool take(std::initializer_list<AttemptRule> rules);
  // Takes back the most recent attempt of each key of giveBack and forgets every attempt of
  // each key of forget, under one lock.
  void give(std::initializer_list<std::string_view> giveBack, std::initializer_list<std::string_view> forget = {});
  // Forgets every attempt of the key.
  void reset(std::string_view key);
  // True when a block of this key has not been logged in the last 15 minutes (and
  // remembers now).
  bool firstBlock(std::string_view key);

  // The attempts of the key within the window, as take would count them.
  int attempts(std::string_view key, base::Duration window);
  size_t keys();
  // Forgets everything (a new start of the server; tests).
  void clear();
  // The clock whose monotonic time the windows are measured in (nullptr: the real one).
  void setClock(base::Clock* clock);

 private:
  // A key's attempts, oldest first; the first two are held in place (most keys have one).
  using Attempts = boost::container::small_vector<base::MonoTime, 2>;

  int count(std::string_view key, base::Duration window, base::MonoTime now);  // lock held
  base::MonoTime now() const;

  std::mutex mu_;
  base::Clock* clock_;
  std::map<std::string, Attempts, std::less<>> hits_;
  std::map<std::string, base::MonoTime, std::less<>> warned_;
};

// The three keys one password sign-in counts under, made in one string: the pair is "ip:" +
// address + "\n" + "u:" + lower-cased name (failures of one name from one address), and its
// two halves are the address's key ("ip:" + address, every attempt from it) and the name's
// key ("u:" + lower-cased name, failures from anywhere). A header value holds no line break,
// so the pair's first one ends the address: no two pairs share a key, and no pair is an
// address's or a name's key.
class SignInKeys {
 public:
  SignInKeys(std::string_view ip, std::string_view lowerName);
  std::string_view pair() const { return pair_; }
  std::string_view address() const { return std::string_view(pair_).substr(0, split_); }
  std::string_view name() const { return std::string_view(pair_).substr(split_ + 1); }

 private:
  std::string pair_;
  size_t split_;
};

// Makes the App's sign-in state (its limiter).
void installAuth(App& app);
// The App's limiter of every sign-in route; the password sign-in counts under SignInKeys.
Limiter& signInLimiter(App& app);
// The App's limiter of profile codes, apart from the sign-ins: "pin:" and "pin-day:" keys of a
// subject (accounts/userprofiles.h, checkPINAs).
Limiter& codeLimiter(App& app);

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
