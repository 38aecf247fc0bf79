/*
 * Exercises reading a journal back: request parameters become a Query, find and page return
 * matches newest first, and exportTo sends them as text lines, oldest first, to a sink. The two
 * parameterised fixtures run the same queries on a running journal and on the same folder opened
 * again, because the memory list and the stored lines have to give equal answers. Later tests
 * cover damaged and repeated lines, a sink that fails, and an export during which the files
 * rotate. Expected time stamps are in UTC, which a global test environment sets up.
 */
#include <atomic>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>

#include <fmt/format.h>

#include "base/jsonvalue.h"
#include "fixture.h"

namespace brindel::journal::testing {
namespace {

// The expected export texts hold UTC times, so the zone is fixed for the whole program before the
// tests run; tzset makes the C library take up the changed variable.
class UTC : public ::testing::Environment {
 public:
  void SetUp() override {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }
};
// The variable exists so that registration happens during static initialisation, before main runs
// the tests. GoogleTest owns the object from then on, so it must not be deleted here.
const auto* const utcEnv = ::testing::AddGlobalTestEnvironment(new UTC);

// A parameter that cannot be read or is out of range counts as absent and is not an error. A limit
// of 1001 therefore gives the standard 300, not the highest permitted 1000.
TEST(JournalQueryFrom, ReadsTheRequestParameters) {
  auto now = base::fromUnixMillis(1700000000000);
  struct Case {
    std::map<std::string, std::string> params;
    Query want;
  };
  // Builds the expected query from the standard one, so that a case names just the fields that
  // differ.
  auto q = [](auto fn) {
    Query x;
    x.limit = 300;
    fn(x);
    return x;
  };
  // The value of within is in seconds and is subtracted from now in milliseconds. 60 gives
  // 1700000000000 - 60000, and 1699999999.5 gives 1700000000000 - 1699999999500 = 500. Exactly
  // 1700000000 would give 0, which is the same as no bound.
  std::vector<Case> cases = {
      {{}, q([](Query&) {})},
      {{{"limit", "0"}}, q([](Query&) {})},
      {{{"limit", "1001"}}, q([](Query&) {})},
      {{{"limit", "many"}}, q([](Query&) {})},
      {{{"limit", "-5"}}, q([](Query&) {})},
      {{{"limit", "1000"}}, q([](Query& x) { x.limit = 1000; })},
      {{{"limit", "1"}}, q([](Query& x) { x.limit = 1; })},
      {{{"level", "warn"}, {"q", "  Slow disk \t"}}, q([](Query& x) {
         x.level = "warn";
         // Space around the search text is trimmed, but its case is kept here; ignoring case is
         // left to the search.
         x.text = "Slow disk";
       })},
      {{{"sys", "encode,playback"}}, q([](Query& x) { x.systems = {"encode", "playback"}; })},
      {{{"within", "60"}}, q([](Query& x) { x.since = 1700000000000 - 60000; })},
      {{{"within", "0"}}, q([](Query&) {})},
      {{{"within", "soon"}}, q([](Query&) {})},
      {{{"within", "360044444444444444444"}}, q([](Query&) {})},  // back before 1970: no bound
      {{{"within", "inf"}}, q([](Query&) {})},
      {{{"within", "1700000000"}}, q([](Query&) {})},
      {{{"within", "1699999999.5"}}, q([](Query& x) { x.since = 500; })},
      {{{"before", "120"}, {"after", "7"}}, q([](Query& x) {
         x.before = 120;
         x.after = 7;
       })},
      {{{"before", "12x"}, {"after", ""}}, q([](Query&) {})},
  };
  for (auto& c : cases) {
    auto got = queryFrom(paramsOf(c.params), now);
    std::string where;
    // Names the parameters of the case in a failure message, since the loop has no other label.
    for (auto& [k, v] : c.params) where += k + "=" + v + " ";
    EXPECT_EQ(got.level, c.want.level) << where;
    EXPECT_EQ(got.systems, c.want.systems) << where;
    EXPECT_EQ(got.text, c.want.text) << where;
    EXPECT_EQ(got.since, c.want.since) << where;
    EXPECT_EQ(got.before, c.want.before) << where;
    EXPECT_EQ(got.after, c.want.after) << where;
    EXPECT_EQ(got.limit, c.want.limit) << where;
  }
}

// A small journal of distinct records, searched once from memory (a running journal)
// and once from its files alone (the same folder opened again).
class JournalFilter : public ::testing::TestWithParam<bool> {
 protected:
  // The numbers in the margin are those the journal gives out, because the records are added in
  // this order to an empty folder. The parameter is true for a search in memory; false closes the
  // journal and opens the folder again, which starts with an empty memory list.
  void SetUp() override {
    j_ = *Journal::open(dir_.path(), 100 * kMiB);
    std::vector<Record> rs = {
        rec("info", "server", "Listening on port 8080"),                                       // 1
        rec("warn", "encode", "Slow encode of <Movie>"),                                       // 2
        rec("error", "playback", "Playback failed", {"at segment 4", "Retry later"}),          // 3
        rec("debug", "encode", "frame stats"),                                                 // 4
        rec("info", "catalog", "See " + console::link("http://target.example/x", "the docs")), // 5
        rec("warn", "Encode", "capitalised system"),                                           // 6
        rec("info", "server", console::yellow("coloured") + " word"),                          // 7
        rec("info", "db", "\xc3\x9cn\xc3\xaf" "code \xc3\x84RGER"),                               // 8 Ünïcode ÄRGER
        rec("info", "server", "quote \"this\" & back\\slash"),                                 // 9
    };
    for (auto& r : rs) j_->add(r);
    if (!GetParam()) {
      j_->close();
      j_ = *Journal::open(dir_.path(), 100 * kMiB);
      // Without this check the second variant could be answered from memory and prove nothing
      // about the files.
      ASSERT_TRUE(j_->memory().empty());
    }
  }
  void TearDown() override { j_->close(); }

