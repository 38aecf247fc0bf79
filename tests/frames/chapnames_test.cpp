// Chapters made and named by a language model: the household's languages, the chapter
// target and the progress while the answer streams, the names' cleaning, the two inputs and
// the prompts, the strict readers of answers (tables of malformed ones), and the job against
// a fake provider on 127.0.0.1 whose streamed answers each test scripts.
#include <gtest/gtest.h>

#include <fstream>

#include <fmt/format.h>

#include "base/jsonvalue.h"
#include "base/text.h"
#include "db/db.h"
#include "db/settings.h"
#include "frames/fixture.h"
#include "http/events.h"
#include "llm/fixture.h"
#include "server/frames/detail/chapnames.h"
#include "server/images/chapters.h"
#include "server/jobs/model.h"
#include "server/playback/stems.h"
#include "support/fakeservice.h"
#include "subs/vtt.h"
#include "support/tempapp.h"

namespace {

using namespace brindel;
namespace fs = std::filesystem;
using norm::Chapter;
using server::DialogueLine;

TEST(ChapNamesText, TargetsProgressAndCleanNames) {
  // The figures fit one chapter per 420 s, rounded and kept between 3 and 24: 2940 / 420 = 7, and
  // 3150 / 420 = 7.5 becomes 8. 20000 s would give 47 and stops at 24. A duration of zero or NaN
  // falls back to 3.
  const std::pair<double, int> targets[] = {{600, 3}, {2940, 7}, {20000, 24}, {3150, 8}, {0, 3}, {std::nan(""), 3}};
  for (auto [d, want] : targets) EXPECT_EQ(server::chapterTarget(d), want) << d;

  // The figures fit 0.05 + 0.9 × received / expected, where expected is 64 + languages × chapters
  // × 40, with the larger of the chapter count and the target. Here that is 64 + 2 × 14 × 40 =
  // 1184, and 592 is half of it, which gives 0.5.
  EXPECT_DOUBLE_EQ(server::namingProgress(592, 2, 12, 14), 0.5);
  EXPECT_DOUBLE_EQ(server::namingProgress(0, 2, 12, 14), 0.05);
  EXPECT_DOUBLE_EQ(server::namingProgress(1 << 20, 2, 12, 14), 0.95) << "never past the answer's share";
  // Twenty chapters exceed the target of 14, so the expected length is 64 + 2 × 20 × 40 = 1664,
  // exactly what has arrived.
  EXPECT_DOUBLE_EQ(server::namingProgress(0 + 64 + 2 * 20 * 40, 2, 20, 14), 0.95) << "the chapters outnumber the target";

  const std::string hundred(100, 'x');
  // Runs of white space become one space, quotes and full stops go from the ends, and the rest is
  // cut to 80 code points. Because the outer trim comes before the guillemets are taken off, the
  // space inside them survives.
  const std::pair<std::string, std::string> names[] = {
      {"\u201CThe Departure.\u201D", "The Departure"},
      {"  The \t\n  Long   Road ", "The Long Road"},
      {"\u00AB  Le   d\u00E9part  \u00BB", " Le d\u00E9part "},  // spaces inside the guillemets stay
      {"\"'..\"\u201D", ""},
      {"'Tis the Night", "Tis the Night"},
      {hundred, std::string(80, 'x')},
      {std::string(79, 'x') + "\u00E9\u00E9", std::string(79, 'x') + "\u00E9"},  // code points, not bytes
      {"<b>Bold</b> & \x01", "<b>Bold</b> & \x01"},  // kept as plain text
  };
  for (const auto& [in, want] : names) EXPECT_EQ(server::cleanChapName(in), want) << in;
}

TEST(ChapNamesText, TheHouseholdsLanguages) {
  brindel::testing::TempApp t{"chapnames-langs"};
  auto& db = *t.app->db;
  // With no setting and no users, English is the answer, so the list is not empty.
  EXPECT_EQ(server::platformLangs(*t.app), (std::vector<std::string>{"en"}));
  ASSERT_TRUE(db.exec("INSERT INTO users(username, role, audio_langs, sub_langs, ui_lang, created_at) "
                      "VALUES ('a', 'admin', '[\"und\",\"ja\"]', '[]', 'pt-BR', 0)"));
  // "und" names no language and is dropped, and "pt-BR" is cut to its language. The default comes
  // before what the users add.
  EXPECT_EQ(server::platformLangs(*t.app), (std::vector<std::string>{"en", "ja", "pt"}));
  // The stored defaults replace the built-in English, and "FR-ca" shows that case and region are
  // both normalised.
  ASSERT_TRUE(db::setSetting(db, "default_langs", base::Json{{"audio", {"und"}}, {"subs", {"FR-ca", "de"}}}));
  ASSERT_TRUE(db.exec("INSERT INTO users(username, role, audio_langs, sub_langs, ui_lang, created_at) "
                      "VALUES ('b', 'user', '[\"it\",\"es\",\"nl\",\"sv\",\"fi\",\"pl\"]', '[\"ko\"]', 'en', 0)"));
  // The order is defaults, then user a, then user b's audio languages. The limit of eight is
  // reached at "sv", so "fi", "pl" and "ko" are left out, and English, now only b's interface
  // language, comes too late as well.
  EXPECT_EQ(server::platformLangs(*t.app), (std::vector<std::string>{"fr", "de", "ja", "pt", "it", "es", "nl", "sv"}))
      << "at most eight";
}

TEST(ChapNamesText, TheMakingInputIsATimeline) {
  const std::vector<norm::SceneBreak> breaks{{0, 0, "start"}, {130, 5, "fade"}, {400, 3, "cut"}};
  // The first and third lines start exactly at a break, and the expected text puts the break's
  // marker before the line. The silences come out in whole minutes: from 136 to 400 s is 264 s,
  // written as 4 min, and the 1 s between the first two lines gets no note.
  const std::vector<DialogueLine> lines{{130, 133, "Who goes there?"}, {134, 136, "A friend."}, {400, 402, "Morning."}};
  // The overview is empty, and its line is left out altogether and not written without a value.
  EXPECT_EQ(server::makeInput("The Film", "", 600, breaks, lines),
            "Title: The Film\n"
            "Duration: 0:10:00\n\nTimeline:\n"
            "<B0 0:00:00 start>\n"
            "(no dialogue for 2 min)\n"
            "<B1 0:02:10 fade>\n"
            "0:02:10 Who goes there?\n"
            "0:02:14 A friend.\n"
            "(no dialogue for 4 min)\n"
            "<B2 0:06:40 cut>\n"
            "0:06:40 Morning.\n"
            "(no dialogue for 3 min)\n");

  // 4,000 lines of 60 characters: every second line is kept, the first among them.
  std::vector<DialogueLine> many;
  // Each text starts with its own four-digit number, so the checks can tell which lines were kept.
  // With the clock and the line break a line has 60 characters: 4,000 come to 240,000, over the
  // limit, and half of them to 120,000.
  for (int i = 0; i < 4000; ++i) many.push_back({double(i), i + 0.5, fmt::format("{:04d} {}", i, std::string(46, 'a'))});
  const std::string in = server::makeInput("", "", 4000, {{0, 0, "start"}}, many);
  EXPECT_NE(in.find(" 0000 "), std::string::npos);
  EXPECT_EQ(in.find(" 0001 "), std::string::npos);
  EXPECT_NE(in.find(" 3998 "), std::string::npos);
  // The extra 200 leaves room for the header and the break's marker around the dialogue.
  EXPECT_LE(in.size(), 150'000u + 200);
}

TEST(ChapNamesText, TheNamingInputGivesEachChapterItsDialogue) {
  // The first chapter starts at 10 s, so a line that is over at 6 s belongs to none and is
  // dropped. A line goes to the chapter in which it starts: "there." runs from 59 to 61 s and
  // stays in chapter 1. What comes after the last chapter's end is given to that chapter.
  const std::vector<Chapter> chapters{{10, 60, "Chapter 1"}, {60, 120, "Credits"}, {120, 130, "Chapter 3"}};
  const std::vector<DialogueLine> lines{
      {5, 6, "too early"}, {10, 12, "Hello"}, {59, 61, "there."}, {60, 62, "Roll"}, {140, 141, "After the end"}};
  // The set {0, 2} holds the indexes of the chapters to name. They are shown with "?" in place of
  // their title, while "Credits" is passed on as it is.
  EXPECT_EQ(server::chapInput("", "An overview", chapters, {0, 2}, lines),
            "Overview: An overview\n"
            "\nChapter 1 (0:00:10 to 0:01:00), name: ?\nHello there.\n"
            "\nChapter 2 (0:01:00 to 0:02:00), name: Credits\nRoll\n"
            "\nChapter 3 (0:02:00 to 0:02:10), name: ?\nAfter the end\n");

  std::vector<DialogueLine> long_lines;
  // 2,000 texts of 99 characters, each with a separator, make about 200,000 characters in a single
  // chapter, which is more than the input may hold.
  for (int i = 0; i < 2000; ++i) long_lines.push_back({double(i), double(i) + 0.5, std::string(99, 'a' + i % 26)});
  const std::string in = server::chapInput("", "", {{0, 3000, "Chapter 1"}}, {0}, long_lines);
  EXPECT_NE(in.find(" [\u2026] "), std::string::npos) << "shortened to its beginning and its end";
  EXPECT_LT(in.size(), 150'100u);
}

TEST(ChapNamesText, ThePrompts) {
  const std::vector<std::string> langs{"fr", "en"};
  const std::string rules = server::chapNameRules(langs);
  // The rules carry each language as its code and its English name. The code matters because the
  // answers are read by these same codes.
  EXPECT_NE(rules.find("in each of these languages: fr (French), en (English), as a native title would read. "),
            std::string::npos);
  const std::string make = server::makePrompt(7, langs);
  EXPECT_NE(make.find("Choose about 7 chapters, each one starting at a break point"), std::string::npos);
  // Both prompts contain the rules word for word, so a change to the rules reaches the making and
  // the naming alike.
  EXPECT_NE(make.find(rules + "Answer with JSON only: {\"chapters\": [{\"break\": "), std::string::npos);
  EXPECT_TRUE(make.ends_with("}}]}, in order."));
  const std::string name = server::namingPrompt(langs);
  EXPECT_NE(name.find("For each chapter whose name is \"?\", write a name. " + rules + "Chapters that have a name"),
            std::string::npos);
  EXPECT_TRUE(name.ends_with("…]}}, one list per language, one name per chapter, in order."));
}

// Builds a well-formed making answer whose names carry the break's number, so a test can see which
// chapter a name came from. Without `withEn` each chapter lacks its English name, for the row with
// a missing language.
std::string madeAnswer(const std::vector<int>& breaks, bool withEn = true) {
  base::Json list = base::Json::array();
  for (int b : breaks) {
    base::Json names{{"fr", fmt::format("Acte {}", b)}};
    if (withEn) names["en"] = fmt::format("Act {}", b);
    list.push_back(base::Json{{"break", b}, {"names", names}});
  }
  return base::dumpJSON(base::Json{{"chapters", list}});
}

// An answer is taken whole or refused whole: one bad chapter among good ones gives no result at
// all.
TEST(ChapNamesAnswers, MakingAnswersAreAcceptedOnlyWhole) {
  const std::vector<std::string> langs{"fr", "en"};
  struct Row {
    const char* what;
    std::string answer;
    // With 10 break points the valid numbers are 0 to 9. The first row starts at break 3 and is
    // accepted with 0 in its place, so the first chapter begins where the film does.
    std::vector<size_t> breaks;  // empty: refused
  } rows[] = {
      {"increasing breaks", madeAnswer({3, 5, 9}), {0, 5, 9}},
      {"in a fenced block after words", "Here:\n```json\n" + madeAnswer({0, 4}) + "\n```", {0, 4}},
      {"a break repeated", madeAnswer({0, 5, 5, 9}), {}},
      {"breaks going back", madeAnswer({0, 6, 4}), {}},
      {"a break past the last", madeAnswer({0, 10}), {}},
      {"a negative break", madeAnswer({0, -1}), {}},
      {"one chapter", madeAnswer({0}), {}},
      {"a language missing", madeAnswer({0, 4}, false), {}},
      {"a name only of quotes", R"({"chapters":[{"break":0,"names":{"fr":"a","en":"b"}},{"break":2,"names":{"fr":"\"..\"","en":"c"}}]})", {}},
      {"a break that is no number", R"({"chapters":[{"break":0,"names":{"fr":"a","en":"b"}},{"break":"2","names":{"fr":"d","en":"c"}}]})", {}},
      {"not JSON", "I cannot do that.", {}},
      {"ten megabytes of text", std::string(10 << 20, 'a'), {}},
      {"invalid UTF-8", "{\"chapters\":[{\"break\":0,\"names\":{\"fr\":\"\xff\",\"en\":\"b\"}},{\"break\":2,\"names\":{\"fr\":\"d\",\"en\":\"c\"}}]}", {}},
  };
  for (const Row& r : rows) {
    auto got = server::readMadeChapters(r.answer, 10, langs);
    if (r.breaks.empty()) {
      EXPECT_FALSE(got) << r.what;
      // There is nothing to read from a refused answer, so the row ends here.
      continue;
    }
    ASSERT_TRUE(got) << r.what;
    EXPECT_EQ(got->breaks, r.breaks) << r.what;
    EXPECT_EQ(got->names.size(), 2u) << r.what;
  }
  // Names are cleaned on the way in: the guillemets around " d " and the full stop after "c" go.
  // The German name was not asked for, so it neither appears in the result nor spoils the answer.
  auto extra = server::readMadeChapters(
      R"({"chapters":[{"break":0,"names":{"fr":"a","en":"b","de":"x"}},{"break":2,"names":{"fr":"« d »","en":"c."}}]})", 10,
      langs);
  ASSERT_TRUE(extra);
  EXPECT_EQ(extra->names, (server::LangNames{{"fr", {"a", " d "}}, {"en", {"b", "c"}}})) << "other languages ignored";
}

