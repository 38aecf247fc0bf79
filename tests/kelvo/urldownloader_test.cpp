/*
 * Checks how a run of torrent pieces turns into web seed requests: which files and byte ranges are
 * asked for, how each file's address is built, and which HTTP statuses are accepted. A helper cuts
 * made-up files into pieces, so the expected ranges can be worked out by hand.
 */
#include "kelvo/urldownloader.h"

#include <gtest/gtest.h>

#include "kelvo/url.h"

namespace kelvo::detail {
// Must stand in the namespace of WebseedJob, where googletest finds it by argument-dependent
// lookup. A failed comparison then prints a job as t/A@64+8.
void PrintTo(const WebseedJob& j, std::ostream* os) { *os << j.filename << "@" << j.rangeBegin << "+" << j.length; }
}  // namespace kelvo::detail

namespace {


struct TestFile {
  std::string name;
  int64_t length;
  bool padding = false;
};

// Pieces of pieceLength bytes over the files laid end to end, as a torrent cuts them.
std::vector<kelvo::detail::Piece> cut(const std::vector<TestFile>& files, int64_t pieceLength) {
  std::vector<kelvo::detail::Piece> pieces;
  int64_t pos = 0, total = 0;
  for (auto& f : files) total += f.length;
  for (uint32_t i = 0; pos < total; ++i) {
    kelvo::detail::Piece p;
    p.index = i;
    // The last piece stops at the total, so it may be shorter than pieceLength.
    int64_t start = pos, stop = std::min(total, pos + pieceLength), at = 0;
    for (auto& f : files) {
      int64_t fs = at, fe = at + f.length;
      at = fe;
      int64_t b = std::max(fs, start), e = std::min(fe, stop);
      // Overlapping files give a section. An empty file overlaps nothing, so it goes to the one
      // piece whose half-open range holds its position; at the very end of the data it falls in
      // none.
      if (e > b || (f.length == 0 && fs >= start && fs < stop)) {
        // Offsets count from the file's own start: piece 4 covers bytes 64 to 79, giving A offset
        // 64 length 8 and B offset 0 length 8.
        p.data.sections.push_back({nullptr, b - fs, e - b, f.name, f.padding});
      }
    }
    p.length = uint32_t(stop - start);
    pos = stop;
    pieces.push_back(std::move(p));
  }
  return pieces;
}

TEST(WebseedJobs, OneRequestPerFileTheRunTouches) {
  // 72 + 40 bytes in 16-byte pieces: piece 4 holds A's last 8 bytes and B's first 8.
  auto pieces = cut({{"t/A", 72}, {"t/B", 40}}, 16);
  ASSERT_EQ(pieces.size(), 7u);
  // The end index is exclusive. Pieces 4 to 6 give B 8 + 16 + 16 bytes, merged into one request of
  // 40.
  auto jobs = kelvo::detail::makeWebseedJobs(pieces, 4, 7);
  EXPECT_EQ(jobs, (std::vector<kelvo::detail::WebseedJob>{{"t/A", 64, 8}, {"t/B", 0, 40}}));
  // HTTP ranges include their last byte, so 8 bytes from 64 end at 71.
  EXPECT_EQ(kelvo::detail::webseedRangeHeader(jobs[0]), "bytes=64-71");
  EXPECT_EQ(kelvo::detail::webseedRangeHeader(jobs[1]), "bytes=0-39");
  EXPECT_EQ(kelvo::detail::makeWebseedJobs(pieces, 0, 4), (std::vector<kelvo::detail::WebseedJob>{{"t/A", 0, 64}}));
  EXPECT_TRUE(kelvo::detail::makeWebseedJobs(pieces, 3, 3).empty());

  // An empty file makes no request; a padding file is asked for like the others.
  pieces = cut({{"t/A", 10}, {"t/E", 0}, {"t/pad", 6, true}, {"t/B", 16}}, 16);
  EXPECT_EQ(kelvo::detail::makeWebseedJobs(pieces, 0, 2),
            (std::vector<kelvo::detail::WebseedJob>{{"t/A", 0, 10}, {"t/pad", 0, 6}, {"t/B", 0, 16}}));
}

TEST(WebseedJobs, FileAddresses) {
  struct Case {
    std::string url, file;
    bool multi;
    std::string want;
  } cases[] = {
      {"http://h/files/", "movie one.mkv", false, "http://h/files/movie%20one.mkv"},
      {"http://h/files/movie.mkv", "movie one.mkv", false, "http://h/files/movie.mkv"},
      {"http://h/seed", "My Show/Season 1/e01.mkv", true, "http://h/seed/My%20Show/Season%201/e01.mkv"},
      {"http://h/seed/", "My Show/e01.mkv", true, "http://h/seed/My%20Show/e01.mkv"},
      {"http://h/", "a?b;c,d#e%/x$&+:=@~-_.y", true, "http://h/a%3Fb%3Bc%2Cd%23e%25/x$&+:=@~-_.y"},
  };
  // For a single file the name is added only after a trailing slash; otherwise the URL already is
  // the file. With several files the path is appended, with one slash between.
  for (const auto& c : cases) EXPECT_EQ(kelvo::detail::webseedFileURL(c.url, c.file, c.multi), c.want) << c.file;
  // A slash inside a single segment is escaped too, and é becomes its two UTF-8 bytes.
  EXPECT_EQ(kelvo::escapePathSegment("a/b é"), "a%2Fb%20%C3%A9");
}

TEST(WebseedJobs, OnlyWholeOrPartialContentCarriesTheBytes) {
  // A false result means no error. Being a 2xx status is not enough, as 204 below is refused.
  for (int ok : {200, 206}) EXPECT_FALSE(kelvo::detail::checkWebseedStatus(ok)) << ok;
  for (int bad : {204, 301, 404, 416, 500}) {
    EXPECT_EQ(kelvo::detail::checkWebseedStatus(bad).message(), "unexpected status code: " + std::to_string(bad));
  }
}

}  // namespace
