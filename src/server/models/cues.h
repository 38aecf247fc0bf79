// Model work over a long list of items (the cues of a subtitle file, the pictures of a picture
// track, heard speech), a slice at a time: the batches run a few at once, their answers go
// into one table of done items, and a snapshot of the caller's state is kept in a partial
// file beside the file being made, so that a later run asks only for what is still missing.
// Also the one request of a batch and the reading of its answer, the fingerprint that tells
// whether a snapshot still fits its input, the job's running usage, the registration of a
// made subtitle file and the context of a media's work given to the models.
//
// docs/model-batches.md describes the locks, the snapshot order and the resume rule.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json_fwd.h"
#include "llm/client.h"
#include "server/jobs/model.h"
#include "server/subs/external.h"
#include "subs/vtt.h"

namespace brindel::base {
class JSONObjectText;  // base/json.h
}  // namespace brindel::base

namespace brindel::server {

class App;

// Item index → text. An item is done when the table has an entry (its text may be empty).
using CueTexts = std::map<int, std::string>;

// "unreadable answer from the model": what askCues wraps when an answer could not be read.
const base::Error& errUnreadableAnswer();

// ---- The batches -----------------------------------------------------------------------------

// Asks the model about the pending items of a batch; context holds the done texts of up to 4
// items just ahead of the first pending one. Called without the caller's mutex.
using CueAsk = std::function<base::Result<CueTexts>(const base::Context&, const std::vector<int>& pending,
                                                      const CueTexts& context)>;
// A batch ended with items still not done (batch counts from 0); cause is the unreadable-answer
// error when the whole batch went unanswered for that reason. Called under the mutex; an error
// fails the batch.
using CueLeft = std::function<base::Result<void>(const std::vector<int>& missing, int batch, int batches,
                                                 const std::optional<base::Error>& cause)>;
// Batches finished so far of all: once (0, batches) without the mutex, then under it after
// each batch.
using CueProgress = std::function<void(int finished, int batches)>;
// Writes a snapshot taken earlier; called without the mutex.
using SnapshotWriter = std::function<base::Result<void>()>;
// Takes a snapshot of the caller's state; called under the mutex.
using CueKeep = std::function<SnapshotWriter()>;
// Makes the run's file from the done table once every batch succeeded; called without the
// mutex. Its error is the run's.
using CueFinish = std::function<base::Result<void>()>;

// Runs ⌈ids / size⌉ batches of ids in order, at most `parallel` at once; no batch starts after
// the first failure or once ctx ended. mu guards done and everything the callbacks share; the
// callbacks called under it must not take it again. Snapshots are written on a thread of the
// run's own (no batch waits on the disk); a failed write fails the run. Without finish, the
// run returns once its last snapshot is on disk. With finish, the run's first snapshot is
// taken before the first batch and written while the batches run, and finish (the made
// file, which holds every answer) takes the place of the last snapshot: the snapshots not yet
// written when finish succeeded are dropped. After a failure (finish's included) a last
// snapshot is written (its error ignored); the error is then ctx's when ctx ended, else the
// first batch's, else the write's or finish's.
base::Result<void> cueBatches(const base::Context& ctx, const std::vector<int>& ids, int size, int parallel,
                              std::mutex& mu, CueTexts& done, const CueAsk& ask, const CueLeft& left,
                              const CueProgress& progress, const CueKeep& keep, const CueFinish& finish = {});

// Called with each answer before it is read (usageTo).
using OnAnswer = std::function<void(const llm::Response&)>;
// Whether an answered text counts; given tells whether the answer held a "text" at all.
using CueAccept = std::function<bool(const std::string& text, bool given)>;

// One request about a batch. The answer, read as {"cues": [{"id", "text"}]}, gives the texts of
// the asked ids that accept takes (each through cueText, so no model text can add a cue or a
// timing line); a later cue of an id replaces an earlier one, other ids are ignored. An answer
// cut at the token limit gives what could be read; one that cannot be read and was not cut
// is an error wrapping errUnreadableAnswer. A failed call's error comes back unchanged.
base::Result<CueTexts> askCues(const base::Context& ctx, llm::Client& client, const llm::Provider& provider,
                               const OnAnswer& onAnswer, const llm::Request& request, const std::vector<int>& ids,
                               const CueAccept& accept);

// ---- The partial file --------------------------------------------------------------------------

// The core every caller's state record shares: JSON "hash" (left out when empty), "model",
// the caller's own members, "done" (decimal keys), then the usage's members at the top level.
struct CueState {
  std::string hash;
  std::string model;
  CueTexts done;
  JobUsage usage;
};
// The record as JSON; own adds the caller's members after "model".
base::Json cueStateJSON(const CueState& s, const std::function<void(base::Json&)>& own = {});
// The done texts of a run's snapshots, each encoded once: a snapshot copies the encoded
// member of every text unchanged since the snapshot before it. Not locked: used under the
// caller's mutex, as keep is.
class DoneTextCache {
 public:
  // Appends the members of done ("i":"text", joined by commas) as the object writer writes
  // them: each run of members unchanged since the last call is copied from that call's text
  // at once, and only new or changed texts are encoded.
  void write(std::string& out, const CueTexts& done);

