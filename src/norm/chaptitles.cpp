/*
 * Finds chapter titles that differ only in their numbers. genericChapters reduces each title to a
 * skeleton of its letters with chapterSkeleton, groups the numbered ones by that skeleton and
 * returns the largest group if it is large enough. No state is kept between calls.
 */
#include "norm/chaptitles.h"

#include <map>

#include <unicode/uchar.h>

#include "base/regex.h"
#include "base/text.h"
#include "base/unicode.h"

namespace brindel::norm {

namespace {

const RE2& clockRE() {
  static const auto re = base::mustCompile(R"(\d+:\d{2}(:\d{2})?([.,]\d+)?)");
  return *re;
}
const RE2& romanRE() {
  static const auto re = base::mustCompile(R"(^[IVXLC]{1,6}$)");
  return *re;
}

// Words end at white space, punctuation and symbols.
bool separates(char32_t r) {
  if (base::isSpaceRune(r)) return true;
  auto mask = U_GET_GC_MASK(static_cast<UChar32>(r));
  return (mask & (U_GC_P_MASK | U_GC_S_MASK)) != 0;
}

}  // namespace

std::pair<std::string, bool> chapterSkeleton(std::string_view title) {
  std::string s(base::trimUnicodeSpace(title));
  // The 0 put in place of a clock time is a digit, so a bare "00:12:30.000" still counts as
  // numbered, with an empty skeleton; the spaces keep it apart from the words beside it.
  RE2::GlobalReplace(&s, clockRE(), " 0 ");
  bool numbered = s.empty();

  std::vector<std::string> words(1);
  for (size_t i = 0; i < s.size();) {
    char32_t r = base::decodeRune(s, i);
    if (separates(r)) {
      if (!words.back().empty()) words.emplace_back();
      continue;
    }
    base::appendRune(words.back(), r);
  }

  std::string skeleton;
  for (const auto& w : words) {
    if (w.empty()) continue;
    if (RE2::FullMatch(w, romanRE())) {
      numbered = true;
      continue;
    }
    for (size_t i = 0; i < w.size();) {
      char32_t r = base::decodeRune(w, i);
      auto mask = U_GET_GC_MASK(static_cast<UChar32>(r));
      if (mask & U_GC_N_MASK)
        numbered = true;
      else if (mask & U_GC_L_MASK)
        base::appendRune(skeleton, base::lowerRune(r));
    }
  }
  return {skeleton, numbered};
}

std::vector<size_t> genericChapters(const std::vector<std::string>& titles) {
  if (titles.size() < 2) return {};
  std::map<std::string, std::vector<size_t>> groups;
  // Insertion into a std::map leaves its elements in place, so best stays valid while groups
  // grows. On a tie the group that reached the size first is kept.
  const std::vector<size_t>* best = &groups[""];
  for (size_t i = 0; i < titles.size(); ++i) {
    auto [skeleton, numbered] = chapterSkeleton(titles[i]);
    if (!numbered) continue;
    auto& g = groups[skeleton];
    g.push_back(i);
    if (g.size() > best->size()) best = &g;
  }
  size_t need = titles.size() <= 4 ? 2 : 3;
  if (best->size() < need) return {};
  return *best;
}

}  // namespace brindel::norm
