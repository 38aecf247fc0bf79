// Subtitle translation (job "subtrans"): a text subtitle track of a media translated by a
// language model into another language, first a page of translation notes from the title,
// the overview and the dialogue, then the cues in batches of 120, four at once, each batch
// seeing the cues around it (cues.h). The result becomes an external subtitle file of origin
// "translation" in the subtitles folder, which the "subs" job stores as a track. Also the
// choice of the track to translate from.
//
// The job's argument is the target's base code, optionally ":" and the stem to translate
// from ("fr", "fr:5123"). The original language of a media's title is subs/audionames.h's
// originalLang.
//
// Threads: the job runs in the model lane; the other functions may be called from any task.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "llm/client.h"
#include "server/jobs/model.h"
#include "server/models/cues.h"
#include "server/playback/stems.h"
#include "server/subs/sublist.h"  // transArg
#include "subs/vtt.h"

namespace brindel::server {

class App;

// Whether a language may be a translation's target: a base code the language table holds.
// Only such a code reaches the result's file name.
bool transTarget(std::string_view lang);

// Queues "subtrans" for the media at priority 40: 400 "no language model is set up" without a
// model for subtitles, 400 "invalid language" unless the language's base is a code of the
// table; the queue's own refusals pass through. The job's id (a queued twin's).
base::Result<int64_t> enqueueSubTrans(App& app, int64_t media, std::string_view language, int64_t stem);

// The best text subtitle stem to translate into target (a base code; empty: any language,
// but a stem must have one): not forced, not a machine translation, not bound to an audio
// track, not a commentary, not already in target; the title's original language first, then
// English, then any other, plain before SDH, the first by pass and stem id on ties.
std::optional<StemRow> transSource(App& app, int64_t media, std::string_view target);
// With stem 0 transSource; otherwise that stem of the media when it is a text subtitle, not a
// machine translation and not in target (forced, audio-bound and commentary stems allowed).
std::optional<StemRow> transSourceFor(App& app, int64_t media, std::string_view target, int64_t stem);

// The handler of "subtrans" (ref: the media).
base::Result<void> jobSubTrans(App& app, const base::Context& ctx, Job& job);

// What one batch of a translation asks.
struct TransBatch {
  std::string model;
  std::string prompt;  // the system prompt (batchPrompt)
  const subs::VTT* vtt = nullptr;
  std::vector<int> pending;  // cue indices, in file order
  OnAnswer onAnswer;
};
// The ask of the batches: {"before", "cues", "after"} as the one user message; a translation
// counts when it is not empty.
base::Result<CueTexts> translateCues(const base::Context& ctx, llm::Client& client, const llm::Provider& provider,
                                     const CueTexts& context, const TransBatch& batch);
// The batch's user message: up to four cues before (with their translations when done),
// the pending cues with their ids, up to four cues after.
std::string batchInput(const subs::VTT& vtt, const std::vector<int>& pending, const CueTexts& context);

// The system prompts of the batches and of the notes; languages by their English names.
std::string batchPrompt(std::string_view source, std::string_view target, std::string_view title,
                        std::string_view notes);
std::string notesPrompt(std::string_view source, std::string_view target);
// The notes call's user message: the title, the overview, then the dialogue one cue a line,
// ending with the first cue past 15,000 bytes.
std::string notesInput(std::string_view title, std::string_view overview, const subs::VTT& vtt);

// The job's state in its partial file: the shared core and the notes ("notes" after "model").
struct TransState {
  CueState core;
  std::string notes;
};
base::Json transStateJSON(const TransState& s);
// The same as text (cueStateText): what each snapshot of a run writes.
std::string transStateText(const TransState& s, DoneTextCache* cache = nullptr);

// The source track of a model job for the job listing: "subtrans" the base of its source
// stem's language, "subocr" the language of the source track it reads, the speech kinds the
// language of the audio stream they hear; "" for none.
std::string modelJobSource(App& app, const Job& job);

}  // namespace brindel::server
