// Subtitle translation on an App made by New: the job run in the test's thread against a
// translating provider on 127.0.0.1, its result registered and stored by the "subs" job (real
// ffmpeg), a skipped cue failing the job and the rerun asking for that cue alone, answers
// that try to add cues, the job's final failures, the choice of the source track, the
// queueing route's refusals and the registration of a made file that fails.
#include <gtest/gtest.h>

#include <filesystem>

#include "base/atomicfile.h"
#include "base/text.h"
#include "base/jsonvalue.h"
#include "db/settings.h"
#include "db/read.h"
#include "http/api.h"
#include "server/jobs/queue.h"
#include "server/models/cues.h"
#include "server/models/guard.h"
#include "server/models/subtrans.h"
#include "server/models/placed.h"
#include "server/models/transfake.h"
#include "server/subs/audionames.h"
#include "subs/fixture.h"
#include "subs/vtt.h"
#include "support/fakeservice.h"

namespace brindel::transtest {
namespace {

using substest::kFP;
namespace fs = std::filesystem;

// An error that is no API error gives 0, which matches none of the HTTP statuses compared below,
// so the check fails instead of passing by accident.
int statusOf(const base::Error& e) {
  auto a = http::asApiError(e);
  return a ? a->status : 0;
}

// A WebVTT file of n cues "Line i", one second each, with a note block ahead of them.
std::string sourceVTT(int n) {
  // The note stands ahead of the first cue, so a translation that dropped or changed what comes
  // before the cues would show when the heads are compared.
  std::string s = "WEBVTT\n\nNOTE made for the tests\n\n";
  for (int i = 0; i < n; ++i)
    s += fmt::format("c{}\n{}\nLine {}\n\n", i, subs::timing(i, i + 0.5), i);
  return s;
}

// Calls the job's handler directly in the test's thread, so when run() returns the outcome is
// settled and can be checked without waiting. The provider, its model and the app live as long as
// the test, so a second run() sees the files and rows the first one left.
class Translation : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(f.app, nullptr);
    setModel(true);
  }
  // Switching off leaves the provider in place and drops the model's name alone, which is the
  // state the server reports as having no language model set up.
  void setModel(bool on) {
    base::Json ai{{"provider", {{"kind", "openai"}, {"url", fake.base() + "/v1"}, {"key", "k"}}}};
    if (on) ai["models"] = {{"subtitles", "chat-small"}};
    ASSERT_TRUE(db::setSetting(*f.app->db, "ai", ai));
  }
  // An English text track of the source with n cues; its stem id.
  int64_t englishTrack(int n, substest::SubsApp::StemSpec spec = {}) {
    // French is the target of these tests and a track in the target language is not a source, so a
    // spec that says "fr" is turned into English.
    if (spec.lang == "fr") spec.lang = "en";
    int64_t id = f.stem(spec);
    // The stem's row holds a path relative to the store, and the cues are put at that place so
    // that row and file belong together.
    const std::string name = f.value<std::string>("SELECT path FROM stems WHERE id = ?", id);
    substest::SubsApp::put(f.storeDir + "/" + name, sourceVTT(n));
    return id;
  }
  // Does what a runner would do for one claimed job: a row in state 'running' at its first
  // attempt, the same values in a Job, then the registered handler. The handler's error is handed
  // back as it is, and run() itself writes no end state to the row.
  base::Result<void> run(const std::string& arg) {
    server::Job j;
    j.id = f.exec("INSERT INTO jobs(kind, ref, arg, state, attempts, created_at) VALUES ('subtrans', ?, ?, 'running', 1, 0)",
                  f.media, arg);
    j.kind = "subtrans";
    j.ref = f.media;
    j.arg = arg;
    j.state = "running";
    // Looking the handler up by kind also checks that the app registered one. Without it the run
    // fails with a message rather than calling an empty function.
    auto h = f.app->jobs->handler("subtrans");
    if (!h) return base::fail("no handler of subtrans");
    return h(*f.app, f.app->ctx, j);
  }
  // Fixed to French: a run for another target puts its file under another name.
  std::string result() const { return f.subsFile(std::string(kFP) + "-tr-fr.vtt"); }
  // A file that cannot be read is parsed as empty text, so a missing result shows up as a wrong
  // number of cues.
  static subs::VTT read(const std::string& path) {
    auto t = base::readFile(path);
    return subs::parseVTTText(t ? *t : "");
  }
  // Adds up the cues over the batches. A cue asked twice counts twice, so a total equal to the
  // file's count also speaks against repeats.
  static size_t cueCount(const std::vector<std::vector<int>>& batches) {
    size_t n = 0;
    for (const auto& b : batches) n += b.size();
    return n;
  }

