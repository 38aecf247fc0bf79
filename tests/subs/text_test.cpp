/*
 * Checks charset detection for subtitle files from two sides. The first test writes a sample line
 * in the code page listed for each language, expects charset() to name that page, then has ffmpeg
 * convert the file and compares the parsed cue with the sample. The second feeds charset() fixed
 * byte strings where Unicode validity, a byte order mark or the one MiB limit decides the answer.
 * An empty result stands for text that needs no code page, and also for a file that could not be
 * read.
 */
#include <iconv.h>

#include <map>
#include <string>

#include <gtest/gtest.h>

#include "fixtures.h"  // the media toolkit tests' folders and ffmpeg runs
#include "subs/text.h"
#include "subs/vtt.h"

using namespace brindel::subs;
using fftest::TempDir;

namespace {

// The text converted by iconv from UTF-8 to the code page; empty when it cannot be.
std::string encodeAs(const std::string& utf8, const std::string& page) {
  iconv_t cd = iconv_open(page.c_str(), "UTF-8");
  if (cd == iconv_t(-1)) return "";
  // Four output bytes per input byte, plus 16 to spare, let a single iconv call do the whole
  // conversion.
  std::string in = utf8, out(utf8.size() * 4 + 16, '\0');
  char* ip = in.data();
  char* op = out.data();
  size_t il = in.size(), ol = out.size();
  size_t r = iconv(cd, &ip, &il, &op, &ol);
  iconv_close(cd);
  if (r == size_t(-1) || il != 0) return "";
  // ol is the space left over. The Russian sample is 30 bytes of UTF-8, so the buffer has 136;
  // CP1251 needs 17, ol ends at 119 and 17 bytes stay.
  out.resize(out.size() - ol);
  return out;
}

// A line of each table language in its own script.
const std::map<std::string, std::string> kSample = {
    {"ru", "Привет, как дела?"}, {"uk", "Привіт, ґанок і їжак"}, {"be", "Добры дзень, ўсім"},
    {"bg", "Здравей, свят"},     {"sr", "Здраво, ђак и ћуп"},    {"mk", "Здраво, ѓом и ќоф"},
    {"pl", "Zażółć gęślą jaźń"}, {"cs", "Příliš žluťoučký kůň"}, {"sk", "Ďakujem, ľúbim ťa"},
    {"hu", "Árvíztűrő tükörfúrógép"}, {"ro", "Bună ziua, îţi mulţumesc"}, {"hr", "Čćđšž, hvala"},
    {"sl", "Čez šumeče žage"},   {"bs", "Đak čita šta"},          {"el", "Καλημέρα κόσμε"},
    {"tr", "Günaydın, şöyle ığdır"}, {"he", "שלום עולם"},        {"ar", "مرحبا بالعالم"},
    {"fa", "سلام بر شما، پدر"},          {"et", "Tere õhtust, šokk"},     {"lv", "Labdien, ļoti ņipri"},
    {"lt", "Ačiū, ėjo į ūkį"},   {"vi", "Xin chào ông"},          {"th", "สวัสดีครับ"},
    {"zh", "你好，世界"},           {"ja", "こんにちは世界"},          {"ko", "안녕하세요 세계"},
};

}  // namespace

TEST(Charset, EveryTableRowReadsBackThroughTheConverter) {
  // kSample has 27 entries too, so a new table row needs both a sample and a higher count here.
  ASSERT_EQ(langCharsets().size(), 27u);
  TempDir dir;
  for (const auto& [lang, page] : langCharsets()) {
    SCOPED_TRACE(std::string(lang));
    ASSERT_TRUE(kSample.count(std::string(lang)));
    const std::string& text = kSample.at(std::string(lang));
    std::string bytes = encodeAs(text, std::string(page));
    ASSERT_FALSE(bytes.empty()) << "iconv cannot write " << page;
    std::string srt = dir.file(std::string(lang) + ".srt");
    fftest::writeFile(srt, "1\n00:00:01,000 --> 00:00:02,000\n" + bytes + "\n");

    // The made-up region checks that the part after the hyphen does not disturb the lookup.
    EXPECT_EQ(charset(srt, std::string(lang) + "-XX"), page);
    // The converter takes the name and gives the text back in UTF-8.
    std::string vtt = dir.file(std::string(lang) + ".vtt");
    ASSERT_NO_FATAL_FAILURE(fftest::ffmpegOrDie({"-sub_charenc", std::string(page), "-i", srt, vtt}));
    VTT v = parseVTTText(fftest::readText(vtt));
    ASSERT_EQ(v.cues.size(), 1u);
    EXPECT_EQ(v.cues[0].text, text);
  }
}

TEST(Charset, UnicodeFilesAndLanguages) {
  TempDir dir;
  const std::string latin1 = "Caf\xE9 cr\xE8me, d\xE9j\xE0 vu\n";
  struct Case {
    const char* name;
    std::string bytes;
    const char* lang;
    const char* want;
  };
  const std::string mib(1 << 20, 'a');
  // The limit falls after \xE2, so the first MiB ends in an unfinished character that must not
  // count as invalid.
  std::string cutThree = std::string((1 << 20) - 1, 'a') + "\xE2\x82\xAC tail";  // € cut after its first byte
  std::string cutTwo = std::string((1 << 20) - 2, 'a') + "\xE2\x82\xAC tail";    // and after its second
  const std::vector<Case> cases = {
      {"latin-1 in French", latin1, "fr", "CP1252"},
      {"the same bytes in Polish", latin1, "pl-PL", "CP1250"},
      {"in Russian, upper case", latin1, "RU", "CP1251"},
      {"without a language", latin1, "", "CP1252"},
      {"ascii", "plain text\n", "ru", ""},
      {"utf-8", "Привет\n", "ru", ""},
      {"utf-16 le whatever follows", "\xFF\xFE\xE9\x00\xFF", "ru", ""},
      {"utf-16 be", "\xFE\xFF\x00\xE9", "ja", ""},
      {"exactly one MiB of utf-8", mib, "ru", ""},
      {"utf-8 over a MiB, limit inside a character (1 of 3 bytes)", cutThree, "ru", ""},
      {"utf-8 over a MiB, limit inside a character (2 of 3 bytes)", cutTwo, "ru", ""},
      {"a MiB ending in a lone legacy byte", std::string((1 << 20) - 1, 'a') + "\xE9", "ru", ""},
      {"invalid inside the first MiB", "\xE9" + mib, "el", "CP1253"},
      {"one legacy byte", "\xE9", "zh-Hans", "GB18030"},
  };
  // A sequence cut short passes only at the one MiB limit: a lone \xE9 as the last byte of a full
  // MiB gives "", while a file holding just that byte gets its language's page.
  for (const Case& c : cases) {
    std::string p = dir.file("f.srt");
    fftest::writeFile(p, c.bytes);
    EXPECT_EQ(charset(p, c.lang), c.want) << c.name;
  }
  EXPECT_EQ(charset(dir.file("missing.srt"), "ru"), "");
  EXPECT_EQ(charset(dir.path, "ru"), "");  // a folder reads nothing: empty is valid UTF-8
}
