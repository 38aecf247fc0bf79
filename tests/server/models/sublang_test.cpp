// The recognition of subtitle languages: the block that presents a track (figures, sorting,
// the sample), the reading of answers (spans, fences, keys and languages that do not count,
// malformed and deeply nested text), and the job on an App made by New against a fake chat
// provider on 127.0.0.1: what it asks, what it records, its event and console line, and its
// final failures.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <tuple>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/jsonvalue.h"
#include "base/text.h"
#include "console/console.h"
#include "db/settings.h"
#include "db/read.h"
#include "server/models/detail/sublang.h"
#include "subs/fixture.h"
#include "subs/vtt.h"
#include "server/models/fixture.h"
#include "support/envvar.h"
#include "support/fakeservice.h"

namespace brindel::sublangtest {
namespace {

using substest::kFP;
using testsupport::Answer;
using testsupport::FakeService;
namespace fs = std::filesystem;

// Tests the recognition of subtitle languages in three stages: the text built from a track, a
// model's answer read back, and the whole job. The first two call their functions directly on
// literal strings and compare the results. The job tests share a fixture that stores stems with
// their files, sets a model and points the provider at a fake service, whose answer has to be set
// before a run that asks. Afterwards they compare the request sent, the track_langs and
// track_forced rows, the media events, the job's usage and the console line.
subs::VTT vttOf(std::string text) { return subs::parseVTTText(text); }

// A WebVTT file of the cues (start, end, text) in the order given.
std::string vttText(const std::vector<std::tuple<double, double, std::string>>& cues) {
  std::string s = "WEBVTT\n\n";
  for (const auto& [a, b, t] : cues) s += fmt::format("{}\n{}\n\n", subs::timing(a, b), t);
  return s;
}

// ---- The block of a track ------------------------------------------------------------------

TEST(SubLangInput, FiguresSortingAndLineBreaks) {
  struct Case {
    const char* name;
    std::string vtt;
    double runtime;
    std::string want;
  };
  // Stretches are measured from a cue's start, not its end: a cue at 600 of 3600 s leaves 3000 s,
  // shown as 0:50:00. In the 100 s case, two cues of 5 s fill 10% of the time, two lines make 72
  // an hour, and the longest stretch is 100 - 20 = 80 s, shown as 0:01:20; the tag-only cue counts
  // in none of these. A runtime of 0 leaves the rates out, as nothing can be divided by it.
  const std::vector<Case> cases = {
      {"one cue: the longest stretch is the larger of its start and what follows it",
       vttText({{600, 602, "Bonjour"}}), 3600,
       "Track s4: 1 lines over 1:00:00 (1 lines an hour), text shown 0% of the runtime, longest stretch without any "
       "0:50:00.\n0:10:00 Bonjour\n"},
      {"one cue late in the film", vttText({{3000, 3060, "Fin"}}), 3600,
       "Track s4: 1 lines over 1:00:00 (1 lines an hour), text shown 2% of the runtime, longest stretch without any "
       "0:50:00.\n0:50:00 Fin\n"},
      {"runtime 0: the count alone", vttText({{1, 2, "Un"}, {3, 4, "Deux"}}), 0, "Track s4: 2 lines.\n0:00:01 Un\n0:00:03 Deux\n"},
      {"sorted by start, empty and tag-only cues skipped, breaks made slashes",
       vttText({{20, 25, "<i>Deux</i>\nlignes"}, {5, 10, "Un"}, {7, 8, "<b> </b>"}}), 100,
       "Track s4: 2 lines over 0:01:40 (72 lines an hour), text shown 10% of the runtime, longest stretch without "
       "any 0:01:20.\n0:00:05 Un\n0:00:20 Deux / lignes\n"},
      {"no line with a runtime: the stretch is the runtime", "WEBVTT\n", 90,
       "Track s4: 0 lines over 0:01:30 (0 lines an hour), text shown 0% of the runtime, longest stretch without any "
       "0:01:30.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(server::subLangInput("s4", vttOf(c.vtt), c.runtime), c.want);
  }
}

TEST(SubLangInput, TheSampleSpreadsAlongLongTracksAndShortensLongLines) {
  auto sampleLines = [](int n) {
    std::vector<std::tuple<double, double, std::string>> cues;
    for (int i = 0; i < n; ++i) cues.emplace_back(i * 10, i * 10 + 1, fmt::format("line {}", i));
    const std::string block = server::subLangInput("x1", vttOf(vttText(cues)), 0);
    // The block opens with a heading line, hence the minus one; trimming first keeps the final
    // line break from counting as one more line.
    return base::split(base::trimSpace(block), "\n").size() - 1;
  };
  // The counts fit a step of the number of cues divided by 40, rounded down: 79 gives step 1 and
  // keeps 79, 80 gives 2 and keeps 40, 119 gives 2 and keeps 60, 120 gives 3 and keeps 40.
  EXPECT_EQ(sampleLines(79), 79u);
  EXPECT_EQ(sampleLines(80), 40u);
  EXPECT_EQ(sampleLines(119), 60u);
  EXPECT_EQ(sampleLines(120), 40u);

  // Of these 140 characters the first 60 and the last 60 are kept around the mark, so ten of each
  // letter drop out in the middle.
  const std::string longText = std::string(70, 'a') + std::string(70, 'b');
  const std::string block = server::subLangInput("s2", vttOf(vttText({{1, 2, longText}})), 0);
  EXPECT_EQ(block, "Track s2: 1 lines.\n0:00:01 " + std::string(60, 'a') + " […] " + std::string(60, 'b') + "\n");
}

// ---- Reading the answer --------------------------------------------------------------------

std::string guesses(std::string_view answer) {
  // Two keys count as asked, s3 and x12. The result "none" means that no array could be read,
  // while an empty string means that an array was read and nothing in it counted. A ! marks a
  // forced track.
  auto g = server::readSubLang(answer, {"s3", "x12"});
  if (!g) return "none";
  std::string out;
  for (const auto& [k, v] : *g) out += k + "=" + v.lang + (v.forced ? "!" : "") + " ";
  return std::string(base::trimSpace(out));
}

TEST(ReadSubLang, SpansKeysAndLanguages) {
  struct Case {
    const char* name;
    std::string answer, want;
  };
  // The results fit a span from the first [ to the last ], so a stray [sic] after the array spoils
  // the answer, while prose without brackets does no harm. Keys must match whole (s30 is not s3),
  // a forced that is missing or not a boolean counts as false, and an unusable element does not
  // lose the others. The 100000 nested brackets have to end in a plain refusal, not in a recursion
  // that deep.
  const std::vector<Case> cases = {
      {"plain", R"([{"key":"s3","lang":"fr","forced":false}])", "s3=fr"},
      {"in prose", R"(Here you are: [{"key":"s3","lang":"en","forced":true}] — hope it helps [sic])", "none"},
      {"in prose, brackets balanced", R"(Here you are: [{"key":"s3","lang":"en","forced":true}] Done.)", "s3=en!"},
      {"fenced", "```json\n[{\"key\":\"x12\",\"lang\":\"de\",\"forced\":false}]\n```", "x12=de"},
      {"fr-ca normalised", R"([{"key":"s3","lang":"fr-ca"}])", "s3=fr-CA"},
      {"a three-letter code", R"([{"key":"s3","lang":"fre"}])", "s3=fr"},
      {"a key not asked", R"([{"key":"s4","lang":"fr"},{"key":"s30","lang":"fr"}])", ""},
      {"und, mul, an unknown code, an empty one",
       R"([{"key":"s3","lang":"und"},{"key":"s3","lang":"mul"},{"key":"x12","lang":"qq"},{"key":"x12","lang":""}])", ""},
      {"a later element replaces an earlier one",
       R"([{"key":"s3","lang":"fr"},{"key":"s3","lang":"it","forced":true},{"key":"x12","lang":"es-419"}])",
       "s3=it! x12=es-419"},
      {"members of other types", R"([{"key":3,"lang":"fr"},{"key":"s3","lang":["fr"]},{"key":"x12","lang":"ja","forced":"yes"},7])",
       "x12=ja"},
      {"no bracket", "I think it is French.", "none"},
      {"the last ] before the first [", "] nothing [", "none"},
      {"not JSON", "[key: s3, lang: fr]", "none"},
      {"a bracket in prose after the array", R"([{"key":"s3"}] and {"x": [1]})", "none"},
      {"deeply nested", std::string(100000, '[') + std::string(100000, ']'), "none"},
      {"nested but shallow", R"([[{"key":"s3","lang":"fr"}]])", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(guesses(c.answer), c.want);
  }
}

TEST(SubLangPrompt, SaysWhatTheAnswerIs) {
  const std::string p = server::subLangPrompt();
  for (const char* part : {"JSON only", "\"key\"", "\"lang\"", "\"forced\"", "fr-CA", "es-419", "pt-BR", "zh-HK",
                           "\"und\"", "every track"})
    EXPECT_NE(p.find(part), std::string::npos) << part;
}

// ---- The job -------------------------------------------------------------------------------

// A film's probe: video 0; subtitles 4 (text, untagged), 5 (DVD pictures) and 6 (text, "und").
const char* kProbe = R"({"format":{"duration":"3600"},"streams":[
  {"index":0,"codec_type":"video","codec_name":"h264"},
  {"index":4,"codec_type":"subtitle","codec_name":"subrip"},
  {"index":5,"codec_type":"subtitle","codec_name":"dvd_subtitle"},
  {"index":6,"codec_type":"subtitle","codec_name":"subrip","tags":{"language":"und"}}]})";

// A whole chat/completions answer with its token counts.
Answer chatAnswer(const std::string& text, int prompt, int completion) {
  return Answer::json(base::Json{
      {"choices", base::Json::array({base::Json{{"index", 0},
                                                {"message", {{"role", "assistant"}, {"content", text}}},
                                                {"finish_reason", "stop"}}})},
      {"usage", {{"prompt_tokens", prompt}, {"completion_tokens", completion}}}});
}

// The media lasts one hour, and a track's key is s with its stream number, so stream 4 is s4.
// SetUp stores no stems: a test adds its own tracks and, where the job will ask, the answer.
class SubLang : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(f.app, nullptr);
    logged.start(nullptr);
    setModel(true);
    f.exec("INSERT INTO source_probes(fp, zprobe) VALUES (?, zprobe(?))", kFP, kProbe);
    f.exec("UPDATE media SET duration = 3600 WHERE id = ?", f.media);
  }
  void setModel(bool on) {
    base::Json ai{{"provider", {{"kind", "openai"}, {"url", fake.base() + "/v1"}, {"key", "k"}}}};
    if (on) ai["models"] = {{"subtitles", "chat-small"}};
    ASSERT_TRUE(db::setSetting(*f.app->db, "ai", ai));
  }
  // A subtitle stem of the source stream with its WebVTT text; its id.
  int64_t track(int stream, const std::string& lang, const std::string& vtt, std::string codec = "vtt") {
    // The row comes first, because the file has to go where the stem's stored path points.
    const int64_t id = f.stem({.lang = lang, .codec = codec, .track = stream});
    substest::SubsApp::put(f.storeDir + "/" + f.value<std::string>("SELECT path FROM stems WHERE id = ?", id), vtt);
    return id;
  }
  // A later call takes the place of the earlier answer, which the second run of a test relies on.
  // The token counts return in the job's usage and in the console line.
  void answer(const std::string& text) { fake.on("POST /v1/chat/completions", chatAnswer(text, 321, 45)); }
  base::Result<void> run() { return f.runKind("sublang"); }
  std::string storedLang(int stream) {
    auto v = db::queryCol<std::string>(*f.app->db, "SELECT lang FROM track_langs WHERE fp = ? AND stream = ?", kFP,
                                       stream);
    return v.empty() ? "" : v[0];
  }
  std::vector<std::string> linesWith(std::string_view text) { return logged.with(text); }

  substest::SubsApp f;
  FakeService fake;
  models_testing::ConsoleLines logged;
};

