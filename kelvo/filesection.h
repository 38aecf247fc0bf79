// A piece's bytes as spans of the files it covers, in stream order, read and written as one
// stream. A padding span (BEP 47) reads as zeros and is never written.
//
// Reads and writes are positional on shared file handles, so any number of tasks may read
// and write the same files at once.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "kelvo/storage.h"

namespace kelvo::detail {

struct FileSection {
  StorageFilePtr file;
  int64_t offset = 0;  // in the file
  int64_t length = 0;  // may be 0 for an empty file
  std::string name;    // the file's path inside the torrent
  bool padding = false;
};

struct PieceSections {
  std::vector<FileSection> sections;

  // Fills buf from offset off within the piece. When the piece's files end first (a file
  // shorter than its span included: the stream never runs on into the next file's bytes),
  // the bytes read and Errc::UnexpectedEof, or Errc::Eof when none could be read;
  // otherwise the first error of a file.
  IoResult readAt(std::span<uint8_t> buf, int64_t off) const;
  // Writes a whole piece's bytes (buf in stream order) to its files, skipping the bytes of
  // padding spans: the bytes written to files and the first error, at which it stops.
  IoResult write(std::span<const uint8_t> buf) const;
  // Whether any byte of the piece may have been written to its files (StorageFile's
  // mayHoldData for each span).
  bool mayHoldData() const;
};

}  // namespace kelvo::detail
