/*
 * Works out episode numbers and episode rows for series identification. A bare number in a parsed
 * title counts as an episode when the words before it are a name of the show, compared through
 * titleKey so that case and punctuation do not matter. A season and episode pair then becomes a
 * row: a show with a TMDB id goes through ensureEpisode, one without through ownEpisode, which
 * makes the row when it is missing.
 */
#include "server/ident/detail/episodemap.h"
#include "server/ident/showfiles.h"

#include <unicode/uchar.h>

#include <charconv>

#include "base/text.h"
#include "base/unicode.h"
#include "db/read.h"
#include "http/api.h"
#include "server/core/app.h"
#include "server/ident/episodes.h"
#include "server/ident/identstate.h"
#include "server/ident/metasettings.h"

namespace brindel::server {

// Keeps the letters and decimal digits of the lowercased text, so "Some-Show!" and "some show"
// both give "someshow"; text with neither gives an empty key.
std::string titleKey(std::string_view text) {
  const std::string lower = base::lowerText(text);
  std::string out;
  for (size_t i = 0; i < lower.size();) {
    const char32_t c = base::decodeRune(lower, i);
    const auto mask = U_GET_GC_MASK(static_cast<UChar32>(c));
    if ((mask & U_GC_L_MASK) || (mask & U_GC_ND_MASK)) base::appendRune(out, c);
  }
  return out;
}

int64_t afterShowName(App& app, int64_t series, const meta::Parsed& p) {
  const std::string& text = !p.show.empty() ? p.show : p.title;
  if (text.empty()) return 0;
  const auto words = base::unicodeFields(text);
  size_t at = words.size();
  int64_t number = 0;
  for (size_t i = 0; i < words.size(); ++i) {
    std::string_view w = words[i];
    std::string_view digits = w;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) continue;
    int64_t n = 0;
    auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    if (ec == std::errc::result_out_of_range) n = 100000;  // past the range below either way
    else if (ec != std::errc() || ptr != digits.data() + digits.size()) continue;
    if (w.front() == '-') n = -n;
    at = i;
    number = n;
    break;
  }
  // The first whole-number word decides: "Some Show 12 1080" has it at index 2 and gives 12, while
  // a title that starts with its number has no show name before it and gives 0.
  if (at == words.size() || at == 0) return 0;
  if (number < 1 || number > 9999) return 0;
  std::string before;
  for (size_t i = 0; i < at; ++i) {
    if (i) before += ' ';
    before += words[i];
  }
  const std::string key = titleKey(before);
  // An empty key would equal that of a show without an original title.
  if (key.empty()) return 0;
  std::string original;
  (void)app.db->queryRow("SELECT original_title FROM works WHERE id = ?", series).scan(original);
  if (titleKey(original) == key) return number;
  for (const auto& t : db::queryCol<std::string>(*app.db, "SELECT title FROM localized WHERE work_id = ?", series))
    if (titleKey(t) == key) return number;
  return 0;
}

base::Result<SeriesIdentity> seriesTMDB(App& app, int64_t series) {
  std::optional<int64_t> id;
  (void)app.db->queryRow("SELECT tmdb_id FROM works WHERE id = ? AND kind = 'series'", series).scan(id);
  if (id.value_or(0) == 0) return base::fail(http::errStatus(400, "this show does not come from TMDB"));
  auto c = tmdbOf(app).client();
  if (!c) return base::fail(http::errStatus(400, "TMDB key not configured"));
  return SeriesIdentity{std::move(c), *id};
}

base::Result<int64_t> knownEpisode(const base::Context& ctx, App& app, meta::TMDB* tmdb, int64_t series,
                                   int64_t tmdbID, int64_t season, int64_t episode) {
  if (episode < 1 || season < 0) return base::fail(errNoSuchEpisode());
  // Comes before the client check, so a show without a TMDB id needs no configured key.
  if (tmdbID == 0) return ownEpisode(app, series, season, episode, "");
  if (!tmdb) return base::fail(http::errStatus(400, "TMDB key not configured"));
  auto e = ensureEpisode(ctx, app, *tmdb, series, tmdbID, season, episode);
  // A not-found answer from TMDB becomes the same error as an unlisted number, so callers handle
  // one case.
  if (!e && e.error().is(meta::errNotFound()) && !e.error().is(errNoSuchEpisode()))
    return base::fail(errNoSuchEpisode());
  return e;
}

}  // namespace brindel::server
