// Duplicates: the facts of a copy, which slots hold duplicates, and the removal plan.
#include <gtest/gtest.h>

#include "base/jsonvalue.h"
#include "server/jobs/runner.h"
#include "server/library/copies.h"
#include "server/library/duplicates.h"
#include "server/library/hooks.h"
#include "server/titles_fixture.h"

using namespace brindel;

namespace {

// Tests three views of the same data: the facts of a single file, the list of slots holding more
// than one usable copy, and the plan of which copies stay or go. The first test calls dupFile with
// plain values and needs no database. The others use the Duplicates fixture, which writes media,
// source and placement rows by hand and then calls the server functions that read them. What the
// torrents and the comparison of copies would supply comes from seams that a test sets before its
// call.
TEST(DupFile, FactsFromTheNameTheRowAndTheProbe) {
  // Each stream sets up one expectation. The mjpeg stream is an attached picture, so hevc must be
  // taken as the video although it comes second. smpte2084 becomes "pq", fre and ger become fr and
  // de, and the aac track without a language tag becomes und.
  const std::string probe = R"({
    "format": {"bit_rate": "4500000"},
    "streams": [
      {"index": 0, "codec_type": "video", "codec_name": "mjpeg", "width": 600, "height": 900,
       "disposition": {"attached_pic": 1}},
      {"index": 1, "codec_type": "video", "codec_name": "hevc", "width": 3840, "height": 1600,
       "color_transfer": "smpte2084"},
      {"index": 2, "codec_type": "audio", "codec_name": "eac3", "channels": 6, "tags": {"language": "fre"}},
      {"index": 3, "codec_type": "audio", "codec_name": "aac", "channels": 2},
      {"index": 4, "codec_type": "subtitle", "codec_name": "subrip", "tags": {"language": "eng"},
       "disposition": {"forced": 1}},
      {"index": 5, "codec_type": "subtitle", "codec_name": "hdmv_pgs_subtitle", "tags": {"language": "ger"}}
    ]})";
  // A width, height or duration of 0 and an empty dynamic mean that the row lacks the fact. The
  // probe's video stream may then fill in size and range, while a missing duration leaves no
  // bitrate to estimate.
  struct Case {
    const char* name;
    std::string path;
    int64_t size;
    std::optional<std::string> probe;
    int64_t width, height;
    double duration;
    std::string dynamic;
    std::string want;  // the JSON
  };
  // The estimated bitrate is size times 8 over duration, in thousands: 750000000 bytes over 6000 s
  // give 1000 kbps, and so do 1000000 bytes over 8 s. A bit_rate above 0 in the probe replaces it,
  // so the case with size 0 still reports 4500.
  const Case cases[] = {
      {"no probe: the row's facts and a bitrate estimated", "Films/Film.mkv", 750000000, std::nullopt, 1920, 1080,
       6000, "sdr",
       R"({"size":750000000,"container":"MKV","width":1920,"height":1080,"dynamic":"sdr","kbps":1000,
           "duration":6000.0,"audio":[],"subs":[],"passes":0,"passes_total":0,"paths":[]})"},
      {"no extension, no duration", "Films\\Film", 10, std::nullopt, 0, 0, 0, "",
       R"({"size":10,"width":0,"height":0,"duration":0.0,"audio":[],"subs":[],"passes":0,"passes_total":0,
           "paths":[]})"},
      {"a dot at the end is no extension", "Film.", 10, std::nullopt, 0, 0, 0, "",
       R"({"size":10,"width":0,"height":0,"duration":0.0,"audio":[],"subs":[],"passes":0,"passes_total":0,
           "paths":[]})"},
      {"the probe: its bitrate, the first real video stream, size and range where the row has none, tracks",
       "a.b/Film.mp4", 750000000, probe, 0, 0, 6000, "",
       R"({"size":750000000,"container":"MP4","video":"hevc","width":3840,"height":1600,"dynamic":"pq",
           "kbps":4500,"duration":6000.0,
           "audio":[{"lang":"fr","codec":"eac3","channels":6},{"lang":"und","codec":"aac","channels":2}],
           "subs":[{"lang":"en","codec":"subrip","forced":true},
                   {"lang":"de","codec":"hdmv_pgs_subtitle","picture":true}],
           "passes":0,"passes_total":0,"paths":[]})"},
      {"the row's size and range win over the stream's", "Film.mkv", 0, probe, 1920, 800, 100, "hlg",
       R"({"size":0,"container":"MKV","video":"hevc","width":1920,"height":800,"dynamic":"hlg","kbps":4500,
           "duration":100.0,
           "audio":[{"lang":"fr","codec":"eac3","channels":6},{"lang":"und","codec":"aac","channels":2}],
           "subs":[{"lang":"en","codec":"subrip","forced":true},
                   {"lang":"de","codec":"hdmv_pgs_subtitle","picture":true}],
           "passes":0,"passes_total":0,"paths":[]})"},
      {"a format bitrate of 0 keeps the estimate", "Film.mkv", 1000000, R"({"format": {"bit_rate": "0"}})", 0, 0,
       8, "",
       R"({"size":1000000,"container":"MKV","width":0,"height":0,"kbps":1000,"duration":8.0,"audio":[],"subs":[],
           "passes":0,"passes_total":0,"paths":[]})"},
      {"a probe that does not read is ignored", "Film.mkv", 1000000, "{not json", 0, 0, 8, "",
       R"({"size":1000000,"container":"MKV","width":0,"height":0,"kbps":1000,"duration":8.0,"audio":[],"subs":[],
           "passes":0,"passes_total":0,"paths":[]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Json got = server::dupFile(c.path, c.size, c.probe, c.width, c.height, c.duration, c.dynamic);
    // Parsing the expected text first drops its line breaks and indentation, so that the two dumps
    // can be compared as strings. The comparison is exact: an empty container, video or dynamic
    // must be missing from the expected text, not written as "".
    EXPECT_EQ(got.dump(), base::Json::parse(c.want).dump());
  }
}

