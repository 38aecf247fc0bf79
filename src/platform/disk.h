// Questions about the file system: room on a volume, network shares, folder sizes, the
// real path and the identity of a folder
// (statvfs and statfs here, in place of the volume calls of other systems).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/error.h"

namespace brindel::platform {

struct DiskSpace {
  uint64_t free = 0;   // bytes available to this process's user
  uint64_t total = 0;  // the volume's size
};

// The room on the volume that holds path.
base::Result<DiskSpace> diskFree(const std::string& path);
// Whether path lies on a network file system (NFS, SMB/CIFS, SSHFS …); true when in doubt.
bool networkFS(const std::string& path);
// The total size of the files under a folder, without following links; 0 when missing.
uint64_t dirSize(const std::string& path);

// Makes the folder and its missing parents (mode 0777 before the process's mask); a path
// that exists as a file is an error.
base::Result<void> makeDirs(const std::string& path);

// The path with every link resolved; the lexically cleaned path when it cannot be resolved.
std::string realPath(const std::string& path);

// What names a folder or file whatever path leads to it (links, bind mounts): its device and
// inode, followed through links; none when it cannot be looked at.
struct FileID {
  uint64_t dev = 0, ino = 0;
  bool operator==(const FileID&) const = default;
};
std::optional<FileID> fileID(const std::string& path);

}  // namespace brindel::platform
