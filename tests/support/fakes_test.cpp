// The kit's fake services answer the program's own clients as the real services would: the
// fixture answers decode into the clients' records, and refusals come back as the clients'
// errors.
#include "support/fakes.h"

#include <gtest/gtest.h>

#include "meta/opensubtitles.h"
#include "meta/tmdb.h"

namespace brindel::testsupport {
namespace fakestest {

using namespace std::chrono_literals;

// The expected titles, counts and years restate the fixture files, so an edit to a fixture has to
// be matched here.
TEST(FakeTMDB, AnswersTheClientFromItsFixtures) {
  FakeTMDB fake;
  meta::TMDB t;
  t.base = fake.base();
  t.key = fake.key;
  auto ctx = base::background();

  auto films = t.searchPage(ctx, false, "glass harbour", 0, "en", 1);
  // ASSERT ends the test on a failed result, because the lines after it dereference that result;
  // checks that nothing later depends on use EXPECT.
  ASSERT_TRUE(films) << films.error().message();
  ASSERT_EQ(films->size(), 2u);
  EXPECT_EQ((*films)[0].displayTitle(), "Glass Harbour");
  EXPECT_EQ((*films)[0].year(), 2019);

  auto film = t.movie(ctx, 1001, "en", {"en"});
  ASSERT_TRUE(film) << film.error().message();
  EXPECT_EQ(film->runtime, 104);
  ASSERT_EQ(film->images.posters.size(), 2u);
  EXPECT_FALSE(film->images.posters[1].iso_639_1.has_value()) << "null is an image without language";
  EXPECT_FALSE(film->belongs_to_collection.has_value());
  EXPECT_EQ(film->release_dates.results[0].release_dates[0].certification, "PG-13");

  auto series = t.tv(ctx, 2001, "en", {"en"});
  ASSERT_TRUE(series);
  EXPECT_EQ(series->seasons.size(), 2u);
  auto season = t.season(ctx, 2001, 1, "en");
  ASSERT_TRUE(season);
  EXPECT_EQ(season->episodes.size(), 3u);

  // Counts on tv_2001_season_9.json being absent: the fake's 404 has to come back as errNotFound,
  // with the requested path in the message.
  auto missing = t.season(ctx, 2001, 9, "en");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "TMDB /tv/2001/season/9: not found");
  EXPECT_TRUE(missing.error().is(meta::errNotFound()));
  EXPECT_TRUE(t.find(ctx, "tt9900101", "imdb_id"));

  // Episode groups: a fixture's list and details; none for a known series without a list.
  auto groups = t.episodeGroups(ctx, 3001);
  ASSERT_TRUE(groups) << groups.error().message();
  ASSERT_EQ(groups->size(), 3u);
  auto tv = t.episodeGroupDetail(ctx, "bb-tv");
  ASSERT_TRUE(tv) << tv.error().message();
  EXPECT_EQ(tv->groups.size(), 2u);
  EXPECT_TRUE(t.episodeGroupDetail(ctx, "bb-gone").error().is(meta::errNotFound()));
  // Series 2001 has a fixture of its own but no groups file, so the result is an empty list and
  // not an error; 9999 has neither file.
  auto none = t.episodeGroups(ctx, 2001);
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_TRUE(none->empty());
  EXPECT_TRUE(t.episodeGroups(ctx, 9999).error().is(meta::errNotFound()));

  // A Bearer token is accepted as well; any other key is refused.
  fake.key = "eyJfake.token.sig";
  t.key = fake.key;
  EXPECT_TRUE(t.check(ctx));
  // Only the client's key changes. The fake still expects the token, so its 401 has to arrive as
  // errKeyRejected.
  t.key = "wrong";
  auto refused = t.check(ctx);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is(meta::errKeyRejected()));
}

TEST(FakeOpenSubtitles, AnswersTheClientFromItsFixtures) {
  FakeOpenSubtitles fake;
  meta::OpenSubtitles os;
  os.api = fake.base();
  os.key = fake.key;
  // User and password can be anything, since the fake's routes check the Api-Key header alone.
  os.user = "someone";
  os.pass = "secret";
  os.agent = "Brindel v0";
  auto ctx = base::background();

  auto q = os.check(ctx);
  ASSERT_TRUE(q) << q.error().message();
  EXPECT_EQ(q->allowed, 20);
  EXPECT_EQ(q->remaining, 18);
  EXPECT_TRUE(q->reset.has_value());

  // The fake serves the same subtitles.json for every search, so these arguments do not select the
  // two results.
  auto found = os.search(ctx, {"8e245d9679d31e12", 1001, 0, 0, {"en", "fr"}});
  ASSERT_TRUE(found) << found.error().message();
  ASSERT_EQ(found->size(), 2u);
  EXPECT_EQ((*found)[0].fileID, 90011);
  EXPECT_TRUE((*found)[1].translated);

  std::optional<meta::Quota> quota;
  auto file = os.download(ctx, 90011, &quota);
  ASSERT_TRUE(file) << file.error().message();
  EXPECT_EQ(*file, fixtureText("opensubtitles/file.srt"));
  ASSERT_TRUE(quota);
  // The fake keeps no count of downloads: 18 above and 17 here are fixed figures from its
  // fixtures.
  EXPECT_EQ(quota->remaining, 17);

  // The fake keeps its old key, so the request is refused and the message field of the 403 body
  // has to show up in the client's error.
  os.key = "wrong";
  auto refused = os.search(ctx, {"", 1001, 0, 0, {}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "OpenSubtitles /subtitles: You cannot consume this service");
}

}  // namespace fakestest
}  // namespace brindel::testsupport
