/*
 * Picks the episode a file name means by comparing titles instead of numbers. Names and stored
 * titles are cut into counted tokens and scored by what they share. showTitleMatcher works out the
 * languages to look in, has fetchTitles bring missing or old TMDB titles into tmdb_titles, then
 * tokenises these together with the localized ones; TitleMatcher::episode only reads the result.
 * Both sides must go through titleTokens, or their tokens could not be compared.
 */
#include "server/ident/detail/titlematch.h"

#include <re2/re2.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/uscript.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <set>

#include "base/text.h"
#include "base/unicode.h"
#include "db/collate.h"
#include "db/read.h"
#include "db/tx.h"
#include "lang/lang.h"
#include "meta/parse.h"
#include "server/core/app.h"
#include "server/core/memo.h"
#include "server/ident/detail/episodemap.h"
#include "server/ident/episodes.h"
#include "server/ident/metasettings.h"
#include "server/jobs/queue.h"
#include "server/library/titles.h"

namespace brindel::server {

namespace titlematch_detail {

constexpr int64_t kTitlesFresh = 30 * 24 * 3600;
constexpr base::Duration kMatcherKept = std::chrono::seconds(60);

std::string nfkc(std::string_view text) {
  UErrorCode err = U_ZERO_ERROR;
  const icu::Normalizer2* n = icu::Normalizer2::getNFKCInstance(err);
  if (U_FAILURE(err) || !n) return std::string(text);
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  icu::UnicodeString out = n->normalize(u, err);
  if (U_FAILURE(err)) return std::string(text);
  std::string s;
  out.toUTF8String(s);
  return s;
}

bool apostrophe(char32_t c) { return c == U'\'' || c == U'`' || c == 0x02BC || c == 0x2019; }

// Combining marks count as part of a word; without them a Devanagari vowel sign would cut its word
// in two.
bool wordChar(char32_t c) {
  const int8_t t = u_charType(static_cast<UChar32>(c));
  switch (t) {
    case U_UPPERCASE_LETTER:
    case U_LOWERCASE_LETTER:
    case U_TITLECASE_LETTER:
    case U_MODIFIER_LETTER:
    case U_OTHER_LETTER:
    case U_DECIMAL_DIGIT_NUMBER:
    case U_COMBINING_SPACING_MARK:
    case U_NON_SPACING_MARK: return true;
    default: return false;
  }
}

bool isLetter(char32_t c) { return (U_GET_GC_MASK(static_cast<UChar32>(c)) & U_GC_L_MASK) != 0; }

UScriptCode scriptOf(char32_t c) {
  UErrorCode err = U_ZERO_ERROR;
  UScriptCode s = uscript_getScript(static_cast<UChar32>(c), &err);
  return U_FAILURE(err) ? USCRIPT_INVALID_CODE : s;
}

bool hasLetter(std::string_view s) {
  for (size_t i = 0; i < s.size();)
    if (isLetter(base::decodeRune(s, i))) return true;
  return false;
}

}  // namespace titlematch_detail

// Scripts normally written without spaces between words. Hangul is absent because Korean does
// separate words, so it is tokenised by word.
bool unspaced(char32_t c) {
  switch (titlematch_detail::scriptOf(c)) {
    case USCRIPT_HAN:
    case USCRIPT_HIRAGANA:
    case USCRIPT_KATAKANA:
    case USCRIPT_THAI:
    case USCRIPT_LAO:
    case USCRIPT_KHMER:
    case USCRIPT_MYANMAR:
    case USCRIPT_TIBETAN: return true;
    default: return false;
  }
}

// Spaced scripts give one token per word, unspaced ones each overlapping pair of characters, since
// word limits can't be seen there. Thus "red 東京都" gives red, 東京 and 京都, each counted once.
TokenSet titleTokens(std::string_view text) {
  using namespace titlematch_detail;
  const std::string folded = db::fold(nfkc(text));
  TokenSet out;
  std::string word;
  std::vector<char32_t> run;
  auto flushWord = [&] {
    if (!word.empty()) out[word]++;
    word.clear();
  };
  // A lone character stands as its own token, or it would form no pair and vanish. An empty run
  // adds nothing.
  auto flushRun = [&] {
    if (run.size() == 1) {
      std::string t;
      base::appendRune(t, run[0]);
      out[t]++;
    } else {
      for (size_t i = 0; i + 1 < run.size(); ++i) {
        std::string t;
        base::appendRune(t, run[i]);
        base::appendRune(t, run[i + 1]);
        out[t]++;
      }
    }
    run.clear();
  };
  for (size_t i = 0; i < folded.size();) {
    const char32_t c = base::decodeRune(folded, i);
    // Skipped without a flush, so "don't" and "dont" become the same token.
    if (apostrophe(c)) continue;
    // Either kind of character first ends the other kind's buffer, so word and run are never both
    // filled.
    if (unspaced(c)) {
      flushWord();
      run.push_back(c);
    } else if (wordChar(c)) {
      flushRun();
      base::appendRune(word, c);
    } else {
      flushWord();
      flushRun();
    }
  }
  flushWord();
  flushRun();
  return out;
}

// Twice the shared token count over the sum of both counts, from 0 to 1. "the red door" against
// "the blue door" shares 2 of 3 and 3 tokens: 4 / 6 = 0.67. A side without tokens scores 0.
double dice(const TokenSet& a, const TokenSet& b) {
  int sizeA = 0, sizeB = 0, common = 0;
  for (const auto& [t, n] : a) {
    sizeA += n;
    if (auto it = b.find(t); it != b.end()) common += std::min(n, it->second);
  }
  for (const auto& [t, n] : b) sizeB += n;
  if (sizeA == 0 || sizeB == 0) return 0;
  return 2.0 * common / (sizeA + sizeB);
}

double titleSim(std::string_view a, std::string_view b) { return dice(titleTokens(a), titleTokens(b)); }

// The first character of a listed script decides; Latin letters, digits and signs are passed over.
// Han alone can't tell Chinese from Japanese, so it gives both, even when kana follow.
std::vector<std::string> scriptLangs(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    switch (titlematch_detail::scriptOf(base::decodeRune(text, i))) {
      case USCRIPT_HIRAGANA:
      case USCRIPT_KATAKANA: return {"ja"};
      case USCRIPT_HANGUL: return {"ko"};
      case USCRIPT_HAN: return {"zh", "ja"};
      case USCRIPT_THAI: return {"th"};
      case USCRIPT_DEVANAGARI: return {"hi"};
      case USCRIPT_TAMIL: return {"ta"};
      case USCRIPT_TELUGU: return {"te"};
      case USCRIPT_BENGALI: return {"bn"};
      case USCRIPT_CYRILLIC: return {"ru", "uk"};
      case USCRIPT_ARABIC: return {"ar"};
      case USCRIPT_HEBREW: return {"he"};
      case USCRIPT_GREEK: return {"el"};
      default: break;
    }
  }
  return {};
}

