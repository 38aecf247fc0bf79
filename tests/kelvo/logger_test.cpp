/*
 * Checks how log calls become records and how records become lines of text. Most tests put a
 * handler that stores records in memory behind a Logger and compare the stored fields. The line
 * layout is checked on LineFormatter alone, and StreamHandler on a memory stream and on the stderr
 * of a child process. The handler set through setLogHandler is shared by the process, so the test
 * that swaps it puts a fresh one in place at its end.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <regex>

#include "kelvo/logger.h"

namespace {

using namespace kelvo;

// A handler that keeps what it is given, filtered by its level like the stream handler.
class Keep : public LogHandler {
 public:
  // A larger number means more detail, so a record passes when its level is not above the
  // handler's. Records are kept even without a formatter; lines grow only once one is set, so the
  // two vectors need not match in size.
  void handle(const LogRecord& r) override {
    if (static_cast<int>(r.level) > level) return;
    records.push_back(r);
    if (fmt) lines.push_back(fmt->format(r));
  }
  void setFormatter(std::shared_ptr<LogFormatter> f) override { fmt = std::move(f); }
  void setLevel(LogLevel l) override { level = static_cast<int>(l); }
  kelvo::Error close() override { return {}; }
  int level = 4;
  std::shared_ptr<LogFormatter> fmt;
  std::vector<LogRecord> records;
  std::vector<std::string> lines;
};

TEST(Logger, LineFormatPadsLevelAndPlace) {
  LineFormatter f;
  LogRecord r;
  r.message = "hello";
  r.loggerName = "tracker example.org";
  r.time = std::chrono::system_clock::now();
  struct Case {
    LogLevel level;
    std::string file;
    int line;
    std::string level8, place;
  } cases[] = {
      {LogLevel::Info, "/src/kelvo/a.cpp", 7, "INFO    ", "a.cpp:7 "},
      {LogLevel::Critical, "x/peerconnection.cpp", 1234, "CRITICAL", "peerconnection.cpp:1234"},
      {static_cast<LogLevel>(7), "???", 0, "UNKNOWN ", "???:0   "},
  };
  for (auto& c : cases) {
    r.level = c.level;
    r.filename = c.file;
    r.line = c.line;
    std::string line = f.format(r);
    // 19 characters of local time, then the fields separated by single blanks.
    ASSERT_GE(line.size(), 20u);
    EXPECT_TRUE(std::regex_match(line.substr(0, 19), std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)"))) << line;
    EXPECT_EQ(line.substr(19), " " + c.level8 + " [tracker example.org] " + c.place + " hello") << line;
  }
}

TEST(Logger, FormsAndCallSite) {
  auto h = std::make_shared<Keep>();
  h->level = 5;
  Logger log("t", h);
  log.info("a", "b", 1, 2, "c");
  log.infoln("a", 1, "b");
  log.infof("got {} peers", 3);
  // Must stay directly below the infof call, as the expected call site is this line less one.
  int line = __LINE__ - 1;
  ASSERT_EQ(h->records.size(), 3u);
  EXPECT_EQ(h->records[0].message, "ab1 2c");  // blanks only between two operands that are not text
  EXPECT_EQ(h->records[1].message, "a 1 b\n");
  EXPECT_EQ(h->records[2].message, "got 3 peers");
  EXPECT_EQ(h->records[2].line, line);
  EXPECT_TRUE(h->records[2].filename.ends_with("logger_test.cpp"));
  EXPECT_EQ(h->records[2].loggerName, "t");
  EXPECT_FALSE(h->records[2].processName.empty());
  EXPECT_GT(h->records[2].processID, 0);

  // The logger's own level drops the info call before the handler sees it, so the count goes from
  // 3 to 4 through the warning alone.
  log.setLevel(LogLevel::Warning);
  log.info("dropped by the logger");
  log.warning("kept");
  EXPECT_EQ(h->records.size(), 4u);
  // The record is handed over before the throw, which is why it can be read afterwards.
  EXPECT_THROW(log.panicf("bad {}", "state"), PanicError);
  EXPECT_EQ(h->records.back().message, "bad state");
  EXPECT_EQ(h->records.back().level, LogLevel::Critical);
}

TEST(LoggerDeathTest, FatalLogsThenEndsTheProcess) {
  EXPECT_EXIT(
      {
        auto h = std::make_shared<StreamHandler>(stderr, LogLevel::Info);
        Logger log("fatal", h);
        log.fatalf("cannot go on: {}", "disk gone");
      },
      ::testing::ExitedWithCode(1), "CRITICAL \\[fatal\\] .*cannot go on: disk gone");
}

TEST(Logger, ProcessHandlerSwapAndDebug) {
  auto before = makeLogger("before");
  auto first = std::make_shared<Keep>();
  setLogHandler(first);
  auto a = makeLogger("a");
  EXPECT_TRUE(first->fmt) << "SetHandler gives the handler the engine's formatter";
  a->debug("hidden");  // the logger passes it; the handler at level 4 drops it
  a->info("shown");
  ASSERT_EQ(first->records.size(), 1u);
  // Reaches the handler already installed: "a" was made earlier and its debug record now gets
  // through.
  setLogDebug();
  a->debug("now shown");
  EXPECT_EQ(first->records.size(), 2u);

  auto second = std::make_shared<Keep>();
  setLogHandler(second);
  // A logger keeps the handler it was made with; the swap counts only for loggers made later.
  a->info("still to the first");
  makeLogger("b")->info("to the second");
  EXPECT_EQ(first->records.size(), 3u);
  ASSERT_EQ(second->records.size(), 1u);
  EXPECT_EQ(second->records[0].loggerName, "b");
  (void)before;
  // Leave a quiet handler for the other tests.
  setLogHandler(std::make_shared<Keep>());
}

TEST(Logger, StreamHandlerWritesWholeLines) {
  char* data = nullptr;
  size_t size = 0;
  std::FILE* mem = open_memstream(&data, &size);
  auto h = std::make_shared<StreamHandler>(mem, LogLevel::Info);
  Logger log("s", h);
  log.info("one");
  log.infoln("two");
  log.debug("three");
  // The stream sets data and size only on a flush or close, so the flush comes before the copy.
  // The buffer belongs to the caller and is freed after the close.
  std::fflush(mem);
  std::string out(data, size);
  std::fclose(mem);
  free(data);
  // "one" came without a line end and "two" with its own, yet each gives exactly one.
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 2) << out;
  EXPECT_NE(out.find("] logger_test.cpp:"), std::string::npos) << out;
  EXPECT_EQ(out.find("three"), std::string::npos);
  EXPECT_EQ(out.find("\x1b["), std::string::npos) << "no colours off a terminal";
}

}  // namespace
