// Television pairing and the account's paired devices. The device's polling secret and its
// session token are bearer credentials: only their SHA-256 is stored, and the secret travels
// in the query of GET /api/pair/status, which no log line of the server prints.
#include "server/remote/network.h"
#include "server/accounts/detail/pairing.h"

#include "base/digest.h"
#include "base/jsonvalue.h"
#include "base/text.h"
#include "console/console.h"
#include "db/tx.h"
#include "http/api.h"
#include "http/body.h"
#include "http/origin.h"
#include "server/accounts/auth.h"
#include "server/accounts/detail/invites.h"
#include "server/accounts/passwords.h"
#include "server/accounts/sessions.h"
#include "server/accounts/users.h"
#include "server/accounts/seams.h"
#include "server/core/app.h"
#include "server/web/http.h"

namespace brindel::server {

namespace {

using namespace std::chrono_literals;

const console::Logger kPairLog{"accounts"};

constexpr size_t kPollSecretBytes = 24;
constexpr size_t kDeviceNameMost = 100;  // bytes of a device's name kept
// Attempts allowed per client address within kAttemptWindow: the first for asking for a code, the
// second for entering one.
constexpr int kStartsMost = 30, kConfirmsMost = 15;
constexpr base::Duration kAttemptWindow = 15min;
// Shared by the failed lookup and the lost confirmation, so the answer does not tell an unknown
// code from an expired or used one.
constexpr const char* kUnknownCode = "This code is unknown or has expired. Check the code shown on your TV.";

base::Error pairRefusal(int status, std::string msg) { return http::errStatus(status, std::move(msg)); }

int64_t pairNow(App& app) { return base::unixSeconds(app.clock->now()); }

std::string clientOf(App& app, const http::Request& r) { return http::clientIP(r, app.origin->proxies); }

// The name a device gives in its body; a missing or unreadable body is no error.
std::string askedName(http::Request& r) {
  std::string name;
  if (auto body = http::readJSON(r); body && body->is_object()) base::readMember(*body, "name", name);
  // The order matters: invalid bytes are repaired first so that the cut works on valid UTF-8, and
  // blanks are trimmed first so that they do not use up the byte limit.
  name = base::cutUTF8(base::trimSpace(base::validUTF8(name)), kDeviceNameMost);
  return name.empty() ? "TV" : name;
}

// First step of a pairing. The television gets a short code to display and a long secret to poll
// with; the row starts as pending and moves to confirmed, then to paired.
base::Result<base::Json> startPairing(App& app, http::Request& r) {
  const std::string ip = clientOf(app, r), key = "pair:" + ip;
  // Taken before the body is read and the row inserted, so a refused request leaves nothing in the
  // table.
  if (!signInLimiter(app).take({{key, kStartsMost, kAttemptWindow}}))
    return base::fail(pairRefusal(429, "too many requests"));
  const std::string name = askedName(r), secret = randToken(kPollSecretBytes), code = pairCode();
  const int64_t now = pairNow(app);
  // The code is stored as it is because pendingPair looks it up directly. The secret leaves in
  // this answer only and cannot be read back from the row.
  auto made = app.db->exec(
      "INSERT INTO devices(name, code, secret, state, created_at, expires_at, ip) VALUES (?, ?, ?, 'pending', ?, ?, ?)",
      name, code, tokenHash(secret), now, now + kPairSeconds, ip);
  if (!made) return base::fail(made.error());
  base::Json out = base::Json::object();
  out["device"] = made->lastInsertId;
  out["code"] = code;
  out["secret"] = secret;
  out["expires_in"] = kPairSeconds;
  out["link"] = shareBase(app, r) + "/link";
  return out;
}

// Lets the user see which device is asking before confirming it. The row does not change, but a
// wrong code counts against the same limit as in confirmPairing.
base::Result<base::Json> checkPairing(App& app, http::Request& r) {
  auto ask = pendingPair(app, r);
  if (!ask) return base::fail(ask.error());
  base::Json out = base::Json::object();
  out["device"] = ask->name;
  out["asked_at"] = ask->askedAt;
  out["ip"] = ask->ip;
  // A row without an address is reported as not local.
  out["local"] = !ask->ip.empty() && http::isLocal(ask->ip, *app.origin->own);
  return out;
}

// A Kids profile, or a profile with a daily limit on any weekday, may see a code but not
// connect a device to the household's account.
bool mayConfirm(const User& acting) { return !acting.kids && !(acting.screen && acting.screen->anyDay()); }

// The code is looked up before the profile's right to confirm, so a restricted profile gets 404
// for a wrong code and 403 only for a valid one.
base::Result<base::Json> confirmPairing(App& app, http::Request& r) {
  auto ask = pendingPair(app, r);
  if (!ask) return base::fail(ask.error());
  if (!mayConfirm(*currentUser(r))) return base::fail(pairRefusal(403, "a TV is connected from the account"));
  const auto account = currentAccount(r);
  // Clearing the code ends its use, and the new expiry gives the television a full kPairSeconds
  // from now to collect its session.
  auto moved = pairMove(*app.db, ask->id, "pending", "confirmed", "user_id = ?, code = NULL, expires_at = ?",
                        account->id, pairNow(app) + kPairSeconds);
  if (!moved) return base::fail(moved.error());
  // The row was pending a moment ago, so no move means that another request confirmed it or that
  // it was removed in between.
  if (!*moved) return base::fail(pairRefusal(404, kUnknownCode));
  kPairLog.infof("Device {} paired with {}'s account", console::bold(ask->name), account->username);
  return base::Json{{"device", ask->name}};
}

struct DeviceRow {
  // A user of 0 stands for a row nobody has confirmed yet, through the COALESCE in the query.
  int64_t id = 0, user = 0, expires = 0;
  std::string state;
};

// The television's question: pending, or its session once confirmed.
void pairStatus(App& app, http::ResponseWriter& w, http::Request& r) {
  const std::string secret = r.query("secret").value_or("");
  DeviceRow d;
  auto found = app.db->queryRow("SELECT id, COALESCE(user_id, 0), expires_at, state FROM devices WHERE secret = ?",
                                tokenHash(secret))
                   .scan(d.id, d.user, d.expires, d.state);
  if (!found) {
    if (db::isNoRows(found.error())) return http::writeErr(w, pairRefusal(404, "unknown pairing"));
    return http::writeErr(w, found.error());
  }
  // Expiry comes before the state, so a confirmed pairing that was not collected in time is
  // refused as well.
  if (d.expires < pairNow(app)) return http::writeErr(w, pairRefusal(410, "code expired"));
  if (d.state == "pending") return http::writeJSON(w, 200, base::Json{{"state", "pending"}});
  // A paired row no longer holds any secret's hash: reaching one here would be a collision.
  if (d.state != "confirmed") return http::writeErr(w, pairRefusal(410, "token already delivered"));
  auto token = pairDeliver(app, r, d.id, d.user);
  if (!token) return http::writeErr(w, token.error());
  // The token goes out both as a cookie and in the body, so the device can use either.
  setSessionCookie(w, r, *token);
  http::writeJSON(w, 200, base::Json{{"state", "paired"}, {"token", *token}});
}

base::Result<base::Json> listDevices(App& app, http::Request& r) {
  auto rows = app.db->query(
      "SELECT id, name, created_at FROM devices WHERE user_id = ? AND state = 'paired' ORDER BY created_at DESC, id DESC",
      currentAccount(r)->id);
  if (!rows) return base::fail(rows.error());
  base::Json out = base::Json::array();
  while (rows->next()) {
    int64_t id = 0, created = 0;
    std::string name;
    // A row that cannot be read is left out of the list, while an error that ends the iteration
    // fails the whole request below.
    if (!rows->scan(id, name, created)) continue;
    out.push_back(base::Json{{"id", id}, {"name", name}, {"created_at", created}});
  }
  if (auto e = rows->err()) return base::fail(*e);
  return out;
}

// The television is signed out at once: its sessions go, the cache with them, and its
// playbacks check their sign-in at their next request.
base::Result<base::Json> removeDevice(App& app, http::Request& r) {
  const int64_t account = currentAccount(r)->id, id = http::pathID(r, "id");
  // Both deletes succeed or neither does. Each also names the account, so the id of another
  // account's device removes nothing, and the answer is still ok.
  auto tx = db::inTx(*app.db, [&](db::Tx& t) -> base::Result<void> {
    if (auto s = t.exec("DELETE FROM sessions WHERE device_id = ? AND user_id = ?", id, account); !s)
      return base::fail(s.error());
    return db::asVoid(t.exec("DELETE FROM devices WHERE id = ? AND user_id = ?", id, account));
  });
  // This and the recheck run before the transaction's result is looked at, so they happen after a
  // failed removal too, where they only cost a fresh read.
  invalidateUserCache(app);
  if (AccountSeams* s = accountSeams(app); s && s->recheckPlaybacks) s->recheckPlaybacks(app, account);
  if (!tx) return base::fail(tx.error());
  return base::Json{{"ok", true}};
}

}  // namespace

// Draws six letters, with a dash after the third, as in "ABC-234".
std::string pairCode() {
  const std::string bytes = base::secureRandom(6);
  std::string code;
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i == 3) code += '-';
    // The low five bits give an index from 0 to 31: byte 229 gives 5. As 256 is a multiple of 32,
    // each index is equally likely. kPairLetters must therefore hold at least 32 letters.
    code += kPairLetters[static_cast<unsigned char>(bytes[i]) & 31];
  }
  return code;
}

