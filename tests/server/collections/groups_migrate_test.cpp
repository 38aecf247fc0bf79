// The history of the collections' tables: a database of the first schema, filled step by step
// as the program of each time wrote it, reaches the shape of today through the migrations.
#include <gtest/gtest.h>

#include "db/fixture.h"
#include "db/db.h"

namespace {

using dbtest::FileSet;
using dbtest::RawConn;
using dbtest::TempDir;

// Opens the database with the migrations up to the given version and closes it again, so the next
// step can write to the file as it stood then. upTo must outlive the opening, since the options
// hold a bare pointer into it. A version of 1 << 30 is beyond all of them and so applies the whole
// set.
void migrateTo(const std::string& path, int64_t version) {
  FileSet upTo(version);
  brindel::db::OpenOptions o;
  o.migrations = upTo.fs.get();
  auto db = dbtest::mustOpen(path, o);
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->close());
}

void exec(const std::string& path, const std::string& sql) {
  RawConn raw(path);
  ASSERT_EQ(raw.exec("PRAGMA foreign_keys = 1;" + sql), SQLITE_OK) << sqlite3_errmsg(raw.db) << "\n" << sql;
}

TEST(GroupsMigrate, OldCollectionsReachTodaysShape) {
  TempDir dir;
  const std::string path = dir.file("old.db");
  migrateTo(path, 26);
  // Collection 1 has no conditions and holds another collection, 2 has ratings out of ten, and 3
  // has conditions that are no JSON. 4 and 5 are ordinary here and become worlds in the next step.
  exec(path, R"(
    INSERT INTO groups(id, name, kind, rules, created_at) VALUES
      (1, 'Sagas', 'manual', NULL, 0),
      (2, 'Good', 'dynamic', '{"all":[{"field":"kind","op":"eq","value":"movie"},{"field":"rating","op":"gte","value":7},{"field":"rating","op":"lte","value":12}]}', 0),
      (3, 'Broken', 'dynamic', 'not json', 0),
      (4, 'Space', 'dynamic', '{"all":[{"field":"kind","op":"eq","value":"movie"}]}', 0),
      (5, 'Sea', 'dynamic', '{"all":[{"field":"kind","op":"eq","value":"movie"}]}', 0);
    INSERT INTO group_items(group_id, item_type, item_id, position) VALUES (1, 'work', 10, 0), (1, 'group', 2, 1);)");

  migrateTo(path, 81);
  {
    RawConn raw(path);
    EXPECT_EQ(raw.integer("SELECT COUNT(*) FROM group_items WHERE item_type = 'group'"), 0);
    // Ratings of ten points became stars, the nearest whole half, at most 5.
    EXPECT_EQ(raw.text("SELECT rules FROM groups WHERE id = 2"),
              R"({"all":[{"field":"kind","op":"eq","value":"movie"},{"field":"rating","op":"gte","value":4},)"
              R"({"field":"rating","op":"lte","value":5}]})");
    EXPECT_EQ(raw.integer("SELECT COUNT(*) FROM sqlite_master WHERE name = 'group_items_item'"), 1);
  }

  migrateTo(path, 110);
  // Sets up states that must be mended: removals in a collection without conditions (1) and in one
  // with them (2), a pinned world with a place, a collection inside a world, and a world inside a
  // collection.
  exec(path, R"(
    INSERT INTO group_items(group_id, item_type, item_id, position, removed) VALUES (1, 'work', 11, 1, 1), (2, 'work', 12, 0, 1);
    UPDATE groups SET world = 1, pinned = 1, landing_pos = 3 WHERE id = 4;
    UPDATE groups SET world = 1, pinned = 0, landing_pos = 0 WHERE id = 5;
    UPDATE groups SET parent_id = 5 WHERE id = 2;
    UPDATE groups SET parent_id = 2 WHERE id = 4;
    INSERT INTO genres(id, name) VALUES (18, 'Drama');
    INSERT INTO settings(key, value) VALUES ('genres_seeded', 'true');)");

  migrateTo(path, 1 << 30);
  RawConn raw(path);
  // Missing conditions and unreadable ones both end as an empty list, so a reader finds valid JSON
  // in either row.
  EXPECT_EQ(raw.text("SELECT rules FROM groups WHERE id = 1"), R"({"all":[]})");
  EXPECT_EQ(raw.text("SELECT rules FROM groups WHERE id = 3"), R"({"all":[]})");
  // Removing means nothing without conditions.
  EXPECT_EQ(raw.integer("SELECT COUNT(*) FROM group_items WHERE group_id = 1 AND removed = 1"), 0);
  EXPECT_EQ(raw.integer("SELECT COUNT(*) FROM group_items WHERE group_id = 2 AND removed = 1"), 1);
  EXPECT_EQ(raw.integer("SELECT COUNT(*) FROM pragma_table_info('groups') WHERE name = 'kind'"), 0);
  EXPECT_EQ(raw.integer("SELECT COUNT(*) FROM sqlite_master WHERE name = 'genres'"), 0);
  EXPECT_EQ(raw.integer("SELECT COUNT(*) FROM settings WHERE key = 'genres_seeded'"), 0);
  // Worlds numbered pinned first, unpinned, never inside a collection; none holds collections.
  EXPECT_EQ(raw.integer("SELECT world_pos FROM groups WHERE id = 4"), 0);
  EXPECT_EQ(raw.integer("SELECT world_pos FROM groups WHERE id = 5"), 1);
  // One sum checks three columns, as none of them is negative. COALESCE is needed because a parent
  // that is NULL would make the whole sum NULL.
  EXPECT_EQ(raw.integer("SELECT pinned + landing_pos + COALESCE(parent_id, 0) FROM groups WHERE id = 4"), 0);
  EXPECT_EQ(raw.integer("SELECT parent_id IS NULL FROM groups WHERE id = 2"), 1);
  EXPECT_EQ(raw.text("SELECT group_concat(world_audience) FROM groups WHERE id IN (4, 5)"), "all,all");
}

TEST(GroupsMigrate, ASessionLeavesTheWorldThatGoes) {
  TempDir dir;
  const std::string path = dir.file("new.db");
  migrateTo(path, 1 << 30);
  // User, world, session and the deletion go through one connection with foreign keys on. The
  // session must survive the loss of its world, with the column set to NULL.
  exec(path, R"(
    INSERT INTO users(id, username, role, created_at) VALUES (1, 'ann', 'user', 0);
    INSERT INTO groups(id, name, world, created_at) VALUES (7, 'Space', 1, 0);
    INSERT INTO sessions(token, user_id, created_at, expires_at, last_seen, world) VALUES ('t', 1, 0, 0, 0, 7);
    DELETE FROM groups WHERE id = 7;)");
  RawConn raw(path);
  EXPECT_EQ(raw.integer("SELECT world IS NULL FROM sessions WHERE token = 't'"), 1);
  EXPECT_EQ(raw.text("SELECT rules FROM groups"), "");
}

}  // namespace
