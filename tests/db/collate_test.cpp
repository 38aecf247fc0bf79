#include "db/collate.h"

#include <algorithm>
#include <random>

#include "db/read.h"
#include "fixture.h"

namespace {

using namespace brindel::db;

int sign(int v) { return (v > 0) - (v < 0); }

TEST(Fold, FormsOfTexts) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"Hello, World!", "hello, world!"},
      {"Émile", "emile"},
      {"Œuvre", "oeuvre"},
      {"oeuvre", "oeuvre"},
      {"Straße", "strasse"},
      {"Łódź", "lodz"},
      {"Ærø", "aero"},
      {"Đorđe", "dorde"},
      {"İstanbul", "istanbul"},
      {"ıslak", "islak"},
      {"e\xCC\x81t\xC3\xA9", "ete"},  // combining acute after e, then é
      {"ΆΘΗΝΑ", "αθηνα"},
      {"Москва", "москва"},
      {"東京", "東京"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(fold(c.in), c.want) << c.in;
}

TEST(Compare, Orders) {
  struct Case {
    const char* a;
    const char* b;
    int want;
  } cases[] = {
      {"apple", "Banana", -1},     // case ignored
      {"B", "b", -1},              // only the last tie-break: bytes
      {"b", "B", 1},
      {"emile", "Émile", -1},      // equal folds; lower-cased e before é
      {"Émile", "Emilf", -1},      // folds decide before case
      {"Œuvre", "oeuvre", 1},      // fold ties, then œ after o in code points
      {"Straße", "strasse", 1},
      {"abc", "abcd", -1},         // a prefix first
      {"", "a", -1},
      {"東京", "東京", 0},          // above the table, equal texts
      {"서울", "東京", -1},         // Hangul decomposes into jamo, which sort first
      {"e\xCC\x81", "\xC3\xA9", -1},  // combining mark (general path): same fold, e before é
      {"Zoë", "zoe", 1},
      {"Ärger", "Arzt", -1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sign(compare(c.a, c.b)), c.want) << c.a << " vs " << c.b;
    EXPECT_EQ(sign(compare(c.b, c.a)), -c.want) << c.b << " vs " << c.a;
  }
}

TEST(Compare, FastPathsAgreeWithTheGeneralOne) {
  // Mixed texts of ASCII, Latin, Greek and Cyrillic letters, replacement letters, marks,
  // characters above the table and a few invalid bytes.
  const std::vector<std::string> parts = {"a", "A", "e", "E", "é", "É", "è", "o", "œ", "Œ", "ß", "ss", "ø", "Ø",
                                          "ł", "Ł", "ı", "I", "i", "İ", "α", "Ά", "ж", "Ж", "\xCC\x81", "ǅ",
                                          "ﬁ", "東", "京", "が", "か", "\xE3\x82\x99", "서", "ᄉ", "𝔸", "Ⅳ", "ⅳ",
                                          " ", "-", "1", "\xFF", "\xC3", "ẞ", "Å", "Å"};
  std::mt19937 rng(7);
  std::uniform_int_distribution<size_t> pick(0, parts.size() - 1), len(0, 5);
  auto make = [&] {
    std::string s;
    for (size_t n = len(rng); n > 0; --n) s += parts[pick(rng)];
    return s;
  };
  int decidedByTable = 0;
  for (int i = 0; i < 20000; ++i) {
    std::string a = make(), b = make();
    int general = sign(compareGeneral(a, b));
    ASSERT_EQ(sign(compare(a, b)), general) << a << " | " << b;
    int out = 0;
    if (compareFolded(a, b, out)) {
      ++decidedByTable;
      ASSERT_EQ(sign(out), general) << a << " | " << b;
    }
  }
  EXPECT_GT(decidedByTable, 1000);  // the table path was exercised
  // The ASCII path against the general one.
  const std::string ascii = "aAbBzZ09 _-~";
  std::uniform_int_distribution<size_t> pa(0, ascii.size() - 1);
  for (int i = 0; i < 5000; ++i) {
    std::string a, b;
    for (size_t n = len(rng); n > 0; --n) a += ascii[pa(rng)];
    for (size_t n = len(rng); n > 0; --n) b += ascii[pa(rng)];
    ASSERT_EQ(sign(compareLowerASCII(a, b)), sign(compareGeneral(a, b))) << a << " | " << b;
  }
}

// A stored sort key orders texts as the collation does: the same random mixed texts (NUL
// and byte 1 among them, which the key escapes) compared by key bytes and by Compare.
TEST(SortKey, BytesOrderAsTheCollation) {
  const std::vector<std::string> parts = {"a", "A", "é", "É", "œ", "oe", "ß", "ss", "ı", "I", "Ж", "\xCC\x81",
                                          "東", "Ⅳ", "ⅳ", " ", "1", "\xFF", std::string(1, '\0'), "\x01", "\x02"};
  std::mt19937 rng(11);
  std::uniform_int_distribution<size_t> pick(0, parts.size() - 1), len(0, 4);
  auto make = [&] {
    std::string s;
    for (size_t n = len(rng); n > 0; --n) s += parts[pick(rng)];
    return s;
  };
  for (int i = 0; i < 20000; ++i) {
    std::string a = make(), b = make();
    ASSERT_EQ(sign(sortKey(a).compare(sortKey(b))), sign(compare(a, b))) << a << " | " << b;
  }
}

TEST(Compare, TableGivesUpOnWhatItCannotFold) {
  int out = 0;
  EXPECT_FALSE(compareFolded("e\xCC\x81", "e", out));  // a combining mark
  EXPECT_FALSE(compareFolded("서울", "a", out));       // Hangul decomposes
  EXPECT_FALSE(compareFolded("Ⅳ", "a", out));          // has a lower case above U+206F
  EXPECT_TRUE(compareFolded("東京物語", "東京暮色", out));  // its own fold
  EXPECT_EQ(out, 1);
  EXPECT_FALSE(compareFolded("a\xFF", "a", out));       // invalid UTF-8
  EXPECT_TRUE(compareFolded("Ærø", "aero", out));
  EXPECT_GT(out, 0);
}

TEST(Collation, OrderByInSQL) {
  dbtest::TempDir dir;
  auto db = dbtest::mustOpen(dir.file("c.db"));
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->exec("CREATE TABLE t (name TEXT)"));
  std::vector<std::string> names = {"Zoë", "apple", "Banana", "Émile", "emile", "Œuvre", "oeuvre", "東京", "B", "b"};
  for (const auto& n : names) ASSERT_TRUE(db->exec("INSERT INTO t VALUES (?)", n));
  auto got = queryCol<std::string>(*db, "SELECT name FROM t ORDER BY name COLLATE UNICODE");
  auto want = names;
  std::sort(want.begin(), want.end(), [](const std::string& a, const std::string& b) { return compare(a, b) < 0; });
  EXPECT_EQ(got, want);
  EXPECT_EQ(got.front(), "apple");
  // The SQL function gives the key as a blob: plain ORDER BY on it is the collation's order.
  EXPECT_EQ(queryCol<std::string>(*db, "SELECT name FROM t ORDER BY sortkey(name)"), want);
  ASSERT_TRUE(db->close());
}

}  // namespace
