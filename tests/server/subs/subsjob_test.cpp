// The "subs" job over real side-car files, converted by the machine's ffmpeg (through a
// stand-in that counts its runs where a test needs the count).
#include <gtest/gtest.h>

#include "server/library/storednames.h"
#include "server/logcapture.h"
#include "server/subs/external.h"
#include "server/subs/detail/subsjob.h"
#include "server/subs/tracks.h"
#include "subs/fixture.h"

namespace substest {
namespace {

// Two cues. The word Bonjour is looked for again after the restart test has moved the converted
// file.
const char* kSRT = "1\n00:00:01,000 --> 00:00:02,500\nBonjour\n\n2\n00:00:03,000 --> 00:00:04,000\nAu revoir\n";
const char* kASS =
    "[Script Info]\nScriptType: v4.00+\nPlayResX: 384\nPlayResY: 288\n\n[V4+ Styles]\n"
    "Format: Name, Fontname, Fontsize, PrimaryColour, SecondaryColour, OutlineColour, BackColour, Bold, Italic, "
    "Underline, StrikeOut, ScaleX, ScaleY, Spacing, Angle, BorderStyle, Outline, Shadow, Alignment, MarginL, MarginR, "
    "MarginV, Encoding\n"
    "Style: Default,Arial,16,&Hffffff,&Hffffff,&H0,&H0,0,0,0,0,100,100,0,0,1,1,0,2,10,10,10,0\n\n[Events]\n"
    "Format: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text\n"
    "Dialogue: 0,0:00:01.00,0:00:02.00,Default,,0,0,0,,Hallo\n";

// The store's folders under media/<fp>/ whose name begins ".subs-".
std::vector<std::string> subsFolders(const SubsApp& f) {
  std::vector<std::string> out;
  // This iterator throws when media/<fp> does not exist, so the helper needs that folder even in
  // tests where the job writes no stem.
  for (const auto& e : fs::directory_iterator(fs::path(f.storeDir) / "media" / kFP))
    if (e.path().filename().string().starts_with(".subs-")) out.push_back(e.path().string());
  return out;
}
// An absent folder and an empty one both count as gone. The error_code overloads keep a file
// system error from throwing in the middle of a check.
bool workFolderGone(const SubsApp& f) {
  std::error_code ec;
  return !fs::exists(fs::path(f.storeDir) / ".brindel-tmp", ec) || fs::is_empty(fs::path(f.storeDir) / ".brindel-tmp", ec);
}

// Both cases must end in success and leave no trace: no stem, no ".subs-" folder and no event
// telling clients that the media changed.
TEST(SubsJob, NothingToDoEndsWell) {
  struct Case {
    const char* name;
    int passes;
    bool file;
  } cases[] = {{"a media not encoded yet", 0, true}, {"a row whose file was deleted", 1, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SubsApp f;
    ASSERT_TRUE(f.app);
    f.exec("UPDATE media SET passes_done = ?", c.passes);
    f.row({.path = f.sourceFile("film.fr.srt"), .body = c.file ? kSRT : ""});
    auto r = f.runSubs();
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(f.value("SELECT COUNT(*) FROM stems"), 0);
    EXPECT_TRUE(subsFolders(f).empty());
    EXPECT_TRUE(f.mediaEvents().empty());
  }
}

// The job is run for a media whose row has been deleted. It must return an error instead of
// passing for a job with nothing to do.
TEST(SubsJob, AGoneMediaFailsForGood) {
  SubsApp f;
  ASSERT_TRUE(f.app);
  f.exec("DELETE FROM media");
  auto r = f.runSubs();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "the media is gone");
}

// Four rows go through one job: SubRip gives one stem (vtt), ASS gives two (the ass itself and a
// vtt), the unreadable Italian file none and the translation one, so 1 + 2 + 0 + 1 = 4 stems.
TEST(SubsJob, SideCarsBecomeStemsOneRefusedFileAWarning) {
  SubsApp f;
  ASSERT_TRUE(f.app);
  libtest::LogCapture log;
  const int64_t fr = f.row({.path = f.sourceFile("film.fr.srt"), .body = kSRT});
  const int64_t de = f.row({.path = f.sourceFile("film.de.ass"), .lang = "de", .body = kASS});
  // The length is passed because the bytes hold NULs: built from the literal alone the string
  // would end after 8 bytes, while 8 + 2 + 4 = 14 are wanted.
  f.row({.path = f.sourceFile("film.it.ass"), .lang = "it", .body = std::string("\x89PNG\r\n\x1a\n\0\0junk", 14)});
  const int64_t tr = f.row({.origin = "translation", .extID = "en-1", .path = f.subsFile("fp-tr-en.vtt"),
                            .lang = "en", .audio = 1, .body = "WEBVTT\n\n00:01.000 --> 00:02.000\nHello\n"});
  f.exec("UPDATE external_subs SET title = 'Director' WHERE id = ?", tr);
  auto r = f.runSubs();
  ASSERT_TRUE(r) << r.error().message();

  struct Stem {
    std::string kind, codec, lang, origin, path, info;
    int pass;
    int64_t ext;
  };
  std::vector<Stem> stems;
  // Row ids grow in the order of insertion and "ass" sorts before "vtt", so the order is fixed:
  // stems[0] is the French one and stems[3] the translation. The checks of info below rely on it.
  for (db::Rows& row : db::rowsOf(*f.app->db, "SELECT kind, codec, lang, origin, path, info, pass, ext_sub FROM stems "
                                              "ORDER BY ext_sub, codec")) {
    Stem s;
    ASSERT_TRUE(row.scan(s.kind, s.codec, s.lang, s.origin, s.path, s.info, s.pass, s.ext));
    stems.push_back(s);
  }
  ASSERT_EQ(stems.size(), 4u);
  std::vector<std::string> got;
  for (const auto& s : stems) got.push_back(s.kind + " " + s.codec + " " + s.lang + " " + std::to_string(s.ext));
  EXPECT_EQ(got, (std::vector<std::string>{"sub vtt fr " + std::to_string(fr), "sub ass de " + std::to_string(de),
                                           "sub vtt de " + std::to_string(de), "sub vtt en " + std::to_string(tr)}));
  for (const auto& s : stems) {
    EXPECT_EQ(s.origin, "external");
    // Stems of external files carry pass -1, which keeps them apart from those of the encode
    // passes, numbered from 0.
    EXPECT_EQ(s.pass, -1);
    // Moved to their canonical names, out of the folder they were recorded in.
    EXPECT_TRUE(s.path.starts_with(std::string("media/") + kFP + "/")) << s.path;
    EXPECT_EQ(s.path.find(".subs-"), std::string::npos) << s.path;
    EXPECT_TRUE(fs::is_regular_file(f.storeDir + "/" + s.path)) << s.path;
    auto name = server::parseStemName(fs::path(s.path).filename().string());
    ASSERT_TRUE(name) << s.path;
    // The file name itself carries a key for the external file, so the link does not rest on the
    // ext_sub column alone.
    EXPECT_FALSE(name->extKey.empty()) << s.path;
  }
  auto info = base::parseJSON(stems[0].info);
  ASSERT_TRUE(info);
  // The French row was given no title, so its file name serves as one. The translation below has
  // its own and keeps it.
  EXPECT_EQ((*info)["title"], "film.fr.srt");
  EXPECT_EQ((*info)["sub_kind"], "vtt");
  // src_codec keeps the format the side-car had, subrip, while sub_kind names what is stored, vtt.
  EXPECT_EQ((*info)["src_codec"], "subrip");
  // No stream of the source stands behind a side-car, so the track is -1.
  EXPECT_EQ((*info)["track"], -1);
  EXPECT_FALSE(info->contains("machine"));
  EXPECT_FALSE(info->contains("for_audio"));
  auto made = base::parseJSON(stems[3].info);
  ASSERT_TRUE(made);
  EXPECT_EQ((*made)["title"], "Director") << "a row for an audio track names it";
  EXPECT_EQ((*made)["machine"], true);
  // The row was made with audio 1 and the info holds 2, one more. The French row, made without an
  // audio track, has no such member at all.
  EXPECT_EQ((*made)["for_audio"], 2);
  EXPECT_TRUE(subsFolders(f).empty());
  EXPECT_TRUE(workFolderGone(f));

  EXPECT_EQ(log.with("film.it.ass").size(), 1u);
  EXPECT_EQ(log.with(": 4 subtitle files added").size(), 1u) << "the files taken are counted, the refused one too";
  // One event for the whole job, however many files it took. The comparison is with the full list,
  // so a second event would fail it.
  EXPECT_EQ(f.mediaEvents(), std::vector<std::string>{(base::Json{{"id", f.media}, {"state", "subs"}}.dump())});
  // The refused file stays unattached; the next job tries it again and adds nothing.
  auto again = f.runSubs();
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(f.value("SELECT COUNT(*) FROM stems"), 4);
}

TEST(SubsJob, StemsOfARecreatedRowAreAttachedAgainWithoutFFmpeg) {
  fftest::TempDir tools;
  const std::string runs = tools.file("runs");
  for (auto [name, real] : {std::pair{"ffmpeg", fftest::realFFmpeg()}, std::pair{"ffprobe", fftest::realFFprobe()}})
    fftest::fakeTool(tools.path, name, std::string("echo ") + name + " >> '" + runs + "'\nexec '" + real + "' \"$@\"");
  SubsApp f({.ffmpegDir = tools.path});
  ASSERT_TRUE(f.app);
  auto count = [&] {
    int n = 0;
    std::istringstream in(fftest::readText(runs));
    for (std::string l; std::getline(in, l);) n += !l.empty();
    return n;
  };
  const std::string path = f.sourceFile("film.fr.srt");
  const int64_t first = f.row({.path = path, .body = kSRT});
  ASSERT_TRUE(f.runSubs());
  ASSERT_EQ(f.value("SELECT COUNT(*) FROM stems"), 1);
  const int64_t stem = f.value("SELECT id FROM stems");
  // Taken after the first job, so any later ffmpeg or ffprobe run, even a mere probe, makes the
  // final count differ.
  const int before = count();
  ASSERT_GT(before, 0) << "the stand-in converted the first file";

  // A scan records the file again under a new row once the old one was deleted.
  f.exec("DELETE FROM external_subs WHERE id = ?", first);
  // Deleting the row leaves the stem in place and only empties its ext_sub. If SQLite gives the
  // next row the same id again, this NULL is what shows that the stem was attached anew.
  EXPECT_EQ(f.value<std::optional<int64_t>>("SELECT ext_sub FROM stems"), std::nullopt);
  const int64_t second = f.row({.path = path, .body = kSRT});
  ASSERT_TRUE(f.runSubs());
  EXPECT_EQ(f.value("SELECT COUNT(*) FROM stems"), 1);
  // Looked up by the old stem's id: the same stem row now points to the new file row, instead of a
  // fresh stem having replaced it.
  EXPECT_EQ(f.value("SELECT ext_sub FROM stems WHERE id = ?", stem), second);
  EXPECT_EQ(count(), before) << "no conversion, no probe";
}

TEST(SubsJob, AFailedTransactionLeavesNothingBehind) {
  SubsApp f;
  ASSERT_TRUE(f.app);
  f.row({.path = f.sourceFile("film.fr.srt"), .body = kSRT});
  // The trigger aborts every insert into stems, so the job fails at the database with a side-car
  // that is otherwise fine. What it wrote to disk must go as well, and the trigger's text must
  // reach the error.
  f.exec("CREATE TRIGGER refuse BEFORE INSERT ON stems BEGIN SELECT RAISE(ABORT, 'refused'); END");
  auto r = f.runSubs();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("refused"), std::string::npos) << r.error().message();
  EXPECT_EQ(f.value("SELECT COUNT(*) FROM stems"), 0);
  EXPECT_TRUE(subsFolders(f).empty());
  EXPECT_TRUE(workFolderGone(f));
  EXPECT_TRUE(f.mediaEvents().empty());
}

TEST(SubsJob, NoStoreWithRoomIsALaterTry) {
  SubsApp f;
  ASSERT_TRUE(f.app);
  // The free space is exactly the reserve plus the room the job asks for, and that is still
  // refused: a store needs more than the sum. The second number is 2 TiB, so the disk is large and
  // merely full.
  server::storesOf(*f.app).seams.diskFree = [](const std::string&) -> base::Result<platform::DiskSpace> {
    return platform::DiskSpace{server::kStoreReserve + server::kSubsRoom, uint64_t(1) << 41};
  };
  f.row({.path = f.sourceFile("film.fr.srt"), .body = kSRT});
  auto r = f.runSubs();
  ASSERT_FALSE(r);
  // The error must be marked as one to try again later, since space can be freed, unlike that of a
  // media that is gone.
  EXPECT_TRUE(server::laterOf(r.error())) << r.error().message();
  EXPECT_TRUE(r.error().message().starts_with(server::kNoRoomText)) << r.error().message();
  EXPECT_TRUE(subsFolders(f).empty());
}

// A stop between the commit of the stems and their move leaves them in their ".subs-"
// folder, where they are read until the next start moves them.
TEST(SubsJob, StemsLeftInTheirFolderByAStopMoveAtTheNextStart) {
  SubsApp f;
  ASSERT_TRUE(f.app);
  f.row({.path = f.sourceFile("film.fr.srt"), .body = kSRT});
  // The job runs to its end first, which gives the canonical path. The steps below then put the
  // file and the row back to where a kill would have left them.
  ASSERT_TRUE(f.runSubs());
  // The state of a kill after the commit: the file and the row in the new folder.
  const std::string canonical = f.value<std::string>("SELECT path FROM stems");
  // The name external_0.vtt tells neither language nor key, so the later move cannot take the
  // canonical name from it.
  const std::string left = std::string("media/") + kFP + "/.subs-1700000000000000000/external_0.vtt";
  fs::create_directories(fs::path(f.storeDir + "/" + left).parent_path());
  fs::rename(f.storeDir + "/" + canonical, f.storeDir + "/" + left);
  f.exec("UPDATE stems SET path = ?", left);

  f.temp.close();
  f.temp.open();
  // Reopening makes a new app, and the pointer kept in the fixture still names the old one until
  // it is set again.
  f.app = f.temp.app.get();
  ASSERT_TRUE(f.app);
  // Read before settleLayout is called, so the path in the row must already lead to the file in
  // its ".subs-" folder.
  auto p = server::stemPath(*f.app, f.storeId, f.value<std::string>("SELECT path FROM stems"));
  ASSERT_TRUE(p);
  EXPECT_TRUE(server::insideStore(left));
  EXPECT_NE(fftest::readText(*p).find("Bonjour"), std::string::npos) << "read from where it was left";
  server::settleLayout(*f.app);  // what the job runner's start runs
  // The move must arrive at the very path the first job chose, in the row as well as on disk.
  EXPECT_EQ(f.value<std::string>("SELECT path FROM stems"), canonical);
  EXPECT_TRUE(fs::is_regular_file(f.storeDir + "/" + canonical));
  EXPECT_TRUE(subsFolders(f).empty());
}

TEST(SubsJob, StartUpChoreQueuesMediaWhoseRowsLackStems) {
  SubsApp f;
  ASSERT_TRUE(f.app);
  const int64_t r = f.row({.path = f.sourceFile("film.fr.srt"), .body = kSRT});
  server::scheduleExternalSubs(*f.app);
  EXPECT_EQ(f.value("SELECT COUNT(*) FROM jobs WHERE kind = 'subs' AND ref = ? AND state = 'queued'", f.media), 1);
  // Cleared so that the next count shows only what the second call queues.
  f.exec("DELETE FROM jobs");
  f.stem({.origin = "external", .extSub = r});
  server::scheduleExternalSubs(*f.app);
  EXPECT_EQ(f.value("SELECT COUNT(*) FROM jobs"), 0) << "every row has its stems";
  // This row has no stem, which alone was enough to queue a job at the top of the test. With
  // passes_done at 0 nothing may be queued, so the missing pass is what decides.
  f.row({.path = f.sourceFile("film.de.srt"), .lang = "de"});
  f.exec("UPDATE media SET passes_done = 0");
  server::scheduleExternalSubs(*f.app);
  EXPECT_EQ(f.value("SELECT COUNT(*) FROM jobs"), 0) << "a media not encoded waits for its first pass";
}

}  // namespace
}  // namespace substest
