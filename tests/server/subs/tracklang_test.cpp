// The track corrections: the setters' answers for each kind of key and value, what each one
// carries into stems, rows, the direct-play description, the stored probe and the stem file
// names, the commentary flags, the tracks without a language and their bulk naming.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/text.h"
#include "db/read.h"
#include "http/api.h"
#include "server/library/storednames.h"
#include "server/pipeline/media.h"
#include "server/playback/playercaps.h"
#include "server/playback/plan.h"
#include "server/playback/plays.h"
#include "server/subs/seams.h"
#include "server/subs/tracklang.h"
#include "subs/fixture.h"

namespace substest {
namespace {

// A film's probe: video 0; audio 1 (untagged), 2 ("eng"), 3 ("eng", a commentary by its
// title); subtitles 4 (text, untagged) and 5 (DVD pictures).
const char* kProbe = R"({"format":{"duration":"10"},"streams":[
  {"index":0,"codec_type":"video","codec_name":"h264"},
  {"index":1,"codec_type":"audio","codec_name":"aac","channels":2},
  {"index":2,"codec_type":"audio","codec_name":"aac","channels":6,"tags":{"language":"eng"}},
  {"index":3,"codec_type":"audio","codec_name":"aac","channels":2,"tags":{"language":"eng","title":"Director's Commentary"}},
  {"index":4,"codec_type":"subtitle","codec_name":"subrip"},
  {"index":5,"codec_type":"subtitle","codec_name":"dvd_subtitle"}]})";

// The outcome of a setter: "ok", or the status and message of its refusal.
std::string outcome(const base::Result<void>& r) {
  // A refusal reads as its status and message, such as 400 invalid track; a failure without an API
  // status starts with error, so it cannot pass for a refusal.
  if (r) return "ok";
  auto a = http::asApiError(r.error());
  return a ? std::to_string(a->status) + " " + a->msg : "error " + r.error().message();
}

class TrackLang : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(f.app);
    probe(kProbe);
  }
  // Replaces the probe already stored for the fingerprint, so a test can swap the film's streams
  // after SetUp has run.
  void probe(const std::string& json) {
    f.exec("INSERT INTO source_probes(fp, zprobe) VALUES (?, zprobe(?)) ON CONFLICT(fp) DO UPDATE SET "
           "zprobe = excluded.zprobe",
           kFP, json);
  }
  // An audio stem of the source at a position among its audio streams.
  int64_t audio(int pos, std::string lang = "", int channels = 2, bool night = false) {
    // The position counts audio streams from 0, so position 0 is stream 1 of kProbe, the key s1.
    const int64_t id = f.stem({.kind = "audio", .lang = std::move(lang), .codec = "aac", .track = pos});
    f.exec("UPDATE stems SET channels = ? WHERE id = ?", channels, id);
    // json() makes the member a JSON true; the bare text would be stored as a string.
    if (night) f.exec("UPDATE stems SET info = json_set(info, '$.night', json('true')) WHERE id = ?", id);
    return id;
  }
  // Counts the media's subs jobs in any state, so 0 means that none was ever queued.
  int64_t subs() { return f.value("SELECT COUNT(*) FROM jobs WHERE kind = 'subs' AND ref = ?", f.media); }
  std::string langOf(int64_t stem) { return f.value<std::string>("SELECT lang FROM stems WHERE id = ?", stem); }
  std::string infoOf(int64_t stem) { return f.value<std::string>("SELECT info FROM stems WHERE id = ?", stem); }
  // The language the stem's file name says: the part after its track ("p1.audio.t0.fr…") or
  // after an external file's key ("ext.ocr-5.it…").
  std::string nameLang(int64_t stem) {
    const auto path = f.value<std::string>("SELECT path FROM stems WHERE id = ?", stem);
    // The path in the table must name a file that exists, so a row renamed without its file fails
    // here.
    EXPECT_TRUE(std::filesystem::exists(f.storeDir + "/" + path)) << path;
    const auto parts = base::split(std::filesystem::path(path).filename().string(), ".");
    // Split at the dots, p1.audio.t0.fr has its language at index 3 and ext.ocr-5.it at index 2. A
    // name with fewer parts gives a text that equals no language.
    const size_t at = !parts.empty() && parts[0] == "ext" ? 2 : 3;
    return parts.size() > at ? parts[at] : "unreadable " + path;
  }
  // A row of another media's fingerprint.
  int64_t foreignRow() {
    // A second source with a row of its own; the setters must not reach it through the first
    // media, though its id is valid.
    const char* other = "cd00000000000000000000000000000000000002";
    f.exec("INSERT INTO source_files(fp, size, first_seen) VALUES (?, 1, 0)", other);
    return f.exec("INSERT INTO external_subs(fp, origin, path, lang, added_at) VALUES (?, 'file', '/x.srt', 'en', 0)",
                  other);
  }

  SubsApp f;
};

