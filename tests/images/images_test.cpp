// The image cache's pieces that need no running server: the table's triggers, folder names
// and listings, the sizes of each kind, the colour, the placeholder hash, the address rule
// of the fetch and the folder swap.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/base64.h"
#include "db/db.h"
#include "db/fixture.h"
#include "norm/colors.h"
#include "pictures.h"
#include "server/images/detail/cache.h"
#include "server/images/detail/color.h"
#include "server/images/fetch.h"
#include "server/images/job.h"
#include "server/images/detail/make.h"
#include "server/images/detail/thumbhash.h"

namespace {

using namespace brindel;
using namespace brindel::server;
namespace fs = std::filesystem;

// ---- the table ------------------------------------------------------------------------------

class ArtworkTable : public ::testing::Test {
 protected:
  // Each test gets a new database file, and the tables and triggers are there as soon as open()
  // returns.
  void SetUp() override {
    auto d = db::open(dir.file("t.db"));
    ASSERT_TRUE(d) << d.error().message();
    db = *d;
  }
  // The state is left to the table's default. A failed insert is reported and gives 0, so the test
  // goes on to its own checks.
  int64_t art(const std::string& owner, int64_t ownerId, const std::string& kind) {
    auto r = db->exec("INSERT INTO artwork(owner, owner_id, kind, src, created_at) VALUES (?, ?, ?, 'x', 0)", owner,
                      ownerId, kind);
    EXPECT_TRUE(r) << r.error().message();
    return r ? r->lastInsertId : 0;
  }
  int64_t rev() {
    // Starts at -1, so that a read that fails is not taken for a counter still at zero.
    int64_t n = -1;
    EXPECT_TRUE(db->queryRow("SELECT n FROM artwork_rev").scan(n));
    return n;
  }
  // Declared before the database on purpose: members are destroyed in reverse order, so the
  // fixture lets go of the database before the folder that holds its file.
  dbtest::TempDir dir;
  std::shared_ptr<db::DB> db;
};

TEST_F(ArtworkTable, StatesOutsideTheFourAreRefused) {
  // "done" is a state of jobs, not of pictures. The insert is written out because art() cannot
  // name a state.
  auto bad = db->exec("INSERT INTO artwork(owner, owner_id, kind, src, state, created_at) VALUES ('work', 1, 'poster', 'x', 'done', 0)");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message().find("artwork.state: not a state"), std::string::npos) << bad.error().message();
  const int64_t id = art("work", 1, "poster");
  for (const char* s : {"ready", "stale", "failed", "pending"})
    EXPECT_TRUE(db->exec("UPDATE artwork SET state = ? WHERE id = ?", s, id)) << s;
  // The insert and the update are guarded separately, so both are tried; the capital letter shows
  // that the comparison minds case.
  auto up = db->exec("UPDATE artwork SET state = 'Ready' WHERE id = ?", id);
  ASSERT_FALSE(up);
  EXPECT_NE(up.error().message().find("artwork.state: not a state"), std::string::npos);
}

TEST_F(ArtworkTable, TheLastFrameGoneTakesTheTitleBackToItsBackdrop) {
  ASSERT_TRUE(db->exec("INSERT INTO works(id, kind, original_title, created_at, updated_at) VALUES (7, 'movie', 'Heat', 0, 0)"));
  ASSERT_TRUE(db->exec("UPDATE works SET splash = 'frames' WHERE id = 7"));
  const int64_t a = art("work", 7, "frame"), b = art("work", 7, "frame");
  // The backdrop stays through both deletions, so the title must be reset when its last frame
  // goes, not when its last picture of any kind does.
  art("work", 7, "backdrop");
  // The optional keeps NULL, meaning no choice, apart from any text in the column.
  auto splash = [&] {
    std::optional<std::string> s;
    EXPECT_TRUE(db->queryRow("SELECT splash FROM works WHERE id = 7").scan(s));
    return s;
  };
  ASSERT_TRUE(db->exec("DELETE FROM artwork WHERE id = ?", a));
  EXPECT_EQ(splash(), "frames") << "one frame is left";
  ASSERT_TRUE(db->exec("DELETE FROM artwork WHERE id = ?", b));
  EXPECT_EQ(splash(), std::nullopt) << "no frame left";
}

