// Subtitle files beside sources: the subtitle files next to a video, or in a subtitle folder
// beside it, become external subtitle tracks of the video's content (external_subs, origin
// 'file'), with a language, a forced flag and a hearing-impaired flag read from their names.
// What the administrator named by hand (a language, a forced flag) survives the scans, and a
// track the administrator dropped never comes back. Only names are read, never the files.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "server/library/sources.h"

namespace brindel::server {

class App;

// ".srt", ".ass", ".ssa", ".vtt", ".sup".
const std::vector<std::string>& subtitleExtensions();
// Whether the lower-cased extension of the name (from its last ".") is a subtitle one.
bool isSubtitleName(std::string_view name);

struct subFlags {
  std::string lang = "und";
  bool forced = false;
  bool sdh = false;
  bool operator==(const subFlags&) const = default;
};
// The language tag and flags that the rest of a subtitle file's name gives (the name
// without its extension, the video's name cut off its start).
subFlags sidecarFlags(std::string_view rest);
// Whether a lower-cased token is the region of a language tag: two letters other than "cc"
// and "hi", or three digits.
bool isRegion(std::string_view token);

// The external subtitle rows recorded under the source's folder, by (fingerprint, path),
// and every dropped key by fingerprint.
std::pair<knownSidecars, droppedKeys> readSidecars(App& app, const std::string& folder);

// Records the subtitle files of one video and updates the known rows in place; queues the
// attachment ("subs") of a media with an encoded pass when a file is new to it.
void sidecarsOf(App& app, std::string_view fp, std::string_view path, const folderFiles& folders, knownSidecars& known,
                const droppedKeys& dropped);

// The pattern of LIKE … ESCAPE '\' that matches the text literally.
std::string likeEscape(std::string_view s);

}  // namespace brindel::server
