/*
 * Compiles patterns through RE2 and aborts on the first failure, after printing the reason and the
 * pattern to stderr. A set takes two steps: every mustAdd comes before its mustCompile, since RE2
 * accepts no additions after that.
 */
#include "base/regex.h"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace brindel::base {

namespace {

[[noreturn]] void badPattern(std::string_view pattern, std::string_view why) {
  std::fprintf(stderr, "a fixed pattern does not compile (%.*s): %.*s\n", int(why.size()), why.data(),
               int(pattern.size()), pattern.data());
  std::abort();
}

}  // namespace

std::unique_ptr<RE2> mustCompile(std::string_view pattern) {
  auto re = std::make_unique<RE2>(re2::StringPiece(pattern.data(), pattern.size()));
  if (!re->ok()) badPattern(pattern, re->error());
  return re;
}

void mustHaveCompiled(std::initializer_list<const RE2*> patterns) {
  for (const RE2* re : patterns)
    if (!re->ok()) badPattern(re->pattern(), re->error());
}

void mustAdd(RE2::Set& set, std::string_view pattern) {
  std::string why;
  // Add gives the pattern's index in the set, or -1 with the reason in why.
  if (set.Add(re2::StringPiece(pattern.data(), pattern.size()), &why) < 0) badPattern(pattern, why);
}

void mustCompile(RE2::Set& set) {
  if (!set.Compile()) badPattern("(a set of patterns)", "the set is larger than its memory limit");
}

}  // namespace brindel::base