TEST(ChapNamesAnswers, NamingAnswersNeedEveryNameInEveryLanguage) {
  const std::vector<std::string> langs{"fr", "en"};
  // Gives the names "word 1" to "word n", so the last one also shows that the order was kept.
  auto names = [](int n, const std::string& word) {
    base::Json list = base::Json::array();
    for (int i = 1; i <= n; ++i) list.push_back(fmt::format("{} {}", word, i));
    return list;
  };
  struct Row {
    const char* what;
    std::string answer;
    bool accepted;
  } rows[] = {
      {"twelve names in both", base::dumpJSON(base::Json{{"names", {{"fr", names(12, "Nom")}, {"en", names(12, "Name")}}}}), true},
      {"one English name short", base::dumpJSON(base::Json{{"names", {{"fr", names(12, "Nom")}, {"en", names(11, "Name")}}}}), false},
      {"French missing", base::dumpJSON(base::Json{{"names", {{"en", names(12, "Name")}}}}), false},
      {"a number for a name", R"({"names":{"fr":[1,2,3,4,5,6,7,8,9,10,11,12],"en":[]}})", false},
      {"names as an object", R"({"names":{"fr":{"a":1},"en":{}}})", false},
      {"no names member", R"({"chapters":[]})", false},
      {"ten megabytes of text", std::string(10 << 20, '{'), false},
  };
  for (const Row& r : rows) {
    // Twelve is the number of chapters sent. Each language needs a list of exactly that many
    // texts, since a shorter list could not be matched to the chapters.
    auto got = server::readChapNames(r.answer, 12, langs);
    EXPECT_EQ(got.has_value(), r.accepted) << r.what;
    // A refused answer holds no value, so its names must not be read.
    if (got) { EXPECT_EQ(got->at("en").back(), "Name 12"); }
  }
}

