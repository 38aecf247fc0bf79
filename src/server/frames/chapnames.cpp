/*
 * Gives a film or episode its chapter names by asking a language model, and makes the chapters too
 * when the media has fewer than two and no stored names. The job reads a text subtitle into timed
 * dialogue, builds a prompt and an input from it, and sends them in one request. In making mode
 * the model picks among numbered scene breaks; in naming mode it gets the dialogue grouped by
 * existing chapter. The readers accept an answer only when it holds a usable name for every
 * chapter in every requested language, so prompts, inputs and readers must agree on JSON keys,
 * numbering and order. Nothing is stored on the media until the answer has passed.
 */
#include "server/frames/detail/chapnames.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "base/jsonvalue.h"
#include "base/shorttext.h"
#include "base/text.h"
#include "base/unicode.h"
#include "console/console.h"
#include "db/db.h"
#include "db/tx.h"
#include "http/events.h"
#include "lang/lang.h"
#include "llm/client.h"
#include "llm/models.h"
#include "norm/chaptitles.h"
#include "server/accounts/langs.h"
#include "server/catalog/cards.h"
#include "server/core/app.h"
#include "server/frames/detail/state.h"
#include "server/images/chapters.h"
#include "server/jobs/queue.h"
#include "server/jobs/runner.h"
#include "server/library/storednames.h"
#include "server/library/stores.h"
#include "server/models/settings.h"
#include "server/pipeline/media.h"
#include "subs/vtt.h"