TEST_F(TrackLang, SettersAnswerEachKeyAndValue) {
  const int64_t file = f.row({.path = f.sourceFile("film.fr.srt")});
  const int64_t foreign = foreignRow();
  const std::string x = "x" + std::to_string(file), other = "x" + std::to_string(foreign);
  using server::setTrackCommentary, server::setTrackForced, server::setTrackLang;
  server::App& app = *f.app;
  const int64_t m = f.media;
  // The setters run while the table is being filled, from top to bottom, so each call sees what
  // the earlier ones stored. The loop below merely compares the outcomes.
  struct Case {
    const char* what;
    base::Result<void> got;
    const char* want;
  } cases[] = {
      {"mul", setTrackLang(app, m, "s2", "mul"), "400 unknown language"},
      {"und", setTrackLang(app, m, "s2", "und"), "400 unknown language"},
      {"empty", setTrackLang(app, m, "s2", ""), "400 unknown language"},
      {"four letters", setTrackLang(app, m, "s2", "abcd"), "400 unknown language"},
      {"no such base", setTrackLang(app, m, "s2", "qq"), "400 unknown language"},
      {"mul on a file", setTrackLang(app, m, x, "mul"), "400 unknown language"},
      {"zxx on audio", setTrackLang(app, m, "s1", "zxx"), "ok"},
      {"zxx on a subtitle", setTrackLang(app, m, "s4", "zxx"), "400 invalid track"},
      {"zxx on a file", setTrackLang(app, m, x, "zxx"), "400 invalid track"},
      {"zxx on a file whose id is an audio stream", setTrackLang(app, m, "x" + std::to_string(1), "zxx"),
       "400 invalid track"},
      {"fre", setTrackLang(app, m, "s2", "fre"), "ok"},
      {"a file", setTrackLang(app, m, x, "de"), "ok"},
      {"a track key", setTrackLang(app, m, "t3", "fr"), "400 invalid track"},
      {"no number", setTrackLang(app, m, "s", "fr"), "400 invalid track"},
      {"not decimal", setTrackLang(app, m, "s1a", "fr"), "400 invalid track"},
      {"empty key", setTrackLang(app, m, "", "fr"), "400 invalid track"},
      {"no such stream", setTrackLang(app, m, "s99", "fr"), "400 invalid track"},
      {"the video", setTrackLang(app, m, "s0", "fr"), "400 invalid track"},
      {"another media's file", setTrackLang(app, m, other, "fr"), "404 not found"},
      {"no such file", setTrackLang(app, m, "x999", "fr"), "404 not found"},
      {"no such media", setTrackLang(app, 999, "s1", "fr"), "404 not found"},
      {"forced audio", setTrackForced(app, m, "s1", true), "400 invalid track"},
      {"forced subtitle", setTrackForced(app, m, "s4", true), "ok"},
      {"forced file", setTrackForced(app, m, x, true), "ok"},
      {"forced another media's file", setTrackForced(app, m, other, true), "404 not found"},
      {"forced track key", setTrackForced(app, m, "t4", true), "400 invalid track"},
      {"commentary audio", setTrackCommentary(app, m, "s3", false), "ok"},
      {"commentary subtitle", setTrackCommentary(app, m, "s4", true), "ok"},
      {"commentary video", setTrackCommentary(app, m, "s0", true), "400 invalid track"},
      {"commentary file", setTrackCommentary(app, m, x, true), "ok"},
      {"commentary another media's file", setTrackCommentary(app, m, other, true), "404 not found"},
      {"commentary no such media", setTrackCommentary(app, 999, "s3", true), "404 not found"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(c.got), c.want) << c.what;
  // The three-letter fre was accepted and stored in its two-letter form.
  EXPECT_EQ(f.value<std::string>("SELECT lang FROM track_langs WHERE fp = ? AND stream = 2", kFP), "fr");
  // The code zxx stands for no linguistic content: it is accepted for an audio track and refused
  // for subtitles.
  EXPECT_EQ(f.value<std::string>("SELECT lang FROM track_langs WHERE fp = ? AND stream = 1", kFP), "zxx");
  EXPECT_EQ(f.value("SELECT COUNT(*) FROM track_langs"), 2) << "refused namings store nothing";
  // Language, forced and forced_named joined, with nothing for the commentary. That column is null
  // here, and without COALESCE it would turn the whole text into null.
  EXPECT_EQ(f.value<std::string>("SELECT lang || forced || forced_named || COALESCE(commentary, '') FROM external_subs WHERE id = ?",
                                 foreign),
            "en00")
      << "another media's row is left alone";
  // The row of s4; the file's flag is kept in its own external row and adds nothing here.
  EXPECT_EQ(f.value("SELECT COUNT(*) FROM track_forced"), 1);
  // One row for s3 and one for s4: an answer of false is stored like a true one, since it has to
  // overrule the title.
  EXPECT_EQ(f.value("SELECT COUNT(*) FROM track_commentary"), 2);
}

TEST_F(TrackLang, NamingAnAudioTrackCarriesItToStemsDescriptionAndNames) {
  // The first two stems are renditions of one track, stream 1, and must be named together; the
  // third belongs to stream 2 and must stay as it is.
  const int64_t first = audio(0), night = audio(0, "", 2, true), second = audio(1, "en");
  // The description as the direct room keeps it, with members this room knows nothing of.
  auto& seams = server::subsSeams(*f.app);
  ASSERT_TRUE(seams.keepDirect && seams.directText);
  // Holds unknown members, a nested list and an entry that is no object, all of which have to come
  // through the naming unchanged.
  const std::string desc =
      R"({"version":3,"audio":[{"stream":1,"lang":"","codec":"aac","extra":{"a":[1,2]}},{"stream":2,"lang":"en"},"odd"],"future":true})";
  ASSERT_TRUE(seams.keepDirect(*f.app, f.media, desc));

  ASSERT_EQ(outcome(server::setTrackLang(*f.app, f.media, "s1", "fre")), "ok");
  EXPECT_EQ(f.value<std::string>("SELECT lang FROM track_langs WHERE fp = ? AND stream = 1", kFP), "fr");
  EXPECT_EQ(langOf(first), "fr");
  EXPECT_EQ(langOf(night), "fr");
  EXPECT_EQ(langOf(second), "en");
  // The language is part of the file name, so naming the track renames the file as well as
  // changing the row.
  EXPECT_EQ(nameLang(first), "fr");
  EXPECT_EQ(nameLang(second), "en");
  EXPECT_EQ(subs(), 0) << "an audio track's language queues no subs job";
  auto text = seams.directText(*f.app, f.media);
  ASSERT_TRUE(text);
  // Compared as a whole text: the members keep their order and nothing but the language of stream
  // 1 differs.
  EXPECT_EQ(*text,
            R"({"version":3,"audio":[{"stream":1,"lang":"fr","codec":"aac","extra":{"a":[1,2]}},{"stream":2,"lang":"en"},"odd"],"future":true})");
  // Every later read of the probe carries the language.
  auto p = server::mediaProbe(*f.app, kFP);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->streams[1].tags["language"], "fr");
  // Stream 2 was not named and keeps the three-letter tag of the probe.
  EXPECT_EQ(p->streams[2].tags["language"], "eng");

  // Naming it the same again changes nothing in the description: it is not written.
  ASSERT_TRUE(seams.keepDirect(*f.app, f.media, "[]"));  // no object: left alone
  server::directTrackLang(*f.app, f.media, 1, "de");
  EXPECT_EQ(seams.directText(*f.app, f.media), std::optional<std::string>("[]"));
}

