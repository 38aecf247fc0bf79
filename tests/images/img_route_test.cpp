// Answers of the picture route from a cache folder: the width and format chosen, the caching
// headers, and the static-file answers (ranges, 304, HEAD).
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "db/fixture.h"
#include "http/recorder.h"
#include "http/request.h"
#include "server/accounts/ages.h"
#include "server/accounts/users.h"
#include "server/e2e.h"
#include "server/images/detail/cache.h"
#include "server/images/detail/serve.h"
#include "support/catalog_seed.h"

namespace {

using namespace brindel;
namespace fs = std::filesystem;

// Calls serveImage directly, with no server and no user. Since the body of each file made by put
// is its own name, comparing the body tells which file was chosen. The listings object lives as
// long as the test, so a later get in the same test can meet a listing kept by an earlier one.
class ImgServe : public ::testing::Test {
 protected:
  void put(const std::vector<std::string>& names) {
    for (const auto& n : names) std::ofstream(dir.path / n) << n;  // each file holds its own name
  }
  // The width goes to serveImage as its own argument, so the last part of the target does not
  // choose the file: the default target ends in "x" whatever width is asked. The target matters
  // for its query, where the version is read.
  http::Recorder get(const std::string& width, std::vector<std::pair<std::string, std::string>> headers = {},
                     const std::string& target = "/api/img/1/x", const std::string& method = "GET") {
    auto r = http::Request::make(method, target);
    for (auto& [k, v] : headers) r.headers.set(k, v);
    http::Recorder w;
    server::serveImage(w, r, listings, dir.path.string(), width);
    w.finish();
    return w;
  }
  dbtest::TempDir dir;
  server::ImageListings listings;
};

TEST_F(ImgServe, TheWidthThatBestFits) {
  // The expected file is the narrowest one at least as wide as asked: 400 gives 504 although 344
  // is nearer, and 1001 passes over 1000 for 1184. Above the widest file, 2000 falls back to 1184.
  // Zero, a negative number and text that is no number all end at the smallest width. The last
  // three names are decoys that no row may be served.
  put({"184.jpg", "344.jpg", "504.jpg", "784.jpg", "1184.jpg", "1000.jpg", "504.src.png", "junk.jpg", "300.gif"});
  struct Row {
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
  struct Row {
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
    // Expected in every row, also for an empty Accept and for a width with a single format,
    // because a cache that stores one answer must not give it to a client with another Accept.
    EXPECT_EQ(w.get("Vary"), "Accept");
  }
}

TEST_F(ImgServe, CachingFollowsTheVersionAndFilesAnswerAsStaticFiles) {
  put({"184.jpg"});
  auto plain = get("184");
  // A non-empty v marks the address as versioned, and its answer may be kept for 31536000 seconds,
  // which is 365 days of 86400, without asking again. Without v, or with "v=" and nothing after
  // it, the client must revalidate each time. The bytes are the same either way.
  auto versioned = get("184", {}, "/api/img/1/184?k=abc&v=kx1");
  EXPECT_EQ(plain.get("Cache-Control"), "private, no-cache");
  EXPECT_EQ(versioned.get("Cache-Control"), "private, max-age=31536000, immutable");
  EXPECT_EQ(plain.body, versioned.body);
  EXPECT_EQ(get("184", {}, "/api/img/1/184?v=").get("Cache-Control"), "private, no-cache");

  const std::string modified(plain.get("Last-Modified"));
  // Stops the test here if the header is absent: the conditional request below would carry an
  // empty date and prove nothing.
  ASSERT_FALSE(modified.empty());
  auto again = get("184", {{"If-Modified-Since", modified}});
  EXPECT_EQ(again.status, 304);
  EXPECT_EQ(again.body, "");
  // Both ends of a byte range count from zero and are included, so bytes 1 to 3 of "184.jpg" are
  // "84.".
  auto part = get("184", {{"Range", "bytes=1-3"}});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, "84.");
  EXPECT_EQ(part.get("Content-Type"), "image/jpeg");
  auto head = get("184", {}, "/api/img/1/184", "HEAD");
  EXPECT_EQ(head.status, 200);
  // The length a GET would have: "184.jpg" is 7 bytes.
  EXPECT_EQ(head.get("Content-Length"), "7");
}

TEST_F(ImgServe, NoCacheFileIsThePlainNotFound) {
  // The first pass asks an empty folder. The second adds three files to the same folder, none of
  // which may be served: 184.src.png has the right width in its name and is still not a match.
  for (const auto& names : std::vector<std::vector<std::string>>{{}, {"184.src.png", "a.jpg", "x.txt"}}) {
    for (const auto& n : names) std::ofstream(dir.path / n) << "x";
    auto w = get("184");
    EXPECT_EQ(w.status, 404);
    EXPECT_EQ(w.body, "404 page not found\n");
  }
  // A folder that does not exist must answer just like an empty one, not with a server error. Here
  // serveImage is called by hand because get always passes the test's own folder.
  auto r = http::Request::make("GET", "/api/img/1/1");
  http::Recorder w;
  server::serveImage(w, r, listings, (dir.path / "missing").string(), "1");
  w.finish();
  EXPECT_EQ(w.status, 404);
  EXPECT_EQ(w.body, "404 page not found\n");
}

// A folder kept from an earlier answer: every change of its files, and a folder swapped in
// its place (even one with the same modification time), is seen by the next answer.
TEST_F(ImgServe, AKeptListingFollowsTheFolder) {
  const auto past = fs::file_time_type::clock::now() - std::chrono::hours(1);
  put({"184.jpg", "344.jpg"});
  fs::last_write_time(dir.path, past);  // a folder long made: its listing is kept
  EXPECT_EQ(get("300").body, "344.jpg");
  EXPECT_EQ(get("300").body, "344.jpg");

  // Making a file moves the folder's modification time to now, away from the hour-old stamp. 304
  // is then the narrowest width that covers 300, so it replaces 344.
  put({"304.jpg"});
  EXPECT_EQ(get("300").body, "304.jpg") << "a file made in the folder";
  // The folder again carries the stamp it had when it held two files; the answer must not fall
  // back to that older list.
  fs::last_write_time(dir.path, past);
  EXPECT_EQ(get("300").body, "304.jpg");
  fs::remove(dir.path / "304.jpg");
  EXPECT_EQ(get("300").body, "344.jpg") << "a file removed";

  // The images job's swap: a new folder renamed into place, here with the old one's time.
  const fs::path fresh = dir.path.string() + ".new", old = dir.path.string() + ".old";
  fs::create_directories(fresh);
  std::ofstream(fresh / "504.jpg") << "504.jpg";
  // Stamped after the file is written, because creating an entry in a folder changes the folder's
  // own time.
  fs::last_write_time(fresh, past);
  // The old folder has to move away first, since a rename onto a folder that still has files
  // fails. All three paths share one parent, so each rename stays on one file system.
  fs::rename(dir.path, old);
  fs::rename(fresh, dir.path);
  EXPECT_EQ(get("300").body, "504.jpg") << "a folder swapped in";
  fs::remove_all(old);
  fs::remove_all(dir.path);
  EXPECT_EQ(get("300").status, 404) << "a folder removed";
}

// The route on a running server: its guard, and what each viewer may see.
class ImgRoute : public brindel::testing::ServerE2E {
 protected:
  void beforeStart() override {
    // "X-Test-User: kids" acts as a Kids profile of age 7; "admin" and "viewer" as accounts.
    server::chainHooks(*app_).withUser = [](http::Handler next) {
      return [next](http::ResponseWriter& w, http::Request& r) {
        std::string_view who = r.header("X-Test-User");
        if (!who.empty()) {
          auto u = std::make_shared<server::User>();
          // "admin" and "viewer" share id 1 and differ in name and role; the Kids profile has its
          // own id 2 and points to account 1.
          u->id = who == "kids" ? 2 : 1;
          u->username = std::string(who);
          u->role = who == "admin" ? "admin" : "user";
          if (who == "kids") {
            u->profile = true;
            u->kids = true;
            u->age = 7;
            u->account = 1;
          }
          server::setRequestUser(r, {u, u, false});
        }
        next(w, r);
      };
    };
  }
  // 184 exists in two formats and 344 as JPEG alone, so a client that accepts WebP still gets
  // 344.jpg at width 300 and gets 184.webp at width 0.
  void cache(int64_t id) {
    const fs::path dir = server::imageDir(*app_, id);
    fs::create_directories(dir);
    for (const char* n : {"184.jpg", "184.webp", "344.jpg"}) std::ofstream(dir / n) << n;
  }
  http::testkit::Reply as(const std::string& who, const std::string& path, std::vector<std::string> headers = {}) {
    if (!who.empty()) headers.push_back("X-Test-User: " + who);
    return call(brindel::testing::mk("GET", path, headers));
  }
};

TEST_F(ImgRoute, EachViewerSeesOnlyThePicturesOfTitlesItMaySee) {
  cattest::Seed seed(*app_->db);
  const cattest::Film forKids = seed.film(0, "kids"), forAdults = seed.film(16, "adults");
  server::refreshAges(*app_);
  // Both pictures get cache files, so the 404 for the Kids profile on the adults' poster comes
  // from the age check and not from an empty folder. Picture 999999 has no files, and even the
  // admin gets 404.
  cache(forKids.poster);
  cache(forAdults.poster);
  struct Row {
    const char* who;
    int64_t picture;
    int status;
  } rows[] = {
      {"admin", forAdults.poster, 200}, {"viewer", forAdults.poster, 200}, {"kids", forKids.poster, 200},
      {"kids", forAdults.poster, 404},  {"kids", 999999, 404},            {"admin", 999999, 404},
  };
  for (const auto& r : rows) {
    auto got = as(r.who, "/api/img/" + std::to_string(r.picture) + "/300", {"Accept: image/webp"});
    EXPECT_EQ(got.status, r.status) << r.who << " asks " << r.picture;
    if (r.status == 200) {
      EXPECT_EQ(got.body, "344.jpg");
    } else {
      // Hidden and missing pictures get the same plain answer.
      EXPECT_EQ(got.body, "404 page not found\n") << r.who;
      EXPECT_EQ(got.header("content-type").substr(0, 10), "text/plain");
    }
  }
  EXPECT_EQ(as("viewer", "/api/img/" + std::to_string(forKids.poster) + "/0", {"Accept: image/webp"}).body, "184.webp");
}

// The picture exists and has its files, so the missing user is the one reason for the refusal. It
// comes as a JSON 401, unlike the plain-text 404 that a known viewer gets.
TEST_F(ImgRoute, WithoutASessionTheAnswerIsJSON) {
  cattest::Seed seed(*app_->db);
  const cattest::Film f = seed.film(0, "all");
  cache(f.poster);
  auto got = as("", "/api/img/" + std::to_string(f.poster) + "/184");
  EXPECT_EQ(got.status, 401);
  EXPECT_NE(got.body.find("authentication required"), std::string::npos) << got.body;
  EXPECT_NE(got.header("content-type").find("application/json"), std::string::npos);
}

}  // namespace
