// The one-time catch-ups of the start: repairs and sweeps that look at what earlier runs
// left, run one after the other in a counted task beside the rest of the start-up.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace brindel::server {

class App;

struct CatchUp {
  std::string name;  // the timed step's name
  std::function<void(App&)> run;
};

// The catch-ups, in the order they run.
std::vector<CatchUp> catchUps();
// Runs the steps in order, each timed under its name; once the root context is done the
// steps left do not run.
void runCatchUps(App& app, const std::vector<CatchUp>& steps);
// Runs catchUps() in a task counted in the App's task group.
void startCatchUps(App& app);

}  // namespace brindel::server