// Brings typed text to the stored form: " abc234" is trimmed, put in capitals and becomes
// "ABC-234". Text of any other length, such as a code typed with its dash, gets no dash added.
std::string typedCode(std::string_view typed) {
  std::string code = base::toUpper(base::trimSpace(typed));
  if (code.size() == 6) code.insert(3, "-");
  return code;
}

// Moves a device between states only if it is still in the expected one, so of two requests racing
// for the same move one gets true and the other false. The further text becomes part of the SQL
// and must be fixed text, with its data passed in values.
base::Result<bool> pairMoveArgs(db::Execer& w, int64_t device, std::string_view from, std::string_view to,
                                std::string_view further, db::Args values) {
  std::string sql = "UPDATE devices SET state = ?";
  if (!further.empty()) sql.append(", ").append(further);
  sql += " WHERE id = ? AND state = ?";
  std::vector<db::Value> args;
  // The three extra places are for the new state, the id and the old state. Values are bound by
  // position, so the order below has to follow the statement: new state, further values, id, old
  // state.
  args.reserve(values.size() + 3);
  args.emplace_back(to);
  args.insert(args.end(), values.begin(), values.end());
  args.emplace_back(device);
  args.emplace_back(from);
  auto moved = w.execArgs(sql, db::Args(args.data(), args.size()));
  if (!moved) return base::fail(moved.error());
  return moved->rowsAffected == 1;
}

