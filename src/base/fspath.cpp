/*
 * Works on path text alone, so links and missing files play no part. relInside and overlaps run
 * both arguments through cleanPath and then compare prefixes that end in a separator. baseName,
 * dirName and joinPath cut or glue the text as given, so a ".." in it stays.
 */
#include "base/fspath.h"

#include <vector>

namespace brindel::base {

std::string cleanPath(std::string_view p) {
  const bool rooted = !p.empty() && p[0] == '/';
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view seg = p.substr(i, j - i);
    i = j + 1;
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      // "a/../../b" drops "a", then keeps the second ".." and gives "../b"; "/../b" gives "/b".
      if (!out.empty() && out.back() != "..") {
        out.pop_back();
      } else if (!rooted) {
        out.push_back(seg);  // a relative path keeps the ".." it cannot undo
      }
      continue;
    }
    out.push_back(seg);
  }
  std::string s = rooted ? "/" : "";
  for (size_t k = 0; k < out.size(); ++k) {
    if (k) s += '/';
    s.append(out[k]);
  }
  return s.empty() ? "." : s;
}

bool isAbsPath(std::string_view p) { return !p.empty() && p[0] == '/'; }

std::optional<std::string> relInside(std::string_view folder, std::string_view target) {
  std::string f = cleanPath(folder), t = cleanPath(target);
  // The added separator ends the prefix at a whole element, so folder "/a/b" does not match
  // "/a/bc".
  if (f != "/") f += '/';
  if (t.size() <= f.size() || t.compare(0, f.size(), f) != 0) return std::nullopt;
  return t.substr(f.size());
}

std::string_view baseName(std::string_view p) {
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  // A path of separators alone has been trimmed to one by now.
  if (p == "/") return "";
  size_t s = p.find_last_of('/');
  return s == std::string_view::npos ? p : p.substr(s + 1);
}

std::string dirName(std::string_view p) {
  size_t s = p.find_last_of('/');
  if (s == std::string_view::npos) return ".";
  if (s == 0) return "/";
  return std::string(p.substr(0, s));
}

std::string joinPath(std::string_view dir, std::string_view rel) {
  std::string out(dir);
  if (out.empty() || out.back() != '/') out += '/';
  out.append(rel);
  return out;
}

bool overlaps(std::string_view a, std::string_view b) {
  std::string x = cleanPath(a), y = cleanPath(b);
  // back() needs a non-empty string, which cleanPath guarantees by giving "." for an empty result.
  if (x.back() != '/') x += '/';
  if (y.back() != '/') y += '/';
  return x.starts_with(y) || y.starts_with(x);
}

}  // namespace brindel::base
