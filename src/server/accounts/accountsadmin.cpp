// The administrator's list of accounts with their profiles, and the change of one account:
// profile count, role, birth date, password, limits and preferences. Each part of a change is
// written by its own statement as it is reached, so a refusal of a later part leaves the
// earlier ones in place; the session cache is emptied on every way out.
#include "server/accounts/detail/invites.h"

#include <set>

#include <fmt/format.h>

#include "base/jsonvalue.h"
#include "base/text.h"
#include "db/db.h"
#include "db/read.h"
#include "db/tx.h"
#include "http/api.h"
#include "http/body.h"
#include "server/accounts/limits.h"
#include "server/accounts/prefs.h"
#include "server/accounts/userprofiles.h"
#include "server/accounts/sessions.h"
#include "server/accounts/users.h"
#include "server/accounts/usersadmin.h"
#include "server/accounts/seams.h"
#include "server/core/app.h"
#include "server/web/http.h"

namespace brindel::server {

namespace {

constexpr int64_t kProfilesMost = 50;

base::Error changeRefusal(std::string msg) { return http::errStatus(400, std::move(msg)); }

// Each user by the condition, in the order it gives, handed to the visitor as it is read
// (a household's thousands of profiles are never held as records at once); rows that do not
// read are skipped.
template <class Visit>
void eachUserWhere(App& app, std::string_view tail, Visit&& visit) {
  const base::SysTime now = app.clock->now();
  for (db::Rows& r : db::rowsOf(*app.db, std::string("SELECT ") + kUserColumns + " FROM users " + std::string(tail)))
    if (auto u = scanUser(r, now)) visit(*u);
}

base::Result<base::Json> listAccounts(App& app, http::Request&) {
  std::map<int64_t, base::Json> profiles;
  eachUserWhere(app, "WHERE parent_id IS NOT NULL ORDER BY id", [&](const User& p) {
    base::Json& list = profiles[p.account];
    if (list.is_null()) list = base::Json::array();
    list.push_back(profileView(p, false));
  });
  const auto seen = lastSeenAll(app);
  const auto withPasskeys = db::queryCol<int64_t>(*app.db, "SELECT DISTINCT user_id FROM passkeys");
  const std::set<int64_t> passkeys(withPasskeys.begin(), withPasskeys.end());
  base::Json out = base::Json::array();
  eachUserWhere(app, "WHERE parent_id IS NULL ORDER BY username COLLATE UNICODE", [&](const User& u) {
    base::Json j = u;
    auto mine = profiles.find(u.id);
    j["profiles"] = mine == profiles.end() ? base::Json::array() : std::move(mine->second);
    j["profiles_max"] = profilesMax(u);
    j["profiles_most"] = kProfilesMost;
    if (auto s = seen.find(u.id); s != seen.end()) base::putOmitEmpty(j, "last_seen", s->second);
    base::putOmitEmpty(j, "no_sign_in", !u.hasPass && !passkeys.contains(u.id));
    out.push_back(std::move(j));
  });
  return out;
}

// What a PATCH may change; a member left out changes nothing. Every member is read before
// anything is written, so a member of the wrong type refuses the whole request.
struct AccountChange {
  std::optional<int64_t> maxProfiles;
  std::optional<std::string> role, birthdate, password;
  std::optional<UserLimits> limits;
  PrefsReq prefs;
};

base::Result<AccountChange> readAccountChange(http::Request& r) {
  auto body = http::readJSON(r);
  if (!body) return base::fail(body.error());
  AccountChange c;
  auto prefs = readPrefs(*body);
  if (!prefs) return base::fail(prefs.error());
  c.prefs = std::move(*prefs);
  if (auto e = http::memberInto(*body, "max_profiles", "a whole number", c.maxProfiles); !e) return base::fail(e.error());
  if (auto e = http::memberInto(*body, "role", "a text", c.role); !e) return base::fail(e.error());
  if (auto e = http::memberInto(*body, "birthdate", "a text", c.birthdate); !e) return base::fail(e.error());
  if (auto e = http::memberInto(*body, "password", "a text", c.password); !e) return base::fail(e.error());
  if (const base::Json* l = base::findMember(*body, "limits"); l && !l->is_null()) {
    if (!l->is_object()) return base::fail(changeRefusal("invalid request: limits must be an object"));
    UserLimits limits;
    from_json(*l, limits);
    c.limits = std::move(limits);
  }
  return c;
}

base::Result<void> changeMaxProfiles(App& app, int64_t id, int64_t most) {
  if (most < 0 || most > kProfilesMost)
    return base::fail(changeRefusal(fmt::format("an account has at most {} profiles", kProfilesMost)));
  const std::optional<int64_t> stored = most == 0 ? std::nullopt : std::optional<int64_t>(most);
  return db::asVoid(app.db->exec("UPDATE users SET max_profiles = ? WHERE id = ?", stored, id));
}

// A role change ends no session: the emptied cache shows it at the account's next request.
base::Result<void> changeRole(App& app, int64_t id, int64_t admin, const std::string& role) {
  if (role != "admin" && role != "user") return base::fail(changeRefusal("invalid role"));
  if (id == admin && role == "user") return base::fail(changeRefusal("you cannot remove your own administrator role"));
  return db::asVoid(app.db->exec("UPDATE users SET role = ? WHERE id = ?", role, id));
}

base::Result<void> changeBirthdate(App& app, int64_t id, const std::string& date) {
  if (!date.empty() && !validDate(date)) return base::fail(changeRefusal("invalid date"));
  const std::optional<std::string> stored = date.empty() ? std::nullopt : std::optional<std::string>(date);
  return db::asVoid(app.db->exec("UPDATE users SET birthdate = ? WHERE id = ?", stored, id));
}

// Set on another account, the password signs out its browsers; its television sets stay.
base::Result<void> changeAccountPassword(App& app, int64_t id, int64_t admin, const std::string& password) {
  if (base::runeCount(password) < 8)
    return base::fail(changeRefusal("the password must be at least 8 characters long"));
  if (auto s = setPassword(app, id, password); !s) return base::fail(s.error());
  if (id == admin) return {};
  auto d = app.db->exec("DELETE FROM sessions WHERE user_id = ? AND device_id IS NULL", id);
  if (AccountSeams* s = accountSeams(app); s && s->recheckPlaybacks) s->recheckPlaybacks(app, id);
  return db::asVoid(d);
}

// Suspension is a column of its own: `disabled` is never stored with the limits.
base::Result<void> changeLimits(App& app, int64_t id, UserLimits limits) {
  if (auto v = validate(limits); !v) return base::fail(v.error());
  limits.disabled = false;
  return db::asVoid(app.db->exec("UPDATE users SET limits = ? WHERE id = ?", base::Json(limits).dump(), id));
}

base::Result<base::Json> patchAccount(App& app, http::Request& r) {
  auto change = readAccountChange(r);
  if (!change) return base::fail(change.error());
  const int64_t id = http::pathID(r, "id"), admin = currentAccount(r)->id;
  int64_t found = 0;
  if (!app.db->queryRow("SELECT COUNT(*) FROM users WHERE id = ? AND parent_id IS NULL", id).scan(found) || found == 0)
    return base::fail(http::errNotFound());
  struct Emptied {
    App& app;
    ~Emptied() { invalidateUserCache(app); }
  } emptied{app};
  const AccountChange& c = *change;
  if (c.maxProfiles)
    if (auto s = changeMaxProfiles(app, id, *c.maxProfiles); !s) return base::fail(s.error());
  if (c.role)
    if (auto s = changeRole(app, id, admin, *c.role); !s) return base::fail(s.error());
  if (c.birthdate)
    if (auto s = changeBirthdate(app, id, *c.birthdate); !s) return base::fail(s.error());
  if (c.password)
    if (auto s = changeAccountPassword(app, id, admin, *c.password); !s) return base::fail(s.error());
  if (c.limits)
    if (auto s = changeLimits(app, id, *c.limits); !s) return base::fail(s.error());
  invalidateUserCache(app);
  auto user = updatePrefs(app, id, c.prefs);
  if (!user) return base::fail(user.error());
  return base::Json(*user);
}

}  // namespace

void accountAdminRoutes(App& app, http::Mux& mux) {
  App* a = &app;
  adminRoute(mux, "GET /api/admin/users", [a](http::Request& r) { return listAccounts(*a, r); });
  adminRoute(mux, "PATCH /api/admin/users/{id}", [a](http::Request& r) { return patchAccount(*a, r); });
}

}  // namespace brindel::server
