/*
 * Checks how file paths are read as films, episodes or extras. Most tests are tables of input and
 * wanted result, and the helpers movie, episode, absolute and extra build the wanted records, with
 * the function with adding rarer fields. The large table runs meta::parse over whole paths. The
 * tests after it take the smaller steps one at a time: season folders, title cleaning, years,
 * editions and the series name taken from folders. The last two cover the JSON form and malformed
 * input.
 */
#include <gtest/gtest.h>

#include "base/jsonvalue.h"
#include "meta/parse.h"

namespace brindel::meta {
// Failures print the record as its stored JSON.
void PrintTo(const Parsed& p, std::ostream* os) {
  // GoogleTest finds PrintTo through the namespace of its argument, so it has to stand beside
  // Parsed and not in the unnamed namespace below.
  base::Json j = p;
  *os << base::dumpJSON(j);
}
}  // namespace brindel::meta

using namespace brindel;
using meta::Parsed;

namespace {

// The current year is passed in, so results don't change with the calendar. Years up to two ahead
// are accepted: 2028 is a year here and 2029 is part of a title.
constexpr int kYear = 2026;

Parsed movie(std::string title, int64_t year = 0) {
  Parsed p;
  p.kind = "movie";
  p.title = std::move(title);
  p.year = year;
  return p;
}

Parsed episode(std::string show, int64_t season, int64_t ep, std::string title = "") {
  Parsed p;
  p.kind = "episode";
  p.show = std::move(show);
  p.season = season;
  // Season 0 holds the specials, so the flag follows from the number.
  p.special = season == 0;
  p.episode = ep;
  p.title = std::move(title);
  return p;
}

// An absolute number fills episode and absolute alike. The season stays 0 without the special
// flag, which is how such a record differs from a special.
Parsed absolute(std::string show, int64_t n, std::string title = "") {
  Parsed p;
  p.kind = "episode";
  p.show = std::move(show);
  p.episode = p.absolute = n;
  p.title = std::move(title);
  return p;
}

// extraOf is the path of the folder the extra belongs to. show and year are set only where that
// folder's name supplies them.
Parsed extra(std::string kind, std::string title, std::string of, std::string show = "", int64_t year = 0) {
  Parsed p;
  p.kind = "extra";
  p.extraKind = std::move(kind);
  p.title = std::move(title);
  p.extraOf = std::move(of);
  p.show = std::move(show);
  p.year = year;
  return p;
}

// Takes the record by value, so the change reaches only the copy that is returned and a case fits
// in one expression.
template <class F>
Parsed with(Parsed p, F f) {
  f(p);
  return p;
}

struct ParseCase {
  const char* path;
  Parsed want;
};

}  // namespace

