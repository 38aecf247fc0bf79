/*
 * Defines where cached pictures lie on disk, how their file names are read back, and which widths
 * each kind of picture comes in. A file is named by its width plus an extension that imageType
 * knows; cacheFileOf parses such names and imageSizes uses it to list the widths present in a
 * folder.
 */
#include "server/images/detail/cache.h"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <system_error>

#include "server/core/app.h"

namespace brindel::server {

namespace fs = std::filesystem;

std::string imageDirIn(std::string_view dataDir, int64_t id) {
  // Built as text: every answer of the picture route names its folder.
  std::string out(dataDir);
  if (!out.empty() && out.back() != '/') out += '/';
  out += "images/";
  // The last two digits of the id spread the pictures over 100 folders: picture 1234 lies in
  // images/34/1234.
  out += std::to_string(id % 100);
  out += '/';
  out += std::to_string(id);
  return out;
}

std::string imageDir(App& app, int64_t id) { return imageDirIn(app.cfg.dataDir, id); }

std::string_view imageType(std::string_view ext) {
  if (ext == ".avif") return "image/avif";
  if (ext == ".webp") return "image/webp";
  if (ext == ".jpg") return "image/jpeg";
  if (ext == ".png") return "image/png";
  return {};
}

std::optional<CacheEntry> cacheFileOf(std::string_view name) {
  // Looking for slashes as well as the dot rejects a name whose last dot belongs to a folder part.
  const size_t dot = name.find_last_of("./\\");
  if (dot == std::string_view::npos || name[dot] != '.') return std::nullopt;
  const std::string_view ext = name.substr(dot), stem = name.substr(0, dot);
  if (imageType(ext).empty() || stem.empty()) return std::nullopt;
  std::string_view digits = stem;
  // std::from_chars does not accept a leading plus sign, so "+480.webp" needs it removed to read
  // as 480.
  if (digits.front() == '+') digits.remove_prefix(1);
  int64_t w = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), w);
  // The whole stem must be the number: "480x.webp" is refused, as is a width too large for 64
  // bits.
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return CacheEntry{w, std::string(ext)};
}

std::vector<int64_t> imageSizes(const std::string& folder, std::string_view ext) {
  std::vector<int64_t> out;
  std::error_code ec;
  // With the error code form a missing or unreadable folder ends the loop instead of throwing, and
  // gives an empty list.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    auto e = cacheFileOf(it->path().filename().string());
    if (e && e->ext == ext) out.push_back(e->width);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The spans point into static arrays, so they stay valid after the return; each list is in
// ascending order.
std::span<const int> imageWidths(std::string_view kind) {
  static constexpr int poster[] = {184, 344, 504, 784, 1184};
  static constexpr int wide[] = {640, 1280, 1920, 2560, 3840};
  static constexpr int still[] = {320, 640, 1280, 1920};
  static constexpr int logo[] = {304, 504};
  static constexpr int photo[] = {120, 240, 480};
  static constexpr int other[] = {320, 640, 1280};
  if (kind == "poster") return poster;
  if (kind == "backdrop" || kind == "frame") return wide;
  if (kind == "still") return still;
  if (kind == "logo") return logo;
  if (kind == "photo") return photo;
  return other;
}

}  // namespace brindel::server
