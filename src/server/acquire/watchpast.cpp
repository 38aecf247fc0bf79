/*
 * Runs a watch rule over titles already out. The rule is turned into TMDB discover filters, the
 * result pages are read in order, and each title that passes the remaining checks goes to
 * watchTake. watchPast walks the rule's kinds, watchPastOf searches one kind, pastQuery builds its
 * filters and takePage sifts a page. An error ends the walk at once, and nothing here undoes the
 * titles handed over before it.
 */
#include "server/acquire/detail/watchpast.h"

#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/jsonvalue.h"
#include "base/text.h"
#include "http/api.h"
#include "server/acquire/journal.h"
#include "server/acquire/watch.h"
#include "server/core/app.h"
#include "server/ident/metasettings.h"

namespace brindel::server {

namespace {

// A search reads at most this many discover pages per kind; titles on later pages are not looked
// at in that run.
constexpr int kPastPages = 10;

// TMDB reads "|" between ids as "or", so {28, 12} becomes "28|12" and finds titles with either.
std::string joined(const std::vector<int64_t>& ids) {
  std::string out;
  for (int64_t id : ids) out += (out.empty() ? "" : "|") + std::to_string(id);
  return out;
}

// Takes the titles of one page in TMDB's order; the number handed over.
int64_t takePage(const base::Context& ctx, App& app, std::string_view kind, const WatchRule& plain,
                 const std::vector<meta::Facts>& page, const std::string& upper) {
  int64_t taken = 0;
  for (const auto& f : page) {
    if (hasMatch(app, plain.id, kind, f.id) || inLibrary(app, kind, f.id)) continue;
    // ISO dates sort as text in date order. The check matters most for the titles of personTV,
    // which were not asked for with a date limit. A title with no date passes.
    if (!f.release_date.empty() && f.release_date > upper) continue;
    // judge answers with an empty value when the rule accepts the title.
    if (!plain.judge(kind, f).empty()) continue;
    WatchFind find;
    find.via = "past";
    (void)watchTake(ctx, app, kind, f, plain, find);
    ++taken;
  }
  return taken;
}

}  // namespace

PastQuery pastQuery(std::string_view kind, const WatchRule& rule, const std::vector<int64_t>& genres,
                    const std::vector<int64_t>& people, std::string_view today) {
  PastQuery q;
  if (!genres.empty()) q.filters["with_genres"] = joined(genres);
  if (!rule.langs.empty()) {
    std::string langs;
    for (const auto& l : rule.langs) langs += (langs.empty() ? "" : "|") + l;
    q.filters["with_original_language"] = langs;
  }
  if (rule.minRating > 0) {
    q.filters["vote_average.gte"] = base::floatV(rule.minRating);
    // A rating floor always brings a vote floor of at least 1, so minVotes 0 is sent as "1".
    // Without a rating floor minVotes is not sent at all.
    q.filters["vote_count.gte"] = std::to_string(std::max<int64_t>(rule.minVotes, 1));
  }
  const std::string field = kind == "series" ? "first_air_date" : "primary_release_date";
  if (rule.yearFrom > 0) q.filters[field + ".gte"] = fmt::format("{:04d}-01-01", rule.yearFrom);
  q.upper = std::string(today);
  if (rule.yearTo > 0) {
    std::string last = fmt::format("{:04d}-12-31", rule.yearTo);
    // The earlier day wins: yearTo 1999 gives 1999-12-31, while a yearTo of this year or later
    // leaves today as the limit.
    if (last < q.upper) q.upper = std::move(last);
  }
  q.filters[field + ".lte"] = q.upper;
  if (kind != "series" && !people.empty()) q.filters["with_people"] = joined(people);
  return q;
}

base::Result<int64_t> watchPastOf(const base::Context& ctx, App& app, meta::TMDB& tmdb, std::string_view kind,
                                  const WatchRule& rule) {
  const std::string lang = watchLang(app);
  const std::vector<int64_t> genres = rule.genresFor(kind);
  const std::vector<int64_t> people = personIDs(ctx, tmdb, rule.people, lang);
  // Names were given but none was found. Going on would drop the people filter and take titles by
  // anyone.
  if (!rule.people.empty() && people.empty()) return int64_t{0};
  const PastQuery q = pastQuery(kind, rule, genres, people, base::localDay(app.clock->now()));
  // The people narrowed the search already, and the titles found carry no credits.
  WatchRule plain = rule;
  plain.people.clear();
  int64_t taken = 0;
  // Discover for series gets no people filter, so each person's own list is read instead. The
  // query's other filters are not sent here; takePage does the sifting with judge and q.upper.
  if (kind == "series" && !people.empty()) {
    for (int64_t person : people) {
      auto page = tmdb.personTV(ctx, person, lang);
      if (!page) return base::fail(page.error());
      taken += takePage(ctx, app, kind, plain, *page, q.upper);
    }
    return taken;
  }
  for (int page = 1; page <= kPastPages; ++page) {
    auto got = kind == "series" ? tmdb.discoverTV(ctx, q.filters, page, lang) : tmdb.discover(ctx, q.filters, page, lang);
    if (!got) return base::fail(got.error());
    taken += takePage(ctx, app, kind, plain, got->first, q.upper);
    // The second value is the number of the last page, which ends the walk early when the search
    // has fewer than kPastPages.
    if (page >= got->second) break;
  }
  return taken;
}

base::Result<int64_t> watchPast(const base::Context& ctx, App& app, std::string_view by, const WatchRule& rule) {
  if (rule.byTaste()) return base::fail(http::errStatus(400, "a rule by taste finds its titles by itself, every day"));
  const auto tmdb = tmdbOf(app).client();
  if (!tmdb) return base::fail(errNoTMDBKey());
  int64_t found = 0;
  for (const auto& kind : rule.kinds()) {
    auto n = watchPastOf(ctx, app, *tmdb, kind, rule);
    if (!n) return base::fail(n.error());
    found += *n;
  }
  // Reached only when every kind succeeded, so a failed run leaves no entry from here.
  acqBy(app, by, "past", 0, base::Json{{"rule", rule.name}, {"found", found}});
  return found;
}

}  // namespace brindel::server
