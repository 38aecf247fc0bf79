// The image cache: one folder per artwork row under the data folder's "images", holding the
// picture in the widths of its kind, each as <w>.jpg with <w>.avif or <w>.webp, or <w>.png
// for a logo. Folder and file names are built from integers only, never from a request or a
// source address.
//
// Threads: any; nothing here locks. Readers may list a folder while the images job swaps it
// (they see the old folder, the new one, or none).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace brindel::server {

class App;

// <data folder>/images/<id mod 100>/<id>.
std::string imageDir(App& app, int64_t id);
std::string imageDirIn(std::string_view dataDir, int64_t id);

// The content type of a cache file's extension (".avif", ".webp", ".jpg", ".png"); empty for
// any other extension, which is not a cache file.
std::string_view imageType(std::string_view ext);

// A cache file's width and extension: the name's extension (from its last ".") is one of the
// four and the name without it is a decimal integer; none otherwise ("184.src.png").
struct CacheEntry {
  int64_t width = 0;
  std::string ext;
};
std::optional<CacheEntry> cacheFileOf(std::string_view name);

// The widths present in a folder for one extension (with its dot), ascending; an unreadable
// folder gives none.
std::vector<int64_t> imageSizes(const std::string& folder, std::string_view ext);

// The widths made per kind, ascending (a kind not in the table: a chapter's).
std::span<const int> imageWidths(std::string_view kind);

}  // namespace brindel::server