TEST_F(TrackLang, NamingAPictureStreamAndTheTextReadFromItNameEachOther) {
  const int64_t picture = f.stem({.lang = "", .codec = "img", .track = 5});
  const int64_t text = f.stem({.lang = "", .codec = "vtt", .track = 4});
  // For a read text, extID is the index of the picture stream as a string: 5 ties this row to the
  // DVD pictures.
  const int64_t ocr = f.row({.origin = "ocr", .extID = "5", .path = f.subsFile("ocr-5.vtt"), .lang = "und"});
  const int64_t ocrStem = f.stem({.origin = "external", .lang = "", .extSub = ocr});
  // A plain file has no source stream, so naming stream 5 must leave it unnamed.
  const int64_t file = f.row({.path = f.sourceFile("film.srt"), .lang = ""});

  ASSERT_EQ(outcome(server::setTrackLang(*f.app, f.media, "s5", "de")), "ok");
  EXPECT_EQ(langOf(picture), "de");
  EXPECT_EQ(langOf(text), "") << "another stream's stems are left alone";
  EXPECT_EQ(langOf(ocrStem), "de");
  // The row takes over the language, but lang_named stays 0 because the stream was named and not
  // the row.
  EXPECT_EQ(f.value<std::string>("SELECT lang || lang_named FROM external_subs WHERE id = ?", ocr), "de0");
  EXPECT_EQ(f.value<std::string>("SELECT lang FROM external_subs WHERE id = ?", file), "");
  EXPECT_EQ(subs(), 1) << "a subtitle's language queues the subs job";

  // The other way: the read text named, its picture stream follows.
  ASSERT_EQ(outcome(server::setTrackLang(*f.app, f.media, "x" + std::to_string(ocr), "it")), "ok");
  EXPECT_EQ(f.value<std::string>("SELECT lang || lang_named FROM external_subs WHERE id = ?", ocr), "it1");
  EXPECT_EQ(langOf(ocrStem), "it");
  // Naming the row also replaces the language stored for stream 5, de until now, so the two cannot
  // disagree.
  EXPECT_EQ(f.value<std::string>("SELECT lang FROM track_langs WHERE fp = ? AND stream = 5", kFP), "it");
  EXPECT_EQ(langOf(picture), "it");
  // The files on disk follow too, each in its own naming scheme: a stem of the source and a stem
  // of an external row.
  EXPECT_EQ(nameLang(picture), "it");
  EXPECT_EQ(nameLang(ocrStem), "it");
  EXPECT_EQ(subs(), 1) << "the queued job absorbs the second";
}