TEST_F(ArtworkTable, TheChangeCounterCountsTitlesPicturesOnly) {
  int64_t n = rev();
  const int64_t w = art("work", 1, "poster");
  // Raises the expected number together with the check, so an insert, an update and a delete must
  // each move the counter by exactly one.
  EXPECT_EQ(rev(), ++n);
  ASSERT_TRUE(db->exec("UPDATE artwork SET state = 'ready' WHERE id = ?", w));
  EXPECT_EQ(rev(), ++n);
  ASSERT_TRUE(db->exec("DELETE FROM artwork WHERE id = ?", w));
  EXPECT_EQ(rev(), ++n);
  // The same three changes on a media's picture; n is not raised in between, so one trigger that
  // ignored the owner would show at the end.
  const int64_t m = art("media", 3, "chapter");
  ASSERT_TRUE(db->exec("UPDATE artwork SET state = 'ready' WHERE id = ?", m));
  ASSERT_TRUE(db->exec("DELETE FROM artwork WHERE id = ?", m));
  EXPECT_EQ(rev(), n) << "a media's pictures are no title's";
}

TEST_F(ArtworkTable, PendingPicturesAreFoundByTheirIndex) {
  std::string plan;
  auto rows = db->query("EXPLAIN QUERY PLAN SELECT id FROM artwork WHERE state = 'pending' AND created_at < 5");
  ASSERT_TRUE(rows);
  while (rows->next()) {
    int64_t a = 0, b = 0, c = 0;
    std::string d;
    // SQLite gives four columns for each step of the plan; the last is the text that names the
    // index used.
    ASSERT_TRUE(rows->scan(a, b, c, d));
    plan += d + "\n";
  }
  EXPECT_NE(plan.find("artwork_pending"), std::string::npos) << plan;
}

// ---- folders ----------------------------------------------------------------------------------

TEST(ImageCache, FoldersAndWidthsPresent) {
  // The folder between is the id's remainder by 100, which spreads the pictures over at most a
  // hundred folders: 345 goes under 45, and 7 under 7 without a leading zero.
  EXPECT_EQ(imageDirIn("/data", 345), "/data/images/45/345");
  EXPECT_EQ(imageDirIn("/data", 7), "/data/images/7/7");
  dbtest::TempDir dir;
  // Next to real widths stand names that must be passed over: one whose stem is no number, one of
  // another format and one with a second ending.
  for (const char* n : {"184.jpg", "344.jpg", "344.avif", "500.jpg", "184.src.png", "x.jpg", "12.gif", "7.png"})
    std::ofstream(dir.file(n)) << "x";
  fs::create_directory(dir.path / "900.jpg.d");
  // The widths come back in ascending order, whatever order the directory lists them in.
  EXPECT_EQ(imageSizes(dir.path.string(), ".jpg"), (std::vector<int64_t>{184, 344, 500}));
  EXPECT_EQ(imageSizes(dir.path.string(), ".png"), (std::vector<int64_t>{7})) << "a temporary source is no width";
  EXPECT_EQ(imageSizes(dir.path.string(), ".webp"), (std::vector<int64_t>{}));
  EXPECT_EQ(imageSizes(dir.file("missing"), ".jpg"), (std::vector<int64_t>{}));
}

// ---- sizes ------------------------------------------------------------------------------------

TEST(ImageSizes, PerKindAndSource) {
  using S = std::vector<ImageSize>;
  // Smaller widths scale the height and bring it down to a multiple of 8: 184 of a 500x750 poster
  // gives 276, so 272, and 344 gives 516, so 512. Logos are rounded to the nearest pixel instead:
  // 504 of 800x201 gives 126.6, so 127. A chapter of 640x20 gives 10 at width 320, so 8.
  struct Row {
    const char* kind;
    int64_t W, H;
    // Ascending, ending as a rule with the source at its own size, unrounded, and never enlarged:
    // a poster 184 wide has that one entry. A backdrop of 4000 ends at 4000 in place of 3840,
    // while one of 5000 is too wide and ends at 3840.
    S want;
  } rows[] = {
      {"poster", 500, 750, {{184, 272}, {344, 512}, {500, 750}}},
      {"poster", 184, 276, {{184, 276}}},
      {"backdrop", 1920, 804, {{640, 264}, {1280, 536}, {1920, 804}}},
      {"backdrop", 3840, 2160, {{640, 360}, {1280, 720}, {1920, 1080}, {2560, 1440}, {3840, 2160}}},
      {"backdrop", 4000, 2250, {{640, 360}, {1280, 720}, {1920, 1080}, {2560, 1440}, {4000, 2250}}},
      {"backdrop", 5000, 2000, {{640, 256}, {1280, 512}, {1920, 768}, {2560, 1024}, {3840, 1536}}},
      {"photo", 1000, 1000, {{120, 120}, {240, 240}, {480, 480}, {1000, 1000}}},
      {"logo", 800, 201, {{304, 76}, {504, 127}, {800, 201}}},
      {"chapter", 640, 20, {{320, 8}, {640, 20}}},
  };
  for (const auto& r : rows) EXPECT_EQ(sizesOf(r.kind, r.W, r.H), r.want) << r.kind << " " << r.W << "x" << r.H;
}