// Fixture for the tests that need a database. A test builds its copies with copy(), points a slot
// at the one it plays through slots.copy, and then calls the server function under test.
class Duplicates : public libtest::Library {
 protected:
  void SetUp() override {
    Library::SetUp();
    server::installJobs(app);
    server::installTitleFiles(app);
    source = exec("INSERT INTO sources(path, mode, created_at) VALUES ('/lib', 'watch', 0)");
  }
  // Reads the fp that ties a media row to its source_files, source_paths and source_probes rows.
  // The scan's result is dropped, so a media id without a row gives an empty string.
  std::string fpOf(int64_t m) {
    std::string fp;
    (void)app.db->queryRow("SELECT fp FROM media WHERE id = ?", m).scan(fp);
    return fp;
  }
  // A copy of its own in the slot, with its source at path when given (else none).
  int64_t copy(int64_t slot, const std::string& rel, std::optional<std::string> path, int passes = 0,
               const std::string& delivery = "encoded") {
    int64_t m = media(passes, "pending");
    // All copies start with the same size and length, 1920x1080 and 5430 s, so a test changes just
    // the columns it is about.
    exec("UPDATE media SET rel_path = ?, delivery = ?, width = 1920, height = 1080, duration = 5430, "
         "passes_total = 2 WHERE id = ?",
         rel, delivery, m);
    if (path)
      exec("INSERT INTO source_paths(source_id, path, fp, size, mtime, seen_at) VALUES (?, ?, ?, 1, 0, 0)", source,
           *path, fpOf(m));
    // Slot 0 means no placement, for tests that place the copy themselves or need none. The
    // media's own id serves as the copy number, which makes each file a separate copy of the slot
    // and not a further part of another one.
    if (slot) exec("INSERT INTO placements(media_id, slot_id, copy, part) VALUES (?, ?, ?, 1)", m, slot, m);
    return m;
  }
  std::vector<std::pair<int64_t, int64_t>> listed() {
    std::vector<std::pair<int64_t, int64_t>> out;
    for (const auto& i : server::duplicates(app)) out.emplace_back(i.group, i.mediaID);
    return out;
  }
  // Id of the /lib row made in SetUp; every source_paths row written here refers to it, even those
  // whose path lies outside /lib.
  int64_t source = 0;
};

