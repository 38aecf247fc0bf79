/*
 * Builds the errors that say why a file was not identified. Each reason joins a text for people, a
 * short code and an underlying error. The code is what markUnidentified stores, and the underlying
 * error is what identForGood tests to tell a final failure from one to retry. Changing the error a
 * reason is built on therefore changes whether its job runs again.
 */
#include "server/ident/identstate.h"

#include "base/json.h"
#include "base/text.h"
#include "meta/tmdb.h"
#include "server/core/app.h"
#include "server/jobs/runner.h"

namespace brindel::server {

// Allocated once and never deleted, so the reference stays valid even while other statics are
// destroyed at exit.
const base::Error& errNoMatch() {
  static const base::Error* e = new base::Error(base::Error::sentinel(base::ErrorKind::NotFound, "no match found"));
  return *e;
}

const base::Error& errNoSuchEpisode() {
  static const base::Error* e =
      new base::Error(base::Error::sentinel(base::ErrorKind::NotFound, "no such episode on TMDB"));
  return *e;
}

// The new text replaces the wording, while err stays behind it with its kind, so is() still finds
// the cause.
base::Error reasonOf(const base::Error& err, std::string text, std::string code) {
  auto r = std::make_shared<IdentReason>();
  r->code = std::move(code);
  return base::Error::behind(std::move(text), err, err.kind()).with(std::move(r));
}

// An error without a reason attached gives its message: errNoMatch itself gives "no match found".
std::string reasonCode(const base::Error& e) {
  if (const auto* r = e.as<IdentReason>()) return r->code;
  return e.message();
}

namespace identstate_detail {
// Two digits are a minimum: 1 and 5 give "S01E05", 1 and 112 give "S01E112".
std::string sxe(int64_t season, int64_t episode) { return fmt::format("S{:02}E{:02}", season, episode); }
}  // namespace identstate_detail
using identstate_detail::sxe;

base::Error noTitle() { return reason(errNoMatch(), "its name does not say what it is", "no_title"); }

base::Error noMovie(std::string_view title) {
  return reason(errNoMatch(), "no TMDB movie is called " + base::quote(title), "no_movie");
}

base::Error noSeries(std::string_view name) {
  return reason(errNoMatch(), "no TMDB series is called " + base::quote(name), "no_series");
}

base::Error notThisTitle() { return reason(errNoMatch(), "taken out of this title by hand", "not_this_title"); }

base::Error noNumber() { return reason(errNoMatch(), "no episode number in its name", "no_number"); }

base::Error notInCut(int64_t season, int64_t episode) {
  return reason(errNoMatch(), sxe(season, episode) + ": its cut has no such episode", "not_in_cut", season, episode);
}

base::Error noEpisode(int64_t season, int64_t episode) {
  return reason(meta::errNotFound(),
                fmt::format("{}: TMDB lists no episode {} in season {} of this show", sxe(season, episode), episode,
                            season),
                "no_episode", season, episode);
}

// Keeps the caller's error as the cause, so the result is final only if that error is.
base::Error noSeason(const base::Error& notFound, int64_t season, int64_t episode) {
  return reason(notFound, fmt::format("{}: TMDB has no season {} of this show", sxe(season, episode), season),
                "no_season", season, episode);
}

base::Error noAbsolute(int64_t number, std::string_view layout) {
  std::string text = layout.empty() ? fmt::format("episode {}: beyond the episodes TMDB lists", number)
                                    : fmt::format("episode {}: beyond the episodes of {}", number, layout);
  return reason(errNoMatch(), std::move(text), "no_absolute", number);
}

base::Error notInNumbering(int64_t season, int64_t episode, std::string_view layout) {
  return reason(meta::errNotFound(),
                fmt::format("{} is not in the numbering of the show's file names ({})", sxe(season, episode), layout),
                "not_in_numbering", season, episode);
}

// An unknown episode is tested first, as the more exact answer; TMDB's general not-found is read
// as a missing season. Anything else passes unchanged and can still be retried.
base::Error notOnTMDB(const base::Error& e, int64_t season, int64_t episode) {
  if (e.is(errNoSuchEpisode())) return noEpisode(season, episode);
  if (e.is(meta::errNotFound())) return noSeason(e, season, episode);
  return e;
}

}  // namespace brindel::server
