// The catalog's part of an App: its progress buffers and the seams through which playback
// reads the catalog (a slot's parts, the cuts and versions a viewer may switch to, their
// labels, saved positions and the viewer's layout).
#pragma once

namespace brindel::server {

class App;

// Makes the progress state and sets the catalog's playback seams; runs after installPlayback.
void installCatalog(App& app);

}  // namespace brindel::server
