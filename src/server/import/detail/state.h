// The import state of an App.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

#include "server/import/detail/import.h"

namespace brindel::server {

struct ImportState {
  std::mutex readMu;  // held for a whole read, and to drop the cached one
  std::shared_ptr<const JfRaw> cached;
  std::string cachedURL, cachedKey;
  std::mutex settingsMu;  // jfUpdate's read, change and store of the setting "jellyfin"
  JfSeams seams;

  std::atomic<bool> importLock{false};  // jfTryImportLock: one import at a time
  std::mutex progressMu;                // jfSay's state, held only to read or write it
  JfProgress progress;
  // The import route's state: a run it started is under way, and the error of the last one.
  // jfStatusOf reads the setting and takes progressMu inside routeMu, never the other way round.
  std::mutex routeMu;
  bool importing = false;
  std::string failed;
};

namespace import_detail {
// The App's import state (made by installImport at New).
ImportState& stateOf(App& app);
// A string member of an object; "" when absent or of another type.
std::string textOf(const base::Json& j, std::string_view k);
// Fills the identify job's seam for the hints of this import.
void installImportIdentify(App& app);

// A user's photo from a Jellyfin picture: pictures wider or taller than kPhotoSourceMax are
// refused from their header; the centred square is drawn at its side clamped to
// kPhotoMin..kPhotoMax, JPEG of kPhotoQuality.
constexpr int64_t kPhotoSourceMax = 8192;
constexpr int64_t kPhotoMin = 64, kPhotoMax = 512;
constexpr int kPhotoQuality = 88;
base::Result<std::string> photoOf(std::string_view bytes);

// A position at this share of the file's duration counts as watched.
constexpr double kNearlyDone = 0.92;
}

}  // namespace brindel::server
