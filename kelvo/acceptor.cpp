#include "kelvo/acceptor.h"

namespace kelvo::acceptor {

Awaitable<void> Acceptor::run() {
  auto l = listener_;
  uint64_t watcher = closeC_.subscribe(asio::system_executor(), [l] { l->close(); });
  for (;;) {
    auto [ec, conn] = co_await asyncCallback<netx::ErrorCode, netx::StreamPtr>(
        useAwaitable, [&](auto cb) { listener_->asyncAccept(std::move(cb)); });
    if (ec) {
      if (!closeC_.fired()) log_->error(netx::ioErrorText(ec));
      break;
    }
    if (!co_await newConns_.send(conn, &closeC_)) {
      conn->close();
      break;
    }
  }
  closeC_.unsubscribe(watcher);
  doneC_.fire();
}

Awaitable<void> Acceptor::close() {
  closeC_.fire();
  co_await doneC_.wait();
}

}  // namespace kelvo::acceptor