// ---- The job against a fake provider ----------------------------------------------------------

// A streamed chat/completions answer of the text in pieces of about 40 characters.
testsupport::Answer streamed(const std::string& text) {
  std::vector<std::string> chunks;
  for (size_t at = 0; at < text.size(); at += 40) chunks.push_back(llm::testing::chunk(text.substr(at, 40)));
  // After the text come an empty piece with the reason "stop", the token usage and the closing
  // [DONE]. The figures 1200 and 300 are the ones the job must report as its usage.
  chunks.push_back(llm::testing::chunk("", "stop"));
  chunks.push_back(llm::testing::usageChunk(1200, 300, 20, 100));
  chunks.push_back("[DONE]");
  return llm::testing::eventStream(llm::testing::sse(chunks));
}

std::string vttOf(const std::vector<DialogueLine>& lines) {
  // A blank line ends a cue in WebVTT, so the texts passed in must not contain one.
  std::string out = "WEBVTT\n\n";
  for (const auto& l : lines) out += subs::timing(l.start, l.end) + "\n" + l.text + "\n\n";
  return out;
}

class ChapNamesJob : public ::testing::Test {
 protected:
  ChapNamesJob() : lib(*t.app) {
    // These defaults make French and English the languages of every test below, in that order,
    // which also shows in the expected error messages.
    EXPECT_TRUE(db::setSetting(*t.app->db, "default_langs", base::Json{{"audio", {"fr"}}, {"subs", {"en"}}}));
    modelReady();
    // The queue is opened before a job runs, so it receives what the jobs publish later.
    events = t.app->events->subscribe();
    // The job finds its subtitle and the film's title through these two functions, which are
    // replaced here. The first takes the media's subtitle stem with the lowest id, or none, which
    // leads to the error for missing subtitles.
    server::chapterSourcesOf(app()).textSubtitle = [](server::App& a, int64_t media) -> std::optional<server::StemRow> {
      auto subs = server::queryStems(a, "WHERE media_id = ? AND kind = 'sub' ORDER BY stems.id", media);
      if (subs.empty()) return std::nullopt;
      return subs.front();
    };
    server::chapterSourcesOf(app()).workContext = [](server::App&, int64_t) {
      return std::pair<std::string, std::string>{"The Film", "A journey."};
    };
  }
  server::App& app() { return *t.app; }
  // Points the provider at the fake service and chooses the model for chapters. It is a method of
  // its own because ASSERT_TRUE returns from the function it is in, which a constructor can't do.
  void modelReady() {
    ASSERT_TRUE(db::setSetting(*t.app->db, "ai",
                               base::Json{{"provider", {{"kind", "openai"}, {"url", fake.base() + "/v1"}, {"key", "k"}}},
                                          {"models", {{"chapters", "chat-small"}}}}));
  }
  // A media of the duration with those chapters (none when empty) and a WebVTT subtitle of
  // a line every 50 s.
  int64_t media(double duration, const std::vector<Chapter>& chapters, bool subtitles = true) {
    const int64_t m = lib.media();
    // No chapters are stored as NULL and not as an empty list.
    lib.exec("UPDATE media SET duration = ?, chapters = ? WHERE id = ?", duration,
             chapters.empty() ? std::optional<std::string>() : base::dumpJSON(base::Json(chapters)), m);
    // The media then has no subtitle stem at all, which is a different case from a stem whose file
    // is lost.
    if (!subtitles) return m;
    std::vector<DialogueLine> lines;
    // For 1200 s the lines start at 10, 60 and so on up to 1160, 24 in all, so each chapter of 100
    // s gets two of them.
    for (double at = 10; at + 5 < duration; at += 50) lines.push_back({at, at + 4, fmt::format("Line at {}.", at)});
    fs::create_directories(lib.path("subs"));
    std::ofstream(lib.path(fmt::format("subs/{}.vtt", m))) << vttOf(lines);
    lib.stem(m, "sub", fmt::format("subs/{}.vtt", m), "vtt");
    return m;
  }
  // Titles of the form "Chapter 1" count as no real name, so such chapters are the ones to be
  // named.
  static std::vector<Chapter> generic(int n, double each) {
    std::vector<Chapter> out;
    for (int i = 0; i < n; ++i) out.push_back({i * each, (i + 1) * each, fmt::format("Chapter {}", i + 1)});
    return out;
  }
  base::Result<void> run(int64_t m) {
    auto j = lib.job("chapnames", m);
    auto r = server::jobChapNames(app(), app().ctx, j);
    // The job writes its stage, progress and usage into j while it works, so it is copied even
    // when it failed.
    last = j;
    return r;
  }
  // Returns nothing while the column is NULL; otherwise the record is read back from its JSON.
  std::optional<server::ChapterNames> stored(int64_t m) {
    std::optional<std::string> text;
    EXPECT_TRUE(app().db->queryRow("SELECT chapter_names FROM media WHERE id = ?", m).scan(text));
    if (!text) return std::nullopt;
    return base::parseJSON(*text)->get<server::ChapterNames>();
  }
  bool published(int64_t m) {
    const std::string want = fmt::format(R"("data":{{"id":{},"state":"chapters"}})", m);
    // Reading takes events out of the queue. Those before the match are gone afterwards, so a
    // second call sees only what came later.
    while (auto ev = events->next(base::MonoTime{})) {
      if (!*ev) break;
      if ((*ev)->find(want) != std::string::npos) return true;
    }
    return false;
  }
  // Gives the body of the last request the fake provider received, or a null value when there was
  // none.
  base::Json request() {
    auto seen = fake.last("POST /v1/chat/completions");
    return seen ? seen->json() : base::Json();
  }

