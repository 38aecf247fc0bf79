/*
 * Turns remote access on and off under a name claimed from a naming service, and proves over HTTP
 * which name this install holds. A held token in the setting "connect" is what marks it as on.
 * Operations that claim, release or change the port first take the refresh hold, then read the
 * settings, talk to the service, store the result, and at last mark the live status busy and ask
 * for a refresh. The status shown to callers is that live status overlaid with the stored
 * settings. A token the service could not take back is queued in a setting of its own and tried
 * again later.
 */
#include "server/remote/detail/connect.h"

#include <unistd.h>

#include <fmt/format.h>

#include "base/jsonvalue.h"
#include "base/regex.h"
#include "connect/identity.h"
#include "connect/naming.h"
#include "db/cache.h"
#include "db/settings.h"
#include "http/request.h"
#include "http/writer.h"
#include "server/core/app.h"
#include "server/core/runtime.h"
#include "base/text.h"
#include "console/console.h"
#include "server/remote/detail/certs.h"
#include "server/remote/detail/state.h"
#include "server/remote/network.h"
#include "server/remote/router.h"

namespace brindel::server {

namespace {

void plain(http::ResponseWriter& w, int status, std::string_view msg) {
  http::writeText(w, status, std::string(msg) + "\n");
}

}  // namespace

std::string ConnectSettings::fqdn() const { return connect::fqdn(name); }
std::string ConnectSettings::url() const { return connect::url(name, port); }

// The form stored in the setting "connect", token and recovery code included, so it is meant for
// the database and not for an answer to a client.
base::Json toJSON(const ConnectSettings& c) {
  base::Json j = base::Json::object();
  j["name"] = c.name;
  j["token"] = c.token;
  j["port"] = c.port;
  base::putOmitEmpty(j, "chosen", c.chosen);
  base::putOmitEmpty(j, "code", c.code);
  return j;
}

void fromJSON(const base::Json& j, ConnectSettings& c) {
  base::readMember(j, "name", c.name);
  base::readMember(j, "token", c.token);
  base::readMember(j, "port", c.port);
  base::readMember(j, "chosen", c.chosen);
  base::readMember(j, "code", c.code);
}

namespace {

// A missing setting, one that is not an object and one without a key all read as empty, which
// installKey takes to mean that no key was made yet.
std::string storedKey(db::DB& db) {
  base::Json j;
  std::string key;
  if (db::getSetting(db, "identity", j) && j.is_object()) base::readMember(j, "key", key);
  return key;
}

// Uncached read, handed to the cache as its loader. Anything but an object leaves the defaults: no
// token, port 0, remote access off.
ConnectSettings loadConnect(db::DB& db) {
  ConnectSettings c;
  base::Json j;
  if (db::getSetting(db, "connect", j) && j.is_object()) fromJSON(j, c);
  return c;
}

// The decoded keys of the App's runtime (none for an App made without New).
connect::KeyCache* keysOf(App& app) { return app.cfg.runtime ? app.cfg.runtime->keys.get() : nullptr; }

}  // namespace

// Both settings are cached in the remote state: the identity endpoint answers anyone, and
// each answer would otherwise read both.
ConnectSettings readConnect(App& app) { return remote_detail::stateOf(app).connect.get(*app.db, loadConnect); }

// The usual call ends at the cached read without touching the lock. Only when that is empty does
// it lock, look again, and make a key.
base::Result<std::string> installKey(App& app) {
  auto& st = remote_detail::stateOf(app);
  db::DB& db = *app.db;
  if (auto key = st.key.get(db, storedKey); !key.empty()) return key;
  std::lock_guard lk(st.installKeyMu);
  // Read straight from the database: another thread may have stored a key while this one waited
  // for the lock, and making a second would change the install's identity.
  if (auto key = storedKey(db); !key.empty()) return key;
  auto made = connect::makeKey();
  if (!made) return std::unexpected(made.error());
  // The key is returned only once it is stored. Handing out an unsaved one would let a name be
  // claimed with a key that is gone at the next start.
  if (auto w = db::setSetting(db, "identity", base::Json{{"key", *made}}); !w) return std::unexpected(w.error());
  return *made;
}

// Makes and stores the install key when there is none yet, so even asking for the public half can
// write to the database.
base::Result<std::string> identityKey(App& app) {
  auto k = installKey(app);
  if (!k) return std::unexpected(k.error());
  return connect::publicKeyOf(*k, keysOf(app));
}

void probeHandler(App& app, http::ResponseWriter& w, http::Request&) {
  auto c = readConnect(app);
  w.header().set("Content-Type", "application/json");
  // The answer changes as soon as a name is claimed or given back, so no cache may keep it.
  w.header().set("Cache-Control", "no-store");
  if (c.token.empty()) {
    w.writeHeader(404);
    (void)w.write("{}");
    return;
  }
  std::string body = "{\"name\":";
  // Appended as an escaped JSON string, quotes included, so the body stays valid JSON whatever the
  // name holds.
  base::appendJSONString(body, c.fqdn());
  body += "}";
  w.writeHeader(200);
  (void)w.write(body);
}

void identityHandler(App& app, http::ResponseWriter& w, http::Request& r) {
  static const auto nonceForm = base::mustCompile("^[A-Za-z0-9_-]{16,64}$");
  // Pages from any origin may read the answer. It is set before the first return so that the error
  // answers carry it too.
  w.header().set("Access-Control-Allow-Origin", "*");
  w.header().set("Cache-Control", "no-store");
  auto c = readConnect(app);
  const std::string nonce = r.query("n").value_or("");
  // Being off is checked before the nonce and before installKey, so an install without a name
  // answers 404 even to a malformed nonce and makes no key for it.
  if (c.token.empty()) return plain(w, 404, "404 page not found");
  // A missing "n" became the empty string above and fails here as well, as does "abc" with its 3
  // characters; 16 letters pass.
  if (!RE2::FullMatch(nonce, *nonceForm))
    return plain(w, 400, "a nonce of 16 to 64 characters (A-Z, a-z, 0-9, _ and -)");
  auto key = installKey(app);
  if (!key) return plain(w, 500, key.error().message());
  auto id = connect::prove(*key, c.fqdn(), nonce, keysOf(app));
  if (!id) return plain(w, 500, id.error().message());
  w.header().set("Content-Type", "application/json");
  w.writeHeader(200);
  (void)w.write(base::dumpJSON(connect::toJSON(*id)) + "\n");
}

// ---- Remote access on and off ---------------------------------------------------------------

namespace {

using remote_detail::stateOf;

constexpr const char* kRelease = "connect_release";
constexpr int kSecondPort = 7576;

std::string bold(const std::string& s) { return console::bold(s); }

// Whether a failure to give a name back is worth trying again: no answer of the service, a
// refusal of 500 or more, or 429.
bool later(const base::Error& e) {
  // No API error means the service gave no answer that could be judged, so the outcome is open. A
  // 503 or a 429 is tried again; a 404 or a 401 is final and the token is dropped.
  const auto* api = connect::apiError(e);
  return !api || api->status >= 500 || api->status == 429;
}

// The tokens waiting to be given back. A missing or malformed setting reads as an empty queue, and
// entries that are not strings or are empty are skipped.
std::vector<std::string> queued(App& app) {
  std::vector<std::string> tokens;
  base::Json j;
  if (db::getSetting(*app.db, kRelease, j) && j.is_array())
    for (const auto& t : j)
      if (t.is_string() && !t.get_ref<const std::string&>().empty()) tokens.push_back(t.get<std::string>());
  return tokens;
}

// Replaces the whole setting, so c must be a freshly read copy with the wanted fields changed. The
// network is not applied again; saveConnect and setPort do that.
base::Result<void> storeConnect(App& app, const ConnectSettings& c) {
  return db::setSetting(*app.db, "connect", toJSON(c));
}

// The token alone tells the service which name is meant, which is why the queue can hold bare
// tokens without their names.
base::Result<void> giveBack(const base::Context& ctx, const std::string& token) {
  return connect::call(ctx, connect::general(), "DELETE", "/v1/mine", token, nullptr, nullptr);
}

// A name held in another mode, or none in mode "connect": the network settings to store.
void turnOn(net::Settings& s, const ConnectSettings& c) {
  // The three belong together: the mode, the address built from the claimed name and port, and
  // listening beyond this machine, without which the name could not be reached from outside.
  s.tls = "connect";
  s.publicURL = c.url();
  s.localOnly = false;
}

}  // namespace

// "on" and "zone" are written in every case, so a client can rely on them. The rest is left out
// when empty or absent.
base::Json toJSON(const ConnectStatus& s) {
  base::Json j = base::Json::object();
  j["on"] = s.on;
  base::putOmitEmpty(j, "name", s.name);
  base::putOmitEmpty(j, "fqdn", s.fqdn);
  base::putOmitEmpty(j, "url", s.url);
  base::putOmitEmpty(j, "suggest", s.suggest);
  j["zone"] = s.zone;
  base::putOmitEmpty(j, "port", s.port);
  base::putOmitEmpty(j, "chosen", s.chosen);
  base::putOmitEmpty(j, "local", s.local);
  base::putOmitEmpty(j, "local_url", s.localURL);
  base::putOmitEmpty(j, "router", s.router);
  if (!s.tried.empty()) j["tried"] = s.tried;
  base::putOmitEmpty(j, "router_error", s.routerError);
  if (s.address) j["address"] = connect::toJSON(*s.address);
  base::putOmitEmpty(j, "cert", s.cert);
  base::putOmitEmpty(j, "cert_until", s.certUntil);
  base::putOmitEmpty(j, "cert_error", s.certError);
  if (s.probe) j["probe"] = connect::toJSON(*s.probe);
  base::putOmitEmpty(j, "checked", s.checked);
  base::putOmitEmpty(j, "busy", s.busy);
  base::putOmitEmpty(j, "code", s.code);
  base::putOmitEmpty(j, "error", s.error);
  return j;
}

// The change runs with the status lock held, so it should stay short and not call update or
// connect, which take the same lock.
void update(App& app, const std::function<void(ConnectStatus&)>& change) {
  auto& st = stateOf(app);
  std::lock_guard lk(st.statusMu);
  change(st.status);
}

void askRefresh(App& app) {
  auto& st = stateOf(app);
  std::lock_guard lk(st.refreshMu);
  st.refreshAsked = true;  // a request already pending takes this one along
  st.refreshWake.notify();
}

// Reads and clears the flag in one step under the lock. Several requests before a take give one
// refresh, and a request arriving after it stays pending for the next.
bool takeRefresh(App& app) {
  auto& st = stateOf(app);
  std::lock_guard lk(st.refreshMu);
  return std::exchange(st.refreshAsked, false);
}

// The live status is copied under its lock and the answer built from the copy, so the database
// reads and the network check below do not hold up writers of the status.
ConnectStatus connect(App& app) {
  auto& st = stateOf(app);
  const ConnectSettings c = readConnect(app);
  ConnectStatus live;
  {
    std::lock_guard lk(st.statusMu);
    live = st.status;
  }
  ConnectStatus out;
  out.zone = std::string(connect::kDomain);
  // While off, only the zone, a suggested name and the last error are shown; whatever else the
  // live status still holds would describe a name no longer held.
  if (c.token.empty()) {
    out.suggest = suggestName(app);
    out.error = live.error;
    return out;
  }
  // The live status is the base, and the stored settings are laid over it, so name, port and code
  // are right even before the next refresh has run.
  out = live;
  out.on = true;
  out.zone = std::string(connect::kDomain);
  out.suggest.clear();
  out.name = c.name;
  out.fqdn = c.fqdn();
  out.url = c.url();
  out.port = c.port;
  out.chosen = c.chosen;
  out.code = c.code;
  // An error already in the live status wins; the port error only fills an empty place.
  if (auto h = net::https(app); !h.serving && !h.error.empty() && out.error.empty())
    out.error = fmt::format("Brindel cannot answer on port {}: {}", c.port, h.error);
  out.localURL.clear();
  if (auto ip = base::parseIP(out.local)) {
    std::string u = out.url;
    if (auto at = u.find("://"); at != std::string::npos) u.replace(at, 3, "://" + connect::ipLabel(*ip) + ".");
    out.localURL = u;
  }
  return out;
}

// Turns the configured server name, or else the host name, into a name the service could accept.
// For example "My Server_01!" becomes "my-server-01-" and, trimmed, "my-server-01". Returns empty
// when nothing valid is left.
std::string suggestName(App& app) {
  std::string raw;
  db::getSetting(*app.db, "server_name", raw);
  if (raw.empty()) {
    // Zeroed, and one byte is kept back from the call, so the text ends in a null even when the
    // host name is cut.
    char host[256] = {};
    if (::gethostname(host, sizeof host - 1) == 0) raw = host;
    // Only the host name loses its domain: "nas.home.lan" gives "nas", while a configured name
    // "nas.home" gives "nas-home" below.
    raw = raw.substr(0, raw.find('.'));
  }
  std::string out;
  for (char ch : base::toLower(raw)) {
    const bool keep = (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9');
    if (keep) out += ch;
    else if (out.empty() || out.back() != '-') out += '-';
  }
  auto trim = [](std::string& t) {
    while (!t.empty() && t.front() == '-') t.erase(t.begin());
    while (!t.empty() && t.back() == '-') t.pop_back();
  };
  trim(out);
  if (out.size() > 32) {
    out.resize(32);
    // The cut at 32 can fall right after a dash, so the end is trimmed once more.
    trim(out);
  }
  if (!connect::validName(out)) return "";
  return out;
}

// An invalid name is an answer with a reason, not an error. Errors are left for a key that cannot
// be made or a service that cannot be asked.
base::Result<NameCheck> checkName(App& app, const base::Context& ctx, std::string_view raw) {
  const std::string name = base::toLower(base::trimSpace(raw));
  NameCheck out{name, connect::fqdn(name), false, ""};
  if (auto v = connect::validName(name); !v) {
    out.reason = v.error().message();
    return out;
  }
  // The name this server holds counts as available to it, without asking the service.
  if (auto c = readConnect(app); !c.token.empty() && c.name == name) {
    out.available = true;
    return out;
  }
  auto pub = identityKey(app);
  if (!pub) return std::unexpected(pub.error());
  auto a = connect::check(ctx, name, *pub);
  if (!a) return std::unexpected(a.error());
  return NameCheck{a->name, a->fqdn, a->available, a->reason};
}

// Both settings are written in one transaction, so the held name and the HTTPS mode cannot
// disagree after a failure halfway. The network is applied only after the commit; an error from
// that step means the settings are stored all the same.
base::Result<void> saveConnect(App& app, const ConnectSettings& c, const net::Settings* network) {
  {
    auto tx = app.db->begin();
    if (!tx) return std::unexpected(tx.error());
    if (auto w = db::setSetting(*tx, "connect", toJSON(c)); !w) return w;
    if (network)
      if (auto w = db::setSetting(*tx, "network", net::toJSON(*network)); !w) return w;
    if (auto done = tx->commit(); !done) return done;
  }
  return net::apply(app);
}

// Reads the queue, appends and writes it back, so two callers at once could lose a token. The
// callers here hold the refresh while they do it.
base::Result<void> releaseLater(App& app, const std::string& token) {
  auto tokens = queued(app);
  tokens.push_back(token);
  return db::setSetting(*app.db, kRelease, base::Json(tokens));
}

// The router and the certificate are dealt with first and whatever the service then says, so a
// failed give-back still ends the use of the name here. The stored settings are left to the
// caller.
base::Result<void> releaseName(App& app, const base::Context& ctx, const ConnectSettings& c) {
  closeRouter(app, ctx);
  forgetCertificate(app, c.fqdn());
  return giveBack(ctx, c.token);
}

base::Result<void> enableConnect(App& app, const base::Context& ctx, std::string_view raw, std::string_view code) {
  const std::string name = base::toLower(base::trimSpace(raw));
  if (auto v = connect::validName(name); !v) return v;
  net::Settings network = net::load(app);
  // Going on would overwrite the "acme" mode in turnOn, so the administrator has to leave that
  // mode first.
  if (network.tls == "acme") return base::fail("built-in HTTPS is on: set it to another mode first");
  auto hold = holdRefresh(app, ctx);
  if (!hold) return std::unexpected(hold.error());
  // Read after the hold is taken, so the decision to claim rests on what is stored now and not on
  // what was there before waiting.
  ConnectSettings c = readConnect(app);
  bool claimedNow = false;
  // A name already held is not claimed again, and a recovery code given with it goes unused. The
  // call then only stores the network mode again and restarts the refresh.
  if (c.token.empty() || c.name != name) {
    auto key = installKey(app);
    if (!key) return std::unexpected(key.error());
    auto claimed = code.empty() ? connect::claim(ctx, name, *key) : connect::recover(ctx, name, code, *key);
    if (!claimed) {
      if (const auto* api = connect::apiError(claimed.error()); api && api->status == 409)
        return base::fail("this name is taken");
      return std::unexpected(claimed.error());
    }
    // The new claim has succeeded by now and c still holds the old name, so a failed claim returns
    // above with the old name untouched.
    if (!c.token.empty()) {
      // The previous name: given back now, or queued when the service cannot take it, so that
      // it is not left held for nobody.
      if (auto gone = releaseName(app, ctx, c); !gone && later(gone.error())) {
        console::warnf("Brindel Connect: {} given back once the service answers ({})", bold(c.fqdn()),
                       gone.error().message());
        if (auto q = releaseLater(app, c.token); !q)
          console::warnf("Brindel Connect: the names to give back not kept: {}", q.error().message());
      }
    }
    // Starts from empty settings, so an administrator's port choice and an unread recovery code of
    // the previous name are not carried over.
    ConnectSettings next;
    next.name = claimed->name.empty() ? name : claimed->name;
    next.token = claimed->token;
    // 443 needs no port in the address; when it is taken on this machine, 7576 is used.
    next.port = freePort(app, 443) ? 443 : kSecondPort;
    c = next;
    claimedNow = true;
  }
  turnOn(network, c);
  if (auto saved = saveConnect(app, c, &network); !saved) return saved;
  if (claimedNow && code.empty()) console::infof("Brindel Connect: {} is this server's", bold(c.fqdn()));
  if (claimedNow && !code.empty())
    console::infof("Brindel Connect: {} is this server's again, by its recovery code", bold(c.fqdn()));
  // Clears what was known about the previous state. The refresh is asked for only after the save,
  // so that it finds the new settings.
  update(app, [](ConnectStatus& s) { s = ConnectStatus{}, s.busy = "router"; });
  askRefresh(app);
  return {};
}

base::Result<void> disableConnect(App& app, const base::Context& ctx) {
  auto hold = holdRefresh(app, ctx);
  if (!hold) return std::unexpected(hold.error());
  const ConnectSettings c = readConnect(app);
  bool queuedNow = false;
  if (!c.token.empty()) {
    if (auto gone = releaseName(app, ctx, c); !gone && later(gone.error())) {
      console::warnf("Brindel Connect: off, {} given back once the service answers ({})", bold(c.fqdn()),
                     gone.error().message());
      // Returns before the settings are cleared: the token is then still in "connect", and turning
      // off can be tried again. Clearing first would lose the only copy.
      if (auto q = releaseLater(app, c.token); !q) return q;
      queuedNow = true;
    }
  }
  net::Settings network = net::load(app);
  // Only the mode that remote access had set is undone; another mode and its public URL stay as
  // they are.
  if (network.tls == "connect") {
    network.tls = "none";
    network.publicURL.clear();
  }
  if (auto saved = saveConnect(app, ConnectSettings{}, &network); !saved) return saved;
  update(app, [](ConnectStatus& s) { s = ConnectStatus{}; });
  if (!c.token.empty() && !queuedNow) console::infof("Brindel Connect: {} given back", bold(c.fqdn()));
  return {};
}

// The port stays stored even when applying it fails; that result is not passed on.
base::Result<void> setPort(App& app, const ConnectSettings& c) {
  if (auto w = storeConnect(app, c); !w) return w;
  (void)net::apply(app);
  return {};
}

base::Result<void> setConnectPort(App& app, const base::Context& ctx, int port) {
  // 443 and 8443 pass; 80 and 1023 are refused.
  if (port != 443 && (port < 1024 || port > 65535)) return base::fail("443, or a port from 1024 to 65535");
  auto hold = holdRefresh(app, ctx);
  if (!hold) return std::unexpected(hold.error());
  ConnectSettings c = readConnect(app);
  if (c.token.empty()) return base::fail("Brindel Connect is off");
  // The stored port skips the free check, since this server may itself be listening on it.
  // Choosing it again still marks it as chosen.
  if (port != c.port) {
    if (!freePort(app, port)) return base::fail(fmt::format("port {} is taken on this machine", port));
    // Closed while the old port is still the stored one, before the new port replaces it.
    closeRouter(app, ctx);
  }
  c.port = port;
  c.chosen = true;
  if (auto w = setPort(app, c); !w) return w;
  update(app, [](ConnectStatus& s) { s = ConnectStatus{}, s.busy = "router"; });
  askRefresh(app);
  return {};
}

// Takes back the administrator's choice but keeps the current port number and the rest of the
// status; the refresh asked for here goes on from there.
base::Result<void> freeConnectPort(App& app, const base::Context& ctx) {
  auto hold = holdRefresh(app, ctx);
  if (!hold) return std::unexpected(hold.error());
  ConnectSettings c = readConnect(app);
  if (c.token.empty()) return base::fail("Brindel Connect is off");
  c.chosen = false;
  if (auto w = storeConnect(app, c); !w) return w;
  update(app, [](ConnectStatus& s) { s.busy = "router"; });
  askRefresh(app);
  return {};
}

// Works on the settings passed in and writes them back whole, so the caller must hold the refresh
// and have read them under it, as newConnectCode does.
base::Result<void> newCode(App& app, const base::Context& ctx, const ConnectSettings& held) {
  base::Json answer;
  if (auto r = connect::call(ctx, connect::general(), "POST", "/v1/mine/recovery", held.token, nullptr, &answer); !r)
    return r;
  connect::RecoveryCode rc;
  connect::fromJSON(answer, rc);
  // An answer without a code is an error, so a code stored earlier is not overwritten with
  // nothing.
  if (rc.code.empty()) return base::fail("Brindel Connect gave no recovery code");
  ConnectSettings c = held;
  c.code = rc.code;
  if (auto w = storeConnect(app, c); !w) return w;
  // Brings the shown address up to date with the time of the new code; when no address is known
  // yet there is nothing to change.
  update(app, [&](ConnectStatus& s) {
    if (s.address) s.address->recovery = rc.at;
  });
  return {};
}

base::Result<void> newConnectCode(App& app, const base::Context& ctx) {
  auto hold = holdRefresh(app, ctx);
  if (!hold) return std::unexpected(hold.error());
  ConnectSettings c = readConnect(app);
  if (c.token.empty()) return base::fail("Brindel Connect is off");
  return newCode(app, ctx, c);
}

// Forgets the stored copy of the code and leaves the token, name and port as they are.
base::Result<void> codeWrittenDown(App& app, const base::Context& ctx) {
  auto hold = holdRefresh(app, ctx);
  if (!hold) return std::unexpected(hold.error());
  ConnectSettings c = readConnect(app);
  c.code.clear();
  return storeConnect(app, c);
}

void recheckConnect(App& app) {
  update(app, [](ConnectStatus& s) { s.busy = "router"; });
  askRefresh(app);
}

// Claims the same name again with the install key and replaces only the token, keeping the port
// and whether it was chosen. It takes no hold itself. On a 409 nothing is stored.
base::Result<ConnectSettings> reclaim(App& app, const base::Context& ctx, ConnectSettings c) {
  auto key = installKey(app);
  if (!key) return std::unexpected(key.error());
  auto claimed = connect::claim(ctx, c.name, *key);
  if (!claimed) {
    if (const auto* api = connect::apiError(claimed.error()); api && api->status == 409)
      return base::fail(fmt::format("the name {} was given back, and another server has it now: choose another name",
                                    c.fqdn()));
    return std::unexpected(claimed.error());
  }
  c.token = claimed->token;
  if (auto w = storeConnect(app, c); !w) return std::unexpected(w.error());
  console::infof("Brindel Connect: {} taken again (it had been given back)", bold(c.fqdn()));
  return c;
}

// Brings the token and the HTTPS mode back into agreement. A token with mode "connect" or "acme"
// is left alone, a token with another mode gets "connect", and "connect" without a token becomes
// "none".
void repairConnect(App& app) {
  const ConnectSettings c = readConnect(app);
  net::Settings network = net::load(app);
  if (!c.token.empty()) {
    if (network.tls == "connect" || network.tls == "acme") return;
    console::warnf("Brindel Connect: {} held but the HTTPS mode was {}: set to Brindel Connect", bold(c.fqdn()),
                   base::dumpJSON(base::Json(network.tls)));
    turnOn(network, c);
  } else if (network.tls == "connect") {
    console::warnf("Brindel Connect: off, but the HTTPS mode was still Brindel Connect: set to none");
    network.tls = "none";
    network.publicURL.clear();
  } else {
    return;
  }
  if (auto saved = saveConnect(app, c, &network); !saved)
    console::warnf("Brindel Connect: the HTTPS mode not repaired: {}", saved.error().message());
}

// Tries the queued tokens once and keeps those worth another try. Without the lock or a usable
// context it returns with the queue unchanged.
void releasePending(App& app, const base::Context& ctx) {
  auto hold = takeRefreshLock(app, ctx);
  if (!hold) return;
  const auto tokens = queued(app);
  if (tokens.empty()) return;
  auto work = stoppable(app, ctx);
  if (!work.ok) return;
  std::vector<std::string> left;
  for (const auto& t : tokens) {
    // Compared with the settings as they are now; giving this token back would take away the name
    // in use. It also leaves the queue.
    if (t == readConnect(app).token) continue;  // held again: not given back
    if (auto gone = giveBack(work.ctx, t); !gone && later(gone.error())) left.push_back(t);
  }
  if (left.size() < tokens.size())
    console::infof("Brindel Connect: the name turned off while the service could not be reached is given back");
  // Written even when nothing is left, since an empty list is what ends the retries.
  if (auto w = db::setSetting(*app.db, kRelease, base::Json(left)); !w)
    console::warnf("Brindel Connect: the names to give back not kept: {}", w.error().message());
}

}  // namespace brindel::server
