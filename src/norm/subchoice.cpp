/*
 * Reduces a source's subtitle streams to one winner per slot. Each stream of a known codec family
 * that was not dropped becomes a candidate carrying a slot and a rank; the candidates are sorted
 * by rank, and one wins only if no slot filled before it is the same. Slots filled by another
 * origin are in that list from the start, so they block candidates just as earlier winners do. The
 * forced and SDH tests feed the slot and the rank, and read both stream flags and titles.
 */
#include "norm/subchoice.h"

#include <algorithm>
#include <memory>

#include "base/jsonfields.h"
#include "base/regex.h"
#include "base/unicode.h"
#include "lang/lang.h"

namespace brindel::norm {

namespace {
constexpr base::Fields kSubSlot{
    base::field("lang", &SubSlot::lang),
    base::omitEmpty("forced", &SubSlot::forced),
    base::omitEmpty("audio", &SubSlot::audio)};
}  // namespace

void to_json(base::Json& j, const SubSlot& s) { kSubSlot.write(j, s); }

void from_json(const base::Json& j, SubSlot& s) {
  if (!j.is_object()) throw std::invalid_argument("subtitle slot: not an object");
  kSubSlot.read(j, s);
}

SubFamily subFamily(std::string_view codec) {
  static constexpr std::string_view text[] = {"srt",     "stl",      "pjs",     "mpl2",     "sami",
                                              "text",    "subrip",   "webvtt",  "jacosub",  "vplayer",
                                              "microdvd", "mov_text", "realtext", "subviewer"};
  if (codec == "ass" || codec == "ssa") return SubFamily::ASS;
  if (std::find(std::begin(text), std::end(text), codec) != std::end(text)) return SubFamily::Text;
  if (codec == "hdmv_pgs_subtitle" || codec == "dvd_subtitle") return SubFamily::Picture;
  return SubFamily::None;
}

namespace subchoice_impl {
bool disposition(const ff::Stream& s, const char* key) {
  auto it = s.disposition.find(key);
  return it != s.disposition.end() && it->second == 1;
}
}  // namespace subchoice_impl

bool isForced(const ff::Stream& s) {
  // A recorded flag decides alone: with a value of 0 the stream is not forced, even if its title
  // says "Forced".
  if (auto it = s.disposition.find("named_forced"); it != s.disposition.end()) return it->second == 1;
  if (subchoice_impl::disposition(s, "forced")) return true;
  const std::string title = base::lowerText(s.title());
  return title.find("forced") != std::string::npos || title.find("forcé") != std::string::npos;
}

bool isSDH(const ff::Stream& s) {
  if (subchoice_impl::disposition(s, "hearing_impaired")) return true;
  // The word boundaries keep "cc" from matching inside a word such as "accent", while "English
  // [CC]" matches once lower-cased.
  static const std::unique_ptr<RE2> marks = base::mustCompile(R"(\b(sdh|cc)\b)");
  const std::string title = base::lowerText(s.title());
  return RE2::PartialMatch(title, *marks) || title.find("malentendant") != std::string::npos ||
         title.find("hearing") != std::string::npos;
}

std::string region(std::string_view tag) {
  auto dash = tag.find('-');
  return dash == std::string_view::npos ? std::string() : std::string(tag.substr(dash + 1));
}

bool sameSlot(std::string_view langA, bool forcedA, int64_t audioA, std::string_view langB, bool forcedB,
              int64_t audioB) {
  if (forcedA != forcedB || audioA != audioB) return false;
  // An unknown language equals nothing, not even another unknown one, so two "und" tracks are both
  // kept.
  if (langA.empty() || langB.empty() || langA == "und" || langB == "und") return false;
  if (lang::base(langA) != lang::base(langB)) return false;
  const std::string ra = region(langA), rb = region(langB);
  // This is not transitive: "pt" matches both "pt-BR" and "pt-PT", which differ from each other.
  // Which tracks survive therefore depends on the order in which slots are filled.
  return ra == rb || ra.empty() || rb.empty();
}

bool sameSlot(const SubSlot& a, const SubSlot& b) {
  return sameSlot(a.lang, a.forced, a.audio, b.lang, b.forced, b.audio);
}

std::vector<ff::Stream> chooseSubs(const std::vector<ff::Stream>& streams, const std::set<int64_t>& dropped,
                                   const std::vector<SubSlot>& taken) {
  struct Candidate {
    int64_t stream;
    SubSlot slot;
    int rank;
  };
  std::vector<Candidate> cands;
  for (const ff::Stream& s : streams) {
    const SubFamily f = subFamily(s.codecName);
    if (f == SubFamily::None || dropped.contains(s.index)) continue;
    int rank = static_cast<int>(f);
    // Lower wins. ASS is 0, text 1 and pictures 102, and SDH adds 10: plain text (1) beats SDH ASS
    // (10), and SDH text (11) still beats a plain picture track (102).
    if (f == SubFamily::Picture) rank += 100;
    if (isSDH(s)) rank += 10;
    cands.push_back({s.index, SubSlot{lang::normalize(s.lang(), s.title()), isForced(s), 0}, rank});
  }
  // Stability matters: among equal ranks the earlier stream in the source must win.
  std::stable_sort(cands.begin(), cands.end(), [](const Candidate& a, const Candidate& b) { return a.rank < b.rank; });
  std::vector<SubSlot> filled = taken;
  std::set<int64_t> chosen;
  for (const Candidate& c : cands) {
    bool full = std::any_of(filled.begin(), filled.end(), [&](const SubSlot& f) {
      return sameSlot(f.lang, f.forced, f.audio, c.slot.lang, c.slot.forced, c.slot.audio);
    });
    if (full) continue;
    filled.push_back(c.slot);
    chosen.insert(c.stream);
  }
  // Going through the streams again restores source order, which the sort by rank has lost.
  std::vector<ff::Stream> out;
  for (const ff::Stream& s : streams)
    if (chosen.contains(s.index)) out.push_back(s);
  return out;
}

}  // namespace brindel::norm
