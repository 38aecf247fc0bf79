// A text dump of every thread of the process: its name, state and calls.
#pragma once

#include <string>

namespace brindel::server {

// Writes the dump to path; false when the file cannot be created.
bool dumpThreads(const std::string& path);

}  // namespace brindel::server
