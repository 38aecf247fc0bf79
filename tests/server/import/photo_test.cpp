// A Jellyfin user's picture as the local user's photo, through the fake media server and
// libvips: the centred square at 64..512 pixels, a photo kept, a picture too large by its header.
#include <gtest/gtest.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "base/jsonvalue.h"
#include "ff/fixtures.h"
#include "norm/colors.h"
#include "server/accounts/userprofiles.h"
#include "server/import/detail/import.h"
#include "support/fakemediaserver.h"
#include "support/tempapp.h"

namespace {

using namespace brindel;

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A PNG of w × h, red but for its centred square, which is green.
std::string picture(const fftest::TempDir& dir, int w, int h) {
  // The square has the shorter side and is offset by half of the difference: 1000 x 600 gives a
  // 600 square at x 200, y 0.
  const int s = std::min(w, h);
  const std::string out = dir.path + "/p" + std::to_string(w) + "x" + std::to_string(h) + ".png";
  fftest::ffmpegOrDie({"-y", "-f", "lavfi", "-i", "color=red:s=" + std::to_string(w) + "x" + std::to_string(h), "-vf",
                       "drawbox=x=" + std::to_string((w - s) / 2) + ":y=" + std::to_string((h - s) / 2) +
                           ":w=" + std::to_string(s) + ":h=" + std::to_string(s) + ":color=0x00ff00:t=fill",
                       "-frames:v", "1", out});
  return readFile(out);
}

// A PNG chunk is the length, the type, the data and a CRC. The length counts the data alone, but
// the CRC covers the type too, hence body.
void chunk(std::string& png, const char* type, const std::string& data) {
  auto be32 = [&](uint32_t v) {
    // Highest byte first: 10000 is 0x2710 and goes out as 00 00 27 10.
    for (int i = 3; i >= 0; --i) png.push_back(char((v >> (8 * i)) & 0xff));
  };
  be32(uint32_t(data.size()));
  const std::string body = std::string(type) + data;
  png += body;
  be32(uint32_t(crc32(0, reinterpret_cast<const Bytef*>(body.data()), uInt(body.size()))));
}

// A PNG that announces w × h pixels and holds a few bytes of them.
std::string bombHeader(uint32_t w, uint32_t h) {
  std::string png("\x89PNG\r\n\x1a\n", 8);
  std::string ihdr;
  for (uint32_t v : {w, h})
    for (int i = 3; i >= 0; --i) ihdr.push_back(char((v >> (8 * i)) & 0xff));
  // The length is given because the literal holds zero bytes, at which a string built from a plain
  // pointer would end.
  ihdr += std::string("\x08\x02\x00\x00\x00", 5);
  chunk(png, "IHDR", ihdr);
  chunk(png, "IDAT", std::string("\x78\x9c\x63\x00\x00\x00\x01\x00\x01", 9));
  chunk(png, "IEND", "");
  return png;
}

class ImportPhoto : public ::testing::Test {
 protected:
  int64_t user(const std::string& name) {
    int64_t id = 0;
    // A failed insert marks the test as failed and gives id 0; an ASSERT cannot be used in a
    // function that returns a value.
    auto r = t.app->db->exec("INSERT INTO users(username, role, created_at) VALUES (?, 'user', 0)", name);
    EXPECT_TRUE(r);
    if (r) id = r->lastInsertId;
    return id;
  }
  std::string photoColumn(int64_t id) {
    std::string p;
    EXPECT_TRUE(t.app->db->queryRow("SELECT COALESCE(photo, '') FROM users WHERE id = ?", id).scan(p));
    return p;
  }