TEST_F(TrackLang, ForcedIsSetOrRemovedNeverWrittenFalse) {
  const int64_t stem = f.stem({.lang = "en", .codec = "vtt", .track = 4});
  // Belongs to stream 5 and is forced from the start, to show that clearing stream 4 leaves it
  // alone.
  const int64_t other = f.stem({.lang = "en", .codec = "vtt", .track = 5, .forced = true});
  // The text read from stream 4; its row and its stem have to follow every change to s4.
  const int64_t ocr = f.row({.origin = "ocr", .extID = "4", .path = f.subsFile("ocr-4.vtt"), .lang = "en"});
  const int64_t ocrStem = f.stem({.origin = "external", .lang = "en", .extSub = ocr});
  const int64_t file = f.row({.path = f.sourceFile("film.en.srt"), .lang = "en"});
  const int64_t fileStem = f.stem({.origin = "external", .lang = "en", .extSub = file});
  f.exec("UPDATE stems SET info = NULL WHERE id = ?", fileStem);  // an empty info counts as {}

  // Setting the same value again is no error and leaves one row for the stream and one queued job.
  for (int twice = 0; twice < 2; ++twice) ASSERT_EQ(outcome(server::setTrackForced(*f.app, f.media, "s4", true)), "ok");
  EXPECT_EQ(f.value("SELECT COUNT(*) FROM track_forced WHERE fp = ? AND stream = 4 AND forced = 1", kFP), 1);
  // SQLite extracts a JSON true as the integer 1, hence the text 1.
  EXPECT_EQ(f.value<std::string>("SELECT json_extract(info, '$.forced') FROM stems WHERE id = ?", stem), "1");
  EXPECT_EQ(f.value("SELECT forced FROM external_subs WHERE id = ?", ocr), 1);
  EXPECT_EQ(f.value<std::string>("SELECT json_extract(info, '$.forced') FROM stems WHERE id = ?", ocrStem), "1");
  EXPECT_EQ(subs(), 1);
  auto p = server::mediaProbe(*f.app, kFP);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->streams[4].disposition["forced"], 1);
  // Next to the forced flag the probe carries named_forced, which is 1 while the stored answer is
  // yes and 0 once it is no.
  EXPECT_EQ(p->streams[4].disposition["named_forced"], 1);

  ASSERT_EQ(outcome(server::setTrackForced(*f.app, f.media, "s4", false)), "ok");
  // json_type is null for a missing member but gives the word false for a JSON false, so this
  // tells removal from a written false.
  EXPECT_EQ(f.value("SELECT COUNT(*) FROM stems WHERE id IN (?, ?) AND json_type(info, '$.forced') IS NULL", stem,
                    ocrStem),
            2)
      << "the member is removed, not written false: " << infoOf(stem);
  EXPECT_EQ(f.value("SELECT json_type(info, '$.forced') = 'true' FROM stems WHERE id = ?", other), 1);
  p = server::mediaProbe(*f.app, kFP);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->streams[4].disposition["named_forced"], 0);

  ASSERT_EQ(outcome(server::setTrackForced(*f.app, f.media, "x" + std::to_string(file), true)), "ok");
  // forced followed by forced_named. After the second call it reads 01: no longer forced, yet
  // still marked as named, which sets an answer of no apart from a file that nobody flagged.
  EXPECT_EQ(f.value<std::string>("SELECT forced || forced_named FROM external_subs WHERE id = ?", file), "11");
  // The info was null before; the setter builds an object from nothing, and clearing the flag
  // later leaves an empty object.
  EXPECT_EQ(infoOf(fileStem), R"({"forced":true})");
  ASSERT_EQ(outcome(server::setTrackForced(*f.app, f.media, "x" + std::to_string(file), false)), "ok");
  EXPECT_EQ(f.value<std::string>("SELECT forced || forced_named FROM external_subs WHERE id = ?", file), "01");
  EXPECT_EQ(infoOf(fileStem), "{}");
}

