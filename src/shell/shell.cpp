// The toolkit-free half of the shell: the display check, the single-instance lock, and the
// loading of the toolkit module (shell/toolkit.h) for a start that shows a window.
#include <dlfcn.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "base/atomicfile.h"
#include "platform/desktop.h"
#include "platform/instance.h"
#include "platform/process.h"
#include "shell/shell.h"
#include "shell/toolkit.h"

namespace brindel::shell {

namespace shell_detail {

// The toolkit's application with the lock that makes it the running instance. The lock's
// listener goes first: it calls into the application.
class Locked : public Application {
 public:
  Locked(std::unique_ptr<Application> app, std::unique_ptr<platform::SingleInstance> instance)
      : app_(std::move(app)), instance_(std::move(instance)) {}
  // Written out so that the order does not rest on how the members are declared.
  ~Locked() override { instance_.reset(); }
  // Needs a held lock: newApplication builds this class only after ruling out a forwarded start.
  platform::SingleInstance& instance() { return *instance_; }

  std::shared_ptr<Window> createWindow(const WindowOptions& opt) override { return app_->createWindow(opt); }
  std::shared_ptr<Tray> createTray() override { return app_->createTray(); }
  void onStarted(std::function<void()> fn) override { app_->onStarted(std::move(fn)); }
  base::Result<void> run() override { return app_->run(); }
  void quit() override { app_->quit(); }
  void dispatch(std::function<void()> fn) override { app_->dispatch(std::move(fn)); }
  void setClipboard(std::string text) override { app_->setClipboard(std::move(text)); }
  void openBrowser(std::string url) override { app_->openBrowser(std::move(url)); }

 private:
  std::unique_ptr<Application> app_;
  std::unique_ptr<platform::SingleInstance> instance_;
};

// The module beside the program; it stays loaded for the life of the process.
base::Result<StartToolkit> loadToolkit() {
  static StartToolkit entry = nullptr;
  static std::string failure;
  static std::once_flag once;
  // One attempt is made for the whole process. Its outcome is kept, so after a failure later calls
  // return the same message without trying again.
  std::call_once(once, [] {
    auto path = std::filesystem::path(platform::executablePath()).parent_path() / kToolkitModule;
    // RTLD_NOW makes unresolved functions fail here, where they can be reported, rather than at
    // their first call. RTLD_LOCAL keeps the module's symbols from serving libraries loaded later.
    void* h = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!h) {
      const char* e = ::dlerror();
      failure = std::string("the window toolkit cannot be loaded: ") + (e ? e : path.string());
      return;
    }
    entry = reinterpret_cast<StartToolkit>(::dlsym(h, kToolkitEntry));
    if (!entry) failure = "the window toolkit has no entry " + std::string(kToolkitEntry) + ": " + path.string();
  });
  if (!entry) return base::fail(base::ErrorKind::Unsupported, failure);
  return entry;
}

}  // namespace shell_detail

bool haveDisplay() {
  const char* x = std::getenv("DISPLAY");
  const char* w = std::getenv("WAYLAND_DISPLAY");
  // An empty variable counts as unset. Only the environment is read, so true does not prove that
  // the display answers.
  return (x && *x) || (w && *w);
}

base::Result<Started> newApplication(AppOptions opt, const std::vector<std::string>& args) {
  char cwdBuf[4096] = {};
  // A folder that cannot be read, or whose path is longer than 4095 bytes, is passed on as an
  // empty string.
  std::string cwd = ::getcwd(cwdBuf, sizeof cwdBuf) ? cwdBuf : "";
  // Taken before the toolkit is loaded, so a second start hands over its arguments and returns
  // without needing GTK.
  auto inst = platform::SingleInstance::acquire(opt.configDir, "instance", args, cwd);
  if (!inst) return base::fail(inst.error());
  if (inst->forwarded) {
    Started s;
    s.forwarded = true;
    return s;
  }
  auto start = shell_detail::loadToolkit();
  if (!start) return std::unexpected(start.error());
  ToolkitHost host;
  host.writeFile = [](const std::string& path, std::string_view bytes) {
    return base::writeFileAtomic(path, bytes, 0644).has_value();
  };
  host.openURL = [](const std::string& url) { platform::openFile(url); };
  // Copied out first, because opt is moved into the toolkit on the next line.
  auto onSecond = opt.onSecondLaunch;
  auto app = (*start)(std::move(opt), host);
  if (!app) return std::unexpected(app.error());
  auto locked = std::make_unique<shell_detail::Locked>(std::move(*app), std::move(inst->primary));
  // Listening starts only once the application exists, as the callback may call into it.
  if (onSecond) locked->instance().listen(std::move(onSecond));
  Started s;
  s.app = std::move(locked);
  return s;
}

}  // namespace brindel::shell
