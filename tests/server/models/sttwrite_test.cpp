// The writing of subtitles from the words heard, on an App made by New: the words file made
// into a WebVTT file by rule without a chat model and rewritten in batches with one (a chat
// model on 127.0.0.1), the model's empty and skipped cues, a text that tries to add cues, the
// batches' input, the resume after a failed batch, the files of a track that is not main, and
// the job's final refusals.
#include <gtest/gtest.h>

#include "base/atomicfile.h"
#include "base/jsonvalue.h"
#include "base/text.h"
#include "server/models/sttapp.h"
#include "server/models/detail/sttwrite.h"
#include "server/models/transcribe.h"
#include "server/subs/external.h"
#include "subs/vtt.h"

namespace brindel::stttest {
namespace {

using transtest::Fault;

// Turns heard words into subtitles and checks the result: a fixture stores a words file for one
// track, the sttwrite job runs on it, and the tests read back the WebVTT file, its external_subs
// row and the files left behind. The words file has to be there before the job runs, and a
// successful run uses it up. With a chat model set, the fake's log and faults show what was asked
// and how odd answers are handled. The last test calls the prompt builder directly.
norm::Word heardWord(double start, double end, std::string text) {
  norm::Word w;
  w.start = start;
  w.end = end;
  w.text = std::move(text);
  return w;
}

// Stream 1 acts as the main track, so its subtitles are tied to no audio track, while those of
// stream 2, the commentary, are tied to it. A failed assertion in SetUp keeps the test body from
// running.
class Writing : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(f.app, nullptr);
    m = f.media({{1, "eng", "", true}, {2, "eng", "Commentary"}});
  }
  std::string out(int stream = 1) { return server::sttOut(*f.app, f.fpOf(m), stream); }
  // A words file of the sentences, each alone 2 s apart (the first as long as given).
  void words(const std::vector<std::string>& sentences, int stream = 1, int version = 4, double first = 0.5) {
    // A whole sentence is stored as one heard word, and the next start lies the word's length plus
    // 3 further on. With the default lengths the starts are 0, 3.5, 7 and so on, which the test of
    // cue times counts on.
    server::Heard h;
    h.version = version;
    h.model = kSpeechModel;
    h.stream = stream;
    h.lang = "en";
    double at = 0;
    for (size_t i = 0; i < sentences.size(); ++i) {
      const double len = i == 0 ? first : 0.5;
      h.words.push_back(heardWord(at, at + len, " " + sentences[i]));
      at += len + 3;
    }
    ASSERT_TRUE(server::subsDir(*f.app, f.fpOf(m)));
    ASSERT_TRUE(base::writeFileAtomic(out(stream) + ".words.json", base::dumpJSON(base::Json(h))));
  }
  static std::vector<std::string> numbered(int n) {
    std::vector<std::string> s;
    for (int i = 0; i < n; ++i) s.push_back("Line " + std::to_string(i) + ".");
    return s;
  }
  subs::VTT vtt(int stream = 1) {
    auto t = base::readFile(out(stream) + ".vtt");
    return subs::parseVTTText(t ? *t : "");
  }
  std::string release() {
    return f.value<std::string>("SELECT COALESCE(release, '') FROM external_subs WHERE fp = ?", f.fpOf(m));
  }

  STTApp f;
  int64_t m = 0;
};

TEST_F(Writing, WithoutAChatModelTheWordsAreCleanedByRule) {
  words({"um, we should go.", "uh mm really long sentence that goes on and on past the width of a line."});
  ASSERT_TRUE(f.run("sttwrite", m, "1"));
  const subs::VTT made = vtt();
  ASSERT_EQ(made.cues.size(), 2u);
  EXPECT_EQ(made.head, std::vector<std::string>{"WEBVTT"});
  EXPECT_EQ(made.cues[0].text, "We should go.");
  EXPECT_EQ(made.cues[1].text, "Really long sentence that goes on\nand on past the width of a line.");
  EXPECT_EQ(made.cues[0].id, "");
  // The word lasts 0.5 s, yet its cue has to stay up for 5/6 s.
  EXPECT_EQ(made.cues[0].timing, subs::timing(0, 5.0 / 6.0));

  const auto rows = server::externalSubsWhere(*f.app, "fp = ?", f.fpOf(m));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].origin, "transcription");
  EXPECT_EQ(rows[0].extID, "1");
  EXPECT_EQ(rows[0].lang, "en");
  EXPECT_EQ(rows[0].audio, 0) << "the main track's subtitles belong to no audio track";
  EXPECT_EQ(release(), kSpeechModel);
  EXPECT_EQ(f.subsFiles(m), std::vector<std::string>{f.fpOf(m) + "-stt-1.vtt"}) << "words and state files gone";
  EXPECT_EQ(f.queued("subs", m), 1);

  auto again = f.run("sttwrite", m, "1");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "nothing heard yet: transcribe it again");
}