TEST_F(Duplicates, SlotsWithTwoCopiesThatCanServeListEveryCopyPlayingFirst) {
  auto film = title("movie");
  int64_t s = slot(film.version, film.episode);
  int64_t raw = copy(s, "In/Heat.mkv", "/lib/In/Heat.mkv");  // never encoded, not identified
  int64_t plays = copy(s, "Heat/Heat.1995.mkv", std::nullopt, 1);
  // The copy made second becomes the one the slot plays, so finding it first in the list shows
  // that playing decides the order, not the id.
  exec("UPDATE slots SET copy = ?, chosen = 1 WHERE id = ?", plays, s);
  copy(s, "Gone/Heat.avi", std::nullopt, 2, "direct");  // played as it is, source gone: cannot serve
  // Two more places for the same content: one inside a torrent's folder, one in a folder whose
  // name merely starts the same way.
  exec("INSERT INTO source_paths(source_id, path, fp, size, mtime, seen_at) VALUES (?, '/dl/Heat.2160p/Heat.mkv', ?, "
       "1, 0, 0), (?, '/dl/Heat.2160p.x/Heat.mkv', ?, 1, 0, 0)",
       source, fpOf(raw), source, fpOf(raw));
  exec("UPDATE source_files SET size = 3000000000 WHERE fp = ?", fpOf(raw));
  // The stems below name store_id 1, so this has to be the first row in stores.
  exec("INSERT INTO stores(path, position, created_at) VALUES ('/store', 0, 0)");
  // Two stems of 100 and 250 bytes, expected as their sum, "encoded":350, apart from the source's
  // own size of 1.
  for (int64_t size : {100, 250})
    exec("INSERT INTO stems(media_id, kind, pass, store_id, path, size, created_at) VALUES (?, 'video', 0, 1, ?, ?, 0)",
         plays, "media/x/" + std::to_string(size), size);
  // A slot with one copy that can serve and one that cannot: no duplicate.
  auto other = title("movie");
  int64_t s2 = slot(other.version, other.episode);
  copy(s2, "Ran/Ran.mkv", "/lib/Ran/Ran.mkv");
  // Its one pass does not help: with direct delivery and no source path there is nothing to play,
  // so this slot must add no rows to the two expected below.
  copy(s2, "Ran/Ran.direct.mkv", std::nullopt, 1, "direct");
  // The empty folder name is there on purpose. Taken as a prefix it would match every path, and
  // the last check of this test, that nothing is downloaded, would fail.
  server::copiesOf(app).seams.torrentFolders = [](server::App&) {
    return std::vector<std::string>{"/dl/Heat.2160p", ""};
  };

  auto items = server::duplicates(app);
  ASSERT_EQ(items.size(), 2u);
  // The group is the slot's id. The 5430 s are 90.5 minutes, shown as 90 in the detail line.
  EXPECT_EQ(base::Json(items[0]).dump(),
            base::Json::parse(fmt::format(R"({{"media_id":{},"rel_path":"Heat/Heat.1995.mkv",
      "detail":"1080p · 90 min · passes 1","group":{},
      "dup":{{"size":1,"container":"MKV","width":1920,"height":1080,"duration":5430.0,"audio":[],"subs":[],
             "passes":1,"passes_total":2,"serves":true,"chosen":true,"paths":[],"encoded":350}}}})",
                                          plays, s))
                .dump());
  EXPECT_EQ(items[1].mediaID, raw);
  ASSERT_TRUE(items[1].dup);
  // The paths come sorted, not in the order they were inserted: "Heat.2160p.x" precedes
  // "Heat.2160p/" because a dot sorts before a slash.
  EXPECT_EQ(items[1].dup->paths, (std::vector<std::string>{"/dl/Heat.2160p.x/Heat.mkv", "/dl/Heat.2160p/Heat.mkv",
                                                           "/lib/In/Heat.mkv"}));
  EXPECT_TRUE(items[1].dup->downloaded);
  // Listed all the same: this copy has no finished pass, but its source is there, unlike the
  // direct copy left out above.
  EXPECT_FALSE(items[1].dup->serves);
  // 3000000000 times 8 over 5430 s is 4419.9 kbps, cut to 4419 and not rounded up.
  EXPECT_EQ(items[1].dup->kbps, 4419) << "3 GB over 5430 s";

  // Without the torrents' folders nothing is downloaded; a path that only begins with one's name is not in it.
  exec("DELETE FROM source_paths WHERE path = '/dl/Heat.2160p/Heat.mkv'");
  // The copy still has its paths under /dl/Heat.2160p.x and /lib, and neither may count as inside
  // /dl/Heat.2160p.
  EXPECT_FALSE(server::duplicates(app)[1].dup->downloaded);
}

