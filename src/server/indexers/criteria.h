// Traits and rank vectors: releases found on indexers and copies already in the library are
// first reduced to the same traits (what a release name says, what was measured of a copy),
// then turned into a rank vector under one quality profile: parts in the profile's order of
// criteria, each an integer where larger is better. Vectors made under one profile always have
// the same parts in the same order, so they compare element by element. Also the refusals the
// profile's lists impose on a release, and the tables of codec factors, picture classes by
// effective bitrate and sound ranks.
//
// Every function here is pure.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/container/small_vector.hpp>

#include "base/json_fwd.h"
#include "release/parse.h"
#include "server/indexers/measure.h"
#include "server/indexers/quality.h"

namespace brindel::server {

// One part of a rank vector; res is the tie value of "picture" (its nominal resolution).
struct RankPart {
  std::string_view what;
  int64_t v = 0;
  int64_t res = 0;
  bool operator==(const RankPart&) const = default;
};

// What is compared of a release or a copy.
struct Traits {
  std::map<std::string, int> langs;  // audio languages: 2 present, 1 possibly present
  std::vector<std::string> subs;
  int64_t res = 0;                   // nominal resolution; 0 when unknown
  std::vector<std::string> hdr;      // "dv", "hdr10plus", "hdr10", "hlg"; empty for SDR or unknown
  std::string source;
  std::vector<std::string> sounds;
  int64_t channels = 0;
  std::string codec;
  int64_t kbps = 0;                  // 0 when unknown
  std::string group;
  std::string name;                  // searched for words
};

// The factor by which a codec's bitrate is multiplied to give its effective bitrate (1 for a
// codec not in the table).
struct CodecFactor {
  std::string_view codec;
  double factor;
};
inline constexpr CodecFactor codecFactors[] = {{"h265", 1.6}, {"av1", 2.0},   {"vp9", 1.5}, {"h264", 1.0},
                                               {"vc1", 0.9},  {"mpeg2", 0.5}, {"xvid", 0.6}};
// The picture classes by least effective bitrate (kbit/s × codec factor), checked in order;
// below every row the class is kBelowClasses.
struct PictureClass {
  int64_t res;
  double leastKbps;
};
inline constexpr PictureClass pictureClasses[] = {{2160, 16000}, {1440, 9000}, {1080, 4000}, {720, 2000}};
inline constexpr int64_t kBelowClasses = 576;
// The rank of each sound format (0 for one not in the table).
struct SoundRank {
  std::string_view format;
  int64_t rank;
};
inline constexpr SoundRank soundRanks[] = {{"mp3", 1},   {"aac", 2},   {"opus", 2},    {"ac3", 3},   {"dts", 4},
                                           {"eac3", 5},  {"flac", 6},  {"pcm", 6},     {"dtshd", 7}, {"dtshdma", 8},
                                           {"dtsx", 9},  {"truehd", 9}, {"atmos", 10}};

double factorOf(std::string_view codec);
int64_t soundRankOf(std::string_view format);
// The class that an effective bitrate reaches, no higher than cap; the nominal class when the
// bitrate is unknown (0 or less).
int64_t effectiveClass(int64_t kbps, std::string_view codec, int64_t cap);
// The nominal class of a copy's picture: 2160, 1080, 720 or 480 (a copy has no class 1440).
int64_t copyClass(int64_t width, int64_t height);

// The audio languages a release holds (base codes, each once) and whether it may hold more.
std::pair<std::vector<std::string>, bool> releaseLangs(std::string_view original, std::string_view indexerLang,
                                                       const release::Release& r);
Traits releaseTraits(std::string_view name, std::string_view original, std::string_view indexerLang, int64_t kbps,
                     bool presume, const release::Release& r, const QualityProfile& p);
Traits copyTraits(const Measured& m);
// The rank vector; "original" in the profile's lists stands for the original language's base.
std::vector<RankPart> rankTraits(std::string_view original, const Traits& t, const QualityProfile& p);

// A profile made ready to rank many traits or copies under one original language: its order of
// criteria read once into their kinds, the base language of each entry of its language lists
// and its preferred words (trimmed, lower-cased) found once. rank(t) is rankTraits(original,
// t, p); rank(m) is rankTraits(original, copyTraits(m), p) without making the traits. Holds a
// reference to the profile, which must outlive it; const use from any thread.
class Ranker {
 public:
  Ranker(std::string_view original, const QualityProfile& p);
  std::vector<RankPart> rank(const Traits& t) const;
  std::vector<RankPart> rank(const Measured& m) const;
  // rank(releaseTraits(name, original, indexerLang, kbps, presume, r, p)), the release read in
  // place.
  std::vector<RankPart> rank(std::string_view name, std::string_view indexerLang, int64_t kbps, bool presume,
                             const release::Release& r) const;
  // Where the rank vectors of two copies first differ: the part's index and the two parts;
  // none when they are equal. The parts are made criterion by criterion, only up to the one
  // where the copies differ.
  struct Diff {
    size_t at = 0;
    RankPart a, b;
  };
  std::optional<Diff> firstDiff(const Measured& a, const Measured& b) const;

