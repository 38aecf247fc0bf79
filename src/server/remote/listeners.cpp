// The extra listeners of the network settings: built-in HTTPS (mode "acme") with its HTTP
// listener, beside the main listener that the server core serves in every mode.
#include <openssl/ssl.h>

#include <boost/asio/ssl/context.hpp>

#include <fmt/format.h>

#include "base/text.h"
#include "connect/acme.h"
#include "console/console.h"
#include "http/origin.h"
#include "http/request.h"
#include "http/writer.h"
#include "server/core/app.h"
#include "server/remote/detail/certs.h"
#include "server/remote/detail/connect.h"
#include "server/remote/detail/state.h"
#include "server/remote/network.h"

namespace brindel::server {

namespace net {

namespace {

using remote_detail::stateOf;
namespace ssl = boost::asio::ssl;

constexpr const char* kChallengePath = "/.well-known/acme-challenge/";

bool tokenForm(std::string_view t) {
  if (t.empty()) return false;
  for (char c : t)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_')) return false;
  return true;
}

// Stops every extra listener, binds the new ones and serves each in a task of its own, under
// the listener lock. The same description keeps the running ones, unless their configuration
// failed. Binding here, not in the task, means that once the settings are applied their ports
// accept (a probe from outside that follows at once finds them) or the failure is recorded.
void listen(App& app, const std::string& description, std::vector<std::shared_ptr<ExtraServer>> servers) {
  auto& st = stateOf(app);
  std::vector<std::shared_ptr<ExtraServer>> old;
  {
    std::lock_guard lk(st.listenerMu);
    if (!description.empty() && description == st.description && st.lastError.empty()) return;
    old = std::move(st.servers);
    for (auto& s : old) (void)s->server->shutdown(base::Duration::zero());
    st.description = description;
    st.servers = servers;
    st.lastError.clear();
    ++st.generation;
    for (auto& s : servers) {
      if (s->manager) s->manager->start(app.ctx);
      if (auto bound = s->server->listen(s->addr, s->tls); !bound) {
        console::errorf("Cannot listen on {}: {}", s->addr, bound.error().message());
        st.lastError = bound.error().message();
        continue;
      }
      app.wg.go("listener " + s->addr, [&app, s, description] {
        auto served = s->server->serve();
        if (served || served.error().is(base::ErrorKind::Closed)) return;
        console::errorf("Cannot listen on {}: {}", s->addr, served.error().message());
        auto& st = stateOf(app);
        std::lock_guard lk(st.listenerMu);
        if (st.description == description) st.lastError = served.error().message();
      });
    }
  }
  // The managers' tasks end when the last server holding them goes: outside the lock.
  old.clear();
}

std::shared_ptr<http::Server> newServer(App& app, http::Handler h, bool idle) {
  http::ServerOptions opt;
  opt.readHeaderTimeout = std::chrono::seconds(15);
  // No idle limit: a kept-alive connection waits for its next request as long as it likes.
  opt.idleTimeout = idle ? base::Duration(std::chrono::seconds(120)) : base::Duration(std::chrono::hours(24 * 365));
  opt.baseContext = app.ctx;
  opt.errorLog = console::writer({"TLS handshake error"});
  return std::make_shared<http::Server>(*app.io, std::move(h), opt);
}

// The TLS context of built-in HTTPS: TLS 1.2 at least, the certificate and the ALPN protocol
// chosen by the manager per connection.
std::shared_ptr<ssl::context> acmeTLS(connect::AcmeManager& m) {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
  SSL_CTX* native = ctx->native_handle();
  SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
  SSL_CTX_set_options(native, SSL_OP_NO_RENEGOTIATION);
  m.attach(native);
  return ctx;
}

// The built-in HTTP listener's handler: the HTTP-01 answers the manager waits for, and a 301
// to "https://" + domain with the request's path and query for everything else.
http::Handler challengeOrRedirect(App& app, std::shared_ptr<connect::AcmeManager> m, std::string domain) {
  http::Handler redirect = [domain](http::ResponseWriter& w, http::Request& r) {
    std::string path = r.rawPath;
    if (!path.starts_with('/')) path.insert(path.begin(), '/');
    std::string to = "https://" + domain + path;
    if (!r.rawQuery.empty()) to += "?" + r.rawQuery;
    w.header().set("Location", to);
    w.header().set("Content-Type", "text/plain; charset=utf-8");
    w.writeHeader(301);
    if (r.method != "HEAD") (void)w.write("Moved Permanently.\n");
  };
  http::Handler guarded = http::proxyHeaders(redirect, *app.origin);
  return [m, guarded](http::ResponseWriter& w, http::Request& r) {
    if (r.method == "GET" && r.rawPath.starts_with(kChallengePath)) {
      std::string_view token = std::string_view(r.rawPath).substr(std::string_view(kChallengePath).size());
      if (tokenForm(token))
        if (auto answer = m->http01(token)) {
          w.header().set("Content-Type", "text/plain");
          w.writeHeader(200);
          (void)w.write(*answer);
          return;
        }
    }
    guarded(w, r);
  };
}

void listenACME(App& app, const Settings& s) {
  auto& st = stateOf(app);
  const std::string description = "acme " + s.domain + " " + s.httpsAddr + " " + s.httpAddr;
  bool changed;
  {
    std::lock_guard lk(st.listenerMu);
    changed = description != st.description || !st.lastError.empty();
  }
  if (!changed) return;
  console::infof("Built-in HTTPS for {} on {} {}", console::bold(s.domain), s.httpsAddr,
                 console::dim("(certificate from Let's Encrypt)"));
  connect::AcmeManager::Options o;
  o.domain = s.domain;
  o.email = s.email;
  o.cacheDir = app.cfg.dataDir + "/acme";
  o.directory = st.acmeDirectory;
  o.caFile = st.acmeCAFile;
  o.clock = st.acmeClock ? st.acmeClock : app.clock;
  o.error = [](std::string_view line) { console::errorf("Built-in HTTPS: {}", line); };
  o.info = [](std::string_view line) { console::infof("Built-in HTTPS: {}", line); };
  if (!st.acmeChallenges.empty()) o.challenges = st.acmeChallenges;
  if (st.acmeRenewBefore != base::Duration::zero()) o.renewBefore = st.acmeRenewBefore;
  auto manager = std::make_shared<connect::AcmeManager>(o);
  auto tlsServer = std::make_shared<ExtraServer>();
  tlsServer->addr = s.httpsAddr;
  tlsServer->server = newServer(app, st.handler, true);
  tlsServer->tls = acmeTLS(*manager);
  tlsServer->manager = manager;
  auto plainServer = std::make_shared<ExtraServer>();
  plainServer->addr = s.httpAddr;
  plainServer->server = newServer(app, challengeOrRedirect(app, manager, s.domain), false);
  listen(app, description, {tlsServer, plainServer});
}

// The remote-access listener of a held name on every interface, with the name's certificate
// (or its self-signed fallback until one is stored).
void listenConnect(App& app, const ConnectSettings& c) {
  auto& st = stateOf(app);
  (void)loadCertificate(app, c.fqdn());
  auto srv = std::make_shared<ExtraServer>();
  srv->addr = ":" + std::to_string(c.port);
  srv->server = newServer(app, st.handler, true);
  srv->tls = connectTLS(app);
  listen(app, fmt::format("connect {} :{}", c.name, c.port), {srv});
}

}  // namespace

base::Result<void> apply(App& app) {
  auto& st = stateOf(app);
  const Settings s = load(app);
  applyOrigin(app, s);
  {
    std::lock_guard lk(st.startMu);
    if (!st.started) {
      if (s.tls == "acme" && (s.domain.empty() || !s.acceptTOS))
        return base::fail("built-in HTTPS: a domain and acceptance of the Let's Encrypt terms are required");
      return {};
    }
  }
  if (s.tls == "acme") {
    if (!s.domain.empty() && s.acceptTOS) {
      listenACME(app, s);
      return {};
    }
    listen(app, "", {});
    return base::fail("built-in HTTPS: a domain and acceptance of the Let's Encrypt terms are required");
  }
  if (s.tls == "connect") {
    if (auto c = readConnect(app); !c.token.empty()) {
      listenConnect(app, c);
      return {};
    }
  }
  listen(app, "", {});
  return {};
}

base::Result<void> start(App& app, http::Handler handler) {
  auto& st = stateOf(app);
  {
    std::lock_guard lk(st.startMu);
    st.handler = std::move(handler);
    st.started = true;
  }
  app.wg.go("extra listeners' stop", [&app] {
    app.ctx.wait();
    listen(app, "", {});
  });
  repairConnect(app);
  auto applied = apply(app);
  if (auto k = installKey(app); !k) console::warnf("This install's key not made: {}", k.error().message());
  if (st.connectLoop) app.wg.go("connect", [&app, &st] { st.connectLoop(app); });
  return applied;
}

HTTPSState https(App& app) {
  auto& st = stateOf(app);
  std::shared_ptr<connect::AcmeManager> m;
  {
    std::lock_guard lk(st.listenerMu);
    if (st.description.empty() || !st.lastError.empty()) return {false, st.lastError};
    for (const auto& s : st.servers)
      if (s->manager) m = s->manager;
  }
  // Listening is not serving while no valid certificate is there: every handshake fails.
  if (!m || m->certified()) return {true, ""};
  HTTPSState out;
  const std::string why = m->lastError();
  out.error = "certificate for " + m->domain() + " not obtained" + (why.empty() ? " yet" : ": " + why);
  if (const base::SysTime next = m->nextTry(); next != base::SysTime{}) out.retry = base::unixSeconds(next);
  return out;
}

std::string runningDescription(App& app) {
  auto& st = stateOf(app);
  std::lock_guard lk(st.listenerMu);
  return st.description;
}

}  // namespace net

}  // namespace brindel::server