// Order counts: the original language, the configured ones, English, then those the names' scripts
// suggest. A code whose base is already listed is dropped, so each language keeps its earliest
// place.
std::vector<std::string> titleLangs(App& app, int64_t series, const std::vector<std::string>& names) {
  std::vector<std::string> out;
  auto add = [&](std::string_view code) {
    std::string b = lang::base(code);
    if (!b.empty() && std::find(out.begin(), out.end(), b) == out.end()) out.push_back(std::move(b));
  };
  std::optional<std::string> original;
  (void)app.db->queryRow("SELECT original_lang FROM works WHERE id = ?", series).scan(original);
  add(original.value_or(""));
  for (const auto& l : metaSettings(app).langs) add(l);
  add("en");
  for (const auto& n : names)
    for (const auto& l : scriptLangs(n)) add(l);
  return out;
}

void fetchTitles(const base::Context& ctx, App& app, meta::TMDB& tmdb, int64_t series, int64_t tmdbID,
                 const std::vector<std::string>& langs) {
  const int64_t cut = tmdbCut(*app.db, series);
  if (cut == 0) return;
  auto seasons = db::queryCol<int64_t>(*app.db,
                                       "SELECT DISTINCT season FROM works WHERE cut_id = ? AND kind = 'episode' "
                                       "AND season IS NOT NULL ORDER BY season",
                                       cut);
  std::map<std::pair<std::string, int64_t>, int64_t> fetched;
  for (db::Rows& r : db::rowsOf(*app.db, "SELECT lang, season, at FROM tmdb_title_langs WHERE series_id = ?", series)) {
    std::string l;
    int64_t s = 0, at = 0;
    if (r.scan(l, s, at)) fetched[{l, s}] = at;
  }
  for (const auto& l : langs) {
    for (int64_t s : seasons) {
      if (ctx.done()) return;
      if (auto it = fetched.find({l, s}); it != fetched.end() && it->second > db::now() - titlematch_detail::kTitlesFresh)
        continue;
      auto got = tmdb.season(ctx, tmdbID, s, l);
      // No mark is written on failure, so a later call tries this season again.
      if (!got) continue;
      // Titles and their mark share a transaction: a mark without its titles would hide the gap
      // for 30 days.
      db::bestEffort(inTx(app, [&](db::Tx& tx) -> base::Result<void> {
        for (const auto& ep : got->episodes) {
          // Names that are empty or pass numberedTitle are left out, so they can't compete with
          // real titles in the matcher.
          if (ep.name.empty() || numberedTitle(ep.name, ep.episode_number)) continue;
          int64_t work = 0;
          // An episode with the same TMDB id wins over one with only the same season and number,
          // as the library may number it differently. The tmdb_id > 0 tests keep a zero id from
          // matching.
          auto found = tx.queryRow(
                             "SELECT id FROM works WHERE cut_id = ? AND kind = 'episode' "
                             "AND ((tmdb_id = ? AND tmdb_id > 0) OR (season = ? AND episode = ?)) "
                             "ORDER BY (tmdb_id = ? AND tmdb_id > 0) DESC, id LIMIT 1",
                             cut, ep.id, s, ep.episode_number, ep.id)
                           .scan(work);
          if (!found) {
            if (db::isNoRows(found.error())) continue;
            return base::fail(found.error());
          }
          auto w = tx.exec("INSERT OR REPLACE INTO tmdb_titles(episode_id, lang, title) VALUES (?, ?, ?)", work, l,
                           ep.name);
          if (!w) return base::fail(w.error());
        }
        // Written even if no title was stored, so a season with no translation isn't requested
        // again at each build.
        auto at = tx.exec("INSERT OR REPLACE INTO tmdb_title_langs(series_id, lang, season, at) VALUES (?, ?, ?, ?)",
                          series, l, s, db::now());
        if (!at) return base::fail(at.error());
        return {};
      }));
    }
  }
}

