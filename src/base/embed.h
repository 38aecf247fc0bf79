// Files carried inside the program, generated at build time (brindel_embed in CMake).
#pragma once

#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace brindel::base {

struct EmbeddedFile {
  std::string_view name;  // path relative to the embedded folder, with "/" separators
  std::string_view data;
};

class EmbeddedFS {
 public:
  explicit EmbeddedFS(std::span<const EmbeddedFile> files) : files_(files) {}
  // The file of that exact name.
  std::optional<std::string_view> find(std::string_view name) const;
  // Files whose names begin with prefix, in name order.
  std::vector<EmbeddedFile> list(std::string_view prefix = {}) const;
  size_t size() const { return files_.size(); }
  bool empty() const { return files_.empty(); }

 private:
  std::span<const EmbeddedFile> files_;  // sorted by name
};

}  // namespace brindel::base
