// Profile photos: the multipart reader, the checks an upload passes before anything is written
// (pictures made here with libvips, padded to exact sizes with comment segments), who may
// change and see a photo, and the version token's caching.
#include <vips/vips.h>

#include <fstream>

#include "http/multipart.h"
#include "norm/colors.h"
#include "server/profiles/household.h"

namespace profiles_photos_test {
namespace {

using namespace household;

// A grey picture of the size in the format ("jpeg" or "png").
std::string picture(int w, int h, const char* format = "jpeg") {
  // libvips has to be initialised before the first of its calls.
  EXPECT_TRUE(norm::vipsReady());
  VipsImage* img = nullptr;
  EXPECT_EQ(vips_black(&img, w, h, "bands", 3, nullptr), 0);
  void* buf = nullptr;
  size_t len = 0;
  const int rc = std::string_view(format) == "png" ? vips_pngsave_buffer(img, &buf, &len, nullptr)
                                                    : vips_jpegsave_buffer(img, &buf, &len, "Q", 90, nullptr);
  EXPECT_EQ(rc, 0) << vips_error_buffer();
  // The saved buffer belongs to the caller, so its bytes are copied before g_free. The image is a
  // GObject with its own reference to drop, and only after the save has read from it.
  std::string out(static_cast<const char*>(buf), len);
  g_free(buf);
  g_object_unref(img);
  return out;
}

// The JPEG grown to exactly `size` bytes by comment segments after its start marker.
std::string padded(std::string jpeg, size_t size) {
  // A segment takes at least 4 bytes, two of marker and two of length, so a gap of 1 to 3 bytes
  // could not be filled. A size below the JPEG's would wrap the unsigned subtraction.
  EXPECT_GE(size, jpeg.size() + 4);
  size_t extra = size - jpeg.size();
  std::string segs;
  while (extra > 0) {
    size_t take = std::min<size_t>(extra, 65537);  // a segment: marker, length, at most 65533 bytes
    // A rest of 1 to 3 bytes would be too short for a segment, so this one gives up 4 bytes to the
    // next. With extra = 65539, take drops from 65537 to 65533 and the last segment gets 6 bytes:
    // its head and two of filling.
    if (extra - take > 0 && extra - take < 4) take -= 4;
    // The length field counts its own two bytes but not the marker: the largest take, 65537, gives
    // 65535, the most that 16 bits hold. It is written high byte first.
    const size_t len = take - 2;
    segs += "\xFF\xFE";
    segs.push_back(char(len >> 8));
    segs.push_back(char(len & 0xFF));
    segs.append(take - 4, 'x');
    extra -= take;
  }
  // Offset 2 lies just behind the start marker FF D8. Decoders skip comment segments, so the
  // picture and its dimensions stay as they were.
  jpeg.insert(2, segs);
  return jpeg;
}

// The line break before each boundary belongs to the delimiter and not to the value. Nothing is
// escaped, so neither values nor photo bytes may contain the delimiter. Without a photo the part
// is left out altogether, which differs from sending an empty one.
std::string form(const std::vector<std::pair<std::string, std::string>>& fields,
                 const std::optional<std::string>& photo,
                 const std::string& boundary = "b0undary") {
  std::string body;
  for (const auto& [k, v] : fields)
    body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + k + "\"\r\n\r\n" + v + "\r\n";
  if (photo)
    body += "--" + boundary +
            "\r\nContent-Disposition: form-data; name=\"photo\"; filename=\"me.jpg\"\r\nContent-Type: image/jpeg\r\n\r\n" +
            *photo + "\r\n";
  return body + "--" + boundary + "--\r\n";
}

TEST(Multipart, ReadsFieldsAndFilesAndRefusesBrokenBodies) {
  // The bytes hold a line break and the beginning of the boundary, so a reader that stopped at a
  // partial match would cut the file short.
  const std::string jpeg = "\xFF\xD8 bytes with \r\n--b0und inside \xFF\xD9";
  auto f = http::parseForm("b0undary", "preamble\r\n" + form({{"account_pin", "2468"}}, jpeg));
  ASSERT_TRUE(f) << f.error().message();
  EXPECT_EQ(f->value("account_pin"), "2468");
  ASSERT_NE(f->file("photo"), nullptr);
  EXPECT_EQ(f->file("photo")->body, jpeg);
  EXPECT_EQ(f->file("photo")->fileName, "me.jpg");
  // The two kinds stay apart: a part without a file name is no file, and a file has no value as a
  // field.
  EXPECT_EQ(f->file("account_pin"), nullptr);
  EXPECT_EQ(f->value("photo"), "");
  struct Case {
    const char* what;
    std::string body;
  } broken[] = {
      {"no boundary at all", "hello"},
      {"no closing boundary", "--b0undary\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nvalue"},
      {"a head that never ends", "--b0undary\r\nContent-Disposition: form-data; name=\"a\""},
      {"no disposition", "--b0undary\r\nContent-Type: text/plain\r\n\r\nv\r\n--b0undary--"},
      {"a part without a name", "--b0undary\r\nContent-Disposition: form-data; filename=\"x\"\r\n\r\nv\r\n--b0undary--"},
      {"not form-data", "--b0undary\r\nContent-Disposition: attachment; name=\"a\"\r\n\r\nv\r\n--b0undary--"},
  };
  for (const Case& c : broken) EXPECT_FALSE(http::parseForm("b0undary", c.body)) << c.what;
  std::string many;
  // The three parts share one name, so the limit is shown to count parts and not distinct names;
  // exactly as many as allowed still pass.
  for (int i = 0; i < 3; ++i) many += "--b\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nv\r\n";
  EXPECT_FALSE(http::parseForm("b", many + "--b--", 2)) << "more parts than allowed";
  EXPECT_TRUE(http::parseForm("b", many + "--b--", 3));
  // The boundary: quoted or not, of a multipart form only.
  EXPECT_EQ(http::formBoundary("multipart/form-data; boundary=abc"), "abc");
  // The type is matched without regard to case, and a semicolon inside the quotes is part of the
  // boundary, not the end of the parameter.
  EXPECT_EQ(http::formBoundary("Multipart/Form-Data; charset=utf-8; boundary=\"a;b c\""), "a;b c");
  EXPECT_EQ(http::formBoundary("application/json; boundary=abc"), "");
  EXPECT_EQ(http::formBoundary("multipart/form-data"), "");
  // The multipart standard allows a boundary of at most 70 characters; this one has 71.
  EXPECT_EQ(http::formBoundary("multipart/form-data; boundary=" + std::string(71, 'x')), "");
}

class ProfilePhotos : public Household {
 protected:
  http::testkit::Reply upload(int64_t entry, const std::string& tok, const std::string& body,
                              const std::string& boundary = "b0undary") {
    // Built by hand because send() labels every body as application/json, while the server needs
    // the boundary from this header to split the form.
    return call(mk("POST", "/api/profiles/" + std::to_string(entry) + "/photo",
                   {"X-Brindel: 1", "Cookie: brindel_session=" + tok,
                    "Content-Type: multipart/form-data; boundary=" + boundary},
                   body));
  }
  http::testkit::Reply photo(int64_t entry, const std::string& tok, const std::string& v = "") {
    return send("GET", "/api/profiles/" + std::to_string(entry) + "/photo" + (v.empty() ? "" : "?v=" + v), tok);
  }
  // COALESCE turns the NULL of an entry without a photo into an empty string, so "no photo" can be
  // compared like any other token.
  std::string token(int64_t entry) { return scalar<std::string>("SELECT COALESCE(photo, '') FROM users WHERE id = ?", entry); }
};

TEST_F(ProfilePhotos, OnlyASquareJpegOfAllowedSizeIsKept) {
  const int64_t id = account("alice");
  const std::string tok = signIn(id);
  const std::string square = picture(512, 512);
  struct Case {
    const char* what;
    std::string body;
    int status;
    std::string message;
  } cases[] = {
      {"1024 × 1024", form({}, picture(1024, 1024)), 200, ""},
      {"64 × 64", form({}, picture(64, 64)), 200, ""},
      {"2 MiB exactly", form({}, padded(square, 2 << 20)), 200, ""},
      {"1025 × 1025", form({}, picture(1025, 1025)), 400, "invalid photo (a square JPEG up to 1024 pixels)"},
      {"63 × 63", form({}, picture(63, 63)), 400, "invalid photo (a square JPEG up to 1024 pixels)"},
      {"512 × 511", form({}, picture(512, 511)), 400, "invalid photo (a square JPEG up to 1024 pixels)"},
      {"a PNG", form({}, picture(512, 512, "png")), 400, "invalid photo (a square JPEG up to 1024 pixels)"},
      {"2 MiB + 1", form({}, padded(square, (2 << 20) + 1)), 400,
       "invalid photo (a square JPEG up to 1024 pixels)"},
      {"not a picture", form({}, std::string("GIF89a")), 400, "invalid photo (a square JPEG up to 1024 pixels)"},
      {"no photo field", form({{"account_pin", ""}}, std::nullopt), 400, "missing photo"},
      {"a body over 3 MiB", form({{"filler", std::string(3 << 20, 'x')}}, square), 400, "invalid upload"},
      {"no form", "not a form", 400, "invalid upload"},
  };
  // The order matters: the accepted uploads come first, so every refusal has a token to leave
  // alone, and the 2 MiB picture is the one still on disk at the end. In the case over 3 MiB the
  // photo itself would pass; the filler field alone makes the body too large.
  for (const Case& c : cases) {
    const std::string before = token(id);
    auto r = upload(id, tok, c.body);
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body.substr(0, 200);
    if (c.status != 200) {
      EXPECT_EQ(error(r), c.message) << c.what;
      EXPECT_EQ(token(id), before) << c.what << " changed the token";
    } else {
      // Each accepted upload must give a new token, since clients cache the picture by it.
      EXPECT_NE(token(id), before) << c.what;
      EXPECT_EQ(token(id).size(), 8u);
    }
  }
  // What was kept is the last accepted upload, byte for byte.
  std::ifstream in(dir_ / "photos" / (std::to_string(id) + ".jpg"), std::ios::binary);
  std::string kept((std::istreambuf_iterator<char>(in)), {});
  // The padding is still in the file, so the upload was stored as sent and not encoded anew.
  EXPECT_EQ(kept, padded(square, 2 << 20));
}

TEST_F(ProfilePhotos, ServedToItsAccountAndAdministratorsWithTheVersionCached) {
  const int64_t id = account("alice");
  const std::string tok = signIn(id);
  const int64_t kid = profile(tok, R"({"name":"Kid"})");
  const std::string jpeg = picture(256, 256);
  ASSERT_EQ(upload(kid, tok, form({}, jpeg)).status, 200);
  const std::string v1 = token(kid);
  auto got = photo(kid, tok, v1);
  ASSERT_EQ(got.status, 200);
  EXPECT_EQ(got.body, jpeg);
  // The current version may be cached for 365 days because the next upload changes the token and
  // with it the address.
  EXPECT_EQ(got.header("cache-control"), "private, max-age=31536000, immutable");
  EXPECT_EQ(got.header("content-type"), "image/jpeg");
  EXPECT_EQ(got.header("x-content-type-options"), "nosniff");
  // A new upload: the old version is no longer cached for a year.
  const std::string second = picture(128, 128);
  ASSERT_EQ(upload(kid, tok, form({}, second)).status, 200);
  // An old version in the query is no error: the answer carries the newest picture. It must not be
  // cached for long, or those bytes would stick to an address that names another version.
  auto stale = photo(kid, tok, v1);
  EXPECT_EQ(stale.header("cache-control"), "private, no-cache");
  EXPECT_EQ(stale.body, second);
  // The profile itself sees it; another account does not, an administrator does.
  EXPECT_EQ(photo(kid, actingAs(id, kid)).status, 200);
  // The stranger gets a plain 404 instead of a 403, so the answer does not reveal that the profile
  // exists.
  auto foreign = photo(kid, signIn(account("mallory")));
  EXPECT_EQ(foreign.status, 404);
  EXPECT_EQ(foreign.body, "404 page not found\n");
  EXPECT_EQ(photo(kid, signIn(account("root", "admin"))).status, 200);
  // Removed: the token goes, and a file left on disk is not served.
  ASSERT_EQ(send("DELETE", "/api/profiles/" + std::to_string(kid) + "/photo", tok).status, 200);
  EXPECT_EQ(token(kid), "");
  // The file is put back by hand while the token stays empty, which shows that the users row
  // decides and not the disk.
  std::ofstream(dir_ / "photos" / (std::to_string(kid) + ".jpg")) << jpeg;
  EXPECT_EQ(photo(kid, tok).status, 404);
}

TEST_F(ProfilePhotos, AKidsProfileChangesItsPhotoOnlyWithTheManagersCode) {
  const int64_t id = account("alice", "user", "2468");
  const std::string manager = signIn(id);
  // The account has a code, so making a profile takes it too, as account_pin in the JSON body.
  const int64_t kid = profile(manager, R"({"name":"Kid","kids":true,"account_pin":"2468"})");
  const int64_t teen = profile(manager, R"({"name":"Teen","account_pin":"2468"})");
  const std::string jpeg = picture(128, 128);
  const std::string child = actingAs(id, kid);
  // The session acting as the Kids profile is turned away even for its own photo, and with another
  // message than a missing code gets. The manager's session, with nothing chosen, is let through
  // once the form carries the code.
  EXPECT_EQ(error(upload(kid, child, form({}, jpeg))), "profiles are managed from “Who is watching?”");
  EXPECT_EQ(error(upload(kid, manager, form({}, jpeg))), "a code is needed");
  EXPECT_EQ(upload(kid, manager, form({{"account_pin", "2468"}}, jpeg)).status, 200);
  // A chosen profile that is no Kids one changes its own photo without a code, no other's.
  const std::string self = actingAs(id, teen);
  EXPECT_EQ(upload(teen, self, form({}, jpeg)).status, 200);
  // The right code does not help here: who the session acts as is decided apart from what it
  // knows.
  EXPECT_EQ(upload(kid, self, form({{"account_pin", "2468"}}, jpeg)).status, 403);
  EXPECT_EQ(send("DELETE", "/api/profiles/" + std::to_string(kid) + "/photo", child).status, 403);
  // A DELETE sends no form, so the code travels in the query as pin instead of the field
  // account_pin.
  EXPECT_EQ(send("DELETE", "/api/profiles/" + std::to_string(kid) + "/photo?pin=2468", manager).status, 200);
}

}  // namespace
}  // namespace profiles_photos_test
