// The accept loop of a torrent that listens on a port of its own: accepted connections go
// to the torrent's queue. It ends on close() or on the first accept error (logged at error
// level unless a close was requested).
#pragma once

#include <memory>

#include "kelvo/chan.h"
#include "kelvo/logger.h"
#include "kelvo/netx.h"

namespace kelvo::detail {

class Acceptor {
 public:
  // newConns is the torrent's; it must outlive run().
  Acceptor(ListenerPtr listener, Chan<StreamPtr>& newConns, std::shared_ptr<Logger> log)
      : listener_(std::move(listener)), newConns_(newConns), log_(std::move(log)) {}

  Awaitable<void> run();
  // Requests the close and waits for run() to end.
  Awaitable<void> close();

 private:
  ListenerPtr listener_;
  Chan<StreamPtr>& newConns_;
  Signal closing_, ended_;
  std::shared_ptr<Logger> log_;
};

}  // namespace kelvo::detail
