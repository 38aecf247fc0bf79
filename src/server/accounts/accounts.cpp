// The registrar of the accounts' routes, the App's accounts state and the password change.
#include "server/accounts/accounts.h"

#include "server/accounts/detail/invites.h"
#include "server/accounts/detail/pairing.h"

#include <chrono>

#include "base/jsonvalue.h"
#include "base/text.h"
#include "db/db.h"
#include "db/tx.h"
#include "http/api.h"
#include "http/body.h"
#include "server/accounts/auth.h"
#include "server/accounts/passwords.h"
#include "server/accounts/sessions.h"
#include "server/accounts/users.h"
#include "server/accounts/seams.h"
#include "server/core/app.h"
#include "server/web/http.h"

namespace brindel::server {

namespace {

using namespace std::chrono_literals;

// The limiter key is "pw:" and the account id, so all sessions of one account draw on the same ten
// tries in 15 minutes.
constexpr int kPasswordTries = 10;
constexpr base::Duration kPasswordWindow = 15min;
// The same ten minutes are spelled out in kNotFresh, so the two change together.
constexpr int64_t kFreshSeconds = 600;
constexpr const char* kNotFresh =
    "A password can only be set within ten minutes of signing in. Sign out, sign in again with your passkey, then "
    "set it.";

base::Error passwordRefusal(int status, std::string msg) { return http::errStatus(status, std::move(msg)); }

// The request's session is a browser sign-in made at most ten minutes ago.
bool freshSession(App& app, const http::Request& r) {
  // A query that fails or finds no browser session counts as not fresh, so the change is refused.
  int64_t created = 0;
  if (!app.db->queryRow("SELECT created_at FROM sessions WHERE token = ? AND device_id IS NULL",
                        tokenHash(sessionToken(r)))
           .scan(created))
    return false;
  // The bound is inclusive: a session created at 1000 is still fresh at 1600 and no longer at
  // 1601.
  return created >= base::unixSeconds(app.clock->now()) - kFreshSeconds;
}

base::Result<base::Json> changePassword(App& app, http::Request& r) {
  auto body = http::readJSON(r);
  if (!body) return base::fail(body.error());
  std::string current, fresh;
  if (auto e = http::memberInto(*body, "current", "a text", current); !e) return base::fail(e.error());
  if (auto e = http::memberInto(*body, "new", "a text", fresh); !e) return base::fail(e.error());
  const int64_t id = currentAccount(r)->id;
  // Stays empty when pass_hash is NULL, which is an account without a password yet.
  std::optional<std::string> stored;
  if (auto q = app.db->queryRow("SELECT pass_hash FROM users WHERE id = ?", id).scan(stored); !q)
    return base::fail(q.error());
  const std::string key = "pw:" + std::to_string(id);
  auto& lim = signInLimiter(app);
  // The try is taken before the password is checked, so a wrong guess uses it up.
  if (!lim.take({{key, kPasswordTries, kPasswordWindow}}))
    return base::fail(passwordRefusal(429, "too many attempts, try again in a few minutes"));
  if (stored && !checkPassword(current, *stored)) return base::fail(passwordRefusal(403, "current password is incorrect"));
  // With no password to compare, `current` is ignored and a recent sign-in stands in as the proof.
  if (!stored && !freshSession(app, r)) return base::fail(passwordRefusal(403, kNotFresh));
  // Given back before the length check, so a proven user whose new password is too short loses no
  // try.
  lim.give({key});
  if (base::runeCount(fresh) < 8) return base::fail(passwordRefusal(400, "the password must be at least 8 characters long"));
  if (auto s = setPassword(app, id, fresh); !s) return base::fail(s.error());
  // The other browsers sign in again with the new password; paired television sets stay.
  auto d = app.db->exec("DELETE FROM sessions WHERE user_id = ? AND device_id IS NULL AND token <> ?", id,
                        tokenHash(sessionToken(r)));
  // The new password is already stored here, so the cache is emptied and playbacks are rechecked
  // even if the delete failed; its error is returned only afterwards.
  invalidateUserCache(app);
  if (AccountSeams* s = accountSeams(app); s && s->recheckPlaybacks) s->recheckPlaybacks(app, id);
  if (!d) return base::fail(d.error());
  return base::Json{{"ok", true}};
}

}  // namespace

base::Result<void> setPassword(App& app, int64_t user, std::string_view password) {
  // Hashed before the transaction opens, so the transaction is not held open by that work.
  const std::string hash = hashPassword(password);
  return db::inTx(*app.db, [&](db::Tx& tx) { return setPassHash(tx, user, hash); });
}

// Null while the App has no accounts state, so callers test the pointer as well as the hook they
// want.
AccountSeams* accountSeams(App& app) { return app.accounts ? &app.accounts->seams : nullptr; }

void apiAccounts(App& app, http::Mux& mux) {
  App* a = &app;
  // Handlers copy the App pointer and the function pointer, not this local lambda, so the App must
  // outlive the routes.
  auto json = [a](base::Result<base::Json> (*fn)(App&, http::Request&)) {
    return http::handler([a, fn](http::Request& r) { return fn(*a, r); });
  };
  invitationRoutes(app, mux);
  passkeyRoutes(app, mux);
  // changePassword uses currentAccount without a null check and relies on these two wrappers.
  mux.route("PUT /api/me/password", requireUser(requireAccount(json(changePassword))));
  pairingRoutes(app, mux);
  accountAdminRoutes(app, mux);
}

}  // namespace brindel::server
