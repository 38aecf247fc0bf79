// Stem reads: queryStems fills every field of a stem row from the stems table and its
// index row (the pack header of a trick stem only), and stemIndex reads, parses and caches
// the fragment index that setStemIdx stored compressed.
#include <gtest/gtest.h>

#include "base/jsonvalue.h"
#include "db/read.h"
#include "ff/fixtures.h"
#include "mp4/index.h"
#include "mp4/indexjson.h"
#include "server/playback/stems.h"
#include "server/titles_fixture.h"

namespace stemstest {

using namespace brindel;

// These tests work on database rows and the cache in the app. The store path and the stem paths
// are just text here, because no test opens a stem through its row.
class Stems : public libtest::Library {
 protected:
  void SetUp() override {
    Library::SetUp();
    server::installStems(app);
    mediaId = media();
    storeId = exec("INSERT INTO stores(path, position, created_at) VALUES ('/s', 0, 0)");
  }
  // Stems of one kind share the same path, so tests have to tell them apart by the id returned
  // here.
  int64_t stem(const std::string& kind, int pass = 0) {
    return exec("INSERT INTO stems(media_id, kind, pass, store_id, path, size, created_at) VALUES (?, ?, ?, ?, ?, 10, 0)",
                mediaId, kind, pass, storeId, "media/x/" + kind);
  }
  // A small fragmented MP4 of one video track (made once).
  static const std::string& fmp4() {
    // The function-local static runs the encoder once for the whole program. The temporary
    // directory is static too; as a plain local it would be removed on return and leave a path to
    // nothing.
    static const std::string path = [] {
      static fftest::TempDir d;
      std::string p = d.file("v.mp4");
      // At 25 frames a second, a keyframe at least every 25 frames starts a new fragment about
      // once a second. Three seconds therefore give an index of several segments, which the index
      // test requires.
      fftest::ffmpegOrDie({"-f", "lavfi", "-i", "testsrc2=size=160x90:rate=25:duration=3", "-c:v", "libx264", "-g",
                           "25", "-preset", "ultrafast", "-movflags", "frag_keyframe+empty_moov+default_base_moof", p});
      return p;
    }();
    return path;
  }
  int64_t mediaId = 0, storeId = 0;
};

// The video row is inserted first but belongs to pass 1, while the other two belong to pass 0.
// Ordered by pass and then id, it comes last, so the result also shows that the clause's ORDER BY
// is applied.
TEST_F(Stems, ARowCarriesEveryColumnAndOnlyATrickStemItsIndexText) {
  int64_t video = exec(
      "INSERT INTO stems(media_id, kind, pass, store_id, path, size, codec, lang, width, height, channels, dynamic, "
      "bw_peak, bw_avg, info, profile, vmaf, vmaf_display, origin, created_at) VALUES (?, 'video', 1, ?, 'media/a.mp4', "
      "1234, 'avc1.64001f', '', 1280, 720, 0, 'sdr', 3000000, 2000000, ?, 'default@2', 93.5, 95.25, 'source', 7)",
      mediaId, storeId, R"({"rung":{"height":720,"codec":"h264","bits":8,"crf":23,"max_kbps":4500},"encoder":"libx264","track":0})");
  int64_t trick = stem("trick");
  int64_t sub = exec(
      "INSERT INTO stems(media_id, kind, pass, store_id, path, size, lang, info, origin, ext_sub, created_at) "
      "VALUES (?, 'sub', 0, ?, 'media/s.vtt', 5, 'fr', NULL, 'external', NULL, 0)",
      mediaId, storeId);
  // Both stems get an index text, so the difference in what is read back comes from their kind and
  // not from what is stored.
  ASSERT_TRUE(server::setStemIdx(*app.db, video, R"({"init":800,"timescale":12800})"));
  ASSERT_TRUE(server::setStemIdx(*app.db, trick, R"({"kind":"trickplay","count":3})"));

  auto rows = server::queryStems(app, "WHERE media_id = ? ORDER BY pass, stems.id", mediaId);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].id, trick);
  EXPECT_EQ(rows[1].id, sub);
  const server::StemRow& v = rows[2];
  EXPECT_EQ(v.id, video);
  EXPECT_EQ(v.media, mediaId);
  EXPECT_EQ(v.kind, "video");
  EXPECT_EQ(v.pass, 1);
  EXPECT_EQ(v.storeID, storeId);
  EXPECT_EQ(v.path, "media/a.mp4");
  EXPECT_EQ(v.size, 1234);
  EXPECT_EQ(v.codec, "avc1.64001f");
  EXPECT_EQ(v.W, 1280);
  EXPECT_EQ(v.H, 720);
  EXPECT_EQ(v.dynamic, "sdr");
  EXPECT_EQ(v.peak, 3000000);
  EXPECT_EQ(v.avg, 2000000);
  ASSERT_TRUE(v.info.rung);
  EXPECT_EQ(v.info.rung->height, 720);
  EXPECT_EQ(v.info.encoder, "libx264");
  EXPECT_EQ(v.profile, "default@2");
  EXPECT_DOUBLE_EQ(v.vmaf, 93.5);
  EXPECT_DOUBLE_EQ(v.vmafDisplay, 95.25);
  EXPECT_EQ(v.origin, "source");
  // The large index stays behind; only its presence is read.
  EXPECT_TRUE(v.hasIdx);
  EXPECT_EQ(v.idx, "");
  EXPECT_EQ(rows[0].idx, R"({"kind":"trickplay","count":3})");
  EXPECT_TRUE(rows[0].hasIdx);
  // NULLs read as their empty values.
  EXPECT_FALSE(rows[1].hasIdx);
  EXPECT_EQ(rows[1].profile, "");
  EXPECT_EQ(rows[1].extSub, 0);
  EXPECT_EQ(rows[1].info, server::StemInfo{});
  EXPECT_DOUBLE_EQ(rows[1].vmaf, 0);

  // The clause of one stem of a media.
  auto one = server::queryStems(app, "WHERE media_id = ? AND stems.id = ?", mediaId, sub);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].lang, "fr");
  // A clause that does not read gives nothing.
  EXPECT_TRUE(server::queryStems(app, "WHERE no_such_column = 1").empty());
}

