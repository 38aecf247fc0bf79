// Inside the encoder capabilities: what installCaps takes from the detection's file.
#pragma once

namespace brindel::server {

class App;

namespace caps_state {

// The version word of the located ffmpeg from the setting "ffmpeg_version", handed to
// ff::version when it was read from the same file: the banner and the re-use check then need
// not run ffmpeg.
void recallVersion(App& app);

}  // namespace caps_state

}  // namespace brindel::server
