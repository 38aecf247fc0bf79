/*
 * Checks that a fixed pattern either compiles or ends the process with the pattern named in the
 * message.
 */
#include <gtest/gtest.h>

#include "base/regex.h"

using namespace brindel::base;

TEST(FixedPatterns, CompileOrStopNamingThePattern) {
  auto re = mustCompile(R"(^s(\d+)e(\d+)$)");
  int s = 0, e = 0;
  EXPECT_TRUE(RE2::FullMatch("s01e02", *re, &s, &e));
  EXPECT_EQ(s * 100 + e, 102);
  RE2::Set set(RE2::Options(), RE2::UNANCHORED);
  mustAdd(set, "a+");
  mustAdd(set, "b+");
  mustCompile(set);
  std::vector<int> hits;
  EXPECT_TRUE(set.Match("xbb", &hits));
  // Patterns are numbered from 0 in the order added: only b+ matches xbb, hence 1.
  EXPECT_EQ(hits, std::vector<int>{1});

  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(mustCompile("(unclosed"), "does not compile .*: \\(unclosed");
  // Quiet keeps RE2 from logging the expected error.
  RE2 bad("[z-a]", RE2::Quiet);
  EXPECT_DEATH(mustHaveCompiled({re.get(), &bad}), "does not compile .*: \\[z-a\\]");
  RE2::Set other(RE2::Options(), RE2::UNANCHORED);
  EXPECT_DEATH(mustAdd(other, "a)"), "does not compile .*: a\\)");
}