  // The members are destroyed in reverse order, so the fake provider outlives the app that calls
  // it. lib needs t's app and therefore follows it.
  testsupport::FakeService fake;
  brindel::testing::TempApp t{"chapnames"};
  framestest::Library lib;
  std::shared_ptr<http::EventQueue> events;
  server::Job last;
};

TEST_F(ChapNamesJob, GenericChaptersGetNamesInEveryLanguage) {
  const int64_t m = media(1200, generic(12, 100));
  EXPECT_TRUE(server::chapNamesWanted(app(), m));
  base::Json fr = base::Json::array(), en = base::Json::array();
  for (int i = 1; i <= 12; ++i) {
    // The guillemets and the full stops are there to be cleaned off, so the stored names prove
    // that the job cleans what it reads.
    fr.push_back(fmt::format("\u00AB Nom {} \u00BB", i));
    en.push_back(fmt::format("Name {}.", i));
  }
  fake.on("POST /v1/chat/completions", streamed(base::dumpJSON(base::Json{{"names", {{"fr", fr}, {"en", en}}}})));
  ASSERT_TRUE(run(m));

  auto rec = stored(m);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->model, "chat-small");
  EXPECT_FALSE(rec->made);
  EXPECT_EQ(rec->starts.size(), 12u);
  // The record keeps the chapters' starts beside the names: the twelfth chapter starts at 11 × 100
  // = 1100 s.
  EXPECT_EQ(rec->starts[11], 1100);
  EXPECT_EQ(rec->names.at("fr").front(), " Nom 1 ");
  EXPECT_EQ(rec->names.at("en").back(), "Name 12");
  EXPECT_TRUE(published(m));
  EXPECT_FALSE(server::chapNamesWanted(app(), m)) << "named now";
  // The stored record is handed out with the chapters, which shows that it is taken to belong to
  // them.
  EXPECT_EQ(server::mediaChapters(app(), m).names, rec);

  const base::Json req = request();
  EXPECT_EQ(req["model"], "chat-small");
  EXPECT_EQ(req["reasoning_effort"], "low");
  // The system message holds the instructions and the user message the film. The languages follow
  // the household's order.
  EXPECT_EQ(req["messages"][0]["content"], server::namingPrompt({"fr", "en"}));
  const std::string input = req["messages"][1]["content"].get<std::string>();
  // The first chapter ends at 100 s, so it holds the lines at 10 and 60 s, joined into one
  // paragraph. The title and the overview come from the function that the fixture put in place.
  EXPECT_TRUE(input.starts_with("Title: The Film\nOverview: A journey.\n\nChapter 1 (0:00:00 to 0:01:40), name: ?\n"
                                "Line at 10. Line at 60.\n"))
      << input;
  EXPECT_EQ(last.stage, "naming");
  EXPECT_GT(last.progress, 0.05) << "moved while the answer streamed";
  // Twelve chapters in two languages are expected to take 64 + 2 × 12 × 40 = 1024 characters.
  // These short names need far fewer, so the progress stays under its upper end.
  EXPECT_LT(last.progress, 0.95);
  ASSERT_TRUE(last.usage);
  EXPECT_EQ(last.usage->in, 1200);
  EXPECT_EQ(last.usage->out, 300);

  ASSERT_TRUE(run(m)) << "a record that applies: nothing to do";
  // The count covers both runs, so the second one ended well without asking the model.
  EXPECT_EQ(fake.count("POST /v1/chat/completions"), 1u);
}

