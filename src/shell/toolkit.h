// The toolkit's half of the shell: a module of its own (GTK, WebKitGTK, AppIndicator), loaded
// by newApplication only when a window is to be shown, so that a start without a display
// never loads the toolkit's libraries (a few hundred milliseconds of the dynamic loader's
// work). The module links none of this tree's libraries: what it needs of them comes in a
// ToolkitHost, and the single-instance lock stays with the caller.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "shell/shell.h"

namespace brindel::shell {

struct ToolkitHost {
  // Writes a file under a temporary name and renames it over path; false on failure.
  std::function<bool(const std::string& path, std::string_view bytes)> writeFile;
  // Opens a web address with the system's handler.
  std::function<void(const std::string& url)> openURL;
};

// The module's entry: opens the display and makes the application (opt.onSecondLaunch is
// not used: the caller answers later starts). The error text when the display cannot be
// opened.
using StartToolkit = base::Result<std::unique_ptr<Application>> (*)(AppOptions opt, const ToolkitHost& host);

inline constexpr const char* kToolkitModule = "libbrindel-shell-gtk.so";
inline constexpr const char* kToolkitEntry = "brindel_shell_start";

}  // namespace brindel::shell