// Rows are grouped by the rule they test, and many show which rule wins when two could apply.
// "Show/Season 1/Show - 03" is absolute number 3 despite its season folder, while "Show Ep 7" in
// "Season 3" takes the season. "S01E05-E03" keeps 3 as its end, but in "S01E10-05" the 05 goes to
// the title, because a bare number must be higher to count as an end.
TEST(MetaParse, Table) {
  // Some rows depend on small differences. "Dr.No.1962" loses its year because .1962 is read as
  // the file extension. "Film [2019]" gives a year, while "Film {2019}" doesn't. "Show - 2100" is
  // neither a year nor an episode number, but 2101 and 1899 are episode numbers. A folder lends
  // its title only if it has a year, so "Alien (1979)/movie.mkv" becomes Alien and
  // "Alien/movie.mkv" stays movie.
  const ParseCase cases[] = {
      // Films: the last acceptable year cuts the title; release tags end it.
      {"Movies/The Matrix (1999)/The.Matrix.1999.1080p.BluRay.x264.mkv", movie("The Matrix", 1999)},
      {"Blade Runner 2049 (2017).mkv", movie("Blade Runner 2049", 2017)},
      {"2012 (2009).mkv", movie("2012", 2009)},
      {"The Year 2099.mkv", movie("The Year 2099")},
      {"Escape 2029 (2024).mkv", movie("Escape 2029", 2024)},
      {"Escape 2028 (2024).mkv", movie("Escape 2028", 2024)},
      {"Movie 1999 2000.mkv", movie("Movie 1999", 2000)},
      {"S.W.A.T.2017.mkv", movie("S.W.A.T.", 2017)},
      {"Dr.No.1962", movie("Dr No")},
      {"[2019] Film.mkv", movie("", 2019)},
      {"Film {2019}.mkv", movie("Film")},
      {"Film [2019].mkv", movie("Film", 2019)},
      {"Star Wars Episode 4 (1977).mkv", movie("Star Wars Episode 4", 1977)},
      {"Series 1x2000.mkv", movie("Series 1x2000")},
      {"Naruto - 2019.mkv", movie("Naruto", 2019)},
      {"Naruto - 01 (2002).mkv", movie("Naruto - 01", 2002)},
      {"Show Episode 3 2019.mkv", movie("Show Episode 3", 2019)},
      {"Amélie (2001) [1080p] x265.mkv", movie("Amélie", 2001)},
      {"The.Dark.Knight.2008.2160p.UHD.HDR.DV.mkv", movie("The Dark Knight", 2008)},
      {"Heat.1995.REMASTERED.1080p.mkv", with(movie("Heat", 1995), [](Parsed& p) { p.edition = "Remastered"; })},
      {"", movie("")},
      {"/", movie("")},
      // A name without a year (or without a title) takes the parent's.
      {"Movies/Alien (1979)/movie.mkv", movie("Alien", 1979)},
      {"Movies/Alien (1979)/1979.mkv", movie("Alien", 1979)},
      {"Movies\\Alien (1979)\\movie.mkv", movie("Alien", 1979)},
      {"Movies/Alien/movie.mkv", movie("movie")},
      {"Movies/Heat (1995)/[1080p].mkv", movie("Heat", 1995)},
      {"Blade Runner (1982) Final Cut/movie.mkv",
       with(movie("Blade Runner", 1982), [](Parsed& p) { p.edition = "Final Cut"; })},
      // Editions: a tag wins; else the first spelling of the list found anywhere.
      {"Movie (2010) {edition-Director's Cut}.mkv",
       with(movie("Movie", 2010), [](Parsed& p) { p.edition = "Director's Cut"; })},
      {"Movie (2010) {edition- Special }.mkv", with(movie("Movie", 2010), [](Parsed& p) { p.edition = "Special"; })},
      {"Movie.2010.Extended.Cut.mkv", with(movie("Movie", 2010), [](Parsed& p) { p.edition = "Extended Cut"; })},
      {"Movie.2010.Directors.Cut.mkv", with(movie("Movie", 2010), [](Parsed& p) { p.edition = "Directors Cut"; })},
      {"Le Film (1990) Version Cinéma.mkv",
       with(movie("Le Film", 1990), [](Parsed& p) { p.edition = "Version Cinéma"; })},
      // Ids stay whatever the kind.
      {"Film {tmdbid=603} tt0133093.mkv", with(movie("Film tt0133093"), [](Parsed& p) {
         // The tag in braces gives its id and is cut from the title. The bare tt0133093 gives its
         // id too but stays in the title, as only bracketed text is removed.
         p.tmdb = 603;
         p.imdb = "tt0133093";
       })},
      {"Matrix (1999) [tmdb-603] [TT0133093].mkv", with(movie("Matrix", 1999), [](Parsed& p) {
         // Both ids stand in square brackets here, so the title is left clean, and the upper-case
         // TT is stored in lower case. A tmdb number too large to store, as in a row below, leaves
         // the field unset while its tag still disappears.
         p.tmdb = 603;
         p.imdb = "tt0133093";
       })},
      {"Matrix [TMDBID=603}.mkv", with(movie("Matrix [TMDBID=603}"), [](Parsed& p) { p.tmdb = 603; })},
      {"Matrix {tmdb-99999999999999999999999}.mkv", movie("Matrix")},
      {"Shows/Lost {tmdb-4607}/Season 1/Lost S01E01.mkv",
       with(episode("Lost", 1, 1), [](Parsed& p) { p.tmdb = 4607; })},
      // SxxEyy, with ranges; the name before the marker is the series.
      {"TV/Breaking Bad/Season 02/Breaking.Bad.S02E03.720p.mkv", episode("Breaking Bad", 2, 3)},
      {"Show.S01E02-E03.Title.mkv", with(episode("Show", 1, 2, "Title"), [](Parsed& p) { p.episodeEnd = 3; })},
      {"Show S01E02-03 Title.mkv", with(episode("Show", 1, 2, "Title"), [](Parsed& p) { p.episodeEnd = 3; })},
      {"Show S01E10-05 Title.mkv", episode("Show", 1, 10, "05 Title")},
      {"Show.S01E01E02.mkv", with(episode("Show", 1, 1), [](Parsed& p) { p.episodeEnd = 2; })},
      {"Show.S01E05-E03.mkv", with(episode("Show", 1, 5), [](Parsed& p) { p.episodeEnd = 3; })},
      {"Show s1e1v2.mkv", episode("Show", 1, 1)},
      {"Show S00E03.mkv", episode("Show", 0, 3)},
      {"Doctor Who (2005) - S01E01 - Rose.mkv",
       with(episode("Doctor Who", 1, 1, "Rose"), [](Parsed& p) { p.showYear = 2005; })},
      {"The Office (US) S02E01 (1080p).mkv", episode("The Office (US)", 2, 1)},
      {"Shows/Lost/S01E01.mkv", episode("Lost", 1, 1)},
      {"Shows/Lost/Season 1/S01E01.mkv", episode("Lost", 1, 1)},
      {"Lost/Season 1/S01E01 {edition-Extended}.mkv",
       with(episode("Lost", 1, 1), [](Parsed& p) { p.edition = "Extended"; })},
      {"Show S1234E01.mkv", movie("Show S1234E01")},
      // NxNN.
      {"Show 1x02 Pilot.mkv", episode("Show", 1, 2, "Pilot")},
      {"Show 1x20 (2019).mkv", episode("Show", 1, 20, "(2019)")},
      {"Show 0x05.mkv", episode("Show", 0, 5)},
      // OVA numbers are specials.
      {"Some Show/OVA 2.mkv", episode("Some Show", 0, 2)},
      {"Show OAD3 - Beach.mkv", episode("Show", 0, 3, "Beach")},
      // Episode words.
      {"Show/Season 3/Show Ep 7.mkv", episode("Show", 3, 7)},
      {"Show/Episode 5.mkv", absolute("Show", 5)},
      {"Show/Saison 2/Épisode 4 - Le retour.mkv", episode("Show", 2, 4, "Le retour")},
      {"Show/Specials/Episode 2.mkv", episode("Show", 0, 2)},
      {"Show Ep 3 2019.mkv", absolute("Show", 3, "2019")},
      {"Show Episode 0.mkv", movie("Show Episode 0")},
      // "Title - 012": absolute numbers; a year is never one.
      {"Anime/[Grp] Naruto - 012 [1080p].mkv", absolute("Naruto", 12)},
      {"One Piece - 1071 (1080p).mkv", absolute("One Piece", 1071)},
      {"One Piece - 1071v2 [ABCD1234].mkv", absolute("One Piece", 1071)},
      {"進撃の巨人 - 25 [1080p].mkv", absolute("進撃の巨人", 25)},
      {"Show/Specials/Show - 05.mkv", absolute("Show", 5)},
      {"Show/Season 1/Show - 03.mkv", absolute("Show", 3)},
      {"Show - 00.mkv", movie("Show - 00")},
      {"Show - 2100.mkv", movie("Show - 2100")},
      {"Show - 2101.mkv", absolute("Show", 2101)},
      {"Show - 1899.mkv", absolute("Show", 1899)},
      // Numbered files in season folders.
      {"Show/Season 1/05 - The Thing.mkv", episode("Show", 1, 5, "The Thing")},
      {"Show/Specials/03.mkv", episode("Show", 0, 3)},
      {"Show/Season 2/Show.E05.Name.mkv", episode("Show", 2, 5, "Show E05 Name")},
      {"Show (2010)/S2/7.mkv", with(episode("Show", 2, 7), [](Parsed& p) { p.showYear = 2010; })},
      {"Show/Season 1/Pilot.mkv", movie("Pilot")},
      {"Season 1/05.mkv", episode("", 1, 5)},
      // Extras by folder: the first extras folder from the parent outward decides.
      {"Movie (2010)/Extras/Interview with X.mkv",
       extra("other", "Interview with X", "Movie (2010)", "Movie", 2010)},
      {"Other/Clip.mkv", extra("other", "Clip", "")},
      {"Scenes/Clip.mkv", extra("other", "Clip", "")},
      {"Films/Movie (2010)/Featurettes/Making.Of.1080p.mkv",
       extra("featurette", "Making Of", "Films/Movie (2010)", "Movie", 2010)},
      {"Movie/Behind The Scenes/Day 1.mkv", extra("making_of", "Day 1", "Movie", "Movie")},
      {"Film (1999)/Scènes Coupées/Fin.mkv", extra("deleted", "Fin", "Film (1999)", "Film", 1999)},
      {"Film/Bandes-Annonces/Teaser.mkv", extra("trailer", "Teaser", "Film", "Film")},
      {"Show (2005)/Season 1/Extras/Bloopers.mkv",
       extra("other", "Bloopers", "Show (2005)/Season 1", "Show", 2005)},
      {"Extras/Movie (2010)/Trailers/Teaser S01E01.mkv",
       extra("trailer", "Teaser S01E01", "Extras/Movie (2010)", "Movie", 2010)},
      {"Movie/Extras/Interviews.mkv", extra("other", "Interviews", "Movie", "Movie")},
      // Paths as libraries hold them.
      {"Kids/Bluey (2018)/Season 1/Bluey - S01E01 - Magic Xylophone.mp4",
       episode("Bluey", 1, 1, "Magic Xylophone")},
      {"Movies/Dune Part Two (2024) [tmdbid-693134]/Dune Part Two (2024) - 2160p.mkv",
       with(movie("Dune Part Two", 2024), [](Parsed& p) { p.tmdb = 693134; })},
      {"Movies/Oppenheimer (2023)/Oppenheimer.2023.IMAX.2160p.UHD.BluRay.x265-SWTYBLZ.mkv",
       with(movie("Oppenheimer", 2023), [](Parsed& p) { p.edition = "Imax"; })},
      {"TV/The Daily Show/The.Daily.Show.2024.03.14.720p.WEB.mkv", movie("The Daily Show", 2024)},
      {"TV/Doctor Who (2005)/Specials/Doctor Who - The Christmas Invasion.mkv",
       movie("Doctor Who - The Christmas Invasion")},
      {"Movies/Blade Runner (1982)/Featurettes/Dangerous Days.mkv",
       extra("featurette", "Dangerous Days", "Movies/Blade Runner (1982)", "Blade Runner", 1982)},
      // Extras by suffix.
      {"Movie (2010)/Movie-trailer.mkv", extra("trailer", "Movie", "Movie (2010)")},
      {"Movie-Deleted.mkv", extra("deleted", "Movie", "")},
      {"A/B/Scene 5-behindthescenes.mkv", extra("making_of", "Scene 5", "A/B")},
      {"Movie (2010)-featurette.mkv", extra("featurette", "Movie", "")},
  };
  // A mismatch doesn't stop the loop, so one run shows each row a change has affected.
  for (const auto& c : cases) {
    EXPECT_EQ(meta::parse(c.path, kYear), c.want) << c.path;
  }
}