// The info text cannot be parsed, so it reads as an empty StemInfo, while the columns beside it
// keep their values. One damaged document thus does not hide the stem or make the whole query
// fail.
TEST_F(Stems, ABadInfoDocumentKeepsTheRestOfItsRow) {
  int64_t id = exec(
      "INSERT INTO stems(media_id, kind, pass, store_id, path, size, info, created_at) VALUES (?, 'audio', 0, ?, 'a', 3, "
      "'{not json', 0)",
      mediaId, storeId);
  auto rows = server::queryStems(app, "WHERE stems.id = ?", id);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].kind, "audio");
  EXPECT_EQ(rows[0].size, 3);
  EXPECT_EQ(rows[0].info, server::StemInfo{});
}

TEST_F(Stems, TheIndexStoredCompressedReadsBackAsTheFilesIndex) {
  auto idx = mp4::indexFile(fmp4());
  ASSERT_TRUE(idx) << idx.error().message();
  // With several segments the comparison below covers a real list, and the text is long and
  // repetitive enough for its compressed form to be smaller.
  ASSERT_GT(idx->segments.size(), 1u);
  int64_t id = stem("video");
  ASSERT_TRUE(server::setStemIdx(*app.db, id, mp4::indexJSON(*idx)));
  // Only the compressed form is written; the readable text is its inflated view.
  std::string z, text;
  ASSERT_TRUE(app.db->queryRow("SELECT zidx, idx FROM stem_idx WHERE stem_id = ?", id).scan(z, text));
  EXPECT_LT(z.size(), text.size());
  EXPECT_EQ(text, mp4::indexJSON(*idx));

  auto row = server::queryStems(app, "WHERE stems.id = ?", id);
  ASSERT_EQ(row.size(), 1u);
  auto got = server::stemIndex(app, row[0]);
  ASSERT_TRUE(got) << got.error().message();
  mp4::Index want = *idx;
  want.codecConfig.clear();  // not stored
  EXPECT_EQ((*got)->segments, want.segments);
  EXPECT_EQ((*got)->initSize, want.initSize);
  EXPECT_EQ((*got)->codec, want.codec);
  EXPECT_EQ((*got)->width, want.width);
  EXPECT_EQ((*got)->duration, want.duration);

  // Kept: the row can go and the cached index still answers, until the cache is emptied.
  ASSERT_TRUE(server::setStemIdx(*app.db, id, ""));
  EXPECT_EQ(integer("SELECT COUNT(*) FROM stem_idx WHERE stem_id = ?", id), 0);
  auto cached = server::stemIndex(app, row[0]);
  ASSERT_TRUE(cached);
  // Comparing the pointers, not the contents, proves that the second call returned the very object
  // of the first and did not parse the text again.
  EXPECT_EQ(cached->get(), got->get());
  server::forgetStems(app);
  // With the cache empty the read goes to the table, finds no row and reports the index as
  // missing.
  auto gone = server::stemIndex(app, row[0]);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), "index missing");
}

