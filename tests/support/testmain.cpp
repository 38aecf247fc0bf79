// The main of the test programs. The tests of one folder are built as one program (their units
// share the compiler's work), and each CTest test runs the cases of its own files: their names,
// comma-separated, in BRINDEL_TEST_FILES; of those, the cases that BRINDEL_TEST_PART names where
// it is set (a GoogleTest filter). A filter given on the command line (a developer's, or a test
// running one case of its own program in a child process) takes the place of that choice.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

namespace {

std::string_view baseName(std::string_view path) {
  auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Whether name matches the glob pattern ('*' any run of characters, '?' any one).
bool globMatches(std::string_view pattern, std::string_view name) {
  size_t p = 0, n = 0, star = std::string_view::npos, resume = 0;
  while (n < name.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == name[n])) {
      ++p, ++n;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = n;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      n = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

bool anyMatches(std::string_view patterns, std::string_view name) {
  while (true) {
    auto colon = patterns.find(':');
    if (globMatches(patterns.substr(0, colon), name)) return true;
    if (colon == std::string_view::npos) return false;
    patterns = patterns.substr(colon + 1);
  }
}

// GoogleTest's filter: positive patterns, then after '-' the negative ones.
bool filterMatches(std::string_view filter, const std::string& name) {
  auto dash = filter.find('-');
  auto positive = filter.substr(0, dash);
  if (!positive.empty() && !anyMatches(positive, name)) return false;
  return dash == std::string_view::npos || !anyMatches(filter.substr(dash + 1), name);
}

// The filter naming the cases defined in the files named (and matching part, when it is not
// empty): a suite whose cases are all chosen by its name alone, the others case by case. Empty
// when no case is chosen.
std::string filterOfFiles(std::string_view list, std::string_view part) {
  std::set<std::string, std::less<>> files;
  while (!list.empty()) {
    auto comma = list.find(',');
    auto name = list.substr(0, comma);
    if (!name.empty()) files.emplace(name);
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
  }
  const auto& unit = *::testing::UnitTest::GetInstance();
  std::string filter;
  auto add = [&](const std::string& pattern) {
    if (!filter.empty()) filter += ':';
    filter += pattern;
  };
  for (int i = 0; i < unit.total_test_suite_count(); ++i) {
    const auto& suite = *unit.GetTestSuite(i);
    auto chosen = [&](const ::testing::TestInfo& test) {
      return files.contains(baseName(test.file())) &&
             (part.empty() || filterMatches(part, std::string(suite.name()) + "." + test.name()));
    };
    int mine = 0;
    for (int j = 0; j < suite.total_test_count(); ++j)
      if (chosen(*suite.GetTestInfo(j))) ++mine;
    if (mine == 0) continue;
    if (mine == suite.total_test_count()) {
      add(std::string(suite.name()) + ".*");
      continue;
    }
    for (int j = 0; j < suite.total_test_count(); ++j) {
      const auto& test = *suite.GetTestInfo(j);
      if (chosen(test)) add(std::string(suite.name()) + "." + test.name());
    }
  }
  return filter;
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleMock(&argc, argv);
  const char* files = std::getenv("BRINDEL_TEST_FILES");
  const char* part = std::getenv("BRINDEL_TEST_PART");
  if (files && *files && GTEST_FLAG_GET(filter) == "*") {
    std::string filter = filterOfFiles(files, part ? part : "");
    if (filter.empty()) {
      std::fprintf(stderr, "no test of %s is chosen by %s\n", files, part ? part : "*");
      return 1;
    }
    GTEST_FLAG_SET(filter, filter);
  }
  return RUN_ALL_TESTS();
}
