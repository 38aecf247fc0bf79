// A file path made safe inside an ffmpeg filter argument.
#pragma once

#include <string>
#include <string_view>

namespace brindel::norm {

// Backslashes become forward slashes, a backslash goes before each single quote and colon,
// each single quote is then closed, escaped and reopened, and the whole is single-quoted.
std::string filterPath(std::string_view path);

}  // namespace brindel::norm