  substest::SubsApp f;
  // Has to be declared before the translator, which is built on it and destroyed ahead of it.
  FakeService fake;
  Translator model{fake};
};

TEST_F(Translation, TranslatesInBatchesRegistersTheFileAndTheSubsJobStoresIt) {
  englishTrack(250);
  ASSERT_TRUE(run("fr")) << "translated";

  // The notes are asked for once per file, not once per batch.
  EXPECT_EQ(model.notesCalls(), 1);
  auto batches = model.batches();
  ASSERT_EQ(batches.size(), 3u);
  EXPECT_EQ(cueCount(batches), 250u);
  // The batch that starts the file sends nothing before it, the one that ends it nothing after.
  for (const base::Json& in : model.inputs()) {
    // A cue's id is its index in the file, counted from 0. The first id plus the number of cues is
    // therefore the index after the batch, and 250 marks the batch that ends the file.
    const int first = in["cues"][0]["id"].get<int>();
    const size_t n = in["cues"].size();
    // Four neighbouring cues on either side go along as context. They are not in "cues", so the
    // model is not asked for them and they do not enter the batch counts.
    EXPECT_EQ(in["before"].size(), first == 0 ? 0u : 4u);
    EXPECT_EQ(in["after"].size(), first + n == 250 ? 0u : 4u);
  }

  // The expected file is parsed from the same generated text, so head, ids and times are compared
  // as the parser sees them, on both sides.
  const subs::VTT source = subs::parseVTTText(sourceVTT(250));
  const subs::VTT made = read(result());
  ASSERT_EQ(made.cues.size(), 250u);
  EXPECT_EQ(made.head, source.head);
  for (size_t i = 0; i < 250; ++i) {
    EXPECT_EQ(made.cues[i].timing, source.cues[i].timing);
    EXPECT_EQ(made.cues[i].id, source.cues[i].id);
    EXPECT_EQ(made.cues[i].text, "[fr] " + source.cues[i].text);
  }
  // The partial file is there to resume from. Once the result is written it has to be gone.
  EXPECT_FALSE(fs::exists(result() + ".partial.json"));

  const auto rows = server::externalSubsWhere(*f.app, "fp = ?", std::string(kFP));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].origin, "translation");
  EXPECT_EQ(rows[0].lang, "fr");
  // For a translation the external id is the target language.
  EXPECT_EQ(rows[0].extID, "fr");
  EXPECT_EQ(rows[0].path, result());
  EXPECT_EQ(f.value<std::string>("SELECT release FROM external_subs WHERE id = ?", rows[0].id), "chat-small");
  // The translation ends by queueing the "subs" job and does not store the track itself. The test
  // runs that job by hand below, and the stem is looked up after it.
  EXPECT_EQ(f.value("SELECT COUNT(*) FROM jobs WHERE kind = 'subs' AND ref = ? AND state = 'queued'", f.media), 1);

  ASSERT_TRUE(f.runSubs());
  const std::string info =
      f.value<std::string>("SELECT info FROM stems WHERE ext_sub = ? AND codec = 'vtt'", rows[0].id);
  EXPECT_EQ(base::parseJSON(info)->value("machine", false), true) << info;
}

TEST_F(Translation, ASkippedCueFailsTheJobAndTheRerunAsksForItAlone) {
  englishTrack(250);
  // The fault answers once all three batches asked, so the other two are running beside it.
  model.fault({.kind = Fault::Kind::Skip, .id = 7, .after = 3});
  auto r = run("fr");
  ASSERT_FALSE(r);
  // Cue 7 lies in the first of the three batches, which is why the message says 1/3, and it is the
  // one cue missing there.
  EXPECT_EQ(r.error().message(), "the model left 1 cues of batch 1/3 untranslated");
  // An incomplete translation must not appear under the result's name. What was answered goes to
  // the partial file instead.
  EXPECT_FALSE(fs::exists(result()));
  auto partial = base::parseJSON(*base::readFile(result() + ".partial.json"));
  ASSERT_TRUE(partial);
  // The notes are kept with surrounding white space trimmed, so the fake's text is trimmed before
  // comparing.
  EXPECT_EQ((*partial)["notes"], std::string(base::trimSpace(Translator::kNotes)));
  // 250 cues less the skipped one. Throwing away the neighbours' answers, or those of the failed
  // batch, would leave far fewer.
  EXPECT_EQ((*partial)["done"].size(), 249u) << "the batches running beside the failed one kept their answers";

  // The count includes whatever the first run asked, repeats too, so the rerun is judged by the
  // difference.
  const size_t before = model.batches().size();
  ASSERT_TRUE(run("fr"));
  auto batches = model.batches();
  ASSERT_EQ(batches.size(), before + 1);
  // The cue keeps its index in the file as its id, even when it is asked for alone.
  EXPECT_EQ(batches.back(), std::vector<int>{7});
  EXPECT_EQ(model.notesCalls(), 1) << "the notes are reused";
  // 249 kept answers and the new one make the whole file again.
  EXPECT_EQ(read(result()).cues.size(), 250u);
}

