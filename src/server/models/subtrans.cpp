/*
 * Translates a text subtitle track with a language model and registers the result as an external
 * track. A request is queued with the target code and, if given, a source stem; the job then picks
 * the source, restores any earlier state of the same input, has translation notes written once,
 * and sends the cues in parallel batches whose prompt carries those notes. Answers gather in a
 * state shared under one mutex and saved as snapshots. The finished file is the source with its
 * cue texts replaced. The remaining functions build the prompts and messages and tell a job's
 * source language.
 */
#include "server/models/subtrans.h"

#include <unistd.h>

#include <algorithm>
#include <mutex>

#include <fmt/format.h>

#include "base/atomicfile.h"
#include "base/fspath.h"
#include "base/json.h"
#include "base/jsonvalue.h"
#include "base/text.h"
#include "console/console.h"
#include "http/api.h"
#include "lang/lang.h"
#include "llm/client.h"
#include "server/core/app.h"
#include "server/jobs/queue.h"
#include "server/jobs/runner.h"
#include "server/library/stores.h"
#include "server/models/settings.h"
#include "server/pipeline/media.h"
#include "server/subs/audionames.h"
#include "server/subs/external.h"
#include "server/subs/tracklang.h"
#include "server/subs/tracks.h"

namespace brindel::server {

namespace subtrans_impl {

constexpr int kBatchSize = 120;
constexpr int kParallel = 4;
// How many neighbouring cues a batch sees on each side.
constexpr int kAround = 4;
// Checked before each cue is added, so the message may pass it by one cue.
constexpr size_t kNotesBytes = 15000;
constexpr const char* kNoModel = "no language model is set up";
constexpr const char* kInvalidLanguage = "invalid language";

bool blank(std::string_view text) { return base::trimSpace(text).empty(); }

// Line breaks turned into spaces.
std::string oneLine(std::string_view text) {
  std::string s(text);
  std::replace(s.begin(), s.end(), '\n', ' ');
  std::replace(s.begin(), s.end(), '\r', ' ');
  return s;
}

// The commentary test of a stem: its external row's flag, or its source stream's.
bool commentary(const CommentaryFlags& flags, const StemRow& s) {
  // A stem with an external row is judged by that row alone. In both maps a missing entry means no
  // commentary.
  if (s.extSub > 0) {
    auto it = flags.external.find(s.extSub);
    return it != flags.external.end() && it->second;
  }
  if (s.origin == "source") {
    auto it = flags.source.find(s.info.track);
    return it != flags.source.end() && it->second;
  }
  return false;
}

bool textSub(const StemRow& s) { return s.kind == "sub" && s.codec == "vtt"; }

// The notes: one call, alone, before the batches. They reach the partial file with the run's
// first snapshot, which is written while the first batches run.
base::Result<void> writeNotes(App& app, const base::Context& ctx, Job& job, const AIUse& use, std::mutex& mu,
                              TransState& state, const OnAnswer& onAnswer, std::string_view sourceName,
                              std::string_view targetName, std::string_view title, std::string_view overview,
                              const subs::VTT& vtt) {
  jobs::progress(*app.jobs, job, "notes", 0.02);
  llm::Request req;
  req.model = use.model;
  req.system = notesPrompt(sourceName, targetName);
  req.messages.push_back(llm::Message{"user", notesInput(title, overview, vtt), {}});
  req.effort = "low";
  auto answer = modelClient(app).complete(ctx, use.provider, req);
  if (!answer) return base::fail(answer.error());
  // onAnswer was built on the same mutex, so it is called before the lock is taken: a std::mutex
  // must not be locked twice by one thread.
  onAnswer(*answer);
  // The usage and the notes belong to one state, which is changed under this mutex.
  std::lock_guard lk(mu);
  state.notes = std::string(base::trimSpace(answer->text));
  return {};
}

}  // namespace subtrans_impl

bool transTarget(std::string_view l) {
  // The code must already be in canonical form, so "fr" passes where "fre" does not. Path
  // separators and dots are refused because the code becomes part of a file name, and the colon
  // because it separates the stem in the job's argument.
  return !l.empty() && l != "und" && l.find_first_of("/\\.:") == std::string_view::npos &&
         l == lang::base(lang::normalize(l)) && lang::known(l);
}

base::Result<int64_t> enqueueSubTrans(App& app, int64_t media, std::string_view language, int64_t stem) {
  using namespace subtrans_impl;
  if (!aiFor(app, "subtitles").ready) return base::fail(http::errStatus(400, kNoModel));
  // The canonical base ("fre" and "FR-ca" give "fr"): only a code of the language table
  // reaches the job's argument and the result's file name.
  const std::string l = lang::base(lang::normalize(lang::base(language)));
  if (!transTarget(l)) return base::fail(http::errStatus(400, kInvalidLanguage));
  // Without a positive stem the argument is the language alone, and the job chooses the source
  // when it runs.
  std::string arg = l;
  if (stem > 0) arg += ":" + std::to_string(stem);
  return enqueue(app, "subtrans", media, arg, 40);
}

std::optional<StemRow> transSource(App& app, int64_t media, std::string_view target) {
  using namespace subtrans_impl;
  const std::string original = lang::base(originalLang(app, media));
  const CommentaryFlags flags = commentariesOf(app, media);
  std::optional<StemRow> best;
  int bestScore = 0;
  // The query's order matters: on equal scores the first stem seen wins.
  for (StemRow& s : queryStems(app, "WHERE media_id = ? ORDER BY pass, stems.id", media)) {
    if (!textSub(s) || s.info.forced || s.info.machine || s.info.forAudio > 0 || commentary(flags, s)) continue;
    const std::string b = lang::base(s.lang);
    // With no target, a stem of unknown language is passed over; with one, it is a candidate.
    if (b == target || (target.empty() && (b.empty() || b == "und"))) continue;
    // The lowest score wins. The steps of two leave room for the SDH point: original 0 or 1,
    // English 2 or 3, others 4 or 5. An SDH track in the original language (1) therefore beats a
    // plain English one (2).
    int score = !original.empty() && b == original ? 0 : b == "en" ? 2 : 4;
    if (s.info.sdh) ++score;
    if (!best || score < bestScore) {
      best = std::move(s);
      bestScore = score;
    }
  }
  return best;
}

std::optional<StemRow> transSourceFor(App& app, int64_t media, std::string_view target, int64_t stem) {
  using namespace subtrans_impl;
  if (stem == 0) return transSource(app, media, target);
  // The media stays in the condition, so a stem id belonging to another media finds nothing.
  for (StemRow& s : queryStems(app, "WHERE media_id = ? AND stems.id = ? ORDER BY pass, stems.id", media, stem))
    if (textSub(s) && !s.info.machine && lang::base(s.lang) != target) return std::move(s);
  return std::nullopt;
}

base::Json transStateJSON(const TransState& s) {
  return cueStateJSON(s.core, [&](base::Json& j) { j["notes"] = s.notes; });
}

std::string transStateText(const TransState& s, DoneTextCache* cache) {
  return cueStateText(s.core, [&](base::JSONObjectText& o) { o.str("notes", s.notes); }, cache);
}

base::Result<void> jobSubTrans(App& app, const base::Context& ctx, Job& job) {
  using namespace subtrans_impl;
  auto [target, stem] = transArg(job.arg);
  const AIUse use = aiFor(app, "subtitles");
  if (!use.ready) return base::fail(jobs::final(kNoModel));
  // The argument is checked again here, since the target goes into the result's file name below.
  if (!transTarget(target)) return base::fail(jobs::final(kInvalidLanguage));
  auto m = jobMedia(app, job);
  if (!m) return base::fail(m.error());
  auto source = transSourceFor(app, m->id, target, stem);
  if (!source) return base::fail(jobs::final("no text subtitles to translate from"));
  auto sourcePath = stemPath(app, source->storeID, source->path);
  if (!sourcePath) return base::fail(sourcePath.error());
  auto bytes = base::readFile(*sourcePath);
  if (!bytes) return base::fail(jobs::final("store unavailable"));
  const subs::VTT vtt = subs::parseVTTText(*bytes);

  auto folder = subsDir(app, m->fp);
  if (!folder) return base::fail(folder.error());
  const std::string result = base::joinPath(*folder, fmt::format("{}-tr-{}.vtt", m->fp, target));
  // Tested before the first model call, so a path that would be refused costs no tokens.
  if (!ownSubFile(app, result)) return base::fail(jobs::final(kInvalidLanguage));
  const std::string partial = partialPath(result);

  // The state of an earlier run of the same input, else a fresh one.
  TransState state;
  // The partial file is named by target alone; the hash of the source's bytes is what tells apart
  // two sources translated into the same language.
  const std::string hash = contentHash(*bytes);
  readResumed(partial, hash, state.core, vtt.cues.size(), {{"notes", &state.notes}});
  state.core.hash = hash;
  state.core.model = use.model;

  const std::string sourceName = lang::name(source->lang, "en");
  const std::string targetName = lang::name(target, "en");
  const auto [title, overview] = transContext(app, m->id);
  std::mutex mu;
  const OnAnswer onAnswer = usageTo(mu, state.core.usage, app, job);

  // Notes restored from an earlier run are used again instead of paying for a second call. A
  // failure here ends the job before any batch starts.
  if (state.notes.empty())
    if (auto r = writeNotes(app, ctx, job, use, mu, state, onAnswer, sourceName, targetName, title, overview, vtt);
        !r)
      return r;

  // Blank cues are settled as they are; every other cue is listed, done or not: the batches
  // ask only for what is not done yet.
  std::vector<int> list;
  for (size_t i = 0; i < vtt.cues.size(); ++i) {
    // A blank cue keeps its own text as its translation, so it needs no answer from the model.
    // With cues "Hi", " " and "Bye", the list is 0 and 2.
    if (blank(vtt.cues[i].text)) state.core.done[static_cast<int>(i)] = vtt.cues[i].text;
    else list.push_back(static_cast<int>(i));
  }

  // Built after the notes exist, because it copies them; all batches share this one prompt.
  const std::string prompt = batchPrompt(sourceName, targetName, title, state.notes);
  llm::Client& client = modelClient(app);
  auto ask = [&](const base::Context& c, const std::vector<int>& pending, const CueTexts& context) {
    // The batch holds a pointer to vtt, which lives in this function until all batches are over.
    return translateCues(c, client, use.provider, context, TransBatch{use.model, prompt, &vtt, pending, onAnswer});
  };
  // Unlike unread pictures, untranslated cues fail the job: a gap would leave source text in the
  // result. The batch number counts from 0, hence the + 1 in the message.
  auto left = [](const std::vector<int>& missing, int batch, int batches,
                 const std::optional<base::Error>& cause) -> base::Result<void> {
    std::string text =
        fmt::format("the model left {} cues of batch {}/{} untranslated", missing.size(), batch + 1, batches);
    if (cause) text += ": " + cause->message();
    return base::fail(text);
  };
  auto progress = [&](int finished, int batches) {
    // Batches fill the span from 0.05 to 0.95: 3 of 10 give 0.32. The max guards the division when
    // every cue was blank.
    jobs::progress(*app.jobs, job, fmt::format("translation:{}/{}", finished, batches),
                   0.05 + 0.9 * double(finished) / double(std::max(batches, 1)));
  };
  DoneTextCache encoded;  // under mu, as keep runs
  // The state becomes text at once, while keep runs. What is returned does the writing, so it
  // needs no access to answers that go on changing.
  auto keep = [&] { return keepText(partial, transStateText(state, &encoded)); };
  // The result takes the place of the last snapshot: it holds every answer.
  auto finish = [&]() -> base::Result<void> {
    // The source's cues with their translations: head blocks, identifiers and timing lines
    // are the source's own.
    ExtSub row;
    // Path and extID depend on the target, not on the source stem, so a new run into the same
    // language addresses the same file.
    row.fp = m->fp;
    row.origin = "translation";
    row.path = result;
    row.extID = target;
    row.lang = target;
    row.forced = source->info.forced;
    row.sdh = source->info.sdh;
    return addMadeSubs(app, m->id, use.model, row, vtt.string(state.core.done));
  };
  // On failure the partial file stays in place, and the next run on the same source continues from
  // its answers.
  if (auto r = cueBatches(ctx, list, kBatchSize, kParallel, mu, state.core.done, ask, left, progress, keep, finish);
      !r)
    return r;
  (void)::unlink(partial.c_str());
  subsLog().infof("{}: subtitles translated from {} into {} by {} ({} cues, {} tokens read, {} written)",
                  mediaTag(app, m->id), sourceName, targetName, use.model, vtt.cues.size(), state.core.usage.in,
                  state.core.usage.out);
  return {};
}

// For pending cues 120 to 239 of a long file, "before" holds 116 to 119 and "after" 240 to 243.
// With nothing pending all three lists are empty.
std::string batchInput(const subs::VTT& vtt, const std::vector<int>& pending, const CueTexts& context) {
  base::Json before = base::Json::array(), cues = base::Json::array(), after = base::Json::array();
  if (!pending.empty()) {
    // Relies on pending being in file order: its ends are taken as the lowest and highest index.
    const int first = pending.front(), last = pending.back();
    const int n = static_cast<int>(vtt.cues.size());
    // Near the start the window shrinks: for a first cue 2 it covers 0 and 1.
    for (int i = std::max(first - subtrans_impl::kAround, 0); i < first && i < n; ++i) {
      base::Json line = base::Json::object();
      line["text"] = vtt.cues[i].text;
      // The translation is added when that cue is already done. Batches run side by side, so the
      // one before may not have answered yet.
      if (auto it = context.find(i); it != context.end() && !it->second.empty()) line["translation"] = it->second;
      before.push_back(std::move(line));
    }
    for (int i : pending) {
      // Indices outside the file are skipped rather than read out of bounds.
      if (i < 0 || i >= n) continue;
      base::Json cue = base::Json::object();
      cue["id"] = i;
      cue["text"] = vtt.cues[i].text;
      cues.push_back(std::move(cue));
    }
    // The following cues carry their source text alone, and the window stops at the last cue.
    for (int i = last + 1; i <= std::min(last + subtrans_impl::kAround, n - 1); ++i) {
      base::Json line = base::Json::object();
      line["text"] = vtt.cues[i].text;
      after.push_back(std::move(line));
    }
  }
  base::Json j = base::Json::object();
  j["before"] = std::move(before);
  j["cues"] = std::move(cues);
  j["after"] = std::move(after);
  return base::dumpJSON(j);
}

base::Result<CueTexts> translateCues(const base::Context& ctx, llm::Client& client, const llm::Provider& provider,
                                     const CueTexts& context, const TransBatch& batch) {
  llm::Request req;
  req.model = batch.model;
  req.system = batch.prompt;
  req.messages.push_back(llm::Message{"user", batchInput(*batch.vtt, batch.pending, context), {}});
  req.maxTokens = 16000;
  req.effort = "low";
  // An empty translation is refused, so its cue still counts as missing.
  return askCues(ctx, client, provider, batch.onAnswer, req, batch.pending,
                 [](const std::string& text, bool) { return !text.empty(); });
}

std::string batchPrompt(std::string_view source, std::string_view target, std::string_view title,
                        std::string_view notes) {
  std::string s = fmt::format("You are a professional subtitler translating {} subtitles", source);
  // The escaped bytes are curly quotation marks in UTF-8. Without a title the whole phrase is left
  // out.
  if (!title.empty()) s += fmt::format(" of \xE2\x80\x9C{}\xE2\x80\x9D", title);
  s += fmt::format(" into {}.\n\n", target);
  // The doubled braces are fmt's escape for the literal braces of the JSON form; the single pair
  // takes the target.
  s += fmt::format(
      "Translate every cue so that it reads as subtitles written in {} would: the same meaning and tone, natural "
      "and concise.\n"
      "Keep formatting tags (<i>, <b>…) and music signs (\xE2\x99\xAA).\n"
      "At most two lines per cue, broken where it reads well.\n"
      "Sound descriptions in brackets are translated too.\n"
      "Never merge, split, drop or add cues: one translation for each id.\n"
      "\"before\" and \"after\" only tell what surrounds the cues; do not translate them.\n"
      "Answer with JSON only, in exactly this form: {{\"cues\": [{{\"id\": <id>, \"text\": \"<translation>\"}}]}}\n",
      target);
  // The notes come last and may be empty; the heading stays either way.
  s += "\nTranslation notes:\n";
  s += notes;
  return s;
}

std::string notesPrompt(std::string_view source, std::string_view target) {
  // Numbered arguments, because the target is named twice.
  return fmt::format(
      "You are preparing the translation of a film's or an episode's subtitles from {0} into {1}.\n"
      "From the title, the overview and the dialogue below, write short notes that a translator will follow for "
      "every line:\n"
      "- the characters' names (kept, or their usual form in {1});\n"
      "- recurring names and terms with their translation;\n"
      "- how the characters address each other (formal or informal; in French, \"tu\" or \"vous\");\n"
      "- the genders that matter for agreement.\n"
      "At most 30 short lines, plain text, in English.",
      source, target);
}

std::string notesInput(std::string_view title, std::string_view overview, const subs::VTT& vtt) {
  std::string s;
  if (!title.empty()) s += fmt::format("Title: {}\n", title);
  if (!overview.empty()) s += fmt::format("Overview: {}\n", overview);
  s += "\nDialogue:\n";
  for (const subs::Cue& c : vtt.cues) {
    const std::string_view t = base::trimSpace(c.text);
    if (t.empty()) continue;
    // The size includes the title and overview. At 14,990 bytes a 40-byte cue still goes in,
    // making 15,031 with its newline, and the next cue stops the loop.
    if (s.size() > subtrans_impl::kNotesBytes) break;
    // A cue of several lines is flattened, so that each line of the dialogue is one cue.
    s += subtrans_impl::oneLine(t);
    s += "\n";
  }
  return s;
}

// Works out the source from the present state of the library, not from anything the job recorded.
// A source that has since gone gives "".
std::string modelJobSource(App& app, const Job& job) {
  if (job.kind == "subtrans") {
    // Goes through the same choice as the job itself, so the listing names the track the job would
    // pick now.
    auto [target, stem] = transArg(job.arg);
    auto s = transSourceFor(app, job.ref, target, stem);
    return s ? lang::base(s->lang) : "";
  }
  if (job.kind == "subocr") {
    // The job's argument is the bare track number, while listed keys carry a "t" before it:
    // argument "3" matches key "t3".
    for (const MediaSubTrack& t : subTracksOf(app, job.ref))
      if (t.key == "t" + job.arg) return t.slot.lang;
    return "";
  }
  if (job.kind == "sttprep" || job.kind == "sttwrite" || job.kind == "transcribe") {
    std::string fp;
    // An unknown media gives "" rather than an error, as does a missing probe below.
    if (!app.db->queryRow("SELECT fp FROM media WHERE id = ?", job.ref).scan(fp)) return "";
    auto probe = mediaProbe(app, fp);
    if (!probe) return "";
    // The argument is the stream's index within the whole file, not its place among the audio
    // streams.
    for (const ff::Stream& s : probe->streams)
      if (s.codecType == "audio" && std::to_string(s.index) == job.arg) return lang::normalize(s.lang(), s.title());
    return "";
  }
  return "";
}

}  // namespace brindel::server