TEST(ImageSizes, PortraitSquare) {
  // The square has the shorter side and sits in the middle of the longer one: (1500 - 1000) / 2 =
  // 250 rows are left out above.
  EXPECT_EQ(portraitSquare({0, 0, 1000, 1500}), (ImageRect{0, 250, 1000, 1000}));
  // An odd remainder is cut down to whole pixels: 501 / 2 gives 250.
  EXPECT_EQ(portraitSquare({0, 0, 1501, 1000}), (ImageRect{250, 0, 1000, 1000}));
  // A rectangle that is square already keeps its place, so an offset from an earlier crop is not
  // lost.
  EXPECT_EQ(portraitSquare({10, 20, 300, 300}), (ImageRect{10, 20, 300, 300}));
}

TEST(ImageSizes, CanvasesAreResampledToTheExactSize) {
  // Every size drawn from one prepared source, as the job does; the canvases keep their own
  // pixels once the source and the picture's bytes are gone.
  std::vector<Canvas> drawn;
  const auto sizes = sizesOf("poster", 500, 750);
  {
    norm::Image src = imagetest::ramp(500, 750);
    auto source = prepareSource(src, {0, 0, 500, 750}, false);
    ASSERT_TRUE(source) << source.error().message();
    for (auto s : sizes) {
      auto c = drawCanvas(*source, s.w, s.h);
      ASSERT_TRUE(c) << c.error().message();
      drawn.push_back(std::move(*c));
    }
    // Spoils the source after drawing. A canvas that still read from these bytes would show 0x55
    // where the ramp's colour is expected; the end of the block then destroys the source as well.
    std::fill(src.pix.begin(), src.pix.end(), uint8_t(0x55));
  }
  for (size_t i = 0; i < sizes.size(); ++i) {
    const auto s = sizes[i];
    const Canvas* c = &drawn[i];
    EXPECT_EQ(c->w(), s.w);
    EXPECT_EQ(c->h(), s.h);
    // The left edge keeps the ramp's first colour, the middle band its darkness.
    const norm::Image px = c->rgba();
    const uint8_t* top = &px.pix[0];
    // Four bytes a pixel, row after row: this is the first pixel of the middle row, for 184x272 at
    // byte 136 * 184 * 4 = 100096.
    const uint8_t* mid = &px.pix[size_t(((s.h / 2) * s.w) * 4)];
    // Resampling mixes neighbouring rows, so a few steps of difference are allowed, more than for
    // the square below, which is drawn at its own size.
    EXPECT_NEAR(top[0], 0xd0, 6) << s.w;
    EXPECT_NEAR(mid[0], 0xd0 / 2, 6) << s.w;
  }
  // A photo's square: the band sits in the middle of the source, so also of its square.
  const norm::Image photo = imagetest::ramp(100, 150);
  // The square of a 100x150 picture starts at row 25, so its row 50 is row 75 of the source, where
  // the band lies.
  auto sq = drawCanvas(photo, portraitSquare({0, 0, 100, 150}), 100, 100, false);
  ASSERT_TRUE(sq);
  const norm::Image px = sq->rgba();
  EXPECT_NEAR(px.pix[size_t((50 * 100) * 4)], 0xd0 / 2, 2) << "row 75 of the source";
  EXPECT_NEAR(px.pix[0], 0xd0, 2) << "row 25 of the source";
}

// ---- colour -----------------------------------------------------------------------------------

