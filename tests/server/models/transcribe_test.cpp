// Transcription's first two steps on an App made by New: the tracks that can be transcribed
// and those that want it, the queueing and its refusals, the voices extracted by real ffmpeg
// (the front centre by name, else every channel down-mixed), the pieces cut at real
// silences, the words made safe and moved to media time, and the listening that resumes
// after a failed piece without hearing any piece twice, against a speech model on 127.0.0.1.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>

#include "base/atomicfile.h"
#include "base/jsonvalue.h"
#include "http/api.h"
#include "server/models/guard.h"
#include "server/models/placed.h"
#include "server/models/sttapp.h"
#include "server/models/transcribe.h"
#include "support/eventually.h"

namespace brindel::stttest {
namespace {

using server::SttPiece;
using server::SttTarget;

// An error that carries no API status gives 0, so comparing the result with 400 fails plainly
// instead of reading an empty value.
int sttStatusOf(const base::Error& e) {
  auto a = http::asApiError(e);
  return a ? a->status : 0;
}

// Each row gives a duration and the silence mid-points, and the whole list of pieces is compared,
// so a gap, an overlap or a lost tail would show.
TEST(STTPieces, CutNearEveryFiveMinutesAtTheNearestSilence) {
  struct Case {
    const char* name;
    double duration;
    std::vector<double> mids;
    std::vector<SttPiece> want;
  };
  // The target is 300 s after the last cut, not a multiple of 300. With mid-points 280 and 305 the
  // cut falls at 305 (5 s off against 20 s), and the 395 s left stay whole. From a cut at 300 the
  // 400 s left are cut again at 600, and after a cut at 239.5 the next target is 539.5.
  const std::vector<Case> cases = {
      {"350 s is one piece", 350, {}, {{0, 350}}},
      {"700 s cut at the nearer mid-point, not again", 700, {280, 305}, {{0, 305}, {305, 700}}},
      {"450 s cut once", 450, {}, {{0, 300}, {300, 450}}},
      {"390 s not cut", 390, {}, {{0, 390}}},
      {"a mid-point 61 s off is not used", 700, {361}, {{0, 300}, {300, 600}, {600, 700}}},
      {"one 60.5 s off is", 700, {239.5}, {{0, 239.5}, {239.5, 539.5}, {539.5, 700}}},
      {"nor one at 150 s after the last cut", 700, {150, 450}, {{0, 300}, {300, 600}, {600, 700}}},
      {"2000 s in seven pieces", 2000, {}, {{0, 300}, {300, 600}, {600, 900}, {900, 1200}, {1200, 1500}, {1500, 1800},
                                            {1800, 2000}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(server::cutPieces(c.mids, c.duration), c.want);
  }
  // The key holds the piece's index and both bounds to three decimals. The partial state is looked
  // up by such keys, so a change of this format would make pieces already heard unrecognisable.
  EXPECT_EQ(server::pieceKey(3, {600, 900.5}), "3:600.000-900.500");
  // The second silence_end has no start of its own and is paired with the last one seen, 279.75,
  // which gives 144.375. The mid-points therefore come in log order, not sorted.
  EXPECT_EQ(server::silenceMids("[silencedetect @ 0x1] silence_start: 279.75\n[silencedetect @ 0x1] silence_end: 280.25 "
                                "| silence_duration: 0.5\nsilence_end: 9\nsilence_start: 300\nsilence_end: 301"),
            (std::vector<double>{280, 279.75 + (9 - 279.75) / 2, 300.5}));
}

TEST(STTPieces, TheSilencesOfARealVoiceFile) {
  fftest::TempDir dir;
  const std::string voice = dir.file("voice.ogg");
  // The silences have their mid-points at 280.25 and 305.25. The second is 5.25 s from the 300 s
  // target and the first 19.75 s, so the second wins and moves the next target to 605.25.
  voiceFile(voice, 720, {{280, 280.5}, {305, 305.5}});
  const auto pieces = server::sttPieces(base::background(), voice, 720);
  ASSERT_EQ(pieces.size(), 3u);
  EXPECT_NEAR(pieces[0].end, 305.25, 0.1) << "the silence nearer 300 s";
  EXPECT_NEAR(pieces[1].end, 605.25, 0.1) << "no silence near the second target: the target";
  // The last end is compared exactly because it is the duration passed in, not a value measured
  // from the audio.
  EXPECT_EQ(pieces[2].end, 720);
}

TEST(STTWords, AnswersMadeSafeAndMovedToMediaTime) {
  const double inf = std::numeric_limits<double>::infinity();
  const int64_t most = std::numeric_limits<int64_t>::max();
  llm::Heard h;
  h.duration = std::nan("");
  // Each word is text, start, end, confidence, speaker, with times relative to the piece. The four
  // cover a normal word, times outside the piece, an end before the start with the largest speaker
  // number, and infinite times with a negative speaker.
  h.words = {{"a", 1, 1.5, 0.9, 2}, {"b", -5, 1e9, 0, 0}, {"c", 400, 350, 0, most}, {"d", inf, -inf, 0, -3}};
  server::toMediaTime(h, 3, {600, 900});
  EXPECT_EQ(h.duration, 300) << "a duration that is not a number counts as the piece's length";
  struct Want {
    double start, end;
    int64_t speaker;
  };
  // Times are clamped to the piece's 300 s and then shifted by 600: 1 becomes 601, -5 becomes 600,
  // 400 becomes 900. An infinite time counts as 0, not as the nearest bound. Speaker 2 of piece 3
  // becomes 3 * 100 + 2 = 302, which keeps speakers of different pieces apart; 0 and negative
  // numbers give 0, and the largest value stays put instead of overflowing.
  const std::vector<Want> want = {{601, 601.5, 302}, {600, 900, 0}, {900, 900, most}, {600, 600, 0}};
  ASSERT_EQ(h.words.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(h.words[i].text);
    EXPECT_EQ(h.words[i].start, want[i].start);
    EXPECT_EQ(h.words[i].end, want[i].end);
    EXPECT_EQ(h.words[i].speaker, want[i].speaker);
  }
  // A negative, a too long and an infinite duration each fall back to the length of the piece, as
  // the NaN above does.
  for (double d : {-1.0, 302.0, inf}) {
    llm::Heard x;
    x.duration = d;
    server::toMediaTime(x, 0, {0, 300});
    EXPECT_EQ(x.duration, 300) << d;
  }

  // Five words go in and four come out, as the blank one is dropped. The space before "hello" must
  // survive, since it separates words once the texts are joined, while the Japanese and Korean
  // words get none added.
  const auto words = server::heardWords({{"日本", 1, 2, 0.5, 0}, {" hello ", 2, 3, 0.8, 101}, {"  ", 3, 4, 0, 0},
                                          {"ＡＢ", 4, 5, 0, 0}, {"한국", 5, 6, 0, 0}});
  ASSERT_EQ(words.size(), 4u);
  EXPECT_EQ(words[0].text, "日本");
  EXPECT_EQ(words[1].text, " hello");
  EXPECT_EQ(words[1].p, 0.8);
  EXPECT_EQ(words[1].speaker, 101);
  EXPECT_EQ(words[2].text, "ＡＢ");
  EXPECT_EQ(words[3].text, "한국");
}

TEST(STTVoices, TheFilterTakesTheCentreByNameOrMixesEveryChannel) {
  struct Case {
    int channels;
    const char* layout;
    const char* filter;
  };
  // The channel count alone cannot decide: 2.1 and 3.0 both have three channels, but only 3.0 has
  // a front centre. Likewise 6.0(front) has six channels and no FC, unlike 5.1(side). An unknown
  // layout passes through unchanged, because naming FC there could pick a channel that does not
  // exist.
  for (const Case& c : std::vector<Case>{{1, "mono", "anull"},
                                         {2, "stereo", "anull"},
                                         {3, "2.1", "anull"},
                                         {4, "quad", "anull"},
                                         {3, "3.0", "pan=mono|c0=FC"},
                                         {6, "5.1(side)", "pan=mono|c0=FC"},
                                         {7, "6.1", "pan=mono|c0=FC"},
                                         {8, "7.1", "pan=mono|c0=FC"},
                                         {5, "FL+FR+FC+BL+BR", "pan=mono|c0=FC"},
                                         {6, "6.0(front)", "anull"},
                                         {6, "", "anull"}}) {
    SCOPED_TRACE(c.layout);
    EXPECT_EQ(server::voiceFilter(c.channels, c.layout), c.filter);
  }
}

class Transcription : public ::testing::Test {
 protected:
  // A fatal failure in SetUp keeps the test body from running, so app() can dereference the
  // pointer without a check of its own.
  void SetUp() override { ASSERT_NE(f.app, nullptr); }
  server::App& app() { return *f.app; }
  // The store is made on first use and its id kept, so all stems of one test share a single row
  // and directory.
  int64_t storeId() {
    if (store_ == 0) {
      fs::create_directories(f.tmp.file("store"));
      store_ = f.exec("INSERT INTO stores(path, position, created_at) VALUES (?, 0, 0)", f.tmp.file("store"));
    }
    return store_;
  }
  // A subtitle stem of the media; info as JSON.
  void subStem(int64_t media, const std::string& lang, const std::string& info = "{}") {
    // Only the row is written, no file. The running number in the path keeps the stems of one test
    // apart.
    f.exec("INSERT INTO stems(media_id, kind, pass, store_id, path, size, codec, lang, info, origin, created_at) "
           "VALUES (?, 'sub', 0, ?, ?, 1, 'vtt', ?, ?, 'source', 0)",
           media, storeId(), "s" + std::to_string(++stems_) + ".vtt", lang, info);
  }
  // Reduces the tracks to their stream numbers, so that a test can compare selection and order in
  // one step.
  static std::vector<int64_t> streams(const std::vector<server::SourceAudioTrack>& tracks) {
    std::vector<int64_t> out;
    for (const auto& t : tracks) out.push_back(t.stream);
    return out;
  }
  // The mean volume of a file in dB (volumedetect).
  static double meanVolume(const std::string& path) {
    // The null muxer discards the audio, and the figure is read from ffmpeg's log text.
    auto a = ff::output(base::background(), {"-nostats", "-i", path, "-af", "volumedetect", "-f", "null", "-"});
    const size_t at = a.text.find("mean_volume: ");
    // The 13 skips the length of "mean_volume: ", and atof stops at the unit. A missing figure
    // gives -1000, which fails a loudness check rather than passing as 0 dB.
    return at == std::string::npos ? -1000 : std::atof(a.text.c_str() + at + 13);
  }

  STTApp f;
  // 0 means that no store has been made yet.
  int64_t store_ = 0;
  int stems_ = 0;
};

TEST_F(Transcription, TheMainTrackIsOfTheOriginalLanguageElseTheDefaultElseTheFirst) {
  struct Case {
    const char* name;
    std::vector<Audio> audio;
    std::string original;
    std::vector<int64_t> want;
  };
  // The audio entries are stream, language, title and default flag. The main track is expected
  // first and the others after it. In the first row "fr" must match the tag "fre" and beat the
  // default flag; in the last, an original of "und" must not match the track without a language,
  // so the default wins.
  const std::vector<Case> cases = {
      {"the original language", {{1, "eng", "", true}, {2, "fre"}}, "fr", {2, 1}},
      {"no original: the default", {{1, "eng"}, {2, "fre", "", true}}, "", {2, 1}},
      {"no default: the first", {{1, "eng"}, {2, "fre"}}, "de", {1, 2}},
      {"zxx dropped", {{1, "zxx", "", true}, {2, "ger"}}, "", {2}},
      {"an und original is no original", {{1, "", "", false}, {2, "eng", "", true}}, "und", {2, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int64_t m = f.media(c.audio);
    // Rows with an empty original are not placed in a film at all, which tests media that belongs
    // to no work.
    if (!c.original.empty()) transtest::placeInFilm(app(), m, c.original);
    EXPECT_EQ(streams(server::sttTracks(app(), m)), c.want);
  }
  EXPECT_TRUE(server::sttTracks(app(), 999999).empty());
  // A lone zxx track leaves nothing to choose, so the result is empty instead of falling back to
  // that track.
  EXPECT_FALSE(server::sttTrack(app(), f.media({{1, "zxx"}})));
}

TEST_F(Transcription, TargetsAndTheTracksThatWantSubtitles) {
  // The padded title must come back trimmed, "eng" as "en", and a missing language as "und".
  const int64_t m = f.media({{1, "eng", "", true}, {2, "eng", " Commentary "}, {3, "", "Director"}});
  EXPECT_EQ(server::sttTargets(app(), m),
            (std::vector<SttTarget>{{1, "en", "", true}, {2, "en", "Commentary", false}, {3, "und", "Director", false}}));
  const int64_t undFirst = f.media({{1, "", "", true}, {2, "eng"}});
  // The main flag is not limited to one track: both untitled tracks carry it here, while the
  // titled ones above do not.
  EXPECT_EQ(server::sttTargets(app(), undFirst), (std::vector<SttTarget>{{1, "und", "", true}, {2, "en", "", true}}));
  EXPECT_EQ(base::Json(server::sttTargets(app(), m)[1]).dump(),
            R"({"stream":2,"lang":"en","title":"Commentary","main":false})");

  // All want some: the und commentary is of no known language.
  EXPECT_EQ(server::sttWanted(app(), m), (std::vector<SttTarget>{{1, "en", "", true}, {2, "en", "Commentary", false}}));
  EXPECT_EQ(server::canTranscribe(app(), m), "en");
  // The en-GB stem and the external row bound to stream 2 together leave neither English track
  // wanting. The region is ignored when languages are compared.
  subStem(m, "en-GB");
  f.exec("INSERT INTO external_subs(fp, origin, path, lang, audio, added_at) VALUES (?, 'transcription', '/x.vtt', 'en', "
         "2, 0)",
         f.fpOf(m));
  EXPECT_TRUE(server::sttWanted(app(), m).empty());
  EXPECT_EQ(server::canTranscribe(app(), m), "");
}

TEST_F(Transcription, SubtitlesInALanguage) {
  const int64_t m = f.media({{1, "eng", "", true}});
  // "und" asks for subtitles in whatever language, so it is false only while no subtitle counts.
  EXPECT_FALSE(server::hasSubsIn(app(), m, "und")) << "no subtitles at all";
  subStem(m, "en", R"({"forced":true})");
  // This stem is bound to audio stream 2, so it must not pass for general French subtitles,
  // neither here nor in the second table.
  subStem(m, "fr", R"({"for_audio":2})");
  struct Case {
    const char* tag;
    bool want;
  };
  for (const Case& c : std::vector<Case>{{"en", false}, {"fr", false}, {"und", false}}) {
    SCOPED_TRACE(c.tag);
    EXPECT_EQ(server::hasSubsIn(app(), m, c.tag), c.want) << "forced and audio-bound renditions do not count";
  }
  // An explicit false and 0 must count the same as missing keys; testing merely for the presence
  // of the keys would reject this stem.
  subStem(m, "en-GB", R"({"forced":false,"for_audio":0})");
  subStem(m, "eng");
  // Tags match by language, so "en-US" is met by en-GB or eng. "e" must fail, which rules out a
  // bare prefix comparison.
  for (const Case& c : std::vector<Case>{{"en-US", true}, {"en", true}, {"und", true}, {"e", false}, {"fr", false}}) {
    SCOPED_TRACE(c.tag);
    EXPECT_EQ(server::hasSubsIn(app(), m, c.tag), c.want);
  }
}

TEST_F(Transcription, QueueingAndItsRefusals) {
  const int64_t m = f.media({{1, "eng"}, {4, "fre", "", true}});
  const int64_t mute = f.media({{1, "zxx"}});
  // A stream of -1 asks for the main track.
  auto q = server::enqueueTranscription(app(), m, -1);
  ASSERT_TRUE(q) << q.error().message();
  // The job stores the stream index, 4, and not the track's position in the list, which would be
  // 1.
  EXPECT_EQ(f.value<std::string>("SELECT arg FROM jobs WHERE id = ?", *q), "4") << "the main track";
  EXPECT_EQ(f.value("SELECT priority FROM jobs WHERE id = ?", *q), 46);
  // A job already queued for stream 4 does not block another track of the same media.
  EXPECT_TRUE(server::enqueueTranscription(app(), m, 1));
  struct Case {
    const char* name;
    int64_t media, stream;
    const char* error;
  };
  // Stream 0 is a real request for an index this media lacks and must not be taken for "choose
  // one", which only -1 means here.
  for (const Case& c : std::vector<Case>{{"zxx only", mute, -1, "no audio track to listen to"},
                                         {"no such stream", m, 0, "no audio track to listen to"},
                                         {"no such media", 999999, -1, "no audio track to listen to"}}) {
    SCOPED_TRACE(c.name);
    auto r = server::enqueueTranscription(app(), c.media, c.stream);
    ASSERT_FALSE(r);
    EXPECT_EQ(sttStatusOf(r.error()), 400);
    EXPECT_EQ(r.error().message(), c.error);
  }
  // The first flag takes the speech model away. The media and track are the ones accepted above,
  // so the refusal can only come from the setup.
  f.setModels(false, true);
  auto r = server::enqueueTranscription(app(), m, -1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "speech recognition is not set up");
  EXPECT_FALSE(server::sttReady(app()));
}

TEST_F(Transcription, TheJobsFinalRefusals) {
  const int64_t m = f.media({{1, "eng"}});
  struct Case {
    const char* name;
    std::string kind, arg;
    const char* error;
  };
  // "1x" must be refused whole, as a lenient parse would run track 1. The last row names a track
  // that exists, so the job gets as far as looking for audio and finds none.
  for (const Case& c : std::vector<Case>{{"not a number", "transcribe", "1x", "invalid track"},
                                         {"no audio stream of that index", "sttprep", "0", "no such audio track"},
                                         {"no source, no rendition", "sttprep", "1", "source unavailable"}}) {
    SCOPED_TRACE(c.name);
    auto r = f.run(c.kind, m, c.arg);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
    EXPECT_EQ(r.error().kind(), base::ErrorKind::Final);
  }
  // A rendition of the track whose file is not in its store.
  f.exec("INSERT INTO stems(media_id, kind, pass, store_id, path, size, codec, channels, info, origin, created_at) "
         "VALUES (?, 'audio', 0, ?, 'gone.m4a', 1, 'aac', 2, '{\"track\":0}', 'source', 0)",
         m, storeId());
  // The message changes from "source unavailable", which shows that the rendition was found: its
  // track 0 is the position among the audio tracks, while the job's argument 1 is the stream
  // index.
  auto r = f.run("sttprep", m, "1");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "store unavailable");
  f.setModels(false, false);
  r = f.run("transcribe", m, "1");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "no speech model is set up");
  // Checked after all the refusals, so none of them may leave a temporary file behind.
  EXPECT_TRUE(f.tmpFiles().empty());
}

TEST_F(Transcription, VoicesOfTwoOneAndQuadTracksAreHeardFromTheirFronts) {
  // The voice is in the front left and right only; the third channel (LFE of 2.1, back left
  // of quad) is silent, and so is every channel but the centre of the 5.1 track.
  const std::string file = f.tmp.file("film.mkv");
  // One tone is split in three because a filter output can be used only once. The 0*c0 terms keep
  // the silent channels present, and FLAC is lossless, so they stay silent in the file.
  fftest::ffmpegOrDie({"-f", "lavfi", "-i", "sine=f=300:d=8", "-filter_complex",
                       "[0]asplit=3[a][b][c];[a]pan=2.1|FL=c0|FR=c0|LFE=0*c0[x];[b]pan=quad|FL=c0|FR=c0|BL=0*c0|BR=0*c0[y];"
                       "[c]pan=5.1|FL=0*c0|FR=0*c0|FC=c0|LFE=0*c0|BL=0*c0|BR=0*c0[z]",
                       "-map", "[x]", "-map", "[y]", "-map", "[z]", "-c:a", "flac", file});
  // The stream indices 0, 1 and 2 follow the order of the -map options, and the layouts match the
  // pan filters above.
  const int64_t m = f.media({{0, "eng", "", true, 3, "2.1"}, {1, "eng", "", false, 4, "quad"}, {2, "eng", "", false, 6, "5.1"}}, 8);
  f.source(m, file);
  for (int stream : {0, 1, 2}) {
    SCOPED_TRACE(stream);
    ASSERT_TRUE(f.run("sttprep", m, std::to_string(stream)));
    const std::string voice = f.tmpFile(fmt::format("stt-{}-{}.ogg", m, stream));
    ASSERT_TRUE(fs::exists(voice));
    // Taking the third channel by number would give silence for 2.1 and quad, and skipping the
    // centre would give silence for 5.1. Either falls far below -40 dB.
    EXPECT_GT(meanVolume(voice), -40) << "a voice, not silence";
  }
  EXPECT_EQ(f.tmpFiles(), (std::vector<std::string>{fmt::format("stt-{}-0.ogg", m), fmt::format("stt-{}-1.ogg", m),
                                                    fmt::format("stt-{}-2.ogg", m)}))
      << "no voice being made is left";
  // Each extraction queues its own listening job, so three tracks of one media give three jobs.
  EXPECT_EQ(f.value("SELECT COUNT(*) FROM jobs WHERE kind = 'transcribe' AND ref = ? AND state = 'queued'", m), 3);
}

TEST_F(Transcription, AFailedExtractionLeavesNoVoiceBeingMade) {
  const std::string file = f.tmp.file("film.mkv");
  // The file exists but is no media, so the job gets past the source check and fails in ffmpeg
  // itself.
  fftest::writeFile(file, "not a film at all");
  const int64_t m = f.media({{1, "eng"}}, 8);
  f.source(m, file);
  auto r = f.run("sttprep", m, "1");
  ASSERT_FALSE(r);
  // Only the start of the message is fixed; what follows depends on the failure.
  EXPECT_TRUE(r.error().message().starts_with("the voices could not be extracted: ")) << r.error().message();
  EXPECT_TRUE(f.tmpFiles().empty());
  EXPECT_EQ(f.queued("transcribe", m), 0);
}

TEST_F(Transcription, AFailedPieceIsHeardOnTheRerunAndNoPieceTwice) {
  const int64_t m = f.media({{1, "eng", "", true}}, 2000);
  fs::create_directories(f.temp.dir / "tmp");
  // Writing the voice where the job looks for it skips the extraction. Its 2000 s give seven
  // pieces, with indices 0 to 6.
  voiceFile(f.tmpFile(fmt::format("stt-{}-1.ogg", m)), 2000);
  // Index 3 is the fourth piece, 900 to 1200 s. It fails a single time, so the rerun can succeed.
  f.listener.failOnce(3);

  auto r = f.run("transcribe", m, "1");
  ASSERT_FALSE(r);
  EXPECT_EQ(f.tmpFiles(), std::vector<std::string>{fmt::format("stt-{}-1.ogg", m)}) << "the voice stays, no piece file";
  const std::string out = server::sttOut(app(), f.fpOf(m), 1);
  auto state = base::parseJSON(*base::readFile(out + ".heard.partial.json"));
  ASSERT_TRUE(state);
  EXPECT_EQ((*state)["model"], kSpeechModel);
  // The pieces heard beside the failed one (those started before it failed) are kept.
  EXPECT_EQ((*state)["pieces"].size(), f.listener.heard().size());
  // Pieces are heard side by side, so the number finished by the time of the failure varies.
  // Pieces 0, 1 and 2 start before the failing one, hence at least three.
  EXPECT_GE(f.listener.heard().size(), 3u);
  EXPECT_TRUE((*state)["pieces"].contains("2:600.000-900.000"));
  EXPECT_FALSE((*state)["pieces"].contains("3:900.000-1200.000"));
  // The words file appears only when the whole track is heard, because its presence makes a later
  // run skip the listening.
  EXPECT_FALSE(fs::exists(out + ".words.json"));

  ASSERT_TRUE(f.run("transcribe", m, "1"));
  std::vector<int> heard = f.listener.heard();
  // Parallel pieces finish in no fixed order, so the indices are sorted before the comparison. A
  // duplicate would still show, as the list keeps it.
  std::sort(heard.begin(), heard.end());
  EXPECT_EQ(heard, (std::vector<int>{0, 1, 2, 3, 4, 5, 6})) << "every piece heard once over both runs";
  // The shortest piece is the last, 1800 to 2000 s; the limit of 199 leaves room for the encoder's
  // rounding.
  for (double len : f.listener.lengths()) EXPECT_GT(len, 199);
  EXPECT_TRUE(f.tmpFiles().empty()) << "the voice goes on success";
  EXPECT_FALSE(fs::exists(out + ".heard.partial.json"));
  EXPECT_EQ(f.queued("sttwrite", m), 1);

  auto words = base::parseJSON(*base::readFile(out + ".words.json"));
  ASSERT_TRUE(words);
  server::Heard h = words->get<server::Heard>();
  EXPECT_EQ(h.version, 4);
  EXPECT_EQ(h.model, kSpeechModel);
  EXPECT_EQ(h.stream, 1);
  EXPECT_EQ(h.lang, "en");
  ASSERT_FALSE(h.words.empty());
  EXPECT_EQ(h.words.front().text, " word0");
  // Guards the speaker check in the loop: without it, a result with no words between 900 and 1200
  // s would pass unnoticed.
  bool third = false;
  for (const auto& w : h.words) {
    EXPECT_LE(w.end, 2000.5);
    if (w.start > 900 && w.start < 1200) {
      third = true;
      // Piece index 3 moves the local speakers 1 and 2 to 301 and 302.
      EXPECT_TRUE(w.speaker == 301 || w.speaker == 302) << "speaker " << w.speaker << " of the fourth piece";
    }
  }
  EXPECT_TRUE(third);
  // Each request named the track's language and the piece's file.
  for (const Form& form : f.listener.forms()) {
    EXPECT_NE(std::find(form.fields.begin(), form.fields.end(), std::pair<std::string, std::string>{"language", "en"}),
              form.fields.end());
    EXPECT_TRUE(form.fileName.starts_with("listen-"));
  }

  // The words are there: another run goes straight on to writing.
  f.exec("DELETE FROM jobs WHERE kind = 'sttwrite'");
  // The old sttwrite job was deleted so that the count below can come only from this run. The
  // voice file is already gone, so the words must be looked for before the voice, or the job would
  // extract it again.
  const size_t before = f.listener.heard().size();
  ASSERT_TRUE(f.run("transcribe", m, "1"));
  EXPECT_EQ(f.listener.heard().size(), before);
  EXPECT_EQ(f.queued("sttwrite", m), 1);
}

TEST_F(Transcription, ATrackWithoutADurationIsHeardWholeAndAnUndTrackTakesTheHeardLanguage) {
  // The media has duration 0 and a track without a language, so both must come from the listening
  // itself.
  const int64_t m = f.media({{1, "", "", true}}, 0);
  fs::create_directories(f.temp.dir / "tmp");
  voiceFile(f.tmpFile(fmt::format("stt-{}-1.ogg", m)), 30);
  ASSERT_TRUE(f.run("transcribe", m, "1"));
  ASSERT_EQ(f.listener.lengths().size(), 1u);
  EXPECT_NEAR(f.listener.lengths()[0], 30, 0.5) << "the voice file's own length, not one second";
  for (const Form& form : f.listener.forms())
    for (const auto& [k, v] : form.fields) EXPECT_NE(k, "language") << "no hint for an und track";
  auto words = base::parseJSON(*base::readFile(server::sttOut(app(), f.fpOf(m), 1) + ".words.json"));
  ASSERT_TRUE(words);
  // The track gave no language, so this value comes from the model's answer.
  EXPECT_EQ((*words)["lang"], "en");
}

TEST_F(Transcription, WithoutAVoiceFileTheVoicesAreExtractedFirst) {
  const int64_t m = f.media({{1, "eng"}});
  // The missing voice is no failure: the job succeeds after handing over to the extraction, and
  // sends nothing to the model.
  ASSERT_TRUE(f.run("transcribe", m, "1"));
  EXPECT_EQ(f.queued("sttprep", m), 1);
  EXPECT_TRUE(f.listener.heard().empty());
}

TEST_F(Transcription, ACancelledListeningLeavesNoPieceFile) {
  const int64_t m = f.media({{1, "eng"}}, 700);
  fs::create_directories(f.temp.dir / "tmp");
  voiceFile(f.tmpFile(fmt::format("stt-{}-1.ogg", m)), 700);
  // The long delay holds the answers back, so the cancellation arrives while requests are still
  // open.
  f.fake.delay(Listener::kRoute, std::chrono::seconds(60));
  auto [ctx, cancel] = base::withCancel(f.app->ctx);
  base::Result<void> r;
  // The context is copied into the closure, so the pointer passed to the job stays valid while the
  // thread runs.
  std::thread job([&, c = ctx] { r = f.run("transcribe", m, "1", &c); });
  // Waiting for two requests makes sure that pieces have been cut and are in flight; cancelling
  // sooner could end the job before there was anything to clean up.
  ASSERT_TRUE(f.fake.waitForRequests(2, std::chrono::seconds(60)));
  cancel(base::Error("stopped"));
  // The join must come before r is read, as the job's thread writes it.
  job.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(f.tmpFiles(), std::vector<std::string>{fmt::format("stt-{}-1.ogg", m)});
}

TEST_F(Transcription, AStopRefusesTheNextPieceAndCancelsTheQueuedSteps) {
  const int64_t m = f.media({{1, "eng"}}, 30);
  fs::create_directories(f.temp.dir / "tmp");
  voiceFile(f.tmpFile(fmt::format("stt-{}-1.ogg", m)), 30);
  for (const char* kind : {"sttprep", "transcribe", "sttwrite"})
    f.exec("INSERT INTO jobs(kind, ref, arg, state, created_at) VALUES (?, ?, '1', 'queued', 0)", kind, m);
  // The stop reaches all three steps of the chain, so no later step can carry on by itself.
  server::stopAI(app(), "billing", "the provider refused the account");
  EXPECT_EQ(f.value("SELECT COUNT(*) FROM jobs WHERE ref = ? AND state = 'cancelled'", m), 3);
  // The job is run directly, past its cancelled row, to show that the listening checks the stop
  // itself before sending a piece.
  auto r = f.run("transcribe", m, "1");
  ASSERT_FALSE(r);
  EXPECT_TRUE(f.listener.heard().empty());
  EXPECT_TRUE(f.listener.forms().empty()) << "nothing was sent";
  // The extracted voice is kept, while the piece cut from it is not.
  EXPECT_EQ(f.tmpFiles(), std::vector<std::string>{fmt::format("stt-{}-1.ogg", m)});
  auto q = server::enqueueTranscription(app(), m, 1);
  EXPECT_FALSE(q) << "the queue refuses it while stopped";
}

TEST_F(Transcription, TheCharactersNamesOfTheWork) {
  const int64_t m = f.media({{1, "eng"}});
  const int64_t film = transtest::placeInFilm(app(), m, "en");
  const int64_t person = f.exec("INSERT INTO people(name) VALUES ('Someone')");
  int pos = 0;
  // The names come in credit order, trimmed. The empty one is skipped, and the second "Amélie" is
  // a duplicate only after the first is trimmed, so trimming has to come before the comparison.
  for (const char* c : {" Amélie ", "", "Nino", "Amélie", "Raymond"})
    f.exec("INSERT INTO credits(person_id, work_id, role, character, position) VALUES (?, ?, 'cast', ?, ?)", person, film,
           c, ++pos);
  // Position 0 would put this credit first, so its absence from the result shows that the role is
  // filtered.
  f.exec("INSERT INTO credits(person_id, work_id, role, character, position) VALUES (?, ?, 'crew', 'Director', 0)",
         person, film);
  EXPECT_EQ(server::sttNames(app(), m), (std::vector<std::string>{"Amélie", "Nino", "Raymond"}));
}

}  // namespace
}  // namespace brindel::stttest
