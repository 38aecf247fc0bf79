// Collection fans: the drawing probed pixel by pixel (geometry, order, dimming, corners,
// shadow, blur), and GET /api/fan on a running server (refusals, the stored files, the
// limiter, unstorable sets), the sweep and the hourly prune.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/atomicfile.h"
#include "base/jsonvalue.h"
#include "ff/tools.h"
#include "norm/colors.h"
#include "pictures.h"
#include "server/accounts/ages.h"
#include "server/accounts/users.h"
#include "server/core/app.h"
#include "server/e2e.h"
#include "server/images/detail/cache.h"
#include "server/images/detail/fandraw.h"
#include "server/images/detail/fans.h"
#include "server/images/fans.h"
#include "server/images/job.h"
#include "server/web/http.h"
#include "support/catalog_seed.h"

namespace {

using namespace brindel;
namespace fs = std::filesystem;
using server::Affine;
using server::fanPlacement;

norm::Image solid(int64_t w, int64_t h, uint8_t r, uint8_t g, uint8_t b) {
  norm::Image img;
  img.W = w;
  img.H = h;
  img.pix.resize(size_t(w * h * 4));
  for (size_t i = 0; i < img.pix.size(); i += 4) {
    img.pix[i] = r;
    img.pix[i + 1] = g;
    img.pix[i + 2] = b;
    img.pix[i + 3] = 255;
  }
  return img;
}

// Ints rather than bytes, so that expected values can be computed without wrapping and a failure
// prints numbers, not characters.
struct Rgba {
  int r, g, b, a;
  bool operator==(const Rgba&) const = default;
};
std::ostream& operator<<(std::ostream& o, const Rgba& p) { return o << p.r << "," << p.g << "," << p.b << "," << p.a; }
// Cuts x and y down to whole pixels and checks no bounds, so callers must stay inside the image:
// 576.9 reads column 576.
Rgba at(const norm::Image& img, double x, double y) {
  const uint8_t* p = &img.pix[size_t((int64_t(y) * img.W + int64_t(x)) * 4)];
  return {p[0], p[1], p[2], p[3]};
}
// The canvas point of a point of poster i's face (face coordinates, margin included).
std::pair<double, double> onCanvas(const Affine& t, double x, double y) {
  return {t.a * x + t.b * y + t.c, t.d * x + t.e * y + t.f};
}

TEST(FanDrawing, BlurRadiiAndEdgesThatFade) {
  EXPECT_EQ(server::blurRadii(10.5), (std::array<int, 3>{10, 10, 10}));
  EXPECT_EQ(server::blurRadii(2), (std::array<int, 3>{1, 1, 2}));
  EXPECT_EQ(server::blurRadii(0.4), (std::array<int, 3>{0, 0, 0}));

  // A flat plane keeps its value inside and fades towards the edges (outside counts as 0).
  const int64_t w = 80, h = 60;
  std::vector<float> plane(size_t(w * h), 200.f);
  server::blurAlpha(plane, w, h, 3);
  EXPECT_EQ(plane[size_t(30 * w + 40)], 200.f);
  // At the corner about a quarter of the blur's reach lies inside the plane, which leaves a little
  // over 200 / 4 = 50; at the middle of the left edge about half does, a little over 100.
  EXPECT_LT(plane[0], 60.f);
  EXPECT_GT(plane[0], 0.f);
  EXPECT_LT(plane[size_t(30 * w)], 130.f);
  // An impulse spreads symmetrically and keeps its weight.
  std::vector<float> dot(size_t(w * h), 0.f);
  // Large enough that the centre stays above 255 after spreading, so the clamp to a byte can be
  // seen.
  dot[size_t(30 * w + 40)] = 255.f * 49;
  server::blurAlpha(dot, w, h, 2);
  EXPECT_EQ(dot[size_t(30 * w + 37)], dot[size_t(30 * w + 43)]);
  EXPECT_EQ(dot[size_t(27 * w + 40)], dot[size_t(33 * w + 40)]);
  EXPECT_EQ(dot[size_t(30 * w + 40)], 255.f) << "clamped to a byte";
}

TEST(FanDrawing, APosterFaceIsCroppedDimmedAndRounded) {
  // A wide source: left third red, middle green, right blue; the face's shape keeps the middle.
  norm::Image wide = solid(300, 150, 0, 200, 0);
  // Repaints both outer thirds to red 200, green 0, so a crop that strays from the middle shows at
  // once.
  for (int64_t y = 0; y < 150; ++y)
    for (int64_t x = 0; x < 300; ++x)
      if (x < 100 || x >= 200) wide.pix[size_t((y * 300 + x) * 4)] = 200, wide.pix[size_t((y * 300 + x) * 4 + 1)] = 0;
  // A 40 by 60 face of a 150 high source takes 150 * 40 / 60 = 100 columns, exactly the green ones
  // from 100 to 199. The 2 is the margin on every side, hence 44 by 64 below, and the 6 the corner
  // radius.
  const norm::Image face = server::posterFace(&wide, 40, 60, 2, 6, 0);
  ASSERT_EQ(face.W, 44);
  ASSERT_EQ(face.H, 64);
  EXPECT_EQ(at(face, 3, 32), (Rgba{0, 200, 0, 255})) << "cropped about the centre";
  EXPECT_EQ(at(face, 40, 32), (Rgba{0, 200, 0, 255}));
  EXPECT_EQ(at(face, 0, 0).a, 0) << "the margin";
  EXPECT_EQ(at(face, 2, 2).a, 0) << "a rounded corner";
  EXPECT_EQ(at(face, 41, 61).a, 0);
  // (3, 4) lies on the arc of the corner, so it must be partly covered: an edge without smoothing
  // would give 0 or 255.
  EXPECT_GT(at(face, 3, 4).a, 0);
  EXPECT_LT(at(face, 3, 4).a, 255);

  const norm::Image dimmed = server::posterFace(&wide, 40, 60, 2, 6, 0.1);
  // Dimming by 0.1 leaves 229 of 255; adding 127 before the integer division rounds to nearest:
  // (200 * 229 + 127) / 255 = 180.
  EXPECT_EQ(at(dimmed, 22, 32), (Rgba{0, (200 * 229 + 127) / 255, 0, 255}));
  const norm::Image missing = server::posterFace(nullptr, 40, 60, 2, 6, 0);
  // Without a source the face is a dark, opaque rectangle, so a missing poster still fills its
  // place in the fan.
  EXPECT_EQ(at(missing, 22, 32), (Rgba{26, 26, 34, 255}));
}

TEST(FanDrawing, OnePosterIsCentredUnturnedWithItsShadowBelow) {
  const auto p = fanPlacement(1, 0, 1152);
  // 45 % of the width 1152 is 518.4 and 1.5 times that is 777.6, rounded here to whole pixels. The
  // corners checked below use the unrounded half width 259.2.
  EXPECT_EQ(p.w, 518);
  EXPECT_EQ(p.h, 778);
  EXPECT_EQ(p.dim, 0);
  EXPECT_DOUBLE_EQ(p.t.b, 0) << "not turned";
  auto [left, top] = onCanvas(p.t, 2, 2);
  auto [right, bottom] = onCanvas(p.t, 2 + 518, 2 + 778);
  EXPECT_NEAR(left, 576 - 259.2, 0.5);
  EXPECT_NEAR(right, 576 + 259.2, 0.5);
  EXPECT_NEAR(bottom, 864 * 0.95, 0.5) << "its bottom edge at 95 % of the height";

  const norm::Image fan = server::drawFan({solid(600, 900, 255, 255, 255)}, 1152);
  ASSERT_EQ(fan.W, 1152);
  ASSERT_EQ(fan.H, 864);
  EXPECT_EQ(at(fan, 576, 430), (Rgba{255, 255, 255, 255}));
  // Three pixels in and twenty along stays clear of both the smoothed edge and the rounded corner.
  EXPECT_EQ(at(fan, left + 3, bottom - 20), (Rgba{255, 255, 255, 255}));
  EXPECT_EQ(at(fan, right - 3, top + 20), (Rgba{255, 255, 255, 255}));
  EXPECT_LT(at(fan, left, top).a, 100) << "a rounded corner";
  // The shadow: black below the poster, down to the canvas' end, and nothing far from it.
  const Rgba below = at(fan, 576, bottom + 25);
  EXPECT_EQ(below.r + below.g + below.b, 0);
  EXPECT_GT(below.a, 40);
  EXPECT_LE(below.a, 140);
  EXPECT_GT(at(fan, 576, 863).a, 0);
  EXPECT_GT(at(fan, left - 10, 431).a, 0);
  // Column 100 is some 217 pixels left of the poster's edge at 316.8, beyond the reach of the
  // shadow.
  EXPECT_EQ(at(fan, 100, 431).a, 0);
  EXPECT_EQ(at(fan, 0, 0).a, 0);
  EXPECT_EQ(at(fan, 1151, 0).a, 0);
}

TEST(FanDrawing, OuterPostersAreTurnedDimmedAndDrawnFirst) {
  // Works inwards from both ends, left before right, and what comes last lies on top: with eight
  // posters that is 4, over 3.
  EXPECT_EQ(server::fanOrder(3), (std::vector<size_t>{0, 2, 1}));
  EXPECT_EQ(server::fanOrder(8), (std::vector<size_t>{0, 7, 1, 6, 2, 5, 3, 4}));
  std::vector<double> dims;
  for (size_t i = 0; i < 8; ++i) dims.push_back(fanPlacement(8, i, 1152).dim);
  // Each poster is dimmed by 0.1 per place from the centre of the fan: with eight the centre is
  // 3.5, so poster 0 gets 3.5 * 0.1 = 0.35 and poster 3 gets 0.05.
  for (size_t i = 0; i < 8; ++i) EXPECT_NEAR(dims[i], (std::vector<double>{0.35, 0.25, 0.15, 0.05, 0.05, 0.15, 0.25, 0.35})[i], 1e-9);
  // The matrix sends the x axis to (a, d), so atan2(d, a) is the angle of the turn. y grows
  // downwards, so -5 leans the left poster to the left.
  EXPECT_NEAR(std::atan2(fanPlacement(3, 0, 1152).t.d, fanPlacement(3, 0, 1152).t.a) * 180 / M_PI, -5, 1e-9);
  EXPECT_NEAR(std::atan2(fanPlacement(3, 2, 1152).t.d, fanPlacement(3, 2, 1152).t.a) * 180 / M_PI, 5, 1e-9);

  // Red, green, blue: the middle one on top of both, the outer ones dimmed by 0.1.
  const norm::Image fan = server::drawFan(
      {solid(600, 900, 250, 0, 0), solid(600, 900, 0, 250, 0), solid(600, 900, 0, 0, 250)}, 1152);
  const auto left = fanPlacement(3, 0, 1152), mid = fanPlacement(3, 1, 1152), right = fanPlacement(3, 2, 1152);
  // 30 pixels in from the outer edge, where no other poster covers it. (250 * 229 + 127) / 255 =
  // 225.
  auto [lx, ly] = onCanvas(left.t, 30, 2 + left.h / 2.0);
  EXPECT_EQ(at(fan, lx, ly), (Rgba{(250 * 229 + 127) / 255, 0, 0, 255}));
  auto [rx, ry] = onCanvas(right.t, 2 + right.w - 30, 2 + right.h / 2.0);
  EXPECT_EQ(at(fan, rx, ry), (Rgba{0, 0, (250 * 229 + 127) / 255, 255}));
  auto [mx, my] = onCanvas(mid.t, 30, 2 + mid.h / 2.0);  // where the left poster lies too
  EXPECT_EQ(at(fan, mx, my), (Rgba{0, 250, 0, 255}));
  auto [mx2, my2] = onCanvas(mid.t, 2 + mid.w - 30, 2 + mid.h / 2.0);
  EXPECT_EQ(at(fan, mx2, my2), (Rgba{0, 250, 0, 255}));

  // Eight: the right of the two middle posters lies over the left one.
  std::vector<std::optional<norm::Image>> eight;
  for (int i = 0; i < 8; ++i) eight.push_back(solid(400, 600, uint8_t(i * 30), 100, 100));
  const norm::Image many = server::drawFan(eight, 1152);
  const auto fourth = fanPlacement(8, 4, 1152);
  auto [fx, fy] = onCanvas(fourth.t, 12, 2 + fourth.h / 2.0);
  // Red is 30 times the poster's index, so it tells which one is seen: (120 * 242 + 127) / 255 =
  // 114, while poster 3 on top would give 85 from its 90.
  EXPECT_EQ(at(many, fx, fy).r, (120 * 242 + 127) / 255) << "poster 4, dimmed by 0.05, on top of poster 3";
}

TEST(FanDrawing, ThePNGCarriesStraightAlpha) {
  // PNG stores colour not multiplied by alpha, so the drawing is converted before it is encoded.
  const norm::Image fan = server::straightened(server::drawFan({solid(600, 900, 40, 80, 120)}, 1152));
  auto png = server::fanPNG(fan);
  ASSERT_TRUE(png) << png.error().message();
  auto back = norm::decodeImage(*png);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->format, "png");
  EXPECT_EQ(at(back->image, 576, 430), (Rgba{40, 80, 120, 255}));
  const Rgba shadow = at(back->image, 576, 850);
  EXPECT_EQ(shadow.r + shadow.g + shadow.b, 0) << "black, not darkened by its own alpha twice";
  // PNG is lossless, so every byte has to come back, those of fully transparent pixels included.
  EXPECT_EQ(back->image.pix, fan.pix);
}

