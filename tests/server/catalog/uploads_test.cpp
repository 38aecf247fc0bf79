// Uploaded pictures over the real routes: what is taken and how it is named, what is refused
// and that a refusal leaves nothing in the uploads folder, a credit's own picture, and the
// images job making (or refusing) what was stored.
#include <gtest/gtest.h>
#include <zlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/jsonvalue.h"
#include "server/catalog/admin_works.h"
#include "server/e2e.h"
#include "support/catalog_seed.h"
#include "support/eventually.h"

namespace {

using namespace brindel;
namespace fs = std::filesystem;

// Builds PNG bytes in memory, posts them as multipart forms to a running server, and then checks
// the reply, the artwork and credits rows and the names in the uploads folder. The route judges a
// picture by its first bytes and stores it, while decoding is left to a background job. That is
// why some uploads here are accepted though they are no complete pictures, and why the last test
// waits for a row's state to change. A film made in SetUp owns the posters, and a credit on it
// owns the photos.
void be32(std::string& s, uint32_t v) {
  // Highest byte first, as PNG wants its numbers: 4 becomes 00 00 00 04.
  for (int i = 3; i >= 0; --i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
// The length written first counts the data alone, while the checksum at the end covers the type
// and the data. Mixing the two up makes the chunk invalid for a decoder.
void chunk(std::string& png, const char* type, const std::string& data) {
  be32(png, static_cast<uint32_t>(data.size()));
  std::string body = std::string(type, 4) + data;
  png += body;
  be32(png, static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(body.data()), body.size())));
}
// A grey RGB PNG of the size; with pixels false only its header tells the size (the image
// data is a token), as a picture that claims to be huge.
std::string png(uint32_t w, uint32_t h, bool pixels = true) {
  std::string out("\x89PNG\r\n\x1A\n", 8), ihdr;
  be32(ihdr, w);
  be32(ihdr, h);
  // The length 5 is given because the text contains zero bytes and would otherwise end at the
  // first one. It sets eight bits per channel and RGB colour.
  ihdr += std::string("\x08\x02\x00\x00\x00", 5);
  chunk(out, "IHDR", ihdr);
  // Each row is one filter byte of 0 followed by three bytes per pixel, so a 4 by 6 picture has 6
  // × 13 = 78 bytes. Real rows for 20000 by 20000 would take about 1.2 GB, hence the token of 16
  // bytes when pixels is false.
  std::string raw;
  if (pixels)
    for (uint32_t y = 0; y < h; ++y) raw += std::string(1, '\0') + std::string(3 * w, '\x80');
  else
    raw = std::string(16, '\0');
  // compressBound gives the largest size the result can have. compress then sets n to the real
  // size, and the resize cuts off the unused rest.
  uLongf n = compressBound(raw.size());
  std::string z(n, '\0');
  compress(reinterpret_cast<Bytef*>(z.data()), &n, reinterpret_cast<const Bytef*>(raw.data()), raw.size());
  z.resize(n);
  chunk(out, "IDAT", z);
  chunk(out, "IEND", "");
  return out;
}

struct Field {
  std::string name, value;
};

class Uploads : public brindel::testing::ServerE2E {
 protected:
  // A multipart form with the fields and, when given, the picture in the part "file".
  http::testkit::Reply upload(const std::string& path, const std::vector<Field>& fields,
                              const std::optional<std::string>& picture, const std::string& fileName = "p.jpg",
                              const std::string& type = "image/jpeg") {
    // In the body each part starts with two more dashes before this text, and the closing line
    // also ends with two. The header carries it without them.
    const std::string b = "----brindel-test-boundary";
    std::string body;
    // Names and values go in unescaped, so they must hold no quotes or line breaks that would
    // upset the form.
    for (const auto& f : fields)
      body += "--" + b + "\r\nContent-Disposition: form-data; name=\"" + f.name + "\"\r\n\r\n" + f.value + "\r\n";
    // Without a picture the part is left out altogether, which is not the same as sending an empty
    // file.
    if (picture)
      body += "--" + b + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + fileName +
              "\"\r\nContent-Type: " + type + "\r\n\r\n" + *picture + "\r\n";
    body += "--" + b + "--\r\n";
    return call(brindel::testing::mk("POST", path,
                                     {"X-Test-User: admin", "X-Brindel: 1",
                                      "Content-Type: multipart/form-data; boundary=" + b},
                                     body, 60000));
  }
  http::testkit::Reply artwork(const std::vector<Field>& fields, const std::optional<std::string>& picture,
                               const std::string& fileName = "p.jpg", const std::string& type = "image/jpeg") {
    return upload("/api/admin/artwork", fields, picture, fileName, type);
  }
  std::vector<Field> poster() { return {{"owner", "work"}, {"owner_id", std::to_string(film.title)}, {"kind", "poster"}}; }
  // The error code keeps a folder that does not exist from throwing; the list is then empty.
  // Sorting is needed because a directory is read in no fixed order.
  std::vector<std::string> stored() {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir_ / "uploads", ec)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  // Joins the status and the error text, as in "400 missing file", so one comparison checks both.
  // A reply that is not JSON is shown as it came.
  std::string message(const http::testkit::Reply& r) {
    auto j = base::parseJSON(r.body);
    return std::to_string(r.status) + " " + (j && j->contains("error") ? (*j)["error"].get<std::string>() : r.body);
  }
  // The result of the query is dropped on purpose: without a row the text stays empty, and callers
  // use that to tell whether the row exists.
  std::string artState(int64_t id) {
    std::string s;
    (void)app_->db->queryRow("SELECT state FROM artwork WHERE id = ?", id).scan(s);
    return s;
  }
  void SetUp() override {
    // Must come first, since the film below is written to the database of the app that it starts.
    ServerE2E::SetUp();
    film = cattest::Seed(*app_->db).film(std::nullopt, std::nullopt, "Heat");
  }
  cattest::Film film;
};

TEST_F(Uploads, APictureIsNamedByItsContent) {
  // A PNG sent as a JPEG is stored as the PNG it is, under a random name.
  auto r = artwork(poster(), png(4, 6), "poster.jpg", "image/jpeg");
  ASSERT_EQ(r.status, 200) << r.body;
  const int64_t id = base::parseJSON(r.body).value()["id"].get<int64_t>();
  std::string src, owner;
  int64_t ownerId = 0, position = 0;
  ASSERT_TRUE(app_->db->queryRow("SELECT src, owner, owner_id, position FROM artwork WHERE id = ?", id)
                  .scan(src, owner, ownerId, position));
  EXPECT_EQ(fs::path(src).parent_path(), dir_ / "uploads");
  // Both the file name and the content type claimed JPEG, so the extension can only have come from
  // the bytes.
  EXPECT_EQ(fs::path(src).extension(), ".png");
  EXPECT_EQ(fs::path(src).stem().string().size(), 16u);
  EXPECT_EQ(owner, "work");
  EXPECT_EQ(ownerId, film.title);
  EXPECT_EQ(position, -1);
  // The same picture again is a second file and a second row.
  auto again = artwork(poster(), png(4, 6), "poster.jpg");
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_NE(base::parseJSON(again.body).value()["id"], id);
  EXPECT_EQ(stored().size(), 2u);
  // The opposite lie: the start of a JPEG under a PNG name and type. What follows is no picture
  // data, which the upload does not notice.
  auto jpeg = artwork(poster(), std::string("\xFF\xD8\xFF\xE0", 4) + "rest", "x.png", "image/png");
  ASSERT_EQ(jpeg.status, 200) << jpeg.body;
  int jpegs = 0;
  // The comparison counts as 1 or 0, so this adds up the .jpg files among the three stored.
  for (const auto& f : stored()) jpegs += fs::path(f).extension() == ".jpg";
  EXPECT_EQ(jpegs, 1);
}

// Every refusal comes before anything is stored.
TEST_F(Uploads, RefusalsLeaveNoFile) {
  // The length 16 is needed because of the zero bytes in the size field. The head is that of a
  // WebP file, a format the route does not take.
  const std::string webp = std::string("RIFF\x10\x00\x00\x00WEBPVP8 ", 16) + std::string(16, '\0');
  struct Case {
    std::vector<Field> fields;
    std::optional<std::string> picture;
    std::string want;
  } cases[] = {
      {{{"owner", "nobody"}, {"owner_id", "1"}, {"kind", "poster"}}, png(2, 2), "400 invalid owner"},
      {{{"owner", "work"}, {"owner_id", "1"}, {"kind", "banner"}}, png(2, 2), "400 invalid image type"},
      {poster(), webp, "400 unsupported image format (JPEG or PNG)"},
      {poster(), std::string("GIF89a") + std::string(20, '\0'), "400 unsupported image format (JPEG or PNG)"},
      {poster(), std::nullopt, "400 missing file"},
  };
  for (const auto& c : cases) EXPECT_EQ(message(artwork(c.fields, c.picture)), c.want);
  // Written by hand because upload() produces only well-formed bodies. The part's head breaks off
  // before the blank line that should end it.
  EXPECT_EQ(message(call(brindel::testing::mk("POST", "/api/admin/artwork",
                                              {"X-Test-User: admin", "X-Brindel: 1",
                                               "Content-Type: multipart/form-data; boundary=b"},
                                              std::string("--b\r\nno end")))),
            "400 invalid upload: a part's head that does not end")
      << "the parser's reason follows";
  // One check after all the refusals is enough: a file left by any of them would still be here.
  EXPECT_TRUE(stored().empty());
}

TEST_F(Uploads, ThirtyTwoMebibytesAreTheLimit) {
  std::string exact = png(1, 1);
  // 32 × 1024 × 1024 bytes. The zeros come after the end of a valid PNG, so the start still says
  // PNG and the size alone is tested.
  exact.resize(33554432, '\0');
  auto r = artwork(poster(), exact);
  EXPECT_EQ(r.status, 200) << r.body.substr(0, 200);
  // One byte over the limit is already refused.
  exact.push_back('\0');
  EXPECT_EQ(message(artwork(poster(), exact)), "413 the image is larger than 32 MB");
  // 33 × 1024 × 1024 bytes of picture, with the form's own text on top. The answer must read the
  // same when the whole body is too big, not just the picture in it.
  exact.resize(34603008, '\0');
  EXPECT_EQ(message(artwork(poster(), exact)), "413 the image is larger than 32 MB") << "a body over 33 MiB";
  // Only the upload of exactly 32 MiB left a file.
  EXPECT_EQ(stored().size(), 1u);
}

TEST_F(Uploads, ACreditHasAPictureOfItsOwn) {
  ASSERT_TRUE(app_->db->exec("INSERT INTO people(id, name) VALUES (7, 'Al')"));
  auto credit = app_->db->exec("INSERT INTO credits(person_id, work_id, role) VALUES (7, ?, 'cast')", film.title);
  ASSERT_TRUE(credit);
  const std::string path = "/api/admin/credits/" + std::to_string(credit->lastInsertId) + "/image";
  // No owner fields are sent; the credit's id in the path says whom the picture belongs to.
  auto first = upload(path, {}, png(3, 3));
  ASSERT_EQ(first.status, 200) << first.body;
  // The second upload takes the first one's place on the credit, but the earlier file is not
  // deleted, as the count at the end shows.
  auto second = upload(path, {}, png(3, 3));
  ASSERT_EQ(second.status, 200) << second.body;
  const int64_t id = base::parseJSON(second.body).value()["artwork"].get<int64_t>();
  int64_t image = 0, byHand = 0;
  ASSERT_TRUE(app_->db->queryRow("SELECT c.image, w.tmdb_by_hand FROM credits c JOIN works w ON w.id = c.work_id "
                                 "WHERE c.id = ?",
                                 credit->lastInsertId)
                  .scan(image, byHand));
  EXPECT_EQ(image, id) << "the credit points at the newest picture";
  EXPECT_EQ(byHand, 0) << "a credit's picture is no change of the cast";
  std::string owner, kind;
  ASSERT_TRUE(app_->db->queryRow("SELECT owner, kind FROM artwork WHERE id = ?", id).scan(owner, kind));
  EXPECT_EQ(owner + "/" + kind, "credit/photo");

  auto gone = call(brindel::testing::mk("DELETE", path, {"X-Test-User: admin", "X-Brindel: 1"}));
  EXPECT_EQ(gone.status, 200);
  // An empty state would mean that the row is gone.
  EXPECT_EQ(artState(id).empty(), false) << "the picture's row stays";
  // An unknown credit is refused before its picture is stored, so the count below stays at two.
  EXPECT_EQ(message(upload("/api/admin/credits/999999/image", {}, png(3, 3))), "404 not found");
  EXPECT_EQ(stored().size(), 2u);
}

// The stored file is decoded by the images job within its own guards: a picture whose header
// claims 20000 × 20000 pixels ends failed without being decoded; a real one is made.
TEST_F(Uploads, TheImagesJobMakesOrRefusesTheStoredPicture) {
  // The header claims 400 million pixels, but the upload still answers 200: the route does not
  // look at the dimensions.
  auto huge = artwork(poster(), png(20000, 20000, false));
  ASSERT_EQ(huge.status, 200) << huge.body;
  const int64_t hugeId = base::parseJSON(huge.body).value()["id"].get<int64_t>();
  auto fine = artwork(poster(), png(40, 60));
  ASSERT_EQ(fine.status, 200) << fine.body;
  const int64_t fineId = base::parseJSON(fine.body).value()["id"].get<int64_t>();
  // The job runs in the background after the reply, so the state is asked for repeatedly until it
  // changes.
  EXPECT_TRUE(testsupport::eventually([&] { return artState(hugeId) == "failed"; })) << artState(hugeId);
  // The first picture made waits for the encoder detection, slow on a busy machine.
  EXPECT_TRUE(testsupport::eventually([&] { return artState(fineId) == "ready"; }, std::chrono::seconds(240)))
      << artState(fineId);
  auto page = base::parseJSON(call(brindel::testing::mk("GET", "/api/admin/works/" + std::to_string(film.title),
                                                        {"X-Test-User: admin"}))
                                  .body)
                  .value();
  int failed = 0;
  for (const auto& a : page["artwork"]) failed += a["state"] == "failed";
  // A picture that failed stays on the admin page of its work with that state, next to the one
  // that was made.
  EXPECT_EQ(failed, 1);
}

}  // namespace