TEST_F(Writing, AChatModelRewritesInBatchesOfEighty) {
  f.setModels(true, true);
  // The first cue is 1.74 s of speech: it stays up 2.04 s.
  words(numbered(170), 1, 4, 1.74);
  f.chat.fault({.kind = Fault::Kind::Empty, .id = 5});
  f.chat.fault({.kind = Fault::Kind::Skip, .id = 100});
  ASSERT_TRUE(f.run("sttwrite", m, "1"));

  std::vector<size_t> sizes;
  for (const auto& b : f.chat.batches()) sizes.push_back(b.size());
  // 170 cues make batches of 80, 80 and 10; sorting the sizes keeps the check free of the order of
  // arrival.
  std::sort(sizes.begin(), sizes.end());
  EXPECT_EQ(sizes, (std::vector<size_t>{10, 80, 80}));
  for (const base::Json& in : f.chat.inputs()) {
    const int first = in["cues"][0]["id"].get<int>();
    const size_t n = in["cues"].size();
    // Four neighbouring cues go along on either side as context, except at the ends of the track:
    // for the batch that starts at 160, 160 + 10 is 170, so nothing follows.
    EXPECT_EQ(in["before"].size(), first == 0 ? 0u : 4u);
    EXPECT_EQ(in["after"].size(), first + n == 170 ? 0u : 4u);
    if (first == 0) {
      // The 2.04 s are given with one decimal, and 34 characters agree with 17 a second rounded
      // down from 34.68.
      EXPECT_EQ(in["cues"][0]["seconds"], 2.0);
      EXPECT_EQ(in["cues"][0]["max_chars"], 34);
      EXPECT_EQ(in["cues"][1]["seconds"], 0.8);
      EXPECT_EQ(in["cues"][1]["text"], "Line 1.");
    }
  }

  const subs::VTT made = vtt();
  ASSERT_EQ(made.cues.size(), 169u) << "the empty text is noise";
  EXPECT_EQ(made.cues[0].text, "[fr] Line 0.");
  EXPECT_EQ(made.cues[5].text, "[fr] Line 6.");
  EXPECT_EQ(made.cues[99].text, "Line 100.") << "a skipped cue keeps its words";
  EXPECT_EQ(release(), std::string(kSpeechModel) + " \xC2\xB7 " + kChatModel);
  EXPECT_EQ(f.subsFiles(m), std::vector<std::string>{f.fpOf(m) + "-stt-1.vtt"});
}

TEST_F(Writing, AModelTextNeverAddsCuesNorMovesThem) {
  f.setModels(true, true);
  words(numbered(5));
  // In WebVTT a blank line ends a cue and a timing line opens another, so this text written out
  // raw would yield extra cues.
  f.chat.fault({.kind = Fault::Kind::Inject, .id = 2, .text = "a\n\n00:00:00.000 --> 99:00:00.000\nWEBVTT\n\nNOTE x\nmore"});
  ASSERT_TRUE(f.run("sttwrite", m, "1"));
  const subs::VTT made = vtt();
  ASSERT_EQ(made.cues.size(), 5u);
  for (size_t i = 0; i < made.cues.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(made.cues[i].times().first, 3.5 * double(i)) << "times come from the words";
    EXPECT_EQ(made.cues[i].text.find("-->"), std::string::npos);
    EXPECT_LE(base::split(made.cues[i].text, "\n").size(), 2u);
  }
}

