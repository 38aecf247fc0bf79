/*
 * Finds the quality, language, edition and numbering marks in the tokens of a release name and
 * reports each as a Hit with its token range, kind and value. The word table, flattened into a
 * map, and the regular expressions are built once on first use and then only read. detect runs the
 * multi-token phrases over the joined text first, then hands each token still unclaimed to
 * tokHits, which tries the word map and then the token patterns. A flag per token keeps a later
 * step from reading again what an earlier one took. The tables are in lowercase, so tokens must be
 * lowercase too; isTagWord lowers its own argument.
 */
#include "release/vocab.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <memory>

#include <re2/re2.h>
#include <re2/set.h>

#include "base/regex.h"
#include "base/unicode.h"

namespace brindel::release {

namespace vocab_detail {

// One meaning shared by several spellings. A null val differs from an empty one: it tells tagWords
// to build the value from the token itself, while "" means the kind alone says everything.
struct WordRow {
  int kind;
  const char* val;
  bool strong;
  std::vector<const char*> tokens;
};

// Short names that keep the table columns narrow. The flag is only copied into the hits here; no
// step in detect chooses between hits by it.
constexpr bool S = true;   // strong
constexpr bool W = false;  // weak

// Kept as one function: the vocabulary itself, one row per word, read as a table.
const std::vector<WordRow>& wordRows() {
  // Tokens must be lowercase, since the lookup compares them exactly. Put a token in one row only:
  // the map built from this table holds a single Word per token, so a second meaning would be
  // lost.
  static const std::vector<WordRow> rows = {
      {kKnown, "", W, {"sdr"}},
      {kKnown, "", W, {"subbed", "subs", "sub", "dubbed", "multisub", "multisubs", "multi-sub", "multi-subs", "vo", "vost", "dubbing"}},
      {kResolution, "2160", S, {"4k"}},
      {kUHD, "", S, {"uhd"}},
      {kSource, "remux", S, {"remux", "bdremux"}},
      {kSource, "bluray", S, {"bluray", "blu-ray", "bdrip", "brrip", "bd-rip", "br-rip", "bd25", "bd50", "bd66", "bd100", "bdmv", "bdiso"}},
      {kSource, "bluray", W, {"bd"}},
      {kSource, "webdl", S, {"webdl", "web-dl"}},
      {kSource, "webdl", W, {"web"}},
      {kSource, "webrip", S, {"webrip", "web-rip"}},
      {kSource, "hdtv", S, {"hdtv", "pdtv", "sdtv", "hdtvrip", "tvrip", "satrip", "dvbrip", "dtvrip"}},
      {kSource, "hdtv", W, {"dsr", "dsrip"}},
      {kSource, "dvdrip", S, {"dvdrip", "dvd-rip"}},
      {kSource, "dvd", S, {"dvd", "dvd5", "dvd9", "dvdr", "dvd-r", "dvd-5", "dvd-9", "dvdiso"}},
      {kSource, "cam", W, {"cam"}},
      {kSource, "cam", S, {"camrip", "cam-rip", "hdcam", "hqcam", "hd-cam"}},
      {kSource, "telesync", W, {"ts"}},
      {kSource, "telesync", S, {"hdts", "hd-ts", "telesync", "pdvd", "predvd", "tsrip", "hdtsrip"}},
      {kSource, "telecine", W, {"tc"}},
      {kSource, "telecine", S, {"hdtc", "hd-tc", "telecine"}},
      {kSource, "screener", W, {"scr"}},
      {kSource, "screener", S, {"dvdscr", "dvd-scr", "screener", "bdscr", "webscr"}},
      {kCodec, "h264", S, {"x264", "h264", "avc"}},
      {kCodec, "h265", S, {"x265", "h265", "hevc"}},
      {kCodec, "av1", S, {"av1"}},
      {kCodec, "vp9", S, {"vp9"}},
      {kCodec, "xvid", S, {"xvid", "divx"}},
      {kCodec, "mpeg2", S, {"mpeg2", "mpeg-2"}},
      {kCodec, "vc1", S, {"vc1", "vc-1"}},
      {kBitDepth, "10", S, {"hi10p", "hi10"}},
      {kHDR, "dv", W, {"dv"}},
      {kHDR, "dv", S, {"dovi", "dolbyvision"}},
      {kHDR, "hdr10", W, {"hdr"}},
      {kHDR, "hdr10", S, {"hdr10"}},
      {kHDR, "hdr10plus", S, {"hdr10+", "hdr10plus"}},
      {kHDR, "hlg", S, {"hlg"}},
      {kAudioLang, "fr", S, {"truefrench", "vff", "vfq", "vf2", "vfi", "vof", "vfb"}},
      {kAudioLang, "es", S, {"castellano"}},
      {kAudioLang, "pt", S, {"pt-br", "ptbr", "dublado"}},
      {kAudioLang, "ru", S, {"mvo", "dvo", "avo", "дубляж", "многоголосый", "двухголосый", "одноголосый", "lostfilm", "newstudio", "hdrezka", "кураж-бамбей"}},
      {kAudioLang, "pl", S, {"pldub", "lektor"}},
      {kAudioLang, "fr", W, {"french", "fre", "fra", "fr", "vf"}},
      {kAudioLang, "de", W, {"german", "ger", "deu", "de", "deutsch"}},
      {kAudioLang, "it", W, {"ita", "italian"}},
      {kAudioLang, "es", W, {"spanish", "esp", "spa", "español", "espanol", "latino", "lat"}},
      {kAudioLang, "pt", W, {"portuguese", "por", "pt", "br", "brazilian", "nacional"}},
      {kAudioLang, "ru", W, {"rus", "russian"}},
      {kAudioLang, "pl", W, {"pl", "pol", "polish"}},
      {kAudioLang, "nl", W, {"nl", "dutch", "flemish"}},
      {kAudioLang, "sv", W, {"swedish", "swe"}},
      {kAudioLang, "no", W, {"norwegian", "nor"}},
      {kAudioLang, "da", W, {"danish", "dan"}},
      {kAudioLang, "fi", W, {"finnish", "fin"}},
      {kAudioLang, "is", W, {"icelandic"}},
      {kAudioLang, "hi", W, {"hindi", "hin"}},
      {kAudioLang, "ta", W, {"tamil"}},
      {kAudioLang, "te", W, {"telugu"}},
      {kAudioLang, "ml", W, {"malayalam"}},
      {kAudioLang, "kn", W, {"kannada"}},
      {kAudioLang, "bn", W, {"bengali"}},
      {kAudioLang, "tr", W, {"turkish", "tr", "tur"}},
      {kAudioLang, "el", W, {"greek"}},
      {kAudioLang, "he", W, {"hebrew", "heb"}},
      {kAudioLang, "ar", W, {"arabic"}},
      {kAudioLang, "fa", W, {"persian", "farsi"}},
      {kAudioLang, "cs", W, {"czech", "cz", "cze"}},
      {kAudioLang, "sk", W, {"slovak", "sk"}},
      {kAudioLang, "hu", W, {"hungarian", "hun"}},
      {kAudioLang, "ro", W, {"romanian", "rom"}},
      {kAudioLang, "bg", W, {"bulgarian", "bul"}},
      {kAudioLang, "uk", W, {"ukrainian", "ukr"}},
      {kAudioLang, "hr", W, {"croatian"}},
      {kAudioLang, "sr", W, {"serbian"}},
      {kAudioLang, "sl", W, {"slovenian"}},
      {kAudioLang, "lt", W, {"lithuanian"}},
      {kAudioLang, "lv", W, {"latvian"}},
      {kAudioLang, "et", W, {"estonian"}},
      {kAudioLang, "th", W, {"thai"}},
      {kAudioLang, "vi", W, {"vietnamese", "vie"}},
      {kAudioLang, "id", W, {"indonesian"}},
      {kAudioLang, "ms", W, {"malay"}},
      {kAudioLang, "tl", W, {"filipino", "tagalog"}},
      {kAudioLang, "ko", W, {"korean", "kor"}},
      {kAudioLang, "ja", W, {"japanese", "jap", "jpn"}},
      {kAudioLang, "zh", W, {"chinese", "chs", "cht", "mandarin", "cantonese", "chi"}},
      {kAudioLang, "en", W, {"english", "eng"}},
      {kSubLang, "fr", S, {"vostfr", "subfrench", "stfr"}},
      {kSubLang, "it", S, {"subita", "itasub"}},
      {kSubLang, "es", S, {"vose", "subesp"}},
      {kSubLang, "pt", S, {"legendado"}},
      {kSubLang, "pl", S, {"plsub", "plsubs", "napisy"}},
      {kSubLang, "nl", S, {"nlsub", "nlsubs"}},
      {kSubLang, "sv", S, {"swesub", "swesubs"}},
      {kSubLang, "en", S, {"esub", "esubs", "engsub", "engsubs"}},
      {kMulti, "", S, {"multi", "multi-audio", "2audio", "multilang", "multi-lang"}},
      {kDual, "", W, {"dual"}},
      {kDual, "", S, {"dual-audio"}},
      {kGermanDual, "", W, {"dl"}},
      {kNordic, "", W, {"nordic"}},
      {kDub, "ru", W, {"dub", "jaskier", "tvshows"}},
      {kHardSubs, "", W, {"hc", "hcsub", "hcsubs", "hardsub", "hardsubs", "hardcoded", "hc-sub"}},
      {kHardSubs, "ko", S, {"korsub", "korsubs"}},
      {kEdition, "Extended", W, {"extended"}},
      {kEdition, "Unrated", W, {"unrated"}},
      {kEdition, "Theatrical", W, {"theatrical"}},
      {kEdition, "IMAX", W, {"imax"}},
      {kEdition, "Remastered", W, {"remastered", "remaster"}},
      {kEdition, "Criterion", W, {"criterion"}},
      {kEdition, "Uncut", W, {"uncut"}},
      {kEdition, "Redux", W, {"redux"}},
      {kEdition, "Uncensored", W, {"uncensored"}},
      {k3D, "", W, {"3d"}},
      {k3D, "", S, {"hsbs", "h-sbs", "halfsbs", "half-sbs", "hou", "h-ou", "halfou", "half-ou"}},
      {kProper, "1", W, {"real"}},
      // Streaming services: the value is the token in capitals.
      {kStreaming, nullptr, W, {"nf", "amzn", "dsnp", "hmax", "max", "atvp", "pcok", "pmtp", "hulu", "cr", "it", "crav", "stan", "bcore", "roku", "vudu", "stz", "sho", "hbo"}},
      {kBad, "sample", W, {"sample"}},
      {kBad, "trailer", W, {"trailer"}},
      {kBad, "workprint", S, {"workprint"}},
      {kBad, "workprint", W, {"wp"}},
      {kComplete, "", W, {"complete", "integrale", "intégrale", "integral", "intégral", "complète", "completa", "completo", "komplett", "compleet"}},
  };
  return rows;
}

// A pattern sees the tokens joined by single spaces, so "web[ -]dl" covers both the two tokens
// "web", "dl" and the single token "web-dl". An empty val on a date, season, episode, codec or bit
// depth row means that detect fills the value from the captured groups; on an audio row, group 1
// is the channel layout.
struct PhraseRow {
  const char* pattern;
  int kind;
  const char* val;
  bool strong;
};

// Tried in this order over the joined tokens; the first row that claims a token keeps it.
constexpr std::array<PhraseRow, 56> phraseRows{{
    {R"((19\d\d|20\d\d)[ -](0[1-9]|1[0-2])[ -](0[1-9]|[12]\d|3[01]))", kAirDate, "", S},
    {R"((?:seasons?|saisons?|staffeln?|temporadas?|stagion[ei]|seizoen|s[äa]song|sezon|series|сезоны?) ?(\d{1,2})(?: ?(?:-|to|a|à|bis|al|e|en|och|и|~|&|and) ?(?:seasons? |saisons? |staffeln? |temporadas? |stagion[ei] |сезоны? )?(\d{1,2}))?)", kSeasonRange, "", S},
    {R"((\d{1,2})(?:st|nd|rd|th|ª|º|a|o|e|ème|eme)? (?:season|temporada|stagione|saison|staffel|sezon))", kSeasonRange, "", S},
    {R"(s(\d{1,2}) (?:-|to|~|&) s(\d{1,2}))", kSeasonRange, "", S},
    {R"(s(\d{1,3}) e(\d{1,4}))", kSeasonEps, "", S},
    {R"((?:episodes?|episodio|épisode|folge|ep|серия|серии) ?(\d{1,4})(?: ?(?:-|to|~|a|à|bis) ?(\d{1,4}))?)", kEpisodes, "", S},
    {R"([hx] (26[45]))", kCodec, "", S},
    {R"(web[ -]dl)", kSource, "webdl", S},
    {R"(web[ -]rip)", kSource, "webrip", S},
    {R"(blu[ -]ray)", kSource, "bluray", S},
    {R"(b[dr][ -]rip)", kSource, "bluray", S},
    {R"(dvd[ -]rip)", kSource, "dvdrip", S},
    {R"(hd[ -]tv)", kSource, "hdtv", S},
    {R"(hd[ -]ts)", kSource, "telesync", S},
    {R"(hd[ -]cam)", kSource, "cam", S},
    {R"(hd[ -]tc)", kSource, "telecine", S},
    {R"(dvd[ -]scr)", kSource, "screener", S},
    {R"(dts[ -]?hd[ -]ma(?: ?([1-9]\.[0-2]))?)", kAudio, "dtshdma", S},
    {R"(dts[ -]hd(?: ?([1-9]\.[0-2]))?)", kAudio, "dtshd", S},
    {R"(dts[ -]x(?: ?([1-9]\.[0-2]))?)", kAudio, "dtsx", S},
    {R"(e[ -]ac[ -]?3(?: ?([1-9]\.[0-2]))?)", kAudio, "eac3", S},
    {R"(true[ -]hd(?: ?([1-9]\.[0-2]))?)", kAudio, "truehd", S},
    {R"(dolby digital (?:plus|\+)(?: ?([1-9]\.[0-2]))?)", kAudio, "eac3", S},
    {R"(dolby digital(?: ?([1-9]\.[0-2]))?)", kAudio, "ac3", S},
    {R"(dolby atmos)", kAudio, "atmos", S},
    {R"((?:ddp|dd\+|eac3) ([1-9]\.[0-2]))", kAudio, "eac3", S},
    {R"((?:dd|ac3) ([1-9]\.[0-2]))", kAudio, "ac3", S},
    {R"(aac ([1-9]\.[0-2]))", kAudio, "aac", S},
    {R"(truehd ([1-9]\.[0-2]))", kAudio, "truehd", S},
    {R"(dts ([1-9]\.[0-2]))", kAudio, "dts", S},
    {R"(flac ([1-9]\.[0-2]))", kAudio, "flac", S},
    {R"(l?pcm ([1-9]\.[0-2]))", kAudio, "pcm", S},
    {R"(opus ([1-9]\.[0-2]))", kAudio, "opus", S},
    {R"(dolby vision|dolby-vision)", kHDR, "dv", S},
    {R"(hdr10 ?(?:\+|plus))", kHDR, "hdr10plus", S},
    {R"(hdr 10)", kHDR, "hdr10", S},
    {R"((8|10|12)[ -]bits?)", kBitDepth, "", S},
    {R"(german dl)", kGermanDual, "", S},
    {R"(dual[ -](?:audio|áudio|audios|lang|language))", kDual, "", S},
    {R"(multi[ -](?:audio|lang|language|langues))", kMulti, "", S},
    {R"(multi[ -]?subs?|multiple subtitles?|multi[ -]subtitles?)", kKnown, "", S},
    {R"(director'?s cut|directors cut|director cut)", kEdition, "Director's Cut", W},
    {R"(extended (?:cut|edition|version))", kEdition, "Extended", W},
    {R"(theatrical (?:cut|edition|version))", kEdition, "Theatrical", W},
    {R"(final cut)", kEdition, "Final Cut", W},
    {R"(special edition)", kEdition, "Special Edition", W},
    {R"(open matte)", kEdition, "Open Matte", W},
    {R"(version longue)", kEdition, "Version Longue", W},
    {R"(ultimate (?:cut|edition))", kEdition, "Ultimate", W},
    {R"(collector'?s edition)", kEdition, "Collector's Edition", W},
    {R"((?:\d+(?:th)? )?anniversary edition)", kEdition, "Anniversary Edition", W},
    {R"(criterion collection)", kEdition, "Criterion", W},
    {R"(imax (?:enhanced|edition))", kEdition, "IMAX", W},
    {R"(unrated (?:cut|edition))", kEdition, "Unrated", W},
    {R"((?:h|half) (?:sbs|ou|tab))", k3D, "", S},
    {R"((?:the )?complete series|serie completa|série complète|complete season)", kComplete, "", W},
}};

// The compiled form of a PhraseRow, which owns its expression and its copy of the value.
struct Phrase {
  std::unique_ptr<RE2> re;
  int kind;
  std::string val;
  bool strong;
};

// The compiled patterns, built once.
struct Compiled {
  // Kept in the order of phraseRows, so that an index reported by anyPhrase is also an index here.
  std::vector<Phrase> phrases;
  // All phrase patterns at once: one pass tells which of them occur at all.
  std::unique_ptr<RE2::Set> anyPhrase;
  // A number after a dash, with an optional version digit that is dropped, or a range: "01v2"
  // gives 01, "01-12" gives 01 and 12.
  std::unique_ptr<RE2> dashNumber = base::mustCompile(R"(^(\d{1,4})(?:v\d)?(?:[-~](\d{1,4})(?:v\d)?)?$)");
  // One to four digits and nothing else: the far end of a spaced range in detect, and a bare
  // number in isTagWord.
  std::unique_ptr<RE2> digits = base::mustCompile(R"(^\d{1,4}$)");
  // Group 3 takes the whole tail of further episodes as one string, because a repeated group would
  // keep only its last turn; moreEps then walks that tail. It covers "s01e01e02", "s01e01-03" and
  // "s01e01-s01e03".
  std::unique_ptr<RE2> seasonEps = base::mustCompile(R"(^s(\d{1,3})-?e(\d{1,4})((?:-?e\d{1,4}|-\d{1,4}|-s\d{1,3}e\d{1,4})*)(?:v\d)?$)");
  // Finds each number in the tail. In "-s01e03" the dash is followed by a letter, so only "e03"
  // matches and the repeated season number is passed over.
  std::unique_ptr<RE2> moreEps = base::mustCompile(R"([e-](\d{1,4}))");
  // Season and episode written as "1x05", "1x05-06" or "1x05-1x06"; the second season number is
  // not captured. At most two digits before the "x" keep it apart from frameSize, which needs at
  // least three.
  std::unique_ptr<RE2> cross = base::mustCompile(R"(^(\d{1,2})x(\d{1,3})(?:-(?:\d{1,2}x)?(\d{1,3}))?$)");
  // "s01", "s01-03" and "s01-s03". The end of the range is a group that may be unmatched, which
  // the reader must ask has() about.
  std::unique_ptr<RE2> seasons = base::mustCompile(R"(^s(\d{1,3})(?:-s?(\d{1,3}))?$)");
  std::unique_ptr<RE2> episodes = base::mustCompile(R"(^(?:e|ep)(\d{1,4})(?:-e?(\d{1,4}))?$)");
  // Two spellings with a group each, so the number is in group 1 or in group 2, never both.
  std::unique_ptr<RE2> cjkSeason = base::mustCompile(R"(^(?:第(\d{1,3})季|シーズン(\d{1,2}))$)");
  std::unique_ptr<RE2> cjkEpisode = base::mustCompile(R"(^第(\d{1,4})[集话話]$)");
  // Up to two trailing digits are accepted but not captured: "1080p60" reads as 1080.
  std::unique_ptr<RE2> resolution = base::mustCompile(R"(^(2160|1440|1080|720|576|480|360)[pi](?:\d\d)?$)");
  std::unique_ptr<RE2> frameSize = base::mustCompile(R"(^(\d{3,4})x(\d{3,4})$)");
  // The optional digit is the counter of a repeated fix, as in "repack2"; a bare "proper" leaves
  // group 2 unmatched.
  std::unique_ptr<RE2> proper = base::mustCompile(R"(^(proper|repack|rerip)(\d)?$)");
  // Every name in group 1 needs a key in audioAliases, because tokHits uses the result of that
  // lookup unchecked. A new name with a new first letter must also be added to the letter test in
  // tokHits. Group 2 is a layout such as "5.1" or a single digit.
  std::unique_ptr<RE2> audio = base::mustCompile(
      R"(^(ddp|dd\+|eac3|e-ac-3|e-ac3|ac3|ac-3|dd|aac|aac-lc|he-aac|truehd|true-hd|dtshdma|dts-hdma|dts-hd-ma|dtshd|dts-hd|dtsx|dts-x|dts-es|dtses|dts|flac|opus|mp3|lpcm|pcm|atmos)([1-9]\.[0-2]|[1-9])?$)");
  std::unique_ptr<RE2> layout = base::mustCompile(R"(^([1-9]\.[0-2])$)");
  std::unique_ptr<RE2> channelsCh = base::mustCompile(R"(^([1-9])ch$)");
  std::unique_ptr<RE2> bits = base::mustCompile(R"(^(8|10|12)-?bits?$)");