TEST_F(TrackLang, CommentaryFlagsFromDispositionTitlesStoredValuesAndRows) {
  // Audio streams 1 to 9 (positions 0 to 8), subtitle streams 10 and 11.
  probe(R"({"format":{},"streams":[{"index":0,"codec_type":"video"},
    {"index":1,"codec_type":"audio"},
    {"index":2,"codec_type":"audio","disposition":{"comment":1}},
    {"index":3,"codec_type":"audio","tags":{"title":"Director's COMMENTARY"}},
    {"index":4,"codec_type":"audio","tags":{"title":"Комментарии режиссёра"}},
    {"index":5,"codec_type":"audio","tags":{"title":"監督のコメンタリー"}},
    {"index":6,"codec_type":"audio","tags":{"title":"감독 해설"}},
    {"index":7,"codec_type":"audio","tags":{"title":"导演评论"}},
    {"index":8,"codec_type":"audio","tags":{"title":"Commentary"}},
    {"index":9,"codec_type":"audio","tags":{"title":"Stereo"}},
    {"index":10,"codec_type":"subtitle","tags":{"title":"Kommentar"}},
    {"index":11,"codec_type":"subtitle","tags":{"title":"Comentário"}},
    {"index":12,"codec_type":"subtitle"}]})");
  // Both stored values contradict the probe: stream 8 is titled Commentary and is set to no,
  // stream 9 is titled Stereo and is set to yes. The stored value has to win in both directions.
  f.exec("INSERT INTO track_commentary(fp, stream, commentary) VALUES (?, 8, 0), (?, 9, 1)", kFP, kFP);
  // The row's audio is the index of the stream its subtitles belong to. Without a flag of its own
  // the row takes that stream's, here from the comment disposition of stream 2.
  const int64_t forAudio = f.row({.path = "/a.srt", .audio = 2});
  const int64_t forStored = f.row({.path = "/b.srt", .audio = 8});  // stream 8 said no commentary
  // Tied to the same commentary stream as the first row, but its own stored 0 goes before what the
  // audio says.
  const int64_t ownSays = f.row({.path = "/c.srt", .audio = 2});
  f.exec("UPDATE external_subs SET commentary = 0 WHERE id = ?", ownSays);
  // Read texts take the flag of their source stream: 10 has a commentary title, 12 has no title,
  // and 99 is not in the probe and so counts as no.
  const int64_t ocrOf10 = f.row({.origin = "ocr", .extID = "10", .path = "/d.vtt"});
  const int64_t ocrOf12 = f.row({.origin = "ocr", .extID = "12", .path = "/e.vtt"});
  const int64_t ocrOfNone = f.row({.origin = "ocr", .extID = "99", .path = "/f.vtt"});
  // Neither tied to a stream nor flagged itself, so it gets no entry at all, which differs from an
  // entry of false.
  const int64_t plain = f.row({.path = "/g.srt"});

  const server::CommentaryFlags got = server::commentariesOf(*f.app, f.media);
  // Keyed by audio position, one less than the stream index here: position 7 is stream 8 with its
  // stored no, position 8 is stream 9 with its stored yes.
  EXPECT_EQ(got.audio, (std::map<int64_t, bool>{{0, false},
                                                {1, true},
                                                {2, true},
                                                {3, true},
                                                {4, true},
                                                {5, true},
                                                {6, true},
                                                {7, false},
                                                {8, true}}));
  // Subtitle streams are keyed by stream index, unlike the audio map above.
  EXPECT_EQ(got.source, (std::map<int64_t, bool>{{10, true}, {11, true}, {12, false}}));
  EXPECT_EQ(got.external, (std::map<int64_t, bool>{
                              {forAudio, true}, {forStored, false}, {ownSays, false}, {ocrOf10, true}, {ocrOf12, false},
                              {ocrOfNone, false}}));
  EXPECT_FALSE(got.external.contains(plain));
  // The keys of the flagged tracks alone, audio streams included, and by stream index. So s8 is
  // missing because of its stored no, as are the rows whose flag is false.
  std::set<std::string> keys{"s2", "s3", "s4", "s5", "s6", "s7", "s9", "s10", "s11"};
  keys.insert("x" + std::to_string(forAudio));
  keys.insert("x" + std::to_string(ocrOf10));
  EXPECT_EQ(got.subKeys, keys);

  // A stem's flag: its track's, else its title's.
  server::StemRow stem;
  stem.kind = "audio";
  // Position 7 has an entry of false in the map, so the stem's title is not consulted.
  stem.info.track = 7;
  EXPECT_FALSE(server::audioCommentary(got, stem));
  // No audio stream has position 40, so the title decides: commentaire counts as a commentary and
  // Main does not.
  stem.info.track = 40;
  stem.info.title = "commentaire";
  EXPECT_TRUE(server::audioCommentary(got, stem));
  stem.info.title = "Main";
  EXPECT_FALSE(server::audioCommentary(got, stem));

  // The setter changes the flag at the next reading, and nothing else.
  ASSERT_EQ(outcome(server::setTrackCommentary(*f.app, f.media, "s1", true)), "ok");
  ASSERT_EQ(outcome(server::setTrackCommentary(*f.app, f.media, "x" + std::to_string(ocrOf12), true)), "ok");
  // Read again, because the flags gathered above are a copy that the setters do not touch.
  const server::CommentaryFlags after = server::commentariesOf(*f.app, f.media);
  EXPECT_TRUE(after.audio.at(0));
  EXPECT_TRUE(after.external.at(ocrOf12));
  EXPECT_TRUE(after.source.at(12)) << "an ocr row's flag is stored for its source stream";
  EXPECT_EQ(subs(), 0);

  // The play plan reads the flags through its seams.
  EXPECT_TRUE(server::planning(*f.app).commentariesOf);
  EXPECT_TRUE(server::planning(*f.app).audioCommentary);
}