TEST_F(Translation, IncompleteAnswersFailTheJobWithTheirCause) {
  // The error is the start of the expected message, since an unreadable answer adds details after
  // the colon that the test does not fix.
  struct Case {
    const char* name;
    Fault fault;
    std::string error;
  };
  // With ten cues in a single batch the numbers follow from the fault: an empty text for cue 3
  // loses 1, an answer that cannot be read loses all 10, and one cut after its first cue loses 9.
  const std::vector<Case> cases = {
      {"an empty text", {.kind = Fault::Kind::Empty, .id = 3}, "the model left 1 cues of batch 1/1 untranslated"},
      {"unreadable", {.kind = Fault::Kind::Unreadable},
       "the model left 10 cues of batch 1/1 untranslated: unreadable answer from the model: "},
      {"cut after the first cue", {.kind = Fault::Kind::Cut}, "the model left 9 cues of batch 1/1 untranslated"},
  };
  englishTrack(10);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Answers kept from the case before would shrink the next batch. After the empty text, nine
    // cues would be in the partial file and the unreadable answer would report 1 cue instead of
    // 10.
    fs::remove(result() + ".partial.json");
    model.fault(c.fault);
    auto r = run("fr");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with(c.error)) << r.error().message();
  }
}

TEST_F(Translation, ATextThatTriesToAddCuesStaysOneCue) {
  englishTrack(5);
  // In WebVTT a blank line ends a cue, so this text written as it stands would close cue 2 and
  // open another one lasting to hour 99.
  model.fault({.kind = Fault::Kind::Inject, .id = 2, .text = "a\n\n00:00:00.000 --> 99:00:00.000\nWEBVTT\nNOTE x"});
  ASSERT_TRUE(run("fr"));
  const subs::VTT source = subs::parseVTTText(sourceVTT(5));
  const subs::VTT made = read(result());
  // Still five cues with their own times: the injected timing line became neither a new cue nor
  // the time of an old one.
  ASSERT_EQ(made.cues.size(), source.cues.size());
  for (size_t i = 0; i < made.cues.size(); ++i) EXPECT_EQ(made.cues[i].timing, source.cues[i].timing);
}

TEST_F(Translation, ABlankFileIsCopiedAfterItsNotes) {
  // Uses f.stem directly because englishTrack would fill the file with lines that have text.
  int64_t id = f.stem({.lang = "en"});
  substest::SubsApp::put(f.storeDir + "/" + f.value<std::string>("SELECT path FROM stems WHERE id = ?", id),
                         "WEBVTT\n\n00:01.000 --> 00:02.000\n \n\n00:03.000 --> 00:04.000\n\t\n");
  ASSERT_TRUE(run("fr"));
  EXPECT_EQ(model.notesCalls(), 1);
  // Cues of nothing but a space or a tab have no text to translate, so no batch is sent, and yet
  // both remain in the result.
  EXPECT_TRUE(model.batches().empty());
  EXPECT_EQ(read(result()).cues.size(), 2u);
}

