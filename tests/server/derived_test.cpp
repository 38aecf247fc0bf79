// Derived per-media files: where they lie, reading and writing, the sweep of files whose
// media are gone (never on a partial list of media), the move of old tables into files;
// and the start's catch-up task, which stops before its next step once the server stops.
#include <gtest/gtest.h>

#include <sys/time.h>

#include "db/fixture.h"
#include "server/assembly/detail/catchups.h"
#include "server/library/derived.h"
#include "server/stores_fixture.h"

using namespace brindel;
using namespace storetest;

namespace {

// Adds to the store fixture the data folder and a way to backdate files. Both read the fixture's
// own app and clock, so ages here follow the test clock, not the machine's time.
class Derived : public Stores {
 protected:
  fs::path data() const { return app.cfg.dataDir; }
  // Sets access and modification time alike to the test clock's now minus old. The ASSERT leaves
  // this helper alone, not the test that called it.
  void age(const fs::path& p, std::chrono::seconds old) {
    struct timeval tv[2];
    int64_t t = base::unixSeconds(clock.now()) - old.count();
    tv[0] = tv[1] = timeval{static_cast<time_t>(t), 0};
    ASSERT_EQ(::utimes(p.c_str(), tv), 0);
  }
};

TEST_F(Derived, FilesLieByKindAndNamePrefix) {
  // The folder below the kind is the first two characters of the name, here "aa". A name of one
  // character serves whole as its own folder, giving x/x.
  std::string name = fpOf(1) + "-2";
  EXPECT_EQ(server::derivedPath(app, "levels", name), (data() / "derived/levels/aa" / name).string());
  EXPECT_EQ(server::derivedPath(app, "levels", "x"), (data() / "derived/levels/x/x").string());
  // An empty name yields an empty path, and putDerived answers it with an error of its own instead
  // of writing somewhere above the kind's folder.
  EXPECT_EQ(server::derivedPath(app, "levels", ""), "");
  auto none = server::putDerived(app, "levels", "", "x");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "no file to keep it for");

  ASSERT_TRUE(server::putDerived(app, "levels", name, "curve"));
  EXPECT_EQ(server::getDerived(app, "levels", name).value_or(""), "curve");
  // A second put under the same name replaces the bytes; it neither fails nor keeps the first.
  ASSERT_TRUE(server::putDerived(app, "levels", name, "again"));
  EXPECT_EQ(server::getDerived(app, "levels", name).value_or(""), "again");
  // Written past putDerived, straight to the path. Reading an empty file must give NotFound, the
  // same as no file at all, and the listing below leaves it out as well.
  write(server::derivedPath(app, "direct", fpOf(2)), "");
  auto empty = server::getDerived(app, "direct", fpOf(2));
  ASSERT_FALSE(empty);
  EXPECT_TRUE(empty.error().is(base::ErrorKind::NotFound));
  EXPECT_FALSE(server::getDerived(app, "direct", fpOf(3)));
  EXPECT_EQ(server::derivedFiles(app, "direct").names, std::set<std::string>{}) << "an empty file is no file";
  EXPECT_EQ(server::derivedFiles(app, "levels").names, std::set<std::string>{name});
}

TEST_F(Derived, TheSweepDropsFilesOfMediaGoneAndOldLeftovers) {
  // Only the first fingerprint gets a media row, so files named after fpOf(2) stand for media that
  // are gone.
  exec("INSERT INTO source_files(fp, size, first_seen) VALUES (?, 1, 0)", fpOf(1));
  exec("INSERT INTO media(fp, created_at, updated_at) VALUES (?, 0, 0)", fpOf(1));
  // What follows the fingerprint in a name does not matter: -0 and -7 both stay with their media.
  // Temporary files go by age instead, so the one of 30 minutes stays and those of 61 minutes go.
  struct File {
    std::string kind, name;
    std::chrono::seconds old;
    bool stays;
  } files[] = {
      {"levels", fpOf(1) + "-0", std::chrono::seconds(0), true},
      {"levels", fpOf(1) + "-7", std::chrono::seconds(0), true},
      {"levels", fpOf(2) + "-0", std::chrono::seconds(0), false},
      {"direct", fpOf(2), std::chrono::seconds(0), false},
      {"direct", fpOf(1), std::chrono::seconds(0), true},
      {"direct", "." + fpOf(1) + ".tmp-1-2-3", std::chrono::minutes(30), true},
      {"direct", "." + fpOf(2) + ".tmp-1-2-4", std::chrono::minutes(61), false},
      {"levels", "cut.tmp", std::chrono::minutes(61), false},
  };
  std::vector<fs::path> paths;
  for (const auto& f : files) {
    // The leading dot of a temporary name is skipped when the folder is picked, so it lies beside
    // the file it would have become; "cut.tmp" goes under "cu".
    fs::path p = data() / "derived" / f.kind / f.name.substr(f.name[0] == '.' ? 1 : 0, 2) / f.name;
    write(p, "bytes");
    age(p, f.old);
    paths.push_back(p);
  }
  auto listing = server::derivedFiles(app, "direct");
  EXPECT_EQ(listing.names, (std::set<std::string>{fpOf(1), fpOf(2)})) << "temporary files are never listed";
  // Of the two dot files of this kind, the one 61 minutes old counts as a leftover and the one of
  // 30 minutes does not.
  EXPECT_EQ(listing.leftovers.size(), 1u);

  // A database that cannot give the whole list of media decides nothing.
  auto d = app.db;
  // With the database closed the list of media cannot be read. Were that taken as an empty list,
  // the sweep would delete every file.
  ASSERT_TRUE(d->close());
  server::sweepDerived(app);
  for (const auto& p : paths) EXPECT_TRUE(fs::exists(p)) << p;
  // The same database file is opened again, so the media row is back for the real sweep.
  app.db = dbtest::mustOpen(dir.file("brindel.db"));

  server::sweepDerived(app);
  for (size_t i = 0; i < std::size(files); ++i) EXPECT_EQ(fs::exists(paths[i]), files[i].stays) << paths[i];
}

