// Jellyfin's paths as the import compares them with the library's.
#pragma once

#include <string>
#include <string_view>

namespace brindel::server {

// Slashes for backslashes (a Jellyfin server on Windows).
std::string jfSlashed(std::string_view path);

// jfSlashed, with every trailing slash removed.
std::string jfTrimmedDir(std::string_view path);

}  // namespace brindel::server
