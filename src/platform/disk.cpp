#include "platform/disk.h"

#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>

#include <climits>
#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "base/fspath.h"

namespace brindel::platform {

base::Result<DiskSpace> diskFree(const std::string& path) {
  if (path.find('\0') != std::string::npos) return base::fail(base::ErrorKind::Invalid, "invalid argument");
  struct statvfs st{};
  if (::statvfs(path.c_str(), &st) != 0) return base::fail(base::errnoError("statvfs " + path, errno));
  return DiskSpace{uint64_t(st.f_bavail) * st.f_frsize, uint64_t(st.f_blocks) * st.f_frsize};
}

bool networkFS(const std::string& path) {
  // A UNC-style head ("//server/share") names a share without asking the system.
  if (path.size() > 2 && ((path[0] == '/' && path[1] == '/') || (path[0] == '\\' && path[1] == '\\'))) return true;
  if (path.find('\0') != std::string::npos) return true;
  // Ask about the path, or its nearest existing parent.
  std::filesystem::path p = path.empty() ? "." : path;
  struct statfs st{};
  for (;;) {
    if (::statfs(p.c_str(), &st) == 0) break;
    if (!p.has_parent_path() || p.parent_path() == p) return true;
    p = p.parent_path();
  }
  switch (static_cast<unsigned long>(st.f_type)) {
    case 0x6969:      // NFS
    case 0xFF534D42:  // CIFS
    case 0xFE534D42:  // SMB2
    case 0x517B:      // SMB
    case 0x65735546:  // FUSE (sshfs, rclone …)
    case 0x564C:      // NCP
    case 0x5346414F:  // AFS
    case 0x73757245:  // CODA
    case 0x00C36400:  // CEPH
    case 0x47504653:  // GPFS
    case 0x0BD00BD0:  // Lustre
    case 0x7461636f:  // OCFS2
      return true;
    default:
      return false;
  }
}

namespace disk_detail {

// Adds the size of every entry under dir that is not a folder (a link counts as itself);
// an entry or folder that cannot be read is skipped and the walk goes on.
void addSizes(const std::filesystem::path& dir, uint64_t& total) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    std::error_code e2;
    auto st = it->symlink_status(e2);
    if (e2) continue;
    if (fs::is_directory(st)) {
      addSizes(it->path(), total);
      continue;
    }
    struct stat lst{};
    if (::lstat(it->path().c_str(), &lst) == 0) total += uint64_t(lst.st_size);
  }
}

}  // namespace disk_detail

uint64_t dirSize(const std::string& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  if (!S_ISDIR(st.st_mode)) return uint64_t(st.st_size);
  uint64_t total = 0;
  disk_detail::addSizes(path, total);
  return total;
}

base::Result<void> makeDirs(const std::string& p) {
  if (p.find('\0') != std::string::npos) return base::fail(base::ErrorKind::Invalid, "mkdir " + p + ": invalid argument");
  struct stat st{};
  if (::stat(p.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return base::fail(base::errnoError("mkdir " + p, ENOTDIR));
  }
  std::string up = base::dirName(p);
  if (up != p && up != "." && up != "/")
    if (auto r = makeDirs(up); !r) return r;
  if (::mkdir(p.c_str(), 0777) != 0 && errno != EEXIST) return base::fail(base::errnoError("mkdir " + p, errno));
  return {};
}

std::string realPath(const std::string& path) {
  char buf[PATH_MAX];
  if (path.find('\0') == std::string::npos && ::realpath(path.c_str(), buf)) return buf;
  return base::cleanPath(path);
}

std::optional<FileID> fileID(const std::string& path) {
  struct stat st{};
  if (path.find('\0') != std::string::npos || ::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileID{uint64_t(st.st_dev), uint64_t(st.st_ino)};
}

}  // namespace brindel::platform