TEST_F(Translation, AChangedSourceStartsFromNothing) {
  const int64_t id = englishTrack(3);
  // A partial file of other bytes, and one with keys that name no cue.
  server::TransState old;
  // The hash ties a partial file to the bytes of its source. This one belongs to other bytes, so
  // none of its answers may be used.
  old.core.hash = server::contentHash("other bytes");
  // An answer for cue 0 is the telling one: if it were taken over, the result would begin with
  // "stale" and two cues would be asked for instead of three.
  old.core.done = {{0, "stale"}};
  old.notes = "old notes";
  // No job has run yet in this test, so the folder is made here before the partial file is written
  // into it.
  fs::create_directories(fs::path(result()).parent_path());
  // keepJSON returns a function, and the second pair of brackets calls it and does the writing.
  ASSERT_TRUE(server::keepJSON(result() + ".partial.json", server::transStateJSON(old))());
  ASSERT_TRUE(run("fr"));
  // One call for notes means that the old ones were dropped together with the old answers.
  EXPECT_EQ(model.notesCalls(), 1);
  EXPECT_EQ(cueCount(model.batches()), 3u);
  EXPECT_EQ(read(result()).cues[0].text, "[fr] Line 0");
  (void)id;
}

TEST_F(Translation, FinalFailures) {
  // Each case spoils one thing in an otherwise working setup. prepare runs after the track and the
  // model have been put back, so its change is the last one before the job.
  struct Case {
    const char* name;
    std::function<void()> prepare;
    std::string arg, error;
  };
  // Declared before the table because the lambdas hold it by reference. They read it when they are
  // called, and by then it names the track made for that round.
  int64_t stem = 0;
  const std::vector<Case> cases = {
      {"no model", [&] { setModel(false); }, "fr", "no language model is set up"},
      {"a stored language that is none", [] {}, "../x", "invalid language"},
      {"only a track in the target language", [&] { f.exec("UPDATE stems SET lang = 'fr' WHERE id = ?", stem); },
       "fr", "no text subtitles to translate from"},
      {"the source file gone",
       [&] { fs::remove(f.storeDir + "/" + f.value<std::string>("SELECT path FROM stems WHERE id = ?", stem)); }, "fr",
       "store unavailable"},
      {"the media gone", [&] { f.exec("DELETE FROM media WHERE id = ?", f.media); }, "fr", "the media is gone"},
  };
  // The loop restores stems and settings but not the media row, so the case that deletes the media
  // has to stay last.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Tracks of earlier rounds would be sources too, and would hide the case with a track in the
    // target language alone.
    f.exec("DELETE FROM stems");
    stem = englishTrack(3);
    setModel(true);
    c.prepare();
    auto r = run(c.arg);
    ASSERT_FALSE(r);
    // Final is checked besides the message, as trying again could not mend any of these causes.
    EXPECT_TRUE(r.error().is(base::ErrorKind::Final)) << r.error().message();
    EXPECT_EQ(r.error().message(), c.error);
  }
  // The language "../x" must not have become part of a path and left a folder behind.
  EXPECT_FALSE(fs::exists(f.temp.dir / "subtitles" / "x"));
  // No cue was sent in any of the cases, so each failure came before the first batch.
  EXPECT_EQ(cueCount(model.batches()), 0u);
}

// ---- Choosing and queueing --------------------------------------------------------------------

class TranslationSource : public Translation {
 protected:
  void filmIn(const std::string& lang) { filmID = placeInFilm(*f.app, f.media, lang); }
  // Gives 0 when there is no source. SQLite numbers these rows from 1, so 0 cannot be mistaken for
  // a track.
  int64_t chosen(const std::string& target) {
    auto s = server::transSource(*f.app, f.media, target);
    return s ? s->id : 0;
  }
  int64_t filmID = 0;
};

TEST_F(TranslationSource, TheOriginalLanguageThenEnglishThenPlainThenTheFirst) {
  // German becomes the original language, the first thing the choice looks at. The steps below add
  // and remove tracks so that one rule at a time decides.
  filmIn("de");
  using Spec = substest::SubsApp::StemSpec;
  EXPECT_EQ(chosen("fr"), 0) << "no stems";
  const int64_t en = f.stem(Spec{.lang = "en", .track = 2});
  const int64_t enSDH = f.stem(Spec{.lang = "en", .track = 3, .sdh = true});
  EXPECT_EQ(chosen("fr"), en);
  const int64_t es = f.stem(Spec{.lang = "es", .track = 4});
  EXPECT_EQ(chosen("fr"), en) << "English before another language";
  const int64_t de = f.stem(Spec{.lang = "de", .track = 5, .sdh = true});
  EXPECT_EQ(chosen("fr"), de) << "the original language first, SDH or not";
  // With German as the target the track in the original language drops out, and the choice falls
  // back to plain English.
  EXPECT_EQ(chosen("de"), en) << "never the target itself";
  // What remains is English SDH and plain Spanish: the language outweighs being plain, so the SDH
  // track is taken.
  f.exec("DELETE FROM stems WHERE id IN (?, ?)", en, de);
  EXPECT_EQ(chosen("fr"), enSDH);
  // Both new tracks come after the SDH one and are alike but for their number. A plain track wins
  // over the earlier SDH one, and of two equal tracks the lower number wins.
  const int64_t en2 = f.stem(Spec{.lang = "en", .track = 6});
  const int64_t en3 = f.stem(Spec{.lang = "en", .track = 7});
  EXPECT_EQ(chosen("fr"), en2) << "plain before SDH, the first of equals";
  (void)es;
  (void)en3;
}