// Here the caller already knows that the file is an episode. A leading number counts in any folder
// and also stays in the title: "07 - Name" gives episode 7 titled "07 - Name". The season folder
// isn't consulted, so "Season 1/12.mkv" has no season.
TEST(MetaParse, ParseEpisodeName) {
  const ParseCase cases[] = {
      {"Show/Season 1/12.mkv", with(absolute("", 12, "12"), [](Parsed&) {})},
      {"Show/Season 1/Show S01E04.mkv", episode("Show", 1, 4)},
      {"Show\\Whatever\\07 - Name.mkv", absolute("", 7, "07 - Name")},
      {"Some Film (2010).mkv", with(Parsed{}, [](Parsed& p) {
         // A name without an episode number is read as a film would be, but its kind is still
         // episode.
         p.kind = "episode";
         p.title = "Some Film";
         p.year = 2010;
       })},
      {"Movie-trailer.mkv", with(extra("trailer", "Movie", ""), [](Parsed& p) { p.kind = "episode"; })},
  };
  for (const auto& c : cases) EXPECT_EQ(meta::parseEpisodeName(c.path, kYear), c.want) << c.path;
}

// Returns the season number, 0 for specials and -1 for any other folder, so callers must not test
// the result as true or false. The whole name has to match, which is why "Season 1 Extras" gives
// -1, and a number has at most three digits.
TEST(MetaParse, FolderSeason) {
  const std::pair<const char*, int> cases[] = {
      {"Season 02", 2}, {" Staffel 3 ", 3}, {"S1", 1},       {"temporada_4", 4}, {"Saison-12", 12},
      {"season 100", 100}, {"Season 1000", -1}, {"Season", -1}, {"Specials", 0}, {"special", 0},
      {"Spéciaux", 0},  {"SPECIAUX", 0},   {"Show", -1},    {"", -1},           {"Season 1 Extras", -1},
  };
  for (auto [name, want] : cases) EXPECT_EQ(meta::folderSeason(name), want) << name;
}