// The second write has to replace the first one's row. Checking init, which goes from 1 to 2,
// shows that the later text won and that the old row was not simply kept.
TEST_F(Stems, WritingTwiceKeepsOneRowWithTheLastIndex) {
  int64_t id = stem("audio");
  ASSERT_TRUE(server::setStemIdx(*app.db, id, R"({"init":1})"));
  ASSERT_TRUE(server::setStemIdx(*app.db, id, R"({"init":2})"));
  EXPECT_EQ(integer("SELECT COUNT(*) FROM stem_idx WHERE stem_id = ?", id), 1);
  EXPECT_EQ(integer("SELECT json_extract(idx, '$.init') FROM stem_idx WHERE stem_id = ?", id), 2);
}

// An absent row, an init size of 0, broken JSON and valid JSON of the wrong shape all give the
// same error, so a caller has one case to handle.
TEST_F(Stems, AnIndexThatDoesNotServeIsMissingAndNeverCached) {
  struct Case {
    const char* name;
    std::string text;  // empty: no row
  };
  for (const Case& c : {Case{"no row", ""}, Case{"init size 0", R"({"init":0,"timescale":1000})"},
                        Case{"not JSON", "{"}, Case{"not an index", "[1,2]"}}) {
    SCOPED_TRACE(c.name);
    // A new stem for each case keeps an index cached by the case before from answering for this
    // one.
    int64_t id = stem("video");
    if (!c.text.empty()) { ASSERT_TRUE(server::setStemIdx(*app.db, id, c.text)); }
    auto row = server::queryStems(app, "WHERE stems.id = ?", id);
    ASSERT_EQ(row.size(), 1u);
    auto got = server::stemIndex(app, row[0]);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "index missing");
    // Mended, it is read again at once.
    ASSERT_TRUE(server::setStemIdx(*app.db, id, R"({"init":640,"timescale":1000})"));
    auto again = server::stemIndex(app, row[0]);
    ASSERT_TRUE(again);
    EXPECT_EQ((*again)->initSize, 640);
  }
}

TEST_F(Stems, TheCacheNeverHoldsMoreThan512Indexes) {
  std::vector<server::StemRow> rows;
  // The limit is 512, so one more index is needed to go past it.
  for (int i = 0; i < 513; ++i) {
    int64_t id = stem("audio");
    ASSERT_TRUE(server::setStemIdx(*app.db, id, R"({"init":10,"timescale":1000})"));
    // Only the id is filled in, which is enough for stemIndex to find the index and to cache it.
    server::StemRow r;
    r.id = id;
    rows.push_back(r);
    ASSERT_TRUE(server::stemIndex(app, r));
  }
  // The 513th store emptied the map before it was stored.
  EXPECT_EQ(app.stemIdx->idx.size(), 1u);
}

}  // namespace stemstest
