// Passkeys: registering discoverable credentials for the signed-in account, signing in with
// one of them without a username, and listing and removing them. The relying party is
// derived from the public address of each request; a ceremony's state waits in the App's
// map between its begin and its finish, at most 1000 of them, each valid under 300 s and
// taken once.
#include "server/accounts/accounts.h"

#include "server/accounts/detail/invites.h"
#include "server/accounts/detail/webauthn.h"

#include <chrono>

#include "base/jsonvalue.h"
#include "base/url.h"
#include "db/db.h"
#include "db/read.h"
#include "db/tx.h"
#include "http/api.h"
#include "http/origin.h"
#include "server/accounts/auth.h"
#include "server/accounts/passwords.h"
#include "server/accounts/sessions.h"
#include "server/accounts/users.h"
#include "server/core/announce.h"
#include "server/core/app.h"
#include "server/remote/network.h"
#include "server/web/http.h"

namespace brindel::server {

namespace {

using namespace std::chrono_literals;

// Ceremonies of registration and of login share this one bound. Since loginBegin files one without
// a signed-in user, the map needs a limit that doesn't depend on the number of accounts.
constexpr size_t kCeremoniesMost = 1000;
constexpr int64_t kCeremonySeconds = 300;
// 12 bytes make a key of 16 base64url characters, so it goes into the query of the finish request
// without escaping.
constexpr size_t kCeremonyKeyBytes = 12;
// One window for both login limits, which are counted per client address: 30 begins and 20
// finishes.
constexpr base::Duration kPasskeyWindow = 15min;
constexpr const char* kNeedsName = "passkeys require a domain name (not an IP address)";
constexpr const char* kNotRecognized = "passkey not recognized";

base::Error passkeyRefusal(int status, std::string msg) { return http::errStatus(status, std::move(msg)); }

int64_t passkeyNow(App& app) { return base::unixSeconds(app.clock->now()); }

// The account id as the 8 bytes of a user handle, big-endian, and back.
std::string handleOf(int64_t id) {
  std::string out(8, '\0');
  // Fills from the last byte back, taking the low 8 bits and shifting them away: 258 is 0x0102, so
  // out[7] becomes 2, out[6] becomes 1 and the other six stay 0. The byte order must match
  // accountOfHandle, and handles already registered with authenticators depend on it.
  for (int i = 7; i >= 0; --i, id >>= 8) out[size_t(i)] = static_cast<char>(id & 0xff);
  return out;
}
std::optional<int64_t> accountOfHandle(std::string_view h) {
  // The handle comes from the client at sign-in, so its length is checked first. Another length is
  // no account, rather than a shortened or padded id.
  if (h.size() != 8) return std::nullopt;
  uint64_t v = 0;
  // The cast to uint8_t matters where char is signed: a byte such as 0xff would otherwise widen to
  // a negative value and set all the higher bits of v.
  for (char c : h) v = (v << 8) | static_cast<uint8_t>(c);
  return static_cast<int64_t>(v);
}

// Reads the account's stored credentials, oldest first. A row whose data doesn't parse or can't be
// read as a credential is skipped, so one bad row doesn't keep the account's other passkeys from
// working. A failed query isn't reported here either: callers just see the list.
std::vector<webauthn::Credential> credentialsOf(App& app, int64_t account) {
  std::vector<webauthn::Credential> out;
  for (db::Rows& r : db::RowSeq(*app.db, "SELECT data FROM passkeys WHERE user_id = ? ORDER BY created_at, id", account)) {
    webauthn::Credential c;
    auto j = base::parseJSON(r.text(0));
    if (j && webauthn::readCredential(*j, c)) out.push_back(std::move(c));
  }
  return out;
}

// The relying party of a request: its id is the public address's host, which must be a
// name; the allowed origins are that address and the request's own origin when it names the
// same host (another port or scheme of the same name).
base::Result<webauthn::RelyingParty> webAuthnFor(App& app, const http::Request& r) {
  // The base is worked out anew for each request, so the begin and the finish of a ceremony must
  // both arrive under the same public host to get the same relying party id.
  const std::string base = publicBase(app, r);
  auto u = base::parseURL(base);
  if (!u) return base::fail(u.error());
  webauthn::RelyingParty rp;
  rp.id = u->hostname();
  // WebAuthn ties a credential to a domain, so a bare IP address can't serve as an id. Refusing
  // here stops both begins before a ceremony is filed, and both finishes before one is taken.
  if (rp.id.empty() || base::isIPAddress(rp.id)) return base::fail(passkeyRefusal(400, kNeedsName));
  rp.origins.push_back(base);
  // An Origin header that doesn't parse or names another host isn't an error at this point. It is
  // merely not added, and the finish then works with the public address as the only allowed
  // origin.
  if (std::string origin(r.header("Origin")); !origin.empty() && origin != base)
    if (auto o = base::parseURL(origin); o && o->hostname() == rp.id) rp.origins.push_back(origin);
  rp.name = publicName(app);
  if (rp.name.empty()) rp.name = "Brindel";
  return rp;
}

// Files a ceremony under a new key; 429 when 1000 are held that are all still valid.
base::Result<std::string> putWASession(App& app, const webauthn::SessionData& data, int64_t account) {
  auto& st = *app.accounts;
  const int64_t now = passkeyNow(app);
  const std::string key = randToken(kCeremonyKeyBytes);
  std::lock_guard lk(st.mu);
  // The sweep over the whole map runs only once it is full, so an ordinary begin costs one
  // insertion. Expired entries may therefore stay for long, which is why takeWASession checks the
  // age itself.
  if (st.ceremonies.size() >= kCeremoniesMost)
    std::erase_if(st.ceremonies, [&](const auto& e) { return e.second.filed < now - kCeremonySeconds; });
  if (st.ceremonies.size() >= kCeremoniesMost) return base::fail(passkeyRefusal(429, "too many attempts"));
  // The session data is kept as JSON text and read back by sessionOf. The account is the one that
  // may finish a registration, or 0 for a login, where nobody is known yet.
  st.ceremonies[key] = {base::dumpJSON(webauthn::sessionJSON(data)), account, now};
  return key;
}

// Takes the ceremony out of the map, valid or not: a ceremony is finished once.
std::optional<AccountsState::Ceremony> takeWASession(App& app, std::string_view key) {
  auto& st = *app.accounts;
  const int64_t now = passkeyNow(app);
  std::lock_guard lk(st.mu);
  auto it = st.ceremonies.find(key);
  if (it == st.ceremonies.end()) return std::nullopt;
  auto c = std::move(it->second);
  // Erased under the same lock as the lookup and before the age is checked, so two finishes with
  // the same key can't both get the ceremony.
  st.ceremonies.erase(it);
  // The limit itself is already too late: a ceremony filed at second 1000 is given out at 1299 and
  // refused at 1300.
  if (c.filed <= now - kCeremonySeconds) return std::nullopt;
  return c;
}

webauthn::SessionData sessionOf(const AccountsState::Ceremony& c) {
  auto j = base::parseJSON(c.data);
  return j ? webauthn::readSession(*j) : webauthn::SessionData{};
}

base::Result<base::Json> registerBegin(App& app, http::Request& r) {
  auto rp = webAuthnFor(app, r);
  if (!rp) return base::fail(rp.error());
  // Used below without a null check: passkeyRoutes puts requireUser and requireAccount in front of
  // the handlers that call currentAccount.
  const auto account = currentAccount(r);
  webauthn::SessionData data;
  // beginRegistration also fills data, the server's half of the ceremony, so putWASession has to
  // come after it. The browser gets only the options and the key.
  auto options = webauthn::beginRegistration(*rp, {handleOf(account->id), account->username, account->name},
                                             credentialsOf(app, account->id), data);
  auto key = putWASession(app, data, account->id);
  if (!key) return base::fail(key.error());
  return base::Json{{"key", *key}, {"options", std::move(options)}};
}

base::Result<base::Json> registerFinish(App& app, http::Request& r) {
  auto rp = webAuthnFor(app, r);
  if (!rp) return base::fail(rp.error());
  const auto account = currentAccount(r);
  // Taken before the body is read, so a malformed body or a rejected passkey uses the ceremony up
  // and the client has to begin again.
  auto c = takeWASession(app, r.query("key").value_or(""));
  // A missing, expired or already used key, another account's ceremony and a login ceremony
  // (account 0) all get this one answer.
  if (!c || c->account != account->id) return base::fail(passkeyRefusal(400, "registration session expired"));
  auto body = http::readJSON(r);
  if (!body) return base::fail(body.error());
  auto cred = webauthn::finishRegistration(*rp, sessionOf(*c), *body);
  if (!cred) return base::fail(passkeyRefusal(400, "passkey rejected: " + cred.error().message()));
  std::string name = r.query("name").value_or("");
  if (name.empty()) name = "Passkey";
  // The id is stored in the same base64 form that loginFinish uses in its update and that
  // listPasskeys hands out for deletion. Changing the form in one place would leave the others
  // matching no row.
  if (auto w = app.db->exec("INSERT INTO passkeys(id, user_id, data, name, created_at) VALUES (?, ?, ?, ?, ?)",
                            base::base64Raw(cred->id, true), account->id,
                            base::dumpJSON(webauthn::credentialJSON(*cred)), name, passkeyNow(app));
      !w)
    return base::fail(w.error());
  return base::Json{{"ok", true}};
}

base::Result<base::Json> loginBegin(App& app, http::Request& r) {
  const std::string ip = http::clientIP(r, app.origin->proxies);
  // Counted before any other work, since each begin takes a place in the shared ceremony map.
  if (!signInLimiter(app).take({{"passkey:" + ip, 30, kPasskeyWindow}}))
    return base::fail(passkeyRefusal(429, "too many attempts"));
  auto rp = webAuthnFor(app, r);
  if (!rp) return base::fail(rp.error());
  webauthn::SessionData data;
  auto options = webauthn::beginLogin(*rp, data);
  // Account 0 marks a login: loginFinish accepts nothing else, and registerFinish refuses it
  // because it compares with the signed-in account's id.
  auto key = putWASession(app, data, 0);
  if (!key) return base::fail(key.error());
  return base::Json{{"key", *key}, {"options", std::move(options)}};
}

// Answers through the ResponseWriter instead of returning JSON as the other handlers do, because a
// successful login also has to set the session cookie. The local fail writes the error, and the
// return in front of it ends the request.
void loginFinish(App& app, http::ResponseWriter& w, http::Request& r) {
  auto fail = [&](const base::Error& e) { http::writeErr(w, e); };
  const std::string ip = http::clientIP(r, app.origin->proxies);
  const std::string ipKey = "ip:" + ip, passkeyKey = "passkey:" + ip;
  auto& lim = signInLimiter(app);
  if (!lim.take({{ipKey, 20, kPasskeyWindow}})) return fail(passkeyRefusal(429, "too many attempts"));
  auto rp = webAuthnFor(app, r);
  if (!rp) return fail(rp.error());
  auto c = takeWASession(app, r.query("key").value_or(""));
  // A ceremony begun by registerBegin carries an account id and can't be turned into a sign-in
  // here.
  if (!c || c->account != 0) return fail(passkeyRefusal(400, "session expired"));
  auto body = http::readJSON(r);
  if (!body) return fail(body.error());
  int64_t account = 0;
  // The request names no user, so finishLogin asks this function with the user handle. It records
  // the account for the steps below, and only once the id has proved to be an existing user that
  // isn't a profile.
  auto lookup = [&](std::string_view handle) -> base::Result<std::vector<webauthn::Credential>> {
    auto id = accountOfHandle(handle);
    if (!id) return base::fail(base::Error(base::ErrorKind::NotFound, "unknown user"));
    auto u = getUser(app, *id);
    if (!u || u->profile) return base::fail(base::Error(base::ErrorKind::NotFound, "unknown user"));
    account = *id;
    return credentialsOf(app, *id);
  };
  auto got = webauthn::finishLogin(*rp, sessionOf(*c), *body, lookup, &app.accounts->keys);
  // The reason is dropped on purpose of the answer: an unknown account and a passkey that fails
  // the check look the same to the client.
  if (!got) return fail(passkeyRefusal(401, kNotRecognized));
  // A completed sign-in hands back what its begin and its finish took, so that many people behind
  // one address who sign in properly don't use up the limit.
  lim.give({ipKey, passkeyKey});
  // Stores the credential as finishLogin returned it, so the next login is checked against its
  // latest state. A failed write doesn't undo the sign-in.
  db::bestEffort(app.db->exec("UPDATE passkeys SET data = ? WHERE id = ? AND user_id = ?",
                              base::dumpJSON(webauthn::credentialJSON(got->credential)),
                              base::base64Raw(got->credential.id, true), account));
  auto tok = startSession(app, r, account, std::nullopt, "passkey");
  if (!tok) return fail(tok.error());
  // Has to come before writeJSON, since the cookie travels in the response headers.
  setSessionCookie(w, r, *tok);
  auto u = getUser(app, account);
  if (!u) return fail(u.error());
  http::writeJSON(w, 200, base::Json{{"user", *u}});
}

base::Result<base::Json> listPasskeys(App& app, http::Request& r) {
  base::Json out = base::Json::array();
  for (db::Rows& row : db::RowSeq(*app.db, "SELECT id, name, created_at FROM passkeys WHERE user_id = ? "
                                           "ORDER BY created_at, id",
                                  currentAccount(r)->id))
    out.push_back({{"id", row.str(0)}, {"name", row.str(1)}, {"created_at", row.int64(2)}});
  return out;
}

base::Result<base::Json> deletePasskey(App& app, http::Request& r) {
  // The user_id condition confines the deletion to the caller's own passkeys. An id that is
  // unknown or belongs to another account matches no row, and the answer is still ok.
  if (auto d = app.db->exec("DELETE FROM passkeys WHERE id = ? AND user_id = ?", std::string(r.pathValue("id")),
                            currentAccount(r)->id);
      !d)
    return base::fail(d.error());
  return base::Json{{"ok", true}};
}

}  // namespace

void passkeyRoutes(App& app, http::Mux& mux) {
  // The handlers keep this pointer, so the App must outlive the mux.
  App* a = &app;
  auto json = [a](base::Result<base::Json> (*fn)(App&, http::Request&)) {
    return http::handler([a, fn](http::Request& r) { return fn(*a, r); });
  };
  mux.route("POST /api/auth/passkey/register/begin", requireUser(requireAccount(json(registerBegin))));
  mux.route("POST /api/auth/passkey/register/finish", requireUser(requireAccount(json(registerFinish))));
  // The two login routes can't require a user, as nobody is signed in yet; csrfGuard stands in
  // front of them instead.
  mux.route("POST /api/auth/passkey/login/begin", http::csrfGuard(json(loginBegin)));
  mux.route("POST /api/auth/passkey/login/finish",
            http::csrfGuard([a](http::ResponseWriter& w, http::Request& r) { loginFinish(*a, w, r); }));
  mux.route("GET /api/me/passkeys", requireUser(requireAccount(json(listPasskeys))));
  mux.route("DELETE /api/me/passkeys/{id}", requireUser(requireAccount(json(deletePasskey))));
}

}  // namespace brindel::server