// Shared by the check and the confirmation. An attempt is taken before the lookup and given back
// only when the code is found, so correct codes cost nothing and failed ones add up per client
// address.
base::Result<PairAsk> pendingPair(App& app, http::Request& r) {
  auto body = http::readJSON(r);
  if (!body) return base::fail(body.error());
  auto typed = http::memberOf<std::string>(*body, "code", "a text");
  if (!typed) return base::fail(typed.error());
  const std::string key = "confirm:" + clientOf(app, r);
  Limiter& lim = signInLimiter(app);
  if (!lim.take({{key, kConfirmsMost, kAttemptWindow}})) return base::fail(pairRefusal(429, "too many attempts"));
  PairAsk ask;
  auto found = app.db
                   ->queryRow("SELECT id, created_at, name, ip FROM devices WHERE code = ? AND state = 'pending' "
                              "AND expires_at > ?",
                              typedCode(typed->value_or("")), pairNow(app))
                   .scan(ask.id, ask.askedAt, ask.name, ask.ip);
  if (!found) {
    if (db::isNoRows(found.error())) return base::fail(pairRefusal(404, kUnknownCode));
    return base::fail(found.error());
  }
  lim.give({key});
  return ask;
}

// Hands over the session exactly once. The account is read again here because it may have been
// suspended since the confirmation.
base::Result<std::string> pairDeliver(App& app, const http::Request& r, int64_t device, int64_t account) {
  auto owner = getUser(app, account);
  if (!owner) return base::fail(owner.error());
  if (owner->limits.disabled) return base::fail(pairRefusal(403, "this account is suspended"));
  const int64_t now = pairNow(app);
  std::string token;
  bool moved = false;
  // The move and the new session belong together: if the session cannot be inserted, the row falls
  // back to confirmed and the television can ask again.
  auto tx = db::inTx(*app.db, [&](db::Tx& t) -> base::Result<void> {
    // The secret is overwritten with the hash of a random value that is kept nowhere, so the old
    // one no longer finds the row and a later poll gets 404.
    auto m = pairMove(t, device, "confirmed", "paired", "secret = ?, expires_at = ?",
                      tokenHash(randToken(kPollSecretBytes)), now + kPairedSeconds);
    if (!m) return base::fail(m.error());
    moved = *m;
    // Another poll was first. The transaction ends without an error and without a session, and the
    // flag turns into a 410 after it.
    if (!moved) return {};
    auto tok = insertSession(t, account, device, now);
    if (!tok) return base::fail(tok.error());
    token = std::move(*tok);
    return {};
  });
  if (!tx) return base::fail(tx.error());
  if (!moved) return base::fail(pairRefusal(410, "token already delivered"));
  // Reached only after the commit, so a delivery that failed or came second is not logged as a
  // sign-in.
  logLogin(app, account, "device", clientOf(app, r), r.header("User-Agent"));
  return token;
}

