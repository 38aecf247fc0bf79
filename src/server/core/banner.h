// The lines that describe the server at start, and the small labels other lines use.
#pragma once

#include <string>
#include <string_view>

namespace brindel::wproto {
struct Signature;
struct Hello;
}

namespace brindel::server {

class App;

// The address a browser on this machine opens for a listening address.
std::string localURL(std::string_view listen);
// The first line of a text, trimmed, at most 240 bytes (cut at a character boundary) and "…".
std::string firstLine(std::string_view text);

// "(libx265, libsvtav1)": the distinct encoders of a signature, sorted; "()" for none.
std::string sigLabel(const wproto::Signature& sig);

// A remote worker's greeting in one line: "(attic · linux/amd64 · FFmpeg 5.1 · NVENC · 2 slots)",
// its machine's name when given, with capabilities their system, ffmpeg and each hardware
// family that has a working encoder, last its slots.
std::string workerSummary(const wproto::Hello& h);

// The program's version text.
std::string versionText();

// The banner: the program, the data folder, ffmpeg.
void logBanner(App& app);

}  // namespace brindel::server
