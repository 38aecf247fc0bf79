// Subtitle tracks of a media: grouping stems into tracks, one track per slot, dropped keys,
// the choice handed to an encode pass, and the removals that must never leave the store.
#include <gtest/gtest.h>

#include <functional>

#include "server/pipeline/media.h"
#include "server/pipeline/superseded.h"
#include "server/playback/stems.h"
#include "server/subs/external.h"
#include "server/subs/tracks.h"
#include "subs/fixture.h"

namespace substest {
namespace {

// Builds subtitle stems and external subtitle rows, as plain values or in a SubsApp, and checks
// how the server groups them into tracks, picks one track for each slot, and removes the losers.
// The grouping tests pass rows straight to subTracksFrom. The slot tests fill a SubsApp, run
// keepOneSubPerSlot and then read back the tracks, the remembered keys, the events and the files
// on disk. The later tests check what an encode pass is told, which paths count as the server's
// own, and which files must outlive a removal. Expected keys such as x1 or t3 hold the row id or
// the source track number, so the order in which rows are added matters.
server::StemRow subStem(int64_t id, std::string origin, std::string lang, int track, int pass = 0,
                        int64_t extSub = 0, std::string path = "", std::string codec = "vtt") {
  server::StemRow s;
  s.id = id;
  s.kind = "sub";
  s.origin = std::move(origin);
  s.lang = std::move(lang);
  s.info.track = track;
  s.pass = pass;
  s.extSub = extSub;
  s.path = std::move(path);
  s.codec = std::move(codec);
  return s;
}

// The name canonicalize gives a stem of an external file with the key.
std::string externalName(const std::string& key, const std::string& lang) {
  // The key goes into the name itself, which parseStemName can read back. That is how a stem
  // without an external row can still tell its origin.
  server::StemDesc d;
  d.kind = "sub";
  d.lang = lang;
  d.codec = "vtt";
  d.extKey = key;
  d.ext = "vtt";
  return d.name();
}

// Flattens each track to key:origin:stems in the order given, so a comparison also checks the
// order of the tracks and how many stems were merged into each.
std::vector<std::string> keysOf(const std::vector<server::MediaSubTrack>& ts) {
  std::vector<std::string> out;
  for (const auto& t : ts) out.push_back(t.key + ":" + t.origin + ":" + std::to_string(t.stems.size()));
  return out;
}

// Grouping works on values alone here. Source stems of one track number merge across passes, a
// stem with a known row takes its origin from that row, and one without a row falls back on the
// key in its name.
TEST(SubTracks, StemsGroupedIntoTracks) {
  server::ExtSub os{.id = 9, .fp = kFP, .origin = "opensubtitles", .path = "/d/x.srt", .extID = "77", .lang = "en"};
  // Shared by the three stems of the vanished file. Their extSub is 0, so the ocr origin expected
  // for them can only come from this name.
  const std::string ocrName = std::string("media/") + kFP + "/" + externalName("ocr-4", "de");
  ASSERT_EQ(server::parseStemName(server::StemDesc{}.name()).has_value(), false);
  // The vanished-file case rests on this round trip, so the test stops here if the key doesn't
  // survive it.
  ASSERT_EQ(server::parseStemName(externalName("ocr-4", "de"))->extKey, "ocr-4") << externalName("ocr-4", "de");
  server::StemRow video = subStem(1, "source", "fr", 0);
  video.kind = "video";
  struct Case {
    const char* name;
    std::vector<server::StemRow> stems;
    std::vector<std::string> want;  // key:origin:stems
  } cases[] = {
      {"no sub stem", {video}, {}},
      {"source first whatever the order",
       {subStem(3, "external", "en", -1, -1, 9), subStem(4, "source", "fr", 2), subStem(5, "source", "fr", 2, 1)},
       {"t2:source:2", "x9:opensubtitles:1"}},
      {"a vanished file in two passes and one language",
       {subStem(6, "external", "de", -1, -1, 0, ocrName), subStem(8, "external", "de", -1, 0, 0, ocrName),
        subStem(7, "external", "en", -1, -1, 0, ocrName)},
       {"s6:ocr:2", "s7:ocr:1"}},
      {"a row of another fingerprint is a vanished file", {subStem(10, "external", "en", -1, -1, 12, "x.vtt")},
       {"s10:file:1"}},
  };
  // Only the row with id 9 is passed in, so extSub 12 matches nothing and x.vtt holds no key: the
  // track becomes s10 with origin file. In the vanished-file case the stems 6 and 8 share a
  // language and merge into s6, while 7 has the same path but another language and stays apart as
  // s7.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto tracks = server::subTracksFrom(c.stems, {os});
    EXPECT_EQ(keysOf(tracks), c.want);
  }
  // What a track carries.
  auto tracks = server::subTracksFrom({subStem(4, "source", "fr", 2, 1), subStem(3, "external", "en", -1, -1, 9)}, {os});
  ASSERT_EQ(tracks.size(), 2u);
  EXPECT_EQ(tracks[0].track, 2);
  // A track's pass is one more than its stem's: pass 1 gives 2 here, and the external stem's -1
  // gives 0 below.
  EXPECT_EQ(tracks[0].pass, 2);
  EXPECT_EQ(tracks[0].format(), "text");
  EXPECT_EQ(tracks[1].ext, 9);
  EXPECT_EQ(tracks[1].extKey, "os-77");
  EXPECT_EQ(tracks[1].track, -1);
  EXPECT_EQ(tracks[1].pass, 0);
}

// The origin follows from the prefix including its dash, so osx is a plain file although it starts
// with os.
TEST(SubTracks, OriginOfKeyAndFormat) {
  for (auto [key, origin] : std::vector<std::pair<std::string, std::string>>{
           {"os-1", "opensubtitles"}, {"tr-x", "translation"}, {"ocr-2", "ocr"}, {"stt-3", "transcription"},
           {"file-abc", "file"}, {"", "file"}, {"osx", "file"}})
    EXPECT_EQ(server::originOfKey(key), origin) << key;
  // One track gains stems step by step, and the best one decides the format: img alone is image,
  // an added vtt makes it text, and an added ass makes it ass.
  server::MediaSubTrack t;
  t.stems = {subStem(1, "source", "fr", 2, 0, 0, "", "img")};
  EXPECT_EQ(t.format(), "image");
  t.stems.push_back(subStem(2, "source", "fr", 2, 0, 0, "", "vtt"));
  EXPECT_EQ(t.format(), "text");
  t.stems.push_back(subStem(3, "source", "fr", 2, 0, 0, "", "ass"));
  EXPECT_EQ(t.format(), "ass");
}

// One case of keepOneSubPerSlot: what the media holds, then what must be left.
struct SlotCase {
  const char* name;
  // Runs on an empty SubsApp, so the first external row gets id 1 and its track the key x1.
  std::function<void(SubsApp&)> setup;
  int drops;
  std::set<std::string> dropped;      // subs_dropped afterwards
  std::vector<std::string> tracks;    // key:origin:stems afterwards
  // Labels of the form kind:name, where the kind picks the folder: store, subs or source.
  std::vector<std::string> gone, kept;  // files
};

TEST(SubTracks, OneTrackPerSlot) {
  using Stem = SubsApp::StemSpec;
  using Row = SubsApp::RowSpec;
  const SlotCase cases[] = {
      {"the text read from a picture track wins its slot",
       [](SubsApp& f) {
         // A picture track of the source that loses to an external text is remembered as t3. Where
         // both rivals come from the source, as in the ASS and SDH cases, nothing is remembered.
         f.stem(Stem{.codec = "img", .track = 3, .name = "pic.pack"});
         int64_t r = f.row(Row{.origin = "ocr", .extID = "3", .path = f.subsFile("fp-ocr-3.vtt")});
         f.stem(Stem{.origin = "external", .extSub = r, .name = "ocr.vtt"});
       },
       1, {"t3"}, {"x1:ocr:1"}, {"store:pic.pack"}, {"store:ocr.vtt", "subs:fp-ocr-3.vtt"}},
      {"the newer of two OpenSubtitles files wins",
       [](SubsApp& f) {
         // Both rows are of the same kind, so the later one, id 2, wins. The loser gives up its
         // stem and also its downloaded file, since that lies in the server's own folder.
         int64_t a = f.row(Row{.origin = "opensubtitles", .extID = "11", .path = f.subsFile("fp-11.srt")});
         int64_t b = f.row(Row{.origin = "opensubtitles", .extID = "22", .path = f.subsFile("fp-22.srt")});
         f.stem(Stem{.origin = "external", .extSub = a, .name = "a.vtt"});
         f.stem(Stem{.origin = "external", .extSub = b, .name = "b.vtt"});
       },
       1, {"os-11"}, {"x2:opensubtitles:1"}, {"store:a.vtt", "subs:fp-11.srt"}, {"store:b.vtt", "subs:fp-22.srt"}},
      {"a file beside the source loses its slot and stays on disk",
       [](SubsApp& f) {
         // The row names no origin and is keyed as a file. Its stem goes and its key is
         // remembered, but the user's file next to the source has to stay.
         int64_t a = f.row(Row{.path = f.sourceFile("film.fr.srt")});
         int64_t b = f.row(Row{.origin = "opensubtitles", .extID = "5", .path = f.subsFile("fp-5.srt")});
         f.stem(Stem{.origin = "external", .extSub = a, .name = "a.vtt"});
         f.stem(Stem{.origin = "external", .extSub = b, .name = "b.vtt"});
       },
       1, {server::extKeyOf("file", "", "film.fr.srt")}, {"x2:opensubtitles:1"}, {"store:a.vtt"},
       {"source:film.fr.srt", "store:b.vtt"}},
      {"ASS beside a picture: the picture goes, nothing remembered",
       [](SubsApp& f) {
         // Three stems but two tracks: the ass and vtt stems of track 4 count as one track and
         // stay together, so there is a single drop.
         f.stem(Stem{.codec = "img", .track = 3, .name = "pic.pack"});
         f.stem(Stem{.codec = "ass", .track = 4, .name = "t4.ass"});
         f.stem(Stem{.codec = "vtt", .track = 4, .name = "t4.vtt"});
       },
       1, {}, {"t4:source:2"}, {"store:pic.pack"}, {"store:t4.ass", "store:t4.vtt"}},
      {"text over an SDH text of the source",
       [](SubsApp& f) {
         f.stem(Stem{.track = 2, .sdh = true, .name = "sdh.vtt"});
         f.stem(Stem{.track = 3, .name = "plain.vtt"});
       },
       1, {}, {"t3:source:1"}, {"store:sdh.vtt"}, {"store:plain.vtt"}},
      {"und never shares a slot",
       [](SubsApp& f) {
         // An unknown language, whether und or empty, can't show that two tracks say the same
         // thing, so all three stay.
         f.stem(Stem{.lang = "und", .track = 2});
         f.stem(Stem{.lang = "und", .track = 3});
         f.stem(Stem{.lang = "", .track = 4});
       },
       0, {}, {"t2:source:1", "t3:source:1", "t4:source:1"}, {}, {}},
      {"forced and audio-bound slots are apart",
       [](SubsApp& f) {
         // By language alone t2 (en) and t4 (en-US) would share a slot; the audio binding keeps
         // them apart, as the forced flag does for t2 and t3.
         f.stem(Stem{.lang = "en", .track = 2});
         f.stem(Stem{.lang = "en", .track = 3, .forced = true});
         f.stem(Stem{.lang = "en-US", .track = 4, .forAudio = 2});
         f.stem(Stem{.lang = "en-GB", .track = 5, .forced = true, .forAudio = 2});
       },
       0, {}, {"t2:source:1", "t3:source:1", "t4:source:1", "t5:source:1"}, {}, {}},
      {"regions: one without a region shares, two different do not",
       [](SubsApp& f) {
         // The track without a region matches both regional ones and loses as a picture against
         // text, while pt-BR and pt-PT don't match each other.
         f.stem(Stem{.lang = "pt-BR", .track = 2});
         f.stem(Stem{.lang = "pt-PT", .track = 3});
         f.stem(Stem{.lang = "pt", .codec = "img", .track = 4, .name = "pt.pack"});
       },
       1, {}, {"t2:source:1", "t3:source:1"}, {"store:pt.pack"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SubsApp f;
    ASSERT_TRUE(f.app);
    c.setup(f);
    // Splits at the first colon; a kind other than store or subs means the source folder.
    auto where = [&](const std::string& label) {
      const auto colon = label.find(':');
      const std::string kind = label.substr(0, colon), name = label.substr(colon + 1);
      return kind == "store" ? f.storeFile(name) : kind == "subs" ? f.subsFile(name) : f.sourceFile(name);
    };
    // Files must be there beforehand, or their absence after the call would prove nothing.
    for (const auto& k : c.kept) ASSERT_TRUE(fs::exists(where(k))) << k;
    for (const auto& g : c.gone) ASSERT_TRUE(fs::exists(where(g))) << g;
    // Takes the events of the setup out of the way, so that the read after the call is compared
    // with the call's own events alone.
    f.mediaEvents();
    EXPECT_EQ(server::keepOneSubPerSlot(*f.app, f.media), c.drops);
    EXPECT_EQ(f.dropped(), c.dropped);
    EXPECT_EQ(keysOf(server::subTracksOf(*f.app, f.media)), c.tracks);
    for (const auto& k : c.kept) EXPECT_TRUE(fs::exists(where(k))) << k;
    for (const auto& g : c.gone) EXPECT_FALSE(fs::exists(where(g))) << g;
    // A drop is announced by one subs event for the media; a call that drops nothing must stay
    // silent.
    const std::vector<std::string> event = {base::Json{{"id", f.media}, {"state", "subs"}}.dump()};
    EXPECT_EQ(f.mediaEvents(), c.drops ? event : std::vector<std::string>{});
    EXPECT_FALSE(server::slotTwice(server::subTracksOf(*f.app, f.media)));
  }
}

// slotTwice only answers whether some slot is held by two tracks, while subsOverOne lists which
// tracks would go. Neither changes the store.
TEST(SubTracks, SlotTwiceAndTheCountOfAClean) {
  SubsApp f;
  ASSERT_TRUE(f.app);
  EXPECT_FALSE(server::slotTwice({}));
  f.stem({.lang = "fr", .track = 2});
  // Forced, so it doesn't share with the full fr track even though fr has no region.
  f.stem({.lang = "fr-CA", .track = 3, .forced = true});
  EXPECT_FALSE(server::slotTwice(server::subTracksOf(*f.app, f.media)));
  f.stem({.lang = "fr", .track = 4, .forced = true});  // no region: shares with fr-CA
  EXPECT_TRUE(server::slotTwice(server::subTracksOf(*f.app, f.media)));
  auto [fp, drops] = server::subsOverOne(*f.app, f.media);
  EXPECT_EQ(fp, kFP);
  ASSERT_EQ(drops.size(), 1u);
  // Both forced tracks are text from the source, and the earlier t3 keeps the slot. As source
  // rivals they leave nothing to remember.
  EXPECT_EQ(drops[0].t.key, "t4");
  EXPECT_FALSE(drops[0].remember);
  EXPECT_EQ(f.value("SELECT COUNT(*) FROM stems"), 3) << "counting drops nothing";
  // A media that is gone has no fingerprint and nothing to drop.
  auto gone = server::subsOverOne(*f.app, 999);
  EXPECT_EQ(gone.first, "");
  EXPECT_TRUE(gone.second.empty());
}

// An encode pass gets two things: the source track numbers it should leave out, and the slots
// already filled by external files.
TEST(SubTracks, ChoiceOfAnEncodePass) {
  SubsApp f;
  ASSERT_TRUE(f.app);
  // All six keys are stored, but only a t followed by digits names a source track, so tx, t and
  // os-5 must not reach the choice.
  for (const char* key : {"t7", "t3", "tx", "t", "os-5", "t12"}) server::rememberDropped(*f.app, kFP, key);
  server::rememberDropped(*f.app, kFP, "t3");  // a known pair stays one
  server::rememberDropped(*f.app, kFP, "");    // nothing
  EXPECT_EQ(f.value("SELECT COUNT(*) FROM subs_dropped"), 6);
  f.stem({.lang = "fr", .track = 2});
  const int64_t en = f.row({.path = f.sourceFile("film.en.srt"), .lang = "en"});
  f.stem({.origin = "external", .lang = "en", .extSub = en});
  // Has no stem yet and still takes its slot. Audio 1 becomes 2 in the slot, since 0 there stands
  // for no bound audio, as in the en slot.
  f.row({.path = f.sourceFile("film.de.srt"), .lang = "de", .forced = true, .audio = 1});
  f.row({.path = f.sourceFile("film.it.srt"), .lang = "it", .body = ""});  // no file: not taken
  server::MediaRow m;
  m.id = f.media;
  m.fp = kFP;
  const norm::SubChoice c = server::subChoiceFor(*f.app, m);
  // Sorted as numbers, not in the order they were remembered; sorted as text, t12 would come
  // before t3.
  EXPECT_EQ(c.dropped, (std::vector<int64_t>{3, 7, 12}));
  // The fr stem of the source is absent, because only external rows take slots here.
  EXPECT_EQ(c.taken, (std::vector<norm::SubSlot>{{"en", false, 0}, {"de", true, 2}}));
}

// Judged on the normalized path, without the files having to exist: dots and double slashes are
// resolved first, so subtitles/../x.srt falls outside. The folder itself, a sibling that merely
// shares its prefix, and a relative path don't count either.
TEST(SubTracks, OwnSubtitleFiles) {
  SubsApp f;
  ASSERT_TRUE(f.app);
  const std::string data = f.temp.dir.string();
  struct Case {
    std::string path;
    bool own;
  } cases[] = {
      {data + "/subtitles/ab/x.srt", true},
      {data + "/subtitles/./ab/../ab/y.srt", true},
      {data + "//subtitles/z.srt", true},
      {data + "/subtitles/../x.srt", false},
      {data + "/subtitles-old/x.srt", false},
      {data + "/subtitles", false},
      {data + "/subtitles/", false},
      {"subtitles/ab/x.srt", false},
      {"", false},
      {"/etc/passwd", false},
  };
  for (const auto& c : cases) EXPECT_EQ(server::ownSubFile(*f.app, c.path), c.own) << c.path;
}

// The origin protects the file, not only its place: a row of origin file keeps its file even
// inside the server's subtitle folder. The stem, its file and the row still go, and the key is
// remembered.
TEST(SubTracks, DroppingAFileTrackNeverDeletesItsFile) {
  SubsApp f;
  ASSERT_TRUE(f.app);
  // A row beside the source whose path lies in the server's folder all the same.
  const int64_t r = f.row({.path = f.subsFile("beside.srt")});
  f.stem({.origin = "external", .extSub = r, .name = "b.vtt"});
  auto tracks = server::subTracksOf(*f.app, f.media);
  ASSERT_EQ(tracks.size(), 1u);
  server::dropSubTrack(*f.app, kFP, true, tracks[0]);
  EXPECT_TRUE(fs::exists(f.subsFile("beside.srt")));
  EXPECT_FALSE(fs::exists(f.storeFile("b.vtt")));
  EXPECT_EQ(f.value("SELECT COUNT(*) FROM external_subs"), 0);
  EXPECT_EQ(f.dropped(), (std::set<std::string>{server::extKeyOf("file", "", "beside.srt")}));
}

// A stored path that leaves its store is never removed, whoever removes its stem.
TEST(SubTracks, StemsOutsideTheirStoreStayOnDisk) {
  SubsApp f;
  ASSERT_TRUE(f.app);
  // Real files outside the store, so that a wrong removal would show.
  const std::string victim = f.tmp.file("victim");
  const std::string absolute = f.tmp.file("absolute-victim");
  fftest::writeFile(victim, "not the server's\n");
  fftest::writeFile(absolute, "not the server's either\n");
  // Writes the row directly, so the path is stored exactly as given. An extSub of 0 becomes NULL,
  // meaning no external row.
  auto planted = [&](const std::string& path, int64_t extSub) {
    return f.exec("INSERT INTO stems(media_id, kind, pass, store_id, path, size, codec, lang, origin, ext_sub, "
                  "created_at) VALUES (?, 'sub', 0, ?, ?, 1, 'vtt', 'fr', 'external', NULLIF(?, 0), 0)",
                  f.media, f.storeId, path, extSub);
  };
  // Makes sure the planted path really reaches the victim from the store folder; otherwise its
  // survival would say nothing.
  ASSERT_TRUE(fs::exists(f.storeDir + "/../../victim"));
  const int64_t a = planted("../../victim", 0);
  const int64_t b = planted(absolute, 0);
  // The counterpart inside the store: its file must go, which shows that deleteStems does remove
  // files in the same call.
  const int64_t inside = f.stem({.name = "fine.vtt"});
  ASSERT_TRUE(server::deleteStems(*f.app, server::queryStems(*f.app, "WHERE stems.id IN (?, ?, ?)", a, b, inside)));
  EXPECT_EQ(f.value("SELECT COUNT(*) FROM stems"), 0) << "the rows go";
  EXPECT_TRUE(fs::exists(victim));
  EXPECT_TRUE(fs::exists(absolute));
  EXPECT_FALSE(fs::exists(f.storeFile("fine.vtt")));

  const int64_t r = f.row({.origin = "opensubtitles", .extID = "1", .path = f.subsFile("fp-1.srt")});
  // Starts like an ordinary stem path. The first two steps up cancel media and the fingerprint,
  // the other two leave the store, so checking only the beginning of the path would not be enough.
  planted("media/" + std::string(kFP) + "/../../../../victim", r);
  server::removeExternalSub(*f.app, r);
  EXPECT_EQ(f.value("SELECT COUNT(*) FROM stems"), 0);
  EXPECT_EQ(f.value("SELECT COUNT(*) FROM external_subs"), 0);
  EXPECT_TRUE(fs::exists(victim));
  EXPECT_TRUE(fs::exists(f.subsFile("fp-1.srt"))) << "the row's own file is the caller's";
}

// Rows go one at a time with no rollback: a is gone for good, b fails, and c isn't tried. A failed
// row keeps its file, so no remaining row points at a missing one.
TEST(SubTracks, DeleteStemsStopsAtTheFirstRowItCannotDelete) {
  SubsApp f;
  ASSERT_TRUE(f.app);
  const int64_t a = f.stem({.name = "a.vtt"});
  const int64_t b = f.stem({.name = "b.vtt"});
  const int64_t c = f.stem({.name = "c.vtt"});
  // Makes the database refuse to delete b alone, with a message the test can look for in the
  // returned error.
  f.exec("CREATE TRIGGER keep_b BEFORE DELETE ON stems WHEN OLD.id = " + std::to_string(b) +
         " BEGIN SELECT RAISE(ABORT, 'kept'); END");
  // The order by id puts b between the other two, so both what happens before the failure and what
  // happens after it can be seen.
  auto r = server::deleteStems(*f.app, server::queryStems(*f.app, "WHERE stems.id IN (?, ?, ?) ORDER BY id", a, b, c));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("kept"), std::string::npos) << r.error().message();
  EXPECT_EQ(db::queryCol<int64_t>(*f.app->db, "SELECT id FROM stems ORDER BY id"), (std::vector<int64_t>{b, c}));
  EXPECT_FALSE(fs::exists(f.storeFile("a.vtt")));
  EXPECT_TRUE(fs::exists(f.storeFile("b.vtt")));
  EXPECT_TRUE(fs::exists(f.storeFile("c.vtt")));
}

}  // namespace
}  // namespace substest
