// External subtitle files: the rows of `external_subs` (one per file that belongs to a source
// but is not inside it: found beside it, downloaded, or made by a language model), their
// reader, the removal of a row with the stems made from it, the queueing of the "subs" job
// that turns rows into stored tracks (subsjob.h), the folder where the server keeps the
// subtitle files it downloads or makes, and the jobs of a media under way.
//
// Threads: every function may be called from any task; writes go through the database's
// single writer. No lock of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "db/read.h"
#include "server/jobs/model.h"

namespace brindel::server {

class App;

// An SQL condition written into the program: only a string literal converts, so outside
// input can reach the statement only as a bound argument.
struct SqlCondition {
  template <size_t N>
  consteval SqlCondition(const char (&s)[N]) : text(s, N - 1) {}
  std::string_view text;
};

// One row of external_subs.
struct ExtSub {
  int64_t id = 0;
  std::string fp;
  std::string origin;  // "file", "opensubtitles", "translation", "ocr", "transcription"
  std::string path;    // absolute
  std::string extID;   // empty when NULL
  std::string lang;
  bool forced = false;
  bool sdh = false;
  int64_t audio = 0;  // the audio stream the file was made for + 1; 0: none
  std::string title;  // that audio track's title; empty when NULL
  bool operator==(const ExtSub&) const = default;
};

// The rows the condition selects, in id order. A failed read is logged and gives no rows.
std::vector<ExtSub> externalSubsArgs(App& app, SqlCondition cond, db::Args args);
template <class... A>
std::vector<ExtSub> externalSubsWhere(App& app, SqlCondition cond, const A&... args) {
  const db::Value v[] = {db::Value(args)..., db::Value()};
  return externalSubsArgs(app, cond, db::Args(v, sizeof...(A)));
}

// Queues the media's "subs" job (empty argument, priority 15); a queued twin absorbs it. A
// failure is only logged.
void enqueueSubs(App& app, int64_t media);

// Removes the row and the stems made from it: their rows in one statement (a failure is
// logged and leaves everything in place), then their files and emptied folders, then the
// row (a failure logged). The subtitle file the row names is left to the caller.
void removeExternalSub(App& app, int64_t id);

// Records a made or downloaded file: in one write transaction the rows of the same fp and path
// and the stems made from them are deleted and the row inserted (release NULL when empty,
// added now); once committed, the deleted stems' files and emptied folders go. A failure
// leaves every earlier row and stem as it was. The new row's id.
base::Result<int64_t> replaceExternalSub(App& app, const ExtSub& row, std::string_view release);

// <data>/subtitles/<the fingerprint's first two characters>, made with its parents when
// missing; the error of the creation.
base::Result<std::string> subsDir(App& app, std::string_view fp);

// The jobs of the kinds for the ref that are queued or running, in id order, at most limit;
// a job this process runs carries the runner's live progress and stage.
std::vector<Job> jobsUnderWay(App& app, const std::vector<std::string>& kinds, int64_t ref, int64_t limit);

// The console system of the subtitle lines ("subtitles").
const console::Logger& subsLog();

}  // namespace brindel::server
