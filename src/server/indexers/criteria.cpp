/*
 * Scores releases and copies against a quality profile and tells why a profile refuses a release.
 * A Ranker prepares the profile once, then turns traits, a measured copy or a release into a list
 * of numbers, in the profile's order of criteria, with subtitles and bitrate at the end. The three
 * sources are read through small adapters with the same methods, so one template computes the
 * parts for them all. Two ranks are comparable place by place just when they come from the same
 * profile and original language. Refusals are worked out apart from the ranks, and both have
 * strict readers for their JSON form.
 */
#include "server/indexers/criteria.h"

#include <algorithm>
#include <charconv>
#include <climits>
#include <cmath>

#include "base/json.h"
#include "base/jsonfields.h"
#include "base/jsonscan.h"
#include "base/text.h"
#include "base/unicode.h"
#include "lang/lang.h"

namespace brindel::server {

namespace {

// The list's length minus the index of the first entry with the name when that entry is on;
// 0 when the name is absent or its entry is off.
int64_t position(const std::vector<Pick>& picks, std::string_view name) {
  // Earlier entries weigh more: in a list of three the first gives 3 and the last 1. The search
  // ends at the first entry of that name, even when it is off.
  for (size_t i = 0; i < picks.size(); ++i)
    if (picks[i].name == name) return picks[i].on ? static_cast<int64_t>(picks.size() - i) : 0;
  return 0;
}

// The entry of the name, or none.
const Pick* entryOf(const std::vector<Pick>& picks, std::string_view name) {
  // Tells an absent entry from one that is off, which position gives as 0 alike. The pointer is
  // into the caller's list.
  for (const Pick& p : picks)
    if (p.name == name) return &p;
  return nullptr;
}

// A whole text as a decimal integer (with an optional sign); 0 for anything else.
int64_t integerOr0(std::string_view s) {
  int64_t v = 0;
  // from_chars accepts a minus sign but not a plus sign.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The number must fill the whole text: "5a" gives 0, and so does a value too large for 64 bits.
  return ec == std::errc() && end == s.data() + s.size() && !s.empty() ? v : 0;
}

// "5.1" gives 6: the integers before and after the first ".", 0 without one.
int64_t channelsOf(std::string_view notation) {
  auto dot = notation.find('.');
  if (dot == std::string_view::npos) return 0;
  // Each side must be a whole integer by itself: "7.1.4" splits into "7" and "1.4", and the second
  // counts as 0, which gives 7.
  return integerOr0(notation.substr(0, dot)) + integerOr0(notation.substr(dot + 1));
}

// Lets a profile's "dvd" entry cover both names, in ranks and in refusals alike.
std::string_view readSource(std::string_view s) { return s == "dvdrip" ? std::string_view("dvd") : s; }

// The base language an entry of a profile's language lists stands for.
std::string entryBase(std::string_view entry, std::string_view originalBase) {
  // Empty when the original language is not known; such an entry keeps its place in the rank and
  // scores 0.
  return entry == "original" ? std::string(originalBase) : lang::base(entry);
}

// The rune that ends just before byte i of s (U+FFFD for invalid bytes).
char32_t runeBefore(std::string_view s, size_t i) {
  // Needs i > 0. Steps back over UTF-8 continuation bytes, four bytes at the most, the longest
  // form of a rune.
  size_t start = i - 1;
  while (start > 0 && i - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
  size_t j = start;
  char32_t r = base::decodeRune(s, j);
  // The rune must end exactly at i. With a stray continuation byte after "a", decoding stops one
  // byte short and the result is U+FFFD.
  return j == i ? r : U'\uFFFD';
}

}  // namespace

// Scales a bitrate so that codecs can be compared; an unlisted codec counts as it is.
double factorOf(std::string_view codec) {
  for (const auto& f : codecFactors)
    if (f.codec == codec) return f.factor;
  return 1.0;
}

int64_t soundRankOf(std::string_view format) {
  for (const auto& s : soundRanks)
    if (s.format == format) return s.rank;
  return 0;
}

// The picture class a bitrate is worth once scaled by its codec, at most `cap`, the stated
// resolution.
int64_t effectiveClass(int64_t kbps, std::string_view codec, int64_t cap) {
  const double eff = static_cast<double>(kbps) * factorOf(codec);
  // Without a bitrate there is nothing to judge by, so the stated resolution stands.
  if (eff <= 0) return cap;
  int64_t cls = kBelowClasses;
  // The first class whose least bitrate is met wins, so the table must run from the highest class
  // down.
  for (const auto& c : pictureClasses) {
    if (eff >= c.leastKbps) {
      cls = c.res;
      break;
    }
  }
  // A high bitrate does not lift a picture above its resolution: a 720 picture with the bitrate of
  // class 1080 stays 720.
  return std::min(cls, cap);
}

// Either side is enough, so cropped and narrow pictures keep their class: 1920x800 passes by its
// width and 1440x1080 by its height, both as 1080. Unknown sizes of 0 give 480.
int64_t copyClass(int64_t width, int64_t height) {
  if (width >= 3200 || height >= 1800) return 2160;
  if (width >= 1800 || height >= 1000) return 1080;
  if (width >= 1200 || height >= 700) return 720;
  return 480;
}

// The base languages a release holds, each once, and whether it says it holds several while fewer
// than two are known.
std::pair<std::vector<std::string>, bool> releaseLangs(std::string_view original, std::string_view indexerLang,
                                                       const release::Release& r) {
  std::vector<std::string> out;
  auto add = [&](std::string b) {
    if (!b.empty() && std::find(out.begin(), out.end(), b) == out.end()) out.push_back(std::move(b));
  };
  for (const auto& l : r.languages) add(lang::base(l));
  // A release that names no language is taken to be in the original one; a multi-language release
  // is taken to hold it too.
  if (r.languages.empty() || r.multi) add(lang::base(original));
  if (!r.multi) return {std::move(out), false};
  add(lang::base(indexerLang));
  // Worked out before `out` is moved into the result. A multi release with original "en" and
  // indexer "fr" gives both and false; with "en" for both it gives one language and true.
  const bool more = out.size() < 2;
  return {std::move(out), more};
}

Traits releaseTraits(std::string_view name, std::string_view original, std::string_view indexerLang, int64_t kbps,
                     bool presume, const release::Release& r, const QualityProfile& p) {
  Traits t;
  t.res = r.resolution;
  t.hdr = r.hdr;
  t.source = r.source;
  t.sounds = r.audio;
  t.codec = r.codec;
  t.group = r.group;
  t.kbps = kbps;
  t.name = std::string(name);
  t.channels = channelsOf(r.channels);
  auto [langs, more] = releaseLangs(original, indexerLang, r);
  // 2 stands for a language the release holds, 1 below for one it may hold, and an absent one
  // reads as 0.
  for (auto& l : langs) t.langs[l] = 2;
  if (more) {
    const std::string originalBase = lang::base(original);
    // The unnamed second language is taken to be the first of the profile's that is still missing:
    // with "en" known and a profile of "en", "fr", "de", it is "fr". One is added, no more.
    for (const LangPick& a : p.audio) {
      std::string b = entryBase(a.lang, originalBase);
      if (b.empty() || t.langs.contains(b)) continue;
      t.langs[b] = presume ? 2 : 1;
      break;
    }
  }
  t.subs.reserve(r.subtitles.size());
  for (const auto& s : r.subtitles) t.subs.push_back(lang::base(s));
  return t;
}

// The measured counterpart of releaseTraits. MeasuredFacts reads the same values without building
// this, so the two must change together.
Traits copyTraits(const Measured& m) {
  Traits t;
  t.res = copyClass(m.width, m.height);
  if (auto h = hdrNameOf(m.hdr); !h.empty()) t.hdr.emplace_back(h);
  if (m.audio)
    for (const auto& l : *m.audio)
      if (!l.empty()) t.langs[l] = 2;
  if (m.subs) t.subs = *m.subs;
  t.source = m.source;
  if (m.sounds) t.sounds = *m.sounds;
  t.channels = m.chans;
  t.codec = m.codec;
  t.kbps = m.kbps;
  t.group = m.group;
  t.name = m.name;
  return t;
}

namespace {

// The base language an entry of a profile's language lists stands for, for each entry.
template <class Out, class List, class Entry>
void entryBases(Out& out, const List& list, std::string_view originalBase, Entry entry) {
  // One base for each entry, empty and repeated ones included, since the length of the rank
  // depends on the length of the list.
  out.reserve(list.size());
  for (const auto& e : list) out.push_back(entryBase(entry(e), originalBase));
}

// Whether the word w (already trimmed and lower-cased, not empty) stands as a whole word in the
// lower-cased name n.
bool wordIn(std::string_view n, std::string_view w) {
  // Goes on past a find inside a longer word: in "camera.cam" the first "cam" is followed by a
  // letter, the second stands alone.
  for (size_t at = n.find(w); at != std::string::npos; at = n.find(w, at + 1)) {
    const size_t end = at + w.size();
    if (at > 0 && base::isWordRune(runeBefore(n, at))) continue;
    size_t j = end;
    if (end < n.size() && base::isWordRune(base::decodeRune(n, j))) continue;
    return true;
  }
  return false;
}

// The greatest position of the names in the list (0 for none).
int64_t bestPosition(const std::vector<Pick>& list, const std::vector<std::string>& names) {
  int64_t best = 0;
  // Names that are unknown or off add 0, so one wanted name is enough to score.
  for (const auto& n : names) best = std::max(best, position(list, n));
  return best;
}

// The position of a release's or traits' HDR formats, that of "sdr" without any.
int64_t hdrPosition(const std::vector<Pick>& list, const std::vector<std::string>& hdr) {
  return hdr.empty() ? position(list, "sdr") : bestPosition(list, hdr);
}

// What a rank reads of traits.
struct TraitsFacts {
  // A reference, as in the other two adapters: they are built for one rank and must not outlive
  // what they read.
  const Traits& t;
  int64_t lang(const std::string& b) const {
    if (b.empty()) return 0;
    auto it = t.langs.find(b);
    return it == t.langs.end() ? 0 : it->second;
  }
  bool sub(const std::string& b) const { return !b.empty() && std::find(t.subs.begin(), t.subs.end(), b) != t.subs.end(); }
  int64_t res() const { return t.res; }
  int64_t hdr(const std::vector<Pick>& list) const { return hdrPosition(list, t.hdr); }
  int64_t sound(const std::vector<Pick>& list) const { return bestPosition(list, t.sounds); }
  std::string_view source() const { return t.source; }
  int64_t channels() const { return t.channels; }
  std::string_view codec() const { return t.codec; }
  int64_t kbps() const { return t.kbps; }
  std::string_view group() const { return t.group; }
  std::string_view name() const { return t.name; }
};

// What a rank reads of a measured copy: what copyTraits would make of it, read in place.
struct MeasuredFacts {
  const Measured& m;
  // An absent list, as when a copy was not measured for it, holds nothing.
  static bool holds(const std::optional<std::vector<std::string>>& list, const std::string& b) {
    return !b.empty() && list && std::find(list->begin(), list->end(), b) != list->end();
  }
  // A measured language is certain, so it is 2 or 0, without the 1 a release can have.
  int64_t lang(const std::string& b) const { return holds(m.audio, b) ? 2 : 0; }
  bool sub(const std::string& b) const { return holds(m.subs, b); }
  int64_t res() const { return copyClass(m.width, m.height); }
  int64_t hdr(const std::vector<Pick>& list) const {
    const std::string_view h = hdrNameOf(m.hdr);
    return position(list, h.empty() ? std::string_view("sdr") : h);
  }
  int64_t sound(const std::vector<Pick>& list) const {
    int64_t best = 0;
    if (m.sounds)
      for (const auto& s : *m.sounds) best = std::max(best, position(list, s));
    return best;
  }
  std::string_view source() const { return m.source; }
  int64_t channels() const { return m.chans; }
  std::string_view codec() const { return m.codec; }
  int64_t kbps() const { return m.kbps; }
  std::string_view group() const { return m.group; }
  std::string_view name() const { return m.name; }
};

// What a rank reads of a release: what releaseTraits would make of it, read in place but for
// its languages and its subtitles' base codes.
struct ReleaseFacts {
  const release::Release& r;
  std::string_view title;
  // The rate comes from the caller and the channels are already summed, so "5.1" is 6 here.
  int64_t rate = 0;
  int64_t chans = 0;
  boost::container::small_vector<std::pair<std::string, int>, 4> langs;  // each base once
  boost::container::small_vector<std::string, 2> subBases;
  int64_t lang(const std::string& b) const {
    if (b.empty()) return 0;
    for (const auto& [l, v] : langs)
      if (l == b) return v;
    return 0;
  }
  bool sub(const std::string& b) const {
    return !b.empty() && std::find(subBases.begin(), subBases.end(), b) != subBases.end();
  }
  int64_t res() const { return r.resolution; }
  int64_t hdr(const std::vector<Pick>& list) const { return hdrPosition(list, r.hdr); }
  int64_t sound(const std::vector<Pick>& list) const { return bestPosition(list, r.audio); }
  std::string_view source() const { return r.source; }
  int64_t channels() const { return chans; }
  std::string_view codec() const { return r.codec; }
  int64_t kbps() const { return rate; }
  std::string_view group() const { return r.group; }
  std::string_view name() const { return title; }
};

}  // namespace

namespace {

// The criterion a name of a profile's order stands for: its first letter tells all but two
// apart, each then compared whole.
template <class Criterion>
std::optional<Criterion> criterionNamed(std::string_view name) {
  auto is = [&](std::string_view kind, Criterion c) { return name == kind ? std::optional(c) : std::nullopt; };
  switch (name.empty() ? '\0' : name[0]) {
    case 'l': return is("languages", Criterion::Languages);
    case 'p': return is("picture", Criterion::Picture);
    // "source" has six letters and "sound" five. "subtitles" also comes here and matches neither:
    // subtitles and bitrate have a fixed place at the end and cannot be named in the order.
    case 's': return name.size() == 6 ? is("source", Criterion::Source) : is("sound", Criterion::Sound);
    case 'v': return is("video", Criterion::Video);
    case 'g': return is("groups", Criterion::Groups);
    case 'w': return is("words", Criterion::Words);
    default: return std::nullopt;
  }
}

}  // namespace

// Keeps a pointer to the profile, which must outlive the Ranker and not change meanwhile, as the
// languages and words are prepared from it here.
Ranker::Ranker(std::string_view original, const QualityProfile& p) : p_(&p) {
  originalBase_ = lang::base(original);
  const std::string& originalBase = originalBase_;
  entryBases(audio_, p.audio, originalBase, [](const LangPick& a) -> std::string_view { return a.lang; });
  entryBases(subs_, p.subs, originalBase, [](const std::string& s) -> std::string_view { return s; });
  for (const auto& name : p.order) {
    const std::optional<Criterion> named = criterionNamed<Criterion>(name);
    // Unknown names are skipped, so an order written with other names still ranks by those it
    // shares.
    if (!named) continue;
    const Criterion c = *named;
    order_.push_back(c);
    // Counts the parts to reserve: one for each audio entry, two for picture, sound and video, one
    // for the rest. Two audio languages, then picture and source, give 2 + 2 + 1, to which one
    // subtitle language and the bitrate add 2, so 7 in all.
    parts_ += c == Criterion::Languages ? p.audio.size() : c == Criterion::Picture || c == Criterion::Sound || c == Criterion::Video ? 2 : 1;
    // Lowered once for the ranks to come. Empty words are kept, since a word's weight is its place
    // in the list; the test keeps a repeated criterion from doubling them.
    if (c == Criterion::Words && words_.empty())
      for (const auto& w : p.words) words_.push_back(base::lowerText(base::trimUnicodeSpace(w)));
  }
  parts_ += p.subs.size() + 1;
}

template <class Facts, class Out>
void Ranker::partsOf(Criterion c, const Facts& f, Out& out) const {
  // The number of parts a criterion adds depends on the profile alone, not on the facts; firstDiff
  // and any comparison by index rely on that.
  const QualityProfile& p = *p_;
  switch (c) {
    case Criterion::Languages:
      for (const auto& b : audio_) out.push_back({"languages", f.lang(b), 0});
      break;
    case Criterion::Picture: {
      const int64_t res = f.res();
      int64_t v = effectiveClass(f.kbps(), f.codec(), res);
      // Beyond the profile's highest wanted resolution nothing more is gained: with a limit of
      // 1080, a class of 2160 scores as 1080. A limit of 0 means none. The actual resolution goes
      // along beside the value.
      if (p.maxRes > 0 && p.maxRes < v) v = p.maxRes;
      out.push_back({"picture", v, res});
      out.push_back({"hdr", f.hdr(p.hdrFormats), 0});
      break;
    }
    case Criterion::Source:
      out.push_back({"source", position(p.sources, readSource(f.source())), 0});
      break;
    case Criterion::Sound:
      out.push_back({"sound", f.sound(p.sounds), 0});
      // Channels above what the profile asks for do not count: with 6 wanted, a 7.1 track has 8
      // and scores 6.
      out.push_back({"channels", std::min<int64_t>(f.channels(), p.channels), 0});
      break;
    case Criterion::Video: {
      const double eff = static_cast<double>(f.kbps()) * factorOf(f.codec());
      int64_t v = 0;
      // Steps of 50 % keep small differences in bitrate from deciding: with a factor of 1, 5000
      // and 7400 kbps both give 21, and 8000 gives 22. When lighter files are preferred it stays
      // 0, and the bitrate part decides at the end.
      if (eff > 0 && !p.lighter) v = static_cast<int64_t>(std::log(eff) / std::log(1.5));
      out.push_back({"video", v, 0});
      out.push_back({"codec", position(p.codecs, f.codec()), 0});
      break;
    }
    case Criterion::Groups:
      out.push_back({"groups", listPos(p.preferred, f.group()), 0});
      break;
    case Criterion::Words: {
      int64_t best = 0;
      const auto n = static_cast<int64_t>(words_.size());
      if (n > 0) {
        const std::string name = base::lowerText(f.name());
        // With three words, a name that holds just the second scores 2.
        for (int64_t i = 0; i < n && best == 0; ++i)
          if (!words_[i].empty() && wordIn(name, words_[i])) best = n - i;  // the first found is the greatest
      }
      out.push_back({"words", best, 0});
      break;
    }
    case Criterion::Subtitles:
      for (const auto& b : subs_) out.push_back({"subtitles", f.sub(b) ? 1 : 0, 0});
      break;
    case Criterion::Bitrate: {
      const int64_t kbps = f.kbps();
      // Finer steps than the video part, 10 % each: 5000 kbps gives 89 and 5400 gives 90.
      int64_t bitrate = kbps > 0 ? static_cast<int64_t>(std::log(static_cast<double>(kbps)) / std::log(1.1)) : 0;
      // Negated so that the smaller file ranks higher; an unknown bitrate goes below the known
      // ones instead of passing for the lightest.
      if (p.lighter) bitrate = kbps > 0 ? -bitrate : INT32_MIN;
      out.push_back({"bitrate", bitrate, 0});
      break;
    }
  }
}

template <class Facts>
std::vector<RankPart> Ranker::rankOf(const Facts& f) const {
  std::vector<RankPart> out;
  out.reserve(parts_);
  for (const Criterion c : order_) partsOf(c, f, out);
  // These two close each rank, whatever the order says; firstDiff must keep the same sequence.
  partsOf(Criterion::Subtitles, f, out);
  partsOf(Criterion::Bitrate, f, out);
  return out;
}

// The first place where the full ranks of the two copies would differ, found without building
// them: a criterion is worked out only when those before it are equal. None means equal ranks.
std::optional<Ranker::Diff> Ranker::firstDiff(const Measured& a, const Measured& b) const {
  const MeasuredFacts fa{a}, fb{b};
  Small<RankPart, 8> pa, pb;
  // The index in the whole rank of the current criterion's first part.
  size_t at = 0;
  auto differ = [&](Criterion c) -> std::optional<Diff> {
    pa.clear();
    pb.clear();
    partsOf(c, fa, pa);
    partsOf(c, fb, pb);
    // Only the values are compared; the resolution carried beside the picture does not make a
    // difference.
    for (size_t i = 0; i < pa.size(); ++i)
      if (pa[i].v != pb[i].v) return Diff{at + i, pa[i], pb[i]};
    at += pa.size();
    return std::nullopt;
  };
  for (const Criterion c : order_)
    if (auto d = differ(c)) return d;
  if (auto d = differ(Criterion::Subtitles)) return d;
  return differ(Criterion::Bitrate);
}

std::vector<RankPart> Ranker::rank(const Traits& t) const { return rankOf(TraitsFacts{t}); }

std::vector<RankPart> Ranker::rank(const Measured& m) const { return rankOf(MeasuredFacts{m}); }

std::vector<RankPart> Ranker::rank(std::string_view name, std::string_view indexerLang, int64_t kbps, bool presume,
                                   const release::Release& r) const {
  ReleaseFacts f{.r = r, .title = name, .rate = kbps, .chans = channelsOf(r.channels)};
  // releaseLangs of the original's base gives what it gives of the original (a base is its own
  // base); the entry releaseTraits adds when the release may hold more is the first of the
  // audio list's bases that it lacks.
  auto [langs, more] = releaseLangs(originalBase_, indexerLang, r);
  for (auto& l : langs) f.langs.emplace_back(std::move(l), 2);
  if (more)
    for (const std::string& b : audio_) {
      // f.lang reads the languages put in just above, so this must come after them.
      if (b.empty() || f.lang(b) != 0) continue;
      f.langs.emplace_back(b, presume ? 2 : 1);
      break;
    }
  for (const auto& s : r.subtitles) f.subBases.push_back(lang::base(s));
  return rankOf(f);
}

// Prepares the profile for a single rank; for many, one Ranker kept by the caller saves that work.
std::vector<RankPart> rankTraits(std::string_view original, const Traits& t, const QualityProfile& p) {
  return Ranker(original, p).rank(t);
}

int64_t listPos(const std::vector<std::string>& list, std::string_view s) {
  // Nothing matches an empty text, even an empty entry in the list, so a release without a group
  // is neither preferred nor banned.
  if (s.empty()) return 0;
  for (size_t i = 0; i < list.size(); ++i)
    if (base::equalFoldUnicode(list[i], s)) return static_cast<int64_t>(list.size() - i);
  return 0;
}

namespace {

bool asciiOnly(std::string_view s) {
  for (unsigned char b : s)
    if (b >= 0x80) return false;
  return true;
}

char lowerASCII(char c) { return c >= 'A' && c <= 'Z' ? char(c + 32) : c; }

// The cast keeps a byte of 0x80 or more from turning negative where char is signed.
bool wordByte(char c) { return base::isWordRune(static_cast<unsigned char>(c)); }

// wordIn(lowerText(n), w) for an ASCII name, read in place: its lower-cased form has the same
// bytes at the same places, and holds no byte of a word that is not ASCII.
bool wordInASCII(std::string_view n, std::string_view w) {
  if (w.size() > n.size()) return false;
  for (size_t at = 0; at + w.size() <= n.size(); ++at) {
    size_t i = 0;
    while (i < w.size() && lowerASCII(n[at + i]) == w[i]) ++i;
    if (i < w.size()) continue;
    if (at > 0 && wordByte(n[at - 1])) continue;
    if (at + w.size() < n.size() && wordByte(n[at + w.size()])) continue;
    return true;
  }
  return false;
}

// Whether the lower-cased, trimmed word w stands in the name; the name lowered into `lowered`
// the first time an other than ASCII name needs it.
bool wordInName(std::string_view name, bool ascii, std::string& lowered, std::string_view w) {
  // An empty word would be found in any name.
  if (w.empty()) return false;
  if (ascii) return wordInASCII(name, w);
  // Kept between calls, so the same `lowered` must serve one name only.
  if (lowered.empty()) lowered = base::lowerText(name);
  return wordIn(lowered, w);
}

}  // namespace

bool hasWord(std::string_view name, std::string_view word) {
  std::string lowered;
  return wordInName(name, asciiOnly(name), lowered, base::lowerText(base::trimUnicodeSpace(word)));
}

bool pickOn(const std::vector<Pick>& picks, std::string_view name) {
  const Pick* e = entryOf(picks, name);
  // A name the profile does not list is accepted; refusing takes an entry that is off.
  return !e || e->on;
}

namespace {
// `arg` is left out when empty; refusalsText writes the same form by hand, and the two must stay
// alike.
constexpr base::Fields kRefusal{base::field("code", &Refusal::code), base::omitEmpty("arg", &Refusal::arg)};
}  // namespace

void to_json(nlohmann::ordered_json& j, const Refusal& r) { kRefusal.write(j, r); }

void from_json(const nlohmann::ordered_json& j, Refusal& r) { kRefusal.read(j, r); }

std::string refusalsText(const std::vector<Refusal>& rs) {
  std::string out = "[";
  for (const Refusal& r : rs) {
    // Longer than the opening bracket means that an entry precedes.
    if (out.size() > 1) out += ',';
    base::JSONObjectText o(out);
    o.str("code", r.code);
    if (!r.arg.empty()) o.str("arg", r.arg);
    o.end();
  }
  out += ']';
  return out;
}

// Reads the form refusalsText writes. False means that the text is malformed or needs the full
// parser, and `out` is then untouched.
bool scanRefusals(std::string_view json, std::vector<Refusal>& out) {
  using Kind = base::JSONScan::Kind;
  base::JSONScan s(json);
  if (!s.array()) return false;
  std::vector<Refusal> list;
  while (s.element()) {
    if (!s.object()) return false;
    Refusal& r = list.emplace_back();
    bool code = false, arg = false;
    std::string_view k;
    while (s.member(k)) {
      bool ok;
      if (k == "code" || k == "arg") {
        bool& seen = k == "code" ? code : arg;
        // A repeated member is the tree's to read: it keeps the last one.
        if (seen) return false;
        seen = true;
        std::string& field = k == "code" ? r.code : r.arg;
        // A null member leaves the field empty, as an absent one does.
        ok = s.peek() == Kind::Null ? s.null() : s.string(field);
      } else {
        ok = s.skip();
      }
      if (!ok) return false;
    }
    // The member loop also ends on malformed text, which this tells from a proper end of the
    // object.
    if (!s.ok()) return false;
  }
  if (!s.end()) return false;
  out = std::move(list);
  return true;
}

// As with scanRefusals, `out` is replaced only once the whole text has been read; an element that
// is not an integer gives false.
bool scanRank(std::string_view json, std::vector<int64_t>& out) {
  base::JSONScan s(json);
  if (!s.array()) return false;
  std::vector<int64_t> list;
  while (s.element())
    if (!s.integer(list.emplace_back())) return false;
  if (!s.end()) return false;
  out = std::move(list);
  return true;
}

// Gives every reason found rather than the first, and an empty list when the profile accepts the
// release. A missing source, codec or sound is not held against it.
std::vector<Refusal> refusedBy(std::string_view name, const release::Release& r, const QualityProfile& p) {
  std::vector<Refusal> out;
  // Looked up under the name readSource gives, but reported as the release has it: "dvdrip" is
  // refused by a "dvd" entry that is off and shown as "dvdrip".
  if (!r.source.empty())
    if (const Pick* e = entryOf(p.sources, readSource(r.source)); e && !e->on) out.push_back({"source", r.source});
  if (!r.codec.empty())
    if (const Pick* e = entryOf(p.codecs, r.codec); e && !e->on) out.push_back({"codec", r.codec});
  // A release without HDR formats is judged by the "sdr" entry. With several formats, one accepted
  // is enough; when none is, the first is named.
  if (r.hdr.empty()) {
    if (!pickOn(p.hdrFormats, "sdr")) out.push_back({"sdr", ""});
  } else if (std::none_of(r.hdr.begin(), r.hdr.end(), [&](const std::string& h) { return pickOn(p.hdrFormats, h); })) {
    out.push_back({"hdr", r.hdr.front()});
  }
  // The same rule for sounds: a release with one sound off and another on passes.
  if (!r.audio.empty() &&
      std::none_of(r.audio.begin(), r.audio.end(), [&](const std::string& a) { return pickOn(p.sounds, a); }))
    out.push_back({"sound", r.audio.front()});
  if (listPos(p.banned, r.group) > 0) out.push_back({"group", r.group});
  if (!p.bannedWords.empty()) {
    // The name is examined once for all the words, and lowered at most once, when it is not plain
    // ASCII.
    const bool ascii = asciiOnly(name);
    std::string lowered;
    for (const auto& w : p.bannedWords)
      if (wordInName(name, ascii, lowered, base::lowerText(base::trimUnicodeSpace(w)))) out.push_back({"word", w});
  }
  return out;
}

}  // namespace brindel::server