// ---- The route, the sweep and the prune ------------------------------------------------------

class FanRoute : public brindel::testing::ServerE2E {
 protected:
  void beforeStart() override {
    // "X-Test-User: kids" acts as a Kids profile (id 2) of age 7; "admin" and "viewer" as user 1.
    server::chainHooks(*app_).withUser = [](http::Handler next) {
      // Takes the place of signing in. Without the header the request goes on with no user set
      // here, which is what the 401 case relies on.
      return [next](http::ResponseWriter& w, http::Request& r) {
        std::string_view who = r.header("X-Test-User");
        if (!who.empty()) {
          auto u = std::make_shared<server::User>();
          // admin and viewer share id 1 and therefore the limiter key fan:1; kids counts under
          // fan:2.
          u->id = who == "kids" ? 2 : 1;
          u->username = std::string(who);
          u->role = who == "admin" ? "admin" : "user";
          if (who == "kids") {
            u->profile = u->kids = true;
            u->age = 7;
            u->account = 1;
          }
          server::setRequestUser(r, {u, u, false});
        }
        next(w, r);
      };
    };
    // Denying every encoder makes the stored picture a PNG whatever ffmpeg the machine has;
    // FanRouteWebP leaves the real check in place.
    if (!webp()) server::imagesOf(*app_).hasEncoder = [](std::string_view) { return false; };
  }
  virtual bool webp() const { return false; }