TEST_F(TranslationSource, ForcedCommentaryAudioBoundAndMachineTracksAreNeverChosen) {
  using Spec = substest::SubsApp::StemSpec;
  const int64_t forced = f.stem(Spec{.lang = "en", .track = 2, .forced = true});
  const int64_t bound = f.stem(Spec{.lang = "en", .track = 3, .forAudio = 1});
  const int64_t commentary = f.stem(Spec{.lang = "en", .track = 4});
  // The flag names a stream of the source file, here 4, which is the track number of the
  // commentary stem above.
  f.exec("INSERT INTO track_commentary(fp, stream, commentary) VALUES (?, 4, 1)", kFP);
  // Commentary flags come from the probe's streams.
  f.exec("INSERT INTO source_probes(fp, zprobe) VALUES (?, zprobe(?))", kFP,
         R"({"streams":[{"index":4,"codec_type":"subtitle","codec_name":"subrip"}]})");
  const int64_t machine = f.stem(Spec{.lang = "en", .track = 5});
  // json('true') stores a JSON boolean. The bare text 'true' would be stored as a string.
  f.exec("UPDATE stems SET info = json_set(info, '$.machine', json('true')) WHERE id = ?", machine);
  EXPECT_EQ(chosen("fr"), 0);
  // An empty target rules out no language, so the tracks are refused here for what they are and
  // not for being in the target language.
  EXPECT_EQ(chosen(""), 0);
  // A stem named by id: forced, bound and commentary ones are taken, a machine one never.
  for (int64_t id : {forced, bound, commentary}) {
    auto s = server::transSourceFor(*f.app, f.media, "fr", id);
    ASSERT_TRUE(s) << id;
    EXPECT_EQ(s->id, id);
  }
  EXPECT_FALSE(server::transSourceFor(*f.app, f.media, "fr", machine));
  // Naming a stem lifts the rules about its kind but not the one about its language.
  EXPECT_FALSE(server::transSourceFor(*f.app, f.media, "en", forced)) << "already in the target";
  // Id 0 means that no stem is named, so the ordinary choice applies and passes over the four
  // earlier tracks.
  const int64_t plain = f.stem(Spec{.lang = "en", .track = 6});
  EXPECT_EQ(server::transSourceFor(*f.app, f.media, "fr", 0)->id, plain);
}

TEST_F(TranslationSource, TheArgumentAndTheQueueing) {
  // A stem part that is 0 or no number is read as 0, so the job falls back to the ordinary choice
  // instead of failing.
  for (const char* arg : {"fr:0", "fr", "fr:abc"}) EXPECT_EQ(server::transArg(arg), std::make_pair(std::string("fr"), int64_t(0))) << arg;
  EXPECT_EQ(server::transArg("fr:5123"), std::make_pair(std::string("fr"), int64_t(5123)));

  struct Case {
    const char* lang;
    int64_t stem;
    std::string arg;  // empty: refused with "invalid language"
  };
  // Tags are brought to a two-letter code before they enter the argument: "FR-ca" loses its region
  // and "fre" becomes "fr". Stem 0 is left out of the argument, and 9 is added after a colon.
  // Undetermined, unknown and empty languages are refused, as are those with path parts.
  const std::vector<Case> cases = {
      {"fr", 0, "fr"}, {"FR-ca", 0, "fr"}, {"fre", 9, "fr:9"}, {"../x", 0, ""},
      {"und", 0, ""},  {"", 0, ""},        {"xx", 0, ""},      {"fr/../../y", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lang);
    auto r = server::enqueueSubTrans(*f.app, f.media, c.lang, c.stem);
    if (c.arg.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(statusOf(r.error()), 400);
      EXPECT_EQ(r.error().message(), "invalid language");
      continue;
    }
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(f.value<std::string>("SELECT arg FROM jobs WHERE id = ?", *r), c.arg);
    EXPECT_EQ(f.value("SELECT priority FROM jobs WHERE id = ?", *r), 40);
  }
  EXPECT_FALSE(fs::exists(f.temp.dir / "x")) << "nothing written outside the subtitles folder";

  setModel(false);
  auto off = server::enqueueSubTrans(*f.app, f.media, "fr", 0);
  ASSERT_FALSE(off);
  // A missing model is a refusal of the request, 400, while a stopped provider further down
  // answers 409.
  EXPECT_EQ(statusOf(off.error()), 400);
  EXPECT_EQ(off.error().message(), "no language model is set up");

  setModel(true);
  server::stopAI(*f.app, "billing", "refused");
  // German is asked for because French was already queued earlier in this test.
  auto stopped = server::enqueueSubTrans(*f.app, f.media, "de", 0);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(statusOf(stopped.error()), 409) << stopped.error().message();
}

