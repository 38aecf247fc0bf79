// Questions about the file system: room on a volume, network shares, folder sizes
// (statvfs and statfs here, in place of the volume calls of other systems).
#pragma once

#include <cstdint>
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

}  // namespace brindel::platform
