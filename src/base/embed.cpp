/*
 * Looks up files by binary search in an array sorted by name; results are views, so no file
 * content is copied.
 */
#include "base/embed.h"

#include <algorithm>

namespace brindel::base {

std::optional<std::string_view> EmbeddedFS::find(std::string_view name) const {
  auto it = std::lower_bound(files_.begin(), files_.end(), name,
                             [](const EmbeddedFile& f, std::string_view n) { return f.name < n; });
  if (it == files_.end() || it->name != name) return std::nullopt;
  return it->data;
}

std::vector<EmbeddedFile> EmbeddedFS::list(std::string_view prefix) const {
  std::vector<EmbeddedFile> out;
  auto it = std::lower_bound(files_.begin(), files_.end(), prefix,
                             [](const EmbeddedFile& f, std::string_view n) { return f.name < n; });
  // Names with the same prefix are neighbours in sorted order, so the first other name ends the
  // scan.
  for (; it != files_.end() && it->name.starts_with(prefix); ++it) out.push_back(*it);
  return out;
}

}  // namespace brindel::base
