#include "kelvo/urldownloader.h"

#include <fmt/format.h>

#include "kelvo/url.h"

namespace kelvo::urldownloader {

std::vector<DownloadJob> createJobs(std::span<const piece::Piece> pieces, uint32_t begin, uint32_t end) {
  std::vector<DownloadJob> jobs;
  for (uint32_t i = begin; i < end && i < pieces.size(); ++i) {
    for (const auto& s : pieces[i].data.sections) {
      if (!jobs.empty() && jobs.back().filename == s.name) {
        jobs.back().length += s.length;
        continue;
      }
      if (!jobs.empty() && jobs.back().length == 0) jobs.pop_back();
      jobs.push_back(DownloadJob{s.name, s.offset, s.length});
    }
  }
  if (!jobs.empty() && jobs.back().length == 0) jobs.pop_back();
  return jobs;
}

std::string getURL(const std::string& url, const std::string& filename, bool multiFile) {
  const bool slash = !url.empty() && url.back() == '/';
  if (!multiFile) return slash ? url + escapePathSegment(filename) : url;
  std::string out = slash ? url : url + "/";
  size_t start = 0;
  for (;;) {
    size_t cut = filename.find('/', start);
    out += escapePathSegment(std::string_view(filename).substr(start, cut - start));
    if (cut == std::string::npos) break;
    out += '/';
    start = cut + 1;
  }
  return out;
}

std::string rangeHeader(const DownloadJob& job) {
  return fmt::format("bytes={}-{}", job.rangeBegin, job.rangeBegin + job.length - 1);
}

Error checkStatus(int status) {
  if (status == 200 || status == 206) return Error();
  return errorf("unexpected status code: {}", status);
}

}  // namespace kelvo::urldownloader
