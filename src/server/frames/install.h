// The frames room: pictures taken from the video of a media (its seek-thumbnail tiles and
// picture area, frames taken from the best or cheapest source, frame matching, the resume
// stills of the continue row, splash frames chosen by hand or automatically, episode stills).
#pragma once

namespace brindel::server {

class App;

// Makes the room's state, sets the home page's resume-still seam (after installCatalog) and
// registers the job kinds "frames", "autoframes" and "autostill".
void installFrames(App& app);

}  // namespace brindel::server
