// The profiles of an account: the rows of users that belong to an account and that the people
// of a household choose from on "Who is watching?"; the choice a sign-in session makes; who may
// manage, change and delete them; their 4-digit codes (checked against a limiter of their
// own); their photos; and the route family /api/profiles. Daily screen time lives in
// accounts/screentime.h.
//
// Threads: any request task. The code limiter is the App's (auth.h, codeLimiter); every change
// to a profile empties the whole session cache, choosing and leaving drop the calling
// session's entry only. See docs/account-profiles.md.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_fwd.h"

#include "base/error.h"
#include "http/multipart.h"
#include "http/mux.h"
#include "http/server.h"
#include "server/accounts/screentime.h"
#include "server/accounts/users.h"

namespace brindel::server {

class App;

// The badge colours, in order: an entry without a colour shows the first; a new profile made
// without one takes the entry at (number of the account's profiles + 1) modulo 8.
constexpr std::array<const char*, 8> profileColors = {"#e50914", "#2f80ed", "#27ae60", "#f2994a",
                                                      "#9b51e0", "#eb5757", "#56ccf2", "#f2c94c"};

// The most entries an account holds (itself counted) when its max_profiles is below 1.
constexpr int kDefaultMaxProfiles = 5;

// One entry of "Who is watching?", in the order of its JSON.
struct ProfileView {
  int64_t id = 0;
  std::string name;   // the username when the name is empty
  std::string color;  // "#e50914" when none is stored
  bool hasPin = false;
  bool self = false;        // the account itself; left out when false
  std::string photo;        // the photo's version token; left out when empty
  int ageAllowed = 0;       // the profile's own age limit; left out when 0
  bool kids = false;        // left out when false
  std::optional<ScreenTime> screenTime;
  std::optional<ScreenDay> screenDay;  // a profile on a day with a limit only
  std::string tzSeen;       // left out when empty
};
void to_json(nlohmann::ordered_json& j, const ProfileView& v);

// The most entries the account holds, itself counted: its max_profiles when 1 or more, else
// kDefaultMaxProfiles.
int profilesMax(const User& account);
// The user's entry without its screen day (which needs the day's watch time): the account's
// own entry when self, which carries none of a profile's rules.
ProfileView profileView(const User& u, bool self);

// True for the empty text and for "#" followed by six hexadecimal digits of either case.
bool validColor(std::string_view s);
// Exactly four ASCII digits.
bool validCode(std::string_view s);

// The account's profiles in increasing id order, each made a profile of the account; a row
// that cannot be read is left out.
std::vector<User> profilesOf(App& app, const User& account);

// The profile_id the request's session has chosen; 0 when none (or no session row).
int64_t chosen(App& app, const http::Request& r);

// Checks a typed code against the code of the owner's row, counting the attempt under
// "pin:" + subject (5 per 15 minutes) and "pin-day:" + subject (20 per day): an owner without
// a code passes and nothing is counted; 403 "a code is needed" for an empty code; 429 "too many
// wrong codes, try again later" while the subject is blocked, without looking at the code;
// 403 "wrong code". A right code gives its attempt back.
base::Result<void> checkPINAs(App& app, std::string_view subject, int64_t owner, std::string_view code);
// checkPINAs with the subject as a decimal number.
base::Result<void> checkPIN(App& app, int64_t subject, int64_t owner, std::string_view code);

// The right to manage profiles: 403 "profiles are managed from “Who is watching?”" once the
// session has chosen an entry; else the account's code when it has one.
base::Result<void> asManager(App& app, const http::Request& r, std::string_view code);
// The right to change one entry: a non-Kids entry that the session has chosen changes itself
// without a code unless managerOnly; everything else needs asManager.
base::Result<void> canEdit(App& app, const http::Request& r, const User& target, std::string_view code,
                           bool managerOnly);
// The entry by id when it belongs to the signed-in account (the account's own id included);
// 404 "not found" otherwise.
base::Result<User> ownProfile(App& app, const http::Request& r, int64_t id);

// The state of "Who is watching?" and of the profile editor: {profiles, max, locked, can_add,
// age_most}.
base::Json profilesStateOf(App& app, const http::Request& r);

// The file of a user's photo: <data folder>/photos/<id>.jpg.
std::string photoPath(App& app, int64_t user);
// Takes the file of the upload's field "photo", checks it (a square JPEG of 64 to 1024
// pixels, at most 2 MiB, from its header alone: no pixel is decoded), writes the file
// atomically and a new version token. Nothing is written for a refused upload.
base::Result<void> setPhoto(App& app, int64_t user, const http::Form& form);
// Removes the photo files of the account and of its profiles, ignoring failures.
void removePhotos(App& app, int64_t account);

// GET/POST /api/profiles, PUT/DELETE /api/profiles/{id}, POST /api/profiles/{id}/select,
// POST /api/profiles/leave, POST /api/profiles/unlock and the photo routes.
void apiUserProfiles(App& app, http::Mux& mux);

}  // namespace brindel::server
