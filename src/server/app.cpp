/*
 * Picks the default data folder from the environment: the first variable that is set and not empty
 * decides.
 */
#include "server/app.h"

#include <cstdlib>
#include <filesystem>

namespace brindel::server {

std::string DefaultDataDir() {
  auto env = [](const char* k) -> std::string {
    const char* v = std::getenv(k);
    // getenv returns null for an unset variable, and a std::string must not be built from null.
    return v ? v : "";
  };
  namespace fs = std::filesystem;
  if (auto d = env("BRINDEL_DATA"); !d.empty()) return d;
  if (auto d = env("APPDATA"); !d.empty()) return (fs::path(d) / "Brindel").string();
  if (auto d = env("XDG_DATA_HOME"); !d.empty()) return (fs::path(d) / "brindel").string();
  return (fs::path(env("HOME")) / ".local/share/brindel").string();
}

}  // namespace brindel::server
