#include "kelvo/filestorage.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/fspath.h"
#include "base/text.h"
#include "kelvo/netx.h"

namespace kelvo::detail {

namespace {

// The most one pwrite is given: a piece of several MiB in one call made the kernel compact
// memory for large page-cache folios under the call (a third of the engine's CPU at 4 MiB
// pieces on a machine whose memory was full of cache).
constexpr size_t kMaxWrite = 256 << 10;

// A descriptor that goes back to the system when its last holder lets go.
struct Fd {
  int fd;
  explicit Fd(int fd) : fd(fd) {}
  ~Fd() { ::close(fd); }
};

// Each read or write holds the descriptor for its own length, so a close() from another
// task only drops the handle's hold and the number cannot be reused under the operation.
class DiskFile : public StorageFile {
 public:
  DiskFile(int fd, std::string path) : fd_(std::make_shared<Fd>(fd)), path_(std::move(path)) {}

  Error close() override {
    if (!fd_.exchange(nullptr)) return Error(Errc::FileClosed);
    return {};
  }

  IoResult readAt(std::span<uint8_t> buf, int64_t off) override {
    auto fd = fd_.load();
    if (!fd) return {0, Error(Errc::FileClosed)};
    size_t got = 0;
    while (got < buf.size()) {
      ssize_t n = ::pread(fd->fd, buf.data() + got, buf.size() - got, off + int64_t(got));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return {got, pathError("read", path_)};
      if (n == 0) return {got, Error(Errc::Eof)};
      got += size_t(n);
    }
    return {got, {}};
  }

  IoResult writeAt(std::span<const uint8_t> buf, int64_t off) override {
    auto fd = fd_.load();
    if (!fd) return {0, Error(Errc::FileClosed)};
    size_t put = 0;
    while (put < buf.size()) {
      ssize_t n = ::pwrite(fd->fd, buf.data() + put, std::min(buf.size() - put, kMaxWrite), off + int64_t(put));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return {put, pathError("write", path_)};
      put += size_t(n);
    }
    unsynced_.store(true, std::memory_order_release);
    return {put, {}};
  }

  Error sync() override {
    auto fd = fd_.load();
    if (!fd) return Error(Errc::FileClosed);
    if (!unsynced_.exchange(false, std::memory_order_acq_rel)) return {};
    if (::fdatasync(fd->fd) == 0) return {};
    const int err = errno;
    unsynced_.store(true, std::memory_order_release);
    return pathError("sync", path_, err);
  }

  bool mayHoldData(int64_t off, int64_t length) override {
    auto fd = fd_.load();
    if (!fd || length <= 0) return true;
    const off_t data = ::lseek(fd->fd, off, SEEK_DATA);
    if (data < 0) return errno != ENXIO;  // ENXIO: no data from off to the end
    return data < off + length;
  }

 private:
  std::atomic<std::shared_ptr<Fd>> fd_;
  std::string path_;
  // Written since the last sync (set after each write, taken by sync).
  std::atomic<bool> unsynced_{false};
};

// Makes dir and its missing parents with perm (before the process's mask).
Error mkdirAll(const std::string& dir, mode_t perm) {
  struct stat st{};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return pathError("mkdir", dir, ENOTDIR);
  }
  std::string up = brindel::base::dirName(dir);
  if (up != dir && up != "/" && up != ".") {
    if (auto e = mkdirAll(up, perm)) return e;
  }
  if (::mkdir(dir.c_str(), perm) != 0) {
    int err = errno;
    if (err == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return pathError("mkdir", dir, err);
  }
  return {};
}

// Sets the length of an open file; on failure the file is closed.
Error truncateOrClose(int fd, const std::string& path, int64_t size) {
  if (::ftruncate(fd, off_t(size)) == 0) return {};
  int err = errno;
  ::close(fd);
  return pathError("truncate", path, err);
}

}  // namespace

Result<OpenedFile> FileStorage::open(const std::string& name, int64_t size) {
  std::string clean = brindel::base::cleanPath(name);
  if (name.find('\0') != std::string::npos || brindel::base::isAbsPath(clean) || clean == "." || clean == ".." ||
      clean.starts_with("../")) {
    return fail(errorf("invalid file name: {}", brindel::base::quote(name)));
  }
  std::string path = brindel::base::joinPath(dest_, clean);
  if (auto e = mkdirAll(brindel::base::dirName(path), perm_)) return fail(e);
  mode_t fileMode = perm_ & ~mode_t(0111);
  int flags = O_RDWR | O_CLOEXEC;
  int fd = ::open(path.c_str(), flags, fileMode);
  if (fd < 0 && errno == ENOENT) {
    fd = ::open(path.c_str(), flags | O_CREAT, fileMode);
    if (fd < 0) return fail(pathError("open", path));
    if (auto e = truncateOrClose(fd, path, size)) return fail(e);
    return OpenedFile{std::make_shared<DiskFile>(fd, path), false};
  }
  if (fd < 0) return fail(pathError("open", path));
  struct stat st{};
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return fail(pathError("stat", path, err));
  }
  bool resized = int64_t(st.st_size) != size;
  if (resized) {
    if (auto e = truncateOrClose(fd, path, size)) return fail(e);
  }
  return OpenedFile{std::make_shared<DiskFile>(fd, path), true, resized};
}

Result<std::shared_ptr<FileStorage>> makeFileStorage(const std::string& folder, mode_t perm) {
  std::string root = folder;
  if (!brindel::base::isAbsPath(root)) {
    char buf[4096];
    if (!::getcwd(buf, sizeof buf)) return fail(pathError("getwd", folder));
    root = brindel::base::joinPath(buf, root);
  }
  return std::make_shared<FileStorage>(brindel::base::cleanPath(root), perm);
}

}  // namespace kelvo::detail
