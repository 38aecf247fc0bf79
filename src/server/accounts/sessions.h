// Sign-in sessions: a random token that the client keeps (cookie or bearer header) and whose
// hash names a row of sessions; the per-request lookup that puts the acting user into the
// request, with a 30 s cache and a renewal in the background while the session is in use.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "http/server.h"
#include "server/accounts/users.h"

namespace brindel::db {
class Dbtx;
}

namespace brindel::server {

class App;

// A session lasts 90 days after its last renewal; the cookie as long.
constexpr int64_t kSessionSeconds = 7776000;

// One entry of the session cache.
struct CachedUser {
  std::shared_ptr<const User> u;     // the acting user
  std::shared_ptr<const User> acct;  // the account
  bool choose = false;               // the account must still choose a profile
  base::SysTime at;                  // when the entry was loaded
};

// Writes a new session of the account (and the paired device) and gives its token; only
// the token's hash is stored.
base::Result<std::string> insertSession(db::Dbtx& d, int64_t account, std::optional<int64_t> device, int64_t now);
// Refuses a suspended account (403 "this account is suspended"), then insertSession.
base::Result<std::string> createSession(App& app, int64_t account, std::optional<int64_t> device = std::nullopt);
// createSession, then the sign-in record of the given kind ("password", "passkey",
// "invite", "setup") with the client's address and User-Agent.
base::Result<std::string> startSession(App& app, const http::Request& r, int64_t account,
                                       std::optional<int64_t> device, std::string_view how);

// "__Host-brindel_session" with Secure over TLS, else "brindel_session"; Path "/",
// HttpOnly, SameSite Lax, 90 days.
void setSessionCookie(http::ResponseWriter& w, const http::Request& r, std::string_view token);
// The token of the request: a bearer header first (even an empty one), then over TLS the
// "__Host-" cookie, then the plain cookie (not over TLS on a host of the remote-access zone).
std::string sessionToken(const http::Request& r);
// The first value of the named cookie, if any.
std::optional<std::string> requestCookie(const http::Request& r, std::string_view name);

// The state of a session token: none for an empty, unknown, expired or suspended one. The
// request, when given, is the one a visit is recorded for. Entries are shared: never change
// what an entry points to.
std::optional<CachedUser> sessionState(App& app, std::string_view token, const http::Request* r);

// The session layer of the chain: attaches the acting user, the account and the
// choose-a-profile flag to a request that carries a valid session.
http::Handler withUser(App& app, http::Handler next);

// Makes the App's session cache and puts the session lookup into the handler chain.
void installSessions(App& app);

// Forgets every cached session of the App, so that the next request of each reads the
// database again. Every change to users, profiles, sessions, preferences or worlds calls it.
void invalidateUserCache(App& app);
// Forgets the cached entry of one session (by its token's hash).
void forgetSession(App& app, std::string_view tokenHash);

// A collection as the session lookup needs it, from the collections of the library.
struct WorldGroup {
  int64_t id = 0;
  std::string name;
  bool world = false;    // the collection is a world
  std::string style;     // the world's style
  std::string audience;  // "all" (or empty), "adults" or "kids"
};
// How a session's world is loaded; none when it cannot be (the session then shows the whole
// library). The collections set it from their install function; without it no session is in
// a world. Safe to set from any thread.
// The audience rule of worlds: "kids" worlds are offered to young viewers only (a Kids
// profile or a session in junior mode), "adults" worlds to the others, any other to everyone.
bool worldSuits(std::string_view audience, const User& u);

using WorldLoader = std::function<std::optional<WorldGroup>(App&, int64_t id)>;
void setWorldLoader(App& app, WorldLoader load);

// Whether a host (port removed, lower-cased) lies in the remote-access naming zone.
bool inConnectZone(std::string_view host);

}  // namespace brindel::server
