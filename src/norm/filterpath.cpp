/*
 * Escapes in two passes, one per level of ffmpeg's filter parsing, so C:\a'b becomes
 * 'C\:/a\'\''b'.
 */
#include "norm/filterpath.h"

namespace brindel::norm {

std::string filterPath(std::string_view path) {
  std::string escaped;
  for (char c : path) {
    if (c == '\\') c = '/';
    if (c == '\'' || c == ':') escaped += '\\';
    escaped += c;
  }
  std::string out = "'";
  for (char c : escaped) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  out += '\'';
  return out;
}

}  // namespace brindel::norm
