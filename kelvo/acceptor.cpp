#include "kelvo/acceptor.h"

namespace kelvo::detail {

Awaitable<void> Acceptor::run() {
  auto l = listener_;
  // The close reaches the listener on this loop's own executor, never from another thread.
  // (The executor is named first: an await inside a call that also makes a temporary, here
  // the std::function, has that temporary destroyed twice by GCC 12.)
  const Executor own = co_await asio::this_coro::executor;
  uint64_t watcher = closing_.subscribe(own, [l] { l->close(); });
  for (;;) {
    auto [ec, conn] = co_await asyncCallback<ErrorCode, StreamPtr>(
        useAwaitable, [&](auto cb) { listener_->asyncAccept(std::move(cb)); });
    if (ec) {
      if (!closing_.fired()) log_->error(ioErrorText(ec));
      break;
    }
    if (!co_await newConns_.send(conn, &closing_)) {
      conn->close();
      break;
    }
  }
  closing_.unsubscribe(watcher);
  ended_.fire();
}

Awaitable<void> Acceptor::close() {
  closing_.fire();
  co_await ended_.wait();
}

}  // namespace kelvo::detail
