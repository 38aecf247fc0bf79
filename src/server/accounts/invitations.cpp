// Invitations and sign-in links: the administrator's routes that make, list and delete them,
// and the public routes through which the invited person reads and accepts one. A link's
// secret is a bearer credential (a sign-in link sets an existing account's password), so
// only its SHA-256 is stored and the link is shown once, when its row is made.
#include "server/accounts/accounts.h"

#include "server/accounts/detail/invites.h"

#include <fmt/format.h>

#include "base/jsonfields.h"
#include "base/text.h"
#include "console/console.h"
#include "db/db.h"
#include "db/tx.h"
#include "http/api.h"
#include "http/body.h"
#include "server/accounts/auth.h"
#include "server/accounts/langs.h"
#include "server/accounts/passwords.h"
#include "server/accounts/sessions.h"
#include "server/accounts/users.h"
#include "server/core/announce.h"
#include "server/core/app.h"
#include "server/remote/network.h"
#include "server/web/http.h"

namespace brindel::server {

namespace {

const console::Logger kInviteLog{"accounts"};

constexpr size_t kSecretBytes = 18;
constexpr int kListMost = 200;
// One wording for several 410 answers: a used or expired row, a link whose account signs in by
// now, and an acceptance that lost a race.
constexpr const char* kGone = "invitation expired or already used";
// The order must match both scans, in scanInvitation and listInvitations. COALESCE turns NULL into
// an empty text or 0, so usedBy 0 means unused and account 0 means an ordinary invitation rather
// than a sign-in link.
constexpr const char* kColumns =
    "token, role, name, COALESCE(birthdate, ''), created_at, expires_at, COALESCE(used_by, 0), COALESCE(user_id, 0)";

base::Error inviteRefusal(int status, std::string msg) { return http::errStatus(status, std::move(msg)); }

int64_t nowOf(App& app) { return base::unixSeconds(app.clock->now()); }

std::string linkOf(App& app, const http::Request& r, std::string_view secret) {
  return shareBase(app, r) + "/invite/" + std::string(secret);
}

base::Result<Invitation> scanInvitation(db::Row row) {
  Invitation inv;
  std::string hash;
  if (auto s = row.scan(hash, inv.role, inv.name, inv.birthdate, inv.createdAt, inv.expiresAt, inv.usedBy,
                        inv.account);
      !s)
    return base::fail(s.error());
  // The full stored hash stays in the local variable; the record carries just its shortened id.
  inv.token = invitationId(hash);
  return inv;
}

base::Result<base::Json> listInvitations(App& app, http::Request&) {
  // Times are whole seconds, so rowid breaks the tie between rows made in the same second and
  // keeps the newest first.
  auto rows = app.db->query(std::string("SELECT ") + kColumns +
                                " FROM invitations ORDER BY created_at DESC, rowid DESC LIMIT ?",
                            kListMost);
  if (!rows) return base::fail(rows.error());
  base::Json out = base::Json::array();
  while (rows->next()) {
    Invitation inv;
    std::string hash;
    if (auto s = rows->scan(hash, inv.role, inv.name, inv.birthdate, inv.createdAt, inv.expiresAt, inv.usedBy,
                            inv.account);
        !s)
      return base::fail(s.error());
    inv.token = invitationId(hash);
    out.push_back(inv);
  }
  // The loop also ends when reading fails; without this check a broken read would pass for a
  // shorter list.
  if (auto e = rows->err()) return base::fail(*e);
  return out;
}

base::Result<base::Json> postInvitation(App& app, http::Request& r) {
  auto body = http::readJSON(r);
  if (!body) return base::fail(body.error());
  std::string name, role, birthdate;
  int64_t days = 0;
  if (auto e = http::memberInto(*body, "name", "a text", name); !e) return base::fail(e.error());
  if (auto e = http::memberInto(*body, "role", "a text", role); !e) return base::fail(e.error());
  if (auto e = http::memberInto(*body, "birthdate", "a text", birthdate); !e) return base::fail(e.error());
  // A value left at 0 is not refused: invitationDays turns it into 7.
  if (auto e = http::memberInto(*body, "days", "a whole number", days); !e) return base::fail(e.error());
  auto inv = createInvitation(app, r, currentAccount(r)->id, name, role, birthdate, days);
  if (!inv) return base::fail(inv.error());
  return base::Json(*inv);
}

base::Result<base::Json> deleteInvitation(App& app, http::Request& r) {
  // Here the path carries the 16-digit id from the list, not the secret that the public routes
  // take under the same name.
  const std::string id(r.pathValue("tok"));
  // SQL's substr counts from 1, so this compares the same 16 characters that invitationId cuts. An
  // id that matches no row still answers ok, so a repeated delete is harmless.
  if (auto d = app.db->exec("DELETE FROM invitations WHERE substr(token, 1, 16) = ?", id); !d)
    return base::fail(d.error());
  return base::Json{{"ok", true}};
}

base::Result<base::Json> postSignInLink(App& app, http::Request& r) {
  auto inv = signInLink(app, r, http::pathID(r, "id"), currentAccount(r)->id);
  if (!inv) return base::fail(inv.error());
  return base::Json(*inv);
}

// The live row of the secret: 404 "unknown invitation", 410 when used or expired.
base::Result<Invitation> liveInvitation(App& app, std::string_view secret) {
  auto inv = getInvitation(app, secret);
  if (!inv) return base::fail(inv.error());
  if (!invitationLive(*inv, nowOf(app))) return base::fail(inviteRefusal(410, kGone));
  return inv;
}

base::Result<base::Json> readInvite(App& app, http::Request& r) {
  auto inv = liveInvitation(app, r.pathValue("tok"));
  if (!inv) return base::fail(inv.error());
  base::Json out{{"name", inv->name}, {"role", inv->role}, {"server", publicName(app)}};
  // Sign-in links name an existing account, so the page can show its username; if that lookup
  // fails, the answer simply goes without it.
  if (inv->account != 0)
    if (auto u = getUser(app, inv->account)) out["username"] = u->username;
  return out;
}

struct AcceptBody {
  std::string username, name, password, uiLang;
  bool passkey = false;
};

base::Result<AcceptBody> readAccept(http::Request& r) {
  auto body = http::readJSON(r);
  if (!body) return base::fail(body.error());
  AcceptBody b;
  if (auto e = http::memberInto(*body, "username", "a text", b.username); !e) return base::fail(e.error());
  if (auto e = http::memberInto(*body, "name", "a text", b.name); !e) return base::fail(e.error());
  if (auto e = http::memberInto(*body, "password", "a text", b.password); !e) return base::fail(e.error());
  if (auto e = http::memberInto(*body, "ui_lang", "a text", b.uiLang); !e) return base::fail(e.error());
  if (auto e = http::memberInto(*body, "passkey", "true or false", b.passkey); !e) return base::fail(e.error());
  return b;
}

// A browser session of the account with its cookie; the answer's `user`.
base::Result<base::Json> signInAs(App& app, http::ResponseWriter& w, const http::Request& r, int64_t id) {
  auto tok = startSession(app, r, id, std::nullopt, "invite");
  if (!tok) return base::fail(tok.error());
  setSessionCookie(w, r, *tok);
  auto u = getUser(app, id);
  if (!u) return base::fail(u.error());
  return base::Json{{"user", *u}};
}

// Accepting a sign-in link: the linked account gets its password (or goes on to register a
// passkey) and is signed in.
base::Result<base::Json> acceptSignIn(App& app, http::ResponseWriter& w, const http::Request& r,
                                      const Invitation& inv, std::string_view secret, const AcceptBody& b) {
  // The length counts characters, not bytes: "pässwor" takes 8 bytes in UTF-8 but has 7 characters
  // and is refused. An empty password passes, because acceptInvite lets it through only when a
  // passkey was announced.
  if (!b.password.empty() && base::runeCount(b.password) < 8)
    return base::fail(inviteRefusal(400, "the password must be at least 8 characters long"));
  // The account may have gained a password or passkey after the link was made; a leftover link
  // must not replace its password then.
  if (signsIn(app, inv.account)) return base::fail(inviteRefusal(410, kGone));
  std::optional<std::string> hash;
  // Hashed before the transaction opens, so that the hashing does not lengthen it.
  if (!b.password.empty()) hash = hashPassword(b.password);
  bool taken = false;
  auto tx = db::inTx(*app.db, [&](db::Tx& t) -> base::Result<void> {
    // Reset inside the body as well, so that a second run of it could not keep the result of the
    // first.
    taken = false;
    // Claims the link by marking it used by its own account. The conditions repeat the live check
    // at the moment of writing: of two acceptances at once, one changes the row and the other sees
    // 0 rows, leaves `taken` false and gets 410.
    auto u = t.exec("UPDATE invitations SET used_by = user_id WHERE token = ? AND used_by IS NULL AND expires_at >= ?",
                    tokenHash(secret), nowOf(app));
    if (!u) return base::fail(u.error());
    if (u->rowsAffected == 0) return {};
    taken = true;
    if (!b.uiLang.empty())
      if (auto l = t.exec("UPDATE users SET ui_lang = ? WHERE id = ?", b.uiLang, inv.account); !l)
        return base::fail(l.error());
    // Must follow the claim: setPassHash deletes the account's unused links, and this row survives
    // as a used one only because used_by is already set.
    if (hash) return setPassHash(t, inv.account, *hash);
    return {};
  });
  if (!tx) return base::fail(tx.error());
  if (!taken) return base::fail(inviteRefusal(410, kGone));
  // Done after the commit; dropped earlier, an entry could be loaded again from the old row by a
  // parallel request.
  invalidateUserCache(app);
  auto u = getUser(app, inv.account);
  if (!u) return base::fail(inviteRefusal(410, kGone));
  kInviteLog.infof("Account {} signed in with its sign-in link", console::bold(u->username));
  return signInAs(app, w, r, inv.account);
}

base::Result<base::Json> acceptInvite(App& app, http::ResponseWriter& w, http::Request& r) {
  auto b = readAccept(r);
  if (!b) return base::fail(b.error());
  const std::string secret(r.pathValue("tok"));
  auto inv = liveInvitation(app, secret);
  if (!inv) return base::fail(inv.error());
  // Checked after the invitation itself, so a dead link answers 404 or 410 whatever the body
  // holds.
  if (b->password.empty() && !b->passkey) return base::fail(inviteRefusal(400, "password or passkey required"));
  // For a sign-in link the username and name in the body are ignored, since the account already
  // has its own.
  if (inv->account != 0) return acceptSignIn(app, w, r, *inv, secret, *b);
  NewUserDetails details;
  details.birthdate = inv->birthdate;
  details.uiLang = b->uiLang;
  // Role and birth date come from the invitation, not the body, so the invited person cannot
  // choose them. The account is made before the claim because used_by has to hold its id.
  auto id = createUser(app, b->username, b->name.empty() ? inv->name : b->name, inv->role, b->password, details);
  if (!id) return base::fail(id.error());
  // One acceptance wins; the loser's account goes again.
  auto used = app.db->exec(
      "UPDATE invitations SET used_by = ? WHERE token = ? AND used_by IS NULL AND expires_at >= ?", *id,
      tokenHash(secret), nowOf(app));
  // A failed update and a lost race both remove the new account, but they answer differently: the
  // database's error for the first, 410 for the second.
  if (!used || used->rowsAffected == 0) {
    db::bestEffort(app.db->exec("DELETE FROM users WHERE id = ?", *id));
    if (!used) return base::fail(used.error());
    return base::fail(inviteRefusal(410, kGone));
  }
  // Waits until the invitation is claimed, so an account about to be removed gets no defaults.
  applyDefaultLangs(app, *id);
  kInviteLog.infof("New account {} created from an invitation {}", console::bold(base::trimSpace(b->username)),
             console::dim("(" + inv->role + ")"));
  return signInAs(app, w, r, *id);
}

base::Result<base::Json> inviteCard(App& app, http::Request& r) {
  auto card = cardOf(app, r.pathValue("tok"));
  // cardOf gives no reason for an absent card, so each such case answers 410, without the separate
  // 404 of liveInvitation.
  if (!card) return base::fail(inviteRefusal(410, kGone));
  return base::Json{{"title", card->title}, {"description", card->description}};
}

// The JSON form of an invitation. The link is set only by the two functions that make rows, so
// listed rows leave it out; "token" is the short id, not the secret.
constexpr base::Fields kInvitation{
    base::field("token", &Invitation::token),
    base::field("role", &Invitation::role),
    base::field("name", &Invitation::name),
    base::omitEmpty("birthdate", &Invitation::birthdate),
    base::field("created_at", &Invitation::createdAt),
    base::field("expires_at", &Invitation::expiresAt),
    base::omitEmpty("used_by", &Invitation::usedBy),
    base::omitEmpty("link", &Invitation::link),
    base::omitEmpty("account", &Invitation::account)};
}  // namespace

// nlohmann/json finds this by argument-dependent lookup, which is what lets the handlers build a
// base::Json straight from an Invitation.
void to_json(nlohmann::ordered_json& j, const Invitation& i) { kInvitation.write(j, i); }

// Enough to name a row for deletion, yet no way to open it: getInvitation hashes what it is given
// and compares the whole hash.
std::string invitationId(std::string_view storedHash) { return std::string(storedHash.substr(0, 16)); }

// Values outside 1 to 60 fall back to 7 rather than to the nearest bound: 60 stays 60, while 61, 0
// and -3 all give 7.
int64_t invitationDays(int64_t days) { return days >= 1 && days <= 60 ? days : 7; }

// The second of expiry still counts as live: with expiresAt 1000, now 1000 passes and 1001 does
// not. The UPDATE conditions of both acceptances use the same bound and must change with it.
bool invitationLive(const Invitation& inv, int64_t now) { return inv.usedBy == 0 && inv.expiresAt >= now; }

base::Result<Invitation> createInvitation(App& app, const http::Request& r, int64_t maker, std::string_view name,
                                          std::string_view role, std::string_view birthdate, int64_t days) {
  if (!birthdate.empty() && !validDate(birthdate)) return base::fail(inviteRefusal(400, "invalid birth date (YYYY-MM-DD)"));
  Invitation inv;
  // Anything but exactly "admin" becomes "user", so a misspelt role never grants more rights.
  inv.role = role == "admin" ? "admin" : "user";
  inv.name = std::string(name);
  inv.birthdate = std::string(birthdate);
  inv.createdAt = nowOf(app);
  inv.expiresAt = inv.createdAt + invitationDays(days) * kDay;
  const std::string secret = randToken(kSecretBytes), hash = tokenHash(secret);
  // An empty birth date is stored as NULL, which kColumns reads back as an empty text.
  const std::optional<std::string> birth = birthdate.empty() ? std::nullopt : std::optional<std::string>(birthdate);
  // A maker of 0 stands for no account and is stored as NULL.
  const db::Value by = maker == 0 ? db::Value() : db::Value(maker);
  if (auto w = app.db->exec(
          "INSERT INTO invitations(token, role, name, birthdate, created_by, created_at, expires_at) "
          "VALUES (?, ?, ?, ?, ?, ?, ?)",
          hash, inv.role, inv.name, birth, by, inv.createdAt, inv.expiresAt);
      !w)
    return base::fail(w.error());
  // Filled in after the insert succeeded, so no link is handed out for a row that was not stored.
  inv.token = invitationId(hash);
  inv.link = linkOf(app, r, secret);
  return inv;
}

base::Result<Invitation> signInLink(App& app, const http::Request& r, int64_t user, int64_t maker) {
  auto u = getUser(app, user);
  // A profile gets the same 404 as an unknown user, so no sign-in link can be made for one.
  if (!u || u->profile) return base::fail(http::errNotFound());
  if (signsIn(app, user)) return base::fail(inviteRefusal(409, "this account signs in already"));
  int64_t suspended = 0;
  if (auto q = app.db->queryRow("SELECT suspended FROM users WHERE id = ?", user).scan(suspended); !q)
    return base::fail(q.error());
  if (suspended != 0) return base::fail(inviteRefusal(403, "this account is suspended"));
  Invitation inv;
  inv.role = u->role;
  inv.name = u->name.empty() ? u->username : u->name;
  inv.createdAt = nowOf(app);
  inv.expiresAt = inv.createdAt + kSignInLinkDays * kDay;
  inv.account = user;
  const std::string secret = randToken(kSecretBytes), hash = tokenHash(secret);
  const db::Value by = maker == 0 ? db::Value() : db::Value(maker);
  // Deleting and inserting together leaves the account one unused link, the newest. If the insert
  // fails, the deletion is undone and the earlier link keeps working.
  auto tx = db::inTx(*app.db, [&](db::Tx& t) -> base::Result<void> {
    if (auto d = t.exec("DELETE FROM invitations WHERE user_id = ? AND used_by IS NULL", user); !d)
      return base::fail(d.error());
    return db::asVoid(t.exec(
        "INSERT INTO invitations(token, role, name, created_by, created_at, expires_at, user_id) "
        "VALUES (?, ?, ?, ?, ?, ?, ?)",
        hash, inv.role, inv.name, by, inv.createdAt, inv.expiresAt, user));
  });
  if (!tx) return base::fail(tx.error());
  inv.token = invitationId(hash);
  inv.link = linkOf(app, r, secret);
  return inv;
}

base::Result<Invitation> getInvitation(App& app, std::string_view secret) {
  auto inv = scanInvitation(
      app.db->queryRow(std::string("SELECT ") + kColumns + " FROM invitations WHERE token = ?", tokenHash(secret)));
  if (!inv) {
    // Only a missing row means an unknown invitation; other database errors pass on unchanged, so
    // an outage does not look like a wrong link.
    if (db::isNoRows(inv.error())) return base::fail(inviteRefusal(404, "unknown invitation"));
    return base::fail(inv.error());
  }
  return inv;
}

bool signsIn(App& app, int64_t user) {
  int64_t n = 0;
  // Adds 1 for a stored password to the number of passkeys: a password and two passkeys give 3,
  // and any sum above 0 means the account has a way in.
  return app.db
             ->queryRow("SELECT (SELECT COUNT(*) FROM users WHERE id = ? AND pass_hash IS NOT NULL) + "
                        "(SELECT COUNT(*) FROM passkeys WHERE user_id = ?)",
                        user, user)
             .scan(n) &&
         n > 0;
}

// Also withdraws the account's unused sign-in links, which a set password makes pointless.
// Ordinary invitations have no user_id and are not touched. These are two statements, so pass a
// transaction when they must hold together, as acceptSignIn does.
base::Result<void> setPassHash(db::Dbtx& tx, int64_t user, std::string_view hash) {
  if (auto u = tx.exec("UPDATE users SET pass_hash = ? WHERE id = ?", std::string(hash), user); !u)
    return base::fail(u.error());
  return db::asVoid(tx.exec("DELETE FROM invitations WHERE user_id = ? AND used_by IS NULL", user));
}

void purgeInvitations(App& app, int64_t now) {
  // Expired rows stay listed for kPurgeAfter before they go, and used rows are kept. A failure
  // here is not reported; the next hourly run selects the same rows again.
  db::bestEffort(
      app.db->exec("DELETE FROM invitations WHERE used_by IS NULL AND expires_at < ?", now - kPurgeAfter));
}

void invitationRoutes(App& app, http::Mux& mux) {
  App* a = &app;
  // Adapts the handlers that need just the request; the captured App pointer means the App must
  // outlive the mux.
  auto json = [a](base::Result<base::Json> (*fn)(App&, http::Request&)) {
    return http::handler([a, fn](http::Request& r) { return fn(*a, r); });
  };
  adminRoute(mux, "GET /api/admin/invitations", [a](http::Request& r) { return listInvitations(*a, r); });
  adminRoute(mux, "POST /api/admin/invitations", [a](http::Request& r) { return postInvitation(*a, r); });
  adminRoute(mux, "DELETE /api/admin/invitations/{tok}", [a](http::Request& r) { return deleteInvitation(*a, r); });
  adminRoute(mux, "POST /api/admin/users/{id}/signin-link", [a](http::Request& r) { return postSignInLink(*a, r); });
  // The public routes have no sign-in in front of them: the secret in the path is what admits the
  // caller.
  mux.route("GET /api/invite/{tok}", json(readInvite));
  mux.route("GET /api/invite/{tok}/card", json(inviteCard));
  // Registered by hand because acceptance needs the response writer to set the session cookie; it
  // changes state, hence the CSRF guard.
  mux.route("POST /api/invite/{tok}/accept", http::csrfGuard([a](http::ResponseWriter& w, http::Request& r) {
              auto out = acceptInvite(*a, w, r);
              if (!out) return http::writeErr(w, out.error());
              http::writeJSON(w, 200, *out);
            }));
}

}  // namespace brindel::server
