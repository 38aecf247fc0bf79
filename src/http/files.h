// Answers from files and blobs: content types, conditional requests (ETag,
// If-None-Match, If-Modified-Since, If-Match, If-Unmodified-Since, If-Range), single and
// multiple byte ranges, HEAD, and large files sent straight from the file.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "http/server.h"

namespace brindel::http {

// What an answer's bytes come from.
class ContentSource {
 public:
  virtual ~ContentSource() = default;
  virtual int64_t size() const = 0;
  // Writes len bytes from offset to the writer.
  virtual Result<void> send(ResponseWriter& w, int64_t offset, int64_t len) const = 0;
  // The first bytes, for sniffing the type.
  virtual std::string head(size_t n) const = 0;
};

// An open file (not closed by the source), sent with sendfile where the connection allows.
class FileContent final : public ContentSource {
 public:
  FileContent(int fd, int64_t size) : fd_(fd), size_(size) {}
  int64_t size() const override { return size_; }
  Result<void> send(ResponseWriter& w, int64_t offset, int64_t len) const override;
  std::string head(size_t n) const override;

 private:
  int fd_;
  int64_t size_;
};

// Bytes in memory (an embedded file, a generated page); the view must outlive the answer.
class MemoryContent final : public ContentSource {
 public:
  explicit MemoryContent(std::string_view bytes) : b_(bytes) {}
  int64_t size() const override { return int64_t(b_.size()); }
  Result<void> send(ResponseWriter& w, int64_t offset, int64_t len) const override;
  std::string head(size_t n) const override { return std::string(b_.substr(0, n)); }

 private:
  std::string_view b_;
};

// Answers the content as the file `name` (its extension gives the type when none is set)
// modified at modtime (none: the epoch or earlier). An ETag set on the writer's headers
// beforehand takes part in the conditional requests.
void serveContent(ResponseWriter& w, Request& r, std::string_view name, base::SysTime modtime,
                  const ContentSource& content);

// Answers the file at path: 404 when it is missing or a folder, 403 when it cannot be read.
void serveFile(ResponseWriter& w, Request& r, const std::string& path);

// The type for a file name's extension (".js", any case), or empty text.
std::string contentTypeByExtension(std::string_view ext);
// Registers or replaces the type of an extension (".webmanifest").
void registerContentType(std::string ext, std::string type);
// The extension of the last path segment, with its dot ("a/b.tar.gz" → ".gz"), or empty.
std::string_view extensionOf(std::string_view name);
// The type of content from its first bytes (at most 512 are looked at).
std::string detectContentType(std::string_view head);

struct ByteRange {
  int64_t start = 0, length = 0;
  bool operator==(const ByteRange&) const = default;
};
// Reads a Range header against a content size. Errors: kind Invalid for a malformed header,
// kind NotFound when no range overlaps the content.
Result<std::vector<ByteRange>> parseRange(std::string_view header, int64_t size);

}  // namespace brindel::http
