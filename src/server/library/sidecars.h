// Subtitle files beside sources: the subtitle files next to a video, or in a subtitle folder
// beside it, become external subtitle tracks of the video's content (external_subs, origin
// 'file'), with a language, a forced flag and a hearing-impaired flag read from their names.
// What the administrator named by hand (a language, a forced flag) survives the scans, and a
// track the administrator dropped never comes back. Only names are read, never the files.
#pragma once

#include <map>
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

struct SubFlags {
  std::string lang = "und";
  bool forced = false;
  bool sdh = false;
  bool operator==(const SubFlags&) const = default;
};
// The language tag and flags that the rest of a subtitle file's name gives (the name
// without its extension, the video's name cut off its start).
SubFlags sidecarFlags(std::string_view rest);
// Whether a lower-cased token is the region of a language tag: two letters other than "cc"
// and "hi", or three digits.
bool isRegion(std::string_view token);

// The external subtitle rows recorded under the source's folder, by (fingerprint, path),
// and every dropped key by fingerprint.
std::pair<KnownSidecars, DroppedKeys> readSidecars(App& app, const std::string& folder);

// The subtitle files and videos of the folders a walk met, each folder's listing read once on
// first use, so that finding a video's subtitle files reads only the names that begin with
// the video's own (a folder of n videos costs n·log n, not n²). Holds the folders by
// reference: they must outlive it. One thread at a time.
class SidecarIndex {
 public:
  explicit SidecarIndex(const FolderFiles& folders) : folders_(folders) {}
  // The subtitle files that belong to the video at path: in its folder, the files whose name
  // without extension begins with the video's (unless a longer name of another video of the
  // folder begins it too); in a subtitle folder beside it (Subs, subs, Subtitles,
  // subtitles) the same, or every file when the video is alone in its folder; and every
  // subtitle file of such a folder's sub-folder named as the video. Each once, in that order,
  // each folder's in its listing's order.
  std::vector<std::string> candidates(std::string_view path);

 private:
  struct Listing {
    std::vector<std::pair<std::string, size_t>> subs;  // (name without extension, position), by name
    const std::vector<std::string>* paths = nullptr;    // the folder's files as listed
    std::vector<std::string> videoStems;                // the videos' names without extension, sorted
    std::vector<std::string> videoPaths;                // sorted
    bool subfolders = false;                            // the walk met a folder below it
  };
  const Listing* of(const std::string& dir);
  bool hasSubfolders(const std::string& dir) const;

  const FolderFiles& folders_;
  std::map<std::string, Listing, std::less<>> cache_;
};

// Records the subtitle files of one video and updates the known rows in place; queues the
// attachment ("subs") of a media with an encoded pass when a file is new to it. A walk over
// many videos passes one index for all of them.
void sidecarsOf(App& app, std::string_view fp, std::string_view path, const FolderFiles& folders, KnownSidecars& known,
                const DroppedKeys& dropped);
void sidecarsOf(App& app, std::string_view fp, std::string_view path, SidecarIndex& index, KnownSidecars& known,
                const DroppedKeys& dropped);

// The pattern of LIKE … ESCAPE '\' that matches the text literally.
std::string likeEscape(std::string_view s);

}  // namespace brindel::server