TEST_F(Duplicates, ThePlanKeepsWhatPlaysOrWaitsAndListsOnlyTheCopiesGiven) {
  // Stands in for the real comparison and calls every copy worse except the last id asked about,
  // so that the plan also has to cope with a missing verdict. It relies on being asked about at
  // least one id, since back() needs a non-empty list.
  server::copiesOf(app).seams.copyVerdicts = [](server::App&, const std::vector<int64_t>& ids) {
    std::map<int64_t, base::Json> out;
    for (int64_t id : ids) out[id] = base::Json{{"is", "worse"}};
    out.erase(ids.back());  // the last one has no verdict
    return out;
  };
  auto heat = title("movie");
  // The plan's "what" is expected to be this title.
  exec("UPDATE works SET original_title = 'Heat' WHERE id = ?", heat.title);
  int64_t s = slot(heat.version, heat.episode);
  int64_t plays = copy(s, "Heat/Heat.mkv", "/lib/Heat/Heat.mkv");
  // The path lies outside the source's folder /lib. That is what sets this copy apart from the
  // third one, and its row is expected to be locked.
  int64_t spare = copy(s, "Heat/Heat.1995.mkv", "/elsewhere/Heat.1995.mkv");
  int64_t third = copy(s, "Heat/Heat.avi", "/lib/Heat/Heat.avi");
  exec("UPDATE slots SET copy = ? WHERE id = ?", plays, s);

  // Another title's slot: one copy plays elsewhere too, one waits in a slot playing nothing.
  auto ran = title("movie");
  exec("UPDATE works SET original_title = 'Ran' WHERE id = ?", ran.title);
  int64_t r1 = slot(ran.version, ran.episode);
  int64_t ranPlays = copy(r1, "Ran/Ran.mkv", "/lib/Ran/Ran.mkv");
  int64_t elsewhere = copy(r1, "Ran/Ran.1985.mkv", "/lib/Ran/Ran.1985.mkv");
  exec("UPDATE slots SET copy = ? WHERE id = ?", ranPlays, r1);
  // Heat's second version, whose slot comes after Ran's.
  int64_t hv = exec("INSERT INTO versions(cut_id, name, position, created_at) VALUES (?, 'IMAX', 1, 0)", heat.cut);
  int64_t hs = slot(hv, heat.episode);
  int64_t imax = copy(hs, "Heat/Heat.IMAX.mkv", "/lib/Heat/Heat.IMAX.mkv");
  int64_t imax2 = copy(hs, "Heat/Heat.IMAX.2.mkv", "/lib/Heat/Heat.IMAX.2.mkv");
  exec("UPDATE slots SET copy = ? WHERE id = ?", imax, hs);
  int64_t v2 = exec("INSERT INTO versions(cut_id, name, position, created_at) VALUES (?, 'Restored', 1, 0)", ran.cut);
  int64_t r2 = slot(v2, ran.episode, elsewhere);
  // copy() places a file in one slot, so the second placement is written by hand. The file now
  // plays in r2 while being a spare in r1, which must give keep with "other".
  exec("INSERT INTO placements(media_id, slot_id, copy, part) VALUES (?, ?, ?, 1)", elsewhere, r2, elsewhere);
  auto lone = title("movie");
  int64_t l1 = slot(lone.version, lone.episode);
  // Made without a slot, then placed in both r1 and l1 below. Since l1 plays nothing, the file is
  // waited for there and must be kept although r1 plays another copy.
  int64_t waits = copy(0, "Lone/Lone.mkv", "/lib/Lone/Lone.mkv");
  exec("INSERT INTO placements(media_id, slot_id, copy, part) VALUES (?, ?, ?, 1)", waits, r1, waits);
  exec("INSERT INTO placements(media_id, slot_id, copy, part, from_s) VALUES (?, ?, ?, 1, 5)", waits, l1, waits);

  auto rows = [&](const std::vector<int64_t>& files, bool verdicts) {
    // Starting from an explicit array makes an empty plan compare equal to [], as the first check
    // below needs.
    base::Json j = base::Json::array();
    for (const auto& r : server::dupPlan(app, files, verdicts)) j.push_back(r);
    return j;
  };
  EXPECT_EQ(rows({plays}, true), base::Json::array()) << "one copy of a slot given: nothing to compare";

  // Rows of one title together, titles in the order their slots come.
  auto plan = rows({elsewhere, spare, ranPlays, third, plays, waits, imax2, imax}, true);
  // The files were given out of order, so the order here is the plan's own. Heat's IMAX slot was
  // made after Ran's, yet its rows follow Heat's first slot; in each slot the playing copy leads.
  // The Ran file placed in two slots appears once, and Lone.mkv is listed under Ran, the slot
  // where it has rivals.
  EXPECT_EQ(plan.dump(), base::Json::parse(fmt::format(R"([
      {{"id":{},"file":"Heat.mkv","what":"Heat","size":1,"on_disk":true,"keep":true}},
      {{"id":{},"file":"Heat.1995.mkv","what":"Heat","size":1,"on_disk":true,"locked":true,"keep":false,
        "vs":{{"is":"worse"}}}},
      {{"id":{},"file":"Heat.avi","what":"Heat","size":1,"on_disk":true,"keep":false,"vs":{{"is":"worse"}}}},
      {{"id":{},"file":"Heat.IMAX.mkv","what":"Heat","size":1,"on_disk":true,"keep":true}},
      {{"id":{},"file":"Heat.IMAX.2.mkv","what":"Heat","size":1,"on_disk":true,"keep":false}},
      {{"id":{},"file":"Ran.mkv","what":"Ran","size":1,"on_disk":true,"keep":true}},
      {{"id":{},"file":"Ran.1985.mkv","what":"Ran","size":1,"on_disk":true,"keep":true,"other":true}},
      {{"id":{},"file":"Lone.mkv","what":"Ran","size":1,"on_disk":true,"keep":true,"waiting":true}}
    ])", plays, spare, third, imax, imax2, ranPlays, elsewhere, waits)).dump());

  // A copy that may go but was not given is left out; without verdicts there is no vs.
  auto two = rows({plays, spare}, false);
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[1]["id"], spare);
  EXPECT_FALSE(two[1].contains("vs"));
}

