// The status of a torrent, derived by its loop from what runs (see TorrentRecord::status).
#pragma once

#include <string_view>

namespace kelvo {

enum class TorrentStatus : int {
  stopped = 0,
  downloadingMetadata = 1,
  allocating = 2,
  verifying = 3,
  downloading = 4,
  seeding = 5,
  stopping = 6,
};

// "Stopped", "Downloading Metadata", "Allocating", "Verifying", "Downloading", "Seeding",
// "Stopping"; the empty text for any other value.
std::string_view toString(TorrentStatus s);

}  // namespace kelvo
