// The acting user of a request: the account or profile that a session names, read from
// the users table, with a profile inheriting its account's allowances.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/clock.h"
#include "base/error.h"
#include "server/accounts/limits.h"

namespace brindel::db {
class Rows;
class Dbtx;
}  // namespace brindel::db
namespace brindel::http {
class Request;
}

namespace brindel::server {

class App;

// The world (a collection made a world) a session is in.
struct WorldRef {
  int64_t id = 0;
  std::string name;
  std::string style;  // left out when empty
  bool operator==(const WorldRef&) const = default;
};

// A profile's screen-time rule (users.screen_time): minutes per weekday, Monday first and
// Sunday last; an absent day sets no limit that day. A rule with no day set limits nothing.
struct ScreenTime {
  std::array<std::optional<int>, 7> days{};
  std::string tz;       // the zone its days are counted in; empty: the server's
  bool finish = false;  // a title of at most 30 minutes playing when the time runs out may finish
  bool anyDay() const;
  // 400 "a day's limit is between 0 and 24 hours" for a set day outside 0..1440; 400 "unknown
  // time zone" for a zone that is not empty and not a known zone (accounts/screentime.cpp).
  base::Result<void> validate() const;
  bool operator==(const ScreenTime&) const = default;
};

// The acting account or profile, in the order of its JSON.
struct User {
  int64_t id = 0;
  std::string username;
  std::string name;
  std::string role;       // "admin" or "user"; always "user" for a profile
  std::string birthdate;  // YYYY-MM-DD; empty for a profile once its account is applied
  std::vector<std::string> audioLangs;
  std::vector<std::string> subLangs;
  std::string subMode;
  bool nextAuto = true;
  std::string uiLang;
  bool hasPass = false;
  std::optional<int> age;  // whole years; a profile carries its account's
  UserLimits limits;       // for a profile, its account's with the stricter age
  int64_t account = 0;     // the account's id (an account's own)
  bool profile = false;
  std::string color;
  bool hasPIN = false;
  int maxProfiles = 0;
  std::string photo;
  bool kids = false;
  bool junior = false;  // junior mode of the session
  std::optional<WorldRef> world;  // the session's world
  std::optional<ScreenTime> screen;
  std::string tzSeen;  // not sent
  int ownAge = 0;      // a profile's own age limit until its account is applied; not sent
  bool operator==(const User&) const = default;
};

void to_json(nlohmann::ordered_json& j, const WorldRef& w);
void to_json(nlohmann::ordered_json& j, const ScreenTime& s);
void from_json(const nlohmann::ordered_json& j, ScreenTime& s);
void to_json(nlohmann::ordered_json& j, const User& u);

// The 21 columns of a user, in the order scanUser reads them.
extern const char* const kUserColumns;
// One row of "SELECT <kUserColumns> FROM users ..." as a User. Malformed JSON columns are
// ignored (their members keep what could be read).
base::Result<User> scanUser(const db::Rows& row, base::SysTime now);

// The user by id, a profile with its account applied. A missing user or a profile whose
// account is gone: 404 "not found".
base::Result<User> getUser(App& app, int64_t id);
// Reads one user by the condition (its arguments after it) with the columns of scanUser;
// the not-found error when no row matches.
base::Result<User> readUser(db::Dbtx& db, base::SysTime now, std::string_view where, int64_t a, int64_t b = 0);

// Applies the account to the profile: the account's allowances, the stricter of the two
// ages, no downloads for Kids profiles and profiles with screen time, the role "user".
void asProfileOf(User& profile, const User& account);

// Whole years from a YYYY-MM-DD birth date to now (now read in local time); none for an empty
// or invalid date.
std::optional<int> ageOf(std::string_view birthdate, base::SysTime now);
// A strict YYYY-MM-DD date (a real day of a real month).
bool validDate(std::string_view s);

// The number of profiles of the account; a failed read counts 0.
int64_t profileCount(App& app, int64_t account);

// What the session lookup attaches to a request.
struct RequestUser {
  std::shared_ptr<const User> user;     // the acting user (account or profile)
  std::shared_ptr<const User> account;  // the account
  bool chooseProfile = false;           // the account must still choose a profile
};

void setRequestUser(http::Request& r, RequestUser u);
// The acting user, or none for a request without a session.
std::shared_ptr<const User> currentUser(const http::Request& r);
// The account even while one of its profiles acts; else the acting user.
std::shared_ptr<const User> currentAccount(const http::Request& r);
bool choosingProfile(const http::Request& r);

}  // namespace brindel::server
