/*
 * Turns rows of the users table into User values and attaches the acting one to a request.
 * scanUser decodes one row in the order of kUserColumns, readUser runs the query around it, and
 * getUser adds a second read for a profile, whose account asProfileOf then lays over it. That step
 * needs the profile's own age limit, which scanUser sets aside before the limits are replaced.
 * Once a session is resolved, setRequestUser stores the user and account under one request key,
 * from which currentUser, currentAccount and choosingProfile read them back.
 */
#include "server/accounts/users.h"

#include <any>
#include <ctime>

#include "base/jsonfields.h"
#include "db/db.h"
#include "http/api.h"
#include "http/server.h"
#include "server/core/app.h"
#include "server/web/http.h"

namespace brindel::server {

namespace users_detail {

const char* const kUserKey = "brindel.user";

const RequestUser* requestUser(const http::Request& r) {
  // The pointer form of any_cast gives null for a value of another type instead of throwing. The
  // result points into the request's own value, so it must not outlive it.
  const std::any* v = r.value(kUserKey);
  return v ? std::any_cast<RequestUser>(v) : nullptr;
}

bool digits(std::string_view s) {
  for (char c : s)
    if (c < '0' || c > '9') return false;
  // An empty text is refused here, so that stoi never gets one.
  return !s.empty();
}

bool parseDate(std::string_view s, int& y, int& m, int& d) {
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return false;
  // Signs and spaces are refused before stoi, which would accept "+1" or " 1" as a number.
  if (!digits(s.substr(0, 4)) || !digits(s.substr(5, 2)) || !digits(s.substr(8, 2))) return false;
  y = std::stoi(std::string(s.substr(0, 4)));
  m = std::stoi(std::string(s.substr(5, 2)));
  d = std::stoi(std::string(s.substr(8, 2)));
  // The month must be checked before it indexes the table of lengths below.
  if (m < 1 || m > 12 || d < 1) return false;
  static const int len[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Century years are leap only when divisible by 400: 2000-02-29 passes, 1900-02-29 does not.
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  int days = len[m - 1] + (m == 2 && leap ? 1 : 0);
  return d <= days;
}

// A list of texts from a JSON column; null, missing or malformed: an empty list.
std::vector<std::string> textList(std::string_view text) {
  std::vector<std::string> out;
  if (text.empty() || text == "[]") return out;  // most accounts: no list to parse
  auto j = base::parseJSON(text);
  if (!j || !j->is_array()) return out;
  for (auto& v : *j)
    if (v.is_string()) out.push_back(v.get<std::string>());
  return out;
}

}  // namespace users_detail

bool ScreenTime::anyDay() const {
  for (auto& d : days)
    if (d) return true;
  return false;
}

namespace {
constexpr base::Fields kWorldRef{
    base::field("id", &WorldRef::id),
    base::field("name", &WorldRef::name),
    base::omitEmpty("style", &WorldRef::style)};
}  // namespace

void to_json(base::Json& j, const WorldRef& w) { kWorldRef.write(j, w); }

void to_json(base::Json& j, const ScreenTime& s) {
  base::Json days = base::Json::array();
  // An absent day is written as null, so that the others keep their place: a limit on Tuesday
  // alone gives [null,60,null,null,null,null,null].
  for (auto& d : s.days) days.push_back(d ? base::Json(*d) : base::Json(nullptr));
  j = base::Json{{"days", std::move(days)}};
  base::putOmitEmpty(j, "tz", s.tz);
  base::putOmitEmpty(j, "finish", s.finish);
}

void from_json(const base::Json& j, ScreenTime& s) {
  if (!j.is_object()) return;
  if (auto* days = base::findMember(j, "days"); days && days->is_array()) {
    // Entries past the seventh are ignored, and a shorter list leaves the remaining days as they
    // were.
    for (size_t i = 0; i < days->size() && i < s.days.size(); ++i) base::readValue((*days)[i], s.days[i]);
  }
  base::readMember(j, "tz", s.tz);
  base::readMember(j, "finish", s.finish);
}

namespace {
constexpr base::Fields kUser{
    base::field("id", &User::id),
    base::field("username", &User::username),
    base::field("name", &User::name),
    base::field("role", &User::role),
    base::omitEmpty("birthdate", &User::birthdate),
    base::field("audio_langs", &User::audioLangs),
    base::field("sub_langs", &User::subLangs),
    base::field("sub_mode", &User::subMode),
    base::field("next_auto", &User::nextAuto),
    base::field("ui_lang", &User::uiLang),
    base::field("has_password", &User::hasPass),
    base::ifSet("age", &User::age),
    base::field("limits", &User::limits),
    base::field("account", &User::account),
    base::omitEmpty("profile", &User::profile),
    base::omitEmpty("color", &User::color),
    base::omitEmpty("has_pin", &User::hasPIN),
    base::omitEmpty("max_profiles", &User::maxProfiles),
    base::omitEmpty("photo", &User::photo),
    base::omitEmpty("kids", &User::kids),
    base::omitEmpty("junior", &User::junior),
    base::ifSet("world", &User::world),
    base::ifSet("screen_time", &User::screen)};
}  // namespace

void to_json(base::Json& j, const User& u) { kUser.write(j, u); }

bool validDate(std::string_view s) {
  int y, m, d;
  return users_detail::parseDate(s, y, m, d);
}

// The year difference counts a birthday that this year has not reached yet, so one is taken off:
// born 2010-06-15, on 2024-06-14 the sum is 14 - 1 = 13, a day later 14.
std::optional<int> ageOf(std::string_view birthdate, base::SysTime now) {
  int y, m, d;
  if (!users_detail::parseDate(birthdate, y, m, d)) return std::nullopt;
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  int cy = tm.tm_year + 1900, cm = tm.tm_mon + 1, cd = tm.tm_mday;
  int age = cy - y;
  if (cm < m || (cm == m && cd < d)) --age;
  return age;
}

// The order must match the scan in scanUser. COALESCE turns NULL into the empty or zero value that
// scanUser tests for, and the PIN's hash is compared inside the SQL, so that only a yes or no
// leaves the database.
const char* const kUserColumns =
    "id, username, name, role, COALESCE(pass_hash, ''), COALESCE(birthdate, ''), audio_langs, sub_langs, "
    "sub_mode, ui_lang, limits, COALESCE(parent_id, 0), COALESCE(color, ''), COALESCE(pin_hash, '') != '', "
    "COALESCE(max_profiles, 0), COALESCE(photo, ''), kids, COALESCE(screen_time, ''), COALESCE(tz_seen, ''), "
    "suspended, next_auto";

base::Result<User> scanUser(const db::Rows& row, base::SysTime now) {
  User u;
  std::string pass, audio, subs, limits, screen;
  int64_t parent = 0;
  bool suspended = false;
  if (auto r = row.scan(u.id, u.username, u.name, u.role, pass, u.birthdate, audio, subs, u.subMode, u.uiLang,
                        limits, parent, u.color, u.hasPIN, u.maxProfiles, u.photo, u.kids, screen, u.tzSeen,
                        suspended, u.nextAuto);
      !r)
    return std::unexpected(r.error());
  if (!screen.empty()) {
    // Text that is not a JSON object leaves the rule unset, which is the same as having none.
    if (auto j = base::parseJSON(screen); j && j->is_object()) {
      ScreenTime st;
      from_json(*j, st);
      u.screen = st;
    }
  }
  // A row without a parent is an account and names itself; any other row is a profile of its
  // parent.
  if (parent == 0) {
    u.account = u.id;
  } else {
    u.account = parent;
    u.profile = true;
  }
  if (limits != "{}" && !limits.empty())
    if (auto j = base::parseJSON(limits)) from_json(*j, u.limits);
  // Set after the JSON is read, so that the suspended column decides whatever the limits text
  // held.
  u.limits.disabled = suspended;
  // asProfileOf overwrites the limits with the account's, so the profile's own age limit is kept
  // here for the comparison made there.
  if (u.profile) u.ownAge = u.limits.ageAllowed;
  u.hasPass = !pass.empty();
  u.audioLangs = users_detail::textList(audio);
  u.subLangs = users_detail::textList(subs);
  u.age = ageOf(u.birthdate, now);
  return u;
}

// The condition becomes part of the SQL text, so values belong in its placeholders. A zero b means
// that the condition has a single placeholder, so 0 cannot be passed as a second argument.
base::Result<User> readUser(db::Dbtx& d, base::SysTime now, std::string_view where, int64_t a, int64_t b) {
  std::string sql = std::string("SELECT ") + kUserColumns + " FROM users " + std::string(where);
  auto rows = b ? d.query(sql, a, b) : d.query(sql, a);
  if (!rows) return std::unexpected(rows.error());
  if (!rows->next()) {
    // No row can mean an empty result or a failed read; only the first becomes "not found".
    if (auto e = rows->err()) return std::unexpected(*e);
    return std::unexpected(http::errNotFound());
  }
  auto u = scanUser(*rows, now);
  rows->close();
  return u;
}

base::Result<User> getUser(App& app, int64_t id) {
  auto now = app.clock->now();
  auto u = readUser(*app.db, now, "WHERE id = ?", id);
  // A failed read and an account are both returned as they are; only a profile needs the second
  // read.
  if (!u || !u->profile) return u;
  auto acct = readUser(*app.db, now, "WHERE id = ?", u->account);
  if (!acct) return std::unexpected(http::errNotFound());
  asProfileOf(*u, *acct);
  return u;
}

void asProfileOf(User& p, const User& a) {
  p.limits = a.limits;
  p.birthdate.clear();
  p.age = a.age;
  std::optional<int> limit;
  if (a.limits.ageAllowed > 0)
    limit = a.limits.ageAllowed;
  else
    limit = a.age;
  // An age above 17 limits nothing, as in effectiveAge, so the profile's own limit is then the
  // stricter one.
  if (limit && *limit > 17) limit.reset();
  // With 16 for the account and 12 for the profile, 12 is set. With an account of age 15 without a
  // limit and a profile limit of 16, ageAllowed stays 0 and the inherited age of 15 goes on
  // deciding.
  if (p.ownAge > 0 && (!limit || *limit > p.ownAge)) p.limits.ageAllowed = p.ownAge;
  if (p.kids || (p.screen && p.screen->anyDay())) p.limits.noDownload = true;
  p.role = "user";
}

int64_t profileCount(App& app, int64_t account) {
  int64_t n = 0;
  if (!app.db->queryRow("SELECT COUNT(*) FROM users WHERE parent_id = ?", account).scan(n)) return 0;
  return n;
}

void setRequestUser(http::Request& r, RequestUser u) {
  // The access flags are derived before u is moved into the request. A profile never counts as
  // administrator, even if its row has the role "admin".
  if (u.user)
    setRequestAccess(r, {.admin = u.user->role == "admin" && !u.user->profile,
                         .profile = u.user->profile,
                         .choosingProfile = u.chooseProfile});
  r.setValue(users_detail::kUserKey, std::move(u));
}

std::shared_ptr<const User> currentUser(const http::Request& r) {
  auto* u = users_detail::requestUser(r);
  return u ? u->user : nullptr;
}
std::shared_ptr<const User> currentAccount(const http::Request& r) {
  auto* u = users_detail::requestUser(r);
  if (!u) return nullptr;
  // Without a separate account entry the acting user stands in for it.
  return u->account ? u->account : u->user;
}
bool choosingProfile(const http::Request& r) {
  auto* u = users_detail::requestUser(r);
  return u && u->chooseProfile;
}

}  // namespace brindel::server
