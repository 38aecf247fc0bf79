// The tree's own rules, read from its files: the pages of docs/ name in backticks only code
// that exists, and the rooms of src/server include each other in the direction of
// docs/rooms.md, never another room's inside.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace fs = std::filesystem;

namespace tree_test {
namespace {

// Without the variable the root is the working directory, so a run by hand has to start at the top
// of the tree; the ASSERTs on docs/ and on the amount of code read turn a wrong root into one
// clear failure.
fs::path sourceDir() {
  const char* s = std::getenv("BRINDEL_TEST_SOURCE");
  return s ? fs::path(s) : fs::path(".");
}

// A file that cannot be opened reads as an empty string and raises no error, so callers that
// depend on a file check for emptiness or for a minimum count afterwards.
std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The cast matters: isalpha and isalnum are undefined for negative values, and where char is
// signed the bytes of UTF-8 text in the pages are negative.
bool isWordStart(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; }
bool isWord(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// A word starts with a letter or an underscore and may go on with digits; other characters are
// stepped over one by one, so "0x1F" yields "x1F". Words in comments and string literals count
// like any others, since the text is not parsed.
void addWords(std::string_view text, std::set<std::string>& out) {
  for (size_t i = 0; i < text.size();) {
    if (!isWordStart(text[i])) {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < text.size() && isWord(text[j])) ++j;
    out.emplace(text.substr(i, j - i));
    i = j;
  }
}

// Every word of the code: the C++ tree, the web client, the build and the scripts.
std::set<std::string> codeWords(const fs::path& root) {
  static const std::set<std::string> exts = {".h", ".cpp", ".sql", ".ts", ".vue", ".js", ".mjs", ".sh",
                                             ".cmake", ".txt", ".html", ".css", ".json"};
  std::set<std::string> words;
  for (const char* top : {"src", "kelvo", "dht", "nettools", "cmd", "tests", "bench", "web/src", "web/e2e", "scripts", "cmake", "tools"}) {
    // With the error_code overloads a missing top folder or a failed step ends the walk of that
    // folder without throwing, and the loop goes on to the next one.
    std::error_code ec;
    fs::recursive_directory_iterator it(root / top, fs::directory_options::skip_permission_denied, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
      const auto& p = it->path();
      auto name = p.filename().string();
      if (it->is_directory() && (name == "node_modules" || name == "dist")) {
        // This has to come before the increment in the loop header, which would otherwise descend
        // into the folder.
        it.disable_recursion_pending();
        continue;
      }
      if (it->is_regular_file() && exts.contains(p.extension().string())) addWords(readAll(p), words);
    }
  }
  // These are read by name because the walk above misses them: they lie outside its folders, and
  // two of them have no extension to match.
  for (const char* f : {"Makefile", "CMakeLists.txt", ".ci/run"}) addWords(readAll(root / f), words);
  return words;
}

// The spans of a line between backticks that read as a name of code: words joined by "::",
// with or without an argument list ("enqueue", "ff::toolsOf", "DB::close", "flushPlays(app)").
std::vector<std::vector<std::string>> codeNames(const std::string& line) {
  // Backticks are paired from left to right. A span that is not a name is dropped whole, so one
  // odd character inside it removes all its words from the checks.
  std::vector<std::vector<std::string>> out;
  for (size_t open = line.find('`'); open != std::string::npos;) {
    size_t close = line.find('`', open + 1);
    if (close == std::string::npos) break;
    std::string span = line.substr(open + 1, close - open - 1);
    // The next opening tick is looked up before this span is judged, so a rejected span cannot
    // shift the pairing of those after it.
    open = line.find('`', close + 1);
    // Arguments are cut only when the span ends in ')': `flushPlays(app)` becomes "flushPlays",
    // while `f(a) b` stays whole and fails below at its parenthesis.
    if (auto paren = span.find('('); paren != std::string::npos && span.back() == ')') span.resize(paren);
    std::vector<std::string> parts;
    bool name = !span.empty();
    for (size_t i = 0; name && i < span.size();) {
      if (!isWordStart(span[i])) {
        name = false;
        break;
      }
      size_t j = i;
      while (j < span.size() && isWord(span[j])) ++j;
      parts.push_back(span.substr(i, j - i));
      if (j == span.size()) break;
      // A word must be followed by "::" or by the end of the span. With `kelvo::` the index then
      // lands on the end and the loop stops with the single part "kelvo", which still counts as a
      // name.
      if (span.compare(j, 2, "::") != 0) name = false;
      i = j + 2;
    }
    if (name && !parts.empty()) out.push_back(parts);
  }
  return out;
}

// Looks up each part of a name by itself, anywhere in the code: `a::b` passes here when both words
// exist, even in unrelated files. QualifiedNamesStandWhereTheyAreNamed checks that they belong
// together.
TEST(Docs, NamesInBackticksExistInTheCode) {
  const fs::path root = sourceDir();
  ASSERT_TRUE(fs::exists(root / "docs")) << root;
  const auto words = codeWords(root);
  ASSERT_GT(words.size(), 10000u) << "the code was not found under " << root;
  // Spans that read as names but are values the pages quote.
  const std::set<std::pair<std::string, std::string>> values = {
      {"profiles.md", "nameA"},  // the end of a range of rendition labels
  };
  size_t checked = 0;
  for (const auto& e : fs::directory_iterator(root / "docs")) {
    if (e.path().extension() != ".md") continue;
    const std::string page = e.path().filename().string();
    std::istringstream in(readAll(e.path()));
    int n = 0;
    for (std::string line; std::getline(in, line);) {
      ++n;
      for (const auto& parts : codeNames(line)) {
        for (const auto& w : parts) {
          ++checked;
          if (!words.contains(w) && !values.contains({page, w}))
            ADD_FAILURE() << "docs/" << page << ":" << n << " names `" << w << "`, which the code does not have";
        }
      }
    }
  }
  // A floor on the work done: if codeNames stopped finding spans, the loops above would report
  // nothing and the test would pass without checking anything.
  EXPECT_GT(checked, 500u);
}

// The code files as text, for the checks that look at where a name stands.
std::vector<std::string> codeTexts(const fs::path& root) {
  // The list is shorter than that of codeWords: build files, SQL, shell scripts and styles are
  // left out, as scopes and members are sought only in C++ and web sources.
  static const std::set<std::string> exts = {".h", ".cpp", ".ts", ".vue", ".mjs"};
  std::vector<std::string> out;
  for (const char* top : {"src", "kelvo", "dht", "nettools", "cmd", "tests", "bench", "web/src", "web/e2e", "tools"}) {
    std::error_code ec;
    fs::recursive_directory_iterator it(root / top, fs::directory_options::skip_permission_denied, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
      const auto name = it->path().filename().string();
      if (it->is_directory() && (name == "node_modules" || name == "dist")) {
        it.disable_recursion_pending();
        continue;
      }
      if (it->is_regular_file() && exts.contains(it->path().extension().string())) out.push_back(readAll(it->path()));
    }
  }
  return out;
}

// Only the two ends of `w` are tested, so it may itself contain "::". In "querySql query" the
// search for "query" rejects the hit at 0, which is followed by 'S', and accepts the one at 9.
bool hasWord(std::string_view text, std::string_view w) {
  for (size_t at = text.find(w); at != std::string_view::npos; at = text.find(w, at + 1)) {
    const bool before = at == 0 || !isWord(text[at - 1]);
    const bool after = at + w.size() == text.size() || !isWord(text[at + w.size()]);
    if (before && after) return true;
  }
  return false;
}

// Whether a text declares `scope` as a namespace, a class, a struct or an enum.
bool declares(std::string_view text, std::string_view scope) {
  // This is a match on text, not a parse, so a forward declaration such as "class DB;" counts as
  // well. The "::" entry is there for nested namespaces, where the scope does not directly follow
  // the keyword.
  for (std::string_view kw : {"namespace ", "class ", "struct ", "enum class ", "enum ", "union ", "::"}) {
    const std::string head = std::string(kw) + std::string(scope);
    for (size_t at = text.find(head); at != std::string_view::npos; at = text.find(head, at + 1)) {
      const size_t end = at + head.size();
      // After "::" only a space is accepted: "namespace brindel::ff {" declares ff, while
      // "ff::toolsOf(" is a use of toolsOf and says nothing about a scope of that name.
      if (kw == "::" && (end == text.size() || text[end] != ' ')) continue;  // "namespace a::scope {"
      // The character after the match must end the word, or "class DBPool" would pass as a
      // declaration of DB.
      if (end == text.size() || !isWord(text[end])) return true;
    }
  }
  return false;
}

// The code's files as text with the index of their words, for the checks that look at where
// a name stands.
struct CodeIndex {
  // The position of a text in this vector is the file number stored in filesOf, so the vector must
  // not be reordered or shortened once the index is built.
  std::vector<std::string> texts;
  std::map<std::string, std::set<size_t>> filesOf;  // word -> the files that have it

  // Each file's words are gathered in a set first, so a repeated word costs one insertion into the
  // index. The index is what lets qualifiedNameStands search a few texts for each name instead of
  // the whole tree.
  explicit CodeIndex(std::vector<std::string> t) : texts(std::move(t)) {
    for (size_t i = 0; i < texts.size(); ++i) {
      std::set<std::string> words;
      addWords(texts[i], words);
      for (const auto& w : words) filesOf[w].insert(i);
    }
  }
};

// A qualified name `a::b` stands in the code when some file writes it so, or when `b` is a
// word of a file that declares `a` (a member named from its class, a function from its
// namespace).
bool qualifiedNameStands(const CodeIndex& code, const std::string& scope, const std::string& name) {
  auto s = code.filesOf.find(scope), n = code.filesOf.find(name);
  if (s == code.filesOf.end() || n == code.filesOf.end()) return false;
  const std::string joined = scope + "::" + name;
  // Only files that have both words are searched. Nothing is lost by that: a file that writes
  // `a::b` or declares `a` beside a use of `b` contains both.
  for (size_t f : n->second) {
    if (!s->second.contains(f)) continue;
    if (hasWord(code.texts[f], joined) || declares(code.texts[f], scope)) return true;
  }
  return false;
}

TEST(Docs, QualifiedNamesStandWhereTheyAreNamed) {
  const fs::path root = sourceDir();
  const CodeIndex code(codeTexts(root));
  ASSERT_GT(code.texts.size(), 1000u) << "the code was not found under " << root;
  size_t checked = 0;
  for (const auto& e : fs::directory_iterator(root / "docs")) {
    if (e.path().extension() != ".md") continue;
    std::istringstream in(readAll(e.path()));
    int n = 0;
    for (std::string line; std::getline(in, line);) {
      ++n;
      for (const auto& parts : codeNames(line)) {
        // Neighbours are checked in pairs: `a::b::c` asks for a::b and then for b::c. A name of
        // one part gives no pair and is left to the check of single words.
        for (size_t i = 1; i < parts.size(); ++i) {
          ++checked;
          if (!qualifiedNameStands(code, parts[i - 1], parts[i]))
            ADD_FAILURE() << "docs/" << e.path().filename().string() << ":" << n << " names `" << parts[i - 1]
                          << "::" << parts[i] << "`, which the code does not have";
        }
      }
    }
  }
  EXPECT_GT(checked, 50u);
}

TEST(Docs, TheQualifiedCheckFindsTheScope) {
  // Each text stands for one file and covers one way to pass: DB is declared as a class, ff as the
  // tail of a nested namespace, and memo is not declared at all but written out as memo::get.
  const CodeIndex code({"namespace db {\nclass DB {\n  Result<Rows> query(std::string_view sql);\n};\n}",
                                          "namespace brindel::ff {\nTools toolsOf(const Config&);\n}",
                                          "void f() { memo::get(app, \"k\"); }"});
  EXPECT_TRUE(qualifiedNameStands(code, "DB", "query"));
  EXPECT_FALSE(qualifiedNameStands(code, "DB", "Query"));
  EXPECT_TRUE(qualifiedNameStands(code, "ff", "toolsOf"));
  // Both words are in the index, but no single file has the two, so the pair does not stand.
  EXPECT_FALSE(qualifiedNameStands(code, "ff", "query"));
  EXPECT_TRUE(qualifiedNameStands(code, "memo", "get"));
}

// docs/README.md is the map of the pages: every page stands in it, and it names no page that
// is gone.
TEST(Docs, TheMapListsEveryPage) {
  const fs::path root = sourceDir();
  const std::string map = readAll(root / "docs" / "README.md");
  ASSERT_FALSE(map.empty()) << "docs/README.md is missing";
  std::set<std::string> pages;
  for (const auto& e : fs::directory_iterator(root / "docs")) {
    const std::string name = e.path().filename().string();
    if (e.path().extension() != ".md" || name == "README.md") continue;
    // The name is sought in parentheses, as the target of a Markdown link; a page mentioned only
    // in running text counts as missing from the map.
    pages.insert(name);
    if (map.find("(" + name + ")") == std::string::npos)
      ADD_FAILURE() << "docs/" << name << " is not in the map of the pages, docs/README.md";
  }
  for (size_t at = map.find("]("); at != std::string::npos; at = map.find("](", at + 2)) {
    const size_t end = map.find(')', at);
    const std::string target = map.substr(at + 2, end - at - 2);
    // Only links to pages in the same folder are checked. A target with a slash, or one that goes
    // on after ".md" with an anchor, is passed over.
    if (target.ends_with(".md") && target.find('/') == std::string::npos && !pages.contains(target))
      ADD_FAILURE() << "docs/README.md links " << target << ", which is no page";
  }
}

TEST(Docs, TheNamesCheckReadsSpansAsCode) {
  using V = std::vector<std::vector<std::string>>;
  EXPECT_EQ(codeNames("`ff::toolsOf` and `DB::Close()` and `flushPlays(app)` in `kelvo::`"),
            (V{{"ff", "toolsOf"}, {"DB", "Close"}, {"flushPlays"}, {"kelvo"}}));
  // Each of these spans breaks the rule in its own way: a slash, a leading quote, a space after x,
  // a leading '<', a space after a::b, and an empty span.
  EXPECT_EQ(codeNames("`src/server/core/app.cpp` `\"live\"` `x = 1` `<data>/tmp` `a::b c` ``"), V{});
  EXPECT_EQ(codeNames("an open `quote"), V{});
  std::set<std::string> w;
  addWords("int livePlaces_2 = a::b(c);", w);
  EXPECT_EQ(w, (std::set<std::string>{"int", "livePlaces_2", "a", "b", "c"}));
}

// ---- rooms ----

// The order of docs/rooms.md: the line "Order, lowest first: core, remote, …".
std::vector<std::string> roomOrder(const fs::path& root) {
  // The first line that starts with the mark wins. A missing page or line gives an empty list,
  // which the caller must treat as a failure, since no room would then have a rank.
  std::istringstream in(readAll(root / "docs" / "rooms.md"));
  const std::string mark = "Order, lowest first: ";
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with(mark)) continue;
    std::vector<std::string> out;
    std::string rest = line.substr(mark.size());
    while (!rest.empty() && (rest.back() == '.' || rest.back() == ' ')) rest.pop_back();
    // The bound is <= so that a trailing comma is handled: `at` then equals the size, substr gives
    // an empty string, and the empty room is skipped. "core, remote." comes out as core and
    // remote.
    for (size_t at = 0; at <= rest.size();) {
      size_t comma = rest.find(',', at);
      std::string room = rest.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
      room.erase(0, room.find_first_not_of(' '));
      if (!room.empty()) out.push_back(room);
      if (comma == std::string::npos) break;
      at = comma + 1;
    }
    return out;
  }
  return {};
}

// The front doors of docs/rooms.md: under "## Front doors", the lines "- room: a.h, b.h".
std::map<std::string, std::set<std::string>> frontDoors(const fs::path& root) {
  std::istringstream in(readAll(root / "docs" / "rooms.md"));
  std::map<std::string, std::set<std::string>> out;
  bool inSection = false;
  for (std::string line; std::getline(in, line);) {
    // Every "## " heading opens or closes the section, so list items before "## Front doors" or
    // under the next heading are not read as doors. A "### " heading leaves the state as it is.
    if (line.starts_with("## ")) inSection = line == "## Front doors";
    if (!inSection || !line.starts_with("- ")) continue;
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    // The entry is made as soon as the room is named, so a room with nothing after its colon is
    // still present, with an empty set.
    std::set<std::string>& doors = out[line.substr(2, colon - 2)];
    std::istringstream list(line.substr(colon + 1));
    for (std::string h; std::getline(list, h, ',');) {
      h.erase(0, h.find_first_not_of(' '));
      while (!h.empty() && (h.back() == ' ' || h.back() == '.')) h.pop_back();
      // An item that is not a plain header name is kept under a marked name instead of being
      // dropped. No file can match it, so FrontDoorsListedAsTheyAre reports it as listed but not
      // existing.
      if (h.ends_with(".h") && h.find(' ') == std::string::npos) doors.insert(h);
      else doors.insert("<not a header: " + h + ">");
    }
  }
  return out;
}

// The room and the rest of an include line of src/server ("server/<room>/<rest>").
std::optional<std::pair<std::string, std::string>> includedRoom(const std::string& line) {
  // Only an include written at the very start of a line is recognised. `#include
  // "server/import/detail/paths.h"` gives "import" and "detail/paths.h".
  const std::string mark = "#include \"server/";
  if (!line.starts_with(mark)) return std::nullopt;
  size_t slash = line.find('/', mark.size());
  size_t quote = line.find('"', mark.size());
  // A header directly under src/server belongs to no room. The comparison with the quote covers a
  // slash that stands only in a comment behind the include.
  if (slash == std::string::npos || quote == std::string::npos || slash > quote) return std::nullopt;
  return std::pair{line.substr(mark.size(), slash - mark.size()), line.substr(slash + 1, quote - slash - 1)};
}

// The first test is needed beside the second because `rest` has no leading slash when detail/ is
// directly in the room.
bool isInside(const std::string& rest) { return rest.starts_with("detail/") || rest.find("/detail/") != std::string::npos || rest.ends_with("_impl.h"); }

TEST(Rooms, IncludeOnlyFrontDoorsAndInTheirDirection) {
  const fs::path root = sourceDir();
  const auto order = roomOrder(root);
  ASSERT_FALSE(order.empty()) << "docs/rooms.md gives no order";
  // A room's rank is its place in the order, so a smaller number is a lower room, and an include
  // may only go to a smaller one.
  std::map<std::string, size_t> rank;
  for (size_t i = 0; i < order.size(); ++i) rank[order[i]] = i;
  // The map stays mutable because the lookup by operator[] below adds an empty set for a room
  // without listed doors; any include of such a room then fails.
  auto doors = frontDoors(root);
  ASSERT_FALSE(doors.empty()) << "docs/rooms.md lists no front door";
  const fs::path server = root / "src" / "server";
  size_t read = 0;
  for (const auto& room : fs::directory_iterator(server)) {
    if (!room.is_directory() || room.path().filename() == "dist") continue;
    const std::string from = room.path().filename().string();
    // A room without a rank stops the test, as no direction could be judged for it. Broken
    // includes use ADD_FAILURE instead, so one run lists them all.
    ASSERT_TRUE(rank.contains(from)) << "the room " << from << " has no place in the order of docs/rooms.md";
    for (const auto& e : fs::recursive_directory_iterator(room.path())) {
      auto ext = e.path().extension();
      if (!e.is_regular_file() || (ext != ".h" && ext != ".cpp")) continue;
      const std::string file = fs::relative(e.path(), server).string();
      std::istringstream in(readAll(e.path()));
      int n = 0;
      for (std::string line; std::getline(in, line);) {
        ++n;
        auto inc = includedRoom(line);
        // Inside its own room a file may include anything, detail/ too.
        if (!inc || inc->first == from) continue;
        ++read;
        const auto& [to, rest] = *inc;
        ASSERT_TRUE(rank.contains(to)) << file << ":" << n << " includes the unknown room " << to;
        if (isInside(rest)) ADD_FAILURE() << file << ":" << n << " includes " << to << "'s inside: " << rest;
        else if (!doors[to].contains(rest))
          ADD_FAILURE() << file << ":" << n << " includes " << to << "/" << rest
                        << ", which is not in the front door of " << to << " (docs/rooms.md)";
        // The direction is judged apart from the front door, so one include can be reported twice.
        // With core at 0 and remote at 1, core including remote gives 1 > 0 and fails even through
        // a listed header.
        if (rank[to] > rank[from])
          ADD_FAILURE() << file << ":" << n << ": " << from << " includes " << rest << " of " << to
                        << ", a room above it (docs/rooms.md): call it through a seam of " << from;
      }
    }
  }
  EXPECT_GT(read, 0u) << "no include of another room was read";
}


// Each room's top-level headers are its front door as docs/rooms.md lists it: a header added
// beside them is either listed there or put in the room's detail/ folder.
TEST(Rooms, FrontDoorsListedAsTheyAre) {
  const fs::path root = sourceDir();
  const auto doors = frontDoors(root);
  const fs::path server = root / "src" / "server";
  std::set<std::string> rooms;
  for (const auto& room : fs::directory_iterator(server)) {
    if (!room.is_directory() || room.path().filename() == "dist") continue;
    const std::string name = room.path().filename().string();
    rooms.insert(name);
    std::set<std::string> headers;
    // This iterator does not descend, so headers in detail/ or another subfolder need no listing.
    for (const auto& e : fs::directory_iterator(room.path()))
      if (e.is_regular_file() && e.path().extension() == ".h") headers.insert(e.path().filename().string());
    auto it = doors.find(name);
    const std::set<std::string> listed = it == doors.end() ? std::set<std::string>{} : it->second;
    // Headers ending in _impl.h are exempt because isInside counts them as the room's inside, even
    // at the top level.
    for (const auto& h : headers)
      if (!listed.contains(h) && !h.ends_with("_impl.h"))
        ADD_FAILURE() << "src/server/" << name << "/" << h
                      << " is in no front door of docs/rooms.md: list it, or move it into " << name << "/detail/";
    for (const auto& h : listed)
      if (!headers.contains(h)) ADD_FAILURE() << "docs/rooms.md lists " << name << "/" << h << ", which does not exist";
  }
  for (const auto& [room, _] : doors)
    EXPECT_TRUE(rooms.contains(room)) << "docs/rooms.md lists front doors of " << room << ", which is no room";
}

// A room's install functions are defined in its install.cpp: a definition of `void installX(`
// anywhere else in src/server fails, naming where it stands.
TEST(Rooms, InstallFunctionsStandInInstallCpp) {
  const fs::path server = sourceDir() / "src" / "server";
  size_t found = 0;
  for (const auto& e : fs::recursive_directory_iterator(server)) {
    if (!e.is_regular_file() || e.path().extension() != ".cpp") continue;
    const std::string file = fs::relative(e.path(), server).string();
    std::istringstream in(readAll(e.path()));
    int n = 0;
    for (std::string line; std::getline(in, line);) {
      ++n;
      // "void install" is 12 characters long, so index 12 is the first one of the rest, and the
      // size must be tested before it is read. The capital keeps out names such as `installed`.
      if (!line.starts_with("void install") || line.size() <= 12 || !std::isupper(static_cast<unsigned char>(line[12])))
        continue;
      if (line.find('(') == std::string::npos || line.ends_with(";")) continue;  // a declaration
      ++found;
      if (e.path().filename() != "install.cpp")
        ADD_FAILURE() << file << ":" << n << " defines " << line.substr(5, line.find('(') - 5)
                      << " outside its room's install.cpp";
    }
  }
  EXPECT_GT(found, 50u) << "the install functions of src/server were not found";
}

TEST(Rooms, TheFrontDoorListReadsHeadersOnly) {
  const fs::path dir = fs::path(::testing::TempDir()) / "rooms_list";
  fs::create_directories(dir / "docs");
  // The stream is a temporary, closed at the end of this statement, so the page is fully written
  // before frontDoors opens it.
  std::ofstream(dir / "docs" / "rooms.md") << "# x\n- core: not listed\n## Front doors\n\n"
                                              "- core: app.h, loops.h.\n- web: http.h, a sentence\n"
                                              "## The check\n- jobs: queue.h\n";
  const auto doors = frontDoors(dir);
  // Only core and web remain: the first core item stands before the section, and jobs stands under
  // the heading that closes it.
  EXPECT_EQ(doors.size(), 2u);
  EXPECT_EQ(doors.at("core"), (std::set<std::string>{"app.h", "loops.h"}));
  EXPECT_EQ(doors.at("web"), (std::set<std::string>{"http.h", "<not a header: a sentence>"}));
}

}  // namespace
}  // namespace tree_test
