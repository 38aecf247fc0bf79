#include "kelvo/torrent/ticker.h"

namespace kelvo::torrent {

std::shared_ptr<Ticker> Ticker::start(brindel::base::Clock& clock, brindel::base::Duration period) {
  auto t = std::make_shared<Ticker>(clock, period);
  std::weak_ptr<Ticker> w = t;
  std::lock_guard lk(t->mu);
  t->timer = clock.afterFunc(period, [w] { fire(w); });
  return t;
}

void Ticker::fire(const std::weak_ptr<Ticker>& w) {
  auto t = w.lock();
  if (!t) return;
  t->c.trySend(t->clock.now());
  std::lock_guard lk(t->mu);
  if (!t->stopped) t->timer = t->clock.afterFunc(t->period, [w] { fire(w); });
}

void Ticker::stop() {
  std::lock_guard lk(mu);
  stopped = true;
  if (timer) timer->stop();
}

}  // namespace kelvo::torrent
