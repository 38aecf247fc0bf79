// The hourly sweep (the "maintenance" loop that Start runs): the pruning steps of many rooms
// in a fixed order, each a named step that logs its own failures and never stops the ones
// after it. The steps of rooms other than the core are the seams of core/hourly.h.
//
// Threads: hourly runs in the loop's task.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace brindel::server {

class App;

// One step of the sweep.
struct HourlyStep {
  std::string name;
  std::function<void(App&, int64_t now)> run;
};
// The steps in the order they run.
std::vector<HourlyStep> hourlySteps();
// One sweep: "now" read once from the App's clock, then every step in order; a step that
// throws is logged ("hourly <name> crashed: …") and the next one runs.
void hourly(App& app);

}  // namespace brindel::server
