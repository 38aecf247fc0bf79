// The schema a new database gets from its migrations, object by object against the recorded
// schema in schema.txt. Tables are compared by their column definitions and constraints in any
// order (a column added by a later step stands at the end of its table), everything else by
// its statement; comments, spacing and identifier quotes do not count.
//
// After a deliberate schema change, write the file again from a fresh database:
//   BRINDEL_WRITE_SCHEMA=1 build/tests/db/tests_db --gtest_filter='Schema.*'
#include <sqlite3.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

#include "fixture.h"

namespace {

using dbtest::TempDir;

// The text without "--" comments, runs of white space made one space, spaces beside
// brackets and commas dropped, and double quotes taken off plain identifiers. String
// literals are kept as they stand.
std::string squeeze(std::string_view sql) {
  std::string out;
  bool pendingSpace = false;
  auto put = [&](char c) {
    bool tight = c == '(' || c == ')' || c == ',' || out.empty() || out.back() == '(' || out.back() == ',';
    if (pendingSpace && !tight) out += ' ';
    pendingSpace = false;
    out += c;
  };
  for (size_t i = 0; i < sql.size(); ++i) {
    char c = sql[i];
    if (c == '-' && i + 1 < sql.size() && sql[i + 1] == '-') {
      while (i < sql.size() && sql[i] != '\n') ++i;
      pendingSpace = true;
    } else if (c == '\'') {
      size_t end = i + 1;
      while (end < sql.size() && !(sql[end] == '\'' && (end + 1 >= sql.size() || sql[end + 1] != '\''))) {
        end += sql[end] == '\'' ? 2 : 1;
      }
      put('\'');
      out.append(sql.substr(i + 1, end - i));
      i = end;
    } else if (c == '"') {
      size_t end = sql.find('"', i + 1);
      std::string_view id = sql.substr(i + 1, end == std::string_view::npos ? 0 : end - i - 1);
      bool plain = !id.empty() && !std::isdigit(static_cast<unsigned char>(id[0])) &&
                   std::all_of(id.begin(), id.end(), [](char ch) { return std::isalnum(static_cast<unsigned char>(ch)) || ch == '_'; });
      if (end == std::string_view::npos || !plain) {
        put('"');
        continue;
      }
      for (char ch : id) put(ch);
      i = end;
    } else if (std::isspace(static_cast<unsigned char>(c))) {
      pendingSpace = true;
    } else {
      put(c);
    }
  }
  return out;
}

// The top-level parts of a table's definition between its outer brackets.
std::vector<std::string> partsOf(const std::string& body) {
  std::vector<std::string> parts;
  int depth = 0;
  bool quoted = false;
  std::string cur;
  for (char c : body) {
    if (c == '\'') quoted = !quoted;
    if (!quoted && c == '(') ++depth;
    if (!quoted && c == ')') --depth;
    if (!quoted && depth == 0 && c == ',') {
      parts.push_back(cur);
      cur.clear();
      continue;
    }
    cur += c;
  }
  if (!cur.empty()) parts.push_back(cur);
  for (auto& p : parts) {
    size_t b = p.find_first_not_of(' '), e = p.find_last_not_of(' ');
    p = b == std::string::npos ? "" : p.substr(b, e - b + 1);
  }
  return parts;
}

// One object of the schema as the fixture holds it: a heading line and, for a table, its
// sorted parts below, each indented by two spaces.
std::string describe(const std::string& type, const std::string& name, const std::string& table,
                     const std::string& sql) {
  std::string head = type + " " + name + (name == table ? "" : " on " + table);
  if (sql.empty()) return head + "\n";
  std::string s = squeeze(sql);
  if (type != "table") return head + "\n  " + s + "\n";
  size_t open = s.find('('), close = s.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return head + "\n  " + s + "\n";
  // The words before the bracket without the table's own name ("CREATE TABLE", or the virtual
  // table's module), then what follows the closing bracket (WITHOUT ROWID).
  std::istringstream words(s.substr(0, open));
  std::string word, lead;
  while (words >> word)
    if (word != name) lead += (lead.empty() ? "" : " ") + word;
  std::string out = head + "\n  " + lead + " (…)" + s.substr(close + 1) + "\n";
  auto parts = partsOf(s.substr(open + 1, close - open - 1));
  std::sort(parts.begin(), parts.end());
  for (const auto& p : parts) out += "    " + p + "\n";
  return out;
}

// Every object of the database's schema, by type and name.
std::map<std::string, std::string> schemaOf(const std::string& path) {
  dbtest::RawConn raw(path, SQLITE_OPEN_READONLY);
  std::map<std::string, std::string> out;
  sqlite3_stmt* st = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(raw.db, "SELECT type, name, tbl_name, sql FROM sqlite_schema", -1, &st, nullptr),
            SQLITE_OK);
  auto col = [&](int i) {
    auto p = sqlite3_column_text(st, i);
    return p ? std::string(reinterpret_cast<const char*>(p)) : std::string();
  };
  while (sqlite3_step(st) == SQLITE_ROW) out[col(0) + " " + col(1)] = describe(col(0), col(1), col(2), col(3));
  sqlite3_finalize(st);
  return out;
}