 private:
  struct Entry {
    int id = 0;
    uint32_t at = 0, bytes = 0;          // the member's place in body_
    uint32_t textAt = 0, textBytes = 0;  // its text's place in texts_
  };
  std::vector<Entry> entries_;  // in the order of the ids
  std::string body_;            // the members of the last call
  std::string texts_;           // their texts, one after the other
};
// The same record as text, byte for byte dumpJSON of cueStateJSON, written without a JSON
// value for each done text (most of a snapshot's cost); own writes the caller's members. With
// a cache, each done text is encoded once across the snapshots that share it.
std::string cueStateText(const CueState& s, const std::function<void(base::JSONObjectText&)>& own = {},
                         DoneTextCache* cache = nullptr);
// Reads a partial file's record, which is untrusted: members of other types are passed over,
// and so are done keys that are not decimal or name no item below items.
void readCueState(const base::Json& j, CueState& s, size_t items);
// The resume rule: the partial file's object when it reads as JSON and its hash is the one
// given; an empty object otherwise (missing, unreadable, made from other input).
base::Json resumedRecord(const std::string& partialPath, std::string_view hash);
// The caller's own string members of its record (a translation's "notes") and where each goes.
using OwnStrings = std::vector<std::pair<std::string_view, std::string*>>;
// resumedRecord, readCueState and the reading of the caller's own members at once: a record
// of the shape snapshots write is read straight from the file's text, any other through its
// JSON value; either way s and the own members take what the two readings would give.
void readResumed(const std::string& partialPath, std::string_view hash, CueState& s, size_t items,
                 const OwnStrings& own = {});
// The path of the partial file of a file being made.
std::string partialPath(std::string_view result);

// Encodes the value at once; the writer puts those bytes at path in one step. An encoding
// failure comes back from the writer without a write.
SnapshotWriter keepJSON(const std::string& path, const base::Json& value);
// The writer of bytes already encoded (cueStateText).
SnapshotWriter keepText(const std::string& path, std::string bytes);

// The first 12 bytes of the SHA-256 of the bytes, as 24 lower-case hexadecimal digits.
std::string contentHash(std::string_view bytes);

// An onAnswer that adds each answer's tokens to usage under mu and then reports the totals to
// the job (jobs::usage). usage, mu and job must outlive the callback.
OnAnswer usageTo(std::mutex& mu, JobUsage& usage, App& app, Job& job);

// ---- Made subtitles ------------------------------------------------------------------------------

// A subtitle file a model made: the external row to record (its id unused) and the cues.
struct MadeSubs {
  ExtSub row;
  subs::VTT vtt;
};
// Writes the file at row.path, then records it in external_subs with release = model, in
// place of a row of the same fp and path (whose stems go with it, their files once committed),
// and queues the media's "subs" job. The write's and the record's errors come back; a failed
// record leaves the earlier row and its stems whole.
base::Result<void> addMadeSubs(App& app, int64_t media, std::string_view model, const MadeSubs& made);
// The same for a file already written as text (its bytes, those of a VTT's string()).
base::Result<void> addMadeSubs(App& app, int64_t media, std::string_view model, const ExtSub& row,
                               std::string_view bytes);

// The English title and an overview of the work the media belongs to; both empty without one.
std::pair<std::string, std::string> transContext(App& app, int64_t media);

}  // namespace brindel::server
