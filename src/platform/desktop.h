// What the desktop shell needs of the user's session: its configuration folder, its
// language, opening a file or address with the system's handler, and the start at login.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace brindel::platform {

// The user's configuration folder joined with name: XDG_CONFIG_HOME, else .config under
// the home folder; without either, the temporary folder joined with name. Not created.
std::string configDir(std::string_view name);

// The user's locale as a language tag ("fr-FR"), from LC_ALL, LC_MESSAGES or LANG (the
// first one set); "en" when none names a language ("C", "POSIX" or nothing).
std::string systemLang();
// The same from given values, for tests: the first non-empty of the three wins.
std::string langFromLocale(std::string_view lcAll, std::string_view lcMessages, std::string_view lang);

// Opens a file or address with the system's handler (xdg-open, run from an argument vector,
// never through a shell), in a task of its own that waits for it; the outcome is ignored.
// `program` replaces xdg-open (tests).
void openFile(const std::string& target, const std::string& program = "xdg-open");

// The start at login: an XDG autostart entry "<autostartDir>/<id>.desktop" whose command
// starts this program with "--background". autostartDir empty: XDG_CONFIG_HOME/autostart,
// else .config/autostart under the home folder.
std::string autostartFile(std::string_view id, std::string_view autostartDir = {});
// True when the entry exists as a regular file.
bool loginEnabled(std::string_view id, std::string_view autostartDir = {});
// Writes (on) or removes (off) the entry. Writing needs the program's own path; when it is
// unknown nothing is written. Failures are returned for the caller to ignore or report.
base::Result<void> setLogin(bool on, std::string_view id, std::string_view appName,
                            std::string_view executable, std::string_view autostartDir = {});
// The Exec line's argument quoting of desktop entries: an argument with reserved
// characters is put in double quotes, with ", `, $ and \ escaped by a backslash.
std::string desktopExecQuote(std::string_view arg);

}  // namespace brindel::platform
