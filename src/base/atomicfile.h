// Files written so that a crash or power loss leaves either the old file or the new one.
#pragma once

#include <filesystem>
#include <string_view>

#include <sys/types.h>

#include "base/error.h"

namespace brindel::base {

// Writes data to a temporary file in the target's folder, flushes it to disk, renames it
// over the target and flushes the folder. The temporary file is removed on failure.
Result<void> writeFileAtomic(const std::filesystem::path& path, std::string_view data, mode_t perm = 0644);

// Whether a file name is one of writeFileAtomic's temporary names (".<target>.tmp-…"), or
// ends in ".tmp": what a write cut short by a crash leaves behind.
bool isAtomicTemp(std::string_view name);

// Reads a whole file.
Result<std::string> readFile(const std::filesystem::path& path);

// Flushes a folder's entries (after a rename or a new file in it).
Result<void> syncDir(const std::filesystem::path& dir);

}  // namespace brindel::base
