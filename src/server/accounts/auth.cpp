/*
 * Checks names and passwords against the users table, limits how often that may be tried, and
 * writes account rows and sign-in records. A sign-in first charges one attempt to the address, the
 * name and the pair of both, before any password work; a failure leaves the charge standing, a
 * success takes it back, then opens a session and sets its cookie. The attempts live in
 * mutex-guarded maps and are gone after a restart. createUser stores the hash that apiLogin later
 * compares, and refuses names longer than apiLogin reads.
 */
#include "server/accounts/auth.h"

#include <algorithm>

#include "base/jsonvalue.h"
#include "base/text.h"
#include "console/console.h"
#include "db/db.h"
#include "db/tx.h"
#include "http/api.h"
#include "http/body.h"
#include "http/origin.h"
#include "server/core/app.h"
#include "server/accounts/passwords.h"
#include "server/accounts/sessions.h"
#include "server/accounts/users.h"
#include "server/accounts/detail/auth.h"

namespace brindel::server {

namespace auth_detail {

// Shared by the sign-in rules and the pause between two logged blocks. The warning in apiLogin
// spells out 15 min, so the two must change together.
constexpr auto kWindow = std::chrono::minutes(15);
constexpr auto kIdleKey = std::chrono::hours(1);
// The size above which take sweeps idle keys, not a cap: while the keys are fresh the map keeps
// growing.
constexpr size_t kMaxKeys = 1000;
constexpr size_t kMaxName = 128;
constexpr size_t kMaxAgent = 300;

const console::Logger accounts{"accounts"};

// The first n bytes of s, shortened further to a whole UTF-8 character.
std::string_view cutUTF8(std::string_view s, size_t n) {
  // Past this line s[n] exists: it is the first byte left out. While it is a continuation byte the
  // cut would split a character, so n steps back; a lone two-byte letter with n = 1 gives an empty
  // view.
  if (s.size() <= n) return s;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return s.substr(0, n);
}

struct LoginBody {
  std::string username, password;
};
// An absent or null field stays empty and the sign-in runs its usual course with it; only a body
// that is not an object is refused outright here.
void from_json(const base::Json& j, LoginBody& b) {
  if (!j.is_object()) throw std::runtime_error("expected an object");
  if (auto it = j.find("username"); it != j.end() && !it->is_null()) b.username = it->get<std::string>();
  if (auto it = j.find("password"); it != j.end() && !it->is_null()) b.password = it->get<std::string>();
}

void refuse(http::ResponseWriter& w, int status, const std::string& msg) {
  http::writeErr(w, http::errStatus(status, msg));
}

}  // namespace auth_detail

// ---- limiter ---------------------------------------------------------------------------

base::MonoTime Limiter::now() const { return (clock_ ? clock_ : &base::realClock())->mono(); }

// Drops expired attempts for good while counting, so asking with a short window also loses what a
// longer one would still count. With a 15-minute window at minute 20, attempts at 3, 5 and 12
// leave only the last: one exactly as old as the window is gone.
int Limiter::count(std::string_view key, base::Duration window, base::MonoTime now) {
  auto it = hits_.find(key);
  if (it == hits_.end()) return 0;
  auto& v = it->second;
  auto from = now - window;
  v.erase(v.begin(), std::find_if(v.begin(), v.end(), [&](base::MonoTime t) { return t > from; }));
  if (v.empty()) {
    // No key stays behind with an empty list, and iterators to this key end here.
    hits_.erase(it);
    return 0;
  }
  return static_cast<int>(v.size());
}

bool Limiter::take(std::initializer_list<AttemptRule> rules) {
  std::lock_guard lk(mu_);
  auto t = now();
  // Every rule is checked before anything is recorded, so a refused attempt does not prolong the
  // block. With max 10, ten attempts pass and the eleventh is refused. If ten other addresses have
  // filled a name's key, a new address still passes once; that attempt fills its pair key, so its
  // next one is refused.
  for (const AttemptRule& r : rules)
    if (count(r.key, r.window, t) >= r.max && (r.onlyWith.empty() || count(r.onlyWith, r.window, t) > 0))
      return false;
  if (hits_.size() > auth_detail::kMaxKeys) {
    for (auto it = hits_.begin(); it != hits_.end();)
      it = it->second.empty() || t - it->second.back() > auth_detail::kIdleKey ? hits_.erase(it) : std::next(it);
  }
  // Looks the keys up afresh, since count may have erased some. A key named in two rules would be
  // charged twice for one attempt.
  for (const AttemptRule& r : rules) {
    // The key is copied into the map only when it is new.
    auto it = hits_.lower_bound(r.key);
    if (it == hits_.end() || it->first != r.key)
      it = hits_.emplace_hint(it, std::string(r.key), Attempts{});
    it->second.push_back(t);
  }
  return true;
}

void Limiter::give(std::initializer_list<std::string_view> giveBack, std::initializer_list<std::string_view> forget) {
  std::lock_guard lk(mu_);
  // The newest entry may belong to a concurrent attempt, but only the number matters. A key
  // already expired or cleared is skipped.
  for (std::string_view k : giveBack) {
    auto it = hits_.find(k);
    if (it == hits_.end()) continue;
    if (it->second.size() < 2)
      hits_.erase(it);
    else
      it->second.pop_back();
  }
  for (std::string_view k : forget)
    if (auto it = hits_.find(k); it != hits_.end()) hits_.erase(it);
}

void Limiter::reset(std::string_view key) { give({}, {key}); }

bool Limiter::firstBlock(std::string_view key) {
  std::lock_guard lk(mu_);
  auto t = now();
  // A silent call does not move the stored time, so a lasting block is logged once per window:
  // after a line at minute 0, blocks at 5 and 14 stay quiet and one at 15 logs again.
  if (auto it = warned_.find(key); it != warned_.end() && t - it->second < auth_detail::kWindow) return false;
  for (auto it = warned_.begin(); it != warned_.end();)
    it = t - it->second >= auth_detail::kWindow ? warned_.erase(it) : std::next(it);
  warned_.insert_or_assign(std::string(key), t);
  return true;
}

int Limiter::attempts(std::string_view key, base::Duration window) {
  std::lock_guard lk(mu_);
  return count(key, window, now());
}

size_t Limiter::keys() {
  std::lock_guard lk(mu_);
  // Includes keys whose attempts have expired but have not been counted or swept since.
  return hits_.size();
}

void Limiter::clear() {
  std::lock_guard lk(mu_);
  hits_.clear();
  warned_.clear();
}

void Limiter::setClock(base::Clock* clock) {
  std::lock_guard lk(mu_);
  // Times already stored came from the previous clock and are compared with the new one from here
  // on, unless clear is called.
  clock_ = clock;
}

// split_ is the index of the line break. For an 8-byte address and a 5-byte name it is 3 + 8 = 11,
// the name's key starts at 12, and the whole takes 11 + 3 + 5 = 19 bytes.
SignInKeys::SignInKeys(std::string_view ip, std::string_view lowerName) : split_(3 + ip.size()) {
  pair_.reserve(split_ + 3 + lowerName.size());
  pair_.append("ip:").append(ip).append("\nu:").append(lowerName);
}

// Both accessors need the state that installAuth makes.
Limiter& signInLimiter(App& app) { return app.auth->signIns; }
Limiter& codeLimiter(App& app) { return app.auth->codes; }

// ---- sign-in and sign-out ----------------------------------------------------------------

void apiLogin(App& app, http::ResponseWriter& w, http::Request& r) {
  using namespace auth_detail;
  LoginBody body;
  if (auto ok = http::readJSON(r, body); !ok) return http::writeErr(w, ok.error());
  // Bounds what the limiter's keys, the query and the log line carry. createUser refuses longer
  // names, so no account it makes is cut short.
  std::string name(body.username.substr(0, std::min(body.username.size(), kMaxName)));
  std::string ip = http::clientIP(r, app.origin->proxies);
  const SignInKeys keys(ip, base::toLower(name));
  auto& lim = signInLimiter(app);
  // Ten failures of a name from one address lock that address out of the name. Ten from
  // anywhere refuse only addresses that have failed for the name themselves: someone who
  // guesses from many addresses is slowed down to one guess per fresh address, but cannot
  // lock the account's owner out.
  if (!lim.take({{keys.address(), 20, kWindow},
                 {keys.pair(), 10, kWindow},
                 {keys.name(), 10, kWindow, keys.pair()}})) {
    if (lim.firstBlock(keys.pair()))
      accounts.warnf("Too many sign-in attempts for {} from {}: blocked for 15 min", base::quote(name), ip);
    return refuse(w, 429, "too many attempts, try again in a few minutes");
  }
  int64_t id = 0;
  // Stays empty for an account without a password, which therefore can never match below.
  std::optional<std::string> hash;
  auto found = app.db->queryRow("SELECT id, pass_hash FROM users WHERE username = ? AND parent_id IS NULL", name)
                   .scan(id, hash);
  bool match = false;
  if (found && hash) {
    match = checkPassword(body.password, *hash);
  } else {
    // The same work as a wrong password: nothing tells an unknown name from a known one.
    (void)checkPassword(body.password, dummyHash());
  }
  if (!match) return refuse(w, 401, "incorrect username or password");
  // Only this attempt is taken off the address, so its earlier failures still count: signing in to
  // one account does not wipe out guesses at others. The name's key is emptied for all addresses.
  lim.give({keys.address()}, {keys.pair(), keys.name()});
  auto tok = startSession(app, r, id, std::nullopt, "password");
  if (!tok) return http::writeErr(w, tok.error());
  setSessionCookie(w, r, *tok);
  auto u = getUser(app, id);
  if (!u) return http::writeErr(w, u.error());
  http::writeJSON(w, 200, base::Json{{"user", *u}});
}

void apiLogout(App& app, http::ResponseWriter& w, http::Request& r) {
  // Whatever the session's state (acting as a profile, still to choose one), signing out
  // ends it: a cookie that lives 90 days must always be endable.
  if (std::string tok = sessionToken(r); !tok.empty()) {
    // The sessions table is searched by the token's hash, not by the cookie's value.
    std::string h = tokenHash(tok);
    db::bestEffort(app.db->exec("DELETE FROM sessions WHERE token = ?", h));
    forgetSession(app, h);
  }
  // An empty value with Max-Age=0 makes the browser drop the cookie, even when no session was
  // found. Browsers accept a __Host- name only with Secure and Path=/, over a secure connection,
  // hence the second header only under TLS.
  w.header().add("Set-Cookie", "brindel_session=; Path=/; Max-Age=0; HttpOnly");
  if (r.tls) w.header().add("Set-Cookie", "__Host-brindel_session=; Path=/; Max-Age=0; HttpOnly; Secure");
  http::writeJSON(w, 200, base::Json{{"ok", true}});
}

// ---- accounts and their sign-in record -----------------------------------------------------

base::Result<int64_t> createUser(App& app, std::string_view username, std::string_view name, std::string_view role,
                                 std::string_view password, const NewUserDetails& details) {
  std::string user(base::trimSpace(username)), display(name), roleText(role);
  if (user.size() < 2) return std::unexpected(http::errStatus(400, "username too short"));
  // The sign-in reads no more of a name than this: a longer one could never sign in.
  if (user.size() > auth_detail::kMaxName) return std::unexpected(http::errStatus(400, "username too long"));
  if (!details.birthdate.empty() && !validDate(details.birthdate))
    return std::unexpected(http::errStatus(400, "invalid birth date (YYYY-MM-DD)"));
  std::optional<std::string> hash;
  if (!password.empty()) {
    // Counts characters, whereas the username limits above count bytes.
    if (base::runeCount(password) < 8)
      return std::unexpected(http::errStatus(400, "the password must be at least 8 characters long"));
    hash = hashPassword(password);
  }
  std::optional<std::string> birth;
  if (!details.birthdate.empty()) birth = details.birthdate;
  auto res = app.db->exec(
      "INSERT INTO users(username, name, role, pass_hash, birthdate, audio_langs, sub_langs, ui_lang, created_at) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
      user, display, roleText, hash, birth, base::dumpJSON(base::Json(details.audioLangs)),
      base::dumpJSON(base::Json(details.subLangs)), details.uiLang.empty() ? std::string("en") : details.uiLang,
      base::unixSeconds(app.clock->now()));
  if (!res) {
    // The low byte of an extended SQLite code is its primary code: 2067 & 0xff = 19, a constraint
    // failure. NOT NULL and CHECK failures share it, so the text decides. Letting the insert fail
    // also settles two simultaneous requests for one name.
    if ((db::sqliteCode(res.error()) & 0xff) == 19 && res.error().message().find("UNIQUE") != std::string::npos)
      return std::unexpected(http::errStatus(409, "this username already exists"));
    return std::unexpected(res.error());
  }
  return res->lastInsertId;
}

void logLoginAt(db::DB& d, int64_t account, std::string_view how, std::string_view ip, std::string_view agent,
                int64_t now) {
  // Owned texts: an empty view may carry no data, which would bind as NULL.
  std::string ipText(ip), agentText(auth_detail::cutUTF8(agent, auth_detail::kMaxAgent)), howText(how);
  db::bestEffort(d.exec("INSERT INTO logins(user_id, at, ip, agent, how) VALUES (?, ?, ?, ?, ?)", account, now,
                        ipText, agentText, howText));
  // Prunes only this account's rows, measured from the same now as the insert. The year is a
  // calendar one, 366 days across a leap day; strftime returns text, so the cast keeps the
  // comparison numeric.
  db::bestEffort(d.exec(
      "DELETE FROM logins WHERE user_id = ? AND at < CAST(strftime('%s', ?, 'unixepoch', '-1 year') AS INTEGER)",
      account, now));
}

void logLogin(App& app, int64_t account, std::string_view how, std::string_view ip, std::string_view agent) {
  logLoginAt(*app.db, account, how, ip, agent, base::unixSeconds(app.clock->now()));
}

}  // namespace brindel::server
