/*
 * Makes the data folder if needed and takes its lock file, turning a lock held elsewhere into a
 * Busy error that tells the user what to do.
 */
#include "server/core/datahold.h"

#include <fmt/format.h>

#include <filesystem>
#include <system_error>

namespace brindel::server {

namespace fs = std::filesystem;

base::Result<std::shared_ptr<platform::FileHold>> holdDataFolder(const std::string& dataDir) {
  std::error_code ec;
  // The folder must exist before a lock file can be made in it; one that already exists is no
  // error.
  fs::create_directories(dataDir, ec);
  if (ec) return base::fail(base::ErrorKind::IO, "mkdir " + dataDir + ": " + ec.message());
  auto held = platform::holdFile((fs::path(dataDir) / "brindel.lock").string());
  if (held) return held;
  // Only HeldElsewhere means another holder; other failures are passed on as they are.
  const auto* other = held.error().as<platform::HeldElsewhere>();
  if (!other) return base::fail(held.error());
  std::string who = other->pid > 0 ? fmt::format("pid {}", other->pid) : std::string("its pid unknown");
  return base::fail(base::ErrorKind::Busy,
                    fmt::format("the data folder {} is in use by another Brindel server ({}): stop that one, or "
                                "give this one a data folder of its own (BRINDEL_DATA)",
                                dataDir, who));
}

}  // namespace brindel::server