TEST_F(SubLang, AsksAboutTheUnknownTextTracksAndRecordsWhatTheModelSays) {
  // Tracks 4 and 6 are to be asked about, as one has no language and the other says und. Track 5
  // is pictures and track 2 has its language; the answer names both to show that keys not asked
  // are dropped, and it leaves out s6, which stays unknown.
  track(4, "", vttText({{10, 12, "Bonjour à tous"}, {14, 16, "Ça va ?"}}));
  track(5, "", "", "img");
  track(6, "und", vttText({{100, 103, "SIGNS"}}));
  track(2, "en", vttText({{1, 2, "Known already"}}));
  answer("Sure!\n```json\n[{\"key\":\"s4\",\"lang\":\"fre\",\"forced\":false},{\"key\":\"s5\",\"lang\":\"de\"},"
         "{\"key\":\"s2\",\"lang\":\"it\"}]\n```");
  // Events from the set-up are read and dropped here, so the comparison below sees the job's own
  // event alone.
  f.mediaEvents();

  ASSERT_TRUE(run());

  ASSERT_EQ(fake.count("POST /v1/chat/completions"), 1u);
  auto body = base::parseJSON(fake.last("POST /v1/chat/completions")->body);
  ASSERT_TRUE(body);
  // The dump escapes line breaks, so the texts looked for stay within one line of the block.
  const std::string sent = body->dump();
  EXPECT_NE(sent.find("Track s4: 2 lines over 1:00:00"), std::string::npos) << sent;
  EXPECT_NE(sent.find("Track s6: 1 lines"), std::string::npos);
  EXPECT_EQ(sent.find("Track s5"), std::string::npos) << "a picture track is never asked about";
  EXPECT_EQ(sent.find("Known already"), std::string::npos);
  EXPECT_NE(sent.find("JSON only"), std::string::npos) << "the recognition prompt goes along";

  EXPECT_EQ(storedLang(4), "fr");
  EXPECT_EQ(storedLang(5), "") << "an unasked key records nothing";
  EXPECT_EQ(storedLang(2), "");
  EXPECT_EQ(storedLang(6), "");
  // Not forced is recorded as a row with 0, not as a missing row.
  EXPECT_EQ(f.value<int64_t>("SELECT COUNT(*) FROM track_forced WHERE fp = ? AND stream = 4 AND forced = 0", kFP), 1);
  EXPECT_EQ(f.mediaEvents(), std::vector<std::string>{fmt::format(R"({{"id":{},"state":"langs"}})", f.media)});
  auto said = linesWith("subtitles recognized by chat-small");
  ASSERT_EQ(said.size(), 1u);
  EXPECT_EQ(said[0].rfind("info server ", 0), 0u) << said[0];
  EXPECT_NE(said[0].find(": s4 fr, s6 left unknown (321 tokens read, 45 written)"), std::string::npos) << said[0];
  EXPECT_EQ(f.value<std::string>("SELECT usage FROM jobs WHERE kind = 'sublang'"), R"({"in":321,"out":45})")
      << "the call's tokens are the job's usage";

  // A second run asks only about the track left unknown.
  answer(R"([{"key":"s6","lang":"en","forced":true}])");
  // Emptying the log makes sure that the request read below is the second run's.
  fake.clearLog();
  ASSERT_TRUE(run());
  const std::string again = fake.last("POST /v1/chat/completions")->body;
  EXPECT_EQ(again.find("Track s4"), std::string::npos);
  EXPECT_NE(again.find("Track s6"), std::string::npos);
  EXPECT_EQ(storedLang(6), "en");
  EXPECT_EQ(f.value<int64_t>("SELECT forced FROM track_forced WHERE fp = ? AND stream = 6", kFP), 1);
  EXPECT_EQ(linesWith(": s6 en forced (").size(), 1u);
}

