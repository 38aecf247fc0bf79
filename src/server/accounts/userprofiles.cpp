/*
 * Serves /api/profiles on top of the users and sessions tables. A handler that works on one entry
 * first resolves it within the signed-in account through ownProfile, then checks the right to act,
 * then writes, and drops cached sessions before it answers. The choice of an entry lives in the
 * session row: chosen reads it from the database, while currentUser and currentAccount give what
 * the session layer attached to the request, which can be older than the last write. Most handlers
 * answer with profilesStateOf, which reads the rows again so that the client sees the result of
 * its change.
 */
#include "server/accounts/userprofiles.h"

#include <fmt/format.h>

#include <filesystem>
#include <system_error>

#include "base/atomicfile.h"
#include "base/fspath.h"
#include "base/jsonfields.h"
#include "base/text.h"
#include "db/db.h"
#include "db/read.h"
#include "http/api.h"
#include "http/body.h"
#include "http/files.h"
#include "http/multipart.h"
#include "norm/colors.h"
#include "server/accounts/auth.h"
#include "server/accounts/passwords.h"
#include "server/accounts/sessions.h"
#include "server/core/app.h"
#include "server/core/memo.h"
#include "server/web/http.h"

namespace brindel::server {

namespace {

constexpr const char* kManagedHere = "profiles are managed from “Who is watching?”";
// 1 MiB more than the photo may have, which leaves room for the multipart framing and the
// account_pin field sent beside it.
constexpr size_t kPhotoBody = 3 << 20;       // the whole upload
constexpr size_t kPhotoBytes = 2 << 20;      // the JPEG itself
constexpr int64_t kPhotoSideMin = 64, kPhotoSideMax = 1024;
constexpr size_t kNameMost = 40;             // code points

base::Error refusal(int status, std::string msg) { return http::errStatus(status, std::move(msg)); }

// A profile's name: trimmed, 1 to 40 code points.
base::Result<std::string> profileName(std::string_view raw) {
  std::string name(base::trimSpace(raw));
  // Tested after trimming and in code points, so a name of blanks alone counts as empty, and 40
  // two-byte letters (80 bytes) still pass.
  if (name.empty() || base::runeCount(name) > kNameMost)
    return base::fail(refusal(400, "a profile needs a name (40 characters at most)"));
  return name;
}

// The empty code passes: in a creation it means no code, in a change it removes the stored one.
base::Result<void> codeShape(std::string_view code) {
  if (!code.empty() && !validCode(code)) return base::fail(refusal(400, "a code is 4 digits"));
  return {};
}

// Puts the age alone into a default UserLimits and lets the general validate judge it, so that the
// range of ages is defined in one place.
base::Result<void> ageShape(int age) {
  UserLimits l;
  l.ageAllowed = age;
  return validate(l);
}

// limits of a profile: its own age limit alone ({} for none).
std::string ownLimits(int age) {
  UserLimits l;
  l.ageAllowed = age;
  return base::Json(l).dump();
}

// The hash a code is stored as; none for the empty code (no code).
std::optional<std::string> codeHash(std::string_view code) {
  // None is stored as NULL, which checkPINAs reads as a row without a code. Hashing the empty text
  // instead would give the row a code that nobody can type.
  if (code.empty()) return std::nullopt;
  return hashPassword(code);
}

ProfileView viewOf(App& app, const User& u, bool self, base::SysTime now) {
  ProfileView v = profileView(u, self);
  if (!self) v.screenDay = screenDay(app, &u, now);
  return v;
}

// The body's text member, or the refusal of a body that does not hold one there.
base::Result<std::string> textMember(const base::Json& body, const char* key) {
  // The result wraps an optional: it fails for a member of the wrong type and holds nothing for an
  // absent one, which becomes the empty text here.
  auto v = http::memberOf<std::string>(body, key, "a text");
  if (!v) return base::fail(v.error());
  return v->value_or("");
}

// The pin of a body that may not decode (select, leave, unlock): empty then.
std::string loosePin(http::Request& r) {
  // A missing or malformed body is no error on these routes. The code then counts as empty, which
  // passes where no code is set and gives "a code is needed" where one is.
  auto body = http::readJSON(r);
  if (!body || !body->is_object()) return "";
  auto pin = http::memberOf<std::string>(*body, "pin", "a text");
  // The first test is for a member of the wrong type, the second for an absent one.
  return pin && *pin ? **pin : "";
}

// A screen-time rule from a request: an object whose days are seven entries of whole
// minutes or null.
base::Result<ScreenTime> ruleOf(const base::Json& j) {
  const auto bad = [] { return base::fail(refusal(400, "invalid request: screen_time must be a rule of seven days")); };
  if (!j.is_object()) return bad();
  ScreenTime s;
  if (const base::Json* days = base::findMember(j, "days")) {
    if (!days->is_array() || days->size() != s.days.size()) return bad();
    for (size_t i = 0; i < s.days.size(); ++i) {
      const base::Json& d = (*days)[i];
      if (d.is_null()) continue;
      // Read as 64 bits so that a huge number reaches the clamp instead of overflowing the int:
      // 5000000000 becomes 100000 and -7 becomes -1.
      int64_t minutes = 0;
      if (!base::readValue(d, minutes)) return bad();
      // Far outside a day: kept outside the range so that validate refuses it.
      s.days[i] = int(std::clamp<int64_t>(minutes, -1, 100000));
    }
  }
  if (auto tz = http::memberInto(j, "tz", "a text", s.tz); !tz) return base::fail(tz.error());
  if (auto f = http::memberInto(j, "finish", "a boolean", s.finish); !f) return base::fail(f.error());
  return s;
}

// The error_code form does not throw for a failed removal, and a file that is not there is no
// error. Callers go on either way.
void dropFile(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove(path, ec);
}

// The order here is the order of the JSON members. A client must read an absent flag as false and
// an absent age_allowed as 0.
constexpr base::Fields kProfileView{
    base::field("id", &ProfileView::id),
    base::field("name", &ProfileView::name),
    base::field("color", &ProfileView::color),
    base::field("has_pin", &ProfileView::hasPin),
    base::omitEmpty("self", &ProfileView::self),
    base::omitEmpty("photo", &ProfileView::photo),
    base::omitEmpty("age_allowed", &ProfileView::ageAllowed),
    base::omitEmpty("kids", &ProfileView::kids),
    base::ifSet("screen_time", &ProfileView::screenTime),
    base::ifSet("screen_day", &ProfileView::screenDay),
    base::omitEmpty("tz_seen", &ProfileView::tzSeen)};
}  // namespace

// Used by the implicit conversion when profilesStateOf pushes a ProfileView into its JSON array.
void to_json(base::Json& j, const ProfileView& v) { kProfileView.write(j, v); }

int profilesMax(const User& account) {
  // The INSERT of createProfile states the same rule in SQL, so the two must change together.
  return account.maxProfiles < 1 ? kDefaultMaxProfiles : account.maxProfiles;
}

ProfileView profileView(const User& u, bool self) {
  ProfileView v;
  v.id = u.id;
  v.name = u.name.empty() ? u.username : u.name;
  v.color = u.color.empty() ? profileColors[0] : u.color;
  v.hasPin = u.hasPIN;
  v.self = self;
  v.photo = u.photo;
  v.tzSeen = u.tzSeen;
  if (!self) {
    v.ageAllowed = u.ownAge;
    v.kids = u.kids;
    v.screenTime = u.screen;
  }
  return v;
}

bool validColor(std::string_view s) {
  // Empty is a valid request: a creation then picks a badge colour, and a change clears the stored
  // one.
  if (s.empty()) return true;
  // The length comes first, so that s[0] exists and exactly six characters are left for the loop.
  if (s.size() != 7 || s[0] != '#') return false;
  for (char c : s.substr(1))
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

bool validCode(std::string_view s) {
  if (s.size() != 4) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// The account itself is not in the result, since only rows whose parent_id is the account's id are
// read. A failed query gives an empty list.
std::vector<User> profilesOf(App& app, const User& account) {
  std::vector<User> out;
  const base::SysTime now = app.clock->now();
  auto rows = app.db->query(std::string("SELECT ") + kUserColumns + " FROM users WHERE parent_id = ? ORDER BY id",
                            account.id);
  if (!rows) return out;
  while (rows->next()) {
    auto u = scanUser(*rows, now);
    if (!u) continue;
    // Works with the account passed in, not with one read here, so a caller that needs current
    // account settings must reload the account first, as profilesStateOf does.
    asProfileOf(*u, account);
    out.push_back(std::move(*u));
  }
  return out;
}

// Asks the database and not the cached session state, so a choice just made by another request
// already counts. COALESCE turns the NULL that leaveProfile writes into 0.
int64_t chosen(App& app, const http::Request& r) {
  int64_t id = 0;
  if (!app.db->queryRow("SELECT COALESCE(profile_id, 0) FROM sessions WHERE token = ?", tokenHash(sessionToken(r)))
           .scan(id))
    return 0;
  return id;
}

base::Result<void> checkPINAs(App& app, std::string_view subject, int64_t owner, std::string_view code) {
  std::string stored;
  if (!app.db->queryRow("SELECT COALESCE(pin_hash, '') FROM users WHERE id = ?", owner).scan(stored)) stored.clear();
  if (stored.empty()) return {};
  // Answered before the limiter, so a client can find out that a code is needed without using up
  // an attempt.
  if (code.empty()) return base::fail(refusal(403, "a code is needed"));
  const std::string shortKey = "pin:" + std::string(subject), dayKey = "pin-day:" + std::string(subject);
  Limiter& codes = codeLimiter(app);
  // The attempt is taken before the code is compared, so that parallel guesses each use one up.
  // Comparing first would let a burst of requests through before any of them was counted.
  if (!codes.take({{shortKey, 5, std::chrono::seconds(900), ""}, {dayKey, 20, std::chrono::seconds(86400), ""}}))
    return base::fail(refusal(429, "too many wrong codes, try again later"));
  if (!checkPassword(code, stored)) return base::fail(refusal(403, "wrong code"));
  // Both counters get the attempt back. Without this, typing the right code 20 times in a day
  // would block the household for the rest of it.
  codes.give({shortKey, dayKey});
  return {};
}

base::Result<void> checkPIN(App& app, int64_t subject, int64_t owner, std::string_view code) {
  return checkPINAs(app, std::to_string(subject), owner, code);
}

base::Result<void> asManager(App& app, const http::Request& r, std::string_view code) {
  // Comes before the code, so a session that has chosen an entry is refused even with the right
  // code, and no attempt is counted for it.
  if (chosen(app, r) != 0) return base::fail(refusal(403, kManagedHere));
  const auto account = currentAccount(r);
  // The account is both the subject that attempts are counted under and the owner of the code. It
  // is used without a null test, so the request must be a signed-in one; the routes below are
  // registered behind requireUser.
  return checkPIN(app, account->id, account->id, code);
}

base::Result<void> canEdit(App& app, const http::Request& r, const User& target, std::string_view code,
                           bool managerOnly) {
  // With profile 12 chosen, a change to 12 passes here, while one to 13 falls through to
  // asManager, which refuses it because an entry is chosen. A Kids profile falls through even for
  // itself and is refused in the same way.
  if (!managerOnly && !target.kids && chosen(app, r) == target.id) return {};
  return asManager(app, r, code);
}

base::Result<User> ownProfile(App& app, const http::Request& r, int64_t id) {
  const auto account = currentAccount(r);
  if (id <= 0 || !account) return base::fail(http::errNotFound());
  auto u = getUser(app, id);
  // An entry of another account gets the same answer as an id that does not exist, so the reply
  // does not tell which ids are in use.
  if (!u || u->account != account->id) return base::fail(http::errNotFound());
  return u;
}

base::Json profilesStateOf(App& app, const http::Request& r) {
  const auto signedIn = currentAccount(r);
  // A copy, because the attached account is shared with the session cache and must not be changed.
  User account = *signedIn;
  // The attached account may predate the change that this state is meant to show. If the read
  // fails, the attached one serves.
  if (auto fresh = getUser(app, signedIn->id)) account = std::move(*fresh);
  const base::SysTime now = app.clock->now();
  base::Json list = base::Json::array();
  list.push_back(viewOf(app, account, true, now));
  for (const User& p : profilesOf(app, account)) list.push_back(viewOf(app, p, false, now));
  const int most = profilesMax(account);
  // An age limit of 1 or more goes before the account's age, which is used only when there is no
  // such limit.
  std::optional<int> age = account.limits.ageAllowed >= 1 ? std::optional<int>(account.limits.ageAllowed) : account.age;
  base::Json out = base::Json::object();
  out["profiles"] = list;
  out["max"] = most;
  out["locked"] = account.hasPIN;
  // The list holds the account too: with a cap of 5, four profiles fill it. This is a hint for the
  // client; the cap itself is kept by the INSERT of createProfile.
  out["can_add"] = int64_t(list.size()) < most;
  // -1 means no bound from the account: an age limit of 12 gives 12, an age of 17 without a limit
  // gives 17, and an age of 30 gives -1.
  out["age_most"] = age && *age <= 17 ? *age : -1;
  return out;
}

// ---- photos --------------------------------------------------------------------------------

std::string photoPath(App& app, int64_t user) {
  // One fixed name for each user, so a new photo replaces the old file and only the token in
  // users.photo tells the two apart.
  return base::joinPath(base::joinPath(app.cfg.dataDir, "photos"), std::to_string(user) + ".jpg");
}

base::Result<void> setPhoto(App& app, int64_t user, const http::Form& form) {
  const http::FormPart* file = form.file("photo");
  if (!file) return base::fail(refusal(400, "missing photo"));
  const std::string_view bytes = file->body;
  const auto refused = [] { return base::fail(refusal(400, "invalid photo (a square JPEG up to 1024 pixels)")); };
  if (bytes.size() > kPhotoBytes) return refused();
  auto head = norm::imageHeader(bytes);
  // For example, 640 by 640 passes while 640 by 480 and 32 by 32 are refused.
  if (!head || head->format != "jpeg" || head->W != head->H || head->W < kPhotoSideMin || head->W > kPhotoSideMax)
    return refused();
  const std::string path = photoPath(app, user);
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
  if (ec) return base::fail(base::Error("photo folder: " + ec.message()));
  if (auto w = base::writeFileAtomic(path, bytes); !w) return base::fail(w.error());
  // Written after the file, so that a new token is not announced before its photo is in place. The
  // token must change with each upload because servePhoto lets clients keep a photo for a year
  // under its token.
  if (auto u = app.db->exec("UPDATE users SET photo = ? WHERE id = ?", randToken(6), user); !u)
    return base::fail(u.error());
  return {};
}

// To be called while the rows still exist, since the ids of the profiles' files are read from
// users.
void removePhotos(App& app, int64_t account) {
  dropFile(photoPath(app, account));
  for (int64_t id : db::queryCol<int64_t>(*app.db, "SELECT id FROM users WHERE parent_id = ?", account))
    dropFile(photoPath(app, id));
}

// ---- routes --------------------------------------------------------------------------------

namespace {

// The new row copies its audio, subtitle and interface language settings from the account's row.
// Its username is the account's name, "~" and a random token, as the request carries none.
base::Result<base::Json> createProfile(App& app, http::Request& r) {
  auto body = http::readJSON(r);
  if (!body) return base::fail(body.error());
  std::string rawName, color, pin, accountPin;
  int age = 0;
  bool kids = false;
  // All six members are read before the loop looks at the results, and the first failure in this
  // order is the one answered.
  for (auto m : {http::memberInto(*body, "name", "a text", rawName), http::memberInto(*body, "color", "a text", color),
                 http::memberInto(*body, "age_allowed", "a whole number", age),
                 http::memberInto(*body, "kids", "a boolean", kids), http::memberInto(*body, "pin", "a text", pin),
                 http::memberInto(*body, "account_pin", "a text", accountPin)})
    if (!m) return base::fail(m.error());
  auto name = profileName(rawName);
  if (!name) return base::fail(name.error());
  if (auto c = codeShape(pin); !c) return base::fail(c.error());
  if (!validColor(color)) return base::fail(refusal(400, "invalid colour"));
  if (auto a = ageShape(age); !a) return base::fail(a.error());
  // Stands after the checks of the members, so a malformed request costs no code attempt, and
  // before the hashing, so a refused one does not pay for it.
  if (auto m = asManager(app, r, accountPin); !m) return base::fail(m.error());
  const auto account = currentAccount(r);
  // The first profile gets entry 1, "#2f80ed", because entry 0 is what an account without a colour
  // shows. With seven profiles (7 + 1) % 8 wraps to entry 0.
  if (color.empty()) color = profileColors[(profileCount(app, account->id) + 1) % profileColors.size()];
  const std::optional<std::string> hash = codeHash(pin);
  // The cap is read and the row inserted by one statement: two creations cannot both pass it.
  auto ins = app.db->exec(
      "INSERT INTO users(username, name, role, created_at, limits, parent_id, color, kids, pin_hash, audio_langs, "
      "sub_langs, sub_mode, ui_lang) "
      "SELECT a.username || '~' || ?, ?, 'user', ?, ?, a.id, ?, ?, ?, a.audio_langs, a.sub_langs, a.sub_mode, "
      "a.ui_lang FROM users a WHERE a.id = ? AND a.parent_id IS NULL AND 1 + (SELECT COUNT(*) FROM users p WHERE "
      "p.parent_id = a.id) < CASE WHEN COALESCE(a.max_profiles, 0) < 1 THEN ? ELSE a.max_profiles END",
      randToken(6), *name, base::unixSeconds(app.clock->now()), ownLimits(age), color, kids ? 1 : 0, hash,
      account->id, kDefaultMaxProfiles);
  if (!ins) return base::fail(ins.error());
  // No row means that the cap was reached: with a cap of 5, three profiles give 1 + 3 < 5 and
  // pass, four give 1 + 4 < 5 and do not. The account is read again so that the message names its
  // current cap.
  if (ins->rowsAffected == 0) {
    User fresh = *account;
    if (auto f = getUser(app, account->id)) fresh = std::move(*f);
    return base::fail(refusal(409, fmt::format("this account already has its {} profiles", profilesMax(fresh))));
  }
  invalidateUserCache(app);
  base::Json out = profilesStateOf(app, r);
  out["created"] = ins->lastInsertId;
  return out;
}

// The members a change may carry; absent (or null) ones are left as they are.
struct ProfileChange {
  // A present but empty color or pin is a change too and clears the stored value. accountPin is
  // not written; it is the code that permits the change.
  std::optional<std::string> name, color, pin;
  std::optional<int> age;
  std::optional<bool> kids;
  std::optional<ScreenTime> screen;
  std::string accountPin;
};

// Looks at the types of the members and the shape of the time rule only; lengths, ranges and what
// suits the target are left to checkChange.
base::Result<ProfileChange> readChange(const base::Json& body) {
  ProfileChange c;
  auto name = http::memberOf<std::string>(body, "name", "a text");
  if (!name) return base::fail(name.error());
  c.name = *name;
  auto color = http::memberOf<std::string>(body, "color", "a text");
  if (!color) return base::fail(color.error());
  c.color = *color;
  auto age = http::memberOf<int>(body, "age_allowed", "a whole number");
  if (!age) return base::fail(age.error());
  c.age = *age;
  auto kids = http::memberOf<bool>(body, "kids", "a boolean");
  if (!kids) return base::fail(kids.error());
  c.kids = *kids;
  auto pin = http::memberOf<std::string>(body, "pin", "a text");
  if (!pin) return base::fail(pin.error());
  c.pin = *pin;
  // A null rule counts as absent and leaves the stored one alone; it does not clear it.
  if (const base::Json* s = base::findMember(body, "screen_time"); s && !s->is_null()) {
    auto rule = ruleOf(*s);
    if (!rule) return base::fail(rule.error());
    c.screen = std::move(*rule);
  }
  auto accountPin = textMember(body, "account_pin");
  if (!accountPin) return base::fail(accountPin.error());
  c.accountPin = std::move(*accountPin);
  return c;
}

// The members' checks, in the order the route answers them.
base::Result<void> checkChange(ProfileChange& c, const User& target) {
  // The trimmed name replaces the typed one in the change, so checkChange must run before
  // writeChange for the trimmed form to be stored.
  if (c.name) {
    auto n = profileName(*c.name);
    if (!n) return base::fail(n.error());
    c.name = std::move(*n);
  }
  if (c.color && !validColor(*c.color)) return base::fail(refusal(400, "invalid colour"));
  if (c.age) {
    // target.profile is false for the account's own row, which ownProfile also lets through. Age,
    // Kids flag and time limit are refused there.
    if (!target.profile) return base::fail(refusal(400, "the account's age is set by the administrator"));
    if (auto a = ageShape(*c.age); !a) return base::fail(a.error());
  }
  if (c.pin)
    if (auto p = codeShape(*c.pin); !p) return base::fail(p.error());
  if (c.kids && !target.profile) return base::fail(refusal(400, "only a profile is a Kids one"));
  if (c.screen) {
    if (!target.profile) return base::fail(refusal(400, "only a profile has a time limit"));
    if (auto v = c.screen->validate(); !v) return base::fail(v.error());
  }
  return {};
}

// Each present member by a statement of its own, stopping at the first failure.
base::Result<void> writeChange(App& app, const ProfileChange& c, int64_t id) {
  db::DB& d = *app.db;
  if (c.name)
    if (auto w = d.exec("UPDATE users SET name = ? WHERE id = ?", *c.name, id); !w) return base::fail(w.error());
  if (c.color) {
    // Empty is stored as NULL, and profileView then shows the first badge colour.
    const std::optional<std::string> color = c.color->empty() ? std::nullopt : c.color;
    if (auto w = d.exec("UPDATE users SET color = ? WHERE id = ?", color, id); !w) return base::fail(w.error());
  }
  // Replaces the whole limits column, not just the age within it.
  if (c.age)
    if (auto w = d.exec("UPDATE users SET limits = ? WHERE id = ?", ownLimits(*c.age), id); !w)
      return base::fail(w.error());
  if (c.kids)
    if (auto w = d.exec("UPDATE users SET kids = ? WHERE id = ?", *c.kids ? 1 : 0, id); !w)
      return base::fail(w.error());
  if (c.screen) {
    if (auto w = d.exec("UPDATE users SET screen_time = ? WHERE id = ?", base::Json(*c.screen).dump(), id); !w)
      return base::fail(w.error());
    // After the write, so that whatever is loaded next for this profile comes from the new rule.
    screenInvalidate(app, id);
  }
  if (c.pin)
    if (auto w = d.exec("UPDATE users SET pin_hash = ? WHERE id = ?", codeHash(*c.pin), id); !w)
      return base::fail(w.error());
  return {};
}

base::Result<base::Json> changeProfile(App& app, http::Request& r) {
  auto body = http::readJSON(r);
  if (!body) return base::fail(body.error());
  auto change = readChange(*body);
  if (!change) return base::fail(change.error());
  auto target = ownProfile(app, r, http::pathID(r, "id"));
  if (!target) return base::fail(target.error());
  // Tests whether the members are present, not their values: "kids": false or "age_allowed": 0
  // needs the manager as well. Otherwise a profile could lift its own limits.
  const bool managerOnly = change->age || change->kids || change->screen;
  if (auto e = canEdit(app, r, *target, change->accountPin, managerOnly); !e) return base::fail(e.error());
  if (auto ok = checkChange(*change, *target); !ok) return base::fail(ok.error());
  auto written = writeChange(app, *change, target->id);
  // Done before the result is looked at: when a later statement fails, the members written before
  // it stay, and cached sessions must not go on showing the old ones.
  invalidateUserCache(app);
  if (!written) return base::fail(written.error());
  return profilesStateOf(app, r);
}

base::Result<base::Json> deleteProfile(App& app, http::Request& r) {
  auto target = ownProfile(app, r, http::pathID(r, "id"));
  if (!target) return base::fail(target.error());
  // Needed because ownProfile accepts the account's own id.
  if (!target->profile) return base::fail(refusal(400, "the account itself is not deleted here"));
  if (auto m = asManager(app, r, r.query("pin").value_or("")); !m) return base::fail(m.error());
  // Sessions on this profile end with it. Clearing their profile_id instead would put them on the
  // account itself, without the code that leaveProfile may ask for.
  if (auto s = app.db->exec("DELETE FROM sessions WHERE profile_id = ?", target->id); !s) return base::fail(s.error());
  dropFile(photoPath(app, target->id));
  // The test of parent_id keeps this statement from removing an account's row whatever id it is
  // given.
  if (auto d = app.db->exec("DELETE FROM users WHERE id = ? AND parent_id IS NOT NULL", target->id); !d)
    return base::fail(d.error());
  invalidateUserCache(app);
  forgetKept(app, {"taste:" + std::to_string(target->id)});
  return profilesStateOf(app, r);
}

base::Result<base::Json> selectProfile(App& app, http::Request& r) {
  const auto acting = currentUser(r);
  // Otherwise a Kids or time-limited profile could get round its rules by choosing an entry
  // without a code. Such a session has to go through leaveProfile first.
  if (acting->kids || screenLimited(*acting))
    return base::fail(refusal(403, "this profile is left first, with the account's code"));
  const std::string pin = loosePin(r);
  auto target = ownProfile(app, r, http::pathID(r, "id"));
  if (!target) return base::fail(target.error());
  // Checks the chosen entry's code but counts under the account, so guesses at several entries add
  // up: two wrong codes for one and three for another reach the limit of five.
  if (auto c = checkPIN(app, target->account, target->id, pin); !c) return base::fail(c.error());
  const std::string hash = tokenHash(sessionToken(r));
  // The account's own entry can be chosen too. profile_id then holds the account's id, not 0, so
  // asManager refuses until the session leaves it.
  if (auto w = app.db->exec("UPDATE sessions SET profile_id = ? WHERE token = ?", target->id, hash); !w)
    return base::fail(w.error());
  // Without this the session could go on acting as the former user until its cached entry runs
  // out. Other sessions are not affected, so their entries stay.
  forgetSession(app, hash);
  // The request still carries the former user, so the new one is read for the answer.
  auto fresh = getUser(app, target->id);
  if (!fresh) return base::fail(fresh.error());
  return base::Json(*fresh);
}

base::Result<base::Json> leaveProfile(App& app, http::Request& r) {
  const auto acting = currentUser(r);
  const auto account = currentAccount(r);
  const std::string pin = loosePin(r);
  // Other profiles leave without a code. The code asked for here is the account's, not the
  // profile's, and an account without one lets these leave freely as well.
  if (acting->kids || screenLimited(*acting))
    if (auto c = checkPIN(app, account->id, account->id, pin); !c) return base::fail(c.error());
  const std::string hash = tokenHash(sessionToken(r));
  if (auto w = app.db->exec("UPDATE sessions SET profile_id = NULL WHERE token = ?", hash); !w)
    return base::fail(w.error());
  forgetSession(app, hash);
  return profilesStateOf(app, r);
}

base::Result<base::Json> uploadPhoto(App& app, http::Request& r) {
  auto target = ownProfile(app, r, http::pathID(r, "id"));
  if (!target) return base::fail(target.error());
  // Read before the right is checked, because account_pin is a field of the form. The entry is
  // resolved earlier, so an upload for another account's entry is refused before its body is read.
  auto form = http::readForm(r, kPhotoBody);
  if (!form) return base::fail(refusal(400, "invalid upload"));
  if (auto e = canEdit(app, r, *target, form->value("account_pin"), false); !e) return base::fail(e.error());
  if (auto s = setPhoto(app, target->id, *form); !s) return base::fail(s.error());
  invalidateUserCache(app);
  return profilesStateOf(app, r);
}

base::Result<base::Json> removePhoto(App& app, http::Request& r) {
  auto target = ownProfile(app, r, http::pathID(r, "id"));
  if (!target) return base::fail(target.error());
  if (auto e = canEdit(app, r, *target, r.query("pin").value_or(""), false); !e) return base::fail(e.error());
  dropFile(photoPath(app, target->id));
  // With the token gone servePhoto answers 404, even if the file could not be removed.
  if (auto w = app.db->exec("UPDATE users SET photo = NULL WHERE id = ?", target->id); !w) return base::fail(w.error());
  invalidateUserCache(app);
  return profilesStateOf(app, r);
}

void servePhoto(App& app, http::ResponseWriter& w, http::Request& r) {
  const auto account = currentAccount(r);
  int64_t owner = 0;
  std::string token;
  // The owner is the account behind the row: profile 12 of account 3 gives 3, and account 3
  // itself, which has no parent, gives 3 too.
  const bool found = app.db
                         ->queryRow("SELECT COALESCE(parent_id, id), COALESCE(photo, '') FROM users WHERE id = ?",
                                    http::pathID(r, "id"))
                         .scan(owner, token)
                         .has_value();
  // A missing user, a user without a photo and a photo of another account get the same 404. An
  // admin may see the photos of other accounts.
  if (!found || token.empty() || !account || (owner != account->id && account->role != "admin"))
    return http::writeText(w, 404, "404 page not found\n");
  // An address with the current token can be kept for a year, since the next upload brings a new
  // token and so a new address. Without it, or with an old one, the client must ask again before
  // each use. Both are private, as the photo is for signed-in viewers only.
  w.header().set("Cache-Control",
                 r.query("v").value_or("") == token ? "private, max-age=31536000, immutable" : "private, no-cache");
  w.header().set("Content-Type", "image/jpeg");
  http::serveFile(w, r, photoPath(app, http::pathID(r, "id")));
}

}  // namespace

void apiUserProfiles(App& app, http::Mux& mux) {
  // The handlers outlive this call and keep the pointer, so the App must outlive the mux.
  App* a = &app;
  // Takes a plain function pointer, to which the lambdas below convert because they capture
  // nothing.
  auto json = [a](base::Result<base::Json> (*fn)(App&, http::Request&)) {
    return requireUser(http::handler([a, fn](http::Request& r) { return fn(*a, r); }));
  };
  mux.route("GET /api/profiles", json([](App& x, http::Request& r) -> base::Result<base::Json> {
              return profilesStateOf(x, r);
            }));
  mux.route("POST /api/profiles", json(createProfile));
  mux.route("PUT /api/profiles/{id}", json(changeProfile));
  mux.route("DELETE /api/profiles/{id}", json(deleteProfile));
  mux.route("POST /api/profiles/{id}/select", json(selectProfile));
  mux.route("POST /api/profiles/leave", json(leaveProfile));
  // Changes nothing on the server: it tells the client whether the code is right. Later changes
  // must send the code again, since asManager checks it on each call.
  mux.route("POST /api/profiles/unlock", json([](App& x, http::Request& r) -> base::Result<base::Json> {
              if (auto m = asManager(x, r, loosePin(r)); !m) return base::fail(m.error());
              return base::Json{{"ok", true}};
            }));
  mux.route("POST /api/profiles/{id}/photo", json(uploadPhoto));
  mux.route("DELETE /api/profiles/{id}/photo", json(removePhoto));
  // Registered without the json wrapper because it sets its own headers and sends a file.
  mux.route("GET /api/profiles/{id}/photo",
            requireUser([a](http::ResponseWriter& w, http::Request& r) { servePhoto(*a, w, r); }));
}

}  // namespace brindel::server
