// Judging releases against a wanted target and a profile: the title and numbering refusals,
// the blocklist, the dead and the resolution limits, languages, size and bitrate; the rank
// vector's own elements; the episode numberings a series release matches; the ranking of
// candidates; and a release against the copies already held.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "server/indexers/judge.h"

using namespace brindel;
using server::Candidate;
using server::QualityProfile;
using server::Refusal;
using server::TorznabItem;
using server::Wanted;

namespace {

// Takes the profile by value so that a case can pass a temporary with one field set, such as
// {.minRes = 720}. It is normalized in place and then returned, so judge() is given a normalized
// profile in these tests.
QualityProfile normalProfile(QualityProfile p = {}) {
  server::normalizeProfile(p);
  return p;
}

// The runtime is what turns a size into GB per hour and kbit/s: 12 GB over these 120 minutes is
// 6.0 GB per hour and 13333 kbit/s. Changing the minutes changes the numbers expected in the size
// and bitrate cases.
Wanted film() {
  return Wanted{.work = 1, .kind = "movie", .tmdb = 603, .imdb = "tt0133093", .names = {"The Matrix"}, .year = 1999,
                .original = "en", .minutes = 120};
}

// Episode 0 asks for the whole season. The runtime a release is measured against is then episodes
// × minutes, here 10 × 45 = 450 minutes, where a single episode counts 45.
Wanted series(int season, int episode) {
  return Wanted{.work = 2, .kind = "series", .tmdb = 1399, .imdb = "tt0944947", .names = {"Game of Thrones"},
                .original = "en", .minutes = 45, .season = season, .episode = episode, .episodes = 10};
}

// Every item gets the guid "g1", which the blocklist cases use as their key. The default size of 0
// stands for an unknown size, so tests that leave it out get neither a size refusal nor a bitrate.
TorznabItem item(std::string title, int seeders = 50, int64_t size = 0) {
  return TorznabItem{.indexer = 3, .title = std::move(title), .guid = "g1", .size = size, .seeders = seeders};
}

// Flattens refusals to "code:arg", or to the code alone when it has no argument, in the order
// judge() gave them. Comparing whole vectors therefore checks the order of the refusals too, and
// that there is no extra one.
std::vector<std::string> codes(const Candidate& c) {
  std::vector<std::string> out;
  for (auto& r : c.refused) out.push_back(r.arg.empty() ? r.code : r.code + ":" + r.arg);
  return out;
}

using Codes = std::vector<std::string>;

}  // namespace

