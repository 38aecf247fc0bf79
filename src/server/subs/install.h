// The subtitle room's install function.
#pragma once

namespace brindel::server {

class App;

// Makes the room's seams (subs/seams.h) and the OpenSubtitles client cache, registers "subs"
// and "subsearch", and fills the seams of the rooms
// below that call into the subtitles: the encode passes' subtitle choice, one track per slot
// and the "subs" job after a commit, the subtitle search after pass 0, the scan's new side-cars and movie hashes, the track
// corrections of every stored probe, the play plan's commentary flags, and the start-up chore
// "subtitle files without their stems" (after installPipeline, installChunkedPasses,
// installTitleFiles and installPlayback; before installDirect).
void installSubs(App& app);

}  // namespace brindel::server