TEST(ImageColor, DominantColour) {
  // A picture of 30x20, 600 opaque pixels of one colour, given as 0xRRGGBB.
  auto solid = [](uint32_t c) {
    norm::Image img;
    img.W = 30;
    img.H = 20;
    for (int i = 0; i < 600; ++i) img.pix.insert(img.pix.end(), {uint8_t(c >> 16), uint8_t(c >> 8), uint8_t(c), 255});
    return img;
  };
  struct Row {
    uint32_t colour;
    const char* want;
  } rows[] = {
      {0x0a0a0a, "#6b6b7a"},  // near black: nothing counts, the grey of none
      {0xffffff, "#6b6b7a"},  // near white
      {0xfafafa, "#6b6b7a"},
      {0x202020, "#202020"},  // just above the black cut
      {0xc83228, "#c83228"},
      {0x2850c8, "#2850c8"},
      {0x808080, "#808080"},  // a mid grey counts, in the first bucket
  };
  // A solid colour comes back as itself, give or take the truncation of each channel.
  for (const auto& r : rows) {
    const std::string got = dominantColor(solid(r.colour));
    ASSERT_EQ(got.size(), 7u);
    // Compares red, green and blue one at a time, two hex digits each from positions 1, 3 and 5,
    // so that a step of one in any channel is accepted.
    for (int k = 0; k < 3; ++k)
      EXPECT_NEAR(std::stoi(got.substr(size_t(1 + 2 * k), 2), nullptr, 16),
                  std::stoi(std::string(r.want).substr(size_t(1 + 2 * k), 2), nullptr, 16), 1)
          << got << " for " << r.want;
  }
  // Two halves: the saturated one outweighs the dull one.
  norm::Image halves = solid(0x907070);
  // Half of the bytes are 300 pixels, the upper ten rows. Both colours thus cover the same area,
  // and only the weight given to saturation can decide. The alpha byte is left alone.
  for (size_t i = 0; i < halves.pix.size() / 2; i += 4) {
    halves.pix[i] = 0x20;
    halves.pix[i + 1] = 0xc0;
    halves.pix[i + 2] = 0x30;
  }
  // The red channel is enough to tell the two apart: 0x20 in the green half, 0x90 in the dull one.
  EXPECT_EQ(dominantColor(halves).substr(0, 3), "#20") << dominantColor(halves);
}

TEST(ImageColor, Hue) {
  // The hue is a share of the full circle from 0 up to 1, red being 0 and each sixth the next main
  // or mixed colour. A red leaning to blue would fall below zero and wraps round: 1 - 0.5 / 6 =
  // 11/12. A grey has no hue and gives 0.
  struct Row {
    double r, g, b, want;
  } rows[] = {{1, 0, 0, 0},       {1, 1, 0, 1.0 / 6}, {0, 1, 0, 2.0 / 6}, {0, 0, 1, 4.0 / 6},
              {1, 0, 1, 5.0 / 6}, {1, 0, 0.5, 11.0 / 12}, {0.4, 0.4, 0.4, 0}};
  for (const auto& r : rows) EXPECT_NEAR(hueOf(r.r, r.g, r.b), r.want, 1e-9) << r.r << "," << r.g << "," << r.b;
}

// ---- the placeholder ------------------------------------------------------------------------

// The fields of a hash as the web client's decoder reads them, and its 4-bit coefficients.
struct HashFields {
  std::vector<int> header;  // lDC, pDC, qDC, lScale, alpha, count, pScale, qScale, landscape[, aDC, aScale]
  // Two for each byte, the low half first.
  std::vector<int> ac;
};
// Takes the header apart with its lowest bits first: three bytes hold the averages, the lightness
// scale and the alpha flag, and two more hold the count, the other scales and the orientation.
// With the flag set, byte 5 carries the average and scale of the transparency, and the
// coefficients start one byte later. The hash must have at least 5 bytes, or 6 with alpha.
HashFields fieldsOf(const std::vector<uint8_t>& h) {
  HashFields f;
  const uint32_t h24 = h[0] | (h[1] << 8) | (h[2] << 16);
  const uint32_t h16 = h[3] | (h[4] << 8);
  const bool alpha = h24 >> 23;
  f.header = {int(h24 & 63),       int((h24 >> 6) & 63), int((h24 >> 12) & 63), int((h24 >> 18) & 31), int(alpha),
              int(h16 & 7),        int((h16 >> 3) & 63), int((h16 >> 9) & 63),  int(h16 >> 15)};
  if (alpha) {
    f.header.push_back(h[5] & 15);
    f.header.push_back(h[5] >> 4);
  }
  for (size_t i = alpha ? 6 : 5; i < h.size(); ++i) {
    f.ac.push_back(h[i] & 15);
    f.ac.push_back(h[i] >> 4);
  }
  return f;
}

