#include "server/core/runtime.h"

#include "http/origin.h"
#include "http/server.h"

namespace brindel::server {

Runtime::Runtime()
    : watchdog(http::newWatchdog()),
      ownNetworks(std::make_shared<http::OwnNetworks>()),
      openDatabase([](const std::string& path, const db::OpenOptions& opts) { return db::open(path, opts); }) {}

}  // namespace brindel::server
