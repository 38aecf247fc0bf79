// Chapter titles that say nothing ("Chapter 3", "Part IV", "00:12:30.000"): the largest
// group of a film's titles that are alike except for their numbers.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brindel::norm {

// The letters of a title, lower-cased and joined, after clock times, digits and upper-case
// roman numerals are taken out; numbered tells whether it held a number (or was empty).
std::pair<std::string, bool> chapterSkeleton(std::string_view title);

// The indexes (ascending) of the generic titles of a chapter list in chapter order: the
// numbered titles of the largest skeleton group, when it has more than 2 members (more
// than 1 in lists of at most 4). Empty otherwise.
std::vector<size_t> genericChapters(const std::vector<std::string>& titles);

}  // namespace brindel::norm
