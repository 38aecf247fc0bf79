/*
 * Fills a buffer completely from memory or from a file, or fails. The file variant owns its
 * descriptor from open until destruction, and a moved-from reader holds -1 and closes nothing.
 */
#include "mp4/reader.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace brindel::mp4 {

using base::ErrorKind;

base::Result<void> BytesReader::readAt(std::span<uint8_t> buf, int64_t off) const {
  if (off < 0) return base::fail(ErrorKind::Invalid, "mp4: negative offset");
  // Subtracting avoids an overflow in off + size. With 10 bytes of data, offset 6 allows 4 bytes
  // and refuses 5; offset 10 fails even for an empty buffer.
  if (static_cast<uint64_t>(off) >= data_.size() || buf.size() > data_.size() - static_cast<size_t>(off))
    return base::fail(ErrorKind::IO, "unexpected EOF");
  std::memcpy(buf.data(), data_.data() + off, buf.size());
  return {};
}

base::Result<FileReader> FileReader::open(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::fail(base::errnoError("open " + path, errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // Saved first, because close may overwrite errno.
    int e = errno;
    ::close(fd);
    return base::fail(base::errnoError("stat " + path, e));
  }
  return FileReader(fd, static_cast<int64_t>(st.st_size), path);
}

FileReader::~FileReader() {
  if (fd_ >= 0) ::close(fd_);
}

base::Result<void> FileReader::readAt(std::span<uint8_t> buf, int64_t off) const {
  if (off < 0) return base::fail(ErrorKind::Invalid, "mp4: negative offset");
  size_t done = 0;
  while (done < buf.size()) {
    // pread may return fewer bytes than asked, so the loop continues from where it stopped.
    ssize_t n = ::pread(fd_, buf.data() + done, buf.size() - done, off + static_cast<int64_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::fail(base::errnoError("read " + path_, errno));
    }
    if (n == 0) return base::fail(ErrorKind::IO, "unexpected EOF");
    done += static_cast<size_t>(n);
  }
  return {};
}

}  // namespace brindel::mp4