 private:
  // The profile's criteria, then the two steps every vector ends with.
  enum class Criterion : uint8_t { Languages, Picture, Source, Sound, Video, Groups, Words, Subtitles, Bitrate };
  template <class Facts, class Out>
  void partsOf(Criterion c, const Facts& f, Out& out) const;
  template <class Facts>
  std::vector<RankPart> rankOf(const Facts& f) const;

  // Held in place for the usual profile sizes: a ranker made for one rank (rankTraits) costs no
  // allocation beyond its language codes' and words' own.
  template <class T, size_t N>
  using Small = boost::container::small_vector<T, N>;
  const QualityProfile* p_;
  std::string originalBase_;
  Small<Criterion, 8> order_;      // the profile's order, names that are no criterion left out
  Small<std::string, 4> audio_;    // the base language of each entry of the profile's audio ("" for none)
  Small<std::string, 4> subs_;     // the same for its subtitles
  Small<std::string, 4> words_;    // its preferred words as hasWord seeks them
  size_t parts_ = 0;               // the parts of every vector
};

// The rank of a text in a preference list: the list's length minus the index of its first
// entry equal to it under case folding; 0 when the text is empty or absent.
int64_t listPos(const std::vector<std::string>& list, std::string_view s);
// Whether the word (trimmed, case ignored) stands in the name as a whole word, bounded by
// what is neither a Unicode letter nor a decimal digit.
bool hasWord(std::string_view name, std::string_view word);
// True when no entry has the name, or the first entry with it is on.
bool pickOn(const std::vector<Pick>& picks, std::string_view name);

// One refusal of a release: its code and its argument (left out of the JSON when empty).
struct Refusal {
  std::string code;  // code
  std::string arg;   // arg
  bool operator==(const Refusal&) const = default;
};
void to_json(nlohmann::ordered_json& j, const Refusal& r);
void from_json(const nlohmann::ordered_json& j, Refusal& r);
// The list's compact JSON text, byte for byte what dumpJSON writes of its to_json value.
std::string refusalsText(const std::vector<Refusal>& rs);
// The one-pass readings of a stored list of refusals and of a stored rank vector: true with
// `out` set to what the tree's reading (get<std::vector<...>>) gives, or false with `out`
// untouched for a text they leave to the tree (not JSON, other types, a repeated member).
bool scanRefusals(std::string_view json, std::vector<Refusal>& out);
bool scanRank(std::string_view json, std::vector<int64_t>& out);
// The refusals the profile's lists impose on a release, in this order: "source", "codec",
// "hdr" or "sdr", "sound", "group", one "word" per banned word found.
std::vector<Refusal> refusedBy(std::string_view name, const release::Release& r, const QualityProfile& p);

}  // namespace brindel::server
