// Whether a parsed release names a wanted film or series: both sides reduced to
// comparison keys that ignore case, accents, punctuation, spaces, a leading
// article, a trailing country code, the conjunctions "and", "et" and "und", and
// the difference between roman numerals, number words and digits.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "release/parse.h"

namespace brindel::release {

// True when a key of a wanted title equals a key of the release's titles and,
// when both years are given (non-zero), they are at most one apart.
bool matches(const std::vector<std::string>& wanted, int64_t wantedYear, const Release& r);

// The comparison keys of a title, possibly none.
std::vector<std::string> variants(std::string_view title);

// The words of a text for matching, possibly none.
std::vector<std::string> words4match(std::string_view text);

}  // namespace brindel::release