TEST(Judge, TitleAndNumberingRefusals) {
  const auto p = normalProfile();
  struct Case {
    const char* name;
    TorznabItem it;
    Wanted w;
    Codes want;
    std::string numbering;
  };
  // The title names another film, so acceptance can come from the id alone. The series items below
  // use the same trick.
  auto byTMDB = item("Some Other Name 1999 1080p BluRay x264-GRP");
  byTMDB.tmdb = 603;
  auto seriesByTMDB = item("Some Other Name S01E02 1080p WEB-DL x264-GRP");
  seriesByTMDB.tmdb = 1399;
  auto seriesByIMDB = seriesByTMDB;
  // The TMDB id is cleared so that the IMDb id is the sole thing left to match the series by.
  seriesByIMDB.tmdb = 0, seriesByIMDB.imdb = "tt0944947";
  // Season 2 as aired is wanted as a pack, but order 77 numbers it as season 3. A pack named S03
  // is thus accepted under "77", while S02 is refused with season:3, the number that was looked
  // for.
  Wanted layoutPack = series(2, 0);
  layoutPack.order = "77", layoutPack.packSeason = 3;
  const Case cases[] = {
      {"film by TMDB whatever the name", byTMDB, film(), {}, ""},
      {"film by name", item("The.Matrix.1999.1080p.BluRay.x264-GRP"), film(), {}, ""},
      {"film of another name", item("Speed.1994.1080p.BluRay.x264-GRP"), film(), {"title"}, ""},
      {"series never by TMDB", seriesByTMDB, series(1, 2), {"title"}, "aired"},
      {"series by IMDb", seriesByIMDB, series(1, 2), {}, "aired"},
      {"episode for a film", item("The.Matrix.S01E02.1080p.WEB-DL.x264-GRP"), film(), {"series"}, ""},
      {"the episode wanted", item("Game.of.Thrones.S02E05.1080p.WEB-DL.x264-GRP"), series(2, 5), {}, "aired"},
      {"another episode", item("Game.of.Thrones.S02E06.1080p.WEB-DL.x264-GRP"), series(2, 5), {"episode:5"}, ""},
      {"another season", item("Game.of.Thrones.S03E05.1080p.WEB-DL.x264-GRP"), series(2, 5), {"season:2"}, ""},
      {"an episode for a season", item("Game.of.Thrones.S02E05.1080p.WEB-DL.x264-GRP"), series(2, 0), {"not_pack"}, ""},
      {"the season pack", item("Game.of.Thrones.S02.1080p.WEB-DL.x264-GRP"), series(2, 0), {}, "aired"},
      {"a pack of the episode's season", item("Game.of.Thrones.S02.1080p.WEB-DL.x264-GRP"), series(2, 5), {}, "aired"},
      {"a pack in another numbering", item("Game.of.Thrones.S03.1080p.WEB-DL.x264-GRP"), layoutPack, {}, "77"},
      {"the aired season in another numbering", item("Game.of.Thrones.S02.1080p.WEB-DL.x264-GRP"), layoutPack,
       {"season:3"}, ""},
      {"another numbering's season named", item("Game.of.Thrones.S03E01.1080p.WEB-DL.x264-GRP"), layoutPack,
       {"not_pack"}, ""},
      {"sample and 3D", item("The.Matrix.1999.3D.1080p.BluRay.x264.SAMPLE-GRP"), film(), {"bad:sample", "3d"}, ""},
  };
  // The numbering is checked for refused releases too. A series refused for its title still
  // reports "aired", because its numbers did match; a refusal of the season or episode leaves the
  // numbering empty.
  for (const auto& c : cases) {
    auto got = server::judge({}, c.it, c.w, p);
    EXPECT_EQ(codes(got), c.want) << c.name;
    EXPECT_EQ(got.order, c.numbering) << c.name;
  }
}

TEST(Judge, BlocklistDeadAndResolutionLimits) {
  struct Case {
    const char* name;
    TorznabItem it;
    server::BlockedMap blocked;
    QualityProfile p;
    Codes want;
  };
  auto hashed = item("The.Matrix.1999.1080p.BluRay.x264-GRP");
  // With this hash and the guid from item(), the release can be found in the blocklist by either
  // key, or by both at once.
  hashed.infoHash = "aa";
  // The resolution is passed with its trailing dot, so that an empty one gives the well-formed
  // title The.Matrix.1999.BluRay.x264-GRP, which names no resolution.
  const auto matrix = [](const char* res, int seeders = 50) {
    return item(std::string("The.Matrix.1999.") + res + "BluRay.x264-GRP", seeders);
  };
  const Case cases[] = {
      {"guid blocked", matrix("1080p."), {{"g1", "bad files"}}, normalProfile(), {"blocked:bad files"}},
      {"hash blocked", hashed, {{"aa", "by hash"}}, normalProfile(), {"blocked:by hash"}},
      {"empty reason by guid, hash's reason", hashed, {{"g1", ""}, {"aa", "by hash"}}, normalProfile(), {"blocked:by hash"}},
      {"no seeders said", matrix("1080p.", -1), {}, normalProfile(), {}},
      {"no seeders", matrix("1080p.", 0), {}, normalProfile(), {"dead"}},
      {"no resolution under min 720", matrix(""), {}, normalProfile({.minRes = 720}), {"res_unknown"}},
      {"576 under min 720", matrix("576p."), {}, normalProfile({.minRes = 720}), {"res_low:576"}},
      {"720 under min 720", matrix("720p."), {}, normalProfile({.minRes = 720}), {}},
      {"2160 over max 1080", matrix("2160p."), {}, normalProfile({.maxRes = 1080}), {"res_high:2160"}},
      {"2160 under max 2160", matrix("2160p."), {}, normalProfile({.maxRes = 2160}), {}},
  };
  // Both limits are inclusive: 720 passes a minimum of 720 and 2160 a maximum of 2160. Seeders of
  // -1 mean the indexer gave no number, which is not a reason to refuse, whereas a stated 0 is
  // "dead".
  for (const auto& c : cases) EXPECT_EQ(codes(server::judge(c.blocked, c.it, film(), c.p)), c.want) << c.name;
}

