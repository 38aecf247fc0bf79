// The indexers' install function, called by New.
#pragma once

namespace brindel::server {

class App;

// Makes the indexers' state: the pacing turns, the indexer client, the seams.
void installIndexers(App& app);

}  // namespace brindel::server
