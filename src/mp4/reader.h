// Random-access byte sources for the box reader: a file, or bytes in memory.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "base/error.h"

namespace brindel::mp4 {

// Reads a given number of bytes at a given offset. A read that cannot fill the
// whole buffer is an error (kind IO, "unexpected EOF" when the source is shorter).
class ReaderAt {
 public:
  virtual ~ReaderAt() = default;
  virtual base::Result<void> readAt(std::span<uint8_t> buf, int64_t off) const = 0;
};

// Bytes held by the caller; the span must outlive the reader.
class BytesReader final : public ReaderAt {
 public:
  explicit BytesReader(std::span<const uint8_t> data) : data_(data) {}
  base::Result<void> readAt(std::span<uint8_t> buf, int64_t off) const override;

 private:
  std::span<const uint8_t> data_;
};

// An open file, read with pread; closes the descriptor it owns.
class FileReader final : public ReaderAt {
 public:
  static base::Result<FileReader> open(const std::string& path);
  FileReader(FileReader&& o) noexcept : fd_(o.fd_), size_(o.size_), path_(std::move(o.path_)) { o.fd_ = -1; }
  FileReader& operator=(FileReader&&) = delete;
  FileReader(const FileReader&) = delete;
  ~FileReader() override;

  base::Result<void> readAt(std::span<uint8_t> buf, int64_t off) const override;
  int64_t size() const { return size_; }
  int fd() const { return fd_; }

 private:
  FileReader(int fd, int64_t size, std::string path) : fd_(fd), size_(size), path_(std::move(path)) {}
  int fd_ = -1;
  int64_t size_ = 0;
  std::string path_;
};

}  // namespace brindel::mp4
