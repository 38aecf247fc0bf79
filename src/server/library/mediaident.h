// A media's identification state (media.ident_state: pending, matched, manual or failed)
// and its one writer: every part of the server changes a media's state through
// setIdentWhere, guarded by the states each writer may change from, and two triggers refuse
// a state outside the four or an error left on an identified file. The reasons a failed
// state carries are identification's (ident/identstate.h).
//
// Threads: the functions work on the database handle or transaction given.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "db/db.h"

namespace brindel::server {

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

// The queued identify jobs of the media become cancelled; running ones are left alone.
base::Result<void> cancelIdentify(db::Dbtx& tx, const std::vector<int64_t>& media);

}  // namespace brindel::server
