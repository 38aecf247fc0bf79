// Fingerprints, the import of a stable file and the resolution of a fingerprint back to a
// file, against a real database file and real files; time comes from a fake clock.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>

#include "base/digest.h"
#include "base/jsonvalue.h"
#include "db/sqlite.h"
#include "http/events.h"
#include "server/jobs/runner.h"
#include "server/jobs/jobsadmin.h"
#include "server/library/sources.h"
#include "server/titles_fixture.h"

using namespace brindel;
using namespace std::chrono_literals;

namespace {

namespace fs = std::filesystem;

// Bytes that differ at every offset, so that a sample read from the wrong place shows.
std::string pattern(size_t n, uint32_t seed = 1) {
  // The generator is seeded by hand, so the same length and seed give the same bytes on each run.
  // Tests rely on this to build a file's content a second time instead of keeping it.
  std::string s(n, '\0');
  std::mt19937 g(seed);
  for (auto& c : s) c = char(g());
  return s;
}

// Missing parent folders are made first, since opening the stream would not create them. An
// existing file is cut to the new bytes. The stream is a temporary that closes at the end of its
// statement, so the content can be read as soon as this returns.
void put(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

// The fingerprint as the format defines it, computed here with OpenSSL alone.
std::string expectedFP(const std::string& content) {
  const uint64_t size = content.size();
  std::string msg;
  // The size leads the message as eight bytes, highest first: 3670017 is 0x380001 and gives 00 00
  // 00 00 00 38 00 01. Two files with equal samples but different lengths therefore get different
  // messages.
  for (int i = 7; i >= 0; --i) msg += char((size >> (8 * i)) & 0xff);
  // The limit itself still belongs to the whole-content branch, so 3670016 bytes are hashed in
  // full and 3670017 are sampled.
  if (size <= 3670016) {
    msg += content;
  } else {
    msg += content.substr(0, 1048576);
    // Eight samples of 64 KiB start at the ninths of the file. The multiplication comes before the
    // division: for 9437189 bytes the second sample starts at 2097153, while dividing first would
    // give 2097152. In a file just over the limit the first sample starts at 407779, inside the
    // leading MiB, and those bytes are simply hashed twice.
    for (uint64_t i = 1; i <= 8; ++i) msg += content.substr(size * i / 9, 65536);
    msg += content.substr(size - 1048576);
  }
  unsigned char d[32];
  unsigned int n = 0;
  EVP_Digest(msg.data(), msg.size(), d, &n, EVP_sha256(), nullptr);
  // The fingerprint keeps the first 20 of the digest's 32 bytes, which makes 40 hex digits.
  return base::hexLower(d, 20);
}

TEST(Fingerprint, TheFormat) {
  dbtest::TempDir dir;
  // The sizes are the edges of the format: empty, one byte, the last size hashed whole, the first
  // one sampled, and a larger one that does not divide by nine.
  for (size_t n : {size_t(0), size_t(1), size_t(3670016), size_t(3670017), size_t(9 << 20) + 5}) {
    std::string content = pattern(n, uint32_t(n));
    fs::path p = dir.path / ("f" + std::to_string(n));
    put(p, content);
    auto f = server::fingerprint(p.string());
    ASSERT_TRUE(f) << n;
    EXPECT_EQ(f->fp, expectedFP(content)) << n;
    EXPECT_EQ(f->size, int64_t(n));
  }
  // Beyond 3.5 MiB only the samples count: a byte between them changes nothing, a byte in
  // one of them changes the fingerprint.
  std::string big = pattern(3670017 * 3, 9);
  put(dir.path / "big", big);
  std::string fp = server::fingerprint((dir.path / "big").string())->fp;
  std::string between = big;
  // In these 11010051 bytes the leading part ends at 1048576 and the first sample starts at
  // 1223339, so offset 1048586 lies in the gap.
  between[1048576 + 10] ^= 1;
  put(dir.path / "big", between);
  EXPECT_EQ(server::fingerprint((dir.path / "big").string())->fp, fp);
  std::string inSample = big;
  // The fourth sample starts at 4893356 and is 65536 long, so 100 bytes further on is inside it.
  // The change is made to a copy of the first content, which leaves this byte as the one
  // difference.
  inSample[big.size() * 4 / 9 + 100] ^= 1;
  put(dir.path / "big", inSample);
  EXPECT_NE(server::fingerprint((dir.path / "big").string())->fp, fp);

  EXPECT_FALSE(server::fingerprint((dir.path / "missing").string()));
  EXPECT_FALSE(server::fingerprint(dir.path.string()));  // a folder cannot be read

  // The full hash is the plain SHA-256 of the bytes, with no size in front and no shortening, so
  // the well-known digest of "abc" must come out.
  put(dir.path / "abc", "abc");
  EXPECT_EQ(server::fullHash((dir.path / "abc").string()).value_or(""),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_FALSE(server::fullHash((dir.path / "missing").string()));
}

// Runs imports on a library with two ready sources. The hooks the import calls when media change
// are replaced by recorders, so a test can check which media ids were handed on without the work
// behind them being done.
class Import : public libtest::Library {
 protected:
  void SetUp() override {
    Library::SetUp();
    app.clock = &clock;
    server::installJobs(app);
    server::installSources(app);
    // Taken by reference, because hooks set on a copy would never be called.
    auto& seams = server::sourcesOf(app).seams;
    seams.onMediaChanged = [this](server::App&, const std::vector<int64_t>& ids) {
      // The recorders append under the mutex, so hooks called from different threads cannot damage
      // the vectors.
      std::lock_guard lk(mu);
      changed.insert(changed.end(), ids.begin(), ids.end());
    };
    // Answers success without identifying anything, so the import carries on as if the work had
    // been done.
    seams.reidentify = [this](server::App&, const std::vector<int64_t>& ids) -> base::Result<void> {
      std::lock_guard lk(mu);
      reidentified.insert(reidentified.end(), ids.begin(), ids.end());
      return {};
    };
    seams.used = [this](server::App&, int64_t sid) {
      std::lock_guard lk(mu);
      used.push_back(sid);
    };
    films = source("films", "watch");
    direct = source("direct", "direct");
  }

  // Makes the folder and its row. "direct" is not a mode in the table: it is stored as "watch"
  // with the direct flag set, while the returned struct keeps the name as given.
  server::ImportSource source(const std::string& name, const std::string& mode) {
    fs::path p = dir.path / name;
    fs::create_directories(p);
    int64_t id = exec("INSERT INTO sources(path, mode, direct, created_at) VALUES (?, ?, ?, 0)", p.string(),
                      mode == "inbox" ? "inbox" : "watch", mode == "direct" ? 1 : 0);
    return {id, p.string(), mode};
  }
  // The three helper maps are new on each call, so nothing one import remembered in them can reach
  // the next. The mtime is the caller's number and not the file's own, which lets a test expect an
  // exact value.
  base::Result<void> import(const server::ImportSource& src, const std::string& rel, int64_t mtime = 1000) {
    std::string path = src.path + "/" + rel;
    server::FolderFiles folders;
    server::KnownSidecars known;
    server::DroppedKeys dropped;
    return server::importFileIn(app, path, 0, mtime, folders, known, dropped, src);
  }
  // A failed query marks the test as failed and yields an empty string, and the test goes on.
  std::string text(std::string_view sql, int64_t arg) {
    std::string v;
    EXPECT_TRUE(app.db->queryRow(sql, arg).scan(v)) << sql;
    return v;
  }

  base::FakeClock clock{base::fromUnixSeconds(1800000000)};
  server::ImportSource films, direct;
  std::mutex mu;
  std::vector<int64_t> changed, reidentified, used;
};

TEST_F(Import, ANewFileBecomesAMediaWithItsProbeInOneGo) {
  app.events = std::make_shared<http::Hub>();
  // Subscribed before the import, so that the event it publishes has a queue to land in.
  auto events = app.events->subscribe();
  std::string content = pattern(3670017);
  put(fs::path(films.path) / "Heat (1995)" / "Heat.1995.1080p.mkv", content);
  ASSERT_TRUE(import(films, "Heat (1995)/Heat.1995.1080p.mkv", 1234));
  // The deadline is already due, so this does not wait: the event must be there by the time the
  // import has returned.
  auto ev = events->next(std::chrono::steady_clock::now());
  ASSERT_TRUE(ev);
  EXPECT_EQ(**ev, R"({"type":"media","data":{"id":1,"state":"new"}})");
  std::string fp = expectedFP(content);
  // The expected values stand in the WHERE clause, so a count of 1 checks the row's columns and
  // its uniqueness together. The times are the fake clock's start.
  EXPECT_EQ(integer("SELECT COUNT(*) FROM source_files WHERE fp = ? AND size = 3670017 AND first_seen = 1800000000", fp), 1);
  EXPECT_EQ(integer("SELECT COUNT(*) FROM source_paths WHERE fp = ? AND size = 3670017 AND mtime = 1234 AND seen_at = 1800000000",
                    fp),
            1);
  int64_t media = integer("SELECT id FROM media WHERE fp = ?", fp);
  // The queries below look the media up by this id, so there is no use in going on without it.
  ASSERT_GT(media, 0);
  EXPECT_EQ(text("SELECT rel_path FROM media WHERE id = ?", media), "Heat (1995)/Heat.1995.1080p.mkv");
  EXPECT_EQ(text("SELECT kind_guess FROM media WHERE id = ?", media), "movie");
  EXPECT_EQ(text("SELECT delivery FROM media WHERE id = ?", media), "encoded");
  auto parsed = base::parseJSON(text("SELECT parsed FROM media WHERE id = ?", media));
  ASSERT_TRUE(parsed);
  EXPECT_EQ((*parsed)["title"], "Heat");
  EXPECT_EQ((*parsed)["year"], 1995);
  EXPECT_EQ(integer("SELECT source_id FROM media WHERE id = ?", media), films.id);
  // The total comes first: the narrower count below could not tell that a second job of another
  // kind had been queued as well.
  EXPECT_EQ(integer("SELECT COUNT(*) FROM jobs"), 1);
  EXPECT_EQ(integer("SELECT COUNT(*) FROM jobs WHERE kind = 'probe' AND ref = ? AND arg = '' AND priority = 10 AND "
                    "state = 'queued'",
                    media),
            1);
  EXPECT_TRUE(changed.empty()) << "a new content has no slots to settle";
}

TEST_F(Import, TheSameContentElsewhereIsOneMediaWithTwoPaths) {
  // The second place is in a source of another mode, so the match has to come from the content and
  // not from the folder.
  server::ImportSource other = source("other", "inbox");
  std::string content = pattern(5000);
  put(fs::path(films.path) / "a.mkv", content);
  put(fs::path(other.path) / "copy of a.mkv", content);
  ASSERT_TRUE(import(films, "a.mkv"));
  ASSERT_TRUE(import(other, "copy of a.mkv"));
  EXPECT_EQ(integer("SELECT COUNT(*) FROM source_files"), 1);
  EXPECT_EQ(integer("SELECT COUNT(*) FROM media"), 1);
  EXPECT_EQ(integer("SELECT COUNT(*) FROM source_paths"), 2);
  EXPECT_EQ(integer("SELECT COUNT(*) FROM jobs"), 1) << "the pending probe answers for the second import";
  // The copy leaves the media at its first place.
  EXPECT_EQ(text("SELECT rel_path FROM media WHERE id = ?", 1), "a.mkv");
  EXPECT_TRUE(changed.empty()) << "the content lies at another path too";

  // Importing an unchanged file again writes the same rows and still queues nothing new.
  ASSERT_TRUE(import(films, "a.mkv"));
  EXPECT_EQ(integer("SELECT COUNT(*) FROM jobs"), 1);
  EXPECT_EQ(integer("SELECT COUNT(*) FROM source_paths"), 2);
}

TEST_F(Import, DeliveryComesFromTheSourceAtImport) {
  put(fs::path(direct.path) / "d.mkv", pattern(100, 3));
  ASSERT_TRUE(import(direct, "d.mkv"));
  EXPECT_EQ(text("SELECT delivery FROM media WHERE id = ?", 1), "direct");
  // Delivery is copied into the media row at import. Switching the source afterwards must not
  // change how media already imported are delivered.
  exec("UPDATE sources SET direct = 0 WHERE id = ?", direct.id);
  EXPECT_EQ(text("SELECT delivery FROM media WHERE id = ?", 1), "direct");
}

TEST_F(Import, AFileReplacedInPlace) {
  fs::path p = fs::path(films.path) / "a.mkv";
  put(p, pattern(100, 1));
  ASSERT_TRUE(import(films, "a.mkv"));
  // Another length and another seed. With the same seed the new file would begin with the bytes of
  // the old one.
  put(p, pattern(200, 2));
  ASSERT_TRUE(import(films, "a.mkv"));
  EXPECT_EQ(integer("SELECT COUNT(*) FROM media"), 2) << "the new content is a media of its own";
  // The row belongs to the place: it now carries the new fingerprint, and the old media is left
  // without a path.
  EXPECT_EQ(integer("SELECT COUNT(*) FROM source_paths"), 1);
  // The hook gets the id of the media that lost its file, 1, and not that of the new one, 2.
  EXPECT_EQ(changed, (std::vector<int64_t>{1})) << "the replaced content has no place left";
}

TEST_F(Import, AFileMovedWithinItsSource) {
  std::string content = pattern(300);
  put(fs::path(films.path) / "incoming" / "x.mkv", content);
  ASSERT_TRUE(import(films, "incoming/x.mkv"));
  // The first probe is put down as done and an analysis is stored, so a job still queued after the
  // move could only come from the second import.
  exec("UPDATE jobs SET state = 'done'");
  exec("UPDATE media SET analysis = '{}'");
  fs::create_directories(fs::path(films.path) / "Alien (1979)");
  fs::rename(fs::path(films.path) / "incoming" / "x.mkv", fs::path(films.path) / "Alien (1979)" / "Alien.mkv");
  // The old file is gone by now, so the media follows to the new place. In the copy test the first
  // file is still there and the media stays with it.
  ASSERT_TRUE(import(films, "Alien (1979)/Alien.mkv"));
  EXPECT_EQ(text("SELECT rel_path FROM media WHERE id = ?", 1), "Alien (1979)/Alien.mkv");
  // The file is named just "Alien.mkv", so the year has to come from the folder. A missing year
  // would read as 0 and fail.
  EXPECT_EQ(base::parseJSON(text("SELECT parsed FROM media WHERE id = ?", 1))->value("year", 0), 1979);
  EXPECT_EQ(reidentified, (std::vector<int64_t>{1}));
  EXPECT_EQ(integer("SELECT COUNT(*) FROM jobs WHERE state = 'queued'"), 0) << "an analysed media is not probed again";

  // A matched media is re-pointed but not identified again.
  exec("UPDATE media SET ident_state = 'matched'");
  fs::rename(fs::path(films.path) / "Alien (1979)" / "Alien.mkv", fs::path(films.path) / "Alien.1979.mkv");
  ASSERT_TRUE(import(films, "Alien.1979.mkv"));
  EXPECT_EQ(text("SELECT rel_path FROM media WHERE id = ?", 1), "Alien.1979.mkv");
  // Still the one call from the first move.
  EXPECT_EQ(reidentified.size(), 1u);
}

// Jobs that failed for good because the file had left every folder of the library go on
// once its content shows up again, under another name here: the encode through the
// pipeline's retry, the others queued again; other failures stay.
TEST_F(Import, AFileThatComesBackPutsBackTheWorkItsAbsenceFailed) {
  // Must come before the seam below is replaced, as it sets up the state that holds it.
  server::installJobsAdmin(app);
  std::vector<int64_t> encodes;
  // Stands in for the pipeline: it notes the media ids and reports them all as retried, but
  // touches no job row. That is why the "normalize" job is checked through this list and not
  // through its state.
  server::jobAdminSeams(app).retryEncode = [&](server::App&, const std::vector<int64_t>& media) {
    encodes.insert(encodes.end(), media.begin(), media.end());
    return int64_t(media.size());
  };
  std::string content = pattern(500);
  put(fs::path(films.path) / "a.mkv", content);
  ASSERT_TRUE(import(films, "a.mkv"));
  // With an analysis stored and the old probe deleted, the jobs in the table are just the ones
  // inserted below.
  exec("UPDATE media SET analysis = '{}'");
  exec("DELETE FROM jobs");
  // The file went: the scan deleted its path, and its jobs found it nowhere.
  fs::remove(fs::path(films.path) / "a.mkv");
  exec("DELETE FROM source_paths");
  // Inserts a job for media 1 that used up three attempts and has ended, and returns its id. The
  // error text is what tells a job failed by absence from one failed by something else.
  auto failed = [&](const char* kind, const char* error) {
    return exec("INSERT INTO jobs(kind, ref, state, error, attempts, finished_at, created_at) "
                "VALUES (?, 1, 'failed', ?, 3, 5, 0)",
                kind, error);
  };
  int64_t trash = failed("trash", server::kSourceGone);
  failed("normalize", server::kSourceGone);
  int64_t broke = failed("hash", "it broke");

  put(fs::path(films.path) / "Back" / "b.mkv", content);
  ASSERT_TRUE(import(films, "Back/b.mkv"));
  EXPECT_EQ(integer("SELECT COUNT(*) FROM media"), 1) << "the same content is the same media";
  EXPECT_EQ(text("SELECT state FROM jobs WHERE id = ?", trash), "queued");
  // The count goes from 3 back to 0, so the job starts with its full number of attempts.
  EXPECT_EQ(integer("SELECT attempts FROM jobs WHERE id = ?", trash), 0);
  EXPECT_EQ(encodes, (std::vector<int64_t>{1}));
  EXPECT_EQ(text("SELECT state FROM jobs WHERE id = ?", broke), "failed");
}

TEST_F(Import, AnAdoptedMediaTakesTheSourceItShowsUpIn) {
  std::string content = pattern(400);
  std::string fp = expectedFP(content);
  exec("INSERT INTO source_files(fp, size, first_seen) VALUES (?, 400, 0)", fp);
  // The media has an analysis but neither a source nor a relative path, as nothing has been
  // imported for it yet.
  int64_t m = exec("INSERT INTO media(fp, analysis, created_at, updated_at) VALUES (?, '{}', 0, 0)", fp);
  fs::path store = dir.path / "store";
  int64_t storeID = exec("INSERT INTO stores(path, position, created_at) VALUES (?, 1, 0)", store.string());
  std::string stem = "media/" + fp + "/p1.trick.@default@1.pack";
  // The stored file really exists, under a folder named after the fingerprint, with the one byte
  // its row states.
  put(store / stem, "t");
  exec("INSERT INTO stems(media_id, kind, pass, store_id, path, size, profile, created_at) VALUES (?, 'trick', 0, ?, ?, 1, "
       "'default@1', 0)",
       m, storeID, stem);

  put(fs::path(films.path) / "Found" / "f.mkv", content);
  ASSERT_TRUE(import(films, "Found/f.mkv"));
  EXPECT_EQ(integer("SELECT source_id FROM media WHERE id = ?", m), films.id);
  EXPECT_EQ(text("SELECT rel_path FROM media WHERE id = ?", m), "Found/f.mkv");
  // Its stored files were named again, which writes source.json with the new place.
  std::ifstream in(store / "media" / fp / "source.json");
  std::stringstream got;
  got << in.rdbuf();
  EXPECT_NE(got.str().find("\"source\": \"Found/f.mkv\""), std::string::npos) << got.str();
  // A content that was already known has gained a place, so its id is passed on. For a brand new
  // media the hook stays silent.
  EXPECT_EQ(changed, (std::vector<int64_t>{m}));
  EXPECT_EQ(integer("SELECT COUNT(*) FROM jobs"), 0);
}

TEST_F(Import, AFileThatCannotBeReadLeavesNoRow) {
  EXPECT_FALSE(import(films, "missing.mkv"));
  // A folder can carry a film's name; its path exists, but reading it as a file fails.
  fs::create_directories(fs::path(films.path) / "folder.mkv");
  EXPECT_FALSE(import(films, "folder.mkv"));
  for (const char* t : {"source_files", "source_paths", "media", "jobs"})
    EXPECT_EQ(integer(std::string("SELECT COUNT(*) FROM ") + t), 0) << t;
}

// The process dies right after each statement of the import's transaction: the database then
// holds all of the import or none of it.
TEST(ImportKilled, AllOrNothing) {
  // The "fast" style forks and runs the statement straight away in the child, which so shares the
  // paths prepared in this turn of the loop.
  GTEST_FLAG_SET(death_test_style, "fast");
  // Pieces of the statements to die after. The closing null is a run of its own: there the child
  // is not stopped, which shows that the same setup does import when left alone.
  const char* after[] = {"INSERT INTO source_files", "SELECT fp FROM source_paths", "INSERT INTO source_paths",
                         "SELECT m.id", "INSERT INTO media", "INSERT INTO jobs", nullptr};
  for (const char** at = after; ; ++at) {
    dbtest::TempDir dir;
    std::string dbPath = dir.file("brindel.db");
    fs::path folder = dir.path / "films";
    put(folder / "a.mkv", pattern(3670017));
    {
      // The connection is closed before the fork, because an SQLite connection must not be carried
      // into a child process. The child opens its own.
      auto d = dbtest::mustOpen(dbPath);
      ASSERT_TRUE(d);
      ASSERT_TRUE(d->exec("INSERT INTO sources(id, path, mode, created_at) VALUES (1, ?, 'watch', 0)", folder.string()));
      ASSERT_TRUE(d->close());
    }
    // An empty target means no statement is matched.
    std::string target = *at ? *at : "";
    // The exit code tells the outcomes apart: 7 for a stop at the chosen statement, 3 for an
    // import that failed by itself, 0 for success. If a piece of SQL no longer matched anything,
    // the child would end with 0 and the round would fail instead of passing unnoticed.
    EXPECT_EXIT(
        {
          db::OpenOptions o;
          auto timing = std::make_shared<db::StatementTiming>([target](std::string_view sql, std::chrono::nanoseconds) {
            // Leaves without destructors, so no rollback and no closing of the database takes
            // place, much as in a kill. The parent's temporary folder is not removed by the child
            // either.
            if (!target.empty() && sql.find(target) != std::string_view::npos) ::_exit(7);
          });
          timing->on = true;
          o.timing = timing;
          server::App app;
          app.db = *db::open(dbPath, o);
          server::installJobs(app);
          server::installSources(app);
          server::FolderFiles folders;
          server::KnownSidecars known;
          server::DroppedKeys dropped;
          auto r = server::importFileIn(app, (folder / "a.mkv").string(), 0, 0, folders, known, dropped,
                                        {1, folder.string(), "watch"});
          ::_exit(r ? 0 : 3);
        },
        ::testing::ExitedWithCode(*at ? 7 : 0), "");
    dbtest::RawConn raw(dbPath);
    // Even after the last insert nothing may remain, since the transaction has not been committed
    // at that point.
    int64_t want = *at ? 0 : 1;
    for (const char* t : {"source_files", "source_paths", "media", "jobs"})
      EXPECT_EQ(raw.integer(std::string("SELECT COUNT(*) FROM ") + t), want) << t << " after " << target;
    if (!*at) break;
  }
}

TEST_F(Import, ResolvingAFingerprint) {
  std::string content = pattern(1000);
  std::string fp = expectedFP(content);
  server::ImportSource other = source("other", "watch");
  put(fs::path(other.path) / "old.mkv", content);
  ASSERT_TRUE(import(other, "old.mkv"));
  // Sets the two sightings ten seconds apart, so it is clear which is the newest.
  clock.advance(10s);
  put(fs::path(films.path) / "new.mkv", content);
  ASSERT_TRUE(import(films, "new.mkv"));

  // The newest place first, then older ones holding the recorded size.
  EXPECT_EQ(server::resolvePath(app, fp).value_or(""), films.path + "/new.mkv");
  EXPECT_EQ(used, (std::vector<int64_t>{films.id}));
  fs::remove(fs::path(films.path) / "new.mkv");
  // The clock has not moved, yet the entry remembered for new.mkv is not given out: a cached path
  // whose file has gone is passed over.
  EXPECT_EQ(server::resolvePath(app, fp).value_or(""), other.path + "/old.mkv");

  // Within 5 s an entry answers without the database; a changed size or a forgotten cache asks it.
  exec("UPDATE source_paths SET size = 1 WHERE source_id = ?", other.id);
  EXPECT_EQ(server::resolvePath(app, fp).value_or(""), other.path + "/old.mkv");
  // With the cache emptied, the recorded size of 1 counts against the file's 1000 bytes, and the
  // films path has no file any more. No place is left.
  server::forgetResolved(app);
  auto gone = server::resolvePath(app, fp);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), "source unavailable");

  // A place whose source row is gone does not count.
  exec("UPDATE source_paths SET size = 1000");
  // Keeps the path row in place when its source is deleted. The file and its size are right again,
  // so the missing source is the one reason left to refuse.
  exec("PRAGMA foreign_keys = OFF");
  exec("DELETE FROM sources WHERE id = ?", other.id);
  EXPECT_FALSE(server::resolvePath(app, fp));
}

TEST_F(Import, TheCacheHoldsAtMost1024Entries) {
  put(fs::path(films.path) / "a.mkv", pattern(10));
  ASSERT_TRUE(import(films, "a.mkv"));
  std::string fp = expectedFP(pattern(10));
  auto& st = server::sourcesOf(app);
  {
    // Held for this block only, as resolvePath works on the same cache and the mutex cannot be
    // taken twice by one thread.
    std::lock_guard lk(st.mu);
    // Fills the cache to its limit with entries stamped now, under keys that cannot equal a
    // fingerprint in hex.
    for (int i = 0; i < 1024; ++i) st.cache["x" + std::to_string(i)] = {"/nowhere", 1, 1, clock.mono()};
  }
  EXPECT_TRUE(server::resolvePath(app, fp));
  {
    std::lock_guard lk(st.mu);
    EXPECT_EQ(st.cache.size(), 1024u);
    EXPECT_FALSE(st.cache.count(fp)) << "answered, not stored";
  }
  // At an age of exactly 5 s an entry is already stale, so the next call drops all 1024 and has
  // room to store its own.
  clock.advance(5s);
  EXPECT_TRUE(server::resolvePath(app, fp));
  std::lock_guard lk(st.mu);
  EXPECT_EQ(st.cache.size(), 1u) << "stale entries make room";
  EXPECT_TRUE(st.cache.count(fp));
}

}  // namespace