TEST_F(TranslationSource, TheWorksContextAndOriginalLanguage) {
  // The media has no place in a film yet, and both lookups answer with empty strings rather than
  // an error.
  EXPECT_EQ(server::transContext(*f.app, f.media), std::make_pair(std::string(), std::string()));
  EXPECT_EQ(server::originalLang(*f.app, f.media), "");
  filmIn("ja");
  EXPECT_EQ(server::originalLang(*f.app, f.media), "ja") << "from the film above the media's episode row";
  // The French text goes in first, so taking the first row found would give the wrong overview.
  // English is expected.
  f.exec("INSERT INTO localized (work_id, lang, title, overview) VALUES (?, 'fr', 'Le Film', 'En français.')", filmID);
  f.exec("INSERT INTO localized (work_id, lang, title, overview) VALUES (?, 'en', 'The Film', 'In English.')", filmID);
  auto [title, overview] = server::transContext(*f.app, f.media);
  EXPECT_EQ(overview, "In English.");
  EXPECT_FALSE(title.empty());
}

// ---- The batch and notes messages -------------------------------------------------------------

TEST(TranslationMessages, BatchEdgesAndTheNotesCut) {
  const subs::VTT vtt = subs::parseVTTText(sourceVTT(10));
  // The batch starts the file, so there is nothing before it, and four cues follow it: 3 to 6.
  auto in = base::Json::parse(server::batchInput(vtt, {0, 1, 2}, {}));
  EXPECT_EQ(in["before"].size(), 0u);
  EXPECT_EQ(in["cues"].size(), 3u);
  EXPECT_EQ(in["after"].size(), 4u);
  in = base::Json::parse(server::batchInput(vtt, {6, 8}, {{3, "trois"}, {5, ""}}));
  // The four cues before the first id, 6, are 2 to 5. Cue 3 carries its translation, while the
  // empty one of cue 5 is left out as if there were none.
  EXPECT_EQ(in["before"].dump(),
            R"([{"text":"Line 2"},{"text":"Line 3","translation":"trois"},{"text":"Line 4"},{"text":"Line 5"}])");
  // Cue 7 lies between the two ids and is sent nowhere: it is not asked for, and the context
  // covers what lies before the first and after the last id.
  EXPECT_EQ(in["cues"].dump(), R"([{"id":6,"text":"Line 6"},{"id":8,"text":"Line 8"}])");
  EXPECT_EQ(in["after"].dump(), R"([{"text":"Line 9"}])");
  // Looked up in the text itself, since the position is what counts: index 0 is the opening brace,
  // so 1 means that "before" is the first member.
  EXPECT_EQ(server::batchInput(vtt, {1}, {}).find("\"before\""), 1u) << "members in their order";

  std::string big = "WEBVTT\n\n";
  // A cue's text is 99 letters, a line break and one more letter. With the break turned into a
  // space and a newline at the end it takes 102 bytes in the notes, and 400 of them go well past
  // the limit.
  for (int i = 0; i < 400; ++i) big += fmt::format("{}\n{}\n{}\n\n", i, subs::timing(i, i + 1), std::string(99, 'a') + "\nb");
  const std::string notes = server::notesInput("T", "O", subs::parseVTTText(big));
  EXPECT_TRUE(notes.starts_with("Title: T\nOverview: O\n\nDialogue:\n")) << notes.substr(0, 40);
  EXPECT_GT(notes.size(), 15000u);
  // The heading takes 32 bytes, so 146 cues reach 14,924 and the next one ends the text at 15,026.
  // The overshoot can never be more than one cue's line.
  EXPECT_LT(notes.size(), 15000u + 103u) << "it ends with the first cue past 15,000 bytes";
  EXPECT_EQ(notes.find('\n', notes.find("aaa")), notes.find("aaa") + 99 + 2) << "a cue's line breaks became spaces";
  // Without a title and an overview their lines are left out, and a blank cue adds nothing to the
  // dialogue.
  EXPECT_EQ(server::notesInput("", "", subs::parseVTTText("WEBVTT\n\n00:01.000 --> 00:02.000\n  \n")), "\nDialogue:\n");

  const std::string p = server::batchPrompt("English", "French", "Amélie", "- keep names");
  // The literal is split after \x9C because a hex escape takes in all hex digits that follow, and
  // the A of the title is one.
  EXPECT_NE(p.find("English subtitles of \xE2\x80\x9C" "Amélie\xE2\x80\x9D into French"), std::string::npos) << p;
  EXPECT_TRUE(p.ends_with("\n\nTranslation notes:\n- keep names")) << p;
  // Without a title the quotation marks go too, so the prompt does not speak of an empty name.
  EXPECT_EQ(server::batchPrompt("English", "French", "", "").find("\xE2\x80\x9C"), std::string::npos);
}

