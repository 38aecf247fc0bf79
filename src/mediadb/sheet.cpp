/*
 * Decodes a title's compact sheet into a vector of 59 numbers and names each position of it. The
 * value tables define both the numbering used in a sheet and the order of the vector; kFacets
 * joins them by giving each table its first position. facts reads the bytes through at and sets
 * choices through notch, while tones are written straight from their two bits. factNames walks the
 * same tables, so name i belongs to number i of every vector. The tables are constant and shared
 * by all calls.
 */
#include "mediadb/sheet.h"

#include <array>

namespace brindel::mediadb {

namespace {

// A sheet stores a value by its place in the table, counted from 1, so in this and the following
// tables moving or inserting an entry changes the meaning of sheets already stored.
constexpr std::array<FacetValue, 4> kAudience{{
    {"kids", "made for young children"},
    {"family", "made for the whole family, children included"},
    {"teen", "made for teenagers"},
    {"adult", "made for adults"},
}};

constexpr std::array<FacetValue, 3> kForm{{
    {"live_action", "filmed with actors or real people"},
    {"animation", "animated (2D, 3D, stop-motion), anime aside"},
    {"anime", "Japanese animation"},
}};

constexpr std::array<FacetValue, 3> kWorld{{
    {"ours", "our world, past, present or future"},
    {"invented", "an invented world of magic or legend, with no tie to our history (Middle-earth, Narnia, Westeros)"},
    {"space", "space and other planets, most of the story off Earth"},
}};

// Era "c19" is the fifth entry: a sheet holds 5 for it, and its position in the vector is 10 + 5 -
// 1 = 14.
constexpr std::array<FacetValue, 12> kEra{{
    {"prehistory", "prehistory"},
    {"antiquity", "antiquity, to about 500"},
    {"middle_ages", "the Middle Ages, 500 to 1500"},
    {"early_modern", "1500 to 1800"},
    {"c19", "the 19th century"},
    {"early_c20", "1900 to 1945"},
    {"postwar", "1945 to 1989"},
    {"contemporary", "1990 on, the present day"},
    {"near_future", "our world within about 50 years of the title's making"},
    {"far_future", "our world later than that"},
    {"alt_history", "an alternate history of our world"},
    {"timeless", "a world with no tie to our history, a mythic past"},
}};

constexpr std::array<FacetValue, 17> kRegion{{
    {"france", "France"},
    {"british_isles", "England, Scotland, Wales, Ireland"},
    {"western_europe",
     "the rest of Western, Southern and Northern Europe: Italy, Spain, Germany, the Low Countries, Scandinavia"},
    {"eastern_europe", "Central and Eastern Europe, the Balkans, Russia"},
    {"central_asia", "the steppes, Mongolia, the Caucasus, Afghanistan, Tibet"},
    {"north_america", "the United States, Canada"},
    {"latin_america", "Mexico, the Caribbean, Central and South America"},
    {"mena", "from the Maghreb to Iran, Turkey and Arabia included"},
    {"west_africa", "West and Central Africa, from Senegal to the Congo"},
    {"east_africa", "the Horn of Africa, the Great Lakes, Kenya, Tanzania"},
    {"southern_africa", "South Africa and its neighbours, Madagascar"},
    {"south_asia", "India, Pakistan, Bangladesh, Sri Lanka, Nepal"},
    {"japan", "Japan"},
    {"china", "China, Hong Kong, Taiwan"},
    {"korea", "Korea"},
    {"southeast_asia", "Vietnam, Thailand, Indonesia, the Philippines…"},
    {"oceania", "Australia, New Zealand, the Pacific islands"},
}};

// Unlike the facets above, several origins can hold at once: entry i answers to bit i of one byte.
// Eight bits leave room for two more entries.
constexpr std::array<FacetValue, 6> kOrigin{{
    {"book", "adapted from a novel or a book"},
    {"comic", "adapted from a comic, a manga, a graphic novel (every Marvel or DC hero)"},
    {"game", "adapted from a video game or a game"},
    {"stage", "adapted from a play or a stage show"},
    {"true_story", "real people or events"},
    {"musical", "a musical: its songs tell the story"},
}};

// Every tone has a strength of its own, found by its index here, so the order also fixes which two
// bits belong to it.
constexpr std::array<FacetValue, 14> kTone{{
    {"action", "physical action, fights, stunts"},
    {"suspense", "tension, not knowing what will happen"},
    {"fear", "fright, scares"},
    {"unease", "a lasting unease, the uncanny, what disturbs"},
    {"violence", "what it shows of blood, blows, wounds"},
    {"repulsive", "what it shows that repels without hurting: bodies damaged or transformed, filth, gross-out humour"},
    {"humor", "how much it makes one laugh, of any kind"},
    {"dark_humor", "laughing at death, cruelty, the macabre"},
    {"tenderness", "love, affection, warmth between people"},
    {"melancholy", "sadness, loss, tears"},
    {"feelgood", "comfort, optimism, leaving one happy"},
    {"wonder", "awe, the marvellous, the magnificent"},
    {"mind_bending", "puzzles, twists, a structure that disorients"},
    {"contemplative", "slow, quiet, given to looking"},
}};

// Indexes into kFacets; both must keep the same order.
enum FacetIndex { kAudienceF, kFormF, kWorldF, kEraF, kRegionF, kOriginF, kToneF };

// Each start is the sum of the sizes before it: 4, then 4 + 3 = 7, 7 + 3 = 10, 10 + 12 = 22, 22 +
// 17 = 39 and 39 + 6 = 45. The 14 tones end at 59, which is kFactCount. A longer table moves every
// later start and that count.
const std::array<Facet, 7> kFacets{{
    {"audience", kAudience, 0},
    {"form", kForm, 4},
    {"world", kWorld, 7},
    {"era", kEra, 10},
    {"region", kRegion, 22},
    {"origin", kOrigin, 39},
    {"tone", kTone, 45},
}};

// The strength of a tone, by its two bits.
constexpr std::array<double, 4> kToneLevel{0.0, 0.3, 0.6, 1.0};

// The byte at an offset, 0 beyond the end.
uint8_t at(std::span<const uint8_t> sheet, size_t i) { return i < sheet.size() ? sheet[i] : 0; }

// Raises the position of value number v of a facet to x, unless it already holds more;
// a value number of 0 or beyond the facet sets nothing.
void notch(std::vector<double>& f, const Facet& facet, unsigned v, double x) {
  // Sheet bytes are outside numbers, and this bound keeps the write below inside the facet: a form
  // of 9 is dropped instead of landing on an era.
  if (v == 0 || v > facet.values.size()) return;
  // Values count from 1 and positions from 0, hence the - 1: form 3 gives 4 + 3 - 1 = 6, the place
  // of "form:anime".
  double& slot = f[static_cast<size_t>(facet.start) + v - 1];
  // The larger strength stays, so the result does not depend on the order of the calls.
  if (x > slot) slot = x;
}

}  // namespace

std::span<const Facet> facets() { return kFacets; }

const std::vector<std::string>& factNames() {
  // Built on the first call and kept for the life of the program, so the returned reference stays
  // valid.
  static const std::vector<std::string> names = [] {
    std::vector<std::string> n;
    n.reserve(kFactCount);
    // Facets in kFacets order and values in table order give the same positions as start + value -
    // 1 in notch.
    for (const auto& f : kFacets)
      for (const auto& v : f.values) n.push_back(std::string(f.name) + ":" + std::string(v.name));
    return n;
  }();
  return names;
}

std::vector<double> facts(std::span<const uint8_t> sheet) {
  std::vector<double> f(kFactCount, 0.0);
  // Byte 0 is skipped: it is no fact. A short sheet needs no check, since at gives 0 past the end
  // and notch ignores 0.
  notch(f, kFacets[kAudienceF], at(sheet, 1), 1.0);
  notch(f, kFacets[kFormF], at(sheet, 2), 1.0);
  notch(f, kFacets[kWorldF], at(sheet, 3), 1.0);
  notch(f, kFacets[kEraF], at(sheet, 4), 1.0);
  // The second era counts for 0.6. If it repeats the main one, the 1.0 already there stays; the
  // regions below work alike.
  notch(f, kFacets[kEraF], at(sheet, 5), 0.6);
  notch(f, kFacets[kRegionF], at(sheet, 6), 1.0);
  notch(f, kFacets[kRegionF], at(sheet, 7), 0.6);
  uint8_t origin = at(sheet, 8);
  // An origin byte of 5 has bits 0 and 2 set and marks "book" and "game". The two highest bits are
  // ignored.
  for (unsigned i = 0; i < kOrigin.size(); ++i)
    if (origin & (1u << i)) notch(f, kFacets[kOriginF], i + 1, 1.0);
  const Facet& tone = kFacets[kToneF];
  for (size_t t = 0; t < kTone.size(); ++t) {
    // Tone 7, "dark_humor", sits in byte 9 + 7 / 4 = 10, shifted by 2 * 3 = 6; a byte of 0x80
    // gives 2, which is a strength of 0.6.
    unsigned strength = (at(sheet, 9 + t / 4) >> (2 * (t % 4))) & 3u;
    f[static_cast<size_t>(tone.start) + t] = kToneLevel[strength];
  }
  return f;
}

}  // namespace brindel::mediadb
