/*
 * Checks how files and in-memory content are served over HTTP: content types, byte ranges,
 * conditional requests and large bodies. The fixture writes known files to a temporary directory
 * and serves them through a mux on a test server, so most tests compare whole responses with the
 * bytes they wrote. The last test calls the parsing and type helpers directly, where single
 * results and error kinds can be told apart.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/time.h>

#include <filesystem>
#include <fstream>

#include "base/jsonvalue.h"
#include "base/text.h"
#include "http/files.h"
#include "http/mux.h"
#include "http/recorder.h"
#include "testkit.h"

using namespace brindel;
using namespace brindel::http;
using namespace brindel::http::testkit;
namespace fs = std::filesystem;

// Gives each test its own files, routes and running server. The route handlers read dir and blob
// through this, so the fixture must outlive the server.
class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time out of each other's directory.
    dir = fs::temp_directory_path() / ("brindel-http-files-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    // 3 << 20 is 3145728 bytes. The range tests lean on this size: offset 2000000 must lie inside
    // the file and 5000000 past its end.
    data = randomBytes(3 << 20, 3);
    write("video.mp4", data);
    write("notes", "just some words\n");
    write("page.unknownext", "<!DOCTYPE html><html></html>");
    // A fixed modification time, so that dates in requests can name it.
    timeval tv[2] = {{1700000000, 0}, {1700000000, 0}};
    ::utimes((dir / "video.mp4").c_str(), tv);
    mux.route("GET /f/{name}", [this](ResponseWriter& w, Request& r) {
      // The tag is sent only on request, so the same file can serve the cases decided by date and
      // those decided by tag.
      if (r.query("etag")) w.header().set("ETag", "\"abc\"");
      serveFile(w, r, (dir / std::string(r.pathValue("name"))).string());
    });
    mux.route("GET /blob", [this](ResponseWriter& w, Request& r) {
      w.header().set("ETag", "\"blob1\"");
      MemoryContent c(blob);
      serveContent(w, r, "blob.json", base::SysTime{}, c);
    });
    server = std::make_unique<TestServer>(mux.handler());
  }
  void TearDown() override {
    // The server goes first, so that no handler still reads the files while the directory is
    // removed.
    server.reset();
    fs::remove_all(dir);
  }
  void write(const std::string& name, const std::string& bytes) {
    std::ofstream(dir / name, std::ios::binary) << bytes;
  }

  fs::path dir;
  std::string data;
  std::string blob = "{\"hello\":\"world\"}";
  Mux mux;
  std::unique_ptr<TestServer> server;
};

TEST_F(FilesTest, WholeFilesTypesAndMissingOnes) {
  auto r = server->get("/f/video.mp4");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("content-type"), "video/mp4");
  EXPECT_EQ(r.header("accept-ranges"), "bytes");
  EXPECT_EQ(r.header("content-length"), std::to_string(data.size()));
  EXPECT_EQ(r.header("last-modified"), "Tue, 14 Nov 2023 22:13:20 GMT");
  EXPECT_TRUE(r.body == data);
  // Neither this name nor the next has an extension that settles the type, so the first bytes of
  // the file decide it.
  EXPECT_EQ(server->get("/f/notes").header("content-type"), "text/plain; charset=utf-8") << "sniffed";
  EXPECT_EQ(server->get("/f/page.unknownext").header("content-type"), "text/html; charset=utf-8") << "sniffed";
  EXPECT_EQ(server->get("/blob").header("content-type"), "application/json");
  EXPECT_EQ(server->get("/f/absent").status, 404);
  Call head;
  head.method = "HEAD";
  head.path = "/f/video.mp4";
  r = server->call(head);
  EXPECT_EQ(r.status, 200);
  // A HEAD answer announces the length of the full body although it sends none.
  EXPECT_EQ(r.header("content-length"), std::to_string(data.size()));
  EXPECT_TRUE(r.body.empty());
}

TEST_F(FilesTest, SingleRanges) {
  int64_t n = int64_t(data.size());
  // start and len are the bytes expected for the range. With n = 3145728, "bytes=-500" means the
  // last 500 bytes: start 3145228, and Content-Range ends at start + len - 1 = 3145727. An end
  // past the file is cut to its last byte, and a suffix longer than the file selects the whole of
  // it, still with 206.
  struct Case {
    std::string range;
    int64_t start, len;
  } cases[] = {
      {"bytes=0-99", 0, 100},
      {"bytes=100-", 100, n - 100},
      {"bytes=-500", n - 500, 500},
      {"bytes=1000-999999999", 1000, n - 1000},
      {"bytes=-999999999", 0, n},
      {"bytes= 5-5", 5, 1},
  };
  for (auto& c : cases) {
    auto r = server->get("/f/video.mp4", {"Range: " + c.range});
    SCOPED_TRACE(c.range);
    EXPECT_EQ(r.status, 206);
    EXPECT_EQ(r.header("content-range"), fmt::format("bytes {}-{}/{}", c.start, c.start + c.len - 1, n));
    EXPECT_EQ(r.header("content-length"), std::to_string(c.len));
    EXPECT_TRUE(r.body == data.substr(size_t(c.start), size_t(c.len)));
  }
}

TEST_F(FilesTest, MultipleRangesAsMultipart) {
  auto r = server->get("/f/video.mp4", {"Range: bytes=0-9, 2000000-2000019, -5"});
  ASSERT_EQ(r.status, 206);
  auto ct = r.header("content-type");
  ASSERT_TRUE(ct.starts_with("multipart/byteranges; boundary=")) << ct;
  // The server chooses the boundary, so it is read from the header before the expected body can be
  // put together.
  std::string boundary = ct.substr(ct.find('=') + 1);
  EXPECT_EQ(r.header("content-length"), std::to_string(r.body.size()));
  int64_t n = int64_t(data.size());
  // Each part repeats the boundary and carries its own Content-Range and Content-Type. The suffix
  // "-5" is written out as 3145723-3145727, and the closing boundary ends in two dashes.
  std::string want = "--" + boundary + "\r\nContent-Range: bytes 0-9/" + std::to_string(n) +
                     "\r\nContent-Type: video/mp4\r\n\r\n" + data.substr(0, 10) + "\r\n--" + boundary +
                     "\r\nContent-Range: bytes 2000000-2000019/" + std::to_string(n) +
                     "\r\nContent-Type: video/mp4\r\n\r\n" + data.substr(2000000, 20) + "\r\n--" + boundary +
                     "\r\nContent-Range: bytes " + std::to_string(n - 5) + "-" + std::to_string(n - 1) + "/" +
                     std::to_string(n) + "\r\nContent-Type: video/mp4\r\n\r\n" + data.substr(size_t(n - 5)) +
                     "\r\n--" + boundary + "--\r\n";
  EXPECT_TRUE(r.body == want);

  // Ranges that overlap into more than the whole file: the whole file instead.
  r = server->get("/f/video.mp4", {"Range: bytes=0-, 0-"});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body.size(), data.size());
}

TEST_F(FilesTest, UnsatisfiableAndMalformedRanges) {
  auto n = std::to_string(data.size());
  for (const char* bad : {"bytes=5000000-", "bytes=-0"}) {
    auto r = server->get("/f/video.mp4", {std::string("Range: ") + bad});
    EXPECT_EQ(r.status, 416) << bad;
    EXPECT_EQ(r.header("content-range"), "bytes */" + n) << bad;
  }
  // A reversed range, an unknown unit and text in place of numbers get the same 416; here only the
  // status is checked.
  for (const char* bad : {"bytes=9-3", "items=0-1", "bytes=a-b"}) {
    auto r = server->get("/f/video.mp4", {std::string("Range: ") + bad});
    EXPECT_EQ(r.status, 416) << bad;
  }
}