  testsupport::FakeMediaServer jf{false};
  brindel::testing::TempApp t{"jfphoto"};
  fftest::TempDir dir;
  // Built from the address and key of jf, so jf has to be declared above it. The version decides
  // which route is asked: 10.9.0 leads to /UserImage, 10.8.13 to the user's own path.
  server::JfClient client{jf.base(), jf.key, "10.9.0"};
};

TEST_F(ImportPhoto, TheCentredSquareAtSixtyFourToFiveHundredTwelve) {
  struct Case {
    int w, h;
    int64_t side;
  };
  // The centred square has a side of 600, 30 and 300 in turn: the first is shrunk to 512, the
  // second enlarged to 64, and the third is in range and kept.
  for (const Case c : {Case{1000, 600, 512}, Case{40, 30, 64}, Case{300, 400, 300}}) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
    const std::string name = "u" + std::to_string(c.w);
    jf.pictures[name] = picture(dir, c.w, c.h);
    const int64_t id = user(name);
    server::jfPhoto(base::background(), *t.app, client, name, id);
    const std::string version = photoColumn(id);
    EXPECT_EQ(version.size(), 8u);
    const std::string bytes = readFile(server::photoPath(*t.app, id));
    auto d = norm::decodeImage(bytes);
    ASSERT_TRUE(d) << d.error().message();
    EXPECT_EQ(d->format, "jpeg");
    EXPECT_EQ(d->image.W, c.side);
    EXPECT_EQ(d->image.H, c.side);
    // Only the green square made it: the corners and the middle are green.
    for (auto [x, y] : {std::pair<int64_t, int64_t>{1, 1}, {c.side - 2, c.side - 2}, {c.side / 2, c.side / 2}}) {
      // Four bytes a pixel, row after row: the middle of a 64 square is at (32 * 64 + 32) * 4 =
      // 8320. The bounds are loose because JPEG does not keep colours exactly.
      const uint8_t* p = &d->image.pix[size_t((y * d->image.W + x) * 4)];
      EXPECT_LT(p[0], 40) << x << "," << y;
      EXPECT_GT(p[1], 200) << x << "," << y;
    }
  }
  EXPECT_EQ(jf.svc.count("GET /UserImage"), 3u);
}

TEST_F(ImportPhoto, APhotoStaysAndEveryFailureIsSilent) {
  const int64_t kept = user("kept");
  ASSERT_TRUE(t.app->db->exec("UPDATE users SET photo = 'mine' WHERE id = ?", kept));
  // The server does have a picture for this user, so the count of 0 below shows that the local
  // photo is looked at before any request.
  jf.pictures["kept"] = picture(dir, 100, 100);
  server::jfPhoto(base::background(), *t.app, client, "kept", kept);
  EXPECT_EQ(photoColumn(kept), "mine");
  EXPECT_EQ(jf.svc.count("GET /UserImage"), 0u) << "a user with a photo is not asked for";

  struct Case {
    const char* what;
    std::string bytes;
  };
  // The first announces 100 million pixels in a file of under a hundred bytes. The second has just
  // 524,800 pixels but one side over the limit, so the sides are bounded as well as the total.
  const Case cases[] = {
      {"a header of 10000 x 10000", bombHeader(10000, 10000)},
      {"wider than 8192 though small in pixels", picture(dir, 8200, 64)},
      {"no picture", "not a picture at all"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = std::string("bad") + std::to_string(&c - cases);
    jf.pictures[name] = c.bytes;
    const int64_t id = user(name);
    server::jfPhoto(base::background(), *t.app, client, name, id);
    EXPECT_EQ(photoColumn(id), "");
    EXPECT_FALSE(std::filesystem::exists(server::photoPath(*t.app, id)));
  }
  const int64_t none = user("none");  // the server has no picture: 404
  server::jfPhoto(base::background(), *t.app, client, "none", none);
  EXPECT_EQ(photoColumn(none), "");
}

TEST_F(ImportPhoto, AnOlderServerIsAskedByTheUsersPathWithTheIdEscaped) {
  jf.version = "10.8.13";
  server::JfClient old{jf.base(), jf.key, "10.8.13"};
  jf.pictures["a b"] = picture(dir, 64, 64);
  const int64_t id = user("ab");
  server::jfPhoto(base::background(), *t.app, old, "a b", id);
  EXPECT_EQ(photoColumn(id).size(), 8u);
  const auto log = jf.svc.log();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back().pattern, "GET /Users/{id}/Images/Primary");
  // The id comes back with its space once the route is parsed, which shows that it travelled as
  // one escaped path segment.
  EXPECT_EQ(log.back().var("id"), "a b");
}

}  // namespace
