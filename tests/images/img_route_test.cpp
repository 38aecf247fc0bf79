// Answers of the picture route from a cache folder: the width and format chosen, the caching
// headers, and the static-file answers (ranges, 304, HEAD).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "db/fixture.h"
#include "http/recorder.h"
#include "http/request.h"
#include "server/images/serve.h"

namespace {

using namespace brindel;
namespace fs = std::filesystem;

class ImgServe : public ::testing::Test {
 protected:
  void put(const std::vector<std::string>& names) {
    for (const auto& n : names) std::ofstream(dir.path / n) << n;  // each file holds its own name
  }
  http::Recorder get(const std::string& width, std::vector<std::pair<std::string, std::string>> headers = {},
                     const std::string& target = "/api/img/1/x", const std::string& method = "GET") {
    auto r = http::Request::make(method, target);
    for (auto& [k, v] : headers) r.headers.set(k, v);
    http::Recorder w;
    server::serveImage(w, r, dir.path.string(), width);
    w.finish();
    return w;
  }
  dbtest::TempDir dir;
};

TEST_F(ImgServe, TheWidthThatBestFits) {
  put({"184.jpg", "344.jpg", "504.jpg", "784.jpg", "1184.jpg", "1000.jpg", "504.src.png", "junk.jpg", "300.gif"});
  struct row {
    const char* asked;
    const char* served;
  } rows[] = {{"400", "504.jpg"}, {"1000", "1000.jpg"}, {"1001", "1184.jpg"}, {"2000", "1184.jpg"},
              {"0", "184.jpg"},   {"abc", "184.jpg"},   {"-5", "184.jpg"},    {"184", "184.jpg"}};
  for (const auto& r : rows) {
    auto w = get(r.asked);
    EXPECT_EQ(w.status, 200) << r.asked;
    EXPECT_EQ(w.body, r.served) << r.asked;
    EXPECT_EQ(w.get("Content-Type"), "image/jpeg");
  }
}

TEST_F(ImgServe, TheBestFormatTheClientAccepts) {
  put({"640.avif", "640.jpg", "640.webp", "1920.jpg", "1920.webp", "304.png", "120.webp"});
  const std::string chromium = "image/avif,image/webp,image/apng,image/svg+xml,image/*,*/*;q=0.8";
  struct row {
    const char* width;
    std::string accept;
    const char* served;
    const char* type;
  } rows[] = {
      {"640", chromium, "640.avif", "image/avif"},
      {"640", "image/webp,*/*", "640.webp", "image/webp"},
      {"640", "image/png,*/*", "640.jpg", "image/jpeg"},
      {"640", "", "640.jpg", "image/jpeg"},
      {"1920", chromium, "1920.webp", "image/webp"},  // no AVIF from 1920 wide
      {"300", chromium, "304.png", "image/png"},       // a logo's width: its PNG for everyone
      {"300", "image/avif", "304.png", "image/png"},
      {"100", "image/jpeg", "120.webp", "image/webp"},  // nothing accepted: the width's first file
  };
  for (const auto& r : rows) {
    auto w = get(r.width, {{"Accept", r.accept}});
    EXPECT_EQ(w.body, r.served) << r.width << " for " << r.accept;
    EXPECT_EQ(w.get("Content-Type"), r.type) << r.served;
    EXPECT_EQ(w.get("Vary"), "Accept");
  }
}

TEST_F(ImgServe, CachingFollowsTheVersionAndFilesAnswerAsStaticFiles) {
  put({"184.jpg"});
  auto plain = get("184");
  auto versioned = get("184", {}, "/api/img/1/184?k=abc&v=kx1");
  EXPECT_EQ(plain.get("Cache-Control"), "private, no-cache");
  EXPECT_EQ(versioned.get("Cache-Control"), "private, max-age=31536000, immutable");
  EXPECT_EQ(plain.body, versioned.body);
  EXPECT_EQ(get("184", {}, "/api/img/1/184?v=").get("Cache-Control"), "private, no-cache");

  const std::string modified(plain.get("Last-Modified"));
  ASSERT_FALSE(modified.empty());
  auto again = get("184", {{"If-Modified-Since", modified}});
  EXPECT_EQ(again.status, 304);
  EXPECT_EQ(again.body, "");
  auto part = get("184", {{"Range", "bytes=1-3"}});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, "84.");
  EXPECT_EQ(part.get("Content-Type"), "image/jpeg");
  auto head = get("184", {}, "/api/img/1/184", "HEAD");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.get("Content-Length"), "7");
}

TEST_F(ImgServe, NoCacheFileIsThePlainNotFound) {
  for (const auto& names : std::vector<std::vector<std::string>>{{}, {"184.src.png", "a.jpg", "x.txt"}}) {
    for (const auto& n : names) std::ofstream(dir.path / n) << "x";
    auto w = get("184");
    EXPECT_EQ(w.status, 404);
    EXPECT_EQ(w.body, "404 page not found\n");
  }
  auto r = http::Request::make("GET", "/api/img/1/1");
  http::Recorder w;
  server::serveImage(w, r, (dir.path / "missing").string(), "1");
  w.finish();
  EXPECT_EQ(w.status, 404);
  EXPECT_EQ(w.body, "404 page not found\n");
}

}  // namespace