TEST_F(Writing, AFailedBatchIsAskedAgainAloneOnTheRerun) {
  f.setModels(true, true);
  words(numbered(170));
  // Cue 165 lies in the last batch, 160 to 169, so the 160 texts of the two full batches are kept
  // in the partial file. The words file stays for the rerun, and no WebVTT file appears before the
  // whole is done.
  f.chat.fault({.kind = Fault::Kind::Refuse, .id = 165, .after = 3, .status = 500});
  auto r = f.run("sttwrite", m, "1");
  ASSERT_FALSE(r);
  auto state = base::parseJSON(*base::readFile(out() + ".partial.json"));
  ASSERT_TRUE(state);
  EXPECT_EQ((*state)["model"], kChatModel);
  EXPECT_EQ((*state)["done"].size(), 160u);
  EXPECT_TRUE(fs::exists(out() + ".words.json"));
  EXPECT_FALSE(fs::exists(out() + ".vtt"));

  const size_t before = f.chat.batches().size();
  ASSERT_TRUE(f.run("sttwrite", m, "1"));
  auto batches = f.chat.batches();
  ASSERT_EQ(batches.size(), before + 1);
  EXPECT_EQ(batches.back().size(), 10u);
  EXPECT_EQ(batches.back().front(), 160);
  EXPECT_EQ(vtt().cues.size(), 170u);
}

TEST_F(Writing, SubtitlesOfATrackThatIsNotMainBelongToIt) {
  words({"Here we see the director's chair."}, 2);
  ASSERT_TRUE(f.run("sttwrite", m, "2"));
  const auto rows = server::externalSubsWhere(*f.app, "fp = ?", f.fpOf(m));
  ASSERT_EQ(rows.size(), 1u);
  // Here 0 stands for no track, so stream 2 is given as 3, while the database column queried below
  // holds the stream's own index, 2.
  EXPECT_EQ(rows[0].audio, 3) << "stream 2, counted from 1";
  EXPECT_EQ(rows[0].title, "Commentary");
  EXPECT_EQ(rows[0].path, out(2) + ".vtt");
  EXPECT_EQ(f.value("SELECT audio FROM external_subs WHERE id = ?", rows[0].id), 2);
}

TEST_F(Writing, TheJobsFinalRefusals) {
  struct Case {
    const char* name;
    std::string arg;
    int version;
    std::vector<std::string> said;
    const char* error;
    bool wordsStay;
  };
  const std::vector<Case> cases = {
      {"not a number", "one", 4, {"Hi."}, "invalid track", true},
      {"an older version", "1", 3, {"Hi."}, "heard by an older version: transcribe it again", false},
      {"nothing said", "1", 4, {}, "no speech heard", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The file is written anew for each case, since the refusal of an older version deletes it,
    // while a bad track number or an empty word list leaves it in place.
    words(c.said, 1, c.version);
    auto r = f.run("sttwrite", m, c.arg);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
    EXPECT_EQ(r.error().kind(), base::ErrorKind::Final);
    EXPECT_EQ(fs::exists(out() + ".words.json"), c.wordsStay);
  }
  ASSERT_TRUE(base::writeFileAtomic(out() + ".words.json", "{not json"));
  auto r = f.run("sttwrite", m, "1");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "nothing heard yet: transcribe it again");
}

TEST(STTPrompt, TheInstructionsThenTheContext) {
  const std::string p = server::sttPrompt("French", "Le Film", "A story.", {"Amélie", "Nino"});
  size_t at = 0;
  for (const char* part : {"professional subtitler", "in French", "speech recognition model", "hesitations",
                           "\"max_chars\"", "\"- \"", "At most two lines", "empty text", "Never merge", "JSON only",
                           "\n\nTitle: Le Film", "\nOverview: A story.", "\nCharacters: Amélie, Nino"}) {
    const size_t next = p.find(part, at);
    ASSERT_NE(next, std::string::npos) << part;
    // The search goes on from the last match, so the parts have to stand in the prompt in this
    // order.
    at = next;
  }
  EXPECT_EQ(server::sttPrompt("French", "", "", {}).find("Title:"), std::string::npos);
}

}  // namespace
}  // namespace brindel::stttest
