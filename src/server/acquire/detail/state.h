// The acquisitions' state in the App.
#pragma once

#include <mutex>

namespace brindel::server {

class App;

struct acquireState {
  // Held by one take of a release from its busy check to the insertion of its grab.
  std::mutex takeLock;
  // Held by each settling run of the grabs, so that no two run at once.
  std::mutex settleLock;
};

acquireState& acquireOf(App& app);

}  // namespace brindel::server
