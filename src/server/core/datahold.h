// The data folder belongs to one server: the lock file brindel.lock beside brindel.db, held by
// the process that runs a server on it for as long as it does (New takes it first, before
// anything is written there, and the App keeps it). A second server on the folder — another
// process, whatever its home or configuration folder — is refused at once and changes nothing.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "platform/lockfile.h"

namespace brindel::server {

// The folder (made when missing) held for this process: Busy "the data folder %s is in use by
// another Brindel server (pid %d): …" when another process holds it. Holds of one folder in
// one process share the lock (two Apps of a test, the desktop shell and its hosted server).
base::Result<std::shared_ptr<platform::FileHold>> holdDataFolder(const std::string& dataDir);

}  // namespace brindel::server