// ---- Registering a made file --------------------------------------------------------------------

TEST_F(Translation, AFailedRecordKeepsTheEarlierTrackWholeAndASecondReplacesIt) {
  const std::string path = f.subsFile(std::string(kFP) + "-tr-de.vtt");
  ASSERT_TRUE(server::subsDir(*f.app, kFP));
  server::MadeSubs made;
  made.row = {.fp = kFP, .origin = "translation", .path = path, .extID = "de", .lang = "de"};
  made.vtt = subs::parseVTTText("WEBVTT\n\n00:01.000 --> 00:02.000\nHallo\n");
  ASSERT_TRUE(server::addMadeSubs(*f.app, f.media, "m1", made));
  const int64_t first = f.value("SELECT id FROM external_subs WHERE path = ?", path);
  // Ties a stem and its file in the store to the first row, as the "subs" job would have done, so
  // that the test can see what happens to both.
  const int64_t stem = f.stem({.origin = "external", .lang = "de", .extSub = first, .name = "sub.de.tr-de.vtt"});
  const std::string stemFile = f.storeFile("sub.de.tr-de.vtt");
  ASSERT_TRUE(fs::exists(stemFile));

  // RAISE(ABORT) undoes the failing INSERT alone and leaves earlier statements of a transaction
  // standing. The earlier row and its stem survive because the registration as a whole has no
  // effect on them.
  f.exec("CREATE TRIGGER no_rows BEFORE INSERT ON external_subs BEGIN SELECT RAISE(ABORT, 'refused'); END");
  made.vtt = subs::parseVTTText("WEBVTT\n\n00:01.000 --> 00:02.000\nGuten Tag\n");
  auto r = server::addMadeSubs(*f.app, f.media, "m2", made);
  ASSERT_FALSE(r);
  // The row keeps its id and the stem still points to it. A row deleted and written again could
  // have a new id and would leave the stem without its owner.
  EXPECT_EQ(f.value("SELECT COUNT(*) FROM external_subs WHERE id = ?", first), 1);
  EXPECT_EQ(f.value("SELECT ext_sub FROM stems WHERE id = ?", stem), first);
  EXPECT_TRUE(fs::exists(stemFile));

  f.exec("DROP TRIGGER no_rows");
  // The same cues as in the refused attempt, now with the trigger gone, so the path gets its new
  // row in place of the old one.
  ASSERT_TRUE(server::addMadeSubs(*f.app, f.media, "m3", made));
  EXPECT_EQ(f.value("SELECT COUNT(*) FROM external_subs WHERE path = ?", path), 1);
  EXPECT_EQ(f.value<std::string>("SELECT release FROM external_subs WHERE path = ?", path), "m3");
  EXPECT_EQ(f.value("SELECT COUNT(*) FROM stems WHERE id = ?", stem), 0) << "the earlier row's stems went with it";
  EXPECT_FALSE(fs::exists(stemFile));
  EXPECT_EQ(read(path).cues.at(0).text, "Guten Tag");
}

}  // namespace
}  // namespace brindel::transtest