TEST_F(ChapNamesJob, RefusalsAreFinalAndWriteNothing) {
  const int64_t m = media(1200, generic(12, 100));
  base::Json eleven = base::Json::array(), twelve = base::Json::array();
  for (int i = 1; i <= 12; ++i) {
    twelve.push_back(fmt::format("Nom {}", i));
    // The English list stops at eleven names, one short of the chapters.
    if (i < 12) eleven.push_back(fmt::format("Name {}", i));
  }
  struct Row {
    const char* what;
    std::string answer;
  } rows[] = {
      {"one name short", base::dumpJSON(base::Json{{"names", {{"fr", twelve}, {"en", eleven}}}})},
      {"prose", "These chapters are lovely."},
      {"invalid UTF-8", "{\"names\":{\"fr\":[\"\xc3\x28\"]}}"},
  };
  for (const Row& r : rows) {
    // The new answer replaces the previous one, so each run meets the row's own text.
    fake.on("POST /v1/chat/completions", streamed(r.answer));
    auto got = run(m);
    ASSERT_FALSE(got) << r.what;
    EXPECT_EQ(got.error().message(), "the model did not name every chapter in fr, en") << r.what;
    // A final error is not tried again by the job system, so a poor answer does not lead to
    // repeated requests.
    EXPECT_TRUE(got.error().is(base::ErrorKind::Final)) << r.what;
    EXPECT_FALSE(stored(m)) << r.what;
  }
  // The rows ran one after the other on the same media, and none of them announced new chapters.
  EXPECT_FALSE(published(m));
}