// The recorded schema: blocks that each begin with an unindented heading line.
std::map<std::string, std::string> recorded(const std::string& file) {
  std::ifstream in(file);
  std::map<std::string, std::string> out;
  std::string line, key;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    if (line[0] != ' ') {
      std::istringstream head(line);
      std::string type, name;
      head >> type >> name;
      key = type + " " + name;
    }
    out[key] += line + "\n";
  }
  return out;
}

TEST(Schema, FreshDatabaseMatchesTheRecordedSchema) {
  TempDir dir;
  std::string path = dir.file("fresh.db");
  {
    auto db = dbtest::mustOpen(path);
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->close());
  }
  auto made = schemaOf(path);
  ASSERT_GT(made.size(), 100u);
  if (std::getenv("BRINDEL_WRITE_SCHEMA")) {
    std::ofstream out(BRINDEL_SCHEMA_FIXTURE);
    for (const auto& [key, block] : made) out << block << "\n";
    ASSERT_TRUE(out.good());
    GTEST_SKIP() << "wrote " << BRINDEL_SCHEMA_FIXTURE;
  }
  auto want = recorded(BRINDEL_SCHEMA_FIXTURE);
  ASSERT_FALSE(want.empty()) << "no recorded schema in " << BRINDEL_SCHEMA_FIXTURE;
  for (const auto& [key, block] : want) {
    auto it = made.find(key);
    if (it == made.end()) {
      ADD_FAILURE() << key << " is missing from a new database";
      continue;
    }
    EXPECT_EQ(it->second, block) << key;
  }
  for (const auto& [key, block] : made)
    EXPECT_TRUE(want.count(key)) << key << " is not in the recorded schema:\n" << block;
}

// The comparison itself: what a later step changes in the text of an object must not count,
// what it changes in the object must.
TEST(Schema, DescriptionsIgnoreOnlyTheWayTheTextIsWritten) {
  const std::string base = describe("table", "t", "t", "CREATE TABLE t (\n  a INTEGER, -- the first, kept\n  b TEXT NOT NULL DEFAULT 'x, y'\n)");
  struct Case {
    const char* sql;
    bool same;
  };
  const Case cases[] = {
      {"CREATE TABLE \"t\" (a INTEGER, b TEXT NOT NULL DEFAULT 'x, y')", true},   // renamed into place
      {"CREATE TABLE t (b TEXT NOT NULL DEFAULT 'x, y', a INTEGER)", true},         // a column added later
      {"CREATE TABLE t ( a INTEGER ,b  TEXT NOT NULL DEFAULT 'x, y' )", true},
      {"CREATE TABLE t (a INTEGER, b TEXT NOT NULL DEFAULT 'x,y')", false},         // inside a literal
      {"CREATE TABLE t (a INTEGER, b TEXT DEFAULT 'x, y')", false},
      {"CREATE TABLE t (a INTEGER, b TEXT NOT NULL DEFAULT 'x, y') WITHOUT ROWID", false},
      {"CREATE TABLE t (a INTEGER, b TEXT NOT NULL DEFAULT 'x, y', c INTEGER)", false},
  };
  for (const auto& c : cases) EXPECT_EQ(describe("table", "t", "t", c.sql) == base, c.same) << c.sql;
  EXPECT_EQ(describe("index", "i", "t", "CREATE INDEX i ON t(a) WHERE a IS NOT NULL"),
            describe("index", "i", "t", "CREATE INDEX i ON t (a)\n  WHERE a IS NOT NULL"));
  EXPECT_NE(describe("index", "i", "t", "CREATE INDEX i ON t(a) WHERE a IS NOT NULL"),
            describe("index", "i", "t", "CREATE INDEX i ON t(a, b) WHERE a IS NOT NULL"));
  EXPECT_EQ(describe("table", "s", "s", "CREATE VIRTUAL TABLE s USING fts5(w UNINDEXED, text)"),
            "table s\n  CREATE VIRTUAL TABLE USING fts5 (…)\n    text\n    w UNINDEXED\n");
}

}  // namespace
