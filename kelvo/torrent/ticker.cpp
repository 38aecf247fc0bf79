#include "kelvo/torrent/ticker.h"

namespace kelvo {

std::shared_ptr<SessionTicker> SessionTicker::start(brindel::base::Clock& clock, brindel::base::Duration period) {
  auto t = std::make_shared<SessionTicker>(clock, period);
  std::weak_ptr<SessionTicker> w = t;
  std::lock_guard lk(t->mu);
  t->timer = clock.afterFunc(period, [w] { fire(w); });
  return t;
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