// A required language that a title does not name has two outcomes. If the title names its
// languages plainly, the release is refused; if it says MULTi, the missing language may still be
// there, so it is kept and marked unsure.
TEST(Judge, RequiredLanguagesRefuseOrLeaveUnsure) {
  struct Case {
    const char* name;
    std::string title;
    std::string original;
    std::string required;
    Codes want;
    bool unsure;
  };
  const Case cases[] = {
      {"original of a title without one", "The.Matrix.1999.1080p.BluRay.x264-GRP", "", "original", {}, false},
      {"only en, fr required", "The.Matrix.1999.ENGLISH.1080p.BluRay.x264-GRP", "en", "fr", {"language:fr"}, false},
      {"multi en, fr required", "The.Matrix.1999.MULTi.ENGLISH.1080p.BluRay.x264-GRP", "en", "fr", {}, true},
      {"original fr absent", "The.Matrix.1999.ENGLISH.1080p.BluRay.x264-GRP", "fr", "original", {"language:fr"},
       false},
      {"french named", "The.Matrix.1999.FRENCH.1080p.BluRay.x264-GRP", "en", "fr", {}, false},
  };
  for (const auto& c : cases) {
    Wanted w = film();
    // An empty original means the work's language is unknown. Requiring "original" then refuses
    // nothing, as there is no language to look for, while an original of "fr" turns the same
    // requirement into language:fr.
    w.original = c.original;
    const auto p = normalProfile({.audio = {{c.required, true}}});
    auto got = server::judge({}, item(c.title), w, p);
    EXPECT_EQ(codes(got), c.want) << c.name;
    EXPECT_EQ(got.unsure, c.unsure) << c.name;
  }
}

