/*
 * Replaces a file by way of a temporary neighbour: the bytes are written and synced under a hidden
 * name, renamed over the target, and then the folder is synced. Syncing before the rename keeps
 * the target's name from pointing at bytes that are not yet on disk.
 */
#include "base/atomicfile.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <random>

#include "base/fdio.h"

namespace brindel::base {

namespace fs = std::filesystem;

Result<void> syncDir(const fs::path& dir) {
  // An empty path means the current folder; parent_path() gives one for a bare file name.
  int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(errnoError("open " + dir.string(), errno));
  int rc = ::fsync(fd);
  // Saved now, since close() may overwrite errno.
  int err = errno;
  ::close(fd);
  // Some file systems cannot sync a folder; that is not a failure of the write.
  if (rc != 0 && err != EINVAL && err != ENOTSUP) return fail(errnoError("sync " + dir.string(), err));
  return {};
}

namespace {

// A random number for the n-th temporary name: the system's source is read once per process
// (opening it for every write cost more than the rest of the name), each name's number mixed
// from it and n.
uint64_t tempSalt(uint64_t n) {
  static const uint64_t seed = (uint64_t(std::random_device{}()) << 32) ^ std::random_device{}();
  // The SplitMix64 steps: different n give different 64-bit values. The caller cuts them to five
  // digits, which may coincide, so the counter keeps names apart within the process.
  uint64_t z = seed + (n + 1) * 0x9E3779B97F4A7C15ull;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

}  // namespace

// Judges by the name alone: ".a.tmp-1" and "a.tmp" match, "a.tmp-1" does not.
bool isAtomicTemp(std::string_view name) {
  return (name.starts_with(".") && name.find(".tmp-") != std::string_view::npos) || name.ends_with(".tmp");
}

Result<void> writeFileAtomic(const fs::path& path, std::string_view data, mode_t perm) {
  static std::atomic<uint64_t> counter{0};
  fs::path dir = path.parent_path();
  const uint64_t n = counter.fetch_add(1);
  std::string tmpName = "." + path.filename().string() + ".tmp-" + std::to_string(::getpid()) + "-" +
                        std::to_string(n) + "-" + std::to_string(tempSalt(n) % 100000);
  fs::path tmp = dir / tmpName;
  // O_EXCL makes a name already present an error instead of writing into that file.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, perm);
  if (fd < 0) return fail(errnoError("create " + tmp.string(), errno));
  // The callers build the error before this body runs, so close() and unlink() cannot change the
  // errno it reports.
  auto cleanup = [&](Error e) -> Result<void> {
    ::close(fd);
    ::unlink(tmp.c_str());
    return fail(std::move(e));
  };
  if (auto w = writeAll(fd, data, "write " + tmp.string()); !w) return cleanup(w.error());
  // The umask may have taken bits from the mode given to open(); this sets perm exactly.
  if (::fchmod(fd, perm) != 0) return cleanup(errnoError("chmod " + tmp.string(), errno));
  if (::fsync(fd) != 0) return cleanup(errnoError("sync " + tmp.string(), errno));
  // cleanup is not used from here on, as it would close the descriptor a second time.
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return fail(errnoError("close " + tmp.string(), err));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return fail(errnoError("rename " + tmp.string(), err));
  }
  // An error from here comes after the rename, so the new content already stands under the
  // target's name.
  return syncDir(dir);
}

Result<std::string> readFile(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(errnoError("open " + path.string(), errno));
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return fail(errnoError("read " + path.string(), err));
    }
    if (n == 0) break;
    out.append(buf, size_t(n));
  }
  ::close(fd);
  return out;
}

}  // namespace brindel::base
