#include "server/remote/connect.h"

#include "base/jsonvalue.h"
#include "base/regex.h"
#include "connect/identity.h"
#include "connect/naming.h"
#include "db/cache.h"
#include "db/migrate.h"
#include "http/request.h"
#include "http/writer.h"
#include "server/core/app.h"
#include "server/remote/detail/state.h"

namespace brindel::server {

namespace {

void plain(http::ResponseWriter& w, int status, std::string_view msg) {
  http::writeText(w, status, std::string(msg) + "\n");
}

}  // namespace

std::string ConnectSettings::fqdn() const { return connect::FQDN(name); }
std::string ConnectSettings::url() const { return connect::URL(name, port); }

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

std::string storedKey(db::DB& db) {
  base::Json j;
  std::string key;
  if (db::getSetting(db, "identity", j) && j.is_object()) base::readMember(j, "key", key);
  return key;
}

ConnectSettings loadConnect(db::DB& db) {
  ConnectSettings c;
  base::Json j;
  if (db::getSetting(db, "connect", j) && j.is_object()) fromJSON(j, c);
  return c;
}

}  // namespace

// Both settings are cached in the remote state: the identity endpoint answers anyone, and
// each answer would otherwise read both.
ConnectSettings readConnect(App& app) { return remote_detail::stateOf(app).connect.get(*app.db, loadConnect); }

base::Result<std::string> InstallKey(App& app) {
  auto& st = remote_detail::stateOf(app);
  db::DB& db = *app.db;
  if (auto key = st.key.get(db, storedKey); !key.empty()) return key;
  std::lock_guard lk(st.installKeyMu);
  if (auto key = storedKey(db); !key.empty()) return key;
  auto made = connect::NewKey();
  if (!made) return std::unexpected(made.error());
  if (auto w = db::setSetting(db, "identity", base::Json{{"key", *made}}); !w) return std::unexpected(w.error());
  return *made;
}

base::Result<std::string> identityKey(App& app) {
  auto k = InstallKey(app);
  if (!k) return std::unexpected(k.error());
  return connect::PublicKey(*k);
}

void ProbeHandler(App& app, http::ResponseWriter& w, http::Request&) {
  auto c = readConnect(app);
  w.header().set("Content-Type", "application/json");
  w.header().set("Cache-Control", "no-store");
  if (c.token.empty()) {
    w.writeHeader(404);
    (void)w.write("{}");
    return;
  }
  std::string body = "{\"name\":";
  base::appendJSONString(body, c.fqdn());
  body += "}";
  w.writeHeader(200);
  (void)w.write(body);
}

void IdentityHandler(App& app, http::ResponseWriter& w, http::Request& r) {
  static const auto nonceForm = base::mustCompile("^[A-Za-z0-9_-]{16,64}$");
  w.header().set("Access-Control-Allow-Origin", "*");
  w.header().set("Cache-Control", "no-store");
  auto c = readConnect(app);
  const std::string nonce = r.query("n").value_or("");
  if (c.token.empty()) return plain(w, 404, "404 page not found");
  if (!RE2::FullMatch(nonce, *nonceForm))
    return plain(w, 400, "a nonce of 16 to 64 characters (A-Z, a-z, 0-9, _ and -)");
  auto key = InstallKey(app);
  if (!key) return plain(w, 500, key.error().message());
  auto id = connect::Prove(*key, c.fqdn(), nonce);
  if (!id) return plain(w, 500, id.error().message());
  w.header().set("Content-Type", "application/json");
  w.writeHeader(200);
  (void)w.write(base::dumpJSON(connect::toJSON(*id)) + "\n");
}

}  // namespace brindel::server
