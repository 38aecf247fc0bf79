// The comparison form of a text and the order built on it: case ignored, accented letters
// next to their plain ones, and a few letters no decomposition reaches spelled out
// (œ, æ, ß, ø, đ, ł, ı). Registered with SQLite as the collation "UNICODE".
#pragma once

#include <string>
#include <string_view>

struct sqlite3;

namespace brindel::db {

// The comparison and search form: lower-cased, the replacement letters spelled out, in
// canonical decomposition with non-spacing marks dropped. ASCII texts are only lower-cased.
std::string fold(std::string_view s);

// Negative, zero or positive: by Fold, then by the lower-cased texts, then by the bytes.
int compare(std::string_view a, std::string_view b);

// Bytes whose plain order (memcmp, shorter first on a common start) is Compare's: the fold,
// the lower-cased text and the text, each with the bytes 0 and 1 escaped (0 → 1 1, 1 → 1 2)
// and ended by a 0. Stored keys must be made again when Fold changes.
std::string sortKey(std::string_view s);

// The steps of Compare, exposed for tests and benchmarks.
int compareLowerASCII(std::string_view a, std::string_view b);
// Compares the texts through the fold table without building folded copies; false when it
// cannot decide (combining marks, invalid UTF-8, characters at or above U+2070 other than
// those that are their own fold).
bool compareFolded(std::string_view a, std::string_view b, int& out);
int compareLower(std::string_view a, std::string_view b);
// The general path: whole folded and lower-cased copies.
int compareGeneral(std::string_view a, std::string_view b);

// Builds the fold table (also done on first use).
void buildFoldTable();
// Registers "UNICODE" and the SQL function sortkey(text) → SortKey as a blob (NULL for
// NULL) on one connection; an SQLite result code.
int registerCollation(sqlite3* db);

}  // namespace brindel::db
