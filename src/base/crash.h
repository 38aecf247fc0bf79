// Crash reports: an exception that escaped a task, a loop, a job or a computation is
// reported as one warning with the stack where it was caught, and the program goes on.
#pragma once

#include <cstddef>
#include <functional>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

namespace brindel::base {

// The calling thread's stack, one frame a line ("function at file:line" where the debug
// information has them), innermost first, at most max frames. The names come from a table of
// the debug information that the process builds once, on the first call (slow in a large
// program); later calls are quick.
std::vector<std::string> stackLines(size_t max);

// Runs the body; a crash (an exception escaping it) is reported by logCrash and the call
// returns quietly.
void logPanic(std::string_view name, const std::function<void()>& body,
              std::source_location loc = std::source_location::current());
// The report itself, from inside a catch block: "<name> crashed: <what>" followed by at
// most 12 lines of the stack where it was caught, handed to the crash handler with the
// place of the call (whose file decides the console's system).
void logCrash(std::string_view name, std::source_location loc = std::source_location::current());

// Where crash reports go: standard error by default; the console installs a handler that
// logs them as warnings. Per process, like the console itself; safe from any thread.
using CrashHandler = std::function<void(std::string_view report, const std::source_location& loc)>;
void setCrashHandler(CrashHandler h);

}  // namespace brindel::base
