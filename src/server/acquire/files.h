// A torrent's files judged for what its release promised: no video, an archive or a program,
// a season pack short of episodes; and how many episodes a grab stands for.
//
// Threads: any. checkFiles is pure; packSize reads the title model.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "server/acquire/seams.h"

namespace brindel::server {

class App;

// The extensions that refuse a torrent as an archive or a program.
inline constexpr std::array<std::string_view, 15> kRefusedExtensions = {
    ".exe", ".lnk", ".scr", ".bat", ".cmd", ".msi", ".com", ".js",
    ".vbs", ".ps1", ".rar", ".zip", ".7z",  ".iso", ".img"};
// A counted video is strictly larger.
inline constexpr int64_t kVideoFloor = 20 << 20;

// The extension of a path, lower-cased, from its last "." (none when that comes before the
// last "/" or "\", or there is none).
std::string fileExtension(std::string_view path);
// A video extension of the scanner, more than kVideoFloor bytes, no "sample" in its base name.
bool countedVideo(const GrabFile& f);

struct FilesVerdict {
  int videos = 0;         // counted video files
  std::string last;       // base name of the last counted video
  std::string why;        // in words; empty when the list passes
  std::string code;       // "no_video", "pack_short:%d:%d", "grab_archive:<name>"; empty: passes
};
// The list against the episodes wanted: an archive or program anywhere (split archives
// ".r00" included) refuses; video bytes under half of all bytes bring no video; a pack below
// nine tenths of the wanted episodes (2 or more) is short.
FilesVerdict checkFiles(const std::vector<GrabFile>& files, int wanted);

// Today in the server's zone at the App's clock, "YYYY-MM-DD".
std::string localToday(App& app);

// How many episodes a grab stands for: its listed episodes when it lists some or has no
// season; else the season's TMDB episodes (with a TMDB id) aired on or before today.
int packSize(App& app, int64_t work, int season, const std::vector<int>& episodes);

}  // namespace brindel::server
