// Episode stills: a series' episodes as the splash pages offer them (the first season above
// specials, a media two episodes share listed twice), the Maintenance page's episodes without a
// still and the "autostill" jobs queued for them, and a still taken from a lavfi rendition,
// recorded and pinned.
#include <gtest/gtest.h>

#include "frames/splashfilm.h"
#include "server/frames/detail/autoframes.h"
#include "server/frames/detail/splash.h"
#include "server/frames/detail/take.h"
#include "server/frames/detail/maint.h"
#include "server/library/duplicates.h"
#include "support/catalog_seed.h"

namespace {

using namespace brindel;
using framestest::Library;
namespace fs = std::filesystem;

class Stills : public ::testing::Test {
 protected:
  brindel::testing::TempApp t{"stills"};
  cattest::Seed seed{*t.app->db};
  Library lib{*t.app};
};

TEST_F(Stills, TheEpisodesOfASeriesAndItsFirstSeason) {
  auto s = seed.series(2, 2);
  // Season 1 of the seed becomes the specials (0); its second episode shares the media of the
  // first episode of season 2.
  seed.exec("UPDATE works SET season = 0 WHERE cut_id = ? AND season = 1", s.cut);
  seed.exec("UPDATE slots SET copy = ? WHERE id = ?", s.media[2], s.slots[1]);
  seed.exec("UPDATE works SET season = 1 WHERE cut_id = ? AND season = 2", s.cut);
  const auto eps = server::seriesSplashEpisodes(*t.app, s.title);
  ASSERT_EQ(eps.size(), 4u);
  std::vector<std::string> labels;
  for (const auto& e : eps) labels.push_back(e.label);
  EXPECT_EQ(labels, (std::vector<std::string>{"S00E01", "S00E02", "S01E01", "S01E02"}));
  EXPECT_EQ(eps[1].media, s.media[2]);
  EXPECT_EQ(server::firstSeasonMedia(*t.app, s.title), (std::vector<int64_t>{s.media[2], s.media[3]}));
  EXPECT_EQ(server::pictureMedia(*t.app, s.title, s.media[3]), s.media[3]);
  EXPECT_EQ(server::pictureMedia(*t.app, s.title, seed.film().media), 0) << "a media of another title";
  EXPECT_EQ(server::pictureMedia(*t.app, s.title, 0), 0);
  EXPECT_EQ(server::frameSeason(*t.app, s.title, s.media[3], std::nullopt), 1);
  EXPECT_EQ(server::frameSeason(*t.app, s.title, s.media[0], 4), 4);
  EXPECT_EQ(server::frameSeason(*t.app, seed.film().title, s.media[0], 4), std::nullopt) << "a film stores none";
}

TEST_F(Stills, EpisodesWithoutAStillAndTheirJobs) {
  auto a = seed.series(1, 3), b = seed.series(1, 2);
  // Seek thumbnails for every episode of a, and for one of b; one episode of a has a still.
  for (int64_t m : a.media) lib.stem(m, "trick", "t" + std::to_string(m));
  lib.stem(b.media[0], "trick", "t" + std::to_string(b.media[0]));
  seed.exec("INSERT INTO artwork(owner, owner_id, kind, src, state, created_at) VALUES ('work', ?, 'still', 'x', 'failed', 0)",
            a.episodes[0]);
  const auto items = server::episodesWithoutPicture(*t.app);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].workID, a.title);
  EXPECT_EQ(items[0].issues.at("no_picture"), 2);
  EXPECT_EQ(items[1].workID, b.title);
  EXPECT_EQ(items[1].issues.at("no_picture"), 1);
  EXPECT_EQ(items[0].poster, a.poster);

  // The batch action has no seek-thumbnail condition: both of b's episodes are queued.
  EXPECT_EQ(server::episodePicturesFor(*t.app, {b.title}), 2);
  EXPECT_EQ(t.count("SELECT COUNT(*) FROM jobs WHERE kind = 'autostill' AND arg = 'if-none' AND priority = 50"), 2);
  EXPECT_EQ(server::episodePicturesFor(*t.app, {}), 0);
}

TEST_F(Stills, AStillTakenFromTheVideoIsRecordedAndPinned) {
  fftest::TempDir dir;
  const std::string film = splashtest::film(dir);
  auto s = seed.series(1, 1);
  seed.exec("UPDATE media SET duration = 60 WHERE id = ?", s.media[0]);
  splashtest::rendition(lib, s.media[0], film, "e/video.mp4", 320, 180);
  const int64_t old = seed.exec(
      "INSERT INTO artwork(owner, owner_id, kind, src, state, pin_lang, created_at) VALUES ('work', ?, 'still', 'x', "
      "'ready', '', 0)",
      s.episodes[0]);
  auto id = server::addStill(t.app->ctx, *t.app, s.episodes[0], "", "", 8, "");
  ASSERT_TRUE(id) << id.error().message();
  std::string src, taken;
  std::optional<std::string> pin;
  ASSERT_TRUE(t.app->db->queryRow("SELECT src, taken, pin_lang FROM artwork WHERE id = ?", *id).scan(src, taken, pin));
  EXPECT_EQ(src, server::framePath(*t.app, s.episodes[0], s.media[0], 8));
  EXPECT_TRUE(fs::exists(src));
  EXPECT_EQ(taken, "320x180");
  EXPECT_EQ(pin, "");
  EXPECT_EQ(t.count(("SELECT COUNT(*) FROM artwork WHERE pin_lang IS NULL AND id = " + std::to_string(old)).c_str()), 1)
      << "the pin moved";
  // A take past the end records nothing and leaves the pin where it is.
  EXPECT_FALSE(server::addStill(t.app->ctx, *t.app, s.episodes[0], "", "", 500, ""));
  EXPECT_EQ(t.count("SELECT COUNT(*) FROM artwork WHERE kind = 'still'"), 2);
  EXPECT_EQ(t.count(("SELECT COUNT(*) FROM artwork WHERE pin_lang = '' AND id = " + std::to_string(*id)).c_str()), 1);
}

}  // namespace