// The result is a key for comparing titles, not for display. Case, accents, spaces and punctuation
// go, and ligatures shrink to one letter, so Œuvre becomes ouvre. Letters such as ß and þ stay, as
// do other scripts, but of the digits only 0 to 9 are kept.
TEST(MetaParse, Normalize) {
  // The row with the invalid byte splits its literal because b is a hex digit and would otherwise
  // become part of the \xff escape.
  const std::pair<const char*, const char*> cases[] = {
      {"Amélie!", "amelie"},
      {"WALL·E", "walle"},
      {"Ocean's Eleven", "oceanseleven"},
      {"ÀÉÎÕÜ Ñ Ç Ý ÿ", "aeiouncyy"},
      {"Œuvre Ærø", "ouvrearo"},
      {"Straße", "straße"},
      {"Þór Ðað", "þorðað"},
      {"Крик 2", "крик2"},
      {"千と千尋の神隠し", "千と千尋の神隠し"},
      {"Ωmega", "ωmega"},
      {"١٢٣ 123", "123"},
      {"   ", ""},
      {"a\xff" "b", "ab"},
  };
  for (auto [in, want] : cases) EXPECT_EQ(meta::normalize(in), want) << in;
}

// Dots turn into spaces except in an abbreviation such as S.W.A.T., which keeps them. Brackets
// without a partner are dropped from the ends one by one: "((Title)" loses one and becomes
// "(Title)", while the matched pair in "(Title)" stays. Release tags match whole words only, so
// "web" empties the title and "Webcam" survives.
TEST(MetaParse, CleanTitle) {
  const std::pair<const char*, const char*> cases[] = {
      {"The.Matrix", "The Matrix"},
      {"S.W.A.T.", "S.W.A.T."},
      {"  S.W.A.T. ", "S.W.A.T."},
      {"Some_Title_Here", "Some Title Here"},
      {"Title - [1080p] - ", "Title"},
      {"Movie (", "Movie"},
      {"((Title)", "(Title)"},
      {")Title(", "Title"},
      {"Title))", "Title"},
      {"(Title", "Title"},
      {"(Title)", "(Title)"},
      {"— Title – : ", "Title"},
      {"[[Title", "Title"},
      {"Title\t\t Sub", "Title Sub"},
      {"Title {x} 2160p HDR", "Title"},
      {"Webcam", "Webcam"},
      {"web", ""},
  };
  for (auto [in, want] : cases) EXPECT_EQ(meta::cleanTitle(in), want) << in;
}

