// Inside the batches of cues.h: the record one run of cueBatches shares between its batches,
// and the writer that puts the run's snapshots on disk.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/error.h"
#include "server/models/cues.h"

namespace brindel::server::cues_detail {

struct BatchRun {
  // Under the caller's mutex: batches finished, snapshots taken, and the first failure (a
  // batch that begins after a failure asks nothing).
  int finished = 0;
  int64_t taken = 0;
  std::optional<base::Error> failure;
};

// Writes a run's snapshots on a thread of its own, so that no batch waits on the disk: a
// batch hands its snapshot over and ends. Only the newest snapshot handed over is ever
// written next: one older than a snapshot handed before it is dropped, and one that comes
// while a write is under way replaces any other waiting, so that batches ending together
// write once. The first failed write is kept (failure); what waited behind it is dropped.
class SnapshotKeeper {
 public:
  SnapshotKeeper();
  ~SnapshotKeeper();  // discard(), then waits for the write under way
  SnapshotKeeper(const SnapshotKeeper&) = delete;
  SnapshotKeeper& operator=(const SnapshotKeeper&) = delete;

  // Hands over snapshot n (numbers grow in the order snapshots are taken); returns at once.
  void hand(int64_t n, SnapshotWriter write);
  // Waits until every snapshot handed over is written or dropped; the first failed write.
  base::Result<void> flush();
  // Drops the snapshot waiting, if any; the write under way goes on.
  void discard();
  // The first failed write so far.
  std::optional<base::Error> failure() const;

 private:
  void loop();

  mutable std::mutex mu_;
  std::condition_variable cv_;
  int64_t newest_ = 0;   // the number of the newest snapshot handed over
  SnapshotWriter next_;  // the one waiting, if any
  bool writing_ = false;
  bool stop_ = false;
  std::optional<base::Error> failure_;
  std::thread thread_;  // last: started once the fields above exist
};

// The done entries of the up to 4 indices ahead of first (called under the caller's mutex).
CueTexts contextBefore(const CueTexts& done, int first);

// The cues of an answer in their order: each id, and its text when it holds one.
using AnsweredCues = std::vector<std::pair<int64_t, std::optional<std::string>>>;
// The answer's cues read through a JSON value of the whole answer; the reason it cannot be
// read, or none.
std::optional<std::string> readAnswerValue(std::string_view text, AnsweredCues& out);
// The usual shape of an answer read straight from its text; false, with out untouched, at
// anything else. What it reads, readAnswerValue reads alike.
bool scanAnswer(std::string_view text, AnsweredCues& out);
// The resume rule and readCueState read straight from a partial file's text: true when it
// settled the text (s and the own members filled when its hash is the one given, untouched
// when not); false, with nothing touched, at a text only the JSON value reading settles (not
// an object, a member of another type than snapshots write, a second member of a name, a done
// key with a leading zero).
bool scanResumed(std::string_view text, std::string_view hash, CueState& s, size_t items, const OwnStrings& own);
// scanAnswer, else readAnswerValue.
std::optional<std::string> readAnswer(std::string_view text, AnsweredCues& out);

}  // namespace brindel::server::cues_detail