TEST_F(FilesTest, ConditionalRequests) {
  // The file's modification time is 22:13:20. If-Modified-Since with that very second gives 304,
  // and one second earlier gives 200. If-Unmodified-Since at 22:00:00 lies before the change and
  // gives 412. A date in If-Range has to be equal: 22:13:21, though later, loses the range and
  // gets the whole file.
  struct Case {
    std::string path;
    std::vector<std::string> headers;
    int status;
  } cases[] = {
      {"/blob", {"If-None-Match: \"blob1\""}, 304},
      {"/blob", {"If-None-Match: W/\"blob1\""}, 304},
      {"/blob", {"If-None-Match: \"other\", \"blob1\""}, 304},
      {"/blob", {"If-None-Match: *"}, 304},
      {"/blob", {"If-None-Match: \"other\""}, 200},
      {"/blob", {"If-Match: \"other\""}, 412},
      {"/blob", {"If-Match: \"blob1\""}, 200},
      {"/f/video.mp4", {"If-Modified-Since: Tue, 14 Nov 2023 22:13:20 GMT"}, 304},
      {"/f/video.mp4", {"If-Modified-Since: Tue, 14 Nov 2023 22:13:19 GMT"}, 200},
      {"/f/video.mp4", {"If-Unmodified-Since: Tue, 14 Nov 2023 22:00:00 GMT"}, 412},
      // If-None-Match is asked instead of If-Modified-Since when both are present.
      {"/f/video.mp4?etag=1", {"If-None-Match: \"zzz\"", "If-Modified-Since: Tue, 14 Nov 2023 22:13:20 GMT"}, 200},
      // If-Range: a matching tag or date keeps the range; anything else gets the whole file.
      {"/f/video.mp4?etag=1", {"Range: bytes=0-9", "If-Range: \"abc\""}, 206},
      {"/f/video.mp4?etag=1", {"Range: bytes=0-9", "If-Range: \"old\""}, 200},
      {"/f/video.mp4", {"Range: bytes=0-9", "If-Range: Tue, 14 Nov 2023 22:13:20 GMT"}, 206},
      {"/f/video.mp4", {"Range: bytes=0-9", "If-Range: Tue, 14 Nov 2023 22:13:21 GMT"}, 200},
  };
  for (auto& c : cases) {
    auto r = server->get(c.path, c.headers);
    SCOPED_TRACE(c.path + " " + c.headers[0]);
    EXPECT_EQ(r.status, c.status);
    if (c.status == 304) {
      EXPECT_TRUE(r.body.empty());
      EXPECT_FALSE(r.has("content-type"));
    }
  }
}

