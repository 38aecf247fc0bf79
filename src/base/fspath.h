// File-system paths as text, without touching the disk: the lexical cleaning every
// path from outside goes through before it is compared or opened, and the relative path
// of a file inside a folder. Paths use "/" as separator.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace brindel::base {

// The shortest path that names the same file lexically: repeated separators become one,
// "." elements go, each ".." removes the element before it (and at the root nothing), a
// trailing separator goes except for the root itself; an empty result is ".".
std::string cleanPath(std::string_view p);

bool isAbsPath(std::string_view p);

// The path of target relative to folder (both cleaned first), "/"-separated; none when
// target does not lie inside folder (or is folder itself).
std::optional<std::string> relInside(std::string_view folder, std::string_view target);

// The last element of a path ("" for "/" and "").
std::string_view baseName(std::string_view p);
// The path without its last element: "/" for an element of the root, "." for a bare name.
std::string dirName(std::string_view p);
// dir and rel joined by one "/" (rel as it is, dir's trailing "/" not doubled).
std::string joinPath(std::string_view dir, std::string_view rel);

// Whether one cleaned path equals the other or lies inside it (compared with a trailing
// separator, byte for byte).
bool overlaps(std::string_view a, std::string_view b);

}  // namespace brindel::base