  // A ready poster of a new film with its cache (a 529 px JPEG) and an image hash.
  int64_t poster(std::optional<int> age = 0, uint32_t colour = 0xd04020) {
    if (!seed_) seed_.emplace(*app_->db);
    const auto f = seed_->film(age, age == 0 ? std::optional<std::string>("kids") : std::nullopt);
    EXPECT_TRUE(app_->db->exec("UPDATE artwork SET hash = 'h' || id, made_at = 100 WHERE id = ?", f.poster));
    const fs::path dir = server::imageDir(*app_, f.poster);
    fs::create_directories(dir);
    std::ofstream(dir / "529.jpg", std::ios::binary) << imagetest::encode(imagetest::ramp(529, 794, colour), "jpeg");
    std::ofstream(dir / "184.jpg", std::ios::binary) << "not a picture";  // never chosen: too small
    return f.poster;
  }
  http::testkit::Reply fan(const std::string& query, const std::string& who = "viewer") {
    std::vector<std::string> h;
    if (!who.empty()) h.push_back("X-Test-User: " + who);
    return call(brindel::testing::mk("GET", "/api/fan" + query, h));
  }
  static std::string list(const std::vector<int64_t>& ids) {
    std::string s;
    for (int64_t id : ids) s += (s.empty() ? "" : ",") + std::to_string(id);
    return s;
  }
  // This name must follow the server's own: pruneFans() is expected to remove a folder called
  // fans-3 beside it.
  fs::path fans() { return fs::path(dir_) / "images" / "fans-4"; }
  std::vector<std::string> stored() {
    std::vector<std::string> out;
    // With an error code, a folder that does not exist yet gives an empty list rather than an
    // exception.
    std::error_code ec;
    for (fs::directory_iterator it(fans(), ec), end; !ec && it != end; it.increment(ec))
      out.push_back(it->path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  server::FansState& state() { return *server::imagesOf(*app_).fans; }
  std::optional<cattest::Seed> seed_;
};

TEST_F(FanRoute, BadListsUnknownAndHiddenPicturesAreTheSamePlainNotFound) {
  const int64_t a = poster(), b = poster();
  const int64_t adults = poster(16);
  // Runs after the posters are made and before the kids profile asks, whose answer depends on the
  // ages.
  server::refreshAges(*app_);
  // One list for each kind of refusal: a repeated id, zero, a negative, nothing, an empty item, a
  // word, a fraction, an unknown id and a number beyond 64 bits.
  std::vector<std::string> queries = {"?p=" + std::to_string(a) + "," + std::to_string(a), "?p=0", "?p=-3", "?p=", "",
                                      "?p=" + std::to_string(a) + ",," + std::to_string(b), "?p=x", "?p=1.5",
                                      "?p=" + std::to_string(a) + ",999999", "?p=99999999999999999999"};
  queries.push_back("?p=1,2,3,4,5,6,7,8,9");
  for (const auto& q : queries) {
    auto r = fan(q);
    EXPECT_EQ(r.status, 404) << q;
    EXPECT_EQ(r.body, "404 page not found\n") << q;
    EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8") << q;
  }
  // Same status and text as for an unknown id, so a kids profile cannot tell that the picture
  // exists.
  auto hidden = fan("?p=" + list({a, adults}), "kids");
  EXPECT_EQ(hidden.status, 404);
  EXPECT_EQ(hidden.body, "404 page not found\n");
  EXPECT_EQ(fan("?p=" + list({a, b}), "kids").status, 200);
  EXPECT_EQ(fan("?p=" + list({a, adults}), "admin").status, 200);

  auto anonymous = fan("?p=" + list({a}), "");
  EXPECT_EQ(anonymous.status, 401);
  EXPECT_NE(anonymous.header("content-type").find("application/json"), std::string::npos);
  // User 2 asked twice, but only the fan that was drawn is counted.
  EXPECT_EQ(state().limit.attempts("fan:2", std::chrono::hours(1)), 1) << "refusals count nothing";
}

TEST_F(FanRoute, AFanIsDrawnOnceStoredWithItsPlaceholderAndCountedOnce) {
  const std::vector<int64_t> ids = {poster(0, 0xff0000), poster(0, 0x00ff00), poster()};
  auto first = fan("?p=" + list(ids));
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.header("content-type"), "image/png");
  EXPECT_EQ(first.header("cache-control"), "private, no-cache");
  // base is the path without an extension; the picture and its .hash placeholder share it.
  const server::FanName name = server::fanBase(*app_, ids);
  ASSERT_TRUE(name.storable);
  const std::string key = fs::path(name.base).filename().string();
  EXPECT_EQ(key.size(), 24u);
  EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(stored(), (std::vector<std::string>{key + ".hash", key + ".png"}));
  auto hash = base::readFile(name.base + ".hash");
  ASSERT_TRUE(hash);
  EXPECT_GT(hash->size(), 20u);
  EXPECT_EQ(hash->back(), '=') << "standard base64 with padding, no line end";
  struct stat st{};
  ASSERT_EQ(::stat((name.base + ".hash").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  auto decoded = norm::decodeImage(first.body);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->image.W, 1152);
  EXPECT_EQ(decoded->image.H, 864);

  // A v equal to the current key ties the address to this very picture, so it may be cached for a
  // year (365 * 86400 = 31536000 seconds); the first request, without it, was told no-cache.
  auto again = fan("?p=" + list(ids) + "&v=" + key);
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(again.body, first.body);
  EXPECT_EQ(again.header("cache-control"), "private, max-age=31536000, immutable");
  EXPECT_EQ(state().limit.attempts("fan:1", std::chrono::hours(1)), 1) << "a stored fan is never counted";

  // Another order is another fan.
  EXPECT_EQ(fan("?p=" + list({ids[2], ids[0]})).status, 200);
  EXPECT_EQ(stored().size(), 4u);
}

TEST_F(FanRoute, ASetThatCannotBeStoredIsAnsweredAndLeavesNothing) {
  // pending keeps a good file but loses its ready state; broken stays ready but its file cannot be
  // decoded. Both must still give a picture.
  const int64_t a = poster(), pending = poster(), broken = poster();
  ASSERT_TRUE(app_->db->exec("UPDATE artwork SET state = 'pending' WHERE id = ?", pending));
  std::ofstream(fs::path(server::imageDir(*app_, broken)) / "529.jpg", std::ios::binary | std::ios::trunc) << "garbage";
  for (const auto& ids : {std::vector<int64_t>{a, pending}, std::vector<int64_t>{a, broken}}) {
    auto r = fan("?p=" + list(ids) + "&v=1");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.header("content-type"), "image/png");
    EXPECT_EQ(r.header("cache-control"), "private, no-cache");
    auto img = norm::decodeImage(r.body);
    ASSERT_TRUE(img);
    // The broken poster's place: the dark rectangle of a missing poster.
    const auto right = fanPlacement(2, 1, 1152);
    auto [x, y] = onCanvas(right.t, 2 + right.w - 30, 2 + right.h / 2.0);
    // 0.05 * 255 = 12.75, rounded to 13, leaves 242, so the expected colour is 25, 25, 32 in place
    // of 26, 26, 34.
    const int keep = 255 - 13;  // two posters: each dimmed by 0.05
    if (ids[1] == broken) {
      EXPECT_EQ(at(img->image, x, y), (Rgba{(26 * keep + 127) / 255, (26 * keep + 127) / 255, (34 * keep + 127) / 255, 255}));
    }
  }
  EXPECT_EQ(stored(), std::vector<std::string>{});
}

TEST_F(FanRoute, NewFansAreLimitedPerUser) {
  const int64_t a = poster(), b = poster();
  server::refreshAges(*app_);
  EXPECT_EQ(fan("?p=" + list({a})).status, 200);
  // The request above took the first of the 300 per hour, so 299 more, taken directly from the
  // limiter, use up the rest without drawing 299 fans.
  for (int i = 1; i < 300; ++i) ASSERT_TRUE(state().limit.take({{"fan:1", 300, std::chrono::hours(1), {}}}));
  auto refused = fan("?p=" + list({b}));
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(refused.body, "too many requests\n");
  EXPECT_EQ(fan("?p=" + list({a})).status, 200) << "a stored fan is still served";
  EXPECT_EQ(fan("?p=" + list({b}), "kids").status, 200) << "another user has its own count";
}

TEST_F(FanRoute, ServingAndSweepingRefreshBothFilesAndThePruneKeepsThemTogether) {
  const std::vector<int64_t> ids = {poster(), poster()};
  ASSERT_EQ(fan("?p=" + list(ids)).status, 200);
  const std::string base = server::fanBase(*app_, ids).base;
  const auto now = fs::file_time_type::clock::now();
  auto age = [&](const std::string& path, std::chrono::hours h) { fs::last_write_time(path, now - h); };
  // Two hours separates a file touched just now from one set back 25 hours, with slack for a slow
  // run.
  auto old = [&](const std::string& path) { return fs::last_write_time(path) < now - std::chrono::hours(2); };

  // Served 25 hours after its last use: the picture and its placeholder are touched.
  age(base + ".png", std::chrono::hours(25));
  age(base + ".hash", std::chrono::hours(25));
  ASSERT_EQ(fan("?p=" + list(ids)).status, 200);
  EXPECT_FALSE(old(base + ".png"));
  EXPECT_FALSE(old(base + ".hash"));

  // The sweep: the tiles of every user's collections (a user row, the fake collections).
  ASSERT_TRUE(app_->db->exec("INSERT INTO users(id, username, role, created_at) VALUES (1, 'ann', 'admin', 0)"));
  const std::vector<int64_t> other = {ids[1], ids[0]};
  int asked = 0;
  // Supplies the collections of a user. It returns one tile twice and one empty, which the sweep
  // has to get through; asked shows that it is called once for the single user row.
  server::fanSeams(*app_).collectionPosters = [&](server::App&, const server::User& u) {
    ++asked;
    EXPECT_EQ(u.id, 1);
    return std::vector<std::vector<int64_t>>{ids, other, {}, ids};
  };
  // Serving made both files fresh, so they are aged again for the sweep to refresh.
  age(base + ".png", std::chrono::hours(25));
  age(base + ".hash", std::chrono::hours(25));
  server::sweepFans(*app_);
  EXPECT_EQ(asked, 1);
  EXPECT_FALSE(old(base + ".png"));
  EXPECT_FALSE(old(base + ".hash")) << "the placeholder lives as long as its picture";
  const std::string made = server::fanBase(*app_, other).base;
  EXPECT_TRUE(fs::exists(made + ".png")) << "a tile not stored yet is drawn";
  EXPECT_TRUE(fs::exists(made + ".hash"));

  // The hourly prune.
  const fs::path dir = fans();
  const std::vector<std::string> before = stored();
  auto put = [&](const std::string& name, std::chrono::hours h) {
    std::ofstream(dir / name) << name;
    age((dir / name).string(), h);
  };
  // The ages lie on both sides of the limit: 31 days goes, 29 days and one day stay. The c pair
  // shows that the picture's age decides for both files.
  put("aaaaaaaaaaaaaaaaaaaaaaaa.webp", std::chrono::hours(31 * 24));
  put("aaaaaaaaaaaaaaaaaaaaaaaa.hash", std::chrono::hours(31 * 24));
  put("bbbbbbbbbbbbbbbbbbbbbbbb.png", std::chrono::hours(24));
  put("bbbbbbbbbbbbbbbbbbbbbbbb.hash", std::chrono::hours(24));
  put("cccccccccccccccccccccccc.png", std::chrono::hours(29 * 24));
  put("cccccccccccccccccccccccc.hash", std::chrono::hours(31 * 24));  // an older placeholder of a used fan
  // Two hours makes a temporary file a leftover; one of this moment may still be being written and
  // is kept.
  put("dddddddddddddddddddddddd.webp.tmp", std::chrono::hours(2));
  put("eeeeeeeeeeeeeeeeeeeeeeee.tmp.png", std::chrono::hours(0));
  // A folder of another number goes as a whole, nested directories included.
  fs::create_directories(fs::path(dir_) / "images" / "fans-3" / "x");
  std::ofstream(fs::path(dir_) / "images" / "fans-3" / "x" / "y.png") << "old";
  server::pruneFans(*app_);
  std::vector<std::string> left = stored();
  std::vector<std::string> want = {"bbbbbbbbbbbbbbbbbbbbbbbb.hash", "bbbbbbbbbbbbbbbbbbbbbbbb.png",
                                   "cccccccccccccccccccccccc.hash", "cccccccccccccccccccccccc.png",
                                   "eeeeeeeeeeeeeeeeeeeeeeee.tmp.png"};
  // erase() says nothing if a name is absent, so the count below is what proves that none of the
  // earlier fans was pruned.
  for (const auto& f : before) std::erase(left, f);  // the fans made above, all kept
  EXPECT_EQ(left, want);
  EXPECT_EQ(stored().size(), before.size() + want.size());
  EXPECT_FALSE(fs::exists(fs::path(dir_) / "images" / "fans-3"));
}

// With ffmpeg's WebP encoder: the stored picture is a WebP and no temporary stays.
class FanRouteWebP : public FanRoute {
 protected:
  bool webp() const override { return true; }
};

TEST_F(FanRouteWebP, ThreeReadyPostersGiveAStoredWebP) {
  // Without libwebp the fan would not come out as a WebP, so there is nothing to check.
  if (!ff::hasEncoder(app_->ctx, "libwebp")) GTEST_SKIP() << "this ffmpeg has no libwebp encoder";
  const std::vector<int64_t> ids = {poster(), poster(), poster()};
  auto r = fan("?p=" + list(ids));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.header("content-type"), "image/webp");
  const std::string key = fs::path(server::fanBase(*app_, ids).base).filename().string();
  EXPECT_EQ(stored(), (std::vector<std::string>{key + ".hash", key + ".webp"}));
  auto img = norm::decodeImage(r.body);
  ASSERT_TRUE(img);
  EXPECT_EQ(img->format, "webp");
}

}  // namespace
