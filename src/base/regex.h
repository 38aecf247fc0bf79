// RE2 for the program's fixed patterns. A fixed pattern that does not compile is a fault of
// the build: the program stops at once and says which pattern it was, rather than going on
// with a pattern that matches nothing.
#pragma once

#include <initializer_list>
#include <memory>
#include <string_view>

#include <re2/re2.h>
#include <re2/set.h>

namespace brindel::base {

// The pattern compiled with RE2's default options.
std::unique_ptr<RE2> mustCompile(std::string_view pattern);
// The same check for patterns built in place (members of a table of patterns).
void mustHaveCompiled(std::initializer_list<const RE2*> patterns);
// A set of fixed patterns: each one added, then the whole set compiled.
void mustAdd(RE2::Set& set, std::string_view pattern);
void mustCompile(RE2::Set& set);

}  // namespace brindel::base
