#include "platform/lockfile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>

namespace brindel::platform {

namespace {

// POSIX locks belong to the process and fall when any descriptor of the file is closed: the
// process opens each held file once and closes it when its last hold goes.
struct Holds {
  struct Entry {
    int fd = -1;
    int count = 0;
  };
  std::mutex mu;
  std::map<std::string, Entry> byPath;
};

// Process-wide by nature: the kernel keeps these locks per process.
Holds& holds() {
  static Holds h;
  return h;
}

class Hold : public FileHold {
 public:
  explicit Hold(std::string path) : path_(std::move(path)) {}
  ~Hold() override {
    auto& h = holds();
    std::lock_guard lk(h.mu);
    auto it = h.byPath.find(path_);
    if (it == h.byPath.end() || --it->second.count > 0) return;
    ::close(it->second.fd);
    h.byPath.erase(it);
  }

 private:
  std::string path_;
};

}  // namespace

base::Result<std::shared_ptr<FileHold>> holdFile(const std::string& given) {
  // One spelling per file ("data/", "./data", a link to it): a second descriptor of a held
  // file, once closed, would take the process's lock with it.
  std::error_code ec;
  const std::filesystem::path real = std::filesystem::weakly_canonical(given, ec);
  const std::string path = ec ? given : real.string();
  auto& h = holds();
  std::lock_guard lk(h.mu);
  if (auto it = h.byPath.find(path); it != h.byPath.end()) {
    ++it->second.count;
    return std::shared_ptr<FileHold>(std::make_shared<Hold>(path));
  }
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return base::fail(base::errnoError("open " + path, errno));
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  if (::fcntl(fd, F_SETLK, &fl) != 0) {
    const int err = errno;
    if (err != EACCES && err != EAGAIN) {
      ::close(fd);
      return base::fail(base::errnoError("lock " + path, err));
    }
    struct flock who {};
    who.l_type = F_WRLCK;
    who.l_whence = SEEK_SET;
    const pid_t pid = ::fcntl(fd, F_GETLK, &who) == 0 && who.l_type != F_UNLCK ? who.l_pid : 0;
    ::close(fd);
    return base::fail(base::Error(base::ErrorKind::Busy, path + " is held by another process")
                          .with(std::make_shared<HeldElsewhere>(pid)));
  }
  h.byPath[path] = Holds::Entry{fd, 1};
  return std::shared_ptr<FileHold>(std::make_shared<Hold>(path));
}

}  // namespace brindel::platform