TEST_F(TrackLang, ThePlayPlanMarksCommentaryTracks) {
  audio(0, "en");
  audio(1, "en");
  audio(2, "en");  // stream 3, titled "Director's Commentary" in the probe only
  // Subtitles tied to audio stream 3, the commentary, so their mark has to follow that stream's
  // flag.
  const int64_t file = f.row({.path = f.sourceFile("film.srt"), .lang = "en", .audio = 3});
  f.stem({.origin = "external", .lang = "en", .extSub = file});
  f.stem({.lang = "en", .track = 4});
  // Plans afresh at each call, so a changed flag shows. The text lists each audio position, with c
  // for a commentary, then one c or dash for each subtitle: 0 1 2c c- means that the third audio
  // track and the first subtitle are commentary.
  auto plan = [&] {
    server::PlayPlan p;
    const auto stems = server::queryStems(*f.app, "WHERE media_id = ? ORDER BY pass, stems.id", f.media);
    for (const auto& s : stems)
      if (s.kind == "sub") p.subs.push_back(s);  // as the first half of the plan picks them
    server::planTracks(*f.app, p, f.media, stems, {}, nullptr, "token", server::ClientCaps{});
    std::string out;
    for (const auto& a : p.audioInfo) out += std::to_string(a.track) + (a.commentary ? "c " : " ");
    for (const auto& t : p.subInfo) out += std::string(t.commentary ? "c" : "-");
    return out;
  };
  EXPECT_EQ(plan(), "0 1 2c c-") << "the commentary audio and the subtitles made for it";
  ASSERT_EQ(outcome(server::setTrackCommentary(*f.app, f.media, "s3", false)), "ok");
  ASSERT_EQ(outcome(server::setTrackCommentary(*f.app, f.media, "s1", true)), "ok");
  // Clearing stream 3 also clears the subtitles tied to it, although their own row was not
  // touched; stream 1, position 0, is now the marked one.
  EXPECT_EQ(plan(), "0c 1 2 --");
}

