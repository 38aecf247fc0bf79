// The install functions of the assembly itself, which join two rooms that may not include
// each other (New calls them in its list, assembly/new.cpp).
#pragma once

namespace brindel::server {

class App;

namespace app_detail {

// The acquisitions' adding of a taken release's download, through their seam, by the torrents
// (after installAcquire).
void installTakes(App& app);
// The web client's build in the setup's status (after installOnboarding).
void installWebBuild(App& app);

}  // namespace app_detail

}  // namespace brindel::server
