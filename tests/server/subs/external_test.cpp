// External subtitle rows: the reader, the queueing of "subs", removing a row with its stems,
// the subtitle folder, the jobs under way, and the movie hash of source files.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <random>

#include "server/jobs/queue.h"
#include "server/subs/external.h"
#include "server/subs/detail/subsjob.h"
#include "subs/fixture.h"

namespace substest {
namespace {

// The reader is checked field by field against rows written directly into the table, so each
// expected ExtSub also shows how a stored column maps to a field.
TEST(ExternalSubs, RowsAsTheServerReadsThem) {
  SubsApp f;
  ASSERT_TRUE(f.app);
  const int64_t a = f.row({.origin = "opensubtitles", .extID = "42", .path = "/x/a.srt", .lang = "en", .audio = 0});
  // RowSpec has no title or sdh field, so both are set on the row afterwards.
  f.exec("UPDATE external_subs SET title = 'Commentary', sdh = 1 WHERE id = ?", a);
  const int64_t b = f.row({.path = "/x/b.srt", .lang = "fr", .forced = true});
  // This row starts under kFP like the others and is then moved to another fingerprint, so the
  // count of two below shows that the condition filters.
  f.row({.path = "/x/c.srt"});
  f.exec("UPDATE external_subs SET fp = 'other' WHERE path = '/x/c.srt'");
  const auto rows = server::externalSubsWhere(*f.app, "fp = ?", kFP);
  ASSERT_EQ(rows.size(), 2u);
  // The audio stream is read one higher than it is stored: stream 0 comes back as 1. That leaves 0
  // free for NULL, which the second row has because RowSpec's default of -1 is written as NULL.
  EXPECT_EQ(rows[0], (server::ExtSub{a, kFP, "opensubtitles", "/x/a.srt", "42", "en", false, true, 1, "Commentary"}));
  EXPECT_EQ(rows[1], (server::ExtSub{b, kFP, "file", "/x/b.srt", "", "fr", true, false, 0, ""}));
  // A value that would change the statement is only ever a value.
  EXPECT_TRUE(server::externalSubsWhere(*f.app, "fp = ?", std::string(kFP) + "' OR '1'='1").empty());
  EXPECT_EQ(server::externalSubsWhere(*f.app, "id = ?", b).size(), 1u);
}

TEST(ExternalSubs, QueuedOnceWhileQueued) {
  SubsApp f;
  ASSERT_TRUE(f.app);
  server::enqueueSubs(*f.app, f.media);
  server::enqueueSubs(*f.app, f.media);
  EXPECT_EQ(f.value("SELECT COUNT(*) FROM jobs WHERE kind = 'subs' AND state = 'queued'"), 1);
  // The lookup by ref and an empty arg also pins down how the job is addressed: by the media's id,
  // with no argument.
  EXPECT_EQ(f.value("SELECT priority FROM jobs WHERE kind = 'subs' AND ref = ? AND arg = ''", f.media), 15);
  // A running one does not absorb the next.
  f.exec("UPDATE jobs SET state = 'running' WHERE kind = 'subs'");
  server::enqueueSubs(*f.app, f.media);
  // Two jobs in all: the one now running and the one just queued.
  EXPECT_EQ(f.value("SELECT COUNT(*) FROM jobs WHERE kind = 'subs'"), 2);
}

TEST(ExternalSubs, RemovingARowTakesItsStemsAndTheirFolder) {
  SubsApp f;
  ASSERT_TRUE(f.app);
  const int64_t r = f.row({.origin = "translation", .extID = "x", .path = f.subsFile("fp-tr-x.vtt")});
  // This stem has no external row (extSub 0 is stored as NULL), so it must outlive the removal
  // although it belongs to the same media.
  const int64_t keep = f.stem({.name = "own.vtt"});
  f.stem({.origin = "external", .extSub = r, .name = ".subs-1/a.vtt"});
  f.stem({.origin = "external", .extSub = r, .name = ".subs-1/a.ass"});
  // Deleting the stems fails: nothing else goes.
  f.exec("CREATE TRIGGER refuse BEFORE DELETE ON stems BEGIN SELECT RAISE(ABORT, 'refused'); END");
  server::removeExternalSub(*f.app, r);
  // All three stems, the external row and the file on disk are still there, so a refused delete
  // leaves no row pointing at a file already gone.
  EXPECT_EQ(f.value("SELECT COUNT(*) FROM stems"), 3);
  EXPECT_EQ(f.value("SELECT COUNT(*) FROM external_subs"), 1);
  EXPECT_TRUE(fs::exists(f.storeFile(".subs-1/a.vtt")));
  f.exec("DROP TRIGGER refuse");

  // The same call is made again after the refusal, which shows that a failed removal can simply be
  // retried.
  server::removeExternalSub(*f.app, r);
  EXPECT_EQ(db::queryCol<int64_t>(*f.app->db, "SELECT id FROM stems"), std::vector<int64_t>{keep});
  EXPECT_EQ(f.value("SELECT COUNT(*) FROM external_subs"), 0);
  EXPECT_FALSE(fs::exists(f.storeFile(".subs-1")));
  EXPECT_TRUE(fs::exists(f.storeFile("own.vtt")));
  EXPECT_TRUE(fs::exists(f.subsFile("fp-tr-x.vtt"))) << "the row's file is left to the caller";
}

TEST(ExternalSubs, SubtitleFolder) {
  SubsApp f;
  ASSERT_TRUE(f.app);
  auto d = server::subsDir(*f.app, kFP);
  ASSERT_TRUE(d) << d.error().message();
  // The folder is named by the first two characters of the fingerprint: "ab" for kFP, and "cd" for
  // the "cd00" used below.
  EXPECT_EQ(*d, f.temp.dir.string() + "/subtitles/ab");
  EXPECT_TRUE(fs::is_directory(*d));
  // A file where the folder must go is the error.
  SubsApp::put(f.temp.dir.string() + "/subtitles/cd", "in the way");
  EXPECT_FALSE(server::subsDir(*f.app, "cd00"));
}

TEST(ExternalSubs, JobsUnderWayCarryTheirLiveProgress) {
  SubsApp f;
  ASSERT_TRUE(f.app);
  auto running = server::enqueue(*f.app, "subs", f.media, "", 15);
  ASSERT_TRUE(running);
  auto claimed = server::claimJob(*f.app, {"subs"}, "local");
  ASSERT_TRUE(claimed) << claimed.error().message();
  auto live = std::make_shared<server::Job>(*claimed);
  // The stage and progress asserted below are reported on this live job, so it has to be
  // registered with began before progress is called, and it stays registered until ended at the
  // close of the test.
  f.app->jobs->began(live, base::CancelFunc(), f.temp.clock.now());
  server::jobs::progress(*f.app->jobs, *live, "converting", 0.5);
  // This comes after the claim on purpose: the first job is already running, so the second gets a
  // row of its own instead of being absorbed.
  auto queued = server::enqueue(*f.app, "subs", f.media, "", 15);
  ASSERT_TRUE(queued);
  // Three rows that must not be listed, each wrong in one respect: a finished state, another kind,
  // another media.
  f.exec("INSERT INTO jobs(kind, ref, arg, state, created_at) VALUES ('subs', ?, 'x', 'done', 0)", f.media);
  f.exec("INSERT INTO jobs(kind, ref, arg, state, created_at) VALUES ('probe', ?, '', 'queued', 0)", f.media);
  f.exec("INSERT INTO jobs(kind, ref, arg, state, created_at) VALUES ('subs', ?, 'y', 'queued', 0)", f.media + 1);

  auto jobs = server::jobsUnderWay(*f.app, {"subs", "subtrans"}, f.media, 10);
  ASSERT_EQ(jobs.size(), 2u);
  EXPECT_EQ(jobs[0].id, *running);
  EXPECT_EQ(jobs[0].stage, "converting");
  EXPECT_DOUBLE_EQ(jobs[0].progress, 0.5);
  EXPECT_EQ(jobs[1].id, *queued);
  EXPECT_EQ(jobs[1].state, "queued");
  // Two jobs match, so a limit of 1 has to cut the list.
  EXPECT_EQ(server::jobsUnderWay(*f.app, {"subs"}, f.media, 1).size(), 1u);
  EXPECT_TRUE(server::jobsUnderWay(*f.app, {"subs') OR ('1'='1"}, f.media, 10).empty());
  f.app->jobs->ended(live->id);
}

// ---- The movie hash -------------------------------------------------------------------------

// The hash as the service defines it, computed here apart from the server's code.
std::string expectedHash(const std::string& bytes) {
  // The sum starts from the file size and wraps modulo 2^64 as unsigned arithmetic does. The input
  // must hold at least 65536 bytes, or the start of the last block would underflow.
  uint64_t h = bytes.size();
  auto add = [&](size_t from) {
    for (size_t i = 0; i < 65536; i += 8) {
      uint64_t w;
      std::memcpy(&w, bytes.data() + from + i, 8);  // this machine is little-endian
      h += w;
    }
  };
  add(0);
  // Blocks may overlap. With 100000 bytes the last one starts at 34464, so bytes 34464 to 65535
  // are added twice.
  add(bytes.size() - 65536);
  // Sixteen hex digits, zero-padded, and the terminating NUL.
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(h));
  return buf;
}

TEST(MovieHash, OfFilesOfEverySize) {
  fftest::TempDir dir;
  // A fixed seed gives the same bytes on each run, so a failure can be repeated.
  std::mt19937_64 rnd(7);
  auto bytesOf = [&](size_t n) {
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(rnd());
    return s;
  };
  // 65 536 bytes: both blocks are the whole file, so it counts twice.
  std::string one = bytesOf(65536);
  uint64_t sum = 0;
  for (size_t i = 0; i < one.size(); i += 8) {
    uint64_t w;
    std::memcpy(&w, one.data() + i, 8);
    sum += w;
  }
  char twice[17];
  // Worked out without expectedHash, so this case also checks that helper's formula: the size,
  // plus the sum of the words once for each block.
  std::snprintf(twice, sizeof twice, "%016llx", static_cast<unsigned long long>(65536 + 2 * sum));
  struct Case {
    const char* name;
    std::string bytes;
    std::string want;  // empty: an error
  } cases[] = {
      {"exactly one block", one, twice},
      {"overlapping blocks", bytesOf(100000), ""},
      {"200 KiB", bytesOf(200 * 1024), ""},
      {"one byte short", bytesOf(65535), ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string p = dir.file("f");
    fftest::writeFile(p, c.bytes);
    auto h = server::movieHash(p);
    // The size decides what an empty want means: below 65536 bytes an error is expected, otherwise
    // expectedHash supplies the value. The short case must leave the loop here, before
    // expectedHash is reached.
    if (c.bytes.size() < 65536) {
      ASSERT_FALSE(h);
      EXPECT_EQ(h.error().message(), "too small for a movie hash");
      continue;
    }
    ASSERT_TRUE(h) << h.error().message();
    EXPECT_EQ(*h, c.want.empty() ? expectedHash(c.bytes) : c.want);
    EXPECT_EQ(h->size(), 16u);
  }
  EXPECT_FALSE(server::movieHash(dir.file("missing")));
}

TEST(MovieHash, RememberedOnce) {
  SubsApp f;
  ASSERT_TRUE(f.app);
  const std::string film = f.sourceFile("film.mkv");
  // Above the 65536-byte minimum, so this file can be hashed.
  std::string bytes(70000, 'x');
  fftest::writeFile(film, bytes);
  server::rememberMovieHash(*f.app, kFP, f.sourceFile("missing.mkv"));
  // Read as an optional because the column is still NULL at this point.
  EXPECT_EQ(f.value<std::optional<std::string>>("SELECT moviehash FROM source_files WHERE fp = ?", kFP), std::nullopt)
      << "a failed hash leaves the column for the next call";
  server::rememberMovieHash(*f.app, kFP, film);
  const std::string want = expectedHash(bytes);
  EXPECT_EQ(f.value<std::string>("SELECT moviehash FROM source_files WHERE fp = ?", kFP), want);
  // Once stored, the file is not read again: other bytes at the path change nothing.
  fftest::writeFile(film, std::string(80000, 'y'));
  server::rememberMovieHash(*f.app, kFP, film);
  // A path that cannot be read does not clear the stored hash either.
  server::rememberMovieHash(*f.app, kFP, f.sourceFile("missing.mkv"));
  EXPECT_EQ(f.value<std::string>("SELECT moviehash FROM source_files WHERE fp = ?", kFP), want);
}

}  // namespace
}  // namespace substest
