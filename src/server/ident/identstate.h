// Why a file was or was not identified. Every media row has an identification state
// (media.ident_state: pending, matched, manual or failed) and, while not identified, the
// reason code of its last failure (media.ident_error). A reason travels through the code as
// an error (reason, reasonCode); the states and their one writer, setIdentWhere, are
// library/mediaident.h's.
//
// Threads: the functions are pure.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/error.h"

namespace brindel::server {

class App;

// "no match found": identification found nothing.
const base::Error& errNoMatch();
// "no such episode on TMDB": a season TMDB answered lists no such episode.
const base::Error& errNoSuchEpisode();

// The reason an error carries: its code, the reason's name followed by ":" and each argument
// ("not_in_cut:1:7").
struct IdentReason final : base::ErrorDetail {
  std::string code;
};

// A reason: an error whose message is text (its cause left out of the message) and which
// still is (Error::is) and has the kind of the error it wraps.
base::Error reasonOf(const base::Error& err, std::string text, std::string code);
template <class... A>
base::Error reason(const base::Error& err, std::string text, std::string_view name, const A&... args) {
  std::string code(name);
  ((code += ":", code += fmt::format("{}", args)), ...);
  return reasonOf(err, std::move(text), std::move(code));
}

// The code of the first reason in the error's chain, else the error's message.
std::string reasonCode(const base::Error& e);

// The reasons of identification, with their texts.
base::Error noTitle();                                      // no_title
base::Error noMovie(std::string_view title);                // no_movie
base::Error noSeries(std::string_view name);                // no_series
base::Error notThisTitle();                                 // not_this_title
base::Error noNumber();                                     // no_number
base::Error notInCut(int64_t season, int64_t episode);      // not_in_cut:S:E
base::Error noEpisode(int64_t season, int64_t episode);     // no_episode:S:E, wraps TMDB's not found
base::Error noSeason(const base::Error& notFound, int64_t season, int64_t episode);  // no_season:S:E
// no_absolute:N; the layout's name may be empty (then "the episodes TMDB lists").
base::Error noAbsolute(int64_t number, std::string_view layout);
base::Error notInNumbering(int64_t season, int64_t episode, std::string_view layout);  // not_in_numbering:S:E

// What TMDB's answer about an episode means for the file: an error that is or wraps
// errNoSuchEpisode becomes no_episode, one that is or wraps TMDB's not found becomes
// no_season (wrapping it); any other error comes back unchanged.
base::Error notOnTMDB(const base::Error& e, int64_t season, int64_t episode);

// Sets the job runner's reason code of a failed job to reasonCode.
void installIdent(App& app);

}  // namespace brindel::server
