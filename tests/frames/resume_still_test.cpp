// Resume stills: the continue row's pictures are tiles of the seek thumbnails at the
// viewer's position, served as stored under an address that carries the pack's version.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "ff/fixtures.h"
#include "frames/fixture.h"
#include "images/pictures.h"
#include "server/catalog/home.h"
#include "server/e2e.h"
#include "server/frames/detail/stills.h"
#include "server/playback/stems.h"
#include "support/catalog_seed.h"

namespace {

using namespace brindel;
using brindel::testing::mk;

// Runs the still route and server::resumeStills against a live server and real pack files on disk.
// A test stores a pack of tiles for a media, asks resumeStills which address belongs to a viewer's
// position, then fetches that address and compares the reply with the stored bytes. The database
// rows and the pack file are made separately, so tests can remove, cut or replace one of them and
// see how the route answers. Both helpers hang on the running app, so they are built in
// beforeStart and used by the tests afterwards.
class ResumeStill : public brindel::testing::ServerE2E {
 protected:
  // Both helpers take references out of app_, so app_ and its database must exist by the time this
  // hook runs.
  void beforeStart() override {
    lib = std::make_unique<framestest::Library>(*app_);
    seed = std::make_unique<cattest::Seed>(*app_->db);
  }
  // A film the viewer may play, with a WebP-typed pack of n tiles every 10 s.
  struct Packed {
    // The stem's id and the file's size in bytes together form the version in a still's address,
    // "?v=stem-size".
    int64_t media = 0, stem = 0, size = 0;
    std::vector<std::string> tiles;
  };
  // The tiles are JPEG bytes while the pack says "webp". A server that sniffed or re-encoded a
  // tile would therefore be caught by the type or the byte comparison.
  Packed film(int n) {
    Packed p;
    p.media = seed->film().media;
    // The third argument of ramp repeats every 15 tiles: tiles 0 and 15 both get 0x100000.
    // Neighbouring tiles differ, but equal bytes cannot tell apart two tiles that lie 15 apart.
    for (int i = 0; i < n; ++i)
      p.tiles.push_back(imagetest::encode(imagetest::ramp(32, 18, 0x100000u * uint32_t(i % 15 + 1)), "jpeg"));
    // Other tests rebuild this relative path from the media id to delete or shorten the file, so
    // the pattern must stay the same in all of them.
    const std::string rel = fmt::format("m{}/trick.pack", p.media);
    p.stem = lib->pack(p.media, rel,
                       {{"interval", 10}, {"count", n}, {"cols", 1}, {"rows", 1}, {"w", 32}, {"h", 18}, {"format", "webp"}},
                       p.tiles);
    p.size = int64_t(std::filesystem::file_size(lib->path(rel)));
    return p;
  }
  // The index is passed as text so that malformed and overflowing values can be sent too. No
  // version is added, and the route answers without one.
  http::testkit::Reply still(int64_t media, const std::string& k) {
    return call(mk("GET", fmt::format("/api/media/{}/still/{}", media, k), {"X-Test-User: viewer"}));
  }
  std::unique_ptr<framestest::Library> lib;
  std::unique_ptr<cattest::Seed> seed;
};

TEST_F(ResumeStill, TheTileAtThePositionServedAsStored) {
  const Packed p = film(360);
  // With a tile every 10 s, 125.4 s falls in tile 12. 4000 s would be tile 400, past the end, and
  // is held to the last one, 359.
  const auto stills = server::resumeStills(*app_, {{p.media, 125.4}, {p.media, 4000}, {p.media, 0}});
  const std::string v = fmt::format("?v={}-{}", p.stem, p.size);
  ASSERT_EQ(stills.size(), 3u);
  EXPECT_EQ(stills.at({p.media, 125.4}).url, fmt::format("/api/media/{}/still/12{}", p.media, v));
  EXPECT_EQ(stills.at({p.media, 4000}).url, fmt::format("/api/media/{}/still/359{}", p.media, v));
  EXPECT_EQ(stills.at({p.media, 0}).url, fmt::format("/api/media/{}/still/0{}", p.media, v));
  const std::string hash = stills.at({p.media, 125.4}).hash;
  EXPECT_FALSE(hash.empty());
  EXPECT_EQ(hash.size() % 4, 0u) << "standard base64 with padding: " << hash;
  EXPECT_EQ(server::resumeStills(*app_, {{p.media, 125.4}}).at({p.media, 125.4}).hash, hash);

  auto got = call(mk("GET", stills.at({p.media, 125.4}).url, {"X-Test-User: viewer"}));
  ASSERT_EQ(got.status, 200) << got.body;
  EXPECT_EQ(got.body, p.tiles[12]) << "item 12's bytes exactly";
  EXPECT_EQ(got.header("content-type"), "image/webp");
  // A browser may keep the picture for a year without asking again, because a new pack gets
  // another stem or size and so another address.
  EXPECT_EQ(got.header("cache-control"), "private, max-age=31536000, immutable");

  // Index 360 is one past the last tile. The 20-digit number does not fit in 64 bits and must give
  // a 404, not wrap round to some tile, while "abc" is answered with tile 0.
  struct Row {
    std::string k;
    int status;
    int tile;  // -1: the 404
  } rows[] = {{"0", 200, 0}, {"359", 200, 359}, {"360", 404, -1}, {"-1", 404, -1}, {"abc", 200, 0},
              {"99999999999999999999", 404, -1}};
  for (const Row& r : rows) {
    auto a = still(p.media, r.k);
    EXPECT_EQ(a.status, r.status) << r.k;
    if (r.tile >= 0) EXPECT_EQ(a.body, p.tiles[size_t(r.tile)]) << r.k;
    else EXPECT_EQ(a.body, "404 page not found\n") << r.k;
  }
  // Without a session: the JSON 401 of every signed-in route.
  auto anon = call(mk("GET", fmt::format("/api/media/{}/still/0", p.media), {}));
  EXPECT_EQ(anon.status, 401);
}

TEST_F(ResumeStill, MissingThingsAreOnePlain404) {
  const int64_t bare = seed->film().media;
  const int64_t noFormat = seed->film().media;
  lib->pack(noFormat, "nf/trick.pack", {{"interval", 10}, {"count", 1}, {"cols", 1}, {"w", 32}, {"h", 18}},
            {imagetest::encode(imagetest::ramp(32, 18), "jpeg")});
  const Packed gone = film(3);
  std::filesystem::remove(lib->path(fmt::format("m{}/trick.pack", gone.media)));
  // This media has a complete pack but is not made through seed->film(), so no title plays it. The
  // pack alone must not be enough to get a picture.
  const int64_t unplaced = lib->media();
  lib->pack(unplaced, "u/trick.pack", {{"interval", 10}, {"count", 1}, {"cols", 1}, {"w", 32}, {"h", 18}, {"format", "webp"}},
            {imagetest::encode(imagetest::ramp(32, 18), "jpeg")});
  for (int64_t m : {bare, noFormat, gone.media, unplaced, int64_t(999999)}) {
    auto a = still(m, "0");
    EXPECT_EQ(a.status, 404) << m;
    EXPECT_EQ(a.body, "404 page not found\n") << m;
  }

  // A header that claims more than the file holds: the same 404, no read past the end.
  const Packed liar = film(2);
  const std::string file = lib->path(fmt::format("m{}/trick.pack", liar.media));
  std::string bytes = fftest::readText(file);
  // Cuts half of the second tile off the end of the file while the header still describes two
  // whole tiles. Tile 0 lies before the cut and must still be served.
  bytes.resize(bytes.size() - liar.tiles[1].size() / 2);
  fftest::writeFile(file, bytes);
  EXPECT_EQ(still(liar.media, "0").status, 200);
  auto cut = still(liar.media, "1");
  EXPECT_EQ(cut.status, 404);
  EXPECT_EQ(cut.body, "404 page not found\n");
}

TEST_F(ResumeStill, AMediaWithoutAUsablePackHurriesItsThumbnails) {
  const int64_t waiting = seed->film().media, early = seed->film().media;
  for (int64_t m : {waiting, early})
    lib->pack(m, fmt::format("w{}/trick.pack", m), {{"interval", 10}, {"count", 1}, {"cols", 1}, {"w", 32}, {"h", 18}},
              {imagetest::encode(imagetest::ramp(32, 18), "jpeg")});
  // The far-off not_before is there to keep the row waiting, so that its priority can be read
  // after the call.
  auto job = [&](int64_t ref, int priority) {
    return lib->exec("INSERT INTO jobs(kind, ref, arg, state, priority, not_before, created_at) VALUES "
                     "('directthumbs', ?, '', 'queued', ?, 99999999999, 0)",
                     ref, priority);
  };
  const int64_t slow = job(waiting, 100), fast = job(early, 10);
  const auto stills = server::resumeStills(*app_, {{waiting, 30}, {early, 30}});
  EXPECT_TRUE(stills.empty()) << "no address without a usable pack";
  auto priority = [&](int64_t id) {
    int64_t p = -1;
    EXPECT_TRUE(app_->db->queryRow("SELECT priority FROM jobs WHERE id = ?", id).scan(p));
    return p;
  };
  // A lower number is more urgent: 100 is brought down to 30, while 10 is already ahead of that
  // and must not be pushed back. The position of 30 s in the request has nothing to do with this
  // 30.
  EXPECT_EQ(priority(slow), 30);
  EXPECT_EQ(priority(fast), 10);
}

TEST_F(ResumeStill, TwoStopsOfOneMediaShareTheVersion) {
  const Packed p = film(20);
  // 15 s gives tile 1 and 95 s gives tile 9, so the addresses differ in the index but not in the
  // version.
  const auto stills = server::resumeStills(*app_, {{p.media, 15}, {p.media, 95}});
  ASSERT_EQ(stills.size(), 2u);
  const std::string a = stills.at({p.media, 15}).url, b = stills.at({p.media, 95}).url;
  EXPECT_NE(a, b);
  EXPECT_EQ(a.substr(a.find("?v=")), b.substr(b.find("?v=")));
  EXPECT_NE(a.find("/still/1?"), std::string::npos);
  EXPECT_NE(b.find("/still/9?"), std::string::npos);
}

TEST_F(ResumeStill, APackReplacedIsServedAnew) {
  const Packed p = film(3);
  // Fetching once first gives the server the chance to remember the old pack. Without this the
  // test could pass even if forgetStem did nothing.
  ASSERT_EQ(still(p.media, "1").body, p.tiles[1]);
  // The pass makes the pack again under a new stem and forgets the old one.
  lib->exec("DELETE FROM stems WHERE id = ?", p.stem);
  server::forgetStem(*app_, p.stem);
  // These tiles are not pictures at all, which shows that the route hands out the bytes without
  // decoding them.
  const std::vector<std::string> fresh = {"zero", "one, made again", "two"};
  lib->pack(p.media, fmt::format("m{}/again.pack", p.media),
            {{"interval", 10}, {"count", 3}, {"cols", 1}, {"w", 32}, {"h", 18}, {"format", "jpeg"}}, fresh);
  auto a = still(p.media, "1");
  EXPECT_EQ(a.body, fresh[1]);
  EXPECT_EQ(a.header("content-type"), "image/jpeg");
}

}  // namespace
