/*
 * Fills a journal, closes it, and lets it serve a download into an answer held in memory, which
 * the tests then take apart. Zip answers are unpacked with libzip and compared with the log files
 * on disk, byte for byte; text answers are compared with the expected lines. The recorded answer
 * also keeps the number of writes and whether a header came late, so the tests can check how the
 * download was sent as well as what it held. Times are expected in UTC, which is set for the whole
 * program.
 */
#include <zip.h>

#include "fixture.h"

#include "base/clock.h"

namespace brindel::journal::testing {
namespace {

// A header set after the first write raises headersAfterBody, because on a real connection the
// headers have to go out before the body.
struct Answer : DownloadAnswer {
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  int writes = 0;
  bool headersAfterBody = false;
  void setHeader(std::string_view name, std::string_view value) override {
    if (writes) headersAfterBody = true;
    headers.emplace_back(name, value);
  }
  base::Result<void> write(std::string_view data) override {
    ++writes;
    body.append(data);
    return {};
  }
  // The first header of that exact spelling wins; upper and lower case count as different. A
  // missing header and an empty one both give "".
  std::string header(std::string_view name) const {
    for (auto& [k, v] : headers)
      if (k == name) return v;
    return "";
  }
};

struct Entry {
  std::string name;
  std::string data;
  uint16_t method;
};

std::vector<Entry> unzipAll(const std::string& bytes) {
  std::vector<Entry> out;
  zip_error_t err;
  zip_error_init(&err);
  // The 0 leaves the buffer with the caller: libzip reads it in place, so bytes must outlive the
  // archive.
  zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &err);
  EXPECT_NE(src, nullptr);
  if (!src) return out;
  // ZIP_CHECKCONS asks libzip for stricter consistency checks, so a damaged archive fails to open.
  zip_t* za = zip_open_from_source(src, ZIP_RDONLY | ZIP_CHECKCONS, &err);
  EXPECT_NE(za, nullptr) << zip_error_strerror(&err);
  if (!za) {
    // Freed by hand only when opening fails; an opened archive owns its source and releases it in
    // zip_close.
    zip_source_free(src);
    return out;
  }
  for (zip_int64_t i = 0; i < zip_get_num_entries(za, 0); ++i) {
    zip_stat_t st;
    zip_stat_index(za, zip_uint64_t(i), 0, &st);
    // The data string gets its full size from the archive's directory first, so the read below
    // must fill it exactly.
    Entry e{st.name, std::string(st.size, '\0'), st.comp_method};
    zip_file_t* f = zip_fopen_index(za, zip_uint64_t(i), 0);
    EXPECT_NE(f, nullptr);
    if (f) {
      EXPECT_EQ(zip_fread(f, e.data.data(), e.data.size()), zip_int64_t(e.data.size()));
      zip_fclose(f);
    }
    out.push_back(std::move(e));
  }
  zip_close(za);
  return out;
}

class UTCZone : public ::testing::Environment {
 public:
  void SetUp() override {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }
};
// Registered while globals are initialised, before the tests run; googletest takes ownership and
// deletes it. In UTC, 1700000000 seconds is 2023-11-14 22:13:20, the time in the expected file
// names.
const auto* const zoneEnv = ::testing::AddGlobalTestEnvironment(new UTCZone);

TEST(JournalDownload, ZipHoldsEveryFileAsOnDisk) {
  TempDir dir, tmp;
  base::FakeClock clock(base::fromUnixMillis(1700000000000));
  Options o;
  o.clock = &clock;
  auto j = *Journal::open(dir / "logs", 2 * kMiB, o);
  // 1500 messages of over 1000 bytes are enough to make the journal use two files under its 2 MiB
  // limit. Every third record is a warning, so a filtered archive would differ plainly from the
  // files.
  for (int i = 0; i < 1500; ++i) j->add(rec(i % 3 ? "info" : "warn", "scan", fmt::format("record {} ", i) + std::string(1000, 'q')));
  j->close();
  auto files = j->files();
  ASSERT_EQ(files.size(), 2u);

  Answer w;
  // The level is passed on purpose: a zip carries the whole files, and the comparison below would
  // fail if the filter were applied.
  ASSERT_TRUE(j->serveDownload(w, paramsOf({{"format", "zip"}, {"level", "warn"}}), "brindel"));
  EXPECT_FALSE(w.headersAfterBody);
  EXPECT_EQ(w.header("Content-Type"), "application/zip");
  EXPECT_EQ(w.header("Content-Disposition"), "attachment; filename=\"brindel-journal-20231114-221320.zip\"");
  EXPECT_GT(w.writes, 1);  // sent in pieces
  // On average no more than 4096 bytes per write, so the archive is not gathered into one large
  // piece.
  EXPECT_LE(w.body.size(), size_t(w.writes) * 4096);
  auto entries = unzipAll(w.body);
  ASSERT_EQ(entries.size(), files.size());
  for (size_t i = 0; i < files.size(); ++i) {
    EXPECT_EQ(entries[i].name, files[i].filename().string());
    EXPECT_EQ(entries[i].data, slurp(files[i])) << entries[i].name;
    EXPECT_EQ(entries[i].method, ZIP_CM_DEFLATE);
  }
  EXPECT_EQ(entries.front().name, "brindel.1.log");
  EXPECT_EQ(entries.back().name, "brindel.log");
  EXPECT_LT(w.body.size(), size_t(2 * kMiB) / 10);  // repetitive lines compress well

  // unzip agrees that the archive is sound.
  spit(tmp / "check.zip", w.body);
  std::string cmd = "unzip -tqq " + (tmp / "check.zip").string() + " >/dev/null 2>&1";
  EXPECT_EQ(std::system(cmd.c_str()), 0);
}

TEST(JournalDownload, TextIsTheFilteredExport) {
  TempDir dir;
  base::FakeClock clock(base::fromUnixMillis(1700000000000));
  Options o;
  o.clock = &clock;
  auto j = *Journal::open(dir.path(), 100 * kMiB, o);
  j->add(rec("info", "server", "started", {}, 1700000000000));
  j->add(rec("warn", "encode", "slow", {}, 1700000000500));
  j->add(rec("error", "playback", "failed", {}, 1700000000900));
  j->close();

  Answer w;
  // With no format given the answer is text. Just the "slow" record passes both filters, and its
  // 500 extra milliseconds show as .500 in the line.
  ASSERT_TRUE(j->serveDownload(w, paramsOf({{"level", "warn"}, {"sys", "encode"}}), "brindel"));
  EXPECT_EQ(w.header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(w.header("Content-Disposition"), "attachment; filename=\"brindel-journal-20231114-221320.log\"");
  EXPECT_EQ(w.body, "2023-11-14 22:13:20.500  WARN   encode     slow\n");

  Answer all;
  ASSERT_TRUE(j->serveDownload(all, paramsOf({{"format", "text"}}), "brindel"));
  EXPECT_EQ(linesOf(all.body).size(), 3u);
}

// A failed write of the answer ends the archive there, with that error.
TEST(JournalDownload, AFailedWriteEndsTheDownloadWithItsError) {
  TempDir dir;
  auto j = *Journal::open(dir / "logs", 100 * kMiB);
  for (int i = 0; i < 200; ++i) j->add(rec("info", "a", fmt::format("record {} ", i) + std::string(500, 'x')));
  j->close();
  // Counts the call and then refuses it, so the count shows whether the download tries again after
  // an error.
  struct Failing : Answer {
    base::Result<void> write(std::string_view) override {
      ++writes;
      return base::fail(base::ErrorKind::IO, "the client went away");
    }
  } w;
  auto r = j->serveDownload(w, paramsOf({{"format", "zip"}}), "brindel");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "the client went away");
  EXPECT_EQ(w.writes, 1) << "nothing more is written after the failure";
}

TEST(JournalDownload, AnArchiveWithoutFilesIsStillAnArchive) {
  TempDir dir;
  auto j = *Journal::open(dir / "logs", 100 * kMiB);
  j->close();
  fs::remove(dir / "logs" / "brindel.log");
  Answer w;
  ASSERT_TRUE(j->serveDownload(w, paramsOf({{"format", "zip"}}), "brindel"));
  EXPECT_TRUE(unzipAll(w.body).empty());
  // An empty zip is nothing but its end record, which is 22 bytes without a comment.
  EXPECT_EQ(w.body.size(), 22u);
}

}  // namespace
}  // namespace brindel::journal::testing