TEST(ImageHash, AgreesWithTheWebClientsEncoder) {
  // Made by web/tests/thumbhash-encoder.ts from the same pictures. Coefficients that are all
  // but zero depend on rounding noise, so each field may differ by one step.
  // Colour across, green and (for two of them) transparency down: every coefficient carries
  // something, so none is mere rounding noise.
  auto pic = [](int w, int h, bool alpha) {
    std::vector<uint8_t> px(size_t(w * h * 4));
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        uint8_t* p = &px[size_t((y * w + x) * 4)];
        // Red falls from 230 to 20 across while blue rises from 20 to 230; green rises from 20 to
        // 120 down the picture, and alpha falls from 255 to 64. Dividing by w - 1 and h - 1
        // reaches the end values exactly but needs at least two pixels each way.
        p[0] = uint8_t(230 - (210 * x) / (w - 1));
        p[1] = uint8_t(20 + (100 * y) / (h - 1));
        p[2] = uint8_t(20 + (210 * x) / (w - 1));
        p[3] = uint8_t(alpha ? 255 - (191 * y) / (h - 1) : 255);
      }
    return px;
  };
  struct Row {
    int w, h;
    bool alpha;
    const char* want;
  } rows[] = {
      {64, 48, false, "GmcGhZZ4eHdwiIh4h3h4iH92+Ld4"},
      {30, 90, false, "GmcGghZ4cIiId4iHf3b4t3c="},
      {60, 60, true, "GYeCVQ4peHiAeIV3eH+W97eZeHiPh4eIeA=="},
      {90, 40, true, "GYeCUo4peHeAh4V/lve3mXh3j3iHiHg="},
  };
  for (const auto& r : rows) {
    std::string raw, text = r.want;
    while (!text.empty() && text.back() == '=') text.pop_back();
    ASSERT_TRUE(base::unbase64Raw(text, false, raw)) << r.want;
    const HashFields want = fieldsOf(std::vector<uint8_t>(raw.begin(), raw.end()));
    const std::string name = fmt::format("{}x{}{}", r.w, r.h, r.alpha ? " with alpha" : "");
    const auto px = pic(r.w, r.h, r.alpha);
    const HashFields got = fieldsOf(thumbHash(r.w, r.h, px.data()));
    // The header has 9 fields, or 11 with alpha, so a wrong alpha flag stops the test here. Equal
    // lengths also keep the loops below inside both lists.
    ASSERT_EQ(got.header.size(), want.header.size()) << name;
    ASSERT_EQ(got.ac.size(), want.ac.size()) << name;
    for (size_t i = 0; i < want.header.size(); ++i) EXPECT_NEAR(got.header[i], want.header[i], 1) << name << " field " << i;
    for (size_t i = 0; i < want.ac.size(); ++i) EXPECT_NEAR(got.ac[i], want.ac[i], 1) << name << " coefficient " << i;
  }
}

// ---- the fetch ----------------------------------------------------------------------------------

TEST(ImageFetch, OnlyAddressesOfTheInternet) {
  struct Row {
    const char* address;
    bool allowed;
  } rows[] = {
      {"127.0.0.1:80", false},   {"10.1.2.3:443", false},    {"172.16.0.1:80", false},  {"172.31.255.1", false},
      {"192.168.1.10:80", false}, {"100.64.0.1:80", false},  {"169.254.1.1:80", false}, {"0.0.0.0:80", false},
      {"[::1]:80", false},        {"[fe80::1]:80", false},   {"[fc00::1]:80", false},   {"[::ffff:10.0.0.1]:80", false},
      {"224.0.0.1:80", false},    {"[ff02::1]:80", false},   {"8.8.8.8:443", true},     {"172.32.0.1:80", true},
      {"100.128.0.1:80", true},   {"[2001:db8::1]:443", true}, {"[::ffff:8.8.4.4]:80", true},
  };
  for (const auto& r : rows) {
    auto got = internetOnly(false, r.address);
    EXPECT_EQ(got.has_value(), r.allowed) << r.address;
    if (!got) {
      EXPECT_TRUE(got.error().is(errNotInternet())) << r.address;
      EXPECT_NE(got.error().message().find(": not an address of the Internet: no picture is fetched from this machine or its network"),
                std::string::npos);
    }
    // The first argument says that a replacement TMDB is set, and lifts the rule for every address
    // in the table.
    EXPECT_TRUE(internetOnly(true, r.address)) << r.address << " with a replacement TMDB";
  }
  // The message names the address that was judged, without the IPv6 wrapping, the brackets or the
  // port.
  EXPECT_EQ(internetOnly(false, "[::ffff:10.0.0.1]:80").error().message().substr(0, 10), "10.0.0.1: ");
  // Text that is no address is refused even with a replacement, and with another error, so it
  // cannot pass for a refusal by the rule.
  auto junk = internetOnly(true, "not-an-ip:80");
  ASSERT_FALSE(junk);
  EXPECT_FALSE(junk.error().is(errNotInternet()));
}

