/*
 * Fills a Runtime with working defaults: its own watchdog, networks and key cache, and an opener
 * that passes straight to db::open.
 */
#include "server/core/runtime.h"

#include "connect/identity.h"
#include "http/origin.h"
#include "http/server.h"

namespace brindel::server {

Runtime::Runtime()
    : watchdog(http::newWatchdog()),
      ownNetworks(std::make_shared<http::OwnNetworks>()),
      keys(std::make_shared<connect::KeyCache>()),
      openDatabase([](const std::string& path, const db::OpenOptions& opts) { return db::open(path, opts); }) {}

}  // namespace brindel::server