// Episodes sharing a season and number pool their titles under one key, with NULL parts read as 0.
// Repeated titles don't matter, because only the highest score per key is used.
EpisodeTitles episodeTitleSet(App& app, int64_t cut) {
  EpisodeTitles out;
  auto read = [&](const char* sql) {
    for (db::Rows& r : db::rowsOf(*app.db, sql, cut)) {
      int season = 0, episode = 0;
      std::string title;
      if (r.scan(season, episode, title) && !title.empty()) out[{season, episode}].push_back(std::move(title));
    }
  };
  read(
      "SELECT COALESCE(e.season, 0), COALESCE(e.episode, 0), l.title FROM works e JOIN localized l ON l.work_id = e.id "
      "WHERE e.cut_id = ? AND e.kind = 'episode' ORDER BY e.id, l.lang");
  read(
      "SELECT COALESCE(e.season, 0), COALESCE(e.episode, 0), t.title FROM works e JOIN tmdb_titles t "
      "ON t.episode_id = e.id WHERE e.cut_id = ? AND e.kind = 'episode' ORDER BY e.id, t.lang");
  return out;
}

// The readings of a file name that may be its episode title, the parser's own first, then ever
// shorter tails. "My Show - 12 - The Red Door [x].mkv" gives "My Show - 12 - The Red Door", then
// "The Red Door".
std::vector<std::string> nameTitles(std::string_view name) {
  static const RE2 groups(R"(\[[^\]]*\]|\{[^}]*\})");
  static const RE2 lead(R"(^\D*?\d+[\s._\-–:]+)");
  std::vector<std::string> out;
  const meta::Parsed p = meta::parse(name);
  if (p.kind == "episode" && !p.title.empty()) out.push_back(p.title);

  std::string_view n = name;
  while (!n.empty() && n.back() == '/') n.remove_suffix(1);
  if (n.empty()) n = ".";
  if (auto slash = n.rfind('/'); slash != std::string_view::npos) n = n.substr(slash + 1);
  if (auto dot = n.rfind('.'); dot != std::string_view::npos) n = n.substr(0, dot);
  std::string cleaned(n);
  RE2::GlobalReplace(&cleaned, groups, " ");
  cleaned = std::string(base::trimUnicodeSpace(cleaned));
  if (cleaned.find(' ') == std::string::npos)
    std::replace_if(cleaned.begin(), cleaned.end(), [](char c) { return c == '.' || c == '_'; }, ' ');

  std::string cur = cleaned;
  while (!cur.empty()) {
    out.push_back(cur);
    re2::StringPiece in(cur);
    // Each pass drops one leading number with the text before it and the separators after it, so
    // cur shrinks and the loop ends.
    if (!RE2::Consume(&in, lead)) break;
    cur = std::string(base::trimUnicodeSpace(std::string_view(in.data(), in.size())));
    if (!titlematch_detail::hasLetter(cur)) break;
  }
  // showTitleMatcher takes front(), which needs an entry even for an empty name.
  if (out.empty()) out.push_back(cleaned);
  return out;
}