TEST(LangTracks, StemsMergeIntoTracks) {
  auto p = ff::parseProbe(kProbe);
  ASSERT_TRUE(p);
  // Builds the stem in memory; the merging works on plain values, so this test needs neither an
  // app nor a database.
  auto stem = [](std::string kind, std::string codec, int track, int64_t ch, int64_t ext = 0, std::string title = "",
                 bool night = false) {
    server::UnknownStem u;
    u.kind = std::move(kind);
    u.codec = std::move(codec);
    u.info.track = track;
    u.info.title = std::move(title);
    u.info.night = night;
    u.ch = ch;
    u.ext = ext;
    return u;
  };
  // Six stems make three tracks. The two at position 0 become s1, with title and channels from the
  // plain rendition; position 7 has no stream in the probe and is dropped; the picture and the
  // text of stream 5 share one entry; the last goes by its external row 9, not by its track.
  const std::vector<server::UnknownStem> stems = {
      stem("audio", "aac", 0, 2, 0, "", true),  // the night rendition first: 0 channels
      stem("audio", "aac", 0, 6, 0, "Main"),   // position 0: stream 1
      stem("audio", "aac", 7, 2),              // beyond the audio streams
      stem("sub", "img", 5, 0),
      stem("sub", "vtt", 5, 0, 0, "Pictures read"),
      stem("sub", "vtt", 0, 0, 9),
  };
  base::Json got = server::langTracksOf(stems, &*p);
  // Members that are false or empty are left out, so x9 has no title and s1 no picture.
  EXPECT_EQ(got.dump(), R"([{"key":"s1","kind":"audio","title":"Main","channels":6},)"
                        R"({"key":"s5","kind":"sub","title":"Pictures read","picture":true,"text":true},)"
                        R"({"key":"x9","kind":"sub","file":true,"text":true}])");
  // An audio position needs the probe to become a stream index, while subtitles already carry the
  // index or a row id, so s5 and x9 remain.
  EXPECT_EQ(server::langTracksOf(stems, nullptr).size(), 2u) << "audio without a probe gives no track";
}

