// The frames room: pictures taken from the video of a media (its seek-thumbnail tiles and
// picture area, frames taken from the best or cheapest source, frame matching, the resume
// stills of the continue row).
#pragma once

namespace brindel::server {

class App;

// Makes the room's state and sets the home page's resume-still seam (after installCatalog).
void installFrames(App& app);

}  // namespace brindel::server
