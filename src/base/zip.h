// A zip archive written as a stream: each entry compressed with Deflate as it is written and
// followed by a data descriptor, the central directory at the end, so that nothing of an
// archive is held in memory beyond the output buffer and the directory's entries, and nothing
// seeks back. Sizes and offsets past 4 GiB take the zip64 forms.
//
// Threads: one writer belongs to one thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"

namespace brindel::base {

class ZipWriter {
 public:
  // Where the archive's bytes go, in pieces of at most `buffer` bytes.
  using Sink = std::function<Result<void>(std::string_view)>;
  // level: zlib's compression level (6 is its default).
  explicit ZipWriter(Sink out, size_t buffer = 4096, int level = 6);
  ~ZipWriter();
  ZipWriter(const ZipWriter&) = delete;
  ZipWriter& operator=(const ZipWriter&) = delete;

  // Starts an entry (ending the one before); modified is written in the local zone.
  Result<void> begin(std::string_view name, SysTime modified);
  // Adds to the entry begun.
  Result<void> write(std::string_view data);
  // Ends the entry begun, as it stands; nothing when none is.
  Result<void> end();
  // Ends the entry begun, writes the central directory and sends what is buffered. After a
  // failed write to the sink every call fails at once.
  Result<void> close();

  // Bytes handed to the sink so far.
  uint64_t written() const { return offset_; }

 private:
  struct Entry;
  struct Deflate;
  Result<void> put(std::string_view b);
  Result<void> flushOut();
  Result<void> deflateSome(std::string_view in, bool finish);

  Sink out_;
  std::string buf_;
  size_t cap_;
  int level_;
  uint64_t offset_ = 0;  // of the next byte, buffered ones counted
  std::vector<Entry> entries_;
  std::unique_ptr<Deflate> z_;  // the entry begun; none between entries
  std::optional<Error> failed_;
  bool closed_ = false;
};

}  // namespace brindel::base
