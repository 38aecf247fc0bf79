// A lock on a file held for a process: the data folder's "this server owns it" mark. The lock
// is the kernel's (a POSIX write lock), so it goes with the process however it ends, and a
// process that asks for it while another holds it learns the holder's pid.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

#include "base/error.h"

namespace brindel::platform {

// Held while the handle or a copy of it lives. A second hold of the same path in this process
// shares the first (one process is one owner: two Apps of a test on one folder are one
// server), and the lock goes with the last handle.
class FileHold {
 public:
  virtual ~FileHold() = default;
};

// What a refused hold carries: the pid of the process that holds the file (0 when the kernel
// did not say, the holder having let go in between).
struct HeldElsewhere : base::ErrorDetail {
  explicit HeldElsewhere(pid_t p) : pid(p) {}
  pid_t pid;
};

// Holds the file at path (made when missing, the owner's alone): Busy with HeldElsewhere when
// another process holds it, IO when it cannot be opened or locked.
base::Result<std::shared_ptr<FileHold>> holdFile(const std::string& path);

}  // namespace brindel::platform