TEST_F(FilesTest, LargeFileGoesOutWhole) {
  // Big enough to go through sendfile in several rounds.
  std::string big = randomBytes(1 << 20, 11);
  for (int i = 0; i < 5; ++i) big += big;  // 32 MiB
  // Doubling makes each 1 MiB block the same as the others, so a piece sent from an offset wrong
  // by whole blocks would go unnoticed. The changed byte lies in the twelfth block and sets it
  // apart.
  big[12345678] ^= 1;
  write("big.bin", big);
  // Starting at byte 1 keeps the offset off any block boundary and leaves 33554431 bytes to send.
  auto r = server->get("/f/big.bin", {"Range: bytes=1-"});
  EXPECT_EQ(r.status, 206);
  EXPECT_EQ(r.body.size(), big.size() - 1);
  EXPECT_TRUE(r.body == std::string_view(big).substr(1));
}

TEST(Files, ParseRangeAndTypes) {
  // An empty header is no error: it yields an empty list, meaning that no range was asked for.
  EXPECT_EQ(*parseRange("", 10), std::vector<ByteRange>{});
  // For a size of 10, "-1" is the last byte: start 9, length 1.
  EXPECT_EQ(*parseRange("bytes=0-0,-1", 10), (std::vector<ByteRange>{{0, 1}, {9, 1}}));
  // 8-20 is cut to bytes 8 and 9, which gives start 8 and length 2.
  EXPECT_EQ(*parseRange("bytes=8-20, 20-30", 10), (std::vector<ByteRange>{{8, 2}}))
      << "ranges past the end are dropped when another overlaps";
  // The error kind separates a range that misses the content (NotFound) from one that can't be
  // parsed (Invalid).
  EXPECT_EQ(parseRange("bytes=20-30", 10).error().kind(), base::ErrorKind::NotFound);
  EXPECT_EQ(parseRange("bytes=3", 10).error().kind(), base::ErrorKind::Invalid);
  EXPECT_EQ(contentTypeByExtension(".JS"), "text/javascript; charset=utf-8");
  EXPECT_EQ(contentTypeByExtension(".webmanifest"), "application/manifest+json");
  registerContentType(".brtr", "application/x-brindel-trace");
  EXPECT_EQ(contentTypeByExtension(".brtr"), "application/x-brindel-trace");
  EXPECT_EQ(extensionOf("assets/index.a1b2.js"), ".js");
  // A dot in a directory name doesn't count; only the last path element can have an extension.
  EXPECT_EQ(extensionOf("dir.d/file"), "");
  EXPECT_EQ(detectContentType("\x89PNG\r\n\x1a\n...."), "image/png");
  // The length is given because the text begins with zero bytes, which would end a plain C string
  // at once. The literal is split so that the "f" isn't read as another hex digit of \x20.
  EXPECT_EQ(detectContentType(std::string("\0\0\0\x20" "ftypisom", 12)), "video/mp4");
  EXPECT_EQ(detectContentType("  <html><body>"), "text/html; charset=utf-8");
  EXPECT_EQ(detectContentType(std::string("\x01\x02\x03", 3)), "application/octet-stream");
  EXPECT_EQ(formatHTTPDate(base::SysTime(std::chrono::seconds(1700000000))), "Tue, 14 Nov 2023 22:13:20 GMT");
  // These are the three date forms of HTTP: the current one, the older one with a two-digit year,
  // and that of C's asctime.
  for (const char* d : {"Tue, 14 Nov 2023 22:13:20 GMT", "Tuesday, 14-Nov-23 22:13:20 GMT", "Tue Nov 14 22:13:20 2023"})
    EXPECT_EQ(parseHTTPDate(d), base::SysTime(std::chrono::seconds(1700000000))) << d;
  EXPECT_FALSE(parseHTTPDate("yesterday"));

  // Dates past the clock's range (the fuzzer's find: the year 199) stand at its ends: they
  // keep their order, read back as they print, and decide conditional requests as the
  // dates they are.
  auto early = parseHTTPDate("Sun Nov  6 08:49:37 199"), late = parseHTTPDate("Fri, 31 Dec 9999 23:59:59 GMT");
  ASSERT_TRUE(early && late);
  EXPECT_LT(*early, base::SysTime(std::chrono::seconds(0)));
  EXPECT_GT(*late, base::SysTime(std::chrono::seconds(1700000000)));
  for (auto t : {*early, *late}) EXPECT_EQ(parseHTTPDate(formatHTTPDate(t)), t);
  // The content is from 2023: it has changed since the early date, hence 200, and not since the
  // late one, hence 304.
  for (auto [since, status] : {std::pair{"Sun Nov  6 08:49:37 199", 200}, {"Fri, 31 Dec 9999 23:59:59 GMT", 304}}) {
    Recorder w;
    auto r = Request::make("GET", "/a.txt");
    r.headers.set("If-Modified-Since", since);
    MemoryContent c("text");
    serveContent(w, r, "a.txt", base::SysTime(std::chrono::seconds(1700000000)), c);
    EXPECT_EQ(w.status, status) << since;
  }
}