// The result is the spelling found, set in title case, so IMAX comes back as Imax. An apostrophe
// doesn't start a new word, which keeps "Director's" from becoming "Director'S".
TEST(MetaParse, FindEditionAndTitleCase) {
  const std::pair<const char*, const char*> editions[] = {
      {"Movie.2010.Extended.Cut", "Extended Cut"},
      {"movie director's cut", "Director's Cut"},
      {"MOVIE_UNRATED", "Unrated"},
      {"Movie.IMAX", "Imax"},
      {"Film Version Cinéma", "Version Cinéma"},
      {"Plain Movie", ""},
      {"Maximum", ""},
      {"Kimaxo", "Imax"},  // no word boundaries: the spellings are looked for anywhere
  };
  for (auto [in, want] : editions) EXPECT_EQ(meta::findEdition(in), want) << in;
  EXPECT_EQ(meta::titleCase("director's cut"), "Director's Cut");
  // Runs of spaces shrink to one and outer spaces go.
  EXPECT_EQ(meta::titleCase("  version   cinéma "), "Version Cinéma");
  EXPECT_EQ(meta::titleCase("émission spéciale"), "Émission Spéciale");
}

TEST(MetaParse, TitleYearAndShowFromContext) {
  // The last year is the release year, and the one before it stays in the title.
  auto ty = meta::titleYear("Tales 1997 1981 [1080p]", kYear);
  EXPECT_EQ(ty.title, "Tales 1997");
  EXPECT_EQ(ty.year, 1981);
  // A lone number is kept as the title, since reading it as a year would leave no title at all.
  ty = meta::titleYear("2012", kYear);
  EXPECT_EQ(ty.title, "2012");
  EXPECT_EQ(ty.year, 0);
  ty = meta::titleYear("Film 2028", kYear);  // this year + 2 is still a year
  EXPECT_EQ(ty.year, 2028);
  ty = meta::titleYear("Film 2029", kYear);
  EXPECT_EQ(ty.year, 0);

  std::vector<std::string> folders{"Shows", "Lost (2004)", "Season 1", " Specials "};
  // The search runs from the innermost folder outward and passes over " Specials " and "Season 1",
  // so "Lost (2004)" decides and "Shows" isn't reached.
  ty = meta::showFromContext("", folders, kYear);
  EXPECT_EQ(ty.title, "Lost");
  EXPECT_EQ(ty.year, 2004);
  // A name found in the file itself goes before the folders.
  ty = meta::showFromContext("Other Name", folders, kYear);
  EXPECT_EQ(ty.title, "Other Name");
  // The name cleans to nothing and the only folder is a season, so no series name is left.
  ty = meta::showFromContext("[1080p]", {"Season 1"}, kYear);
  EXPECT_EQ(ty.title, "");
  ty = meta::showFromContext("", {"Shows", "[x]"}, kYear);  // the first other folder decides, even empty
  EXPECT_EQ(ty.title, "");
}