TEST_F(ChapNamesJob, WithoutSubtitlesOrAModel) {
  const int64_t bare = media(1200, generic(12, 100), false);
  EXPECT_FALSE(server::chapNamesWanted(app(), bare));
  auto r = run(bare);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "no text subtitles to read the dialogue from");
  EXPECT_TRUE(r.error().is(base::ErrorKind::Final));

  // A subtitle whose file is gone.
  const int64_t lost = media(1200, generic(12, 100));
  // The stem's row remains, so the job finds a subtitle and fails only when it reads the file. The
  // error is therefore not the one for missing subtitles.
  fs::remove(lib.path(fmt::format("subs/{}.vtt", lost)));
  r = run(lost);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "store unavailable");

  // The provider stays but no model is chosen for chapters. The media made next has subtitles, so
  // the model is the only thing it lacks.
  ASSERT_TRUE(db::setSetting(*t.app->db, "ai", base::Json{{"provider", {{"kind", "openai"}}}, {"models", base::Json::object()}}));
  const int64_t m = media(1200, generic(12, 100));
  EXPECT_FALSE(server::chapNamesWanted(app(), m));
  r = run(m);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "no model is set up to name chapters");
  EXPECT_TRUE(r.error().is(base::ErrorKind::Final));
  // The count covers all three runs of this test: each one failed before a request was sent.
  EXPECT_EQ(fake.count("POST /v1/chat/completions"), 0u) << "nothing reached the provider";
}

