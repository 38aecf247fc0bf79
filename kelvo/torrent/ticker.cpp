/*
 * Feeds a loop with ticks from one-shot timers, each firing arming the next. The timers hold the
 * ticker weakly, so a pending one does not keep it alive. The mutex covers both the stop flag and
 * the timer, so nothing is armed once stop has returned.
 */
#include "kelvo/torrent/ticker.h"

namespace kelvo {

std::shared_ptr<SessionTicker> SessionTicker::start(brindel::base::Clock& clock, brindel::base::Duration period) {
  auto t = make(clock, period);
  t->arm();
  return t;
}

std::shared_ptr<SessionTicker> SessionTicker::make(brindel::base::Clock& clock, brindel::base::Duration period) {
  return std::make_shared<SessionTicker>(clock, period);
}

void SessionTicker::arm() {
  std::weak_ptr<SessionTicker> w = weak_from_this();
  std::lock_guard lk(mu);
  if (stopped || timer) return;
  timer = clock.afterFunc(period, [w] { fire(w); });
}

void SessionTicker::fire(const std::weak_ptr<SessionTicker>& w) {
  auto t = w.lock();
  if (!t) return;
  t->c.trySend(t->clock.now());
  std::lock_guard lk(t->mu);
  if (!t->stopped) t->timer = t->clock.afterFunc(t->period, [w] { fire(w); });
}

void SessionTicker::stop() {
  std::lock_guard lk(mu);
  stopped = true;
  if (timer) timer->stop();
}

}  // namespace kelvo