  // Declared before the journal, so it is destroyed after it, and the folder is still there while
  // the journal goes away.
  TempDir dir_;
  std::shared_ptr<Journal> j_;
};

// The level is a minimum: warn finds warnings and the error, info leaves out just the debug record
// 4. An unknown level, or one in another case, filters nothing. Systems are compared exactly, so
// Encode finds record 6 alone. Text is compared without regard to case, also beyond ASCII, in the
// message and its further lines. Link addresses and colour codes are not part of the text.
TEST_P(JournalFilter, LevelSystemAndText) {
  struct Case {
    std::map<std::string, std::string> params;
    std::vector<int64_t> want;
  };
  // Searching for <movie> or quotes is a real test in the file variant, as the stored line holds
  // these characters in escaped form.
  std::vector<Case> cases = {
      {{}, {9, 8, 7, 6, 5, 4, 3, 2, 1}},
      {{{"level", "warn"}}, {6, 3, 2}},
      {{{"level", "error"}}, {3}},
      {{{"level", "info"}}, {9, 8, 7, 6, 5, 3, 2, 1}},
      {{{"level", "verbose"}}, {9, 8, 7, 6, 5, 4, 3, 2, 1}},
      {{{"level", "Warn"}}, {9, 8, 7, 6, 5, 4, 3, 2, 1}},
      {{{"sys", "encode,playback"}}, {4, 3, 2}},
      {{{"sys", "Encode"}}, {6}},
      {{{"level", "warn"}, {"sys", "encode"}}, {2}},
      {{{"q", "<movie>"}}, {2}},
      {{{"q", "  SLOW "}}, {2}},
      {{{"q", "retry"}}, {3}},
      {{{"q", "the docs"}}, {5}},
      {{{"q", "target.example"}}, {}},
      {{{"q", "33m"}}, {}},
      {{{"q", "coloured word"}}, {7}},
      {{{"q", "\xc3\xa4rger"}}, {8}},         // ärger
      {{{"q", "\xc3\x9cN\xc3\x8f"}}, {8}},    // ÜNÏ
      {{{"q", "\"this\" &"}}, {9}},
      {{{"q", "back\\slash"}}, {9}},
      {{{"q", "nothing like it"}}, {}},
      {{{"q", "info"}}, {}},  // the level word is no text of the message
  };
  for (auto& c : cases) {
    std::string where;
    for (auto& [k, v] : c.params) where += k + "=" + v + " ";
    auto found = j_->find(queryFrom(paramsOf(c.params)));
    EXPECT_EQ(numbersOf(found.records), c.want) << where;
    EXPECT_FALSE(found.more) << where;
  }
  auto found = j_->find(queryFrom(paramsOf({{"sys", "playback"}})));
  ASSERT_EQ(found.records.size(), 1u);
  // A match returns the whole record, with the further lines in their order.
  EXPECT_EQ(found.records[0].more, (std::vector<std::string>{"at segment 4", "Retry later"}));
  EXPECT_EQ(found.records[0].msg, "Playback failed");
}

// The flag tells whether at least one more match lies beyond the limit, not whether the page is
// full. Three records match warn: limit 3 fills the page and says false, limit 2 says true. Both
// number bounds are exclusive, so after 2 and before 6 give 5, 4 and 3.
TEST_P(JournalFilter, LimitSaysWhetherMoreMatch) {
  struct Case {
    std::map<std::string, std::string> params;
    std::vector<int64_t> want;
    bool more;
  };
  std::vector<Case> cases = {
      {{{"level", "warn"}, {"limit", "3"}}, {6, 3, 2}, false},
      {{{"level", "warn"}, {"limit", "2"}}, {6, 3}, true},
      {{{"limit", "1"}}, {9}, true},
      {{{"before", "4"}, {"limit", "2"}}, {3, 2}, true},
      {{{"before", "3"}, {"limit", "2"}}, {2, 1}, false},
      {{{"after", "7"}}, {9, 8}, false},
      {{{"after", "2"}, {"before", "6"}}, {5, 4, 3}, false},
      {{{"after", "9"}}, {}, false},
  };
  for (auto& c : cases) {
    std::string where;
    for (auto& [k, v] : c.params) where += k + "=" + v + " ";
    auto found = j_->find(queryFrom(paramsOf(c.params)));
    EXPECT_EQ(numbersOf(found.records), c.want) << where;
    EXPECT_EQ(found.more, c.more) << where;
  }
}

TEST_P(JournalFilter, PageObject) {
  // The member last is the newest number in the journal, not in the result: it is 9 although
  // nothing matches. A caller can pass it as after to ask for newer records only.
  auto page = j_->page(queryFrom(paramsOf({{"q", "nothing like it"}})));
  EXPECT_EQ(base::dumpJSON(page), R"({"records":[],"more":false,"last":9,"debug":false})");
  page = j_->page(queryFrom(paramsOf({{"sys", "encode"}, {"limit", "1"}})));
  auto t = std::to_string(1700000000000);
  EXPECT_EQ(base::dumpJSON(page),
            R"({"records":[{"n":4,"t":)" + t + R"(,"l":"debug","s":"encode","m":"frame stats"}],"more":true,"last":9,"debug":false})");
}

// Gives the variants readable names in the test output in place of 0 and 1.
INSTANTIATE_TEST_SUITE_P(MemoryAndFiles, JournalFilter, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Memory" : "Files"; });


// The filter of stored lines reads terminal marks as the console strips them: a message
// found in memory is found in the files too. Messages with marks the console leaves as
// they are (the fuzzer's finds among them).
TEST(JournalFilterOfLines, FilesFindWhatMemoryFinds) {
  struct Case {
    const char* msg;
    const char* q;
  };
  const Case cases[] = {
      // A link whose end the console does not see, then a link that ends.
      {"See \x1b]8;;hMtp://x.example/\x0b\\the docs\x1b]8;;\x1b\\", "the docs"},
      {"See \x1b]8;;http://x.example/+\\the guide\x1b]8;;\x1b\\", "the guide"},  // a backslash in its address
      {"\x1bxyz match m", "match"},                   // an ESC that starts no colour
      {"\x1b[1;2x bold words m", "bold words"},     // a colour code that does not end in m
      {"literal \\u001b[1m text", "u001b[1m text"},  // an escape written as text
      {"\x1b]8;;http://a/\x1b\\linked\x1b]8;;\x1b\\ \x1b[31mred\x1b[0m", "linked red"},
  };
  TempDir dir;
  auto j = *Journal::open(dir.path(), 100 * kMiB);
  for (auto& c : cases) j->add(rec("info", "server", c.msg));
  // Captures the variable j by reference, so after the journal is opened again below the same
  // function searches the new one.
  auto find = [&](const char* q) { return numbersOf(j->find(queryFrom(paramsOf({{"q", q}}))).records); };
  std::vector<std::vector<int64_t>> inMemory;
  // These searches must run before close, while the records are still in the memory list.
  for (auto& c : cases) inMemory.push_back(find(c.q));
  j->close();
  j = *Journal::open(dir.path(), 100 * kMiB);
  for (size_t i = 0; i < std::size(cases); ++i) {
    // Record i + 1 is required here as well as equal results, because two empty answers would
    // agree too.
    EXPECT_EQ(inMemory[i], (std::vector<int64_t>{int64_t(i + 1)})) << cases[i].msg;
    EXPECT_EQ(find(cases[i].q), inMemory[i]) << cases[i].msg;
  }
  j->close();
}
// Records of about 450 bytes in segments of 1 MiB: 6000 of them rotate twice, so the
// oldest are gone and the rest spread over memory, brindel.1.log and brindel.log.
constexpr int64_t kRecords = 6000;
class JournalPaging : public ::testing::TestWithParam<bool> {
 protected:
  // Makes the properties of a record follow from its number: multiples of 7 are warnings, odd and
  // even numbers have systems of their own, and times are one second apart. The tests can then
  // compute what a query must find, for example multiples of 14 for warnings of the system even.
  void SetUp() override {
    j_ = *Journal::open(dir_.path(), 2 * kMiB);
    for (int i = 1; i <= kRecords; ++i) {
      std::string level = i % 7 == 0 ? "warn" : "info";
      j_->add(rec(level, i % 2 ? "odd" : "even", fmt::format("record {} ", i) + std::string(380, 'x'),
                  {}, 1700000000000 + i * 1000));
    }
    if (GetParam()) {
      // Runs on: memory holds the newest 3000 records, the files older ones too.
      ASSERT_TRUE(eventually([&] {
        // The memory list has a record before the file does, so the last number in the current
        // file shows when writing has caught up.
        auto ns = numbersIn(dir_ / "brindel.log");
        return !ns.empty() && ns.back() == kRecords;
      }));
      // The list is halved by record 3001, which leaves 1501 to 3001, and again by record 4501,
      // which leaves 3001 to 4501. It is full once more at 6000.
      EXPECT_EQ(j_->memory().front().N, 3001);
    } else {
      j_->close();
      j_ = *Journal::open(dir_.path(), 2 * kMiB);
      EXPECT_EQ(j_->last(), kRecords);
    }
    // Read from the file because it depends on the exact line lengths where a segment ends. The
    // two checks make sure that records were rotated out and that the files still reach further
    // back than memory.
    oldest_ = numbersIn(dir_ / "brindel.1.log").front();
    EXPECT_GT(oldest_, 1);
    EXPECT_LT(oldest_, 3001);  // older than the memory list reaches
  }
  void TearDown() override { j_->close(); }

  // Every page of a query, following "before" from the oldest record of each page.
  std::vector<int64_t> pageThrough(std::map<std::string, std::string> params, int& pages) {
    std::vector<int64_t> all;
    pages = 0;
    for (;;) {
      auto found = j_->find(queryFrom(paramsOf(params)));
      ++pages;
      for (auto& r : found.records) all.push_back(r.N);
      if (!found.more) break;
      // Results are newest first, so the last one is the oldest of the page. The bound is
      // exclusive, and the next page starts just below it without repeating it.
      params["before"] = std::to_string(found.records.back().N);
      // Ends the loop if the flag stays true by mistake, so that the test fails on its numbers
      // instead of running on.
      if (pages > 100) break;
    }
    return all;
  }

  TempDir dir_;
  std::shared_ptr<Journal> j_;
  int64_t oldest_ = 0;
};

TEST_P(JournalPaging, PagesCoverEveryRecordOnceAcrossTheRotation) {
  int pages = 0;
  auto all = pageThrough({{"limit", "250"}}, pages);
  std::vector<int64_t> want;
  for (int64_t n = kRecords; n >= oldest_; --n) want.push_back(n);
  EXPECT_EQ(all, want);
  // The division rounds up: 251 records would need 2 pages and 500 also 2, since a last page that
  // is exactly full says there is no more.
  EXPECT_EQ(pages, int((want.size() + 249) / 250));

  auto warns = pageThrough({{"limit", "100"}, {"level", "warn"}, {"sys", "even"}}, pages);
  want.clear();
  for (int64_t n = kRecords; n >= oldest_; --n)
    if (n % 7 == 0 && n % 2 == 0) want.push_back(n);
  EXPECT_EQ(warns, want);
}

TEST_P(JournalPaging, AfterAndSince) {
  // Far enough back that the memory list of a running journal is not complete.
  auto found = j_->find(
      queryFrom(paramsOf({{"after", std::to_string(oldest_ + 5)}, {"level", "warn"}, {"sys", "even"}, {"limit", "1000"}})));
  std::vector<int64_t> want;
  for (int64_t n = kRecords; n > oldest_ + 5; --n)
    if (n % 14 == 0) want.push_back(n);
  EXPECT_EQ(numbersOf(found.records), want);
  found = j_->find(queryFrom(paramsOf({{"after", std::to_string(oldest_ + 5)}, {"limit", "3"}})));
  // With a limit the newest matches win, not those nearest to the lower bound.
  EXPECT_EQ(numbersOf(found.records), (std::vector<int64_t>{kRecords, kRecords - 1, kRecords - 2}));
  EXPECT_TRUE(found.more);
  found = j_->find(queryFrom(paramsOf({{"after", std::to_string(kRecords)}})));
  EXPECT_TRUE(found.records.empty());

  // New records after the page's "last" come from memory.
  int64_t last = j_->last();
  // The times go on from the last record, which keeps time and number in the same order for the
  // searches by time below.
  j_->add(rec("info", "odd", "new one", {}, 1700000000000 + (kRecords + 1) * 1000));
  j_->add(rec("info", "odd", "new two", {}, 1700000000000 + (kRecords + 2) * 1000));
  found = j_->find(queryFrom(paramsOf({{"after", std::to_string(last)}})));
  EXPECT_EQ(numbersOf(found.records), (std::vector<int64_t>{kRecords + 2, kRecords + 1}));

  // The first start lies within the memory list of a running journal, the second near the oldest
  // record, where the files have to be read.
  for (int64_t from : {kRecords - 5, oldest_ + 2}) {
    Query q;
    q.since = 1700000000000 + from * 1000;
    // Set directly on the query, so the range that queryFrom enforces for a request does not apply
    // and one page can hold the whole result.
    q.limit = 10000;
    found = j_->find(q);
    ASSERT_FALSE(found.records.empty());
    EXPECT_EQ(found.records.front().N, kRecords + 2);
    // The time bound is inclusive: the record made exactly at since belongs to the result. From
    // 5995 to 6002 that makes 8 records.
    EXPECT_EQ(found.records.back().N, from);
    EXPECT_EQ(int64_t(found.records.size()), kRecords + 2 - from + 1);
  }
  EXPECT_FALSE(found.more);
}

TEST_P(JournalPaging, ASearchThatMatchesNothing) {
  auto found = j_->find(queryFrom(paramsOf({{"q", "no such words"}})));
  EXPECT_TRUE(found.records.empty());
  EXPECT_FALSE(found.more);
  found = j_->find(queryFrom(paramsOf({{"q", "record 77 "}})));
  ASSERT_EQ(numbersOf(found.records), (std::vector<int64_t>{}));  // rotated away
  // This record stands near the start of the older file, so the search has to go back almost to
  // the end of what is kept.
  auto n = std::to_string(oldest_ + 1);
  found = j_->find(queryFrom(paramsOf({{"q", "record " + n + " "}})));
  EXPECT_EQ(numbersOf(found.records), (std::vector<int64_t>{oldest_ + 1}));
}

INSTANTIATE_TEST_SUITE_P(MemoryAndFiles, JournalPaging, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Running" : "Reopened"; });

TEST(JournalSearch, ReadsPastDamagedLinesAndRepeats) {
  TempDir dir;
  // The number is set by hand, which lets the test write the same record into two files and leave
  // others torn.
  auto line = [](int64_t n, std::string msg) {
    Record r = rec("info", "a", std::move(msg), {}, 1700000000000 + n);
    r.N = n;
    return encodeRecord(r) + "\n";
  };
  // An older file cut off mid-line, a current file with garbage and records that the
  // older one holds too (as after a crash during a rotation).
  spit(dir / "brindel.1.log", line(1, "one") + line(2, "two") + line(3, "three") + R"({"n":4,"t":17000000)");
  // Record 3 is whole in both files and must come out once. Record 4 is torn at the end of the
  // older file and again here, so it has to be taken from the complete line that follows.
  spit(dir / "brindel.log", line(3, "three") + "not json at all\n" + R"({"n":4,"t":1,"l":"info","s":"a","m":"tor)" +
                                "\n" + line(4, "four") + "\n\n" + line(5, "five"));
  auto j = *Journal::open(dir.path(), 100 * kMiB);
  EXPECT_EQ(j->last(), 5);
  auto found = j->find(Query{});
  EXPECT_EQ(numbersOf(found.records), (std::vector<int64_t>{5, 4, 3, 2, 1}));
  std::string text;
  ASSERT_TRUE(j->exportTo([&](std::string_view b) -> base::Result<void> {
                  text.append(b);
                  return {};
                },
                Query{}));
  std::vector<std::string> msgs;
  // Cuts off the fixed columns before the message: 23 characters of time, 5 of level and 9 of
  // system, each followed by two spaces, make 43.
  for (auto& l : linesOf(text)) msgs.push_back(l.substr(43));
  EXPECT_EQ(msgs, (std::vector<std::string>{"one", "two", "three", "four", "five"}));
  j->close();
}

// Collects the export in one string. The sink may be called several times, so it appends. The
// check is an EXPECT because an ASSERT cannot be used in a function that returns a value.
std::string exportOf(const Journal& j, const Query& q) {
  std::string out;
  auto r = j.exportTo(
      [&](std::string_view b) -> base::Result<void> {
        out.append(b);
        return {};
      },
      q);
  EXPECT_TRUE(r.has_value());
  return out;
}

TEST(JournalExport, TextLinesOldestFirst) {
  TempDir dir;
  auto j = *Journal::open(dir.path(), 100 * kMiB);
  j->add(rec("info", "server", "Listening on " + console::link("http://127.0.0.1:8080", "127.0.0.1:8080"), {},
             1700000000123));
  // The same second again (its stamp made once), a system name that is not ASCII.
  j->add(rec("info", "vid\xc3\xa9o", "Ready", {}, 1700000000999));
  j->add(rec("warn", "encode", console::yellow("Slow") + " pass", {"row one", console::bold("row two")}, 1700000001005));
  j->add(rec("debug", "transcoding", "long system word", {}, 1700000002000));
  j->close();

  // Columns are padded by characters and not bytes, so the é takes one place. A system name longer
  // than its column is written in full and pushes the message to the right. Further lines are
  // indented to the message column, and colours and link addresses are gone.
  std::string want =
      "2023-11-14 22:13:20.123  INFO   server     Listening on 127.0.0.1:8080\n"
      "2023-11-14 22:13:20.999  INFO   vid\xc3\xa9o      Ready\n"
      "2023-11-14 22:13:21.005  WARN   encode     Slow pass\n"
      "                                           row one\n"
      "                                           row two\n"
      "2023-11-14 22:13:22.000  DEBUG  transcoding  long system word\n";
  Query all;
  // As bounds for find these two would leave nothing, since no number is below 2 and above 5 at
  // once. The full text below therefore shows that they are ignored.
  all.before = 2;  // number bounds and the limit are not used by the export
  all.after = 5;
  all.limit = 1;
  EXPECT_EQ(exportOf(*j, all), want);

  Query warn;
  warn.level = "warn";
  EXPECT_EQ(exportOf(*j, warn), "2023-11-14 22:13:21.005  WARN   encode     Slow pass\n"
                                "                                           row one\n"
                                "                                           row two\n");
  Query since;
  // One millisecond after the warning, so only the debug record remains.
  since.since = 1700000001006;
  EXPECT_EQ(exportOf(*j, since), "2023-11-14 22:13:22.000  DEBUG  transcoding  long system word\n");
}

TEST(JournalExport, StopsAtTheSinksError) {
  TempDir dir;
  auto j = *Journal::open(dir.path(), 100 * kMiB);
  // At 144 bytes a line this is about 288,000 bytes of text, so most of the export is still ahead
  // when the sink fails. One call in total then means that it really stopped.
  for (int i = 0; i < 2000; ++i) j->add(rec("info", "a", std::string(100, 'x')));
  j->close();
  int calls = 0;
  auto r = j->exportTo(
      [&](std::string_view) -> base::Result<void> {
        ++calls;
        return base::fail(base::ErrorKind::IO, "connection reset");
      },
      Query{});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "connection reset");
  EXPECT_EQ(calls, 1);
}

// A writer thread keeps the files turning over while the test exports three times. Files change
// their names during a rotation, so an export that looked them up by name as it went along could
// read one twice.
TEST(JournalExport, WhileFilesRotateNoRecordComesTwice) {
  TempDir dir;
  auto j = *Journal::open(dir.path(), 2 * kMiB);
  std::atomic<bool> stop{false};
  std::thread logger([&] {
    // The flag ends the loop in the normal case; the count bounds it. Record i gets number i + 1,
    // as the folder starts empty.
    for (int i = 0; !stop && i < 200000; ++i) {
      j->add(rec("info", "a", fmt::format("busy {} ", i) + std::string(900, 'y')));
      // Paced, so that the files turn over while the reader reads rather than all before.
      if (i % 16 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  // The number of the current file's first record (0 while it has none), from its first line.
  auto firstOfCurrent = [&] {
    // Opens the file by name on every call, so it sees whichever file is current at that moment.
    std::ifstream in(dir / "brindel.log");
    std::string line;
    if (!std::getline(in, line)) return int64_t(0);
    auto h = head(line);
    return h ? h->n : int64_t(0);
  };
  // Once a file has rotated, an export is long enough to reach the sink while it reads.
  auto rounds = [&] {
    ASSERT_TRUE(eventually([&] { return fs::exists(dir / "brindel.1.log"); }));
    for (int round = 0; round < 3; ++round) {
      SCOPED_TRACE(round);
      // The sink's first call comes while the files are open: it waits there for the current
      // file to rotate, so that every round reads across a rotation.
      bool rotated = false, waited = false;
      std::string text;
      auto r = j->exportTo(
          [&](std::string_view b) -> base::Result<void> {
            if (!waited) {
              waited = true;
              // The first number identifies the current file, and a different one that is not 0
              // means a new file has taken its place and already has a record.
              int64_t at = firstOfCurrent();
              rotated = eventually([&] {
                int64_t now = firstOfCurrent();
                return now != 0 && now != at;
              });
            }
            text.append(b);
            return {};
          },
          Query{});
      ASSERT_TRUE(r.has_value());
      ASSERT_TRUE(rotated) << "no rotation during the export";
      int64_t prev = 0;
      size_t count = 0;
      for (auto& l : linesOf(text)) {
        auto sp = l.find("busy ");
        ASSERT_NE(sp, std::string::npos);
        // Parsing stops at the space after the number, so the filler does not disturb it.
        int64_t i = std::stoll(l.substr(sp + 5));
        // Numbers must rise strictly, which rules out repeats and steps back. Gaps are allowed
        // here, because this test is about records that come twice.
        ASSERT_GT(i + 1, prev) << "record " << i + 1 << " after " << prev;
        prev = i + 1;
        ++count;
      }
      // A record takes about 965 bytes, so a full segment of 1 MiB holds some 1,080 of them. A
      // count above 1000 thus needs about a whole file's worth.
      EXPECT_GT(count, 1000u) << "the export reads the older file and the current one";
    }
  };
  rounds();  // a failed check ends the rounds, not the logger's join
  // The flag must be set before the join, or the test would wait for all 200000 records. The join
  // comes before close, so that nothing is added to a journal being closed.
  stop = true;
  logger.join();
  j->close();
}

}  // namespace
}  // namespace brindel::journal::testing