TEST(ImageFetch, TMDBLogosAreFetchedAsRasters) {
  // The ending is matched whatever its case and only exchanged on TMDB's picture paths; other
  // formats and other hosts keep their address.
  EXPECT_EQ(tmdbRaster("https://image.tmdb.org/t/p/original/abc.SVG"), "https://image.tmdb.org/t/p/original/abc.png");
  EXPECT_EQ(tmdbRaster("https://image.tmdb.org/t/p/w500/abc.jpg"), "https://image.tmdb.org/t/p/w500/abc.jpg");
  EXPECT_EQ(tmdbRaster("https://example.com/logo.svg"), "https://example.com/logo.svg");
}

TEST(ImageFetch, StatusesThatMayChangeByThemselves) {
  // This split decides what becomes of a picture still to come: after a 503 its row stays pending,
  // after a 404 it is marked failed.
  for (long s : {408L, 425L, 429L, 500L, 502L, 503L, 504L}) EXPECT_TRUE(transientStatus(s)) << s;
  for (long s : {301L, 400L, 401L, 403L, 404L, 410L}) EXPECT_FALSE(transientStatus(s)) << s;
}

// ---- the swap ---------------------------------------------------------------------------------

TEST(ImageSwap, NewFolderInOldRestoredOnFailure) {
  dbtest::TempDir tmp;
  const std::string dir = tmp.file("45/345");
  // The new folder stands beside the final one, so moving it into place is a rename within one
  // parent folder.
  fs::create_directories(dir + ".new");
  std::ofstream(dir + ".new/184.jpg") << "new";
  // The rename is handed in as a function, so that the test can make a chosen one fail. This one
  // does the real rename and turns the error code into a result.
  auto plain = [](const std::string& from, const std::string& to) -> base::Result<void> {
    std::error_code ec;
    fs::rename(from, to, ec);
    if (ec) return base::fail(ec.message());
    return {};
  };
  // No folder before: the first rename fails and is of no matter.
  ASSERT_TRUE(swapIn(dir, plain));
  EXPECT_TRUE(fs::exists(dir + "/184.jpg"));
  EXPECT_FALSE(fs::exists(dir + ".new"));

  fs::create_directories(dir + ".new");
  // The folder now in place holds 184.jpg and the new one only 344.jpg, which tells a replaced
  // folder from a merged one.
  std::ofstream(dir + ".new/344.jpg") << "newer";
  fs::create_directories(dir + ".old");  // left by an earlier run
  ASSERT_TRUE(swapIn(dir, plain));
  EXPECT_TRUE(fs::exists(dir + "/344.jpg"));
  EXPECT_FALSE(fs::exists(dir + "/184.jpg")) << "widths of the old source go with its folder";
  EXPECT_FALSE(fs::exists(dir + ".old"));

  // The second rename fails: the shown folder comes back.
  fs::create_directories(dir + ".new");
  int calls = 0;
  auto failingLast = [&](const std::string& from, const std::string& to) -> base::Result<void> {
    // The first call sets the shown folder aside and the second moves the new one in. Only that
    // one fails; a later call does a real rename, so the folder set aside can be put back.
    if (++calls == 2) return base::fail("rename: no room");
    return plain(from, to);
  };
  auto r = swapIn(dir, failingLast);
  ASSERT_FALSE(r);
  // The caller gets the reason of the rename that failed, even though the restoring after it went
  // well.
  EXPECT_EQ(r.error().message(), "rename: no room");
  EXPECT_TRUE(fs::exists(dir + "/344.jpg")) << "the previous folder is back";
  EXPECT_FALSE(fs::exists(dir + ".old"));
}

}  // namespace