TEST_F(ChapNamesJob, WhichMediaWantNames) {
  struct Row {
    const char* what;
    double duration;
    std::vector<Chapter> chapters;
    bool wanted;
  } rows[] = {
      {"generic titles", 1200, generic(4, 300), true},
      {"real titles", 1200, {{0, 600, "The Arrival"}, {600, 1200, "The Storm"}}, false},
      {"no chapters, long", 1200, {}, true},
      {"one chapter, short", 600, {{0, 600, ""}}, false},
  };
  // Each row gets a new media with subtitles, and the model is set up, so the duration and the
  // chapters alone decide. Real titles are left as they are, and a short film with one chapter is
  // not worth dividing.
  for (const Row& r : rows) EXPECT_EQ(server::chapNamesWanted(app(), media(r.duration, r.chapters)), r.wanted) << r.what;
}

TEST_F(ChapNamesJob, ChaptersMadeAtTheChosenBreakPoints) {
  const int64_t m = media(2400, {});
  // Marks of another version: the job asks for new ones first.
  lib.exec("UPDATE media SET scene_marks = '{\"version\":1,\"cuts\":[],\"blacks\":[],\"silences\":[]}' WHERE id = ?", m);
  // The run succeeds although it makes nothing: it queues a job for new marks, and the argument
  // "chapnames" tells that job who asked. The model is not called yet.
  ASSERT_TRUE(run(m));
  EXPECT_EQ(t.count(fmt::format("SELECT COUNT(*) FROM jobs WHERE kind = 'scenes' AND arg = 'chapnames' AND ref = {} "
                                "AND state = 'queued' AND priority = 40",
                                m)
                        .c_str()),
            1);
  EXPECT_EQ(fake.count("POST /v1/chat/completions"), 0u);

  // No scene change at all: nothing to choose from.
  lib.exec("UPDATE media SET scene_marks = '{\"version\":2,\"cuts\":[],\"blacks\":[],\"silences\":[]}' WHERE id = ?", m);
  auto few = run(m);
  ASSERT_FALSE(few);
  EXPECT_EQ(few.error().message(), "too few scene changes to make chapters from");

  // Black stretches every 300 s between the lines.
  norm::SceneMarks marks;
  // Seven stretches, for 300 to 2100. The first runs from 279 to 283 s, between the line that ends
  // at 264 s and the one that starts at 310 s, and a cut marks its end. The same holds for the
  // others, since 300 is a multiple of the lines' 50 s.
  for (double at = 300; at < 2400; at += 300) {
    marks.blacks.push_back({at - 21, at - 17});
    marks.cuts.push_back({at - 17, 40});
  }
  lib.exec("UPDATE media SET scene_marks = ? WHERE id = ?", base::dumpJSON(base::Json(marks)), m);
  // The numbers are those of break points in the timeline sent, not chapter numbers, so the answer
  // passes over some of them.
  fake.on("POST /v1/chat/completions", streamed(madeAnswer({0, 2, 4})));
  ASSERT_TRUE(run(m));
  auto rec = stored(m);
  ASSERT_TRUE(rec);
  EXPECT_TRUE(rec->made);
  ASSERT_EQ(rec->starts.size(), 3u);
  EXPECT_EQ(rec->starts[0], 0);
  // The exact times are left open; what counts is that the first chapter starts at 0 and the
  // others follow in order.
  EXPECT_LT(rec->starts[1], rec->starts[2]);
  EXPECT_EQ(rec->names.at("en"), (std::vector<std::string>{"Act 0", "Act 2", "Act 4"}));
  EXPECT_EQ(last.stage, "cutting");
  const std::string input = request()["messages"][1]["content"].get<std::string>();
  EXPECT_NE(input.find("Duration: 0:40:00\n\nTimeline:\n<B0 0:00:00 start>\n"), std::string::npos) << input;
  // The target for 2400 s is 6, as 2400 / 420 is about 5.7. The model may still choose fewer, as
  // the three chapters here show.
  EXPECT_EQ(request()["messages"][0]["content"], server::makePrompt(6, {"fr", "en"}));

  auto chapters = server::mediaChapters(app(), m).chapters;
  ASSERT_EQ(chapters.size(), 3u);
  // Chapters made this way take their titles from the record, here the English names. Only starts
  // are stored, so the last chapter ends with the film.
  EXPECT_EQ(chapters[1].title, "Act 2");
  EXPECT_EQ(chapters[2].end, 2400);

  fake.on("POST /v1/chat/completions", streamed(madeAnswer({0, 5, 5, 9})));
  // The record from the run before has to go, or the job would find it and end without asking the
  // model.
  lib.exec("UPDATE media SET chapter_names = NULL WHERE id = ?", m);
  auto refused = run(m);
  ASSERT_FALSE(refused);
  // A making answer that is refused, here for its repeated break, gives the same message as a
  // naming answer and likewise writes nothing.
  EXPECT_EQ(refused.error().message(), "the model did not name every chapter in fr, en");
  EXPECT_FALSE(stored(m));
}

}  // namespace
