/*
 * Builds the real server behind the shell's HostedServer. The factory makes and starts the app,
 * then wraps it with its HTTP server in one object, which startHost serves on a thread of its own
 * and stops from another.
 */
#include "hostserver.h"

#include <mutex>

#include "server/assembly/assembly.h"
#include "server/assembly/server.h"
#include "server/core/app.h"
#include "server/web/http.h"

namespace brindel::desktop {

namespace hostserver_detail {

class Hosted : public HostedServer {
 public:
  Hosted(std::unique_ptr<server::App> app, std::unique_ptr<http::Server> srv)
      : app_(std::move(app)), srv_(std::move(srv)) {}
  ~Hosted() override { shutdown(); }

  Result<void> serve() override {
    auto r = server::listenAndServe(*app_, *srv_);
    // A requested stop counts as success, so startHost's thread reports only real failures.
    if (!r && r.error().is(base::ErrorKind::Closed)) return {};  // ended by Shutdown
    return r;
  }
  void shutdown() override {
    // stopHost and the destructor both come here; the second call does nothing.
    std::call_once(once_, [this] { server::shutdown(*app_, *srv_); });
  }

 private:
  // Declared before srv_, so it is destroyed after it.
  std::unique_ptr<server::App> app_;
  std::unique_ptr<http::Server> srv_;
  std::once_flag once_;
};

}  // namespace hostserver_detail

ServerFactory hostedServerFactory(std::shared_ptr<server::Runtime> runtime) {
  return [runtime](const HostConfig& c) -> Result<std::unique_ptr<HostedServer>> {
    server::Config cfg;
    cfg.dataDir = c.dataDir;
    cfg.listen = c.listen;
    cfg.runtime = runtime;
    auto app = server::makeNew(cfg);
    if (!app) return base::fail(app.error());
    server::start(**app);
    auto srv = server::httpServer(**app);
    return std::unique_ptr<HostedServer>(new hostserver_detail::Hosted(std::move(*app), std::move(srv)));
  };
}

}  // namespace brindel::desktop
