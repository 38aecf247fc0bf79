// Why a file was or was not identified. Every media row has an identification state
// (media.ident_state: pending, matched, manual or failed) and, while not identified, the
// reason code of its last failure (media.ident_error). A reason travels through the code as
// an error (reason, reasonCode); every part of the server changes a media's state through
// setIdentWhere, guarded by the states each writer may change from, and two triggers refuse
// a state outside the four or an error left on an identified file.
//
// Threads: the functions are pure or work on the database handle or transaction given.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/error.h"
#include "db/db.h"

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

// The identification states, and the states each writer may change a file from.
namespace identState {
constexpr std::string_view pending = "pending", matched = "matched", manual = "manual", failed = "failed";
}
using States = std::span<const std::string_view>;
// Automatic identification: its success and its final failure.
inline constexpr std::string_view kFromAuto[] = {"pending", "matched", "failed"};
// The identify job finding no TMDB key.
inline constexpr std::string_view kFromNoKey[] = {"pending", "failed"};
// Hand actions (placing, taking out, leaving on no slot) and identAgain's first step.
inline constexpr std::string_view kFromAny[] = {"pending", "matched", "manual", "failed"};
// identAgain's second step.
inline constexpr std::string_view kFromManual[] = {"manual"};

// One UPDATE of media: the state; ident_error set to the code for "failed", cleared for
// "matched" and "manual", kept otherwise; updated_at now; for the rows meeting the condition
// (an SQL expression over media's columns with its own "?" arguments) whose state is one of
// the allowed ones. Gives the rows changed: 0 tells the caller the file was in a state it
// must not touch. A state outside the four is refused by the triggers (an error).
base::Result<int64_t> setIdentWhereArgs(db::Execer& ex, std::string_view cond, db::Args args, std::string_view state,
                                        std::string_view code, States allowed);
template <class... A>
base::Result<int64_t> setIdentWhere(db::Execer& ex, std::string_view cond, std::string_view state,
                                    std::string_view code, States allowed, const A&... args) {
  const db::Value v[] = {db::Value(args)..., db::Value()};
  return setIdentWhereArgs(ex, cond, db::Args(v, sizeof...(A)), state, code, allowed);
}
// setIdentWhere for the media of the list.
base::Result<int64_t> setIdent(db::Execer& ex, const std::vector<int64_t>& ids, std::string_view state,
                               std::string_view code, States allowed);

// Hands the files back to automatic identification: those on no slot go to pending (their
// error kept), those placed by hand go to matched (so that the identify job, which leaves
// manual files alone, runs on them and its result replaces the placement).
base::Result<void> identAgain(db::Execer& tx, const std::vector<int64_t>& ids);

// Sets the job runner's reason code of a failed job to reasonCode.
void installIdent(App& app);

}  // namespace brindel::server