// Paired rows are spared whatever their expiry; dropDevices judges those by their sessions.
void dropPairings(App& app, int64_t now) {
  db::bestEffort(app.db->exec("DELETE FROM devices WHERE state IN ('pending', 'confirmed') AND expires_at < ?", now));
}

// A paired device is kept as long as one session refers to it, so this also clears devices whose
// sessions ended in other ways.
void dropDevices(App& app) {
  db::bestEffort(app.db->exec(
      "DELETE FROM devices WHERE state = 'paired' AND NOT EXISTS (SELECT 1 FROM sessions s WHERE s.device_id = devices.id)"));
}

void pairingRoutes(App& app, http::Mux& mux) {
  // The handlers copy this pointer, so the app must outlive the mux.
  App* a = &app;
  auto json = [a](base::Result<base::Json> (*fn)(App&, http::Request&)) {
    return http::handler([a, fn](http::Request& r) { return fn(*a, r); });
  };
  mux.route("POST /api/pair/start", json(startPairing));
  // Starting and polling need no sign-in, since the television has none yet. This route writes its
  // own response because it may also set a cookie.
  mux.route("GET /api/pair/status", [a](http::ResponseWriter& w, http::Request& r) { pairStatus(*a, w, r); });
  mux.route("POST /api/pair/check", requireUser(json(checkPairing)));
  mux.route("POST /api/pair/confirm", requireUser(json(confirmPairing)));
  // The device routes also require an account, because their handlers use currentAccount without
  // testing it.
  mux.route("GET /api/me/devices", requireUser(requireAccount(json(listDevices))));
  mux.route("DELETE /api/me/devices/{id}", requireUser(requireAccount(json(removeDevice))));
}

}  // namespace brindel::server
