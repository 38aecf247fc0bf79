// The check for a newer release of the program, once a day.
#include "desktop.h"

#include "latest/latest.h"

namespace brindel::desktop {

void Desktop::lookLatest() {
  if (d_.version == "dev" || !d_.latest) return;
  for (;;) {
    auto rel = d_.latest(ctx_);
    if (rel && latest::newer(rel->version, d_.version)) {
      {
        std::lock_guard lk(stateMu_);
        newest_ = *rel;
      }
      fillTray();
    }
    if (!base::sleep(ctx_, d_.releaseEvery)) return;
  }
}

}  // namespace brindel::desktop