TEST_F(Duplicates, CopiesFactsReadTheRowTheSourceSizeAndTheStoredProbe) {
  int64_t probed = copy(0, "Films/Heat.mkv", std::nullopt);
  int64_t bare = copy(0, "Films/Ran", std::nullopt);
  // Only the width is cleared; the row's height stays 1080. The 720 expected below shows that
  // width and height are taken from the probe as a pair.
  exec("UPDATE media SET width = 0, dynamic = '' WHERE id = ?", probed);
  // The estimate from this size would be about 2 kbps over 5430 s, so the expected 2500 can only
  // come from the probe.
  exec("UPDATE source_files SET size = 2000000 WHERE fp = ?", fpOf(probed));
  exec("INSERT INTO source_probes(fp, zprobe) VALUES (?, zprobe(?))", fpOf(probed),
       std::string(R"({"format": {"bit_rate": "2500000"}, "streams": [{"index": 0, "codec_type": "video",
         "codec_name": "h264", "width": 1280, "height": 720}, {"index": 1, "codec_type": "audio",
         "codec_name": "opus", "channels": 2, "tags": {"language": "jpn"}}]})"));

  // The last id belongs to no media: it gets no entry in the result and causes no failure for the
  // others.
  auto facts = server::copiesFacts(app, {probed, bare, 987654});
  ASSERT_EQ(facts.size(), 2u);
  const auto& p = facts.at(probed);
  EXPECT_EQ(p.size, 2000000);
  EXPECT_EQ(p.container, "MKV");
  EXPECT_EQ(p.video, "h264");
  EXPECT_EQ(p.width, 1280);
  EXPECT_EQ(p.height, 720);
  // The row's range is empty and the stream names no color_transfer, which counts as sdr.
  EXPECT_EQ(p.dynamic, "sdr");
  EXPECT_EQ(p.kbps, 2500);
  EXPECT_EQ(p.audio, (std::vector<server::DupTrack>{{"ja", "opus", 2, false, false}}));
  const auto& b = facts.at(bare);
  EXPECT_EQ(b.container, "");
  EXPECT_EQ(b.width, 1920);
  EXPECT_TRUE(b.audio.empty());
  EXPECT_TRUE(server::copiesFacts(app, {}).empty());
  // The stored probe goes with its source content.
  exec("DELETE FROM media WHERE id = ?", probed);
  // The fp is written out because fpOf() finds nothing once the media row is gone. No statement
  // deletes from source_probes, so the count of 0 shows that its row went along with the
  // source_files row.
  exec("DELETE FROM source_files WHERE fp = 'fp1'");
  EXPECT_EQ(integer("SELECT COUNT(*) FROM source_probes"), 0);
}

}  // namespace
