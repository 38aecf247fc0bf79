// Answering a picture of the image cache: the cached width that best fits the width asked
// and the best format the client accepts, with the caching headers of a versioned address.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "http/server.h"
#include "server/core/memo.h"

namespace brindel::server {

// A cache folder's files grouped by width, widths ascending; per width its extensions (with
// their dots) in the order of the file names' bytes.
struct FolderListing {
  struct Width {
    int64_t w = 0;
    std::vector<std::string> exts;
  };
  std::vector<Width> widths;
};

// The cache folders as last listed. A folder's listing is kept under a watch of the folder
// (inotify): any name made, removed or renamed in it, and the folder itself moved or removed,
// drops the listing, and each look-up first reads the events queued since the last one, so an
// answer after a change never uses the listing from before it. The images job puts a new
// folder in place by a rename, which drops the old one's listing. Where no watch can be made,
// a listing is kept with the identity of the folder it was read from (device, inode,
// modification and change times) and used while a stat of the folder gives the same identity;
// such a folder is kept only once it has not changed for kQuiet by the system clock (a
// timestamp may be as coarse as a clock tick). Bounded (past the bound it starts over); safe
// from any thread. See docs/images.md.
class ImageListings {
 public:
  static constexpr int64_t kQuiet = 2;  // seconds
  static constexpr size_t kMax = 4096;  // folders
  ImageListings() = default;
  ImageListings(const ImageListings&) = delete;
  ImageListings& operator=(const ImageListings&) = delete;
  ~ImageListings();
  // The listing of folder (none when it cannot be read or is not a folder).
  std::shared_ptr<const FolderListing> of(const std::string& folder);

 private:
  struct Identity {
    dev_t dev = 0;
    ino_t ino = 0;
    int64_t mtime = 0, ctime = 0;  // nanoseconds
    bool operator==(const Identity&) const = default;
  };
  struct Kept {
    Identity id;
    std::shared_ptr<const FolderListing> listing;
  };
  struct Watched {
    int wd = -1;
    std::shared_ptr<const FolderListing> listing;  // none while it is being read
  };
  std::shared_ptr<const FolderListing> byIdentity(const std::string& folder);
  int watchLocked(const std::string& folder);  // the watch's descriptor, or -1
  void drainLocked();                          // drops the folders of the queued events
  void dropAllLocked();

  std::mutex mu_;
  int events_ = -1;  // the inotify descriptor, made at the first folder watched
  bool unwatchable_ = false;
  std::unordered_map<std::string, Watched> watched_;
  Capped<std::string, Kept> kept_{kMax};
};

// Answers the picture of the folder: the smallest width at least w (w not a number: 0),
// else the largest; AVIF or WebP when Accept names them and the width has one, else its
// JPEG or PNG; Vary: Accept, a year's immutable caching for a versioned address (v not
// empty), revalidation otherwise; ranges, 304 and HEAD as a static file. A folder without
// cache files: the plain 404. Only names made of integers and the four extensions are
// opened. Reads the folder without a lock, through the listings kept (see docs/images.md).
void serveImage(http::ResponseWriter& w, http::Request& r, ImageListings& listings, const std::string& folder,
                std::string_view width);

// A path value as a decimal integer; 0 when it is not one.
int64_t pathNumber(std::string_view s);

}  // namespace brindel::server
