// A periodic source on a clock for a loop that selects: each tick is offered without waiting
// on a queue of one (a tick the loop has not taken yet makes the next one drop), and the next
// tick is armed from the firing itself, so the period never depends on when the loop comes
// back to its select.
#pragma once

#include <memory>
#include <mutex>

#include "base/clock.h"
#include "kelvo/chan.h"

namespace kelvo {

struct SessionTicker : std::enable_shared_from_this<SessionTicker> {
  SessionTicker(brindel::base::Clock& clk, brindel::base::Duration p) : clock(clk), period(p) {}
  // Armed before it returns: the first tick is one period after the call. The clock must
  // outlive the ticker's last firing (stop it first).
  static std::shared_ptr<SessionTicker> start(brindel::base::Clock& clock, brindel::base::Duration period);
  // Not armed yet: arm() arms it (its first tick one period after that call), once; a ticker
  // stopped before is never armed.
  static std::shared_ptr<SessionTicker> make(brindel::base::Clock& clock, brindel::base::Duration period);
  void arm();
  static void fire(const std::weak_ptr<SessionTicker>& w);
  void stop();
  Chan<brindel::base::SysTime> c{1};
  brindel::base::Clock& clock;
  const brindel::base::Duration period;
  std::mutex mu;
  std::shared_ptr<brindel::base::Timer> timer;
  bool stopped = false;
};

}  // namespace kelvo
