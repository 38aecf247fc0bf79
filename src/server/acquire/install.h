// The acquisitions' install function, called by New.
#pragma once

namespace brindel::server {

class App;

// Makes the acquisitions' state (its locks) and fills the indexers' journal seam.
void installAcquire(App& app);

}  // namespace brindel::server