  // Adds each row to the list and to the set in the same turn of the loop, which is what makes
  // their indexes agree. Leaving a row out of one of them would make detect search for the wrong
  // phrase.
  Compiled() {
    RE2::Options opts;
    // Raises the memory budget of the set to 64 MiB, as it matches all the phrases with one
    // automaton. When the budget runs out, Match reports an error instead of an answer, and detect
    // falls back to trying every row.
    opts.set_max_mem(int64_t(64) << 20);
    anyPhrase = std::make_unique<RE2::Set>(opts, RE2::UNANCHORED);
    for (const auto& row : phraseRows) {
      phrases.push_back({base::mustCompile(row.pattern), row.kind, row.val, row.strong});
      base::mustAdd(*anyPhrase, row.pattern);
    }
    // A set takes no more patterns once compiled and cannot match before that, so this has to
    // follow the last mustAdd.
    base::mustCompile(*anyPhrase);
  }
};

// The first call compiles everything; initialisation of a local static is thread-safe, and later
// calls share the same constant object.
const Compiled& compiled() {
  static const Compiled c;
  return c;
}

// Submatches of one search; unmatched groups have a null data pointer.
struct Groups {
  // The text searched, against which begin and end count their byte offsets. The submatches are
  // views into it, so it has to outlive this object.
  std::string_view text;
  // Slot 0 is the whole match, which leaves room for four groups; run cuts off any beyond that.
  std::array<re2::StringPiece, 5> sub{};
  int n = 0;
  // Tells a group that took no part in the match from one that matched an empty string: only the
  // first has a null pointer.
  bool has(int i) const { return i < n && sub[size_t(i)].data() != nullptr; }
  std::string_view str(int i) const {
    return has(i) ? std::string_view(sub[size_t(i)].data(), sub[size_t(i)].size()) : std::string_view();
  }
  // Meaningful only for a group has() accepts; for an unmatched one the subtraction would start
  // from a null pointer.
  size_t begin(int i) const { return size_t(sub[size_t(i)].data() - text.data()); }
  size_t end(int i) const { return begin(i) + sub[size_t(i)].size(); }
};

// A non-null address for empty text, needed by run.
const char kNoText[] = "";

// Searches text from the byte offset `from` and refills g, clearing what an earlier search left
// there. Offsets stay relative to the start of the text, not to `from`, so a caller can loop by
// passing the end of the last match.
bool run(const RE2& re, std::string_view text, Groups& g, size_t from, RE2::Anchor anchor) {
  // A default string_view has a null pointer, and an empty match in it would look like an
  // unmatched group to has().
  if (text.data() == nullptr) text = std::string_view(kNoText, 0);
  g.text = text;
  g.n = std::min<int>(1 + re.NumberOfCapturingGroups(), int(g.sub.size()));
  g.sub.fill(re2::StringPiece());
  return re.Match(re2::StringPiece(text.data(), text.size()), from, text.size(), anchor, g.sub.data(), g.n);
}

// Requires the pattern to cover the entire text, not just a part of it.
bool whole(const RE2& re, std::string_view text, Groups& g) { return run(re, text, g, 0, RE2::ANCHOR_BOTH); }

// Reads decimal digits, leading zeros included: "05" gives 5. Empty text, a non-digit or more than
// 18 digits gives 0, so a caller cannot tell these from a real zero. Eighteen digits stay below
// the limit of int64_t, so the sum cannot overflow.
int64_t number(std::string_view s) {
  int64_t n = 0;
  if (s.empty() || s.size() > 18) return 0;
  for (char c : s) {
    if (c < '0' || c > '9') return 0;
    n = n * 10 + (c - '0');
  }
  return n;
}

// Every number from lo to hi, or only the two ends when they are more than 200 apart.
std::vector<int64_t> span(int64_t lo, int64_t hi) {
  // A range written backwards still counts upwards: 5 and 3 give 3, 4, 5.
  if (lo > hi) std::swap(lo, hi);
  // Bounds the list, since four-digit episode numbers could otherwise ask for thousands of
  // entries. 1 to 201 is still written out in full, as 201 numbers; 1 to 202 gives just 1 and 202.
  if (hi - lo > 200) return {lo, hi};
  std::vector<int64_t> out;
  for (int64_t i = lo; i <= hi; ++i) out.push_back(i);
  return out;
}

}  // namespace vocab_detail

using namespace vocab_detail;

// Flattens the rows into one entry per token, so that a lookup needs no walk over the rows. Built
// on the first call and constant afterwards.
const TextMap<Word>& tagWords() {
  static const auto table = [] {
    TextMap<Word> m;
    for (const auto& row : wordRows()) {
      for (const char* tok : row.tokens) {
        // The null test has to come first: a std::string must not be made from a null pointer. The
        // string is made anew for each token, so moving it into the map below leaves nothing
        // behind for the next one.
        std::string val = row.val ? row.val : "";
        if (!row.val) {  // streaming services
          // Raises ASCII letters only, by their distance of 32 from the capitals: "amzn" becomes
          // "AMZN".
          for (char c : std::string_view(tok)) val += char(c >= 'a' && c <= 'z' ? c - 32 : c);
        }
        m.emplace(tok, Word{row.kind, std::move(val), row.strong});
      }
    }
    return m;
  }();
  return table;
}

// Counts rows, not the tokens in them, so it is smaller than the size of tagWords.
size_t tagWordRowCount() { return wordRows().size(); }
size_t phraseTagCount() { return phraseRows.size(); }

// Next to a language word, on either side, one of these makes it the language of the subtitles:
// "eng subs" is not English audio.
const TextSet& subtitleWords() {
  static const TextSet s{
      "sub", "subs", "subbed", "subtitle", "subtitles", "subtitled", "subtitulado", "subtitulos", "subtítulos",
      "sottotitoli", "sottotitolato", "napisy", "legendas", "legendado", "untertitel", "ondertitels",
      "ondertiteld", "undertekster", "tekstitys", "st"};
  return s;
}

// Next to a language word, one of these confirms that it means the audio, which makes a weak mark
// strong.
const TextSet& dubWords() {
  static const TextSet s{"dub",     "dubbed",  "dubbing", "dubs",   "lektor", "dublado",
                                                 "doblado", "audio",   "áudio",   "synchro", "voice"};
  return s;
}

// Maps each spelling the audio pattern accepts to one codec name. The two must change together: a
// spelling in the pattern without a key here would make tokHits read past the end of the map.
const TextMap<std::string>& audioAliases() {
  static const TextMap<std::string> m{
      {"ddp", "eac3"},       {"dd+", "eac3"},       {"eac3", "eac3"},        {"e-ac-3", "eac3"},
      {"e-ac3", "eac3"},     {"ac3", "ac3"},        {"ac-3", "ac3"},         {"dd", "ac3"},
      {"aac", "aac"},        {"aac-lc", "aac"},     {"he-aac", "aac"},       {"truehd", "truehd"},
      {"true-hd", "truehd"}, {"dtshdma", "dtshdma"}, {"dts-hdma", "dtshdma"}, {"dts-hd-ma", "dtshdma"},
      {"dtshd", "dtshd"},    {"dts-hd", "dtshd"},   {"dtsx", "dtsx"},        {"dts-x", "dtsx"},
      {"dts-es", "dts"},     {"dtses", "dts"},      {"dts", "dts"},          {"flac", "flac"},
      {"opus", "opus"},      {"mp3", "mp3"},        {"lpcm", "pcm"},         {"pcm", "pcm"},
      {"atmos", "atmos"}};
  return m;
}

// Turns a bare digit into a layout, whether it counts the main speakers or all channels: "5" and
// "6" both give "5.1", "7" and "8" both give "7.1". Digits such as 3 or 4 have no entry, and
// callers must test for that.
const TextMap<std::string>& channelNames() {
  static const TextMap<std::string> m{{"1", "1.0"}, {"2", "2.0"}, {"5", "5.1"},
                                                              {"6", "5.1"}, {"7", "7.1"}, {"8", "7.1"}};
  return m;
}

// Fragments and common words that isTagWord accepts at once, before it tries the tag tables;
// several of them, such as "rip" or "ray", are only halves of a hyphenated tag.
const TextSet& notGroupWords() {
  static const TextSet s{"sbs", "ou",  "rip", "ray", "hd",  "ma",   "x",
                                                 "audio", "bit", "bits", "cut", "sub", "subs", "dub",
                                                 "lang", "es",  "in",  "on",  "the"};
  return s;
}

// Marks with an empty value say that there are several languages without naming one.
const std::vector<CjkMark>& cjkMarks() {
  static const std::vector<CjkMark> marks{
      {"国语", kAudioLang, "zh"},   {"國語", kAudioLang, "zh"},   {"粤语", kAudioLang, "zh"},
      {"粵語", kAudioLang, "zh"},   {"普通话", kAudioLang, "zh"}, {"日语", kAudioLang, "ja"},
      {"韩语", kAudioLang, "ko"},   {"英语", kAudioLang, "en"},   {"中字", kSubLang, "zh"},
      {"中英字幕", kSubLang, "zh"}, {"简繁", kSubLang, "zh"},     {"繁中", kSubLang, "zh"},
      {"简中", kSubLang, "zh"},     {"中文字幕", kSubLang, "zh"}, {"中英双字", kSubLang, "zh"},
      {"双语", kMulti, ""},         {"雙語", kMulti, ""},         {"多音轨", kMulti, ""},
  };
  return marks;
}

// Gives the year, or 0 for none. A nine-byte text with a dash in the middle counts by its first
// four bytes, so "2019-2020" gives 2019. The bounds are inclusive, which makes "1080" no year but
// "1920" one.
int64_t yearOf(std::string_view s) {
  if (s.size() == 9 && s[4] == '-') s = s.substr(0, 4);
  if (s.size() != 4) return 0;
  int64_t n = number(s);
  return n >= 1895 && n <= 2035 ? n : 0;
}

// Kept as one function: a table of token forms, each a test of the token (with its
// neighbours) and the hit it adds, read top to bottom like the vocabulary it follows.
void tokHits(std::string_view tok, int pos, std::string_view prev, std::string_view next, bool cyrillic,
             std::vector<Hit>& hits) {
  // Appends the hits of one token and returns at the first form that fits. That gives one hit at
  // most, except for an audio name with a channel layout, which gives two. A token that fits
  // nothing leaves hits unchanged, and both callers rely on that to see that it is unknown.
  const auto& C = compiled();
  // Starts a hit that covers this one token; end is exclusive.
  auto base = [&](int kind, bool strong) {
    Hit h;
    h.at = pos;
    h.end = pos + 1;
    h.kind = kind;
    h.strong = strong;
    return h;
  };

  const auto& words = tagWords();
  if (auto w = words.find(tok); w != words.end()) {
    Hit h = base(w->second.kind, w->second.strong);
    h.val = w->second.val;
    // The table holds the height as text, while the patterns below put it in a; copying it there
    // lets "4k" read like "2160p".
    if (h.kind == kResolution) h.a = number(h.val);
    if (h.kind == kAudioLang) {
      const auto& subs = subtitleWords();
      const auto& dubs = dubWords();
      // Subtitle words are tested before dubbing words, so a language standing between one of each
      // becomes a subtitle language. A missing neighbour is an empty view, which is in neither
      // set.
      if (subs.contains(prev) || subs.contains(next)) {
        h.kind = kSubLang;
        h.strong = true;
      } else if (dubs.contains(prev) || dubs.contains(next)) {
        h.strong = true;
      }
    }
    // These words mean a Russian dub only in a name with Cyrillic text. Elsewhere they become
    // kKnown, which still claims the token but sets no audio language, so kDub itself never leaves
    // this function.
    if (h.kind == kDub) h.kind = cyrillic ? kAudioLang : kKnown;
    hits.push_back(std::move(h));
    return;
  }

  // Each pattern below opens with a known set of characters: a cheap look at the
  // first byte spares the searches that cannot match.
  if (tok.empty()) return;
  const char c0 = tok[0];
  const bool digit = c0 >= '0' && c0 <= '9';
  Groups g;
  if (c0 == 's' && whole(*C.seasonEps, tok, g)) {
    Hit h = base(kSeasonEps, true);
    h.a = number(g.str(1));
    // All further numbers only widen one range from the lowest to the highest: "s01e01e03" gives
    // 1, 2, 3, and "s01e05-03" gives 3, 4, 5.
    int64_t lo = number(g.str(2)), hi = lo;
    std::string_view more = g.str(3);
    Groups e;
    for (size_t from = 0; from < more.size() && run(*C.moreEps, more, e, from, RE2::UNANCHORED);) {
      int64_t n = number(e.str(1));
      lo = std::min(lo, n);
      hi = std::max(hi, n);
      // Continues after the number just read; each match is at least two bytes long, so the loop
      // ends.
      from = e.end(0);
    }
    h.eps = span(lo, hi);
    hits.push_back(std::move(h));
    return;
  }
  if (digit && whole(*C.cross, tok, g)) {
    Hit h = base(kSeasonEps, true);
    h.a = number(g.str(1));
    int64_t first = number(g.str(2));
    // "1x05-06" gives season 1 with episodes 5 and 6; "2x10" gives the single episode 10.
    h.eps = g.has(3) && !g.str(3).empty() ? span(first, number(g.str(3))) : std::vector<int64_t>{first};
    hits.push_back(std::move(h));
    return;
  }
  // The two patterns start with different letters, so the first byte of the token tells below
  // which of them matched.
  if ((c0 == 's' && whole(*C.seasons, tok, g)) || (c0 == 'e' && whole(*C.episodes, tok, g))) {
    Hit h = base(tok[0] == 's' ? kSeasonRange : kEpisodes, true);
    h.a = number(g.str(1));
    // A single number becomes a range with equal ends. Unlike span, this does not sort them: the
    // ends stay in the order written.
    h.b = g.has(2) ? number(g.str(2)) : h.a;
    hits.push_back(std::move(h));
    return;
  }
  // The cast matters where char is signed: there a byte of 0x80 or more is negative and the
  // comparison would never hold.
  if (uint8_t(c0) >= 0x80 && (whole(*C.cjkSeason, tok, g) || whole(*C.cjkEpisode, tok, g))) {
    // Season and episode can both open with the same character, so the character after the number
    // decides.
    bool season = tok.find("季") != std::string_view::npos || tok.find("シーズン") != std::string_view::npos;
    Hit h = base(season ? kSeasonRange : kEpisodes, true);
    // The number is in group 2 only for the second season spelling; the other season spelling and
    // the episode have it in group 1.
    h.a = h.b = number(g.has(1) ? g.str(1) : g.str(2));
    hits.push_back(std::move(h));
    return;
  }
  if (digit && whole(*C.resolution, tok, g)) {
    Hit h = base(kResolution, true);
    h.a = number(g.str(1));
    hits.push_back(std::move(h));
    return;
  }
  if (digit && whole(*C.frameSize, tok, g)) {
    Hit h = base(kResolution, true);
    int64_t width = number(g.str(1));
    // Judges by width first, because a cropped picture loses height: 1920x800 is still 1080, and
    // 3840x1600 is 2160. Below a width of 1200 the height is taken as written, so 720x576 gives
    // 576.
    h.a = width >= 3800 ? 2160 : width >= 2500 ? 1440 : width >= 1900 ? 1080 : width >= 1200 ? 720 : number(g.str(2));
    hits.push_back(std::move(h));
    return;
  }
  if ((c0 == 'p' || c0 == 'r') && whole(*C.proper, tok, g)) {
    Hit h = base(kProper, false);
    // Empty for a plain "proper", "2" for "repack2".
    h.val = std::string(g.str(2));
    hits.push_back(std::move(h));
    return;
  }
  if (std::string_view("adefhlmopt").find(c0) != std::string_view::npos && whole(*C.audio, tok, g)) {
    std::string_view name = g.str(1);
    bool withChannels = g.has(2);
    // A layout attached to the name settles it: "dd5.1" is strong, while "dd" or "opus" alone
    // stays weak. The other names are strong by themselves.
    Hit h = base(kAudio, withChannels || (name != "dd" && name != "opus"));
    // Used without a test, on the strength of the pattern and the alias table listing the same
    // names.
    h.val = audioAliases().find(name)->second;
    hits.push_back(std::move(h));
    if (withChannels) {
      std::string layout(g.str(2));
      if (layout.size() == 1) {
        auto c = channelNames().find(layout);
        // "dd5" gives the layout "5.1", while "dd3" finds no entry and yields the audio hit alone.
        layout = c == channelNames().end() ? "" : c->second;
      }
      if (!layout.empty()) {
        Hit ch = base(kChannels, true);
        ch.val = std::move(layout);
        hits.push_back(std::move(ch));
      }
    }
    return;
  }
  if (digit && whole(*C.layout, tok, g)) {
    Hit h = base(kChannels, false);
    h.val = std::string(g.str(1));
    hits.push_back(std::move(h));
    return;
  }
  if (digit && whole(*C.channelsCh, tok, g)) {
    // "6ch" gives "5.1". A count without a layout, such as "3ch", adds no hit and so leaves the
    // token unclaimed.
    auto c = channelNames().find(g.str(1));
    if (c != channelNames().end()) {
      Hit h = base(kChannels, false);
      h.val = c->second;
      hits.push_back(std::move(h));
    }
    return;
  }
  if (digit && whole(*C.bits, tok, g)) {
    Hit h = base(kBitDepth, true);
    h.val = std::string(g.str(1));
    hits.push_back(std::move(h));
  }
}

// Tests a word by itself, in any case: a listed fragment, a year, a number of up to four digits,
// or anything tokHits knows.
bool isTagWord(std::string_view s) {
  std::string low = base::lowerText(s);
  if (notGroupWords().contains(low) || yearOf(low) != 0) return true;
  Groups g;
  if (whole(*compiled().digits, low, g)) return true;
  std::vector<Hit> hits;
  // With no neighbours and no Cyrillic flag the kind of a hit may differ from what detect finds in
  // context, but only its existence counts here.
  tokHits(low, 0, "", "", false, hits);
  return !hits.empty();
}

// Kept as one function: the phrase, token and context passes mark the same `used` flags and
// hits in an order the later passes depend on.
Detected detect(const std::vector<std::string>& tokens, bool bracketGroup, bool cyrillic) {
  // Phrases must come first: once a token is claimed alone, no phrase could join it to its
  // neighbours. Hits are therefore in order of discovery, phrases row by row and then tokens from
  // left to right, not in order of position; at and end give the place.
  const auto& C = compiled();
  const int n = int(tokens.size());
  Detected d;
  d.used.assign(size_t(n), false);
  auto& used = d.used;
  auto& hits = d.hits;

  std::string joined;
  // The byte offset of each token in joined, ascending, used to turn a match back into token
  // indexes: "web", "dl" become "web dl" with starts 0 and 4.
  std::vector<size_t> starts;
  starts.reserve(size_t(n));
  for (int i = 0; i < n; ++i) {
    if (i) joined += ' ';
    starts.push_back(joined.size());
    joined += tokens[size_t(i)];
  }

  // Phrases over the joined text; the set says which rows can match at all.
  std::vector<bool> present(C.phrases.size(), false);
  {
    std::vector<int> found;
    RE2::Set::ErrorInfo info{};
    // Match returns false both when nothing occurs and when it fails, so the error kind has to be
    // looked at to tell the two apart.
    if (C.anyPhrase->Match(re2::StringPiece(joined.data(), joined.size()), &found, &info)) {
      for (int k : found) present[size_t(k)] = true;
    } else if (info.kind != RE2::Set::kNoError) {
      present.assign(C.phrases.size(), true);  // the set gave up: try every row
    }
  }
  for (size_t row = 0; row < C.phrases.size(); ++row) {
    if (!present[row]) continue;
    const auto& ph = C.phrases[row];
    Groups g;
    for (size_t from = 0; from <= joined.size() && run(*ph.re, joined, g, from, RE2::UNANCHORED);) {
      size_t ms = g.begin(0), me = g.end(0);
      // Moves past the match even if it is turned down below; an empty match moves one byte on, or
      // the loop would stand still.
      from = me > ms ? me : me + 1;
      // A match has to begin and end at token borders. "web dl" inside "web dlx" stops in the
      // middle of a token and is dropped.
      if (!(ms == 0 || joined[ms - 1] == ' ')) continue;
      if (!(me == joined.size() || joined[me] == ' ')) continue;
      // With starts 0, 4, 8 for "the web dl", the match from 4 to 10 gives first 1, and last 2,
      // the last token that starts before its end.
      int first = int(std::lower_bound(starts.begin(), starts.end(), ms) - starts.begin());
      int last = int(std::lower_bound(starts.begin(), starts.end(), me) - starts.begin()) - 1;
      if (first >= n || last < first) continue;
      bool touches = false;
      for (int t = first; t <= last; ++t) touches = touches || used[size_t(t)];
      // One claimed token rules out the whole match. "e ac3 5.1" is taken by the eac3 row, so the
      // later row for "ac3 5.1" cannot add a second codec.
      if (touches) continue;

      Hit h;
      h.at = first;
      h.end = last + 1;
      h.kind = ph.kind;
      h.val = ph.val;
      h.strong = ph.strong;
      // Only these kinds read captured groups; the others keep the value of their row.
      switch (ph.kind) {
        case kAirDate:
          h.val = std::string(g.str(1)) + "-" + std::string(g.str(2)) + "-" + std::string(g.str(3));
          break;
        case kSeasonRange:
        case kEpisodes:
          h.a = number(g.str(1));
          h.b = g.has(2) ? number(g.str(2)) : h.a;
          break;
        case kSeasonEps:
          h.a = number(g.str(1));
          h.eps = {number(g.str(2))};
          break;
        case kCodec:
          // The pattern admits only 264 and 265, so two outcomes are enough.
          h.val = g.str(1) == "264" ? "h264" : "h265";
          break;
        case kBitDepth:
          h.val = std::string(g.str(1));
          break;
        case kAudio:
          if (g.has(1)) {
            // Copies the place of the audio hit before that hit is moved away, so "aac 2.0" gives
            // a channels hit and an audio hit over the same two tokens.
            Hit ch = h;
            ch.kind = kChannels;
            ch.strong = true;
            ch.val = std::string(g.str(1));
            hits.push_back(std::move(ch));
          }
          break;
      }
      hits.push_back(std::move(h));
      for (int t = first; t <= last; ++t) used[size_t(t)] = true;
    }
  }

  // Tokens, each free one looked at once.
  for (int i = 0; i < n; ++i) {
    if (used[size_t(i)]) continue;
    const std::string& tok = tokens[size_t(i)];
    Groups g;
    if (tok == "-") {
      // A number after a separate dash is an absolute episode number: "- 05" or "- 05v2". It must
      // still be free, so a number a phrase has taken is left alone.
      if (i + 1 < n && !used[size_t(i + 1)] && whole(*C.dashNumber, tokens[size_t(i + 1)], g)) {
        int64_t first = number(g.str(1)), last = first;
        int end = i + 2;
        bool second = g.has(2);
        Groups d3;
        if (second) {
          // The range may sit in one token, as "01-12", or be spread over three, as "01 ~ 12"; the
          // second form moves end past the extra two tokens.
          last = number(g.str(2));
        } else if (i + 3 < n && (tokens[size_t(i + 2)] == "~" || tokens[size_t(i + 2)] == "-") &&
                   whole(*C.digits, tokens[size_t(i + 3)], d3)) {
          last = number(tokens[size_t(i + 3)]);
          end = i + 4;
        }
        // A lone number that could be a year, as in "- 2019", is not taken as an episode unless
        // the name has a bracketed group. A range is accepted either way.
        if (bracketGroup || yearOf(g.str(1)) == 0 || second) {
          Hit h;
          h.at = i;
          h.end = end;
          h.kind = kAbsolute;
          h.a = first;
          h.b = last;
          h.strong = true;
          hits.push_back(std::move(h));
          for (int t = i; t < end; ++t) used[size_t(t)] = true;
          // The increment of the loop then lands on the first token after the hit.
          i = end - 1;
        }
      }
      // A dash that introduced no episode stays unclaimed, and the token after it gets its
      // ordinary turn.
      continue;
    }
    // With a bracketed group, a range such as "01-12" counts even without a dash before it. It
    // needs both numbers, must not be the first token, and must not start with a year, which keeps
    // "2019-2020" out.
    if (bracketGroup && i > 0 && whole(*C.dashNumber, tok, g) && g.has(2) && yearOf(g.str(1)) == 0) {
      Hit h;
      h.at = i;
      h.end = i + 1;
      h.kind = kAbsolute;
      h.a = number(g.str(1));
      h.b = number(g.str(2));
      h.strong = true;
      hits.push_back(std::move(h));
      used[size_t(i)] = true;
      continue;
    }
    size_t before = hits.size();
    // Neighbours are taken from the full list, including tokens a phrase has claimed, so they
    // still give context.
    std::string_view prev = i > 0 ? std::string_view(tokens[size_t(i - 1)]) : std::string_view();
    std::string_view next = i + 1 < n ? std::string_view(tokens[size_t(i + 1)]) : std::string_view();
    tokHits(tok, i, prev, next, cyrillic, hits);
    // Splitting comes only after the whole token has failed. "cam-rip" is a strong mark as a word,
    // but its piece "cam" would be a weak one.
    if (hits.size() == before && tok.find('-') != std::string::npos) {
      std::string_view rest = tok;
      while (!rest.empty()) {
        size_t dash = rest.find('-');
        std::string_view piece = rest.substr(0, dash);
        // The pieces get no neighbours and all report position i, so "x264-aac" gives a codec and
        // an audio hit on one token. Empty pieces from doubled dashes are skipped.
        if (!piece.empty()) tokHits(piece, i, "", "", cyrillic, hits);
        if (dash == std::string_view::npos) break;
        rest.remove_prefix(dash + 1);
      }
    }
    // One recognised piece claims the entire token, unknown pieces included.
    if (hits.size() != before) used[size_t(i)] = true;
  }
  return d;
}

}  // namespace brindel::release