TEST(Judge, SizePerHourAndBitrate) {
  struct Case {
    const char* name;
    TorznabItem it;
    Wanted w;
    // A limit of 0 means no limit: the episode of 9 GB in 45 minutes comes to 12 GB per hour and
    // still passes.
    double maxGBHour;
    Codes want;
    // Thousands of bits per second with the fraction cut off: 9 GB over 27000 seconds is 2666.67,
    // kept as 2666. Without a size or a runtime it is 0, and the size limit is not applied either.
    int64_t kbps;
  };
  Wanted noRuntime = film();
  noRuntime.minutes = 0;
  const Case cases[] = {
      {"120 min at 12 GB", item("The.Matrix.1999.1080p.BluRay.x264-GRP", 50, 12'000'000'000), film(), 5, {"size:6.0/5"},
       13333},
      {"within the limit", item("The.Matrix.1999.1080p.BluRay.x264-GRP", 50, 12'000'000'000), film(), 6.5, {}, 13333},
      // The limit as printf's %g writes it; 6.05 rounds down, being slightly less in binary.
      {"a limit of six digits", item("The.Matrix.1999.1080p.BluRay.x264-GRP", 50, 12'100'000'000), film(), 0.1234567,
       {"size:6.0/0.123457"}, 13444},
      {"a limit in exponent form", item("The.Matrix.1999.1080p.BluRay.x264-GRP", 50, 12'000'000'000), film(), 1e-7,
       {"size:6.0/1e-07"}, 13333},
      {"a season of 10 × 45 min at 9 GB", item("Game.of.Thrones.S02.1080p.WEB-DL.x264-GRP", 50, 9'000'000'000),
       series(2, 0), 1.1, {"size:1.2/1.1"}, 2666},
      {"an episode at 9 GB", item("Game.of.Thrones.S02E05.1080p.WEB-DL.x264-GRP", 50, 9'000'000'000), series(2, 5), 0,
       {}, 26666},
      {"no size", item("The.Matrix.1999.1080p.BluRay.x264-GRP", 50, 0), film(), 5, {}, 0},
      {"no runtime", item("The.Matrix.1999.1080p.BluRay.x264-GRP", 50, 12'000'000'000), noRuntime, 5, {}, 0},
  };
  for (const auto& c : cases) {
    auto got = server::judge({}, c.it, c.w, normalProfile({.maxGBHour = c.maxGBHour}));
    EXPECT_EQ(codes(got), c.want) << c.name;
    EXPECT_EQ(got.kbps, c.kbps) << c.name;
  }
}

TEST(Judge, RankVectorAliveProperAndSeeders) {
  const auto p = normalProfile();
  struct Case {
    int seeders;
    int64_t alive;
    int64_t weight;
  };
  // A release counts as alive from 3 seeders up, or when the number is not given. The weights
  // expected for 1 seeder and more are those of 1 + 2 × log10(n) rounded down: 4 gives 2.2 and so
  // 2, 100 gives 5. Zero and unknown weigh 0.
  const Case cases[] = {{-1, 1, 0}, {0, 0, 0}, {1, 0, 1}, {2, 0, 1}, {3, 1, 1},
                        {4, 1, 2},  {10, 1, 3}, {100, 1, 5}, {1000, 1, 7}};
  for (const auto& c : cases) {
    auto got = server::judge({}, item("The.Matrix.1999.PROPER.REPACK.1080p.BluRay.x264-GRP", c.seeders), film(), p);
    // An assertion rather than an expectation, because the lines below read the first, the last
    // and the last but one element and must not run on a shorter vector.
    ASSERT_GE(got.rank.size(), 3u);
    EXPECT_EQ(got.rank.front(), c.alive) << c.seeders;
    EXPECT_EQ(got.rank.back(), c.weight) << c.seeders;
    // The vector is alive, the profile's parts, the proper count, the seeders' weight.
    auto parts = server::rankTraits("en", server::releaseTraits(got.item.title, "en", "", 0, false, got.release, p), p);
    // The profile's own parts are computed separately with the same traits, so the test holds for
    // whatever number of parts a profile has. Just the three elements around them are fixed.
    EXPECT_EQ(got.rank.size(), parts.size() + 3);
    // The proper count sits just before the seeders' weight and is capped at 3, so between
    // otherwise equal releases it is compared before the number of seeders.
    EXPECT_EQ(got.rank[got.rank.size() - 2], std::min<int64_t>(got.release.proper, 3));
  }
}

// The titles say "Show" while the wanted names say "Game of Thrones": seriesMatch() compares
// numbers and leaves the name to judge(). It returns the numbering that matched and whether one
// did.
TEST(Judge, SeriesMatchFollowsTheOtherNumberingsAndAbsoluteNumbers) {
  struct Case {
    const char* name;
    std::string title;
    Wanted w;
    std::string numbering;
    bool matched;
  };
  Wanted inLayout = series(1, 10);
  // Aired S01E10 sits at season 2, episode 1 in order 77. With notAired set, its aired number no
  // longer counts, so S01E10 is refused here although the same title matches for a plain series(1,
  // 10).
  inLayout.alts = {{2, 1, "77"}};
  inLayout.notAired = true;
  inLayout.abs = {10};
  Wanted absolute = series(1, 10);
  absolute.abs = {10};
  Wanted absSeason = series(1, 0);
  // A whole season can carry absolute numbers as well. A release numbered 010 then matches one of
  // them, although no single episode is asked for.
  absSeason.abs = {10};
  const Case cases[] = {
      {"aired episode", "Show.S01E10.720p", series(1, 10), "aired", true},
      {"not aired: the layout's place", "Show.S02E01.720p", inLayout, "77", true},
      {"not aired: its aired place refused", "Show.S01E10.720p", inLayout, "", false},
      {"the layout's part as a pack", "Show.S02.720p", inLayout, "77", true},
      {"absolute number", "[Grp] Show - 010 [720p]", absolute, "absolute", true},
      {"another absolute number", "[Grp] Show - 011 [720p]", absolute, "", false},
      {"absolute numbers for a season", "[Grp] Show - 010 [720p]", absSeason, "absolute", true},
      {"nothing", "Show.S03E01.720p", absolute, "", false},
  };
  for (const auto& c : cases) {
    auto got = server::seriesMatch(release::parse(c.title), c.w);
    EXPECT_EQ(got.first, c.numbering) << c.name;
    EXPECT_EQ(got.second, c.matched) << c.name;
  }
}

TEST(Ranking, UnrefusedFirstThenGreaterRankAndBestOnlyWhenAcceptable) {
  // Builds a candidate with a rank of its own, bypassing judge(), so that the ordering is tested
  // apart from how ranks are made.
  auto cand = [](std::string name, std::vector<int64_t> rank, bool refused) {
    Candidate c;
    c.item.title = std::move(name);
    c.rank = std::move(rank);
    if (refused) c.refused = {{"dead", ""}};
    return c;
  };
  // Ranks compare element by element and the greater comes first; {2, 1, 0} beats {2, 1} because a
  // vector that continues is greater than its own prefix. The refused one has the highest rank and
  // must still come last.
  std::vector<Candidate> cs = {cand("refused high", {9, 9}, true), cand("low", {1, 1}, false),
                               cand("first equal", {2, 1}, false), cand("longer", {2, 1, 0}, false),
                               cand("second equal", {2, 1}, false)};
  // Marks "first equal" as unsure. It must keep its place before "second equal": the doubt does
  // not lower it, and equal ranks stay in the order they were given.
  cs[2].unsure = true;
  server::rankCandidates(cs);
  std::vector<std::string> order;
  for (auto& c : cs) order.push_back(c.item.title);
  EXPECT_EQ(order, (std::vector<std::string>{"longer", "first equal", "second equal", "low", "refused high"}));
  EXPECT_TRUE(cs[0].best);
  for (size_t i = 1; i < cs.size(); ++i) EXPECT_FALSE(cs[i].best) << i;

  // With nothing acceptable the list is still ranked, but its first element must not be marked
  // best.
  std::vector<Candidate> allRefused = {cand("a", {1}, true), cand("b", {2}, true)};
  server::rankCandidates(allRefused);
  EXPECT_FALSE(allRefused[0].best);
}

TEST(Candidates, TheJSONKeepsLinksAndMagnetsOnTheServer) {
  // The size stays 0 and nothing refuses this item, so the absence of kbps and refused below also
  // shows that empty values are left out of the JSON.
  auto it = item("The.Matrix.1999.1080p.BluRay.x264-GRP");
  it.link = "https://tracker.example/dl?passkey=secret";
  it.magnet = "magnet:?xt=urn:btih:abc&tr=https://private.example/announce";
  auto c = server::judge({}, it, film(), normalProfile());
  c.indexerName = "Main";
  base::Json j = c;
  const std::string text = j.dump();
  // Searching the whole text, and not just the two keys, also catches a link or magnet copied into
  // some other field.
  EXPECT_EQ(text.find("secret"), std::string::npos);
  EXPECT_EQ(text.find("private.example"), std::string::npos);
  EXPECT_FALSE(j.contains("link"));
  EXPECT_FALSE(j.contains("magnet"));
  EXPECT_FALSE(j.contains("id"));
  // judge() did fill the rank, so its absence means it is held back from the JSON, not that it was
  // empty.
  EXPECT_FALSE(j.contains("rank"));
  EXPECT_FALSE(j.contains("kbps"));
  EXPECT_FALSE(j.contains("refused"));
  EXPECT_EQ(j["indexer_name"], "Main");
  EXPECT_EQ(j["title"], it.title);
  // The same candidate with the optional fields set: the id now appears and comes first, and a
  // refusal without an argument is written with its code alone.
  c.id = 5, c.refused = {{"dead", ""}}, c.unsure = true;
  j = c;
  EXPECT_EQ(j.begin().key(), "id");
  EXPECT_EQ(j["refused"].dump(), R"([{"code":"dead"}])");
  EXPECT_EQ(j["unsure"], true);
}

TEST(AgainstCopies, BetterThanAllAndTheWinningPart) {
  server::CopyWants wants{normalProfile(), "en"};
  // The parameters go width, height, bitrate, whereas Measured lists height first. Source, codec
  // and audio match the plain BluRay x264 releases below, which leaves size and bitrate to decide.
  auto copy = [](int64_t w, int64_t h, int64_t kbps) {
    return server::Measured{.height = h, .width = w, .codec = "h264", .audio = std::vector<std::string>{"en"},
                            .kbps = kbps, .seconds = 7200, .source = "bluray"};
  };
  auto cand = [&](std::string title, int64_t size) {
    return server::judge({}, item(std::move(title), 50, size), film(), wants.p);
  };
  const auto hd = copy(1920, 1080, 2500);
  // A 1080p release of 12 GB over two hours: 13333 kbit/s, a class above the copy's 2500.
  const auto richer = cand("The.Matrix.1999.1080p.BluRay.x264-GRP", 12'000'000'000);
  // 2160p at 40 GB over the copy's two hours: 44444 kbit/s.
  const auto uhd = cand("The.Matrix.1999.2160p.BluRay.x264-GRP", 40'000'000'000);
  // 1 GB over two hours is about 1111 kbit/s: fewer lines and a lower bitrate than the copy, so it
  // must win nothing.
  const auto poorer = cand("The.Matrix.1999.720p.BluRay.x264-GRP", 1'000'000'000);
  // Same resolution and size as uhd, so the different cut is the one reason it is not better than
  // the copy.
  const auto ownCut = cand("The.Matrix.1999.Directors.Cut.2160p.BluRay.x264-GRP", 40'000'000'000);
  ASSERT_TRUE(server::otherCut(ownCut.release));

  // Without copies there is nothing to be better than, so the answer is false and not vacuously
  // true.
  EXPECT_FALSE(server::betterThanAll({}, uhd, wants));
  EXPECT_TRUE(server::betterThanAll({hd}, uhd, wants));
  EXPECT_FALSE(server::betterThanAll({hd}, ownCut, wants));
  // Beating one copy is not enough. The release beats the 1080p one, but its 44444 kbit/s stays
  // below the 60000 of the second, which has the same resolution.
  EXPECT_FALSE(server::betterThanAll({hd, copy(3840, 2160, 60000)}, uhd, wants));
  EXPECT_FALSE(server::betterThanAll({hd}, poorer, wants));

  EXPECT_EQ(server::betterOn({}, uhd, wants), "");
  // betterOn() names the part that decides: with both at 1080p the higher bitrate wins on "video",
  // while the 2160p release wins on "picture" already. An empty answer means that no part is
  // better.
  EXPECT_EQ(server::betterOn({hd}, richer, wants), "video");
  EXPECT_EQ(server::betterOn({hd}, uhd, wants), "picture");
  EXPECT_EQ(server::betterOn({hd}, poorer, wants), "");
  // The best copy is the one compared: against a richer 2160p copy the 2160p release wins nothing.
  EXPECT_EQ(server::betterOn({hd, copy(3840, 2160, 60000)}, uhd, wants), "");
}
