// The HTTP side of a web seed run: which requests fetch pieces [begin, end) of a torrent
// (one per file the run touches, each a byte range of that file), the address of each
// file under the web seed's address, and which answers carry the bytes.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "kelvo/error.h"
#include "kelvo/piece.h"

namespace kelvo::urldownloader {

// One HTTP request of a run: length bytes of the file from rangeBegin on.
struct DownloadJob {
  std::string filename;  // the file's path inside the torrent, as the pieces' sections name it
  int64_t rangeBegin = 0;
  int64_t length = 0;
  friend bool operator==(const DownloadJob&, const DownloadJob&) = default;
};

// The jobs of pieces [begin, end): consecutive sections of one file become one job;
// empty jobs are left out; padding files are requested like the others.
std::vector<DownloadJob> createJobs(std::span<const piece::Piece> pieces, uint32_t begin, uint32_t end);

// The address of one file. One file: the web seed's address followed by the escaped name
// when it ends with "/", else the address as it is. Several files: the address, "/" unless
// it ends with one, then the file's path with each element escaped as one path segment.
std::string getURL(const std::string& url, const std::string& filename, bool multiFile);

// The Range header of a job: "bytes=first-last", both inclusive.
std::string rangeHeader(const DownloadJob& job);

// No error for 200 and 206, else "unexpected status code: N".
Error checkStatus(int status);

}  // namespace kelvo::urldownloader