TEST_F(SubLang, TheMessagesStyleAsksWithItsSystemPromptAndReadsAFencedAnswer) {
  // The provider's setting here has no url, so this variable sends it to the fake and has to live
  // through the run. The variable's name does not get in the way of base::Json, because variables
  // are passed over when a name before :: is looked up.
  testsupport::EnvVar base{"BRINDEL_ANTHROPIC_BASE", fake.base() + "/anthropic/v1"};
  ASSERT_TRUE(db::setSetting(*f.app->db, "ai",
                             base::Json{{"provider", {{"kind", "anthropic"}, {"key", "k"}}},
                                        {"models", {{"subtitles", "claude-small"}}}}));
  track(4, "", vttText({{10, 12, "Bonjour, tabarnak"}}));
  track(6, "und", vttText({{100, 103, "SIGNS"}}));
  const std::string text = "Here they are:\n```json\n[{\"key\":\"s4\",\"lang\":\"fr-ca\",\"forced\":false},"
                           "{\"key\":\"s6\",\"lang\":\"eng\",\"forced\":true}]\n```";
  // The counts are named differently in this style of answer, yet have to end up under the same in
  // and out in the job's usage.
  fake.on("POST /anthropic/v1/messages",
          Answer::json(base::Json{{"content", base::Json::array({base::Json{{"type", "text"}, {"text", text}}})},
                                  {"usage", {{"input_tokens", 610}, {"output_tokens", 33}}},
                                  {"stop_reason", "end_turn"}}));
  f.mediaEvents();

  ASSERT_TRUE(run());

  EXPECT_EQ(fake.count("POST /v1/chat/completions"), 0u);
  ASSERT_EQ(fake.count("POST /anthropic/v1/messages"), 1u);
  auto sent = base::parseJSON(fake.last("POST /anthropic/v1/messages")->body);
  ASSERT_TRUE(sent);
  EXPECT_EQ((*sent)["model"], "claude-small");
  EXPECT_EQ((*sent)["max_tokens"], 2000);
  // The Messages API takes the system prompt in a field of its own, so the instructions belong
  // there and not among the messages.
  EXPECT_NE((*sent)["system"].dump().find("JSON only"), std::string::npos) << "the prompt is the system text";
  const std::string asked = (*sent)["messages"].dump();
  EXPECT_NE(asked.find("Track s4: 1 lines"), std::string::npos) << asked;
  EXPECT_EQ(asked.find("JSON only"), std::string::npos) << "and not in the messages";

  EXPECT_EQ(storedLang(4), "fr-CA");
  EXPECT_EQ(storedLang(6), "en");
  EXPECT_EQ(f.value<int64_t>("SELECT forced FROM track_forced WHERE fp = ? AND stream = 6", kFP), 1);
  EXPECT_EQ(f.mediaEvents(), std::vector<std::string>{fmt::format(R"({{"id":{},"state":"langs"}})", f.media)});
  EXPECT_EQ(f.value<std::string>("SELECT usage FROM jobs WHERE kind = 'sublang'"), R"({"in":610,"out":33})");
  EXPECT_EQ(linesWith(": s4 fr-CA, s6 en forced (610 tokens read, 33 written)").size(), 1u);
}

