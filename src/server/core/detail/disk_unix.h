// The server's questions about disks, answered by the platform layer.
#pragma once

#include "platform/disk.h"

namespace brindel::server {

using platform::DiskSpace;
using platform::diskFree;
using platform::dirSize;
using platform::networkFS;

}  // namespace brindel::server