TEST(MetaParse, JSON) {
  // Fields that are empty or zero are left out of the JSON, but kind and title are written even
  // when empty.
  base::Json j = meta::parse("Movies/x.mkv", kYear);
  EXPECT_EQ(base::dumpJSON(j), R"({"kind":"movie","title":"x"})");
  j = meta::parse("", kYear);
  EXPECT_EQ(base::dumpJSON(j), R"({"kind":"movie","title":""})");

  // Each field gets its own value, so one that is lost, swapped or renamed shows up either in the
  // text or in the comparison after reading back.
  Parsed full;
  full.kind = "episode";
  full.title = "T<1>";
  full.year = 1;
  full.show = "S";
  full.showYear = 2;
  full.season = 3;
  full.special = true;
  full.episode = 4;
  full.episodeEnd = 5;
  full.absolute = 6;
  full.edition = "E";
  full.extraKind = "other";
  full.extraOf = "a/b";
  full.tmdb = 7;
  full.imdb = "tt1234567";
  j = full;
  EXPECT_EQ(base::dumpJSON(j),
            R"({"kind":"episode","title":"T\u003c1\u003e","year":1,"show":"S","show_year":2,"season":3,)"
            R"("special":true,"episode":4,"episode_end":5,"absolute":6,"edition":"E","extra_kind":"other",)"
            R"("extra_of":"a/b","tmdb":7,"imdb":"tt1234567"})");
  EXPECT_EQ(j.get<Parsed>(), full);
  // A field of the wrong type is ignored and keeps its default; it doesn't make the whole record
  // fail.
  EXPECT_EQ(base::Json::parse(R"({"kind":"movie","year":"x"})").get<Parsed>(), movie(""));
}

TEST(MetaParse, AnyBytes) {
  // Invalid UTF-8, NUL bytes and long runs of separators read without fault.
  std::string odd = std::string("Show\xff\xfe S01E02 \0 x", 18);
  // The length of 18 given above carries the NUL byte into the string; the constructor without a
  // length would stop there and lose the rest.
  auto p = meta::parse(odd, kYear);
  EXPECT_EQ(p.kind, "episode");
  EXPECT_EQ(p.season, 1);
  // Thousands of unmatched brackets have to be stripped without exhausting the stack or the time.
  std::string deep(10000, '(');
  deep += "Title";
  EXPECT_EQ(meta::parse(deep + ".mkv", kYear).title, "Title");
  // Repeated separators give empty folder names, which must not be taken for the file's parent.
  std::string slashes(5000, '/');
  EXPECT_EQ(meta::parse(slashes + "Movie (2001).mkv", kYear), movie("Movie", 2001));
}