TEST_F(SubLang, PictureTracksAloneEndTheJobWithoutAsking) {
  track(5, "", "", "img");
  ASSERT_TRUE(run());
  EXPECT_EQ(fake.count("POST /v1/chat/completions"), 0u);
  EXPECT_TRUE(f.mediaEvents().empty());
}

TEST_F(SubLang, FinalFailures) {
  struct Case {
    const char* name;
    std::function<void()> prepare;
    std::string error;
    bool asks = false;
  };
  // The lambdas hold this by reference, so they see the id of the track made in the loop just
  // before they run.
  int64_t stem = 0;
  // The first four cases fail before the model is asked. The last two do ask, and an answer with
  // no usable language ends in the same message as one with no array.
  const std::vector<Case> cases = {
      {"no model", [&] { setModel(false); }, "no model is set up for subtitles"},
      {"the media gone", [&] { f.exec("DELETE FROM media WHERE id = ?", f.media); }, "the media is gone"},
      {"the track's file gone",
       [&] { fs::remove(f.storeDir + "/" + f.value<std::string>("SELECT path FROM stems WHERE id = ?", stem)); },
       "store unavailable"},
      {"no cue at all",
       [&] {
         substest::SubsApp::put(f.storeDir + "/" + f.value<std::string>("SELECT path FROM stems WHERE id = ?", stem),
                                "WEBVTT\n");
       },
       "no subtitles to read"},
      {"nothing usable in the answer", [&] { answer(R"([{"key":"s4","lang":"und"},{"key":"s4","lang":"mul"}])"); },
       "the model recognized no language", true},
      {"prose without an array", [&] { answer("It looks French to me."); }, "the model recognized no language", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An earlier case may have deleted the media, the model or the track's file, so the loop
    // restores all three. A new media row brings a new id, and f.media has to follow it for the
    // job to find the media.
    f.exec("DELETE FROM stems");
    if (!f.value<int64_t>("SELECT COUNT(*) FROM media WHERE id = ?", f.media))
      f.media = f.exec("INSERT INTO media(fp, rel_path, passes_done, passes_total, created_at, updated_at) "
                       "VALUES (?, 'film.mkv', 1, 1, 0, 0)",
                       kFP);
    stem = track(4, "", vttText({{1, 2, "Bonjour"}}));
    setModel(true);
    fake.clearLog();
    // The case's change comes last, or the set-up above would undo it.
    c.prepare();
    auto r = run();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(base::ErrorKind::Final)) << r.error().message();
    EXPECT_EQ(r.error().message(), c.error);
    EXPECT_EQ(fake.count("POST /v1/chat/completions"), c.asks ? 1u : 0u);
    EXPECT_EQ(storedLang(4), "");
  }
}

}  // namespace
}  // namespace brindel::sublangtest
