// The indexers' install function, called by New.
#pragma once

namespace brindel::server {

class App;

// Makes the indexers' state: the pacing turns, the indexer client, the seams, the measures of
// copies; fills the seams of the quality ranking (installQuality).
void installIndexers(App& app);

}  // namespace brindel::server
