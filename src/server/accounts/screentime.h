// Daily screen time of profiles and its enforcement: the rule's validation, the profile's
// zone and day, the day's account (limit, used, left, extra time), the zone a profile's
// player reports, and the three points where the limit is enforced — the admission of a
// playback (screenStart), a progress report (screenReport, which may let a short title
// finish) and every media request of a play or download token (screenBlocked, which also
// meters the seconds served). Accounts and profiles without a rule in force pass every check.
//
// Threads: any request task, all at once. The zone cache, the reported zones, the meters and
// the finishing decisions are maps of the App's screen state, each behind its own lock held
// only for a lookup or an insert. A meter has two locks: `reading`, held by the one request
// that refreshes it, and `mu`, held for short reads and updates; `mu` is never held while
// `reading` is taken, nor across database work. See docs/screen-time.md.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json_fwd.h"

#include "base/clock.h"
#include "base/error.h"
#include "http/mux.h"

namespace date {
class time_zone;
}

namespace brindel::server {

class App;
struct User;
struct ScreenTime;

// A profile's screen time on one of its days, in seconds.
struct ScreenDay {
  double limit = 0;  // the day's minutes × 60 plus extra
  double used = 0;   // watched on that day (the larger of the recorded and the metered count)
  double left = 0;   // limit − used, never below 0
  double extra = 0;  // extra time given for that day
  std::string day;   // YYYY-MM-DD in the profile's zone
  bool operator==(const ScreenDay&) const = default;
};
void to_json(nlohmann::ordered_json& j, const ScreenDay& d);

// A rule in force: at least one weekday has a limit.
bool screenLimited(const User& u);

// Whether the name is a zone of the time-zone database: at most 64 characters matching
// ^[A-Za-z][A-Za-z0-9_+-]*(/[A-Za-z0-9_+-]+){0,2}$, not "Local", and found by the date
// library (which keeps the zones it found).
bool knownZone(std::string_view name);
// The zone of an IANA name (knownZone's shape and "Local" refused), cached in the App; none
// for an unknown name.
const date::time_zone* zone(App& app, std::string_view name);
// The zone of the user's stored rule when zone finds it; otherwise, also for no user, none:
// the server's local zone (the process's TZ).
const date::time_zone* userLoc(App& app, const User* u);
// The zone name userLoc follows ("" for the server's), as the watch time is keyed by.
std::string userZoneName(App& app, const User* u);

// One calendar day of a zone (nullptr: the server's local zone).
struct CalendarDay {
  std::string day;  // YYYY-MM-DD
  int weekday = 0;  // Monday 0 … Sunday 6
  base::SysTime start, end;  // its first instant and the first instant of the next day
};
CalendarDay calendarDay(base::SysTime t, const date::time_zone* z);
// The instant's date YYYY-MM-DD in userLoc of the user.
std::string dayOf(App& app, const User& u, base::SysTime t);

// The profile's account of the day of the instant; none for no user, an account, a profile
// without a rule in force, or a weekday without a limit.
std::optional<ScreenDay> screenDay(App& app, const User* u, base::SysTime t);
// Seconds watched by the user on the day: the larger of the recorded watch time (stored
// plus still buffered) and the metered seconds, never their sum.
double watchedOn(App& app, int64_t user, std::string_view day);
// Records the zone a profile's player reported (users.tz_seen), once per new zone.
void screenSeen(App& app, const User& u, std::string_view tz);

// Enforcement. 423 "time is up for today" when the profile's time is used up and the media
// is not the one it may finish.
base::Result<void> screenStart(App& app, const User& u, int64_t media);
// The screen-time answer of a progress report: null for an account or when no limit
// applies today; {"screen_left"} while time is left; {"screen_left":0,"finishing"} once it
// is up, granting (once) the playing title of at most 30 minutes to play to its end when the
// rule allows it.
base::Json screenReport(App& app, const User& u, int64_t media, bool playback, bool end);
// Whether a media request of a token ("p" playback or "d" download) of the user is refused;
// meters the seconds between requests of one play session that are at most 10 s apart.
bool screenBlocked(App& app, int64_t user, int64_t media, int64_t session, std::string_view kind);
// After a change of the user's rule or extra time: the finishing decision is dropped and
// the meter refreshed at the next request.
void screenInvalidate(App& app, int64_t user);
// The metered seconds of the user on the day; 0 when its meter is on another day.
double servedOn(App& app, int64_t user, std::string_view day);

// GET /api/me/screen and POST /api/profiles/{id}/extra.
void apiScreenTime(App& app, http::Mux& mux);

// Makes the App's screen state (installCatalog fills the seams of admission, the progress
// reports and the accounts with the screen-time functions).
void installScreenTime(App& app);

}  // namespace brindel::server
