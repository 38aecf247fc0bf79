/*
 * Turns a steady timer into a fresh signal and races it against a stop signal.
 */
#include "kelvo/alarm.h"

#include "kelvo/chan.h"

namespace kelvo {

Signal& Alarm::at(TimePoint t) {
  timer_.cancel();
  fired_ = std::make_shared<Signal>();
  timer_.expires_at(t);
  // The handler shares ownership of its signal, so it may still run after at() has replaced
  // fired_.
  timer_.async_wait([s = fired_](const boost::system::error_code& ec) {
    if (!ec) s->fire();
  });
  return *fired_;
}

Awaitable<bool> sleepOrStop(Duration d, Signal& stop) {
  if (stop.fired()) co_return false;
  const Executor own = co_await asio::this_coro::executor;
  Alarm alarm(own);
  Select sel;
  sel.signal(stop);
  sel.signal(alarm.at(std::chrono::steady_clock::now() + d));
  co_return co_await sel.wait() == 1;
}

}  // namespace kelvo
