// The filter of a journal query, in two steps: a test of a stored line as it stands that
// rejects most lines before they are decoded, and the test of a decoded record. The
// first never rejects a line whose record the second accepts, for lines in the form
// encodeRecord writes.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "journal/journal.h"

namespace brindel::journal::query {

struct Filter {
  Query q;
  std::vector<std::string> level;    // accepted level words
  std::vector<std::string> system;   // wanted systems
  std::vector<std::string> levels;   // "l":"warn" as the lines hold it
  std::vector<std::string> systems;  // "s":"encode"
  std::string lowerQuery;
  std::string rawText;  // the lower-cased text when the lines hold it unescaped, else empty
};

Filter newFilter(const Query& q);
// The test of a stored line before decoding: false when its record cannot match.
bool raw(const Filter& f, std::string_view line);
// The test of a record.
bool match(const Filter& f, const Record& r);

// Lower case, code point by code point; bytes that are no UTF-8 stay as they are.
std::string lower(std::string_view s);
// The line without its escaped colour codes and hyperlink markers.
std::string plainJSON(std::string_view line);

}  // namespace brindel::journal::query