namespace brindel::server {

namespace {

const console::Logger& namesLog() {
  static const console::Logger l{"chapters"};
  return l;
}

// Both input builders work to this budget, in different ways: makeInput drops whole lines at
// regular intervals, chapInput gives each chapter a share.
constexpr size_t kMaxInput = 150'000;  // characters of dialogue given to the model
// Every chapter is named in every language, so the answer grows with this number while the
// request's maxTokens stays fixed.
constexpr size_t kMaxLangs = 8;
// Counted in code points, not bytes.
constexpr size_t kMaxName = 80;
constexpr int kModelPriority = 40;
constexpr double kLongGap = 60;    // seconds without dialogue worth a line of the timeline
constexpr double kMinChapter = 20;  // seconds between two made chapters at least

// Runs of whitespace, line breaks included, become one space and the ends are stripped. Blank text
// gives an empty string, which dialogueOf uses to drop a cue.
std::string collapse(std::string_view s) {
  std::string out;
  for (auto w : base::unicodeFields(s)) {
    if (!out.empty()) out += ' ';
    out += w;
  }
  return out;
}

// Text that isn't a JSON array gives an empty list and elements that aren't strings are skipped,
// so one odd user row can't stop platformLangs.
std::vector<std::string> jsonList(std::string_view text) {
  std::vector<std::string> out;
  if (auto j = base::parseJSON(text); j && j->is_array())
    for (const auto& e : *j)
      if (e.is_string()) out.push_back(e.get<std::string>());
  return out;
}

}  // namespace

// Returns a reference into the app's frames state. The callbacks in it may be unset, so callers
// test each one before calling it.
ChapterSources& chapterSourcesOf(App& app) { return framesOf(app).sources; }

std::vector<DialogueLine> dialogueOf(std::string_view vtt) {
  std::vector<DialogueLine> out;
  for (const auto& cue : subs::parseVTTText(vtt).cues) {
    std::string text = collapse(cue.text);
    if (text.empty()) continue;
    auto [start, end] = cue.times();
    out.push_back({start, end, std::move(text)});
  }
  return out;
}

// Sorted by start because cues keep the order of the subtitle. Overlapping spans are not merged.
norm::Spans speechSpans(const std::vector<DialogueLine>& lines) {
  norm::Spans out;
  for (const auto& l : lines) out.push_back({l.start, l.end});
  std::stable_sort(out.begin(), out.end(), [](const norm::Pair& a, const norm::Pair& b) { return a[0] < b[0]; });
  return out;
}

// Order is priority here: default audio languages, default subtitle languages, then each user's in
// rowid order. The cap cuts from the end, so the defaults are the last to lose their place. A
// failed query is passed to bestEffort and the defaults alone are used.
std::vector<std::string> platformLangs(App& app) {
  const DefaultLangs d = defaultLangs(app);
  std::vector<std::string> tags = d.audio;
  tags.insert(tags.end(), d.subs.begin(), d.subs.end());
  if (auto rows = app.db->query("SELECT audio_langs, sub_langs, ui_lang FROM users ORDER BY rowid")) {
    while (rows->next()) {
      for (int col = 0; col < 2; ++col)
        for (auto& t : jsonList(rows->text(col))) tags.push_back(std::move(t));
      tags.push_back(rows->str(2));
    }
  } else {
    db::bestEffort(rows.error());
  }
  std::vector<std::string> out;
  for (auto& b : bases(tags)) {
    // Skipped before the count, so an undetermined language doesn't take one of the eight places.
    if (b == "und") continue;
    out.push_back(std::move(b));
    if (out.size() == kMaxLangs) break;
  }
  // The list must not be empty: with no language to check, the readers would accept an answer that
  // holds no names.
  if (out.empty()) out.push_back("en");
  return out;
}

// One chapter per seven minutes, kept between 3 and 24. 5400 s gives 12.86, so 13; 600 s gives 1,
// raised to 3. A duration that is NaN or infinite counts as 0 and also gives 3, since converting
// such a value to int would be undefined.
int chapterTarget(double duration) {
  const double n = std::round(duration / 420);  // std::round: halves away from zero
  return static_cast<int>(std::clamp(std::isfinite(n) ? n : 0.0, 3.0, 24.0));
}

// Strips quotes and periods from both ends, in any mix, and leaves those inside alone: "Dr. No."
// in quotes becomes Dr. No. A name made only of such marks ends up empty, which the readers treat
// as missing.
std::string cleanChapName(std::string_view name) {
  const std::string collapsed = collapse(name);
  auto trimmed = [](char32_t r) {
    return r == U'"' || r == U'\u201C' || r == U'\u201D' || r == U'\u00AB' || r == U'\u00BB' || r == U'\'' ||
           r == U'.';
  };
  std::vector<char32_t> runes;
  for (size_t i = 0; i < collapsed.size();) runes.push_back(base::decodeRune(collapsed, i));
  size_t from = 0, to = runes.size();
  while (from < to && trimmed(runes[from])) ++from;
  while (to > from && trimmed(runes[to - 1])) --to;
  // Cutting the decoded runes rather than the bytes keeps a multibyte character from being split.
  to = std::min(to, from + kMaxName);
  std::string out;
  for (size_t i = from; i < to; ++i) base::appendRune(out, runes[i]);
  return out;
}

// ---- Prompts and inputs ---------------------------------------------------------------------

std::string chapNameRules(const std::vector<std::string>& langs) {
  // Each language is given as code and English name, such as "fr (French)". The code matters most,
  // since the readers look the names up under exactly that key.
  std::vector<std::string> named;
  for (const auto& l : langs) named.push_back(fmt::format("{} ({})", l, lang::name(l, "en")));
  return "Each name: 1 to 5 words, the event, place or turn of that part, concise and evocative, no number, no "
         "quotes, no final period. Read in order, the names must outline the whole story. Never give it away: no "
         "twist, no surprise, no death, no ending revealed; stay evocative, as disc menus do. Write every chapter's "
         "name in each of these languages: " +
         base::join(named, ", ") + ", as a native title would read. ";
}

std::string makePrompt(int target, const std::vector<std::string>& langs) {
  // Only this first part goes through fmt::format. The JSON example is appended outside it, so its
  // braces stay literal. The keys "chapters", "break" and "names" are those readMadeChapters looks
  // for, and the target is a wish: the reader doesn't hold the model to it.
  return fmt::format(
             "You divide a film or an episode into chapters, as on the chapter menu of a disc, and name them. You are "
             "given its dialogue with times, the long stretches without any, and numbered break points (B0, B1…): the "
             "places where the picture changes scene (fade: out of the dark, quiet: after a silence, cut: a sharp cut "
             "where nobody speaks). Choose about {} chapters, each one starting at a break point, the first one at B0: "
             "a chapter is a part of the story (a sequence, a place, a turn, a new day), several minutes long. It "
             "starts before the first line of its part: never between a question and its answer, never in the middle "
             "of an exchange; a fade usually opens one. A stretch without dialogue can be a chapter of its own when it "
             "matters. ",
             target) +
         chapNameRules(langs) +
         "Answer with JSON only: {\"chapters\": [{\"break\": <number of its break point>, \"names\": {\"<language "
         "code>\": \"<name>\"}}]}, in order.";
}

// The "?" is the mark chapInput writes for a generic title. The answer has no chapter numbers: a
// name belongs to a chapter by its position in the list.
std::string namingPrompt(const std::vector<std::string>& langs) {
  return "You name the chapters of a film or an episode, as on the chapter menu of a disc. You are given its "
         "dialogue, chapter by chapter. For each chapter whose name is \"?\", write a name. " +
         chapNameRules(langs) +
         "Chapters that have a name keep it, translated faithfully (Recap, Credits…). "
         "Answer with JSON only: {\"names\": {\"<language code>\": [\"<name of chapter 1>\", \"<name of chapter 2>\", "
         "…]}}, one list per language, one name per chapter, in order.";
}

namespace {

std::string heading(std::string_view title, std::string_view overview) {
  std::string out;
  if (!title.empty()) out += fmt::format("Title: {}\n", title);
  if (!overview.empty()) out += fmt::format("Overview: {}\n", overview);
  return out;
}

// One line of the timeline with the time it sorts by, in seconds.
struct Ev {
  double t = 0;
  std::string line;
};

// Rounded to whole minutes: 60 s reads 1 min, 90 s reads 2.
std::string gapLine(double gap) { return fmt::format("(no dialogue for {} min)", std::llround(gap / 60)); }

}  // namespace

// Merges breaks, silences and dialogue into one timeline. The number after B is the index in
// breaks, which the answer hands back, so the same vector must be used to read it.
std::string makeInput(std::string_view title, std::string_view overview, double duration,
                      const std::vector<norm::SceneBreak>& breaks, const std::vector<DialogueLine>& lines) {
  std::vector<Ev> events;
  for (size_t i = 0; i < breaks.size(); ++i)
    events.push_back({breaks[i].at, fmt::format("<B{} {} {}>", i, base::clockOf(breaks[i].at), breaks[i].kind)});
  double prevEnd = 0;
  for (const auto& l : lines) {
    // The 0.01 puts the silence after a break at the very moment speech ends. With speech ending
    // at 100 s and resuming at 190 s, "no dialogue for 2 min" sorts at 100.01. Gaps are measured
    // over all lines, before any are thinned out, so thinning doesn't create false silences.
    if (l.start - prevEnd >= kLongGap) events.push_back({prevEnd + 0.01, gapLine(l.start - prevEnd)});
    prevEnd = l.end;
  }
  // The silence up to the end of the media. Without any dialogue there is no line for it.
  if (!lines.empty() && duration - prevEnd >= kLongGap) events.push_back({prevEnd + 0.01, gapLine(duration - prevEnd)});

  std::vector<Ev> said;
  size_t total = 0;
  for (const auto& l : lines) {
    said.push_back({l.start, base::clockOf(l.start) + " " + l.text});
    total += base::runeCount(said.back().line) + 1;
  }
  // Rounded up, so the kept share fits the budget on average: 320,000 characters give 3, and every
  // third line stays. Breaks and silences are neither counted nor thinned.
  const size_t every = total > kMaxInput ? (total + kMaxInput - 1) / kMaxInput : 1;
  for (size_t i = 0; i < said.size(); i += every) events.push_back(std::move(said[i]));

  // Stability matters on equal times: breaks were pushed first, so a line starting exactly at a
  // break is listed after it, inside the chapter that would open there.
  std::stable_sort(events.begin(), events.end(), [](const Ev& a, const Ev& b) { return a.t < b.t; });
  std::string out = heading(title, overview) + fmt::format("Duration: {}\n\nTimeline:\n", base::clockOf(duration));
  for (const auto& e : events) {
    out += e.line;
    out += '\n';
  }
  return out;
}

std::string chapInput(std::string_view title, std::string_view overview, const std::vector<norm::Chapter>& chapters,
                      const std::vector<size_t>& generic, const std::vector<DialogueLine>& lines) {
  std::vector<std::string> said(chapters.size());
  for (const auto& l : lines) {
    for (size_t i = 0; i < chapters.size(); ++i) {
      const bool last = i + 1 == chapters.size();
      // The end is exclusive. With chapters 0 to 300 and 300 to 600, a line at 300 goes to the
      // second. The last chapter also takes lines past its end, such as one at 650; a line before
      // the first chapter's start is left out.
      if (chapters[i].start <= l.start && (chapters[i].end > l.start || last)) {
        said[i] += l.text;
        said[i] += ' ';
        break;
      }
    }
  }
  // Ten chapters get 15,000 each. A hundred would get 1,500, raised to 2,000, so with many
  // chapters the whole can exceed kMaxInput. The empty case avoids a division by zero.
  const size_t keep = chapters.empty() ? kMaxInput : std::max<size_t>(2000, kMaxInput / chapters.size());
  std::string out = heading(title, overview);
  for (size_t i = 0; i < chapters.size(); ++i) {
    const bool isGeneric = std::find(generic.begin(), generic.end(), i) != generic.end();
    // Chapters are numbered from 1 for the model, while generic holds indexes from 0.
    out += fmt::format("\nChapter {} ({} to {}), name: {}\n{}\n", i + 1, base::clockOf(chapters[i].start),
                       base::clockOf(chapters[i].end), isGeneric ? "?" : chapters[i].title, base::shorten(said[i], keep));
  }
  return out;
}

// ---- Reading the answers ----------------------------------------------------------------------

namespace {

// A language's name for one chapter, cleaned; empty when missing.
std::string nameIn(const base::Json& names, const std::string& lang) {
  std::string raw;
  if (!names.is_object() || !base::readMember(names, lang, raw)) return "";
  return cleanChapName(raw);
}

}  // namespace

// All or nothing: one bad entry rejects the whole answer. On success breaks strictly increases
// from 0, and names[l][k] belongs to breaks[k].
std::optional<MadeAnswer> readMadeChapters(std::string_view answer, size_t breakCount,
                                           const std::vector<std::string>& langs) {
  base::Json j;
  if (!llm::json(answer, j) || !j.is_object()) return std::nullopt;
  const base::Json* list = base::findMember(j, "chapters");
  if (!list || !list->is_array() || list->size() < 2) return std::nullopt;
  MadeAnswer out;
  for (size_t k = 0; k < list->size(); ++k) {
    const base::Json& c = (*list)[k];
    if (!c.is_object()) return std::nullopt;
    size_t at = 0;
    // The first chapter opens at break 0 whatever number the model gave, so its "break" isn't even
    // read.
    if (k > 0) {
      int64_t b = -1;
      // With 12 breaks and the last chapter at 4, only 5 to 11 pass. This keeps the later lookup
      // in the breaks within bounds.
      if (!base::readMember(c, "break", b) || b <= int64_t(out.breaks.back()) || b >= int64_t(breakCount))
        return std::nullopt;
      at = size_t(b);
    }
    out.breaks.push_back(at);
    const base::Json* names = base::findMember(c, "names");
    for (const auto& l : langs) {
      std::string name = names ? nameIn(*names, l) : "";
      if (name.empty()) return std::nullopt;
      out.names[l].push_back(std::move(name));
    }
  }
  return out;
}

std::optional<LangNames> readChapNames(std::string_view answer, size_t chapterCount,
                                       const std::vector<std::string>& langs) {
  base::Json j;
  if (!llm::json(answer, j) || !j.is_object()) return std::nullopt;
  const base::Json* names = base::findMember(j, "names");
  if (!names || !names->is_object()) return std::nullopt;
  LangNames out;
  for (const auto& l : langs) {
    const base::Json* list = base::findMember(*names, l);
    // Names are matched by position, so a list one short or one long could shift them onto the
    // wrong chapters.
    if (!list || !list->is_array() || list->size() != chapterCount) return std::nullopt;
    for (const auto& e : *list) {
      if (!e.is_string()) return std::nullopt;
      std::string name = cleanChapName(e.get<std::string>());
      if (name.empty()) return std::nullopt;
      out[l].push_back(std::move(name));
    }
  }
  return out;
}

// Estimates the answer at 40 per name plus 64 for the rest. Two languages and 12 chapters make
// 1,024, so 512 received gives 0.5. The result stays within 0.05 and 0.95, even if the answer runs
// longer than expected.
double namingProgress(int64_t received, size_t langs, size_t chapters, int target) {
  // When chapters are being made there are none or one yet, so the target stands in for their
  // count.
  const double expected = double(langs) * double(std::max<int64_t>(int64_t(chapters), target)) * 40;
  return 0.05 + 0.9 * std::min(1.0, double(std::max<int64_t>(received, 0)) / (expected + 64));
}

// ---- The job ---------------------------------------------------------------------------------

bool chapNamesWanted(App& app, int64_t media) {
  if (!aiFor(app, "chapters").ready) return false;
  auto& src = chapterSourcesOf(app);
  if (!src.textSubtitle || !src.textSubtitle(app, media)) return false;
  const auto set = mediaChapters(app, media);
  // The same split as in jobChapNames: stored names or at least two chapters mean naming, anything
  // else means making. Change both together.
  if (set.names || set.chapters.size() >= 2) return unnamedChapters(set.chapters, set.names);
  return wantsChapters(app, media);
}

namespace {

// The request's system prompt, input and the chapters it is about, for one of the two modes.
struct ChapRequest {
  bool making = false;
  std::string system;
  std::string input;
  std::vector<norm::SceneBreak> breaks;  // making
  norm::SceneMarks marks;                // making
  norm::Spans speech;                    // making
  // Indexes from 0 into the media's chapters.
  std::vector<size_t> generic;           // naming
  // Asked of the model only when making, but used by the progress estimate in both modes.
  int target = 0;
};

base::Result<std::string> readSubtitle(App& app, const StemRow& stem) {
  auto path = stemPath(app, stem.storeID, stem.path);
  if (!path) return std::unexpected(path.error());
  std::ifstream in(*path, std::ios::binary);
  if (!in.is_open()) return base::fail(jobs::final("store unavailable"));
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return base::fail(jobs::final("store unavailable"));
  return text.str();
}

std::string joinLangs(const std::vector<std::string>& langs) { return base::join(langs, ", "); }

}  // namespace

// Runs one of two modes, chosen from the media's current chapters, and shares the request,
// progress and storing between them.
base::Result<void> jobChapNames(App& app, const base::Context& ctx, Job& job) {
  const AIUse use = aiFor(app, "chapters");
  if (!use.ready) return base::fail(jobs::final("no model is set up to name chapters"));
  auto m = jobMedia(app, job);
  if (!m) return base::fail(m.error());
  const auto set = mediaChapters(app, m->id);

  ChapRequest req;
  req.making = !set.names && set.chapters.size() < 2;
  // The state is checked again when the job runs; if no name is wanted any more, it succeeds
  // without calling the model.
  if (!req.making && !unnamedChapters(set.chapters, set.names)) return {};

  auto& src = chapterSourcesOf(app);
  std::optional<StemRow> sub = src.textSubtitle ? src.textSubtitle(app, m->id) : std::nullopt;
  if (!sub) return base::fail(jobs::final("no text subtitles to read the dialogue from"));
  auto vtt = readSubtitle(app, *sub);
  if (!vtt) return base::fail(vtt.error());
  const auto lines = dialogueOf(*vtt);

  const auto langs = platformLangs(app);
  auto [title, overview] = src.workContext ? src.workContext(app, m->id) : std::pair<std::string, std::string>{};
  req.target = chapterTarget(m->duration);

  if (req.making) {
    auto marks = storedSceneMarks(app, m->id);
    // Making needs the scene marks. Without them this run queues a "scenes" job and ends as a
    // success, with no chapters made.
    if (!marks) {
      auto q = enqueue(app, "scenes", m->id, "chapnames", kModelPriority);
      if (!q) return base::fail(q.error());
      return {};
    }
    req.marks = std::move(*marks);
    req.speech = speechSpans(lines);
    req.breaks = norm::sceneBreaks(req.marks, req.speech, m->duration);
    // With two breaks there would be only one possible division, as B0 is fixed and an answer
    // needs at least two chapters.
    if (req.breaks.size() < 3) return base::fail(jobs::final("too few scene changes to make chapters from"));
    req.system = makePrompt(req.target, langs);
    req.input = makeInput(title, overview, m->duration, req.breaks, lines);
  } else {
    std::vector<std::string> titles;
    for (const auto& c : set.chapters) titles.push_back(c.title);
    req.generic = norm::genericChapters(titles);
    req.system = namingPrompt(langs);
    req.input = chapInput(title, overview, set.chapters, req.generic, lines);
  }

  const std::string stage = req.making ? "cutting" : "naming";
  jobs::progress(*app.jobs, job, stage, 0.05);
  llm::Request ask;
  ask.model = use.model;
  ask.system = req.system;
  ask.messages.push_back(llm::Message{"user", req.input, {}});
  ask.maxTokens = 8000;
  ask.effort = "low";
  const size_t chapters = set.chapters.size();
  // Captures locals by reference, so it must not be called once this function has returned.
  ask.onText = [&](int64_t received) {
    jobs::progress(*app.jobs, job, stage, namingProgress(received, langs.size(), chapters, req.target));
  };
  auto answer = modelClient(app).complete(ctx, use.provider, ask);
  if (!answer) return base::fail(answer.error());
  // Recorded before the answer is read, so the tokens of a refused answer count too.
  jobs::usage(*app.jobs, job, answer->in, answer->cached, answer->out, answer->reasoning, 0);

  const base::Error refused = jobs::final("the model did not name every chapter in {}", joinLangs(langs));
  ChapterNames record{use.model, req.making, {}, {}};
  if (req.making) {
    auto made = readMadeChapters(answer->text, req.breaks.size(), langs);
    if (!made) return base::fail(refused);
    double prev = 0;
    for (size_t k = 0; k < made->breaks.size(); ++k) {
      double at = req.breaks[made->breaks[k]].at;
      // The first chapter keeps its break's time; later ones may move. The limit builds on the
      // previous chapter's snapped time, not its break: after one placed at 300 s, 320 is passed.
      if (k > 0) at = norm::snapChapter(req.marks, req.speech, at, prev + kMinChapter);
      record.starts.push_back(at);
      prev = at;
    }
    record.names = std::move(made->names);
  } else {
    auto names = readChapNames(answer->text, chapters, langs);
    if (!names) return base::fail(refused);
    // The existing starts are saved beside the names. Both have the same length, since
    // readChapNames checked the count.
    for (const auto& c : set.chapters) record.starts.push_back(c.start);
    record.names = std::move(*names);
  }

  // Written before the event goes out, so whoever reacts to it by reading the media finds the new
  // names.
  auto stored = app.db->exec("UPDATE media SET chapter_names = ? WHERE id = ?", base::dumpJSON(base::Json(record)), m->id);
  if (!stored) return base::fail(stored.error());
  canonicalize(app, m->id);
  if (app.events) app.events->publish("media", base::Json{{"id", m->id}, {"state", "chapters"}});
  // Naming mode counts only the chapters that had a generic title, though the stored names cover
  // all of them.
  const std::string what = req.making ? fmt::format("{} chapters made", record.starts.size())
                                      : fmt::format("{} chapters named", req.generic.size());
  namesLog().infof("{}: {} by {} in {} ({} tokens read, {} written)", mediaTag(app, m->id), what, use.model,
                   joinLangs(langs), answer->in, answer->out);
  return {};
}

}  // namespace brindel::server