base::Result<EpNum> TitleMatcher::episode(std::string_view name) const {
  std::vector<TokenSet> candidates;
  for (const auto& t : nameTitles(name)) candidates.push_back(titleTokens(t));
  double best = 0, second = 0;
  EpNum at{0, 0};
  bool any = false;
  for (const auto& [ep, sets] : titles) {
    double score = 0;
    for (const auto& c : candidates)
      for (const auto& s : sets) score = std::max(score, dice(c, s));
    if (!any || score > best) {
      if (any) second = best;
      best = score;
      at = ep;
      any = true;
    } else if (score > second) {
      second = score;
    }
  }
  if (best < 0.6) return base::fail("no episode has a title like this name");
  if (best - second < 0.1) return base::fail("several episodes have a title like this name");
  return at;
}

std::shared_ptr<const TitleMatcher> showTitleMatcher(const base::Context& ctx, App& app, int64_t series, int64_t cut,
                                                     const std::vector<std::string>& names) {
  std::vector<std::string> firsts;
  for (const auto& n : names) firsts.push_back(nameTitles(n).front());
  const auto langs = titleLangs(app, series, firsts);
  std::string key = "episode titles " + std::to_string(cut) + " ";
  for (size_t i = 0; i < langs.size(); ++i) key += (i ? "," : "") + langs[i];
  // The costly part, TMDB requests and tokenising, sits in the callback, so a kept matcher skips
  // it.
  return keptFor<TitleMatcher>(app, key, titlematch_detail::kMatcherKept, [&] {
    // A series with no TMDB link is matched on stored titles alone.
    if (auto id = seriesTMDB(app, series)) fetchTitles(ctx, app, *id->tmdb, series, id->id, langs);
    TitleMatcher m;
    for (const auto& [ep, list] : episodeTitleSet(app, cut))
      for (const auto& t : list) m.titles[ep].push_back(titleTokens(t));
    return m;
  });
}

}  // namespace brindel::server
