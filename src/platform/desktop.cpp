/*
 * Answers questions about the user's session from environment variables and manages the entry that
 * starts the program at login. The configuration folder is worked out in one helper that returns
 * an empty string when the environment names none: configDir then falls back to the temporary
 * folder, while the login functions give up. Nothing is cached, so each call reads the environment
 * again.
 */
#include "platform/desktop.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "base/atomicfile.h"
#include "platform/process.h"

namespace brindel::platform {

namespace fs = std::filesystem;

namespace desktop_detail {
std::string envOf(const char* k) {
  const char* v = std::getenv(k);
  // An unset variable and an empty one look the same to callers.
  return v ? v : "";
}
std::string userConfigHome() {
  // A relative XDG_CONFIG_HOME is ignored, as the XDG specification asks, and HOME is tried next.
  if (auto x = envOf("XDG_CONFIG_HOME"); !x.empty() && fs::path(x).is_absolute()) return x;
  if (auto h = envOf("HOME"); !h.empty()) return (fs::path(h) / ".config").string();
  return "";
}
}  // namespace desktop_detail

std::string configDir(std::string_view name) {
  auto base = desktop_detail::userConfigHome();
  if (base.empty()) {
    std::error_code ec;
    auto t = fs::temp_directory_path(ec);
    base = ec ? std::string("/tmp") : t.string();
  }
  // name has to be relative: joining an absolute path would discard base.
  return (fs::path(base) / std::string(name)).string();
}

std::string langFromLocale(std::string_view lcAll, std::string_view lcMessages, std::string_view lang) {
  // The first non-empty value wins even when it names no language: LC_ALL=C with LANG=fr_FR gives
  // "en".
  std::string_view v = !lcAll.empty() ? lcAll : !lcMessages.empty() ? lcMessages : lang;
  // "fr_FR.UTF-8@euro" -> "fr-FR"
  if (auto at = v.find('@'); at != std::string_view::npos) v = v.substr(0, at);
  if (auto dot = v.find('.'); dot != std::string_view::npos) v = v.substr(0, dot);
  // Tested after the cuts, so "C.UTF-8" has become "C" and also gives "en".
  if (v.empty() || v == "C" || v == "POSIX") return "en";
  std::string out(v);
  for (auto& c : out)
    if (c == '_') c = '-';
  return out;
}

std::string systemLang() {
  return langFromLocale(desktop_detail::envOf("LC_ALL"), desktop_detail::envOf("LC_MESSAGES"),
                        desktop_detail::envOf("LANG"));
}

void openFile(const std::string& target, const std::string& program) {
  SpawnSpec spec;
  spec.program = program;
  spec.argv = {program, target};
  auto child = spawn(spec);
  if (!child) return;
  // The thread owns the child and waits for it, so that a finished handler does not stay behind as
  // a zombie and the caller is not held up.
  std::thread([c = std::move(*child)]() mutable { c->wait(); }).detach();
}

std::string autostartFile(std::string_view id, std::string_view autostartDir) {
  std::string dir(autostartDir);
  if (dir.empty()) {
    auto base = desktop_detail::userConfigHome();
    // Empty tells loginEnabled and setLogin that there is no place for an entry.
    if (base.empty()) return "";
    dir = (fs::path(base) / "autostart").string();
  }
  return (fs::path(dir) / (std::string(id) + ".desktop")).string();
}

bool loginEnabled(std::string_view id, std::string_view autostartDir) {
  auto f = autostartFile(id, autostartDir);
  if (f.empty()) return false;
  std::error_code ec;
  // Only the file's presence counts, its content is not read. A failed lookup reads as not
  // enabled.
  return fs::is_regular_file(f, ec);
}

std::string desktopExecQuote(std::string_view arg) {
  // An empty argument must be quoted too, as "" in the line, or it would vanish from the command.
  bool reserved = arg.empty();
  for (char c : arg) {
    if (std::string_view(" \t\n\"'\\><~|&;$*?#()`").find(c) != std::string_view::npos) reserved = true;
  }
  if (!reserved) return std::string(arg);
  std::string out = "\"";
  for (char c : arg) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

base::Result<void> setLogin(bool on, std::string_view id, std::string_view appName, std::string_view executable,
                            std::string_view autostartDir) {
  auto f = autostartFile(id, autostartDir);
  if (f.empty()) return base::fail(base::ErrorKind::NotFound, "no configuration folder");
  std::error_code ec;
  if (!on) {
    fs::remove(f, ec);
    return {};
  }
  if (executable.empty()) return base::fail(base::ErrorKind::NotFound, "the program's path is unknown");
  // "%" is the field-code character of Exec lines: a literal one is doubled.
  std::string exec;
  // The path /opt/50%/my app is first quoted for its space, then written as "/opt/50%%/my app".
  for (char c : desktopExecQuote(executable)) {
    exec += c;
    if (c == '%') exec += '%';
  }
  std::string text = "[Desktop Entry]\nType=Application\nName=" + std::string(appName) + "\nExec=" + exec +
                     " --background\nTerminal=false\nX-GNOME-Autostart-enabled=true\n";
  fs::create_directories(fs::path(f).parent_path(), ec);
  if (ec) return base::fail(base::errnoError("create " + fs::path(f).parent_path().string(), ec.value()));
  // An earlier entry that is not a regular file (a folder of that name) is replaced.
  if (fs::exists(f, ec) && !fs::is_regular_file(f, ec)) fs::remove_all(f, ec);
  return base::writeFileAtomic(f, text, 0644);
}

}  // namespace brindel::platform
