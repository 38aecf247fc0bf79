// The part marker of a film file's name (CD1, Part 2, 1ère partie…), which the library's
// chaining of multi-part films (detail/parts.h) and the acquisitions' length check read.
//
// Threads: any; pure.
#pragma once

#include <string>
#include <string_view>

namespace brindel::server {

// The part marker of a file's name: the film key (its folder, "/", and its name without the
// marker, trimmed and lowered) and the part number; found only for a number above 0.
struct NamePart {
  std::string key;
  int part = 0;
  bool found = false;
};
NamePart partOfName(std::string_view path);

}  // namespace brindel::server
