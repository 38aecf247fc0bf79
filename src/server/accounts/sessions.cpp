/*
 * Resolves a request's token to the user it acts as, and creates, renews and drops the sessions
 * behind such tokens. withUser takes the token from the Authorization header or a cookie,
 * sessionState looks up its hash in a cache and then the database, and the result is attached to
 * the request before the next handler runs. All requests share the cache, keyed by hash and
 * guarded by `mu`; the world loader has its own lock. A change to a session or its user shows at
 * once only if the cache entry is dropped, otherwise when it turns 30 s old.
 */
#include "server/accounts/sessions.h"

#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "base/text.h"
#include "base/url.h"
#include "connect/naming.h"
#include "db/db.h"
#include "http/api.h"
#include "http/origin.h"
#include "server/core/app.h"
#include "server/accounts/auth.h"
#include "server/accounts/passwords.h"
#include "server/accounts/detail/sessions.h"

namespace brindel::server {

namespace sessions_detail {

constexpr auto kFresh = std::chrono::seconds(30);  // a cache entry is reused this long
constexpr auto kStale = std::chrono::seconds(60);  // the sweep removes entries older than this
constexpr int64_t kRenewAfter = 300;               // idle seconds before last_seen is rewritten
constexpr int64_t kVisitAfter = 1800;              // idle seconds that make a use a visit

int64_t unixNow(App& app) { return base::unixSeconds(app.clock->now()); }

// The host of the request without its port, lower-cased.
std::string requestHost(const http::Request& r) { return base::toLower(base::hostOf(r.header("Host"))); }

void expire(SessionsState& c, std::string_view hash) {
  std::unique_lock lk(c.mu);
  c.entries.erase(std::string(hash));
}

void store(SessionsState& c, const std::string& hash, const CachedUser& e, base::SysTime now) {
  std::unique_lock lk(c.mu);
  c.entries.insert_or_assign(hash, e);
  // Every 512th store walks the whole map under the exclusive lock, so entries of tokens that
  // never come back do not pile up.
  if (++c.stores % 512 == 0) {
    for (auto it = c.entries.begin(); it != c.entries.end();)
      it = now - it->second.at > kStale ? c.entries.erase(it) : std::next(it);
  }
}

// Rewrites last_seen and the expiry while last_seen still holds what was read; a visit
// leaves one sign-in record however many requests race.
void renew(std::shared_ptr<db::DB> d, std::string hash, int64_t seen, int64_t now, bool visit, int64_t account,
           std::string ip, std::string agent) {
  // Two requests that both read last_seen 1000 may try to renew at 5000: the first matches the
  // row, the second finds 5000 there, changes nothing and so logs no visit.
  auto res = d->exec("UPDATE sessions SET last_seen = ?, expires_at = ? WHERE token = ? AND last_seen = ?", now,
                     now + kSessionSeconds, hash, seen);
  if (!res) return;  // the next request after 300 s tries again
  if (visit && res->rowsAffected == 1) logLoginAt(*d, account, "visit", ip, agent, now);
}

}  // namespace sessions_detail

// An audience other than the two named suits everyone.
bool worldSuits(std::string_view audience, const User& u) {
  bool child = u.kids || u.junior;
  if (audience == "kids") return child;
  if (audience == "adults") return !child;
  return true;
}

// The leading dot keeps out the bare zone and names that merely end alike: for a zone z.test,
// a.z.test passes but z.test and az.test do not. The comparison is case-sensitive, so pass a
// lower-cased host.
bool inConnectZone(std::string_view host) {
  const std::string zone = "." + std::string(connect::kZone);
  return host.size() > zone.size() && host.ends_with(zone);
}

void setWorldLoader(App& app, WorldLoader load) {
  std::lock_guard lk(app.sessions->loaderMu);
  app.sessions->loader = std::move(load);
}

void invalidateUserCache(App& app) {
  std::unique_lock lk(app.sessions->mu);
  app.sessions->entries.clear();
}

void forgetSession(App& app, std::string_view hash) { sessions_detail::expire(*app.sessions, hash); }

// The row holds only the token's hash; the returned token cannot be read back later.
base::Result<std::string> insertSession(db::Dbtx& d, int64_t account, std::optional<int64_t> device, int64_t now) {
  std::string token = randToken(32);
  auto r = d.exec(
      "INSERT INTO sessions(token, user_id, device_id, created_at, expires_at, last_seen) VALUES (?, ?, ?, ?, ?, ?)",
      tokenHash(token), account, device, now, now + kSessionSeconds, now);
  if (!r) return std::unexpected(r.error());
  return token;
}

base::Result<std::string> createSession(App& app, int64_t account, std::optional<int64_t> device) {
  if (auto u = getUser(app, account); u && u->limits.disabled)
    return std::unexpected(http::errStatus(403, "this account is suspended"));
  return insertSession(*app.db, account, device, sessions_detail::unixNow(app));
}

base::Result<std::string> startSession(App& app, const http::Request& r, int64_t account,
                                       std::optional<int64_t> device, std::string_view how) {
  auto tok = createSession(app, account, device);
  if (!tok) return tok;
  logLogin(app, account, how, http::clientIP(r, app.origin->proxies), r.header("User-Agent"));
  return tok;
}

void setSessionCookie(http::ResponseWriter& w, const http::Request& r, std::string_view token) {
  // Browsers accept the __Host- prefix only with Secure, Path=/ and no Domain, so these attributes
  // must stay together. Plain HTTP cannot meet that and uses the bare name.
  std::string c = r.tls ? "__Host-brindel_session=" : "brindel_session=";
  c += token;
  c += "; Path=/; Max-Age=" + std::to_string(kSessionSeconds) + "; HttpOnly";
  if (r.tls) c += "; Secure";
  c += "; SameSite=Lax";
  w.header().add("Set-Cookie", c);
}

// The first cookie of that name wins, and one pair of enclosing quotes is removed. An empty value
// is returned as an empty string, not as none.
std::optional<std::string> requestCookie(const http::Request& r, std::string_view name) {
  for (std::string_view line : r.headers.values("Cookie")) {
    for (const std::string& part : base::split(line, ";")) {
      std::string_view p = base::trimSpace(part);
      auto eq = p.find('=');
      if (eq == std::string_view::npos || base::trimSpace(p.substr(0, eq)) != name) continue;
      std::string_view v = base::trimSpace(p.substr(eq + 1));
      if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
      return std::string(v);
    }
  }
  return std::nullopt;
}

std::string sessionToken(const http::Request& r) {
  std::string_view auth = r.header("Authorization");
  if (auth.starts_with("Bearer ")) return std::string(auth.substr(7));
  if (r.tls) {
    if (auto c = requestCookie(r, "__Host-brindel_session")) return *c;
    // A sibling host can set an unprefixed cookie for the shared parent domain, so under the zone
    // that name is not accepted over TLS.
    if (inConnectZone(sessions_detail::requestHost(r))) return "";
  }
  return requestCookie(r, "brindel_session").value_or("");
}

std::optional<CachedUser> sessionState(App& app, std::string_view token, const http::Request* r) {
  using namespace sessions_detail;
  if (token.empty()) return std::nullopt;
  std::string h = tokenHash(token);
  base::SysTime nowT = app.clock->now();
  SessionsState& c = *app.sessions;
  {
    std::shared_lock lk(c.mu);
    auto it = c.entries.find(h);
    // A hit skips the expiry and suspension checks and the renewal below; they run at the next
    // miss.
    if (it != c.entries.end() && nowT - it->second.at < kFresh) return it->second;
  }
  int64_t now = base::unixSeconds(nowT);
  int64_t userID = 0, expires = 0, seen = 0, profileID = 0, world = 0;
  bool junior = false;
  auto read = app.db
                  ->queryRow(
                      "SELECT user_id, expires_at, last_seen, COALESCE(profile_id, 0), junior, COALESCE(world, 0) "
                      "FROM sessions WHERE token = ?",
                      h)
                  .scan(userID, expires, seen, profileID, junior, world);
  // A failed read counts as no session; one expiring exactly now still holds.
  if (!read || expires < now) {
    expire(c, h);
    return std::nullopt;
  }
  auto acct = getUser(app, userID);
  if (!acct || acct->limits.disabled) {
    expire(c, h);
    return std::nullopt;
  }
  auto account = std::make_shared<const User>(std::move(*acct));
  // Both pointers start at the account; only `u` is replaced below. The entry's age counts from
  // before the reads.
  CachedUser e{account, account, false, nowT};
  if (profileID == 0) {
    e.choose = profileCount(app, account->id) > 0;
  } else if (profileID != account->id) {
    // The parent_id condition keeps a session from acting as another account's profile. If no row
    // matches, the user stays the account and must choose again.
    auto p = readUser(*app.db, nowT, "WHERE id = ? AND parent_id = ?", profileID, account->id);
    if (!p) {
      e.choose = true;
    } else {
      asProfileOf(*p, *account);
      e.u = std::make_shared<const User>(std::move(*p));
    }
  }
  // Cached users are shared and const, so a copy is changed. This precedes the world check because
  // worldSuits counts a junior as a child.
  if (junior && !e.u->kids) {
    auto j = std::make_shared<User>(*e.u);
    j->junior = true;
    e.u = std::move(j);
  }
  if (world != 0) {
    WorldLoader load;
    {
      std::lock_guard lk(c.loaderMu);
      // Copied so that the loader runs without the lock.
      load = c.loader;
    }
    std::optional<WorldGroup> g;
    if (load) g = load(app, world);
    if (g && g->world && worldSuits(g->audience, *e.u)) {
      auto w = std::make_shared<User>(*e.u);
      w->world = WorldRef{g->id, g->name, g->style};
      e.u = std::move(w);
    }
  }
  int64_t idle = now - seen;
  // Idle 300 s writes nothing, 301 s renews, and 1801 s also counts as a visit if a request is
  // given.
  if (idle > kRenewAfter) {
    bool visit = idle > kVisitAfter && r != nullptr;
    std::string ip, agent;
    if (r) {
      ip = http::clientIP(*r, app.origin->proxies);
      agent = std::string(r->header("User-Agent"));
    }
    // The task may outlive the request, so it captures copies.
    app.wg.go("session renewal", [d = app.db, h, seen, now, visit, id = account->id, ip, agent] {
      renew(d, h, seen, now, visit, id, ip, agent);
    });
  }
  store(c, h, e, nowT);
  return e;
}

http::Handler withUser(App& app, http::Handler next) {
  // The dummy hash of the sign-in is made in the background when the first request comes,
  // so that the first sign-in naming nobody takes no longer than any other, without a
  // password hash (two cores, 64 MiB) at every start of the server.
  auto once = std::make_shared<std::once_flag>();
  // Copies of the handler share one flag through the pointer. A request without a valid session
  // still goes on, with no user set.
  return [&app, once, next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
    std::call_once(*once, [&app] { app.wg.go("sign-in dummy hash", [] { (void)dummyHash(); }); });
    if (auto e = sessionState(app, sessionToken(r), &r)) setRequestUser(r, {e->u, e->acct, e->choose});
    next(w, r);
  };
}

}  // namespace brindel::server
