// The words of release names: tag kinds and hits, the phrase patterns run over a
// whole name, the table of tag words, the token patterns, the neighbour words that
// turn a language into a subtitle or dubbed language, audio aliases, channel
// names and the CJK marks; `detect` runs all of it over a name's tokens.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace brindel::release {

// Kinds of tags; 1 to 5 are the structural kinds.
enum TagKind : int {
  kKnown = 0,       // known word that carries nothing
  kAirDate = 1,
  kSeasonRange = 2,
  kSeasonEps = 3,   // season with episodes
  kEpisodes = 4,
  kAbsolute = 5,
  kResolution = 6,
  kUHD = 7,
  kSource = 8,
  kCodec = 9,
  kBitDepth = 10,
  kHDR = 11,
  kAudio = 12,
  kChannels = 13,
  kAudioLang = 14,
  kSubLang = 15,
  kMulti = 16,
  kDual = 17,
  kGermanDual = 18,
  kNordic = 19,
  kDub = 20,
  kHardSubs = 21,
  kEdition = 22,
  k3D = 23,
  kProper = 24,
  kStreaming = 25,
  kBad = 26,
  kComplete = 27,
};

inline bool isStructural(int kind) { return kind >= kAirDate && kind <= kAbsolute; }

// One tag found over the tokens [at, end).
struct Hit {
  int at = 0;
  int end = 0;
  int kind = 0;
  std::string val;
  int64_t a = 0;
  int64_t b = 0;
  std::vector<int64_t> eps;
  bool strong = false;

  bool operator==(const Hit&) const = default;
};

// One entry of tagWords.
struct Word {
  int kind = 0;
  std::string val;
  bool strong = false;
};

// Hashing that looks text up without copying it.
struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
template <class V>
using TextMap = std::unordered_map<std::string, V, TextHash, std::equal_to<>>;
using TextSet = std::unordered_set<std::string, TextHash, std::equal_to<>>;

// The vocabulary tables, built once and read-only afterwards.
const TextMap<Word>& tagWords();
const TextSet& subtitleWords();
const TextSet& dubWords();
const TextMap<std::string>& audioAliases();
const TextMap<std::string>& channelNames();
const TextSet& notGroupWords();

struct CjkMark {
  std::string_view text;
  int kind;
  std::string_view val;
};
const std::vector<CjkMark>& cjkMarks();

// The number of rows of tagWords and of the phrase patterns (for tests of the tables).
size_t tagWordRowCount();
size_t phraseTagCount();

struct Detected {
  std::vector<Hit> hits;   // in the order found
  std::vector<bool> used;  // per token: whether a hit used it
};

// The hits over the lower-cased tokens of a name. bracketGroup: the group stood
// first in square brackets; cyrillic: the name holds a Cyrillic character.
Detected detect(const std::vector<std::string>& tokens, bool bracketGroup, bool cyrillic);

// The hits of one lower-cased token at position pos, appended to hits.
void tokHits(std::string_view tok, int pos, std::string_view prev, std::string_view next, bool cyrillic,
             std::vector<Hit>& hits);

// True when s is a tag word and so never a group name.
bool isTagWord(std::string_view s);

// The year s names (1895 to 2035; "1999-2004" by its first year), or 0.
int64_t yearOf(std::string_view s);

}  // namespace brindel::release
