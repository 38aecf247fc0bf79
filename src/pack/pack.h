// The pack container: one file holding many small binary parts behind a JSON header
// that says where each part lies, so that any part is served with one header read and
// one ranged read.
//
//   offset 0   8 bytes  "BRDLPK01"
//   offset 8   4 bytes  N, the header's length, unsigned big-endian (at most 64 MiB)
//   offset 12  N bytes  the header: {"meta":…,"items":[{"o":…,"s":…,"x":…},…]}
//   then the parts, one after another in the order of items
//
// What meta and the extras say belongs to the writers (seek thumbnails, picture subtitles).
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace brindel::pack {

inline constexpr std::string_view kSignature = "BRDLPK01";
inline constexpr uint32_t kMaxHeader = 64u << 20;

struct Item {
  int64_t off = 0;    // "o": where the part begins, counted from the start of the parts
  int64_t size = 0;   // "s": the part's length
  std::string extra;  // "x", raw JSON text; empty when the item has none
};

struct Header {
  std::string meta;  // "meta", raw JSON text; empty when the pack has none
  std::vector<Item> items;
  int64_t base = 0;  // where the parts begin in the file (12 + N); set by ReadHeader

  struct Span {
    int64_t off = 0;  // from the start of the file
    int64_t size = 0;
    bool found = false;
  };
  // Where part i lies in the file; {0, 0, false} for an index out of range. Whether the
  // part lies inside the file is the reader's to find out (ReadPart does).
  Span range(int64_t i) const;
};

// Random access to a pack's bytes. readAt fills buf entirely or fails; a read that ends
// early fails with "EOF".
class ReaderAt {
 public:
  virtual ~ReaderAt() = default;
  virtual base::Result<void> readAt(std::span<char> buf, int64_t off) const = 0;
  // The length of the whole pack, or -1 when it is not known.
  virtual int64_t size() const { return -1; }
};

// A pack held in memory (the view must outlive the reader).
class BytesReader : public ReaderAt {
 public:
  explicit BytesReader(std::string_view data) : data_(data) {}
  base::Result<void> readAt(std::span<char> buf, int64_t off) const override;
  int64_t size() const override { return static_cast<int64_t>(data_.size()); }

 private:
  std::string_view data_;
};

// A pack file, read with pread.
class FileReader : public ReaderAt {
 public:
  static base::Result<FileReader> open(const std::filesystem::path& path);
  // Reads a file the caller opened and keeps open for the reader's life (never closed by
  // the reader); size is the file's length, name what errors call it.
  static FileReader borrow(int fd, int64_t size, std::string name);
  FileReader(FileReader&& o) noexcept;
  FileReader& operator=(FileReader&& o) noexcept;
  ~FileReader() override;
  base::Result<void> readAt(std::span<char> buf, int64_t off) const override;
  int64_t size() const override { return size_; }

 private:
  FileReader(int fd, int64_t size, std::string name, bool owned = true)
      : fd_(fd), size_(size), name_(std::move(name)), owned_(owned) {}
  int fd_ = -1;
  int64_t size_ = -1;
  std::string name_;
  bool owned_ = true;
};

// Writes a pack in place (created or emptied). meta null leaves "meta" out; extras is
// empty (none given) or has one value per part, null for a part without an extra. A
// failure after the file was created leaves a partial file.
base::Result<void> write(const std::filesystem::path& path, const base::Json& meta,
                         std::span<const std::string> parts, std::span<const base::Json> extras = {});

// Reads and decodes the header: "pack: bad signature", "pack: header too large", or the
// reader's or the JSON decoder's error.
base::Result<Header> readHeader(const ReaderAt& r);

// The bytes of part i; "pack: no part %d" out of range, "pack: part %d lies outside the
// file (damaged pack)" when the header points past the end, and a short read as the
// reader's error.
base::Result<std::string> readPart(const ReaderAt& r, const Header& h, int64_t i);

}  // namespace brindel::pack