TEST_F(TrackLang, BulkNamingCountsFiltersAndNamesEachMediaOnce) {
  // The first two stems are one track in two renditions, with an empty language and with und; the
  // third has a language and must stay out of every count.
  const int64_t a0 = audio(0, ""), a0night = audio(0, "und", 2, true), a1 = audio(1, "en");
  const int64_t sub = f.stem({.lang = "und", .codec = "vtt", .track = 4});
  const int64_t file = f.row({.path = f.sourceFile("film.srt"), .lang = ""});
  const int64_t fileStem = f.stem({.origin = "external", .lang = "", .extSub = file});
  const int64_t old = f.stem({.lang = "", .codec = "vtt", .track = 5});
  f.exec("UPDATE stems SET obsolete = 1 WHERE id = ?", old);
  // The media appears twice and 999 does not exist: the repeat must not count double and the
  // unknown id must not stop the run.
  const std::vector<int64_t> ids{f.media, 999, f.media};

  auto unknown = server::unknownStems(*f.app, "s.media_id = ?", f.media);
  // Stems are counted here and not tracks: both renditions of stream 1, the subtitle of stream 4
  // and the file's stem.
  ASSERT_EQ(unknown[f.media].size(), 4u) << "the obsolete stem is no track to name";

  // The counts are tracks: s1, s4 and the file make 3, one of them audio and two subtitles. For
  // zxx just the audio track counts, since subtitles do not take that code.
  struct Case {
    const char* kind;
    const char* lang;
    int64_t want;
  } dry[] = {{"", "fr", 3}, {"audio", "fr", 1}, {"sub", "fr", 2}, {"", "zxx", 1}};
  for (const auto& c : dry) {
    auto n = server::setTrackLangs(*f.app, ids, c.kind, c.lang, true);
    EXPECT_FALSE(n.error) << c.kind;
    EXPECT_EQ(n.done, c.want) << c.kind << " " << c.lang;
  }
  EXPECT_EQ(f.value("SELECT COUNT(*) FROM track_langs"), 0) << "dry names nothing";
  EXPECT_EQ(langOf(a0), "");

  // The same call without dry names one track, and with it both of its stems.
  auto named = server::setTrackLangs(*f.app, ids, "audio", "fr", false);
  EXPECT_FALSE(named.error);
  EXPECT_EQ(named.done, 1);
  EXPECT_EQ(langOf(a0), "fr");
  EXPECT_EQ(langOf(a0night), "fr");
  EXPECT_EQ(langOf(a1), "en");
  EXPECT_EQ(langOf(sub), "und") << "the kind audio leaves subtitles alone";

  named = server::setTrackLangs(*f.app, ids, "", "mul", false);
  ASSERT_TRUE(named.error);
  // The error is wrapped in a result again so that outcome can render it.
  EXPECT_EQ(outcome(base::fail(*named.error)), "400 unknown language");
  EXPECT_EQ(named.done, 0);

  // Two are left, s4 and the file; the audio track already has a language, so the bulk naming
  // passes it over and it stays fr.
  named = server::setTrackLangs(*f.app, ids, "", "de", false);
  EXPECT_FALSE(named.error);
  EXPECT_EQ(named.done, 2);
  EXPECT_EQ(langOf(sub), "de");
  EXPECT_EQ(langOf(fileStem), "de");
  // The condition 1 holds for every stem, so this asks across all media. The obsolete stem still
  // has no language but is not counted.
  EXPECT_TRUE(server::unknownStems(*f.app, "1").empty());
}

}  // namespace
}  // namespace substest