TEST_F(Derived, OldTablesMoveOutOnceEveryRowIsAFile) {
  exec("CREATE TABLE track_levels_moving (media_id INTEGER, track INTEGER, levels BLOB)");
  for (int i = 1; i <= 10; ++i) {
    exec("INSERT INTO source_files(fp, size, first_seen) VALUES (?, 1, 0)", fpOf(i));
    // The id of the new media row ties the old table's row to its fingerprint, from which the
    // file's name is built.
    int64_t m = exec("INSERT INTO media(fp, created_at, updated_at) VALUES (?, 0, 0)", fpOf(i));
    exec("INSERT INTO track_levels_moving VALUES (?, 0, ?)", m, "curve " + std::to_string(i));
    // The first three already have a file, as after a move broken off midway. Their content
    // differs from the table's, which shows below that an existing file is not overwritten.
    if (i <= 3) { ASSERT_TRUE(server::putDerived(app, "levels", fpOf(i) + "-0", "kept")); }
  }
  // No media has the id 999, so there is no fingerprint to name a file by. The row must neither
  // keep the table alive nor add an eleventh file.
  exec("INSERT INTO track_levels_moving VALUES (999, 0, 'of a media gone')");
  server::dataOut(app);
  EXPECT_FALSE(server::tableExists(app, "track_levels_moving"));
  EXPECT_EQ(server::getDerived(app, "levels", fpOf(2) + "-0").value_or(""), "kept");
  EXPECT_EQ(server::getDerived(app, "levels", fpOf(7) + "-0").value_or(""), "curve 7");
  EXPECT_EQ(server::derivedFiles(app, "levels").names.size(), 10u);

  // A file that cannot be written keeps the table for the next start.
  exec("CREATE TABLE media_direct_moving (media_id INTEGER, zdirect BLOB)");
  exec("INSERT INTO media_direct_moving VALUES (1, 'plan')");
  // A plain file in the folder's place makes every write beneath it fail, whatever rights the test
  // runs with.
  write(data() / "derived/direct", "a file where the kind's folder should be");
  dbtest::LogCapture log;
  EXPECT_FALSE(server::derivedOut(app, "media_direct_moving", "direct",
                                  "SELECT m.fp, d.zdirect FROM media_direct_moving d JOIN media m ON m.id = d.media_id"));
  EXPECT_TRUE(server::tableExists(app, "media_direct_moving"));
  EXPECT_EQ(log.matching("direct not moved to the disk: ").size(), 1u);
  // A table that does not exist gives false too, though nothing was tried.
  EXPECT_FALSE(server::derivedOut(app, "no_such_table", "direct", "SELECT 1, 2"));
}

TEST_F(Derived, CatchUpsRunInOrderAndStopWithTheServer) {
  // Puts a context that can be cancelled into the app, so that a step can stop the server through
  // a.cancel().
  std::tie(app.ctx, app.cancel) = base::withCancel(base::background());
  std::vector<std::string> ran;
  std::vector<server::CatchUp> steps = {
      {"one", [&](server::App&) { ran.push_back("one"); }},
      {"two",
       [&](server::App& a) {
         ran.push_back("two");
         // Cancelled from inside the second step: that step still runs to its end, and the third
         // is not begun.
         a.cancel();
       }},
      {"three", [&](server::App&) { ran.push_back("three"); }},
  };
  server::runCatchUps(app, steps);
  EXPECT_EQ(ran, (std::vector<std::string>{"one", "two"}));

  // Pins the names and the order of the real steps. Adding, renaming or moving one means changing
  // this list too.
  std::vector<std::string> names;
  for (const auto& s : server::catchUps()) names.push_back(s.name);
  EXPECT_EQ(names, (std::vector<std::string>{"photos", "passes", "files played as they are", "chapter pictures",
                                            "work folders of jobs over", "subtitle files without their stems", "episode lists",
                                            "sound levels", "files measured of media gone", "media data",
                                            "downloads' verdicts", "HDR10+"}));
}

}  // namespace
