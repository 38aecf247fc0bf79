// A torrent's files judged for what its release promised: no video, an archive or a program,
// a season pack short of episodes, another episode than the one asked; how many episodes a
// grab stands for; the files worth downloading for a grab of some episodes of a season; and
// what becomes of the grabs when their torrent dies, fails, is moved into place or removed.
//
// Threads: any. checkFiles is pure; packSize and grabWanted read the title model; grabFiles
// and grabTorrentState write the torrent's grabs (the torrent side calls them through
// AcqSeams, under its own lock).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "server/acquire/detail/hints.h"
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

// A .torrent file's list judged before its torrent is added: a path with an element ".." (as
// given, or in its UTF-8 form) would lead out of the torrent's folder, which the engine
// refuses; code "grab_path:<path>" and why "its file list leads out of its folder: <path>".
// Empty when no path does, or when the file does not read (the engine says why then).
FilesVerdict outsidePaths(std::string_view torrentFile);

// Today in the server's zone at the App's clock, "YYYY-MM-DD".
std::string localToday(App& app);

// How many episodes a grab stands for: its listed episodes when it lists some or has no
// season; else the season's TMDB episodes (with a TMDB id) aired on or before today.
int packSize(App& app, int64_t work, int season, const std::vector<int>& episodes);

// A file's name in its path: what follows the last '/' or '\\', the whole path without either.
std::string_view fileNameOf(std::string_view path);

// A file's base name as a detail, a blocklist reason or a log line may hold it: control
// characters as U+FFFD, cut to 255 bytes at a character boundary.
std::string shownFileName(std::string_view path);

// The torrent's file list judged for its grab in "downloading": the paths to download (empty:
// every file), or the refusal, the grab then "rejected" and its release blocked. A pack short
// of episodes downloads whole, its grab's hand set to be placed by hand. No such grab: every
// file.
base::Result<std::vector<std::string>> grabFiles(App& app, std::string_view torrentID,
                                                 const std::vector<GrabFile>& files);

// For a grab listing episodes of a season above 0, the files of those episodes in the grab's
// numbering: their videos, the other files of folders holding only wanted videos, and the
// files named after a wanted video's stem and "." (its subtitles). Empty: every file (also
// when every video, or none, is wanted).
std::vector<std::string> grabWanted(App& app, const std::vector<GrabFile>& files, const GrabRow& grab);

// A torrent's outcome applied to its grabs in "downloading": "dead" refuses them as failed,
// "moved" makes them "checking", "failed" fails them with the reason, "removed" blocks their
// release and fails them; any other outcome changes nothing.
void grabTorrentState(App& app, std::string_view torrentID, std::string_view outcome, std::string_view detail);

// Fills AcqSeams::grabFiles and AcqSeams::grabTorrentState.
void installGrabFiles(App& app);

}  // namespace brindel::server
