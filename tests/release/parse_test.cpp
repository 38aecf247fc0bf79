/*
 * Runs release names through the parser and compares the records, their JSON text and the smaller
 * steps behind them with fixed expectations. One shared table of names serves both the record
 * comparison and the comparison of the quick source-and-group reading with the whole parse. Two
 * other tests set a fast path against the JSON tree: scanRelease must agree with from_json or
 * decline, and appendReleaseJSON must write the same bytes as dumpJSON. The remaining tests call
 * strip, tokenize, byScript, titles and uniq directly, so a failure there points at one step
 * rather than at the whole parse.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "base/jsonvalue.h"
#include "release/parse.h"

using namespace brindel;

namespace {

// The record as JSON without its name (which is always the input).
std::string body(const release::Release& r) {
  // The conversion builds a separate tree, so erasing the name here leaves the record itself as it
  // was.
  base::Json j = r;
  j.erase("name");
  return base::dumpJSON(j, false);
}

// The expected text is compared as a string, so the order of members counts as well as their
// values. Members at their empty value must be absent: a name without a year has no "year" at all,
// not a zero.
struct Case {
  const char* name;
  const char* want;
};

// The names of the parser's table and what each reads as; other tests read the same names.
const std::vector<Case>& tableCases() {
  // Built on the first call and kept for the life of the program, so later tests get the same
  // rows. A few rows pin rules that are easy to break: S01E01-03 is filled in to 1, 2, 3, but
  // S01E001-E500 and S1-300 keep just their two ends. Upper-case TS is a telesync source, while a
  // closing ".ts" is dropped as an extension. Years from 1895 to 2035 count, so 1894 and 2036 stay
  // in the title.
  static const std::vector<Case> cases = {
      // Films: title, year and the quality marks.
      {"Silent.Harbor.1999.1080p.BluRay.x264-GROUP",
       R"({"title":"Silent Harbor","year":1999,"resolution":1080,"source":"bluray","codec":"h264","group":"GROUP"})"},
      {"Movie.Name.2021.2160p.UHD.BluRay.REMUX.HDR10.HEVC.TrueHD.7.1.Atmos-GROUP",
       R"({"title":"Movie Name","year":2021,"resolution":2160,"source":"remux","codec":"h265","hdr":["hdr10"],"audio":["truehd","atmos"],"channels":"7.1","group":"GROUP"})"},
      {"Film 2019 MULTi VFF 1080p BluRay x264-GROUP",
       R"({"title":"Film","year":2019,"resolution":1080,"source":"bluray","codec":"h264","languages":["fr"],"multi":true,"group":"GROUP"})"},
      {"Movie.2019.HDCAM.x264.BluRay", R"({"title":"Movie","year":2019,"source":"cam","codec":"h264"})"},
      {"Movie.2019.HDTV.WEB-DL", R"({"title":"Movie","year":2019,"source":"hdtv"})"},
      {"Movie.2019.WEB-DL.WEBRip", R"({"title":"Movie","year":2019,"source":"webrip"})"},
      {"Movie.2019.WEBRip.WEB-DL", R"({"title":"Movie","year":2019,"source":"webrip"})"},
      {"Movie.2019.BluRay.HDTS", R"({"title":"Movie","year":2019,"source":"telesync"})"},
      {"Movie.2022.2160p.DV.HDR10+.HDR.WEB-DL.H.265.10bit",
       R"({"title":"Movie","year":2022,"resolution":2160,"source":"webdl","codec":"h265","bit_depth":10,"hdr":["dv","hdr10plus","hdr10"]})"},
      {"Movie.2022.UHD.Hi10P.HLG", R"({"title":"Movie","year":2022,"resolution":2160,"bit_depth":10,"hdr":["hlg"]})"},
      {"Movie.2019.DDP5.1.H.264", R"({"title":"Movie","year":2019,"codec":"h264","audio":["eac3"],"channels":"5.1"})"},
      {"Movie.2019.AAC2", R"({"title":"Movie","year":2019,"audio":["aac"],"channels":"2.0"})"},
      {"Movie.DTS.2019.DTS-HD.MA.5.1", R"({"title":"Movie","year":2019,"audio":["dtshdma"],"channels":"5.1"})"},
      {"Movie.2019.DTS-X.DTS.DTS-HD", R"({"title":"Movie","year":2019,"audio":["dtsx"]})"},
      {"Movie.2019.Dolby.Digital.Plus.5.1.FLAC.Opus", R"({"title":"Movie","year":2019,"audio":["eac3","flac","opus"],"channels":"5.1"})"},
      {"Movie.2019.1080p.6ch", R"({"title":"Movie","year":2019,"resolution":1080,"channels":"5.1"})"},
      {"Movie 2019 1920x1080 XviD", R"({"title":"Movie","year":2019,"resolution":1080,"codec":"xvid"})"},
      // Where the title ends; which year counts.
      {"1999.2019.1080p", R"({"title":"1999","year":2019,"resolution":1080})"},
      {"Tales.Of.1997.1981.720p", R"({"title":"Tales Of 1997","year":1981,"resolution":720})"},
      {"Night.Ferry.1080p.2019.WEB-DL", R"({"title":"Night Ferry","year":2019,"resolution":1080,"source":"webdl"})"},
      {"2001.A.Space.Odyssey.1968.1080p", R"({"title":"2001 A Space Odyssey","year":1968,"resolution":1080})"},
      {"Blade.Runner.2049.2017.1080p", R"({"title":"Blade Runner 2049","year":2017,"resolution":1080})"},
      {"Movie.1895.720p", R"({"title":"Movie","year":1895,"resolution":720})"},
      {"Movie.1894.720p", R"({"title":"Movie 1894","resolution":720})"},
      {"Movie.2036.720p", R"({"title":"Movie 2036","resolution":720})"},
      {"Show.1999-2004.Complete", R"({"title":"Show","year":1999})"},
      {"1080p.Movie.2019", R"({"title":"1080p Movie","year":2019,"resolution":1080})"},
      {"tHe.MoVie.2019", R"({"title":"tHe MoVie","year":2019})"},
      {"Just A Title", R"({"title":"Just A Title"})"},
      {"Kiss.French.720p", R"({"title":"Kiss","resolution":720,"languages":["fr"]})"},
      {"Kiss.French.2003.720p", R"({"title":"Kiss French","year":2003,"resolution":720})"},
      {"Movie.Extended.2010.1080p", R"({"title":"Movie","year":2010,"resolution":1080,"edition":"Extended"})"},
      {"Movie.The.Extended.Cut.1080p", R"({"title":"Movie","resolution":1080,"edition":"Extended"})"},
      {"Movie.2010.Directors.Cut.Remastered.IMAX.1080p",
       R"({"title":"Movie","year":2010,"resolution":1080,"edition":"Director's Cut, Remastered, IMAX"})"},
      {"Movie.Sample.720p", R"({"title":"Movie Sample","resolution":720,"bad":["sample"]})"},
      {"Sample.Movie.720p", R"({"title":"Sample Movie","resolution":720})"},
      {"Movie.2019.TRAILER.WORKPRINT", R"({"title":"Movie","year":2019,"bad":["trailer","workprint"]})"},
      {"Movie.2019.PROPER.REPACK2.REAL.1080p", R"({"title":"Movie","year":2019,"resolution":1080,"proper":4})"},
      {"Movie.2019.HC.720p", R"({"title":"Movie","year":2019,"resolution":720,"hard_subs":true})"},
      {"Movie.2019.KORSUB.720p", R"({"title":"Movie","year":2019,"resolution":720,"subtitles":["ko"],"hard_subs":true})"},
      {"Movie.2010.3D.HSBS.1080p", R"({"title":"Movie","year":2010,"resolution":1080,"three_d":true})"},
      {"Movie.2010.Half.SBS.1080p", R"({"title":"Movie","year":2010,"resolution":1080,"three_d":true})"},
      {"Movie.2019.NORDiC.1080p", R"({"title":"Movie","year":2019,"resolution":1080,"multi":true,"subtitles":["sv","no","da","fi"]})"},
      {"Movie.2019.German.DL.1080p.BluRay.x264-GRP",
       R"({"title":"Movie","year":2019,"resolution":1080,"source":"bluray","codec":"h264","languages":["de"],"multi":true,"group":"GRP"})"},
      {"Movie.2019.1080p.FRENCH.SUBS", R"({"title":"Movie","year":2019,"resolution":1080,"subtitles":["fr"]})"},
      {"Movie.2019.1080p.Russian.Dub", R"({"title":"Movie","year":2019,"resolution":1080,"languages":["ru"]})"},
      {"Movie.2019.1080p.Dublado.Castellano.iTA", R"({"title":"Movie","year":2019,"resolution":1080,"languages":["pt","es","it"]})"},
      {"Movie.2019.1080p.AMZN.WEB-DL.DSNP", R"({"title":"Movie","year":2019,"resolution":1080,"source":"webdl","streaming":"AMZN"})"},
      {"Movie.2019.720p.TS", R"({"title":"Movie","year":2019,"resolution":720,"source":"telesync"})"},
      {"Movie.2019.720p.ts", R"({"title":"Movie","year":2019,"resolution":720})"},
      // Series: seasons, episodes, ranges, packs, air dates.
      {"The.Long.Road.S05E01.1080p.NF.WEB-DL.DDP5.1.x264-GROUP",
       R"({"title":"The Long Road","seasons":[5],"episodes":[1],"resolution":1080,"source":"webdl","codec":"h264","audio":["eac3"],"channels":"5.1","group":"GROUP","streaming":"NF"})"},
      {"Show Name - S01E02 - Pilot 720p", R"({"title":"Show Name","seasons":[1],"episodes":[2],"resolution":720})"},
      {"Show.S01E01E02E03.720p", R"({"title":"Show","seasons":[1],"episodes":[1,2,3],"resolution":720})"},
      {"Show.S01E01-03.720p", R"({"title":"Show","seasons":[1],"episodes":[1,2,3],"resolution":720})"},
      {"Show.S01E001-E500", R"({"title":"Show","seasons":[1],"episodes":[1,500]})"},
      {"Show.S01E05-S01E07", R"({"title":"Show","seasons":[1],"episodes":[5,6,7]})"},
      {"Show.1x05-07.HDTV", R"({"title":"Show","seasons":[1],"episodes":[5,6,7],"source":"hdtv"})"},
      {"Show.S01-S03.COMPLETE.1080p", R"({"title":"Show","seasons":[1,2,3],"full_season":true,"resolution":1080})"},
      {"Show.S01.2019.1080p", R"({"title":"Show","year":2019,"seasons":[1],"full_season":true,"resolution":1080})"},
      {"Show Season 1-3 1080p", R"({"title":"Show","seasons":[1,2,3],"full_season":true,"resolution":1080})"},
      {"Show Saison 2 a 4 VOSTFR", R"({"title":"Show","seasons":[2,3,4],"full_season":true,"subtitles":["fr"]})"},
      {"Show 2nd Season 720p", R"({"title":"Show","seasons":[2],"full_season":true,"resolution":720})"},
      {"Show S01 - S02 1080p", R"({"title":"Show","seasons":[1,2],"full_season":true,"resolution":1080})"},
      {"Show S02 E05 720p", R"({"title":"Show","seasons":[2],"episodes":[5],"resolution":720})"},
      {"Show Episode 5-7 720p", R"({"title":"Show","episodes":[5,6,7],"resolution":720})"},
      {"Show.E05.720p", R"({"title":"Show","episodes":[5],"resolution":720})"},
      {"Show.Complete.Series.720p", R"({"title":"Show","resolution":720})"},
      {"Show.2024.01.15.720p", R"({"title":"Show","daily":"2024-01-15","resolution":720})"},
      {"Show.2024.01.15.S01E05", R"({"title":"Show","daily":"2024-01-15"})"},
      {"S01E01.Title", R"({"seasons":[1],"episodes":[1]})"},
      {"Show.S1-300", R"({"title":"Show","seasons":[1,300],"full_season":true})"},
      // Fan releases: the group first in square brackets, absolute numbers.
      {"[Grp] Show - 01-12 [Dual Audio] [1080p]",
       R"({"title":"Show","absolute":[1,2,3,4,5,6,7,8,9,10,11,12],"resolution":1080,"languages":["ja","en"],"multi":true,"group":"Grp"})"},
      {"[Group] Show S2 - 05 [1080p]", R"({"title":"Show","seasons":[2],"episodes":[5],"resolution":1080,"group":"Group"})"},
      {"[Group] Show - 05 [1080p]", R"({"title":"Show","absolute":[5],"resolution":1080,"group":"Group"})"},
      {"[Group] Show - 05v2 [1080p]", R"({"title":"Show","absolute":[5],"resolution":1080,"group":"Group"})"},
      {"[Grp] One Piece - 1071 [1080p][ABCD1234].mkv", R"({"title":"One Piece","absolute":[1071],"resolution":1080,"group":"Grp"})"},
      {"[Grp] Show - 2019 [1080p]", R"({"title":"Show","absolute":[2019],"resolution":1080,"group":"Grp"})"},
      {"[Grp] Show 01-12 [1080p]", R"({"title":"Show","absolute":[1,2,3,4,5,6,7,8,9,10,11,12],"resolution":1080,"group":"Grp"})"},
      {"Show - 1999 - 720p", R"({"title":"Show","year":1999,"resolution":720})"},
      {"Show - 01 ~ 03", R"({"title":"Show","absolute":[1,2,3]})"},
      {"[1080p] Show - 03", R"({"title":"1080p Show","absolute":[3],"resolution":1080})"},
      // Other scripts and alternative titles.
      {"Тихий.Дом.Quiet.House.2024.1080p", R"({"title":"Quiet House","alt_titles":["Тихий Дом"],"year":2024,"resolution":1080})"},
      {"Title One / Title Two (2019)", R"({"title":"Title One","alt_titles":["Title Two"],"year":2019})"},
      {"Один / Two / Three (2019)", R"({"title":"Two","alt_titles":["Один","Three"],"year":2019})"},
      {"Тихий Дом 2024 DUB", R"({"title":"Тихий Дом","year":2024,"languages":["ru"]})"},
      {"某剧.第2季.第05集.国语中字.1080p.WEB-DL",
       R"({"title":"某剧","seasons":[2],"episodes":[5],"resolution":1080,"source":"webdl","languages":["zh"],"subtitles":["zh"]})"},
      {"某剧 シーズン3 双语", R"({"title":"某剧","seasons":[3],"full_season":true,"multi":true})"},
      {"【字幕组】某剧【第01话】", R"({"title":"字幕组 某剧","episodes":[1]})"},
      // Sites, checksums, sizes, re-post marks and extensions are stripped.
      {"[rarbg] Movie 2019 720p", R"({"title":"Movie","year":2019,"resolution":720})"},
      {"Movie.2019.720p-GROUP[rarbg]", R"({"title":"Movie","year":2019,"resolution":720,"group":"GROUP"})"},
      {"Movie.2019.1080p.x264-GRP.[TGx]", R"({"title":"Movie","year":2019,"resolution":1080,"codec":"h264","group":"GRP"})"},
      {"Movie.2019.1080p-GRP[abc123]", R"({"title":"Movie","year":2019,"resolution":1080,"group":"GRP"})"},
      {"Movie.2019.1080p-GRP-Obfuscated.mkv", R"({"title":"Movie","year":2019,"resolution":1080,"group":"GRP"})"},
      {"www.Torrenting.com - Movie.2019.1080p-GRP", R"({"title":"Movie","year":2019,"resolution":1080,"group":"GRP"})"},
      {"【www.site.net】Movie 2019 1080p", R"({"title":"Movie","year":2019,"resolution":1080})"},
      {"(eztv.re) Show S01E01 720p", R"({"title":"Show","seasons":[1],"episodes":[1],"resolution":720})"},
      {"Movie 2019 1080p 1.4GB", R"({"title":"Movie","year":2019,"resolution":1080})"},
      {"Movie 2019 [2.5 GB] 1080p", R"({"title":"Movie","year":2019,"resolution":1080})"},
      {"Movie 2019 1080p - GRP", R"({"title":"Movie","year":2019,"resolution":1080})"},
      {"Movie.2019.1080p.WEB-DL", R"({"title":"Movie","year":2019,"resolution":1080,"source":"webdl"})"},
      {"Movie.2019.1080p-ThisGroupNameIsLongerThan24", R"({"title":"Movie","year":2019,"resolution":1080})"},
      {"[1080p] Movie 2019", R"({"title":"1080p Movie","year":2019,"resolution":1080})"},
      // Names as indexers list them.
      {"Oppenheimer.2023.IMAX.2160p.UHD.BluRay.x265.10bit.HDR.DTS-HD.MA.5.1-SWTYBLZ",
       R"({"title":"Oppenheimer","year":2023,"resolution":2160,"source":"bluray","codec":"h265","bit_depth":10,"hdr":["hdr10"],"audio":["dtshdma"],"channels":"5.1","edition":"IMAX","group":"SWTYBLZ"})"},
      {"House.of.the.Dragon.S02E08.1080p.WEB.H264-SuccessfulCrab[TGx]",
       R"({"title":"House of the Dragon","seasons":[2],"episodes":[8],"resolution":1080,"source":"webdl","codec":"h264","group":"SuccessfulCrab"})"},
      {"The.Boys.S04.COMPLETE.2160p.AMZN.WEB-DL.DDP5.1.Atmos.DV.HDR10Plus.H.265-FLUX",
       R"({"title":"The Boys","seasons":[4],"full_season":true,"resolution":2160,"source":"webdl","codec":"h265","hdr":["dv","hdr10plus"],"audio":["atmos","eac3"],"channels":"5.1","group":"FLUX","streaming":"AMZN"})"},
      {"[Erai-raws] Kimetsu no Yaiba - Hashira Geiko-hen - 08 [1080p][Multiple Subtitle][ENG][POR-BR]",
       R"({"title":"Kimetsu no Yaiba Hashira Geiko-hen","absolute":[8],"resolution":1080,"languages":["pt"],"subtitles":["en"],"group":"Erai-raws"})"},
      {"The Last of Us S01 1080p BluRay x265 10bit DTS 5.1-Tigole",
       R"({"title":"The Last of Us","seasons":[1],"full_season":true,"resolution":1080,"source":"bluray","codec":"h265","bit_depth":10,"audio":["dts"],"channels":"5.1","group":"Tigole"})"},
      {"The.Daily.Show.2024.03.14.Jon.Stewart.720p.WEB.h264-EDITH",
       R"({"title":"The Daily Show","daily":"2024-03-14","resolution":720,"source":"webdl","codec":"h264","group":"EDITH"})"},
      {"Мастер и Маргарита / The Master and Margarita (2024) WEB-DL 1080p | Dub",
       R"({"title":"The Master and Margarita","alt_titles":["Мастер и Маргарита"],"year":2024,"resolution":1080,"source":"webdl","languages":["ru"]})"},
      {"Frieren.Beyond.Journeys.End.S01E01.1080p.CR.WEB-DL.DUAL.AAC2.0.H.264-VARYG",
       R"({"title":"Frieren Beyond Journeys End","seasons":[1],"episodes":[1],"resolution":1080,"source":"webdl","codec":"h264","audio":["aac"],"channels":"2.0","multi":true,"group":"VARYG","streaming":"CR"})"},
      {"Blade.Runner.1982.The.Final.Cut.REMASTERED.1080p.BluRay.x264-GRP",
       R"({"title":"Blade Runner","year":1982,"resolution":1080,"source":"bluray","codec":"h264","edition":"Final Cut, Remastered","group":"GRP"})"},
      {"", R"({})"},
      {"   ", R"({})"},
  };
  // Returned by reference, so callers iterate over the one stored vector without copying it.
  return cases;
}

}  // namespace

// Compares the whole record of each row, so a change that adds an unexpected member to some name
// fails just as a missing one does.
TEST(ReleaseParse, Table) {
  for (const auto& c : tableCases()) {
    auto r = release::parse(c.name);
    // The name has to come back exactly as given, before any stripping. It needs its own
    // comparison because body() removes it from the text compared next.
    EXPECT_EQ(r.name, c.name);
    // body() returns a std::string, which makes this a comparison of contents and not of pointers.
    // The name is added to the message since the loop gives no other hint which row failed.
    EXPECT_EQ(body(r), c.want) << c.name;
  }
}

// Dumps the record with its name member still in place, which the table cannot do. The result "{}"
// shows that an empty name is left out like any other empty member.
TEST(ReleaseParse, EmptyNameIsEmptyObject) {
  base::Json j = release::parse("");
  EXPECT_EQ(base::dumpJSON(j), "{}");
}

// Covers three properties of the JSON form: reading back what was written gives an equal record,
// the name is the first member, and values of a wrong type are passed over.
TEST(ReleaseParse, JSONRoundTrip) {
  auto r = release::parse("[Grp] Show - 01-03 [Dual Audio] [1080p] <x>");
  base::Json j = r;
  // Equality is Release's own comparison, so a member lost on the way out or back shows up here if
  // the parse had set it.
  EXPECT_EQ(j.get<release::Release>(), r);
  // The prefix is cut just before the angle brackets: 9 characters for the opening brace, key and
  // quote plus 35 of the name make 44. It fixes that the name is written first.
  EXPECT_EQ(base::dumpJSON(j).substr(0, 44), R"({"name":"[Grp] Show - 01-03 [Dual Audio] [10)");
  EXPECT_NE(base::dumpJSON(j).find("\\u003cx\\u003e"), std::string::npos);
  // Reading is lenient. A year that is text does not make the conversion throw, and in the seasons
  // array the number 1 is kept while "a" is skipped.
  EXPECT_EQ(base::Json::parse(R"({"year":"x","seasons":[1,"a"]})").get<release::Release>().seasons,
            std::vector<int64_t>{1});
}

// The one-pass reading of a stored record gives what from_json gives, or leaves it to the tree.
TEST(ReleaseParse, OnePassReadingAgreesWithTheTree) {
  // Holds four dumps of parsed names, then two texts the scan must accept, then six it must
  // decline. The count at the end relies on this split, so adding a text to the accepted ones
  // means raising it.
  std::vector<std::string> texts;
  for (const char* name : {"[Grp] Show - 01-03 [Dual Audio] [1080p] <x>", "Film.2019.2160p.UHD.BluRay.REMUX.HDR.DV.x265-GRP",
                           "Show.S01E02E03.MULTi.FRENCH.720p.WEB.h264-ABC", "Caf\xc3\xa9 \"Quoted\" 3D.Sample.mkv"})
    texts.push_back(base::dumpJSON(base::Json(release::parse(name))));
  // Taken as the tree reads them: nulls, unknown members, an empty record.
  texts.push_back(R"({"year":null,"title":"T","other":{"a":[1,2.5]},"seasons":null})");
  // Tells whether an accepted scan replaces the record it is given. The result must equal a
  // default record, so the title planted below has to be gone afterwards.
  texts.push_back("{}");
  // Left to the tree: other types, a float year, an element of another type, a repeat, not JSON.
  texts.push_back(R"({"year":"x","seasons":[1,"a"]})");
  // Both values are numbers, but 2019.0 is not written as an integer and 1 stands where a boolean
  // belongs.
  texts.push_back(R"({"year":2019.0,"multi":1})");
  texts.push_back(R"({"title":"A","title":"B"})");
  // This number is 2^64 - 1, about twice the largest signed 64-bit value, 9223372036854775807, so
  // it has no signed 64-bit reading.
  texts.push_back(R"({"proper":18446744073709551615})");
  // The object is complete before the stray text begins. The scan therefore has to look past the
  // closing brace before it may report success.
  texts.push_back(R"({"title":"A"} x)");
  // Valid JSON, but an array at the top and not an object.
  texts.push_back("[1]");
  // Counts the accepted texts. Without it the loop would also succeed if the scan declined
  // everything, since declining is a legitimate answer for a single text.
  int taken = 0;
  for (const auto& t : texts) {
    release::Release fast;
    // The planted title serves both outcomes. When the scan declines, it must still be there, so a
    // caller can go on with its record unchanged; when the scan accepts, it must not survive into
    // the result.
    fast.title = "untouched";
    if (!release::scanRelease(t, fast)) {
      EXPECT_EQ(fast.title, "untouched") << t;
      // Skipping the comparison is needed as well as allowed, because one of the declined texts is
      // not JSON and could not be handed to the tree's parser.
      continue;
    }
    ++taken;
    // The tree's reading is the reference. The accepted texts include one with nulls and an
    // unknown nested member, so both readers must ignore those alike.
    EXPECT_EQ(fast, base::Json::parse(t).get<release::Release>()) << t;
  }
  // Four dumps of parsed names, the text with nulls and the empty object make 6.
  EXPECT_EQ(taken, 6);
}

// The record's text written straight is the tree's dump: parsed names of every kind (escapes,
// bytes that are no UTF-8, U+2028, HTML's characters), a record with every member set and an
// empty one.
TEST(ReleaseParse, StraightTextIsTheTreesDump) {
  // Collects parsed names first, then one filled record and one default record, and compares the
  // two writers over all of them in a single loop.
  std::vector<release::Release> rs;
  for (const char* name :
       {"[Grp] Show - 01-03 [Dual Audio] [1080p] <x>", "Film.2019.2160p.UHD.BluRay.REMUX.HDR.DV.x265-GRP",
        "Show.S01E02E03.MULTi.FRENCH.720p.WEB.h264-ABC", "Caf\xc3\xa9 \"Quoted\" 3D.Sample.mkv",
        "Show.2019.03.14.PROPER.REPACK.HDTV.x264-A&B", "Movie\xff\xfe.2019.1080p\t\u2028.Extended.Cut.VOSTFR",
        "Anime - 101 [Hi10P] [ASS].mkv", "Film.1999.iNTERNAL.DTS-HD.MA.7.1.Atmos.AMZN.WEB-DL-Grp\\x", ""})
    rs.push_back(release::parse(name));
  // Filled by hand since no single name in the list sets everything. The members need not make
  // sense together, as with a year beside an air date: the writers are compared, not the parser. A
  // new member of Release should be set here too, or its output goes uncompared in this record.
  release::Release full;
  full.name = "n";
  full.title = "T";
  full.altTitles = {"A", "B"};
  full.year = 1999;
  full.seasons = {1, 2};
  full.episodes = {3};
  full.fullSeason = true;
  // The -1 makes the direct writer produce a minus sign, which the numbers in the parsed names
  // above do not ask of it.
  full.absolute = {101, -1};
  full.daily = "2019-03-14";
  full.resolution = 2160;
  full.source = "bluray";
  full.codec = "h265";
  full.bitDepth = 10;
  full.hdr = {"dv", "hdr10"};
  full.audio = {"truehd"};
  full.channels = "7.1";
  full.languages = {"fr", "en"};
  full.multi = true;
  full.subtitles = {"de"};
  full.hardSubs = true;
  // An apostrophe and a comma inside one string value: both writers must treat them the same way.
  full.edition = "Director's Cut, IMAX";
  full.threeD = true;
  full.proper = 2;
  full.group = "G";
  full.streaming = "AMZN";
  full.bad = {"sample"};
  rs.push_back(full);
  // A default record, where the direct writer has no member to put between the braces and so no
  // comma to place.
  rs.emplace_back();
  for (const auto& r : rs) {
    // The starting "x" shows that the function appends. If it cleared or overwrote the string, the
    // "x" in the expected text would be missing.
    std::string text = "x";
    release::appendReleaseJSON(text, r);
    // Compared byte for byte with the default dump, so escapes, member order and the omission of
    // empty members all have to match.
    EXPECT_EQ(text, "x" + base::dumpJSON(base::Json(r))) << r.name;
  }
}

// Exercises the cutting that happens around the tokens: extensions, site tags, checksums, sizes
// and re-post marks go, and the group is taken out of the rest. The second half calls the helpers
// for sites and brackets on their own.
TEST(ReleaseParse, Strip) {
  // Here rest is what is left to read as title and tags, and an empty group means none was found.
  // The bracket flag is set when the group came from leading square brackets, as in "[ab]Show",
  // and not for one after a dash. Cuts can stack: "Movie.2019-GRP.nzb.mkv" loses both extensions
  // before GRP is at the end and can be taken. Sizes do not stack: of "1.4GB 700MB" the first goes
  // and the second stays.
  struct StripCase {
    const char* in;
    const char* rest;
    const char* group;
    bool bracket;
  } cases[] = {
      {"  Movie.2019.1080p-GRP.mkv  ", "Movie.2019.1080p", "GRP", false},
      {"Movie.2019-GRP.nzb.mkv", "Movie.2019", "GRP", false},
      {"Movie.2019.1080p.WEB-DL", "Movie.2019.1080p.WEB-DL", "", false},
      {"[SubsPlease] Show - 01 (1080p) [ABCDEF12].mkv", "Show - 01 (1080p)", "SubsPlease", true},
      {"[1080p] Show - 01", "[1080p] Show - 01", "", false},
      {"[] Show", "[] Show", "", false},
      {"[ab]Show", "Show", "ab", true},
      {"[rarbg] [eztv] Movie", "Movie", "", false},
      {"Movie-GRP[rarbg][ettv]", "Movie", "GRP", false},
      {"Movie 2019 1.4GB 700MB", "Movie 2019 700MB", "", false},
      {"Movie-GRP.REPOST.Obfuscated", "Movie", "GRP", false},
      {"-GRP", "-GRP", "", false},
      {"Movie-", "Movie", "", false},
      // The ends the patterns match, at the edge of what each can match.
      {"Movie.2019-GRP.torrent", "Movie.2019", "GRP", false},
      {"Movie.2019-GRP.WebM", "Movie.2019", "GRP", false},
      {"Movie.2019-GRP.m\u212Av", "Movie.2019", "GRP", false},  // a Kelvin sign is a k to (?i)
      {"Movie.2019-GRP.m2ts", "Movie.2019", "GRP", false},
      {"Movie.2019-GRP.TS", "Movie.2019-GRP.TS", "", false},
      {"Movie.2019-GRP.rakuv12345678", "Movie.2019", "GRP", false},
      {"Movie.2019-GRP-NZBGEE\u212A", "Movie.2019", "GRP", false},
      {"Movie-GRP.xpost", "Movie", "GRP", false},
      {"Movie 2019 1.4\tGB x", "Movie 2019 x", "", false},
      {"Movie 2019 700MB-GRP", "Movie 2019 700MB", "GRP", false},
      {"Movie 2019 4K-GR_P@1", "Movie 2019 4K", "GR_P@1", false},
      {"Movie 2019 4K-GR.P", "Movie 2019 4K-GR.P", "", false},
  };
  for (const auto& c : cases) {
    // All three results come from the same call, because the rest depends on what was taken as the
    // group.
    auto s = release::strip(c.in);
    EXPECT_EQ(s.rest, c.rest) << c.in;
    EXPECT_EQ(s.group, c.group) << c.in;
    EXPECT_EQ(s.bracketGroup, c.bracket) << c.in;
  }
  // Surrounding spaces and letter case do not matter to the check.
  EXPECT_TRUE(release::isSite("  RARBG "));
  EXPECT_TRUE(release::isSite("eztv.re"));
  // A known site name still counts with another letter after it.
  EXPECT_TRUE(release::isSite("EZTVx"));
  // A path after the domain does not stop it from being a site.
  EXPECT_TRUE(release::isSite("site.com/x"));
  EXPECT_FALSE(release::isSite("1080p"));
  // A dot between two words is not enough to make a site, otherwise titles written this way would
  // be cut.
  EXPECT_FALSE(release::isSite("Mr.Robot"));
  // Only the bracket is removed; the space before it remains, so the result is not trimmed.
  EXPECT_EQ(release::stripTrailBracket("Show (yts.mx)"), "Show ");
  // The bracket stays because its content is no site. Dropping it would lose the year.
  EXPECT_EQ(release::stripTrailBracket("Show (2019)"), "Show (2019)");
  // At the front the separators after the bracket go too: here the space, dash, bar and space, so
  // that the title starts at its first letter.
  EXPECT_EQ(release::stripLeadBracket("{www.x.org} - | Show"), "Show");
  EXPECT_EQ(release::stripLeadBracket("(Show) x"), "(Show) x");
}

// Fixes how a name is cut into words. The hard part is the dot, which separates words but also
// belongs to channel counts such as 5.1.
TEST(ReleaseParse, Tokenize) {
  using V = std::vector<std::string>;
  // The dot in DDP5.1 is kept, and a dash inside a word does not split it, so the group is still
  // attached to Atmos at this stage.
  EXPECT_EQ(release::tokenize("Movie.DDP5.1.Atmos-GRP"), (V{"Movie", "DDP5.1", "Atmos-GRP"}));
  // Only 5.1 stays whole here. The 2.0 directly behind it is split into 2 and 0, and 10.1 is split
  // too, as its first number has two digits.
  EXPECT_EQ(release::tokenize("A 5.1.2.0 10.1 B"), (V{"A", "5.1", "2", "0", "10", "1", "B"}));
  // Long dashes turn into a plain "-" token of their own, even with no spaces around them, unlike
  // the plain dash inside a word.
  EXPECT_EQ(release::tokenize("Title – Other—x"), (V{"Title", "-", "Other", "-", "x"}));
  // A backslash reads as a slash, and the slash survives as a token, which titles() needs to tell
  // alternative titles apart.
  EXPECT_EQ(release::tokenize("A/B\\C"), (V{"A", "/", "B", "/", "C"}));
  // Dashes at the edges of a word are trimmed, so "--x--" gives x, while a run of nothing but
  // dashes shrinks to a single "-" token.
  EXPECT_EQ(release::tokenize("--x-- - ---"), (V{"x", "-", "-"}));
  // Full-width and East Asian punctuation, including the wide space, separates words just as a dot
  // does.
  EXPECT_EQ(release::tokenize("a·b　c《d》【e】（f）g：h"), (V{"a", "b", "c", "d", "e", "f", "g", "h"}));
  EXPECT_EQ(release::tokenize(""), V{});
  // Two channel counts in one name are both kept whole when a word stands between them.
  EXPECT_EQ(release::tokenize("5.1.x.7.1"), (V{"5.1", "x", "7.1"}));
  // Here 15.1 is split, and so is 1.9, which leaves 9.2 free to be read as a pair.
  EXPECT_EQ(release::tokenize("x.15.1.9.2"), (V{"x", "15", "1", "9.2"}));
  // 1.3 is split although both sides are single digits, so the digit after the dot matters too;
  // 2.0 stays whole.
  EXPECT_EQ(release::tokenize("x.1.3 2.0"), (V{"x", "1", "3", "2.0"}));
}

// Covers how title words are divided into a main and alternative titles, by writing system or by
// slash, and the small helpers used on the lists.
TEST(ReleaseParse, TitlesByScript) {
  using V = std::vector<std::string>;
  // A word without letters opens no new run. The "2" stays with the Cyrillic words before it and
  // the "!" with the Latin ones.
  auto runs = release::byScript({"Тихий", "2", "Дом", "Quiet", "House", "!"});
  // Asserted rather than expected, because the next lines index both runs and would read out of
  // bounds if there were fewer.
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0], (V{"Тихий", "2", "Дом"}));
  EXPECT_EQ(runs[1], (V{"Quiet", "House", "!"}));
  // The second list is the lower-case form of the first, word for word, so both must have the same
  // length. With a slash present the cut is made there, and the part before it stays one title
  // despite its two scripts.
  auto t = release::titles({"東京", "Tokyo", "/", "Story"}, {"東京", "tokyo", "/", "story"});
  EXPECT_EQ(t.title, "東京 Tokyo");
  EXPECT_EQ(t.alt, V{"Story"});
  // Words of one script and no slash leave nothing to divide, so all of them form the title and no
  // alternative is made.
  t = release::titles({"東京", "物語"}, {"東京", "物語"});
  EXPECT_EQ(t.title, "東京 物語");
  EXPECT_TRUE(t.alt.empty());
  // Accented letters count as Latin.
  EXPECT_TRUE(release::latin("ÉCOLE"));
  // Digits alone do not make a text Latin: the letters decide, and here there are none.
  EXPECT_FALSE(release::latin("123 東京"));
  // Works in place and also sorts: 3, 1, 3, 2, 1 becomes 1, 2, 3, so the original order is not
  // kept.
  std::vector<int64_t> v{3, 1, 3, 2, 1};
  release::uniq(v);
  EXPECT_EQ(v, (std::vector<int64_t>{1, 2, 3}));
}

// Feeds the parser bytes that are not text and names of extreme length. It must return a sensible
// record for each.
TEST(ReleaseParse, AnyBytes) {
  // The length is passed since the name contains a zero byte, where a plain literal would end. It
  // adds up as 5 letters, 2 bad bytes, 6 for ".2019.", 1 zero byte and 6 for ".1080p", which is
  // 20.
  std::string odd("Movie\xff\xfe.2019.\0.1080p", 20);
  auto r = release::parse(odd);
  // The name keeps its raw bytes, while the title below has a replacement character for each of
  // the two bad ones.
  EXPECT_EQ(r.name, odd);
  EXPECT_EQ(r.year, 2019);
  EXPECT_EQ(r.resolution, 1080);
  EXPECT_EQ(r.title, "Movie\uFFFD\uFFFD");
  // 20000 brackets of 7 bytes make 140000 bytes, and the expected title requires that the
  // stripping repeats until the last one is gone.
  std::string many;
  for (int i = 0; i < 20000; ++i) many += "[rarbg]";
  EXPECT_EQ(release::parse("Movie 2019" + many).title, "Movie");
  // The same idea with 50000 dashes on each side of a single letter, which is what must be left as
  // the title.
  std::string dashes(50000, '-');
  EXPECT_EQ(release::parse(dashes + "x" + dashes).title, "x");
}

// The quick reading of a name's source and group gives what the whole parse gives wherever it
// gives anything; where it cannot be sure it gives none, and sourceAndGroup is the parse's.
TEST(ReleaseParse, SourceAndGroupAreTheWholeParses) {
  // Returns whether the quick reading gave an answer, so callers can compare it with an expected
  // flag or add it to a count, where true is 1.
  auto check = [](const std::string& name) {
    const release::Release whole = release::parse(name);
    const release::SourceAndGroup got = release::sourceAndGroup(name);
    EXPECT_EQ(got.source, whole.source) << name;
    EXPECT_EQ(got.group, whole.group) << name;
    auto quick = release::quickSourceAndGroup(name);
    // No answer is a valid result and is not a failure here. Only an answer that differs from the
    // whole parse is one.
    if (quick) {
      EXPECT_EQ(quick->source, whole.source) << name;
      EXPECT_EQ(quick->group, whole.group) << name;
    }
    return quick.has_value();
  };
  // Hard names, and whether the quick reading may be sure of them. Those it must leave to the
  // parse are where reading the tag words alone gives another source.
  struct Hard {
    // The flag is exact in both directions. A change that makes the quick reading surer of a name
    // marked false fails here even when its answer is right, so the flag must then be
    // reconsidered.
    const char* name;
    bool quick;
  };
  // Two rows side by side show the rule for a weak mark: in "Show.S01E01.1080p.WEB.H264-GRP" the
  // resolution comes before WEB and the quick reading may answer, but in "Movie.2019.WEB.x264-GRP"
  // only a year does, and it must decline.
  const Hard hard[] = {
      {"Film.12.2160p.UHD.BluRay.REMUX.HDR.HEVC.Atmos-GRP.mkv", true},
      {"Show.S01E01.1080p.WEB.H264-GRP", true},
      {"Movie.1080p.TS", true},
      {"Movie.2019.720p.ts", true},      // an extension, not a telesync
      {"Movie.BluRay.CAM.x264", true},   // a bad source wins over what came first
      {"Movie.x264-bd-remux", true},     // the words between a token's dashes
      {"Movie.1080p.bd-web.CAM", true},
      {"Movie.WEBRip.WEB-DL-GRP", true},
      {"Movie.WEB-DL.WEBRip-GRP", true},
      {"Movie.4K.web", true},            // a strong tag word before the weak mark
      {"Movie.DVD-R.2019-Web", true},    // a group that is a source word
      {"Caf\xc3\xa9.2019.1080p.WEBR\xc4\xb0P", true},
      {"Movie\xff.2019.1080p.BluRay-GR\xfeP", true},
      {"[Grp] Show - 01 [BluRay 1080p]", true},
      {"Show.S01E01.1080p.AMZN.WEB-DL.DDP5.1.H.264-NTb[rarbg]", true},
      {"The.Web.2019.1080p", false},     // a weak mark in the title
      {"Web.Of.Lies.S01E01.1080p.WEB-DL", false},
      {"Movie.2019.WEB.x264-GRP", false},  // the year ends the title: no strong mark before
      {"Movie.CAM.2019.BluRay", false},
      {"[Grp] Show - 01 [WEB 1080p]", false},
      {"Movie.2019.1080p.WEB.DL", false},  // phrases read two tokens as one mark
      {"Movie 2019 1080p Blu Ray", false},
      {"Movie.2019.HD-TV.x264", false},
      {"Movie.2019.1080p.HD.TS", false},
      {"Movie.2019.1080p.DVD.SCR", false},
      {"Movie.2019.Extended.Cut.TS.1080p", false},
  };
  for (const Hard& h : hard) EXPECT_EQ(check(h.name), h.quick) << h.name;
  // The parser's own table.
  size_t quick = 0;
  // Adding the results counts the rows that got a quick answer, while check() compares every row
  // on the way.
  for (const auto& c : tableCases()) quick += check(c.name);
  // At least half of the table has to be answered quickly, or the comparison inside check() would
  // seldom run.
  EXPECT_GT(quick, tableCases().size() / 2);
  // Names made of the marks that move the title's end or the source's choice, in every order.
  const char* words[] = {"The",   "Web",     "Cam",    "Movie", "1999",  "2019",   "1080p", "720i50", "4K",
                         "UHD",   "S01E02",  "S01",    "E05",   "1x05",  "-",      "05",    "BluRay", "WEB-DL",
                         "WEBRip", "HDTV",   "REMUX",  "DVDRip", "HDCAM", "DVDScr", "BDRip", "Blu-ray", "WEB",
                         "BD",    "CAM",     "TS",     "TC",     "SCR",   "DSR",    "WEB DL", "Blu Ray", "HD TV",
                         "HD-TV", "HD.TS",   "x264-WEB", "BluRay-REMUX", "WEB-CAM", "x264", "HEVC", "DDP5.1",
                         "MULTi", "FRENCH",  "Extended", "Complete", "Directors Cut", "PROPER", "Sample",
                         "German DL", "Dual Audio", "Multi Subs", "Season 2", "Final Cut", "[WEB]", "(2019)"};
  // The dot is listed twice, so half of the draws pick it.
  const char* seps[] = {".", " ", "_", "."};
  const char* ends[] = {"", "-GRP", "-WEB", "-BluRay", "-GRP[rarbg]", ".mkv", "-GRP.mkv", " [ABCD1234]"};
  // Two empty entries out of four leave about half of the names without anything in front.
  const char* starts[] = {"", "", "[Grp] ", "www.site.com - "};
  // The seed is fixed and the draws use the remainder instead of a library distribution, whose
  // results may differ between standard libraries. The same 4000 names are thus made on every
  // platform, and a failure can be repeated.
  std::mt19937 rng(154);
  size_t made = 0;
  // Reset so that the limits at the end apply to the generated names alone, without the table's.
  quick = 0;
  for (int i = 0; i < 4000; ++i) {
    std::string name = starts[rng() % std::size(starts)];
    const char* sep = seps[rng() % std::size(seps)];
    // Gives 1 to 7 words.
    const int n = 1 + int(rng() % 7);
    // The separator goes before each word but the first. Some words carry a space or dot of their
    // own, so a name can mix separators even though just one is drawn for it.
    for (int w = 0; w < n; ++w) name += std::string(w ? sep : "") + words[rng() % std::size(words)];
    name += ends[rng() % std::size(ends)];
    ++made;
    quick += check(name);
  }
  // Both readings are met often enough to be compared.
  EXPECT_GT(quick, made / 4);
  // With 4000 names made, the quick answers must lie between 1001 and 3999, so at least one name
  // is declined as well.
  EXPECT_LT(quick, made);
}
