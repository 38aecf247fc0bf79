/*
 * Brings language tags to one canonical form, compares them and finds their display names.
 * normalize() maps the base through the three-letter table and, when the tag has no region, looks
 * for one in the track's title; match() and name() try the whole tag first and the base second.
 * The lookups share one index over the tables, built on first use and read-only from then on.
 */
#include "lang/lang.h"

#include <string>
#include <unordered_map>
#include <unordered_set>

#include <unicode/uchar.h>

#include "base/text.h"
#include "lang/tables.h"

namespace brindel::lang {

namespace {

// Whole-text case mappings, one code point at a time (invalid bytes become U+FFFD).
std::string lowerText(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out += (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : char(c);
      ++i;
      continue;
    }
    char32_t r = base::decodeRune(s, i);
    base::appendRune(out, static_cast<char32_t>(u_tolower(static_cast<UChar32>(r))));
  }
  return out;
}

std::string upperText(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    char32_t r = base::decodeRune(s, i);
    base::appendRune(out, static_cast<char32_t>(u_toupper(static_cast<UChar32>(r))));
  }
  return out;
}

// The views and pointers refer to the tables' own entries, so those must live as long as the
// index.
struct Index {
  std::unordered_map<std::string_view, std::string_view> three;  // three-letter code → canonical
  std::unordered_set<std::string_view> canon;                    // the table's values
  std::unordered_map<std::string_view, const Names*> names;      // language code → names
  std::unordered_map<std::string_view, const Names*> regional;   // whole tag → names
};

const Index& index() {
  static const Index idx = [] {
    Index x;
    for (const auto& a : threeLetterCodes()) {
      x.three.emplace(a.code, a.canon);
      x.canon.insert(a.canon);
    }
    for (const auto& n : languageNames()) x.names.emplace(n.tag, &n);
    for (const auto& n : regionalNames()) x.regional.emplace(n.tag, &n);
    return x;
  }();
  return idx;
}

}  // namespace

std::optional<std::string_view> regionFromTitle(std::string_view base, std::string_view lowerTitle) {
  if (lowerTitle.empty()) return std::nullopt;
  for (const auto& g : titleRegions()) {
    if (g.base != base) continue;
    for (auto w : g.words)
      if (lowerTitle.find(w) != std::string_view::npos) return g.region;
  }
  return std::nullopt;
}

std::string normalize(std::string_view tag, std::string_view title) {
  std::string t(tag);
  for (auto& c : t)
    if (c == '_') c = '-';
  t = lowerText(base::trimSpace(t));

  std::string base = t, region;
  if (auto h = t.find('-'); h != std::string::npos) {
    base = t.substr(0, h);
    region = t.substr(h + 1);
  }
  const auto& idx = index();
  // Mapped before the length test, so "fre" becomes "fr"; a three-letter code the table lacks
  // passes unchanged, and a longer one becomes "und".
  if (auto it = idx.three.find(base); it != idx.three.end()) base = std::string(it->second);
  if (base == "zxx") return "zxx";
  if (base.empty() || base == "und" || base == "mul" || base.size() > 3) return "und";

  // A region in the tag wins over the title. With tag "fre" and title "VFQ", the base is "fr", the
  // lowered title holds "vfq", and the result is "fr-CA".
  if (region.empty()) {
    if (auto r = regionFromTitle(base, lowerText(title))) region = std::string(*r);
  }
  if (region.empty()) return base;
  if (base::runeCount(region) == 2) region = upperText(region);
  return base + "-" + region;
}

std::string base(std::string_view tag) {
  return lowerText(tag.substr(0, std::min(tag.find('-'), tag.size())));
}

int match(std::string_view a, std::string_view b) {
  if (lowerText(a) == lowerText(b)) return 2;
  std::string bb = base(b);
  // Two undetermined tags that differ in region have nothing known in common, so their shared base
  // does not count.
  if (base(a) == bb && bb != "und") return 1;
  return 0;
}

std::string name(std::string_view tag, std::string_view interfaceLang) {
  const auto& idx = index();
  bool french = base(interfaceLang) == "fr";
  const Names* n = nullptr;
  // The regional table is searched with the tag exactly as given: "fr-CA" has its own name, while
  // "fr-BE" falls back to the one for "fr".
  if (auto it = idx.regional.find(tag); it != idx.regional.end()) {
    n = it->second;
  } else if (auto jt = idx.names.find(base(tag)); jt != idx.names.end()) {
    n = jt->second;
  }
  if (!n) return std::string(tag);
  return std::string(french ? n->french : n->english);
}

bool known(std::string_view code) {
  const auto& idx = index();
  return idx.three.contains(code) || idx.canon.contains(code);
}

}  // namespace brindel::lang
